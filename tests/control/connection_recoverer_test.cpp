// The connection recoverer against a fake consumer: what it remembers, the
// replay chain step by step, the back-off, partial success, a second loss
// during a recovery, and teardown while a retry waits.
#include "private/ConnectionRecoverer.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "control_fixture.h"
#include "private/EventImpl.h"

using namespace Quorvel::Datafeed;
using controltest::LogCapture;
using Args = ConnectionRecoverer::Arguments;

namespace {

// Every call the recoverer makes, in order; outcome events are delivered by
// the test (acting as the consumer's event thread) with answer().
class FakeConsumer : public ConnectionRecoverer::Consumer {
 public:
  struct Issued {
    Command::Type type;
    Args args;
    EventHandler handler;
  };

  bool authenticated() const override {
    if (m_authenticated_hook) m_authenticated_hook();
    return m_authenticated;
  }
  bool connected() const override { return m_connected; }
  bool logged_in() const override { return m_logged_in; }
  void issue_async(Command::Type type, const Args& args, const EventHandler& handler) override {
    push({type, args, handler});
  }
  void connect_async(const EventHandler& handler) override {
    push({Command::CONNECT, {}, handler});
  }
  EventHandler get_event_handler() const override {
    EventHandler h;
    h.callback = &FakeConsumer::app_callback;
    h.closure = const_cast<FakeConsumer*>(this);
    return h;
  }
  void report_recovery(const Error& error, const ResultMap& results, uint64_t) override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_reports.emplace_back(error, results);
      m_cv.notify_all();
    }
    if (m_report_hook) m_report_hook();
  }

  // Waits for the next issued command.
  bool next(Issued& out, int ms = 5000) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return !m_issued.empty(); }))
      return false;
    out = m_issued.front();
    m_issued.pop_front();
    return true;
  }
  size_t pending() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_issued.size();
  }
  // Delivers the outcome of an issued command, as the event thread would.
  static void answer(const Issued& issued, const Error& error) {
    Event e;
    EventImpl::init_impl(e, static_cast<Event::EventType>(issued.type), boost::uuids::uuid(), error,
                         ResultMap(), issued.handler);
    issued.handler.callback(e, issued.handler.closure);
  }
  bool wait_reports(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_reports.size() >= n; });
  }

  std::atomic<bool> m_authenticated{false};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_logged_in{false};
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<Issued> m_issued;
  std::vector<std::pair<Error, ResultMap>> m_reports;
  std::vector<Event> m_app_events;

 private:
  void push(Issued i) {
    std::lock_guard<std::mutex> g(m_lock);
    m_issued.push_back(std::move(i));
    m_cv.notify_all();
  }
  static void app_callback(const Event& event, void* closure) {
    auto* self = static_cast<FakeConsumer*>(closure);
    {
      std::lock_guard<std::mutex> g(self->m_lock);
      self->m_app_events.push_back(event);
    }
    if (self->m_app_hook) self->m_app_hook();
  }

 public:
  // Runs after an event reached the application, as its own code would.
  std::function<void()> m_app_hook;
  // Run on the recoverer's thread when it asks whether the consumer is
  // authenticated (the first thing an attempt does) and after it handed
  // over an outcome: what other threads do meanwhile.
  std::function<void()> m_authenticated_hook;
  std::function<void()> m_report_hook;
};

std::shared_ptr<Command> completed(Command::Type type, const Args& args,
                                   const Error& error = Error::NoError) {
  auto cmd = std::make_shared<Command>();
  cmd->m_type = type;
  cmd->m_args = args;
  cmd->m_error = error;
  return cmd;
}

Args auth_args(bool force) {
  return {std::string("127.0.0.1:1"), std::string("user"), std::string("1"),    std::string("key"),
          std::string("ABCD"),        std::string("10"),   std::string("/tmp"), force};
}

Args sub_args(const std::string& topic, int mode) { return {topic, mode, 0}; }

