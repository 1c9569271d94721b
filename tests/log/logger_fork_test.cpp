// The logger in a process forked without exec: whatever another thread of
// the parent was doing with it at the fork, the forked process logs as its
// parent would, its lines go where the parent's go, and no line queued in
// the parent is lost or written twice.
#include "child_wait.h"
#include "log_fixture.h"
#include "log_pipes.h"

#include <vorn/Selector2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using logtest::LoggerTest;
using qrvqd_test::wait_or_kill_by;
using vorn::Logger;

namespace {

// How many of the processes `forked` did not exit with 0 by themselves
// within a minute; those still running then are killed.
int not_ended_by_themselves(const std::vector<pid_t>& forked) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int stuck = 0;
  for (pid_t pid : forked) {
    const int status = wait_or_kill_by(pid, until);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck;
  }
  return stuck;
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
    const int stuck = not_ended_by_themselves(forked);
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
    EXPECT_EQ(logged.load(), written + logtest::reported_drops(text))
        << "lines of the parent neither written nor counted as dropped";
  }
}

namespace {

// A sink that hands every batch on to a loop's thread, which is how a sink
// is made safe to call from any thread. The logger runs it under its own
// lock for the line close() writes; `armed` makes that call wait until the
// forking thread is on its way into its fork of the same round.
struct LoopSink {
  std::atomic<vorn::Selector2*> loop{nullptr};
  std::atomic<bool> armed{false};
  std::atomic<int> entered{0}, forks{0};
};
LoopSink g_loop_sink;

void ignore_batch(vorn::Selector2*, void*) {}

void run_sink_rounds(bool locking, const std::string& file);

void loop_sink(const Logger::Message*, size_t) {
  LoopSink& s = g_loop_sink;
  if (s.armed.exchange(false)) {
    const int round = ++s.entered;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.forks < round && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // Gives the fork the time to take what it takes before the logger's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (vorn::Selector2* loop = s.loop.load()) loop->add_deferred_call(&ignore_batch, nullptr);
}

}  // namespace

// One thread closes the log while its sink, given the line close() logs,
// queues a deferred call on a loop (a locking loop takes the framework's
// lock for it); another thread forks just then. Neither waits for the other
// for good: every fork is made and every close ends.
TEST_F(LoggerTest, ForkIsNotHeldUpByASinkThatQueuesADeferredCallUnderTheLoggersLock) {
  for (const bool locking : {false, true}) {
    SCOPED_TRACE(locking ? "locking loop" : "plain loop");
    run_sink_rounds(locking, path("sink.log"));
  }
}

namespace {

void run_sink_rounds(bool locking, const std::string& file) {
  const int kRounds = 20;
  vorn::Selector2 loop(locking);
  g_loop_sink.entered = 0;
  g_loop_sink.forks = 0;
  g_loop_sink.loop = &loop;
  Logger::set_log_sink(&loop_sink);
  setenv("LOGGER_ASYNC", "no", 1);
  std::atomic<int> closed{0}, made{0};
  std::atomic<bool> closer_done{false}, forker_done{false};
  std::thread closer([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (Logger::open(file, false) != 0) break;
      g_loop_sink.armed = true;
      Logger::close();
      ++closed;
    }
    closer_done = true;
  });
  std::thread forker([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (g_loop_sink.entered < i && !closer_done) std::this_thread::yield();
      g_loop_sink.forks = i;
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid > 0 && ::waitpid(pid, nullptr, 0) == pid) ++made;
    }
    forker_done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(closer_done && forker_done) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!(closer_done && forker_done)) {
    ADD_FAILURE() << "after " << closed << " closes and " << made
                  << " forks, the fork and the close wait for each other for good";
    // One of them holds the logger's lock for good: nothing after this test
    // could log.
    fflush(stdout);
    ::_exit(1);
  }
  closer.join();
  forker.join();
  Logger::set_log_sink(nullptr);
  g_loop_sink.loop = nullptr;
  loop.dispatch_deferred_calls();
  EXPECT_EQ(kRounds, closed.load()) << "open failed";
  EXPECT_EQ(kRounds, made.load()) << "a fork failed";
  // The logger keeps the setting: the tests after this one want the writer.
  setenv("LOGGER_ASYNC", "yes", 1);
  EXPECT_EQ(0, Logger::open(file + ".restore", false));
  unsetenv("LOGGER_ASYNC");
}

}  // namespace

