// The consumer without any server: construction and destruction, settings,
// the calling pattern (synchronous, asynchronous, refused on library
// threads), the errors of calls made in the wrong state, the configuration
// file, and server messages fed straight into the command engine.
#include <gtest/gtest.h>

#include <condition_variable>

#include <fstream>
#include <functional>
#include <future>

#include <boost/uuid/uuid_io.hpp>

#include "consumer_fixture.h"
#include "private/ConnectionInfo.h"
#include "private/QDConsumerImpl.h"
#include "private/ServerMessages.h"
#include "private/Worker.h"

namespace {

using namespace Quorvel::Datafeed;
using consumertest::EventRecorder;
using consumertest::LogCapture;
using consumertest::ScratchCwd;
namespace SM = ServerMessages;

// Fixture giving each test a fresh consumer with no server behind it. Tests drive it through its
// public calls, or reach into its implementation to set state and inject server messages. Handling
// happens on the consumer's own threads, so tests use a synchronous stop, or the STOP event of an
// asynchronous one, as a barrier before checking results.
class LocalConsumer : public ::testing::Test {
 protected:
  // The second constructor argument is the worker count (see the lifecycle test), so this consumer
  // runs two workers. The event callback is set at once, so every event of every test lands in
  // m_events.
  LocalConsumer() : m_consumer(new QDConsumer(0, 2)) {
    m_consumer->event_cb(&EventRecorder::callback, &m_events);
  }
  // Exposes the private implementation so tests can read its tables and counters and change its
  // state directly.
  QDConsumerImpl& impl() { return *QDConsumerImpl::get_impl(*m_consumer); }
  // Feeds a message into the entry point a received server message takes, with no network
  // involved. The message is served later on the consumer's threads, so results must be waited
  // for.
  void post(std::shared_ptr<SM::ServerMessage> message) { impl().on_server_message(message); }

  LogCapture m_log;
  EventRecorder m_events;
  // Members are destroyed in reverse order of declaration, so the consumer goes first while
  // m_events, the closure its callback writes to, and the log capture are still alive.
  std::unique_ptr<QDConsumer> m_consumer;
};

TEST(ConsumerLifecycle, ConstructAndDestroyPromptlyWithAtLeastOneWorker) {
  struct Case {
    int workers;
    size_t expected;
  };
  // Zero and negative counts are raised to one worker, and a positive count is kept as given. For
  // example, -3 expects 1 and 4 expects 4.
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{4, 4}}) {
    const auto start = std::chrono::steady_clock::now();
    {
      // Nothing is connected, authenticated or logged in right after construction.
      QDConsumer consumer(1, c.workers, 1000);
      EXPECT_EQ(c.expected, QDConsumerImpl::get_impl(consumer)->m_workers.size());
      EXPECT_FALSE(consumer.connected());
      EXPECT_FALSE(consumer.authenticated());
      EXPECT_FALSE(consumer.logged_in());
    }
    // Construction through destruction must finish within five seconds; the failure message prints
    // the worker count.
    EXPECT_LT(consumertest::seconds_since(start), 5.0) << c.workers;
  }
}

TEST(ConsumerLifecycle, LibraryThreadsAreForgottenWhenTheConsumerEnds) {
  std::vector<std::thread::id> threads;
  {
    QDConsumer consumer(0, 2);
    // Copied while the consumer lives, because its implementation is gone once the scope closes.
    threads = QDConsumerImpl::get_impl(consumer)->m_registered_threads;
    // Every registered thread sits in the process-wide callback-thread set while the consumer
    // lives, so synchronous calls made from it are refused.
    ASSERT_GE(threads.size(), 4u);  // control channel, two workers, command thread
    for (const auto& id : threads) EXPECT_TRUE(Command::s_callback_threads.contains(id));
  }
  // After destruction none of the ids remain. Thread ids can be reused once a thread ends, so a
  // stale id could otherwise refuse synchronous calls from an unrelated later thread.
  for (const auto& id : threads) EXPECT_FALSE(Command::s_callback_threads.contains(id));
}

// An application may end the consumer from its own event callback: the
// destructor then runs on the event thread, which it cannot join.
TEST(ConsumerLifecycle, DestroyedInsideItsOwnEventCallbackEndsCleanly) {
  // Closure shared with the callback: it holds the raw consumer pointer and a promise that reports
  // which thread ran the deletion.
  struct Owner {
    QDConsumer* consumer = nullptr;
    std::promise<std::thread::id> destroyed;
  } owner;
  owner.consumer = new QDConsumer(0, 2);
  owner.consumer->event_cb(
      [](const Event& event, void* closure) {
        // Only the STOP event ends the consumer; any event raised before it is ignored.
        if (event.type() != Event::STOP) return;
        auto* self = static_cast<Owner*>(closure);
        // Deleting here makes the destructor run on the event thread itself.
        delete self->consumer;
        self->consumer = nullptr;
        self->destroyed.set_value(std::this_thread::get_id());
      },
      &owner);
  std::future<std::thread::id> done = owner.destroyed.get_future();
  owner.consumer->stop_async();
  // A ready future shows the delete returned within ten seconds instead of hanging.
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(10)));
  // The deletion ran on a library thread, not on the test thread.
  EXPECT_NE(std::this_thread::get_id(), done.get());
  // A consumer made afterwards works as usual.
  QDConsumer next(0, 1);
  // A new consumer still stops normally after the previous one deleted itself.
  EXPECT_EQ(Error::NoError, next.stop());
}

TEST_F(LocalConsumer, DefaultsAndSettingsAreStoredAsGiven) {
  // The defaults are 30, 2, 5, 100000 and 180.
  EXPECT_EQ(30u, m_consumer->timeout_sec());
  EXPECT_EQ(2u, m_consumer->heartbeat_timeout_sec());
  EXPECT_EQ(5u, m_consumer->heartbeat_interval_sec());
  EXPECT_EQ(100000u, m_consumer->max_snapshot_queue_size());
  EXPECT_EQ(180u, m_consumer->snapshot_timeout_sec());
  // Zero is accepted for the command timeout and the heartbeat interval and is read back
  // unchanged, with no clamping.
  m_consumer->timeout_sec(0);
  m_consumer->heartbeat_timeout_sec(9);
  m_consumer->heartbeat_interval_sec(0);
  m_consumer->max_snapshot_queue_size(10);
  m_consumer->snapshot_timeout_sec(5);
  EXPECT_EQ(0u, m_consumer->timeout_sec());
  EXPECT_EQ(9u, m_consumer->heartbeat_timeout_sec());
  EXPECT_EQ(0u, m_consumer->heartbeat_interval_sec());
  EXPECT_EQ(10u, m_consumer->max_snapshot_queue_size());
  EXPECT_EQ(5u, m_consumer->snapshot_timeout_sec());

  // Saved so the limit can be restored at the end; later tests in the same process then see it
  // unchanged.
  const size_t old_limit = m_consumer->get_notify_queue_message_limit();
  QDConsumer other(0, 1);
  // Set through one consumer and read through another: the limit is shared by all consumers, not
  // kept per instance.
  m_consumer->set_notify_queue_message_limit(1);
  EXPECT_EQ(1u, other.get_notify_queue_message_limit());
  m_consumer->set_notify_queue_message_limit(old_limit);
}

