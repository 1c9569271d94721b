// Count-down latch: waiters block until the count reaches zero. The consumer
// uses it for command completion and for its start-up hand-shakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SimpleLatch {
 public:
  explicit SimpleLatch(unsigned long count) : m_count(count) {}

  SimpleLatch(const SimpleLatch&) = delete;
  SimpleLatch& operator=(const SimpleLatch&) = delete;

  void wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_cv.wait(lock, [this] { return m_count == 0; });
  }

  // Each single wait lasts at most `timeout`; a wake-up that finds the count
  // still above zero starts a new wait of the full length.
  template <class Rep, class Period>
  std::cv_status wait_for(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    while (m_count != 0) {
      if (m_cv.wait_for(lock, timeout) == std::cv_status::timeout && m_count != 0)
        return std::cv_status::timeout;
    }
    return std::cv_status::no_timeout;
  }

  // Counting down an open latch changes nothing (the count never wraps).
  void signal() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_count == 0) return;
    if (--m_count == 0) m_cv.notify_all();
  }

  uint64_t count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
  }

 private:
  uint64_t m_count;
  std::condition_variable m_cv;
  std::mutex m_lock;
};
