// The encoding-independent part of MD_Message: construction from pools,
// factories, generic access through MD_Variant, copying, iteration and the
// diagnostic block.
#include <MD/MD_Message.h>
#include <MD/IterMap.h>
#include <MD/MD_MsgPrinter.h>
#include <MD/MsgT.h>
#include <MD/mInt.h>

#include "MD_Diagnostic.h"
#include "MD_Texts.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace MD {

// The allocator the two-argument createFromBytes passes on when the caller names none.
const MD_Message::Allocator MD_Message::DEFAULT_ALLOCATOR;

// message_instance marks the current dictionary as serving messages, so a later load_file or
// load_text returns -1 instead of replacing it; if the first search and load of the dictionary
// fails, its exception leaves this constructor.
MD_Message::MD_Message()
    : fmap(MD_FieldMap::message_instance()), m_data(true, nullptr), m_pOffsets(true, nullptr) {
  m_pOffsets->bind(fmap);
}

// Bytes and offset index are built in the containers the allocator names, rather than in the
// default ones used when a null container is passed.
MD_Message::MD_Message(const Allocator& allocator)
    : fmap(MD_FieldMap::message_instance()),
      m_data(true, allocator.data_container),
      m_pOffsets(true, allocator.offsets_container) {
  m_pOffsets->bind(fmap);
}

// The copy shares the source's dictionary instead of asking message_instance again, and gets
// default containers, not the source's allocator. The index is bound before the offsets are
// assigned, as in the other constructors.
MD_Message::MD_Message(const MD_Message& other)
    : fmap(other.fmap), m_data(true, nullptr), m_pOffsets(true, nullptr) {
  m_pOffsets->bind(fmap);
  *m_data = *other.m_data;
  *m_pOffsets = *other.m_pOffsets;
}

// The offset index is released before the byte buffer it indexes.
MD_Message::~MD_Message() {
  m_pOffsets.unset();
  m_data.unset();
}

// Bytes and index are swapped together so each message's index keeps describing its own bytes;
// fmap is a reference and stays with its message.
void MD_Message::swap(MD_Message& other) {
  m_data.swap(other.m_data);
  m_pOffsets.swap(other.m_pOffsets);
}

// Capacity is kept across the clear; a block is reserved only when the buffer cannot already hold
// the header. When write_header is false, the first header_len bytes are left as resize makes them
// and the caller must fill them.
void MD_Message::resetTo(const char* header, size_t header_len, bool write_header) {
  MsgData& data = *m_data;
  data.clear();
  m_pOffsets->clear();
  if (data.capacity() < header_len) data.reserve(MsgData::BLOCK_SIZE);
  data.resize(header_len);
  if (write_header) std::memcpy(data.begin(), header, header_len);
}

// ---------------------------------------------------------------------------
// Factories
// ---------------------------------------------------------------------------

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const uint8_t* buffer, uint32_t size,
                                                        const Allocator& allocator) {
  // The first byte selects the encoding. A null or empty buffer, or an unknown protocol byte,
  // yields a null pointer rather than an exception.
  if (buffer == nullptr || size == 0) return nullptr;
  switch (buffer[0]) {
    case PROTOCOLS::MINT:
      return std::unique_ptr<MD_Message>(new mInt(buffer, size, allocator));
    case PROTOCOLS::MSGT:
      return std::unique_ptr<MD_Message>(new MsgT(buffer, size, allocator));
    case PROTOCOLS::ITERMAP:
      return std::unique_ptr<MD_Message>(new IterMap(buffer, size, allocator));
    default:
      return nullptr;
  }
}

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const uint8_t* buffer, uint32_t size) {
  return createFromBytes(buffer, size, DEFAULT_ALLOCATOR);
}

// Builds an empty message of the given protocol; a byte other than the three handled here yields
// null.
std::unique_ptr<MD_Message> MD_Message::createFromPB(uint8_t protocol_byte) {
  switch (protocol_byte) {
    case PROTOCOLS::MINT:
      return std::unique_ptr<MD_Message>(new mInt(true));
    case PROTOCOLS::MSGT:
      return std::unique_ptr<MD_Message>(new MsgT(true));
    case PROTOCOLS::ITERMAP:
      return std::unique_ptr<MD_Message>(new IterMap(true));
    default:
      return nullptr;
  }
}

