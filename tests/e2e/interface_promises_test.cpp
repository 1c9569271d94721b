// What QDConsumer.h promises an application, held against the feed
// simulator: the field dictionary a first run lacks or cannot store, a
// session the server ends, a session the application ends, the errors each
// call documents, and the rules for data callbacks that throw.
//
// The field dictionary is process-wide and, once messages use it, kept for
// the life of the process, so each dictionary case runs in a fresh process
// of this executable (a gtest death test re-executes it), as an
// application's first start would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <MD/MD_Message.h>

#include "e2e_consumer.h"
#include "e2e_support.h"
#include "temp_dir.h"

namespace {

using namespace e2e;

const char* const TOPIC = "1|EQ|US|ABC|";
const char* const OTHER_TOPIC = "2|EQ|US|XYZ|";

std::string describe(const Error& error) {
  return std::to_string(static_cast<int>(error.code())) + " " + error.description();
}

// A consumer with every event recorded and TOPIC's data dispatched on a
// thread of the test's own.
struct Session {
  Events events;
  Streams market;
  QDConsumer consumer{0, 1};
  std::unique_ptr<Dispatcher> dispatcher;  // stops before the consumer goes

  // Registers, starts dispatching, authenticates and connects: "" or what
  // failed.
  std::string open(const testpeer::FeedSimulator& sim, const std::string& otp_dir) {
    consumer.event_cb(&Events::callback, &events);
    consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
    int fd = -1;
    Error e = consumer.register_callback(TOPIC, &Streams::callback, &market, fd);
    if (e != Error::NoError) return "register: " + describe(e);
    dispatcher.reset(new Dispatcher(consumer));
    e = authenticate(consumer, sim, otp_dir);
    if (e != Error::NoError) return "authenticate: " + describe(e);
    e = consumer.connect();
    if (e != Error::NoError) return "connect: " + describe(e);
    return std::string();
  }
};

// ---- the field dictionary, each case in a process of its own --------------

// Runs `scenario` in a fresh process; it returns what went wrong, or "".
#define EXPECT_IN_FRESH_PROCESS(scenario)                                   \
  do {                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                         \
    EXPECT_EXIT(                                                            \
        {                                                                   \
          const std::string why = scenario();                               \
          std::fprintf(stderr, "%s\n", why.empty() ? "done" : why.c_str()); \
          std::fflush(stderr);                                              \
          std::_Exit(why.empty() ? 0 : 1);                                  \
        },                                                                  \
        ::testing::ExitedWithCode(0), "done");                              \
  } while (0)

#define CHECK_OR_RETURN(condition, text) \
  if (!(condition)) return std::string(text) + "\nlog:\n" + LogLines::joined()

// Standard error of this process goes to a file while alive.
class StderrToFile {
 public:
  StderrToFile()
      : m_path((std::filesystem::temp_directory_path() /
                ("qrvqd_e2e_stderr_" + std::to_string(::getpid())))
                   .string()) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    ::unlink(m_path.c_str());
  }
  std::string text() const {
    std::ifstream in(m_path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_path;
  int m_saved = -1;
};

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A first run's directory, of its own, that holds no dictionary.
struct WorkspaceWithoutADictionary : Workspace {
  explicit WorkspaceWithoutADictionary(const testpeer::FeedSimulator& sim) : Workspace(sim) {
    ::unlink("etc/field_map.txt");
    ::unlink("field_map.txt");
  }
};

// A consumer's first run there, against a simulator of its own; open()
// authenticates and connects it ("" or what failed).
struct FirstRun {
  testpeer::FeedSimulator sim{{"--tick-ms", "10"}};
  WorkspaceWithoutADictionary dir{sim};
  Session session;
  std::string open() { return session.open(sim, dir.path() + "/otp"); }
};

// A first run in a directory without a dictionary, logging in without
// fetching one: the log-in succeeds, and the application is told. The data
// path's own fields, which the empty dictionary cannot take, add no report
// per message to standard error.
std::string log_in_without_a_dictionary() {
  ::unsetenv("CONFIG_PATH");
  StderrToFile err;
  LogLines log;
  FirstRun run;
  Session& session = run.session;
  const std::string opened = run.open();
  CHECK_OR_RETURN(opened.empty(), opened);
  const Error login = session.consumer.log_in(false);
  CHECK_OR_RETURN(ok(login), "log_in: " + describe(login));
  CHECK_OR_RETURN(session.events.wait_for(Event::REQUEST_FILE, 20), "no REQUEST_FILE event");
  const Event told = session.events.of(Event::REQUEST_FILE).front();
  CHECK_OR_RETURN(told.error().code() == Error::QD_E_NOT_FOUND, "code: " + describe(told.error()));
  const std::string& text = told.error().description();
  CHECK_OR_RETURN(text.find("field_map.txt") != std::string::npos &&
                      text.find("CONFIG_PATH") != std::string::npos,
                  "description: " + text);
  CHECK_OR_RETURN(told.get_value("Filename") == "field_map.txt", "Filename");
  CHECK_OR_RETURN(LogLines::wait_for(LogMessage::LOG_ERROR, "No field dictionary: ", 20),
                  "no ERROR record");
  CHECK_OR_RETURN(LogLines::has(LogMessage::LOG_ERROR, "CONFIG_PATH ("), "ERROR without the path");
  CHECK_OR_RETURN(ok(session.consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)),
                  "subscribe");
  CHECK_OR_RETURN(wait_until([&] { return session.market.count(TOPIC) >= 200; }, 30), "no data");
  const std::string reports = err.text();
  CHECK_OR_RETURN(occurrences(reports, "Attempting to ADD") == 0,
                  std::to_string(occurrences(reports, "Attempting to ADD")) +
                      " reports of fields the data path could not add");
  return std::string();
}

// A first run whose fetch of the dictionary at log-in is refused with the
// feed server's own texts (a line break, a forged log line, a terminal escape
// and 3,000 more bytes in its code and key): the application is told with
// the texts whole, and the lines of the failed fetch and of the missing
// dictionary show them cut and escaped.
std::string a_refused_dictionary_fetch_is_logged_bounded() {
  ::unsetenv("CONFIG_PATH");
  LogLines log;
  FirstRun run;
  Session& session = run.session;
  const std::string opened = run.open();
  CHECK_OR_RETURN(opened.empty(), opened);
  CHECK_OR_RETURN(run.sim.command("hostile_next configuration"), "simulator");
  CHECK_OR_RETURN(ok(session.consumer.log_in(true)), "log_in");
  CHECK_OR_RETURN(session.events.wait_for(Event::REQUEST_FILE, 20), "no REQUEST_FILE event");
  const std::string told = session.events.of(Event::REQUEST_FILE).front().error().description();
  const std::string forged = "\nERROR forged line\n\x1b[2J" + std::string(3000, 'x');
  const std::string whole =
      "Unable to request field_map.txt, NOT_NOW" + forged + ": refused by simulator" + forged;
  CHECK_OR_RETURN(told.rfind("No field dictionary: " + whole + "; ", 0) == 0, "told: " + told);
  const std::string shown = "Unable to request field_map.txt, NOT_NOW\\x0aERROR forged line";
  CHECK_OR_RETURN(
      LogLines::wait_for(LogMessage::LOG_ERROR, " requesting field_map.txt: " + shown, 20),
      "no line of the failed fetch");
  CHECK_OR_RETURN(LogLines::has(LogMessage::LOG_ERROR, "No field dictionary: " + shown),
                  "no line of the missing dictionary");
  CHECK_OR_RETURN(!LogLines::contains("\x1b") && !LogLines::contains("\nERROR forged") &&
                      !LogLines::contains(std::string(1000, 'x')),
                  "the server's texts reached the log raw or whole");
  return std::string();
}

// A first run where etc/ cannot hold the fetched dictionary (a plain file
// named etc): the dictionary fetched at log-in is used all the same, and
// the failed store is the ERROR line alone.
std::string fetched_dictionary_used_where_it_cannot_be_stored() {
  ::unsetenv("CONFIG_PATH");
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  CHECK_OR_RETURN(std::system("rm -rf etc field_map.txt") == 0, "rm");
  std::ofstream("etc") << "not a directory\n";
  Session session;
  const std::string opened = session.open(sim, dir.path() + "/otp");
  CHECK_OR_RETURN(opened.empty(), opened);
  CHECK_OR_RETURN(ok(session.consumer.log_in(true)), "log_in");
  CHECK_OR_RETURN(ok(session.consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)),
                  "subscribe");
  CHECK_OR_RETURN(wait_until([&] { return session.market.count(TOPIC) >= 5; }, 30), "no data");
  for (int64_t seq : session.market.seqs(TOPIC))
    CHECK_OR_RETURN(seq > 0, "a message arrived without its sequence number field");
  CHECK_OR_RETURN(LogLines::wait_for(LogMessage::LOG_ERROR, "Unable to open etc/field_map.txt", 20),
                  "failed store not logged");
  // The store ran in the handler of the fetch's event: once a STOP asked
  // after it has been delivered, that handler has returned, and once a
  // second one has, every event it raised has been delivered too.
  for (size_t round = 1; round <= 2; ++round) {
    session.consumer.stop_async();
    CHECK_OR_RETURN(wait_until([&] { return session.events.count(Event::STOP) >= round; }, 20),
                    "no STOP event");
  }
  CHECK_OR_RETURN(session.events.count(Event::REQUEST_FILE) == 0,
                  "failed store raised an event: " +
                      describe(session.events.of(Event::REQUEST_FILE).front().error()));
  CHECK_OR_RETURN(!LogLines::has(LogMessage::LOG_ERROR, "No field dictionary"),
                  "reported missing although fetched");
  return std::string();
}