namespace {

// The calendar text of t ("MM/DD hh:mm:ss") as the C library gives it.
std::string calendar_text(time_t t, bool utc) {
  struct tm tm;
  if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return "?";
  char text[32];
  snprintf(text, sizeof(text), "%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

// A process forked without exec logs lines of given times, in local time and
// in UTC. While another thread of the parent breaks times down through the C
// library (whose lock it may hold at a fork), each forked process logs and
// ends by itself; the times read as the C library of the parent has them,
// across the zone's change of offset too.
TEST_F(LoggerTest, ProcessForkedWhileAnotherThreadBreaksTimesDownLogsItsTimesAndEnds) {
  const time_t now = time(nullptr);
  const time_t change = now + 5 * 60 * 60;
  const std::string zone = logtest::zone_changing_at(now, change);
  struct Row {
    time_t at;
    bool utc;
    bool near;  // within a day of the fork and before the zone's change
  };
  std::vector<Row> rows = {{now + 60, false, true},
                           {now + 60, true, true},
                           {now + 3 * 24 * 60 * 60, true, true},
                           {now + 3 * 24 * 60 * 60, false, false}};
  if (!zone.empty()) {
    rows.push_back({change - 1, false, true});
    rows.push_back({change, false, false});
    rows.push_back({change + 60 * 60, false, false});
  }
  struct Case {
    const char* name;
    bool busy_thread;  // breaks times down throughout the forks
    int forks;
  };
  const Case cases[] = {{"no other thread", false, 1},
                        {"another thread breaks times down", true, 40}};
  const char* const old_zone = getenv("TZ");
  const std::string saved_zone = old_zone != nullptr ? old_zone : "";
  if (!zone.empty()) setenv("TZ", zone.c_str(), 1);
  tzset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file =
        path(std::string("zone_") + (c.busy_thread ? "busy" : "alone") + ".log");
    ASSERT_EQ(0, Logger::open(file, false));
    std::atomic<bool> stop{false};
    std::atomic<long> turns{0};
    std::thread busy;
    if (c.busy_thread) {
      busy = std::thread([&] {
        time_t t = now;
        struct tm tm;
        while (!stop.load(std::memory_order_relaxed)) {
          localtime_r(&t, &tm);
          gmtime_r(&t, &tm);
          t += 3541;
          turns.fetch_add(1, std::memory_order_relaxed);
        }
      });
      while (turns.load() < 1000) std::this_thread::yield();
    }
    std::vector<pid_t> forked;
    for (int i = 0; i < c.forks; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (size_t r = 0; r < rows.size(); ++r) {
          // A time far off or after the change is asked of the C library,
          // which another thread's hold of its lock may keep from answering.
          if (c.busy_thread && !rows[r].near) continue;
          Logger::log_utc_stamps(rows[r].utc);
          Logger::Message m("row " + std::to_string(r) + " of fork " + std::to_string(i) + ".",
                            vorn::VORN_LOG_ERROR, __FILE__, __LINE__);
          m.m_time = rows[r].at;
          m.m_time_us = 0;
          Logger::log_now_p(m);
        }
        ::_exit(0);
      }
      if (pid < 0) break;
      forked.push_back(pid);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    if (busy.joinable()) busy.join();
    const int stuck = not_ended_by_themselves(forked);
    Logger::close();
    ASSERT_EQ(c.forks, static_cast<int>(forked.size())) << "fork failed";
    EXPECT_EQ(0, stuck) << stuck << " of " << c.forks
                        << " forked processes did not end by themselves";
    const std::vector<std::string> lines = logtest::split_lines(logtest::read_file(file));
    for (int i = 0; i < c.forks; ++i) {
      for (size_t r = 0; r < rows.size(); ++r) {
        if (c.busy_thread && !rows[r].near) continue;
        const std::string tag = "row " + std::to_string(r) + " of fork " + std::to_string(i) + ".";
        const std::string want = "[" + calendar_text(rows[r].at, rows[r].utc) + ".000]";
        int found = 0;
        for (const std::string& line : lines) {
          if (line.find(tag) == std::string::npos) continue;
          ++found;
          EXPECT_NE(std::string::npos, line.find(want)) << line << "\nwanted " << want;
        }
        EXPECT_EQ(1, found) << tag;
      }
    }
  }
  if (old_zone != nullptr)
    setenv("TZ", saved_zone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
