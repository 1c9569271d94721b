// How the log writes its outputs whatever another process did to them: a
// pipe another process set non-blocking is waited for as a blocking one, and
// a log file that two processes write, one of them having opened it fresh,
// keeps the lines of both, also when they roll it over: its size decides,
// whoever wrote it, and only one of them sets it aside.
//
// Each case runs in a process of its own, started by exec: some must start
// from a process that never forked.
#include "child_wait.h"
#include "log_pipes.h"
#include "own_process.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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

namespace output_test {

// A program of its own (log_roll_writer) that logs numbered lines into a
// log file, a phase at a time, as the test tells it.
class WriterProgram {
 public:
  WriterProgram(const std::string& file, size_t limit, const std::string& tag, long lines,
                int phases) {
    const std::string limit_arg = std::to_string(limit);
    const std::string lines_arg = std::to_string(lines);
    const std::string phases_arg = std::to_string(phases);
    m_pid = ::fork();
    if (m_pid == 0) {
      if (::dup2(m_go.r, STDIN_FILENO) < 0 || ::dup2(m_done.w, STDOUT_FILENO) < 0) ::_exit(126);
      ::execl(LOG_ROLL_WRITER, "log_roll_writer", file.c_str(), limit_arg.c_str(), tag.c_str(),
              lines_arg.c_str(), phases_arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    m_go.close_read();
    m_done.close_write();
  }
  ~WriterProgram() { end(); }
  WriterProgram(const WriterProgram&) = delete;
  WriterProgram& operator=(const WriterProgram&) = delete;

  bool started() const { return m_pid > 0; }
  // Its log is open (at the start), or its phase is done.
  bool ready() { return receive_byte(m_done.r); }
  bool go() { return send_byte(m_go.w); }
  // Its exit status once it has ended (-1: killed at the deadline).
  int end() {
    if (m_pid > 0) {
      m_go.close_write();
      m_status = wait_or_kill(m_pid, 120);
      m_pid = -1;
    }
    return m_status;
  }

 private:
  Pipe m_go;
  Pipe m_done;
  pid_t m_pid = -1;
  int m_status = -1;
};

bool exited_with_0(int status) {
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

off_t size_of(const std::string& file) {
  struct stat sb;
  return ::stat(file.c_str(), &sb) == 0 ? sb.st_size : -1;
}

}  // namespace output_test

// Two processes log into one log file with a size limit, each a statement
// at a time: two programs of their own that each open the file appending,
// or the parent and a process forked from it that opens the file again.
// Together they log half as much again as the limit, in two phases that
// both go through at once; the first takes the file near the limit, the
// second past it. So the file is rolled over once: every line either
// process logged is in the file or in the ".old" it was set aside as, and
// neither grows much past the limit. A process that set aside again the
// file another had rolled over already would remove the lines of both.
// Each case runs a few rounds, for the two processes to find the file past
// the limit at the same moment.
TEST_F(LoggerOutputTest, TwoProcessesRollingOneLogFileOverKeepEveryLineTheOtherSetAside) {
  enum class Pair { programs, forked_fresh, forked_appending };
  struct Case {
    const char* name;
    Pair pair;
  };
  const Case cases[] = {
      {"two programs of their own, each appending", Pair::programs},
      {"the parent opened the file fresh, a forked process opens it again", Pair::forked_fresh},
      {"the parent opened it appending, a forked process opens it again", Pair::forked_appending},
  };
  const size_t kLimit = 200000;
  // Each line takes about 215 bytes: a phase of both takes the file to
  // about three quarters of the limit.
  const long kPerPhase = 350;
  const int kRounds = 4;
  const char* const kTags[] = {"first process's line ", "second process's line "};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      setenv("LOGGER_ASYNC", "no", 1);
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string file = path("shared" + std::to_string(round) + ".log");
        const std::string old = file + ".old";
        std::unique_ptr<WriterProgram> programs[2];
        Pipe go, done;
        pid_t child = -1;
        if (c.pair == Pair::programs) {
          for (int i = 0; i < 2; ++i) {
            programs[i] = std::make_unique<WriterProgram>(file, kLimit, kTags[i], kPerPhase, 2);
            ASSERT_TRUE(programs[i]->started());
            ASSERT_TRUE(programs[i]->ready()) << "program " << i << " did not open the file";
          }
        } else {
          ASSERT_EQ(0, Logger::open(file, c.pair == Pair::forked_appending));
          Logger::set_max_size(kLimit);
          child = ::fork();
          if (child == 0) {
            if (Logger::open(file, true) != 0) ::_exit(2);
            if (!send_byte(done.w)) ::_exit(3);
            long n = 0;
            for (int phase = 0; phase < 2; ++phase) {
              if (!receive_byte(go.r)) ::_exit(4);
              for (long end = n + kPerPhase; n < end; ++n)
                VORN_LOG(vorn::VORN_LOG_INFO, kTags[1] << n << kPad);
              if (!send_byte(done.w)) ::_exit(5);
            }
            Logger::close();
            ::_exit(0);
          }
          ASSERT_GT(child, 0);
          ASSERT_TRUE(receive_byte(done.r)) << "the forked process did not open the file";
        }
        long n = 0;
        for (int phase = 0; phase < 2; ++phase) {
          if (c.pair == Pair::programs) {
            for (auto& p : programs) ASSERT_TRUE(p->go());
            for (auto& p : programs) ASSERT_TRUE(p->ready()) << "phase " << phase;
          } else {
            ASSERT_TRUE(send_byte(go.w));
            for (long end = n + kPerPhase; n < end; ++n)
              VORN_LOG(vorn::VORN_LOG_INFO, kTags[0] << n << kPad);
            ASSERT_TRUE(receive_byte(done.r)) << "phase " << phase;
          }
          // The test's own measure: the first phase leaves the file below
          // the limit.
          if (phase == 0) {
            ASSERT_LT(size_of(file), static_cast<off_t>(kLimit));
            ASSERT_EQ(-1, size_of(old)) << "rolled over before the limit was reached";
          }
        }
        Logger::close();
        for (auto& p : programs) {
          if (p != nullptr) {
            EXPECT_TRUE(exited_with_0(p->end()));
          }
        }
        if (child > 0) {
          EXPECT_TRUE(exited_with_0(wait_or_kill(child, 120)));
        }

        const std::string text = logtest::read_file(old) + logtest::read_file(file);
        for (const char* tag : kTags) {
          long there = 0;
          EXPECT_EQ("", each_at_most_once(text, tag, 2 * kPerPhase, &there)) << tag;
          EXPECT_EQ(2 * kPerPhase, there) << tag << "lines were lost";
        }
        EXPECT_EQ(0, reported_drops(text));
        EXPECT_EQ(1u, count_of(text, "] Rolling Log\n")) << "the file was not rolled over once";
        // Past the limit by no more than a few lines of each.
        EXPECT_LE(size_of(old), static_cast<off_t>(kLimit + kLimit / 10));
        EXPECT_LE(size_of(file), static_cast<off_t>(kLimit + kLimit / 10));
      }
      unsetenv("LOGGER_ASYNC");
    });
  }
}