// In one process, from a directory whose etc/ holds no dictionary: a first
// consumer logs in without fetching the dictionary (and is told it has
// none), then goes; a second logs in fetching it, as the first was advised,
// and takes data.
// Asking whether a dictionary exists decided nothing, so the fetched one
// serves every message and nothing says it came too late. Only when the
// first consumer's messages were built with the empty dictionary is the
// fetched one refused, and then the application hears why.
std::string a_second_consumer_fetches_the_dictionary(bool first_takes_data) {
  ::unsetenv("CONFIG_PATH");
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  CHECK_OR_RETURN(std::system("rm -rf etc field_map.txt && mkdir etc") == 0, "rm");
  const char* const too_late = "came after messages were built";
  {
    Session first;
    const std::string opened = first.open(sim, dir.path() + "/otp");
    CHECK_OR_RETURN(opened.empty(), "first: " + opened);
    CHECK_OR_RETURN(ok(first.consumer.log_in(false)), "first log_in");
    CHECK_OR_RETURN(first.events.wait_for(Event::REQUEST_FILE, 20), "first not told");
    CHECK_OR_RETURN(
        first.events.of(Event::REQUEST_FILE).front().error().code() == Error::QD_E_NOT_FOUND,
        "first told: " + describe(first.events.of(Event::REQUEST_FILE).front().error()));
    if (first_takes_data) {
      CHECK_OR_RETURN(
          ok(first.consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)),
          "first subscribe");
      CHECK_OR_RETURN(wait_until([&] { return first.market.count(TOPIC) >= 1; }, 30),
                      "first: no data");
    }
    CHECK_OR_RETURN(ok(first.consumer.disconnect()), "first disconnect");
  }
  Session second;
  const std::string opened = second.open(sim, dir.path() + "/otp");
  CHECK_OR_RETURN(opened.empty(), "second: " + opened);
  CHECK_OR_RETURN(ok(second.consumer.log_in(true)), "second log_in");
  if (first_takes_data) {
    CHECK_OR_RETURN(second.events.wait_for(Event::REQUEST_FILE, 20), "refusal not told");
    const Error told = second.events.of(Event::REQUEST_FILE).front().error();
    CHECK_OR_RETURN(told.code() == Error::QD_E_NOT_FOUND &&
                        told.description().find(too_late) != std::string::npos,
                    "refusal told as: " + describe(told));
    CHECK_OR_RETURN(LogLines::has(LogMessage::LOG_ERROR, too_late), "refusal not logged");
    return std::string();
  }
  CHECK_OR_RETURN(ok(second.consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)),
                  "second subscribe");
  CHECK_OR_RETURN(wait_until([&] { return second.market.count(TOPIC) >= 20; }, 30),
                  "second: no data");
  const std::vector<int64_t> seqs = second.market.seqs(TOPIC);
  const auto without = std::count(seqs.begin(), seqs.end(), int64_t(-1));
  CHECK_OR_RETURN(without == 0, std::to_string(without) + " of " + std::to_string(seqs.size()) +
                                    " messages arrived without their fields");
  // The store under etc/ follows the use of the fetched copy, so by then
  // any refusal would have been logged and raised.
  CHECK_OR_RETURN(LogLines::wait_for(LogMessage::LOG_INFO, "Updated etc/field_map.txt", 20),
                  "fetched dictionary not stored");
  CHECK_OR_RETURN(!LogLines::contains(too_late), "a refusal was logged");
  CHECK_OR_RETURN(
      second.events.count(Event::REQUEST_FILE) == 0,
      "REQUEST_FILE event: " + describe(second.events.of(Event::REQUEST_FILE).front().error()));
  return std::string();
}

