// A structured log record for the central log collection service: a message,
// a start time to the microsecond, the name and host of the producing
// service, and named fields whose values are JSON values. Events live on the
// heap and are handed on by owning pointer (never copied); the central log
// client queues them and posts their JSON form in batches, and the HTTP
// service derives its per-request record from this class.
#pragma once

#include <vorn/Export.h>
#include <vorn/JsonValue.h>
#include <vorn/sys/clock.h>

#include <map>
#include <memory>
#include <string>

namespace vorn {

class JsonWriter;

class QRVQD_API LogEvent {
 public:
  typedef std::map<std::string, JsonValue> FieldMap;

  // A plain event without texts or fields, stamped with the current time.
  static std::unique_ptr<LogEvent> create_event();
  virtual ~LogEvent();

  LogEvent& source(const std::string& s);
  LogEvent& source_host(const std::string& s);
  LogEvent& message(const std::string& s);
  LogEvent& tstamp(sys_time_t seconds, unsigned microseconds);
  // The field's value, inserted as null when absent.
  JsonValue& operator[](const std::string& key);

  const FieldMap& fields() const { return m_fields; }
  const std::string& source() const { return m_source; }
  const std::string& source_host() const { return m_source_host; }
  const std::string& message() const { return m_message; }
  sys_time_t start_time() const { return m_start_time; }
  unsigned start_time_us() const { return m_start_time_us; }

 protected:
  LogEvent();
  LogEvent(const LogEvent& other);
  LogEvent& operator=(const LogEvent& other);

  std::string m_message;
  sys_time_t m_start_time;
  unsigned m_start_time_us;
  std::string m_source;
  std::string m_source_host;
  FieldMap m_fields;
};

// The event's JSON object: "@timestamp" (local time with milliseconds and
// zone offset, e.g. 2020-01-02T03:04:05.007+0000), then "@source",
// "@source_host" and "@message" when not empty, then "@fields".
QRVQD_API JsonWriter& operator<<(JsonWriter& writer, const LogEvent& event);

}  // namespace vorn
