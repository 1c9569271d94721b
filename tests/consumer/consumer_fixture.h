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

#include "Event.h"
#include "QDConsumer.h"

namespace consumertest {

using Quorvel::Datafeed::Error;
using Quorvel::Datafeed::Event;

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
  bool wait_for(Event::EventType type, Event* out = nullptr, size_t nth = 0, int seconds = 10) {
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

// While alive, every record of DEBUG level and above is kept.
class LogCapture {
 public:
  LogCapture()
      : m_level(vorn::Logger::log_level(vorn::VORN_LOG_DEBUG)),
        m_sink(vorn::Logger::set_log_sink(&LogCapture::sink)) {
    std::lock_guard<std::mutex> lock(mutex());
    store().clear();
  }
  ~LogCapture() {
    vorn::Logger::set_log_sink(m_sink);
    vorn::Logger::log_level(m_level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex());
    return store();
  }
  static bool contains(const std::string& needle) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  // Records may be written by the logger's writer thread a little later.
  static bool wait_for(const std::string& needle, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (contains(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return contains(needle);
  }
  static std::string joined() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex s_mutex;
    return s_mutex;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s_lines;
    return s_lines;
  }
  static void sink(const vorn::Logger::Message* batch, size_t count) {
    std::lock_guard<std::mutex> lock(mutex());
    for (size_t i = 0; i < count; ++i) store().push_back(batch[i].m_msg);
  }

  vorn::LogLevel m_level;
  vorn::Logger::LoggingFunction m_sink;
};

// A fresh directory made the working directory for the test's lifetime.
class ScratchCwd {
 public:
  ScratchCwd() {
    char tmpl[] = "/tmp/qrvqd_consumer_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    m_path = tmpl;
    char buf[4096];
    m_old = getcwd(buf, sizeof(buf)) != nullptr ? buf : "/";
    if (chdir(m_path.c_str()) != 0) ADD_FAILURE() << "chdir";
  }
  ~ScratchCwd() {
    if (chdir(m_old.c_str()) != 0) ADD_FAILURE() << "chdir back";
    const std::string cmd = "rm -rf '" + m_path + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_old;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace consumertest
