// The framework's mutex object and its variant with a condition variable.
// Streaming HTTP bodies, the pooled client facade and the schedulers wait on
// a ConditionLock owned by the object that starts the hand-over.
#pragma once

#include <vorn/sys/condition.h>
#include <vorn/sys/mutex.h>

#include <pthread.h>

namespace vorn {

class Lock {
 public:
  explicit Lock(bool recursive = false) : m_lock_p(&m_lock) {
    sys_mutex_init(&m_lock, recursive ? 1 : 0);
  }
  // Operates on another mutex, which stays owned by its creator.
  explicit Lock(sys_mutex_t* other) : m_lock_p(other) {}
  ~Lock() {
    if (m_lock_p == &m_lock) pthread_mutex_destroy(&m_lock);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() { pthread_mutex_lock(m_lock_p); }
  void unlock() { pthread_mutex_unlock(m_lock_p); }

  sys_mutex_t m_lock;
  sys_mutex_t* m_lock_p;
};

class ConditionLock : public Lock {
 public:
  explicit ConditionLock(bool recursive = false) : Lock(recursive) {
    pthread_cond_init(&m_cv, nullptr);
  }
  ~ConditionLock() { pthread_cond_destroy(&m_cv); }

  // The caller holds the lock.
  void wait() { pthread_cond_wait(&m_cv, m_lock_p); }
  // 0 when woken, 110 when the time ran out.
  int timedwait(unsigned timeout_ms) { return sys_cond_timedwait(&m_cv, m_lock_p, timeout_ms); }
  void signal() { pthread_cond_signal(&m_cv); }
  void broadcast() { pthread_cond_broadcast(&m_cv); }

  sys_cond_t m_cv;
};

// Holds a Lock for the life of a scope.
class ScopedLock {
 public:
  explicit ScopedLock(Lock& l) : m_l(l) { m_l.lock(); }
  ~ScopedLock() { m_l.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock& m_l;
};

}  // namespace vorn
