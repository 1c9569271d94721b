// Faults of the feed service, driven through the simulator's switches while
// a consumer holds two subscriptions on two data ports: after each, every
// subscription is back, and the live stream of every topic (numbered by the
// simulator, one counter per topic) has no duplicate and no reordering, at
// most the one gap of the outage, and no loss from the moment data flows
// again.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e_consumer.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

const char* const TOPICS[] = {"1|EQ|US|ABC|", "2|EQ|US|XYZ|"};  // data ports 0 and 1
const size_t AFTER = 15;  // messages per topic that must follow the recovery unbroken

struct Fault {
  const char* name;
  std::vector<std::string> start;  // simulator commands that cause the fault
  const char* noticed;             // log text that shows the consumer saw it (or null)
  std::vector<std::string> end;    // commands that take the fault away
  bool reconnects;                 // the control connection is rebuilt
};

std::ostream& operator<<(std::ostream& os, const Fault& f) { return os << f.name; }

const Fault FAULTS[] = {
    {"ControlChannelDropped",
     {"drop_control"},
     "Did not receive response for heartbeat",
     {"restore_control"},
     true},
    {"HeartbeatsStopped",
     {"mute_heartbeats on"},
     "Did not receive response for heartbeat",
     {"mute_heartbeats off"},
     true},
    {"ForcedDisconnect", {"force_disconnect e2e maintenance"}, nullptr, {}, true},
    {"DataPublisherRestarted", {"restart_data 0", "restart_data 1"}, nullptr, {}, false},
    {"LoginRefusedThenAccepted",
     {"refuse_logins on", "force_disconnect e2e"},
     "Connection recovery failed at AUTHENTICATE",
     {"refuse_logins off"},
     true},
};

// Why a topic's sequence is not "increasing, at most one gap, and unbroken
// for at least `tail` messages after it"; empty when it is.
std::string judge(const std::vector<int64_t>& seqs, size_t tail) {
  std::ostringstream why;
  size_t gaps = 0, since_gap = 0;
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] <= 0) why << "message " << i << " without a sequence number; ";
    if (i == 0) continue;
    if (seqs[i] <= seqs[i - 1])
      why << "duplicate or reordered: " << seqs[i - 1] << " then " << seqs[i] << "; ";
    if (seqs[i] > seqs[i - 1] + 1) {
      ++gaps;
      since_gap = 0;
    } else {
      ++since_gap;
    }
  }
  if (gaps > 1) why << gaps << " gaps; ";
  if (since_gap < tail) why << "only " << since_gap << " unbroken messages at the end; ";
  return why.str();
}

class Faults : public ::testing::TestWithParam<Fault> {
 protected:
  Faults() : m_sim({"--tick-ms", "20"}), m_dir(m_sim) {}

  LogLines m_log;
  testpeer::FeedSimulator m_sim;
  Workspace m_dir;
  Events m_events;
  Streams m_streams;
};

TEST_P(Faults, EverySubscriptionComesBackWithoutLossOrDuplicate) {
  const Fault& fault = GetParam();
  QDConsumer consumer(0, 2);
  consumer.event_cb(&Events::callback, &m_events);
  consumer.timeout_sec(5);
  consumer.heartbeat_interval_sec(1);
  consumer.heartbeat_timeout_sec(2);
  for (const char* topic : TOPICS) {
    int fd = -1;
    ASSERT_TRUE(ok(consumer.register_callback(topic, &Streams::callback, &m_streams, fd)));
  }
  ASSERT_TRUE(ok(authenticate(consumer, m_sim, m_dir.path() + "/otp")));
  ASSERT_TRUE(ok(consumer.connect()));
  ASSERT_TRUE(ok(consumer.log_in(false)));
  for (const char* topic : TOPICS)
    ASSERT_TRUE(ok(consumer.subscribe(topic, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));

  Dispatcher dispatcher(consumer);
  for (const char* topic : TOPICS)
    ASSERT_TRUE(wait_until([&] { return m_streams.count(topic) >= 10; }, 30)) << topic;

  for (const auto& command : fault.start) ASSERT_TRUE(m_sim.command(command)) << command;
  if (fault.noticed != nullptr) {
    ASSERT_TRUE(LogLines::wait_for(fault.noticed, 30)) << LogLines::joined();
  }
  for (const auto& command : fault.end) ASSERT_TRUE(m_sim.command(command)) << command;

  if (fault.reconnects) {
    ASSERT_TRUE(wait_until([&] { return m_events.count(Event::CONNECTION_RECOVERY) > 0; }, 60))
        << LogLines::joined();
    for (const Event& e : m_events.of(Event::CONNECTION_RECOVERY)) EXPECT_TRUE(ok(e.error()));
    EXPECT_TRUE(consumer.connected());
    EXPECT_TRUE(consumer.logged_in());
  }
  // No replayed subscription was refused.
  EXPECT_EQ(0u, m_events.count(Event::SUBSCRIBE));
  for (const char* topic : TOPICS) EXPECT_TRUE(consumer.is_subscribed(topic)) << topic;

  // Data flows again on both ports, and keeps flowing unbroken.
  std::map<std::string, size_t> at_recovery;
  for (const char* topic : TOPICS) at_recovery[topic] = m_streams.count(topic);
  for (const char* topic : TOPICS)
    ASSERT_TRUE(
        wait_until([&] { return m_streams.count(topic) >= at_recovery[topic] + 2 * AFTER; }, 30))
        << topic << "\n"
        << LogLines::joined();

  for (const char* topic : TOPICS) {
    const std::vector<int64_t> seqs = m_streams.seqs(topic);
    EXPECT_EQ("", judge(seqs, AFTER)) << topic;
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, Faults, ::testing::ValuesIn(FAULTS),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

TEST(SequenceJudge, CatchesDuplicatesReorderingSecondGapsAndShortTails) {
  struct Case {
    std::vector<int64_t> seqs;
    bool sound;
  };
  const Case cases[] = {
      {{5, 6, 7, 8}, true},      {{5, 6, 20, 21, 22}, true},     {{5, 6, 6, 7, 8}, false},
      {{5, 7, 6, 8, 9}, false},  {{5, 7, 8, 10, 11, 12}, false}, {{5, 6, 7, 30}, false},
      {{5, -1, 6, 7, 8}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.sound, judge(c.seqs, 2).empty()) << ::testing::PrintToString(c.seqs);
}

}  // namespace
