// A queue between two threads whose reader waits on an ordinary descriptor.
// A loopback TCP pair carries at most one wake-up byte: the writer sends it
// when the queue holds the message limit (default 100) or when the time
// limit (default 10 ms) has passed since the first message entered the empty
// queue, whichever comes first (a time limit of 0 or less is due at the push
// itself, which then writes the byte); the reader polls the read end and
// takes every waiting message at once with swap(). Workers and the recovery
// channel keep one as their data queue, the collector one per callback.
//
// Every queue is bounded (default 1,000,000 messages): a message pushed into
// a full queue is dropped and counted; the count is readable and logged when
// the reader next takes the queue. All queues share one timer thread, started
// with the first initialised queue and joined with the last.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <vorn/Logger.h>
#include <vorn/sys/networking.h>

namespace Quorvel {
namespace Datafeed {

namespace detail {

// The process-wide timer thread of the notify queues. Never destroyed, so a
// queue that outlives static destruction still finds it.
struct NotifyTimerThread {
  std::mutex lock;
  boost::asio::io_service service;
  std::thread thread;
  int queue_count = 0;
};
NotifyTimerThread& notify_timer_thread();
// Starts the thread that runs every queue's timers; `lock` held.
void start_notify_timer_thread(NotifyTimerThread& shared);

// Logging and limits live out of line so the template stays light.
void log_pipe_open_failed(int error);
void log_notify_failed(int fd, int error);
void log_drain_failed(int fd, int error);
void log_timer_error(const boost::system::error_code& ec);
void log_dropped(int fd, uint64_t dropped_now, uint64_t dropped_total, size_t capacity);

extern std::atomic<int> g_notify_time_limit_ms;
extern std::atomic<size_t> g_notify_message_limit;
extern std::atomic<size_t> g_notify_capacity;

}  // namespace detail

template <class T>
class NotifyQueue {
 public:
  static void set_notify_queue_message_limit(size_t limit) {
    detail::g_notify_message_limit = limit;
  }
  static size_t get_notify_queue_message_limit() { return detail::g_notify_message_limit; }
  static void set_notify_queue_time_limit_ms(int limit) { detail::g_notify_time_limit_ms = limit; }
  static int get_notify_queue_time_limit_ms() { return detail::g_notify_time_limit_ms; }
  // Most messages a queue holds; a push into a full queue drops its message.
  // 0 is taken as 1.
  static void set_notify_queue_capacity(size_t capacity) { detail::g_notify_capacity = capacity; }
  static size_t get_notify_queue_capacity() { return detail::g_notify_capacity; }

  NotifyQueue()
      : m_guard(std::make_shared<TimerGuard>()),
        m_timer(new boost::asio::steady_timer(detail::notify_timer_thread().service)) {
    m_guard->owner = this;
  }

  ~NotifyQueue() {
    {
      // Waits for an expiry being handled; later ones find no owner.
      std::lock_guard<std::mutex> guard(m_guard->lock);
      m_guard->owner = nullptr;
    }
    if (!m_initialized) return;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_timer->cancel();
      vorn::sys_close_socket(m_notify_socket);
      vorn::sys_close_socket(m_drain_socket);
      m_notify_socket = m_drain_socket = -1;
    }
    detail::NotifyTimerThread& shared = detail::notify_timer_thread();
    std::lock_guard<std::mutex> lock(shared.lock);
    if (--shared.queue_count == 0) {
      shared.service.stop();
      if (shared.thread.joinable()) shared.thread.join();
      shared.service.restart();
    }
  }

  NotifyQueue(const NotifyQueue&) = delete;
  NotifyQueue& operator=(const NotifyQueue&) = delete;

  // Opens the pair and joins the shared timer thread; once, before use.
  bool init() {
    if (!init_self()) return false;
    init_static();
    return true;
  }

  // Queues the item (or drops and counts it when the queue is full and the
  // item may be dropped). False only when a due wake-up could not be
  // written; it is retried later.
  bool push(T&& item, bool droppable = true) {
    std::lock_guard<std::mutex> lock(m_lock);
    const bool was_empty = m_queue.empty();
    if (!was_empty && droppable && m_queue.size() >= capacity()) {
      ++m_dropped;
      return true;
    }
    m_queue.push(std::move(item));
    if (was_empty) {
      // With no time limit the deadline is this very push: the reader is
      // woken from here rather than one timer-thread hop later. Only a
      // wake-up that could not be written falls back on the timer.
      if (detail::g_notify_time_limit_ms.load() <= 0 && !m_notified) {
        if (notify()) return true;
        reset_timer();
        return false;
      }
      reset_timer();
    }
    if (m_notified) return true;
    if (m_queue.size() >= detail::g_notify_message_limit.load()) return notify();
    return true;
  }

