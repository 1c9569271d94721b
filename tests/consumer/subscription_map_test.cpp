// The subscription table: overlap rules, the two indexes, state changes and
// the snapshot timers that report a snapshot error when nothing completes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "private/ServerMessages.h"
#include "private/SubscriptionMap.h"
#include "private/TimerManager.h"

namespace {

using namespace Quorvel::Datafeed;

// Collects the snapshot errors the table reports.
class Reports {
 public:
  void push(std::shared_ptr<ServerMessages::ServerMessage> message) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.push_back(std::move(message));
    m_cv.notify_all();
  }
  // Waits until `count` reports arrived (or the wait ends) and returns them.
  std::vector<std::shared_ptr<ServerMessages::ServerMessage>> wait_for(size_t count,
                                                                       int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate is checked before waiting and after every wake, so the call returns at once
    // when enough reports are there. After the timeout it returns what there is, possibly fewer;
    // with 0 seconds it is an instant copy.
    m_cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_messages.size() >= count; });
    return m_messages;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::shared_ptr<ServerMessages::ServerMessage>> m_messages;
};

// Members are built in declaration order and destroyed in reverse, so m_reports exists before the
// map's callback is set up and outlives the map.
class SubscriptionMapTest : public ::testing::Test {
 protected:
  SubscriptionMapTest()
      : m_timers(std::make_shared<TimerManager>()),
        m_map(
            new SubscriptionMap(m_timers, [this](std::shared_ptr<ServerMessages::ServerMessage> m) {
              m_reports.push(std::move(m));
            })) {}

  bool add(const std::string& topic, const std::string& ott, bool snapshot = false,
           uint16_t port = 7000) {
    // Every test subscription has a null first argument, the LIVE mode and a nil request id; the
    // result is whatever the table returns for the insert.
    return m_map->add_pending_subscription(nullptr, topic, ott, port, snapshot, QDConsumer::LIVE,
                                           boost::uuids::uuid());
  }

  // Only the last three digits change: ott(1) ends in 101 and ott(19) in 119, so values stay
  // distinct for n from 0 to 899.
  static std::string ott(int n) {
    std::string text = "00000000-0000-0000-0000-000000000000";
    text.replace(text.size() - 3, 3, std::to_string(100 + n));
    return text;
  }

  Reports m_reports;
  std::shared_ptr<TimerManager> m_timers;
  std::unique_ptr<SubscriptionMap> m_map;
};

TEST_F(SubscriptionMapTest, OverlapIsAFieldWisePrefixEitherWay) {
  ASSERT_TRUE(add("XYZ|US|", ott(1)));
  struct Case {
    const char* topic;
    bool overlaps;
  };
  // Against XYZ|US|: XYZ| is a whole-field prefix of it and XYZ|US|A| extends it, while XYZA|
  // shares the bytes XYZ but not a whole field. The empty topic overlaps anything.
  const Case cases[] = {{"XYZ|", true},   {"XYZ|US|A|", true}, {"XYZ|US|", true},
                        {"XYZA|", false}, {"ABC|", false},     {"", true}};
  for (const Case& c : cases) {
    const auto result = m_map->has_overlapping_subscription(c.topic);
    EXPECT_EQ(c.overlaps, result.first) << c.topic;
    EXPECT_EQ(c.overlaps ? "XYZ|US|" : "", result.second) << c.topic;
  }
}

TEST_F(SubscriptionMapTest, TheFirstOverlappingTopicInByteOrderIsReported) {
  ASSERT_TRUE(add("A|C|", ott(1)));
  ASSERT_TRUE(add("A|B|", ott(2)));
  // A|B| sorts before A|C| although it was added second, so the report follows byte order, not
  // insertion order.
  EXPECT_EQ("A|B|", m_map->has_overlapping_subscription("A|").second);
  // A table with a null callback and no entries reports no overlap and an empty topic.
  SubscriptionMap empty(m_timers, nullptr);
  const auto none = empty.has_overlapping_subscription("A|");
  EXPECT_FALSE(none.first);
  EXPECT_EQ("", none.second);
}

TEST_F(SubscriptionMapTest, DuplicateTopicOrOneTimeTopicIsRefusedAndTheFirstRecordKept) {
  ASSERT_TRUE(add("A|", ott(1)));
  EXPECT_FALSE(add("A|", ott(2)));
  EXPECT_FALSE(add("B|", ott(1)));
  EXPECT_EQ(ott(1), m_map->get_subscription("A|")->one_time_topic);
  // Refused adds leave no trace in either index: B| is absent and ott(2) finds nothing.
  EXPECT_FALSE(m_map->get_subscription("B|"));
  EXPECT_FALSE(m_map->get_subscription_from_ott(ott(2)));
  EXPECT_EQ("A|", m_map->get_subscription_from_ott(ott(1))->topic);
}

TEST_F(SubscriptionMapTest, CompletionMovesToActiveOrPendingSnapshot) {
  EXPECT_FALSE(m_map->complete_subscription("NONE|"));
  ASSERT_TRUE(add("A|", ott(1), false));
  ASSERT_TRUE(add("B|", ott(2), true));
  ASSERT_TRUE(m_map->complete_subscription("A|"));
  ASSERT_TRUE(m_map->complete_subscription("B|"));
  EXPECT_EQ(Subscription::ACTIVE, m_map->get_subscription("A|")->state);
  // A snapshot subscription waits for its snapshot after completion, with a nil request id.
  EXPECT_EQ(Subscription::PENDING_SNAPSHOT, m_map->get_subscription("B|")->state);
  EXPECT_TRUE(m_map->get_subscription("B|")->request_id.is_nil());
}

