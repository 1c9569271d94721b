// The record cache's implementation, shared by the cache and the record
// handle (which relinks, relooks-up and unlocks through it).
#pragma once

#include <vorn/RT_Message.h>
#include <vorn/RT_Record.h>
#include <vorn/StatsManager.h>

#include <pthread.h>

#include <atomic>

#include <string>

namespace vorn {

// One of the cache's figures: changed only under the cache lock, read
// without it by the statistics report, which runs under the statistics
// lock and so must never wait for the cache lock (a thread holding a cached
// handle may be waiting for the statistics lock).
class CacheFigure {
 public:
  unsigned get() const { return m_v.load(std::memory_order_relaxed); }
  operator unsigned() const { return get(); }
  CacheFigure& operator=(unsigned v) {
    m_v.store(v, std::memory_order_relaxed);
    return *this;
  }
  CacheFigure& operator+=(unsigned d) { return *this = get() + d; }
  CacheFigure& operator-=(unsigned d) { return *this = get() - d; }
  CacheFigure& operator++() { return *this += 1; }
  CacheFigure& operator--() { return *this -= 1; }

 private:
  std::atomic<unsigned> m_v{0};
};

// Registers its statistics hooks only once it is fully built, and leaves the
// registry first when destroyed, so a report on another thread never meets a
// half-made cache.
class RT_FidCacheImpl {
 public:
  RT_FidCacheImpl(const char* name, unsigned int max_items, unsigned int record_limit);
  ~RT_FidCacheImpl();
  RT_FidCacheImpl(const RT_FidCacheImpl&) = delete;
  RT_FidCacheImpl& operator=(const RT_FidCacheImpl&) = delete;

  void on_print_stats(std::ostream& os, sys_time_t ctime, int delta);
  void on_clear_stats(sys_time_t ctime);

  void lock() { pthread_mutex_lock(&mtx); }
  void unlock() { pthread_mutex_unlock(&mtx); }

  // All of these run with the lock held.
  RT_RecordInternal* find(const unsigned char* key, int key_size) const;
  void link(RT_RecordInternal* rec);
  void unlink(RT_RecordInternal* rec);
  rt_errno apply(const RT_Message& m, bool do_insert, bool do_expand);
  rt_errno erase(const unsigned char* key, int key_size);
  rt_errno rename(const unsigned char* key, int key_size, const unsigned char* new_key,
                  int new_size);
  void to_message(const unsigned char* key, int key_size, RT_Message* msg) const;
  void print_records(std::ostream& os) const;

  RT_RecordInternal** h_table;
  std::string cache_name;
  unsigned int max_items;
  unsigned int hash_size;
  unsigned int hash_mask;
  CacheFigure num_items;
  CacheFigure mem_allocated;
  CacheFigure mem_used;
  // Most records the cache takes in; 0 means no bound.
  unsigned int record_limit;
  pthread_mutex_t mtx;
  StatsManager::StatCB<RT_FidCacheImpl> stats_cb;
};

}  // namespace vorn