TEST_F(LocalConsumer, SynchronousStopReturnsAndAsynchronousStopRaisesOneEvent) {
  // In the idle state a synchronous stop simply succeeds.
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EventRecorder other;
  m_consumer->stop_async();
  // The event goes to the handler current at the call, not a later one.
  m_consumer->event_cb(&EventRecorder::callback, &other);
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::STOP, &event));
  EXPECT_EQ(Error::NoError, event.error());
  // 36 characters is the text form of a UUID, which an event carries as its id.
  EXPECT_EQ(36u, event.id().size());
  EXPECT_EQ(0u, other.count(Event::STOP));
  // After the asynchronous stop the consumer still serves a synchronous one.
  EXPECT_EQ(Error::NoError, m_consumer->stop());
}

TEST_F(LocalConsumer, SynchronousCallsAreRefusedOnLibraryThreadsButServedFromTheEventThread) {
  // Adding the test thread to the set makes it count as a library thread, so the synchronous stop
  // is refused.
  Command::s_callback_threads.add(std::this_thread::get_id());
  const Error refused = m_consumer->stop();
  // Removed straight away, so the rest of this test and later tests call as normal.
  Command::s_callback_threads.remove(std::this_thread::get_id());
  EXPECT_EQ(Error::QD_E_INVAL, refused.code());
  EXPECT_EQ("Can not call synchronous QDConsumer methods from callback threads",
            refused.description());

  // The hook's connect returns on the event thread some time after the
  // command thread logged its failure: wait for the hook itself, so that the
  // locals it writes are never touched after this test has returned.
  Error from_event(Error::QD_E_UNKNOWN, "not called");
  std::mutex lock;
  std::condition_variable done;
  bool called = false;
  // The hook runs on the event thread. On STOP it makes a synchronous connect there and gets the
  // ordinary not-authenticated error rather than the refusal, so the event thread is served.
  m_events.set_hook([&](const Event& e) {
    if (e.type() != Event::STOP) return;
    const Error result = m_consumer->connect();
    // The result and flag are written under the lock, and the wait below checks the flag through
    // its predicate, so a spurious or early wakeup cannot pass for the hook's call.
    std::lock_guard<std::mutex> guard(lock);
    from_event = result;
    called = true;
    done.notify_all();
  });
  m_consumer->stop_async();
  bool in_time;
  {
    std::unique_lock<std::mutex> guard(lock);
    in_time = done.wait_for(guard, std::chrono::seconds(10), [&] { return called; });
  }
  // Cleared before any assertion can return early, so the hook never runs once the locals it
  // captured by reference are gone.
  m_events.set_hook(nullptr);
  ASSERT_TRUE(in_time);
  // A synchronous stop that still succeeds shows the refusal above left the consumer usable.
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  // Read under the same lock the hook wrote under.
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ("Must authenticate before trying to connect", from_event.description());
}

TEST_F(LocalConsumer, CallsInTheWrongStateFailWithTheirErrorSynchronouslyAndAsEvents) {
  // Each case pairs a synchronous call with its asynchronous form, the event type the latter
  // raises, and the error both must give.
  struct Case {
    const char* name;
    Event::EventType type;
    std::function<Error(QDConsumer&)> sync_call;
    std::function<void(QDConsumer&)> async_call;
    Error::ErrorCode code;
    const char* text;
  };
  // Output of the synchronous request_file; it is checked for being untouched after the failure.
  std::string contents;
  // The fresh consumer is neither authenticated, connected nor logged in, so each call fails on
  // its first precondition. Unsubscribe's "xyz|us" and "xyz|us|" both come back as XYZ|US|, and
  // recover's negative count still yields the log-in error.
  const Case cases[] = {
      {"connect", Event::CONNECT, [](QDConsumer& c) { return c.connect(); },
       [](QDConsumer& c) { c.connect_async(); }, Error::QD_E_INVAL,
       "Must authenticate before trying to connect"},
      {"log_in", Event::LOGIN, [](QDConsumer& c) { return c.log_in(true); },
       [](QDConsumer& c) { c.log_in_async(false); }, Error::QD_E_INVAL,
       "Must be connected before logging in"},
      {"disconnect", Event::DISCONNECT, [](QDConsumer& c) { return c.disconnect(); },
       [](QDConsumer& c) { c.disconnect_async(); }, Error::QD_E_INVAL, "Already disconnected"},
      {"subscribe", Event::SUBSCRIBE,
       [](QDConsumer& c) {
         return c.subscribe("xyz|us", QDConsumer::REQUIRE_SNAPSHOT, QDConsumer::LIVE);
       },
       [](QDConsumer& c) {
         // The modes of this asynchronous subscribe are checked on its event at the end of the
         // test.
         c.subscribe_async("xyz|us", QDConsumer::NO_SNAPSHOT, QDConsumer::DELAYED);
       },
       Error::QD_E_INVAL, "Must be logged in before subscribing"},
      {"unsubscribe", Event::UNSUBSCRIBE, [](QDConsumer& c) { return c.unsubscribe("xyz|us"); },
       [](QDConsumer& c) { c.unsubscribe_async("xyz|us|"); }, Error::QD_E_INVAL,
       "Cannot unsubscribe from XYZ|US|: topic is not subscribed"},
      {"request_file", Event::REQUEST_FILE,
       [&contents](QDConsumer& c) { return c.request_file("field_map.txt", contents); },
       [](QDConsumer& c) { c.request_file_async("field_map.txt"); }, Error::QD_E_INVAL,
       "Must be logged in before requesting a file"},
      {"recover", Event::RECOVER,
       [](QDConsumer& c) { return c.recover("abc|", 1, 2, QDConsumer::LIVE); },
       [](QDConsumer& c) { c.recover_async("abc|", -5, 2, QDConsumer::CANNED); }, Error::QD_E_INVAL,
       "Must be logged in before issuing recover request"},
  };
  // Each event type appears in one case only, so the first event of that type is this case's
  // asynchronous result.
  for (const Case& c : cases) {
    const Error sync_result = c.sync_call(*m_consumer);
    // The case name is printed on failure, since the same assertion runs for every case.
    EXPECT_EQ(c.code, sync_result.code()) << c.name;
    EXPECT_EQ(c.text, sync_result.description()) << c.name;
    c.async_call(*m_consumer);
    Event event;
    ASSERT_TRUE(m_events.wait_for(c.type, &event)) << c.name;
    EXPECT_EQ(c.code, event.error().code()) << c.name;
    EXPECT_EQ(c.text, event.error().description()) << c.name;
  }
  // A failed request_file leaves its output string empty.
  EXPECT_EQ("", contents);
  Event subscribe;
  ASSERT_TRUE(m_events.wait_for(Event::SUBSCRIBE, &subscribe));
  // The event echoes the topic normalised to upper case with a trailing bar, and the modes as
  // numbers: NO_SNAPSHOT as 0 and DELAYED as 1.
  EXPECT_EQ("XYZ|US|", subscribe.get_value("topic"));
  EXPECT_EQ("0", subscribe.get_value("SnapshotMode"));
  EXPECT_EQ("1", subscribe.get_value("DataMode"));
}

