// State behind a LogMessage, built from a framework log record by the logging
// glue that hands batches of records to the application's callback.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <vorn/Logger.h>

#include "LogMessage.h"

namespace Quorvel {
namespace Datafeed {

class LogMessageImpl {
 public:
  LogMessageImpl();
  explicit LogMessageImpl(const vorn::Logger::Message& record);

  // Framework levels 1..6 keep their number; anything else is LOG_ALL.
  static LogMessage::LogLevel convert_from_vorn(vorn::LogLevel level);
  // Replaces the target's state with one built from the record.
  static void copy_values(LogMessage& target, const vorn::Logger::Message& record);

  std::string m_file;
  std::string m_msg;
  uint64_t m_tid;
  time_t m_time;
  LogMessage::LogLevel m_level;
  int m_line;
  uint32_t m_time_us;
};

}  // namespace Datafeed
}  // namespace Quorvel
