// MsgT encoding: self-describing fields with big-endian headers.
#include <MD/MsgT.h>

#include "MD_Codec.h"
#include "MD_MessageImpl.h"

#include <iostream>
#include <type_traits>

namespace MD {

using codec::Traits;

namespace {
const char kHeader[4] = {char(PROTOCOLS::MSGT), 'R', 'V', '1'};
// Each field header is 8 bytes: a big-endian 2-byte id at offset 0, a zero byte at 2, the type
// byte at 3 and a big-endian 4-byte data length at 4, with the data right after.
const size_t kFieldHeader = 8;

void report(const char* text) { Diagnostic() << TEXT::MSGT_ERROR << text << std::endl; }

// Numbers travel big-endian, except the two time types, which keep the
// little-endian form of their own serialisation.
template <class T>
constexpr bool little_endian_value() {
  return std::is_same<T, MD_DateTime>::value || std::is_same<T, MD_EpochNS>::value;
}

template <class T>
void write_value(char* dst, const T& v) {
  // The condition is a constant for each T, so each instantiation always takes the same byte
  // order.
  if (little_endian_value<T>())
    codec::store_le(dst, codec::image(v), Traits<T>::width);
  else
    codec::store_be(dst, codec::image(v), Traits<T>::width);
}
// Strings and buffers carry no width of their own here; their length is the one Codec::write
// stores in the header.
void write_value(char* dst, const MD_Message::String& s) { codec::write_le(dst, s); }
void write_value(char* dst, const MD_Message::Buffer& b) { codec::write_le(dst, b); }

// `len` is the stored data length; fixed widths need at least their width.
template <class T>
bool read_value(const char* d, size_t len, T& out) {
  // A shorter stored length is refused, a longer one is accepted and only the first width bytes
  // are read, e.g. an int32 stored with length 8 reads 4 bytes.
  if (len < size_t(Traits<T>::width)) return false;
  const uint64_t u = little_endian_value<T>() ? codec::load_le(d, Traits<T>::width)
                                              : codec::load_be(d, Traits<T>::width);
  codec::from_image(u, out);
  return true;
}
bool read_value(const char* d, size_t len, MD_Message::String& out) {
  return codec::read_le(d, len, out);
}
bool read_value(const char* d, size_t len, MD_Message::Buffer& out) {
  return codec::read_le(d, len, out);
}
}  // namespace

template <>
struct FieldLayout<MsgT::Field> {
  static FIELDS::FieldID id(const char* p) { return FIELDS::FieldID(codec::load_be(p, 2)); }
  // Returns 0 when under 8 bytes remain or the stated size runs past `end`, else header plus size.
  // With 20 bytes left, size 12 gives 20 and size 13 gives 0. The subtraction runs only after at
  // least 8 bytes are known to remain.
  static size_t extent(const char* p, const char* end, DATATYPES::TypeID, unsigned) {
    if (end <= p || size_t(end - p) < kFieldHeader) return 0;
    const size_t sz = size_t(codec::load_be(p + 4, 4));
    return sz > size_t(end - p) - kFieldHeader ? 0 : kFieldHeader + sz;
  }
  // The type travels in the field and must be the dictionary's.
  static bool accepts(const char* p, DATATYPES::TypeID t) { return DATATYPES::TypeID(p[3]) == t; }
};

// ---------------------------------------------------------------------------
// Field
// ---------------------------------------------------------------------------

FIELDS::FieldID MsgT::Field::id() const { return FieldID(codec::load_be(m_ptr, 2)); }
uint32_t MsgT::Field::size() const { return uint32_t(codec::load_be(m_ptr + 4, 4)); }

size_t MsgT::Field::checked_extent(const char* end) const {
  // The type and the last argument are ignored by this layout, so any values will do.
  return FieldLayout<Field>::extent(m_ptr, end, DATATYPES::RAW, 0);
}

// Reads only the header bytes that lie before `end`, for reports on cut-off fields; with one byte
// 0x12 left, the id is 0x1200 and type and size are 0.
void MsgT::Field::describe(const char* end, FieldID& fid, TypeID& ftype, size_t& fsize) const {
  const size_t avail = end > m_ptr ? size_t(end - m_ptr) : 0;
  fid = avail >= 2 ? id() : (avail == 1 ? FieldID(uint8_t(m_ptr[0]) << 8) : 0);
  ftype = avail >= 4 ? type() : 0;
  fsize = avail >= kFieldHeader ? size() : 0;
}

MsgT::Field::operator char() const { return *data_ptr(); }
// These conversions do not consult size(); they assume the field holds this type at its full
// width.
MsgT::Field::operator int32_t() const { return int32_t(uint32_t(codec::load_be(data_ptr(), 4))); }
MsgT::Field::operator int64_t() const { return int64_t(codec::load_be(data_ptr(), 8)); }
MsgT::Field::operator float() const {
  return codec::bits<float>(uint32_t(codec::load_be(data_ptr(), 4)));
}
MsgT::Field::operator double() const { return codec::bits<double>(codec::load_be(data_ptr(), 8)); }
// Epoch times stay little-endian, as write_value stores them.
MsgT::Field::operator MD_EpochNS() const { return MD_EpochNS{codec::load_le(data_ptr(), 8)}; }
MsgT::Field::operator MD_Message::String() const { return codec::string_view(data_ptr(), size()); }
MsgT::Field::operator MD_Message::Buffer() const {
  return MD_Message::Buffer{data_ptr(), uint16_t(size())};
}

// ---------------------------------------------------------------------------
// Message
// ---------------------------------------------------------------------------

MD_DEFINE_MESSAGE_PLUMBING(MsgT)

const uint8_t* MsgT::getDataPtr(FieldID id, TypeID& type, int& size) const {
  // The type comes from the field's own type byte, not from the dictionary.
  return selfTypedDataPtr<Field>(id, type, size);
}

template <class T>
bool MsgT::getHelper(FieldID id, T& result) const {
  const size_t off = m_pOffsets->get(id);
  // An offset of 0 is taken to mean the id is not in the message.
  if (off == 0) return false;
  const MsgData& d = *m_data;
  Field f(const_cast<char*>(d.begin()) + off);
  // Both the header and the data bytes must lie inside the message.
  size_t len = 0;
  // The length is read only once the header is known to fit, so the subtraction below cannot wrap.
  // With size 30 and offset 10, len may be at most 12.
  bool inside = off + kFieldHeader <= d.size();
  if (inside) {
    len = size_t(codec::load_be(f.ptr() + 4, 4));
    inside = len <= d.size() - off - kFieldHeader;
  }
  // read_value runs only when the bounds and type already hold. On any failure describe reports
  // what the bytes actually say, clamped to the message end.
  if (!inside || f.type() != Traits<T>::type || !read_value(f.data_ptr(), len, result)) {
    FieldID fid;
    TypeID ftype;
    size_t fsize;
    f.describe(d.end(), fid, ftype, fsize);
    report(TEXT::MSGT_GET);
    printError(fid, ftype, fsize);
    return false;
  }
  return true;
}

namespace {
// MsgT's layout and reports for the shared add and update steps.
struct Codec {
  typedef MsgT::Field Field;
  // The stored type decides an update in place; a field that has to move is
  // added anew, which the dictionary must accept.
  static const bool recheck_before_move = true;

