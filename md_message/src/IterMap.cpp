// IterMap encoding: fields laid out by the dictionary type of their ids.
#include <MD/IterMap.h>

#include "MD_Codec.h"
#include "MD_MessageImpl.h"

#include <iostream>

namespace MD {

using codec::Traits;

// 2 size bytes for STRING, 4 for BUFFER, none for every other type.
const uint8_t IterMap::Field::size_lens[256] = {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4};

namespace {
// The whole header is the protocol byte. The shared writeHeader and clear reset a message to these
// DATA_START bytes.
const char kHeader[1] = {char(PROTOCOLS::ITERMAP)};

// Type numbers outside the length table give 0 rather than reading past the table.
inline uint32_t fixed_length(DATATYPES::TypeID t) {
  return t < DATATYPES::NUM_TYPES ? DATATYPES::length[t] : 0;
}

// An id missing from the dictionary is laid out as RAW.
DATATYPES::TypeID dict_type(const MD_FieldMap& fmap, FIELDS::FieldID id) {
  const FIELDS::field_rec* r = fmap.lookup(id);
  return r ? r->type : DATATYPES::RAW;
}

// Writes the IterMap error prefix and then `text` to the diagnostic stream.
void report(const char* text) { Diagnostic() << TEXT::ITERMAP_ERROR << text << std::endl; }

// Bytes a field of type `t` (fixed width `width`) at `p` spans, 0 when it
// would run past `end`.
inline size_t extent_of(const char* p, const char* end, DATATYPES::TypeID t, size_t width) {
  // When p is at or past end, avail is 0, so the subtraction below never wraps.
  const size_t avail = end > p ? size_t(end - p) : 0;
  // By default the header is just the 2-byte id. For example, a STRING whose bytes 2 and 3 are 05
  // 00 gets a 4-byte header and 5 data bytes, so its extent is 9 when at least 9 bytes remain,
  // else 0.
  size_t hl = 2, sz = width;
  if (t == DATATYPES::STRING) {
    hl = 4;
    sz = avail >= hl ? size_t(codec::load_le(p + 2, 2)) : 0;
  } else if (t == DATATYPES::BUFFER) {
    hl = 6;
    sz = avail >= hl ? size_t(codec::load_le(p + 2, 4)) : 0;
  }
  // The header must fit before `avail - hl` is computed. The size bytes are read only in that
  // case.
  if (avail < hl) return 0;
  // Comparing sz with avail - hl, rather than adding hl to sz, keeps a huge 32-bit BUFFER size
  // from overflowing.
  return sz > avail - hl ? 0 : hl + sz;
}
inline size_t extent_of(const char* p, const char* end, DATATYPES::TypeID t) {
  return extent_of(p, end, t, fixed_length(t));
}
}  // namespace

// The shared message code walks IterMap fields through this layout. Nothing in the bytes states a
// type, so no field is ever rejected for its type.
template <>
struct FieldLayout<IterMap::Field> {
  static FIELDS::FieldID id(const char* p) { return FIELDS::FieldID(codec::load_le(p, 2)); }
  static size_t extent(const char* p, const char* end, DATATYPES::TypeID t, unsigned width) {
    return extent_of(p, end, t, width);
  }
  static bool accepts(const char*, DATATYPES::TypeID) { return true; }
};

// ---------------------------------------------------------------------------
// Field
// ---------------------------------------------------------------------------

FIELDS::FieldID IterMap::Field::id() const { return FieldID(codec::load_le(m_ptr, 2)); }

// The field bytes carry no type, so the type comes from the dictionary entry for the stored id.
DATATYPES::TypeID IterMap::Field::type() const { return dict_type(MD_FieldMap::instance(), id()); }

// This reads the size bytes without a bounds check. Code that may face truncated bytes uses
// checked_extent or describe instead.
uint32_t IterMap::Field::size() const {
  const TypeID t = type();
  if (t == DATATYPES::STRING) return uint32_t(codec::load_le(m_ptr + 2, 2));
  if (t == DATATYPES::BUFFER) return uint32_t(codec::load_le(m_ptr + 2, 4));
  return fixed_length(t);
}

// With fewer than 2 bytes left, not even the id can be read, so the extent is 0.
size_t IterMap::Field::checked_extent(const char* end) const {
  return end > m_ptr && size_t(end - m_ptr) >= 2 ? extent_of(m_ptr, end, type()) : 0;
}

// Gathers what can be read for an error report, never reading past end. With only 1 byte left, fid
// is that byte and the type and size are 0. A STRING needs 4 bytes before its size is read.
void IterMap::Field::describe(const char* end, FieldID& fid, TypeID& ftype, size_t& fsize) const {
  const size_t avail = end > m_ptr ? size_t(end - m_ptr) : 0;
  fid = avail >= 2 ? id() : (avail == 1 ? FieldID(uint8_t(m_ptr[0])) : 0);
  ftype = avail >= 2 ? type() : 0;
  fsize = avail >= 2u + size_lens[ftype] ? size() : 0;
}

// These conversions read the data bytes little-endian with no length check. getHelper checks the
// length first.
IterMap::Field::operator char() const { return *data_ptr(); }
IterMap::Field::operator int32_t() const {
  return int32_t(uint32_t(codec::load_le(data_ptr(), 4)));
}
IterMap::Field::operator int64_t() const { return int64_t(codec::load_le(data_ptr(), 8)); }
IterMap::Field::operator float() const {
  return codec::bits<float>(uint32_t(codec::load_le(data_ptr(), 4)));
}
IterMap::Field::operator double() const {
  return codec::bits<double>(codec::load_le(data_ptr(), 8));
}
IterMap::Field::operator MD_EpochNS() const { return MD_EpochNS{codec::load_le(data_ptr(), 8)}; }
// The stored size counts the NUL. string_view drops it and reads a size of 0 as the empty text.
IterMap::Field::operator MD_Message::String() const {
  return codec::string_view(data_ptr(), size());
}
IterMap::Field::operator MD_Message::Buffer() const {
  return MD_Message::Buffer{data_ptr(), uint16_t(size())};
}

// ---------------------------------------------------------------------------
// Message
// ---------------------------------------------------------------------------

MD_DEFINE_MESSAGE_PLUMBING(IterMap)

const uint8_t* IterMap::getDataPtr(FieldID id, TypeID& type, int& size) const {
  return selfTypedDataPtr<Field>(id, type, size);
}

template <class T>
bool IterMap::getHelper(FieldID id, T& result) const {
  // An id absent from the offset index returns false without any report.
  const Optimizer::Entry* e = m_pOffsets->find(id);
  if (e == nullptr) return false;
  const MsgData& d = *m_data;
  const size_t off = e->offset;
  const char* p = d.begin() + off;
  // The index points only at fields of the id it is asked for, so the id's
  // dictionary type is the stored field's layout. The type is checked first;
  // then the header and the data bytes must lie inside the message.
  constexpr DATATYPES::TypeID type = Traits<T>::type;
  // The header is the 2 id bytes, plus 2 size bytes for STRING or 4 for BUFFER.
  constexpr size_t hl = type == DATATYPES::STRING ? 4 : type == DATATYPES::BUFFER ? 6 : 2;
  // The requested type must equal the indexed one, so getInt on a DOUBLE field fails instead of
  // converting.
  bool ok = e->type == type && off + hl <= d.size();
  if (ok) {
    const size_t len = type == DATATYPES::STRING   ? size_t(codec::load_le(p + 2, 2))
                       : type == DATATYPES::BUFFER ? size_t(codec::load_le(p + 2, 4))
                                                   : size_t(e->width1 - 1u);
    // off + hl <= size was already checked, so this subtraction cannot wrap. read_le also refuses
    // fixed widths with too few bytes, and texts or blocks too long for a 16-bit view.
    ok = len <= d.size() - off - hl && codec::read_le(p + hl, len, result);
  }
  if (!ok) {
    FieldID fid;
    TypeID ftype;
    size_t fsize;
    Field(const_cast<char*>(p)).describe(d.end(), fid, ftype, fsize);
    report(TEXT::ITERMAP_GET);
    printError(fid, ftype, fsize);
    return false;
  }
  return true;
}

namespace {
// IterMap's layout and reports for the shared add and update steps.
struct Codec {
  // This is the policy that addAs and updateAs receive from the typed operations expanded below.
  typedef IterMap::Field Field;
  static const bool recheck_before_move = false;

