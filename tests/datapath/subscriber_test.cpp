// The subscriber against a fake feed publisher on 127.0.0.1: subscription
// frames, the worker choice by topic hash, the worker message layout, the
// fan-out of snapshot completions, drops at a full worker pipe, and its
// control requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "message_limit.h"
#include "DataPathUtils.h"
#include "datapath_test_support.h"
#include "private/Subscriber.h"

namespace {

using namespace Quorvel::Datafeed;

TEST(TopicHash, GoldenVectorsAndWorkerChoice) {
  auto hash = [](const std::string& s) {
    return Subscriber::topic_hash(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(0u, hash(""));
  EXPECT_EQ(2654435834u, hash("A"));
  EXPECT_EQ(2u, hash("A") % 4);
  EXPECT_EQ(11093821970193u, hash("abc"));
  EXPECT_EQ(1u, hash("abc") % 4);
  EXPECT_EQ(0u, hash("abc") % 1);
}

class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_factories = dptest::make_factories();
    m_timers = std::make_shared<TimerManager>();
    m_tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timers);
    m_sender = m_factories.socket->create_shared(ZMQ_DEALER);
  }
  void TearDown() override {
    m_subscriber.reset();
    for (auto& s : m_workers) s->close();
    m_sender->close();
  }
  void make(size_t workers, int hwm = 0) {
    m_subscriber = std::make_shared<Subscriber>(
        [this](bool up) {
          std::lock_guard<std::mutex> l(m_lock);
          m_changes.push_back(up);
        },
        4, m_feed.port(), workers, hwm, m_factories, m_tracker);
    ASSERT_EQ(Error::NoError, m_subscriber->start());
    for (size_t i = 0; i < workers; ++i) {
      pxn::ISocket::ptr s = m_factories.socket->create_shared(ZMQ_SUB);
      const int32_t index = static_cast<int32_t>(i);
      s->setsockopt(ZMQ_SUBSCRIBE, &index, sizeof(index));
      if (hwm > 0) s->setsockopt(ZMQ_RCVHWM, &hwm, sizeof(hwm));
      s->connect(m_subscriber->pub_address());
      m_workers.push_back(s);
    }
  }
  void connect_and_subscribe(const std::string& ott, const std::string& topic) {
    m_feed.grant(ott, topic);
    ASSERT_EQ(Error::NoError, m_subscriber->connect(m_sender, "tcp://127.0.0.1"));
    ASSERT_EQ(Error::NoError, m_subscriber->subscribe(m_sender, ott));
    ASSERT_EQ(std::string(1, '\x01') + ott, m_feed.next_subscription());
  }
  // Waits until the subscriber's last report on its connection is `up`.
  bool last_change_is(bool up, std::chrono::seconds within = std::chrono::seconds(10)) {
    return dptest::wait_until(
        [&] {
          std::lock_guard<std::mutex> l(m_lock);
          return !m_changes.empty() && m_changes.back() == up;
        },
        within);
  }
  // Receives one worker message on worker i (empty on time-out).
  zmq::multipart_t take(size_t i, int timeout_ms = 5000) {
    const int t = timeout_ms;
    m_workers[i]->setsockopt(ZMQ_RCVTIMEO, &t, sizeof(t));
    zmq::multipart_t m;
    if (!m_workers[i]->recv(m, 0)) m.clear();
    return m;
  }
  // Sends sentinels on `topic` until worker i sees one (subscriptions of
  // the inproc workers travel asynchronously).
  void prime(const std::string& topic, size_t worker) {
    ASSERT_TRUE(dptest::wait_until([&] {
      m_feed.update(topic, "prime", 1);
      return !take(worker, 20).empty();
    }));
    while (!take(worker, 50).empty()) {
    }
  }

