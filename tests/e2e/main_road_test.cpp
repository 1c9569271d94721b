// The main road through the public interface alone, every call asynchronous
// and its event checked: authenticate, connect, log in with the field
// dictionary, subscribe with snapshot, live data, a file, a recovered range,
// unsubscribe, disconnect, stop. The snapshot comes before the live data,
// and the live data arrive unbroken in the simulator's numbering.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "e2e_consumer.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

const char* const TOPIC = "1|EQ|US|ABC|";

TEST(MainRoad, EveryAsynchronousCallEndsInItsEvent) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  Events events;
  Streams market, recovered;
  QDConsumer consumer(0, 2);
  consumer.event_cb(&Events::callback, &events);
  consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
  int fd = -1;
  ASSERT_TRUE(ok(consumer.register_callback(TOPIC, &Streams::callback, &market, fd)));
  ASSERT_TRUE(ok(
      consumer.register_callback(TOPIC, &Streams::callback, &recovered, QDConsumer::RECOVERY, fd)));
  Dispatcher dispatcher(consumer);
  const time_t now = std::time(nullptr);

  struct Step {
    const char* name;
    std::function<void()> call;
    Event::EventType event;
    std::map<std::string, std::string> values;  // results the event must carry
  };
  const Step steps[] = {
      {"authenticate",
       [&] {
         consumer.authenticate_async(sim.info("auth"), sim.info("user"), sim.info("serial"),
                                     sim.info("key_id"), sim.info("key"), sim.info("counter"),
                                     dir.path() + "/otp", true);
       },
       Event::AUTHENTICATE,
       {{"User", sim.info("user")}}},
      {"connect", [&] { consumer.connect_async(); }, Event::CONNECT, {}},
      {"log in", [&] { consumer.log_in_async(true); }, Event::LOGIN, {{"RequestFiles", "1"}}},
      {"subscribe",
       [&] { consumer.subscribe_async(TOPIC, QDConsumer::REQUIRE_SNAPSHOT, QDConsumer::LIVE); },
       Event::SUBSCRIBE,
       {{"Topic", TOPIC}, {"SnapshotMode", "1"}}},
      {"snapshot", [] {}, Event::SNAPSHOT_COMPLETE, {{"Topic", TOPIC}, {"SnapshotCount", "1"}}},
      {"request file",
       [&] { consumer.request_file_async("field_map.txt"); },
       Event::REQUEST_FILE,
       {{"Filename", "field_map.txt"}}},
      {"recover",
       [&] { consumer.recover_async(TOPIC, now - 2, now, QDConsumer::LIVE); },
       Event::RECOVER,
       {}},
      {"recovery complete",
       [] {},
       Event::RECOVERY_COMPLETE,
       {{"Topic", TOPIC}, {"MessageCount", "3"}}},
      {"unsubscribe",
       [&] { consumer.unsubscribe_async(TOPIC); },
       Event::UNSUBSCRIBE,
       {{"Topic", TOPIC}}},
      {"disconnect", [&] { consumer.disconnect_async(); }, Event::DISCONNECT, {}},
  };
  // Each type of event comes once on this road (a completion may be there
  // before the call's own event was looked at).
  for (const Step& step : steps) {
    step.call();
    ASSERT_TRUE(wait_until([&] { return events.count(step.event) > 0; }, 30)) << step.name << "\n"
                                                                              << LogLines::joined();
    ASSERT_EQ(1u, events.count(step.event)) << step.name;
    const Event event = events.of(step.event).back();
    ASSERT_TRUE(ok(event.error())) << step.name;
    for (const auto& value : step.values)
      EXPECT_EQ(value.second, event.get_value(value.first)) << step.name << ": " << value.first;
    if (step.event == Event::SNAPSHOT_COMPLETE) {
      // Live data between the snapshot and the rest of the road.
      ASSERT_TRUE(wait_until([&] { return market.count(TOPIC) >= 20; }, 30));
    }
    if (step.event == Event::CONNECT) {
      EXPECT_TRUE(consumer.connected());
      ASSERT_TRUE(wait_until([&] { return events.count(Event::CONNECTION_CHANGED) > 0; }, 30));
      EXPECT_EQ("1", events.of(Event::CONNECTION_CHANGED).front().get_value("Connected"));
    }
  }
  EXPECT_FALSE(consumer.connected());
  EXPECT_FALSE(consumer.is_subscribed(TOPIC));
  EXPECT_EQ(3u, recovered.count(TOPIC));

  const std::vector<int64_t> seqs = market.seqs(TOPIC);
  ASSERT_GE(seqs.size(), 20u);
  EXPECT_EQ(-1, seqs[0]) << "the snapshot, without a live sequence number, comes first";
  for (size_t i = 2; i < seqs.size(); ++i) EXPECT_EQ(seqs[i - 1] + 1, seqs[i]) << i;

  consumer.stop_async();
  ASSERT_TRUE(wait_until([&] { return events.count(Event::STOP) > 0; }, 30));
  EXPECT_TRUE(ok(events.of(Event::STOP).back().error()));
  // Nothing the application did not ask for.
  EXPECT_EQ(0u, events.count(Event::CONNECTION_RECOVERY));
}

}  // namespace

namespace {

// The subscription's answer travels the control channel, its snapshot the
// data channel: nothing orders the two, and a late answer must not cost the
// snapshot's completion nor hold back the live data behind it.
TEST(MainRoad, ASnapshotThatOvertakesTheSubscribeAnswerStillCompletes) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  Events events;
  Streams market;
  QDConsumer consumer(0, 2);
  consumer.event_cb(&Events::callback, &events);
  consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
  int fd = -1;
  ASSERT_TRUE(ok(consumer.register_callback(TOPIC, &Streams::callback, &market, fd)));
  ASSERT_TRUE(ok(authenticate(consumer, sim, dir.path() + "/otp")));
  ASSERT_TRUE(ok(consumer.connect()));
  ASSERT_TRUE(ok(consumer.log_in(false)));
  Dispatcher dispatcher(consumer);
  ASSERT_TRUE(sim.command("delay_ms 300"));
  ASSERT_TRUE(ok(consumer.subscribe(TOPIC, QDConsumer::REQUIRE_SNAPSHOT, QDConsumer::LIVE)));
  ASSERT_TRUE(wait_until([&] { return events.count(Event::SNAPSHOT_COMPLETE) > 0; }, 15))
      << LogLines::joined();
  EXPECT_TRUE(ok(events.of(Event::SNAPSHOT_COMPLETE).front().error()));
  ASSERT_TRUE(wait_until([&] { return market.count(TOPIC) >= 10; }, 15));
}

}  // namespace
