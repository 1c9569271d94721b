/*
 * Implements LogMessage as a value over a LogMessageImpl copied from a vorn logger record;
 * copy_values fills a message from a record, and each getter reads the impl or, when it is null, a
 * shared default impl.
 */
#include "LogMessage.h"

#include "private/LogMessageImpl.h"

namespace Quorvel {
namespace Datafeed {

LogMessageImpl::LogMessageImpl()
    : m_tid(0), m_time(0), m_level(LogMessage::LOG_ALL), m_line(0), m_time_us(0) {}

LogMessageImpl::LogMessageImpl(const vorn::Logger::Message& record)
    : m_file(record.m_file),
      m_msg(record.m_msg),
      m_tid(record.m_tid),
      m_time(record.m_time),
      m_level(convert_from_vorn(record.m_level)),
      m_line(record.m_line),
      m_time_us(record.m_time_us) {}

LogMessage::LogLevel LogMessageImpl::convert_from_vorn(vorn::LogLevel level) {
  const int value = static_cast<int>(level);
  // Levels 1 to 6 share their numbers with LogMessage::LogLevel and pass through unchanged;
  // anything else, such as 0 or 7, becomes LOG_ALL.
  if (value >= 1 && value <= 6) return static_cast<LogMessage::LogLevel>(value);
  return LogMessage::LOG_ALL;
}

void LogMessageImpl::copy_values(LogMessage& target, const vorn::Logger::Message& record) {
  // The new impl is built before the old one is deleted, so if construction throws, the target
  // keeps its previous record.
  LogMessageImpl* fresh = new LogMessageImpl(record);
  delete target.m_impl;
  target.m_impl = fresh;
}

LogMessage::LogMessage() : m_impl(new LogMessageImpl()) {}

LogMessage::LogMessage(const LogMessage& other)
    : m_impl(other.m_impl != nullptr ? new LogMessageImpl(*other.m_impl) : nullptr) {}

LogMessage& LogMessage::operator=(const LogMessage& other) {
  if (this == &other || other.m_impl == nullptr) return *this;
  if (m_impl == nullptr)
    m_impl = new LogMessageImpl(*other.m_impl);
  else
    *m_impl = *other.m_impl;
  return *this;
}

LogMessage::~LogMessage() { delete m_impl; }

namespace {
const LogMessageImpl& defaults() {
  // A static default impl lets the getters return references when m_impl is null: empty strings,
  // zeros and LOG_ALL.
  static const LogMessageImpl s_defaults;
  return s_defaults;
}
}  // namespace

#define QRVQD_LOGMSG_FIELD(field) (m_impl != nullptr ? m_impl->field : defaults().field)

const std::string& LogMessage::get_filename() const { return QRVQD_LOGMSG_FIELD(m_file); }
const std::string& LogMessage::get_text() const { return QRVQD_LOGMSG_FIELD(m_msg); }
uint64_t LogMessage::get_thread_id() const { return QRVQD_LOGMSG_FIELD(m_tid); }
time_t LogMessage::get_time() const { return QRVQD_LOGMSG_FIELD(m_time); }
LogMessage::LogLevel LogMessage::get_level() const { return QRVQD_LOGMSG_FIELD(m_level); }
int LogMessage::get_line_number() const { return QRVQD_LOGMSG_FIELD(m_line); }
unsigned int LogMessage::get_microseconds() const { return QRVQD_LOGMSG_FIELD(m_time_us); }

#undef QRVQD_LOGMSG_FIELD

}  // namespace Datafeed
}  // namespace Quorvel
