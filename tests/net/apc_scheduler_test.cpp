/*
 * These tests drive APCScheduler, which runs apc tasks' execute() on worker threads and later
 * calls complete() on the thread that dispatches it. When the scheduler comes from a Selector2,
 * that thread is the loop's. Task counts each callback in a shared Record and can block inside
 * execute() on a Gate, so a test can keep workers busy while it queues, cancels, destroys or
 * groups tasks. drain_until calls dispatch() repeatedly from the test thread. The death test shows
 * dispatch() must stay on the thread that first called it.
 */
#include <vorn/APCScheduler.h>
#include <vorn/Selector2.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::apc;
using vorn::APCScheduler;
using vorn::Selector2;

// A gate that holds executing tasks until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // Tasks currently blocked in enter(); max_inside is the highest count seen, which checks the
  // thread cap.
  int inside = 0;
  int max_inside = 0;
  std::vector<std::string> started;
  // The caller is recorded and counted under the lock, and wait_inside() is notified before the
  // caller blocks. Once release() has opened the gate it stays open, so later tasks pass straight
  // through.
  void enter(const std::string& who) {
    std::unique_lock<std::mutex> l(m);
    started.push_back(who);
    ++inside;
    if (inside > max_inside) max_inside = inside;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --inside;
  }
  // Returns false if fewer than n tasks have entered within 5 s.
  bool wait_inside(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

// The counters are atomic because execute() runs on worker threads. The vector and thread id are
// written in complete() and read only after draining.
struct Record {
  std::atomic<int> executed{0}, completed{0}, destructed{0};
  std::vector<vorn::apc_state> complete_states;
  pthread_t complete_thread{};
};

class Task : public apc {
 public:
  Task(APCScheduler* s, Record* r, Gate* g = nullptr, std::string key = "k")
      : apc(s), m_r(r), m_g(g), m_key(std::move(key)) {}
  void execute() override {
    ++m_r->executed;
    if (m_g) m_g->enter(m_key);
  }
  void complete() override {
    ++m_r->completed;
    m_r->complete_states.push_back(state());
    m_r->complete_thread = pthread_self();
    // By default a task destroys itself once it completes. Tests that inspect or destroy a task
    // later set this to false.
    if (destroy_in_complete) destroy();
  }
  void destruct() override {
    ++m_r->destructed;
    // destruct() deletes the Task, so the test must not touch the pointer after destruction is
    // counted.
    delete this;
  }
  std::string grouping() const override { return m_key; }
  bool destroy_in_complete = true;

 private:
  Record* m_r;
  Gate* m_g;
  std::string m_key;
};

// Dispatches until `done` holds; false after 5 s.
template <class F>
bool drain_until(APCScheduler& s, F done) {
  // The condition is tested before each dispatch, so an already-true condition returns at once.
  // The 1 ms sleep keeps the loop from spinning.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    s.dispatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Completions are delivered by the Selector2's own dispatch on this thread. Every complete() must
// therefore see APC_COMPLETE and run on the test thread.
TEST(APCScheduler, CompletesOnTheLoopThroughADeferredCall) {
  Selector2 sel(false);
  sel.set_thread_owner(pthread_self());
  APCScheduler* s = sel.get_apc_scheduler();
  EXPECT_EQ(s, sel.get_apc_scheduler());
  Record r;
  for (int i = 0; i < 8; ++i) (new Task(s, &r))->schedule();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (r.completed < 8 && std::chrono::steady_clock::now() < until) sel.dispatch(100, nullptr);
  EXPECT_EQ(8, r.completed.load());
  EXPECT_TRUE(pthread_equal(r.complete_thread, pthread_self()));
  for (auto st : r.complete_states) EXPECT_EQ(vorn::APC_COMPLETE, st);
}

// With one worker held by the blocker, the second task stays queued. Cancelling it there skips
// execute() and completes it as APC_CANCEL_COMPLETE.
TEST(APCScheduler, CancelledWhileQueuedNeverExecutes) {
  APCScheduler s(nullptr);
  s.set_max_threads(1);
  Gate g;
  Record r1, r2;
  auto* blocker = new Task(&s, &r1, &g);
  blocker->destroy_in_complete = false;
  blocker->schedule();
  ASSERT_TRUE(g.wait_inside(1));
  auto* queued = new Task(&s, &r2);
  queued->destroy_in_complete = false;
  queued->schedule();
  queued->cancel();
  g.release();
  ASSERT_TRUE(drain_until(s, [&] { return r2.completed == 1 && r1.completed == 1; }));
  EXPECT_EQ(0, r2.executed.load());
  EXPECT_EQ(vorn::APC_CANCEL_COMPLETE, r2.complete_states.at(0));
  blocker->destroy();
  queued->destroy();
  EXPECT_EQ(1, r1.destructed.load());
  EXPECT_EQ(1, r2.destructed.load());
}

// destroy() during execute() must wait for execute() to return before destructing. The task is
// then never completed.
TEST(APCScheduler, DestroyedWhileExecutingOnlyDestructsAfterwards) {
  APCScheduler s(nullptr);
  Gate g;
  Record r;
  auto* t = new Task(&s, &r, &g);
  t->schedule();
  ASSERT_TRUE(g.wait_inside(1));
  t->destroy();
  EXPECT_EQ(0, r.destructed.load());
  g.release();
  ASSERT_TRUE(drain_until(s, [&] { return r.destructed == 1; }));
  EXPECT_EQ(0, r.completed.load());
}

TEST(APCScheduler, DestroyFromCompleteDestructsAtOnce) {
  APCScheduler s(nullptr);
  Record r;
  auto* t = new Task(&s, &r);
  t->schedule();
  ASSERT_TRUE(drain_until(s, [&] { return r.destructed == 1; }));
  EXPECT_EQ(1, r.completed.load());
}

// Three "fifo" tasks hold three of the four workers. The three A tasks and one B task then queue,
// and the last worker takes one of them.
TEST(APCScheduler, GroupingModeLimitsEachKeyAndServesKeysRoundRobin) {
  APCScheduler s(nullptr);
  s.set_max_threads(4);  // grouping once more than 2 execute
  Gate g;
  Record r;
  // Three FIFO tasks fill the threshold and switch to grouping.
  for (int i = 0; i < 3; ++i) (new Task(&s, &r, &g, "fifo"))->schedule();
  ASSERT_TRUE(g.wait_inside(3));
  for (int i = 0; i < 3; ++i) (new Task(&s, &r, &g, "A"))->schedule();
  (new Task(&s, &r, &g, "B"))->schedule();
  // One worker is left: it takes one task; the limit keeps A from taking
  // every slot once the fifo tasks finish.
  ASSERT_TRUE(g.wait_inside(4));
  g.release();
  ASSERT_TRUE(drain_until(s, [&] { return r.completed == 7; }));
  // Starts after the three fifo tasks: 7 starts minus 3 leaves 4.
  std::vector<std::string> grouped(g.started.begin() + 3, g.started.end());
  ASSERT_EQ(4u, grouped.size());
  // B is served before A has run all of its tasks.
  size_t b_at = 0;
  for (size_t i = 0; i < grouped.size(); ++i)
    if (grouped[i] == "B") b_at = i;
  // B's start index below 3 means B ran before A's third task, so keys are served in turn.
  EXPECT_LT(b_at, 3u);
  EXPECT_LE(g.max_inside, 4);
}

// shutdown() runs every queued execute() but completes none, since no owner dispatch happens. The
// destructor then destructs all five.
TEST(APCScheduler, ShutdownRunsQueuedTasksAndTheDestructorDestructsWaitingOnes) {
  Record r;
  {
    APCScheduler s(nullptr);
    for (int i = 0; i < 5; ++i) (new Task(&s, &r))->schedule();
    s.shutdown();
    EXPECT_EQ(5, r.executed.load());
    EXPECT_EQ(0, r.completed.load());
  }
  EXPECT_EQ(5, r.destructed.load());
}

// set_max_threads returns the cap in force before the call. The default 20 stays when 0 or 1001 is
// refused, 7 is accepted, and the next call reports 7.
TEST(APCScheduler, CapIsCheckedAndSetsTheThreshold) {
  APCScheduler s(nullptr);
  EXPECT_EQ(20u, s.set_max_threads(0));
  EXPECT_EQ(20u, s.set_max_threads(1001));
  EXPECT_EQ(20u, s.set_max_threads(7));
  EXPECT_EQ(7u, s.set_max_threads(7));
}

using APCSchedulerDeathTest = ::testing::Test;

// The threadsafe death-test style is used because the scheduler starts worker threads.
TEST(APCSchedulerDeathTest, MisuseAborts) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        APCScheduler s(nullptr);
        Gate g;
        Record r;
        auto* t = new Task(&s, &r, &g);
        t->schedule();
        t->schedule();
      },
      "apc is already scheduled");
  EXPECT_DEATH(
      {
        APCScheduler s(nullptr);
        s.dispatch();
        std::thread([&] { s.dispatch(); }).join();
      },
      "APCScheduler::dispatch\\(\\) must be called by thread owner!");
}

}  // namespace