  dptest::FakeFeed m_feed;
  Quorvel::Datafeed::SocketFactorySet m_factories;
  std::shared_ptr<TimerManager> m_timers;
  std::shared_ptr<LatencyTracker> m_tracker;
  pxn::ISocket::ptr m_sender;
  std::shared_ptr<Subscriber> m_subscriber;
  std::vector<pxn::ISocket::ptr> m_workers;
  std::mutex m_lock;
  std::vector<bool> m_changes;
};

TEST_F(SubscriberTest, RoutesByTopicHashAndWrapsEachMessage) {
  make(4);
  const std::string ott = dptest::ott(1), topic = "abc";
  connect_and_subscribe(ott, topic);
  prime(topic, 1);  // "abc" belongs to worker 1 of 4
  EXPECT_TRUE(last_change_is(true)) << "the monitor reports the connection";

  const uint64_t before = LatencyTracker::now_ns();
  m_feed.update(topic, "payload", 0x0102030405060708);
  zmq::multipart_t m = take(1);
  ASSERT_EQ(5u, m.size());
  EXPECT_EQ(std::string("\x01\0\0\0\0\0\0\0", 8), m.peekstr(0));
  EXPECT_EQ(topic, m.peekstr(1));
  EXPECT_EQ(dptest::header_bytes(0, 0x0102030405060708), m.peekstr(2));
  EXPECT_EQ("payload", m.peekstr(3));
  ASSERT_EQ(8u, m[4].size());
  EXPECT_GE(pxn::peektyp<uint64_t>(m, 4), before);

  // A snapshot update hashes the topic after the one-time topic and its
  // separator, so it reaches the same worker as the live updates.
  m_feed.send({ott + "|" + topic, dptest::header_bytes(1, 1), "", ott + "|" + topic, "snap"});
  m = take(1);
  ASSERT_EQ(7u, m.size());
  EXPECT_EQ("snap", m.peekstr(5));

  // A header of one byte still routes (time stamp 0); an empty header or a
  // lone frame is dropped.
  m_feed.send({topic, std::string(1, '\x10'), "short-header"});
  m_feed.send({topic, std::string(), "no-header"});
  m_feed.send({topic});
  m_feed.update(topic, "after", 1);
  EXPECT_EQ("short-header", take(1).peekstr(3));
  EXPECT_EQ("after", take(1).peekstr(3));
}

TEST_F(SubscriberTest, SnapshotCompleteReachesEveryWorkerIdentically) {
  make(3);
  const std::string ott = dptest::ott(2);
  connect_and_subscribe(ott, "T");
  const size_t t_worker =
      Subscriber::topic_hash(reinterpret_cast<const unsigned char*>("T"), 1) % 3;
  prime("T", t_worker);
  // Every worker's subscription must be in place before the fan-out.
  for (size_t i = 0; i < 3; ++i) {
    if (i == t_worker) continue;
    std::string topic;
    for (int n = 0; topic.empty(); ++n) {
      const std::string candidate = "t" + std::to_string(n);
      if (Subscriber::topic_hash(reinterpret_cast<const unsigned char*>(candidate.data()),
                                 candidate.size()) %
              3 ==
          i)
        topic = candidate;
    }
    m_feed.grant(ott, topic);
    ASSERT_EQ(Error::NoError, m_subscriber->subscribe(m_sender, ott));
    m_feed.next_subscription();
    prime(topic, i);
  }
  m_feed.snapshot_complete(ott, 5);
  for (size_t i = 0; i < 3; ++i) {
    zmq::multipart_t m = take(i);
    ASSERT_EQ(7u, m.size()) << i;
    const uint64_t index = pxn::peektyp<uint64_t>(m, 0);
    EXPECT_EQ(i, index);
    EXPECT_EQ(ott, m.peekstr(1));
    EXPECT_EQ(ott, m.peekstr(4));
  }
}

