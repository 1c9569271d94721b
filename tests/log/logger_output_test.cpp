// How the log writes its outputs whatever another process did to them: a
// pipe another process set non-blocking is waited for as a blocking one, and
// a log file that two processes write, one of them having opened it fresh,
// keeps the lines of both.
//
// Each case runs in a process of its own, started by exec: some must start
// from a process that never forked.
#include "child_wait.h"
#include "log_pipes.h"
#include "own_process.h"

#include <atomic>
#include <memory>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using logtest::OwnProcessLoggerTest;
using qrvqd_test::wait_or_kill;
using vorn::Logger;

namespace output_test {

using logtest::blocked_in;
using logtest::Drain;
using logtest::reported_drops;
using logtest::StderrOnto;
using logtest::thread_id;
using logtest::thread_named;
using logtest::wait_until;

const char kPad[] =
    " .........................................................................."
    "..........................................................................";

// How many lines hold `tag` followed by each number below `count` ("": each
// once), and how many of them there are in all.
std::string each_at_most_once(const std::string& text, const std::string& tag, long count,
                              long* there) {
  std::vector<int> seen(static_cast<size_t>(count), 0);
  std::ostringstream bad;
  *there = 0;
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    char* end = nullptr;
    const long n = std::strtol(text.c_str() + at + tag.size(), &end, 10);
    if (end == text.c_str() + at + tag.size()) continue;
    if (n < 0 || n >= count) {
      bad << tag << n << " was never logged; ";
      continue;
    }
    if (++seen[static_cast<size_t>(n)] == 2) bad << tag << n << " is there twice; ";
    ++*there;
  }
  return bad.str();
}

// A pipe whose ends close with the object.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

bool send_byte(int fd) { return ::write(fd, "g", 1) == 1; }

bool receive_byte(int fd, int seconds = 60) {
  pollfd p = {fd, POLLIN, 0};
  char b = 0;
  return ::poll(&p, 1, seconds * 1000) == 1 && ::read(fd, &b, 1) == 1;
}

}  // namespace output_test

using namespace output_test;

class LoggerOutputTest : public OwnProcessLoggerTest {};

// Standard error is a pipe set non-blocking (on the open file description,
// as another process sharing it may set it), which nobody reads for a
// while. Whoever writes there (the writer thread, a statement written at
// once, a direct writer; in a process that never forked, or in the parent
// of a family) waits for room as on a blocking pipe: every line arrives
// whole, or is counted in a drop report (a full queue), none is lost unseen.
TEST_F(LoggerOutputTest, ANonBlockingPipeIsWaitedForAsABlockingOne) {
  enum class Writer { thread, at_once, direct };
  struct Case {
    const char* name;
    Writer writer;
    bool forked_first;
  };
  const Case cases[] = {
      {"the writer thread, in a process that never forked", Writer::thread, false},
      {"the writer thread, in the parent of a family", Writer::thread, true},
      {"statements written at once", Writer::at_once, false},
      {"a direct writer", Writer::direct, false},
  };
  const long kLines = 3001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      if (c.forked_first) {
        const pid_t first = ::fork();
        if (first == 0) ::_exit(0);
        ASSERT_GT(first, 0);
        wait_or_kill(first, 60);
      }
      Pipe pipe;
      ASSERT_GE(pipe.w, 0);
      ASSERT_EQ(0, ::fcntl(pipe.w, F_SETFL, ::fcntl(pipe.w, F_GETFL) | O_NONBLOCK));
      std::unique_ptr<StderrOnto> onto = std::make_unique<StderrOnto>(pipe.w);
      setenv("LOGGER_ASYNC", c.writer == Writer::thread ? "yes" : "no", 1);
      const int opened = Logger::open("stderr", false);
      unsetenv("LOGGER_ASYNC");
      ASSERT_EQ(0, opened);

      std::atomic<pid_t> logging_tid{0};
      std::thread logging([&] {
        logging_tid = thread_id();
        for (long n = 0; n < kLines; ++n) {
          if (c.writer == Writer::direct)
            Logger::log(vorn::VORN_LOG_ERROR, "non-blocking line %ld%s", n, kPad);
          else
            VORN_LOG(vorn::VORN_LOG_ERROR, "non-blocking line " << n << kPad);
        }
      });
      // Nobody reads until the thread that writes waits for room (or, were
      // the lines lost, long after they all were made).
      pid_t writing = 0;
      ASSERT_TRUE(wait_until([&] {
        writing = c.writer == Writer::thread ? thread_named("vorn_Logger") : logging_tid.load();
        return writing != 0;
      }));
      const bool waited = wait_until([&] {
        const long call = blocked_in(writing);
        return call == SYS_poll || call == SYS_ppoll;
      });
      Drain drain(pipe.r);
      logging.join();
      Logger::close();
      onto.reset();
      pipe.close_write();

      const std::string text = drain.text();
      long there = 0;
      EXPECT_EQ("", each_at_most_once(text, "non-blocking line ", kLines, &there));
      EXPECT_EQ(kLines, there + reported_drops(text))
          << there << " lines arrived, " << reported_drops(text) << " reported dropped";
      EXPECT_TRUE(waited) << "the thread that writes never waited for room";
      if (c.writer != Writer::thread) {
        EXPECT_EQ(0, reported_drops(text)) << "a line written at once was dropped";
      }
    });
  }
}

// The parent opens its log file (fresh, or appending) and a process forked
// from it opens the same file again, appending, as process.h allows. The
// forked process logs its lines while the parent logs the first half of its
// own, then ends; the parent logs the rest. Every line of both is in the
// file once: none overwrote another. (Statements are written at once, so
// that no full queue drops any.)
TEST_F(LoggerOutputTest, TwoProcessesWritingOneLogFileOverwriteNoneOfEachOthersLines) {
  struct Case {
    const char* name;
    bool parent_appends;
  };
  const Case cases[] = {
      {"the parent opened the file fresh", false},
      {"the parent opened the file appending", true},
  };
  const long kLines = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      const std::string file = path("shared.log");
      setenv("LOGGER_ASYNC", "no", 1);
      ASSERT_EQ(0, Logger::open(file, c.parent_appends));
      Pipe ready, go;
      const pid_t child = ::fork();
      if (child == 0) {
        if (Logger::open(file, true) != 0) ::_exit(2);
        if (!send_byte(ready.w) || !receive_byte(go.r)) ::_exit(3);
        for (long n = 0; n < kLines; ++n)
          VORN_LOG(vorn::VORN_LOG_INFO, "forked process's line " << n << kPad);
        Logger::close();
        ::_exit(0);
      }
      ASSERT_GT(child, 0);
      ASSERT_TRUE(receive_byte(ready.r)) << "the forked process did not open the file";
      send_byte(go.w);
      long n = 0;
      for (; n < kLines / 2; ++n) VORN_LOG(vorn::VORN_LOG_INFO, "parent's line " << n << kPad);
      const int status = wait_or_kill(child, 120);
      for (; n < kLines; ++n) VORN_LOG(vorn::VORN_LOG_INFO, "parent's line " << n << kPad);
      Logger::close();
      unsetenv("LOGGER_ASYNC");

      EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      const std::string text = logtest::read_file(file);
      for (const char* tag : {"parent's line ", "forked process's line "}) {
        long there = 0;
        EXPECT_EQ("", each_at_most_once(text, tag, kLines, &there)) << tag;
        EXPECT_EQ(kLines, there) << tag << "lines were overwritten";
      }
      EXPECT_EQ(0, reported_drops(text));
    });
  }
}
