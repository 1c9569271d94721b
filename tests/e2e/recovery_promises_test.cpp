// What the rebuilding of a lost connection promises an application, held
// against the feed simulator: a topic the application was told is not
// subscribed (unsubscribed under any spelling, or refused as not subscribed
// while the connection was being rebuilt) does not come back with it; an
// unsubscribe still waiting for its confirmation when the connection ends
// ends with it, and its topic does not come back either; a subscription
// whose unsubscribe the server refused while the connection was being
// rebuilt stays; and every range recovery the server accepted ends with
// exactly one RECOVERY_COMPLETE behind its data, also a range the
// connection's end cuts short (a session the server ends, a lost heartbeat,
// the application's disconnect).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <MD/MD_FieldIDs.h>
#include <rapidjson/document.h>

#include "e2e_consumer.h"
#include "e2e_support.h"
#include "private/Command.h"
#include "private/EventHandler.h"
#include "private/QDConsumerImpl.h"

namespace {

using namespace e2e;

const char* const TOPIC = "1|EQ|US|ABC|";
const char* const OTHER_TOPIC = "2|EQ|US|XYZ|";
const char* const THIRD_TOPIC = "3|FX|GB|GBPUSD|";

// A count the simulator's "stats" reports at the top level ("held",
// "paced") or, with `request`, the count of that request type; -1 when
// missing.
int64_t sim_stat(testpeer::FeedSimulator& sim, const char* key, bool request = false) {
  rapidjson::Document stats;
  const std::string line = sim.output_of("stats");
  if (stats.Parse(line.c_str()).HasParseError() || !stats.IsObject()) return -1;
  const rapidjson::Value& where = request ? stats["stats"] : stats;
  if (!where.IsObject() || !where.HasMember(key)) return request ? 0 : -1;
  return where[key].GetInt64();
}

size_t published_after(Streams& streams, const std::string& topic, int64_t seq) {
  const std::vector<int64_t> seqs = streams.seqs(topic);
  return static_cast<size_t>(
      std::count_if(seqs.begin(), seqs.end(), [&](int64_t s) { return s > seq; }));
}

std::string describe(const Error& error) {
  return std::to_string(static_cast<int>(error.code())) + " " + error.description();
}

// A consumer logged in with TOPIC (as `spelling`) and OTHER_TOPIC
// subscribed, its events recorded and the live data of both dispatched on a
// thread of the test's own.
struct LiveSession {
  Events events;
  Streams market;
  QDConsumer consumer{0, 1};
  std::unique_ptr<Dispatcher> dispatcher;  // stops before the consumer goes
  // Set before `open` to have heartbeats sent at another pace.
  unsigned heartbeat_interval_sec = 60;

