// vorn::RT_FidCache: a named, thread-safe hash table of compact RT records
// keyed by record key. apply updates (or inserts) the record of a message's
// key; find returns a handle that keeps the cache locked while it lives, so
// the thread holding one must not call the same cache again until the handle
// is gone. Each cache reports to the statistics manager under its name; its
// report reads the cache's figures under the cache lock, so a thread holding
// a handle must not call the statistics manager either.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>
#include <vorn/RT_Record.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace vorn {

class RT_FidCacheImpl;

class QRVQD_API RT_FidCache {
 public:
  // max_items sizes the table; record_limit, when not 0, is the most records
  // the cache takes in (inserting beyond it gives RT_E_LIMIT).
  RT_FidCache(const char* name, unsigned int max_items, unsigned int record_limit = 0);
  ~RT_FidCache();
  RT_FidCache(const RT_FidCache&) = delete;
  RT_FidCache& operator=(const RT_FidCache&) = delete;

  rt_errno apply(const RT_Message& m, bool do_insert, bool do_expand);
  std::unique_ptr<RT_Record> find(const char* key, int key_size);
  std::unique_ptr<RT_Record> find(const std::string& key) {
    return find(key.data(), static_cast<int>(key.size()));
  }
  rt_errno erase(const char* key, int key_size);
  rt_errno erase(const std::string& key) { return erase(key.data(), static_cast<int>(key.size())); }
  // A record already under new_key is replaced by the moved one.
  rt_errno rename(const char* key, int key_size, const char* new_key, int new_size);
  rt_errno rename(const std::string& key, const std::string& new_key) {
    return rename(key.data(), static_cast<int>(key.size()), new_key.data(),
                  static_cast<int>(new_key.size()));
  }
  void to_message(const char* key, int key_size, RT_Message* msg) const;
  void to_message(const std::string& key, RT_Message* msg) const {
    to_message(key.data(), static_cast<int>(key.size()), msg);
  }
  unsigned int size() const;
  unsigned int capacity() const;

  friend QRVQD_API std::ostream& operator<<(std::ostream& os, const RT_FidCache& c);

 private:
  RT_FidCacheImpl* impl;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const RT_FidCache& c);

}  // namespace vorn
