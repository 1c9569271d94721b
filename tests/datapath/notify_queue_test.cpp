// The notify queue: its descriptor becomes readable after the message limit
// or the time limit, holds one byte at most, and the queue is bounded with a
// readable drop count. Bounds on time are tolerant on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "datapath_test_support.h"
#include "private/Message.h"
#include "private/NotifyQueue.h"

namespace {

using Quorvel::Datafeed::Message;
typedef Quorvel::Datafeed::NotifyQueue<Message::ptr> Queue;

Message::ptr make(int n) {
  Message::ptr m(new Message());
  m->topic = "T" + std::to_string(n);
  return m;
}

int pending_bytes(int fd) {
  char buffer[16];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
  return n < 0 ? 0 : static_cast<int>(n);
}

class NotifyQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_limit = Queue::get_notify_queue_message_limit();
    m_time = Queue::get_notify_queue_time_limit_ms();
    m_capacity = Queue::get_notify_queue_capacity();
  }
  void TearDown() override {
    Queue::set_notify_queue_message_limit(m_limit);
    Queue::set_notify_queue_time_limit_ms(m_time);
    Queue::set_notify_queue_capacity(m_capacity);
  }
  size_t m_limit = 0;
  int m_time = 0;
  size_t m_capacity = 0;
};

TEST_F(NotifyQueueTest, DefaultLimits) {
  EXPECT_EQ(100u, Queue::get_notify_queue_message_limit());
  EXPECT_EQ(10, Queue::get_notify_queue_time_limit_ms());
}

TEST_F(NotifyQueueTest, MessageLimitWakesOnThePushingThreadWithOneByte) {
  Queue::set_notify_queue_time_limit_ms(60000);  // only the count can wake
  Queue queue;
  ASSERT_TRUE(queue.init());
  for (int i = 0; i < 99; ++i) queue.push(make(i));
  EXPECT_FALSE(dptest::readable(queue.get_fd(), 0));
  queue.push(make(99));
  EXPECT_TRUE(dptest::readable(queue.get_fd(), 0));
  for (int i = 100; i < 250; ++i) queue.push(make(i));
  EXPECT_EQ(1, pending_bytes(queue.get_fd()));

  std::queue<Message::ptr> taken;
  EXPECT_TRUE(queue.swap(taken));
  ASSERT_EQ(250u, taken.size());
  EXPECT_EQ("T0", taken.front()->topic);
  EXPECT_EQ("T249", taken.back()->topic);
  EXPECT_FALSE(dptest::readable(queue.get_fd(), 0));
  // The flag is clear again: the next batch notifies anew.
  for (int i = 0; i < 100; ++i) queue.push(make(i));
  EXPECT_TRUE(dptest::readable(queue.get_fd(), 0));
}

