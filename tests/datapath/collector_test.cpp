// The collector: registrations, longest-prefix routing per data source,
// dispatch and dispatch_fd on the application's thread, in-band markers,
// and one dispatch at a time.
#include <gtest/gtest.h>

#include "datapath_test_support.h"
#include "private/Collector.h"

namespace {

using namespace Quorvel::Datafeed;

// A data queue the test feeds by hand.
class HandQueue : public IDataQueue {
 public:
  // EXPECT rather than ASSERT, since a constructor cannot return on a fatal gtest failure; a
  // failed init still marks the test as failed.
  HandQueue() { EXPECT_TRUE(m_queue.init()); }
  // m_queue is mutable so this const override can hand out the descriptor of the underlying notify
  // queue.
  vorn::sys_socket_t get_fd() const override { return m_queue.get_fd(); }
  // Hands over everything queued so far in one swap, so a later push goes into the next batch.
  void swap(std::queue<Message::ptr>& q) override { m_queue.swap(q); }
  // Queues a quote whose sequence number is the test's own identifier: record reads it back with
  // dptest::seq_of, and the tests look deliveries up by it.
  void push(const std::string& topic, int64_t seq) {
    Message::ptr m(new Message());
    m->topic = topic;
    const std::string bytes = dptest::quote_bytes("S", "I", 1, seq);
    m->assign_data(zmq::message_t(bytes.data(), bytes.size()), MD::MD_Message::DEFAULT_ALLOCATOR);
    m_queue.push(std::move(m));
  }
  // A message with no data and only an on_delivered action. The tests use it as the in-band marker
  // and expect its action to run after the data queued before it, even when no registration takes
  // its topic.
  void push_marker(const std::string& topic, std::function<void()> f) {
    Message::ptr m(new Message());
    m->topic = topic;
    m->on_delivered = std::move(f);
    m_queue.push(std::move(m), false);
  }

 private:
  mutable NotifyQueue<Message::ptr> m_queue;
};

// One callback invocation: which registration took the message (its tag), the topic it arrived
// with, and its sequence number.
struct Delivery {
  std::string tag, topic;
  int64_t seq;
};

// Shared by every registration. Callbacks can run on any dispatching thread, and the concurrency
// test runs two at once, so each access takes the lock.
struct Sink {
  std::mutex lock;
  std::vector<Delivery> got;
  void add(const std::string& tag, const std::string& topic, int64_t seq) {
    std::lock_guard<std::mutex> l(lock);
    got.push_back({tag, topic, seq});
  }
  size_t size() {
    std::lock_guard<std::mutex> l(lock);
    return got.size();
  }
  // Linear scan. This is enough for the few thousand deliveries any test here makes.
  bool has_seq(int64_t seq) {
    std::lock_guard<std::mutex> l(lock);
    for (const Delivery& d : got)
      if (d.seq == seq) return true;
    return false;
  }
};

// The closure given to register_callback. The tag "prefix@source" names the registration, e.g.
// reg("7|EQ|") on MARKET gives "7|EQ|@0".
struct Registration {
  std::string tag;
  Sink* sink;
};

// Matches the collector's callback signature. It casts the closure back to the Registration it was
// registered with.
void record(const std::string& topic, MD::MD_Message& message, void* closure) {
  Registration* r = static_cast<Registration*>(closure);
  r->sink->add(r->tag, topic, dptest::seq_of(message));
}

// One collector over two hand-fed queues, market and recovery, so every test controls exactly what
// each data source delivers and when.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dptest::use_dictionary();
    m_timers = std::make_shared<TimerManager>();
    m_tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timers);
    m_market = std::make_shared<HandQueue>();
    m_recovery = std::make_shared<HandQueue>();
    m_collector.reset(new Collector(
        {SourcedDataQueue(m_market, MARKET), SourcedDataQueue(m_recovery, RECOVERY)}, m_tracker));
    m_collector->start();
  }
  // Members are destroyed in reverse order, which would free m_regs and m_sink before m_collector.
  // Resetting the collector first keeps the closures it still holds valid until it is gone.
  void TearDown() override { m_collector.reset(); }

  // The Registration lives in m_regs behind a unique_ptr, so its address stays valid as the vector
  // grows. Returns the notify descriptor that register_callback filled in.
  int reg(const std::string& prefix, DataSource source = MARKET) {
    m_regs.push_back(std::unique_ptr<Registration>(
        new Registration{prefix + "@" + std::to_string(source), &m_sink}));
    vorn::sys_socket_t fd = -1;
    const Error e =
        m_collector->register_callback(prefix, &record, m_regs.back().get(), source, fd);
    EXPECT_EQ(Error::NoError, e) << e.description();
    return fd;
  }
  // Dispatches until `seq` has been delivered.
  bool dispatch_until(int64_t seq) {
    // Each round dispatches for up to 20 ms and then checks the sink. The wait ends as soon as
    // `seq` shows up.
    return dptest::wait_until([&] {
      m_collector->dispatch(20);
      return m_sink.has_seq(seq);
    });
  }

  std::shared_ptr<TimerManager> m_timers;
  std::shared_ptr<LatencyTracker> m_tracker;
  std::shared_ptr<HandQueue> m_market, m_recovery;
  std::unique_ptr<Collector> m_collector;
  Sink m_sink;
  std::vector<std::unique_ptr<Registration>> m_regs;
};

