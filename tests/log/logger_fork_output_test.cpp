// The log's output around forks without exec: a fork never waits for the
// output, whatever another thread does in the logger; a forked process whose
// output is stalled drops what it cannot write and reports it later; on a
// pipe or a socket no line of one process of the family cuts another's; and
// a forked process logs whatever another thread of the parent held at the
// fork, among the framework's locks and the C library's.
#include "child_wait.h"
#include "log_fixture.h"
#include "log_pipes.h"

#include <vorn/Selector2.h>
#include <vorn/SysAsyncCommand.h>
#include <vorn/sys/mutex.h>

#include "log/vorn_LoggerInternal.h"
#include "sys/fork_locks.h"
#include "sys/sys_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using logtest::LoggerTest;
using qrvqd_test::wait_or_kill_by;
using vorn::Logger;

namespace fork_output_test {

using logtest::blocked_in;
using logtest::Drain;
using logtest::FullPipe;
using logtest::reported_drops;
using logtest::StderrOnto;
using logtest::thread_id;
using logtest::thread_named;
using logtest::wait_until;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace fork_output_test

using namespace fork_output_test;

// Standard error is a pipe nobody reads, and another thread is inside the
// logger, stuck on that output: the writer thread in its batch, a statement
// written at once, a direct writer, or close() waiting for the writer's last
// batch. Each fork returns at once (the framework's lock waits up to a
// second for a holder, so a fork held by it takes that long), the framework's
// lock stays free for the other threads, and each forked process, whose own
// line the output cannot take either, ends by itself.
TEST_F(LoggerTest, ForkReturnsAtOnceWhileAnotherThreadIsStuckOnAStalledOutput) {
  enum class Stuck { writer, statement, direct, close };
  struct Case {
    const char* name;
    const char* async;
    Stuck stuck;
  };
  const Case cases[] = {
      {"the writer thread writes a batch", "yes", Stuck::writer},
      {"a statement is written at once", "no", Stuck::statement},
      {"a direct writer writes", "no", Stuck::direct},
      {"close() waits for the writer's last batch", "yes", Stuck::close},
  };
  const int kForks = 6;
  // Well under the framework's lock's wait, and room for a slow machine: a
  // fork that waits for that lock waits so every time, so the fastest of
  // the forks must be under it. A single fork may take longer on a loaded
  // machine (a sanitizer's fork copies much), but not as long as a wait for
  // the output, which never ends.
  const double kForkBoundMs = 600;
  const double kAnyForkBoundMs = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullPipe pipe;
    ASSERT_GE(pipe.fds[1], 0);
    std::unique_ptr<Drain> drain;
    {
      StderrOnto onto(pipe.fds[1]);
      setenv("LOGGER_ASYNC", c.async, 1);
      const int opened = Logger::open("stderr", false);
      unsetenv("LOGGER_ASYNC");
      ASSERT_EQ(0, opened);

      // The thread that gets stuck on the output, and the id of the thread
      // whose system call shows it.
      std::atomic<pid_t> stuck_tid{0};
      std::atomic<bool> stop{false};
      std::thread other([&] {
        switch (c.stuck) {
          case Stuck::writer:
            while (!stop) VORN_LOG(vorn::VORN_LOG_ERROR, "the other thread's line");
            break;
          case Stuck::statement:
            stuck_tid = thread_id();
            VORN_LOG(vorn::VORN_LOG_ERROR, "the other thread's line");
            break;
          case Stuck::direct:
            stuck_tid = thread_id();
            Logger::log(vorn::VORN_LOG_ERROR, "the other thread's %s", "line");
            break;
          case Stuck::close:
            VORN_LOG(vorn::VORN_LOG_ERROR, "the other thread's line");
            stuck_tid = thread_id();
            Logger::close();
            break;
        }
      });
      // The writer thread's id, where it is the one that writes.
      pid_t writer = 0;
      if (c.stuck == Stuck::writer || c.stuck == Stuck::close) {
        ASSERT_TRUE(wait_until([&] { return (writer = thread_named("vorn_Logger")) != 0; }))
            << "no writer thread";
      }
      // Stuck: in write (1), or in close()'s join (a futex wait, 202) with
      // the writer in write.
      const bool stuck = wait_until([&] {
        switch (c.stuck) {
          case Stuck::writer:
            return blocked_in(writer) == 1;
          case Stuck::statement:
          case Stuck::direct:
            return stuck_tid != 0 && blocked_in(stuck_tid) == 1;
          case Stuck::close:
            return stuck_tid != 0 && blocked_in(stuck_tid) == 202 && blocked_in(writer) == 1;
        }
        return false;
      });
      EXPECT_TRUE(stuck) << "the other thread did not get stuck on the output";

      std::vector<pid_t> forked;
      std::vector<double> took;
      std::atomic<bool> forker_done{false};
      std::thread forker([&] {
        for (int i = 0; i < kForks; ++i) {
          const auto t0 = Clock::now();
          const pid_t pid = ::fork();
          if (pid == 0) {
            VORN_LOG(vorn::VORN_LOG_ERROR, "forked process " << i);
            ::_exit(0);
          }
          took.push_back(ms_since(t0));
          if (pid < 0) break;
          forked.push_back(pid);
        }
        forker_done = true;
      });
      // Another thread takes the framework's lock meanwhile, as the post
      // office and every locking loop do.
      bool global_free = true;
      const auto free_until = Clock::now() + std::chrono::seconds(5);
      while (!forker_done && Clock::now() < free_until) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        if (pthread_mutex_timedlock(&vorn::vorn_global_lock_r, &until) != 0) {
          global_free = false;
          break;
        }
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const bool forks_returned = wait_until([&] { return forker_done.load(); }, 20);
      // Reading the pipe lets everything stuck on it go on.
      drain = std::make_unique<Drain>(pipe.fds[0]);
      forker.join();
      stop = true;
      other.join();
      const auto until = Clock::now() + std::chrono::seconds(60);
      int stuck_forks = 0;
      for (pid_t pid : forked) {
        const int status = wait_or_kill_by(pid, until);
        if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck_forks;
      }
      Logger::close();
      EXPECT_TRUE(forks_returned) << "a fork waited for the stalled output";
      EXPECT_TRUE(global_free) << "the framework's lock was held while the output stalled";
      ASSERT_EQ(kForks, static_cast<int>(forked.size())) << "fork failed";
      for (size_t i = 0; i < took.size(); ++i)
        EXPECT_LT(took[i], kAnyForkBoundMs) << "fork " << i << " took " << took[i] << " ms";
      if (!took.empty()) {
        EXPECT_LT(*std::min_element(took.begin(), took.end()), kForkBoundMs) << "every fork waited";
      }
      EXPECT_EQ(0, stuck_forks) << stuck_forks << " forked processes did not end by themselves";
    }
    pipe.close_write_end();
    drain->join();
  }
}

