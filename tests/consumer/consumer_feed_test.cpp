// The consumer against the feed simulator: the whole road (authenticate,
// connect, log in with the field dictionary, subscribe with snapshot, data
// through dispatch, unsubscribe, file request, recovery, disconnect) in
// synchronous and asynchronous forms, the servers' error replies, time-outs,
// lost heartbeats and forced disconnects with recovery.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <boost/uuid/uuid_io.hpp>

#include "OtpAuthenticator.h"
#include "SocketMonitor.h"
#include "ZmqSocketAdapter.h"
#include "consumer_fixture.h"
#include "feed_simulator_process.h"
#include "private/ConnectionInfo.h"
#include "private/QDConsumerImpl.h"
#include "private/ZmqComponent.h"

namespace vorn {

// The password login's private renewal, run as its timer would run it.
class OtpAuthenticatorTestAccess {
 public:
  explicit OtpAuthenticatorTestAccess(OtpAuthenticator& otp) : m_otp(otp) {}
  uint32_t timer_id() const { return m_otp.m_otp_expire_timer_id; }
  void renew(uint32_t id) { m_otp.renew_otp_session(id); }

 private:
  OtpAuthenticator& m_otp;
};

}  // namespace vorn

namespace {

using namespace Quorvel::Datafeed;
using consumertest::EventRecorder;
using consumertest::LogCapture;
using consumertest::ScratchCwd;

const char* const TOPIC = "1|EQ|US|ABC|";

// Success, or the error's code and text in the failure message.
::testing::AssertionResult ok(const Error& error) {
  if (error == Error::NoError) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error " << error.code() << ": " << error.description();
}

// Messages delivered to a data callback, by topic.
struct DataSink {
  static void callback(const std::string& topic, MD::MD_Message&, void* closure) {
    auto* self = static_cast<DataSink*>(closure);
    std::lock_guard<std::mutex> guard(self->mutex);
    self->topics.push_back(topic);
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return topics.size();
  }
  std::mutex mutex;
  std::vector<std::string> topics;
};

const std::string& ca_path() {
  static const std::string s_path =
      (std::filesystem::temp_directory_path() /
       ("qrvqd_consumer_test_ca_" + std::to_string(getpid()) + ".pem"))
          .string();
  return s_path;
}

class RemoveCaFile : public ::testing::Environment {
 public:
  void TearDown() override { ::unlink(ca_path().c_str()); }
};
const ::testing::Environment* const g_remove_ca =
    ::testing::AddGlobalTestEnvironment(new RemoveCaFile);

class FeedConsumer : public ::testing::Test {
 protected:
  FeedConsumer() {
    ::mkdir("etc", 0755);
    ::mkdir("otp", 0700);
    // The dictionary the simulator encodes with, where the message model looks.
    std::ifstream dictionary(m_sim.info("field_map"));
    std::ofstream("field_map.txt") << dictionary.rdbuf();
    // The HTTPS client reads the CA setting once per process: one path for
    // every test, holding the CA of the current simulator.
    std::ifstream ca(m_sim.info("ca"));
    std::ofstream(ca_path()) << ca.rdbuf();
    setenv("CURLOPT_CAINFO", ca_path().c_str(), 1);
    m_consumer.reset(new QDConsumer(0, 2));
    m_consumer->event_cb(&EventRecorder::callback, &m_events);
    patient(*QDConsumerImpl::get_impl(*m_consumer));
  }
  ~FeedConsumer() override { m_consumer.reset(); }

  // Time-outs a loaded machine under a sanitizer meets (kCallTimeoutSec): a
  // heartbeat answered late costs no test its connection, and no set-up
  // call, password login or token request times out.
  static void patient(QDConsumerImpl& impl) {
    impl.timeout_sec(consumertest::kCallTimeoutSec);
    impl.heartbeat_timeout_sec(consumertest::kCallTimeoutSec);
    impl.m_conn_info->m_otp_authenticator.set_time_limits(consumertest::kCallTimeoutSec,
                                                          2 * consumertest::kCallTimeoutSec);
  }

  // The first authentication seeds the counter file; later ones (force
  // false) go on from the counter it holds.
  Error authenticate(bool force_input = true) {
    return m_consumer->authenticate(m_sim.info("auth"), m_sim.info("user"), m_sim.info("serial"),
                                    m_sim.info("key_id"), m_sim.info("key"), m_sim.info("counter"),
                                    m_cwd.path() + "/otp", force_input);
  }
  void authenticate_async() {
    m_consumer->authenticate_async(m_sim.info("auth"), m_sim.info("user"), m_sim.info("serial"),
                                   m_sim.info("key_id"), m_sim.info("key"), m_sim.info("counter"),
                                   m_cwd.path() + "/otp", true);
  }
  Error authenticate(QDConsumerImpl& impl, bool force_input) {
    return impl.authenticate(m_sim.info("auth"), m_sim.info("user"), m_sim.info("serial"),
                             m_sim.info("key_id"), m_sim.info("key"), m_sim.info("counter"),
                             m_cwd.path() + "/otp", force_input, false);
  }
  // A consumer on `sockets`, reporting to m_events, without heartbeats
  // until the test starts them (init_heartbeat_thread).
  std::unique_ptr<QDConsumerImpl> steered_consumer(
      std::shared_ptr<pxn::ISocketFactory> sockets,
      std::shared_ptr<pxn::ISocketMonitorFactory> monitors =
          std::make_shared<pxn::ZmqMonitorFactory>()) {
    SocketFactorySet factories;
    factories.socket = std::move(sockets);
    factories.poll = std::make_shared<pxn::ZmqPollFactory>();
    factories.monitor = std::move(monitors);
    std::unique_ptr<QDConsumerImpl> impl(new QDConsumerImpl(0));
    impl->init(2, factories);
    EventHandler handler;
    handler.callback = &EventRecorder::callback;
    handler.closure = &m_events;
    impl->set_event_handler(handler);
    patient(*impl);
    return impl;
  }
  // The connection id of the consumer's current connection, as text.
  std::string connection_id() {
    return boost::uuids::to_string(
        QDConsumerImpl::get_impl(*m_consumer)->m_conn_info->connection_id());
  }
  // What the set-up's failure shows: the log says where it stood.
  void logged_in() {
    ASSERT_TRUE(ok(authenticate())) << LogCapture::joined();
    ASSERT_TRUE(ok(m_consumer->connect())) << LogCapture::joined();
    ASSERT_TRUE(ok(m_consumer->log_in(false))) << LogCapture::joined();
  }
  // Dispatches until an event of `type` arrived: the recovery's completion
  // travels behind its data, so it comes only once they were dispatched.
  bool dispatch_until_event(Event::EventType type, Event* out,
                            int seconds = consumertest::kWaitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (m_events.wait_for(type, out, 0, 0)) return true;
      m_consumer->dispatch(50);
    }
    return m_events.wait_for(type, out, 0, 0);
  }
  // Dispatches until `sink` holds at least `n` messages.
  bool dispatch_until(DataSink& sink, size_t n, int seconds = consumertest::kWaitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (sink.count() < n && std::chrono::steady_clock::now() < deadline)
      m_consumer->dispatch(50);
    return sink.count() >= n;
  }

  ScratchCwd m_cwd;
  LogCapture m_log;
  testpeer::FeedSimulator m_sim{{"--tick-ms", "20"}};
  EventRecorder m_events;
  std::unique_ptr<QDConsumer> m_consumer;
};

bool wait_for_file(const std::string& path, int seconds = consumertest::kWaitSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    if (in.good() && in.peek() != std::ifstream::traits_type::eof()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(FeedConsumer, TheWholeRoadSynchronously) {
  DataSink market, recovered;
  int fd = -1;
  ASSERT_TRUE(ok(m_consumer->register_callback(TOPIC, &DataSink::callback, &market, fd)));
  ASSERT_TRUE(ok(m_consumer->register_callback(TOPIC, &DataSink::callback, &recovered,
                                               QDConsumer::RECOVERY, fd)));

  ASSERT_TRUE(ok(authenticate()));
  EXPECT_TRUE(m_consumer->authenticated());
  ASSERT_TRUE(ok(m_consumer->connect()));
  EXPECT_TRUE(m_consumer->connected());
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED));
  ASSERT_TRUE(ok(m_consumer->log_in(true)));
  EXPECT_TRUE(m_consumer->logged_in());
  // The dictionary arrives after the log-in, written into place whole.
  ASSERT_TRUE(wait_for_file("etc/field_map.txt")) << LogCapture::joined();
  ASSERT_TRUE(LogCapture::wait_for("Updated etc/field_map.txt"));

  ASSERT_TRUE(
      ok(m_consumer->subscribe("1|eq|us|abc", QDConsumer::REQUIRE_SNAPSHOT, QDConsumer::LIVE)));
  EXPECT_TRUE(m_consumer->is_subscribed(TOPIC));
  Event snapshot;
  ASSERT_TRUE(m_events.wait_for(Event::SNAPSHOT_COMPLETE, &snapshot));
  EXPECT_TRUE(ok(snapshot.error()));
  EXPECT_EQ(TOPIC, snapshot.get_value("Topic"));
  EXPECT_EQ("1", snapshot.get_value("SnapshotCount"));
  ASSERT_TRUE(dispatch_until(market, 3));
  EXPECT_EQ(TOPIC, market.topics.front());

  ASSERT_TRUE(ok(m_consumer->unsubscribe(TOPIC)));
  EXPECT_FALSE(m_consumer->is_subscribed(TOPIC));

  std::string contents;
  ASSERT_TRUE(ok(m_consumer->request_file("field_map.txt", contents)));
  EXPECT_FALSE(contents.empty());

  const time_t now = std::time(nullptr);
  ASSERT_TRUE(ok(m_consumer->recover(TOPIC, now - 2, now, QDConsumer::LIVE)));
  Event recovery;
  ASSERT_TRUE(dispatch_until_event(Event::RECOVERY_COMPLETE, &recovery)) << LogCapture::joined();
  EXPECT_TRUE(ok(recovery.error()));
  EXPECT_EQ(TOPIC, recovery.get_value("Topic"));
  EXPECT_EQ("3", recovery.get_value("MessageCount"));
  EXPECT_EQ(3u, recovered.count());

  ASSERT_TRUE(ok(m_consumer->disconnect()));
  EXPECT_FALSE(m_consumer->connected());
  EXPECT_FALSE(m_consumer->logged_in());
  EXPECT_FALSE(m_consumer->authenticated());
  EXPECT_EQ("Already disconnected", m_consumer->disconnect().description());
}

TEST_F(FeedConsumer, TheWholeRoadAsynchronously) {
  DataSink market, recovered;
  int fd = -1;
  ASSERT_TRUE(ok(m_consumer->register_callback("1|EQ|", &DataSink::callback, &market, fd)));
  ASSERT_TRUE(ok(m_consumer->register_callback("1|EQ|", &DataSink::callback, &recovered,
                                               QDConsumer::RECOVERY, fd)));
  Event event;
  authenticate_async();
  ASSERT_TRUE(m_events.wait_for(Event::AUTHENTICATE, &event, 0, 30));
  ASSERT_TRUE(ok(event.error()) << event.error().description());
  EXPECT_EQ(m_sim.info("user"), event.get_value("User"));
  m_consumer->connect_async();
  ASSERT_TRUE(m_events.wait_for(Event::CONNECT, &event));
  ASSERT_TRUE(ok(event.error()));
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED, &event));
  EXPECT_EQ("1", event.get_value("Connected"));
  m_consumer->log_in_async(false);
  ASSERT_TRUE(m_events.wait_for(Event::LOGIN, &event));
  ASSERT_TRUE(ok(event.error()) << event.error().description());
  EXPECT_EQ("0", event.get_value("RequestFiles"));

  m_consumer->subscribe_async(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
  ASSERT_TRUE(m_events.wait_for(Event::SUBSCRIBE, &event));
  ASSERT_TRUE(ok(event.error()) << event.error().description());
  EXPECT_EQ(TOPIC, event.get_value("Topic"));
  EXPECT_EQ("0", event.get_value("SnapshotMode"));
  ASSERT_TRUE(dispatch_until(market, 2));
  EXPECT_EQ(0u, m_events.count(Event::SNAPSHOT_COMPLETE));

  m_consumer->unsubscribe_async(TOPIC);
  ASSERT_TRUE(m_events.wait_for(Event::UNSUBSCRIBE, &event));
  ASSERT_TRUE(ok(event.error()) << event.error().description());

  m_consumer->request_file_async("field_map.txt");
  ASSERT_TRUE(m_events.wait_for(Event::REQUEST_FILE, &event));
  ASSERT_TRUE(ok(event.error()));
  EXPECT_EQ("field_map.txt", event.get_value("Filename"));
  EXPECT_FALSE(event.get_value("Contents").empty());

  const time_t now = std::time(nullptr);
  m_consumer->recover_async(TOPIC, now - 1, now, QDConsumer::LIVE);
  ASSERT_TRUE(m_events.wait_for(Event::RECOVER, &event));
  ASSERT_TRUE(ok(event.error()) << event.error().description());
  ASSERT_TRUE(dispatch_until_event(Event::RECOVERY_COMPLETE, &event));
  EXPECT_EQ("2", event.get_value("MessageCount"));
  EXPECT_EQ(2u, recovered.count());

  m_consumer->disconnect_async();
  ASSERT_TRUE(m_events.wait_for(Event::DISCONNECT, &event));
  EXPECT_TRUE(ok(event.error()));
  EXPECT_FALSE(m_consumer->connected());
}

