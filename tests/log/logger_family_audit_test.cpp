// Where a family's output is left after a process gives up inside a text,
// what such a process counts as dropped, and which open a new writer waits
// for before its first line.
#include "child_wait.h"
#include "log/vorn_LoggerInternal.h"
#include "log_fixture.h"
#include "log_pipes.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using logtest::LoggerTest;
using qrvqd_test::wait_or_kill;
using vorn::Logger;

namespace family_audit {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace family_audit

using namespace family_audit;

class FamilyAuditTest : public LoggerTest {
 protected:
  // Runs `body` in a process of its own, started by exec, which ends with 0
  // when nothing failed there: the turns of the outputs a family wrote
  // outlive the outputs until they pass on, so a case must start with none.
  void in_own_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          body();
          const testing::TestResult* result =
              testing::UnitTest::GetInstance()->current_test_info()->result();
          for (int i = 0; i < result->total_part_count(); ++i) {
            const testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.failed()) fprintf(stderr, "%d: %s\n", part.line_number(), part.message());
          }
          const int code = HasFailure() ? 1 : 0;
          reset();
          m_tmp.reset();
          std::_Exit(code);
        },
        testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("Sanitizer")));
  }
};

// A forked process gives up, after its wait, inside a text of many lines
// that a pipe nobody reads took only part of. The pipe took whole pieces,
// each ending at a line's end, so the next line written there follows the
// last whole line of that text, with no empty line between, and the drop is
// reported there.
TEST_F(FamilyAuditTest, AForkedProcessThatGivesUpBetweenLinesLeavesNoEmptyLineBehind) {
  in_own_process([&] {
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    std::unique_ptr<logtest::StderrOnto> onto = std::make_unique<logtest::StderrOnto>(fds[1]);
    // Far more than the pipe takes.
    std::string rows;
    for (int k = 0; k < 3000; ++k)
      rows += "\nthe holder's row " + std::to_string(k) + " " + std::string(80, '.');
    const pid_t child = ::fork();
    if (child == 0) {
      VORN_LOG(vorn::VORN_LOG_ERROR, "the holder's text" << rows);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const int status = wait_or_kill(child, 60);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    logtest::Drain reader(fds[0]);
    VORN_LOG(vorn::VORN_LOG_ERROR, "the parent's line");
    onto.reset();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    const std::vector<std::string> lines = lines_of(reader.text());
    size_t parent = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find("the parent's line") != std::string::npos) parent = i;
    ASSERT_LT(parent, lines.size());
    ASSERT_GT(parent, 0u);
    EXPECT_EQ(0u, lines[parent].rfind("ERROR[", 0)) << lines[parent];
    EXPECT_EQ(0u, lines[parent - 1].rfind("the holder's row ", 0))
        << "the line before the parent's is \"" << lines[parent - 1] << "\"";
    ASSERT_LT(parent + 1, lines.size());
    EXPECT_NE(std::string::npos, lines[parent + 1].find("Log messages have been dropped. count=1"))
        << lines[parent + 1];
  });
}

