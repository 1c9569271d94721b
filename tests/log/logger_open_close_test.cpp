// Opening and closing the log around its writer thread: a new writer's first
// line goes to the output the open was for.
#include "log_fixture.h"
#include "log_pipes.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using logtest::LoggerTest;
using vorn::Logger;

namespace open_close_test {

using logtest::blocked_in;
using logtest::Drain;
using logtest::StderrOnto;
using logtest::thread_id;
using logtest::thread_named;
using logtest::wait_until;

const char kStartLine[] = "INFO [*] vorn_Logger.cpp:* Starting logging thread.";

// The lines of text that hold tag.
std::vector<std::string> lines_with(const std::string& text, const std::string& tag) {
  std::vector<std::string> found;
  for (const std::string& line : logtest::split_lines(text))
    if (line.find(tag) != std::string::npos) found.push_back(line);
  return found;
}

// Each open of a file with a new writer thread: the writer's first line is
// the file's first line, and none of it reaches standard error, where the
// log was before. A regular file many times over; a FIFO whose reader comes
// only once the new writer has started and waits.
TEST_F(LoggerTest, TheNewWritersFirstLineGoesToTheFileTheOpenWasFor) {
  int err[2];
  ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
  Drain err_drain(err[0]);
  {
    StderrOnto onto(err[1]);
    const int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
      const std::string file = path("first_" + std::to_string(round) + ".log");
      ASSERT_EQ(0, Logger::open(file, false));
      Logger::close();
      const std::vector<std::string> lines = logtest::split_lines(logtest::read_file(file));
      ASSERT_FALSE(lines.empty()) << "round " << round;
      EXPECT_TRUE(logtest::like(lines[0], kStartLine)) << "round " << round << ": " << lines[0];
    }

    const std::string fifo = path("first.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::atomic<pid_t> opener_tid{0};
    std::atomic<int> opened{-1};
    std::thread opener([&] {
      opener_tid = thread_id();
      opened = Logger::open(fifo, true);
    });
    EXPECT_TRUE(wait_until([&] { return opener_tid != 0 && blocked_in(opener_tid) == SYS_openat; }))
        << "the open did not wait for a reader";
    pid_t writer = 0;
    EXPECT_TRUE(wait_until([&] {
      return (writer = thread_named("vorn_Logger")) != 0 && blocked_in(writer) == SYS_futex;
    })) << "the new writer did not wait";
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string text;
    {
      Drain drain(reader);
      opener.join();
      EXPECT_EQ(0, opened.load());
      Logger::close();
      text = drain.text();
    }
    ::close(reader);
    const std::vector<std::string> lines = logtest::split_lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(logtest::like(lines[0], kStartLine)) << lines[0];
  }
  ::close(err[1]);
  const std::string on_stderr = err_drain.text();
  ::close(err[0]);
  EXPECT_TRUE(lines_with(on_stderr, "Starting logging thread.").empty()) << on_stderr;
}

}  // namespace open_close_test