const boost::uuids::uuid kId = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// Has `r` recover a consumer still logged in whose subscriptions to `topics`
// had completed: `subs` gets the subscriptions it issues again, in order.
void resubscribing(FakeConsumer& c, ConnectionRecoverer& r, const std::vector<std::string>& topics,
                   std::vector<FakeConsumer::Issued>& subs) {
  c.m_authenticated = true;
  c.m_connected = true;
  c.m_logged_in = true;
  for (const std::string& t : topics) r.update(completed(Command::SUBSCRIBE, sub_args(t, 0)));
  r.recover_connection(&c, kId);
  subs.resize(topics.size());
  for (auto& s : subs) ASSERT_TRUE(c.next(s));
}

// Has `r` recover a consumer still connected but no longer logged in whose
// subscriptions to `topics` had completed: `login` gets the log-in it issues
// first.
void logging_in_again(FakeConsumer& c, ConnectionRecoverer& r,
                      const std::vector<std::string>& topics, FakeConsumer::Issued& login) {
  c.m_authenticated = true;
  c.m_connected = true;
  for (const std::string& t : topics) r.update(completed(Command::SUBSCRIBE, sub_args(t, 0)));
  r.recover_connection(&c, kId);
  ASSERT_TRUE(c.next(login));
  ASSERT_EQ(login.type, Command::LOGIN);
}

TEST(ConnectionRecoverer, ReplaysTheWholeChainWithoutForcingTheCounter) {
  LogCapture capture;
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  r.update(completed(Command::AUTHENTICATE, auth_args(true)));
  r.recover_connection(&c, kId);

  FakeConsumer::Issued step;
  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::AUTHENTICATE);
  ASSERT_EQ(step.args.size(), 8u);
  EXPECT_FALSE(boost::any_cast<bool>(step.args[7])) << "a replay never forces the counter";
  EXPECT_EQ(boost::any_cast<std::string>(step.args[0]), "127.0.0.1:1");
  FakeConsumer::answer(step, Error::NoError);

  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::CONNECT);
  FakeConsumer::answer(step, Error::NoError);

  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::LOGIN);
  ASSERT_EQ(step.args.size(), 1u);
  EXPECT_TRUE(boost::any_cast<bool>(step.args[0])) << "before any log-in the replay uses true";
  FakeConsumer::answer(step, Error::NoError);

  ASSERT_TRUE(c.wait_reports(1));
  EXPECT_EQ(c.m_reports[0].first, Error::NoError);
  EXPECT_EQ(c.m_reports[0].second.find("LastHeartbeat")->second, "0");
  EXPECT_TRUE(LogCapture::contains("Connection recovered successfully"));
  EXPECT_TRUE(LogCapture::contains(
      "Attempting to recover connection (id 01020304-0506-0708-090a-0b0c0d0e0f10)"))
      << LogCapture::joined();
}

TEST(ConnectionRecoverer, RemembersOnlySuccessfulCommands) {
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  c.m_authenticated = true;
  c.m_connected = true;
  r.update(completed(Command::LOGIN, {false}));
  r.update(completed(Command::SUBSCRIBE, sub_args("B|", 1)));
  r.update(completed(Command::SUBSCRIBE, sub_args("A|", 0)));
  r.update(completed(Command::SUBSCRIBE, sub_args("A|", 1)));  // newer arguments win
  r.update(completed(Command::SUBSCRIBE, sub_args("C|", 1), Error(Error::QD_E_ACCESS, "no")));
  r.update(completed(Command::SUBSCRIBE, sub_args("D|", 1)));
  r.update(completed(Command::UNSUBSCRIBE, {std::string("D|")}));
  r.update(completed(Command::UNSUBSCRIBE, {std::string("B|")}, Error(Error::QD_E_INVAL, "x")));
  r.update(completed(Command::HEARTBEAT, {}));
  const auto beat = r.get_last_heartbeat_time();
  EXPECT_NE(beat, std::chrono::system_clock::time_point());

  r.recover_connection(&c, kId);
  FakeConsumer::Issued step;
  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::LOGIN);
  EXPECT_FALSE(boost::any_cast<bool>(step.args[0]));
  FakeConsumer::answer(step, Error::NoError);
  std::vector<std::string> topics;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.next(step));
    ASSERT_EQ(step.type, Command::SUBSCRIBE);
    topics.push_back(boost::any_cast<std::string>(step.args[0]));
    if (topics.back() == "A|") {
      EXPECT_EQ(boost::any_cast<int>(step.args[1]), 1);
    }
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"A|", "B|"})) << "all at once, in topic order";
  EXPECT_EQ(c.pending(), 0u);
}