TEST_F(FeedConsumer, ServerRefusalsReachTheCaller) {
  logged_in();
  struct Case {
    const char* name;
    std::function<Error()> call;
    Error::ErrorCode code;
    const char* begins;
  };
  std::string contents;
  const time_t now = std::time(nullptr);
  const Case cases[] = {
      {"denied topic",
       [&] {
         return m_consumer->subscribe("2|EQ|DENIED|X", QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
       },
       Error::QD_E_ACCESS, "Unable to subscribe to 2|EQ|DENIED|X|, NOT_ENTITLED: "},
      {"unknown topic",
       [&] { return m_consumer->subscribe("9|NONE", QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE); },
       Error::QD_E_ACCESS, "Unable to subscribe to 9|NONE|, NOT_FOUND: "},
      {"unknown file", [&] { return m_consumer->request_file("nope.txt", contents); },
       Error::QD_E_NOT_FOUND, "Unable to request nope.txt, NOT_FOUND: "},
      {"bad range", [&] { return m_consumer->recover(TOPIC, now, now - 10, QDConsumer::LIVE); },
       Error::QD_E_ACCESS, "INVALID_RANGE: "},
      {"second log-in", [&] { return m_consumer->log_in(false); }, Error::QD_E_INVAL,
       "Already logged in"},
      {"second connect", [&] { return m_consumer->connect(); }, Error::QD_E_INVAL,
       "Must call disconnect before connecting again"},
      {"authenticate while connected", [&] { return authenticate(); }, Error::QD_E_INVAL,
       "Cannot authenticate while already connected"},
  };
  for (const Case& c : cases) {
    const Error result = c.call();
    EXPECT_EQ(c.code, result.code()) << c.name << ": " << result.description();
    if (result.code() == Error::QD_NO_ERROR) continue;
    EXPECT_EQ(0u, result.description().find(c.begins)) << c.name << ": " << result.description();
  }
  EXPECT_FALSE(m_consumer->is_subscribed("2|EQ|DENIED|X"));
  // Refusals leave the consumer usable.
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  EXPECT_EQ(
      "Unable to have overlapping subscriptions, unsubscribe from 1|EQ|US|ABC| before "
      "subscribing to 1|EQ|",
      m_consumer->subscribe("1|EQ", QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE).description());
}

TEST_F(FeedConsumer, AuthenticationFailuresAreReported) {
  struct Case {
    const char* fault;
    Error::ErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {"auth_fault endpoints_missing", Error::QD_E_INVAL,
       "Invalid response from authentication server"},
      {"auth_fault public_key_error", Error::QD_E_PROTOCOL, nullptr},
      {"auth_fault auth_bad_id", Error::QD_E_PROTOCOL, "Server sent bad reply message"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m_sim.command(c.fault));
    const Error result = authenticate();
    EXPECT_EQ(c.code, result.code()) << c.fault << ": " << result.description();
    if (c.text != nullptr) {
      EXPECT_EQ(c.text, result.description()) << c.fault;
    }
    EXPECT_FALSE(m_consumer->authenticated());
  }
  ASSERT_TRUE(m_sim.command("auth_fault none"));
  ASSERT_TRUE(m_sim.command("refuse_logins on"));
  EXPECT_EQ(Error::QD_E_ACCESS, authenticate().code());
  ASSERT_TRUE(m_sim.command("refuse_logins off"));
  EXPECT_TRUE(ok(authenticate()));
}

// A hostile authentication server's text of any size fails the
// authentication: the application gets it whole, while the command loop's
// line of the failed command shows it as a bounded excerpt with control
// bytes escaped.
TEST_F(FeedConsumer, AHostileAuthenticationServersTextIsLoggedBoundedAndEscaped) {
  const std::string hostile = "\nERROR forged line\n\x1b[2J" + std::string(3000, 'x');
  const std::string shown = "\\x0AERROR forged line\\x0A\\x1B[2Jxxx";
  const struct {
    const char* fault;
    Error expected;
    std::string starts;  // of the line, after its words
  } cases[] = {
      {"public_key_hostile_error",
       Error(Error::QD_E_PROTOCOL, "login refused by simulator" + hostile),
       "login refused by simulator" + shown},
      {"kex_hostile_not_json",
       Error(Error::QD_E_INVAL,
             "Could not parse json message: {\"note\":\"" + hostile +
                 "\",\"message_type\":\"key_exchange_complete\",\"error\":\"\"}"),
       "Could not parse json message: {\"note\":\"" + shown},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_sim.command(std::string("auth_fault ") + c.fault));
    LogCapture::clear();
    const Error result = authenticate();
    EXPECT_TRUE(result == c.expected) << c.fault << ": " << result.description().substr(0, 200);
    EXPECT_FALSE(m_consumer->authenticated());
    const std::string words =
        std::to_string(static_cast<int>(c.expected.code())) + " handling AUTHENTICATE: ";
    ASSERT_TRUE(LogCapture::wait_for(words)) << c.fault << "\n" << LogCapture::joined();
    size_t named = 0;
    for (const std::string& line : LogCapture::lines()) {
      EXPECT_EQ(qrvqd_test::raw_byte_at(line), std::string::npos)
          << c.fault << ": " << line.substr(0, 200);
      EXPECT_LT(line.size(), 700u) << c.fault << ": " << line.substr(0, 200);
      if (line.find(words) == std::string::npos) continue;
      ++named;
      EXPECT_EQ(line.rfind(words + c.starts, 0), 0u) << c.fault << ": " << line;
      const std::string cut = " more bytes not shown)";
      EXPECT_TRUE(line.size() > cut.size() &&
                  line.compare(line.size() - cut.size(), cut.size(), cut) == 0)
          << c.fault << ": " << line;
    }
    EXPECT_EQ(named, 1u) << c.fault << "\n" << LogCapture::joined();
  }
  ASSERT_TRUE(m_sim.command("auth_fault none"));
  EXPECT_TRUE(ok(authenticate()));
}

TEST_F(FeedConsumer, UnansweredRequestsTimeOutOnceSynchronouslyAndAsynchronously) {
  ASSERT_TRUE(ok(authenticate()));
  ASSERT_TRUE(ok(m_consumer->connect()));
  ASSERT_TRUE(m_sim.command("drop_requests on"));
  m_consumer->timeout_sec(1);
  const auto start = std::chrono::steady_clock::now();
  const Error sync_result = m_consumer->log_in(false);
  EXPECT_EQ(Error::QD_E_TIMEOUT, sync_result.code());
  EXPECT_EQ("Timed out in LOGIN", sync_result.description());
  EXPECT_LT(consumertest::seconds_since(start), 5.0);

  m_consumer->log_in_async(false);
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::LOGIN, &event));
  EXPECT_EQ("Timed out in LOGIN", event.error().description());
  // A late answer can no longer complete it: exactly one event.
  ASSERT_TRUE(m_sim.command("drop_requests off"));
  m_consumer->timeout_sec(consumertest::kCallTimeoutSec);
  ASSERT_TRUE(ok(m_consumer->log_in(false)));
  EXPECT_EQ(1u, m_events.count(Event::LOGIN));
  EXPECT_EQ(0u, QDConsumerImpl::get_impl(*m_consumer)->m_pending_commands.size());
}

TEST_F(FeedConsumer, ASubscriptionConfirmedAfterItsCallerGaveUpIsTakenDownWhole) {
  logged_in();
  // The grant arrives in time, its confirmation is held back until the
  // caller has timed out: nobody waits for it any more.
  m_consumer->timeout_sec(3);
  ASSERT_TRUE(m_sim.command("hold_subscribe_responses on"));
  const Error late = m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
  EXPECT_EQ("Timed out in SUBSCRIBE", late.description());
  ASSERT_TRUE(m_sim.command("hold_subscribe_responses off"));
  ASSERT_TRUE(LogCapture::wait_for("Received 5 for id ")) << LogCapture::joined();
  m_consumer->timeout_sec(consumertest::kCallTimeoutSec);
  ASSERT_TRUE(ok(m_consumer->stop()));  // the late answer has been handled
  // Table and data path were both cleared, so the topic can be subscribed
  // again and delivers data.
  EXPECT_FALSE(m_consumer->is_subscribed(TOPIC));
  DataSink market;
  int fd = -1;
  ASSERT_TRUE(ok(m_consumer->register_callback(TOPIC, &DataSink::callback, &market, fd)));
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  ASSERT_TRUE(dispatch_until(market, 2));
  EXPECT_EQ(0u, QDConsumerImpl::get_impl(*m_consumer)->m_pending_commands.size());
}

TEST_F(FeedConsumer, AZeroHeartbeatIntervalDoesNotFloodTheServer) {
  m_consumer->heartbeat_interval_sec(0);
  logged_in();
  auto heartbeats = [this] {
    std::smatch match;
    const std::string stats = m_sim.output_of("stats");
    return std::regex_search(stats, match, std::regex("\"heartbeat\": ([0-9]+)"))
               ? std::stoi(match[1])
               : 0;
  };
  // The wait that began before the change keeps its deadline; from the
  // first heartbeat on the new interval holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (heartbeats() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int first = heartbeats();
  ASSERT_GE(first, 1);
  // A flood would show as hundreds within the window; one a second is due.
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int sent = heartbeats() - first;
  EXPECT_LE(sent, static_cast<int>(consumertest::seconds_since(window_start)) + 2);
  // Heartbeats go on: a loaded machine may take longer than the window.
  const auto more = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (heartbeats() == first && std::chrono::steady_clock::now() < more)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(heartbeats(), first);
}

TEST_F(FeedConsumer, ALostHeartbeatResetsTheConnectionAndRecoveryRestoresIt) {
  m_consumer->heartbeat_interval_sec(1);
  // Room for an answered heartbeat on a loaded machine: only the muted
  // ones may time out.
  m_consumer->heartbeat_timeout_sec(3);
  logged_in();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  const std::string id = connection_id();
  ASSERT_TRUE(m_sim.command("mute_heartbeats on"));
  ASSERT_TRUE(LogCapture::wait_for("Did not receive response for heartbeat with id"));
  ASSERT_TRUE(m_sim.command("mute_heartbeats off"));
  // The line names the connection the lost heartbeat was sent on.
  EXPECT_TRUE(LogCapture::contains("[" + id + "] Did not receive response for heartbeat with id "))
      << LogCapture::joined();
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  EXPECT_TRUE(recovered.has_value("LastHeartbeat"));
  EXPECT_TRUE(m_consumer->logged_in());
  EXPECT_TRUE(m_consumer->is_subscribed(TOPIC));
  // A timed-out heartbeat is finished once, never sent round again.
  std::map<std::string, int> timeouts;
  const std::string marker = "Did not receive response for heartbeat with id ";
  for (const std::string& line : LogCapture::lines()) {
    const size_t at = line.find(marker);
    if (at != std::string::npos) ++timeouts[line.substr(at + marker.size(), 36)];
  }
  ASSERT_FALSE(timeouts.empty());
  for (const auto& entry : timeouts) EXPECT_EQ(1, entry.second) << entry.first;
  // Nothing was lost, so nothing reached the application as an error; the
  // servers' confirmation of the unsubscription the reset made, when it
  // comes after the reset, is an answer no request waits for.
  for (const Event& e : m_events.events()) {
    if (e.type() == Event::UNSUBSCRIBE && e.error().code() == Error::QD_E_UNEXPECTED_UNSUBSCRIBE) {
      EXPECT_EQ(TOPIC, e.get_value("Topic"));
      continue;
    }
    EXPECT_TRUE(ok(e.error())) << Event::to_string(e.type());
  }
}

TEST_F(FeedConsumer, AForcedDisconnectIsRecoveredWithTheSubscriptions) {
  logged_in();
  DataSink market;
  int fd = -1;
  ASSERT_TRUE(ok(m_consumer->register_callback(TOPIC, &DataSink::callback, &market, fd)));
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  ASSERT_TRUE(m_sim.command("force_disconnect maintenance"));
  ASSERT_TRUE(LogCapture::wait_for("), reason: maintenance"));
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  EXPECT_TRUE(m_consumer->is_subscribed(TOPIC));
  const size_t before = market.count();
  ASSERT_TRUE(dispatch_until(market, before + 2));
}

TEST_F(FeedConsumer, RepeatedForcedDisconnectsBackOff) {
  logged_in();
  // Each loss right after a recovery waits longer before the next one, so
  // the one-time-password counter does not run away.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_sim.command("force_disconnect again"));
    ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, nullptr, i, 30)) << i;
  }
  EXPECT_TRUE(LogCapture::wait_for("recovering in 1 seconds", 20));
  EXPECT_TRUE(LogCapture::wait_for("recovering in 2 seconds", 20));
}

