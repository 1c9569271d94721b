// Faults of the feed service, driven through the simulator's switches while
// a consumer holds two subscriptions on two data ports: after each, every
// subscription is back, and the live stream of every topic (numbered by the
// simulator, one counter per topic) has no duplicate and no reordering, at
// most the one gap of the outage, and no loss from the moment data flows
// again. The time range of the outage, recovered afterwards, arrives whole
// and once.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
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

// Why a topic's sequence is not "increasing, at most `outages` gaps, and
// unbroken for at least `tail` messages after the last"; empty when it is.
std::string judge(const std::vector<int64_t>& seqs, size_t tail, size_t outages = 1) {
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
  if (gaps > outages) why << gaps << " gaps; ";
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
  Streams m_recovered{MD::FIELDS::MSG_GENESIS};
};

TEST_P(Faults, EverySubscriptionComesBackWithoutLossOrDuplicate) {
  const Fault& fault = GetParam();
  QDConsumer consumer(0, 2);
  consumer.event_cb(&Events::callback, &m_events);
  // Every call, the recovery's included, has the time a loaded machine
  // needs; no late heartbeat costs the set-up its connection: the short
  // heartbeat settings come after it.
  consumer.timeout_sec(30);
  consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
  for (const char* topic : TOPICS) {
    int fd = -1;
    ASSERT_TRUE(ok(consumer.register_callback(topic, &Streams::callback, &m_streams, fd)));
    ASSERT_TRUE(ok(consumer.register_callback(topic, &Streams::callback, &m_recovered,
                                              QDConsumer::RECOVERY, fd)));
  }
  ASSERT_TRUE(ok(authenticate(consumer, m_sim, m_dir.path() + "/otp")));
  ASSERT_TRUE(ok(consumer.connect()));
  ASSERT_TRUE(ok(consumer.log_in(false)));
  for (const char* topic : TOPICS)
    ASSERT_TRUE(ok(consumer.subscribe(topic, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));

  Dispatcher dispatcher(consumer);
  for (const char* topic : TOPICS)
    ASSERT_TRUE(wait_until([&] { return m_streams.count(topic) >= 10; }, 30)) << topic;
  // Heartbeats that notice a lost connection soon.
  consumer.heartbeat_interval_sec(1);
  consumer.heartbeat_timeout_sec(3);

  const time_t fault_time = std::time(nullptr);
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

  // Data flows again on both ports, and keeps flowing unbroken. On a
  // loaded machine a late heartbeat may cost a second rebuild: every rebuild
  // of the connection may leave one gap, no more.
  const auto outages = [&] {
    return std::max<size_t>(1, m_events.count(Event::CONNECTION_RECOVERY));
  };
  // Only updates published from now on prove it: what came before may have
  // reached the consumer before the fault did.
  const std::map<std::string, int64_t> published = published_so_far(m_sim);
  for (const char* topic : TOPICS) {
    ASSERT_EQ(1u, published.count(topic)) << topic;
    const int64_t before = published.at(topic);
    EXPECT_TRUE(wait_until(
        [&] {
          const std::vector<int64_t> seqs = m_streams.seqs(topic);
          const auto fresh =
              std::count_if(seqs.begin(), seqs.end(), [&](int64_t seq) { return seq > before; });
          return static_cast<size_t>(fresh) >= AFTER && judge(seqs, AFTER, outages()).empty();
        },
        60))
        << topic << ": " << AFTER << " updates published after " << before;
  }
  for (const char* topic : TOPICS) {
    EXPECT_EQ("", judge(m_streams.seqs(topic), AFTER, outages())) << topic << "\n"
                                                                  << LogLines::joined();
  }

  // The outage's range recovered on the rebuilt connection: one message per
  // second of it (the simulator replays at most five), each once, in order.
  const time_t begin = fault_time - 1, end = fault_time + 3;
  ASSERT_TRUE(ok(consumer.recover(TOPICS[0], begin, end, QDConsumer::LIVE)));
  ASSERT_TRUE(wait_until([&] { return m_events.count(Event::RECOVERY_COMPLETE) > 0; }, 30))
      << LogLines::joined();
  const Event complete = m_events.of(Event::RECOVERY_COMPLETE).front();
  EXPECT_TRUE(ok(complete.error()));
  EXPECT_EQ("5", complete.get_value("MessageCount"));
  std::vector<int64_t> expected;
  for (time_t second = begin; second <= end; ++second)
    expected.push_back(static_cast<int64_t>(second) * 1000000000);
  EXPECT_EQ(expected, m_recovered.seqs(TOPICS[0]));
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
  // Two rebuilds of the connection may leave two gaps.
  EXPECT_EQ("", judge({5, 6, 7, 30, 31, 32, 50, 51, 52}, 2, 2));
}

}  // namespace
