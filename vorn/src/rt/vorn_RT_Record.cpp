// Compact records and the record handle.
#include <vorn/Logger.h>
#include <vorn/RT_FieldMap.h>
#include <vorn/RT_Record.h>
#include <vorn/Schema.h>

#include "rt/rt_fidcache_impl.h"
#include "rt/RtTexts.h"
#include "rt/rt_log_limits.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace vorn {

// Stores a real-time record as one malloc'd block: the key bytes, then one slot per schema field
// made of a length byte, the value and possibly trailing slack, with an offsets array of
// num_fids+1 entries marking each slot start and the end. A record is built from a message and
// then updated by apply or set. Each update writes in place when the value fits its slot, widens
// that one slot, or rebuilds the whole block under a wider shared schema. A record can also be
// written back into a message. The static counters tally copies and expansions across all records.
// RT_Record is a handle that is empty, owns a message being built, owns a record, or borrows a
// record from a fid cache; changes to a borrowed record are bracketed by CacheFigures so the
// cache's memory totals keep following it.
std::atomic<unsigned int> RT_RecordInternal::num_schema_expansions{0};
std::atomic<unsigned int> RT_RecordInternal::num_field_expansions{0};
std::atomic<unsigned int> RT_RecordInternal::num_capacity_expansions{0};
std::atomic<unsigned int> RT_RecordInternal::size_field_expansions{0};
std::atomic<unsigned int> RT_RecordInternal::size_capacity_expansions{0};
std::atomic<unsigned int> RT_RecordInternal::num_copy_constructions{0};