// The back-off counts losses of one session: the application's disconnect
// ends it, and the first loss of its next session recovers at once.
TEST_F(FeedConsumer, TheFirstLossOfANewSessionRecoversWithoutWaiting) {
  // The two forced disconnects are the only losses: no heartbeat answered
  // late on a loaded machine adds one.
  m_consumer->heartbeat_interval_sec(60);
  m_consumer->heartbeat_timeout_sec(60);
  logged_in();
  ASSERT_TRUE(m_sim.command("force_disconnect first"));
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, nullptr, 0, 30))
      << LogCapture::joined();
  ASSERT_TRUE(ok(m_consumer->disconnect())) << LogCapture::joined();
  ASSERT_TRUE(ok(authenticate(false))) << LogCapture::joined();
  ASSERT_TRUE(ok(m_consumer->connect())) << LogCapture::joined();
  ASSERT_TRUE(ok(m_consumer->log_in(false))) << LogCapture::joined();
  LogCapture::clear();
  ASSERT_TRUE(m_sim.command("force_disconnect second"));
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 1, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  // A wait is announced before the recovery it delays begins.
  ASSERT_TRUE(LogCapture::wait_for("Attempting to recover connection (id "))
      << LogCapture::joined();
  EXPECT_FALSE(LogCapture::contains("Connection lost again shortly after a recovery"))
      << LogCapture::joined();
}

// A disconnect that finds no connection open tears nothing down, not the
// authentication either: the session that connects on it without
// authenticating again is recovered with that authentication.
TEST_F(FeedConsumer, ADisconnectThatFindsNothingOpenLeavesARecoveryItsAuthentication) {
  // The forced disconnect is the only loss.
  m_consumer->heartbeat_interval_sec(60);
  m_consumer->heartbeat_timeout_sec(60);
  ASSERT_TRUE(ok(authenticate())) << LogCapture::joined();
  const Error already = m_consumer->disconnect();
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Already disconnected"), already);
  ASSERT_TRUE(m_consumer->authenticated());
  ASSERT_TRUE(ok(m_consumer->connect())) << LogCapture::joined();
  ASSERT_TRUE(ok(m_consumer->log_in(false))) << LogCapture::joined();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)))
      << LogCapture::joined();
  ASSERT_TRUE(m_sim.command("force_disconnect maintenance"));
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  EXPECT_FALSE(LogCapture::contains("Connection recovery failed at AUTHENTICATE"))
      << LogCapture::joined();
  EXPECT_TRUE(m_consumer->logged_in());
  EXPECT_TRUE(m_consumer->is_subscribed(TOPIC));
}

// The application ends its session in the event callback of a replayed
// subscription's refusal, which the recoverer hands over after it made the
// recovery's outcome: that outcome belongs to the ended session and does not
// follow the disconnect, while the events of the application's own calls
// do.
TEST_F(FeedConsumer, ARecoveryEndingAsTheApplicationDisconnectsIsNotReportedAfterIt) {
  // The forced disconnect is the only loss.
  m_consumer->heartbeat_interval_sec(60);
  m_consumer->heartbeat_timeout_sec(60);
  logged_in();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  // Shared with the hook, which may outlive this body when it fails early.
  struct Ending {
    std::promise<Error> disconnected;
    std::atomic<bool> once{false};
  };
  const auto ending = std::make_shared<Ending>();
  std::future<Error> disconnected = ending->disconnected.get_future();
  m_events.set_hook([this, ending](const Event& event) {
    if (event.type() != Event::SUBSCRIBE || event.error() == Error::NoError) return;
    if (ending->once.exchange(true)) return;
    ending->disconnected.set_value(m_consumer->disconnect());
    // Made after the outcome, and delivered after it if that were delivered.
    m_consumer->disconnect_async();
  });
  // The replayed subscription's grant cannot be read: it fails.
  ASSERT_TRUE(m_sim.command("hostile_next grant"));
  ASSERT_TRUE(m_sim.command("force_disconnect refuse-the-replay"));
  Event sentinel;
  ASSERT_TRUE(m_events.wait_for(Event::DISCONNECT, &sentinel, 0, 30)) << LogCapture::joined();
  EXPECT_EQ("Already disconnected", sentinel.error().description());
  EXPECT_TRUE(ok(disconnected.get()));
  ASSERT_TRUE(LogCapture::wait_for("Connection recovery was only partially successful"))
      << LogCapture::joined();
  EXPECT_EQ(0u, m_events.count(Event::CONNECTION_RECOVERY));
  m_events.set_hook(nullptr);
}

// How many requests of `type` the simulator has served.
int served(testpeer::FeedSimulator& sim, const std::string& type) {
  std::smatch match;
  const std::string stats = sim.output_of("stats");
  return std::regex_search(stats, match, std::regex("\"" + type + "\": ([0-9]+)"))
             ? std::stoi(match[1])
             : 0;
}

