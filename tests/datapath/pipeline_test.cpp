// The whole road on real sockets: a fake feed on 127.0.0.1, a subscriber,
// two workers, the collector and dispatch on the test thread, driven the way
// the consumer drives them; and teardown in every state while data flows.
#include <gtest/gtest.h>

#include "datapath_test_support.h"
#include "private/Collector.h"
#include "private/ServerMessages.h"
#include "private/Subscriber.h"
#include "private/Worker.h"

namespace {

using namespace Quorvel::Datafeed;

// Collects what the collector delivers, in arrival order; `lock` guards both vectors because the
// dispatcher thread of the teardown test writes them while the test thread reads them.
struct Received {
  std::mutex lock;
  std::vector<int64_t> seqs;
  std::vector<std::string> topics;
  bool has(int64_t seq) {
    std::lock_guard<std::mutex> l(lock);
    return std::find(seqs.begin(), seqs.end(), seq) != seqs.end();
  }
};

// Registered with the collector with a Received as the closure; it records each message's sequence
// number and topic as one pair of entries.
void on_message(const std::string& topic, MD::MD_Message& message, void* closure) {
  Received* r = static_cast<Received*>(closure);
  std::lock_guard<std::mutex> l(r->lock);
  r->seqs.push_back(dptest::seq_of(message));
  r->topics.push_back(topic);
}

class Pipeline {
 public:
  // Each worker gets its index as its id and feeds its own MARKET queue, in the same order as
  // m_workers; the subscriber takes the worker count so it can spread topics across them.
  explicit Pipeline(uint16_t port, size_t workers = 2) : m_factories(dptest::make_factories()) {
    m_timers = std::make_shared<TimerManager>();
    m_tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timers);
    m_sender = m_factories.socket->create_shared(ZMQ_DEALER);
    std::vector<SourcedDataQueue> queues;
    for (size_t i = 0; i < workers; ++i) {
      m_workers.push_back(std::make_shared<Worker>(
          [this, i](const std::shared_ptr<ServerMessages::ServerMessage>& m) {
            auto complete = std::dynamic_pointer_cast<ServerMessages::SnapshotComplete>(m);
            std::lock_guard<std::mutex> l(m_lock);
            // Only SnapshotComplete messages are recorded, each paired with the index of the
            // worker that reported it; other server messages are ignored.
            if (complete) m_completions.push_back({i, complete->get_one_time_topic()});
          },
          [this](const std::string& topic, unsigned count, const Error& e) {
            std::lock_guard<std::mutex> l(m_lock);
            m_acks.push_back({topic, count, e});
          },
          static_cast<int>(i), 0, m_factories, m_tracker));
      queues.push_back(SourcedDataQueue(m_workers.back(), MARKET));
    }
    m_subscriber =
        std::make_shared<Subscriber>(nullptr, 10, port, workers, 0, m_factories, m_tracker);
    m_collector.reset(new Collector(queues, m_tracker));
  }
  // After this body, members are destroyed in reverse declaration order, so the collector goes
  // before the subscriber and the workers.
  ~Pipeline() { m_sender->close(); }

  // Order matters: workers and the collector run before the subscriber starts, and workers join
  // the subscriber's publish address before it reaches the feed. A failed ASSERT returns only from
  // this helper, so the calling test goes on.
  void start_all() {
    for (auto& w : m_workers) ASSERT_EQ(Error::NoError, w->start());
    m_collector->start();
    ASSERT_EQ(Error::NoError, m_subscriber->start());
    for (auto& w : m_workers)
      ASSERT_EQ(Error::NoError, w->connect(m_sender, m_subscriber->pub_address()));
    ASSERT_EQ(Error::NoError, m_subscriber->connect(m_sender, "tcp://127.0.0.1"));
  }
  // Counts distinct workers, not reports: with two workers, three completions from worker 0 and
  // one from worker 1 give 2.
  size_t completions_for(const std::string& ott) {
    std::lock_guard<std::mutex> l(m_lock);
    std::set<size_t> workers;
    for (const auto& c : m_completions)
      if (c.second == ott) workers.insert(c.first);
    return workers.size();
  }

  struct Ack {
    std::string topic;
    unsigned count;
    Error error;
  };

  SocketFactorySet m_factories;
  std::shared_ptr<TimerManager> m_timers;
  std::shared_ptr<LatencyTracker> m_tracker;
  pxn::ISocket::ptr m_sender;
  std::vector<std::shared_ptr<Worker>> m_workers;
  std::shared_ptr<Subscriber> m_subscriber;
  std::unique_ptr<Collector> m_collector;
  std::mutex m_lock;
  std::vector<std::pair<size_t, std::string>> m_completions;
  std::vector<Ack> m_acks;
};