// The application's disconnect ends its session: a later recovery replays
// only what the next session subscribed, with that session's log-in.
TEST(ConnectionRecoverer, CancelForgetsTheEndedSessionsSubscriptions) {
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  c.m_authenticated = true;
  c.m_connected = true;
  r.update(completed(Command::SUBSCRIBE, sub_args("A|", 0)));
  r.update(completed(Command::SUBSCRIBE, sub_args("B|", 0)));
  r.cancel();
  r.update(completed(Command::LOGIN, {false}));
  r.update(completed(Command::SUBSCRIBE, sub_args("C|", 1)));

  r.recover_connection(&c, kId);
  FakeConsumer::Issued step;
  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::LOGIN);
  EXPECT_FALSE(boost::any_cast<bool>(step.args[0]));
  FakeConsumer::answer(step, Error::NoError);
  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::SUBSCRIBE);
  EXPECT_EQ(boost::any_cast<std::string>(step.args[0]), "C|");
  EXPECT_EQ(c.pending(), 0u);
  FakeConsumer::answer(step, Error::NoError);
  ASSERT_TRUE(c.wait_reports(1));
  EXPECT_EQ(c.m_reports[0].first, Error::NoError);
}

// Nor does the ended session's log-in outlive it: the next session, lost
// before it logged in, is taken up again as a consumer that never logged in
// would be (request_files true). Its authentication is the next session's
// own, or, when that session connected on the authentication a disconnect
// with nothing open left standing, the one it connected on.
TEST(ConnectionRecoverer, CancelPutsTheEndedSessionsLogInBackAndKeepsTheAuthentication) {
  const struct {
    const char* name;
    bool next_authenticated;  // the next session authenticated before its loss
  } cases[] = {{"next session authenticated", true}, {"connected on the one left", false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakeConsumer c;  // outlives the recoverer and its retry thread
    ConnectionRecoverer r;
    r.update(completed(Command::AUTHENTICATE, auth_args(false)));
    r.update(completed(Command::LOGIN, {false}));
    r.update(completed(Command::HEARTBEAT, {}));
    const auto beat = r.get_last_heartbeat_time();
    r.cancel();
    // Kept: the consumer judges a failing heartbeat by it, and the next
    // session's first heartbeat has not been answered yet.
    EXPECT_EQ(r.get_last_heartbeat_time(), beat);
    Args next_auth = auth_args(false);
    next_auth[0] = std::string("127.0.0.1:2");
    if (row.next_authenticated) r.update(completed(Command::AUTHENTICATE, next_auth));

    r.recover_connection(&c, kId);
    FakeConsumer::Issued step;
    ASSERT_TRUE(c.next(step));
    ASSERT_EQ(step.type, Command::AUTHENTICATE);
    ASSERT_EQ(step.args.size(), next_auth.size());
    EXPECT_EQ(boost::any_cast<std::string>(step.args[0]),
              row.next_authenticated ? "127.0.0.1:2" : "127.0.0.1:1");
    FakeConsumer::answer(step, Error::NoError);
    ASSERT_TRUE(c.next(step));
    ASSERT_EQ(step.type, Command::CONNECT);
    FakeConsumer::answer(step, Error::NoError);
    ASSERT_TRUE(c.next(step));
    ASSERT_EQ(step.type, Command::LOGIN);
    ASSERT_EQ(step.args.size(), 1u);
    EXPECT_TRUE(boost::any_cast<bool>(step.args[0]));
    r.clear_connection_disruption();  // the consumer does so on a good log-in
    FakeConsumer::answer(step, Error::NoError);
    ASSERT_TRUE(c.wait_reports(1));
  }
}

const boost::uuids::uuid kNextId = {{2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// The application's disconnect, its next session and that session's loss
// can all come while a finishing recovery hands over its outcome: the
// finished recovery does not start again for the ended session beside the
// next session's own recovery.
TEST(ConnectionRecoverer, AFinishingRecoveryStartsNoOtherOnceTheApplicationEndedItsSession) {
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  FakeConsumer::Issued step;
  ASSERT_NO_FATAL_FAILURE(logging_in_again(c, r, {"A|"}, step));
  r.clear_connection_disruption();  // the consumer does so on a good log-in
  FakeConsumer::answer(step, Error::NoError);
  FakeConsumer::Issued sub;
  ASSERT_TRUE(c.next(sub));
  ASSERT_EQ(sub.type, Command::SUBSCRIBE);
  std::atomic<bool> once{false};
  c.m_report_hook = [&] {
    if (once.exchange(true)) return;
    // The command thread, meanwhile: the disconnect, then the loss of the
    // next session's connection.
    std::thread command_thread([&] {
      r.cancel();
      c.m_connected = false;
      r.recover_connection(&c, kNextId);
    });
    command_thread.join();
  };
  FakeConsumer::answer(sub, Error::NoError);  // the last answer: the outcome
  ASSERT_TRUE(c.wait_reports(1));
  // Everything the finishing recovery did ran within the answer.
  ASSERT_EQ(c.pending(), 1u) << "one recovery for the next session";
  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::CONNECT);
  // That recovery is the one under way: another loss leaves it alone.
  r.recover_connection(&c, kNextId);
  EXPECT_EQ(c.pending(), 0u);
  FakeConsumer::answer(step, Error::NoError);
  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::LOGIN);
  r.clear_connection_disruption();
  FakeConsumer::answer(step, Error::NoError);
  ASSERT_TRUE(c.wait_reports(2));
  EXPECT_EQ(c.pending(), 0u);
}

// Likewise when the retry thread has taken its due attempt and not yet
// issued its first step: the ended session's attempt issues nothing.
TEST(ConnectionRecoverer, ARetryTakenAsTheApplicationEndsItsSessionIssuesNothing) {
  FakeConsumer c;  // outlives the recoverer, its retry thread and these
  std::mutex lock;
  std::condition_variable cv;
  int asked = 0;
  size_t left_at_next_retry = 99;
  bool next_retry = false;
  ConnectionRecoverer r(std::chrono::milliseconds(1));
  c.m_authenticated = true;
  r.recover_connection(&c, kId);
  FakeConsumer::Issued step;
  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::CONNECT);
  // Asked first by the retry thread's attempt for the ended session, then
  // by the next session's recovery, then by the retry thread's attempt for
  // that one, which it takes only after the first returned.
  c.m_authenticated_hook = [&] {
    int n;
    {
      std::lock_guard<std::mutex> g(lock);
      n = ++asked;
    }
    if (n == 1) {
      std::thread command_thread([&] {
        r.cancel();
        r.recover_connection(&c, kNextId);
      });
      command_thread.join();
    } else if (n == 3) {
      std::lock_guard<std::mutex> g(lock);
      left_at_next_retry = c.pending();
      next_retry = true;
      cv.notify_all();
    }
  };
  FakeConsumer::answer(step, Error(Error::QD_E_NO_CONN, "refused"));
  ASSERT_TRUE(c.next(step));
  ASSERT_EQ(step.type, Command::CONNECT) << "the next session's recovery";
  FakeConsumer::answer(step, Error(Error::QD_E_NO_CONN, "refused"));
  std::unique_lock<std::mutex> g(lock);
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return next_retry; }));
  EXPECT_EQ(left_at_next_retry, 0u) << "a step of the ended session's attempt";
}