// A process opens its log file fresh, with a size limit; another process
// (one forked from it that opens the file again, or a program of its own)
// appends three times the limit to it with no limit of its own. The next
// batch of the first process finds the file past the limit and rolls it
// over: the file's size decides, not the bytes one process wrote.
TEST_F(LoggerOutputTest, WhatAnotherProcessAppendedCountsTowardTheSizeLimit) {
  struct Case {
    const char* name;
    bool program;
  };
  const Case cases[] = {
      {"a forked process that opens the file again", false},
      {"a program of its own", true},
  };
  const size_t kLimit = 100000;
  const long kLines = 3 * static_cast<long>(kLimit) / 200;
  const char kTag[] = "other process's line ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      const std::string file = path("limited.log");
      setenv("LOGGER_ASYNC", "no", 1);
      ASSERT_EQ(0, Logger::open(file, false));
      Logger::set_max_size(kLimit);
      VORN_LOG(vorn::VORN_LOG_INFO, "the first line");
      if (c.program) {
        WriterProgram other(file, size_t{1} << 40, kTag, kLines, 1);
        ASSERT_TRUE(other.started());
        ASSERT_TRUE(other.ready());
        ASSERT_TRUE(other.go());
        ASSERT_TRUE(other.ready());
        EXPECT_TRUE(exited_with_0(other.end()));
      } else {
        const pid_t child = ::fork();
        if (child == 0) {
          if (Logger::open(file, true) != 0) ::_exit(2);
          Logger::set_max_size(size_t{1} << 40);
          for (long n = 0; n < kLines; ++n) VORN_LOG(vorn::VORN_LOG_INFO, kTag << n << kPad);
          Logger::close();
          ::_exit(0);
        }
        ASSERT_GT(child, 0);
        EXPECT_TRUE(exited_with_0(wait_or_kill(child, 120)));
      }
      ASSERT_GT(size_of(file), static_cast<off_t>(2 * kLimit));
      VORN_LOG(vorn::VORN_LOG_INFO, "the line after");
      Logger::close();
      unsetenv("LOGGER_ASYNC");

      const std::string old_text = logtest::read_file(file + ".old");
      const std::string text = logtest::read_file(file);
      EXPECT_NE(std::string::npos, old_text.find("the first line\n")) << "not rolled over";
      long there = 0;
      EXPECT_EQ("", each_at_most_once(old_text, kTag, kLines, &there));
      EXPECT_EQ(kLines, there);
      EXPECT_EQ(1u, count_of(old_text, "] Rolling Log\n"));
      EXPECT_TRUE(logtest::has_line_like(
          text, "INFO [##/## ##:##:##.###] vorn_Logger.cpp:* [pid:*] Log file rolled"));
      EXPECT_NE(std::string::npos, text.find("the line after\n"));
      EXPECT_LT(size_of(file), static_cast<off_t>(kLimit));
    });
  }
}