TEST_F(SubscriptionMapTest, PendingUnsubscribeAndItsRestore) {
  EXPECT_FALSE(m_map->set_pending_unsubscribe("A|", boost::uuids::uuid()));
  ASSERT_TRUE(add("A|", ott(1)));
  ASSERT_TRUE(m_map->complete_subscription("A|"));
  boost::uuids::uuid id = boost::uuids::uuid();
  // A non-nil id, so the stored value can be told apart from the default.
  id.data[0] = 9;
  ASSERT_TRUE(m_map->set_pending_unsubscribe("A|", id));
  EXPECT_EQ(Subscription::PENDING_UNSUBSCRIBE, m_map->get_subscription("A|")->state);
  EXPECT_EQ(id, m_map->get_subscription("A|")->request_id);
  ASSERT_TRUE(m_map->restore_after_failed_unsubscribe("A|"));
  EXPECT_EQ(Subscription::ACTIVE, m_map->get_subscription("A|")->state);
  // Restoring needs the pending-unsubscribe state; the second restore finds ACTIVE and fails.
  EXPECT_FALSE(m_map->restore_after_failed_unsubscribe("A|"));
}

TEST_F(SubscriptionMapTest, AnUncompletedSnapshotReportsATimeoutWithTheCurrentSetting) {
  m_map->snapshot_timeout_sec(1);
  ASSERT_TRUE(add("A|", ott(1), true));
  ASSERT_TRUE(m_map->complete_subscription("A|"));
  // The expiry stays; the text carries the value in force when it fires.
  m_map->snapshot_timeout_sec(7);
  // The 1-second timer armed at completion fires well within the default 10-second wait.
  const auto reports = m_reports.wait_for(1);
  ASSERT_EQ(1u, reports.size());
  auto error = std::dynamic_pointer_cast<ServerMessages::SnapshotError>(reports[0]);
  ASSERT_TRUE(error);
  EXPECT_EQ(ServerMessages::STREAMING, error->get_source());
  EXPECT_EQ(ServerMessages::SNAPSHOT_ERROR, error->get_type());
  EXPECT_EQ(ott(1), error->get_one_time_topic());
  EXPECT_EQ("Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after 7 seconds",
            error->get_error_message());
  EXPECT_EQ(7u, m_map->snapshot_timeout_sec());
}

TEST_F(SubscriptionMapTest, RemovedOrClearedSubscriptionsReportNoTimeout) {
  m_map->snapshot_timeout_sec(1);
  ASSERT_TRUE(add("A|", ott(1), true));
  ASSERT_TRUE(add("B|", ott(2), true));
  ASSERT_TRUE(m_map->complete_subscription("A|"));
  ASSERT_TRUE(m_map->complete_subscription("B|"));
  EXPECT_TRUE(m_map->remove_subscription("A|"));
  EXPECT_FALSE(m_map->remove_subscription("A|"));
  m_map->clear();
  EXPECT_FALSE(m_map->has_subscription("B|"));
  // Sentinel: a later snapshot that does time out; the two above never do.
  m_map->snapshot_timeout_sec(2);
  ASSERT_TRUE(add("C|", ott(3), true));
  ASSERT_TRUE(m_map->complete_subscription("C|"));
  // The wait ends at the first report. C|'s 2-second timer starts after the 1-second timers of A|
  // and B| and would expire after them, so a report from either would come first and fail the
  // check on ott(3).
  const auto reports = m_reports.wait_for(1);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(
      ott(3),
      std::dynamic_pointer_cast<ServerMessages::SnapshotError>(reports[0])->get_one_time_topic());
}

TEST_F(SubscriptionMapTest, ClearKeepsTheSubscribers) {
  // Fake addresses with a no-op deleter: the test only compares these pointers, and nothing is
  // freed when they drop.
  auto a = std::shared_ptr<Subscriber>(reinterpret_cast<Subscriber*>(0x10), [](Subscriber*) {});
  auto b = std::shared_ptr<Subscriber>(reinterpret_cast<Subscriber*>(0x20), [](Subscriber*) {});
  m_map->add_subscriber_for_port(b, 9000);
  m_map->add_subscriber_for_port(a, 8000);
  ASSERT_TRUE(add("A|", ott(1)));
  m_map->clear();
  const auto subscribers = m_map->get_subscribers();
  ASSERT_EQ(2u, subscribers.size());
  // The expected order puts a, on the lower port 8000, ahead of b, although b was added first.
  EXPECT_EQ(a, subscribers[0]);
  EXPECT_EQ(b, subscribers[1]);
  EXPECT_EQ(a, m_map->get_subscriber_for_port(8000));
  // A port with no subscriber gives an empty pointer.
  EXPECT_FALSE(m_map->get_subscriber_for_port(1));
  EXPECT_TRUE(m_map->get_subscriptions().empty());
}

TEST_F(SubscriptionMapTest, DestroyingTheTableWithArmedTimersReportsNothing) {
  // Zero seconds lets the timers expire right away, so some may fire while the table is being
  // destroyed.
  m_map->snapshot_timeout_sec(0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(add("T" + std::to_string(i) + "|", ott(i), true));
    ASSERT_TRUE(m_map->complete_subscription("T" + std::to_string(i) + "|"));
  }
  m_map.reset();
  // Whatever fired before the table went is fine; nothing may crash and no
  // report may arrive after it.
  const size_t before = m_reports.wait_for(1000, 0).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // With 0 seconds wait_for returns at once, so this compares counts taken before and after 50
  // idle milliseconds.
  EXPECT_EQ(before, m_reports.wait_for(1000, 0).size());
}

}  // namespace