TEST_F(SubscriberTest, FullWorkerPipeDropsAreCountedAndLogged) {
  dptest::LogCapture log;
  make(1, 1);
  connect_and_subscribe(dptest::ott(3), "F");
  prime("F", 0);
  // The worker stops reading; its pipe fills and further messages are refused.
  for (int i = 0; i < 200; ++i) m_feed.update("F", "x", 1);
  EXPECT_TRUE(dptest::wait_until([&] { return m_subscriber->dropped() > 0; }));
  EXPECT_TRUE(log.wait_for("is at its high-water mark; messages dropped so far: "));
  // A completion that cannot be handed over is reported, not lost silently.
  m_feed.snapshot_complete(dptest::ott(3), 1);
  EXPECT_TRUE(log.wait_for("Snapshot completion could not be handed to worker 0",
                           std::chrono::seconds(10)));
}

TEST_F(SubscriberTest, ANewSubscriberOfTheSameIdStartsRightAfterTheOldOneIsGone) {
  // Its in-process addresses must be free once the destructor returns.
  for (int i = 0; i < 100; ++i) {
    auto subscriber =
        std::make_shared<Subscriber>([](bool) {}, 4, m_feed.port(), 1, 0, m_factories, m_tracker);
    ASSERT_EQ(Error::NoError, subscriber->start()) << "round " << i;
  }
}

TEST_F(SubscriberTest, ControlRequests) {
  dptest::LogCapture log;
  make(1);
  const std::string ott = dptest::ott(4);
  vorn::Logger::set_debug(vorn::DEB_TRACE);
  const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
  connect_and_subscribe(ott, "X");
  ASSERT_EQ(Error::NoError, m_subscriber->unsubscribe(m_sender, ott, 1));
  EXPECT_EQ(std::string(1, '\0') + ott, m_feed.next_subscription());
  vorn::Logger::log_level(old_level);
  vorn::Logger::clear_debug();
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(std::string::npos, line.find(ott)) << line;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(ott.data()));
    EXPECT_EQ(std::string::npos, line.find(bytes_to_hex(bytes, ott.size()))) << line;
  }
  EXPECT_GT(log.count_containing("Subscriber 4 (port "), 0u);

  // An empty topic would subscribe to the whole port.
  const Error empty = m_subscriber->subscribe(m_sender, "");
  EXPECT_EQ(Error::QD_E_INVAL, empty.code());
  EXPECT_NE(std::string::npos, empty.description().find("One-time topic of 0 bytes refused"));
  zmq::multipart_t none;
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Wrong number of args to 2: 1"),
            m_subscriber->issue_request(m_sender, ZmqComponent::SUBSCRIBE, none));
  zmq::multipart_t args;
  args.addstr("x");
  EXPECT_EQ(Error(Error::QD_E_UNKNOWN, "Unknown request type: 5"),
            m_subscriber->issue_request(m_sender, ZmqComponent::SNAPSHOT_COMPLETE, args));

  // The monitor tells of the connection in its own time: once it has, the
  // next report is the disconnect's.
  ASSERT_TRUE(last_change_is(true)) << "the monitor reports the connection";
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_changes.clear();
  }
  EXPECT_EQ(Error::NoError, m_subscriber->disconnect(m_sender, "tcp://127.0.0.1"));
  std::lock_guard<std::mutex> l(m_lock);
  ASSERT_FALSE(m_changes.empty());
  EXPECT_FALSE(m_changes.front());
}

