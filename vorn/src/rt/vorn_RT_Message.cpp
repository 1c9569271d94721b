// RT message: field table, value area, wire layout and text dump.
#include <vorn/Logger.h>
#include <vorn/RT_FieldMap.h>
#include <vorn/RT_Message.h>
#include <vorn/utils/dump.h>

#include "rt/RtTexts.h"
#include "rt/rt_log_limits.h"
#include "rt/rt_wire.h"

#include <sys/time.h>

#include <cstring>
#include <ostream>

namespace vorn {

namespace {

// Initial size handed to each message's value buffer when its rep is built.
constexpr size_t kValueAreaStart = 512;
// Written as byte 5 of every serialized message; deserialize reads this byte but does not compare
// it against the marker.
constexpr uint8_t kFormatMarker = 0x66;
// Each value is stored behind a single length byte, so 255 is the longest value append and set
// accept.
constexpr int kMaxValue = 255;

// A null text counts as empty, giving length 0 to the length-taking overloads.
size_t text_len(const char* s) { return s ? std::strlen(s) : 0; }

using rt_wire::assign_text;

// Packs whole seconds into the high 32 bits and microseconds into the low 32, e.g. 5 s and 250 µs
// give (5 << 32) | 250; a failed clock read yields 0.
uint64_t wall_clock() {
  struct timeval tv;
  if (::gettimeofday(&tv, nullptr) != 0) return 0;
  return (static_cast<uint64_t>(tv.tv_sec) << 32) | static_cast<uint32_t>(tv.tv_usec);
}

}  // namespace

// ---------------------------------------------------------------------------
// Representation
// ---------------------------------------------------------------------------

RT_MessageRep::RT_MessageRep()
    : next(nullptr),
      num_fids(0),
      data_size(0),
      bloom_filter(0),
      data(kValueAreaStart),
      m_msg_time(0) {
  // Entry k spans offsets[k] to offsets[k+1], so the table must start at 0 before the first append
  // writes offsets[1].
  offsets[0] = 0;
  // No hash bucket points at a field until append or deserialize writes one.
  std::memset(hash_idx, NO_SLOT, sizeof hash_idx);
}

// Drops every field and value but keeps key, permissions, error and stale texts; clear_all below
// also empties those.
void RT_MessageRep::clear_fields() {
  num_fids = 0;
  data_size = 0;
  offsets[0] = 0;
  bloom_filter = 0;
  std::memset(hash_idx, NO_SLOT, sizeof hash_idx);
  data.clear();
}

void RT_MessageRep::clear_all() {
  key.clear();
  perms.clear();
  err_desc.clear();
  stale_reason.clear();
  clear_fields();
}

// No free list is kept: the size is always 0.
int RT_MessageRep::rep_freelist_size() { return 0; }

// Only logs a warning; the total is always 0.
int RT_MessageRep::rep_freelist_total_size(bool) {
  VORN_LOG(VORN_LOG_WARN, RtText::MSG_FREE_LIST);
  return 0;
}

// ---------------------------------------------------------------------------
// Message
// ---------------------------------------------------------------------------

RT_Message::RT_Message() : mb_rep(new RT_MessageRep), tag(0), error(RT_NO_ERROR), flags(0) {}

// Each message owns a separate rep, deleted in the destructor, so a copy duplicates the whole rep
// instead of sharing it.
RT_Message::RT_Message(const RT_Message& other)
    : mb_rep(new RT_MessageRep(*other.mb_rep)),
      tag(other.tag),
      error(other.error),
      flags(other.flags) {}

// Copies the other rep's contents into this message's existing rep, so the rep pointer itself
// never changes.
RT_Message& RT_Message::operator=(const RT_Message& other) {
  if (this != &other) {
    *mb_rep = *other.mb_rep;
    tag = other.tag;
    error = other.error;
    flags = other.flags;
  }
  return *this;
}

RT_Message::~RT_Message() { delete mb_rep; }

RT_Message& RT_Message::set_key(const char* key, int len) {
  assign_text(mb_rep->key, key, len);
  return *this;
}
RT_Message& RT_Message::set_key(const char* key) {
  return set_key(key, static_cast<int>(text_len(key)));
}

// The permissions flag follows the stored text: an empty text clears MSG_PERMISSIONS_SET, which
// also drops permissions from size(), serialize and get_permissions.
RT_Message& RT_Message::set_permissions(const char* text, int len) {
  assign_text(mb_rep->perms, text, len);
  if (mb_rep->perms.empty())
    flags &= static_cast<uint8_t>(~MSG_PERMISSIONS_SET);
  else
    flags |= MSG_PERMISSIONS_SET;
  return *this;
}
RT_Message& RT_Message::set_permissions(const char* text) {
  return set_permissions(text, static_cast<int>(text_len(text)));
}

// Clearing the flag keeps the old reason text stored; size() and serialize count it only while
// MSG_STALE is set.
RT_Message& RT_Message::set_stale(bool stale, const char* reason, int len) {
  if (stale) {
    assign_text(mb_rep->stale_reason, reason, len);
    flags |= MSG_STALE;
  } else {
    flags &= static_cast<uint8_t>(~MSG_STALE);
  }
  return *this;
}
RT_Message& RT_Message::set_stale(bool stale, const char* reason) {
  return set_stale(stale, reason, static_cast<int>(text_len(reason)));
}

// Any call marks the message closed, even with RT_NO_ERROR; only a nonzero code sets MSG_ERROR,
// which is what puts the code and description on the wire.
RT_Message& RT_Message::set_error(rt_errno code, const char* descr, int len) {
  error = code;
  assign_text(mb_rep->err_desc, descr, len);
  flags |= MSG_CLOSED;
  if (code != RT_NO_ERROR)
    flags |= MSG_ERROR;
  else
    flags &= static_cast<uint8_t>(~MSG_ERROR);
  return *this;
}
RT_Message& RT_Message::set_error(rt_errno code, const char* descr) {
  return set_error(code, descr, static_cast<int>(text_len(descr)));
}

namespace {
inline void set_bit(uint8_t& flags, uint8_t bit, bool on) {
  if (on)
    flags |= bit;
  else
    flags &= static_cast<uint8_t>(~bit);
}
}  // namespace

RT_Message& RT_Message::set_close(bool on) {
  set_bit(flags, MSG_CLOSED, on);
  return *this;
}
RT_Message& RT_Message::set_complete(bool on) {
  set_bit(flags, MSG_COMPLETE, on);
  return *this;
}
// Turning the flag on sets both INITIAL and COMPLETE; turning it off clears only INITIAL and
// leaves COMPLETE as it was.
RT_Message& RT_Message::set_response_flag(bool on) {
  if (on)
    flags |= MSG_INITIAL | MSG_COMPLETE;
  else
    flags &= static_cast<uint8_t>(~MSG_INITIAL);
  return *this;
}
RT_Message& RT_Message::set_aggregated(bool on) {
  set_bit(flags, MSG_AGGREGATED, on);
  return *this;
}
// Stored inverted as MSG_NON_AGGREGATABLE, so a message with flags 0 counts as aggregatable and
// prints ":AGB".
RT_Message& RT_Message::set_aggregatable(bool on) {
  set_bit(flags, MSG_NON_AGGREGATABLE, !on);
  return *this;
}

namespace {
// A hidden text comes back as "" with length 0; a shown one is a pointer into the rep's string,
// with len optional.
const char* text_out(const std::string& s, bool shown, int* len) {
  if (!shown) {
    if (len) *len = 0;
    return "";
  }
  if (len) *len = static_cast<int>(s.size());
  return s.c_str();
}
}  // namespace

const char* RT_Message::get_key(int* len) const { return text_out(mb_rep->key, true, len); }
const char* RT_Message::get_permissions(int* len) const {
  return text_out(mb_rep->perms, is_permissioned(), len);
}
const char* RT_Message::get_stale_reason(int* len) const {
  return text_out(mb_rep->stale_reason, is_stale(), len);
}
const char* RT_Message::get_error_description(int* len) const {
  return text_out(mb_rep->err_desc, is_error(), len);
}
uint64_t RT_Message::get_msg_time() const { return mb_rep->m_msg_time; }

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

int RT_Message::find_(int fid) const {
  // Lookup runs in three tiers: the hash bucket, then the bloom bit, then a linear scan.
  const RT_MessageRep& r = *mb_rep;
  // A bucket holds the index last written for any fid sharing these low bits, so it can be stale
  // or belong to another fid; the next line checks both.
  const int i = r.hash_idx[fid & RT_MessageRep::HASH_MASK];
  if (i < r.num_fids && static_cast<int>(r.fids[i]) == fid) return i;
  // Bit fid & 63 is set for every fid ever added and never cleared by erase, so a clear bit proves
  // absence while a set bit may be a false hit.
  if (r.num_fids == 0 || ((static_cast<uint64_t>(r.bloom_filter) >> (fid & 63)) & 1u) == 0)
    return -1;
  // Collision fallback: returns the first entry carrying this fid.
  for (int k = 0; k < r.num_fids; ++k)
    if (static_cast<int>(r.fids[k]) == fid) return k;
  return -1;
}

// Adds a new entry without checking for an existing one, so appending a present fid leaves two
// entries. Example on an empty message: append(7, "ab", 2) stores bytes [2,'a','b'], sets
// offsets[1] = 3 and data_size = 3.
rt_errno RT_Message::append(int fid, const char* value, int len) {
  // Length must be 0..255, and a null value is allowed only with length 0.
  if (len < 0 || len > kMaxValue || (value == nullptr && len != 0)) return RT_E_INVAL;
  RT_MessageRep& r = *mb_rep;
  if (r.num_fids >= RT_MessageRep::MAX_FIDS) return RT_E_LIMIT;
  const int n = r.num_fids;
  // The bucket now points at the newest entry, so a duplicate fid is found at its latest position
  // through this bucket.
  r.hash_idx[fid & RT_MessageRep::HASH_MASK] = static_cast<uint8_t>(n);
  r.fids[n] = static_cast<uint16_t>(fid);
  r.num_fids = n + 1;
  unsigned char* p = r.data.reserve_write(static_cast<size_t>(len) + 1);
  p[0] = static_cast<unsigned char>(len);
  if (len != 0) std::memcpy(p + 1, value, static_cast<size_t>(len));
  r.data.commit_write(static_cast<size_t>(len) + 1);
  // data_size counts only used bytes (length byte plus value); it falls below data.size() once
  // in-place sets leave spare tails.
  r.data_size += static_cast<uint32_t>(len) + 1;
  r.offsets[n + 1] = static_cast<uint16_t>(r.data.size());
  r.bloom_filter |= static_cast<int64_t>(uint64_t(1) << (fid & 63));
  return RT_NO_ERROR;
}

rt_errno RT_Message::append(int fid, const char* value) {
  return append(fid, value, static_cast<int>(text_len(value)));
}

// A missing fid is appended. An existing one is overwritten in place when the new value fits its
// slot, otherwise it is erased and re-appended, which moves the field to the last index.
rt_errno RT_Message::set(int fid, const char* value, int len) {
  if (len < 0 || len > kMaxValue || (value == nullptr && len != 0)) return RT_E_INVAL;
  const int i = find_(fid);
  if (i < 0) return append(fid, value, len);
  RT_MessageRep& r = *mb_rep;
  // The slot holds the length byte, the value and any spare tail left by earlier shorter sets.
  const int slot = r.offsets[i + 1] - r.offsets[i];
  // Example: a slot of 6 bytes holding a 5-byte value, set to 2 bytes, keeps all 6 bytes, leaves a
  // 3-byte tail and lowers data_size by 3.
  if (len + 1 <= slot) {
    unsigned char* p = r.data.data() + r.offsets[i];
    const int old_len = p[0];
    p[0] = static_cast<unsigned char>(len);
    // memmove because the value may lie inside this same slot.
    if (len != 0) std::memmove(p + 1, value, static_cast<size_t>(len));
    r.data_size = static_cast<uint32_t>(static_cast<int>(r.data_size) + len - old_len);
    return RT_NO_ERROR;
  }
  // The value may point into this very message: keep a copy across the move.
  char tmp[kMaxValue];
  if (len != 0) std::memcpy(tmp, value, static_cast<size_t>(len));
  erase(fid);
  return append(fid, tmp, len);
}

rt_errno RT_Message::set(int fid, const char* value) {
  return set(fid, value, static_cast<int>(text_len(value)));
}

// The pointer aims into the value area and the bytes carry no terminating NUL; len is written on
// both paths, 0 for a missing fid.
const char* RT_Message::get(int fid, int* len) const {
  const int i = find_(fid);
  if (i < 0) {
    *len = 0;
    return nullptr;
  }
  const unsigned char* p = mb_rep->data.data() + mb_rep->offsets[i];
  *len = p[0];
  return reinterpret_cast<const char*>(p + 1);
}

RT_Field RT_Message::get(int fid) const {
  int len = 0;
  const char* p = get(fid, &len);
  return RT_Field(p, len);
}

// Indexes run 0..count()-1 in table order; an index outside that range yields null with fid and
// len zeroed, and both out-parameters are optional.
const char* RT_Message::get_by_idx(int idx, int* fid, int* len) const {
  if (idx < 0 || idx >= mb_rep->num_fids) {
    if (fid) *fid = 0;
    if (len) *len = 0;
    return nullptr;
  }
  const unsigned char* p = mb_rep->data.data() + mb_rep->offsets[idx];
  if (fid) *fid = mb_rep->fids[idx];
  if (len) *len = p[0];
  return reinterpret_cast<const char*>(p + 1);
}

RT_FidField RT_Message::get_by_idx(int idx) const {
  int fid = 0, len = 0;
  const char* p = get_by_idx(idx, &fid, &len);
  return RT_FidField(fid, RT_Field(p, len));
}

// The end position reads an out-of-range index, so its field is the null, zero-length one.
RT_Message::const_iterator::const_iterator(const RT_Message* m, int i) : msg(m), idx(i) {
  field = msg->get_by_idx(idx);
}

RT_Message::const_iterator& RT_Message::const_iterator::operator++() {
  ++idx;
  field = msg->get_by_idx(idx);
  return *this;
}

// Duplicate fids from repeated appends each count once.
int RT_Message::count() const { return mb_rep->num_fids; }
bool RT_Message::exists(int fid) const { return find_(fid) >= 0; }

// Removes the entry find_ picks, closing the gap in the value area. Example: slots of 3, 4 and 2
// bytes at 0, 3 and 7; erasing the middle one moves 2 bytes from 7 to 3, shrinks the area to 5 and
// moves the last offset from 7 to 3.
void RT_Message::erase(int fid) {
  const int i = find_(fid);
  if (i < 0) return;
  RT_MessageRep& r = *mb_rep;
  const uint16_t start = r.offsets[i];
  const uint16_t slot = static_cast<uint16_t>(r.offsets[i + 1] - start);
  // data_size holds only used bytes, so it drops by length byte plus value, while the area shrinks
  // by the whole slot.
  const uint32_t used = 1u + r.data[start];
  const size_t tail = r.data.size() - r.offsets[i + 1];
  unsigned char* base = r.data.data();
  if (tail != 0) std::memmove(base + start, base + start + slot, tail);
  r.data.resize(r.data.size() - slot);
  const int n = r.num_fids;
  for (int k = i + 1; k < n; ++k) {
    r.fids[k - 1] = r.fids[k];
    r.offsets[k - 1] = static_cast<uint16_t>(r.offsets[k] - slot);
    // Buckets of the shifted fields are rewritten to their new indexes; the erased fid's bucket
    // keeps a stale index that find_ rejects.
    r.hash_idx[r.fids[k - 1] & RT_MessageRep::HASH_MASK] = static_cast<uint8_t>(k - 1);
  }
  // Moves the end-of-area offset down into the new last position.
  r.offsets[n - 1] = static_cast<uint16_t>(r.offsets[n] - slot);
  r.num_fids = n - 1;
  r.data_size -= used;
}

void RT_Message::clear() {
  tag = 0;
  error = RT_NO_ERROR;
  flags = 0;
  mb_rep->clear_all();
}

// Unlike clear, keeps the field table and values and empties only the header fields and texts.
void RT_Message::reset() {
  tag = 0;
  error = RT_NO_ERROR;
  flags = 0;
  mb_rep->key.clear();
  mb_rep->perms.clear();
  mb_rep->err_desc.clear();
  mb_rep->stale_reason.clear();
}

// ---------------------------------------------------------------------------
// Wire layout
// ---------------------------------------------------------------------------

unsigned int RT_Message::size() const {
  const RT_MessageRep& r = *mb_rep;
  // Eleven fixed bytes: 4 tag, 1 flags, 1 marker, 2 for the key's prefix, 2 for D and 1 count
  // byte. data_size excludes spare tails because serialize squeezes them out. Example: key "AB"
  // and one 3-byte value give 11 + 2 + 2 + 4 = 19.
  size_t n = 11 + r.key.size() + 2 * static_cast<size_t>(r.num_fids) + r.data_size;
  if (flags & MSG_ERROR) n += 4 + r.err_desc.size();
  if (flags & MSG_STALE) n += 2 + r.stale_reason.size();
  if (flags & MSG_PERMISSIONS_SET) n += 2 + r.perms.size();
  return static_cast<unsigned int>(n);
}

// Writes the layout size() measures, so a caller reserves size() bytes at dest first, as MsgWriter
// does.
rt_errno RT_Message::serialize(void* dest, unsigned int* written) const {
  const RT_MessageRep& r = *mb_rep;
  unsigned char* const start = static_cast<unsigned char*>(dest);
  unsigned char* p = start;
  rt_wire::put_u32(p, static_cast<uint32_t>(tag));
  p[4] = flags;
  p[5] = kFormatMarker;
  p = rt_wire::put_text(p + 6, r.key.data(), r.key.size());
  if (flags & MSG_ERROR) {
    // The error code goes out as its low 16 bits in two's complement; deserialize sign-extends it
    // back.
    rt_wire::put_u16(p, static_cast<uint32_t>(static_cast<int16_t>(error)) & 0xFFFFu);
    p = rt_wire::put_text(p + 2, r.err_desc.data(), r.err_desc.size());
  }
  if (flags & MSG_STALE) p = rt_wire::put_text(p, r.stale_reason.data(), r.stale_reason.size());
  if (flags & MSG_PERMISSIONS_SET) p = rt_wire::put_text(p, r.perms.data(), r.perms.size());
  // D is written last, once the length from the count byte to the end is known.
  unsigned char* const dpos = p;
  p += 2;
  const unsigned char* after_d = p;
  *p++ = static_cast<unsigned char>(r.num_fids);
  for (int k = 0; k < r.num_fids; ++k) {
    // Field ids go out low byte first.
    p[0] = static_cast<unsigned char>(r.fids[k]);
    p[1] = static_cast<unsigned char>(r.fids[k] >> 8);
    p += 2;
  }
  const unsigned char* area = r.data.data();
  // Equal sizes mean no slot has a spare tail, so the whole area is copied at once.
  if (r.data_size == r.data.size()) {
    if (r.data_size != 0) std::memcpy(p, area, r.data_size);
    p += r.data_size;
  } else {
    // Squeeze out the spare tails left by shorter in-place sets, copying
    // runs of tail-free slots at once.
    int k = 0;
    while (k < r.num_fids) {
      const size_t run_start = r.offsets[k];
      size_t run_len = 0;
      for (;;) {
        const size_t used = 1u + area[r.offsets[k]];
        run_len += used;
        // A tight slot ends exactly where the next begins. Example: slots A (3 used, tight) then B
        // (2 used of 4) give one 5-byte copy from 0, and the next run starts at the slot after B.
        const bool tight = r.offsets[k] + used == r.offsets[k + 1];
        ++k;
        if (!tight || k >= r.num_fids) break;
      }
      std::memcpy(p, area + run_start, run_len);
      p += run_len;
    }
  }
  rt_wire::put_u16(dpos, static_cast<uint32_t>(p - after_d));
  *written = static_cast<unsigned int>(p - start);
  return RT_NO_ERROR;
}

rt_errno RT_Message::deserialize(const void* src, unsigned int len) {
  if (src == nullptr) return RT_E_INVAL;
  // The time stays 0 unless the whole parse succeeds; now is taken before parsing and stored only
  // at the end.
  mb_rep->m_msg_time = 0;
  const uint64_t now = wall_clock();
  rt_wire::Reader in(src, len);
  uint32_t tag_u = 0, flag_byte = 0, marker = 0;
  const bool head_ok = in.take_u32(tag_u) && in.take_u8(flag_byte) && in.take_u8(marker);
  if (head_ok) {
    // Tag and flags are replaced as soon as the header reads, before the rest is checked.
    tag = static_cast<int>(tag_u);
    flags = static_cast<uint8_t>(flag_byte);
  }
  const char *key = nullptr, *desc = nullptr, *stale = nullptr, *perms = nullptr;
  uint32_t key_len = 0, desc_len = 0, stale_len = 0, perms_len = 0, code = 0, d = 0;
  // Texts follow in a fixed order, key, error code with description, stale reason, permissions,
  // each present only when the incoming flags select it.
  bool ok = head_ok && in.take_text(key, key_len);
  if (ok && (flags & MSG_ERROR)) ok = in.take_u16(code) && in.take_text(desc, desc_len);
  if (ok && (flags & MSG_STALE)) ok = in.take_text(stale, stale_len);
  if (ok && (flags & MSG_PERMISSIONS_SET)) ok = in.take_text(perms, perms_len);
  if (ok) ok = in.take_u16(d);
  if (!ok) {
    RT_LOG_RATE(rt_log::message_format_log(), VORN_LOG_ERROR,
                RtText::PARSE_OVERFLOW << in.consumed() + 2 << " > " << len << RtText::BUF
                                       << rt_log::bounded_dump(src, len));
    return RT_E_PROTOCOL;
  }
  error = (flags & MSG_ERROR) ? static_cast<rt_errno>(static_cast<int16_t>(code)) : RT_NO_ERROR;
  // The count byte sits inside D: a D of 0 has no room for it.
  const unsigned char* count_pos = in.pos();
  // The count byte is read only when D is nonzero and a byte remains.
  const uint32_t n = d != 0 && in.remaining() >= 1 ? *count_pos : 0;
  // D must hold the count byte and 2 bytes per fid, e.g. n = 2 needs D ≥ 5.
  if (d == 0 || 1 + 2 * n > d || n > RT_MessageRep::MAX_FIDS) {
    RT_LOG_RATE(rt_log::message_format_log(), VORN_LOG_ERROR,
                RtText::MSG_DATA_LEN_ZERO << rt_log::bounded_dump(src, len));
    return RT_E_PROTOCOL;
  }
  if (in.remaining() < d) {
    RT_LOG_RATE(rt_log::message_format_log(), VORN_LOG_ERROR,
                RtText::PARSE_OVERFLOW << in.consumed() + d << " > " << len << RtText::BUF
                                       << rt_log::bounded_dump(src, len));
    return RT_E_PROTOCOL;
  }
  const unsigned char* fid_list = count_pos + 1;
  const unsigned char* values = fid_list + 2 * n;
  // Example: D = 10 and n = 2 leave a 4-byte fid list and v = 5 value bytes.
  const uint32_t v = d - 1 - 2 * n;
  // Walk the values before touching the message, so a rejected input keeps
  // the old fields and texts.
  uint32_t off = 0;
  // Each length byte must start inside the v value bytes, and the lengths must add up to exactly
  // v: with v = 5, lengths 1 and 2 reach offsets 2 then 5 and pass.
  for (uint32_t k = 0; k < n; ++k) {
    if (off >= v) return RT_E_PROTOCOL;
    off += 1u + values[off];
  }
  if (off != v) return RT_E_PROTOCOL;
  const size_t covered = in.consumed() + d;
  // Bytes left after D are rejected, just as too few are.
  if (covered != len) {
    RT_LOG_RATE(rt_log::message_format_log(), VORN_LOG_WARN,
                RtText::PARSE_UNDERFLOW << covered << " < " << len << RtText::BUF
                                        << rt_log::bounded_dump(src, len));
    return RT_E_PROTOCOL;
  }

  RT_MessageRep& r = *mb_rep;
  // Most messages carry none of these texts: emptying an empty string costs
  // nothing, assigning nothing to it a call.
  auto set_text = [](std::string& to, const char* text, uint32_t n) {
    if (n == 0)
      to.clear();
    else
      to.assign(text, n);
  };
  // A text the flags did not select still has length 0 here, so its old content is cleared.
  set_text(r.key, key, key_len);
  set_text(r.err_desc, desc, desc_len);
  set_text(r.stale_reason, stale, stale_len);
  set_text(r.perms, perms, perms_len);
  r.clear_fields();
  // Incoming slots are tight, so data_size = v matches the area size and serialize takes its
  // single-copy path.
  r.data.assign(values, v);
  off = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint16_t fid = static_cast<uint16_t>(fid_list[2 * k] | (fid_list[2 * k + 1] << 8));
    r.fids[k] = fid;
    r.offsets[k] = static_cast<uint16_t>(off);
    // For a repeated fid the later index overwrites the bucket.
    r.hash_idx[fid & RT_MessageRep::HASH_MASK] = static_cast<uint8_t>(k);
    r.bloom_filter |= static_cast<int64_t>(uint64_t(1) << (fid & 63));
    off += 1u + values[off];
  }
  r.offsets[n] = static_cast<uint16_t>(off);
  r.num_fids = static_cast<int>(n);
  r.data_size = v;
  r.m_msg_time = now;
  return RT_NO_ERROR;
}