// Waits until the simulator has served at least `count` requests of `type`.
bool wait_served(testpeer::FeedSimulator& sim, const std::string& type, int count,
                 int seconds = consumertest::kWaitSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (served(sim, type) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The next counter the simulator's login service accepts.
int64_t service_counter(testpeer::FeedSimulator& sim) {
  std::smatch match;
  const std::string stats = sim.output_of("stats");
  return std::regex_search(stats, match, std::regex("\"otp_counter\": ([0-9]+)"))
             ? std::stoll(match[1])
             : -1;
}

// An application that forces its key and counter (as on a first run) has
// them stored once: the recovery's log-in goes on from the counter file, so
// the service sees no password twice and accepts the first one sent.
TEST_F(FeedConsumer, ARecoveryAfterAForcedAuthenticateSendsNoPasswordTwice) {
  logged_in();  // force_input = true
  const int64_t after_first = service_counter(m_sim);
  ASSERT_EQ(std::stoll(m_sim.info("counter")) + 1, after_first);
  ASSERT_EQ(1, served(m_sim, "otp_login"));
  ASSERT_TRUE(m_sim.command("force_disconnect maintenance"));
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  EXPECT_EQ(2, served(m_sim, "otp_login"));
  EXPECT_EQ(after_first + 1, service_counter(m_sim));
  std::ifstream file(m_cwd.path() + "/otp/" + m_sim.info("key_id") + ".data");
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(m_sim.info("key") + "\n" + std::to_string(after_first + 1), content.str());
}

// Waits until the log holds one of `needles`.
bool wait_until_logged(std::initializer_list<const char*> needles, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    for (const char* needle : needles)
      if (LogCapture::contains(needle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// While verbose logging is on (the library's trace lines).
struct Verbose {
  Verbose() { QDConsumer::enable_verbose_logging(); }
  ~Verbose() { QDConsumer::disable_verbose_logging(); }
};

// A heartbeat is on its way, never to be answered, when the application
// unsubscribes and disconnects. Neither it nor anything else from the
// closed connection may bring the consumer back.
TEST_F(FeedConsumer, DisconnectIsFinalWithAHeartbeatStillOnItsWay) {
  Verbose verbose;
  m_consumer->heartbeat_interval_sec(1);
  m_consumer->heartbeat_timeout_sec(5);
  logged_in();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  ASSERT_TRUE(m_sim.command("mute_heartbeats on"));
  LogCapture::clear();
  ASSERT_TRUE(LogCapture::wait_for("Sending heartbeat with id", 10));
  ASSERT_TRUE(ok(m_consumer->unsubscribe(TOPIC)));
  const int logins = served(m_sim, "login_request");
  ASSERT_TRUE(ok(m_consumer->disconnect()));
  // The heartbeat of the closed connection is finished without acting.
  ASSERT_TRUE(LogCapture::wait_for("Heartbeat of an earlier connection dropped", 15))
      << LogCapture::joined();
  // Past its 5 s deadline and a back-off second: nothing came back.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_FALSE(LogCapture::contains("Did not receive response for heartbeat"));
  EXPECT_FALSE(m_consumer->authenticated());
  EXPECT_FALSE(m_consumer->connected());
  EXPECT_EQ(logins, served(m_sim, "login_request"));
  EXPECT_EQ(0u, m_events.count(Event::CONNECTION_RECOVERY));
}

// A disconnect while the connection is being recovered calls the recovery
// off: the replay does not reconnect behind the application's back.
TEST_F(FeedConsumer, DisconnectDuringARecoveryCallsItOff) {
  logged_in();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  // Log-ins are refused: the recovery keeps retrying until told otherwise.
  ASSERT_TRUE(m_sim.command("refuse_logins on"));
  ASSERT_TRUE(m_sim.command("force_disconnect recover-me"));
  ASSERT_TRUE(LogCapture::wait_for("Connection recovery failed at AUTHENTICATE", 30))
      << LogCapture::joined();
  ASSERT_TRUE(m_sim.command("refuse_logins off"));
  EXPECT_EQ("Already disconnected", m_consumer->disconnect().description());
  const int logins = served(m_sim, "otp_login");
  // Past the next retry (1, then 2 s): no further log-in, no connection.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(logins, served(m_sim, "otp_login"));
  EXPECT_FALSE(m_consumer->connected());
  EXPECT_EQ(0u, m_events.count(Event::CONNECTION_RECOVERY));
}

// The server's reason for a forced disconnect is its own text of any size:
// the log holds a bounded excerpt with the length, in the ERROR line and in
// the command loop's line of the failed server message, with its line
// breaks escaped (they cannot forge log lines). With verbose logging the
// trace lines that print the server's message are bounded the same way.
TEST_F(FeedConsumer, AForcedDisconnectReasonIsLoggedBoundedAndEscaped) {
  struct Case {
    const char* name;
    bool verbose;
    size_t mentions;  // lines that show the reason
  };
  const Case cases[] = {{"quiet", false, 2}, {"verbose", true, 4}};
  logged_in();
  size_t recoveries = 0;
  for (const Case& c : cases) {
    std::unique_ptr<Verbose> verbose(c.verbose ? new Verbose : nullptr);
    LogCapture::clear();
    ASSERT_TRUE(m_sim.command("force_disconnect_long 1000000")) << c.name;
    ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, nullptr, recoveries++, 30))
        << c.name << "\n"
        << LogCapture::joined().substr(0, 20000);
    verbose.reset();
    size_t mentions = 0;
    for (const std::string& line : LogCapture::lines()) {
      EXPECT_LT(line.size(), 1000u) << c.name << ": " << line.substr(0, 200);
      EXPECT_EQ(std::string::npos, line.find('\n')) << c.name << ": " << line.substr(0, 200);
      if (line.find("forged line") == std::string::npos) continue;
      ++mentions;
      EXPECT_NE(std::string::npos, line.find("maintenance\\x0aERROR forged line\\x0a"))
          << c.name << ": " << line;
      const bool reason = line.find("), reason: ") != std::string::npos;
      EXPECT_NE(std::string::npos, line.find(reason ? "... (1000000 bytes)" : " bytes)"))
          << c.name << ": " << line;
    }
    EXPECT_EQ(c.mentions, mentions) << c.name << "\n" << LogCapture::joined().substr(0, 20000);
  }
}

// A line that shows a peer's hostile text (a line break, a forged log line,
// a terminal escape and 3,000 more bytes): the record starts with `starts`
// (its words, and the text's escaped start where no number of the run comes
// first), and its first line holds `middle` after that and ends with `ends`,
// or is `starts` exactly when both are empty.
struct Shown {
  Shown(std::string starts_, std::string ends_, std::string middle_ = std::string())
      : starts(std::move(starts_)), ends(std::move(ends_)), middle(std::move(middle_)) {}
  std::string starts;
  std::string ends;
  std::string middle;
};

// The lines of a record: a failed component request lists its frames each
// on a line of its own ("\n[NNN] ", the frame's size); any other line break
// in it is a raw byte.
std::vector<std::string> own_lines(const std::string& record) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at = record.find('\n'); at != std::string::npos; at = record.find('\n', at + 1)) {
    size_t end = at + 2;
    while (end < record.size() && std::isdigit(static_cast<unsigned char>(record[end]))) ++end;
    const bool frame =
        record.compare(at + 1, 1, "[") == 0 && end >= at + 5 && record.compare(end, 2, "] ") == 0;
    if (!frame) continue;
    lines.push_back(record.substr(from, at - from));
    from = at + 1;
  }
  lines.push_back(record.substr(from));
  return lines;
}

// The hostile text reached the log in exactly the lines `shown`, each once,
// and no line of any record holds a raw byte below 0x20 or from 0x7F on, or
// runs to `bound` characters.
void expect_shown_escaped(const std::string& name, const std::vector<Shown>& shown, size_t bound) {
  for (const Shown& s : shown)
    ASSERT_TRUE(LogCapture::wait_for(s.starts)) << name << ": no line " << s.starts << "\n"
                                                << LogCapture::joined().substr(0, 20000);
  const std::vector<std::string> records = LogCapture::lines();
  size_t mentions = 0;
  for (const std::string& record : records) {
    for (const std::string& line : own_lines(record)) {
      const size_t raw = qrvqd_test::raw_byte_at(line);
      EXPECT_EQ(raw, std::string::npos)
          << name << ": a raw byte at " << raw << " of " << line.substr(0, 300);
      EXPECT_LT(line.size(), bound) << name << ": " << line.substr(0, 300);
    }
    if (record.find("forged line") != std::string::npos) ++mentions;
  }
  EXPECT_EQ(mentions, shown.size()) << name << "\n" << LogCapture::joined().substr(0, 20000);
  for (const Shown& s : shown) {
    size_t found = 0;
    for (const std::string& record : records) {
      if (record.rfind(s.starts, 0) != 0) continue;
      ++found;
      const std::string line = own_lines(record).front();
      EXPECT_NE(line.find(s.middle, s.starts.size()), std::string::npos)
          << name << ": " << line << "\nlacks " << s.middle;
      if (s.ends.empty() && s.middle.empty()) {
        EXPECT_EQ(line, s.starts) << name;
      } else {
        EXPECT_TRUE(line.size() >= s.starts.size() + s.ends.size() &&
                    line.compare(line.size() - s.ends.size(), s.ends.size(), s.ends) == 0)
            << name << ": " << line << "\ndoes not end with " << s.ends;
      }
    }
    EXPECT_EQ(found, 1u) << name << ": " << s.starts << "\n"
                         << LogCapture::joined().substr(0, 20000);
  }
}

const std::string kHostile = "\nERROR forged line\n\x1b[2J" + std::string(3000, 'x');

// A hostile authentication endpoint names endpoint addresses of the hostile
// text: ZeroMQ refuses such an address, and takes it behind "inproc://".
// Every line that shows an address keeps its words and shows the address's
// start escaped, cut; the application gets the address whole in its error.
TEST_F(FeedConsumer, AHostileEndpointAddressIsLoggedBoundedAndEscaped) {
  Verbose verbose;  // the subscriber's and the recovery channel's trace lines
  const std::string shown = "\\x0AERROR forged line\\x0A\\x1B[2Jxxx";
  const std::string cut = " more bytes not shown)";
  const std::string refused = cut + ": Invalid argument";
  const std::string failed = "Error 10 for ";
  const std::string process = " trying to process control message: Can not connect to " + shown;
  const Error unreachable(Error::QD_E_NO_CONN, "Can not connect to " + kHostile);
  const struct {
    const char* fault;
    Error connected;  // what connect returns
    bool subscribes;  // then logs in and subscribes
    std::vector<Shown> shown;
  } cases[] = {
      {"endpoints_hostile_control",
       unreachable,
       false,
       {{"Cannot connect to " + shown, refused},
        {failed + "ControlChannel", cut + ", request contents:", process},
        {"10 handling CONNECT: Can not connect to " + shown, cut}}},
      {"endpoints_hostile_inproc_control",
       unreachable,
       false,
       {{"Control channel connected to inproc://" + shown, cut},
        {"Can not connect to " + shown, refused},
        {failed + "RecoveryChannel", cut + ", request contents:", process},
        {"Control channel disconnect from inproc://" + shown, cut},
        {"10 handling CONNECT: Can not connect to " + shown, cut}}},
      {"endpoints_hostile_host",
       Error::NoError,
       true,
       {{"Connected to " + shown, cut},
        {"Can not connect to " + shown, refused},
        {failed + "Subscriber", cut + ", request contents:", process},
        {"Unable to connect new subscriber for port ", cut, ": Can not connect to " + shown},
        {"Disconnected from " + shown, cut}}},
      {"endpoints_hostile_inproc_host",
       Error::NoError,
       true,
       {{"Connected to inproc://" + shown, cut},
        {"cat:TRACE Connected subscriber ", cut, " to inproc://" + shown},
        {"cat:TRACE Disconnected subscriber ", cut, " from inproc://" + shown},
        {"Disconnected from inproc://" + shown, cut}}},
      // The recovery channel never reports a connection there: the connect
      // times out (a short setting), and the consumer takes it down.
      {"endpoints_hostile_inproc_recovery",
       Error(Error::QD_E_TIMEOUT, "Timed out in CONNECT"),
       false,
       {{"Recovery channel connected to inproc://" + shown, cut},
        {"cat:TRACE Disconnected recovery channel ", cut, " from inproc://" + shown}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_sim.command(std::string("auth_fault ") + c.fault));
    // The first one seeds the counter file, the others go on from it.
    ASSERT_TRUE(ok(authenticate(&c == cases))) << c.fault;
    LogCapture::clear();
    m_events.clear();
    const bool times_out = c.connected.code() == Error::QD_E_TIMEOUT;
    m_consumer->timeout_sec(times_out ? 2 : consumertest::kCallTimeoutSec);
    const Error connected = m_consumer->connect();
    m_consumer->timeout_sec(consumertest::kCallTimeoutSec);
    EXPECT_TRUE(connected == c.connected) << c.fault << ": " << connected.description().size()
                                          << " bytes: " << connected.description().substr(0, 200);
    if (c.subscribes) {
      ASSERT_TRUE(ok(m_consumer->log_in(false))) << c.fault;
      // Refused at once where the data host is refused; never answered where
      // it leads nowhere: the subscriber's connection is what counts.
      m_consumer->subscribe_async(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
      ASSERT_TRUE(wait_until_logged(
          {"Created new subscriber on port ", "Unable to connect new subscriber for port "}, 10))
          << c.fault << "\n"
          << LogCapture::joined().substr(0, 20000);
      ASSERT_TRUE(ok(m_consumer->disconnect())) << c.fault;
    }
    expect_shown_escaped(c.fault, c.shown, 700);
    // A timed-out connect is taken down on the command thread: wait for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_consumer->connected() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(m_consumer->connected()) << c.fault;
  }
  // Normal addresses print as they are.
  ASSERT_TRUE(m_sim.command("auth_fault none"));
  LogCapture::clear();
  ASSERT_TRUE(ok(authenticate(false)));
  ASSERT_TRUE(ok(m_consumer->connect()));
  ASSERT_TRUE(ok(m_consumer->log_in(false)));
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  const ConnectionInfo& info = *QDConsumerImpl::get_impl(*m_consumer)->m_conn_info;
  const std::string control = info.m_broadcast_control, recovery = info.m_broadcast_recovery;
  ASSERT_TRUE(ok(m_consumer->disconnect()));
  const std::vector<std::string> normal = {
      "Control channel connected to " + control, "Recovery channel connected to " + recovery,
      "Connected to tcp://127.0.0.1", "Control channel disconnect from " + control,
      "Disconnected from tcp://127.0.0.1"};
  for (const std::string& line : normal) {
    ASSERT_TRUE(LogCapture::wait_for(line)) << line << "\n" << LogCapture::joined();
    const std::vector<std::string> lines = LogCapture::lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                        << LogCapture::joined();
  }
}

// A hostile feed server's own texts (a refusal's code and key, a topic it
// echoes) of the hostile text reach the application whole, while every line
// that shows them (the command loop's line of the server message, the
// subscription's and the recovery's own lines) keeps its words and shows
// each text as its first 200 bytes escaped, with its size.
TEST_F(FeedConsumer, AHostileFeedServersTextIsLoggedBoundedAndEscaped) {
  // The excerpt of the text that is `lead` and the hostile text.
  const auto excerpt = [](const std::string& lead) {
    return lead + "\\x0aERROR forged line\\x0a\\x1b[2J" + std::string(200 - lead.size() - 23, 'x') +
           "... (" + std::to_string(lead.size() + kHostile.size()) + " bytes)";
  };
  const std::string code = "NOT_NOW" + kHostile, key = "refused by simulator" + kHostile;
  const std::string topic = std::string(TOPIC) + kHostile;
  const std::string refusal = code + ": " + key;
  const std::string shown = excerpt("NOT_NOW") + ": " + excerpt("refused by simulator");
  const std::string handling = " handling SERVER_MESSAGE: ";
  std::string contents;
  const time_t now = std::time(nullptr);
  const auto subscribe = [&] {
    return m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
  };
  const auto recover = [&] { return m_consumer->recover(TOPIC, now - 2, now, QDConsumer::LIVE); };
  // Sends the simulator `command`, then calls `call`.
  const auto after = [&](const char* command, std::function<Error()> call) {
    return [this, command, call] {
      EXPECT_TRUE(m_sim.command(command)) << command;
      return call();
    };
  };
  const struct {
    const char* name;
    std::function<Error()> call;
    Error expected;
    std::vector<Shown> shown;
  } cases[] = {
      {"log-in refused",
       after("hostile_next refusal", [&] { return m_consumer->log_in(false); }),
       Error(Error::QD_E_PROTOCOL, "Unable to log in," + refusal),
       {{"7" + handling + "Unable to log in," + shown, ""}}},
      {"subscription permission refused",
       after("hostile_next refusal", subscribe),
       Error(Error::QD_E_ACCESS, "Unable to subscribe to " + topic + ", " + refusal),
       {{"13" + handling + "Unable to subscribe to " + excerpt(TOPIC) + ", " + shown, ""}}},
      {"generic refusal",
       after("hostile_next request_response", subscribe),
       Error(Error::QD_E_INVAL, refusal),
       {{"8" + handling + shown, ""}}},
      {"grant that cannot be decrypted",
       after("hostile_next grant", subscribe),
       Error(Error::QD_E_PROTOCOL,
             "Error 1 decrypting one time topic for " + topic + ": INVALID IV SIZE"),
       {{"7" + handling + "Error 1 decrypting one time topic for " + excerpt(TOPIC) +
             ": INVALID IV SIZE",
         ""}}},
      {"subscription refused",
       after("hostile_next subscription", subscribe),
       Error(Error::QD_E_ACCESS, refusal),
       {{"Could not subscribe to " + std::string(TOPIC) + " (", ") - " + shown},
        {"13" + handling + shown, ""}}},
      {"unsubscription refused",
       [&] {
         const Error subscribed = subscribe();
         if (subscribed != Error::NoError) return subscribed;
         EXPECT_TRUE(m_sim.command("hostile_next subscription"));
         return m_consumer->unsubscribe(TOPIC);
       },
       Error(Error::QD_E_ACCESS, refusal),
       {{"Could not unsubscribe to " + std::string(TOPIC) + " (", ") - " + shown},
        {"13" + handling + shown, ""}}},
      {"recovery permission refused",
       after("hostile_next refusal", recover),
       Error(Error::QD_E_ACCESS, refusal),
       {{"Unable to complete recovery for topic " + excerpt(TOPIC) + " - " + shown, ""},
        {"13" + handling + shown, ""}}},
      {"recovery refused after its grant",
       after("hostile_next recovery", recover),
       Error(Error::QD_E_ACCESS, refusal),
       {{"Unable to complete recovery for topic " + excerpt(TOPIC) + ": " + shown, ""},
        {"13" + handling + shown, ""}}},
      {"recovery granted, the topic it echoes hostile",
       after("hostile_next recovery_topic", recover),
       Error::NoError,
       {{"Subscribed to " + excerpt(TOPIC) + " for recovery", ""}}},
      {"file request refused",
       after("hostile_next refusal",
             [&] { return m_consumer->request_file("nope.txt", contents); }),
       Error(Error::QD_E_NOT_FOUND, "Unable to request nope.txt, " + refusal),
       {{"3" + handling + "Unable to request nope.txt, " + shown, ""}}},
  };
  ASSERT_TRUE(ok(authenticate()));
  ASSERT_TRUE(ok(m_consumer->connect()));
  for (const auto& c : cases) {
    if (!m_consumer->logged_in() && std::string(c.name) != "log-in refused") {
      ASSERT_TRUE(ok(m_consumer->log_in(false))) << c.name;
    }
    LogCapture::clear();
    const Error result = c.call();
    EXPECT_TRUE(result == c.expected)
        << c.name << ": " << result.code() << " " << result.description().size()
        << " bytes: " << result.description().substr(0, 300);
    expect_shown_escaped(c.name, c.shown, 1000);
  }
  EXPECT_TRUE(m_consumer->is_subscribed(TOPIC)) << "the refused unsubscription kept it";
}

// A session the server ends is logged as the server's own message (a trace
// line), the connection it closed by its id and the reason, and the command
// loop's line of the server message that failed with it.
TEST_F(FeedConsumer, AServerEndingTheSessionIsLoggedWithTheConnectionIdAndTheReason) {
  Verbose verbose;
  logged_in();
  const std::string closed =
      "Server closed connection (id: " + connection_id() + "), reason: maintenance";
  LogCapture::clear();
  ASSERT_TRUE(m_sim.command("force_disconnect maintenance"));
  ASSERT_TRUE(LogCapture::wait_for("10 handling SERVER_MESSAGE: ", 30)) << LogCapture::joined();
  const std::vector<std::string> errors = LogCapture::at_least(vorn::VORN_LOG_ERROR);
  EXPECT_EQ(1, std::count(errors.begin(), errors.end(), closed)) << LogCapture::joined();
  EXPECT_EQ(1, std::count(errors.begin(), errors.end(), "10 handling SERVER_MESSAGE: " + closed))
      << LogCapture::joined();
  bool traced = false;
  for (const std::string& line : LogCapture::lines()) {
    const size_t at = line.find(
        "Received FORCE_DISCONNECT: { version [1] control type "
        "[FORCE_DISCONNECT] timestamp [");
    if (at != std::string::npos &&
        line.compare(line.size() - 24, 24, "] reason [maintenance] }") == 0)
      traced = true;
  }
  EXPECT_TRUE(traced) << LogCapture::joined();
  // Nothing of it reaches the application as an event.
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, nullptr, 0, 30));
  for (const Event& e : m_events.events())
    EXPECT_EQ(std::string::npos, e.error().description().find("maintenance"));
}

// A message larger than the feed-server sockets take is refused before it
// is read: the connection it came on is closed, and the log says why such
// a close can happen. (Short limit; the default is far larger.)
TEST_F(FeedConsumer, AMessageOverTheSizeLimitIsRefusedUnread) {
  struct Limit {
    Limit() { ZmqComponent::set_max_message_size(64 * 1024); }
    ~Limit() { ZmqComponent::set_max_message_size(ZmqComponent::DEFAULT_MAX_MESSAGE_SIZE); }
  } limit;
  m_consumer.reset(new QDConsumer(0, 2));
  m_consumer->event_cb(&EventRecorder::callback, &m_events);
  patient(*QDConsumerImpl::get_impl(*m_consumer));
  m_consumer->heartbeat_interval_sec(1);
  m_consumer->heartbeat_timeout_sec(1);
  logged_in();
  ASSERT_TRUE(m_sim.command("force_disconnect_long 1000000"));
  ASSERT_TRUE(LogCapture::wait_for("a message over 65536 bytes is refused", 30))
      << LogCapture::joined();
  EXPECT_FALSE(LogCapture::contains("forged line"));
  // The lost connection is noticed and rebuilt like any other loss.
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
}

// A log-in with files stores the field dictionary as etc/field_map.txt
// where etc/ is a directory. Where it is not (missing, or a plain file) the
// store fails with the ERROR line alone: no directory is made and no event
// is raised (the fetched dictionary is in use all the same).
TEST_F(FeedConsumer, TheFieldDictionaryIsStoredOnlyWhereEtcIsADirectory) {
  struct Case {
    const char* name;
    const char* make_etc;  // shell command that leaves etc/ as the case has it
    bool stored;
  };
  const Case cases[] = {
      {"etc/ a directory", "rm -rf etc && mkdir etc", true},
      {"no etc/", "rm -rf etc", false},
      {"etc a plain file", "rm -rf etc && echo 'not a directory' > etc", false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, std::system(c.make_etc)) << c.name;
    struct stat before {};
    const bool etc_was = ::stat("etc", &before) == 0;
    LogCapture::clear();
    if (!m_consumer->authenticated()) {
      ASSERT_TRUE(ok(authenticate(false)));
    }
    ASSERT_TRUE(ok(m_consumer->connect())) << c.name;
    ASSERT_TRUE(ok(m_consumer->log_in(true))) << c.name;
    if (c.stored) {
      ASSERT_TRUE(wait_for_file("etc/field_map.txt")) << c.name << "\n" << LogCapture::joined();
      EXPECT_TRUE(LogCapture::wait_for("Updated etc/field_map.txt")) << c.name;
    } else {
      ASSERT_TRUE(LogCapture::wait_for("Unable to open etc/field_map.txt")) << c.name << "\n"
                                                                            << LogCapture::joined();
      const std::vector<std::string> errors = LogCapture::at_least(vorn::VORN_LOG_ERROR);
      EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(),
                                        std::string("Unable to open etc/field_map.txt")))
          << c.name << "\n"
          << LogCapture::joined();
      struct stat after {};
      EXPECT_EQ(etc_was, ::stat("etc", &after) == 0) << c.name;
      EXPECT_FALSE(etc_was && S_ISDIR(after.st_mode)) << c.name;
    }
    // The store ran in the handler of the fetch's event: once a STOP asked
    // after it has been delivered, that handler has returned, and once a
    // second one has, every event it raised has been delivered too.
    for (size_t round = 0; round < 2; ++round) {
      const size_t stops = m_events.count(Event::STOP);
      m_consumer->stop_async();
      ASSERT_TRUE(m_events.wait_for(Event::STOP, nullptr, stops)) << c.name;
    }
    EXPECT_EQ(0u, m_events.count(Event::REQUEST_FILE)) << c.name;
    ASSERT_TRUE(ok(m_consumer->disconnect())) << c.name;
  }
  ASSERT_EQ(0, std::system("rm -rf etc"));
}

