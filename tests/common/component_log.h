// The library's log records while a ComponentLog is alive, for suites that
// watch components log from their own threads: every record of DEBUG level
// and above is kept with its level, and a test can wait for a line to come.
// The previous sink and level come back afterwards.
#pragma once

#include <vorn/Logger.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qrvqd_test {

class ComponentLog {
 public:
  ComponentLog()
      : m_level(vorn::Logger::log_level(vorn::VORN_LOG_DEBUG)),
        m_sink(vorn::Logger::set_log_sink(&ComponentLog::sink)) {
    clear();
  }
  ~ComponentLog() {
    vorn::Logger::set_log_sink(m_sink);
    vorn::Logger::log_level(m_level);
  }
  ComponentLog(const ComponentLog&) = delete;
  ComponentLog& operator=(const ComponentLog&) = delete;

  static std::vector<std::string> lines() { return at_least(vorn::VORN_LOG_ALL); }
  // The texts of the records of `level` and above.
  static std::vector<std::string> at_least(vorn::LogLevel level) {
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::string> out;
    for (const auto& record : store())
      if (record.first >= level) out.push_back(record.second);
    return out;
  }
  static bool contains(const std::string& needle) {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  // Records may be written by the logger's writer thread a little later;
  // much later on a loaded machine, under a sanitizer: the deadline only
  // ends a wait that failed.
  static bool wait_for(const std::string& needle, int seconds = 60) {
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
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    store().clear();
  }

 private:
  // Never destroyed: the logger's writer thread may still hand a batch to
  // the sink while the process ends and destroys its statics.
  static std::mutex& mutex() {
    static std::mutex* s_mutex = new std::mutex;
    return *s_mutex;
  }
  static std::vector<std::pair<vorn::LogLevel, std::string>>& store() {
    static auto* s_records = new std::vector<std::pair<vorn::LogLevel, std::string>>;
    return *s_records;
  }
  static void sink(const vorn::Logger::Message* batch, size_t count) {
    std::lock_guard<std::mutex> lock(mutex());
    for (size_t i = 0; i < count; ++i) store().emplace_back(batch[i].m_level, batch[i].m_msg);
  }

  vorn::LogLevel m_level;
  vorn::Logger::LoggingFunction m_sink;
};

// Where `line` holds its first byte that is not printable ASCII (a raw line
// break, an escape, DEL, a byte of UTF-8), or npos: what a log line showing
// a peer's bytes escaped must not hold.
inline size_t raw_byte_at(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c >= 0x7F) return i;
  }
  return std::string::npos;
}

}  // namespace qrvqd_test
