// Base-128 variable-length integers.
#include <vorn/Logger.h>
#include <vorn/VarInt.h>

#include "rt/RtTexts.h"

#include <cstring>

namespace vorn {

namespace {

// Writes the value in 7-bit groups, lowest group first, with the top bit set on every byte but the
// last; 300 gives 0xAC 0x02 (low group 0x2C plus 0x80, then 300 >> 7 = 2). It has no size check,
// so the caller supplies room for the whole encoding.
template <typename U>
int encode(unsigned char* p, U value) {
  int n = 0;
  while (value >= 0x80) {
    p[n++] = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  p[n++] = static_cast<unsigned char>(value);
  return n;
}

template <typename U, int W>
int write_var(char* buf, size_t size, U value) {
  unsigned char* out = reinterpret_cast<unsigned char*>(buf);
  // With room for the widest encoding it writes in place; otherwise it encodes into scratch and
  // copies only if the result fits, so a short buffer is never overrun.
  if (size >= static_cast<size_t>(W)) return encode(out, value);
  unsigned char scratch[W];
  const int n = encode(scratch, value);
  // A value that does not fit yields 0 and leaves buf unchanged.
  if (static_cast<size_t>(n) > size) return 0;
  std::memcpy(out, scratch, static_cast<size_t>(n));
  return n;
}

template <typename U, int W>
int read_var(const char* buf, size_t size, U& value, const char* overlong_text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
  // At most W bytes are read even when more are available, so an encoding longer than the type's
  // width is refused instead of read on.
  const size_t limit = size < static_cast<size_t>(W) ? size : static_cast<size_t>(W);
  U v = 0;
  for (size_t i = 0; i < limit; ++i) {
    // Shifting drops the bits of the last byte that do not fit the width.
    v |= static_cast<U>(static_cast<U>(p[i] & 0x7F) << (7 * i));
    // A byte without the continuation bit ends the value, and only then is `value` assigned, so on
    // failure the caller's variable keeps its old contents.
    if ((p[i] & 0x80) == 0) {
      value = v;
      return static_cast<int>(i + 1);
    }
  }
  // 0 means either a truncated buffer or an over-long encoding. Only the second is logged, and it
  // is told apart by whether a full W bytes were available.
  if (size >= static_cast<size_t>(W)) VORN_LOG(VORN_LOG_ERROR, overlong_text << W << " bytes");
  return 0;
}

}  // namespace

int VarInt::write_unsigned32_fallback(char* buf, size_t size, uint32_t value) {
  return write_var<uint32_t, 5>(buf, size, value);
}

int VarInt::write_unsigned64(char* buf, size_t size, uint64_t value) {
  return write_var<uint64_t, 10>(buf, size, value);
}

// Counts 7-bit groups: 127 gives 1, 128 gives 2, and the 64-bit maximum gives 10.
int VarInt::unsigned_size64(uint64_t value) {
  int n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Widening to 64 bits does not change the count, which stays at most 5.
int VarInt::unsigned_size32_fallback(uint32_t value) { return unsigned_size64(value); }

int VarInt::read_unsigned32_fallback(const char* buf, size_t size, uint32_t& value) {
  return read_var<uint32_t, 5>(buf, size, value, RtText::VARINT32_LONG);
}

int VarInt::read_unsigned64_fallback(const char* buf, size_t size, uint64_t& value) {
  return read_var<uint64_t, 10>(buf, size, value, RtText::VARINT64_LONG);
}

}  // namespace vorn
