// Time values carried in market-data fields: MD_DateTime (date, time of day
// and exchange GMT offset packed into 64 bits, field type DATETIME) and
// MD_EpochNS (nanoseconds since the Unix epoch, field type EPOCH_NSEC).
// Both travel as eight little-endian bytes in every encoding.
#pragma once

#include <vorn/Export.h>

#include <cstdint>
#include <iosfwd>

namespace MD {

class QRVQD_API MD_DateTime {
 public:
  MD_DateTime() : m_packed(0) {}
  // `date` is YYYYMMDD. A year outside 1900..2155 is reported on standard
  // error and yields the invalid value (valid() false), which messages refuse.
  MD_DateTime(int date, int time, int16_t exch_gmt_offset);

  int date() const;
  int time() const { return int(m_packed & 0x0FFFFFFFu); }
  int16_t exch_gmt_offset() const { return int16_t(int64_t(m_packed) >> 45); }
  bool valid() const { return m_packed != INVALID; }

  uint64_t packed() const { return m_packed; }
  bool operator==(const MD_DateTime& o) const { return m_packed == o.m_packed; }
  bool operator!=(const MD_DateTime& o) const { return m_packed != o.m_packed; }

  static void serialize(char* dst, const MD_DateTime& src);
  static void deserialize(MD_DateTime& dst, const char* src);

  static constexpr int MIN_YEAR = 1900;
  static constexpr int MAX_YEAR = 2155;
  // Never produced by a valid date: the offset bits 61..63 must repeat bit 60.
  static constexpr uint64_t INVALID = uint64_t(1) << 61;

 private:
  uint64_t m_packed;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const MD_DateTime& dt);

struct MD_EpochNS {
  uint64_t epoch_ns;

  void set(uint64_t ns) { epoch_ns = ns; }
  uint64_t get() const { return epoch_ns; }
  void set_s(uint64_t s) { epoch_ns = s * 1000000000ull; }
  void set_ms(uint64_t ms) { epoch_ns = ms * 1000000ull; }
  void set_us(uint64_t us) { epoch_ns = us * 1000ull; }
  uint64_t get_s() const { return epoch_ns / 1000000000ull; }
  uint64_t get_ms() const { return epoch_ns / 1000000ull; }
  uint64_t get_us() const { return epoch_ns / 1000ull; }

  bool operator<(const MD_EpochNS& o) const { return epoch_ns < o.epoch_ns; }
  bool operator<=(const MD_EpochNS& o) const { return epoch_ns <= o.epoch_ns; }
  bool operator>(const MD_EpochNS& o) const { return epoch_ns > o.epoch_ns; }
  bool operator>=(const MD_EpochNS& o) const { return epoch_ns >= o.epoch_ns; }
  bool operator==(const MD_EpochNS& o) const { return epoch_ns == o.epoch_ns; }
  bool operator!=(const MD_EpochNS& o) const { return epoch_ns != o.epoch_ns; }
};

}  // namespace MD
