// RT records: vorn::RT_RecordInternal, the compact form of one record (key,
// a shared schema of its fids and one value slot per fid, in one block), and
// vorn::RT_Record, the handle applications hold. A handle is empty, cached
// (it refers to a record inside an RT_FidCache and holds that cache's lock
// while it lives), a private record, or a private message (a record known
// only by its key so far). Records carry no lock of their own.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Field.h>
#include <vorn/RT_Message.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>

namespace vorn {

class SchemaEntry;
class RT_FidCacheImpl;

class QRVQD_API RT_RecordInternal {
 public:
  explicit RT_RecordInternal(const RT_Message& fmsg);
  RT_RecordInternal(const RT_RecordInternal& other);
  RT_RecordInternal& operator=(const RT_RecordInternal& other);
  ~RT_RecordInternal();
  void swap(RT_RecordInternal& other);

  bool expand(const RT_Message& fmsg);
  rt_errno apply(const RT_Message& fmsg, bool do_expand);
  void to_message(RT_Message* msg) const;
  rt_errno set(int fid, const char* value, int value_size);
  int check_and_set(int fid, const char* value, int value_size);
  const char* get(int fid, int* value_size) const;
  const char* get_by_idx(int idx, int* fid, int* val_size) const;
  const char* get_key(int* key_sz) const {
    if (key_sz) *key_sz = key_size;
    return reinterpret_cast<const char*>(data);
  }
  bool exists(int fid) const;
  unsigned int num_fids() const;
  bool is_stale() const { return stale_descr != nullptr; }
  const char* get_stale_reason(int* size) const;
  void set_stale(bool is_stale, const char* stale_reason, int size);
  bool is_permissioned() const { return permissions != nullptr; }
  const char* get_permissions(int* size) const;
  void set_permissions(const char* perms, int size);
  unsigned int bytes_used() const;
  unsigned int bytes_allocated() const;

  // Process-wide counters, shared by every record; the record caches print
  // and clear them.
  static std::atomic<unsigned int> num_schema_expansions;
  static std::atomic<unsigned int> num_field_expansions;
  static std::atomic<unsigned int> num_capacity_expansions;
  static std::atomic<unsigned int> size_field_expansions;
  static std::atomic<unsigned int> size_capacity_expansions;
  static std::atomic<unsigned int> num_copy_constructions;

  RT_RecordInternal* next;
  RT_RecordInternal* prev;
  const SchemaEntry* schema;
  unsigned int cap;
  unsigned int used;
  unsigned int hash;
  unsigned int num_apply_upds;
  unsigned short key_size;
  unsigned short flags;
  unsigned short* offsets;
  unsigned char* data;
  char* stale_descr;
  char* permissions;

 private:
  void grow_slot_(int i, unsigned int n);
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& r);

class QRVQD_API RT_Record {
 public:
  class QRVQD_API const_iterator {
   public:
    const_iterator(const RT_Record* r, int i) : rec(r), idx(i) { fetch(); }
    const RT_FidField& operator*() const { return field; }
    const RT_FidField* operator->() const { return &field; }
    const_iterator& operator++() {
      ++idx;
      fetch();
      return *this;
    }
    bool operator==(const const_iterator& o) const { return idx == o.idx; }
    bool operator!=(const const_iterator& o) const { return idx != o.idx; }

   private:
    void fetch() { field = idx < rec->count() ? rec->get_by_idx(idx) : RT_FidField(); }
    const RT_Record* rec;
    RT_FidField field;
    int idx;
  };

  RT_Record();
  RT_Record(RT_FidCacheImpl* cache, RT_RecordInternal* rec);
  explicit RT_Record(const RT_Message& apply_msg);
  RT_Record(const RT_Record& other);
  RT_Record& operator=(const RT_Record& other);
  ~RT_Record();

  void clear();
  bool reset(const char* key, int key_sz);
  bool empty() const;

  const char* get_key(int* key_size) const;
  RT_Field get_key() const;
  const char* get(int fid, int* value_size) const;
  RT_Field get(int fid) const;
  const char* get_by_idx(int idx, int* fid, int* val_size) const;
  RT_FidField get_by_idx(int idx) const;
  int count() const;
  bool exists(int fid) const;
  bool is_stale() const;
  bool is_permissioned() const;
  const char* get_stale_reason(int* value_size) const;
  RT_Field get_stale_reason() const;
  const char* get_permissions(int* value_size) const;
  RT_Field get_permissions() const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count()); }

  // On a private message a field the message refuses is reported as the
  // message's error.
  rt_errno set(int fid, const char* value, int value_size);
  rt_errno set(int fid, const RT_Field& f) { return set(fid, f.ptr, f.size); }
  rt_errno set(const RT_FidField& f) { return set(f.fid, f.data.ptr, f.data.size); }
  int check_and_set(int fid, const char* value, int value_size);
  int check_and_set(int fid, const RT_Field& f) { return check_and_set(fid, f.ptr, f.size); }
  void set_stale(bool is_stale, const char* stale_rsn, int rsn_sz);
  rt_errno apply(const RT_Message& apply_msg, bool expand_record);

 private:
  void release_();

  RT_FidCacheImpl* cache;
  RT_RecordInternal* rec;
  RT_Message* msg;
};

}  // namespace vorn