namespace {
// The last protocol accepted from the preferred-protocol file.
std::atomic<int> g_preferred_retval{PROTOCOLS::MSGT};

// Searches the config path on every call. A missing file or an empty one keeps the last accepted
// value. Only the low 8 bits of the token are used, and values outside 1..70 are ignored: "258"
// gives 2 and is taken, while "abc" gives 0 and "-1" gives 255, so both leave the value as it was.
int PreferredProto() {
  const std::string path =
      file_search("message/preferred.conf", FileSearchParameter(CONFIG_PATH), nullptr, "Quorvel");
  if (path.empty()) return g_preferred_retval.load();
  std::ifstream in(path.c_str());
  std::string token;
  if (!in.is_open() || !(in >> token)) return g_preferred_retval.load();
  const int low = int(std::strtol(token.c_str(), nullptr, 10) & 0xFF);
  if (low >= 1 && low <= 70) g_preferred_retval.store(low);
  return g_preferred_retval.load();
}
}  // namespace

// The static is computed once, on the first call. A true argument reuses that value; a false one
// reads the file again, which updates g_preferred_retval but not the static. An accepted value
// that createFromPB does not build, such as 5, yields null.
std::unique_ptr<MD_Message> MD_Message::createPreferred(bool check_initial_only) {
  static const int preferred_proto = PreferredProto();
  if (check_initial_only) return createFromPB(uint8_t(preferred_proto));
  return createFromPB(uint8_t(PreferredProto()));
}

// ---------------------------------------------------------------------------
// Text forms and generic access
// ---------------------------------------------------------------------------

bool MD_Message::refuseLength(size_t length) {
  // Returns false so that callers can return its result directly.
  Diagnostic() << TEXT::TOO_LONG_PREFIX << TEXT::TOO_LONG << length << std::endl;
  return false;
}

// result is assigned only when the view was read, so it is left untouched on failure.
bool MD_Message::getString(FieldID id, std::string& result) const {
  String view;
  if (!getString(id, view)) return false;
  result.assign(view.ptr, view.size);
  return true;
}

// The view's size is 16 bits. A longer string is refused rather than cast: 70000 bytes would
// otherwise wrap to 4464.
bool MD_Message::addString(FieldID id, const std::string& value) {
  if (value.size() > 0xFFFF) return refuseLength(value.size());
  return addString(id, String{value.data(), uint16_t(value.size())});
}

// A null pointer is stored as a zero-length string, not refused.
bool MD_Message::addString(FieldID id, const char* value) {
  const size_t n = value ? std::strlen(value) : 0;
  if (n > 0xFFFF) return refuseLength(n);
  return addString(id, String{value ? value : "", uint16_t(n)});
}

bool MD_Message::updateString(FieldID id, const std::string& value) {
  if (value.size() > 0xFFFF) return refuseLength(value.size());
  return updateString(id, String{value.data(), uint16_t(value.size())});
}

bool MD_Message::updateString(FieldID id, const char* value) {
  const size_t n = value ? std::strlen(value) : 0;
  if (n > 0xFFFF) return refuseLength(n);
  return updateString(id, String{value ? value : "", uint16_t(n)});
}