TEST_F(LocalConsumer, AuthenticateWhileConnectedKeepsItsResultsWithTheCredentialsMasked) {
  {
    // Set under the connection info's own lock to fake a live connection without a server.
    std::lock_guard<std::mutex> lock(impl().m_conn_info->m_lock);
    impl().m_conn_info->m_connected = true;
  }
  // This form takes no serial, so Serial comes back empty. KeyId and ForceInput echo their
  // arguments, with true shown as 1.
  m_consumer->authenticate_async("127.0.0.1:1", "user", "key-id", "0123abcd", "42", "/tmp", true);
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::AUTHENTICATE, &event));
  EXPECT_EQ("Cannot authenticate while already connected", event.error().description());
  EXPECT_EQ("127.0.0.1:1", event.get_value("Host"));
  EXPECT_EQ("user", event.get_value("User"));
  EXPECT_EQ("", event.get_value("Serial"));
  EXPECT_EQ("key-id", event.get_value("KeyId"));
  EXPECT_EQ("1", event.get_value("ForceInput"));
  // Key is listed as a name, but neither the key text nor the value passed after it appears
  // anywhere in all_values.
  EXPECT_TRUE(event.has_value("Key"));
  EXPECT_EQ(std::string::npos, event.all_values().find("0123abcd"));
  EXPECT_EQ(std::string::npos, event.all_values().find(": 42"));
  {
    // Restored under the lock, so the consumer is destroyed in the disconnected state it was built
    // with.
    std::lock_guard<std::mutex> lock(impl().m_conn_info->m_lock);
    impl().m_conn_info->m_connected = false;
  }
}

TEST_F(LocalConsumer, TheDeviceKeyNeverReachesTheTrace) {
  // At trace level the call's arguments are logged; the level is cleared right after the event so
  // later tests do not run at trace.
  vorn::Logger::set_debug(vorn::DEB_TRACE);
  m_consumer->authenticate_async("127.0.0.1:1", "user", "serial-1", "key-id", "SECRETKEY0",
                                 "987654", "/nonexistent", false);
  ASSERT_TRUE(m_events.wait_for(Event::AUTHENTICATE, nullptr, 0, 30));
  vorn::Logger::clear_debug();
  // The writer thread may hand the line over after the event; every record
  // before it is in once it is.
  ASSERT_TRUE(LogCapture::wait_for("authenticate(\"127.0.0.1:1\", \"user\", \"serial-1\"", 20))
      << LogCapture::joined();
  // The traced call names host, user and serial, while the key and the value after it never reach
  // any captured line.
  EXPECT_FALSE(LogCapture::contains("SECRETKEY0"));
  EXPECT_FALSE(LogCapture::contains("987654"));
}

TEST_F(LocalConsumer, ACommandCompletedAtOnceNeverAlsoTimesOut) {
  // A one-second command timeout means a time-out of the first STOP, if one were ever armed, would
  // fire during the 1.3-second sleep below.
  m_consumer->timeout_sec(1);
  m_consumer->stop_async();
  ASSERT_TRUE(m_events.wait_for(Event::STOP));
  // Past the first command's time-out, a second one serves as the marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  m_consumer->stop_async();
  // The third argument picks the second STOP event.
  ASSERT_TRUE(m_events.wait_for(Event::STOP, nullptr, 1));
  // The synchronous stop drains pending events. Exactly two STOPs, both without error, show that
  // neither command also produced a time-out.
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EXPECT_EQ(2u, m_events.count(Event::STOP));
  for (const Event& e : m_events.events()) EXPECT_EQ(Error::NoError, e.error());
}

TEST_F(LocalConsumer, ADuplicatedAnswerCompletesItsCommandOnce) {
  // A LOGIN command built by hand, with the recorder as its handler and registered as pending as
  // log_in would, so a LoginResponse carrying its id is its answer.
  auto command = std::make_shared<Command>();
  EventHandler handler;
  handler.callback = &EventRecorder::callback;
  handler.closure = &m_events;
  ASSERT_EQ(Error::NoError, command->init(Command::LOGIN, std::vector<boost::any>{false}, true,
                                          impl().m_timer_manager, 0, handler));
  ASSERT_TRUE(impl().add_pending_command(command));
  // Two answers with the same id: the first completes the command and raises LOGIN, and the second
  // finds no request and is only logged.
  post(std::make_shared<SM::LoginResponse>(command->m_id));
  post(std::make_shared<SM::LoginResponse>(command->m_id));
  // The wait ends once a line for that id has been logged.
  ASSERT_TRUE(LogCapture::wait_for("Received 0 for id " + boost::uuids::to_string(command->m_id)));
  // Events reach the application in order on the event thread: once the
  // STOP that was asked after the duplicate is seen, any second LOGIN
  // would have been seen before it.
  m_consumer->stop_async();
  ASSERT_TRUE(m_events.wait_for(Event::STOP));
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  // One LOGIN event and an empty pending table: the duplicate neither raised a second event nor
  // re-added anything.
  EXPECT_EQ(1u, m_events.count(Event::LOGIN));
  EXPECT_EQ(0u, impl().m_pending_commands.size());
  EXPECT_FALSE(m_consumer->logged_in());  // the built response carries no "OK"
}

TEST_F(LocalConsumer, UnsolicitedSubscribeAndUnsubscribeResponsesBecomeEvents) {
  // No subscription exists for ABC|, so this answer is unsolicited and becomes a SUBSCRIBE event
  // with the unexpected-subscribe error.
  post(std::make_shared<SM::SubscribeResponse>("ABC|", "ott-1"));
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::SUBSCRIBE, &event));
  EXPECT_EQ(Error::QD_E_UNEXPECTED_SUBSCRIBE, event.error().code());
  EXPECT_EQ("Received subscribe_response for ABC|, but there is no pending request for that topic",
            event.error().description());
  // The event's results list only the topic.
  EXPECT_EQ("TOPIC: ABC|", event.all_values());

  // The same holds for an unsolicited unsubscribe answer, which raises UNSUBSCRIBE with its own
  // error code.
  post(std::make_shared<SM::UnsubscribeResponse>("ABC|", "ott-1"));
  ASSERT_TRUE(m_events.wait_for(Event::UNSUBSCRIBE, &event));
  EXPECT_EQ(Error::QD_E_UNEXPECTED_UNSUBSCRIBE, event.error().code());
  EXPECT_EQ(
      "Received unsubscribe_response for ABC|, but there is no pending request for that topic",
      event.error().description());
}