TEST(Pipeline, SubscriptionWithSnapshotEndToEnd) {
  dptest::use_dictionary();
  dptest::FakeFeed feed;
  Pipeline p(feed.port());
  p.start_all();
  Received received;
  vorn::sys_socket_t fd = -1;
  ASSERT_EQ(Error::NoError,
            p.m_collector->register_callback("", &on_message, &received, MARKET, fd));

  // Every worker's subscription is in place once each has seen a completion
  // of a priming one-time topic.
  const std::string prime = dptest::ott(99);
  ASSERT_EQ(Error::NoError, p.m_subscriber->subscribe(p.m_sender, prime));
  feed.next_subscription();
  // The completion is resent every 5 ms because one sent before a worker's subscription is in
  // place never reaches that worker.
  ASSERT_TRUE(dptest::wait_until([&] {
    feed.snapshot_complete(prime, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p.completions_for(prime) == 2;
  }));

  // The consumer's part: pending snapshot on every worker, then subscribe.
  const std::string ott = dptest::ott(1), topic = "3|EQ|US|IBM|";
  feed.grant(ott, topic);
  for (auto& w : p.m_workers)
    ASSERT_EQ(Error::NoError, w->set_pending_snap(p.m_sender, ott, topic, 100));
  ASSERT_EQ(Error::NoError, p.m_subscriber->subscribe(p.m_sender, ott));
  // The leading 0x01 byte is the ZeroMQ subscribe frame; 0x00 would mean unsubscribe.
  ASSERT_EQ(std::string(1, '\x01') + ott, feed.next_subscription());

  // Traced: sequence 1 at 50 is older than the snapshot at 100 and is not delivered, so only 2, 3
  // and then 4 reach the callback.
  feed.update(topic, dptest::quote_bytes("", "", -1, 1), 50);  // older than the snapshot
  feed.snapshot_update(ott, topic, dptest::quote_bytes("", "", 100, 2), 100);
  feed.update(topic, dptest::quote_bytes("", "", -1, 3), 150);  // newer
  feed.snapshot_complete(ott, 1);
  ASSERT_TRUE(dptest::wait_until([&] { return p.completions_for(ott) == 2; }));
  // Each worker reports the completion first; only then does the consumer's call to each worker
  // produce one ack per worker, two in all.
  for (auto& w : p.m_workers) EXPECT_EQ(Error::NoError, w->snapshot_complete(p.m_sender, ott));
  ASSERT_TRUE(dptest::wait_until([&] {
    std::lock_guard<std::mutex> l(p.m_lock);
    return p.m_acks.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> l(p.m_lock);
    unsigned total = 0;
    for (const auto& a : p.m_acks) {
      EXPECT_EQ(Error::NoError, a.error);
      EXPECT_EQ(topic, a.topic);
      total += a.count;
    }
    EXPECT_EQ(1u, total) << "one worker holds the topic and counted its snapshot";
  }
  feed.update(topic, dptest::quote_bytes("", "", -1, 4), 200);
  ASSERT_TRUE(dptest::wait_until([&] {
    // Dispatch runs on the test thread, as the consumer drives it; the loop ends once sequence 4
    // arrives, by which time the earlier ones have arrived.
    p.m_collector->dispatch(20);
    return received.has(4);
  }));
  std::lock_guard<std::mutex> l(received.lock);
  EXPECT_EQ((std::vector<int64_t>{2, 3, 4}), received.seqs);
  EXPECT_EQ(topic, received.topics.front());
}

TEST(Pipeline, TeardownInEveryStateWhileDataFlows) {
  dptest::use_dictionary();
  // Orders: 0 destroys the subscriber and then the workers, 1 does the reverse, 2 stops both and
  // keeps them, and 3 never starts.
  for (int order = 0; order < 4; ++order) {
    SCOPED_TRACE(order);
    dptest::FakeFeed feed;
    std::unique_ptr<Pipeline> p(new Pipeline(feed.port()));
    if (order == 3) {  // built, never started
      p.reset();
      continue;
    }
    p->start_all();
    Received received;
    vorn::sys_socket_t fd = -1;
    ASSERT_EQ(Error::NoError,
              p->m_collector->register_callback("", &on_message, &received, MARKET, fd));
    const std::string ott = dptest::ott(order + 1);
    feed.grant(ott, "1|A|B|C|");
    ASSERT_EQ(Error::NoError, p->m_subscriber->subscribe(p->m_sender, ott));
    feed.next_subscription();
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
      int64_t seq = 0;
      while (!stop) feed.update("1|A|B|C|", dptest::quote_bytes("", "", -1, ++seq), 1);
    });
    std::thread dispatcher([&] {
      while (!stop) p->m_collector->dispatch(5);
    });
    ASSERT_TRUE(dptest::wait_until([&] {
      std::lock_guard<std::mutex> l(received.lock);
      return received.seqs.size() > 100;
    }));
    // Clearing m_workers releases only the pipeline's references; the collector's queues were
    // built from the same pointers.
    if (order == 0) {
      p->m_subscriber.reset();
      p->m_workers.clear();
    } else if (order == 1) {
      p->m_workers.clear();
      p->m_subscriber.reset();
    } else {
      p->m_subscriber->stop();
      for (auto& w : p->m_workers) w->stop();
    }
    // Stop is set only after the teardown step, so publishing and dispatch keep running through
    // it.
    stop = true;
    dispatcher.join();
    publisher.join();
    // The threads are joined first, so the dispatcher cannot touch the collector while the
    // pipeline is destroyed.
    p.reset();
  }
}

}  // namespace
