// The logger's queue under load: every statement either arrives once or is
// counted as dropped, however the statements, the writer and the drop
// counting interleave.
#include "log_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

using logtest::LoggerTest;
using vorn::Logger;

namespace {

std::atomic<long> g_arrived{0};
std::atomic<long> g_dropped{0};
std::atomic<long> g_malformed{0};

// Counts the statements' own records and the drop reports; keeps nothing, so
// the sink is quick and the queue fills only as fast as the host lets it.
void counting_sink(const Logger::Message* batch, size_t count) {
  // A writer slower than the statements, so that the queue runs full.
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  for (size_t i = 0; i < count; ++i) {
    const std::string& m = batch[i].m_msg;
    if (m.rfind("load ", 0) == 0) {
      g_arrived.fetch_add(1);
    } else if (m.rfind("Log messages have been dropped. count=", 0) == 0) {
      long n = 0;
      if (std::sscanf(m.c_str() + 38, "%ld", &n) == 1)
        g_dropped.fetch_add(n);
      else
        g_malformed.fetch_add(1);
    }
  }
}

void run_load(int threads, int per_thread, bool reopen) {
  g_arrived = 0;
  g_dropped = 0;
  g_malformed = 0;
  Logger::set_log_sink(&counting_sink);
  ASSERT_EQ(Logger::open("stderr", false), 0);
  std::atomic<int> done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, per_thread, &done] {
      for (int i = 0; i < per_thread; ++i) VORN_LOG(vorn::VORN_LOG_INFO, "load " << t << ' ' << i);
      done.fetch_add(1);
    });
  }
  if (reopen) {
    // Close and open again while the statements run: records then go to the
    // sink directly, to the old writer's last batch or to the next writer.
    while (done.load() < threads) {
      Logger::close();
      ASSERT_EQ(Logger::open("stderr", false), 0);
    }
  }
  for (auto& th : pool) th.join();
  Logger::close();
  EXPECT_EQ(g_malformed.load(), 0);
  EXPECT_EQ(g_arrived.load() + g_dropped.load(), long(threads) * per_thread)
      << "arrived " << g_arrived.load() << ", reported dropped " << g_dropped.load();
}

}  // namespace

TEST_F(LoggerTest, EveryStatementArrivesOrIsCountedAsDropped) { run_load(4, 20000, false); }

TEST_F(LoggerTest, EveryStatementArrivesOrIsCountedAcrossCloseAndOpen) { run_load(4, 20000, true); }

namespace {

// Logs from its destructor, at thread exit.
struct LogsAtExit {
  const char* text;
  ~LogsAtExit() { VORN_LOG(vorn::VORN_LOG_INFO, text); }
};

}  // namespace

TEST_F(LoggerTest, StatementsFromThreadExitCodeArriveWhole) {
  Logger::set_log_sink(&logtest::capture_sink);
  ASSERT_EQ(Logger::open("stderr", false), 0);
  std::thread([] {
    // Made before the thread's first statement: destroyed after the
    // thread's text buffer is gone.
    thread_local LogsAtExit before{"exit before"};
    (void)before;
    VORN_LOG(vorn::VORN_LOG_INFO, "first of thread");
    // Made after it: destroyed while the buffer is still there.
    thread_local LogsAtExit after{"exit after"};
    (void)after;
  }).join();
  Logger::close();
  std::vector<std::string> texts;
  for (const auto& r : logtest::records()) texts.push_back(r.m_msg);
  auto count = [&texts](const char* t) {
    return std::count(texts.begin(), texts.end(), std::string(t));
  };
  EXPECT_EQ(count("first of thread"), 1);
  EXPECT_EQ(count("exit after"), 1);
  EXPECT_EQ(count("exit before"), 1);
}

namespace {
std::atomic<long> g_quick{0};
void quick_sink(const Logger::Message*, size_t count) { g_quick.fetch_add(long(count)); }
}  // namespace