// The server refuses a request with the generic REQUEST_RESPONSE: the caller
// gets the refusal; "no connection" also closes and recovers the session.
TEST_F(FeedConsumer, AGenericRefusalReachesTheCallerAndNoConnectionRecovers) {
  logged_in();
  struct Case {
    const char* code;
    bool recovers;
  };
  const Case cases[] = {{"NOT_NOW", false}, {"REQUEST_FAIL_NO_CONNECTION", true}};
  size_t recoveries = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(m_sim.command(std::string("refuse_next ") + c.code));
    const Error refused = m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
    EXPECT_EQ(Error::QD_E_INVAL, refused.code()) << c.code;
    EXPECT_EQ(std::string(c.code) + ": refused by simulator", refused.description());
    if (c.recovers) {
      ++recoveries;
      Event recovered;
      ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
          << LogCapture::joined();
      EXPECT_TRUE(ok(recovered.error()));
    }
    EXPECT_TRUE(m_consumer->logged_in()) << c.code;
    EXPECT_EQ(recoveries, m_events.count(Event::CONNECTION_RECOVERY)) << c.code;
  }
  EXPECT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
}

// A log-in that waits for its answer when the server ends the session, or
// when the control connection drops before the log-in is answered, keeps
// waiting: nothing but its answer or its own time-out ends it.
TEST_F(FeedConsumer, ACommandWaitingWhenTheConnectionGoesEndsByItsOwnTimeOut) {
  struct Case {
    const char* name;
    const char* loss;     // simulator command
    const char* noticed;  // what the consumer logs when it sees the loss
    const char* repair;   // simulator command, or null
  };
  const Case cases[] = {
      {"the server ends the session", "force_disconnect reset", "), reason: reset", nullptr},
      {"the control connection drops", "drop_control", "Component 0 connected = 0",
       "restore_control"},
  };
  bool seeded = false;
  for (const Case& c : cases) {
    EventRecorder events;
    m_consumer.reset(new QDConsumer(0, 2));
    m_consumer->event_cb(&EventRecorder::callback, &events);
    patient(*QDConsumerImpl::get_impl(*m_consumer));
    ASSERT_TRUE(ok(authenticate(!seeded))) << c.name;
    seeded = true;
    ASSERT_TRUE(ok(m_consumer->connect())) << c.name;
    ASSERT_TRUE(m_sim.command("drop_requests on"));
    const int logins = served(m_sim, "login_request");
    m_consumer->timeout_sec(3);
    const auto start = std::chrono::steady_clock::now();
    m_consumer->log_in_async(false);
    // The log-in has reached the server, which then knows the connection: a
    // forced disconnect sent before that would go nowhere.
    ASSERT_TRUE(wait_served(m_sim, "login_request", logins + 1)) << c.name;
    ASSERT_TRUE(m_sim.command(c.loss)) << c.name;
    ASSERT_TRUE(LogCapture::wait_for(c.noticed)) << c.name << "\n" << LogCapture::joined();
    Event login;
    ASSERT_TRUE(events.wait_for(Event::LOGIN, &login, 0, 30)) << c.name;
    EXPECT_EQ(Error::QD_E_TIMEOUT, login.error().code())
        << c.name << ": " << login.error().description();
    EXPECT_EQ("Timed out in LOGIN", login.error().description()) << c.name;
    EXPECT_GE(consumertest::seconds_since(start), 2.5) << c.name;
    if (c.repair != nullptr) {
      ASSERT_TRUE(m_sim.command(c.repair)) << c.name;
    }
    ASSERT_TRUE(m_sim.command("drop_requests off"));
    m_consumer.reset();
  }
}

// A synchronous connect waits for the connection to come up. A disconnect
// meanwhile leaves it waiting: the next connection that comes up completes
// it (only its time-out would end it otherwise).
TEST_F(FeedConsumer, ASynchronousConnectWaitingAtACloseReturnsOnceAConnectionIsUp) {
  m_consumer->timeout_sec(20);
  ASSERT_TRUE(ok(authenticate()));
  ASSERT_TRUE(m_sim.command("drop_control"));  // the control channel cannot come up
  std::future<Error> waiting =
      std::async(std::launch::async, [this] { return m_consumer->connect(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!m_consumer->connected() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(m_consumer->connected());
  ASSERT_TRUE(ok(m_consumer->disconnect()));
  ASSERT_TRUE(m_sim.command("restore_control"));
  ASSERT_TRUE(ok(authenticate(false)));
  ASSERT_TRUE(ok(m_consumer->connect()));
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(ok(waiting.get()));
  EXPECT_TRUE(m_consumer->connected());
}

// ZeroMQ's monitors, whose reports can also be given again later, as ZeroMQ
// gives them for a connection that was closed meanwhile: it may tell of a
// connection late, and it goes on trying one that had not come up when it
// was disconnected, and tells when that one comes up.
class LateReportingMonitors : public pxn::ISocketMonitorFactory {
 public:
  pxn::ISocketMonitor::ptr create_shared() override {
    return std::make_shared<Monitor>(m_zmq.create_shared(), this);
  }
  // Tells every monitor's owner once more that its socket is connected.
  void report_connected_again() {
    std::vector<pxn::ISocketMonitor::Callback> owners;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      owners = m_owners;
    }
    for (const auto& owner : owners) owner(true);
  }

 private:
  class Monitor : public pxn::ISocketMonitor {
   public:
    Monitor(pxn::ISocketMonitor::ptr zmq, LateReportingMonitors* all) : m_zmq(zmq), m_all(all) {}
    void start(pxn::ISocket::ptr socket) override { m_zmq->start(socket); }
    void stop() override { m_zmq->stop(); }
    void set_callback(Callback callback) override {
      {
        std::lock_guard<std::mutex> lock(m_all->m_lock);
        m_all->m_owners.push_back(callback);
      }
      m_zmq->set_callback(std::move(callback));
    }
    void watch(pxn::ISocket::ptr socket) override { m_zmq->watch(socket); }

   private:
    pxn::ISocketMonitor::ptr m_zmq;
    LateReportingMonitors* m_all;
  };

  pxn::ZmqMonitorFactory m_zmq;
  std::mutex m_lock;
  std::vector<pxn::ISocketMonitor::Callback> m_owners;
};

// A component's report that it is connected, given after the application
// closed the connection, is one of the closed connection: the application
// hears of no connection, and its next connect completes once that
// connection is up, instead of waiting for a change that never comes.
TEST_F(FeedConsumer, AReportOfAClosedConnectionDoesNotCountItAsUp) {
  m_consumer.reset();
  auto monitors = std::make_shared<LateReportingMonitors>();
  std::unique_ptr<QDConsumerImpl> impl =
      steered_consumer(std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023), monitors);
  const auto ups = [this] {
    size_t n = 0;
    for (const Event& e : m_events.events())
      n += e.type() == Event::CONNECTION_CHANGED && e.get_value("Connected") == "1";
    return n;
  };
  ASSERT_TRUE(ok(authenticate(*impl, true)));
  ASSERT_TRUE(ok(impl->connect(false)));
  ASSERT_TRUE(ok(impl->disconnect(false)));
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED, &event, 1));
  ASSERT_EQ("0", event.get_value("Connected"));

  monitors->report_connected_again();
  // Events come in order: every one the reports raised has come before the
  // STOP's.
  impl->stop(true);
  ASSERT_TRUE(m_events.wait_for(Event::STOP));
  EXPECT_EQ(1u, ups());
  EXPECT_FALSE(impl->m_conn_info->fully_connected());

  ASSERT_TRUE(ok(authenticate(*impl, false)));
  impl->timeout_sec(consumertest::kCallTimeoutSec);
  ASSERT_TRUE(ok(impl->connect(false))) << LogCapture::joined();
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED, &event, 2));
  EXPECT_EQ("1", event.get_value("Connected"));
  EXPECT_EQ(2u, ups());
}

// An application that ends the consumer from a data callback gets no further
// callback from the batch being dispatched, and the dispatch returns.
TEST_F(FeedConsumer, DestroyingTheConsumerInsideADataCallbackEndsTheDispatch) {
  struct Ender {
    static void callback(const std::string&, MD::MD_Message&, void* closure) {
      auto* self = static_cast<Ender*>(closure);
      ++self->calls;
      self->owner->reset();
    }
    std::unique_ptr<QDConsumer>* owner;
    int calls;
  } ender{&m_consumer, 0};
  int fd = -1;
  ASSERT_TRUE(ok(m_consumer->register_callback(TOPIC, &Ender::callback, &ender, fd)));
  logged_in();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::REQUIRE_SNAPSHOT, QDConsumer::LIVE)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_consumer && std::chrono::steady_clock::now() < deadline) m_consumer->dispatch(50);
  EXPECT_FALSE(m_consumer);
  EXPECT_EQ(1, ender.calls);
}