// An answer no request waits for may carry a topic of any size, and the
// server may send as many as it likes: the error line of each, and the
// event's description, show the topic as a bounded excerpt with its control
// characters escaped (they cannot forge log lines); the "Topic" result
// keeps it whole.
TEST_F(LocalConsumer, AnUnsolicitedAnswersTopicIsLoggedBoundedAndEscaped) {
  // Worked size: "ABC|" is 4 bytes, then a newline, 17 letters and a newline, which makes 23, plus
  // 1000000 x's. The description must therefore end in "... (1000023 bytes)".
  const std::string topic = "ABC|\nERROR forged line\n" + std::string(1000000, 'x');
  struct Case {
    Event::EventType type;
    std::shared_ptr<SM::ServerMessage> answer;
    const char* kind;
  };
  const Case cases[] = {
      {Event::SUBSCRIBE, std::make_shared<SM::SubscribeResponse>(topic, "ott-1"),
       "subscribe_response"},
      {Event::UNSUBSCRIBE, std::make_shared<SM::UnsubscribeResponse>(topic, "ott-1"),
       "unsubscribe_response"},
  };
  for (const Case& c : cases) {
    // Cleared per case, so only this answer's lines are counted.
    LogCapture::clear();
    post(c.answer);
    Event event;
    ASSERT_TRUE(m_events.wait_for(c.type, &event)) << c.kind;
    // The Topic result keeps all million-plus bytes, while the description below is cut short.
    EXPECT_EQ(topic, event.get_value("Topic")) << c.kind;
    const std::string description = event.error().description();
    EXPECT_LT(description.size(), 1000u) << c.kind;
    // Each newline is shown as \x0a, so the forged text stays inside one line of the description.
    EXPECT_EQ(0u, description.find(std::string("Received ") + c.kind +
                                   " for ABC|\\x0aERROR forged line\\x0axxx"))
        << c.kind << ": " << description.substr(0, 300);
    EXPECT_NE(std::string::npos,
              description.find("... (" + std::to_string(topic.size()) +
                               " bytes), but there is no pending request for that topic"))
        << c.kind << ": " << description.substr(0, 300);
    // Served, and its line made, before the stop that follows it. A writer
    // thread (one a test before this one left) may hand lines to the
    // capture later, but in the order they were made: once a line made
    // after the stop has come, so has every line of the answer.
    EXPECT_EQ(Error::NoError, m_consumer->stop());
    const std::string sentinel = std::string("answered: ") + c.kind;
    VORN_LOG(vorn::VORN_LOG_INFO, sentinel);
    // Once the sentinel, logged after the stop, reaches the capture, every line of the answer is
    // there too.
    ASSERT_TRUE(LogCapture::wait_for(sentinel)) << c.kind;
    size_t shown = 0;
    // Every captured line is under 1000 bytes and holds no newline, and the forged text appears in
    // exactly one of them.
    for (const std::string& line : LogCapture::lines()) {
      EXPECT_LT(line.size(), 1000u) << c.kind << ": " << line.substr(0, 300);
      EXPECT_EQ(std::string::npos, line.find('\n')) << c.kind << ": " << line.substr(0, 300);
      if (line.find("forged line") != std::string::npos) ++shown;
    }
    EXPECT_EQ(1u, shown) << c.kind;
  }
}

// A subscription is answered only for its own one-time topic: an answer
// for another grant of the same topic (a closed connection's, say) is an
// unsolicited event and leaves the command the subscription waits for
// alone; the subscription's own answer then completes it.
TEST_F(LocalConsumer, AnAnswerForAnotherOneTimeTopicNeverCompletesTheSubscriptionsCommand) {
  struct Case {
    Command::Type type;
    Subscription::State waiting;
    // Builds the answer for a given one-time topic, so the same case can answer with the wrong one
    // and then the right one.
    std::function<std::shared_ptr<SM::ServerMessage>(const char* ott)> answer;
    Error::ErrorCode unexpected;
  };
  const Case cases[] = {
      {Command::SUBSCRIBE, Subscription::PENDING_SUBSCRIBE,
       [](const char* ott) { return std::make_shared<SM::SubscribeResponse>("ABC|", ott); },
       Error::QD_E_UNEXPECTED_SUBSCRIBE},
      {Command::UNSUBSCRIBE, Subscription::PENDING_UNSUBSCRIBE,
       [](const char* ott) { return std::make_shared<SM::UnsubscribeResponse>("ABC|", ott); },
       Error::QD_E_UNEXPECTED_UNSUBSCRIBE},
  };
  auto& table = *impl().m_subscription_map;
  EventHandler handler;
  handler.callback = &EventRecorder::callback;
  handler.closure = &m_events;
  for (const Case& c : cases) {
    const std::string name = Command::to_string(c.type);
    // The cast assumes SUBSCRIBE and UNSUBSCRIBE have the same values in the command and event
    // enumerations.
    const auto type = static_cast<Event::EventType>(c.type);
    auto command = std::make_shared<Command>();
    ASSERT_EQ(Error::NoError, command->init(c.type, std::vector<boost::any>{std::string("ABC|")},
                                            true, impl().m_timer_manager, 0, handler));
    ASSERT_TRUE(impl().add_pending_command(command));
    // The subscription waits under the one-time topic "ott-now" and is tied to this command's id;
    // true asks for a snapshot.
    ASSERT_TRUE(table.add_pending_subscription(nullptr, "ABC|", "ott-now", 7000, false,
                                               QDConsumer::LIVE, command->m_id));
    // In the unsubscribe case the subscription is first made complete and then set pending
    // unsubscribe under the same command.
    if (c.waiting == Subscription::PENDING_UNSUBSCRIBE) {
      ASSERT_TRUE(table.complete_subscription("ABC|"));
      ASSERT_TRUE(table.set_pending_unsubscribe("ABC|", command->m_id));
    }
    // The answer carries another grant's one-time topic, so it must not match this subscription.
    post(c.answer("ott-before"));
    Event event;
    ASSERT_TRUE(m_events.wait_for(type, &event)) << name;
    EXPECT_EQ(c.unexpected, event.error().code()) << name;
    EXPECT_EQ("ABC|", event.get_value("Topic")) << name;
    // The barrier makes sure the answer has been served before the command and the table are
    // checked.
    EXPECT_EQ(Error::NoError, m_consumer->stop());
    EXPECT_FALSE(command->m_completed) << name;
    EXPECT_EQ(c.waiting, table.get_subscription("ABC|")->state) << name;

    // A built answer carries no "OK": the server's refusal, for this command.
    post(c.answer("ott-now"));
    // The third argument picks the second event of this type, which is the matching answer's
    // refusal, tied to the command through its id.
    ASSERT_TRUE(m_events.wait_for(type, &event, 1)) << name;
    EXPECT_EQ(Error::QD_E_ACCESS, event.error().code())
        << name << ": " << event.error().description();
    EXPECT_EQ(boost::uuids::to_string(command->m_id), event.id()) << name;
    // Removed so the next case can add ABC| again.
    table.remove_subscription("ABC|");
  }
}

