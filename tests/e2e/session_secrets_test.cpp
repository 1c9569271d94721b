// A whole session through the public interface, with the library's log at
// its ordinary level and every event kept: the one-time topics the servers
// handed out are credentials of the session and must appear nowhere in
// clear, whatever road the session took (snapshots, live data, a recovered
// range, a forced disconnect and its recovery, a lost heartbeat and its
// recovery, unsubscribe, disconnect). Connection ids are no secret (the
// socket identity goes in clear): the lines of a closed connection name it.
#include <gtest/gtest.h>

#include <ctime>

#include <rapidjson/document.h>

#include "e2e_consumer.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

const char* const TOPICS[] = {"1|EQ|US|ABC|", "2|EQ|US|XYZ|"};

class AllEvents {
 public:
  static void callback(const Event& event, void* closure) {
    auto* self = static_cast<AllEvents*>(closure);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_text += Event::to_string(event.type()) + " " + event.error().description() + " " +
                    event.all_values() + "\n";
    ++self->m_count[event.type()];
  }
  size_t count(Event::EventType type) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_count[type];
  }
  std::string text() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_text;
  }

 private:
  std::mutex m_lock;
  std::string m_text;
  std::map<int, size_t> m_count;
};

TEST(SessionSecrets, NoOneTimeTopicReachesTheLogOrTheEvents) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  AllEvents events;
  Streams market, recovered;
  QDConsumer consumer(0, 2);
  consumer.event_cb(&AllEvents::callback, &events);
  consumer.heartbeat_interval_sec(1);
  // Only the muted heartbeats may time out, or the recoveries counted below
  // would come early: until then a late answer has all the time it needs.
  consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
  for (const char* topic : TOPICS) {
    int fd = -1;
    ASSERT_TRUE(ok(consumer.register_callback(topic, &Streams::callback, &market, fd)));
    ASSERT_TRUE(ok(consumer.register_callback(topic, &Streams::callback, &recovered,
                                              QDConsumer::RECOVERY, fd)));
  }
  Dispatcher dispatcher(consumer);
  ASSERT_TRUE(ok(authenticate(consumer, sim, dir.path() + "/otp")));
  ASSERT_TRUE(ok(consumer.connect()));
  ASSERT_TRUE(ok(consumer.log_in(true)));
  for (const char* topic : TOPICS)
    ASSERT_TRUE(ok(consumer.subscribe(topic, QDConsumer::REQUIRE_SNAPSHOT, QDConsumer::LIVE)));
  ASSERT_TRUE(wait_until([&] { return events.count(Event::SNAPSHOT_COMPLETE) == 2; }, 30));
  const time_t now = std::time(nullptr);
  ASSERT_TRUE(ok(consumer.recover(TOPICS[0], now - 2, now, QDConsumer::LIVE)));
  ASSERT_TRUE(wait_until([&] { return events.count(Event::RECOVERY_COMPLETE) == 1; }, 30));

  ASSERT_TRUE(sim.command("force_disconnect e2e"));
  ASSERT_TRUE(wait_until([&] { return events.count(Event::CONNECTION_RECOVERY) == 1; }, 60))
      << LogLines::joined();
  // Heartbeats made from here on time out soon, once muted.
  consumer.heartbeat_timeout_sec(4);
  ASSERT_TRUE(sim.command("mute_heartbeats on"));
  ASSERT_TRUE(LogLines::wait_for("Did not receive response for heartbeat", 30));
  ASSERT_TRUE(sim.command("mute_heartbeats off"));
  consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
  ASSERT_TRUE(wait_until([&] { return events.count(Event::CONNECTION_RECOVERY) >= 2; }, 60))
      << LogLines::joined();
  for (const char* topic : TOPICS) {
    const size_t seen = market.count(topic);
    ASSERT_TRUE(wait_until([&] { return market.count(topic) > seen + 5; }, 30)) << topic;
  }
  ASSERT_TRUE(ok(consumer.unsubscribe(TOPICS[0])));
  ASSERT_TRUE(ok(consumer.disconnect()));
  ASSERT_TRUE(ok(consumer.stop()));

  rapidjson::Document handed_out;
  const std::string line = sim.output_of("secrets");
  ASSERT_FALSE(handed_out.Parse(line.c_str()).HasParseError()) << line;
  const auto& secrets = handed_out["secrets"];
  // At least three connections, two subscriptions each and the recovery.
  ASSERT_GE(handed_out["connection_ids"].Size(), 3u) << line;
  ASSERT_GE(secrets.Size(), 6u + 1u) << line;
  const std::string logged = LogLines::joined();
  const std::string reported = events.text();
  ASSERT_NE(std::string::npos, logged.find("Subscribed to")) << "the log was not kept";
  for (const auto& secret : secrets.GetArray()) {
    const std::string text = secret.GetString();
    EXPECT_EQ(std::string::npos, logged.find(text)) << text << " in the log";
    EXPECT_EQ(std::string::npos, reported.find(text)) << text << " in an event";
  }
}

}  // namespace