// The recovery's completion travels behind its last message: ending the
// consumer in the callback of that message must not let the completion
// reach the freed consumer (under ASan this shows as a use after free).
TEST_F(FeedConsumer, DestroyingTheConsumerInTheLastRecoveryCallbackEndsTheDispatch) {
  struct Ender {
    static void callback(const std::string&, MD::MD_Message&, void* closure) {
      auto* self = static_cast<Ender*>(closure);
      if (++self->calls == 3) self->owner->reset();
    }
    std::unique_ptr<QDConsumer>* owner;
    int calls;
  } ender{&m_consumer, 0};
  int fd = -1;
  ASSERT_TRUE(
      ok(m_consumer->register_callback(TOPIC, &Ender::callback, &ender, QDConsumer::RECOVERY, fd)));
  logged_in();
  const time_t now = std::time(nullptr);
  ASSERT_TRUE(ok(m_consumer->recover(TOPIC, now - 2, now, QDConsumer::LIVE)));
  // The three messages and the completion behind them are queued together
  // before the first dispatch.
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&ready, 1, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m_consumer && std::chrono::steady_clock::now() < deadline) m_consumer->dispatch(50);
  EXPECT_FALSE(m_consumer);
  EXPECT_EQ(3, ender.calls);
  EXPECT_EQ(0u, m_events.count(Event::RECOVERY_COMPLETE));
}

TEST_F(FeedConsumer, DestroyingTheConsumerInAnyStateIsPrompt) {
  DataSink market;
  int fd = -1;
  ASSERT_TRUE(ok(m_consumer->register_callback(TOPIC, &DataSink::callback, &market, fd)));
  logged_in();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::REQUIRE_SNAPSHOT, QDConsumer::LIVE)));
  ASSERT_TRUE(dispatch_until(market, 1));
  auto start = std::chrono::steady_clock::now();
  m_consumer.reset();
  EXPECT_LT(consumertest::seconds_since(start), 5.0) << "subscribed";

  // Recovering: the connection was just lost and is being replayed.
  m_consumer.reset(new QDConsumer(0, 2));
  patient(*QDConsumerImpl::get_impl(*m_consumer));
  ASSERT_TRUE(ok(authenticate(false)));
  ASSERT_TRUE(ok(m_consumer->connect()));
  ASSERT_TRUE(ok(m_consumer->log_in(false)));
  ASSERT_TRUE(m_sim.command("force_disconnect bye"));
  ASSERT_TRUE(LogCapture::wait_for("), reason: bye"));
  start = std::chrono::steady_clock::now();
  m_consumer.reset();
  EXPECT_LT(consumertest::seconds_since(start), 5.0) << "recovering";

  // In the middle of an authentication.
  m_consumer.reset(new QDConsumer(0, 1));
  m_consumer->authenticate_async(m_sim.info("auth"), m_sim.info("user"), m_sim.info("serial"),
                                 m_sim.info("key_id"), m_sim.info("key"), m_sim.info("counter"),
                                 m_cwd.path() + "/otp", false);
  start = std::chrono::steady_clock::now();
  m_consumer.reset();
  EXPECT_LT(consumertest::seconds_since(start), 5.0) << "authenticating";
}

}  // namespace

// --- losses, refusals and renewals -----------------------------------------------

// The password login's renewal is run by its own timer; the test runs it
// as that timer would, on a thread of its own.
class RenewalRunner {
 public:
  explicit RenewalRunner(QDConsumer& consumer)
      : m_otp(QDConsumerImpl::get_impl(consumer)->m_conn_info->m_otp_authenticator) {}
  void renew_now() {
    std::thread timer([this] {
      vorn::OtpAuthenticatorTestAccess access(m_otp);
      access.renew(access.timer_id());
    });
    timer.join();
  }

 private:
  vorn::OtpAuthenticator& m_otp;
};

// A renewal the password service refuses ends the session as a server's
// forced disconnect does, and the recovery brings it back once the service
// accepts log-ins again.
TEST_F(FeedConsumer, AFailedPasswordRenewalForcesADisconnectThatIsRecovered) {
  DataSink market;
  int fd = -1;
  ASSERT_TRUE(ok(m_consumer->register_callback(TOPIC, &DataSink::callback, &market, fd)));
  logged_in();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  ASSERT_TRUE(m_sim.command("refuse_logins on"));
  RenewalRunner(*m_consumer).renew_now();
  ASSERT_TRUE(LogCapture::wait_for("), reason: Failed to renew otp authentication: ", 10))
      << LogCapture::joined();
  // The refused log-in keeps the recovery waiting; the session is gone.
  ASSERT_TRUE(LogCapture::wait_for("Connection recovery failed at AUTHENTICATE", 30))
      << LogCapture::joined();
  EXPECT_FALSE(m_consumer->logged_in());
  EXPECT_EQ(0u, m_events.count(Event::CONNECTION_RECOVERY));
  ASSERT_TRUE(m_sim.command("refuse_logins off"));
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  EXPECT_TRUE(m_consumer->logged_in());
  EXPECT_TRUE(m_consumer->is_subscribed(TOPIC));
  const size_t before = market.count();
  ASSERT_TRUE(dispatch_until(market, before + 2));
}

// Sockets a test steers: sends towards the feed servers can be refused at
// will, as a full send queue refuses them, and the command thread can be
// held when it sends a component request of a given type (a close, say, at
// its first disconnect, once it has sent its unsubscriptions and its
// log-out), so that whatever the servers answer meanwhile is queued behind
// the command being served. Everything else is a plain ZeroMQ socket.
class SteeredSockets : public pxn::ISocketFactory {
 public:
  pxn::ISocket::u_ptr create_unique(int type) override {
    return pxn::ISocket::u_ptr(new Socket(m_context, type, m_state));
  }
  pxn::ISocket::ptr create_shared(int type) override {
    return std::make_shared<Socket>(m_context, type, m_state);
  }
  void clog(bool on) { m_state.clogged = on; }
  // Holds `sender` at its next request of `type`; a sender held at another
  // type goes on.
  void hold_at(const pxn::ISocket::ptr& sender, ZmqComponent::RequestType type) {
    {
      std::lock_guard<std::mutex> lock(m_state.lock);
      m_state.sender = sender.get();
      m_state.hold = type;
    }
    m_state.changed.notify_all();
  }
  bool wait_until_held(ZmqComponent::RequestType type, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_state.lock);
    return m_state.changed.wait_for(lock, std::chrono::seconds(seconds),
                                    [&] { return m_state.held == type; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_state.lock);
      m_state.hold = NONE;
    }
    m_state.changed.notify_all();
  }
  // While on, the connects of the sockets that face the servers wait, as a
  // component thread that is slow to get to a request waits: its requester
  // gives up on the request, which the component still carries out later.
  void hold_connects(bool on) {
    {
      std::lock_guard<std::mutex> lock(m_state.lock);
      m_state.connects_held = on;
    }
    m_state.changed.notify_all();
  }
  // The requests of a connect whose control channel request timed out and
  // of the connect after it, as the control channel receives them.
  enum Request : int32_t { LATE_CONNECT, CLEAN_UP, NEXT_CONNECT };
  // From now on the control channel takes those three requests in `order`,
  // whatever order they reach it in, as ZeroMQ may take requests that
  // travel on connections of their own: one that arrives before its turn
  // waits until the one due has been taken.
  void take_in_order(const std::vector<Request>& order) {
    std::lock_guard<std::mutex> lock(m_state.lock);
    m_state.order.assign(order.begin(), order.end());
    m_state.taken = 0;
    m_state.all_handled = false;
  }
  // Until the control channel has handled the last of the three.
  bool wait_until_all_handled(int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_state.lock);
    return m_state.changed.wait_for(lock, std::chrono::seconds(seconds),
                                    [&] { return m_state.all_handled; });
  }
  // How many connections the sockets that face the servers opened to `address`.
  int connections_opened(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_state.lock);
    const auto found = m_state.opened.find(address);
    return found == m_state.opened.end() ? 0 : found->second;
  }

 private:
  static constexpr int32_t NONE = -1;
  struct State {
    std::atomic<bool> clogged{false};
    std::mutex lock;
    std::condition_variable changed;
    const pxn::ISocket* sender = nullptr;
    int32_t hold = NONE;  // the request type to hold the sender at
    int32_t held = NONE;  // the request type the sender waits at
    bool connects_held = false;
    std::vector<int32_t> order;         // the Requests, in the order the control channel takes them
    size_t taken = 0;                   // how many of them it has taken
    bool all_handled = false;           // it has come back for more after the last
    std::map<std::string, int> opened;  // connects towards the servers, by address
  };

  class Socket : public pxn::ZmqSocketAdapter {
   public:
    Socket(zmq::context_t& context, int type, State& state)
        : ZmqSocketAdapter(context, type), m_type(type), m_state(state) {}
    using ZmqSocketAdapter::recv;
    using ZmqSocketAdapter::send;
    void bind(const std::string& address) override {
      m_control_channel =
          m_type == ZMQ_ROUTER && address.find("ControlChannel") != std::string::npos;
      ZmqSocketAdapter::bind(address);
    }
    void connect(const std::string& address) override {
      if (m_type == ZMQ_DEALER && address.compare(0, 6, "tcp://") == 0) {
        m_faces_server = true;
        std::unique_lock<std::mutex> lock(m_state.lock);
        m_state.changed.wait(lock, [&] { return !m_state.connects_held; });
        ++m_state.opened[address];
      }
      ZmqSocketAdapter::connect(address);
    }
    bool send(zmq::message_t& frame, int flags) override {
      if (m_faces_server && m_state.clogged) return false;
      // A request to a component: [async flag][request type][arguments].
      if (m_frame == 1 && frame.size() == sizeof(int32_t)) {
        int32_t type = 0;
        std::memcpy(&type, frame.data(), sizeof type);
        wait_while_held(type);
      }
      m_frame = (flags & ZMQ_SNDMORE) != 0 ? m_frame + 1 : 0;
      return ZmqSocketAdapter::send(frame, flags);
    }

    // The control channel's receipt of its requests ([requester][flag][type]...).
    bool recv(zmq::multipart_t& message, int flags) override {
      if (!m_control_channel) return ZmqSocketAdapter::recv(message, flags);
      if (m_gave_last) {
        // The component reads on only once it has handled what it took.
        m_gave_last = false;
        {
          std::lock_guard<std::mutex> lock(m_state.lock);
          m_state.all_handled = true;
        }
        m_state.changed.notify_all();
      }
      for (;;) {
        if (take_waiting(message)) return true;
        if (!ZmqSocketAdapter::recv(message, flags)) return false;
        const int32_t request = ordered(message);
        if (request == NONE || due(request)) return true;
        m_waiting.emplace_back(request, std::move(message));
      }
    }

   private:
    // Which of the ordered requests `message` is, NONE for any other.
    int32_t ordered(const zmq::multipart_t& message) {
      {
        std::lock_guard<std::mutex> lock(m_state.lock);
        if (m_state.taken == m_state.order.size()) return NONE;
      }
      if (message.size() < 3 || message[2].size() != sizeof(int32_t)) return NONE;
      int32_t type = 0;
      std::memcpy(&type, message[2].data(), sizeof type);
      if (type == ZmqComponent::CONNECT)
        return ++m_connects == 1 ? LATE_CONNECT : m_connects == 2 ? NEXT_CONNECT : NONE;
      if (type == ZmqComponent::DISCONNECT) return ++m_disconnects == 1 ? CLEAN_UP : NONE;
      return NONE;
    }
    // Counts `request` taken when it is the one due.
    bool due(int32_t request) {
      {
        std::lock_guard<std::mutex> lock(m_state.lock);
        if (m_state.taken == m_state.order.size() || m_state.order[m_state.taken] != request)
          return false;
        m_gave_last = ++m_state.taken == m_state.order.size();
      }
      m_state.changed.notify_all();
      return true;
    }
    bool take_waiting(zmq::multipart_t& message) {
      for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        if (!due(it->first)) continue;
        message = std::move(it->second);
        m_waiting.erase(it);
        return true;
      }
      return false;
    }

    void wait_while_held(int32_t type) {
      std::unique_lock<std::mutex> lock(m_state.lock);
      if (m_state.sender != this || m_state.hold != type) return;
      m_state.held = type;
      m_state.changed.notify_all();
      m_state.changed.wait(lock, [&] { return m_state.hold != type; });
      m_state.held = NONE;
      m_state.changed.notify_all();
    }

    const int m_type;
    State& m_state;
    bool m_faces_server = false;  // the socket's own thread only
    size_t m_frame = 0;           // index of the next frame of the message being sent
    // The control channel's control socket, on its component thread only:
    bool m_control_channel = false;
    int m_connects = 0;        // connect requests received
    int m_disconnects = 0;     // disconnect requests received
    bool m_gave_last = false;  // the last of them was the last message given
    std::vector<std::pair<int32_t, zmq::multipart_t>> m_waiting;  // received before their turn
  };

  zmq::context_t m_context;
  State m_state;
};

