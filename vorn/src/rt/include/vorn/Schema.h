// Shared fid-list schemas of compact RT records and the framework's byte
// string hash. A schema is an immutable, ascending list of at most 255 fids
// with a constant-time fid index, shared by every record that has exactly
// that fid set and counted by reference. The process-wide database behind the
// static facade SchemaDB serialises every call with one mutex; a schema's
// fids and index never change, so holders read them without a lock.
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <iosfwd>

namespace vorn {

QRVQD_API size_t hash_binary_partial(const void* begin, const void* end, size_t h);
QRVQD_API size_t hash_binary_complete(size_t h);
// One-at-a-time hash in a 64-bit state; callers keep the low 32 bits.
QRVQD_API size_t hash_binary(const void* begin, const void* end);

class QRVQD_API SchemaEntry {
 public:
  enum { HASH_SIZE = 2048, HASH_MASK = 2047, NO_POS = 255, MAX_FIDS = 255 };

  SchemaEntry(const unsigned short* sorted_fids, unsigned short n, unsigned int id, unsigned int h);
  ~SchemaEntry();
  SchemaEntry(const SchemaEntry&) = delete;
  SchemaEntry& operator=(const SchemaEntry&) = delete;

  int find(unsigned fid) const {
    const unsigned p = hash_idx[fid & HASH_MASK];
    if (p == NO_POS) return -1;
    if (fids[p] == fid) return static_cast<int>(p);
    for (unsigned i = 0; i < num_fids; ++i)
      if (fids[i] == fid) return static_cast<int>(i);
    return -1;
  }
  unsigned int schema_id() const { return m_schema_id; }
  unsigned int ref_count() const { return m_ref_count; }

  unsigned short* fids;
  unsigned short num_fids;
  unsigned int m_schema_id;
  mutable unsigned int m_ref_count;
  unsigned int hash;
  unsigned char hash_idx[HASH_SIZE];
  mutable const SchemaEntry* next;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const SchemaEntry& e);

class QRVQD_API SchemaDB {
 public:
  // Fids in any order, repeats allowed; the caller holds one reference.
  static const SchemaEntry* allocate(unsigned int nfids, const unsigned short* fids);
  static const SchemaEntry* duplicate(const SchemaEntry* schema);
  // The union of old_schema's fids and the given ones; old_schema keeps its
  // reference.
  static const SchemaEntry* expand(const SchemaEntry* old_schema, int nfids_to_add,
                                   const unsigned short* fids);
  static void release(const SchemaEntry* se);
  static void close();
  static std::ostream& print(std::ostream& os);
  static std::ostream& print_stats(std::ostream& os);
};

}  // namespace vorn