// A forked process writes a batch of lines into a pipe nobody reads, which
// takes the first of them whole and then nothing: the process gives up
// after its wait. It counts as dropped only the lines it did not write
// whole, and the count is reported on the pipe with the next line there.
TEST_F(FamilyAuditTest, AProcessThatGivesUpPartWayThroughABatchCountsOnlyWhatItDidNotWrite) {
  in_own_process([&] {
    int fds[2];
    ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    std::unique_ptr<logtest::StderrOnto> onto = std::make_unique<logtest::StderrOnto>(fds[1]);
    const int kLines = 200;
    const std::string pad(1000, '.');
    const pid_t child = ::fork();
    if (child == 0) {
      {
        // Handed to the sink together, as a writer thread's batch is.
        vorn::HoldBackRecords batch;
        for (int n = 0; n < kLines; ++n)
          VORN_LOG(vorn::VORN_LOG_ERROR, "the batch's line " << n << " " << pad);
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const int status = wait_or_kill(child, 60);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    logtest::Drain reader(fds[0]);
    VORN_LOG(vorn::VORN_LOG_ERROR, "the parent's line");
    onto.reset();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    const std::string text = reader.text();
    std::vector<int> seen(kLines, 0);
    long whole = 0, other = 0;
    for (const std::string& line : lines_of(text)) {
      const size_t at = line.find("the batch's line ");
      if (at == std::string::npos) continue;
      const long n = std::strtol(line.c_str() + at + 17, nullptr, 10);
      const bool is_whole =
          line.rfind("ERROR[", 0) == 0 && n >= 0 && n < kLines && line.size() > pad.size() &&
          line.compare(line.size() - pad.size() - 1, pad.size() + 1, " " + pad) == 0;
      if (is_whole && seen[static_cast<size_t>(n)]++ == 0)
        ++whole;
      else
        ++other;
    }
    EXPECT_GT(whole, 0) << "the pipe took none of the batch";
    EXPECT_LT(whole, kLines) << "the pipe took the whole batch";
    EXPECT_EQ(0, other) << "lines cut or written twice";
    EXPECT_EQ(kLines - whole, logtest::reported_drops(text)) << whole << " lines written whole";
    EXPECT_NE(std::string::npos, text.find("the parent's line"));
  });
}

// One thread's open waits on a FIFO nobody reads yet; meanwhile a close
// ends the writer that open started, and another thread's open starts the
// next writer and waits on a second FIFO. When the first open ends, the
// second open's writer still waits for its own open: its first line is the
// first line of the second FIFO, and the first FIFO gets none of it.
TEST_F(FamilyAuditTest, ANewWriterWaitsForTheOpenThatStartedItNotForAnEarlierOne) {
  const std::string first = path("first.fifo");
  const std::string second = path("second.fifo");
  ASSERT_EQ(0, ::mkfifo(first.c_str(), 0600));
  ASSERT_EQ(0, ::mkfifo(second.c_str(), 0600));
  int errors[2];
  ASSERT_EQ(0, ::pipe2(errors, O_CLOEXEC));
  std::unique_ptr<logtest::StderrOnto> onto = std::make_unique<logtest::StderrOnto>(errors[1]);
  std::unique_ptr<logtest::Drain> error_text = std::make_unique<logtest::Drain>(errors[0]);

  // Each open appends: a fresh open would set the FIFO aside for a file.
  std::atomic<pid_t> first_tid{0}, second_tid{0};
  std::atomic<int> first_rc{-1}, second_rc{-1};
  std::thread first_open([&] {
    first_tid = logtest::thread_id();
    first_rc = Logger::open(first, true);
  });
  ASSERT_TRUE(logtest::wait_until(
      [&] { return first_tid != 0 && logtest::blocked_in(first_tid) == SYS_openat; }));
  Logger::close();
  std::thread second_open([&] {
    second_tid = logtest::thread_id();
    second_rc = Logger::open(second, true);
  });
  ASSERT_TRUE(logtest::wait_until(
      [&] { return second_tid != 0 && logtest::blocked_in(second_tid) == SYS_openat; }));

  const int first_fd = ::open(first.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(first_fd, 0);
  first_open.join();
  ASSERT_EQ(0, first_rc.load());
  ::fcntl(first_fd, F_SETFL, ::fcntl(first_fd, F_GETFL) & ~O_NONBLOCK);
  logtest::Drain first_text(first_fd);
  // A writer let go by the first open would write its first line there now;
  // the one that waits writes nothing there, so this wait only gives the
  // first its chance.
  first_text.has("Starting logging thread.", 1);

  const int second_fd = ::open(second.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(second_fd, 0);
  second_open.join();
  ASSERT_EQ(0, second_rc.load());
  ::fcntl(second_fd, F_SETFL, ::fcntl(second_fd, F_GETFL) & ~O_NONBLOCK);
  logtest::Drain second_text(second_fd);
  VORN_LOG(vorn::VORN_LOG_ERROR, "the line after both opens");
  EXPECT_TRUE(second_text.has("the line after both opens"));
  Logger::close();
  first_text.join();
  second_text.join();
  ::close(first_fd);
  ::close(second_fd);
  onto.reset();
  ::close(errors[1]);
  error_text->join();
  ::close(errors[0]);

  const std::vector<std::string> lines = lines_of(second_text.text());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(logtest::like(lines[0], "INFO [*] vorn_Logger.cpp:* Starting logging thread."))
      << lines[0];
  EXPECT_EQ(std::string::npos, first_text.text().find("Starting logging thread."))
      << first_text.text();
}
