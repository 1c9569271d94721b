// Packing and printing of date-time values.
#include <MD/MD_DateTime.h>

#include "MD_Diagnostic.h"
#include "MD_Texts.h"

#include <iostream>

namespace MD {

// Packs the value into one word: time in bits 0 to 27, day in 5 bits from 28, month in 4 bits from
// 33, year minus 1900 in 8 bits from 37, and offset in 19 bits from 45. A year out of range yields
// INVALID.
MD_DateTime::MD_DateTime(int date, int time, int16_t exch_gmt_offset) : m_packed(0) {
  const int year = date / 10000;
  if (year < MIN_YEAR || year > MAX_YEAR) {
    Diagnostic() << TEXT::INVALID_YEAR << MIN_YEAR << " and " << MAX_YEAR << std::endl;
    m_packed = INVALID;
    return;
  }
  // The masks cut out-of-range parts. For instance, day 32 masked with 0x1F is stored as 0.
  const uint64_t day = uint64_t(date % 100) & 0x1F;
  const uint64_t month = uint64_t((date / 100) % 100) & 0x0F;
  const uint64_t y = uint64_t(year - 1900) & 0xFF;
  // A negative offset such as -300 keeps its low 19 bits, as 19-bit two's complement.
  const uint64_t offset = uint64_t(int64_t(exch_gmt_offset)) & 0x7FFFF;  // 19-bit two's complement
  m_packed = (uint64_t(uint32_t(time)) & 0x0FFFFFFF) | (day << 28) | (month << 33) | (y << 37) |
             (offset << 45);
}

// Reverses the packing into a single number, with the year field counted from 1900.
int MD_DateTime::date() const {
  const int day = int((m_packed >> 28) & 0x1F);
  const int month = int((m_packed >> 33) & 0x0F);
  const int year = int((m_packed >> 37) & 0xFF);
  return year * 10000 + 19000000 + month * 100 + day;
}

// Bytes are written least significant first whatever the host order, and deserialize reads them
// back the same way.
void MD_DateTime::serialize(char* dst, const MD_DateTime& src) {
  for (int i = 0; i < 8; ++i) dst[i] = char((src.m_packed >> (8 * i)) & 0xFF);
}

void MD_DateTime::deserialize(MD_DateTime& dst, const char* src) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(src[i]);
  dst.m_packed = v;
}

std::ostream& operator<<(std::ostream& os, const MD_DateTime& dt) {
  return os << dt.date() << ' ' << dt.time() << " (" << dt.exch_gmt_offset() << ")";
}

}  // namespace MD
