// Byte-level helpers shared by the three encodings: little- and big-endian
// loads and stores that never assume alignment, and what each value type of
// the typed interface demands (catalogue type, data length).
#pragma once

#include <MD/MD_Message.h>

#include <cstdint>
#include <cstring>

namespace MD {
namespace codec {

// The 2-, 4- and 8-byte forms (every width the encodings use) are single
// loads with a byte swap where needed; other widths go byte by byte.
template <class U>
inline U load_raw(const char* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint16_t swap_to(bool swap, uint16_t v) { return swap ? __builtin_bswap16(v) : v; }
inline uint32_t swap_to(bool swap, uint32_t v) { return swap ? __builtin_bswap32(v) : v; }
inline uint64_t swap_to(bool swap, uint64_t v) { return swap ? __builtin_bswap64(v) : v; }
constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint64_t load_le(const char* p, int n) {
  switch (n) {
    case 2:
      return swap_to(!kHostLittle, load_raw<uint16_t>(p));
    case 4:
      return swap_to(!kHostLittle, load_raw<uint32_t>(p));
    case 8:
      return swap_to(!kHostLittle, load_raw<uint64_t>(p));
    default:
      break;
  }
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return v;
}
inline uint64_t load_be(const char* p, int n) {
  switch (n) {
    case 2:
      return swap_to(kHostLittle, load_raw<uint16_t>(p));
    case 4:
      return swap_to(kHostLittle, load_raw<uint32_t>(p));
    case 8:
      return swap_to(kHostLittle, load_raw<uint64_t>(p));
    default:
      break;
  }
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}
inline void store_le(char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = char((v >> (8 * i)) & 0xFF);
}
inline void store_be(char* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = char(v & 0xFF);
}

template <class To, class From>
inline To bits(From f) {
  static_assert(sizeof(To) == sizeof(From), "same width");
  To t;
  std::memcpy(&t, &f, sizeof(t));
  return t;
}

// Raw 64-bit image of a fixed-width value and back.
inline uint64_t image(char v) { return uint8_t(v); }
inline uint64_t image(int32_t v) { return uint32_t(v); }
inline uint64_t image(int64_t v) { return uint64_t(v); }
inline uint64_t image(float v) { return bits<uint32_t>(v); }
inline uint64_t image(double v) { return bits<uint64_t>(v); }
inline uint64_t image(MD_EpochNS v) { return v.epoch_ns; }
inline uint64_t image(MD_DateTime v) { return v.packed(); }

inline void from_image(uint64_t u, char& v) { v = char(uint8_t(u)); }
inline void from_image(uint64_t u, int32_t& v) { v = int32_t(uint32_t(u)); }
inline void from_image(uint64_t u, int64_t& v) { v = int64_t(u); }
inline void from_image(uint64_t u, float& v) { v = bits<float>(uint32_t(u)); }
inline void from_image(uint64_t u, double& v) { v = bits<double>(u); }
inline void from_image(uint64_t u, MD_EpochNS& v) { v.epoch_ns = u; }
inline void from_image(uint64_t u, MD_DateTime& v) {
  char raw[8];
  store_le(raw, u, 8);
  MD_DateTime::deserialize(v, raw);
}

template <class T>
struct Traits;
template <>
struct Traits<char> {
  static const DATATYPES::TypeID type = DATATYPES::CHAR;
  static const int width = 1;
};
template <>
struct Traits<int32_t> {
  static const DATATYPES::TypeID type = DATATYPES::INT;
  static const int width = 4;
};
template <>
struct Traits<int64_t> {
  static const DATATYPES::TypeID type = DATATYPES::INT64;
  static const int width = 8;
};
template <>
struct Traits<float> {
  static const DATATYPES::TypeID type = DATATYPES::FLOAT;
  static const int width = 4;
};
template <>
struct Traits<double> {
  static const DATATYPES::TypeID type = DATATYPES::DOUBLE;
  static const int width = 8;
};
template <>
struct Traits<MD_DateTime> {
  static const DATATYPES::TypeID type = DATATYPES::DATETIME;
  static const int width = 8;
};
template <>
struct Traits<MD_EpochNS> {
  static const DATATYPES::TypeID type = DATATYPES::EPOCH_NSEC;
  static const int width = 8;
};
template <>
struct Traits<MD_Message::String> {
  static const DATATYPES::TypeID type = DATATYPES::STRING;
  static const int width = 0;
};
template <>
struct Traits<MD_Message::Buffer> {
  static const DATATYPES::TypeID type = DATATYPES::BUFFER;
  static const int width = 0;
};

// Data bytes a value takes: the fixed width, a text with its NUL, a block.
template <class T>
inline size_t data_length(const T&) {
  return size_t(Traits<T>::width);
}
inline size_t data_length(const MD_Message::String& s) { return size_t(s.size) + 1; }
inline size_t data_length(const MD_Message::Buffer& b) { return b.size; }

// A view over stored text: a stored size of 0 leaves no room even for the
// NUL, and is read as the empty text rather than as size - 1.
inline MD_Message::String string_view(const char* data, uint64_t stored_size) {
  if (stored_size == 0) return MD_Message::String{"", 0};
  return MD_Message::String{data, uint16_t(stored_size - 1)};
}

// Writes a value's data bytes: fixed widths little-endian, a text with its
// NUL, a block as it is.
template <class T>
inline void write_le(char* dst, const T& v) {
  store_le(dst, image(v), Traits<T>::width);
}
inline void write_le(char* dst, const MD_Message::String& s) {
  if (s.size) std::memcpy(dst, s.ptr, s.size);
  dst[s.size] = '\0';
}
inline void write_le(char* dst, const MD_Message::Buffer& b) {
  if (b.size) std::memcpy(dst, b.ptr, b.size);
}

// Reads a value of `len` stored data bytes (the caller checked they exist).
// False when they do not hold the value: too few bytes for a fixed width, or
// a text or block longer than a 16-bit view can show (never cut short).
template <class T>
inline bool read_le(const char* d, size_t len, T& out) {
  if (len < size_t(Traits<T>::width)) return false;
  from_image(load_le(d, Traits<T>::width), out);
  return true;
}
inline bool read_le(const char* d, size_t len, MD_Message::String& out) {
  if (len > 0x10000) return false;
  out = string_view(d, len);
  return true;
}
inline bool read_le(const char* d, size_t len, MD_Message::Buffer& out) {
  if (len > 0xFFFF) return false;
  out = MD_Message::Buffer{d, uint16_t(len)};
  return true;
}

// A text or block about to be written into a message may point into that
// message's own buffer, which the write can move or overwrite; such a value
// is copied aside first.
inline bool inside(const void* p, const MsgData& d) {
  const char* c = static_cast<const char*>(p);
  return c != nullptr && d.capacity() != 0 && c >= d.begin() && c < d.begin() + d.capacity();
}
template <class T>
inline T stable(const T& v, const MsgData&, std::string&) {
  return v;
}
inline MD_Message::String stable(const MD_Message::String& v, const MsgData& d, std::string& tmp) {
  if (!inside(v.ptr, d)) return v;
  tmp.assign(v.ptr, v.size);
  return MD_Message::String{tmp.data(), v.size};
}
inline MD_Message::Buffer stable(const MD_Message::Buffer& v, const MsgData& d, std::string& tmp) {
  if (!inside(v.ptr, d)) return v;
  tmp.assign(static_cast<const char*>(v.ptr), v.size);
  return MD_Message::Buffer{tmp.data(), v.size};
}

template <class T>
inline bool valid_value(const T&) {
  return true;
}
inline bool valid_value(const MD_DateTime& v) { return v.valid(); }

}  // namespace codec
}  // namespace MD

// The typed interface of an encoding: reads go to the encoding's getHelper,
// adds and updates to the shared steps with the encoding's `Codec` (declared
// in its source file).
#define MD_DEFINE_TYPED_OPERATIONS(Cls)                                                          \
  bool Cls::getChar(FieldID id, char& result) const { return getHelper(id, result); }            \
  bool Cls::getInt(FieldID id, int& result) const { return getHelper(id, result); }              \
  bool Cls::getInt64(FieldID id, int64_t& result) const { return getHelper(id, result); }        \
  bool Cls::getFloat(FieldID id, float& result) const { return getHelper(id, result); }          \
  bool Cls::getDouble(FieldID id, double& result) const { return getHelper(id, result); }        \
  bool Cls::getString(FieldID id, String& result) const { return getHelper(id, result); }        \
  bool Cls::getBuffer(FieldID id, Buffer& result) const { return getHelper(id, result); }        \
  bool Cls::getDateTime(FieldID id, MD_DateTime& result) const { return getHelper(id, result); } \
  bool Cls::getEpochNS(FieldID id, MD_EpochNS& result) const { return getHelper(id, result); }   \
  bool Cls::addChar(FieldID id, char value) { return addAs<Codec>(id, value, true); }            \
  bool Cls::addInt(FieldID id, int value) { return addAs<Codec>(id, value, true); }              \
  bool Cls::addInt64(FieldID id, int64_t value) { return addAs<Codec>(id, value, true); }        \
  bool Cls::addFloat(FieldID id, float value) { return addAs<Codec>(id, value, true); }          \
  bool Cls::addDouble(FieldID id, double value) { return addAs<Codec>(id, value, true); }        \
  bool Cls::addString(FieldID id, String value) { return addAs<Codec>(id, value, true); }        \
  bool Cls::addBuffer(FieldID id, Buffer value) { return addAs<Codec>(id, value, true); }        \
  bool Cls::addDateTime(FieldID id, MD_DateTime value) { return addAs<Codec>(id, value, true); } \
  bool Cls::addEpochNS(FieldID id, MD_EpochNS value) { return addAs<Codec>(id, value, true); }   \
  bool Cls::updateChar(FieldID id, char value) { return updateAs<Codec>(id, value); }            \
  bool Cls::updateInt(FieldID id, int value) { return updateAs<Codec>(id, value); }              \
  bool Cls::updateInt64(FieldID id, int64_t value) { return updateAs<Codec>(id, value); }        \
  bool Cls::updateFloat(FieldID id, float value) { return updateAs<Codec>(id, value); }          \
  bool Cls::updateDouble(FieldID id, double value) { return updateAs<Codec>(id, value); }        \
  bool Cls::updateString(FieldID id, String value) { return updateAs<Codec>(id, value); }        \
  bool Cls::updateBuffer(FieldID id, Buffer value) { return updateAs<Codec>(id, value); }        \
  bool Cls::updateDateTime(FieldID id, MD_DateTime value) { return updateAs<Codec>(id, value); } \
  bool Cls::updateEpochNS(FieldID id, MD_EpochNS value) { return updateAs<Codec>(id, value); }

// What every encoding does alike around its own field cursor (`Cls::Field`)
// and header (`kHeader`, DATA_START bytes, defined in its source file).
#define MD_DEFINE_MESSAGE_PLUMBING(Cls)                                                    \
  void Cls::writeHeader() { resetTo(kHeader, DATA_START, true); }                          \
  void Cls::clear() { resetTo(kHeader, DATA_START, false); }                               \
  Cls& Cls::operator=(const Cls& src) {                                                    \
    if (this != &src) {                                                                    \
      *m_data = *src.m_data;                                                               \
      *m_pOffsets = *src.m_pOffsets;                                                       \
    }                                                                                      \
    return *this;                                                                          \
  }                                                                                        \
  std::unique_ptr<MD_Message> Cls::create() const {                                        \
    return std::unique_ptr<MD_Message>(new Cls(true));                                     \
  }                                                                                        \
  std::unique_ptr<MD_Message> Cls::clone() const {                                         \
    return std::unique_ptr<MD_Message>(new Cls(*this));                                    \
  }                                                                                        \
  std::unique_ptr<MD_Message> Cls::move() {                                                \
    return std::unique_ptr<MD_Message>(new Cls(std::move(*this)));                         \
  }                                                                                        \
  bool Cls::setBinary(const uint8_t* data, uint32_t size) {                                \
    return replaceBytes<Field>(data, size, DATA_START);                                    \
  }                                                                                        \
  void Cls::getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> inserter) const { \
    walkFieldIDs<Field>(inserter, DATA_START);                                             \
  }                                                                                        \
  bool Cls::erase(FieldID id) { return eraseField<Field>(id, DATA_START); }                \
  bool Cls::erase(const std::set<uint16_t>& ids) {                                         \
    return !empty() && bulkErase<Field>(ids.begin(), ids.end(), ids.size());               \
  }                                                                                        \
  bool Cls::erase(const std::vector<uint16_t>& ids) {                                      \
    return !empty() && bulkErase<Field>(ids.begin(), ids.end(), ids.size());               \
  }