TEST_F(LocalConsumer, ResponsesThatAnswerNothingAreLoggedAndDropped) {
  // A fresh id that no pending command carries.
  boost::uuids::uuid id = Command::generate_uuid();
  post(std::make_shared<SM::LoginResponse>(id));
  ASSERT_TRUE(LogCapture::wait_for("Received 0 for id " + boost::uuids::to_string(id) +
                                   ", but no request with that id exists"));
  EXPECT_FALSE(m_consumer->logged_in());
  // No subscription has this one-time topic; the log shows it only as its first four characters
  // followed by "...(masked)".
  post(std::make_shared<SM::SnapshotError>(id, "unknown-ott", "boom"));
  ASSERT_TRUE(LogCapture::wait_for(
      "Received SNAPSHOT_ERROR for topic unkn...(masked), but no subscription exists for that "
      "topic"));
  // A default-built completion is logged, matched to no topic, and dropped.
  auto complete = std::make_shared<SM::RecoveryComplete>();
  post(complete);
  ASSERT_TRUE(LogCapture::wait_for("Received recovery_complete for topic"));
  // The barrier ensures all three posts were served before checking that none raised an event.
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EXPECT_EQ(0u, m_events.count(Event::SNAPSHOT_COMPLETE));
  EXPECT_EQ(0u, m_events.count(Event::RECOVERY_COMPLETE));
  EXPECT_EQ(0u, m_events.count(Event::LOGIN));
}

TEST_F(LocalConsumer, SnapshotIsClosedOnceByTheLastWorkerAcknowledgement) {
  auto& table = *impl().m_subscription_map;
  // true asks for a snapshot, so completing the subscription leaves it waiting on snapshots.
  ASSERT_TRUE(table.add_pending_subscription(nullptr, "ABC|", "ott-abc", 7000, true,
                                             QDConsumer::LIVE, boost::uuids::uuid()));
  ASSERT_TRUE(table.complete_subscription("ABC|"));
  // Expect five snapshots in all, spread over the workers.
  table.get_subscription("ABC|")->snapshot_request.expected_count = 5;
  // The fixture has two workers; after the first acknowledgement not all workers have answered, so
  // the barrier shows no event yet.
  impl().on_snapshot_complete_ack("ABC|", 2, Error::NoError);
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EXPECT_EQ(0u, m_events.count(Event::SNAPSHOT_COMPLETE));
  // The second worker's 3 brings the count to 2 + 3 = 5 and closes the snapshot. The later 1 is
  // neither counted nor a second event: the count stays 5 and one event is recorded.
  impl().on_snapshot_complete_ack("ABC|", 3, Error::NoError);
  impl().on_snapshot_complete_ack("ABC|", 1, Error::NoError);
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::SNAPSHOT_COMPLETE, &event));
  EXPECT_EQ(Error::NoError, event.error());
  EXPECT_EQ("ABC|", event.get_value("Topic"));
  EXPECT_EQ("5", event.get_value("SnapshotCount"));
  EXPECT_EQ(Subscription::ACTIVE, table.get_subscription("ABC|")->state);
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EXPECT_EQ(1u, m_events.count(Event::SNAPSHOT_COMPLETE));
  // The topic given in lower case and without a trailing bar still matches ABC|.
  EXPECT_TRUE(m_consumer->is_subscribed("abc"));
}

TEST_F(LocalConsumer, WorkerErrorsAndAShortCountAreReportedTogether) {
  auto& table = *impl().m_subscription_map;
  ASSERT_TRUE(table.add_pending_subscription(nullptr, "ABC|", "ott-abc", 7000, true,
                                             QDConsumer::LIVE, boost::uuids::uuid()));
  ASSERT_TRUE(table.complete_subscription("ABC|"));
  // Nine are expected, but the two workers report only 2 + 3 = 5.
  table.get_subscription("ABC|")->snapshot_request.expected_count = 9;
  // A worker error and a short count are reported together: the code is the worker's, and the
  // description joins its text with the short-count text by "; ". The one-time topic is masked.
  impl().on_snapshot_complete_ack("ABC|", 2, Error(Error::QD_E_LIMIT, "queue full"));
  impl().on_snapshot_complete_ack("ABC|", 3, Error::NoError);
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::SNAPSHOT_COMPLETE, &event));
  EXPECT_EQ(Error::QD_E_LIMIT, event.error().code());
  EXPECT_EQ("queue full; Received 5 snapshots for ABC| (ott-...(masked)), but was expecting 9",
            event.error().description());
  EXPECT_EQ("5", event.get_value("SnapshotCount"));
}

TEST_F(LocalConsumer, ARefusedUnsubscribePutsTheSubscriptionBack) {
  auto& table = *impl().m_subscription_map;
  ASSERT_TRUE(table.add_pending_subscription(nullptr, "ABC|", "ott-abc", 7000, false,
                                             QDConsumer::LIVE, boost::uuids::uuid()));
  ASSERT_TRUE(table.complete_subscription("ABC|"));
  // The pending unsubscribe names an id no command holds, so the refusal answers nothing.
  ASSERT_TRUE(table.set_pending_unsubscribe("ABC|", Command::generate_uuid()));
  // A locally built response carries no "OK": a refusal, answering nothing.
  post(std::make_shared<SM::UnsubscribeResponse>("ABC|", "ott-abc"));
  // The barrier ensures the refusal was served before the state is checked.
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  // The refusal puts the subscription back to ACTIVE, and no UNSUBSCRIBE event is raised.
  EXPECT_EQ(Subscription::ACTIVE, table.get_subscription("ABC|")->state);
  EXPECT_TRUE(m_consumer->is_subscribed("ABC|"));
  EXPECT_EQ(0u, m_events.count(Event::UNSUBSCRIBE));
}

TEST_F(LocalConsumer, SnapshotErrorClosesAPendingSnapshotOnce) {
  auto& table = *impl().m_subscription_map;
  ASSERT_TRUE(table.add_pending_subscription(nullptr, "ABC|", "ott-abc", 7000, true,
                                             QDConsumer::LIVE, boost::uuids::uuid()));
  ASSERT_TRUE(table.complete_subscription("ABC|"));
  // Two errors for the same one-time topic. The first closes the snapshot with a protocol error
  // carrying the server's text and a count of 0; the second finds nothing pending and raises no
  // event.
  post(std::make_shared<SM::SnapshotError>(boost::uuids::uuid(), "ott-abc", "no data"));
  post(std::make_shared<SM::SnapshotError>(boost::uuids::uuid(), "ott-abc", "again"));
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::SNAPSHOT_COMPLETE, &event));
  EXPECT_EQ(Error::QD_E_PROTOCOL, event.error().code());
  EXPECT_EQ("Failed to receive snapshots for ABC|: no data", event.error().description());
  EXPECT_EQ("0", event.get_value("SnapshotCount"));
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EXPECT_EQ(1u, m_events.count(Event::SNAPSHOT_COMPLETE));
  // A completion arriving after the error finds the subscription active.
  post(std::make_shared<SM::SnapshotComplete>(boost::uuids::uuid(), "ott-abc", 3));
  ASSERT_TRUE(LogCapture::wait_for("but that subscription is not waiting on snapshots"));
}

