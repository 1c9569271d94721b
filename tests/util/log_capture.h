// Test helper: while alive, routes every log record of DEBUG level and above
// into a list instead of the logger's sink, then restores level and sink.
#pragma once

#include <vorn/Logger.h>

#include <string>
#include <vector>

namespace utiltest {

class LogCapture {
 public:
  LogCapture()
      : m_level(vorn::Logger::log_level(vorn::VORN_LOG_DEBUG)),
        m_sink(vorn::Logger::set_log_sink(&LogCapture::sink)) {
    lines().clear();
  }
  ~LogCapture() {
    vorn::Logger::set_log_sink(m_sink);
    vorn::Logger::log_level(m_level);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts logged so far.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> s_lines;
    return s_lines;
  }

 private:
  static void sink(const vorn::Logger::Message* batch, size_t count) {
    for (size_t i = 0; i < count; ++i) lines().push_back(batch[i].m_msg);
  }

  vorn::LogLevel m_level;
  vorn::Logger::LoggingFunction m_sink;
};

}  // namespace utiltest
