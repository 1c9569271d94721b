// Unbounded queue with a blocking, time-limited take. The consumer has two:
// commands for the command thread and events for the event thread; each has
// exactly one thread taking from it, so short queues served at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace Quorvel {
namespace Datafeed {

template <class T>
class BlockingQueue {
 public:
  BlockingQueue() = default;
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  void enqueue(T item) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.push_back(std::move(item));
    m_cv.notify_one();
  }

  // Waits while the queue is empty; a wait that reaches its deadline ends the
  // call with false even if an item arrived just then (the next call takes
  // it). An early wake-up that finds nothing starts a new full wait.
  bool dequeue(std::chrono::milliseconds timeout, T& item) {
    std::unique_lock<std::mutex> lock(m_lock);
    while (m_queue.empty()) {
      const auto deadline = std::chrono::system_clock::now() + timeout;
      if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
    item = std::move(m_queue.front());
    m_queue.erase(m_queue.begin());
    return true;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.size();
  }

  // Drops every queued item (used when the consumer shuts down).
  void clear() {
    std::vector<T> dropped;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      dropped.swap(m_queue);
    }
  }

 private:
  std::vector<T> m_queue;
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
};

}  // namespace Datafeed
}  // namespace Quorvel