  // "" or what failed.
  std::string open(testpeer::FeedSimulator& sim, const std::string& otp_dir,
                   const std::string& spelling = TOPIC) {
    consumer.event_cb(&Events::callback, &events);
    consumer.timeout_sec(20);
    // Only the losses a test makes may cost the connection here, not a
    // heartbeat answered late on a loaded machine.
    consumer.heartbeat_interval_sec(heartbeat_interval_sec);
    consumer.heartbeat_timeout_sec(60);
    for (const char* topic : {TOPIC, OTHER_TOPIC}) {
      int fd = -1;
      const Error e = consumer.register_callback(topic, &Streams::callback, &market, fd);
      if (e != Error::NoError) return "register: " + describe(e);
    }
    dispatcher.reset(new Dispatcher(consumer));
    Error e = authenticate(consumer, sim, otp_dir);
    if (e == Error::NoError) e = consumer.connect();
    if (e == Error::NoError) e = consumer.log_in(false);
    if (e == Error::NoError)
      e = consumer.subscribe(OTHER_TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
    if (e == Error::NoError)
      e = consumer.subscribe(spelling, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
    if (e != Error::NoError) return "session: " + describe(e);
    if (!wait_until([&] { return market.count(TOPIC) >= 3; }, 30)) return "no data of the topic";
    return std::string();
  }
};

// Once the connection is rebuilt (the CONNECTION_RECOVERY event came): its
// data stream carries OTHER_TOPIC (ten updates published after the recovery
// arrive, so TOPIC's would have too, had it been subscribed again) but no
// update of TOPIC published after `dropped_at`; TOPIC is not subscribed, and
// the application's own subscribe of it is its first again.
void expect_topic_stays_dropped(testpeer::FeedSimulator& sim, LiveSession& s, int64_t dropped_at,
                                const std::string& spelling = TOPIC) {
  const int64_t recovered_at = published_so_far(sim)[OTHER_TOPIC];
  ASSERT_GT(recovered_at, 0);
  ASSERT_TRUE(
      wait_until([&] { return published_after(s.market, OTHER_TOPIC, recovered_at) >= 10; }, 30))
      << LogLines::joined();
  EXPECT_EQ(0u, published_after(s.market, TOPIC, dropped_at));
  EXPECT_FALSE(s.consumer.is_subscribed(TOPIC));
  EXPECT_FALSE(s.consumer.is_subscribed(spelling));
  EXPECT_TRUE(s.consumer.is_subscribed(OTHER_TOPIC));
  ASSERT_TRUE(ok(s.consumer.subscribe(spelling, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  EXPECT_TRUE(wait_until([&] { return published_after(s.market, TOPIC, dropped_at) >= 3; }, 30));
}

// ---- an unsubscribe under another spelling ------------------------------------------

struct Spellings {
  const char* name;
  const char* subscribed;
  const char* unsubscribed;
};

std::ostream& operator<<(std::ostream& os, const Spellings& s) { return os << s.name; }

const Spellings SPELLINGS[] = {
    {"LowerThenUpper", "1|eq|us|abc|", "1|EQ|US|ABC|"},
    {"UpperThenLowerWithoutTheEnd", "1|EQ|US|ABC|", "1|eq|us|abc"},
    {"MixedThenMixed", "1|Eq|Us|Abc", "1|eQ|uS|aBC|"},
};

class SpelledTopic : public ::testing::TestWithParam<Spellings> {};

// subscribe and unsubscribe act on the normalised topic, whichever way each
// was written: a topic unsubscribed under another spelling is not subscribed
// again when the connection is rebuilt.
TEST_P(SpelledTopic, UnsubscribedUnderAnotherSpellingItStaysSoWhenTheConnectionIsRebuilt) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  LiveSession s;
  ASSERT_EQ("", s.open(sim, dir.path() + "/otp", GetParam().subscribed)) << LogLines::joined();
  ASSERT_TRUE(ok(s.consumer.unsubscribe(GetParam().unsubscribed)));
  const int64_t dropped_at = published_so_far(sim)[TOPIC];
  EXPECT_FALSE(s.consumer.is_subscribed(GetParam().subscribed));

  ASSERT_TRUE(sim.command("force_disconnect maintenance"));
  ASSERT_TRUE(s.events.wait_for(Event::CONNECTION_RECOVERY, 60)) << LogLines::joined();
  // The one remaining subscription came back.
  EXPECT_TRUE(ok(s.events.of(Event::CONNECTION_RECOVERY).front().error()));
  expect_topic_stays_dropped(sim, s, dropped_at, GetParam().subscribed);
}

INSTANTIATE_TEST_SUITE_P(E2E, SpelledTopic, ::testing::ValuesIn(SPELLINGS),
                         [](const ::testing::TestParamInfo<Spellings>& info) {
                           return std::string(info.param.name);
                         });

// ---- an unsubscribe while the connection is rebuilt -----------------------------------

const char* const NOT_SUBSCRIBED = "Cannot unsubscribe from 1|EQ|US|ABC|: topic is not subscribed";
const char* const NOT_SUBSCRIBED_AGAIN =
    "Not subscribing to 1|EQ|US|ABC| again: unsubscribed while the connection was recovered";

// Where the rebuilding is when the application unsubscribes.
struct Window {
  enum Kind { BEFORE_THE_LOG_IN, BEFORE_THE_GRANT, AFTER_THE_GRANT };
  const char* name;
  Kind kind;
};

std::ostream& operator<<(std::ostream& os, const Window& w) { return os << w.name; }

const Window WINDOWS[] = {
    {"BeforeTheLogIn", Window::BEFORE_THE_LOG_IN},
    {"BeforeTheGrant", Window::BEFORE_THE_GRANT},
    {"AfterTheGrant", Window::AFTER_THE_GRANT},
};

class UnsubscribedWhileRebuilt : public ::testing::TestWithParam<Window> {};

// Until the rebuilt connection has the topic granted again, it is not
// subscribed: unsubscribe says so, and the recovery then leaves it out. Once
// granted (its confirmation still to come) unsubscribe takes it down. Where
// the recovery had asked for the topic, it reports that subscription as not
// made again, once its other subscriptions are answered, and no event
// reports the late confirmation. Whatever unsubscribe returned holds once
// the connection is back.
TEST_P(UnsubscribedWhileRebuilt, WhatUnsubscribeReturnedHoldsOnceTheConnectionIsBack) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  LiveSession s;
  ASSERT_EQ("", s.open(sim, dir.path() + "/otp")) << LogLines::joined();

  switch (GetParam().kind) {
    case Window::BEFORE_THE_LOG_IN:
      ASSERT_TRUE(sim.command("refuse_logins on"));
      ASSERT_TRUE(sim.command("force_disconnect maintenance"));
      ASSERT_TRUE(LogLines::wait_for("Connection recovery failed at AUTHENTICATE", 30))
          << LogLines::joined();
      EXPECT_EQ(Error(Error::QD_E_INVAL, NOT_SUBSCRIBED), s.consumer.unsubscribe(TOPIC));
      ASSERT_TRUE(sim.command("refuse_logins off"));
      break;
    case Window::BEFORE_THE_GRANT:
      // Logged in again, the recovery has asked for both topics; the grants
      // are kept back.
      ASSERT_TRUE(sim.command("hold SUBSCRIBE_PERMISSION_RESPONSE on"));
      ASSERT_TRUE(sim.command("force_disconnect maintenance"));
      ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "held") >= 2; }, 30)) << LogLines::joined();
      EXPECT_EQ(Error(Error::QD_E_INVAL, NOT_SUBSCRIBED), s.consumer.unsubscribe(TOPIC));
      ASSERT_TRUE(sim.command("hold SUBSCRIBE_PERMISSION_RESPONSE off"));
      break;
    case Window::AFTER_THE_GRANT:
      // Both topics granted and taken up again; their confirmations are kept
      // back. Once the other topic's is released, the recovery has every
      // answer it waits for: it reports then, not after the 20 s time-out
      // of its subscribe of the topic.
      ASSERT_TRUE(sim.command("hold SUBSCRIBE_RESPONSE on"));
      ASSERT_TRUE(sim.command("force_disconnect maintenance"));
      ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "held") >= 2; }, 30)) << LogLines::joined();
      EXPECT_TRUE(ok(s.consumer.unsubscribe(TOPIC)));
      ASSERT_TRUE(sim.command("hold SUBSCRIBE_RESPONSE off"));
      ASSERT_TRUE(s.events.wait_for(Event::CONNECTION_RECOVERY, 10)) << LogLines::joined();
      break;
  }
  const int64_t dropped_at = published_so_far(sim)[TOPIC];
  ASSERT_TRUE(s.events.wait_for(Event::CONNECTION_RECOVERY, 60)) << LogLines::joined();
  expect_topic_stays_dropped(sim, s, dropped_at);

  const Error recovery = s.events.of(Event::CONNECTION_RECOVERY).front().error();
  if (GetParam().kind == Window::BEFORE_THE_LOG_IN) {
    // The recovery never asked for the topic.
    EXPECT_TRUE(ok(recovery));
    EXPECT_EQ(0u, s.events.count(Event::SUBSCRIBE));
  } else {
    // It had asked already: that subscription is reported as not made.
    EXPECT_EQ(Error::QD_E_PROTOCOL, recovery.code());
    EXPECT_NE(std::string::npos, recovery.description().find(NOT_SUBSCRIBED_AGAIN))
        << recovery.description();
    EXPECT_EQ(std::string::npos, recovery.description().find("Timed out"))
        << recovery.description();
    // Every event made before the stop's has come with it, that of any
    // answer the rebuilt connection brought for the topic among them.
    s.consumer.stop_async();
    ASSERT_TRUE(s.events.wait_for(Event::STOP, 30)) << LogLines::joined();
    const std::vector<Event> subscribes = s.events.of(Event::SUBSCRIBE);
    ASSERT_EQ(1u, subscribes.size());
    EXPECT_EQ(Error(Error::QD_E_INVAL, NOT_SUBSCRIBED_AGAIN), subscribes.front().error());
  }
}

