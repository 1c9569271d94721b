// Shared helpers of the consumer tests: an event recorder usable as the
// consumer's event callback, a log capture that can wait for a line, and a
// scratch working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vorn/Logger.h>

#include "component_log.h"
#include "temp_dir.h"

#include "Event.h"
#include "QDConsumer.h"

namespace consumertest {

using Quorvel::Datafeed::Error;
using Quorvel::Datafeed::Event;

// How long a wait for what must come gives it by default: what comes in
// milliseconds on an idle machine may take many seconds on a loaded one under
// a sanitizer, and the deadline only ends a wait that failed.
constexpr int kWaitSeconds = 60;
// The same for a call of a test's set-up (the consumer's command time-out),
// a request of its password login, and an answer to a heartbeat: a test that
// checks one of them sets a short one where it checks it.
constexpr unsigned kCallTimeoutSec = 60;

// Keeps a copy of every event delivered to it; the consumer's event thread
// calls `callback` with the recorder as closure.
class EventRecorder {
 public:
  static void callback(const Event& event, void* closure) {
    auto* self = static_cast<EventRecorder*>(closure);
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> lock(self->m_lock);
      self->m_events.push_back(event);
      self->m_threads.push_back(std::this_thread::get_id());
      hook = self->m_hook;
    }
    self->m_cv.notify_all();
    if (hook) hook(event);
  }

  void set_hook(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hook = std::move(hook);
  }

  // Waits up to `seconds` for an event of `type` (the n-th one, from 0).
  bool wait_for(Event::EventType type, Event* out = nullptr, size_t nth = 0,
                int seconds = kWaitSeconds) {
    std::unique_lock<std::mutex> lock(m_lock);
    const bool found = m_cv.wait_for(lock, std::chrono::seconds(seconds),
                                     [&] { return count_locked(type) > nth; });
    if (found && out != nullptr) {
      size_t seen = 0;
      for (const Event& e : m_events)
        if (e.type() == type && seen++ == nth) *out = e;
    }
    return found;
  }

  size_t count(Event::EventType type) {
    std::lock_guard<std::mutex> lock(m_lock);
    return count_locked(type);
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }

  // Forgets the events seen so far (a test that starts over).
  void clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.clear();
    m_threads.clear();
  }

  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_threads;
  }

 private:
  size_t count_locked(Event::EventType type) const {
    return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(),
                                             [&](const Event& e) { return e.type() == type; }));
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Event> m_events;
  std::vector<std::thread::id> m_threads;
  std::function<void(const Event&)> m_hook;
};

using LogCapture = qrvqd_test::ComponentLog;

// A fresh directory made the working directory for the test's lifetime.
class ScratchCwd {
 public:
  ScratchCwd() : m_dir("qrvqd_consumer"), m_path(m_dir.path().string()) {
    char buf[4096];
    m_old = getcwd(buf, sizeof(buf)) != nullptr ? buf : "/";
    if (chdir(m_path.c_str()) != 0) ADD_FAILURE() << "chdir";
  }
  ~ScratchCwd() {
    if (chdir(m_old.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }
  const std::string& path() const { return m_path; }

 private:
  qrvqd_test::TempDir m_dir;
  std::string m_path;
  std::string m_old;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace consumertest
