// Debug categories and subject filters, the "LOGGER." commands, the LOGGER_*
// environment variables and rate-limited statements.
#include "log_fixture.h"

#include "log/vorn_LoggerInternal.h"

#include <algorithm>
#include <thread>

using logtest::LoggerTest;
using vorn::Logger;
using vorn::logger_detail::change_debug;
using vorn::logger_detail::run_command;

namespace {

// Collects the message text of each captured record in arrival order; the tests compare whole
// vectors, so both the count and the order of records matter.
std::vector<std::string> captured_texts() {
  std::vector<std::string> r;
  for (const auto& m : logtest::records()) r.push_back(m.m_msg);
  return r;
}

// Called after any call that logs lines of its own (set_debug writes "Debug set ..." lines), so
// those lines stay out of the comparison that follows.
void clear_captured() { logtest::clear_records(); }

// Counts how often a statement's text was built; a test sets it to 0, streams evaluated() into a
// statement, and a count still at 0 shows the text was never evaluated.
int g_evals = 0;
int evaluated() { return ++g_evals; }

class ControlTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    // Every record now reaches capture_sink, so the checks below read exactly what the logger
    // wrote, in order, through logtest::records().
    Logger::set_log_sink(&logtest::capture_sink);
    // Limited statements count over the life of the process; every test
    // starts from unused counts, whatever ran before it.
    vorn::logger_detail::reset_statement_counts();
  }
};

}  // namespace

// With no category set, neither statement builds its text; with TRACE set and no filter, only the
// plain statement is written, so a subject statement needs a filter; once "postoffice" is set, it
// is matched as POSTOFFICE.
TEST_F(ControlTest, DebugStatementsFollowCategoriesAndFilters) {
  g_evals = 0;
  VORN_DEBUG(vorn::DEB_TRACE, "plain" << evaluated());
  VORN_DEBUG_SUBJ(vorn::DEB_TRACE, "POSTOFFICE", "subj" << evaluated());
  EXPECT_EQ(g_evals, 0) << "disabled categories do not build their text";

  Logger::set_debug(vorn::DEB_TRACE);
  clear_captured();
  VORN_DEBUG(vorn::DEB_TRACE, "plain");
  VORN_DEBUG_SUBJ(vorn::DEB_TRACE, "POSTOFFICE", "subj");
  VORN_DEBUG(vorn::DEB_INPUT, "other category");
  // The text carries the "cat:TRACE " prefix that to_string produces for the category.
  EXPECT_EQ(captured_texts(), std::vector<std::string>{"cat:TRACE plain"});

  Logger::set_debug(vorn::DEB_TRACE, "postoffice");
  clear_captured();
  VORN_DEBUG(vorn::DEB_TRACE, "plain");
  VORN_DEBUG_SUBJ(vorn::DEB_TRACE, "POSTOFFICE", "subj");
  VORN_DEBUG_SUBJ(vorn::DEB_TRACE, "OTHER", "not me");
  EXPECT_EQ(captured_texts(),
            (std::vector<std::string>{"cat:TRACE plain", "cat:TRACE flt:POSTOFFICE subj"}));
  for (const auto& m : logtest::records()) EXPECT_EQ(m.m_level, vorn::VORN_LOG_DEBUG);

  // Even with TRACE on, the INFO level rejects DEBUG before the text is built, as g_evals staying
  // 0 shows.
  Logger::log_level(vorn::VORN_LOG_INFO);
  clear_captured();
  VORN_DEBUG(vorn::DEB_TRACE, "plain" << evaluated());
  EXPECT_TRUE(captured_texts().empty()) << "the level must admit DEBUG";
  EXPECT_EQ(g_evals, 0);
}