TEST_F(LocalConsumer, SnapshotTimeoutRaisesTheSnapshotCompleteEventWithTheError) {
  // Set before the subscription starts waiting; the event then arrives with no acknowledgement at
  // all, and its description names the one-second timeout.
  m_consumer->snapshot_timeout_sec(1);
  auto& table = *impl().m_subscription_map;
  ASSERT_TRUE(table.add_pending_subscription(nullptr, "ABC|", "ott-abc", 7000, true,
                                             QDConsumer::LIVE, boost::uuids::uuid()));
  ASSERT_TRUE(table.complete_subscription("ABC|"));
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::SNAPSHOT_COMPLETE, &event));
  EXPECT_EQ(
      "Failed to receive snapshots for ABC|: Snapshot request timed out: Did not receive "
      "SNAPSHOT_COMPLETE after 1 seconds",
      event.error().description());
}

TEST_F(LocalConsumer, RecoveryCompleteWithAShortCountCarriesErrorAndResults) {
  // Maps the recovery's one-time topic to the topic it recovers, which is how the completion finds
  // its topic.
  impl().m_recovery_subscriptions["11111111-2222-3333-4444-555555555555"] = "ABC|";
  auto message = std::make_shared<SM::RecoveryComplete>("11111111-2222-3333-4444-555555555555", 5);
  // Three messages arrived against five announced, so the completion carries a protocol error
  // along with its results.
  message->set_actual_message_count(3);
  post(message);
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::RECOVERY_COMPLETE, &event));
  EXPECT_EQ(Error::QD_E_PROTOCOL, event.error().code());
  EXPECT_EQ(
      "Received 3 recovery messages for ABC| (1111...(masked)), but "
      "was expecting 5",
      event.error().description());
  EXPECT_EQ("ABC|", event.get_value("Topic"));
  EXPECT_EQ("3", event.get_value("MessageCount"));
  // Posting the same completion again finds the one-time topic no longer known, so it is only
  // logged.
  post(message);
  ASSERT_TRUE(LogCapture::wait_for("but that topic is not known"));
}

// A feed server's snapshot error and the topic its recovery grant echoed
// are its own texts of any size: the application gets them whole, the line
// that shows them (the command loop's line, the recovery's own) keeps its
// words and shows each as its first 200 bytes escaped, with its size.
TEST_F(LocalConsumer, AFeedServersSnapshotErrorAndRecoveryTopicAreLoggedBoundedAndEscaped) {
  // The 23 raw bytes before the x's are the newline, 17 letters, newline and four escape bytes. An
  // excerpt holds the first 200 raw bytes: for lead "" that is 23 plus 177 x's, with size 3023;
  // for "ABC|" it is 4 + 23 + 173 x's, with size 3027.
  const std::string hostile = "\nERROR forged line\n\x1b[2J" + std::string(3000, 'x');
  const auto excerpt = [&](const std::string& lead) {
    return lead + "\\x0aERROR forged line\\x0a\\x1b[2J" + std::string(200 - lead.size() - 23, 'x') +
           "... (" + std::to_string(lead.size() + hostile.size()) + " bytes)";
  };
  const std::string ott = "11111111-2222-3333-4444-555555555555";
  const std::string topic = "ABC|" + hostile;
  auto& table = *impl().m_subscription_map;
  // Re-adds the mapping on each call, since a completion leaves its one-time topic unknown
  // afterwards.
  const auto recovery = [&](uint32_t actual) {
    impl().m_recovery_subscriptions[ott] = topic;
    auto message = std::make_shared<SM::RecoveryComplete>(ott, 5);
    message->set_actual_message_count(actual);
    post(message);
  };
  const struct {
    const char* name;
    std::function<void()> post;
    Event::EventType type;
    std::string description;  // what the application gets
    std::string topic;
    std::string line;  // the one line that shows the server's text
  } cases[] = {
      {"snapshot error",
       [&] {
         ASSERT_TRUE(table.add_pending_subscription(nullptr, "ABC|", "ott-abc", 7000, true,
                                                    QDConsumer::LIVE, boost::uuids::uuid()));
         ASSERT_TRUE(table.complete_subscription("ABC|"));
         post(std::make_shared<SM::SnapshotError>(boost::uuids::uuid(), "ott-abc", hostile));
       },
       Event::SNAPSHOT_COMPLETE, "Failed to receive snapshots for ABC|: " + hostile, "ABC|",
       "7 handling SERVER_MESSAGE: Failed to receive snapshots for ABC|: " + excerpt("")},
      {"recovery short of messages", [&] { recovery(3); }, Event::RECOVERY_COMPLETE,
       "Received 3 recovery messages for " + topic + " (1111...(masked)), but was expecting 5",
       topic,
       "7 handling SERVER_MESSAGE: Received 3 recovery messages for " + excerpt("ABC|") +
           " (1111...(masked)), but was expecting 5"},
      {"recovery complete", [&] { recovery(5); }, Event::RECOVERY_COMPLETE, "", topic,
       "Received all 5 recovery messages for " + excerpt("ABC|") + " (1111...(masked))"},
  };
  // Log and events are cleared per case, so the waits and counts see only this case.
  for (const auto& c : cases) {
    LogCapture::clear();
    m_events.clear();
    c.post();
    Event event;
    ASSERT_TRUE(m_events.wait_for(c.type, &event)) << c.name;
    // The application gets the server's text whole, in the description and the Topic result alike.
    EXPECT_EQ(c.description, event.error().description()) << c.name;
    EXPECT_EQ(c.topic, event.get_value("Topic")) << c.name;
    // The exact bounded line must appear; the joined log is printed on failure.
    EXPECT_TRUE(LogCapture::wait_for(c.line)) << c.name << "\n" << LogCapture::joined();
    // The barrier ensures the message was fully served before the scan.
    EXPECT_EQ(Error::NoError, m_consumer->stop());
    size_t shown = 0, mentions = 0;
    // Every line is checked by raw_byte_at and must stay under 1000 bytes. The expected line
    // appears exactly once, and no other line carries the forged text.
    for (const std::string& line : LogCapture::lines()) {
      EXPECT_EQ(qrvqd_test::raw_byte_at(line), std::string::npos)
          << c.name << ": " << line.substr(0, 300);
      EXPECT_LT(line.size(), 1000u) << c.name << ": " << line.substr(0, 300);
      if (line == c.line) ++shown;
      if (line.find("forged line") != std::string::npos) ++mentions;
    }
    EXPECT_EQ(shown, 1u) << c.name << "\n" << LogCapture::joined();
    EXPECT_EQ(mentions, 1u) << c.name << "\n" << LogCapture::joined();
  }
}

