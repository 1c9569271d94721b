// Log statements that reuse their thread's text buffer, and the permissions
// of the log files the logger creates.
#include "log_fixture.h"

#include <iomanip>
#include <locale>
#include <thread>

#include <sys/stat.h>

using logtest::LoggerTest;
using vorn::Logger;

namespace {

// A value whose text is built by a log statement of its own.
struct Noisy {
  int v;
};
// Logs a statement of its own while the outer statement's text is still being built, so the
// thread's text buffer is reused mid-statement; the inner record is finished first and so arrives
// before the outer one.
std::ostream& operator<<(std::ostream& os, const Noisy& n) {
  VORN_LOG(vorn::VORN_LOG_INFO, "inner " << n.v);
  return os << "noisy" << n.v;
}

// Gathers the text of each captured record in the order the sink received it.
std::vector<std::string> texts_of_records() {
  std::vector<std::string> out;
  for (const auto& r : logtest::records()) out.push_back(r.m_msg);
  return out;
}

}  // namespace

TEST_F(LoggerTest, StatementStartsFromAPlainStreamEveryTime) {
  // No open() here: the test still expects each statement to reach the capture sink, in order, as
  // a record of its own.
  Logger::set_log_sink(&logtest::capture_sink);
  // This statement leaves hex, showbase, fill '*', precision 2 and a pending setw(6) left on the
  // stream; 255 prints as "0xff" and 3.14159 as "3.1", and setw(6) is never applied because
  // nothing follows it.
  VORN_LOG(vorn::VORN_LOG_INFO, std::hex << std::showbase << std::setfill('*')
                                         << std::setprecision(2) << 255 << " " << 3.14159
                                         << std::setw(6) << std::left);
  // With a fresh stream this prints decimal with the default precision of 6, and setw(4)
  // right-pads 7 with spaces to "   7", giving "255 3.14159   7".
  VORN_LOG(vorn::VORN_LOG_INFO, 255 << " " << 3.14159 << std::setw(4) << 7);
  const std::string long_text(100000, 'x');
  // A 100000-character text followed by a short one checks that the short text carries nothing
  // over from the long one.
  VORN_LOG(vorn::VORN_LOG_INFO, long_text);
  VORN_LOG(vorn::VORN_LOG_INFO, "short");
  const auto texts = texts_of_records();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "0xff 3.1");
  EXPECT_EQ(texts[1], "255 3.14159   7");
  EXPECT_EQ(texts[2], long_text);
  EXPECT_EQ(texts[3], "short");
}

TEST_F(LoggerTest, StatementWhoseTextLogsKeepsBothTexts) {
  Logger::set_log_sink(&logtest::capture_sink);
  ASSERT_EQ(Logger::open(path("nested.log"), false), 0);
  VORN_LOG(vorn::VORN_LOG_INFO, "outer " << Noisy{1} << " end");
  // Its record, if any, is filtered out below; only the inner and outer texts are checked.
  VORN_DEBUG(vorn::DEB_NONE, "unused");
  Logger::close();
  std::vector<std::string> mine;
  for (const std::string& t : texts_of_records())
    if (t.find("inner") != std::string::npos || t.find("outer") != std::string::npos)
      mine.push_back(t);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0], "inner 1");
  EXPECT_EQ(mine[1], "outer noisy1 end");
}

TEST_F(LoggerTest, StatementsOfManyThreadsKeepTheirOwnTexts) {
  Logger::set_log_sink(&logtest::capture_sink);
  ASSERT_EQ(Logger::open(path("threads.log"), false), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) VORN_LOG(vorn::VORN_LOG_INFO, "t" << t << " i" << i << ".");
    });
  }
  for (auto& th : threads) th.join();
  Logger::close();
  // The index each thread's next record must carry, so records of one thread are seen in the order
  // they were logged.
  int next[4] = {0, 0, 0, 0};
  size_t seen = 0;
  for (const auto& r : logtest::records()) {
    int t = -1, i = -1;
    // Drop reports and any other records fail this parse and are skipped.
    if (sscanf(r.m_msg.c_str(), "t%d i%d.", &t, &i) != 2) continue;
    ASSERT_TRUE(t >= 0 && t < 4) << r.m_msg;
    EXPECT_EQ(r.m_msg, "t" + std::to_string(t) + " i" + std::to_string(i) + ".");
    EXPECT_EQ(i, next[t]) << "records of one thread stay in order";
    next[t] = i + 1;
    // The record's file name is expected without its directory.
    EXPECT_EQ(r.m_file, "logger_statement_test.cpp");
    ++seen;
  }
  // 800 records fit the queue only when the writer keeps pace; none may be
  // lost without the drop report saying so.
  size_t dropped = 0;
  for (const auto& r : logtest::records()) {
    unsigned long n = 0;
    if (sscanf(r.m_msg.c_str(), "Log messages have been dropped. count=%lu", &n) == 1) dropped += n;
  }
  // 4 threads × 200 statements = 800.
  EXPECT_EQ(seen + dropped, 800u);
}