// A forked process whose output takes nothing drops its lines rather than
// waiting for good, and says how many once the output takes lines again; if
// it ends first, the parent's next line says it.
TEST_F(LoggerTest, ForkedProcessDropsWhatAStalledOutputDoesNotTakeAndReportsItLater) {
  const int kStalled = 50;
  const bool kEndsFirst = true;
  for (const bool ends_first : {false, kEndsFirst}) {
    SCOPED_TRACE(ends_first ? "the forked process ends while stalled" : "it logs after the drain");
    FullPipe pipe;
    ASSERT_GE(pipe.fds[1], 0);
    int go[2], ready[2];
    ASSERT_EQ(0, ::pipe(go));
    ASSERT_EQ(0, ::pipe(ready));
    std::unique_ptr<Drain> drain;
    {
      StderrOnto onto(pipe.fds[1]);
      ASSERT_EQ(0, Logger::open("stderr", false));
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (int i = 0; i < kStalled; ++i) VORN_LOG(vorn::VORN_LOG_ERROR, "stalled line " << i);
        char b = 'r';
        if (::write(ready[1], &b, 1) != 1) ::_exit(2);
        if (ends_first) ::_exit(0);
        if (::read(go[0], &b, 1) != 1) ::_exit(3);
        VORN_LOG(vorn::VORN_LOG_ERROR, "line after the drain");
        ::_exit(0);
      }
      ASSERT_GT(pid, 0);
      // The forked process gets through its statements by itself.
      pollfd p = {ready[0], POLLIN, 0};
      const bool got_through = ::poll(&p, 1, 30000) == 1;
      EXPECT_TRUE(got_through) << "the forked process waits on its stalled output";
      int status = ends_first ? qrvqd_test::wait_or_kill(pid, 60) : 0;
      drain = std::make_unique<Drain>(pipe.fds[0]);
      // The pipe emptied: the next line goes through.
      EXPECT_TRUE(wait_until([&] { return drain->size() >= pipe.filled; }));
      if (ends_first) {
        VORN_LOG(vorn::VORN_LOG_ERROR, "line after the drain");
      } else {
        const char b = 'g';
        EXPECT_EQ(1, ::write(go[1], &b, 1));
        status = qrvqd_test::wait_or_kill(pid, 60);
      }
      EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      Logger::close();
    }
    for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
    pipe.close_write_end();
    const std::string text = drain->text();
    EXPECT_NE(std::string::npos, text.find("line after the drain"));
    EXPECT_EQ(std::string::npos, text.find("stalled line ")) << "the stalled output took a line";
    EXPECT_EQ(kStalled, reported_drops(text))
        << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  }
}