INSTANTIATE_TEST_SUITE_P(E2E, UnsubscribedWhileRebuilt, ::testing::ValuesIn(WINDOWS),
                         [](const ::testing::TestParamInfo<Window>& info) {
                           return std::string(info.param.name);
                         });

// A recovery's subscribe that reaches the command thread only after the
// application was told the topic is not subscribed (the recovery made it
// before) asks the server for nothing.
TEST(UnsubscribedWhileRebuiltLate, ARecoverysSubscribeServedAfterTheRefusalAsksForNothing) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  LiveSession s;
  ASSERT_EQ("", s.open(sim, dir.path() + "/otp")) << LogLines::joined();
  ASSERT_TRUE(sim.command("hold SUBSCRIBE_PERMISSION_RESPONSE on"));
  ASSERT_TRUE(sim.command("force_disconnect maintenance"));
  ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "held") >= 2; }, 30)) << LogLines::joined();
  EXPECT_EQ(Error(Error::QD_E_INVAL, NOT_SUBSCRIBED), s.consumer.unsubscribe(TOPIC));
  const int64_t asked = sim_stat(sim, "subscribe_request", true);

  // Issued as the recoverer issues its subscribes, and served after the
  // refusal.
  Events replay;
  Quorvel::Datafeed::EventHandler handler;
  handler.callback = &Events::callback;
  handler.closure = &replay;
  Quorvel::Datafeed::QDConsumerImpl::get_impl(s.consumer)
      ->issue_async(Quorvel::Datafeed::Command::SUBSCRIBE,
                    {std::string(TOPIC), QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE}, handler);
  ASSERT_TRUE(replay.wait_for(Event::SUBSCRIBE, 30)) << LogLines::joined();
  EXPECT_EQ(Error(Error::QD_E_INVAL, NOT_SUBSCRIBED_AGAIN), replay.of(Event::SUBSCRIBE)[0].error());
  EXPECT_EQ(asked, sim_stat(sim, "subscribe_request", true));

  const int64_t dropped_at = published_so_far(sim)[TOPIC];
  ASSERT_TRUE(sim.command("hold SUBSCRIBE_PERMISSION_RESPONSE off"));
  ASSERT_TRUE(s.events.wait_for(Event::CONNECTION_RECOVERY, 60)) << LogLines::joined();
  expect_topic_stays_dropped(sim, s, dropped_at);
}