// A step issued before the application's disconnect can end only after it,
// while the next session's recovery runs: a log-in waiting for the closed
// connection's answer ends at its time-out, and an outcome already queued
// for delivery comes late. It is no outcome of that recovery, which goes on
// alone: no retry of its own, no subscription replayed before its log-in.
TEST(ConnectionRecoverer, AnEndedSessionsLogInEndingLateIsNotTheNextRecoverys) {
  const struct {
    const char* name;
    Error outcome;
  } cases[] = {{"timed out", Error(Error::QD_E_TIMEOUT, "Timed out in LOGIN")},
               {"succeeded", Error::NoError}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    FakeConsumer c;  // outlives the recoverer and its retry thread
    ConnectionRecoverer r;
    FakeConsumer::Issued stale;
    ASSERT_NO_FATAL_FAILURE(logging_in_again(c, r, {}, stale));
    r.cancel();
    // The next session subscribed a topic and lost its connection.
    r.update(completed(Command::SUBSCRIBE, sub_args("C|", 0)));
    c.m_connected = false;
    r.recover_connection(&c, kNextId);
    FakeConsumer::Issued step;
    ASSERT_TRUE(c.next(step));
    ASSERT_EQ(step.type, Command::CONNECT);
    LogCapture::clear();
    FakeConsumer::answer(stale, row.outcome);
    EXPECT_EQ(c.pending(), 0u) << "a step issued for the ended session's log-in";
    // The next recovery's own failure: the one failure logged (a retry of
    // the stale one would be logged before it, on this thread).
    FakeConsumer::answer(step, Error(Error::QD_E_NO_CONN, "refused"));
    ASSERT_TRUE(LogCapture::wait_for("Connection recovery failed at CONNECT"))
        << LogCapture::joined();
    const auto lines = LogCapture::lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("Connection recovery failed at ") != std::string::npos;
                            }),
              1)
        << LogCapture::joined();
    EXPECT_TRUE(c.m_reports.empty());
    EXPECT_TRUE(c.m_app_events.empty());
  }
}