TEST_F(LoggerTest, RealTimeStatementThreadSharingTheWritersProcessorIsNotHeldUp) {
  // Everything on one processor: the writer, made by open(), and a
  // statement thread of real-time priority that only ever leaves the
  // processor when it blocks. Were a statement to spin or yield while the
  // writer holds the queue, the writer would never get back to release it.
  cpu_set_t previous;
  ASSERT_EQ(sched_getaffinity(0, sizeof previous, &previous), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &previous)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  g_quick = 0;
  Logger::set_log_sink(&quick_sink);
  bool permitted = true;
  double longest = 0;
  // A few rounds, each with a writer that has just started.
  for (int round = 0; round < 8 && permitted; ++round) {
    ASSERT_EQ(Logger::open("stderr", false), 0);
    std::thread([&permitted, &longest] {
      sched_param sp{};
      sp.sched_priority = 1;
      if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
        permitted = false;
        return;
      }
      for (int i = 0; i < 50000; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        VORN_LOG(vorn::VORN_LOG_INFO, "load " << i);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (took > longest) longest = took;
      }
    }).join();
    Logger::close();
  }
  sched_setaffinity(0, sizeof previous, &previous);
  if (!permitted) GTEST_SKIP() << "real-time priority not permitted here";
  // A statement takes microseconds; one held up waits for the kernel's
  // real-time throttling (most of a second) or for ever.
  EXPECT_LT(longest, 0.3) << "a statement was held up for " << longest << " s";
  EXPECT_GT(g_quick.load(), 0);
}

namespace {

struct Pings {
  std::mutex mu;
  std::condition_variable cv;
  long last = -1;
};
Pings g_pings;

// Tells the statement thread at once, while the writer is still on its way
// back to the queue: the next statement then races the writer going to sleep.
void ping_sink(const Logger::Message* batch, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string& m = batch[i].m_msg;
    if (m.rfind("ping ", 0) != 0) continue;
    std::lock_guard<std::mutex> lk(g_pings.mu);
    g_pings.last = std::stol(m.substr(5));
    g_pings.cv.notify_all();
  }
}

}  // namespace

TEST_F(LoggerTest, RecordQueuedAsTheWriterGoesIdleIsWrittenWithoutAnotherStatement) {
  // Each statement is the only record in flight and the next one comes only
  // once it has been written, so a wake-up lost just as the writer goes to
  // sleep leaves that record queued for good: nothing else would wake it.
  {
    std::lock_guard<std::mutex> lk(g_pings.mu);
    g_pings.last = -1;
  }
  Logger::set_log_sink(&ping_sink);
  ASSERT_EQ(Logger::open("stderr", false), 0);
  long stuck_at = -1;
  for (long i = 0; i < 3000 && stuck_at < 0; ++i) {
    VORN_LOG(vorn::VORN_LOG_INFO, "ping " << i);
    std::unique_lock<std::mutex> lk(g_pings.mu);
    if (!g_pings.cv.wait_for(lk, std::chrono::seconds(20), [i] { return g_pings.last == i; }))
      stuck_at = i;
  }
  Logger::close();
  EXPECT_EQ(stuck_at, -1) << "record " << stuck_at << " was queued but never written";
}