namespace fork_output_test {

// Starts `cat` reading `in` into file `out`; returns its process id.
pid_t start_reader(int in, const std::string& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // System calls only until the exec.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
    ::execl("/bin/cat", "cat", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

// What a line of the test's statements must be: the logger's prefix, then
// `tag`, a number and the padding, nothing else.
const char kPad[] =
    " .........................................................................."
    ".........................................................................."
    "......................................";

// The numbers of whole lines per tag, and the lines that are not whole.
struct Lines {
  std::map<std::string, std::vector<int>> seen;  // tag -> times each number was seen
  long torn = 0;
  std::vector<std::string> examples;
};

// Parses "ERROR[time] file:line <tag> <n><pad>" lines; every other line must
// be one of the logger's own.
Lines parse(const std::string& text, const std::vector<std::string>& tags, int count) {
  Lines out;
  for (const std::string& tag : tags) out.seen[tag].assign(static_cast<size_t>(count), 0);
  for (const std::string& line : logtest::split_lines(text)) {
    if (line.empty() || line.find("logging thread.") != std::string::npos ||
        line.find("Log messages have been dropped. count=") != std::string::npos)
      continue;
    bool whole = false;
    if (line.compare(0, 6, "ERROR[") == 0) {
      const size_t close = line.find("] ");
      const size_t space = close == std::string::npos ? close : line.find(' ', close + 2);
      if (space != std::string::npos) {
        const std::string rest = line.substr(space + 1);
        for (const std::string& tag : tags) {
          if (rest.compare(0, tag.size(), tag) != 0) continue;
          char* end = nullptr;
          const long n = std::strtol(rest.c_str() + tag.size(), &end, 10);
          if (n >= 0 && n < count && std::string(end) == kPad) {
            ++out.seen[tag][static_cast<size_t>(n)];
            whole = true;
          }
          break;
        }
      }
    }
    if (!whole) {
      ++out.torn;
      if (out.examples.size() < 3) out.examples.push_back(line.substr(0, 300));
    }
  }
  return out;
}

}  // namespace fork_output_test

// The log on standard error, a pipe or a socket that another process reads:
// one thread of the parent logs numbered lines of about 200 bytes while
// several forked processes log thousands each. Every line in the output is
// whole: none cut by another process's, none written twice, and every one
// logged is there or counted as dropped.
TEST_F(LoggerTest, LinesOfForkedProcessesAndTheParentStayWholeOnAPipeOrASocket) {
  struct Case {
    const char* name;
    bool socket;
  };
  const Case cases[] = {{"pipe", false}, {"socket", true}};
  const int kForks = 8;
  const int kForkedLines = 2000;
  const int kParentMax = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    if (c.socket)
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    else
      ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
    // The smallest buffer the system allows: a piece longer than it is
    // taken in parts, as any piece is once a slower reader lets it fill.
    if (c.socket) {
      const int size = 4096;
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    } else {
      ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    const std::string file = path(std::string("read_from_") + c.name + ".log");
    const pid_t reader = start_reader(fds[0], file);
    ASSERT_GT(reader, 0);
    ::close(fds[0]);
    std::atomic<long> logged{0};
    int stuck = 0;
    {
      StderrOnto onto(fds[1]);
      ASSERT_EQ(0, Logger::open("stderr", false));
      std::atomic<bool> stop{false};
      std::thread parent([&] {
        long n = 0;
        while (!stop.load(std::memory_order_relaxed) && n < kParentMax) {
          VORN_LOG(vorn::VORN_LOG_ERROR, "parent line " << n << kPad);
          logged.store(++n, std::memory_order_relaxed);
          // About 20,000 lines a second: the reader keeps up.
          if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      ASSERT_TRUE(wait_until([&] { return logged.load() > 1000; }));
      std::vector<pid_t> forked;
      for (int k = 0; k < kForks; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          for (int n = 0; n < kForkedLines; ++n)
            VORN_LOG(vorn::VORN_LOG_ERROR, "forked " << k << " line " << n << kPad);
          ::_exit(0);
        }
        if (pid < 0) break;
        forked.push_back(pid);
      }
      const auto until = Clock::now() + std::chrono::seconds(120);
      for (pid_t pid : forked) {
        const int status = wait_or_kill_by(pid, until);
        if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck;
      }
      stop = true;
      parent.join();
      Logger::close();
      ASSERT_EQ(kForks, static_cast<int>(forked.size())) << "fork failed";
    }
    ::close(fds[1]);
    const int rstatus = qrvqd_test::wait_or_kill(reader, 60);
    EXPECT_TRUE(rstatus >= 0 && WIFEXITED(rstatus)) << "the reader did not end";
    EXPECT_EQ(0, stuck) << stuck << " forked processes did not end by themselves";

    const std::string text = logtest::read_file(file);
    std::vector<std::string> tags = {"parent line "};
    for (int k = 0; k < kForks; ++k) tags.push_back("forked " + std::to_string(k) + " line ");
    const Lines lines = parse(text, tags, static_cast<int>(std::max<long>(logged, kForkedLines)));
    EXPECT_EQ(0, lines.torn) << "lines not whole, e.g.:\n"
                             << (lines.examples.empty() ? "" : lines.examples[0]) << "\n"
                             << (lines.examples.size() < 2 ? "" : lines.examples[1]);
    long written = 0, twice = 0, missing = 0;
    for (const auto& tag : lines.seen) {
      const long count = tag.first == "parent line " ? logged.load() : kForkedLines;
      for (long n = 0; n < static_cast<long>(tag.second.size()); ++n) {
        const int times = tag.second[static_cast<size_t>(n)];
        if (n >= count) {
          EXPECT_EQ(0, times) << tag.first << n << " was never logged";
          continue;
        }
        written += times > 0 ? 1 : 0;
        twice += times > 1 ? 1 : 0;
        missing += times == 0 ? 1 : 0;
      }
    }
    EXPECT_EQ(0, twice) << "lines written more than once";
    EXPECT_EQ(missing, reported_drops(text)) << "lines neither written nor counted as dropped";
    EXPECT_EQ(logged.load() + kForks * kForkedLines, written + reported_drops(text));
  }
}

namespace fork_output_test {

// A numeric punctuation of its own makes a global locale other than the
// classic one, for which the C++ library hands out the global locale under
// a lock of its own.
struct CommaPoint : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};

// Forks `forks` times from a thread made for it (whose first statement, if
// `fresh`, is in the forked process); each forked process logs one
// numbered line and ends. Returns how many did not end by themselves.
int fork_and_log(int forks, bool fresh, const std::string& tag,
                 const std::function<void()>& between) {
  std::vector<pid_t> forked;
  std::thread forker([&] {
    if (!fresh) VORN_LOG(vorn::VORN_LOG_INFO, "the forking thread logged before");
    for (int i = 0; i < forks; ++i) {
      between();
      const pid_t pid = ::fork();
      if (pid == 0) {
        VORN_LOG(vorn::VORN_LOG_ERROR, tag << i << " " << 1.5);
        ::_exit(0);
      }
      if (pid < 0) break;
      forked.push_back(pid);
    }
  });
  forker.join();
  const auto until = Clock::now() + std::chrono::seconds(60);
  int stuck = forks - static_cast<int>(forked.size());
  for (pid_t pid : forked) {
    const int status = wait_or_kill_by(pid, until);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck;
  }
  return stuck;
}

}  // namespace fork_output_test

// While another thread of the parent holds, or keeps taking, a lock of the
// C library that a forked process's statement reaches (the C++ library's
// locale lock, the allocator's, standard error's stream lock), each forked
// process logs its line and ends by itself. The locale's rows fork from a
// thread whose first statement is made in the forked process too.
TEST_F(LoggerTest, ForkedProcessLogsWhileAnotherThreadHoldsALockOfTheCLibrary) {
  enum class Lock { locale, allocator, stderr_stream };
  struct Case {
    const char* name;
    Lock lock;
    bool fresh;  // the forking thread never logged before the fork
  };
  const Case cases[] = {
      {"another thread makes streams under a global locale", Lock::locale, false},
      {"the same, forked from a thread that never logged", Lock::locale, true},
      {"another thread allocates and frees", Lock::allocator, false},
      {"another thread holds standard error's stream", Lock::stderr_stream, false},
  };
  const int kForks = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator, unlike the C library's, is not held
    // across a fork: a thread allocating at that moment can leave it locked
    // in the forked process.
    if (c.lock == Lock::allocator || c.lock == Lock::locale) continue;
#endif
    const std::string tag = "line of forked process ";
    std::unique_ptr<Drain> drain;
    int fds[2] = {-1, -1};
    std::unique_ptr<StderrOnto> onto;
    const std::string file = path("clib.log");
    if (c.lock == Lock::stderr_stream) {
      ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
      drain = std::make_unique<Drain>(fds[0]);
      onto = std::make_unique<StderrOnto>(fds[1]);
      ASSERT_EQ(0, Logger::open("stderr", false));
    } else {
      ASSERT_EQ(0, Logger::open(file, false));
    }
    const std::locale before =
        c.lock == Lock::locale
            ? std::locale::global(std::locale(std::locale::classic(), new CommaPoint))
            : std::locale();
    std::atomic<bool> stop{false}, holding{false};
    std::atomic<long> turns{0};
    std::thread other([&] {
      switch (c.lock) {
        case Lock::locale:
          while (!stop) {
            std::ostringstream os;
            os << 1.5;
            turns.fetch_add(1, std::memory_order_relaxed);
          }
          break;
        case Lock::allocator:
          while (!stop) {
            void* p = std::malloc(16 + static_cast<size_t>(turns.load() % 4096));
            std::free(p);
            turns.fetch_add(1, std::memory_order_relaxed);
          }
          break;
        case Lock::stderr_stream:
          flockfile(stderr);
          holding = true;
          while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          funlockfile(stderr);
          break;
      }
    });
    ASSERT_TRUE(wait_until([&] { return turns.load() > 1000 || holding.load(); }));
    const int stuck = fork_and_log(kForks, c.fresh, tag, [&] {
      const long seen = turns.load();
      while (!holding && turns.load() < seen + 50) std::this_thread::yield();
    });
    stop = true;
    other.join();
    if (c.lock == Lock::locale) std::locale::global(before);
    Logger::close();
    std::string text;
    if (c.lock == Lock::stderr_stream) {
      onto.reset();
      ::close(fds[1]);
      text = drain->text();
      ::close(fds[0]);
    } else {
      text = logtest::read_file(file);
    }
    EXPECT_EQ(0, stuck) << stuck << " of " << kForks
                        << " forked processes did not end by themselves";
    for (int i = 0; i < kForks; ++i) {
      const std::string want =
          tag + std::to_string(i) + " " + (c.lock == Lock::locale ? "1,5" : "1.5");
      EXPECT_NE(std::string::npos, text.find(want)) << want;
    }
  }
}

// Another thread holds the locks of one rank of the framework's fork
// handling (sys/fork_locks.h), as it does while it changes what they guard,
// until the fork waits for it: the fork returns only after it lets go. The
// framework's lock, held on until the fork has returned, is waited for its
// second only. The forked process then finds each lock free and logs, runs
// a loop's deferred call and takes the framework's lock.
TEST_F(LoggerTest, ForkWaitsForAnotherThreadsHoldOfEachForkLockOnlyAsLongAsItLasts) {
  using vorn::sys_detail::ForkLockRank;
  struct Case {
    const char* name;
    ForkLockRank rank;
    bool past_wait;  // held until the fork has returned
  };
  const Case cases[] = {
      {"the framework's lock, held briefly", ForkLockRank::global_lock, false},
      {"the framework's lock, held past its wait", ForkLockRank::global_lock, true},
      {"the commands' list of child ends", ForkLockRank::child_ends, false},
      {"the logger's lock", ForkLockRank::logger, false},
      {"the logger's queue", ForkLockRank::logger_queue, false},
      {"the loops' queues of deferred calls", ForkLockRank::loop_queues, false},
  };
  // The framework's lock's second, less a margin for the clocks' readings;
  // and a fork that took far longer than that second waited for more.
  const double kGlobalWaitMs = 900;
  const double kFarPastWaitMs = 10000;
  const std::string file = path("ranks.log");
  {
    // Links the commands in, whose list registers its rank as they load.
    vorn::Selector2 loop(false);
    vorn::SysAsyncCommand unused(&loop);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vorn::sys_detail::ForkLockHandlers* h = vorn::sys_detail::fork_locks_of(c.rank);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, Logger::open(file, true));
    vorn::Selector2 loop(false);
    const pid_t forker = thread_id();
    std::atomic<bool> held{false}, forking{false}, returned{false};
    Clock::time_point let_go;
    std::thread holder([&] {
      h->prepare();
      held = true;
      // The forking thread waits in the system for a lock (a futex) once
      // it has begun its fork; the fork's return ends the hold too, so that
      // a fork that does not wait is not held up.
      wait_until(
          [&] {
            return returned.load() ||
                   (!c.past_wait && forking.load() && blocked_in(forker) == SYS_futex);
          },
          30);
      let_go = Clock::now();
      h->parent();
    });
    while (!held) std::this_thread::yield();
    forking = true;
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      VORN_LOG(vorn::VORN_LOG_ERROR, "forked past " << c.name);
      static bool ran = false;
      loop.add_deferred_call([](vorn::Selector2*, void*) { ran = true; }, nullptr);
      loop.dispatch_deferred_calls();
      if (!ran) ::_exit(2);
      if (pthread_mutex_trylock(&vorn::vorn_global_lock_r) != 0) ::_exit(3);
      pthread_mutex_unlock(&vorn::vorn_global_lock_r);
      ::_exit(0);
    }
    const auto t1 = Clock::now();
    returned = true;
    holder.join();
    ASSERT_GT(pid, 0);
    const int status = qrvqd_test::wait_or_kill(pid, 60);
    Logger::close();
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << "; 2: the deferred call did not run; 3: the framework's lock was held";
    const double took = std::chrono::duration<double, std::milli>(t1 - t0).count();
    const double held_ms = std::chrono::duration<double, std::milli>(let_go - t0).count();
    if (c.past_wait) {
      EXPECT_TRUE(t1 < let_go) << "the fork waited for the whole hold";
      EXPECT_GE(took, kGlobalWaitMs) << "the fork did not wait for the holder";
      EXPECT_LT(took, kFarPastWaitMs) << "the fork waited too long";
    } else if (c.rank == ForkLockRank::global_lock && held_ms >= kGlobalWaitMs) {
      // The holder came back only after the lock's wait (a loaded host): the
      // fork may have gone on without the lock, though not before the wait.
      EXPECT_GE(took, kGlobalWaitMs) << "the fork did not wait for the holder";
    } else {
      EXPECT_TRUE(t1 >= let_go) << "the fork did not wait for the holder (it took " << took
                                << " ms, the hold " << held_ms << " ms from its start)";
    }
    EXPECT_TRUE(logtest::file_gets(file, std::string("forked past ") + c.name));
  }
}