// How many log lines hold `needle`.
size_t logged(const std::string& needle) {
  const std::vector<std::string> lines = LogCapture::lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

// Answers that reach the consumer after a close are handled after it: the
// close is held at its first component disconnect while the servers answer
// what was open (a file request sent just before the close, a subscription
// confirmed late, the unsubscriptions and the log-out the close itself
// sent). An answer by request id matches no request any more (the ERROR
// line), an answer for a subscription the close dropped is an unsolicited
// event, and the commands that were waiting end by their own time-out.
TEST_F(FeedConsumer, AnswersAfterACloseAreUnmatchedOrUnsolicitedAndWaitingCommandsTimeOut) {
  const char* const OTHER = "2|EQ|US|XYZ|";  // the other data port
  struct Case {
    const char* name;
    bool forced;  // the server ends the session, or the application disconnects
  };
  m_consumer.reset();
  bool seeded = false;
  for (const Case c : {Case{"disconnect", false}, Case{"forced", true}}) {
    m_events.clear();
    auto sockets = std::make_shared<SteeredSockets>();
    std::unique_ptr<QDConsumerImpl> impl = steered_consumer(sockets);
    ASSERT_TRUE(ok(authenticate(*impl, !seeded))) << c.name;
    seeded = true;
    ASSERT_TRUE(ok(impl->connect(false))) << c.name;
    ASSERT_TRUE(ok(impl->log_in(false, false))) << c.name;
    ASSERT_TRUE(ok(impl->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE, false)));
    // Granted and on the data path; its confirmation is held back.
    ASSERT_TRUE(m_sim.command("hold_subscribe_responses on"));
    impl->timeout_sec(8);
    impl->subscribe(OTHER, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE, true);
    ASSERT_TRUE(wait_served(m_sim, "held", 1)) << c.name;
    Verbose verbose;
    LogCapture::clear();
    // The file request leaves only once the close is queued behind it.
    sockets->hold_at(impl->m_component_sock, ZmqComponent::ENCRYPTED_REQUEST);
    std::string contents;
    impl->request_file("field_map.txt", contents, true);
    ASSERT_TRUE(sockets->wait_until_held(ZmqComponent::ENCRYPTED_REQUEST)) << c.name;
    if (c.forced) {
      ASSERT_TRUE(m_sim.command("force_disconnect bye"));
      ASSERT_TRUE(LogCapture::wait_for("control type [FORCE_DISCONNECT]")) << c.name;
    } else {
      impl->disconnect(true);
    }
    sockets->hold_at(impl->m_component_sock, ZmqComponent::DISCONNECT);
    ASSERT_TRUE(sockets->wait_until_held(ZmqComponent::DISCONNECT)) << c.name << "\n"
                                                                    << LogCapture::joined();
    ASSERT_TRUE(m_sim.command("hold_subscribe_responses off"));
    const auto arrived = [](const char* type, size_t n) {
      const std::string trace = std::string("control type [") + type + "]";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (logged(trace) < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return logged(trace) >= n;
    };
    EXPECT_TRUE(arrived("CONFIGURATION_RESPONSE", 1)) << c.name;
    EXPECT_TRUE(arrived("SUBSCRIBE_RESPONSE", 1)) << c.name;
    EXPECT_TRUE(arrived("UNSUBSCRIBE_RESPONSE", 2)) << c.name;
    EXPECT_TRUE(arrived("LOGOUT_RESPONSE", 1)) << c.name << "\n" << LogCapture::joined();
    sockets->release();

    const std::string unmatched = ", but no request with that id exists";
    const std::string logging_out = "Logging out due to closed connection, request id: ";
    std::string logout_id;
    for (const std::string& line : LogCapture::lines()) {
      const size_t at = line.find(logging_out);
      if (at != std::string::npos) logout_id = line.substr(at + logging_out.size(), 36);
    }
    ASSERT_EQ(36u, logout_id.size()) << c.name;
    EXPECT_TRUE(LogCapture::wait_for("Received 1 for id " + logout_id + unmatched))
        << c.name << "\n"
        << LogCapture::joined();

    ASSERT_TRUE(m_events.wait_for(Event::UNSUBSCRIBE, nullptr, 1)) << c.name;
    std::set<std::string> unsubscribed;
    for (const Event& e : m_events.events()) {
      if (e.type() != Event::UNSUBSCRIBE) continue;
      EXPECT_EQ(Error::QD_E_UNEXPECTED_UNSUBSCRIBE, e.error().code()) << c.name;
      EXPECT_EQ("TOPIC: " + e.get_value("Topic"), e.all_values()) << c.name;
      unsubscribed.insert(e.get_value("Topic"));
    }
    EXPECT_EQ((std::set<std::string>{TOPIC, OTHER}), unsubscribed) << c.name;

    // The late confirmation first, then the subscribe's own time-out.
    Event confirmed, waited;
    ASSERT_TRUE(m_events.wait_for(Event::SUBSCRIBE, &confirmed, 0)) << c.name;
    EXPECT_EQ(Error::QD_E_UNEXPECTED_SUBSCRIBE, confirmed.error().code())
        << c.name << ": " << confirmed.error().description();
    EXPECT_EQ(std::string("TOPIC: ") + OTHER, confirmed.all_values()) << c.name;
    ASSERT_TRUE(m_events.wait_for(Event::SUBSCRIBE, &waited, 1, 20)) << c.name;
    EXPECT_EQ("Timed out in SUBSCRIBE", waited.error().description()) << c.name;
    EXPECT_EQ(2u, m_events.count(Event::SUBSCRIBE)) << c.name;

    // The file's contents came, but for no request: the request times out.
    Event file;
    ASSERT_TRUE(m_events.wait_for(Event::REQUEST_FILE, &file, 0, 20)) << c.name;
    EXPECT_EQ("Timed out in REQUEST_FILE", file.error().description()) << c.name;
    EXPECT_FALSE(file.has_value("Contents")) << c.name;
    EXPECT_TRUE(LogCapture::contains("Received 9 for id " + file.id() + unmatched))
        << c.name << "\n"
        << LogCapture::joined();
    EXPECT_EQ(1u, m_events.count(Event::REQUEST_FILE)) << c.name;
    impl.reset();
  }
}

// Heartbeats that cannot be sent are borne while the last answered one is
// younger than the heartbeat time-out; after that the connection is reset
// and recovered.
TEST_F(FeedConsumer, HeartbeatsThatCannotBeSentResetTheConnectionOnlyAfterTheTimeOut) {
  m_consumer.reset();
  auto sockets = std::make_shared<SteeredSockets>();
  std::unique_ptr<QDConsumerImpl> impl = steered_consumer(sockets);
  impl->init_heartbeat_thread();
  impl->heartbeat_interval_sec(1);
  impl->heartbeat_timeout_sec(3);
  ASSERT_TRUE(ok(authenticate(*impl, true)));
  ASSERT_TRUE(ok(impl->connect(false)));
  ASSERT_TRUE(ok(impl->log_in(false, false)));
  ASSERT_TRUE(ok(impl->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE, false)));

  // Clogged right after an answer: the next heartbeats fail well within
  // the time-out.
  const auto answered = [&] { return impl->m_connection_recoverer->get_last_heartbeat_time(); };
  const auto first = answered();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered() == first && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(first, answered());
  LogCapture::clear();
  const std::string id = boost::uuids::to_string(impl->m_conn_info->connection_id());
  sockets->clog(true);
  ASSERT_TRUE(
      LogCapture::wait_for("[" + id + "] Unable to send heartbeats for at least 3 seconds", 20))
      << LogCapture::joined();
  sockets->clog(false);
  // What came before the reset: refused sends of heartbeats, no close.
  size_t refused = 0;
  for (const std::string& line : LogCapture::lines()) {
    if (line.find("Unable to send heartbeats") != std::string::npos) break;
    if (line.find("handling HEARTBEAT: Cannot send encrypted request") != std::string::npos)
      ++refused;
    EXPECT_EQ(std::string::npos, line.find("Connection closed")) << line;
  }
  EXPECT_GE(refused, 1u) << LogCapture::joined();
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  EXPECT_TRUE(impl->logged_in());
  EXPECT_TRUE(impl->is_subscribed(TOPIC));
  impl.reset();
}

// Two losses close together: the second waits out a back-off while the
// recovery the first started completes. When the wait ends it belongs to
// a connection that is gone and must not act on the healthy one (no
// replayed subscription, no second recovery).
TEST_F(FeedConsumer, ABackOffOfAnEarlierLossDoesNotActAfterTheRecovery) {
  m_consumer.reset();
  auto sockets = std::make_shared<SteeredSockets>();
  std::unique_ptr<QDConsumerImpl> impl = steered_consumer(sockets);
  Verbose verbose;
  ASSERT_TRUE(ok(authenticate(*impl, true)));
  ASSERT_TRUE(ok(impl->connect(false)));
  ASSERT_TRUE(ok(impl->log_in(false, false)));
  ASSERT_TRUE(ok(impl->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE, false)));
  LogCapture::clear();
  // Four in a row: the second to fourth wait 1, 2 and 4 s, the last long
  // after the recovery is done. The close that the first starts is held
  // (at its unsubscription, before it takes the connection down) until all
  // four have reached the consumer: a loss that came after the close would
  // go with the connection.
  sockets->hold_at(impl->m_component_sock, ZmqComponent::UNSUBSCRIBE);
  ASSERT_TRUE(m_sim.command("force_disconnect_repeat 4 twice over"));
  ASSERT_TRUE(sockets->wait_until_held(ZmqComponent::UNSUBSCRIBE)) << LogCapture::joined();
  const std::string arrived = "on_server_message({ version [1] control type [FORCE_DISCONNECT]";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logged(arrived) < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(4u, logged(arrived)) << LogCapture::joined();
  sockets->release();
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 30))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  // Handled before the recovery began, each loss after the first started a
  // wait that replaces the one before.
  EXPECT_EQ(1u, logged("; recovering in 1 seconds")) << LogCapture::joined();
  EXPECT_EQ(1u, logged("; recovering in 2 seconds")) << LogCapture::joined();
  EXPECT_EQ(1u, logged("; recovering in 4 seconds")) << LogCapture::joined();
  // The wait has ended once one of these says what became of it.
  EXPECT_TRUE(wait_until_logged({"Recovery back-off of an earlier connection ignored",
                                 "Attempted recovery, but there is already an ongoing attempt"},
                                20))
      << LogCapture::joined();
  ASSERT_TRUE(ok(impl->stop(false)));
  EXPECT_EQ(1u, m_events.count(Event::CONNECTION_RECOVERY));
  EXPECT_EQ(0u, m_events.count(Event::SUBSCRIBE));
  EXPECT_EQ(2, served(m_sim, "subscribe_request"));
  EXPECT_TRUE(impl->is_subscribed(TOPIC));
  impl.reset();
}

// A recovery the server refuses after granting it: the caller hears the
// refusal, and neither the consumer's bookkeeping nor the recovery
// stream's subscription to its one-time topic stays behind.
TEST_F(FeedConsumer, ARecoveryRefusedAfterItsGrantLeavesNothingBehind) {
  DataSink recovered;
  int fd = -1;
  ASSERT_TRUE(ok(m_consumer->register_callback(TOPIC, &DataSink::callback, &recovered,
                                               QDConsumer::RECOVERY, fd)));
  logged_in();
  ASSERT_TRUE(m_sim.command("refuse_recovery NOT_NOW"));
  const time_t now = std::time(nullptr);
  const Error refused = m_consumer->recover(TOPIC, now - 2, now, QDConsumer::LIVE);
  EXPECT_EQ(Error::QD_E_ACCESS, refused.code());
  EXPECT_EQ("NOT_NOW: refused by simulator", refused.description());
  EXPECT_TRUE(wait_served(m_sim, "recovery_unsubscribe", 1));
  EXPECT_EQ(1, served(m_sim, "recovery_unsubscribe"));
  ASSERT_TRUE(ok(m_consumer->stop()));  // the command thread has left the tables
  QDConsumerImpl& impl = *QDConsumerImpl::get_impl(*m_consumer);
  EXPECT_TRUE(impl.m_recovery_subscriptions.empty());
  EXPECT_TRUE(impl.m_recovery_requests.empty());
  // The next recovery of the topic is served whole.
  ASSERT_TRUE(ok(m_consumer->recover(TOPIC, now - 2, now, QDConsumer::LIVE)));
  Event complete;
  ASSERT_TRUE(dispatch_until_event(Event::RECOVERY_COMPLETE, &complete)) << LogCapture::joined();
  EXPECT_TRUE(ok(complete.error()));
  EXPECT_EQ("3", complete.get_value("MessageCount"));
  EXPECT_EQ(3u, recovered.count());
  ASSERT_TRUE(ok(m_consumer->stop()));
  EXPECT_TRUE(impl.m_recovery_subscriptions.empty());
}

