// Big-endian reading and writing over a bounded byte range, shared by the RT
// message, request and framing code. A Reader never reads past its end: every
// take_* checks what remains first and reports failure instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>

namespace vorn {
namespace rt_wire {

inline void put_u16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void put_u32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline uint32_t get_u16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t get_u24(const unsigned char* p) {
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}
inline uint32_t get_u32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Writes a 16-bit length and the bytes; returns the position after them.
// Texts travel behind a 16-bit length; a longer one is cut there, as its
// tail would otherwise be read by the peer as the rest of the message.
constexpr size_t kMaxText = 0xFFFF;

inline void assign_text(std::string& dst, const char* s, int len) {
  if (s == nullptr || len <= 0)
    dst.clear();
  else
    dst.assign(s, std::min(static_cast<size_t>(len), kMaxText));
}

inline unsigned char* put_text(unsigned char* p, const void* s, size_t len) {
  put_u16(p, static_cast<uint32_t>(len));
  if (len != 0) std::memcpy(p + 2, s, len);
  return p + 2 + len;
}

class Reader {
 public:
  Reader(const void* p, size_t len)
      : m_p(static_cast<const unsigned char*>(p)), m_end(m_p + len), m_start(m_p) {}

  size_t remaining() const { return static_cast<size_t>(m_end - m_p); }
  size_t consumed() const { return static_cast<size_t>(m_p - m_start); }
  const unsigned char* pos() const { return m_p; }

  bool take_u8(uint32_t& v) {
    if (remaining() < 1) return false;
    v = *m_p++;
    return true;
  }
  bool take_u16(uint32_t& v) {
    if (remaining() < 2) return false;
    v = get_u16(m_p);
    m_p += 2;
    return true;
  }
  bool take_u32(uint32_t& v) {
    if (remaining() < 4) return false;
    v = get_u32(m_p);
    m_p += 4;
    return true;
  }
  bool take_bytes(size_t n, const char*& out) {
    if (remaining() < n) return false;
    out = reinterpret_cast<const char*>(m_p);
    m_p += n;
    return true;
  }
  // A 16-bit length and its bytes.
  bool take_text(const char*& out, uint32_t& len) {
    const unsigned char* save = m_p;
    if (!take_u16(len)) return false;
    if (!take_bytes(len, out)) {
      m_p = save;
      return false;
    }
    return true;
  }

 private:
  const unsigned char* m_p;
  const unsigned char* m_end;
  const unsigned char* m_start;
};

}  // namespace rt_wire
}  // namespace vorn
