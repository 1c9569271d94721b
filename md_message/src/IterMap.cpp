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
const char kHeader[1] = {char(PROTOCOLS::ITERMAP)};

uint32_t fixed_length(DATATYPES::TypeID t) { return t < DATATYPES::NUM_TYPES ? DATATYPES::length[t] : 0; }

DATATYPES::TypeID dict_type(const MD_FieldMap& fmap, FIELDS::FieldID id) {
  const FIELDS::field_rec* r = fmap.lookup(id);
  return r ? r->type : DATATYPES::RAW;
}

void report(const char* text) { std::cerr << TEXT::ITERMAP_ERROR << text << std::endl; }

// Bytes a field of type `t` at `p` spans, 0 when it would run past `end`.
size_t extent_of(const char* p, const char* end, DATATYPES::TypeID t) {
  if (end <= p || size_t(end - p) < 2) return 0;
  const size_t avail = size_t(end - p);
  const size_t hl = 2u + IterMap::Field::size_lens[t];
  if (avail < hl) return 0;
  const size_t sz = t == DATATYPES::STRING   ? size_t(codec::load_le(p + 2, 2))
                    : t == DATATYPES::BUFFER ? size_t(codec::load_le(p + 2, 4))
                                             : fixed_length(t);
  return sz > avail - hl ? 0 : hl + sz;
}
}  // namespace

// ---------------------------------------------------------------------------
// Field
// ---------------------------------------------------------------------------

FIELDS::FieldID IterMap::Field::id() const { return FieldID(codec::load_le(m_ptr, 2)); }

DATATYPES::TypeID IterMap::Field::type() const { return dict_type(MD_FieldMap::instance(), id()); }

uint32_t IterMap::Field::size() const {
  const TypeID t = type();
  if (t == DATATYPES::STRING) return uint32_t(codec::load_le(m_ptr + 2, 2));
  if (t == DATATYPES::BUFFER) return uint32_t(codec::load_le(m_ptr + 2, 4));
  return fixed_length(t);
}

size_t IterMap::Field::checked_extent(const char* end) const {
  return end > m_ptr && size_t(end - m_ptr) >= 2 ? extent_of(m_ptr, end, type()) : 0;
}

void IterMap::Field::describe(const char* end, FieldID& fid, TypeID& ftype, size_t& fsize) const {
  const size_t avail = end > m_ptr ? size_t(end - m_ptr) : 0;
  fid = avail >= 2 ? id() : (avail == 1 ? FieldID(uint8_t(m_ptr[0])) : 0);
  ftype = avail >= 2 ? type() : 0;
  fsize = avail >= 2u + size_lens[ftype] ? size() : 0;
}

IterMap::Field::operator char() const { return *data_ptr(); }
IterMap::Field::operator int32_t() const { return int32_t(uint32_t(codec::load_le(data_ptr(), 4))); }
IterMap::Field::operator int64_t() const { return int64_t(codec::load_le(data_ptr(), 8)); }
IterMap::Field::operator float() const { return codec::bits<float>(uint32_t(codec::load_le(data_ptr(), 4))); }
IterMap::Field::operator double() const { return codec::bits<double>(codec::load_le(data_ptr(), 8)); }
IterMap::Field::operator MD_EpochNS() const { return MD_EpochNS{codec::load_le(data_ptr(), 8)}; }
IterMap::Field::operator MD_Message::String() const { return codec::string_view(data_ptr(), size()); }
IterMap::Field::operator MD_Message::Buffer() const { return MD_Message::Buffer{data_ptr(), uint16_t(size())}; }

// ---------------------------------------------------------------------------
// Message
// ---------------------------------------------------------------------------

void IterMap::writeHeader() { resetTo(kHeader, DATA_START, true); }

void IterMap::clear() { resetTo(kHeader, DATA_START, false); }

IterMap& IterMap::operator=(const IterMap& src) {
  if (this != &src) {
    *m_data = *src.m_data;
    *m_pOffsets = *src.m_pOffsets;
  }
  return *this;
}

std::unique_ptr<MD_Message> IterMap::create() const { return std::unique_ptr<MD_Message>(new IterMap(true)); }
std::unique_ptr<MD_Message> IterMap::clone() const { return std::unique_ptr<MD_Message>(new IterMap(*this)); }
std::unique_ptr<MD_Message> IterMap::move() { return std::unique_ptr<MD_Message>(new IterMap(std::move(*this))); }