// Likewise a replayed subscription of the ended session: its outcome is not
// counted into the next recovery, which neither ends early nor reports a
// failure that is not its own.
TEST(ConnectionRecoverer, AnEndedSessionsSubscriptionEndingLateIsNotTheNextRecoverys) {
  const struct {
    const char* name;
    Error outcome;
  } cases[] = {{"failed", Error(Error::QD_E_TIMEOUT, "Timed out in SUBSCRIBE")},
               {"succeeded", Error::NoError}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakeConsumer c;  // outlives the recoverer and its retry thread
    ConnectionRecoverer r;
    std::vector<FakeConsumer::Issued> stale;
    ASSERT_NO_FATAL_FAILURE(resubscribing(c, r, {"A|"}, stale));
    r.cancel();
    r.update(completed(Command::SUBSCRIBE, sub_args("B|", 0)));
    r.update(completed(Command::SUBSCRIBE, sub_args("C|", 0)));
    r.recover_connection(&c, kNextId);
    FakeConsumer::Issued b, cc;
    ASSERT_TRUE(c.next(b));
    ASSERT_TRUE(c.next(cc));
    ASSERT_EQ(boost::any_cast<std::string>(cc.args[0]), "C|");
    FakeConsumer::answer(stale[0], row.outcome);
    FakeConsumer::answer(b, Error::NoError);
    EXPECT_TRUE(c.m_reports.empty()) << "reported with one of its subscriptions outstanding";
    FakeConsumer::answer(cc, Error::NoError);
    ASSERT_TRUE(c.wait_reports(1));
    EXPECT_EQ(c.m_reports.size(), 1u);
    EXPECT_EQ(c.m_reports[0].first, Error::NoError);
    EXPECT_TRUE(c.m_app_events.empty()) << "the ended session's failure reached the application";
    EXPECT_EQ(c.pending(), 0u);
  }
}