// The control connection drops while the recovery's log-in is on its way,
// and comes back a moment later: the log-in lost with it waits out its own
// time-out, and the recovery then sends it again.
TEST_F(FeedConsumer, ALogInLostWithTheControlConnectionIsSentAgainAfterItsTimeOut) {
  logged_in();
  ASSERT_TRUE(ok(m_consumer->subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  // Short for the recovery's lost log-in only: the authentication above
  // talks to the simulator's login service, which a loaded host may keep
  // past a few seconds.
  m_consumer->timeout_sec(4);
  // The servers take the recovery's log-in and lose it.
  ASSERT_TRUE(m_sim.command("drop_requests on"));
  ASSERT_TRUE(m_sim.command("force_disconnect outage"));
  ASSERT_TRUE(wait_served(m_sim, "login_request", 2, 20)) << LogCapture::joined();
  LogCapture::clear();
  ASSERT_TRUE(m_sim.command("drop_control"));
  ASSERT_TRUE(LogCapture::wait_for("Component 0 connected = 0", 10)) << LogCapture::joined();
  ASSERT_TRUE(m_sim.command("drop_requests off"));
  ASSERT_TRUE(m_sim.command("restore_control"));
  Event recovered;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_RECOVERY, &recovered, 0, 40))
      << LogCapture::joined();
  EXPECT_TRUE(ok(recovered.error()));
  EXPECT_TRUE(LogCapture::contains("Timed out in LOGIN")) << LogCapture::joined();
  EXPECT_TRUE(m_consumer->logged_in());
  EXPECT_TRUE(m_consumer->is_subscribed(TOPIC));
}

// A consumer on steered sockets, authenticated and connected, whose
// application disconnect can be held before it takes the control
// connection down: what the servers send meanwhile is handled after the
// close.
class HeldClose : public FeedConsumer {
 protected:
  void SetUp() override {
    m_consumer.reset();
    m_impl = steered_consumer(m_sockets);
    ASSERT_TRUE(ok(authenticate(*m_impl, true)));
    ASSERT_TRUE(ok(m_impl->connect(false)));
  }
  void TearDown() override { m_impl.reset(); }
  // Queues the application's disconnect and holds it there.
  void hold_the_disconnect() {
    m_sockets->hold_at(m_impl->m_component_sock, ZmqComponent::DISCONNECT);
    m_impl->disconnect(true);
    ASSERT_TRUE(m_sockets->wait_until_held(ZmqComponent::DISCONNECT));
  }

  std::shared_ptr<SteeredSockets> m_sockets = std::make_shared<SteeredSockets>();
  std::unique_ptr<QDConsumerImpl> m_impl;
};

// The server ends the session just as the application disconnects: its
// message is handled after the disconnect, finds no connection left to
// close, and must not bring the consumer back behind the application.
TEST_F(HeldClose, AForcedDisconnectHandledAfterTheApplicationsDisconnectDoesNotReconnect) {
  ASSERT_TRUE(ok(m_impl->log_in(false, false)));
  Verbose verbose;
  LogCapture::clear();
  ASSERT_NO_FATAL_FAILURE(hold_the_disconnect());
  ASSERT_TRUE(m_sim.command("force_disconnect bye"));
  ASSERT_TRUE(LogCapture::wait_for("control type [FORCE_DISCONNECT]")) << LogCapture::joined();
  const int logins = served(m_sim, "otp_login");
  m_sockets->release();
  ASSERT_TRUE(m_events.wait_for(Event::DISCONNECT));
  EXPECT_TRUE(ok(m_events.events().back().error()));
  // The message has been handled once the command loop logged its error.
  ASSERT_TRUE(LogCapture::wait_for("10 handling SERVER_MESSAGE: Server closed connection"))
      << LogCapture::joined();
  // The loss was taken for one after the disconnect: no recovery, at once
  // or after a back-off, was started for it.
  EXPECT_TRUE(
      LogCapture::contains("Connection loss after the application's disconnect: no recovery"))
      << LogCapture::joined();
  EXPECT_FALSE(LogCapture::contains("Attempting to recover connection")) << LogCapture::joined();
  EXPECT_EQ(logins, served(m_sim, "otp_login"));
  EXPECT_FALSE(m_impl->authenticated());
  EXPECT_FALSE(m_impl->connected());
  EXPECT_EQ(0u, m_events.count(Event::CONNECTION_RECOVERY));
  // The application's own connection is served as ever.
  ASSERT_TRUE(ok(authenticate(*m_impl, false)));
  ASSERT_TRUE(ok(m_impl->connect(false)));
  EXPECT_TRUE(ok(m_impl->log_in(false, false)));
}

// The application logs in, disconnects and connects again at once; the
// server's late answer to the first log-in is handled only once the new
// connection is up. It is the closed connection's answer: it does not log
// the new connection in (the application's next log-in goes through), and
// the first log-in ends by its own time-out.
TEST_F(HeldClose, ALateLogInAnswerOfAClosedConnectionDoesNotLogTheNextOneIn) {
  // Short for the first log-in only: a command keeps the time-out it was
  // made with.
  m_impl->timeout_sec(6);
  Verbose verbose;
  LogCapture::clear();
  ASSERT_TRUE(m_sim.command("delay_ms 1500"));
  m_impl->log_in(false, true);
  patient(*m_impl);
  ASSERT_NO_FATAL_FAILURE(hold_the_disconnect());
  m_impl->authenticate(m_sim.info("auth"), m_sim.info("user"), m_sim.info("serial"),
                       m_sim.info("key_id"), m_sim.info("key"), m_sim.info("counter"),
                       m_cwd.path() + "/otp", false, true);
  m_impl->connect(true);
  ASSERT_TRUE(LogCapture::wait_for("control type [LOGIN_RESPONSE]")) << LogCapture::joined();
  m_sockets->release();
  ASSERT_TRUE(m_events.wait_for(Event::CONNECT)) << LogCapture::joined();
  ASSERT_TRUE(LogCapture::wait_for("Received 0 for id ")) << LogCapture::joined();
  EXPECT_FALSE(m_impl->logged_in());
  ASSERT_TRUE(m_sim.command("delay_ms 0"));
  EXPECT_TRUE(ok(m_impl->log_in(false, false)));
  Event login;
  ASSERT_TRUE(m_events.wait_for(Event::LOGIN, &login, 0, 20));
  EXPECT_EQ("Timed out in LOGIN", login.error().description());
  EXPECT_TRUE(LogCapture::contains("Received 0 for id " + login.id() +
                                   ", but no request with that id exists"))
      << LogCapture::joined();
  EXPECT_EQ(1u, m_events.count(Event::LOGIN));
}

// A component that connects after its connect request timed out does not
// keep a connection the consumer does not count: the next connect completes
// once its connection is up.
TEST_F(FeedConsumer, AComponentConnectingAfterItsRequestTimedOutLetsTheNextConnectComplete) {
  m_consumer.reset();
  auto sockets = std::make_shared<SteeredSockets>();
  std::unique_ptr<QDConsumerImpl> impl = steered_consumer(sockets);
  ASSERT_TRUE(ok(authenticate(*impl, true)));
  struct RequestTimeout {
    const int usual = ZmqComponent::get_request_timeout_ms();
    ~RequestTimeout() { ZmqComponent::set_request_timeout_ms(usual); }
  } timeout;
  ZmqComponent::set_request_timeout_ms(300);
  sockets->hold_connects(true);
  const Error first = impl->connect(false);
  sockets->hold_connects(false);
  ASSERT_EQ(Error::QD_E_TIMEOUT, first.code()) << first.description();
  // The control channel got to its connect: it has reported on it.
  ASSERT_TRUE(LogCapture::wait_for("Component 0 connected = ")) << LogCapture::joined();
  ZmqComponent::set_request_timeout_ms(timeout.usual);
  impl->timeout_sec(consumertest::kCallTimeoutSec);
  const Error second = impl->connect(false);
  EXPECT_TRUE(ok(second)) << second.description() << "\n" << LogCapture::joined();
  EXPECT_TRUE(impl->m_conn_info->fully_connected());
}

// The control channel's requests of a connect that timed out (the late
// connect and the disconnect that cleans up after it) and the next connect's
// request each travel on a connection of their own, and ZeroMQ may take them
// in any order. In every order, nothing of the first connect acts on the
// second's connection: the next connect completes and its connection stays
// up. A late connect that is taken first
// is held inside its connect until its requester has given up on it.
TEST_F(FeedConsumer, NoRequestOfATimedOutConnectActsOnTheNextConnectsConnection) {
  using Request = SteeredSockets::Request;
  struct Case {
    const char* name;
    std::vector<Request> order;
  };
  const Case cases[] = {
      {"late connect, clean-up, next connect",
       {Request::LATE_CONNECT, Request::CLEAN_UP, Request::NEXT_CONNECT}},
      {"late connect, next connect, clean-up",
       {Request::LATE_CONNECT, Request::NEXT_CONNECT, Request::CLEAN_UP}},
      {"clean-up, late connect, next connect",
       {Request::CLEAN_UP, Request::LATE_CONNECT, Request::NEXT_CONNECT}},
      {"clean-up, next connect, late connect",
       {Request::CLEAN_UP, Request::NEXT_CONNECT, Request::LATE_CONNECT}},
      {"next connect, late connect, clean-up",
       {Request::NEXT_CONNECT, Request::LATE_CONNECT, Request::CLEAN_UP}},
      {"next connect, clean-up, late connect",
       {Request::NEXT_CONNECT, Request::CLEAN_UP, Request::LATE_CONNECT}},
  };
  m_consumer.reset();
  struct RequestTimeout {
    const int usual = ZmqComponent::get_request_timeout_ms();
    ~RequestTimeout() { ZmqComponent::set_request_timeout_ms(usual); }
  } timeout;
  bool seeded = false;
  for (const Case& c : cases) {
    LogCapture::clear();
    auto sockets = std::make_shared<SteeredSockets>();
    std::unique_ptr<QDConsumerImpl> impl = steered_consumer(sockets);
    ASSERT_TRUE(ok(authenticate(*impl, !seeded))) << c.name;
    seeded = true;
    sockets->take_in_order(c.order);
    const bool held_inside = c.order.front() == Request::LATE_CONNECT;
    ZmqComponent::set_request_timeout_ms(300);
    sockets->hold_connects(held_inside);
    const Error first = impl->connect(false);
    sockets->hold_connects(false);
    ASSERT_EQ(Error::QD_E_TIMEOUT, first.code()) << c.name << ": " << first.description();
    ZmqComponent::set_request_timeout_ms(timeout.usual);
    const Error second = impl->connect(false);
    EXPECT_TRUE(ok(second)) << c.name << "\n" << LogCapture::joined();
    // Once whatever of the first connect came after the second's request
    // has been handled, the connection is still counted up: a component
    // reports a connection it closes at once.
    EXPECT_TRUE(sockets->wait_until_all_handled()) << c.name;
    EXPECT_TRUE(impl->m_conn_info->fully_connected()) << c.name << "\n" << LogCapture::joined();
    EXPECT_TRUE(impl->connected()) << c.name;
    impl.reset();
  }
}

// The server tells clients apart by the connection id, the identity of the
// control connection, and may take nothing from a new connection under an
// identity whose previous connection it has not yet seen go. When the next
// connect's request comes to the control channel after a late connect of the
// one before, under the same id and to the same address, that connection is
// the one asked for: it is kept, and the log-in goes through it.
TEST_F(FeedConsumer, TheNextConnectKeepsTheLateConnectionOfTheOneBeforeUnderTheSameIdentity) {
  using Request = SteeredSockets::Request;
  m_consumer.reset();
  struct RequestTimeout {
    const int usual = ZmqComponent::get_request_timeout_ms();
    ~RequestTimeout() { ZmqComponent::set_request_timeout_ms(usual); }
  } timeout;
  auto sockets = std::make_shared<SteeredSockets>();
  std::unique_ptr<QDConsumerImpl> impl = steered_consumer(sockets);
  ASSERT_TRUE(ok(authenticate(*impl, true)));
  sockets->take_in_order({Request::LATE_CONNECT, Request::NEXT_CONNECT, Request::CLEAN_UP});
  ZmqComponent::set_request_timeout_ms(300);
  sockets->hold_connects(true);
  const Error first = impl->connect(false);
  sockets->hold_connects(false);
  ASSERT_EQ(Error::QD_E_TIMEOUT, first.code()) << first.description();
  ZmqComponent::set_request_timeout_ms(timeout.usual);
  ASSERT_TRUE(ok(impl->connect(false))) << LogCapture::joined();
  ASSERT_TRUE(sockets->wait_until_all_handled()) << LogCapture::joined();
  EXPECT_EQ(1, sockets->connections_opened(impl->m_conn_info->m_broadcast_control))
      << LogCapture::joined();
  EXPECT_TRUE(impl->m_conn_info->fully_connected()) << LogCapture::joined();
  EXPECT_TRUE(ok(impl->log_in(false, false))) << LogCapture::joined();
  EXPECT_TRUE(impl->logged_in());
}