namespace {

// Every offset is stored as an unsigned short, so the key plus all slots must stay within this
// bound.
constexpr unsigned kMaxData = 65535;
constexpr int kMaxText = 255;

// One length byte and at most 255 bytes of text; null for "none".
char* make_text(const char* s, int size) {
  // Size is clamped to 0..255, so 300 stores 255 bytes and a negative size stores none; the length
  // byte is read back as unsigned char.
  const int n = std::max(0, std::min(size, kMaxText));
  char* t = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (t == nullptr) throw std::bad_alloc();
  t[0] = static_cast<char>(n);
  if (n != 0) std::memcpy(t + 1, s, static_cast<size_t>(n));
  return t;
}

// The length comes from the source's own length byte, and a null text stays null.
char* copy_text(const char* t) {
  return t ? make_text(t + 1, static_cast<unsigned char>(t[0])) : nullptr;
}

// Returns a pointer just past the length byte; size may be null.
const char* text_out(const char* t, int* size) {
  if (t == nullptr) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = static_cast<unsigned char>(t[0]);
  return t + 1;
}

unsigned char* alloc_block(unsigned cap) {
  // A zero cap still allocates one byte, so a null result means only that the allocation failed.
  unsigned char* b = static_cast<unsigned char*>(std::malloc(cap ? cap : 1));
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

// A message's stale reason as a record keeps it: the error description for
// an error message, else the stale reason, else none.
char* stale_from(const RT_Message& m) {
  int n = 0;
  if (m.is_error()) {
    const char* d = m.get_error_description(&n);
    return make_text(d, n);
  }
  if (m.is_stale()) {
    const char* r = m.get_stale_reason(&n);
    return make_text(r, n);
  }
  return nullptr;
}

}  // namespace

RT_RecordInternal::RT_RecordInternal(const RT_Message& fmsg)
    : next(nullptr),
      prev(nullptr),
      schema(nullptr),
      cap(0),
      used(0),
      hash(0),
      num_apply_upds(1),
      key_size(0),
      flags(0),
      offsets(nullptr),
      data(nullptr),
      stale_descr(nullptr),
      permissions(nullptr) {
  const RT_MessageRep& r = fmsg.rep();
  int klen = 0;
  const char* key = fmsg.get_key(&klen);
  // v is the message's raw value area, which holds a length byte before each value, so it bounds
  // the total of all slots.
  const unsigned v = static_cast<unsigned>(r.data.size());
  // The schema reference is shared through SchemaDB; this holder releases it if any later step
  // throws, and the member takes it only at the end.
  std::unique_ptr<const SchemaEntry, void (*)(const SchemaEntry*)> sch(
      SchemaDB::allocate(static_cast<unsigned>(r.num_fids), r.fids), &SchemaDB::release);
  const unsigned n = sch->num_fids;
  // The slots need at most V bytes, or one byte each for absent fids.
  if (static_cast<unsigned>(klen) + std::max(v, n) > kMaxData)
    throw std::length_error("RT record above 64 KiB");
  std::unique_ptr<unsigned short[]> offs(new unsigned short[n + 1]);
  // Capacity adds one eighth of slack: key 4 and v 80 give 4+80+10 = 94. The next line raises it
  // when many fids are absent, e.g. key 4, v 2 and n 10 give 14.
  cap = static_cast<unsigned>(klen) + v + v / 8;
  cap = std::max(cap, static_cast<unsigned>(klen) + n);
  data = alloc_block(cap);
  if (klen) std::memcpy(data, key, static_cast<size_t>(klen));
  unsigned at = static_cast<unsigned>(klen);
  // Each slot is exactly the value length plus one, and an absent fid gets a lone zero byte, so a
  // fresh record has no slack.
  for (unsigned i = 0; i < n; ++i) {
    offs[i] = static_cast<unsigned short>(at);
    int len = 0;
    const char* val = fmsg.get(sch->fids[i], &len);
    data[at] = static_cast<unsigned char>(val ? len : 0);
    if (val && len) std::memcpy(data + at + 1, val, static_cast<size_t>(len));
    at += 1u + (val ? static_cast<unsigned>(len) : 0u);
  }
  // The closing offset equals used, which lets every slot size be read as offsets[i+1] -
  // offsets[i].
  offs[n] = static_cast<unsigned short>(at);
  used = at;
  key_size = static_cast<unsigned short>(klen);
  // If building either text throws, the block and any stale text are freed here; offs and sch free
  // themselves.
  try {
    stale_descr = stale_from(fmsg);
    if (fmsg.is_permissioned()) {
      int plen = 0;
      const char* p = fmsg.get_permissions(&plen);
      permissions = make_text(p, plen);
    }
  } catch (...) {
    std::free(data);
    std::free(stale_descr);
    throw;
  }
  // The members take ownership only after every step that can throw.
  offsets = offs.release();
  schema = sch.release();
}

// Only the used bytes are copied, into a block of the same capacity. next and prev start null, so
// the copy is in no list.
RT_RecordInternal::RT_RecordInternal(const RT_RecordInternal& o)
    : next(nullptr),
      prev(nullptr),
      schema(nullptr),
      cap(o.cap),
      used(o.used),
      hash(o.hash),
      num_apply_upds(o.num_apply_upds),
      key_size(o.key_size),
      flags(o.flags),
      offsets(nullptr),
      data(nullptr),
      stale_descr(nullptr),
      permissions(nullptr) {
  const unsigned n = o.schema->num_fids;
  std::unique_ptr<unsigned short[]> offs(new unsigned short[n + 1]);
  std::memcpy(offs.get(), o.offsets, (n + 1) * sizeof(unsigned short));
  data = alloc_block(cap);
  std::memcpy(data, o.data, used);
  try {
    stale_descr = copy_text(o.stale_descr);
    permissions = copy_text(o.permissions);
  } catch (...) {
    std::free(data);
    std::free(stale_descr);
    throw;
  }
  offsets = offs.release();
  schema = SchemaDB::duplicate(o.schema);
  ++num_copy_constructions;
}

// Copy-and-swap: if the copy throws, this record is left as it was.
RT_RecordInternal& RT_RecordInternal::operator=(const RT_RecordInternal& other) {
  if (this != &other) {
    RT_RecordInternal tmp(other);
    swap(tmp);
  }
  return *this;
}

// next and prev are not swapped, so a linked record keeps its place in its list while taking new
// contents.
void RT_RecordInternal::swap(RT_RecordInternal& o) {
  std::swap(schema, o.schema);
  std::swap(cap, o.cap);
  std::swap(used, o.used);
  std::swap(num_apply_upds, o.num_apply_upds);
  std::swap(key_size, o.key_size);
  std::swap(flags, o.flags);
  std::swap(offsets, o.offsets);
  std::swap(data, o.data);
  std::swap(stale_descr, o.stale_descr);
  std::swap(permissions, o.permissions);
}

// Each piece is freed by the allocator that made it: malloc for the block and texts, new[] for
// offsets, SchemaDB for the schema.
RT_RecordInternal::~RT_RecordInternal() {
  if (schema) SchemaDB::release(schema);
  std::free(data);
  delete[] offsets;
  std::free(stale_descr);
  std::free(permissions);
}

unsigned int RT_RecordInternal::num_fids() const { return schema->num_fids; }
bool RT_RecordInternal::exists(int fid) const {
  return fid >= 0 && schema->find(static_cast<unsigned>(fid)) >= 0;
}

// The result points into the block and holds only until a change widens or rebuilds it. value_size
// must not be null. An unknown fid gives null and size 0, while a known empty field gives a
// non-null pointer.
const char* RT_RecordInternal::get(int fid, int* value_size) const {
  const int i = fid < 0 ? -1 : schema->find(static_cast<unsigned>(fid));
  if (i < 0) {
    *value_size = 0;
    return nullptr;
  }
  const unsigned char* p = data + offsets[i];
  *value_size = p[0];
  return reinterpret_cast<const char*>(p + 1);
}

// Indexes follow schema order. An index out of range gives null with fid and size 0, and either
// out-parameter may be null.
const char* RT_RecordInternal::get_by_idx(int idx, int* fid, int* val_size) const {
  if (idx < 0 || static_cast<unsigned>(idx) >= schema->num_fids) {
    if (fid) *fid = 0;
    if (val_size) *val_size = 0;
    return nullptr;
  }
  const unsigned char* p = data + offsets[idx];
  if (fid) *fid = schema->fids[idx];
  if (val_size) *val_size = p[0];
  return reinterpret_cast<const char*>(p + 1);
}

// Widens slot i by n bytes. Example: offsets[i]=10, offsets[i+1]=13, used=20 and n=4 move bytes
// 13..19 to 17..23, set used to 24 and add 4 to offsets[i+1] onward.
void RT_RecordInternal::grow_slot_(int i, unsigned int n) {
  if (used + n > cap) {
    // The block grows only by the shortfall plus 8 spare bytes, not geometrically.
    const unsigned new_cap = cap + n + 8;
    unsigned char* b = static_cast<unsigned char*>(std::realloc(data, new_cap));
    if (b == nullptr) throw std::bad_alloc();
    data = b;
    cap = new_cap;
    ++num_capacity_expansions;
    size_capacity_expansions += n + 8;
  }
  ++num_field_expansions;
  size_field_expansions += n;
  // Moving from the slot's end leaves slot i's own bytes in place and puts the n new bytes as
  // slack at its tail.
  const unsigned from = offsets[i + 1];
  std::memmove(data + from + n, data + from, used - from);
  used += n;
  for (unsigned k = static_cast<unsigned>(i) + 1; k <= schema->num_fids; ++k)
    offsets[k] = static_cast<unsigned short>(offsets[k] + n);
}

// Result 1, an unchanged value, also maps to success.
rt_errno RT_RecordInternal::set(int fid, const char* value, int value_size) {
  const int r = check_and_set(fid, value, value_size);
  if (r == -1) return RT_E_NOT_FOUND;
  if (r == -2) return RT_E_INVAL;
  if (r == -3) return RT_E_LIMIT;
  return RT_NO_ERROR;
}

// Returns 1 if the value is unchanged, 0 if stored, -1 for a fid not in the schema, -2 for a bad
// size or a null value with nonzero size, and -3 when growth would pass kMaxData.
int RT_RecordInternal::check_and_set(int fid, const char* value, int value_size) {
  const int i = fid < 0 ? -1 : schema->find(static_cast<unsigned>(fid));
  if (i < 0) return -1;
  if (value_size < 0 || value_size > 255 || (value == nullptr && value_size != 0)) return -2;
  unsigned char* p = data + offsets[i];
  if (p[0] == value_size &&
      (value_size == 0 || std::memcmp(p + 1, value, static_cast<size_t>(value_size)) == 0))
    return 1;
  // The slot may hold slack left by an earlier, longer value, so a shorter value is written in
  // place and the slot keeps its size.
  const unsigned slot = static_cast<unsigned>(offsets[i + 1] - offsets[i]);
  const unsigned need = static_cast<unsigned>(value_size) + 1;
  if (need > slot) {
    // Example: used 65530, slot 3 and need 10 give 65537 > 65535, so -3 is returned and nothing
    // changes.
    if (used + (need - slot) > kMaxData) return -3;
    // The value may live in this record's block, which may move.
    unsigned char tmp[255];
    if (value_size) std::memcpy(tmp, value, static_cast<size_t>(value_size));
    grow_slot_(i, need - slot);
    p = data + offsets[i];
    p[0] = static_cast<unsigned char>(value_size);
    if (value_size) std::memcpy(p + 1, tmp, static_cast<size_t>(value_size));
    return 0;
  }
  p[0] = static_cast<unsigned char>(value_size);
  // memmove, since the value may overlap this same slot.
  if (value_size) std::memmove(p + 1, value, static_cast<size_t>(value_size));
  return 0;
}

// Rebuilds the block under the schema widened by the message's fids and writes every message
// value. It returns false and leaves the record unchanged when the fid count or the size limit
// would be passed.
bool RT_RecordInternal::expand(const RT_Message& fmsg) {
  const RT_MessageRep& r = fmsg.rep();
  const SchemaEntry* t = SchemaDB::expand(schema, r.num_fids, r.fids);
  // A widening to 255 fids would pass the 254 fields a message can carry.
  if (t->num_fids >= 255) {
    SchemaDB::release(t);
    VORN_LOG(VORN_LOG_WARN, RtText::RECORD_NO_EXPAND << rt_log::bounded_text_of(*this)
                                                     << " Msg:" << rt_log::bounded_text_of(fmsg));
    return false;
  }
  // The first pass sizes the growth. A fid new to the record adds len+1 if the message has it. A
  // known fid adds only what exceeds its slot: an old slot of 3 and a 5-byte value add 3.
  unsigned extra = 0;
  for (unsigned k = 0; k < t->num_fids; ++k) {
    int len = 0;
    const bool in_msg = fmsg.get(t->fids[k], &len) != nullptr;
    const unsigned l = in_msg ? static_cast<unsigned>(len) + 1 : 0;
    const int old = schema->find(t->fids[k]);
    if (old < 0) {
      extra += l;
    } else {
      const unsigned s = static_cast<unsigned>(offsets[old + 1] - offsets[old]);
      if (l > s) extra += l - s;
    }
  }
  if (used + extra > kMaxData) {
    SchemaDB::release(t);
    return false;
  }
  // One eighth of slack, as in the message constructor.
  const unsigned new_cap = cap + extra + extra / 8;
  unsigned short* offs = nullptr;
  unsigned char* block = nullptr;
  try {
    offs = new unsigned short[t->num_fids + 1];
    block = alloc_block(new_cap);
  } catch (...) {
    delete[] offs;
    SchemaDB::release(t);
    throw;
  }
  // The key comes first, then slots follow in the widened schema's order.
  std::memcpy(block, data, key_size);
  unsigned at = key_size;
  for (unsigned k = 0; k < t->num_fids; ++k) {
    offs[k] = static_cast<unsigned short>(at);
    int len = 0;
    const char* val = fmsg.get(t->fids[k], &len);
    const int old = schema->find(t->fids[k]);
    // The message value wins, but the slot keeps its old size when that is larger, so earlier
    // slack survives.
    if (val) {
      const unsigned l = static_cast<unsigned>(len) + 1;
      block[at] = static_cast<unsigned char>(len);
      if (len) std::memcpy(block + at + 1, val, static_cast<size_t>(len));
      const unsigned s = old >= 0 ? static_cast<unsigned>(offsets[old + 1] - offsets[old]) : 0;
      at += std::max(l, s);
    } else {
      // A fid the message lacks has its old slot, slack included, copied whole.
      const unsigned s = static_cast<unsigned>(offsets[old + 1] - offsets[old]);
      std::memcpy(block + at, data + offsets[old], s);
      at += s;
    }
  }
  offs[t->num_fids] = static_cast<unsigned short>(at);
  // The old storage and schema reference are dropped only once the new ones are complete.
  delete[] offsets;
  std::free(data);
  SchemaDB::release(schema);
  schema = t;
  offsets = offs;
  data = block;
  used = at;
  cap = new_cap;
  return true;
}

rt_errno RT_RecordInternal::apply(const RT_Message& fmsg, bool do_expand) {
  // The stale text is replaced on every apply, so a message that is neither error nor stale clears
  // it.
  char* st = stale_from(fmsg);
  std::free(stale_descr);
  stale_descr = st;
  ++num_apply_upds;
  bool may_expand = do_expand;
  // Every update of every record comes through here: the fields are read
  // straight from the message, and a value that fits its slot is stored in
  // place without first comparing it with the old one.
  const RT_MessageRep& m = fmsg.rep();
  const unsigned char* values = m.data.data();
  for (int k = 0; k < m.num_fids; ++k) {
    const unsigned fid = m.fids[k];
    const unsigned char* v = values + m.offsets[k];
    const unsigned len = v[0];
    const int i = schema->find(fid);
    // Fast path: a known fid whose value fits is written without a length check or growth.
    if (i >= 0 && len + 1u <= static_cast<unsigned>(offsets[i + 1] - offsets[i])) {
      unsigned char* p = data + offsets[i];
      p[0] = static_cast<unsigned char>(len);
      if (len) std::memcpy(p + 1, v + 1, len);
      continue;
    }
    // Reached for an unknown fid or a value needing a wider slot. Any result other than -1 moves
    // on to the next fid.
    if (check_and_set(static_cast<int>(fid), reinterpret_cast<const char*>(v + 1),
                      static_cast<int>(len)) != -1)
      continue;
    if (!may_expand) continue;
    ++num_schema_expansions;
    // A successful expand has already written every field of the message, so the loop stops. After
    // a failure no further expansion is tried, and later unknown fids are skipped.
    if (expand(fmsg)) break;
    may_expand = false;
  }
  return RT_NO_ERROR;
}

// Writes the key, then permissions and stale text only when present, then every slot in schema
// order, empty ones included, and marks the message as a response.
void RT_RecordInternal::to_message(RT_Message* msg) const {
  msg->set_key(reinterpret_cast<const char*>(data), key_size);
  int n = 0;
  const char* p = get_permissions(&n);
  if (p) msg->set_permissions(p, n);
  p = get_stale_reason(&n);
  if (p) msg->set_stale(true, p, n);
  for (unsigned k = 0; k < schema->num_fids; ++k) {
    const unsigned char* s = data + offsets[k];
    msg->append(schema->fids[k], reinterpret_cast<const char*>(s + 1), s[0]);
  }
  msg->set_response_flag(true);
}

const char* RT_RecordInternal::get_stale_reason(int* size) const {
  return text_out(stale_descr, size);
}
const char* RT_RecordInternal::get_permissions(int* size) const {
  return text_out(permissions, size);
}

// A false flag clears the text. A null reason with the flag set stores an empty text, so
// stale_descr is still non-null.
void RT_RecordInternal::set_stale(bool stale, const char* reason, int size) {
  char* t = stale ? make_text(reason, reason ? size : 0) : nullptr;
  std::free(stale_descr);
  stale_descr = t;
}

// A null perms clears permissions; a size over 255 is clamped.
void RT_RecordInternal::set_permissions(const char* perms, int size) {
  char* t = perms ? make_text(perms, size) : nullptr;
  std::free(permissions);
  permissions = t;
}

// Counts the used bytes, two bytes per fid for offsets, and the object itself; bytes_allocated
// counts cap instead of used.
unsigned int RT_RecordInternal::bytes_used() const {
  return used + 2u * schema->num_fids + static_cast<unsigned>(sizeof(*this));
}
unsigned int RT_RecordInternal::bytes_allocated() const {
  return cap + 2u * schema->num_fids + static_cast<unsigned>(sizeof(*this));
}

// Prints the key, counters, schema id and reference count, then each field, named through the
// default field map when one exists.
std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& r) {
  os << "R: key(" << r.key_size << "): ";
  os.write(reinterpret_cast<const char*>(r.data), r.key_size);
  os << " upds: " << r.num_apply_upds << " num_fids: " << r.num_fids()
     << " schema:" << r.schema->schema_id() << "/" << r.schema->ref_count() << " used: " << r.used
     << "/" << r.cap << std::endl;
  for (unsigned k = 0; k < r.num_fids(); ++k) {
    const unsigned char* s = r.data + r.offsets[k];
    const RT_FieldMap* map = RT_FieldMap::get_default();
    os << (map ? map->get_name(r.schema->fids[k], RtText::UNKNOWN_FIELD) : RtText::NO_MAP) << "["
       << r.schema->fids[k] << "]"
       << " Val=";
    os.write(reinterpret_cast<const char*>(s + 1), s[0]);
    os << " Size=" << static_cast<int>(s[0]) << std::endl;
  }
  return os;
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

namespace {
// A record changed through a cached handle is counted again in its cache's
// memory figures, so they stay the sum over the linked records.
class CacheFigures {
 public:
  // The record's figures are taken out before a change and added back in the destructor after it,
  // so any growth shows in the cache totals. A null cache makes both steps no-ops.
  CacheFigures(RT_FidCacheImpl* c, RT_RecordInternal* r) : m_c(c), m_r(r) {
    if (m_c == nullptr) return;
    m_c->mem_allocated -= m_r->bytes_allocated();
    m_c->mem_used -= m_r->bytes_used();
  }
  ~CacheFigures() {
    if (m_c == nullptr) return;
    m_c->mem_allocated += m_r->bytes_allocated();
    m_c->mem_used += m_r->bytes_used();
  }
  CacheFigures(const CacheFigures&) = delete;
  CacheFigures& operator=(const CacheFigures&) = delete;

 private:
  RT_FidCacheImpl* m_c;
  RT_RecordInternal* m_r;
};
}  // namespace

RT_Record::RT_Record() : cache(nullptr), rec(nullptr), msg(nullptr) {}
RT_Record::RT_Record(RT_FidCacheImpl* c, RT_RecordInternal* r) : cache(c), rec(r), msg(nullptr) {}
RT_Record::RT_Record(const RT_Message& apply_msg)
    : cache(nullptr), rec(new RT_RecordInternal(apply_msg)), msg(nullptr) {}

// A copy never borrows a cache. It owns a new record, built from the source's message if it holds
// one, and an empty source gives an empty copy.
RT_Record::RT_Record(const RT_Record& other)
    : cache(nullptr),
      rec(other.msg   ? new RT_RecordInternal(*other.msg)
          : other.rec ? new RT_RecordInternal(*other.rec)
                      : nullptr),
      msg(nullptr) {}

// A borrowed record is not freed; only the cache's lock is released. Owned objects are deleted.
void RT_Record::release_() {
  if (cache) {
    cache->unlock();
  } else {
    delete rec;
    delete msg;
  }
  cache = nullptr;
  rec = nullptr;
  msg = nullptr;
}

RT_Record::~RT_Record() { release_(); }
void RT_Record::clear() { release_(); }

RT_Record& RT_Record::operator=(const RT_Record& other) {
  if (this == &other) return *this;
  // Nothing to copy: the handle ends up as empty as its source.
  if (other.msg == nullptr && other.rec == nullptr) {
    release_();
    return *this;
  }
  // The copy is built first, so a throw leaves the handle unchanged.
  std::unique_ptr<RT_RecordInternal> copy(other.msg ? new RT_RecordInternal(*other.msg)
                                                    : new RT_RecordInternal(*other.rec));
  if (cache) {
    // Relinked under its possibly new key; the lock is held throughout.
    cache->unlink(rec);
    // The copy's contents move into the cached object in place, and the old contents are freed
    // with copy.
    rec->swap(*copy);
    cache->link(rec);
    return *this;
  }
  // An owning handle drops any message it was building and takes the copy as its record.
  delete msg;
  msg = nullptr;
  delete rec;
  rec = copy.release();
  return *this;
}

// With a cache, this points at the record found under key and keeps the lock; if none is found it
// releases the handle and returns false. Without a cache, the handle becomes a message builder
// holding only the key.
bool RT_Record::reset(const char* key, int key_sz) {
  if (cache) {
    RT_RecordInternal* found = cache->find(reinterpret_cast<const unsigned char*>(key), key_sz);
    if (found) {
      rec = found;
      return true;
    }
    release_();
    return false;
  }
  if (msg) {
    msg->clear();
    msg->set_key(key, key_sz);
    return true;
  }
  std::unique_ptr<RT_Message> m(new RT_Message);
  m->set_key(key, key_sz);
  delete rec;
  rec = nullptr;
  msg = m.release();
  return true;
}

// count for a record is its schema size, absent fields included.
bool RT_Record::empty() const { return (rec == nullptr && msg == nullptr) || count() == 0; }

// These forward to whichever object is held; a handle holding neither must not call them.
const char* RT_Record::get_key(int* key_size) const {
  return msg ? msg->get_key(key_size) : rec->get_key(key_size);
}
RT_Field RT_Record::get_key() const {
  int n = 0;
  const char* p = get_key(&n);
  return RT_Field(p, n);
}
const char* RT_Record::get(int fid, int* value_size) const {
  return msg ? msg->get(fid, value_size) : rec->get(fid, value_size);
}
RT_Field RT_Record::get(int fid) const {
  int n = 0;
  const char* p = get(fid, &n);
  return RT_Field(p, n);
}
const char* RT_Record::get_by_idx(int idx, int* fid, int* val_size) const {
  return msg ? msg->get_by_idx(idx, fid, val_size) : rec->get_by_idx(idx, fid, val_size);
}
RT_FidField RT_Record::get_by_idx(int idx) const {
  int fid = 0, n = 0;
  const char* p = get_by_idx(idx, &fid, &n);
  return RT_FidField(fid, RT_Field(p, n));
}
int RT_Record::count() const {
  if (msg) return msg->count();
  return rec ? static_cast<int>(rec->num_fids()) : 0;
}
bool RT_Record::exists(int fid) const { return msg ? msg->exists(fid) : rec->exists(fid); }
bool RT_Record::is_stale() const { return msg ? msg->is_stale() : rec->is_stale(); }
bool RT_Record::is_permissioned() const {
  return msg ? msg->is_permissioned() : rec->is_permissioned();
}
const char* RT_Record::get_stale_reason(int* n) const {
  return msg ? msg->get_stale_reason(n) : rec->get_stale_reason(n);
}
RT_Field RT_Record::get_stale_reason() const {
  int n = 0;
  const char* p = get_stale_reason(&n);
  return RT_Field(p, n);
}
const char* RT_Record::get_permissions(int* n) const {
  return msg ? msg->get_permissions(n) : rec->get_permissions(n);
}
RT_Field RT_Record::get_permissions() const {
  int n = 0;
  const char* p = get_permissions(&n);
  return RT_Field(p, n);
}

// The CacheFigures destructor runs after set returns, so the totals include any slot growth.
rt_errno RT_Record::set(int fid, const char* value, int value_size) {
  if (msg) return msg->set(fid, value, value_size);
  CacheFigures figures(cache, rec);
  return rec->set(fid, value, value_size);
}

// -2 and -3 are folded into -1; the message path gives only 0 or -1, never 1.
int RT_Record::check_and_set(int fid, const char* value, int value_size) {
  if (msg) return msg->set(fid, value, value_size) == RT_NO_ERROR ? 0 : -1;
  CacheFigures figures(cache, rec);
  const int r = rec->check_and_set(fid, value, value_size);
  return r < -1 ? -1 : r;
}

void RT_Record::set_stale(bool is_stale, const char* stale_rsn, int rsn_sz) {
  if (msg)
    msg->set_stale(is_stale, stale_rsn, rsn_sz);
  else {
    CacheFigures figures(cache, rec);
    rec->set_stale(is_stale, stale_rsn, rsn_sz);
  }
}

// An empty handle gets a record built from the message. A message being built is first turned into
// a record, which the message then updates.
rt_errno RT_Record::apply(const RT_Message& apply_msg, bool expand_record) {
  if (rec == nullptr && msg == nullptr) {
    rec = new RT_RecordInternal(apply_msg);
    return RT_NO_ERROR;
  }
  if (msg) {
    rec = new RT_RecordInternal(*msg);
    delete msg;
    msg = nullptr;
  }
  CacheFigures figures(cache, rec);
  return rec->apply(apply_msg, expand_record);
}

}  // namespace vorn
