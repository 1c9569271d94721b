// Integer codecs of the RT library for applications: vorn::VarInt, the
// base-128 variable-length integer (7 bits a byte, least significant group
// first, bit 7 set on every byte but the last; signed values zig-zag mapped),
// and parse_folded_int, the 1- to 4-byte integer whose first byte's top bits
// give its length. Readers return the bytes consumed, 0 for incomplete or
// over-long input; writers return the bytes written, 0 when the buffer is too
// small (nothing is written then). No state, any thread.
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <cstdint>

namespace vorn {

class QRVQD_API VarInt {
 public:
  static int write_unsigned32(char* buf, size_t size, uint32_t value) {
    // With room for the longest encoding, write in place (the common case).
    if (size >= 5) {
      int n = 0;
      while (value >= 0x80) {
        buf[n++] = static_cast<char>(value | 0x80);
        value >>= 7;
      }
      buf[n++] = static_cast<char>(value);
      return n;
    }
    return write_unsigned32_fallback(buf, size, value);
  }
  static int write_unsigned64(char* buf, size_t size, uint64_t value);
  static int unsigned_size64(uint64_t value);

  static int read_unsigned32(const char* buf, size_t size, uint32_t& value) {
    // One-byte values are the common case; decode them here.
    if (size != 0 && (static_cast<unsigned char>(buf[0]) & 0x80) == 0) {
      value = static_cast<unsigned char>(buf[0]);
      return 1;
    }
    return read_unsigned32_fallback(buf, size, value);
  }
  static int read_unsigned64(const char* buf, size_t size, uint64_t& value) {
    if (size != 0 && (static_cast<unsigned char>(buf[0]) & 0x80) == 0) {
      value = static_cast<unsigned char>(buf[0]);
      return 1;
    }
    return read_unsigned64_fallback(buf, size, value);
  }
  static int unsigned_size32(uint32_t value) {
    return value < 0x80 ? 1 : unsigned_size32_fallback(value);
  }

  static int read_signed32(const char* buf, size_t size, int32_t& value) {
    uint32_t u = 0;
    const int n = read_unsigned32(buf, size, u);
    if (n != 0) value = zig_zag_decode32(u);
    return n;
  }
  static int read_signed64(const char* buf, size_t size, int64_t& value) {
    uint64_t u = 0;
    const int n = read_unsigned64(buf, size, u);
    if (n != 0) value = zig_zag_decode64(u);
    return n;
  }
  static int write_signed32(char* buf, size_t size, int32_t value) {
    return write_unsigned32(buf, size, zig_zag_encode32(value));
  }
  static int write_signed64(char* buf, size_t size, int64_t value) {
    return write_unsigned64(buf, size, zig_zag_encode64(value));
  }
  static int signed_size32(int32_t value) { return unsigned_size32(zig_zag_encode32(value)); }
  static int signed_size64(int64_t value) { return unsigned_size64(zig_zag_encode64(value)); }

 private:
  static int write_unsigned32_fallback(char* buf, size_t size, uint32_t value);
  static int read_unsigned32_fallback(const char* buf, size_t size, uint32_t& value);
  static int read_unsigned64_fallback(const char* buf, size_t size, uint64_t& value);
  static int unsigned_size32_fallback(uint32_t value);

  static uint32_t zig_zag_encode32(int32_t v) {
    return (static_cast<uint32_t>(v) << 1) ^
           static_cast<uint32_t>(-static_cast<int32_t>(static_cast<uint32_t>(v) >> 31));
  }
  static int32_t zig_zag_decode32(uint32_t v) {
    return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1u)));
  }
  static uint64_t zig_zag_encode64(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ (0ull - (static_cast<uint64_t>(v) >> 63));
  }
  static int64_t zig_zag_decode64(uint64_t v) {
    return static_cast<int64_t>((v >> 1) ^ (0ull - (v & 1ull)));
  }
};

}  // namespace vorn

// Stores the folded integer at pp and returns the position after it. The
// caller guarantees that the whole integer (1 to 4 bytes) is present.
QRVQD_API const unsigned char* parse_folded_int(const unsigned char* pp, unsigned int* value);