// Messages were built while no dictionary existed, and only afterwards is
// one put on the path (by hand, or stored by an earlier fetch): this process
// keeps the empty one. A log-in, fetching or not, is told so; it is not told
// that no dictionary can be found along the path, nor advised to fetch one.
std::string a_log_in_after_messages_without_a_dictionary(bool request_files) {
  ::unsetenv("CONFIG_PATH");
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  CHECK_OR_RETURN(std::system("rm -f field_map.txt && mv etc/field_map.txt aside.txt") == 0, "mv");
  // The application builds a message of its own before any dictionary exists.
  CHECK_OR_RETURN(MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT) != nullptr, "message");
  CHECK_OR_RETURN(std::rename("aside.txt", "etc/field_map.txt") == 0, "rename");
  Session session;
  const std::string opened = session.open(sim, dir.path() + "/otp");
  CHECK_OR_RETURN(opened.empty(), opened);
  CHECK_OR_RETURN(ok(session.consumer.log_in(request_files)), "log_in");
  CHECK_OR_RETURN(session.events.wait_for(Event::REQUEST_FILE, 20), "not told");
  const Error told = session.events.of(Event::REQUEST_FILE).front().error();
  const std::string& text = told.description();
  CHECK_OR_RETURN(told.code() == Error::QD_E_NOT_FOUND, "told: " + describe(told));
  CHECK_OR_RETURN(text.find("came after messages were built") != std::string::npos,
                  "not told why: " + text);
  CHECK_OR_RETURN(text.find("not found or not readable") == std::string::npos,
                  "told etc/field_map.txt is missing although it is there: " + text);
  CHECK_OR_RETURN(text.find("Log in with request_files") == std::string::npos,
                  "advised to fetch what this process can no longer use: " + text);
  return std::string();
}

