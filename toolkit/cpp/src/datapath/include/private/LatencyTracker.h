// How late messages are at five stages of the data path. Each stage keeps,
// per bucket interval, its largest latency on two clocks: now minus the
// server's time stamp (real) and now minus the library's receive time
// (library). At the end of every bucket one INFO line lists the maxima and a
// new bucket starts. Reporting is lock-free and costs one clock read; the
// bucket timer runs on the consumer's timer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "private/TimerManager.h"

namespace Quorvel {
namespace Datafeed {

class LatencyTracker {
 public:
  typedef std::shared_ptr<LatencyTracker> ptr;

  enum Source {
    SUBSCRIBER = 0,
    WORKER = 1,
    CALLBACK_QUEUE = 2,
    DISPATCH = 3,
    CALLBACK_TIME = 4,
    COUNT = 5
  };
  static const std::map<Source, std::string> SOURCE_NAMES;

  LatencyTracker(std::chrono::seconds bucket_interval, TimerManager::ptr timer_manager);
  // Waits for a bucket handler in progress; none runs afterwards.
  ~LatencyTracker();

  LatencyTracker(const LatencyTracker&) = delete;
  LatencyTracker& operator=(const LatencyTracker&) = delete;

  // Any thread, every message; nothing while disabled. A stamp of 0 means
  // "not known" and is left out.
  void process_latency(Source source, uint64_t msg_genesis, uint64_t toolkit_genesis) {
    if (!m_enabled.load()) return;
    const uint64_t now = now_ns();
    update_latency(now, msg_genesis, m_real_latencies[source]);
    update_latency(now, toolkit_genesis, m_toolkit_latencies[source]);
  }
  static void update_latency(uint64_t now, uint64_t genesis, std::atomic<uint64_t>& high) {
    if (genesis == 0 || now <= genesis) return;
    const uint64_t latency = (now - genesis) / 1000000;
    uint64_t seen = high.load();
    while (latency > seen && !high.compare_exchange_weak(seen, latency)) {
    }
  }

  // Starts a bucket at once (a bucket in progress ends without a line). An
  // interval below one second is taken as one second, so the timer thread
  // never spins re-arming an expired timer.
  void enable(std::chrono::seconds bucket_interval);
  // No line is written after this returns, not even for a bucket whose
  // timer has already expired.
  void disable();
  bool enabled() const { return m_enabled.load(); }

  void set_bucket_interval(std::chrono::seconds bucket_inteval);
  std::chrono::seconds get_bucket_interval();

  static std::string to_string(Source source);

  void reset();
  void print();
  // The line print() writes.
  std::string format_line() const;

  uint64_t real_max(Source source) const { return m_real_latencies[source].load(); }
  uint64_t toolkit_max(Source source) const { return m_toolkit_latencies[source].load(); }

  static uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }

 private:
  void arm_locked();  // m_lock held
  void on_bucket_end(uint64_t generation);

  // Lets a bucket handler that is already on its way find out that the
  // tracker is gone instead of touching it.
  struct Guard {
    std::mutex lock;
    LatencyTracker* owner;
  };

  std::shared_ptr<Guard> m_guard;
  TimerManager::ptr m_timer_manager;  // keeps the timer's service alive
  std::mutex m_lock;
  TimerManager::TimerPtr m_timer;
  std::chrono::seconds m_bucket_interval;
  std::atomic<uint64_t> m_real_latencies[COUNT];
  std::atomic<uint64_t> m_toolkit_latencies[COUNT];
  std::atomic<bool> m_enabled;
  // Bumped by enable and disable: a handler armed for an older generation
  // (already expired when it was cancelled) writes nothing.
  uint64_t m_generation = 0;
};

}  // namespace Datafeed
}  // namespace Quorvel