TEST_F(NotifyQueueTest, TimeLimitWakesFromTheTimerThread) {
  Queue::set_notify_queue_time_limit_ms(300);
  Queue queue;
  ASSERT_TRUE(queue.init());
  const auto start = std::chrono::steady_clock::now();
  queue.push(make(1));
  EXPECT_FALSE(dptest::readable(queue.get_fd(), 0));
  ASSERT_TRUE(dptest::readable(queue.get_fd(), 10000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_EQ(1, pending_bytes(queue.get_fd()));

  Queue::set_notify_queue_time_limit_ms(10);
  std::queue<Message::ptr> taken;
  queue.swap(taken);
  EXPECT_EQ(1u, taken.size());
  queue.push(make(2));
  EXPECT_TRUE(dptest::readable(queue.get_fd(), 10000));
}

TEST_F(NotifyQueueTest, ZeroMessageLimitNotifiesOnEveryPushWhileNoByteIsOut) {
  Queue::set_notify_queue_message_limit(0);
  Queue::set_notify_queue_time_limit_ms(60000);
  Queue queue;
  ASSERT_TRUE(queue.init());
  queue.push(make(1));
  EXPECT_TRUE(dptest::readable(queue.get_fd(), 0));
  queue.push(make(2));
  EXPECT_EQ(1, pending_bytes(queue.get_fd()));
}

// Without a time limit the deadline is the push itself: the reader is woken
// before push returns, not by a timer expiring on another thread later.
TEST_F(NotifyQueueTest, NoTimeLimitWakesOnThePushingThread) {
  for (const int limit_ms : {0, -5}) {
    SCOPED_TRACE(limit_ms);
    Queue::set_notify_queue_time_limit_ms(limit_ms);
    Queue queue;
    ASSERT_TRUE(queue.init());
    for (int round = 0; round < 50; ++round) {
      EXPECT_TRUE(queue.push(make(round)));
      ASSERT_TRUE(dptest::readable(queue.get_fd(), 0)) << round;
      queue.push(make(round + 1000));
      EXPECT_EQ(1, pending_bytes(queue.get_fd()));
      std::queue<Message::ptr> taken;
      EXPECT_TRUE(queue.swap(taken));
      ASSERT_EQ(2u, taken.size());
      EXPECT_EQ("T" + std::to_string(round), taken.front()->topic);
      EXPECT_FALSE(dptest::readable(queue.get_fd(), 0));
    }
  }
}

TEST_F(NotifyQueueTest, SwapWithoutAWakeUpStillHandsOverQuietly) {
  dptest::LogCapture log;
  Queue::set_notify_queue_time_limit_ms(60000);
  Queue queue;
  ASSERT_TRUE(queue.init());
  queue.push(make(1));
  std::queue<Message::ptr> taken;
  EXPECT_TRUE(queue.swap(taken));
  EXPECT_EQ(1u, taken.size());
  EXPECT_EQ(0u, log.count_containing("Unable to drain"));
}

TEST_F(NotifyQueueTest, FullQueueDropsAndCountsButKeepsMarkers) {
  dptest::LogCapture log;
  Queue::set_notify_queue_capacity(5);
  Queue::set_notify_queue_time_limit_ms(60000);
  Queue queue;
  ASSERT_TRUE(queue.init());
  for (int i = 0; i < 8; ++i) queue.push(make(i));
  Message::ptr marker = make(100);
  marker->on_delivered = [] {};
  queue.push(std::move(marker), false);
  EXPECT_EQ(3u, queue.dropped());

  std::queue<Message::ptr> taken;
  queue.swap(taken);
  ASSERT_EQ(6u, taken.size());
  EXPECT_EQ("T4", (taken.pop(), taken.pop(), taken.pop(), taken.pop(), taken.front()->topic));
  taken.pop();
  EXPECT_EQ("T100", taken.front()->topic) << "the oldest were kept, the marker too";
  EXPECT_EQ(1u, log.count_containing("dropped 3 messages (total 3)"));
  EXPECT_EQ(3u, queue.dropped());
}

TEST_F(NotifyQueueTest, LastQueueStopsTheTimerThreadAndANewOneRestartsIt) {
  Queue::set_notify_queue_time_limit_ms(5);
  for (int round = 0; round < 3; ++round) {
    Queue queue;
    ASSERT_TRUE(queue.init());
    queue.push(make(round));
    EXPECT_TRUE(dptest::readable(queue.get_fd(), 10000)) << round;
  }
}

TEST_F(NotifyQueueTest, DestroyedWhileItsTimerIsAboutToFire) {
  Queue keeper;  // keeps the timer thread running across the loop
  ASSERT_TRUE(keeper.init());
  // Without a time limit the push itself wakes the reader; a limit of 1 ms
  // leaves the waking to a timer that expires about as the queue goes.
  for (const int limit_ms : {0, 1}) {
    Queue::set_notify_queue_time_limit_ms(limit_ms);
    for (int i = 0; i < 200; ++i) {
      Queue queue;
      ASSERT_TRUE(queue.init());
      queue.push(make(i));
    }
  }
  Queue uninitialised;
  uninitialised.push(make(1));  // never initialised: no descriptor, no count
}

// Producers and a reader on their own threads, with the time limit changed
// while they run: every message arrives, in each producer's order, the
// descriptor never holds more than one byte, and the reader is never left
// asleep with messages waiting.
TEST_F(NotifyQueueTest, ProducersAndReaderOnTheirOwnThreadsLoseNothing) {
  struct Case {
    const char* name;
    int producers;
    size_t message_limit;
    std::vector<int> time_limits;  // taken in turn while the producers run
  };
  const Case cases[] = {
      {"one producer, default limits", 1, 100, {10}},
      {"four producers, no time limit", 4, 100, {0}},
      {"four producers, only the time limit wakes", 4, 1u << 30, {0}},
      {"time limit switched between none and a few ms", 4, 1u << 30, {0, 1, -1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue::set_notify_queue_message_limit(c.message_limit);
    Queue::set_notify_queue_time_limit_ms(c.time_limits.front());
    Queue queue;
    ASSERT_TRUE(queue.init());
    const int per_producer = 5000;
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 0; i < per_producer; ++i) {
          queue.push(make(p * per_producer + i));
          if (i % 64 == 0 && c.time_limits.size() > 1)
            Queue::set_notify_queue_time_limit_ms(
                c.time_limits[static_cast<size_t>(i / 64 + p) % c.time_limits.size()]);
        }
      });
    std::vector<int> next(static_cast<size_t>(c.producers), 0);
    int received = 0, most_bytes = 0;
    bool ordered = true;
    while (received < c.producers * per_producer && dptest::readable(queue.get_fd(), 10000)) {
      most_bytes = std::max(most_bytes, pending_bytes(queue.get_fd()));
      std::queue<Message::ptr> taken;
      queue.swap(taken);
      for (; !taken.empty(); taken.pop(), ++received) {
        const int n = std::stoi(taken.front()->topic.substr(1));
        int& want = next[static_cast<size_t>(n / per_producer)];
        ordered = ordered && n % per_producer == want++;
      }
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(c.producers * per_producer, received);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(1, most_bytes);
  }
}

}  // namespace
