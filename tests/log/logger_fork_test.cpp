// The logger in a process forked without exec: whatever another thread of
// the parent was doing with it at the fork, the forked process logs as its
// parent would, its lines go where the parent's go, and no line queued in
// the parent is lost or written twice.
#include "log_fixture.h"

#include <vorn/Selector2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using logtest::LoggerTest;
using vorn::Logger;

namespace {

// Waits for `pid` until `until`; kills it when it has not ended by then.
// Returns its wait status, or -1 when it had to be killed.
int wait_or_kill_by(pid_t pid, std::chrono::steady_clock::time_point until) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// How many times `tag` followed by the number n appears in the text, for
// each n below `count` (a number outside that counts in the last place).
std::vector<int> numbered(const std::string& text, const std::string& tag, long count) {
  std::vector<int> seen(static_cast<size_t>(count) + 1, 0);
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    const long n = std::strtol(text.c_str() + at + tag.size(), nullptr, 10);
    ++seen[n >= 0 && n < count ? static_cast<size_t>(n) : static_cast<size_t>(count)];
  }
  return seen;
}

// The records the log reports as dropped.
long reported_dropped(const std::string& text) {
  const std::string tag = "Log messages have been dropped. count=";
  long n = 0;
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
    n += std::strtol(text.c_str() + at + tag.size(), nullptr, 10);
  return n;
}

}  // namespace

// One thread logs ERROR lines without pause while the main thread forks 40
// times; each forked process logs one line of its own (every other one then
// closes the log) and ends at once (_exit: nothing is flushed for it). Every
// forked process ends by itself, its line is in the log file exactly once,
// and every line of the logging thread is there, whole, exactly once or
// counted as dropped.
TEST_F(LoggerTest, ProcessForkedWhileAnotherThreadLogsLogsItsLineAndEnds) {
  struct Case {
    const char* name;
    const char* async;  // LOGGER_ASYNC at open
    bool allocates;     // each statement of the logging thread
  };
  const Case cases[] = {
      {"statements written at once", "no", true},
      {"statements queued for the writer thread", "yes", false},
  };
  const int kForks = 40;
  const std::string kParentTag = "parent line ";
  const std::string kForkedTag = "forked process logs line ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator, unlike the C library's, is not held
    // across a fork: a thread allocating at that moment can leave it locked
    // in the forked process, which then waits on it in its first allocation.
    if (c.allocates) continue;
#endif
    const std::string file = path(std::string("fork_") + c.async + ".log");
    // Every line stays in the one file, however many the thread logs.
    Logger::set_max_size(size_t{1} << 40);
    setenv("LOGGER_ASYNC", c.async, 1);
    const int opened = Logger::open(file, false);
    unsetenv("LOGGER_ASYNC");
    ASSERT_EQ(0, opened);

    std::atomic<bool> stop{false};
    std::atomic<long> logged{0};
    std::thread logger([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        VORN_LOG(vorn::VORN_LOG_ERROR, kParentTag << n);
        logged.store(++n, std::memory_order_relaxed);
      }
    });
    std::vector<pid_t> forked;
    for (int i = 0; i < kForks; ++i) {
      // Spread over the logging thread's lines, not all at one moment.
      const long seen = logged.load();
      while (logged.load() == seen) std::this_thread::yield();
      const pid_t pid = ::fork();
      if (pid == 0) {
        VORN_LOG(vorn::VORN_LOG_ERROR, kForkedTag << i);
        // Closing there waits for no writer of the parent's.
        if (i % 2 == 1) Logger::close();
        ::_exit(0);
      }
      if (pid < 0) break;
      forked.push_back(pid);
    }
    // A forked process that waits for a lock the logging thread held at the
    // fork waits for good, whatever the thread does from now on.
    stop = true;
    logger.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int stuck = 0;
    for (pid_t pid : forked) {
      const int status = wait_or_kill_by(pid, until);
      if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck;
    }
    Logger::close();
    ASSERT_EQ(kForks, static_cast<int>(forked.size())) << "fork failed";
    EXPECT_EQ(0, stuck) << stuck << " of " << kForks
                        << " forked processes did not end by themselves";

    const std::string text = logtest::read_file(file);
    const std::vector<int> own = numbered(text, kForkedTag, kForks);
    for (int i = 0; i < kForks; ++i) EXPECT_EQ(1, own[i]) << "line of forked process " << i;
    const std::vector<int> parent = numbered(text, kParentTag, logged);
    long written = 0, twice = 0;
    for (long n = 0; n < logged; ++n) {
      written += parent[n] > 0 ? 1 : 0;
      twice += parent[n] > 1 ? 1 : 0;
    }
    EXPECT_EQ(0, parent[logged]) << "lines of the parent it never logged";
    EXPECT_EQ(0, twice) << "lines of the parent written more than once";
    EXPECT_EQ(logged.load(), written + reported_dropped(text))
        << "lines of the parent neither written nor counted as dropped";
  }
}

namespace {

// A sink that hands every batch on to a loop's thread, which is how a sink
// is made safe to call from any thread. The logger runs it under its own
// lock for the line close() writes; `armed` makes that call wait until the
// forking thread is on its way into its fork of the same round.
struct LoopSink {
  vorn::Selector2* loop = nullptr;
  std::atomic<bool> armed{false};
  std::atomic<int> entered{0}, forks{0};
};
LoopSink g_loop_sink;

void ignore_batch(vorn::Selector2*, void*) {}

void loop_sink(const Logger::Message*, size_t) {
  LoopSink& s = g_loop_sink;
  if (s.armed.exchange(false)) {
    const int round = ++s.entered;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.forks < round && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Gives the fork the time to take what it takes before the logger's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  s.loop->add_deferred_call(&ignore_batch, nullptr);
}

}  // namespace

// One thread closes the log while its sink, run under the logger's lock,
// queues a deferred call on a loop; another thread forks just then. Neither
// waits for the other for good: every fork is made and every close ends.
// (Run in a process of its own, which is killed should it hang.)
TEST_F(LoggerTest, ForkIsNotHeldUpByASinkThatQueuesADeferredCallUnderTheLoggersLock) {
  const int kRounds = 20;
  const std::string file = path("sink.log");
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    vorn::Selector2 loop(false);
    g_loop_sink.loop = &loop;
    Logger::set_log_sink(&loop_sink);
    setenv("LOGGER_ASYNC", "no", 1);
    std::thread closer([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (Logger::open(file, false) != 0) ::_exit(2);
        g_loop_sink.armed = true;
        Logger::close();
      }
    });
    int made = 0;
    for (int i = 1; i <= kRounds; ++i) {
      while (g_loop_sink.entered < i) std::this_thread::yield();
      g_loop_sink.forks = i;
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid > 0 && ::waitpid(pid, nullptr, 0) == pid) ++made;
    }
    closer.join();
    ::_exit(made == kRounds ? 0 : 3);
  }
  const int status =
      wait_or_kill_by(runner, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status
      << "; -1: the fork or the close waited for good; 2: open failed; "
         "3: a fork failed";
}