TEST(ConnectionRecoverer, BackOffDoublesUpToThirty) {
  LogCapture capture;
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r(std::chrono::milliseconds(2));
  c.m_authenticated = true;
  r.recover_connection(&c, kId);
  std::vector<long> gaps;
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    FakeConsumer::Issued step;
    ASSERT_TRUE(c.next(step));
    ASSERT_EQ(step.type, Command::CONNECT);
    const auto now = std::chrono::steady_clock::now();
    if (i > 0)
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
    last = now;
    FakeConsumer::answer(step, Error(Error::QD_E_NO_CONN, "refused"));
  }
  const long expected[] = {1, 2, 4, 8, 16, 30, 30};
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], 2 * expected[i]) << "attempt " << i + 1;
  }
  std::string delays;
  for (const auto& line : LogCapture::lines()) {
    const auto at = line.find(". Will retry after ");
    if (at != std::string::npos)
      delays += line.substr(at + 19, line.find(' ', at + 19) - at - 19) + ",";
  }
  EXPECT_EQ(delays, "1,2,4,8,16,30,30,30,");
  EXPECT_TRUE(LogCapture::contains(
      "Connection recovery failed at CONNECT with error 10: refused. Will retry after 1 seconds."));
  EXPECT_TRUE(c.m_reports.empty()) << "nothing reaches the application until the end";
}

// A failed step's description can hold a server's own text of any size
// (the authentication server's error, a feed server's refusal), and the line
// of the failed recovery comes again at every retry: it shows the text as a
// bounded excerpt with control bytes escaped.
TEST(ConnectionRecoverer, AServersTextInAFailedStepIsLoggedBoundedAndEscaped) {
  LogCapture capture;
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r(std::chrono::milliseconds(2));
  const std::string hostile = "refused\nERROR forged line\n\x1b[2J" + std::string(3000, 'x');
  const struct {
    Command::Type step;
    const char* name;
    bool authenticated;  // what the consumer reports when the step is chosen
    bool connected;
  } cases[] = {
      {Command::AUTHENTICATE, "AUTHENTICATE", false, false},
      {Command::CONNECT, "CONNECT", true, false},
      {Command::LOGIN, "LOGIN", true, true},
  };
  c.m_authenticated = cases[0].authenticated;
  c.m_connected = cases[0].connected;
  r.recover_connection(&c, kId);
  for (size_t i = 0; i < std::size(cases); ++i) {
    FakeConsumer::Issued step;
    ASSERT_TRUE(c.next(step)) << cases[i].name;
    ASSERT_EQ(step.type, cases[i].step);
    // The retry after this failure chooses its step by the next row.
    if (i + 1 < std::size(cases)) {
      c.m_authenticated = cases[i + 1].authenticated;
      c.m_connected = cases[i + 1].connected;
    }
    LogCapture::clear();
    FakeConsumer::answer(step, Error(Error::QD_E_PROTOCOL, hostile));
    const std::string starts = std::string("Connection recovery failed at ") + cases[i].name +
                               " with error " + std::to_string(Error::QD_E_PROTOCOL) +
                               ": refused\\x0AERROR forged line\\x0A\\x1B[2Jxxx";
    const std::string ends = " more bytes not shown). Will retry after ";
    size_t shown = 0;
    for (const std::string& line : LogCapture::lines()) {
      EXPECT_EQ(qrvqd_test::raw_byte_at(line), std::string::npos) << line.substr(0, 200);
      EXPECT_LT(line.size(), 700u) << line.substr(0, 200);
      if (line.find("forged line") == std::string::npos) continue;
      ++shown;
      EXPECT_EQ(line.rfind(starts, 0), 0u) << line;
      EXPECT_NE(line.find(ends, starts.size()), std::string::npos) << line;
    }
    EXPECT_EQ(shown, 1u) << cases[i].name << "\n" << LogCapture::joined();
  }
}