// ---- an unsubscribe the server refuses while the connection is rebuilt --------------

// Which of the server's two answers comes first: its confirmation of the
// recovery's subscribe, or its refusal of the unsubscribe; and whether the
// subscription asked for a snapshot (its live data is held back until the
// snapshot has ended).
struct Refusal {
  const char* name;
  bool confirmation_first;
  bool snapshot;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

const Refusal REFUSALS[] = {
    {"ConfirmationFirst", true, false},
    {"RefusalFirst", false, false},
    {"ConfirmationFirstWithSnapshot", true, true},
    {"RefusalFirstWithSnapshot", false, true},
};

class RefusedWhileRebuilt : public ::testing::TestWithParam<Refusal> {};

// A topic the rebuilt connection has granted again, its confirmation still
// to come, whose unsubscribe the server refuses: the subscription stays, as
// after any refused unsubscribe, whichever answer comes first, and its data
// flows, also where a snapshot holds the data back until it ends. The recovery
// reported that subscription as not made again when the unsubscribe was
// made; the confirmation makes no event of its own.
TEST_P(RefusedWhileRebuilt, TheSubscriptionStaysWhicheverAnswerComesFirst) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  LiveSession s;
  ASSERT_EQ("", s.open(sim, dir.path() + "/otp")) << LogLines::joined();
  if (GetParam().snapshot) {
    ASSERT_TRUE(ok(s.consumer.unsubscribe(TOPIC)));
    ASSERT_TRUE(ok(s.consumer.subscribe(TOPIC, QDConsumer::REQUIRE_SNAPSHOT, QDConsumer::LIVE)));
  }
  ASSERT_TRUE(sim.command("hold SUBSCRIBE_RESPONSE on"));
  ASSERT_TRUE(sim.command("force_disconnect maintenance"));
  ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "held") >= 2; }, 30)) << LogLines::joined();
  // The next unsubscription is refused, and the refusal kept back.
  ASSERT_TRUE(sim.command("hold UNSUBSCRIBE_RESPONSE on"));
  ASSERT_TRUE(sim.command("hostile_next subscription"));
  std::future<Error> call =
      std::async(std::launch::async, [&] { return s.consumer.unsubscribe(TOPIC); });
  ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "held") == 3; }, 30)) << LogLines::joined();
  ASSERT_TRUE(s.events.wait_for(Event::SUBSCRIBE, 30)) << LogLines::joined();

  // The confirmations are served once a later answer on the same channel
  // has come: the simulator sends its answers in order.
  auto confirmations_served = [&] {
    std::string contents;
    return wait_until([&] { return sim_stat(sim, "held") <= 1; }, 30) &&
           ok(s.consumer.request_file("field_map.txt", contents));
  };
  if (GetParam().confirmation_first) {
    ASSERT_TRUE(sim.command("hold SUBSCRIBE_RESPONSE off"));
    ASSERT_TRUE(confirmations_served()) << LogLines::joined();
    ASSERT_TRUE(sim.command("hold UNSUBSCRIBE_RESPONSE off"));
    ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(30)));
  } else {
    ASSERT_TRUE(sim.command("hold UNSUBSCRIBE_RESPONSE off"));
    ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(30)));
    ASSERT_TRUE(sim.command("hold SUBSCRIBE_RESPONSE off"));
    ASSERT_TRUE(confirmations_served()) << LogLines::joined();
  }
  const Error refused = call.get();
  EXPECT_EQ(Error::QD_E_ACCESS, refused.code()) << describe(refused);
  ASSERT_TRUE(s.events.wait_for(Event::CONNECTION_RECOVERY, 30)) << LogLines::joined();
  const Error recovery = s.events.of(Event::CONNECTION_RECOVERY).front().error();
  EXPECT_NE(std::string::npos, recovery.description().find(NOT_SUBSCRIBED_AGAIN))
      << recovery.description();

  // Subscribed, and its data flows.
  EXPECT_TRUE(s.consumer.is_subscribed(TOPIC));
  const int64_t confirmed_at = published_so_far(sim)[TOPIC];
  EXPECT_TRUE(wait_until([&] { return published_after(s.market, TOPIC, confirmed_at) >= 3; }, 30))
      << LogLines::joined();
  // Every event made before the stop's has come with it.
  s.consumer.stop_async();
  ASSERT_TRUE(s.events.wait_for(Event::STOP, 30)) << LogLines::joined();
  EXPECT_EQ(1u, s.events.count(Event::SUBSCRIBE));
  // The confirmation was taken for the subscription the server kept, not
  // for an answer nobody waits for.
  EXPECT_FALSE(LogLines::has(LogMessage::LOG_ERROR,
                             " for id 00000000-0000-0000-0000-000000000000, but no request"))
      << LogLines::joined();
  // It ends as any subscription does.
  EXPECT_TRUE(ok(s.consumer.unsubscribe(TOPIC)));
  EXPECT_FALSE(s.consumer.is_subscribed(TOPIC));
}