// The dictionary type of the id chooses the getter. Unknown ids, a failed getter and any type
// without a case here (RAW, SHORT, VECTOR, ...) return false with result unset.
bool MD_Message::get(FieldID id, MD_Variant& result) const {
  const FIELDS::field_rec* rec = fmap.lookup(id);
  if (rec == nullptr) return false;
  switch (rec->type) {
    case DATATYPES::CHAR: {
      char v;
      if (!getChar(id, v)) return false;
      result.Char(v);
      return true;
    }
    case DATATYPES::INT: {
      int v;
      if (!getInt(id, v)) return false;
      result.Int(v);
      return true;
    }
    case DATATYPES::FLOAT: {
      float v;
      if (!getFloat(id, v)) return false;
      result.Float(v);
      return true;
    }
    case DATATYPES::DOUBLE: {
      double v;
      if (!getDouble(id, v)) return false;
      result.Double(v);
      return true;
    }
    case DATATYPES::STRING: {
      String v;
      if (!getString(id, v)) return false;
      result.String(v.ptr, v.size);
      return true;
    }
    case DATATYPES::BUFFER: {
      Buffer v;
      if (!getBuffer(id, v)) return false;
      result.Buffer(v.ptr, v.size);
      return true;
    }
    case DATATYPES::INT64: {
      int64_t v;
      if (!getInt64(id, v)) return false;
      result.Int64(v);
      return true;
    }
    case DATATYPES::DATETIME: {
      MD_DateTime v;
      if (!getDateTime(id, v)) return false;
      result.DateTime(v);
      return true;
    }
    case DATATYPES::EPOCH_NSEC: {
      MD_EpochNS v{0};
      if (!getEpochNS(id, v)) return false;
      result.EpochNS(v);
      return true;
    }
    default:
      return false;
  }
}

namespace {
// The variant read as the type the dictionary gives the id. A text or byte
// block is taken only from a variant that holds one: there is nothing to
// point a view at otherwise.
template <class Op>
bool apply_variant(const MD_FieldMap& fmap, MD_Message::FieldID id, const MD_Variant& v, Op op) {
  // The Cast conversions may throw BadVariantCast, which turns into a false return. The string and
  // buffer views point into the variant, which stays alive while op runs.
  const FIELDS::field_rec* rec = fmap.lookup(id);
  if (rec == nullptr) return false;
  try {
    switch (rec->type) {
      case DATATYPES::CHAR:
        return op(v.CastChar());
      case DATATYPES::INT:
        return op(v.CastInt());
      case DATATYPES::FLOAT:
        return op(v.CastFloat());
      case DATATYPES::DOUBLE:
        return op(v.CastDouble());
      case DATATYPES::INT64:
        return op(v.CastInt64());
      case DATATYPES::STRING: {
        if (v.type != STRING) return false;
        const std::string& s = *v.data.strdata;
        if (s.size() > 0xFFFF) return false;
        return op(MD_Message::String{s.c_str(), uint16_t(s.size())});
      }
      case DATATYPES::BUFFER: {
        if (v.type != BUFFER) return false;
        if (v.data.rawdata->size > 0xFFFF) return false;
        return op(MD_Message::Buffer{v.data.rawdata->data, uint16_t(v.data.rawdata->size)});
      }
      case DATATYPES::DATETIME:
        if (v.type != DATETIME) return false;
        return op(*v.data.dtdata);
      case DATATYPES::EPOCH_NSEC:
        if (v.type != EPOCH_NSEC) return false;
        return op(v.data.etdata);
      default:
        return false;
    }
  } catch (const BadVariantCast&) {
    return false;
  }
}
}  // namespace

// The generic lambda instantiates the add overload matching each case's value type; the dictionary
// type, not the variant's type, picks that overload.
bool MD_Message::add(FieldID id, const MD_Variant& data) {
  return apply_variant(fmap, id, data, [this, id](auto value) { return this->add(id, value); });
}

bool MD_Message::update(FieldID id, const MD_Variant& data) {
  return apply_variant(fmap, id, data, [this, id](auto value) { return this->update(id, value); });
}

// The result is num / denom + whole, and false is returned only when none of the three reads. For
// example, whole 12, num 3 and denom 8 give 12.375.
bool MD_Message::getWND(FieldID whole_id, FieldID num_id, FieldID denom_id, double& result) const {
  int whole = 0, num = 0, denom = 100;
  const bool w = getInt(whole_id, whole);
  const bool n = getInt(num_id, num);
  const bool d = getInt(denom_id, denom);
  if (!(w || n || d)) return false;
  result = double(num) / double(denom) + double(whole);
  return true;
}

