/*
 * These tests cover NetThreadManager, a process-wide network thread that post_task starts on
 * demand and cleanup tears down. Posted callbacks receive the manager and a closure. The first
 * test posts from four threads and checks that every callback runs one at a time on one thread
 * other than the caller, in each poster's order. It also checks that cleanup may repeat and that
 * posting afterwards works again. The second test installs an extension from a task and posts from
 * the network thread itself. It then checks that cleanup destroys the extension off the network
 * thread while stopping() holds, and that a later manager starts without an extension.
 */
#include <vorn/private/NetThreadManager.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using vorn::NetThreadManager;

// Shared by every record() call under m; running flags callbacks that overlap.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<pthread_t> threads;
  int running = 0;
  bool overlapped = false;
  NetThreadManager* mgr = nullptr;
};

struct Item {
  Sink* sink;
  int value;
};

void record(NetThreadManager* mgr, void* closure) {
  auto* item = static_cast<Item*>(closure);
  Sink* s = item->sink;
  std::unique_lock<std::mutex> l(s->m);
  if (++s->running > 1) s->overlapped = true;
  s->order.push_back(item->value);
  s->threads.push_back(pthread_self());
  s->mgr = mgr;
  --s->running;
  s->cv.notify_all();
  // Each Item is heap-allocated by its poster and freed here, so each must run exactly once.
  delete item;
}

TEST(NetThreadManager, TasksRunOnOneThreadInPostingOrderAndCleanupRestarts) {
  for (int round = 0; round < 2; ++round) {
    Sink s;
    // 4 × 200 = 800 items. The value t*200+i lets v / 200 recover the poster, for example 437
    // belongs to poster 2.
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          NetThreadManager::post_task(record, new Item{&s, t * kEach + i});
      });
    }
    for (auto& t : posters) t.join();
    {
      std::unique_lock<std::mutex> l(s.m);
      ASSERT_TRUE(s.cv.wait_for(l, std::chrono::seconds(10),
                                [&] { return s.order.size() == kThreads * kEach; }));
    }
    EXPECT_FALSE(s.overlapped);
    // Every callback must run on the same thread as the first.
    for (pthread_t th : s.threads) EXPECT_TRUE(pthread_equal(th, s.threads.front()));
    EXPECT_FALSE(pthread_equal(s.threads.front(), pthread_self()));
    // Per poster, posting order holds.
    std::vector<int> last(kThreads, -1);
    for (int v : s.order) {
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
    // The manager passed to callbacks is the process instance.
    EXPECT_EQ(NetThreadManager::instance(), s.mgr);
    NetThreadManager::cleanup();
    NetThreadManager::cleanup();  // nothing left: does nothing
  }
}

}  // namespace

namespace {

// What a higher layer keeps per network thread, and what it saw when it went.
struct Extension {
  std::mutex m;
  std::condition_variable cv;
  bool installed = false;
  bool nested_ran = false;
  bool nested_on_network_thread = false;
  int destroyed = 0;
  bool stopping_at_destroy = false;
  bool on_network_thread_at_destroy = true;
  NetThreadManager* mgr = nullptr;
};

// Captures, at destruction time, whether the manager reports stopping and whether the current
// thread is the network thread.
void destroy_extension(void* p) {
  auto* e = static_cast<Extension*>(p);
  std::lock_guard<std::mutex> l(e->m);
  ++e->destroyed;
  e->stopping_at_destroy = e->mgr->stopping();
  e->on_network_thread_at_destroy = NetThreadManager::on_network_thread();
}

void nested(NetThreadManager*, void* p) {
  auto* e = static_cast<Extension*>(p);
  std::lock_guard<std::mutex> l(e->m);
  e->nested_ran = true;
  e->nested_on_network_thread = NetThreadManager::on_network_thread();
  e->cv.notify_all();
}

// post_task returns 0 on success. Posting from inside a task queues behind it on the same thread,
// and nested later signals the test through cv.
void install(NetThreadManager* mgr, void* p) {
  auto* e = static_cast<Extension*>(p);
  mgr->set_extension(e, &destroy_extension);
  // Posting from the network thread itself goes to its own loop.
  EXPECT_EQ(0, NetThreadManager::post_task(&nested, e));
  std::lock_guard<std::mutex> l(e->m);
  e->mgr = mgr;
  e->installed = true;
  e->cv.notify_all();
}

}  // namespace

TEST(NetThreadManager, ExtensionGoesAfterTheThreadEndedAndTasksMayPostFromIt) {
  Extension e;
  // The test thread is not a network thread, before or after the manager starts.
  EXPECT_FALSE(NetThreadManager::on_network_thread());
  ASSERT_EQ(0, NetThreadManager::post_task(&install, &e));
  {
    std::unique_lock<std::mutex> l(e.m);
    ASSERT_TRUE(
        e.cv.wait_for(l, std::chrono::seconds(10), [&] { return e.installed && e.nested_ran; }));
  }
  EXPECT_TRUE(e.nested_on_network_thread);
  EXPECT_EQ(0, e.destroyed);
  // cleanup() calls the extension's destroy function before returning, so destroyed is already 1
  // here.
  NetThreadManager::cleanup();
  EXPECT_EQ(1, e.destroyed);
  EXPECT_TRUE(e.stopping_at_destroy);
  EXPECT_FALSE(e.on_network_thread_at_destroy);
  // A fresh manager starts without an extension.
  Extension again;
  ASSERT_EQ(0, NetThreadManager::post_task(
                   [](NetThreadManager* mgr, void* p) {
                     auto* x = static_cast<Extension*>(p);
                     std::lock_guard<std::mutex> l(x->m);
                     // A manager started after cleanup must have no extension and must not report
                     // stopping.
                     x->installed = mgr->extension() == nullptr && !mgr->stopping();
                     x->cv.notify_all();
                   },
                   &again));
  {
    std::unique_lock<std::mutex> l(again.m);
    ASSERT_TRUE(again.cv.wait_for(l, std::chrono::seconds(10), [&] { return again.installed; }));
  }
  NetThreadManager::cleanup();
}
