// mInt encoding: 3-byte field headers, shortest integer forms, at most 255
// data bytes per field.
#include <MD/mInt.h>

#include "MD_Codec.h"
#include "MD_MessageImpl.h"

#include <iostream>
#include <stdexcept>

namespace MD {

using codec::Traits;

namespace {
const char kHeader[1] = {char(PROTOCOLS::MINT)};
const size_t kFieldHeader = 3;
const size_t kMaxData = 255;

// Negative values never take the short forms.
uint8_t int_width(int32_t v) {
  if (v >= 0 && v <= 127) return 1;
  if (v >= 128 && v <= 32767) return 2;
  return 4;
}

template <class T>
size_t wire_length(const T& v) {
  return codec::data_length(v);
}
size_t wire_length(const int32_t& v) { return int_width(v); }

template <class T>
void write_value(char* dst, const T& v, size_t /*len*/) {
  codec::write_le(dst, v);
}
void write_value(char* dst, const int32_t& v, size_t len) {
  codec::store_le(dst, uint32_t(v), int(len));
}

template <class T>
bool read_value(const char* d, size_t len, T& out) {
  return codec::read_le(d, len, out);
}
bool read_value(const char* d, size_t len, int32_t& out) {
  switch (len) {
    case 1:
      out = int8_t(uint8_t(d[0]));
      return true;
    case 2:
      out = int16_t(uint16_t(codec::load_le(d, 2)));
      return true;
    case 4:
      out = int32_t(uint32_t(codec::load_le(d, 4)));
      return true;
    default:
      return false;
  }
}

// Width a stored field must have for an update to overwrite it in place;
// integers are rewritten unless they hold the full 4-byte form.
template <class T>
size_t in_place_length(const T& v) {
  return codec::data_length(v);
}
size_t in_place_length(const int32_t&) { return 4; }
}  // namespace

template <>
struct FieldLayout<mInt::Field> {
  static FIELDS::FieldID id(const char* p) { return FIELDS::FieldID(codec::load_le(p, 2)); }
  static size_t extent(const char* p, const char* end, DATATYPES::TypeID, unsigned) {
    if (end <= p || size_t(end - p) < kFieldHeader) return 0;
    const size_t sz = uint8_t(p[2]);
    return sz > size_t(end - p) - kFieldHeader ? 0 : kFieldHeader + sz;
  }
  static bool accepts(const char*, DATATYPES::TypeID) { return true; }
};

// ---------------------------------------------------------------------------
// Field
// ---------------------------------------------------------------------------

FIELDS::FieldID mInt::Field::id() const { return FieldID(codec::load_le(m_ptr, 2)); }

DATATYPES::TypeID mInt::Field::type() const {
  const FIELDS::field_rec* r = MD_FieldMap::instance().lookup(id());
  return r ? r->type : DATATYPES::RAW;
}

size_t mInt::Field::checked_extent(const char* end) const {
  return FieldLayout<Field>::extent(m_ptr, end, DATATYPES::RAW, 0);
}

void mInt::Field::describe(const char* end, FieldID& fid, TypeID& ftype, size_t& fsize) const {
  const size_t avail = end > m_ptr ? size_t(end - m_ptr) : 0;
  fid = avail >= 2 ? id() : (avail == 1 ? FieldID(uint8_t(m_ptr[0])) : 0);
  ftype = avail >= 2 ? type() : 0;
  fsize = avail >= kFieldHeader ? size() : 0;
}

mInt::Field::operator char() const { return *data_ptr(); }
mInt::Field::operator int32_t() const {
  if (size() == 1) return int8_t(uint8_t(*data_ptr()));
  if (size() == 2) return int16_t(uint16_t(codec::load_le(data_ptr(), 2)));
  return int32_t(uint32_t(codec::load_le(data_ptr(), 4)));
}
mInt::Field::operator int64_t() const { return int64_t(codec::load_le(data_ptr(), 8)); }
mInt::Field::operator float() const {
  return codec::bits<float>(uint32_t(codec::load_le(data_ptr(), 4)));
}
mInt::Field::operator double() const { return codec::bits<double>(codec::load_le(data_ptr(), 8)); }
mInt::Field::operator MD_EpochNS() const { return MD_EpochNS{codec::load_le(data_ptr(), 8)}; }
mInt::Field::operator MD_Message::String() const { return codec::string_view(data_ptr(), size()); }
mInt::Field::operator MD_Message::Buffer() const { return MD_Message::Buffer{data_ptr(), size()}; }

// ---------------------------------------------------------------------------
// Message
// ---------------------------------------------------------------------------

MD_DEFINE_MESSAGE_PLUMBING(mInt)

const uint8_t* mInt::getDataPtr(FieldID id, TypeID& type, int& size) const {
  char* p = boundedField<Field>(id);
  if (p == nullptr) return nullptr;
  const FIELDS::field_rec* rec = fmap.lookup(id);
  if (rec == nullptr) throw std::domain_error(TEXT::BAD_ID_TO_TYPE);
  Field f(p);
  type = rec->type;
  size = f.size();
  return reinterpret_cast<const uint8_t*>(f.data_ptr());
}

template <class T>
bool mInt::getHelper(FieldID id, T& result) const {
  // The index holds only fields of the id it is asked for, with the type the
  // dictionary gave that id: the stored field's type.
  const Optimizer::Entry* e = m_pOffsets->find(id);
  if (e == nullptr || e->type != Traits<T>::type) return false;
  // Both the header and the data bytes must lie inside the message.
  const MsgData& d = *m_data;
  const size_t off = e->offset;
  if (off + kFieldHeader > d.size()) return false;
  const char* p = d.begin() + off;
  const size_t len = uint8_t(p[2]);
  if (off + kFieldHeader + len > d.size()) return false;
  return read_value(p + kFieldHeader, len, result);
}

namespace {
// mInt's layout and reports for the shared add and update steps.
struct Codec {
  typedef mInt::Field Field;
  static const bool recheck_before_move = false;