INSTANTIATE_TEST_SUITE_P(E2E, RefusedWhileRebuilt, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

// ---- range recoveries at the connection's end -----------------------------------------

// Every event with, for a RECOVERY_COMPLETE, how many recovered messages of
// its topic the application had been given when it came.
class Outcomes {
 public:
  explicit Outcomes(Streams& recovered) : m_recovered(recovered) {}

  static void callback(const Event& event, void* closure) {
    auto* self = static_cast<Outcomes*>(closure);
    size_t delivered = 0;
    if (event.type() == Event::RECOVERY_COMPLETE && event.has_value("Topic"))
      delivered = self->m_recovered.count(event.get_value("Topic"));
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_events.emplace_back(event, delivered);
  }
  // The RECOVERY_COMPLETE events of `topic` with their delivered counts.
  std::vector<std::pair<Event, size_t>> completions(const std::string& topic) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::pair<Event, size_t>> out;
    for (const auto& e : m_events)
      if (e.first.type() == Event::RECOVERY_COMPLETE && e.first.has_value("Topic") &&
          e.first.get_value("Topic") == topic)
        out.push_back(e);
    return out;
  }
  std::vector<Event> of(Event::EventType type) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Event> out;
    for (const auto& e : m_events)
      if (e.first.type() == type) out.push_back(e.first);
    return out;
  }

 private:
  Streams& m_recovered;
  std::mutex m_lock;
  std::vector<std::pair<Event, size_t>> m_events;
};

// How the connection ends while ranges are under way.
struct Ending {
  enum Kind { SERVER_ENDS_THE_SESSION, HEARTBEAT_LOST, APPLICATION_DISCONNECTS };
  const char* name;
  Kind kind;
};

std::ostream& operator<<(std::ostream& os, const Ending& e) { return os << e.name; }

const Ending ENDINGS[] = {
    {"ServerEndsTheSession", Ending::SERVER_ENDS_THE_SESSION},
    {"HeartbeatLost", Ending::HEARTBEAT_LOST},
    {"ApplicationDisconnects", Ending::APPLICATION_DISCONNECTS},
};

const char* const CUT_SHORT = "), but the connection closed before the recovery completed";

class RangesAtTheConnectionsEnd : public ::testing::TestWithParam<Ending> {};