// ---------------------------------------------------------------------------
// Text dump
// ---------------------------------------------------------------------------

namespace {
void write_c_text(std::ostream& os, const char* s) { os << s; }
}  // namespace

// Texts go out through c_str, so they stop at an embedded NUL; values are written raw with their
// length.
std::ostream& operator<<(std::ostream& os, const RT_Message& msg) {
  const uint8_t f = msg.get_flags();
  const RT_MessageRep& r = msg.rep();
  os << "  T:" << msg.get_tag() << " K:";
  write_c_text(os, r.key.c_str());
  os << " E:" << static_cast<int>(msg.get_error()) << " Flags";
  if (f & RT_Message::MSG_ERROR) os << ":ERR";
  if (f & RT_Message::MSG_CLOSED) os << ":FIN";
  if (f & RT_Message::MSG_COMPLETE) os << ":CMP";
  if (f & RT_Message::MSG_STALE) os << ":STL";
  if (f & RT_Message::MSG_PERMISSIONS_SET) os << ":PER";
  // ":AGB" appears when the NON_AGGREGATABLE bit is clear.
  if (!(f & RT_Message::MSG_NON_AGGREGATABLE)) os << ":AGB";
  if (f & RT_Message::MSG_AGGREGATED) os << ":AGD";
  os << '\n';
  if (f & RT_Message::MSG_ERROR) os << "  error desc-> " << r.err_desc.c_str() << '\n';
  if (f & RT_Message::MSG_STALE) os << "  stale reas-> " << r.stale_reason.c_str() << '\n';
  if (f & RT_Message::MSG_PERMISSIONS_SET) os << "  permissions-> " << r.perms.c_str() << '\n';
  os << "  NumFids = " << msg.count() << " Size = " << msg.size() << '\n';
  for (int k = 0; k < msg.count(); ++k) {
    int fid = 0, len = 0;
    const char* val = msg.get_by_idx(k, &fid, &len);
    // Names come from the default field map; without one, each field gets the NO_MAP text.
    const RT_FieldMap* map = RT_FieldMap::get_default();
    os << "     " << (map ? map->get_name(fid, RtText::UNKNOWN_FIELD) : RtText::NO_MAP) << "["
       << fid << "] "
       << "Val = ";
    if (len != 0) {
      os.write(val, len);
      os << " Size=" << len;
    } else {
      os << "{} Size = 0";
    }
    os << '\n';
  }
  return os;
}

}  // namespace vorn