  template <class T>
  static size_t length(const T& v) {
    return wire_length(v);
  }
  template <class T>
  static size_t header(const T&) {
    return kFieldHeader;
  }
  template <class T>
  static void write(char* p, FIELDS::FieldID id, const T& v, size_t len) {
    codec::store_le(p, id, 2);
    p[2] = char(uint8_t(len));
    write_value(p + kFieldHeader, v, len);
  }
  // The size byte alone cannot tell an INT from a FLOAT of the same width:
  // the dictionary decides whether an update applies to the field.
  static DATATYPES::TypeID judged_type(const char*, size_t, DATATYPES::TypeID dict) { return dict; }
  template <class T>
  static bool fits(const char* p, size_t, const T& v) {
    return uint8_t(p[2]) == in_place_length(v);
  }
  template <class T>
  static void overwrite(char* p, const T& v) {
    write_value(p + kFieldHeader, v, uint8_t(p[2]));
  }

  // The refusals of an add or update carry the encoding's name already.
  static void say(const char* text) { Diagnostic() << text << std::endl; }
  static void say_invalid_value() {
    Diagnostic() << TEXT::MINT_ERROR << TEXT::INVALID_DATETIME << std::endl;
  }
  static constexpr const char* ADD_REFUSED = TEXT::MINT_ADD;
  static constexpr const char* UPDATE_REFUSED = TEXT::MINT_UPDATE;
  template <class T, class Err>
  static bool length_ok(FIELDS::FieldID, const T& v, Err) {
    if (Traits<T>::type != DATATYPES::STRING && Traits<T>::type != DATATYPES::BUFFER) return true;
    const size_t len = wire_length(v);
    if (len <= kMaxData) return true;
    Diagnostic() << TEXT::MINT_LENGTH << len << TEXT::MINT_MAX_LENGTH << kMaxData << std::endl;
    return false;
  }
};
}  // namespace

MD_DEFINE_TYPED_OPERATIONS(mInt)

}  // namespace MD
