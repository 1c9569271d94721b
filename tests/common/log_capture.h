// Collects the texts of the log records made while a LogCapture is alive;
// the previous sink (and the level, when one is given) come back afterwards.
// Records reach the sink synchronously as long as no log file (and so no
// writer thread) is open; the list is locked for sinks on other threads.
#pragma once

#include <vorn/Logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace qrvqd_test {

class LogCapture {
 public:
  LogCapture() { start(); }
  // Also lets records from `at_least` up through for the capture's life.
  explicit LogCapture(vorn::LogLevel at_least)
      : m_restore_level(true), m_level(vorn::Logger::log_level(at_least)) {
    start();
  }
  ~LogCapture() {
    vorn::Logger::set_log_sink(m_previous);
    if (m_restore_level) vorn::Logger::log_level(m_level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts logged so far.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mutex());
    return texts();
  }
  // The texts logged so far, forgotten by the capture.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mutex());
    std::vector<std::string> out;
    out.swap(texts());
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex());
    texts().clear();
  }
  // True when some record contains `text`.
  bool contains(const std::string& text) const { return count_containing(text) > 0; }
  size_t count_containing(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex());
    size_t n = 0;
    for (const std::string& line : texts()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  void start() {
    clear();
    m_previous = vorn::Logger::set_log_sink(&LogCapture::sink);
  }
  static void sink(const vorn::Logger::Message* batch, size_t count) {
    std::lock_guard<std::mutex> g(mutex());
    for (size_t i = 0; i < count; ++i) texts().push_back(batch[i].m_msg);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }

  bool m_restore_level = false;
  vorn::LogLevel m_level = vorn::VORN_LOG_DEBUG;
  vorn::Logger::LoggingFunction m_previous = nullptr;
};

}  // namespace qrvqd_test