// The dictionary file on the path cannot be parsed. Data still flows, with
// messages that carry no fields, and each log-in, also one after the first
// (which meets the failed load no more), is told the load's failure: not
// that no file is there, nor that it came after messages were built.
std::string log_ins_with_an_unreadable_dictionary() {
  ::unsetenv("CONFIG_PATH");
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  CHECK_OR_RETURN(std::system("rm -f field_map.txt etc/field_map.txt") == 0, "rm");
  std::ofstream("etc/FieldDefinition.xml") << "<R><FieldDefinition><Entry>";
  for (const char* which : {"first", "second"}) {
    const std::string who = which;
    Session session;
    const std::string opened = session.open(sim, dir.path() + "/otp");
    CHECK_OR_RETURN(opened.empty(), who + ": " + opened);
    CHECK_OR_RETURN(ok(session.consumer.log_in(false)), who + ": log_in");
    CHECK_OR_RETURN(session.events.wait_for(Event::REQUEST_FILE, 20), who + ": not told");
    const Error told = session.events.of(Event::REQUEST_FILE).front().error();
    const std::string& text = told.description();
    CHECK_OR_RETURN(told.code() == Error::QD_E_NOT_FOUND, who + " told: " + describe(told));
    CHECK_OR_RETURN(
        text.find("Failed to load field def file: ./etc/FieldDefinition.xml") != std::string::npos,
        who + " not told why: " + text);
    CHECK_OR_RETURN(text.find("came after messages were built") == std::string::npos &&
                        text.find("not found or not readable") == std::string::npos,
                    who + " told otherwise: " + text);
    CHECK_OR_RETURN(
        ok(session.consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)),
        who + ": subscribe");
    CHECK_OR_RETURN(wait_until([&] { return session.market.count(TOPIC) >= 5; }, 30),
                    who + ": no data");
    CHECK_OR_RETURN(ok(session.consumer.disconnect()), who + ": disconnect");
  }
  return std::string();
}

TEST(FieldDictionary, ALogInWithoutOneTellsTheApplication) {
  EXPECT_IN_FRESH_PROCESS(log_in_without_a_dictionary);
}

TEST(FieldDictionary, ARefusedFetchIsToldWholeAndLoggedBoundedAndEscaped) {
  EXPECT_IN_FRESH_PROCESS(a_refused_dictionary_fetch_is_logged_bounded);
}

TEST(FieldDictionary, TheFetchedOneIsUsedWhereEtcCannotHoldIt) {
  EXPECT_IN_FRESH_PROCESS(fetched_dictionary_used_where_it_cannot_be_stored);
}

