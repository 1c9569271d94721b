// The process-wide schema database.
#include <vorn/Logger.h>
#include <vorn/Schema.h>

#include "rt/RtTexts.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vorn {

// Mixes bytes into a running hash: each byte is added, then the value is shift-added by 10 and
// xor-shifted by 6. The arithmetic runs in 64 bits and is truncated to size_t on return. Passing
// an earlier result as h continues the hash across several ranges.
size_t hash_binary_partial(const void* begin, const void* end, size_t h) {
  uint64_t s = h;
  for (const unsigned char* p = static_cast<const unsigned char*>(begin); p != end; ++p) {
    s += *p;
    s += s << 10;
    s ^= s >> 6;
  }
  return static_cast<size_t>(s);
}

// Final mixing, applied once after all bytes. hash_binary chains the two steps over a single
// range, starting from 0.
size_t hash_binary_complete(size_t h) {
  uint64_t s = h;
  s += s << 3;
  s ^= s >> 11;
  s += s << 15;
  return static_cast<size_t>(s);
}

size_t hash_binary(const void* begin, const void* end) {
  return hash_binary_complete(hash_binary_partial(begin, end, 0));
}

// Copies ids that are already sorted and starts with one reference, held by the caller. fids
// always gets at least one slot. hash_idx maps the low bits of each id (fids[i] & HASH_MASK) to
// its position; when two ids share those bits the later position wins, and untouched slots hold
// NO_POS.
SchemaEntry::SchemaEntry(const unsigned short* sorted_fids, unsigned short n, unsigned int id,
                         unsigned int h)
    : fids(new unsigned short[n ? n : 1]),
      num_fids(n),
      m_schema_id(id),
      m_ref_count(1),
      hash(h),
      next(nullptr) {
  if (n != 0) std::memcpy(fids, sorted_fids, n * sizeof(unsigned short));
  std::memset(hash_idx, NO_POS, sizeof hash_idx);
  for (unsigned i = 0; i < n; ++i) hash_idx[fids[i] & HASH_MASK] = static_cast<unsigned char>(i);
}

SchemaEntry::~SchemaEntry() { delete[] fids; }

std::ostream& operator<<(std::ostream& os, const SchemaEntry& e) {
  os << "id: " << e.m_schema_id << " ref:" << e.m_ref_count << " [ ";
  for (unsigned i = 0; i < e.num_fids; ++i) os << e.fids[i] << " ";
  return os << " ]\n";
}

namespace {

// Interns field-id sets: each distinct sorted, duplicate-free set is stored once in a chained
// table and shared by reference count. An entry whose count drops to 0 stays in the table, and the
// next identical request revives it. Entries are freed only by cleanup(), which runs on close()
// and, once closed, whenever every entry becomes unreferenced.
class SchemaDBImpl {
 public:
  // All buckets start null. schema_memory counts this object and the bucket array, and get() and
  // cleanup() adjust it per entry through entry_size().
  SchemaDBImpl() : h_table(new const SchemaEntry*[kHashSize]()) {
    schema_memory = static_cast<unsigned>(sizeof(*this) + kHashSize * sizeof(const SchemaEntry*));
  }
  // close() frees every unreferenced entry; any count still left afterwards is logged as an error.
  ~SchemaDBImpl() {
    close();
    if (num_items != 0) {
      VORN_LOG(VORN_LOG_ERROR, RtText::SCHEMA_LEAK);
    }
    delete[] h_table;
  }
  SchemaDBImpl(const SchemaDBImpl&) = delete;
  SchemaDBImpl& operator=(const SchemaDBImpl&) = delete;

  // Id order and repeats do not matter: {9,2,9,5} normalises to {2,5,9} and returns the same entry
  // as {5,2,9}. Throws once the database is closed.
  const SchemaEntry* allocate(unsigned nfids, const unsigned short* fids) {
    if (m_closed) throw std::runtime_error(RtText::SCHEMA_ALLOC_CLOSED);
    ++allocations;
    std::vector<unsigned short> v(fids, fids + nfids);
    return get(normalise(v));
  }

