// The record cache.
#include <vorn/Logger.h>
#include <vorn/RT_FidCache.h>
#include <vorn/Schema.h>

#include "rt/rt_fidcache_impl.h"
#include "rt/RtTexts.h"

#include <cstring>
#include <ctime>
#include <ostream>

namespace vorn {

namespace {

// Hashes the key_size bytes starting at key. link stores this value in each record and find
// compares it first, so both must keep using this function.
unsigned key_hash(const unsigned char* key, int size) {
  return static_cast<unsigned>(hash_binary(key, key + size));
}

// Holds the cache mutex for one scope, so it is released on every return and when the wrapped call
// throws. Copying is deleted so the mutex is unlocked exactly once.
class CacheLock {
 public:
  explicit CacheLock(RT_FidCacheImpl* c) : m_c(c) { m_c->lock(); }
  ~CacheLock() { m_c->unlock(); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  RT_FidCacheImpl* m_c;
};

}  // namespace

RT_FidCacheImpl::RT_FidCacheImpl(const char* name, unsigned int max, unsigned int limit)
    : h_table(nullptr),
      cache_name(name),
      max_items(max),
      hash_size(2),
      record_limit(limit),
      stats_cb(this) {
  pthread_mutex_init(&mtx, nullptr);
  // Sizes the bucket array to a power of two above max so hash_mask can stand in for a modulo. For
  // max = 100, n runs 50, 25, 12, 6, 3, 1, giving six doublings from 2 to 128 and a mask of 127; a
  // max of 0 or 1 leaves two buckets.
  for (int32_t n = static_cast<int32_t>(max >> 1); n != 0; n >>= 1) hash_size <<= 1;
  hash_mask = hash_size - 1;
  VORN_LOG(VORN_LOG_INFO, RtText::CACHE_CREATED << cache_name << " created(" << max_items << ","
                                                << hash_size << ")");
  // The trailing () zero-fills the buckets, and find, link and print_records rely on null as the
  // end-of-chain marker.
  h_table = new RT_RecordInternal*[hash_size]();
  // The expansion counters belong to RT_RecordInternal as a class, so creating any cache resets
  // the figures that every other cache reports.
  on_clear_stats(std::time(nullptr));
  stats_cb.subscribe(cache_name, &RT_FidCacheImpl::on_print_stats, &RT_FidCacheImpl::on_clear_stats,
                     true);
}

RT_FidCacheImpl::~RT_FidCacheImpl() {
  // Leave the statistics registry before anything goes, so that no report
  // can reach a cache being torn down.
  stats_cb.clear();
  // Every chained record and the bucket array are freed under the mutex, and the mutex is
  // destroyed only after the unlock.
  lock();
  for (unsigned b = 0; b < hash_size; ++b) {
    RT_RecordInternal* r = h_table[b];
    while (r) {
      RT_RecordInternal* n = r->next;
      delete r;
      r = n;
    }
  }
  delete[] h_table;
  unlock();
  pthread_mutex_destroy(&mtx);
}

void RT_FidCacheImpl::on_print_stats(std::ostream& os, sys_time_t, int) {
  // Runs under the statistics lock: the figures are read as they stand,
  // without the cache lock (see CacheFigure).
  const unsigned items = num_items, alloc = mem_allocated, usedm = mem_used;
  os << "Items:" << items << "/" << max_items << " Memory: " << usedm << "/" << alloc << "\n";
  os << "SchemaExps = " << RT_RecordInternal::num_schema_expansions.load()
     << " FieldExps = " << RT_RecordInternal::num_field_expansions.load()
     << " CapacityExps = " << RT_RecordInternal::num_capacity_expansions.load()
     << "\nField_expansion(bytes) = " << RT_RecordInternal::size_field_expansions.load()
     << " CapacityExpansions(bytes) = " << RT_RecordInternal::size_capacity_expansions.load()
     << " CopyConstructs = " << RT_RecordInternal::num_copy_constructions.load() << "\n";
  SchemaDB::print_stats(os);
}

// The time argument is unused; all six counters are reset together so the printed figures cover
// the same interval.
void RT_FidCacheImpl::on_clear_stats(sys_time_t) {
  RT_RecordInternal::num_schema_expansions = 0;
  RT_RecordInternal::num_field_expansions = 0;
  RT_RecordInternal::num_capacity_expansions = 0;
  RT_RecordInternal::size_field_expansions = 0;
  RT_RecordInternal::size_capacity_expansions = 0;
  RT_RecordInternal::num_copy_constructions = 0;
}

// Negative sizes never match. Within a bucket, the stored hash and size are checked before memcmp,
// so most non-matching records are rejected without comparing bytes. The key occupies the first
// key_size bytes of data.
RT_RecordInternal* RT_FidCacheImpl::find(const unsigned char* key, int key_size) const {
  if (key_size < 0) return nullptr;
  const unsigned h = key_hash(key, key_size);
  for (RT_RecordInternal* r = h_table[h & hash_mask]; r; r = r->next) {
    if (r->hash == h && r->key_size == key_size &&
        std::memcmp(r->data, key, static_cast<size_t>(key_size)) == 0)
      return r;
  }
  return nullptr;
}

// Pushes the record at the head of its bucket and adds its memory to the totals. The hash is
// computed here, so the key must already be in data; callers hold the mutex.
void RT_FidCacheImpl::link(RT_RecordInternal* rec) {
  rec->hash = key_hash(rec->data, rec->key_size);
  RT_RecordInternal*& head = h_table[rec->hash & hash_mask];
  rec->prev = nullptr;
  rec->next = head;
  if (head) head->prev = rec;
  head = rec;
  ++num_items;
  mem_allocated += rec->bytes_allocated();
  mem_used += rec->bytes_used();
}

// Splices the record out of its doubly linked chain, updating the bucket head when it was first,
// and subtracts its memory. The record itself is not freed here.
void RT_FidCacheImpl::unlink(RT_RecordInternal* rec) {
  if (rec->prev)
    rec->prev->next = rec->next;
  else
    h_table[rec->hash & hash_mask] = rec->next;
  if (rec->next) rec->next->prev = rec->prev;
  --num_items;
  mem_allocated -= rec->bytes_allocated();
  mem_used -= rec->bytes_used();
}

rt_errno RT_FidCacheImpl::apply(const RT_Message& m, bool do_insert, bool do_expand) {
  int klen = 0;
  const char* key = m.get_key(&klen);
  RT_RecordInternal* r = find(reinterpret_cast<const unsigned char*>(key), klen);
  if (r) {
    // The record's memory is subtracted before and added after its own apply, so the totals follow
    // any growth the update causes.
    mem_allocated -= r->bytes_allocated();
    mem_used -= r->bytes_used();
    r->apply(m, do_expand);
    mem_allocated += r->bytes_allocated();
    mem_used += r->bytes_used();
    return RT_NO_ERROR;
  }
  if (!do_insert) return RT_E_NOT_FOUND;
  // A record_limit of 0 means no limit. With a limit of 3 and three records held, a new key
  // returns RT_E_LIMIT while existing keys still update.
  if (record_limit != 0 && num_items >= record_limit) return RT_E_LIMIT;
  link(new RT_RecordInternal(m));
  return RT_NO_ERROR;
}

rt_errno RT_FidCacheImpl::erase(const unsigned char* key, int key_size) {
  RT_RecordInternal* r = find(key, key_size);
  if (r == nullptr) return RT_E_NOT_FOUND;
  unlink(r);
  delete r;
  return RT_NO_ERROR;
}

rt_errno RT_FidCacheImpl::rename(const unsigned char* key, int key_size,
                                 const unsigned char* new_key, int new_size) {
  RT_RecordInternal* r = find(key, key_size);
  if (r == nullptr) return RT_E_NOT_FOUND;
  // Renaming to the identical key changes nothing and still reports success.
  if (new_size == key_size && std::memcmp(key, new_key, static_cast<size_t>(key_size)) == 0)
    return RT_NO_ERROR;
  RT_Message m;
  r->to_message(&m);
  m.set_key(reinterpret_cast<const char*>(new_key), new_size);
  // The replacement is built before anything is unlinked, so if building it throws the cache is
  // left as it was.
  RT_RecordInternal* moved = new RT_RecordInternal(m);
  // One key, one record: a record already under the new key gives way.
  if (RT_RecordInternal* old = find(new_key, new_size)) {
    unlink(old);
    delete old;
  }
  // The old record goes only after any holder of the new key, and link then hashes the replacement
  // under the new key.
  unlink(r);
  delete r;
  link(moved);
  return RT_NO_ERROR;
}

void RT_FidCacheImpl::to_message(const unsigned char* key, int key_size, RT_Message* msg) const {
  // The message is cleared first, so on a miss it carries only the requested key and a not-found
  // error.
  msg->clear();
  const RT_RecordInternal* r = find(key, key_size);
  if (r) {
    r->to_message(msg);
    return;
  }
  msg->set_key(reinterpret_cast<const char*>(key), key_size);
  msg->set_error(RT_E_NOT_FOUND, RtText::SYMBOL_NOT_FOUND, std::strlen(RtText::SYMBOL_NOT_FOUND));
}

void RT_FidCacheImpl::print_records(std::ostream& os) const {
  for (unsigned b = 0; b < hash_size; ++b)
    for (const RT_RecordInternal* r = h_table[b]; r; r = r->next)
      os << "H[" << b << "] " << *r << std::endl;
}

// ---------------------------------------------------------------------------

RT_FidCache::RT_FidCache(const char* name, unsigned int max_items, unsigned int record_limit)
    : impl(new RT_FidCacheImpl(name, max_items, record_limit)) {}

RT_FidCache::~RT_FidCache() { delete impl; }

rt_errno RT_FidCache::apply(const RT_Message& m, bool do_insert, bool do_expand) {
  CacheLock g(impl);
  return impl->apply(m, do_insert, do_expand);
}

std::unique_ptr<RT_Record> RT_FidCache::find(const char* key, int key_size) {
  // The mutex is taken by hand because it stays held when a record handle is returned. It is
  // released here only on a miss or if building the handle throws.
  impl->lock();
  RT_RecordInternal* r = impl->find(reinterpret_cast<const unsigned char*>(key), key_size);
  if (r == nullptr) {
    impl->unlock();
    return nullptr;
  }
  ++r->num_apply_upds;
  try {
    return std::unique_ptr<RT_Record>(new RT_Record(impl, r));
  } catch (...) {
    impl->unlock();
    throw;
  }
}

rt_errno RT_FidCache::erase(const char* key, int key_size) {
  CacheLock g(impl);
  return impl->erase(reinterpret_cast<const unsigned char*>(key), key_size);
}

rt_errno RT_FidCache::rename(const char* key, int key_size, const char* new_key, int new_size) {
  CacheLock g(impl);
  return impl->rename(reinterpret_cast<const unsigned char*>(key), key_size,
                      reinterpret_cast<const unsigned char*>(new_key), new_size);
}

void RT_FidCache::to_message(const char* key, int key_size, RT_Message* msg) const {
  CacheLock g(impl);
  impl->to_message(reinterpret_cast<const unsigned char*>(key), key_size, msg);
}

unsigned int RT_FidCache::size() const {
  // Read under the mutex so the count is not taken in the middle of an update.
  CacheLock g(impl);
  return impl->num_items;
}

unsigned int RT_FidCache::capacity() const { return impl->max_items; }

std::ostream& operator<<(std::ostream& os, const RT_FidCache& c) {
  // Statistics are printed before the mutex is taken; only the record dump runs under it.
  c.impl->on_print_stats(os, std::time(nullptr), 1);
  CacheLock g(c.impl);
  c.impl->print_records(os);
  return os;
}

}  // namespace vorn