TEST_F(LocalConsumer, ABadServerMessageArgumentFailsWithoutAnEvent) {
  auto command = std::make_shared<Command>();
  // A SERVER_MESSAGE command whose argument is a plain string instead of a message, put straight
  // on the command queue rather than posted.
  command->init(Command::SERVER_MESSAGE, std::vector<boost::any>{std::string("x")}, true,
                impl().m_timer_manager, 0, impl().get_event_handler());
  impl().m_commands.enqueue(command);
  ASSERT_TRUE(LogCapture::wait_for("Bad argument to handle_control_message: "));
  auto unhandled = std::make_shared<Command>();
  // A command type with no handler in the engine; it is logged and dropped.
  unhandled->init(Command::SNAPSHOT_COMPLETE, {}, true, impl().m_timer_manager, 0,
                  impl().get_event_handler());
  impl().m_commands.enqueue(unhandled);
  ASSERT_TRUE(LogCapture::wait_for("No handler for command SNAPSHOT_COMPLETE"));
  // After the barrier, neither command has raised an event.
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EXPECT_EQ(0u, m_events.count(Event::SNAPSHOT_COMPLETE));
}

TEST_F(LocalConsumer, ConnectionChangesAreFoldedOverEveryComponent) {
  // Component 0 coming up alone does not change the folded state, so the barrier shows no event.
  impl().set_component_connected(0, true);
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EXPECT_EQ(0u, m_events.count(Event::CONNECTION_CHANGED));
  // With 0 and 1 both up, the folded state turns connected and raises an event.
  impl().set_component_connected(1, true);
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED, &event));
  EXPECT_EQ("1", event.get_value("Connected"));
  // Repeating 1 and adding component 7 already up change nothing. Taking 0 down flips the state,
  // so the next event, the second, reads 0.
  impl().set_component_connected(1, true);
  impl().set_component_connected(7, true);  // a new subscriber, already up
  impl().set_component_connected(0, false);
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED, &event, 1));
  EXPECT_EQ("0", event.get_value("Connected"));
  // Bringing 0 back gives the third and last event. Three events in all, each one a change of the
  // folded state.
  impl().set_component_connected(0, true);
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED, &event, 2));
  EXPECT_EQ("1", event.get_value("Connected"));
  EXPECT_EQ(Error::NoError, m_consumer->stop());
  EXPECT_EQ(3u, m_events.count(Event::CONNECTION_CHANGED));
}

// Only a change of the folded state becomes an event: a loss of the control
// connection while the consumer already counts itself disconnected raises
// nothing.
TEST_F(LocalConsumer, AControlLossThatChangesNothingRaisesNoEvent) {
  // Both components up raise the connected event.
  impl().set_component_connected(0, true);
  impl().set_component_connected(1, true);
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED));
  // The first loss flips the state and raises the second event; the loss of component 0 that
  // follows changes nothing.
  impl().set_component_connected(1, false);
  impl().set_component_connected(0, false);  // already counted as disconnected
  // Events arrive in order: every one due has arrived before the STOP's.
  m_consumer->stop_async();
  ASSERT_TRUE(m_events.wait_for(Event::STOP));
  // Exactly two events, the second of them reporting disconnected.
  EXPECT_EQ(2u, m_events.count(Event::CONNECTION_CHANGED));
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::CONNECTION_CHANGED, &event, 1));
  EXPECT_EQ("0", event.get_value("Connected"));
}

TEST(ConsumerConfig, InhouseFlagFromTheConfigurationFile) {
  struct Case {
    // A null text means no configuration file is written for that case.
    const char* text;  // nullptr: no file
    bool inhouse;
    const char* logged;
  };
  const Case cases[] = {
      {nullptr, false, nullptr},
      {"QDConsumer.inhouse = true\n", true, "Inhouse flag is set to : true"},
      {"# comment\n[QDConsumer]\ninhouse = 1\nother = x\n", true, "Inhouse flag is set to : true"},
      {"QDConsumer.inhouse = maybe\n", false, "Can't parse config file ["},
      {"QDConsumer.inhouse = false\n", false, "Inhouse flag is set to : false"},
  };
  for (const Case& c : cases) {
    // Each case runs in its own scratch directory; mkdir must succeed, so no earlier case's etc
    // directory is present.
    ScratchCwd cwd;
    LogCapture log;
    if (c.text != nullptr) {
      ASSERT_EQ(0, ::mkdir("etc", 0755));
      std::ofstream("etc/qrvqd.cfg") << c.text;
    }
    // The consumer is built after the file is written, and m_inhouse reflects the file when the
    // consumer exists.
    QDConsumer consumer(0, 1);
    EXPECT_EQ(c.inhouse, QDConsumerImpl::get_impl(consumer)->m_inhouse) << (c.text ? c.text : "-");
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogCapture::wait_for(c.logged)) << LogCapture::joined();
    } else {
      // Without a file, the creation line is logged but nothing about the flag.
      ASSERT_TRUE(LogCapture::wait_for("Created new QDConsumer with API version 1.0.11"));
      EXPECT_FALSE(LogCapture::contains("Inhouse flag"));
    }
  }
}

// --- logging glue ---------------------------------------------------------------

std::mutex g_batches_lock;
// Written by the callbacks on the logging thread and read by the test thread, always under
// g_batches_lock.
std::vector<std::string> g_batches_a, g_batches_b;
std::vector<LogMessage::LogLevel> g_levels;

// Records the text and level of each record in the batch.
void callback_a(const LogMessage* records, size_t count) {
  std::lock_guard<std::mutex> lock(g_batches_lock);
  for (size_t i = 0; i < count; ++i) {
    g_batches_a.push_back(records[i].get_text());
    g_levels.push_back(records[i].get_level());
  }
}
// Records texts only, so g_levels holds only levels that reached callback_a.
void callback_b(const LogMessage* records, size_t count) {
  std::lock_guard<std::mutex> lock(g_batches_lock);
  for (size_t i = 0; i < count; ++i) g_batches_b.push_back(records[i].get_text());
}