TEST(FieldDictionary, ASecondConsumerUsesTheOneItFetchesAfterAFirstWasToldOfNone) {
  EXPECT_IN_FRESH_PROCESS([] { return a_second_consumer_fetches_the_dictionary(false); });
}

TEST(FieldDictionary, AFetchIsToldTooLateOnlyAfterMessagesWereBuiltWithoutOne) {
  EXPECT_IN_FRESH_PROCESS([] { return a_second_consumer_fetches_the_dictionary(true); });
}

TEST(FieldDictionary, ALogInAfterMessagesWithoutOneIsToldItCameTooLateNotThatItIsMissing) {
  for (const bool request_files : {false, true}) {
    SCOPED_TRACE(request_files ? "log_in(true)" : "log_in(false)");
    EXPECT_IN_FRESH_PROCESS(
        [request_files] { return a_log_in_after_messages_without_a_dictionary(request_files); });
  }
}

TEST(FieldDictionary, LogInsWithAnUnreadableOneAreToldTheLoadFailed) {
  EXPECT_IN_FRESH_PROCESS(log_ins_with_an_unreadable_dictionary);
}

// ---- a session the server ends ---------------------------------------------

// The header's account: no event of its own, CONNECTION_CHANGED down and up,
// CONNECTION_RECOVERY, and the reason as an ERROR record.
TEST(ServerEndedSession, RaisesNoEventOfItsOwnAndLogsItsReasonAsAnError) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  Session session;
  ASSERT_EQ("", session.open(sim, dir.path() + "/otp"));
  ASSERT_TRUE(ok(session.consumer.log_in(false)));
  ASSERT_TRUE(ok(session.consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  const size_t before_events = session.events.all().size();

  ASSERT_TRUE(sim.command("force_disconnect maintenance"));
  ASSERT_TRUE(session.events.wait_for(Event::CONNECTION_RECOVERY, 30)) << LogLines::joined();
  EXPECT_TRUE(ok(session.events.of(Event::CONNECTION_RECOVERY).front().error()));
  EXPECT_TRUE(LogLines::has(LogMessage::LOG_ERROR, "Server closed connection (id: "))
      << LogLines::joined();
  EXPECT_TRUE(LogLines::has(LogMessage::LOG_ERROR, "), reason: maintenance")) << LogLines::joined();
  // The recovery's report and the change of connection reach the
  // application from different threads, in either order.
  const auto up_again = [&] {
    const std::vector<Event> now = session.events.all();
    for (size_t i = now.size(); i-- > before_events;)
      if (now[i].type() == Event::CONNECTION_CHANGED) return now[i].get_value("Connected") == "1";
    return false;
  };
  EXPECT_TRUE(wait_until(up_again, 30)) << LogLines::joined();

  const std::vector<Event> all = session.events.all();
  const std::vector<Event> after(all.begin() + static_cast<long>(before_events), all.end());
  std::vector<std::string> connected;
  for (const Event& e : after) {
    // The close drops the subscription; the servers' confirmation of that,
    // when it comes after the close, is an answer no request waits for.
    if (e.type() == Event::UNSUBSCRIBE) {
      EXPECT_EQ(Error::QD_E_UNEXPECTED_UNSUBSCRIBE, e.error().code()) << describe(e.error());
      EXPECT_EQ(TOPIC, e.get_value("Topic"));
      continue;
    }
    EXPECT_TRUE(e.type() == Event::CONNECTION_CHANGED || e.type() == Event::CONNECTION_RECOVERY)
        << "unexpected event type " << e.type() << ": " << describe(e.error());
    EXPECT_NE(Error::QD_E_NO_CONN, e.error().code()) << describe(e.error());
    EXPECT_EQ(std::string::npos, e.error().description().find("maintenance"));
    if (e.type() == Event::CONNECTION_CHANGED) connected.push_back(e.get_value("Connected"));
  }
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ("0", connected.front());
  EXPECT_EQ("1", connected.back());
  // And the data flows again.
  const size_t seen = session.market.count(TOPIC);
  EXPECT_TRUE(wait_until([&] { return session.market.count(TOPIC) >= seen + 3; }, 30));
}

// ---- a session the application ends ----------------------------------------

size_t published_after(Streams& streams, const std::string& topic, int64_t seq) {
  const std::vector<int64_t> seqs = streams.seqs(topic);
  return static_cast<size_t>(
      std::count_if(seqs.begin(), seqs.end(), [&](int64_t s) { return s > seq; }));
}

// The simulator's count of SUBSCRIBE_RESPONSEs it keeps back.
int held_responses(testpeer::FeedSimulator& sim) {
  rapidjson::Document stats;
  const std::string line = sim.output_of("stats");
  if (stats.Parse(line.c_str()).HasParseError() || !stats.IsObject() || !stats.HasMember("held"))
    return -1;
  return stats["held"].GetInt();
}

// How the application ends the session that holds the topic.
struct SessionEnd {
  enum Kind { WHILE_CONNECTED, WHILE_A_RECOVERY_RESUBSCRIBES, WHILE_A_RECOVERY_WAITS };
  const char* name;
  Kind kind;
};

std::ostream& operator<<(std::ostream& os, const SessionEnd& end) { return os << end.name; }

class ApplicationEndedSession : public ::testing::TestWithParam<SessionEnd> {};

// disconnect drops every subscription and leaves the consumer as before
// authenticate: the next session holds only what it subscribes itself, also
// after its connection was lost and rebuilt, and also when the session
// ended while a recovery of its own was under way.
TEST_P(ApplicationEndedSession, ItsTopicsStayDroppedWhenTheNextSessionIsRecovered) {
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "20"});
  Workspace dir(sim);
  Events events;
  Streams market;
  QDConsumer consumer(0, 1);
  consumer.event_cb(&Events::callback, &events);
  consumer.timeout_sec(20);
  // Only the server's ending of a session may cost a connection here, not a
  // heartbeat answered late on a loaded machine.
  consumer.heartbeat_interval_sec(60);
  consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
  for (const char* topic : {TOPIC, OTHER_TOPIC}) {
    int fd = -1;
    ASSERT_TRUE(ok(consumer.register_callback(topic, &Streams::callback, &market, fd)));
  }
  Dispatcher dispatcher(consumer);
  const std::string otp = dir.path() + "/otp";

  ASSERT_TRUE(ok(authenticate(consumer, sim, otp))) << LogLines::joined();
  ASSERT_TRUE(ok(consumer.connect())) << LogLines::joined();
  ASSERT_TRUE(ok(consumer.log_in(false))) << LogLines::joined();
  ASSERT_TRUE(ok(consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)))
      << LogLines::joined();
  ASSERT_TRUE(wait_until([&] { return market.count(TOPIC) >= 3; }, 30)) << LogLines::joined();
  switch (GetParam().kind) {
    case SessionEnd::WHILE_CONNECTED:
      ASSERT_TRUE(ok(consumer.disconnect()));
      break;
    case SessionEnd::WHILE_A_RECOVERY_RESUBSCRIBES:
      // The recovery has logged in again; the topic's subscription, sent
      // again, waits for its answer.
      ASSERT_TRUE(sim.command("hold_subscribe_responses on"));
      ASSERT_TRUE(sim.command("force_disconnect maintenance"));
      ASSERT_TRUE(wait_until([&] { return held_responses(sim) >= 1; }, 30)) << LogLines::joined();
      ASSERT_TRUE(ok(consumer.disconnect()));
      // Kept back for the closed connection, they reach nobody.
      ASSERT_TRUE(sim.command("hold_subscribe_responses off"));
      break;
    case SessionEnd::WHILE_A_RECOVERY_WAITS:
      ASSERT_TRUE(sim.command("refuse_logins on"));
      ASSERT_TRUE(sim.command("force_disconnect maintenance"));
      ASSERT_TRUE(LogLines::wait_for("Connection recovery failed at AUTHENTICATE", 30))
          << LogLines::joined();
      ASSERT_TRUE(sim.command("refuse_logins off"));
      EXPECT_EQ(Error(Error::QD_E_INVAL, "Already disconnected"), consumer.disconnect());
      break;
  }
  // Updates of the topic published from here on were not asked for (those
  // before may still be on their way to the callback).
  const int64_t dropped_at = published_so_far(sim)[TOPIC];
  ASSERT_GT(dropped_at, 0);
  EXPECT_FALSE(consumer.is_subscribed(TOPIC));

  // The next session, without the topic.
  ASSERT_TRUE(ok(authenticate(consumer, sim, otp, false))) << LogLines::joined();
  ASSERT_TRUE(ok(consumer.connect())) << LogLines::joined();
  ASSERT_TRUE(ok(consumer.log_in(false))) << LogLines::joined();
  ASSERT_TRUE(ok(consumer.subscribe(OTHER_TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)))
      << LogLines::joined();
  const size_t other_before = market.count(OTHER_TOPIC);
  ASSERT_TRUE(wait_until([&] { return market.count(OTHER_TOPIC) > other_before; }, 30));
  ASSERT_EQ(0u, events.count(Event::CONNECTION_RECOVERY)) << "a recovery called off reported";

  ASSERT_TRUE(sim.command("force_disconnect maintenance"));
  ASSERT_TRUE(events.wait_for(Event::CONNECTION_RECOVERY, 30)) << LogLines::joined();
  // No replayed subscription failed.
  EXPECT_TRUE(ok(events.of(Event::CONNECTION_RECOVERY).front().error()));
  // The rebuilt connection carries the other topic's updates: once ten
  // published after the recovery have arrived, the dropped topic's would
  // have too, had it been subscribed again.
  const int64_t recovered_at = published_so_far(sim)[OTHER_TOPIC];
  ASSERT_TRUE(
      wait_until([&] { return published_after(market, OTHER_TOPIC, recovered_at) >= 10; }, 30))
      << LogLines::joined();
  EXPECT_EQ(0u, published_after(market, TOPIC, dropped_at));
  EXPECT_FALSE(consumer.is_subscribed(TOPIC));
  EXPECT_TRUE(consumer.is_subscribed(OTHER_TOPIC));

  // The application's own subscribe of the topic is its first again.
  ASSERT_TRUE(ok(consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  EXPECT_TRUE(wait_until([&] { return published_after(market, TOPIC, dropped_at) >= 3; }, 30));
}

const SessionEnd SESSION_ENDS[] = {
    {"WhileConnected", SessionEnd::WHILE_CONNECTED},
    {"WhileARecoveryResubscribes", SessionEnd::WHILE_A_RECOVERY_RESUBSCRIBES},
    {"WhileARecoveryWaits", SessionEnd::WHILE_A_RECOVERY_WAITS},
};

INSTANTIATE_TEST_SUITE_P(E2E, ApplicationEndedSession, ::testing::ValuesIn(SESSION_ENDS),
                         [](const ::testing::TestParamInfo<SessionEnd>& info) {
                           return std::string(info.param.name);
                         });

// ---- documented errors -----------------------------------------------------

// Each error sentence of the header about subscribe and disconnect, as the
// calls return it.
TEST(DocumentedErrors, SubscribeAndDisconnectReturnWhatTheHeaderSays) {
  testpeer::FeedSimulator sim;
  Workspace dir(sim);
  Events events;  // outlives the consumer that reports to it
  QDConsumer consumer(0, 1);
  consumer.timeout_sec(20);
  consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Already disconnected"), consumer.disconnect());
  ASSERT_TRUE(ok(authenticate(consumer, sim, dir.path() + "/otp")));
  // Authenticated only: still nothing to disconnect.
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Already disconnected"), consumer.disconnect());
  EXPECT_TRUE(consumer.authenticated());
  ASSERT_TRUE(ok(consumer.connect()));
  ASSERT_TRUE(ok(consumer.log_in(false)));
  ASSERT_TRUE(ok(consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));

  struct Case {
    const char* name;
    const char* topic;
    Error expected;
  };
  const std::string held = TOPIC;
  const Case cases[] = {
      {"the same topic again", TOPIC,
       Error(Error::QD_E_INVAL, "Unable to have overlapping subscriptions, unsubscribe from " +
                                    held + " before subscribing to " + held)},
      {"the same topic in lower case", "1|eq|us|abc",
       Error(Error::QD_E_INVAL, "Unable to have overlapping subscriptions, unsubscribe from " +
                                    held + " before subscribing to " + held)},
      {"a prefix of it", "1|EQ|US|",
       Error(Error::QD_E_INVAL, "Unable to have overlapping subscriptions, unsubscribe from " +
                                    held + " before subscribing to 1|EQ|US|")},
      {"an extension of it", "1|EQ|US|ABC|X|",
       Error(Error::QD_E_INVAL, "Unable to have overlapping subscriptions, unsubscribe from " +
                                    held + " before subscribing to 1|EQ|US|ABC|X|")},
  };
  for (const Case& c : cases) {
    const Error got = consumer.subscribe(c.topic, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
    EXPECT_EQ(c.expected, got) << c.name << ": " << describe(got);
  }

  // Two subscribes of one topic sent before the server granted the first:
  // the later one finds the first's grant and fails with QD_E_EXISTS.
  consumer.event_cb(&Events::callback, &events);
  ASSERT_TRUE(sim.command("delay_ms 300"));
  consumer.subscribe_async(OTHER_TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
  consumer.subscribe_async(OTHER_TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE);
  ASSERT_TRUE(wait_until([&] { return events.of(Event::SUBSCRIBE).size() >= 2; }, 30));
  ASSERT_TRUE(sim.command("delay_ms 0"));
  std::vector<Error> outcomes;
  for (const Event& e : events.of(Event::SUBSCRIBE)) outcomes.push_back(e.error());
  EXPECT_EQ(1, std::count(outcomes.begin(), outcomes.end(), Error::NoError));
  EXPECT_EQ(
      1, std::count(outcomes.begin(), outcomes.end(),
                    Error(Error::QD_E_EXISTS, std::string("Pending or active subscription for ") +
                                                  OTHER_TOPIC + " already exists")))
      << describe(outcomes.front()) << " / " << describe(outcomes.back());
  EXPECT_TRUE(consumer.is_subscribed(OTHER_TOPIC));

  EXPECT_TRUE(ok(consumer.disconnect()));
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Already disconnected"), consumer.disconnect());
}

// An authentication endpoint that accepts the connection and never answers:
// QD_E_NO_CONN after the 10 s limit of the awaited answer, not a time-out of
// the command (whose wait is longer here).
TEST(DocumentedErrors, ASilentAuthenticationPeerIsNoConnectionAfterTenSeconds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 4));  // the kernel accepts; nobody reads
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const qrvqd_test::TempDir otp("qrvqd_e2e_silent");
  const std::string tmpl = otp.path().string();
  {
    QDConsumer consumer(0, 1);
    consumer.timeout_sec(40);
    const auto start = std::chrono::steady_clock::now();
    const Error got =
        consumer.authenticate(host, "user", "key", std::string(128, 'a'), "1", tmpl, true);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(Error::QD_E_NO_CONN, got.code()) << describe(got);
    EXPECT_EQ("Unable to read from socket: Operation canceled", got.description());
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_FALSE(consumer.authenticated());
  }
  ::close(listener);
}

// ---- data callbacks that throw ---------------------------------------------

// The exception leaves dispatch on the application's thread; nothing that
// was due after it is lost, and the consumer goes on.
TEST(DataCallbacks, AnExceptionLeavesDispatchAndLosesNothingBehindIt) {
  struct Thrower {
    static void callback(const std::string& topic, MD::MD_Message& message, void* closure) {
      auto* self = static_cast<Thrower*>(closure);
      int64_t seq = -1;
      message.getInt64(MD::FIELDS::QRV_SEQ_NUM, seq);
      self->seqs.push_back(seq);
      if (self->seqs.size() == 1) throw std::runtime_error("from the callback of " + topic);
    }
    std::vector<int64_t> seqs;
  } thrower;
  testpeer::FeedSimulator sim({"--tick-ms", "5"});
  Workspace dir(sim);
  QDConsumer consumer(0, 1);
  consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
  int fd = -1;
  ASSERT_TRUE(ok(consumer.register_callback(TOPIC, &Thrower::callback, &thrower, fd)));
  ASSERT_TRUE(ok(authenticate(consumer, sim, dir.path() + "/otp")));
  ASSERT_TRUE(ok(consumer.connect()));
  ASSERT_TRUE(ok(consumer.log_in(false)));
  ASSERT_TRUE(ok(consumer.subscribe(TOPIC, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
  // Let several messages queue up, so the first dispatch takes a batch.
  pollfd ready{fd, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&ready, 1, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  bool thrown = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!thrown && std::chrono::steady_clock::now() < deadline) {
    try {
      consumer.dispatch(100);
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_EQ(std::string("from the callback of ") + TOPIC, e.what());
    }
  }
  ASSERT_TRUE(thrown);
  ASSERT_EQ(1u, thrower.seqs.size());
  // Dispatch goes on, starting with the message right behind the one that
  // threw.
  while (thrower.seqs.size() < 10 && std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(ok(consumer.dispatch(100)));
  ASSERT_GE(thrower.seqs.size(), 10u);
  for (size_t i = 1; i < thrower.seqs.size(); ++i)
    EXPECT_EQ(thrower.seqs[i - 1] + 1, thrower.seqs[i]) << "at " << i;
}

}  // namespace