  template <class T>
  static size_t length(const T& v) {
    return codec::data_length(v);
  }
  // The header is 2 bytes for fixed types, 4 for STRING and 6 for BUFFER.
  template <class T>
  static size_t header(const T&) {
    return 2u + Field::size_lens[Traits<T>::type];
  }
  // For example, adding text "ab" under id 7 writes 07 00 03 00 'a' 'b' 00: the stored size 3
  // includes the NUL.
  template <class T>
  static void write(char* p, FIELDS::FieldID id, const T& v, size_t len) {
    const uint8_t size_len = Field::size_lens[Traits<T>::type];
    codec::store_le(p, id, 2);
    if (size_len) codec::store_le(p + 2, len, size_len);
    codec::write_le(p + 2 + size_len, v);
  }
  // The bytes carry no type: the dictionary's is the field's.
  static DATATYPES::TypeID judged_type(const char*, size_t, DATATYPES::TypeID dict) { return dict; }
  template <class T>
  static bool fits(const char*, size_t ext, const T& v) {
    return ext - header(v) == codec::data_length(v);
  }
  template <class T>
  static void overwrite(char* p, const T& v) {
    codec::write_le(p + header(v), v);
  }

  static void say(const char* text) { report(text); }
  static constexpr const char* ADD_REFUSED = TEXT::ITERMAP_ADD;
  static constexpr const char* UPDATE_REFUSED = TEXT::ITERMAP_UPDATE;
  static void say_invalid_value() { report(TEXT::INVALID_DATETIME); }
  // The stored size of a text is its length + 1 in 16 bits.
  template <class T, class Err>
  static bool length_ok(FIELDS::FieldID id, const T& v, Err err) {
    if (Traits<T>::type != DATATYPES::STRING || codec::data_length(v) <= 0xFFFF) return true;
    report(TEXT::ITERMAP_STRING_TOO_LONG);
    err(id, Traits<T>::type, codec::data_length(v));
    return false;
  }
};
}  // namespace

// The expansion refers to getHelper and Codec, so it must come after both.
MD_DEFINE_TYPED_OPERATIONS(IterMap)

}  // namespace MD