TEST_F(ControlTest, FilterPatternsMatchSubjects) {
  // The filter must match the whole subject, regardless of case: "A" fails because "a." needs a
  // second character, and "B.C" fails because "b" must cover the entire subject.
  Logger::set_debug(vorn::DEB_APP, "a.*|b");
  struct Case {
    const char* subject;
    int match;
  } cases[] = {{"A.X", 1}, {"a.x", 1}, {"B", 1}, {"A", 0}, {"B.C", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(Logger::is_debug(vorn::DEB_APP, c.subject) != 0, c.match != 0) << c.subject;
  // TRACE is not set, so a subject the filter would accept still fails.
  EXPECT_EQ(Logger::is_debug(vorn::DEB_TRACE, "A.X"), 0);
}

TEST_F(ControlTest, SetDebugLogsOneLinePerCategory) {
  // A mask of two categories logs one line per category, INIT before OPEN; with a filter,
  // set_debug writes a single line with the filter in upper case.
  Logger::set_debug(static_cast<vorn::DebugCategory>(vorn::DEB_INIT | vorn::DEB_OPEN));
  EXPECT_EQ(captured_texts(), (std::vector<std::string>{"Debug set for category: INIT",
                                                        "Debug set for category: OPEN"}));
  clear_captured();
  Logger::set_debug(vorn::DEB_MAIN, "x.y");
  EXPECT_EQ(captured_texts(), std::vector<std::string>{"Debug set for cat: MAIN filt: X.Y"});
}

// to_string joins a "cat:" part and a "flt:" part, each with a trailing space, and leaves out
// whichever is empty; DB_ALL prints as DB_LOOKUP.
TEST_F(ControlTest, ToStringAndCategoryNames) {
  EXPECT_EQ(Logger::to_string(vorn::DEB_TRACE, ""), "cat:TRACE ");
  EXPECT_EQ(Logger::to_string(vorn::DEB_NONE, "S"), "flt:S ");
  EXPECT_EQ(Logger::to_string(vorn::DEB_DB_ALL, "S"), "cat:DB_LOOKUP flt:S ");
  EXPECT_EQ(Logger::to_string(vorn::DEB_NONE, ""), "");
  EXPECT_EQ(Logger::category_to_enum("TRACE"), vorn::DEB_TRACE);
  EXPECT_EQ(Logger::category_to_enum("DB_ALL"), vorn::DEB_DB_ALL);
  EXPECT_EQ(Logger::category_to_enum("ALL"), vorn::DEB_ALL);
  // Only the lines from the two rejected names below should remain: matching is case-sensitive,
  // and NONE is refused like an unknown name.
  clear_captured();
  EXPECT_EQ(Logger::category_to_enum("trace"), vorn::DEB_NONE);
  EXPECT_EQ(Logger::category_to_enum("NONE"), vorn::DEB_NONE);
  EXPECT_EQ(captured_texts(), (std::vector<std::string>{"Invalid debug category: trace",
                                                        "Invalid debug category: NONE"}));
}

TEST_F(ControlTest, CommandReplies) {
  struct Case {
    const char* subj;
    const char* body;
    const char* reply;
  };
  // The cases share logger state and run in order: the LIMIT "5" reply quotes 40000000 as the old
  // value only because the three invalid limits before it changed nothing.
  const Case cases[] = {
      {"LOGGER.DEBUG", "trace  abc def", "Debug set for DEB_TRACE filter: ABC DEF"},
      {"LOGGER.DEBUG", "", "Debug set for non-category debug information"},
      {"LOGGER.DEBUG", "DEBUG TRACE", "Debug set for DEB_TRACE"},
      {"LOGGER.DEBUG", "debug", "Invalid debug category: DEB_DEBUG"},
      {"LOGGER.DEBUG", "nosuch", "Invalid debug category: DEB_NOSUCH"},
      {"LOGGER.DEBUG_ALL", "", "Debug set for DEB_ALL"},
      {"LOGGER.CLEAR", "", "Debug's cleared"},
      {"LOGGER.LIMIT", "0", "ERROR: Invalid logger limit: 0"},
      {"LOGGER.LIMIT", "junk", "ERROR: Invalid logger limit: 0"},
      {"LOGGER.LIMIT", "-1", "ERROR: Invalid logger limit: 0"},
      {"LOGGER.LIMIT", "5", "Changed limit from 40000000 to 5000000"},
      {"LOGGER.SEVERITY", "raw", "ERROR: Invalid severity: RAW"},
      {"LOGGER.SEVERITY", "warn", "Log Severity changed to VORN_LOG_WARN"},
      {"LOGGER.SEVERITY", "all", "Log Severity changed to VORN_LOG_ALL"},
      {"LOGGER.TSTAMP", "utc", "Stop logging timestamps"},
      {"LOGGER.TSTAMP", "sec | usec", "Start logging timestamps"},
      {"LOGGER.THREAD_ID", "yes", "Start logging thread-id"},
      {"LOGGER.THREAD_ID", "no", "Stop logging thread-id"},
      {"LOGGER.LINE_NUM", "0", "Stop logging file/line information"},
      {"LOGGER.LINE_NUM", "TRUE", "Start logging file/line information"},
      {"LOGGER.OPEN", "", "ERROR: Logfile is opened as stdout and or stderr"},
      {"LOGGER.BOGUS", "", "Invalid Logger Subject: LOGGER.BOGUS"},
  };
  // The body is upper-cased and its first word names the category; the rest becomes the filter, so
  // "trace  abc def" gives the filter "ABC DEF" with the double space collapsed.
  for (const Case& c : cases)
    EXPECT_EQ(run_command(c.subj, c.body), c.reply) << c.subj << " " << c.body;
}

TEST_F(ControlTest, CommandEffects) {
  // The effects follow the replies above; LIMIT "0" below is rejected and leaves 5000000, which is
  // 5 times one million.
  run_command("LOGGER.DEBUG", "trace  abc def");
  EXPECT_TRUE(Logger::is_debug(vorn::DEB_TRACE, "ABC DEF"));

  run_command("LOGGER.TSTAMP", "utc");
  EXPECT_EQ(Logger::timestamps(vorn::VORN_LOG_TIME_NONE), vorn::VORN_LOG_TIME_UTC);
  run_command("LOGGER.TSTAMP", "sec | usec");
  EXPECT_EQ(Logger::timestamps(vorn::VORN_LOG_TIME_NONE),
            vorn::VORN_LOG_TIME_SECS | vorn::VORN_LOG_TIME_USECS);
  run_command("LOGGER.TSTAMP", "msec|utc");
  EXPECT_EQ(Logger::timestamps(vorn::VORN_LOG_TIME_NONE),
            vorn::VORN_LOG_TIME_MSECS | vorn::VORN_LOG_TIME_UTC);

  run_command("LOGGER.LIMIT", "5");
  EXPECT_EQ(Logger::get_max_size(), 5000000u);
  run_command("LOGGER.LIMIT", "0");
  EXPECT_EQ(Logger::get_max_size(), 5000000u);

  run_command("LOGGER.SEVERITY", "error");
  EXPECT_FALSE(Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_WARN));
  EXPECT_TRUE(Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_ERROR));

  run_command("LOGGER.LINE_NUM", "false");
  EXPECT_FALSE(Logger::log_lineno(true));
  run_command("LOGGER.THREAD_ID", "1");
  EXPECT_TRUE(Logger::log_thread_id(false));

  // The level admits every line and the capture is cleared, so only DEBUG_ALL's own output is
  // counted: it writes one line for each of its 32 categories.
  Logger::log_level(vorn::VORN_LOG_ALL);
  clear_captured();
  run_command("LOGGER.DEBUG_ALL", "");
  int lines = 0;
  for (const auto& t : captured_texts()) lines += t.rfind("Debug set for category: ", 0) == 0;
  EXPECT_EQ(lines, 32);
}