namespace fork_output_test {

// Forks on another thread; whether the fork returned within `seconds`, and
// what it took. The forked process ends at once.
struct TimedFork {
  std::atomic<bool> returned{false};
  pid_t pid = -1;
  double took = 0;
  std::thread thread;
  TimedFork()
      : thread([this] {
          const auto t0 = Clock::now();
          pid = ::fork();
          if (pid == 0) ::_exit(0);
          took = ms_since(t0);
          returned = true;
        }) {}
  ~TimedFork() { finish(); }
  void finish() {
    if (thread.joinable()) thread.join();
    if (pid > 0) qrvqd_test::wait_or_kill(pid, 60);
    pid = -1;
  }
};

// The pair a command's start makes again after a fork: the first making
// forks (as another thread would), and the second logs, as a failure or a
// foreign connection there does.
struct LogAtPairMadeAgain {
  static std::atomic<int> calls;
  static std::atomic<bool> logging;
  static pid_t forked;
  static void hook(int, int) {
    if (calls++ == 0) {
      forked = ::fork();
      if (forked == 0) ::_exit(0);
      return;
    }
    logging = true;
    VORN_LOG(vorn::VORN_LOG_ERROR, "a line logged as the pair is made again");
  }
};
std::atomic<int> LogAtPairMadeAgain::calls{0};
std::atomic<bool> LogAtPairMadeAgain::logging{false};
pid_t LogAtPairMadeAgain::forked = -1;

}  // namespace fork_output_test