namespace {
// value only selects the overload and holds what get reads. When dst refuses the add, for example
// because the id is already present, an update is tried instead.
template <class T>
void copy_field(MD_Message& dst, const MD_Message& src, MD_Message::FieldID id, T value) {
  if (!src.get(id, value)) return;
  if (!dst.add(id, value)) dst.update(id, value);
}
}  // namespace

// Copying onto itself is skipped. Ids come in the source's field order, while types come from this
// message's dictionary; types without a case are not copied.
void MD_Message::copyMsg(const MD_Message& src) {
  if (&src == this) return;
  std::vector<uint16_t> ids;
  src.get_field_ids(ids);
  for (uint16_t id : ids) {
    const FIELDS::field_rec* rec = fmap.lookup(id);
    if (rec == nullptr) continue;
    switch (rec->type) {
      case DATATYPES::CHAR:
        copy_field(*this, src, id, char(0));
        break;
      case DATATYPES::INT:
        copy_field(*this, src, id, int(0));
        break;
      case DATATYPES::FLOAT:
        copy_field(*this, src, id, float(0));
        break;
      case DATATYPES::DOUBLE:
        copy_field(*this, src, id, double(0));
        break;
      case DATATYPES::STRING:
        copy_field(*this, src, id, String{"", 0});
        break;
      case DATATYPES::BUFFER:
        copy_field(*this, src, id, Buffer{nullptr, 0});
        break;
      case DATATYPES::INT64:
        copy_field(*this, src, id, int64_t(0));
        break;
      case DATATYPES::DATETIME:
        copy_field(*this, src, id, MD_DateTime());
        break;
      case DATATYPES::EPOCH_NSEC:
        copy_field(*this, src, id, MD_EpochNS{0});
        break;
      default:
        break;
    }
  }
}

// Appends to ids without clearing it first.
void MD_Message::get_field_ids(std::vector<uint16_t>& ids) const {
  getFieldIDs(std::back_inserter(ids));
}

// The count comes from the offset index, not from walking the bytes.
size_t MD_Message::fieldCount() const { return m_pOffsets->get_field_count(); }

void MD_Message::print() const { std::cout << *this << std::flush; }

// One Diagnostic, so the three lines reach standard error in a single write.
void MD_Message::printError(FieldID id, TypeID type, size_t size) const {
  Diagnostic() << TEXT::FIELD_ID << unsigned(id) << std::endl
               << TEXT::FIELD_TYPE << int(type) << std::endl
               << TEXT::FIELD_SIZE << uint32_t(size) << std::endl;
}

// ---------------------------------------------------------------------------
// Iteration
// ---------------------------------------------------------------------------

MD_Message::const_iterator::const_iterator(const MD_Message* msg, bool at_end)
    : m_msg(msg), m_pos(0) {
  // Both begin and end carry END_ID last, so m_ids is never empty and m_ids[m_pos] is always
  // valid.
  if (!at_end) msg->get_field_ids(m_ids);
  m_ids.push_back(END_ID);
  load();
}

// At END_ID nothing is fetched. Whenever no value is fetched, including a failed get, second keeps
// its previous value.
void MD_Message::const_iterator::load() {
  m_result.first = m_ids[m_pos];
  if (m_result.first != END_ID) m_msg->get(m_result.first, m_result.second);
}

MD_Message::const_iterator& MD_Message::const_iterator::operator++() {
  // Standing on the end marker already: stay there.
  if (m_pos + 1 < m_ids.size()) ++m_pos;
  load();
  return *this;
}

// The copy duplicates the whole id list, so prefix increment is cheaper.
MD_Message::const_iterator MD_Message::const_iterator::operator++(int) {
  const_iterator old = *this;
  ++*this;
  return old;
}

// ---------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const MD_Message& msg) {
  MD_MsgPrinter(msg, MD_MsgPrinter::NORMAL, true).print(os);
  return os;
}

// PriceOutput prints its message with the PRICE layout instead of NORMAL.
std::ostream& operator<<(std::ostream& os, const PriceOutput& out) {
  MD_MsgPrinter(out.m_msg, MD_MsgPrinter::PRICE, true).print(os);
  return os;
}

}  // namespace MD