// Source 7 is out of range too, yet the error names the null callback: the callback is checked
// before the source.
TEST_F(CollectorTest, RegistrationErrors) {
  vorn::sys_socket_t fd = -1;
  Error e = m_collector->register_callback("P", nullptr, nullptr, static_cast<DataSource>(7), fd);
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Callback must not be null"), e);
  e = m_collector->register_callback("P", &record, nullptr, DATA_SOURCE_COUNT, fd);
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Source [2] is invalid"), e);
  e = m_collector->register_callback("P", &record, nullptr, static_cast<DataSource>(-1), fd);
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Source [-1] is invalid"), e);

  // Same prefix, different source: allowed, and each registration gets its own descriptor. The
  // same prefix twice on one source is refused.
  const int market_fd = reg("P");
  e = m_collector->register_callback("P", &record, nullptr, MARKET, fd);
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Callback for [P] already registered for source [0]"), e);
  const int recovery_fd = reg("P", RECOVERY);
  EXPECT_NE(market_fd, recovery_fd);

  // The not-found message lists the known prefixes of that source, each followed by a space.
  e = m_collector->get_notify_socket("Q", MARKET, fd);
  EXPECT_EQ(Error(Error::QD_E_NOT_FOUND,
                  "Callback for [Q] for source [0] not registered, topics known: P "),
            e);
  e = m_collector->get_notify_socket("Q", RECOVERY, fd);
  EXPECT_EQ(Error::QD_E_NOT_FOUND, e.code());
  ASSERT_EQ(Error::NoError, m_collector->get_notify_socket("P", RECOVERY, fd));
  EXPECT_EQ(recovery_fd, fd);

  e = m_collector->unregister_callback("Q", MARKET);
  EXPECT_EQ(Error(Error::QD_E_NOT_FOUND,
                  "Topic prefix [Q]  for source [0] is not associated with a callback"),
            e);
  e = m_collector->unregister_callback(12345);
  EXPECT_EQ(
      Error(Error::QD_E_NOT_FOUND, "File descriptor [12345] is not associated with a callback"), e);
  e = m_collector->dispatch_fd(12345);
  EXPECT_EQ(Error(Error::QD_E_INVAL, "File descriptor [12345] is invalid for dispatch"), e);
  // A failed lookup leaves nothing behind: the prefix can still be registered.
  reg("Q");
  EXPECT_EQ(Error::NoError, m_collector->unregister_callback(market_fd));
  EXPECT_EQ(Error::NoError, m_collector->unregister_callback("P", RECOVERY));
}

// Each source keeps its own prefixes. "7|EQ|US|AB|" misses "7|EQ|US|ABC" and falls back to
// "7|EQ|". A topic matching no longer prefix lands on the catch-all "". A recovery topic goes to
// the recovery "7|" even though a longer market prefix matches it.
TEST_F(CollectorTest, LongestPrefixOfTheMessagesSourceTakesIt) {
  reg("");
  reg("7|");
  reg("7|EQ|");
  reg("7|EQ|US|ABC");
  reg("7|", RECOVERY);
  struct Case {
    std::string topic;
    bool recovery;
    std::string tag;
  } cases[] = {
      {"7|EQ|US|ABC|", false, "7|EQ|US|ABC@0"},
      {"7|EQ|US|ABC", false, "7|EQ|US|ABC@0"},
      {"7|EQ|US|AB|", false, "7|EQ|@0"},
      {"7|FX|EUR|", false, "7|@0"},
      {"8|EQ|", false, "@0"},
      {"", false, "@0"},
      {"7|EQ|US|ABC|", true, "7|@1"},
  };
  // The message of case i gets seq i+1, which is the key the check below uses.
  int64_t seq = 0;
  for (const Case& c : cases) (c.recovery ? m_recovery : m_market)->push(c.topic, ++seq);
  m_recovery->push("9|", ++seq);  // no RECOVERY prefix takes it
  // One closing message per source. seq - 1 goes to the market catch-all and seq to the recovery
  // "7|". The checks then take the earlier messages of each source as delivered.
  m_market->push("sentinel", ++seq);
  m_recovery->push("7|end", ++seq);
  ASSERT_TRUE(dispatch_until(seq - 1));
  ASSERT_TRUE(dispatch_until(seq));
  std::lock_guard<std::mutex> l(m_sink.lock);
  std::map<int64_t, std::string> by_seq;
  for (const Delivery& d : m_sink.got) by_seq[d.seq] = d.tag;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i].tag, by_seq[int64_t(i + 1)]) << cases[i].topic;
  // Seq 8 is the unrouted recovery "9|": the market catch-all "" must not pick it up.
  EXPECT_EQ(0u, by_seq.count(8)) << "a recovery message never reaches a market registration";
}

