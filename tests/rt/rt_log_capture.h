// Log capture for the RT tests: every record of the process-wide logger goes
// into a list while a LogCapture lives. No log file is opened, so records
// reach the sink on the logging thread, before the statement returns.
#pragma once

#include <vorn/Logger.h>

#include "rt/rt_log_limits.h"

#include <mutex>
#include <string>
#include <vector>

namespace rttest {

struct CapturedLines {
  std::mutex mu;
  std::vector<std::pair<vorn::LogLevel, std::string>> lines;
};

inline CapturedLines& captured() {
  static CapturedLines c;
  return c;
}

inline void capture_sink(const vorn::Logger::Message* batch, size_t count) {
  std::lock_guard<std::mutex> lk(captured().mu);
  for (size_t i = 0; i < count; ++i)
    captured().lines.emplace_back(batch[i].m_level, batch[i].m_msg);
}

class LogCapture {
 public:
  LogCapture() {
    clear();
    // The process-wide limits of lines about malformed values start afresh
    // for every capture: a test counts the lines of its own input.
    vorn::rt_log::request_format_log().reset();
    vorn::rt_log::message_format_log().reset();
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    m_old = vorn::Logger::set_log_sink(&capture_sink);
  }
  ~LogCapture() { vorn::Logger::set_log_sink(m_old); }

  static void clear() {
    std::lock_guard<std::mutex> lk(captured().mu);
    captured().lines.clear();
  }
  // Records at `level` whose text contains `needle`.
  static int count(vorn::LogLevel level, const std::string& needle) {
    std::lock_guard<std::mutex> lk(captured().mu);
    int n = 0;
    for (const auto& l : captured().lines)
      if (l.first == level && l.second.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Records of any level whose text contains `needle`.
  static int any(const std::string& needle) {
    std::lock_guard<std::mutex> lk(captured().mu);
    int n = 0;
    for (const auto& l : captured().lines)
      if (l.second.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Length of the longest record captured.
  static size_t longest() {
    std::lock_guard<std::mutex> lk(captured().mu);
    size_t n = 0;
    for (const auto& l : captured().lines) n = l.second.size() > n ? l.second.size() : n;
    return n;
  }
  static size_t total() {
    std::lock_guard<std::mutex> lk(captured().mu);
    return captured().lines.size();
  }

 private:
  vorn::Logger::LoggingFunction m_old;
};

inline std::string hex(const void* p, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}
inline std::string hex(const std::string& s) { return hex(s.data(), s.size()); }

}  // namespace rttest