// PRINT lists the filter descriptions first, then the set categories; a category with no filter
// shows "{None}".
TEST_F(ControlTest, PrintReport) {
  Logger::set_debug(vorn::DEB_TRACE);
  Logger::set_filt_info(vorn::DEB_MAIN, "main things");
  const std::string report = change_debug("PRINT");
  EXPECT_EQ(report,
            "The following filter descriptions are defined\n"
            "---------------------------------------------\n"
            "  Debug Cat: MAIN  Filt Info: [main things]\n"
            "\nThe following DEBUGS are set for this process\n"
            "---------------------------------------------\n"
            "  Debug Cat: TRACE[2]  Filt: [{None}]\n");
  // Once the description is cleared, its section has no "Filt Info" line, while the new filter
  // appears upper-cased as X.
  Logger::clr_filt_info(vorn::DEB_MAIN);
  Logger::set_debug(vorn::DEB_APP, "x");
  EXPECT_NE(change_debug("PRINT").find("  Debug Cat: APP[31]  Filt: [X]\n"), std::string::npos);
  EXPECT_EQ(change_debug("PRINT").find("Filt Info"), std::string::npos);
}

TEST_F(ControlTest, CloseClearsCategoriesAndFilters) {
  Logger::set_debug(vorn::DEB_TRACE, "abc");
  // Closing drops both the categories and the filter, so setting TRACE again without a filter no
  // longer passes the subject "ABC".
  Logger::close();
  EXPECT_FALSE(Logger::is_debug());
  Logger::set_debug(vorn::DEB_TRACE);
  EXPECT_EQ(Logger::is_debug(vorn::DEB_TRACE, "ABC"), 0) << "filter was freed";
}