// "Q|1" has no prefix and there is no catch-all, so once seq 2 arrives the sink holds that one
// delivery only.
TEST_F(CollectorTest, WithoutACatchAllUnmatchedMessagesAreDropped) {
  reg("P|");
  m_market->push("Q|1", 1);
  m_market->push("P|2", 2);
  ASSERT_TRUE(dispatch_until(2));
  EXPECT_EQ(1u, m_sink.size());
}

// 150 messages to one registration are delivered through its descriptor alone, in push order.
// dispatch_fd is called only after a poll finds the descriptor readable.
TEST_F(CollectorTest, DescriptorBecomesReadableAndDispatchFdDeliversInOrder) {
  const int fd = reg("A");
  for (int i = 1; i <= 150; ++i) m_market->push("A", i);
  ASSERT_TRUE(dptest::readable(fd, 10000));
  ASSERT_TRUE(dptest::wait_until([&] {
    if (dptest::readable(fd, 10)) m_collector->dispatch_fd(fd);
    return m_sink.size() == 150;
  }));
  std::lock_guard<std::mutex> l(m_sink.lock);
  for (size_t i = 0; i < m_sink.got.size(); ++i) EXPECT_EQ(int64_t(i + 1), m_sink.got[i].seq);
}

// With no registrations, dispatch(60) still blocks for about its 60 ms. The 50 ms lower bound
// leaves room for timer granularity.
TEST_F(CollectorTest, DispatchWithNothingRegisteredWaitsItsTimeout) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Error::NoError, m_collector->dispatch(60));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// 999 marks "never ran". Three data messages precede the first marker, so it must see exactly 3 in
// the sink. The second marker's topic has no registration and must still run.
TEST_F(CollectorTest, MarkerRunsAfterTheDataBeforeItAndEvenWithoutARoute) {
  reg("R|");
  std::atomic<size_t> seen_at_marker{999};
  std::atomic<bool> unrouted{false};
  for (int i = 1; i <= 3; ++i) m_market->push("R|x", i);
  m_market->push_marker("R|x", [&] { seen_at_marker = m_sink.size(); });
  m_market->push_marker("nobody|", [&] { unrouted = true; });
  m_market->push("R|x", 4);
  ASSERT_TRUE(dispatch_until(4));
  EXPECT_EQ(3u, seen_at_marker.load());
  EXPECT_TRUE(dptest::wait_until([&] { return unrouted.load(); }));
}

// inner keeps what the nested dispatch returned. calls tells the test the callback ran.
struct Reentry {
  Collector* collector;
  Error inner;
  std::atomic<int> calls{0};
};

// Calls dispatch on the collector from inside one of its own callbacks. The expected answer is a
// refusal, not a deadlock or a nested dispatch.
void reenter(const std::string&, MD::MD_Message&, void* closure) {
  Reentry* r = static_cast<Reentry*>(closure);
  r->inner = r->collector->dispatch(0);
  ++r->calls;
}

TEST_F(CollectorTest, DispatchFromACallbackIsRefused) {
  Reentry r{m_collector.get(), Error::NoError};
  vorn::sys_socket_t fd = -1;
  ASSERT_EQ(Error::NoError, m_collector->register_callback("X", &reenter, &r, MARKET, fd));
  m_market->push("X", 1);
  ASSERT_TRUE(dptest::wait_until([&] {
    m_collector->dispatch(20);
    return r.calls > 0;
  }));
  EXPECT_EQ(Error(Error::QD_E_INVAL, "dispatch called from one of its own callbacks"), r.inner);
}