  // Hands every waiting message to `other` (in arrival order) and takes the
  // wake-up byte. False when the byte could not be read; the messages are
  // handed over in every case.
  bool swap(std::queue<T>& other) {
    uint64_t dropped_now = 0, dropped_total = 0;
    bool ok = true;
    int fd = -1;
    {
      std::queue<T> leftover;
      std::lock_guard<std::mutex> lock(m_lock);
      m_queue.swap(other);
      leftover.swap(m_queue);
      fd = m_drain_socket;
      if (m_notified) {
        char buffer[256] = {0};
        int n = 0;
        const int rc = vorn::sys_read(m_drain_socket, buffer, sizeof(buffer), &n);
        if (rc != 0) {
          detail::log_drain_failed(m_drain_socket, rc);
          ok = false;
        } else {
          m_notified = false;
        }
      }
      if (m_dropped != m_dropped_reported) {
        dropped_now = m_dropped - m_dropped_reported;
        dropped_total = m_dropped;
        m_dropped_reported = m_dropped;
      }
    }  // `leftover` (the caller's former contents) goes after the unlock.
    if (dropped_now != 0) detail::log_dropped(fd, dropped_now, dropped_total, capacity());
    return ok;
  }

  // Puts `front` (taken by swap and not all handed out) back ahead of what
  // arrived since, and makes the descriptor readable for it again.
  void put_back(std::queue<T>& front) {
    if (front.empty()) return;
    std::lock_guard<std::mutex> lock(m_lock);
    while (!m_queue.empty()) {
      front.push(std::move(m_queue.front()));
      m_queue.pop();
    }
    m_queue.swap(front);
    if (!m_notified && !notify()) reset_timer();
  }

  vorn::sys_socket_t get_fd() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_drain_socket;
  }

  // Messages dropped because the queue was full, since construction.
  uint64_t dropped() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dropped;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.size();
  }

 private:
  struct TimerGuard {
    std::mutex lock;
    NotifyQueue* owner = nullptr;
  };

  static size_t capacity() {
    const size_t c = detail::g_notify_capacity.load();
    return c == 0 ? 1 : c;
  }

  bool init_self() {
    std::lock_guard<std::mutex> lock(m_lock);
    const int rc = vorn::sys_tcp_pipe_open(&m_notify_socket, &m_drain_socket, false);
    if (rc != 0) {
      detail::log_pipe_open_failed(rc);
      m_notify_socket = m_drain_socket = -1;
      return false;
    }
    m_initialized = true;
    return true;
  }

  static void init_static() {
    detail::NotifyTimerThread& shared = detail::notify_timer_thread();
    std::lock_guard<std::mutex> lock(shared.lock);
    if (shared.queue_count++ == 0) detail::start_notify_timer_thread(shared);
  }

  // m_lock held.
  bool notify() {
    const char byte = 0;
    int written = 0;
    const int rc = vorn::sys_write(m_notify_socket, &byte, 1, &written);
    if (rc == 0) {
      m_notified = true;
      return true;
    }
    if (rc != vorn::SYS_ERROR_EWOULDBLOCK) detail::log_notify_failed(m_drain_socket, rc);
    return false;
  }

  // m_lock held.
  void reset_timer() {
    const int limit_ms = detail::g_notify_time_limit_ms.load();
    m_timer->expires_after(std::chrono::milliseconds(limit_ms > 0 ? limit_ms : 0));
    std::shared_ptr<TimerGuard> guard = m_guard;
    m_timer->async_wait([guard](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      std::lock_guard<std::mutex> owner_lock(guard->lock);
      if (guard->owner != nullptr) guard->owner->on_timer_expire(ec);
    });
  }

  // On the timer thread, with the guard held (so the queue is alive).
  void on_timer_expire(const boost::system::error_code& ec) {
    if (ec) {
      detail::log_timer_error(ec);
      return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_notified && !m_queue.empty()) notify();
  }

  bool m_initialized = false;
  bool m_notified = false;
  std::shared_ptr<TimerGuard> m_guard;
  std::unique_ptr<boost::asio::steady_timer> m_timer;
  vorn::sys_socket_t m_notify_socket = -1;
  vorn::sys_socket_t m_drain_socket = -1;
  std::mutex m_lock;
  std::queue<T> m_queue;
  uint64_t m_dropped = 0;
  uint64_t m_dropped_reported = 0;
};

}  // namespace Datafeed
}  // namespace Quorvel