// Another thread opens the log on a FIFO that nobody reads yet, which waits
// in the system until a reader comes, by the call or by the bus's command:
// a fork returns meanwhile, and the open then ends as before, its first line
// in the FIFO.
TEST_F(LoggerTest, ForkReturnsWhileAnotherThreadOpensALogThatWaitsForAReader) {
  const bool kByCommand = true;
  const std::string fifo = path("fifo.log");
  for (const bool by_command : {false, kByCommand}) {
    SCOPED_TRACE(by_command ? "the bus's open command" : "Logger::open");
    ASSERT_EQ(0, Logger::open(path("before.log"), true));
    ::unlink(fifo.c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::atomic<pid_t> opener_tid{0};
    std::atomic<int> opened{-1};
    std::thread opener([&] {
      opener_tid = thread_id();
      if (by_command) {
        vorn::logger_detail::handle_po_msg(vorn::logger_detail::kNoSubscription, "TEST",
                                           "LOGGER.OPEN", fifo, nullptr);
        opened = 0;
      } else {
        opened = Logger::open(fifo, true);
      }
    });
    EXPECT_TRUE(wait_until([&] { return opener_tid != 0 && blocked_in(opener_tid) == SYS_openat; }))
        << "the open did not wait for a reader";
    TimedFork fork;
    const bool returned = wait_until([&] { return fork.returned.load(); }, 10);
    // A reader lets the open go on.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK);
    Drain drain(reader);
    fork.finish();
    opener.join();
    EXPECT_EQ(fifo, Logger::get_filename());
    Logger::close();
    const std::string text = drain.text();
    ::close(reader);
    EXPECT_TRUE(returned) << "the fork waited for the open";
    EXPECT_LT(fork.took, 1000) << "the fork took " << fork.took << " ms";
    EXPECT_EQ(0, opened.load());
    EXPECT_NE(std::string::npos,
              text.find(fifo + "[" + std::to_string(::getpid()) + "], Opened fresh"))
        << text;
  }
}

// Statements are written at once (no writer thread) to standard error, a
// pipe nobody reads; another thread starts a command whose pair is made
// again after a fork, and logs meanwhile. A fork returns while that thread
// waits for the output, and its line is written once the pipe is read.
TEST_F(LoggerTest, ForkReturnsWhileALineLoggedAsACommandsPairIsMadeAgainWaitsForTheOutput) {
  // The logger keeps the setting: the tests after this one want the writer,
  // however this one ends.
  struct WriterAgain {
    ~WriterAgain() {
      setenv("LOGGER_ASYNC", "yes", 1);
      Logger::open("stderr", false);
      unsetenv("LOGGER_ASYNC");
      Logger::close();
    }
  } writer_again;
  {
    // Links the commands in, whose list registers its rank as they load.
    vorn::Selector2 loop(false);
    vorn::SysAsyncCommand unused(&loop);
  }
  FullPipe pipe;
  ASSERT_GE(pipe.fds[1], 0);
  std::unique_ptr<Drain> drain;
  {
    StderrOnto onto(pipe.fds[1]);
    setenv("LOGGER_ASYNC", "no", 1);
    const int opened = Logger::open("stderr", false);
    unsetenv("LOGGER_ASYNC");
    ASSERT_EQ(0, opened);
    LogAtPairMadeAgain::calls = 0;
    LogAtPairMadeAgain::logging = false;
    LogAtPairMadeAgain::forked = -1;
    vorn::sys_detail::pipe_made_hook = &LogAtPairMadeAgain::hook;
    std::atomic<pid_t> starter_tid{0};
    std::atomic<int> started{-1};
    std::thread starter([&] {
      starter_tid = thread_id();
      vorn::Selector2 loop(false);
      vorn::SysAsyncCommand command(&loop);
      started = command.start("/bin/true", {}, false);
    });
    EXPECT_TRUE(wait_until([&] {
      return LogAtPairMadeAgain::logging && blocked_in(starter_tid) == SYS_write;
    })) << "the line did not wait for the output";
    TimedFork fork;
    const bool returned = wait_until([&] { return fork.returned.load(); }, 10);
    drain = std::make_unique<Drain>(pipe.fds[0]);
    fork.finish();
    starter.join();
    vorn::sys_detail::pipe_made_hook = nullptr;
    if (LogAtPairMadeAgain::forked > 0) qrvqd_test::wait_or_kill(LogAtPairMadeAgain::forked, 60);
    Logger::close();
    EXPECT_TRUE(returned) << "the fork waited for the output";
    EXPECT_LT(fork.took, 1000) << "the fork took " << fork.took << " ms";
    EXPECT_EQ(0, started.load());
    EXPECT_EQ(2, LogAtPairMadeAgain::calls.load());
  }
  pipe.close_write_end();
  EXPECT_NE(std::string::npos, drain->text().find("a line logged as the pair is made again"));
}