// Two threads dispatch at once while a third adds and removes registrations. No "T" topic is ever
// pushed, so every one of the 2000 "C" messages must still arrive.
TEST_F(CollectorTest, ConcurrentDispatchersAndRegistrationChanges) {
  reg("C");
  std::atomic<bool> stop{false};
  auto dispatcher = [&] {
    while (!stop) m_collector->dispatch(5);
  };
  std::thread d1(dispatcher), d2(dispatcher);
  std::thread churn([&] {
    for (int i = 0; i < 50; ++i) {
      vorn::sys_socket_t fd = -1;
      Registration r{"tmp", &m_sink};
      // The Registration is on the stack, so it is unregistered before its scope ends, and only if
      // registration worked.
      if (m_collector->register_callback("T" + std::to_string(i), &record, &r, MARKET, fd) ==
          Error::NoError)
        m_collector->unregister_callback(fd);
    }
  });
  for (int i = 1; i <= 2000; ++i) m_market->push("C", i);
  const bool all = dptest::wait_until([&] { return m_sink.size() == 2000; });
  stop = true;
  churn.join();
  d1.join();
  d2.join();
  EXPECT_TRUE(all) << m_sink.size();
}

// Only V's descriptor is dispatched, so U's message is routed into U's queue but never delivered
// there. Unregistering U must drop it.
TEST_F(CollectorTest, UnregisteredRegistrationsNeverDeliverTheirWaitingMessages) {
  const int fd = reg("U");
  const int v_fd = reg("V");
  m_market->push("U", 1);
  m_market->push("V", 2);
  // Once V's message is routed, U's (routed before it) waits in U's queue.
  ASSERT_TRUE(dptest::wait_until([&] {
    if (dptest::readable(v_fd, 10)) m_collector->dispatch_fd(v_fd);
    return m_sink.has_seq(2);
  }));
  EXPECT_EQ(Error::NoError, m_collector->unregister_callback(fd));
  // A later dispatch round gives a stray delivery of seq 1 the chance to show before the check.
  m_market->push("V", 3);
  ASSERT_TRUE(dispatch_until(3));
  EXPECT_FALSE(m_sink.has_seq(1));
}

}  // namespace

namespace {

// The recovery completion travels as a marker behind its data. An
// application that ends the consumer from the data callback closes the
// collector there: the marker behind that message must not run, since it
// would call into the freed consumer.
struct Closer {
  // Lets the data callback reach the collector that called it, and counts how often it ran.
  Collector* collector;
  std::atomic<int> calls{0};
};

// Closes the collector from inside its own dispatch.
void close_on_data(const std::string&, MD::MD_Message&, void* closure) {
  Closer* c = static_cast<Closer*>(closure);
  ++c->calls;
  c->collector->close();
}

// The 100 ms sleep gives the collector time to route the marker too, so it sits in the same batch
// behind the message whose callback closes.
TEST_F(CollectorTest, AMarkerBehindACallbackThatClosedTheCollectorNeverRuns) {
  Closer closer{m_collector.get()};
  vorn::sys_socket_t fd = -1;
  ASSERT_EQ(Error::NoError,
            m_collector->register_callback("R|", &close_on_data, &closer, RECOVERY, fd));
  std::atomic<bool> marker_ran{false};
  m_recovery->push("R|x", 1);
  m_recovery->push_marker("R|x", [&] { marker_ran = true; });
  ASSERT_TRUE(dptest::readable(fd, 10000));
  // Both routed before the one dispatch, so they share its batch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // dispatch_fd still reports success even though the callback closed the collector mid-batch.
  EXPECT_EQ(Error::NoError, m_collector->dispatch_fd(fd));
  EXPECT_EQ(1, closer.calls.load());
  EXPECT_FALSE(marker_ran.load());
}

// A marker waiting in a registration's queue when the registration goes is
// run then: the owner of the completion must hear of it either way.
TEST_F(CollectorTest, UnregisteringRunsTheMarkersWaitingInItsQueue) {
  // The registration is removed one way per pass: by prefix or by descriptor.
  struct Way {
    const char* name;
    bool by_fd;
  };
  // The same prefix is registered again on each pass, which works only because the previous pass
  // unregistered it.
  for (const Way way : {Way{"by prefix", false}, Way{"by descriptor", true}}) {
    const int fd = reg("M|", RECOVERY);
    std::atomic<bool> marker_ran{false};
    m_recovery->push("M|x", 1);
    m_recovery->push_marker("M|x", [&] { marker_ran = true; });
    ASSERT_TRUE(dptest::readable(fd, 10000)) << way.name;
    // Both routed into the registration's queue before it goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Error removed = way.by_fd ? m_collector->unregister_callback(fd)
                                    : m_collector->unregister_callback("M|", RECOVERY);
    EXPECT_EQ(Error::NoError, removed) << way.name;
    EXPECT_TRUE(dptest::wait_until([&] { return marker_ran.load(); })) << way.name;
    // The waiting data message is dropped, not delivered; only the marker's action runs.
    EXPECT_EQ(0u, m_sink.size()) << way.name;
  }
}

}  // namespace