  // Looks up the union of old's ids and the added ones, while old keeps its own reference. For
  // example, old {3,7} plus {7,1} gives entry {1,3,7}. A non-positive n looks up old's own set
  // again and so adds a reference to it.
  const SchemaEntry* expand(const SchemaEntry* old, int n, const unsigned short* fids) {
    if (m_closed) throw std::runtime_error(RtText::SCHEMA_EXPAND_CLOSED);
    ++expansions;
    std::vector<unsigned short> v(old->fids, old->fids + old->num_fids);
    if (n > 0) v.insert(v.end(), fids, fids + n);
    return get(normalise(v));
  }

  // Counted as an allocation so the allocation and deallocation counters stay comparable. No table
  // lookup is needed.
  const SchemaEntry* duplicate(const SchemaEntry* se) {
    ++allocations;
    ++se->m_ref_count;
    return se;
  }

  // A zero count is logged and ignored. Reaching zero only marks the entry unreferenced. After
  // close(), the release that leaves every entry unreferenced triggers cleanup().
  void release(const SchemaEntry* se) {
    if (se->m_ref_count == 0) {
      VORN_LOG(VORN_LOG_ERROR, RtText::SCHEMA_REF_ASSERT);
      return;
    }
    ++deallocations;
    if (--se->m_ref_count == 0) ++unreferenced_items;
    if (m_closed && num_items == unreferenced_items) cleanup();
  }

  // Later allocate() and expand() calls throw. Entries still referenced survive until their last
  // release.
  void close() {
    m_closed = true;
    cleanup();
  }

  // link points at the pointer leading to the current entry. A zero-count entry is unlinked by
  // redirecting that pointer to its successor, with no separate previous node.
  void cleanup() {
    for (unsigned b = 0; b < kHashSize; ++b) {
      const SchemaEntry** link = &h_table[b];
      while (*link) {
        const SchemaEntry* e = *link;
        VORN_LOG(VORN_LOG_INFO, RtText::SCHEMA_CLEAN << b << *e);
        if (e->m_ref_count == 0) {
          *link = e->next;
          schema_memory -= entry_size(e->num_fids);
          delete e;
          --num_items;
          --unreferenced_items;
        } else {
          link = &e->next;
        }
      }
    }
  }

  std::ostream& print_stats(std::ostream& os) const {
    return os << "SchemaStats:\n"
              << "  NumSchemas = " << num_items << " Schema(Bytes) = " << schema_memory << "\n"
              << "  Allocs = " << allocations << " Expansions = " << expansions
              << " Deallocs = " << deallocations << "\n"
              << "  Unreferenced = " << unreferenced_items
              << " Rereferenced = " << rereferenced_items << "\n";
  }

  std::ostream& print(std::ostream& os) const {
    print_stats(os);
    for (unsigned b = 0; b < kHashSize; ++b)
      for (const SchemaEntry* e = h_table[b]; e; e = e->next) os << "  bkt: " << b << " " << *e;
    return os;
  }

  bool is_closed() const { return m_closed; }
  unsigned size() const { return num_items; }

 private:
  // A power of two, so h & (kHashSize - 1) selects the bucket from the low 11 bits.
  static constexpr unsigned kHashSize = 2048;

  // Approximate footprint: the struct plus 2 bytes per id.
  static unsigned entry_size(unsigned n) {
    return static_cast<unsigned>(sizeof(SchemaEntry) + 2 * n);
  }

  // Sorts and drops repeats. Beyond MAX_FIDS it logs the count and keeps only the smallest ids.
  static std::vector<unsigned short>& normalise(std::vector<unsigned short>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    if (v.size() > SchemaEntry::MAX_FIDS) {
      VORN_LOG(VORN_LOG_ERROR, RtText::SCHEMA_CAP1 << v.size() << RtText::SCHEMA_CAP2);
      v.resize(SchemaEntry::MAX_FIDS);
    }
    return v;
  }