// A process that rolls the log file over holds the file's lock until the
// new file is there; here a process takes that lock and never lets go (as
// one stopped in the middle of a roll-over would not). Another process
// writing the file, past its limit, waits for it the bound once: its next
// batch waits a second at most and goes into the file, and so do the
// batches after it, at once. Once the holder has ended (killed), the next
// batch rolls the file over, and no line is lost. (The waits are told by
// the time the statements slept, not by the time a loaded machine kept
// them from running.)
TEST_F(LoggerOutputTest, AProcessStuckWhileItRollsTheFileOverCostsTheOthersTheBoundOnce) {
  in_own_process([&] {
    const std::string file = path("held.log");
    const size_t kLimit = 10000;
    setenv("LOGGER_ASYNC", "no", 1);
    ASSERT_EQ(0, Logger::open(file, true));
    unsetenv("LOGGER_ASYNC");
    Logger::set_max_size(kLimit);
    // Past the limit, written as another process would.
    const std::string filler = "filler " + std::string(2 * kLimit, 'f') + "\n";
    {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(filler.size()), ::write(fd, filler.data(), filler.size()));
      ::close(fd);
    }
    Pipe ready;
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
      struct flock lk = {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_SETLK, &lk) != 0) ::_exit(2);
      if (!send_byte(ready.w)) ::_exit(3);
      for (;;) ::pause();
    }
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(receive_byte(ready.r)) << "the holder did not take the lock";

    // Ends the holder once the statements are made: at once, or after a
    // while if one waits for it for good.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      wait_until([&] { return done.load(); }, 30);
      ::kill(holder, SIGKILL);
    });
    const int kLines = 5;
    double slept[kLines];
    double took[kLines];
    for (int n = 0; n < kLines; ++n) {
      const logtest::SleepWatch watch;
      const auto t0 = std::chrono::steady_clock::now();
      VORN_LOG(vorn::VORN_LOG_INFO, "line while the holder holds the lock " << n);
      took[n] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      slept[n] = watch.slept_ms();
    }
    done = true;
    watchdog.join();
    const int status = wait_or_kill(holder, 60);
    EXPECT_TRUE(status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    VORN_LOG(vorn::VORN_LOG_INFO, "line after the holder ended");
    Logger::close();

    EXPECT_GE(took[0], 900) << "the first batch did not wait for the holder";
    EXPECT_LT(slept[0], 3000) << "the first batch waited past the bound";
    for (int n = 1; n < kLines; ++n)
      EXPECT_LT(slept[n], 500) << "batch " << n << " waited for the holder again";
    const std::string old_text = logtest::read_file(file + ".old");
    const std::string text = logtest::read_file(file);
    EXPECT_NE(std::string::npos, old_text.find(filler));
    long there = 0;
    EXPECT_EQ("",
              each_at_most_once(old_text, "line while the holder holds the lock ", kLines, &there));
    EXPECT_EQ(kLines, there);
    EXPECT_EQ(1u, count_of(old_text, "] Rolling Log\n"));
    EXPECT_TRUE(logtest::has_line_like(
        text, "INFO [##/## ##:##:##.###] vorn_Logger.cpp:* [pid:*] Log file rolled"));
    EXPECT_NE(std::string::npos, text.find("line after the holder ended\n"));
  });
}