// A data message over the size limit is refused the same way whether one
// frame is over it (ZeroMQ refuses that one before reading it) or only all
// frames together are: the connection is closed with a lost-connection
// report and stays closed until the consumer rebuilds it (whose disconnect
// succeeds); nothing of the message reaches a worker, and the next message
// on the rebuilt connection does. (Short limit; the default is far larger.)
TEST_F(SubscriberTest, AMessageOverTheLimitAllFramesTogetherIsRefusedAsAnOversizedFrame) {
  qrvqd_test::ShortMessageLimit limit;
  const auto long_wait = std::chrono::seconds(30);
  for (const qrvqd_test::OversizedShape& c : qrvqd_test::kOversizedShapes) {
    dptest::LogCapture log;
    m_subscriber.reset();
    for (auto& w : m_workers) w->close();
    m_workers.clear();
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_changes.clear();
    }
    make(1);
    // Its own one-time topic: the feed may still see the previous case's go.
    const std::string ott = dptest::ott(c.frames == 1 ? 6 : 7), topic = "O";
    m_feed.grant(ott, topic);
    ASSERT_EQ(Error::NoError, m_subscriber->connect(m_sender, "tcp://127.0.0.1"));
    ASSERT_EQ(Error::NoError, m_subscriber->subscribe(m_sender, ott));
    auto subscribed = [&] {
      for (std::string s = m_feed.next_subscription(30000); !s.empty();
           s = m_feed.next_subscription(30000)) {
        if (s == std::string(1, '\x01') + ott) return true;
      }
      return false;
    };
    ASSERT_TRUE(subscribed()) << c.name;
    prime(topic, 0);
    ASSERT_TRUE(last_change_is(true, long_wait)) << c.name;

    std::vector<std::string> parts{topic, dptest::header_bytes(0, 1), "big"};
    c.add_bulk(parts);
    uint64_t size = 0;
    for (const std::string& p : parts) size += p.size() + pxn::ISocket::FRAME_OVERHEAD;
    m_feed.send(parts);
    ASSERT_TRUE(last_change_is(false, long_wait)) << c.name;
    // ZeroMQ's own refusal of one frame shows only as the lost connection.
    if (c.frames > 1) {
      EXPECT_TRUE(
          log.wait_for("Subscriber4: connection closed: a message over 65536 bytes, all "
                       "frames together, is refused that way (this one: " +
                           std::to_string(size) + " bytes)",
                       long_wait))
          << c.name;
    }

    // The consumer's recovery: disconnect (nothing left to close) and connect.
    EXPECT_EQ(Error::NoError, m_subscriber->disconnect(m_sender, "tcp://127.0.0.1")) << c.name;
    ASSERT_EQ(Error::NoError, m_subscriber->connect(m_sender, "tcp://127.0.0.1")) << c.name;
    // The feed sees the old connection's subscription go, the new one's come.
    ASSERT_TRUE(subscribed()) << c.name;
    bool after = false;
    for (const auto by = std::chrono::steady_clock::now() + long_wait;
         !after && std::chrono::steady_clock::now() < by;) {
      m_feed.update(topic, "after", 1);
      for (zmq::multipart_t m = take(0, 50); !m.empty(); m = take(0, 50)) {
        ASSERT_EQ(5u, m.size()) << c.name << ": only whole small messages reach the worker";
        EXPECT_NE("big", m.peekstr(3)) << c.name;
        after = after || m.peekstr(3) == "after";
      }
    }
    EXPECT_TRUE(after) << c.name;
  }
}

TEST_F(SubscriberTest, TeardownInEveryState) {
  // Never started.
  { Subscriber s(nullptr, 1, m_feed.port(), 2, 0, m_factories, m_tracker); }
  // Started, never connected.
  {
    Subscriber s(nullptr, 2, m_feed.port(), 2, 0, m_factories, m_tracker);
    ASSERT_EQ(Error::NoError, s.start());
  }
  // Connected to a port nobody listens on, with a subscription queued.
  {
    Subscriber s(nullptr, 3, 1, 2, 0, m_factories, m_tracker);
    ASSERT_EQ(Error::NoError, s.start());
    EXPECT_EQ(Error::NoError, s.connect(m_sender, "tcp://127.0.0.1"));
    EXPECT_EQ(Error::NoError, s.subscribe(m_sender, dptest::ott(5)));
  }
  // Stopped twice, then destroyed.
  {
    Subscriber s(nullptr, 4, m_feed.port(), 1, 0, m_factories, m_tracker);
    ASSERT_EQ(Error::NoError, s.start());
    s.stop();
    s.stop();
  }
}

}  // namespace