TEST_F(ControlTest, OpenCommandRollsOnRequestOrReopensInAppendMode) {
  // Without a sink, records go to the file, which the checks then read.
  Logger::set_log_sink(nullptr);
  const std::string file = path("cmd.log");
  // After a fresh, non-append open, OPEN moves the old file to ".old" and starts a new one; after
  // an append open, the reopen keeps what is already there.
  ASSERT_EQ(Logger::open(file, false), 0);
  Logger::log_now_p(Logger::Message("before", vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  EXPECT_EQ(run_command("LOGGER.OPEN", ""), "Opened logfile: " + file);
  Logger::log_now_p(Logger::Message("after", vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  Logger::close();
  EXPECT_NE(logtest::read_file(file + ".old").find("before"), std::string::npos);
  EXPECT_EQ(logtest::read_file(file).find("before"), std::string::npos);
  EXPECT_NE(logtest::read_file(file).find("after"), std::string::npos);

  ASSERT_EQ(Logger::open(file, true), 0);
  EXPECT_EQ(run_command("LOGGER.OPEN", ""), "Opened logfile: " + file);
  Logger::close();
  EXPECT_NE(logtest::read_file(file).find("after"), std::string::npos);

  // A body naming a path in a missing directory is taken as the file to open, and the failure is
  // reported with that path.
  EXPECT_EQ(run_command("LOGGER.OPEN", path("none/x.log")),
            "ERROR: opening logfile: " + path("none/x.log"));
}

namespace {

// One case of the LOGGER_* environment, run in a child process of its own so
// that neither the variables nor what they switch on reach other tests.
struct EnvCase {
  // Printed with a failing case so the log shows which one failed.
  const char* name;
  // Set in the child with setenv before Logger::open, since the variables take effect at open.
  std::vector<std::pair<const char*, const char*>> vars;
  // Runs in the child after the open; its result becomes the child's exit code.
  bool (*holds)();
};

std::thread::id g_sink_thread;  // the thread that handed "env record" to the sink
// Notes the thread that delivered "env record", then passes the batch on so has_env_record can see
// it.
void thread_noting_sink(const vorn::Logger::Message* batch, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (batch[i].m_msg == "env record") g_sink_thread = std::this_thread::get_id();
  logtest::capture_sink(batch, n);
}

// Requires exactly one copy, so a record delivered twice also fails.
bool has_env_record() {
  const std::vector<std::string> t = captured_texts();
  return std::count(t.begin(), t.end(), "env record") == 1;
}

// Without a writer thread, the record must already be in the sink when the statement returns,
// delivered on the calling thread. With a writer thread, it arrives by the time close returns, on
// another thread: there the thread comparison is false == false, and the synchronous check is
// skipped.
bool record_reaches_sink_on(bool this_thread) {
  VORN_LOG(vorn::VORN_LOG_INFO, "env record");
  const bool synchronous = has_env_record();
  Logger::close();  // hands over whatever the writer still holds
  return has_env_record() && (g_sink_thread == std::this_thread::get_id()) == this_thread &&
         (!this_thread || synchronous);
}

// Exit codes: 2 if open fails, 1 if the check fails, 0 if it holds; _Exit skips destructors and
// exit handlers.
[[noreturn]] void run_env_case(const EnvCase& c, const std::string& log_file) {
  LoggerTest::reset();
  for (const auto& v : c.vars) setenv(v.first, v.second, 1);
  Logger::set_log_sink(&thread_noting_sink);
  clear_captured();
  if (Logger::open(log_file, false) != 0) std::_Exit(2);
  // Lines written by the open itself are cleared, so holds sees only what it logs.
  clear_captured();
  std::_Exit(c.holds() ? 0 : 1);
}

}  // namespace

TEST_F(ControlTest, EachEnvironmentVariableIsAppliedAtOpen) {
  // The "threadsafe" style re-runs the test binary for each child rather than only forking, so
  // every child starts from a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EnvCase cases[] = {
      {"severity",
       {{"LOGGER_SEVERITY", "warn"}},
       [] {
         return !Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_INFO) &&
                Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_WARN);
       }},
      {"thread id", {{"LOGGER_THREAD_ID", "yes"}}, [] { return Logger::log_thread_id(false); }},
      {"debug category by name",
       {{"LOGGER_DEBUG", "trace"}},
       [] {
         return Logger::is_debug(vorn::DEB_TRACE) != 0 && Logger::is_debug(vorn::DEB_APP) == 0;
       }},
      {"empty value: category without filter",
       {{"LOGGER_DEBUG_MAIN", ""}},
       [] {
         // An empty value turns MAIN on without a filter, so a subject statement does not pass.
         return Logger::is_debug(vorn::DEB_MAIN) != 0 && Logger::is_debug(vorn::DEB_MAIN, "X") == 0;
       }},
      {"value is the filter",
       {{"LOGGER_DEBUG_APP", "1"}},
       [] {
         return Logger::is_debug(vorn::DEB_APP, "1") != 0 &&
                Logger::is_debug(vorn::DEB_APP, "2") == 0;
       }},
      {"size limit in millions",
       {{"LOGGER_LIMIT", "7"}},
       [] { return Logger::get_max_size() == 7000000u; }},
      {"time stamps",
       {{"LOGGER_TSTAMP", "usec"}},
       [] { return Logger::timestamps(vorn::VORN_LOG_TIME_MSECS) == vorn::VORN_LOG_TIME_USECS; }},
      {"no writer thread", {{"LOGGER_ASYNC", "no"}}, [] { return record_reaches_sink_on(true); }},
      {"writer thread", {{"LOGGER_ASYNC", "yes"}}, [] { return record_reaches_sink_on(false); }},
      {"nothing set changes nothing",
       {},
       [] {
         // Defaults with nothing set: INFO passes, no category is on, and the limit is 40000000.
         return Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_INFO) &&
                Logger::is_debug() == 0 && Logger::get_max_size() == 40000000u;
       }},
  };
  // Each case's child ends without running destructors: the directory its
  // fixture made goes at once, and its log is in one this process removes.
  qrvqd_test::ChildDirs children;
  for (const EnvCase& c : cases) {
    EXPECT_EXIT(
        {
          m_tmp.reset();
          const qrvqd_test::TempDir dir(qrvqd_test::ChildDirs::prefix());
          run_env_case(c, (dir.path() / "env.log").string());
        },
        testing::ExitedWithCode(0), "")
        << "case: " << c.name;
  }
}

