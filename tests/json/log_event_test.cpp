// Log events: the JSON form the central log service receives.
#include <vorn/JsonStreams.h>
#include <vorn/LogEvent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vorn {
namespace {

// Runs the body with the process's local zone set to `tz`, then restores it.
class ZoneScope {
 public:
  // Remembers whether TZ was set and its old value before overriding it; tzset() makes the C time
  // functions pick up the new zone at once, not at some later call.
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the old TZ, or removes TZ if it was unset before, so later tests see the zone they
  // started with.
  ~ZoneScope() {
    if (m_had)
      ::setenv("TZ", m_old.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Tells an unset TZ apart from a TZ set to an empty value, which unsetenv and setenv treat
  // differently.
  bool m_had = false;
  std::string m_old;
};

const sys_time_t k_stamp = 1577934245;  // 2020-01-02 03:04:05 UTC

// The tstamp second argument is in microseconds: 7000 becomes ".007". The fixed keys come first in
// their set order, and "@fields" lists "a" before "b" whatever order they were assigned in.
TEST(LogEventTest, WritesKeysInTheirFixedOrderAndFieldsByKey) {
  ZoneScope utc("UTC0");
  std::unique_ptr<LogEvent> e = LogEvent::create_event();
  e->source("svc").message("started").tstamp(k_stamp, 7000);
  (*e)["b"] = JsonValue(2);
  (*e)["a"] = JsonValue("x");
  EXPECT_EQ(
      "{\"@timestamp\":\"2020-01-02T03:04:05.007+0000\",\"@source\":\"svc\","
      "\"@message\":\"started\",\"@fields\":{\"a\":\"x\",\"b\":2}}",
      to_json_string(*e));
}

// With no source or message, only "@timestamp" and "@fields" appear. A non-empty source host then
// takes its own slot between them.
TEST(LogEventTest, EmptyTextsAreLeftOutButFieldsAlwaysThere) {
  ZoneScope utc("UTC0");
  std::unique_ptr<LogEvent> e = LogEvent::create_event();
  e->tstamp(k_stamp, 0);
  EXPECT_EQ("{\"@timestamp\":\"2020-01-02T03:04:05.000+0000\",\"@fields\":{}}", to_json_string(*e));
  e->source_host("h1:80");
  EXPECT_EQ(
      "{\"@timestamp\":\"2020-01-02T03:04:05.000+0000\",\"@source_host\":\"h1:80\","
      "\"@fields\":{}}",
      to_json_string(*e));
}

// Microseconds are truncated to milliseconds, not rounded: 999 gives ".000" and 1500 gives ".001".
// The "05" prefix ties each match to the seconds of k_stamp.
TEST(LogEventTest, MillisecondsAreAlwaysThreeDigits) {
  ZoneScope utc("UTC0");
  const struct {
    unsigned us;
    const char* text;
  } cases[] = {{0, ".000+"},     {999, ".000+"},    {1500, ".001+"},
               {45000, ".045+"}, {999999, ".999+"}, {123456, ".123+"}};
  for (const auto& c : cases) {
    std::unique_ptr<LogEvent> e = LogEvent::create_event();
    e->tstamp(k_stamp, c.us);
    EXPECT_NE(std::string::npos, to_json_string(*e).find(std::string("05") + c.text)) << c.us;
  }
}

// Byte order puts "B" (0x42) before "a" (0x61). Indexing an absent key creates a null field, and
// indexing it again returns that same field, so three fields exist.
TEST(LogEventTest, FieldKeysComeOutInByteOrderAndAbsentKeysBecomeNull) {
  ZoneScope utc("UTC0");
  std::unique_ptr<LogEvent> e = LogEvent::create_event();
  e->tstamp(k_stamp, 0);
  (*e)["ab"] = JsonValue(true);
  (*e)["a"];
  (*e)["B"] = JsonValue("q\"uote");
  JsonValue& again = (*e)["a"];
  EXPECT_EQ(&again, &(*e)["a"]);
  EXPECT_EQ(3u, e->fields().size());
  const std::string j = to_json_string(*e);
  EXPECT_NE(std::string::npos, j.find("\"@fields\":{\"B\":\"q\\\"uote\",\"a\":null,\"ab\":true}"))
      << j;
}

// In POSIX TZ syntax a negative offset lies east of UTC. "XST-02" shows 03:04 UTC as 05:04 +0200,
// and "YST05" moves it back across midnight to 22:04 on the day before, at -0500.
TEST(LogEventTest, ZoneOfTheProcessDecidesClockTimeAndOffset) {
  std::unique_ptr<LogEvent> e = LogEvent::create_event();
  e->tstamp(k_stamp, 250000);
  {
    ZoneScope east("XST-02");
    EXPECT_NE(std::string::npos, to_json_string(*e).find("2020-01-02T05:04:05.250+0200"));
  }
  {
    ZoneScope west("YST05");
    EXPECT_NE(std::string::npos, to_json_string(*e).find("2020-01-01T22:04:05.250-0500"));
  }
}

TEST(LogEventTest, UnstampedEventCarriesItsCreationTime) {
  // The bounds are read from the clock the event reads: time() follows a
  // coarse clock that can lag it by a tick across a second's turn.
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taken before the event is created, so any creation time the event records cannot be smaller.
  const auto before = seconds_now();
  std::unique_ptr<LogEvent> e = LogEvent::create_event();
  EXPECT_GE(e->start_time(), before);
  EXPECT_LE(e->start_time(), seconds_now());
}

}  // namespace
}  // namespace vorn