TEST(ConnectionRecoverer, PartialSuccessListsEveryFailedSubscription) {
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  std::vector<FakeConsumer::Issued> subs;
  ASSERT_NO_FATAL_FAILURE(resubscribing(c, r, {"A|", "B|", "C|", "D|", "E|"}, subs));
  FakeConsumer::answer(subs[3], Error(Error::QD_E_ACCESS, "D refused"));
  FakeConsumer::answer(subs[0], Error::NoError);
  FakeConsumer::answer(subs[1], Error(Error::QD_E_TIMEOUT, "B timed out"));
  FakeConsumer::answer(subs[2], Error::NoError);
  EXPECT_TRUE(c.m_reports.empty());
  FakeConsumer::answer(subs[4], Error::NoError);
  ASSERT_TRUE(c.wait_reports(1));
  ASSERT_EQ(c.m_app_events.size(), 2u) << "failed subscriptions reach the application at once";
  EXPECT_EQ(c.m_app_events[0].error().description(), "D refused");
  EXPECT_EQ(c.m_reports[0].first,
            Error(Error::QD_E_PROTOCOL,
                  "Connection recovery was only partially successful. The following subscription "
                  "operations failed: (Error 13) D refused (Error 14) B timed out"));
}

// A feed server's refusal of a subscription taken up again holds its own
// texts of any size: the report of the partial recovery gives them whole,
// its log line shows them cut and escaped.
TEST(ConnectionRecoverer, APartialRecoverysLineShowsTheRefusalsBoundedAndEscaped) {
  LogCapture capture;
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  std::vector<FakeConsumer::Issued> subs;
  ASSERT_NO_FATAL_FAILURE(resubscribing(c, r, {"A|"}, subs));
  const FakeConsumer::Issued& sub = subs.front();
  const std::string hostile = "refused\nERROR forged line\n\x1b[2J" + std::string(3000, 'x');
  LogCapture::clear();
  FakeConsumer::answer(sub, Error(Error::QD_E_ACCESS, hostile));
  ASSERT_TRUE(c.wait_reports(1, 30000));
  const std::string partly =
      "Connection recovery was only partially successful. The following subscription "
      "operations failed: (Error 13) ";
  EXPECT_EQ(c.m_reports[0].first, Error(Error::QD_E_PROTOCOL, partly + hostile));
  ASSERT_TRUE(LogCapture::wait_for(partly));
  size_t shown = 0;
  for (const std::string& line : LogCapture::lines()) {
    EXPECT_EQ(qrvqd_test::raw_byte_at(line), std::string::npos) << line.substr(0, 200);
    EXPECT_LT(line.size(), 700u) << line.substr(0, 200);
    if (line.rfind(partly + "refused\\x0AERROR forged line\\x0A\\x1B[2Jxxx", 0) == 0) ++shown;
  }
  EXPECT_EQ(shown, 1u) << LogCapture::joined();
}

TEST(ConnectionRecoverer, ApplicationMayEndTheConsumerOnTheLastFailedResubscribe) {
  auto r = std::make_unique<ConnectionRecoverer>();
  FakeConsumer c;
  std::vector<FakeConsumer::Issued> subs;
  ASSERT_NO_FATAL_FAILURE(resubscribing(c, *r, {"A|", "B|"}, subs));
  FakeConsumer::answer(subs[0], Error::NoError);
  // The consumer's destructor takes the recoverer down with it.
  size_t reports_seen_by_handler = 99;
  c.m_app_hook = [&] {
    {
      std::lock_guard<std::mutex> g(c.m_lock);
      reports_seen_by_handler = c.m_reports.size();
    }
    r.reset();
  };
  FakeConsumer::answer(subs[1], Error(Error::QD_E_ACCESS, "B refused"));
  EXPECT_FALSE(r);
  EXPECT_EQ(reports_seen_by_handler, 1u)
      << "the outcome is handed over before the application's handler may end the consumer";
  std::lock_guard<std::mutex> g(c.m_lock);
  ASSERT_EQ(c.m_reports.size(), 1u);
  EXPECT_EQ(c.m_reports[0].first,
            Error(Error::QD_E_PROTOCOL,
                  "Connection recovery was only partially successful. The following subscription "
                  "operations failed: (Error 13) B refused"));
  ASSERT_EQ(c.m_app_events.size(), 1u);
  EXPECT_EQ(c.m_app_events[0].error().description(), "B refused");
}