// Three ranges under way when the connection ends: one the server completed
// whose completion still waits behind undelivered data, one cut after its
// first message, and one whose acceptance has not come. Each accepted range
// ends with exactly one RECOVERY_COMPLETE, behind the data it got: the
// completed one as the server completed it, the cut one with QD_E_NO_CONN
// and the count that came. The range not yet accepted ends with its
// RECOVER's own time-out and no RECOVERY_COMPLETE. Nothing more of the ranges
// comes, before or after the connection is back.
TEST_P(RangesAtTheConnectionsEnd, EachAcceptedRangeEndsOnceBehindItsData) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  Streams recovered(MD::FIELDS::MSG_GENESIS);
  Outcomes outcomes(recovered);
  QDConsumer consumer(0, 1);
  consumer.event_cb(&Outcomes::callback, &outcomes);
  consumer.timeout_sec(20);
  const bool heartbeat = GetParam().kind == Ending::HEARTBEAT_LOST;
  consumer.heartbeat_interval_sec(heartbeat ? 1 : 60);
  consumer.heartbeat_timeout_sec(heartbeat ? 30 : 60);
  const char* const topics[] = {TOPIC, OTHER_TOPIC, THIRD_TOPIC};
  int fds[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(ok(consumer.register_callback(topics[i], &Streams::callback, &recovered,
                                              QDConsumer::RECOVERY, fds[i])));
  // The test dispatches each registration when it chooses.
  auto dispatch = [&](std::initializer_list<int> which) {
    for (int i : which) consumer.dispatch_fd(fds[i]);
  };
  const std::string otp = dir.path() + "/otp";
  ASSERT_TRUE(ok(authenticate(consumer, sim, otp)));
  ASSERT_TRUE(ok(consumer.connect()));
  ASSERT_TRUE(ok(consumer.log_in(false)));

  const time_t now = std::time(nullptr);
  // The first range leaves the simulator whole at once.
  ASSERT_TRUE(ok(consumer.recover(TOPIC, now - 60, now, QDConsumer::LIVE)));
  // The second one message now, the rest a minute apart.
  ASSERT_TRUE(sim.command("recovery_pace 60000"));
  ASSERT_TRUE(ok(consumer.recover(OTHER_TOPIC, now - 60, now, QDConsumer::LIVE)));
  // The third the same, its acceptance kept back.
  ASSERT_TRUE(sim.command("hold RECOVERY_RESPONSE on"));
  consumer.timeout_sec(2);
  consumer.recover_async(THIRD_TOPIC, now - 60, now, QDConsumer::LIVE);
  consumer.timeout_sec(20);
  // The recovery stream is one ordered connection: once the second range's
  // message is here, the first range and its completion came before it.
  ASSERT_TRUE(wait_until(
      [&] {
        dispatch({1, 2});
        return recovered.count(OTHER_TOPIC) >= 1 && recovered.count(THIRD_TOPIC) >= 1;
      },
      30))
      << recovered.count(TOPIC) << " " << recovered.count(OTHER_TOPIC) << " "
      << recovered.count(THIRD_TOPIC) << " " << sim.output_of("stats") << LogLines::joined();
  ASSERT_EQ(0u, recovered.count(TOPIC));
  ASSERT_EQ(0u, outcomes.of(Event::RECOVERY_COMPLETE).size());

  switch (GetParam().kind) {
    case Ending::SERVER_ENDS_THE_SESSION:
      ASSERT_TRUE(sim.command("force_disconnect maintenance"));
      break;
    case Ending::HEARTBEAT_LOST:
      consumer.heartbeat_timeout_sec(1);
      ASSERT_TRUE(sim.command("mute_heartbeats on"));
      break;
    case Ending::APPLICATION_DISCONNECTS:
      ASSERT_TRUE(ok(consumer.disconnect()));
      break;
  }
  // Each accepted range ends once the data before its end are delivered.
  ASSERT_TRUE(wait_until(
      [&] {
        dispatch({0, 1, 2});
        return outcomes.completions(TOPIC).size() == 1 &&
               outcomes.completions(OTHER_TOPIC).size() == 1;
      },
      60))
      << LogLines::joined();
  if (heartbeat) {
    consumer.heartbeat_timeout_sec(30);
    ASSERT_TRUE(sim.command("mute_heartbeats off"));
  }
  // What is left of the ranges leaves the simulator now, for a connection
  // that is gone; so does the third range's acceptance.
  ASSERT_TRUE(sim.command("recovery_pace 0"));
  ASSERT_TRUE(sim.command("hold RECOVERY_RESPONSE off"));
  ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "paced") == 0; }, 30));
  // The third range's request ends with its own time-out.
  ASSERT_TRUE(wait_until([&] { return outcomes.of(Event::RECOVER).size() == 1; }, 30))
      << LogLines::joined();
  EXPECT_EQ(Error(Error::QD_E_TIMEOUT, "Timed out in RECOVER"),
            outcomes.of(Event::RECOVER).front().error());

  // The connection back, a range of the second topic asked for on it
  // completes whole: every event made before its completion has been
  // delivered by then. (A second loss of a heartbeat sent while muted may
  // cut one short first: it is asked for again.)
  if (GetParam().kind == Ending::APPLICATION_DISCONNECTS) {
    ASSERT_TRUE(ok(authenticate(consumer, sim, otp, false)));
    ASSERT_TRUE(ok(consumer.connect()));
    ASSERT_TRUE(ok(consumer.log_in(false)));
  }
  // One look at the completions decides both: a whole one that came between
  // two looks would otherwise have a range asked for once too often.
  auto whole = [&](const std::vector<std::pair<Event, size_t>>& completions) {
    for (const auto& c : completions)
      if (c.first.error() == Error::NoError) return true;
    return false;
  };
  size_t asked = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        dispatch({0, 1, 2});
        const auto completions = outcomes.completions(OTHER_TOPIC);
        if (whole(completions)) return true;
        if (completions.size() == 1 + asked && consumer.logged_in() &&
            consumer.recover(OTHER_TOPIC, now - 60, now, QDConsumer::LIVE) == Error::NoError)
          ++asked;
        return false;
      },
      90))
      << LogLines::joined();

  // The first range: as the server completed it, once, behind its five.
  const auto first = outcomes.completions(TOPIC);
  ASSERT_EQ(1u, first.size());
  EXPECT_TRUE(ok(first[0].first.error()));
  EXPECT_EQ("5", first[0].first.get_value("MessageCount"));
  EXPECT_EQ(5u, first[0].second);
  EXPECT_EQ(5u, recovered.count(TOPIC));
  // The second: cut short after its one message, once; then only the whole
  // ranges asked for afterwards (and any a second loss cut short).
  const auto second = outcomes.completions(OTHER_TOPIC);
  ASSERT_EQ(1 + asked, second.size());
  const Error cut = second[0].first.error();
  EXPECT_EQ(Error::QD_E_NO_CONN, cut.code());
  const std::string head = "Received 1 recovery messages for 2|EQ|US|XYZ| (";
  EXPECT_EQ(head, cut.description().substr(0, head.size())) << cut.description();
  EXPECT_EQ(std::string(CUT_SHORT),
            cut.description().substr(cut.description().size() - std::string(CUT_SHORT).size()))
      << cut.description();
  EXPECT_EQ("1", second[0].first.get_value("MessageCount"));
  EXPECT_EQ(1u, second[0].second);
  EXPECT_TRUE(ok(second.back().first.error()));
  EXPECT_EQ("5", second.back().first.get_value("MessageCount"));
  // The third: never accepted, so no completion; nothing after its first.
  EXPECT_EQ(0u, outcomes.completions(THIRD_TOPIC).size());
  EXPECT_EQ(1u, recovered.count(THIRD_TOPIC));
  EXPECT_EQ(1u, outcomes.of(Event::RECOVER).size());
}