  // Hashes the raw bytes of the normalised ids. A match needs an equal hash, count and bytes, and
  // the bytes == 0 test covers the empty set. A hit on an entry with count 0 revives it. A miss
  // creates an entry with the next id, counting from 1, at the head of its bucket.
  const SchemaEntry* get(const std::vector<unsigned short>& v) {
    const size_t bytes = v.size() * sizeof(unsigned short);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(v.data());
    const unsigned h = static_cast<unsigned>(hash_binary(b, b + bytes));
    const unsigned bucket = h & (kHashSize - 1);
    for (const SchemaEntry* e = h_table[bucket]; e; e = e->next) {
      if (e->hash == h && e->num_fids == v.size() &&
          (bytes == 0 || std::memcmp(e->fids, b, bytes) == 0)) {
        if (e->m_ref_count++ == 0) {
          --unreferenced_items;
          ++rereferenced_items;
        }
        return e;
      }
    }
    SchemaEntry* e =
        new SchemaEntry(v.data(), static_cast<unsigned short>(v.size()), m_next_schema_id++, h);
    e->next = h_table[bucket];
    h_table[bucket] = e;
    ++num_items;
    schema_memory += entry_size(e->num_fids);
    return e;
  }

  unsigned num_items = 0;
  unsigned allocations = 0;
  unsigned deallocations = 0;
  unsigned unreferenced_items = 0;
  unsigned rereferenced_items = 0;
  unsigned schema_memory = 0;
  unsigned expansions = 0;
  unsigned m_next_schema_id = 1;
  bool m_closed = false;
  const SchemaEntry** h_table;
};

// Created on first use and deleted once it is closed and empty. A later call then creates a new,
// open database.
SchemaDBImpl* s_default_schema_db = nullptr;
pthread_mutex_t s_default_schema_mtx = PTHREAD_MUTEX_INITIALIZER;

// Scoped hold on the mutex that guards the shared database; every SchemaDB entry point takes it.
class SchemaLock {
 public:
  SchemaLock() { pthread_mutex_lock(&s_default_schema_mtx); }
  ~SchemaLock() { pthread_mutex_unlock(&s_default_schema_mtx); }
  SchemaLock(const SchemaLock&) = delete;
  SchemaLock& operator=(const SchemaLock&) = delete;
};

SchemaDBImpl& get_default_schema_db() {
  if (s_default_schema_db == nullptr) s_default_schema_db = new SchemaDBImpl;
  return *s_default_schema_db;
}

void destroy_if_closed_and_empty() {
  if (s_default_schema_db && s_default_schema_db->is_closed() && s_default_schema_db->size() == 0) {
    delete s_default_schema_db;
    s_default_schema_db = nullptr;
  }
}

}  // namespace

const SchemaEntry* SchemaDB::allocate(unsigned int nfids, const unsigned short* fids) {
  SchemaLock g;
  return get_default_schema_db().allocate(nfids, fids);
}

const SchemaEntry* SchemaDB::duplicate(const SchemaEntry* schema) {
  SchemaLock g;
  return get_default_schema_db().duplicate(schema);
}

const SchemaEntry* SchemaDB::expand(const SchemaEntry* old_schema, int nfids_to_add,
                                    const unsigned short* fids) {
  SchemaLock g;
  return get_default_schema_db().expand(old_schema, nfids_to_add, fids);
}

// A schema whose count is already 0 is ignored here without logging. Otherwise this release may
// free the whole database, if the database was closed and the release left it empty.
void SchemaDB::release(const SchemaEntry* se) {
  SchemaLock g;
  SchemaDBImpl& db = get_default_schema_db();
  if (se->m_ref_count == 0) return;
  db.release(se);
  destroy_if_closed_and_empty();
}

void SchemaDB::close() {
  SchemaLock g;
  get_default_schema_db().close();
  destroy_if_closed_and_empty();
}

std::ostream& SchemaDB::print(std::ostream& os) {
  SchemaLock g;
  return get_default_schema_db().print(os);
}

std::ostream& SchemaDB::print_stats(std::ostream& os) {
  SchemaLock g;
  return get_default_schema_db().print_stats(os);
}

}  // namespace vorn
