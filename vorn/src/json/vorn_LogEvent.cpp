// Structured log events and their JSON form.
#include <vorn/LogEvent.h>

#include <vorn/JsonWriter.h>

#include <time.h>

#include <cstdio>

namespace vorn {

std::unique_ptr<LogEvent> LogEvent::create_event() {
  return std::unique_ptr<LogEvent>(new LogEvent);
}

// An event nobody stamps still says when it was made rather than 1970.
LogEvent::LogEvent() : m_start_time(0), m_start_time_us(0) {
  sys_gettimeofday(&m_start_time, &m_start_time_us);
}

LogEvent::LogEvent(const LogEvent& other) = default;
LogEvent& LogEvent::operator=(const LogEvent& other) = default;
LogEvent::~LogEvent() = default;

LogEvent& LogEvent::source(const std::string& s) {
  m_source = s;
  return *this;
}

LogEvent& LogEvent::source_host(const std::string& s) {
  m_source_host = s;
  return *this;
}

LogEvent& LogEvent::message(const std::string& s) {
  m_message = s;
  return *this;
}

LogEvent& LogEvent::tstamp(sys_time_t seconds, unsigned microseconds) {
  m_start_time = seconds;
  m_start_time_us = microseconds;
  return *this;
}

JsonValue& LogEvent::operator[](const std::string& key) { return m_fields[key]; }

JsonWriter& operator<<(JsonWriter& w, const LogEvent& e) {
  const time_t t = static_cast<time_t>(e.start_time());
  struct tm parts;
  localtime_r(&t, &parts);
  char date[20];
  char zone[6];
  if (strftime(date, sizeof date, "%FT%T", &parts) == 0) date[0] = '\0';
  if (strftime(zone, sizeof zone, "%z", &parts) == 0) zone[0] = '\0';
  // Milliseconds always take three digits: ".7" would read as 700 ms.
  char stamp[32];
  const int n = std::snprintf(stamp, sizeof stamp, "%s.%03u%s", date,
                              (e.start_time_us() / 1000u) % 1000u, zone);
  const size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof stamp ? n : sizeof stamp - 1);

  static const char k_timestamp[] = "@timestamp";
  static const char k_source[] = "@source";
  static const char k_source_host[] = "@source_host";
  static const char k_message[] = "@message";
  static const char k_fields[] = "@fields";
  w.object_begin();
  w.key(k_timestamp, sizeof k_timestamp - 1).value(stamp, len);
  if (!e.source().empty())
    w.key(k_source, sizeof k_source - 1).value(e.source().data(), e.source().size());
  if (!e.source_host().empty())
    w.key(k_source_host, sizeof k_source_host - 1)
        .value(e.source_host().data(), e.source_host().size());
  if (!e.message().empty())
    w.key(k_message, sizeof k_message - 1).value(e.message().data(), e.message().size());
  w.key(k_fields, sizeof k_fields - 1).object_begin();
  for (const auto& f : e.fields()) {
    w.key(f.first.data(), f.first.size());
    w << f.second;
  }
  w.object_end();
  w.object_end();
  return w;
}

}  // namespace vorn