  template <class T>
  static size_t length(const T& v) {
    return codec::data_length(v);
  }
  template <class T>
  static size_t header(const T&) {
    return kFieldHeader;
  }
  template <class T>
  static void write(char* p, FIELDS::FieldID id, const T& v, size_t len) {
    codec::store_be(p, id, 2);
    p[2] = 0;
    p[3] = char(Traits<T>::type);
    codec::store_be(p + 4, len, 4);
    write_value(p + kFieldHeader, v);
  }
  static DATATYPES::TypeID judged_type(const char* p, size_t ext, DATATYPES::TypeID) {
    // A field whose extent is 0 does not fit the message, so no stored type is claimed for it.
    return ext ? DATATYPES::TypeID(p[3]) : DATATYPES::TypeID(0);
  }
  template <class T>
  static bool fits(const char*, size_t ext, const T& v) {
    // ext includes the 8-byte header: an int32 field with ext 12 fits 4 data bytes and is
    // overwritten in place; any other length moves the field.
    return ext - kFieldHeader == codec::data_length(v);
  }
  template <class T>
  static void overwrite(char* p, const T& v) {
    // The id, type and length bytes stay as they are, since fits already matched the length and
    // the caller matched the type.
    write_value(p + kFieldHeader, v);
  }

  static void say(const char* text) { report(text); }
  static constexpr const char* ADD_REFUSED = TEXT::MSGT_ADD;
  static constexpr const char* UPDATE_REFUSED = TEXT::MSGT_UPDATE;
  static void say_invalid_value() { report(TEXT::INVALID_DATETIME); }
  template <class T, class Err>
  static bool length_ok(FIELDS::FieldID, const T&, Err) {
    return true;
  }
};
}  // namespace

MD_DEFINE_TYPED_OPERATIONS(MsgT)

}  // namespace MD
