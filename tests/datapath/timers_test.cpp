// The timer manager and the latency tracker: handlers on the timer thread,
// prompt destruction, the millisecond maxima and the bucket line.
#include <gtest/gtest.h>

#include <future>

#include <regex>

#include "datapath_test_support.h"
#include "private/LatencyTracker.h"
#include "private/TimerManager.h"

namespace {

using Quorvel::Datafeed::LatencyTracker;
using Quorvel::Datafeed::TimerManager;

TEST(TimerManager, ResetExpiryAbortsTheEarlierWaitAndRunsTheLaterOne) {
  TimerManager manager;
  TimerManager::TimerPtr timer = manager.create_timer();
  std::mutex lock;
  std::vector<boost::system::error_code> outcomes;
  std::thread::id handler_thread;
  auto record = [&](const boost::system::error_code& ec) {
    std::lock_guard<std::mutex> l(lock);
    outcomes.push_back(ec);
    handler_thread = std::this_thread::get_id();
  };
  timer->expires_from_now(std::chrono::seconds(30));
  timer->async_wait(record);
  timer->expires_from_now(std::chrono::milliseconds(1));
  timer->async_wait(record);
  ASSERT_TRUE(dptest::wait_until([&] {
    std::lock_guard<std::mutex> l(lock);
    return outcomes.size() == 2;
  }));
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(boost::asio::error::operation_aborted, outcomes[0]);
  EXPECT_FALSE(outcomes[1]);
  EXPECT_NE(std::this_thread::get_id(), handler_thread);
}

TEST(TimerManager, DestructionWithAnArmedTimerIsPromptAndNeverExpiresIt) {
  std::atomic<bool> called(false);
  TimerManager::TimerPtr timer;
  const auto start = std::chrono::steady_clock::now();
  {
    TimerManager manager;
    timer = manager.create_timer();
    timer->expires_from_now(std::chrono::seconds(60));
    // Releasing the timer cancels its wait; only an expiry would be wrong.
    timer->async_wait([&](const boost::system::error_code& ec) {
      if (!ec) called = true;
    });
    timer.reset();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(called);
}

// A cancelled handler may hold the last reference to an object that owns
// the manager; the manager then dies on its own thread, which must not try
// to join itself (that throws and ends the process).
TEST(TimerManager, LastReferenceDroppedInsideAHandlerDoesNotJoinItself) {
  struct Owner {
    TimerManager::ptr manager;
    TimerManager::TimerPtr timer;
  };
  auto owner = std::make_shared<Owner>();
  owner->manager = std::make_shared<TimerManager>();
  owner->timer = owner->manager->create_timer();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  owner->timer->expires_from_now(std::chrono::milliseconds(1));
  owner->timer->async_wait([keep = owner, &entered, released](const boost::system::error_code&) {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  // The handler now holds the only other reference; drop ours, then let the
  // handler return so that its captured reference is the last to go.
  std::weak_ptr<Owner> watch = owner;
  owner->timer.reset();
  owner.reset();
  release.set_value();
  ASSERT_TRUE(dptest::wait_until([&] { return watch.expired(); }));
}

TEST(LatencyTracker, MaximaInWholeMillisecondsIgnoringFutureAndUnknownStamps) {
  struct Case {
    uint64_t now, genesis, expected;
  } cases[] = {
      {2000000000, 2000000000 - 999999, 0},
      {2000000000, 2000000000 - 1000000, 1},
      {2000000000, 2000000000, 0},  // equal: not counted
      {2000000000, 2000000001, 0},  // later: not counted
      {2000000000, 0, 0},           // unknown stamp
      {2000000000, 1000000000, 1000},
  };
  for (const Case& c : cases) {
    std::atomic<uint64_t> high(0);
    LatencyTracker::update_latency(c.now, c.genesis, high);
    EXPECT_EQ(c.expected, high.load()) << c.genesis;
  }
  std::atomic<uint64_t> high(50);
  LatencyTracker::update_latency(2000000000, 2000000000 - 10000000, high);
  EXPECT_EQ(50u, high.load()) << "the maximum never shrinks";
}

TEST(LatencyTracker, SourceNames) {
  EXPECT_EQ("Subscriber", LatencyTracker::to_string(LatencyTracker::SUBSCRIBER));
  EXPECT_EQ("Callback Time", LatencyTracker::to_string(LatencyTracker::CALLBACK_TIME));
  EXPECT_EQ("5", LatencyTracker::to_string(LatencyTracker::COUNT));
}

TEST(LatencyTracker, DisabledTrackerRecordsNothing) {
  auto manager = std::make_shared<TimerManager>();
  LatencyTracker tracker(std::chrono::seconds(1), manager);
  tracker.enable(std::chrono::seconds(60));
  tracker.disable();
  tracker.process_latency(LatencyTracker::WORKER, 1, 1);
  EXPECT_EQ(0u, tracker.real_max(LatencyTracker::WORKER));
  tracker.enable(std::chrono::seconds(60));
  tracker.process_latency(LatencyTracker::WORKER, 1, 0);
  EXPECT_GT(tracker.real_max(LatencyTracker::WORKER), 0u);
  EXPECT_EQ(0u, tracker.toolkit_max(LatencyTracker::WORKER));
}

TEST(LatencyTracker, BucketLineLayout) {
  auto manager = std::make_shared<TimerManager>();
  LatencyTracker tracker(std::chrono::seconds(1), manager);
  EXPECT_EQ(
      "Latencies (ms): Subscriber [   0 (  0)] Worker [   0 (  0)] Callback Queue [   0 (  0)]"
      " Dispatch [   0 (  0)] Callback Time [   0]",
      tracker.format_line());
  tracker.enable(std::chrono::seconds(60));
  const uint64_t now = LatencyTracker::now_ns();
  // Stamps far enough back that the measured value is at least this many ms.
  tracker.process_latency(LatencyTracker::SUBSCRIBER, now - 12345ull * 1000000, 0);
  const std::string line = tracker.format_line();
  EXPECT_TRUE(std::regex_search(line, std::regex("Subscriber \\[1234[5-9] \\(  0\\)\\]"))) << line;
  tracker.disable();
}

TEST(LatencyTracker, EnableRestartsFromZeroAndLogsOneLinePerBucket) {
  dptest::LogCapture log;
  auto manager = std::make_shared<TimerManager>();
  LatencyTracker tracker(std::chrono::seconds(1), manager);
  tracker.enable(std::chrono::seconds(60));
  tracker.process_latency(LatencyTracker::DISPATCH, LatencyTracker::now_ns() - 7000000000ull, 0);
  ASSERT_GE(tracker.real_max(LatencyTracker::DISPATCH), 7000u);
  tracker.disable();
  // A zero interval is taken as one second rather than spinning.
  tracker.enable(std::chrono::seconds(0));
  EXPECT_EQ(std::chrono::seconds(1), tracker.get_bucket_interval());
  EXPECT_EQ(0u, tracker.real_max(LatencyTracker::DISPATCH));
  ASSERT_TRUE(log.wait_for("Latencies (ms):", std::chrono::seconds(20)));
  tracker.disable();
  const size_t lines = log.count_containing("Latencies (ms):");
  EXPECT_GE(lines, 1u);
  for (const std::string& line : log.lines()) {
    if (line.find("Latencies") != std::string::npos) {
      EXPECT_NE(std::string::npos, line.find("Dispatch [   0 (  0)]")) << line;
    }
  }
}

TEST(LatencyTracker, DestroyedWhileABucketIsArmed) {
  auto manager = std::make_shared<TimerManager>();
  for (int i = 0; i < 20; ++i) {
    LatencyTracker tracker(std::chrono::seconds(1), manager);
    tracker.enable(std::chrono::seconds(1));
  }
  // The trackers' abandoned bucket waits must leave the timer thread serving:
  // a timer armed afterwards still fires.
  std::promise<void> fired;
  TimerManager::TimerPtr timer = manager->create_timer();
  timer->expires_from_now(std::chrono::milliseconds(1));
  timer->async_wait([&](const boost::system::error_code& ec) {
    if (!ec) fired.set_value();
  });
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
