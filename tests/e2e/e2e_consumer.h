// A consumer driven through its public interface for the end-to-end suite:
// events recorded, the library's log lines kept (through the public logging
// callback), and market data dispatched on a thread of the test's own into
// per-topic lists of the live stream's sequence numbers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_Message.h>
#include <rapidjson/document.h>

#include "Event.h"
#include "LogMessage.h"
#include "QDConsumer.h"
#include "feed_simulator_process.h"

namespace e2e {

using Quorvel::Datafeed::Error;
using Quorvel::Datafeed::Event;
using Quorvel::Datafeed::LogMessage;
using Quorvel::Datafeed::QDConsumer;

// The heartbeat time-out of a test that does not look at heartbeats. By
// default a heartbeat unanswered for 2 s resets the connection, and on a
// loaded machine under a sanitizer an answer can take longer: the reset
// would cost the test what was on its way meanwhile (a subscription, a
// file).
constexpr unsigned kPatientHeartbeatSec = 60;

inline ::testing::AssertionResult ok(const Error& error) {
  if (error == Error::NoError) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error " << error.code() << ": " << error.description();
}

template <typename Pred>
bool wait_until(Pred pred, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every log line of the process while alive (the logging callback is
// process-wide).
class LogLines {
 public:
  LogLines() {
    clear();
    QDConsumer::set_logging_callback(&LogLines::sink);
  }
  ~LogLines() { QDConsumer::set_logging_callback(nullptr); }
  static bool wait_for(const std::string& needle, int seconds) {
    return wait_until([&] { return contains(needle); }, seconds);
  }
  static bool contains(const std::string& needle) {
    std::lock_guard<std::mutex> guard(lock());
    for (const auto& line : lines())
      if (line.second.find(needle) != std::string::npos) return true;
    return false;
  }
  // A line of this level holding `needle`.
  static bool has(LogMessage::LogLevel level, const std::string& needle) {
    std::lock_guard<std::mutex> guard(lock());
    for (const auto& line : lines())
      if (line.first == level && line.second.find(needle) != std::string::npos) return true;
    return false;
  }
  static bool wait_for(LogMessage::LogLevel level, const std::string& needle, int seconds) {
    return wait_until([&] { return has(level, needle); }, seconds);
  }
  static std::string joined() {
    std::lock_guard<std::mutex> guard(lock());
    std::string out;
    for (const auto& line : lines()) out += line.second + "\n";
    return out;
  }
  static void clear() {
    std::lock_guard<std::mutex> guard(lock());
    lines().clear();
  }

 private:
  static void sink(const LogMessage* records, size_t count) {
    std::lock_guard<std::mutex> guard(lock());
    for (size_t i = 0; i < count; ++i)
      lines().emplace_back(records[i].get_level(), records[i].get_text());
  }
  static std::mutex& lock() {
    static std::mutex s_lock;
    return s_lock;
  }
  static std::vector<std::pair<LogMessage::LogLevel, std::string>>& lines() {
    static std::vector<std::pair<LogMessage::LogLevel, std::string>> s_lines;
    return s_lines;
  }
};

class Events {
 public:
  static void callback(const Event& event, void* closure) {
    auto* self = static_cast<Events*>(closure);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_events.push_back(event);
  }
  size_t count(Event::EventType type) {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<size_t>(std::count_if(m_events.begin(), m_events.end(),
                                             [&](const Event& e) { return e.type() == type; }));
  }
  std::vector<Event> of(Event::EventType type) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Event> out;
    for (const Event& e : m_events)
      if (e.type() == type) out.push_back(e);
    return out;
  }
  // Every event, of any type, in arrival order.
  std::vector<Event> all() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
  }
  bool wait_for(Event::EventType type, int seconds) {
    return wait_until([&] { return count(type) != 0; }, seconds);
  }

 private:
  std::mutex m_lock;
  std::vector<Event> m_events;
};

// One 64-bit field of every message per topic, in arrival order (by default
// the live stream's sequence number; a recovered range is told apart by its
// MSG_GENESIS); -1 for a message without it.
class Streams {
 public:
  explicit Streams(MD::FIELDS::FieldID field = MD::FIELDS::QRV_SEQ_NUM) : m_field(field) {}

  static void callback(const std::string& topic, MD::MD_Message& message, void* closure) {
    auto* self = static_cast<Streams*>(closure);
    int64_t seq = -1;
    if (!message.getInt64(self->m_field, seq)) seq = -1;
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_seqs[topic].push_back(seq);
  }
  size_t count(const std::string& topic) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_seqs.find(topic);
    return it == m_seqs.end() ? 0 : it->second.size();
  }
  std::vector<int64_t> seqs(const std::string& topic) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_seqs[topic];
  }

 private:
  const MD::FIELDS::FieldID m_field;
  std::mutex m_lock;
  std::map<std::string, std::vector<int64_t>> m_seqs;
};

// Runs dispatch on a thread of its own until destroyed.
class Dispatcher {
 public:
  explicit Dispatcher(QDConsumer& consumer)
      : m_thread([this, &consumer] {
          while (m_running) consumer.dispatch(20);
        }) {}
  ~Dispatcher() {
    m_running = false;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};

// The last sequence number the simulator has published on each topic: a
// live update with a higher one was published after this call.
inline std::map<std::string, int64_t> published_so_far(testpeer::FeedSimulator& sim) {
  std::map<std::string, int64_t> seqs;
  rapidjson::Document stats;
  const std::string line = sim.output_of("stats");
  if (stats.Parse(line.c_str()).HasParseError() || !stats.IsObject() || !stats.HasMember("seqs"))
    return seqs;
  for (const auto& entry : stats["seqs"].GetObject())
    seqs[entry.name.GetString()] = entry.value.GetInt64();
  return seqs;
}

// The simulator's first counter is taken only with `force_counter`; later
// log-ins of the same directory go on from its counter file.
inline Error authenticate(QDConsumer& consumer, const testpeer::FeedSimulator& sim,
                          const std::string& otp_dir, bool force_counter = true) {
  return consumer.authenticate(sim.info("auth"), sim.info("user"), sim.info("serial"),
                               sim.info("key_id"), sim.info("key"), sim.info("counter"), otp_dir,
                               force_counter);
}

}  // namespace e2e