// --- rate-limited statements ------------------------------------------------

namespace {

// Every call reaches the same statement, so repeated calls to this function share one count;
// occurrences are numbered from 1.
void limited(unsigned int limit, int n, vorn::LogLevel level = vorn::VORN_LOG_WARN) {
  for (int i = 0; i < n; ++i) VORN_LOG_LIMITED(level, limit, "occurrence " << i + 1);
}

// rfind at position 0 matches only texts that start with the prefix.
int limited_count(const std::string& prefix) {
  int n = 0;
  for (const auto& t : captured_texts()) n += t.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace

// Traced with limit 3 and five calls: calls 1 to 3 write their text, call 4 writes the notice, and
// call 5 writes nothing, giving four records; the notice keeps the statement's WARN level.
TEST_F(ControlTest, LimitedStatementWritesUpToLimitThenNotice) {
  for (int i = 0; i < 5; ++i) VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, 3, "three " << i + 1);
  const std::vector<std::string> t = captured_texts();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], "three 1");
  EXPECT_EQ(t[2], "three 3");
  EXPECT_TRUE(logtest::like(t[3],
                            "Supressing future occurances of this statement; "
                            "key=[*logger_control_test.cpp:#*] limit=[3]"))
      << t[3];
  EXPECT_EQ(logtest::records()[3].m_level, vorn::VORN_LOG_WARN);
}