INSTANTIATE_TEST_SUITE_P(E2E, RangesAtTheConnectionsEnd, ::testing::ValuesIn(ENDINGS),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

// ---- an unsubscribe at the connection's end -------------------------------------------

const char* const UNSUBSCRIBE_CUT_SHORT =
    "Connection closed before the unsubscribe from 1|EQ|US|ABC| was confirmed; the topic stays "
    "unsubscribed";

class UnsubscribeAtTheConnectionsEnd : public ::testing::TestWithParam<Ending> {};

// The session that held the subscription is gone with the connection: an
// unsubscribe still waiting for the server's confirmation ends then, long
// before its 20 s time-out, with QD_E_NO_CONN; the topic is not subscribed,
// and a rebuilt connection leaves it out.
TEST_P(UnsubscribeAtTheConnectionsEnd, TheCallEndsWithTheConnectionAndTheTopicStaysDropped) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  LiveSession s;
  const bool heartbeat = GetParam().kind == Ending::HEARTBEAT_LOST;
  if (heartbeat) s.heartbeat_interval_sec = 1;
  ASSERT_EQ("", s.open(sim, dir.path() + "/otp")) << LogLines::joined();

  // The server has taken the unsubscription; its confirmation is kept back.
  ASSERT_TRUE(sim.command("hold UNSUBSCRIBE_RESPONSE on"));
  std::future<Error> call =
      std::async(std::launch::async, [&] { return s.consumer.unsubscribe(TOPIC); });
  ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "held") == 1; }, 30)) << LogLines::joined();
  const int64_t dropped_at = published_so_far(sim)[TOPIC];

  switch (GetParam().kind) {
    case Ending::SERVER_ENDS_THE_SESSION:
      ASSERT_TRUE(sim.command("force_disconnect maintenance"));
      break;
    case Ending::HEARTBEAT_LOST:
      s.consumer.heartbeat_timeout_sec(1);
      ASSERT_TRUE(sim.command("mute_heartbeats on"));
      break;
    case Ending::APPLICATION_DISCONNECTS:
      ASSERT_TRUE(ok(s.consumer.disconnect()));
      break;
  }
  ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(10)))
      << LogLines::joined();
  if (heartbeat) {
    // Patient again before the rebuilt connection sends its first.
    s.consumer.heartbeat_timeout_sec(60);
    ASSERT_TRUE(sim.command("mute_heartbeats off"));
  }
  EXPECT_EQ(Error(Error::QD_E_NO_CONN, UNSUBSCRIBE_CUT_SHORT), call.get());
  EXPECT_FALSE(s.consumer.is_subscribed(TOPIC));
  if (GetParam().kind == Ending::APPLICATION_DISCONNECTS) return;

  // Rebuilt with the other topic alone.
  ASSERT_TRUE(s.events.wait_for(Event::CONNECTION_RECOVERY, 60)) << LogLines::joined();
  EXPECT_TRUE(ok(s.events.of(Event::CONNECTION_RECOVERY).front().error()));
  expect_topic_stays_dropped(sim, s, dropped_at);
}

