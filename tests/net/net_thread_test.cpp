#include <vorn/private/NetThreadManager.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using vorn::NetThreadManager;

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
  delete item;
}

TEST(NetThreadManager, TasksRunOnOneThreadInPostingOrderAndCleanupRestarts) {
  for (int round = 0; round < 2; ++round) {
    Sink s;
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
    for (pthread_t th : s.threads) EXPECT_TRUE(pthread_equal(th, s.threads.front()));
    EXPECT_FALSE(pthread_equal(s.threads.front(), pthread_self()));
    // Per poster, posting order holds.
    std::vector<int> last(kThreads, -1);
    for (int v : s.order) {
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
    EXPECT_EQ(NetThreadManager::instance(), s.mgr);
    NetThreadManager::cleanup();
    NetThreadManager::cleanup();  // nothing left: does nothing
  }
}

}  // namespace