// A limit of 1 writes once and never a notice; a limit of 0 writes nothing at all.
TEST_F(ControlTest, LimitOneHasNoNoticeAndZeroWritesNothing) {
  for (int i = 0; i < 3; ++i) VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, 1, "one");
  for (int i = 0; i < 3; ++i) VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, 0, "zero");
  EXPECT_EQ(captured_texts(), std::vector<std::string>{"one"});
}

TEST_F(ControlTest, LimitedLinesUsedUpWhileLevelIsOffStayUsed) {
  Logger::log_level(vorn::VORN_LOG_ERROR);
  g_evals = 0;
  // At ERROR, the three WARN calls still use up this statement's count of 2 without building the
  // text.
  for (int i = 0; i < 3; ++i) VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, 2, "gated" << evaluated());
  EXPECT_EQ(g_evals, 0);
  EXPECT_TRUE(captured_texts().empty());
  // A second statement, counted separately, for the same key text.
  Logger::log_level(vorn::VORN_LOG_ALL);
  limited(2, 3);
  // Limit 2 at the site inside limited: the three calls write two occurrences and the notice, and
  // the later single call finds the count already used, so two occurrences remain.
  limited(2, 1);
  EXPECT_EQ(limited_count("occurrence "), 2) << "one call site shares one count";
}

TEST_F(ControlTest, LimitedPCountsByFileLineAndKey) {
  const char* data = "payload";
  for (int i = 0; i < 4; ++i)
    Logger::log_limited_p(vorn::VORN_LOG_ERROR, "dir/a.cpp", 10, data, 7, 2, "k");
  for (int i = 0; i < 4; ++i)
    Logger::log_limited_p(vorn::VORN_LOG_ERROR, "dir/a.cpp", 11, data, 7, 2, "k");
  EXPECT_EQ(limited_count("payload"), 4);
  EXPECT_EQ(limited_count("Supressing future occurances of this statement; key=[k] limit=[2]"), 2);
  for (const auto& m : logtest::records()) EXPECT_EQ(m.m_file, "a.cpp");
}

// Four threads make 200 calls in total against a limit of 20: exactly 20 texts are written, and
// the notice appears once.
TEST_F(ControlTest, LimitedNoticeIsWrittenOnceUnderContention) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, 20, "busy");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(limited_count("busy"), 20);
  EXPECT_EQ(limited_count("Supressing"), 1);
}

// Threads the program does not join (timers, the bus reader) may still reach a
// rate-limited statement while the process runs its exit handlers.
namespace {

void limited_in_exit_handler() { VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, 5, "limited at exit"); }

// With no sink, the record goes to the process's standard error, where EXPECT_EXIT looks for
// "limited at exit".
void limited_statement_after_static_teardown() {
  Logger::set_log_sink(nullptr);
  // Registered before the count table comes to life, so it runs after
  // everything the table's first use registers.
  std::atexit(&limited_in_exit_handler);
  // This first use brings the count table to life and registers its teardown after the handler
  // above.
  limited_in_exit_handler();
  // Unlike _Exit, std::exit runs the exit handlers and static destructors, so the handler's
  // statement runs after the table's teardown.
  std::exit(0);
}

}  // namespace

TEST(LimitedStatementLifetime, CountsStillWorkWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must end with code 0 and have written "limited at exit".
  EXPECT_EXIT(limited_statement_after_static_teardown(), testing::ExitedWithCode(0),
              "limited at exit");
}