INSTANTIATE_TEST_SUITE_P(E2E, UnsubscribeAtTheConnectionsEnd, ::testing::ValuesIn(ENDINGS),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

// A second unsubscribe of the topic while the first waits takes the
// subscription over; the server answers the topic once. Both calls still end
// with the connection, the first as well, not at its time-out.
TEST(UnsubscribedTwiceAtTheConnectionsEnd, BothCallsEndWithTheConnection) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  LiveSession s;
  ASSERT_EQ("", s.open(sim, dir.path() + "/otp")) << LogLines::joined();
  ASSERT_TRUE(sim.command("hold UNSUBSCRIBE_RESPONSE on"));
  std::future<Error> first =
      std::async(std::launch::async, [&] { return s.consumer.unsubscribe(TOPIC); });
  ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "held") == 1; }, 30)) << LogLines::joined();
  s.consumer.unsubscribe_async(TOPIC);
  // Served in order: the second unsubscribe has been handled once this ends.
  std::string contents;
  ASSERT_TRUE(ok(s.consumer.request_file("field_map.txt", contents))) << LogLines::joined();

  ASSERT_TRUE(sim.command("force_disconnect maintenance"));
  ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(10)))
      << LogLines::joined();
  EXPECT_EQ(Error(Error::QD_E_NO_CONN, UNSUBSCRIBE_CUT_SHORT), first.get());
  ASSERT_TRUE(s.events.wait_for(Event::UNSUBSCRIBE, 10)) << LogLines::joined();
  EXPECT_EQ(Error(Error::QD_E_NO_CONN, UNSUBSCRIBE_CUT_SHORT),
            s.events.of(Event::UNSUBSCRIBE).front().error());
  EXPECT_FALSE(s.consumer.is_subscribed(TOPIC));
}

// A consumer destroyed while a range is under way ends promptly and makes no
// event after it has gone.
TEST(RangeUnderWay, TheConsumersDestructionEndsItWithoutAnEvent) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  Streams recovered(MD::FIELDS::MSG_GENESIS);
  Outcomes outcomes(recovered);
  {
    QDConsumer consumer(0, 1);
    consumer.event_cb(&Outcomes::callback, &outcomes);
    consumer.timeout_sec(20);
    int fd = -1;
    ASSERT_TRUE(ok(consumer.register_callback(TOPIC, &Streams::callback, &recovered,
                                              QDConsumer::RECOVERY, fd)));
    ASSERT_TRUE(ok(authenticate(consumer, sim, dir.path() + "/otp")));
    ASSERT_TRUE(ok(consumer.connect()));
    ASSERT_TRUE(ok(consumer.log_in(false)));
    ASSERT_TRUE(sim.command("recovery_pace 60000"));
    const time_t now = std::time(nullptr);
    ASSERT_TRUE(ok(consumer.recover(TOPIC, now - 60, now, QDConsumer::LIVE)));
    ASSERT_TRUE(wait_until(
        [&] {
          consumer.dispatch_fd(fd);
          return recovered.count(TOPIC) >= 1;
        },
        30));
  }
  const size_t events = outcomes.of(Event::RECOVERY_COMPLETE).size();
  // The rest of the range leaves the simulator for a consumer that is gone.
  ASSERT_TRUE(sim.command("recovery_pace 0"));
  ASSERT_TRUE(wait_until([&] { return sim_stat(sim, "paced") == 0; }, 30));
  EXPECT_EQ(0u, events);
  EXPECT_EQ(0u, outcomes.of(Event::RECOVERY_COMPLETE).size());
  EXPECT_EQ(1u, recovered.count(TOPIC));
}

}  // namespace
