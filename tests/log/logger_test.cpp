// The logger core: line format, level gating, the writer's queue, roll-over,
// sinks and the direct writers.
#include "log_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <thread>
#include <vector>

using logtest::LoggerTest;
using vorn::Logger;

namespace {

// Counts calls to evaluated(); each test that uses it resets it to 0 first, so a count still at 0
// shows that a statement's text was never built.
int g_evaluations = 0;
// Returns the count after incrementing it, so the first evaluation after a reset streams 1 and the
// text reads "x1".
int evaluated() { return ++g_evaluations; }

}  // namespace

// Each case writes one line straight away with log_now_p into its own file. The switches are put
// back to milliseconds, line numbers on and thread id off before the check, so a failing case does
// not change the format for later cases.
TEST_F(LoggerTest, DefaultSinkLineFormat) {
  struct Case {
    vorn::LogLevel level;
    unsigned int tflags;
    bool lineno;
    bool thread_id;
    const char* text;
    const char* pattern;  // whole line
  };
  // With no timestamp flag, the DEBUG and thread-id INFO patterns carry no time, while WARN and
  // the out-of-range level 9 still carry one to the second. USECS together with MSECS gives six
  // fraction digits. Levels are padded to five columns, so "INFO " is followed by a space and
  // "ERROR[" is not.
  const Case cases[] = {
      {vorn::VORN_LOG_INFO, vorn::VORN_LOG_TIME_MSECS, true, false, "hello",
       "INFO [##/## ##:##:##.###] logger_test.cpp:* hello"},
      {vorn::VORN_LOG_DEBUG, 0, true, false, "dbg", "DEBUG logger_test.cpp:* dbg"},
      {vorn::VORN_LOG_WARN, 0, true, false, "warn", "WARN [##/## ##:##:##] logger_test.cpp:* warn"},
      {vorn::VORN_LOG_ERROR, vorn::VORN_LOG_TIME_USECS | vorn::VORN_LOG_TIME_MSECS, false, false,
       "err", "ERROR[##/## ##:##:##.######] err"},
      {vorn::VORN_LOG_INFO, 0, false, true, "tid", "INFO  t:0x%* tid"},
      {vorn::VORN_LOG_PANIC, vorn::VORN_LOG_TIME_SECS | vorn::VORN_LOG_TIME_UTC, false, false,
       "pan", "PANIC[##/## ##:##:##] pan"},
      {static_cast<vorn::LogLevel>(9), 0, false, false, "odd", "?????[##/## ##:##:##] odd"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // i++ gives fmt0.log to fmt6.log, so each check reads only its own case's line.
    const std::string file = path("fmt" + std::to_string(i++) + ".log");
    ASSERT_EQ(Logger::open(file, false), 0);
    Logger::timestamps(static_cast<vorn::LogTimestampFlags>(c.tflags));
    Logger::log_lineno(c.lineno);
    Logger::log_thread_id(c.thread_id);
    // log_now_p writes at once rather than through the writer's queue, so the line is in the file
    // when close returns.
    Logger::log_now_p(Logger::Message(c.text, c.level, __FILE__, __LINE__));
    Logger::close();
    Logger::timestamps(vorn::VORN_LOG_TIME_MSECS);
    Logger::log_lineno(true);
    Logger::log_thread_id(false);
    EXPECT_TRUE(logtest::has_line_like(logtest::read_file(file), c.pattern))
        << c.pattern << "\n"
        << logtest::read_file(file);
  }
}

TEST_F(LoggerTest, RawRecordIsWrittenAsBareBytes) {
  // Each case's records, written one batch each, must leave their bytes
  // alone in the file, back to back. An empty record right after a batch
  // big enough for the sink to give its buffer back finds no buffer at all.
  const std::string huge(300000, 'h');
  // The second case puts an empty record after a 300000-byte batch. The third builds its strings
  // with explicit lengths so that their embedded NUL bytes are kept.
  const std::vector<std::string> cases[] = {
      {"<raw1>", "<raw2>"},
      {huge, "", "<after>"},
      {std::string("n\0u\0l", 5), "", std::string("\0", 1)},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Without a writer thread nothing else can land between the records.
    setenv("LOGGER_ASYNC", "no", 1);
    const std::string file = path("raw" + std::to_string(n++) + ".log");
    const int rc = Logger::open(file, false);
    // Unset right after open, so the test relies on open reading LOGGER_ASYNC, and the value does
    // not reach other tests.
    unsetenv("LOGGER_ASYNC");
    ASSERT_EQ(rc, 0);
    std::string expected;
    for (const std::string& t : c) {
      Logger::log_now_p(Logger::Message(t, vorn::VORN_LOG_RAW, __FILE__, __LINE__));
      // Raw records get no line end, so their concatenation must appear as one unbroken run in the
      // file; find allows the logger's own lines around it.
      expected += t;
    }
    Logger::close();
    EXPECT_NE(logtest::read_file(file).find(expected), std::string::npos) << "case " << n - 1;
  }
  // Leaves a log open, opened with LOGGER_ASYNC set to "yes", after the synchronous cases.
  setenv("LOGGER_ASYNC", "yes", 1);
  EXPECT_EQ(Logger::open(path("restore.log"), false), 0);
  unsetenv("LOGGER_ASYNC");
}

TEST_F(LoggerTest, StatementTextIsNotEvaluatedWhenLevelIsOff) {
  Logger::set_log_sink(&logtest::capture_sink);
  g_evaluations = 0;
  // WARN is the threshold, so the INFO and DEBUG statements below it must be dropped before their
  // stream expressions run.
  Logger::log_level(vorn::VORN_LOG_WARN);
  VORN_LOG(vorn::VORN_LOG_INFO, "x" << evaluated());
  VORN_LOG(vorn::VORN_LOG_DEBUG, "x" << evaluated());
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(logtest::records().empty());
  VORN_LOG(vorn::VORN_LOG_WARN, "x" << evaluated());
  EXPECT_EQ(g_evaluations, 1);
  ASSERT_EQ(logtest::records().size(), 1u);
  // The record holds only the text streamed by the statement, and m_file holds the base name even
  // though __FILE__ may carry a directory.
  EXPECT_EQ(logtest::records()[0].m_msg, "x1");
  EXPECT_EQ(logtest::records()[0].m_file, "logger_test.cpp");

  Logger::log_level(vorn::VORN_LOG_DEBUG);
  // DEBUG still gates RAW; the message expects RAW to pass only at VORN_LOG_ALL.
  VORN_LOG(vorn::VORN_LOG_RAW, "raw" << evaluated());
  EXPECT_EQ(g_evaluations, 1) << "RAW passes only at VORN_LOG_ALL";
}

TEST_F(LoggerTest, LogLevelOutOfRangeChangesNothing) {
  Logger::log_level(vorn::VORN_LOG_ERROR);
  // log_level returns the level in force before the call. The second call also returns ERROR,
  // which shows that level 7 left ERROR in place.
  EXPECT_EQ(Logger::log_level(static_cast<vorn::LogLevel>(7)), vorn::VORN_LOG_ERROR);
  EXPECT_EQ(Logger::log_level(vorn::VORN_LOG_ALL), vorn::VORN_LOG_ERROR);
}

TEST_F(LoggerTest, ContextHookPrefixesEveryStatement) {
  Logger::set_log_sink(&logtest::capture_sink);
  // The callback writes into the statement's stream before the statement's own text, so "[ctx] "
  // becomes the head of the message.
  vorn::Detail::VornOStream::set_log_context_cb(
      [](std::ostream& os) -> std::ostream& { return os << "[ctx] "; });
  VORN_LOG(vorn::VORN_LOG_INFO, "body " << 42);
  vorn::Detail::VornOStream::set_log_context_cb(nullptr);
  // With the callback cleared, no prefix is added. Wide texts and characters arrive narrowed, as
  // "wide!s".
  VORN_LOG(vorn::VORN_LOG_INFO, L"wide" << L'!' << std::wstring(L"s"));
  ASSERT_EQ(logtest::records().size(), 2u);
  EXPECT_EQ(logtest::records()[0].m_msg, "[ctx] body 42");
  EXPECT_EQ(logtest::records()[1].m_msg, "wide!s");
}

TEST_F(LoggerTest, BeforeOpenRecordsGoToStderrInLineFormat) {
  testing::internal::CaptureStderr();
  VORN_LOG(vorn::VORN_LOG_WARN, "to stderr");
  const std::string err = testing::internal::GetCapturedStderr();
  // The leading '*' allows anything before the level on stderr. The trailing newline shows the
  // line is written whole, in the file format.
  EXPECT_TRUE(logtest::like(err, "*WARN [##/## ##:##:##*] logger_test.cpp:* to stderr\n")) << err;
  EXPECT_EQ(Logger::get_filename(), "stderr");
}

TEST_F(LoggerTest, UserSinkReceivesQueuedBatchesInOrderOnWriterThread) {
  Logger::set_log_sink(&logtest::capture_sink);
  ASSERT_EQ(Logger::open(path("sink.log"), false), 0);
  // The sink also receives the writer's start and exit lines, so only texts starting "rec " are
  // compared in order.
  for (int i = 0; i < 200; ++i) VORN_LOG(vorn::VORN_LOG_INFO, "rec " << i);
  // close returns only after the queue has reached the sink, which is why all 200 records are
  // counted afterwards.
  Logger::close();
  std::vector<std::string> texts;
  for (const auto& r : logtest::records()) {
    if (r.m_msg.rfind("rec ", 0) == 0) texts.push_back(r.m_msg);
  }
  ASSERT_EQ(texts.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(texts[i], "rec " + std::to_string(i));
  const auto recs = logtest::records();
  bool started = false, exited = false;
  for (const auto& r : recs) {
    // The writer's own start and exit lines go through the user sink as well.
    started |= r.m_msg == "Starting logging thread.\n";
    exited |= r.m_msg == "Exiting logging thread.\n";
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(exited);
}

namespace {

// A sink that stalls the writer on a record "BLOCK" until released.
struct Gate {
  // mu and cv guard both flags: blocked is set by the sink once it reaches "BLOCK", and released
  // is set by the test to let it go on.
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool released = false;
};
// A global, because a sink is a plain function taking only the batch and its count.
Gate* g_gate = nullptr;

// Blocks inside the sink, so the writer stays on that batch while the test fills the queue behind
// it. The whole batch, "BLOCK" included, is then passed on to capture_sink.
void gate_sink(const Logger::Message* batch, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (batch[i].m_msg == "BLOCK") {
      std::unique_lock<std::mutex> lk(g_gate->mu);
      g_gate->blocked = true;
      g_gate->cv.notify_all();
      // The predicate form makes the wait go on through wakeups that come before released is set.
      g_gate->cv.wait(lk, [] { return g_gate->released; });
    }
  }
  logtest::capture_sink(batch, count);
}

}  // namespace

// The parameter chooses between checking the drop report (true) and raising the level to PANIC so
// that the report, logged at ERROR, is filtered out (false).
class QueueOverflowTest : public LoggerTest, public testing::WithParamInterface<bool> {};

TEST_P(QueueOverflowTest, RecordBeyondCapacityIsDroppedAndCounted) {
  const bool report = GetParam();
  Gate gate;
  g_gate = &gate;
  Logger::set_log_sink(&gate_sink);
  ASSERT_EQ(Logger::open(path("q.log"), false), 0);
  Logger::log_async_p(Logger::Message("BLOCK", vorn::VORN_LOG_PANIC, __FILE__, __LINE__));
  {
    std::unique_lock<std::mutex> lk(gate.mu);
    // Once blocked is set, the writer has taken the "BLOCK" batch off the queue, so the 1025
    // records below meet an empty queue.
    gate.cv.wait(lk, [&] { return gate.blocked; });
  }
  // Only the drop report is affected; the queued records are PANIC and still pass.
  if (!report) Logger::log_level(vorn::VORN_LOG_PANIC);
  // 1025 records: the test expects q0 to q1023 (1024) to be queued and q1024 to be dropped,
  // counted as 1.
  for (int i = 0; i < 1025; ++i)
    Logger::log_async_p(
        Logger::Message("q" + std::to_string(i), vorn::VORN_LOG_PANIC, __FILE__, __LINE__));
  {
    std::lock_guard<std::mutex> lk(gate.mu);
    gate.released = true;
  }
  gate.cv.notify_all();
  // Released before close, so the writer can drain the queue and report the drop.
  Logger::close();
  g_gate = nullptr;

  const auto recs = logtest::records();
  int queued = 0;
  bool has_last = false;
  size_t drop_idx = recs.size();
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i].m_msg.rfind("q", 0) == 0) ++queued;
    if (recs[i].m_msg == "q1024") has_last = true;
    if (recs[i].m_msg.rfind("Log messages have been dropped.", 0) == 0) drop_idx = i;
  }
  EXPECT_EQ(queued, 1024);
  EXPECT_FALSE(has_last);
  if (report) {
    ASSERT_LT(drop_idx, recs.size());
    EXPECT_EQ(recs[drop_idx].m_msg, "Log messages have been dropped. count=1\n");
    EXPECT_EQ(recs[drop_idx].m_level, vorn::VORN_LOG_ERROR);
    // The report follows q1023 directly, as the last record of the batch that drained the queue.
    EXPECT_EQ(recs[drop_idx - 1].m_msg, "q1023") << "the count ends the batch";
  } else {
    EXPECT_EQ(drop_idx, recs.size()) << "count is discarded above ERROR";
  }
}