TEST_F(LoggerTest, CreatedLogFilesAreNotWorldReadable) {
  struct Case {
    mode_t umask_value;
    bool append;
    mode_t expected;
  };
  // 0640 under umask 022 or 0 shows that a looser umask does not widen the mode; under 077 the
  // group bits are removed too, and 0640 & ~077 = 0600.
  const Case cases[] = {
      {022, false, 0640},
      {022, true, 0640},
      {0, false, 0640},
      {077, true, 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = path("mode" + std::to_string(n++) + ".log");
    const mode_t old_mask = umask(c.umask_value);
    const int rc = Logger::open(file, c.append);
    // Restored before the assertion so that a failing open cannot leave the process umask changed
    // for later tests.
    umask(old_mask);
    ASSERT_EQ(rc, 0);
    Logger::close();
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << file;
  }
}

TEST_F(LoggerTest, RolledOverFileIsNotWorldReadable) {
  const std::string file = path("roll_mode.log");
  // The 1500-byte record exceeds the 1000-byte limit, so the file is rolled over to ".old" and
  // "after" goes to a newly created file; umask 0 means both 0640 modes come from the logger
  // itself.
  Logger::set_max_size(1000);
  const mode_t old_mask = umask(0);
  ASSERT_EQ(Logger::open(file, false), 0);
  Logger::log_now_p(
      Logger::Message(std::string(1500, 'a'), vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  Logger::log_now_p(Logger::Message("after", vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  umask(old_mask);
  Logger::close();
  struct stat st;
  ASSERT_EQ(stat((file + ".old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(logtest::read_file(file).find("after"), std::string::npos);
}

TEST_F(LoggerTest, ExistingLogFileKeepsItsMode) {
  const std::string file = path("kept.log");
  {
    std::ofstream out(file);
    out << "earlier\n";
  }
  // An existing file's 0644 must survive an appending open, and its earlier text must stay at the
  // start.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(Logger::open(file, true), 0);
  VORN_LOG(vorn::VORN_LOG_INFO, "appended");
  Logger::close();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = logtest::read_file(file);
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
  EXPECT_NE(text.find("appended"), std::string::npos);
}

namespace {

// Groups digits by threes with ',' (no system locale needed).
struct Thousands : std::numpunct<char> {
  char do_thousands_sep() const override { return ','; }
  // "\3" groups every three digits, so 1234567 prints as "1,234,567".
  std::string do_grouping() const override { return "\3"; }
};

// Inserted into a statement: leaves the statement's stream with grouped
// digits, or with exceptions on a failed insertion.
struct GroupDigits {};
std::ostream& operator<<(std::ostream& os, GroupDigits) {
  os.imbue(std::locale(os.getloc(), new Thousands));
  return os;
}
struct ThrowOnFailure {};
std::ostream& operator<<(std::ostream& os, ThrowOnFailure) {
  // After this, a failed insertion on the same stream would throw std::ios_base::failure.
  os.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  return os;
}

}  // namespace

TEST_F(LoggerTest, StatementDoesNotInheritLocaleOrExceptionsOfAnEarlierOne) {
  Logger::set_log_sink(&logtest::capture_sink);
  // The locale set here must not reach the next statement, which expects plain "1234567".
  VORN_LOG(vorn::VORN_LOG_INFO, GroupDigits{} << 1234567);
  VORN_LOG(vorn::VORN_LOG_INFO, 1234567);
  VORN_LOG(vorn::VORN_LOG_INFO, ThrowOnFailure{} << "armed");
  // A failed insertion cuts the text short, as in any fresh stream; it must
  // not throw out of the statement.
  EXPECT_NO_THROW(
      VORN_LOG(vorn::VORN_LOG_INFO, "cut" << static_cast<const char*>(nullptr) << "lost"));
  const auto texts = texts_of_records();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "1,234,567");
  EXPECT_EQ(texts[1], "1234567");
  EXPECT_EQ(texts[2], "armed");
  EXPECT_EQ(texts[3], "cut");
}

TEST_F(LoggerTest, StatementFollowsTheGlobalLocaleOfTheMomentItRuns) {
  Logger::set_log_sink(&logtest::capture_sink);
  VORN_LOG(vorn::VORN_LOG_INFO, 1234567);
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new Thousands));
  VORN_LOG(vorn::VORN_LOG_INFO, 1234567);
  // Restored before the assertions so a failure cannot leave the grouping locale global for later
  // tests.
  std::locale::global(previous);
  VORN_LOG(vorn::VORN_LOG_INFO, 1234567);
  const auto texts = texts_of_records();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "1234567");
  EXPECT_EQ(texts[1], "1,234,567");
  EXPECT_EQ(texts[2], "1234567");
}