namespace {

// Statement threads that log without pause until told to stop, counting what
// they made.
class Flood {
 public:
  Flood() {
    for (int t = 0; t < 4; ++t) {
      m_pool.emplace_back([this, t] {
        long i = 0;
        while (!m_stop.load(std::memory_order_relaxed)) {
          VORN_LOG(vorn::VORN_LOG_INFO, "load " << t << ' ' << i++);
          m_made.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~Flood() { finish(); }
  long made() const { return m_made.load(); }
  // Whether a drop report arrived: the queue ran full while the flood goes on.
  static bool ran_full() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_dropped.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return g_dropped.load() > 0;
  }
  long finish() {
    m_stop = true;
    for (auto& th : m_pool) th.join();
    m_pool.clear();
    return made();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_made{0};
  std::vector<std::thread> m_pool;
};

}  // namespace

TEST_F(LoggerTest, StatementsDroppedAsCloseTakesTheLastBatchAreStillCounted) {
  // Statements keep flooding a full queue while close() takes the writer's
  // last batch: each one must arrive (queued, or written at once after the
  // close) or be counted in a drop report, with no later open to report it.
  Logger::set_log_sink(&counting_sink);
  for (int round = 0; round < 40; ++round) {
    g_arrived = 0;
    g_dropped = 0;
    g_malformed = 0;
    ASSERT_EQ(Logger::open("stderr", false), 0);
    Flood flood;
    ASSERT_TRUE(Flood::ran_full()) << "the queue never ran full";
    Logger::close();
    // A few statements more go to the sink at once, then all stop.
    const long after = flood.made();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (flood.made() < after + 100 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    const long made = flood.finish();
    EXPECT_EQ(g_malformed.load(), 0);
    ASSERT_EQ(g_arrived.load() + g_dropped.load(), made)
        << "round " << round << ": arrived " << g_arrived.load() << ", reported dropped "
        << g_dropped.load();
  }
}

TEST_F(LoggerTest, DropsOfAFloodThatStopsAreReportedWithoutAnotherStatement) {
  // The flood ends while the queue is full: the writer must report every
  // drop counted around its last swap before it goes to sleep, not leave
  // the count waiting for a statement that may never come.
  Logger::set_log_sink(&counting_sink);
  ASSERT_EQ(Logger::open("stderr", false), 0);
  for (int round = 0; round < 20; ++round) {
    g_arrived = 0;
    g_dropped = 0;
    Flood flood;
    ASSERT_TRUE(Flood::ran_full()) << "the queue never ran full";
    const long made = flood.finish();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_arrived.load() + g_dropped.load() < made &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_arrived.load() + g_dropped.load(), made)
        << "round " << round << ": arrived " << g_arrived.load() << ", reported dropped "
        << g_dropped.load();
  }
  Logger::close();
}

namespace {

// The writer thread's id, found by the name open() gives it; 0 when absent.
long writer_tid() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  long tid = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string name = std::string("/proc/self/task/") + e->d_name + "/comm";
    if (logtest::read_file(name) == "vorn_Logger\n") {
      tid = std::atol(e->d_name);
      break;
    }
  }
  closedir(d);
  return tid;
}

// How often the thread has been put on a processor so far.
long wakeups(long tid) {
  const std::string status =
      logtest::read_file("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
    const size_t at = status.find(std::string("\n") + key);
    if (at == std::string::npos) return -1;
    total += std::atol(status.c_str() + at + 1 + std::strlen(key));
  }
  return total;
}

}  // namespace

TEST_F(LoggerTest, IdleWriterStaysAsleep) {
  // After a burst and after a lone record, the writer has nothing to do: it
  // must sleep until the next statement, not wake at every gathering time.
  Logger::set_log_sink(&logtest::capture_sink);
  ASSERT_EQ(Logger::open("stderr", false), 0);
  const long tid = writer_tid();
  ASSERT_NE(tid, 0);
  for (int burst : {300, 1}) {
    logtest::clear_records();
    for (int i = 0; i < burst; ++i) VORN_LOG(vorn::VORN_LOG_INFO, "burst " << i);
    VORN_LOG(vorn::VORN_LOG_INFO, "last");
    {
      std::unique_lock<std::mutex> lk(logtest::captured().mu);
      ASSERT_TRUE(logtest::captured().cv.wait_for(lk, std::chrono::seconds(20), [] {
        const auto& r = logtest::captured().records;
        return !r.empty() && r.back().m_msg == "last";
      }));
    }
    // Watched over a window a writer that polls at its gathering time would
    // wake hundreds of times in; the few allowed cover its way back to sleep.
    const long before = wakeups(tid);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long woke = wakeups(tid) - before;
    EXPECT_LE(woke, 5) << "idle writer woke " << woke << " times after a burst of " << burst;
  }
  Logger::close();
}