// Searches under the lock, since the callbacks may be appending at the same time.
bool seen(const std::vector<std::string>& lines, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_batches_lock);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(ConsumerLogging, CallbacksReplaceEachOtherAndRemovalRestoresTheFormerSink) {
  LogCapture before;  // the sink in place before any callback
  QDConsumer::set_logging_callback(nullptr);
  {
    // Lines of an earlier run (a repeated test) would end the wait for "two"
    // before it reached its callback.
    std::lock_guard<std::mutex> lock(g_batches_lock);
    g_batches_a.clear();
    g_batches_b.clear();
    g_levels.clear();
  }
  // With no callback set, lines reach the capture sink.
  VORN_LOG(vorn::VORN_LOG_WARN, "zero");
  ASSERT_TRUE(LogCapture::wait_for("zero"));
  QDConsumer::set_logging_callback(&callback_a);
  VORN_LOG(vorn::VORN_LOG_WARN, "one");
  // Lines go to the callback current when their batch is written, so "one"
  // must have reached callback_a before callback_b takes over.
  const auto one_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to five seconds in 5 ms steps for "one" to reach callback_a.
  while (!seen(g_batches_a, "one") && std::chrono::steady_clock::now() < one_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QDConsumer::set_logging_callback(&callback_b);
  VORN_LOG(vorn::VORN_LOG_ERROR, "two");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!seen(g_batches_b, "two") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Removing the callback restores the earlier sink, so "three" reaches the capture again.
  QDConsumer::set_logging_callback(nullptr);
  VORN_LOG(vorn::VORN_LOG_WARN, "three");
  ASSERT_TRUE(LogCapture::wait_for("three"));
  // Each line reached only the sink current when it was written, and "two" never reached the
  // capture.
  EXPECT_TRUE(seen(g_batches_a, "one"));
  EXPECT_FALSE(seen(g_batches_a, "two"));
  EXPECT_TRUE(seen(g_batches_b, "two"));
  EXPECT_FALSE(seen(g_batches_b, "three"));
  EXPECT_FALSE(LogCapture::contains("two"));
  std::lock_guard<std::mutex> lock(g_batches_lock);
  // The last level callback_a saw is WARN, the level "one" was logged at.
  ASSERT_FALSE(g_levels.empty());
  EXPECT_EQ(LogMessage::LOG_WARN, g_levels.back());
}

TEST(ConsumerLogging, OpeningALogWhereNoFileCanBeMadeIsAnAccessError) {
  // The path lies under a directory that does not exist, so no file can be made.
  const Error result = QDConsumer::log_open("/nonexistent-dir/x/consumer.log", false);
  EXPECT_EQ(Error::QD_E_ACCESS, result.code());
  // The description starts with "Error " and ends with the tail below; the text between them is
  // not checked.
  EXPECT_EQ(0u, result.description().find("Error "));
  const std::string tail = ": Unable to open log at /nonexistent-dir/x/consumer.log";
  ASSERT_GE(result.description().size(), tail.size());
  EXPECT_EQ(tail, result.description().substr(result.description().size() - tail.size()));
}

TEST_F(LocalConsumer, DataCallbackRegistrationErrorsComeFromTheCollector) {
  int fd = -1;
  auto cb = [](const std::string&, MD::MD_Message&, void*) {};
  // The first registration for ABC succeeds and returns a descriptor through fd.
  EXPECT_EQ(Error::NoError, m_consumer->register_callback("ABC", cb, nullptr, fd));
  EXPECT_GE(fd, 0);
  int again = -1;
  // A second registration of the same name and kind is refused, while the RECOVERY kind of the
  // same name is accepted.
  EXPECT_EQ(Error::QD_E_INVAL, m_consumer->register_callback("ABC", cb, nullptr, again).code());
  EXPECT_EQ(Error::NoError,
            m_consumer->register_callback("ABC", cb, nullptr, QDConsumer::RECOVERY, again));
  // COUNT is refused as a kind.
  EXPECT_EQ(Error::QD_E_INVAL,
            m_consumer->register_callback("X", cb, nullptr, QDConsumer::COUNT, again).code());
  int found = -1;
  // The notify socket for ABC is the descriptor returned by the first registration.
  EXPECT_EQ(Error::NoError, m_consumer->get_notify_socket("ABC", found));
  EXPECT_EQ(fd, found);
  // Once the callback is removed by its descriptor, removing it by name finds nothing; the
  // RECOVERY registration is still there to remove.
  EXPECT_EQ(Error::NoError, m_consumer->unregister_callback(fd));
  EXPECT_EQ(Error::QD_E_NOT_FOUND, m_consumer->unregister_callback("ABC").code());
  EXPECT_EQ(Error::NoError, m_consumer->unregister_callback("ABC", QDConsumer::RECOVERY));
  // dispatch(1) succeeds with callbacks registered.
  EXPECT_EQ(Error::NoError, m_consumer->dispatch(1));
}

// A server message of a type that no handler knows.
class StrayMessage : public SM::ServerMessage {
 public:
  // Only the source and the type vary; the other base-class arguments are fixed.
  StrayMessage(SM::Source source, uint8_t type) : SM::ServerMessage(source, 1, type, 0) {}
};

TEST_F(LocalConsumer, MessagesOfUnknownTypesAreLoggedAndDropped) {
  const struct {
    SM::Source source;
    uint8_t type;
    const char* line;
  } cases[] = {{SM::CONTROL, 12, "Unknown control message 12 sent to consumer"},
               {SM::STREAMING, 0, "Unknown streaming message 0 sent to consumer"},
               {SM::RECOVERY, 7, "Unknown recovery message 7 sent to consumer"}};
  for (const auto& c : cases) {
    // Each number is one no handler of that source knows, so each message is only logged.
    post(std::make_shared<StrayMessage>(c.source, c.type));
    EXPECT_TRUE(LogCapture::wait_for(c.line)) << c.line;
  }
  // The STOP asked afterwards is the first and only event.
  m_consumer->stop_async();
  ASSERT_TRUE(m_events.wait_for(Event::STOP));
  // The unknown messages raised no events: the STOP is the only one recorded.
  EXPECT_EQ(1u, m_events.events().size());
}

TEST_F(LocalConsumer, AnswersOutOfStepWithTheirSubscriptionCarryItsModes) {
  auto& table = *impl().m_subscription_map;
  // true and DELAYED show on events as SnapshotMode 1 and DataMode 1.
  ASSERT_TRUE(table.add_pending_subscription(nullptr, "ABC|", "ott-abc", 7000, true,
                                             QDConsumer::DELAYED, boost::uuids::uuid()));
  // Pending its subscribe answer: an unsubscribe answer is unexpected.
  post(std::make_shared<SM::UnsubscribeResponse>("ABC|", "ott-abc"));
  Event event;
  ASSERT_TRUE(m_events.wait_for(Event::UNSUBSCRIBE, &event));
  EXPECT_EQ(Error::QD_E_UNEXPECTED_UNSUBSCRIBE, event.error().code());
  EXPECT_EQ("ABC|", event.get_value("Topic"));
  // An unexpected answer still carries the subscription's modes.
  EXPECT_EQ("1", event.get_value("SnapshotMode"));
  EXPECT_EQ("1", event.get_value("DataMode"));

  // Waiting for its snapshot: a second subscribe answer is unexpected.
  ASSERT_TRUE(table.complete_subscription("ABC|"));
  // After completion the subscription waits on its snapshot, so a second subscribe answer does not
  // match.
  post(std::make_shared<SM::SubscribeResponse>("ABC|", "ott-abc"));
  ASSERT_TRUE(m_events.wait_for(Event::SUBSCRIBE, &event));
  EXPECT_EQ(Error::QD_E_UNEXPECTED_SUBSCRIBE, event.error().code());
  EXPECT_EQ("Received subscribe_response for ABC|, but there is no pending request for that topic",
            event.error().description());
  EXPECT_EQ("1", event.get_value("SnapshotMode"));
  EXPECT_EQ("1", event.get_value("DataMode"));
  EXPECT_EQ(Subscription::PENDING_SNAPSHOT, table.get_subscription("ABC|")->state)
      << "an unexpected answer leaves the subscription as it was";
}

}  // namespace