// Two processes write one log file with size limits of their own: the
// first a small one, the other one the file never reaches. The first rolls
// the file over twice; the other writes between the two (into the file set
// aside, as it finds the file below its limit) and after the second, which
// removed the file it writes. Its lines after the second are in the log
// (the file or its ".old"), once: it goes on in the file the name names, as
// it would have had the file reached its own limit. The other process is a
// program of its own, a process forked from the first that opens the file
// again, or one forked from it that writes the first one's descriptor.
TEST_F(LoggerOutputTest, AProcessWhoseLimitTheFileNeverReachesKeepsItsLinesInTheLog) {
  enum class Other { program, forked_opening, forked_sharing };
  struct Case {
    const char* name;
    Other other;
  };
  const Case cases[] = {
      {"a program of its own", Other::program},
      {"a forked process that opens the file again", Other::forked_opening},
      {"a forked process that writes the first one's descriptor", Other::forked_sharing},
  };
  const size_t kLimit = 20000;
  const size_t kNoLimit = size_t{1} << 40;
  const long kPerPhase = 10;
  const char kTag[] = "other process's line ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      const std::string file = path("limits.log");
      const std::string old = file + ".old";
      setenv("LOGGER_ASYNC", "no", 1);
      ASSERT_EQ(0, Logger::open(file, false));
      Logger::set_max_size(kLimit);
      std::unique_ptr<WriterProgram> program;
      Pipe go, done;
      pid_t child = -1;
      if (c.other == Other::program) {
        program = std::make_unique<WriterProgram>(file, kNoLimit, kTag, kPerPhase, 2);
        ASSERT_TRUE(program->started());
        ASSERT_TRUE(program->ready()) << "the program did not open the file";
      } else {
        child = ::fork();
        if (child == 0) {
          if (c.other == Other::forked_opening && Logger::open(file, true) != 0) ::_exit(2);
          Logger::set_max_size(kNoLimit);
          if (!send_byte(done.w)) ::_exit(3);
          long n = 0;
          for (int phase = 0; phase < 2; ++phase) {
            if (!receive_byte(go.r)) ::_exit(4);
            for (long end = n + kPerPhase; n < end; ++n)
              VORN_LOG(vorn::VORN_LOG_INFO, kTag << n << kPad);
            if (!send_byte(done.w)) ::_exit(5);
          }
          Logger::close();
          ::_exit(0);
        }
        ASSERT_GT(child, 0);
        ASSERT_TRUE(receive_byte(done.r)) << "the forked process did not start";
      }
      const auto other_phase = [&] {
        if (program != nullptr) return program->go() && program->ready();
        return send_byte(go.w) && receive_byte(done.r);
      };
      // The first process's lines take the file past its limit; the next
      // one rolls it over.
      long n = 0;
      const auto roll_over = [&] {
        while (size_of(file) <= static_cast<off_t>(kLimit))
          VORN_LOG(vorn::VORN_LOG_INFO, "first process's line " << n++ << kPad);
        VORN_LOG(vorn::VORN_LOG_INFO, "first process's line " << n++ << kPad);
      };
      roll_over();
      const long first_after_roll = n - 1;
      ASSERT_GT(size_of(old), static_cast<off_t>(kLimit)) << "not rolled over";
      ASSERT_TRUE(other_phase()) << "phase 1";
      roll_over();
      ASSERT_EQ(std::string::npos, logtest::read_file(old).find(kTag))
          << "the second roll-over kept the file the other process wrote";
      ASSERT_TRUE(other_phase()) << "phase 2";
      Logger::close();
      unsetenv("LOGGER_ASYNC");
      if (program != nullptr) {
        EXPECT_TRUE(exited_with_0(program->end()));
      } else {
        EXPECT_TRUE(exited_with_0(wait_or_kill(child, 120)));
      }

      const std::string text = logtest::read_file(old) + logtest::read_file(file);
      std::vector<std::string> second_phase;
      for (const std::string& line : logtest::split_lines(text)) {
        const size_t at = line.find(kTag);
        if (at != std::string::npos &&
            std::strtol(line.c_str() + at + sizeof(kTag) - 1, nullptr, 10) >= kPerPhase)
          second_phase.push_back(line);
      }
      EXPECT_EQ(static_cast<size_t>(kPerPhase), second_phase.size())
          << "the other process's lines after the second roll-over are not in the log";
      // The first process's lines since the first roll-over are all there.
      const size_t since =
          text.find("first process's line " + std::to_string(first_after_roll) + " ");
      ASSERT_NE(std::string::npos, since) << "the first line after the first roll-over is gone";
      long there = 0;
      EXPECT_EQ("", each_at_most_once(text.substr(since), "first process's line ", n, &there));
      EXPECT_EQ(n - first_after_roll, there);
    });
  }
}
