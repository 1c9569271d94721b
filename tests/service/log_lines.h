// Log records with their levels, for tests that must tell a warning from an
// error. Records reach the sink synchronously while no log file is open.
#pragma once

#include <vorn/Logger.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qrvqd_test {

class LogLines {
 public:
  typedef std::pair<vorn::LogLevel, std::string> Line;

  LogLines() : m_level(vorn::Logger::log_level(vorn::VORN_LOG_DEBUG)) {
    clear();
    m_previous = vorn::Logger::set_log_sink(&LogLines::sink);
  }
  ~LogLines() {
    vorn::Logger::set_log_sink(m_previous);
    vorn::Logger::log_level(m_level);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<Line> take() {
    std::lock_guard<std::mutex> g(mutex());
    std::vector<Line> out;
    out.swap(store());
    return out;
  }
  // The texts at `level` or above, forgotten afterwards; debug lines are
  // left out unless asked for.
  std::vector<std::string> texts(vorn::LogLevel at_least = vorn::VORN_LOG_INFO) {
    std::vector<std::string> out;
    for (const Line& l : take())
      if (l.first >= at_least) out.push_back(l.second);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex());
    store().clear();
  }

 private:
  static void sink(const vorn::Logger::Message* batch, size_t count) {
    std::lock_guard<std::mutex> g(mutex());
    for (size_t i = 0; i < count; ++i) store().emplace_back(batch[i].m_level, batch[i].m_msg);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& store() {
    static std::vector<Line> s;
    return s;
  }

  vorn::LogLevel m_level;
  vorn::Logger::LoggingFunction m_previous = nullptr;
};

}  // namespace qrvqd_test
