// The command record and the small thread-safe containers it travels in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "private/BlockingQueue.h"
#include "private/Command.h"
#include "private/LockingMap.h"
#include "private/LockingSet.h"
#include "private/TimerManager.h"

namespace {

using Quorvel::Datafeed::BlockingQueue;
using Quorvel::Datafeed::Command;
using Quorvel::Datafeed::Error;
using Quorvel::Datafeed::EventHandler;
using Quorvel::Datafeed::LockingMap;
using Quorvel::Datafeed::LockingSet;
using Quorvel::Datafeed::TimerManager;

// Each init call below gets the same TimerManager and an empty argument list, so only the type,
// the async flag and the calling thread vary between calls.
class CommandInit : public ::testing::Test {
 protected:
  std::shared_ptr<TimerManager> m_timers = std::make_shared<TimerManager>();
  const std::vector<boost::any> m_no_args;
};

TEST_F(CommandInit, SynchronousCommandIsRefusedOnARegisteredCallbackThread) {
  Error sync_result, async_result;
  std::thread library_thread([&] {
    Command::s_callback_threads.add(std::this_thread::get_id());
    Command sync_cmd, async_cmd;
    sync_result = sync_cmd.init(Command::STOP, m_no_args, false, m_timers, 1, EventHandler());
    async_result = async_cmd.init(Command::STOP, m_no_args, true, m_timers, 1, EventHandler());
    // s_callback_threads is static and shared by every test in the process; the id is removed
    // again so that a later thread given the same id after the join is not refused.
    Command::s_callback_threads.remove(std::this_thread::get_id());
  });
  library_thread.join();
  EXPECT_EQ(Error::QD_E_INVAL, sync_result.code());
  EXPECT_EQ("Can not call synchronous QDConsumer methods from callback threads",
            sync_result.description());
  EXPECT_EQ(Error::NoError, async_result);

  // The test's own thread was never registered, so the same synchronous STOP that was refused
  // above succeeds here.
  Command here;
  EXPECT_EQ(Error::NoError,
            here.init(Command::STOP, m_no_args, false, m_timers, 1, EventHandler()));
}

TEST_F(CommandInit, SuppressionFollowsTheDelayedTypesExceptAnAsynchronousConnect) {
  struct Case {
    Command::Type type;
    bool async;
    bool suppressed;
  };
  // Delayed types are suppressed in both forms except CONNECT, which is suppressed only when
  // synchronous; the other types here are never suppressed.
  const Case cases[] = {
      {Command::CONNECT, false, true},     {Command::CONNECT, true, false},
      {Command::SUBSCRIBE, false, true},   {Command::SUBSCRIBE, true, true},
      {Command::LOGIN, true, true},        {Command::HEARTBEAT, true, true},
      {Command::STOP, false, false},       {Command::AUTHENTICATE, true, false},
      {Command::DISCONNECT, false, false}, {Command::SERVER_MESSAGE, true, false},
  };
  for (const Case& c : cases) {
    Command cmd;
    ASSERT_EQ(Error::NoError, cmd.init(c.type, m_no_args, c.async, m_timers, 1, EventHandler()));
    // The message names the type and the flag, so a failure shows which row broke.
    EXPECT_EQ(c.suppressed, cmd.m_suppress_response)
        << Command::to_string(c.type) << " " << c.async;
    // Every init, suppressed or not, leaves a latch waiting for exactly one signal and a timer.
    ASSERT_TRUE(cmd.m_done);
    EXPECT_EQ(1u, cmd.m_done->count());
    EXPECT_TRUE(cmd.m_timer);
  }
}

TEST(CommandType, DelayedSetAndNames) {
  const std::set<int> delayed = {4, 6, 7, 8, 9, 11, 14};
  // Values past COUNT are checked too, and none of them may count as delayed.
  for (int t = 0; t <= 20; ++t) {
    Command cmd;
    cmd.m_type = static_cast<Command::Type>(t);
    EXPECT_EQ(delayed.count(t) != 0, cmd.has_delayed_response()) << t;
  }
  EXPECT_EQ("SNAPSHOT_COMPLETE_ACK", Command::to_string(Command::SNAPSHOT_COMPLETE_ACK));
  EXPECT_EQ("SERVER_MESSAGE", Command::to_string(Command::SERVER_MESSAGE));
  // A value with no name of its own prints as its number, so COUNT gives "16".
  EXPECT_EQ("16", Command::to_string(Command::COUNT));
}

TEST(CommandType, RequestIdsAreDistinctVersionFourUuids) {
  std::set<boost::uuids::uuid> seen;
  for (int i = 0; i < 200; ++i) {
    const boost::uuids::uuid id = Command::generate_uuid();
    // Byte 6's high nibble 4 is the version-4 mark and byte 8's top two bits 10 the variant; with
    // 200 draws, a repeat or a missed mark would show.
    EXPECT_EQ(0x40, id.data[6] & 0xf0);
    EXPECT_EQ(0x80, id.data[8] & 0xc0);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(CommandType, ANewCommandStartsEmpty) {
  Command cmd;
  EXPECT_TRUE(cmd.m_id.is_nil());
  EXPECT_FALSE(cmd.m_async);
  EXPECT_EQ(Command::STOP, cmd.m_type);
  EXPECT_EQ(Error::NoError, cmd.m_error);
  EXPECT_TRUE(cmd.m_args.empty());
  EXPECT_FALSE(cmd.m_done);
  EXPECT_EQ(nullptr, cmd.m_handler.callback);
  EXPECT_FALSE(cmd.m_timer);
  EXPECT_FALSE(cmd.m_suppress_response);
  EXPECT_EQ(0, cmd.m_timeout);
}

// Five items in, five out in the same order, with size() following each step.
TEST(BlockingQueueTest, ItemsLeaveInTheOrderTheyEntered) {
  BlockingQueue<int> queue;
  for (int i = 0; i < 5; ++i) queue.enqueue(i);
  EXPECT_EQ(5u, queue.size());
  for (int i = 0; i < 5; ++i) {
    int item = -1;
    ASSERT_TRUE(queue.dequeue(std::chrono::milliseconds(10), item));
    EXPECT_EQ(i, item);
  }
  EXPECT_EQ(0u, queue.size());
}

TEST(BlockingQueueTest, EmptyQueueTimesOutAfterTheWait) {
  BlockingQueue<int> queue;
  int item = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.dequeue(std::chrono::milliseconds(300), item));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The 10 ms of slack below 300 covers clock granularity, and the 3 s ceiling leaves room for a
  // loaded machine while still catching a wait that never ends.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(BlockingQueueTest, AnItemEnqueuedDuringTheWaitIsReturnedByThatCall) {
  BlockingQueue<int> queue;
  std::atomic<bool> waiting{false};
  int item = 0;
  bool got = false;
  std::thread taker([&] {
    waiting = true;
    got = queue.dequeue(std::chrono::milliseconds(5000), item);
  });
  while (!waiting) std::this_thread::yield();
  queue.enqueue(42);
  taker.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(42, item);
}

TEST(LockingMapTest, AddKeepsTheFirstValueAndRemoveReportsAbsence) {
  LockingMap<int, std::string> map;
  EXPECT_TRUE(map.add(1, "one"));
  // A second add on the same key fails and keeps "one"; only add_or_set replaces the value.
  EXPECT_FALSE(map.add(1, "uno"));
  EXPECT_EQ("one", *map.get(1));
  map.add_or_set(1, "eins");
  EXPECT_EQ("eins", *map.get(1));
  EXPECT_FALSE(map.get(2));
  EXPECT_TRUE(map.remove(1));
  EXPECT_FALSE(map.remove(1));
  // set() on a missing key returns false and inserts nothing, as the get below confirms.
  EXPECT_FALSE(map.set(3, "three"));
  EXPECT_FALSE(map.get(3));
}

TEST(LockingMapTest, OfTwoThreadsTakingOneEntryExactlyOneGetsIt) {
  // Fifty rounds give the two takers many chances to race; take must remove and return the entry
  // under one lock, so exactly one of them wins.
  for (int round = 0; round < 50; ++round) {
    LockingMap<int, int> map;
    map.add(7, round);
    std::atomic<int> winners{0};
    std::thread a([&] { winners += map.take(7) ? 1 : 0; });
    std::thread b([&] { winners += map.take(7) ? 1 : 0; });
    a.join();
    b.join();
    EXPECT_EQ(1, winners.load());
  }
}

TEST(LockingSetTest, AddContainsRemove) {
  LockingSet<int> set;
  EXPECT_FALSE(set.contains(3));
  set.add(3);
  // A second add of the same value is a no-op, so the single remove below empties the set.
  set.add(3);
  EXPECT_TRUE(set.contains(3));
  set.remove(3);
  EXPECT_FALSE(set.contains(3));
}

TEST(SimpleLatchTest, OpensOnTheFirstSignalAndNeverGoesBelowZero) {
  SimpleLatch latch(1);
  latch.signal();
  latch.wait();
  // A signal on a latch already at zero leaves the count at 0, and wait_for on the open latch
  // returns without timing out.
  latch.signal();
  EXPECT_EQ(0u, latch.count());
  EXPECT_EQ(std::cv_status::no_timeout, latch.wait_for(std::chrono::seconds(1)));
}

}  // namespace