INSTANTIATE_TEST_SUITE_P(Report, QueueOverflowTest, testing::Values(true, false));

TEST_F(LoggerTest, FileRollsOverAtStartOfNextBatchIntoOld) {
  const std::string file = path("roll.log");
  // The limit is set before open; the later checks show the over-limit file moved to ".old".
  Logger::set_max_size(2000);
  ASSERT_EQ(Logger::open(file, false), 0);
  // The writer's own first lines must be in the file before the big line:
  // arriving after it, they would start the batch that rolls it away.
  VORN_LOG(vorn::VORN_LOG_INFO, "writer ready");
  // Waits up to 10 s, polling every 5 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logtest::read_file(file).find("writer ready") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(logtest::read_file(file).find("writer ready"), std::string::npos);
  std::string big(2500, 'a');
  // Written at once, so the 2500-byte line is in the file now, over the 2000-byte limit, with no
  // roll-over yet.
  Logger::log_now_p(Logger::Message(big, vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  // The file is over the limit now but rolls only when the next batch starts.
  EXPECT_NE(logtest::read_file(file).find(big), std::string::npos);
  // This next write starts a batch, which finds the file over the limit and rolls it before
  // writing "after".
  Logger::log_now_p(Logger::Message("after", vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  Logger::close();
  const std::string old_text = logtest::read_file(file + ".old");
  const std::string new_text = logtest::read_file(file);
  EXPECT_NE(old_text.find(big), std::string::npos) << old_text << "\n---\n" << new_text;
  EXPECT_NE(old_text.find("] Rolling Log\n"), std::string::npos);
  // The new file opens with the roll notice, logged from vorn_Logger.cpp and carrying the process
  // id.
  EXPECT_TRUE(logtest::like(logtest::split_lines(new_text).at(0),
                            "INFO [##/## ##:##:##.###] vorn_Logger.cpp:* [pid:*] Log file rolled"))
      << new_text;
  EXPECT_NE(new_text.find("after"), std::string::npos);
  EXPECT_EQ(new_text.find(big), std::string::npos);
}

namespace {}  // namespace

TEST_F(LoggerTest, FileRollsOverAtTheFirstBatchAfterItsOwnLinesPassTheLimit) {
  // One queued line per batch: the roll must come exactly at the first batch
  // that finds the file past the limit, neither earlier nor later.
  const std::string file = path("count.log");
  Logger::set_max_size(2000);
  ASSERT_EQ(Logger::open(file, false), 0);
  ASSERT_TRUE(logtest::file_gets(file, "@(#) release vorn library version "));
  int i = 0;
  // Stops once ".old" exists. Trace: line k is logged and awaited, i becomes k+1, and the check
  // then sees ".old". So line i-1 started the rolling batch and line i-2 was the old file's last
  // line.
  for (; i < 200 && logtest::read_file(file + ".old").empty(); ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(40, 'x');
    VORN_LOG(vorn::VORN_LOG_INFO, line);
    ASSERT_TRUE(logtest::file_gets(file, line + "\n")) << line;
  }
  Logger::close();
  std::string old_text = logtest::read_file(file + ".old");
  ASSERT_FALSE(old_text.empty()) << "never rolled";
  // Take away the roll-over line: what is left is the file as the last
  // batch found it, past the limit, while one line less was not.
  const size_t rolling = old_text.rfind("] Rolling Log\n");
  ASSERT_NE(rolling, std::string::npos);
  // Cuts from the start of the "Rolling Log" line to the end, leaving the file as it stood before
  // the rolling batch.
  old_text.erase(old_text.rfind('\n', rolling) + 1);
  EXPECT_GT(old_text.size(), 2000u);
  const std::string last = "line " + std::to_string(i - 2) + " ";
  // Searching back from size()-2 skips the final newline, so last_at is where the last remaining
  // line starts.
  const size_t last_at = old_text.rfind('\n', old_text.size() - 2) + 1;
  EXPECT_NE(old_text.find(last, last_at), std::string::npos) << old_text.substr(last_at);
  // The size before the last line was at most 2000, so the batch before did not find the file past
  // the limit.
  EXPECT_LE(last_at, 2000u) << "a batch before found the file past the limit";
  EXPECT_NE(logtest::read_file(file).find("line " + std::to_string(i - 1) + " "),
            std::string::npos);
}

TEST_F(LoggerTest, DirectWritesBetweenBatchesCountTowardsTheLimit) {
  const std::string file = path("direct_roll.log");
  Logger::set_max_size(2000);
  ASSERT_EQ(Logger::open(file, false), 0);
  VORN_LOG(vorn::VORN_LOG_INFO, "writer ready");
  ASSERT_TRUE(logtest::file_gets(file, "writer ready"));
  const std::string big(2500, 'd');
  // A direct write of raw bytes, not queued. The next queued statement must still see its 2500
  // bytes and roll the file.
  Logger::log(big.data(), big.size());
  VORN_LOG(vorn::VORN_LOG_INFO, "after");
  Logger::close();
  const std::string old_text = logtest::read_file(file + ".old");
  const std::string new_text = logtest::read_file(file);
  EXPECT_NE(old_text.find(big), std::string::npos) << new_text;
  EXPECT_NE(new_text.find("after"), std::string::npos);
  EXPECT_EQ(new_text.find(big), std::string::npos);
}

TEST_F(LoggerTest, LinesOfEverySizeAreWrittenWholeAndInOrder) {
  // Batches mixing empty, short and long texts, some longer than the
  // sink's buffer and its flush size, so that lines are built across its
  // growth and its intermediate writes.
  const std::string file = path("sizes.log");
  ASSERT_EQ(Logger::open(file, false), 0);
  Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
  Logger::log_lineno(false);
  // Sizes cycle every 7 statements and the fill letter every 26, so the 210 statements cover each
  // size 30 times.
  const size_t sizes[] = {0, 1, 4000, 70000, 3, 250000, 65530};
  std::vector<std::string> expected;
  for (int i = 0; i < 210; ++i) {
    std::string text = "#" + std::to_string(i) + " ";
    text.append(sizes[i % 7], static_cast<char>('a' + i % 26));
    VORN_LOG(vorn::VORN_LOG_INFO, text);
    // With no time and no line number, the five-column "INFO " is followed only by its separator
    // space, which gives two spaces.
    expected.push_back("INFO  " + text);
  }
  Logger::close();
  std::vector<std::string> lines;
  for (const std::string& line : logtest::split_lines(logtest::read_file(file)))
    if (line.rfind("INFO  #", 0) == 0) lines.push_back(line);
  ASSERT_EQ(lines.size(), expected.size());
  // Compared with == inside ASSERT_TRUE, so a failure prints the index rather than texts of up to
  // 250000 characters.
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_TRUE(lines[i] == expected[i]) << "line " << i;
}

TEST_F(LoggerTest, AppendKeepsContentsAndFreshReplacesOld) {
  const std::string file = path("mode.log");
  ASSERT_EQ(Logger::open(file, false), 0);
  Logger::log_now_p(Logger::Message("first", vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  Logger::close();
  // true appends: "first" stays in the file next to "second".
  ASSERT_EQ(Logger::open(file, true), 0);
  Logger::log_now_p(Logger::Message("second", vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  Logger::close();
  std::string text = logtest::read_file(file);
  EXPECT_NE(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
  EXPECT_NE(text.find("], Opened fresh"), std::string::npos);
  EXPECT_NE(text.find("@(#) release vorn library version "), std::string::npos);
  EXPECT_NE(text.find("] Closing Log"), std::string::npos);

  // false starts fresh: the previous contents, "second" included, move to ".old" and "first" is
  // gone.
  ASSERT_EQ(Logger::open(file, false), 0);
  Logger::log_now_p(Logger::Message("third", vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  Logger::close();
  EXPECT_EQ(logtest::read_file(file).find("first"), std::string::npos);
  EXPECT_NE(logtest::read_file(file).find("third"), std::string::npos);
  EXPECT_NE(logtest::read_file(file + ".old").find("second"), std::string::npos);
}

TEST_F(LoggerTest, OpenFailureIsReportedAndOldFileRestored) {
  const std::string file = path("keep.log");
  ASSERT_EQ(Logger::open(file, false), 0);
  Logger::log_now_p(Logger::Message("kept", vorn::VORN_LOG_INFO, __FILE__, __LINE__));
  Logger::close();
  // A failing open returns nonzero and leaves the log on stderr; keep.log keeps the text it had.
  EXPECT_NE(Logger::open(path("no/such/dir.log"), false), 0);
  EXPECT_EQ(Logger::get_filename(), "stderr");
  Logger::close();
  EXPECT_NE(logtest::read_file(file).find("kept"), std::string::npos);
}

TEST_F(LoggerTest, GetFilenameNamesTheCurrentStream) {
  EXPECT_EQ(Logger::get_filename(), "stderr");
  // "stdout" is taken as a stream name, not a path, and get_filename reports it as given.
  ASSERT_EQ(Logger::open("stdout", false), 0);
  EXPECT_EQ(Logger::get_filename(), "stdout");
  const std::string file = path("name.log");
  ASSERT_EQ(Logger::open(file, true), 0);
  EXPECT_EQ(Logger::get_filename(), file);
  Logger::close();
  EXPECT_EQ(Logger::get_filename(), "stderr");
}

TEST_F(LoggerTest, DirectWriters) {
  const std::string file = path("direct.log");
  ASSERT_EQ(Logger::open(file, false), 0);
  Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
  // printf-style writer: the level and format arguments produce "INFO  fmt 7 x" when timestamps
  // are off.
  Logger::log(vorn::VORN_LOG_INFO, "fmt %d %s", 7, "x");
  Logger::log(vorn::VORN_LOG_ERROR, "bad %d", 1);
  Logger::log("raw-bytes", 9);
  Logger::log_activity_p("act", 3);
  Logger::log_level(vorn::VORN_LOG_WARN);
  // At WARN, both the INFO formatted line and the raw write are suppressed.
  Logger::log(vorn::VORN_LOG_INFO, "hidden");
  Logger::log("hidden-raw", 10);
  Logger::log_level(vorn::VORN_LOG_ALL);
  Logger::close();
  const std::string text = logtest::read_file(file);
  EXPECT_NE(text.find("INFO  fmt 7 x\n"), std::string::npos) << text;
  EXPECT_TRUE(logtest::has_line_like(text, "ERROR[##/## ##:##:##] bad 1"));
  const size_t raw = text.find("raw-bytes");
  ASSERT_NE(raw, std::string::npos);
  EXPECT_NE(text[raw + 9], '\n') << "raw bytes get no line end";
  EXPECT_TRUE(logtest::has_line_like(text, "*act")) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(LoggerTest, TimestampSwitches) {
  Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
  EXPECT_FALSE(Logger::log_timestamps(true, false));
  EXPECT_EQ(Logger::timestamps(vorn::VORN_LOG_TIME_NONE), vorn::VORN_LOG_TIME_SECS);
  EXPECT_FALSE(Logger::log_utc_stamps(true));
  // log_utc_stamps sets only the UTC flag, which does not count as timestamps on, so this returns
  // false and leaves MSECS|UTC.
  EXPECT_FALSE(Logger::log_timestamps(true, true));
  EXPECT_EQ(Logger::timestamps(vorn::VORN_LOG_TIME_NONE),
            vorn::VORN_LOG_TIME_MSECS | vorn::VORN_LOG_TIME_UTC);
  Logger::timestamps(
      static_cast<vorn::LogTimestampFlags>(vorn::VORN_LOG_TIME_USECS | vorn::VORN_LOG_TIME_UTC));
  // Returns true because USECS was on. Turning timestamps off keeps the UTC flag alone.
  EXPECT_TRUE(Logger::log_timestamps(false));
  EXPECT_EQ(Logger::timestamps(vorn::VORN_LOG_TIME_NONE), vorn::VORN_LOG_TIME_UTC);
  EXPECT_TRUE(logtest::like(Logger::formatted_time(), "##/## ##:##:##"));
}

// Four threads log without pause while the log is opened and closed twenty
// times: every statement arrives once and whole, or is counted in a drop
// report (a full queue's, or a close's). A thread may make all of its
// statements while the log closes; the logger promises nothing more.
TEST_F(LoggerTest, ConcurrentStatementsWhileOpeningAndClosing) {
  Logger::set_log_sink(&logtest::capture_sink);
  // Only the threads' statements and the drop reports pass: the logger's own
  // lines at INFO are not statements that could be dropped uncounted here.
  Logger::log_level(vorn::VORN_LOG_WARN);
  const int kThreads = 4;
  std::atomic<bool> stop{false};
  std::vector<long> made(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stop, &made, t] {
      long i = 0;
      while (!stop.load()) VORN_LOG(vorn::VORN_LOG_WARN, "t" << t << " " << i++);
      // Each thread writes only its own slot; the join below makes it visible to the checks.
      made[static_cast<size_t>(t)] = i;
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Opened with append each time, so the twenty cycles share one file.
    ASSERT_EQ(Logger::open(path("race.log"), true), 0);
    Logger::close();
  }
  stop = true;
  for (auto& th : threads) th.join();
  // Reports what the last close dropped while it wrote its own last lines.
  VORN_LOG(vorn::VORN_LOG_WARN, "after the threads");
  std::vector<std::set<long>> seen(kThreads);
  long arrived = 0, dropped = 0;
  const std::string drop_tag = "Log messages have been dropped. count=";
  for (const auto& r : logtest::records()) {
    if (r.m_msg.compare(0, drop_tag.size(), drop_tag) == 0) {
      // Adds the number after "count=" from each drop report, from a full queue or from a close.
      dropped += std::strtol(r.m_msg.c_str() + drop_tag.size(), nullptr, 10);
      continue;
    }
    if (r.m_msg.empty() || r.m_msg[0] != 't') continue;
    int t = -1;
    long i = -1;
    char tail = 0;
    // A return of exactly 2 means %c found no trailing character, so the text arrived whole.
    ASSERT_EQ(std::sscanf(r.m_msg.c_str(), "t%d %ld%c", &t, &i, &tail), 2) << r.m_msg;
    ASSERT_TRUE(t >= 0 && t < kThreads) << r.m_msg;
    ASSERT_TRUE(i >= 0 && i < made[static_cast<size_t>(t)]) << r.m_msg;
    // A second insert of the same index fails, which catches a statement delivered twice.
    EXPECT_TRUE(seen[static_cast<size_t>(t)].insert(i).second) << "twice: " << r.m_msg;
    ++arrived;
  }
  long total = 0;
  for (long n : made) total += n;
  // Every statement made must have arrived once or been counted as dropped.
  EXPECT_EQ(total, arrived + dropped)
      << arrived << " arrived, " << dropped << " reported dropped, of " << total << " made";
}

TEST_F(LoggerTest, AppIdIsCutAt255Characters) {
  // 300 characters in, and the expected value is the first 255.
  Logger::set_app_id(std::string(300, 'x'));
  EXPECT_EQ(std::string(Logger::get_app_id()), std::string(255, 'x'));
}