TEST(ConnectionRecoverer, SecondLossDuringResubscribeStartsAgainAfterTheOutcome) {
  LogCapture capture;
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  FakeConsumer::Issued step;
  ASSERT_NO_FATAL_FAILURE(logging_in_again(c, r, {"A|"}, step));
  FakeConsumer::answer(step, Error::NoError);
  r.clear_connection_disruption();  // the consumer does so on a good log-in
  FakeConsumer::Issued sub;
  ASSERT_TRUE(c.next(sub));
  r.recover_connection(&c, kId);  // lost again meanwhile
  EXPECT_TRUE(LogCapture::contains(
      "Attempted recovery, but there is already an ongoing attempt for connection id "
      "01020304-0506-0708-090a-0b0c0d0e0f10"))
      << LogCapture::joined();
  EXPECT_EQ(c.pending(), 0u) << "the running recovery is left alone";
  FakeConsumer::answer(sub, Error::NoError);
  ASSERT_TRUE(c.wait_reports(1));
  EXPECT_TRUE(LogCapture::contains(
      "Connection 01020304-0506-0708-090a-0b0c0d0e0f10 disrupted during resubscribe, attempting "
      "recovery again"))
      << LogCapture::joined();
  ASSERT_TRUE(c.next(step));
  EXPECT_EQ(step.type, Command::LOGIN) << "the new recovery starts from the beginning";
}

TEST(ConnectionRecoverer, AllStepsSkippedEndsInsteadOfLooping) {
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  c.m_authenticated = true;
  c.m_connected = true;
  c.m_logged_in = true;
  r.recover_connection(&c, kId);
  ASSERT_TRUE(c.wait_reports(1));
  EXPECT_EQ(c.m_reports.size(), 1u);
  EXPECT_EQ(c.pending(), 0u);
}

TEST(ConnectionRecoverer, RetryOnItsOwnThreadCanFinishAndRestart) {
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r(std::chrono::milliseconds(1));
  c.m_authenticated = true;
  r.recover_connection(&c, kId);
  FakeConsumer::Issued step;
  ASSERT_TRUE(c.next(step));
  // By the retry the consumer is connected and logged in: the retry thread
  // runs the chain to its end by itself.
  c.m_connected = true;
  c.m_logged_in = true;
  FakeConsumer::answer(step, Error(Error::QD_E_NO_CONN, "refused"));
  ASSERT_TRUE(c.wait_reports(1));
  EXPECT_EQ(c.m_reports[0].first, Error::NoError);
}

TEST(ConnectionRecoverer, DestructionDuringABackOffWaitReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  {
    FakeConsumer c;  // outlives the recoverer and its retry thread
    ConnectionRecoverer r(std::chrono::seconds(60));
    c.m_authenticated = true;
    r.recover_connection(&c, kId);
    FakeConsumer::Issued step;
    ASSERT_TRUE(c.next(step));
    FakeConsumer::answer(step, Error(Error::QD_E_NO_CONN, "refused"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ConnectionRecoverer, TopicThatIsNotAStringIsLoggedAndKeptUnderEmpty) {
  LogCapture capture;
  FakeConsumer c;  // outlives the recoverer and its retry thread
  ConnectionRecoverer r;
  c.m_authenticated = true;
  c.m_connected = true;
  c.m_logged_in = true;
  r.update(completed(Command::SUBSCRIBE, {42}));
  EXPECT_TRUE(LogCapture::contains("Unable to parse topic: "));
  r.recover_connection(&c, kId);
  FakeConsumer::Issued step;
  ASSERT_TRUE(c.next(step));
  EXPECT_EQ(step.type, Command::SUBSCRIBE);
  EXPECT_EQ(boost::any_cast<int>(step.args[0]), 42);
}

}  // namespace