bool IterMap::setBinary(const uint8_t* data, uint32_t size) {
  if (data == nullptr) return false;
  MsgData& d = *m_data;
  d.clear();
  m_pOffsets->clear();
  d.resize(size);
  if (size) std::memcpy(d.begin(), data, size);
  if (size > DATA_START) optimize<Field>(d.begin() + DATA_START);
  return true;
}

void IterMap::getFieldIDs(std::back_insert_iterator<std::vector<uint16_t>> inserter) const {
  const MsgData& d = *m_data;
  size_t pos = DATA_START;
  while (pos < d.size()) {
    Field f(const_cast<char*>(d.begin()) + pos);
    const size_t ext = f.checked_extent(d.end());
    if (ext == 0) break;
    *inserter++ = f.id();
    pos += ext;
  }
}

const uint8_t* IterMap::getDataPtr(FieldID id, TypeID& type, int& size) const {
  const size_t off = m_pOffsets->get(id);
  if (off == 0 || off >= m_data->size()) return nullptr;
  Field f(m_data->begin() + off);
  if (f.checked_extent(m_data->end()) == 0) return nullptr;
  type = f.type();
  size = int(f.size());
  return reinterpret_cast<const uint8_t*>(f.data_ptr());
}

template <class T>
bool IterMap::getHelper(FieldID id, T& result) const {
  const size_t off = m_pOffsets->get(id);
  if (off == 0) return false;
  const MsgData& d = *m_data;
  const char* p = d.begin() + off;
  const FIELDS::field_rec* rec = off + 2 <= d.size() ? fmap.lookup(FieldID(codec::load_le(p, 2))) : nullptr;
  const size_t ext = rec ? extent_of(p, d.end(), rec->type) : 0;
  const size_t hl = rec ? 2u + Field::size_lens[rec->type] : 0;
  if (ext == 0 || rec->type != Traits<T>::type || !codec::read_le(p + hl, ext - hl, result)) {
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

template <class T>
bool IterMap::checkValue(FieldID id, const T& value) const {
  if (!codec::valid_value(value)) {
    report(TEXT::INVALID_DATETIME);
    printError(id, Traits<T>::type, codec::data_length(value));
    return false;
  }
  // The stored size of a text is its length + 1 in 16 bits.
  if (Traits<T>::type == DATATYPES::STRING && codec::data_length(value) > 0xFFFF) {
    report(TEXT::ITERMAP_STRING_TOO_LONG);
    printError(id, Traits<T>::type, codec::data_length(value));
    return false;
  }
  return true;
}

template <class T>
void IterMap::appendField(FieldID id, const T& value) {
  MsgData& d = *m_data;
  const uint8_t size_len = Field::size_lens[Traits<T>::type];
  const size_t len = codec::data_length(value);
  const size_t off = d.size();
  d.reserve(off + 2 + size_len + len);  // may throw; nothing has changed yet
  m_pOffsets->set(id, Traits<T>::type, off);
  d.resize(off + 2 + size_len + len);
  char* p = d.begin() + off;
  codec::store_le(p, id, 2);
  if (size_len) codec::store_le(p + 2, len, size_len);
  codec::write_le(p + 2 + size_len, value);
}

template <class T>
bool IterMap::addField(FieldID id, const T& value, bool only_if_absent) {
  if (dict_type(fmap, id) != Traits<T>::type) {
    report(TEXT::ITERMAP_ADD);
    printError(id, Traits<T>::type, codec::data_length(value));
    return false;
  }
  // A type the dictionary refuses is reported even when the id is present;
  // an add of a present id is otherwise refused silently.
  if (only_if_absent && exists(id)) return false;
  if (!checkValue(id, value)) return false;
  std::string tmp;
  appendField(id, codec::stable(value, *m_data, tmp));
  return true;
}

template <class T>
bool IterMap::updateField(FieldID id, const T& value) {
  const size_t off = m_pOffsets->get(id);
  if (off == 0) return addField(id, value, false);
  const TypeID t = dict_type(fmap, id);
  if (t != Traits<T>::type) {
    report(TEXT::ITERMAP_UPDATE);
    printError(id, t, codec::data_length(value));
    return false;
  }
  if (!checkValue(id, value)) return false;
  MsgData& d = *m_data;
  Field f(d.begin() + off);
  const size_t ext = off < d.size() ? f.checked_extent(d.end()) : 0;
  const size_t hl = 2u + Field::size_lens[t];
  if (ext != 0 && ext - hl == codec::data_length(value)) {
    std::string tmp;
    codec::write_le(f.ptr() + hl, codec::stable(value, d, tmp));
    return true;
  }
  std::string tmp;
  const T kept = codec::stable(value, d, tmp);
  erase(id);
  appendField(id, kept);
  return true;
}

bool IterMap::erase(FieldID id) {
  MsgData& d = *m_data;
  if (d.size() <= DATA_START) return false;
  const size_t off = m_pOffsets->get(id);
  if (off == 0 || off >= d.size()) return false;
  Field f(d.begin() + off);
  size_t ext = f.checked_extent(d.end());
  if (ext == 0) ext = d.size() - off;
  d.erase(d.begin() + off, d.begin() + off + ext);
  m_pOffsets->erase(id);
  optimize<Field>(d.begin() + off);
  return true;
}

bool IterMap::erase(const std::set<uint16_t>& ids) {
  if (empty()) return false;
  return bulkErase<Field>(ids.begin(), ids.end(), ids.size());
}

bool IterMap::erase(const std::vector<uint16_t>& ids) {
  if (empty()) return false;
  return bulkErase<Field>(ids.begin(), ids.end(), ids.size());
}

// The typed interface, each forwarding to its member template.
bool IterMap::getChar(FieldID id, char& result) const { return getHelper(id, result); }
bool IterMap::getInt(FieldID id, int& result) const { return getHelper(id, result); }
bool IterMap::getInt64(FieldID id, int64_t& result) const { return getHelper(id, result); }
bool IterMap::getFloat(FieldID id, float& result) const { return getHelper(id, result); }
bool IterMap::getDouble(FieldID id, double& result) const { return getHelper(id, result); }
bool IterMap::getString(FieldID id, String& result) const { return getHelper(id, result); }
bool IterMap::getBuffer(FieldID id, Buffer& result) const { return getHelper(id, result); }
bool IterMap::getDateTime(FieldID id, MD_DateTime& result) const { return getHelper(id, result); }
bool IterMap::getEpochNS(FieldID id, MD_EpochNS& result) const { return getHelper(id, result); }
bool IterMap::addChar(FieldID id, char value) { return addField(id, value, true); }
bool IterMap::addInt(FieldID id, int value) { return addField(id, value, true); }
bool IterMap::addInt64(FieldID id, int64_t value) { return addField(id, value, true); }
bool IterMap::addFloat(FieldID id, float value) { return addField(id, value, true); }
bool IterMap::addDouble(FieldID id, double value) { return addField(id, value, true); }
bool IterMap::addString(FieldID id, String value) { return addField(id, value, true); }
bool IterMap::addBuffer(FieldID id, Buffer value) { return addField(id, value, true); }
bool IterMap::addDateTime(FieldID id, MD_DateTime value) { return addField(id, value, true); }
bool IterMap::addEpochNS(FieldID id, MD_EpochNS value) { return addField(id, value, true); }
bool IterMap::updateChar(FieldID id, char value) { return updateField(id, value); }
bool IterMap::updateInt(FieldID id, int value) { return updateField(id, value); }
bool IterMap::updateInt64(FieldID id, int64_t value) { return updateField(id, value); }
bool IterMap::updateFloat(FieldID id, float value) { return updateField(id, value); }
bool IterMap::updateDouble(FieldID id, double value) { return updateField(id, value); }
bool IterMap::updateString(FieldID id, String value) { return updateField(id, value); }
bool IterMap::updateBuffer(FieldID id, Buffer value) { return updateField(id, value); }
bool IterMap::updateDateTime(FieldID id, MD_DateTime value) { return updateField(id, value); }
bool IterMap::updateEpochNS(FieldID id, MD_EpochNS value) { return updateField(id, value); }

}  // namespace MD
