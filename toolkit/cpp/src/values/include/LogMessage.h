// One log record as the application's logging callback receives it: source
// file and line, text, thread id, time and level.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <vorn/Export.h>

namespace Quorvel {
namespace Datafeed {

class LogMessageImpl;

class QRVQD_API LogMessage {
 public:
  // The same numbers as the framework's log levels.
  enum LogLevel {
    LOG_ALL = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARN = 3,
    LOG_ERROR = 4,
    LOG_PANIC = 5,
    LOG_NONE = 6
  };

  LogMessage();
  LogMessage(const LogMessage& other);
  LogMessage& operator=(const LogMessage& other);
  ~LogMessage();

  const std::string& get_filename() const;
  const std::string& get_text() const;
  uint64_t get_thread_id() const;
  time_t get_time() const;
  LogLevel get_level() const;
  int get_line_number() const;
  unsigned int get_microseconds() const;

 private:
  friend class LogMessageImpl;
  LogMessageImpl* m_impl;
};

}  // namespace Datafeed
}  // namespace Quorvel
