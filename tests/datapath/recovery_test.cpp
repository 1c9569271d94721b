// The recovery channel behind a fake recovery endpoint: counts per one-time
// topic, completion after its data (never before it), malformed stream
// messages and refused short topics.
#include <gtest/gtest.h>

#include "message_limit.h"
#include "datapath_test_support.h"
#include "private/Collector.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessages.h"

namespace {

using namespace Quorvel::Datafeed;

// The order in which data and completions reached the application.
struct Journal {
  std::mutex lock;
  std::string events;
  std::vector<unsigned> counts;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> l(lock);
    events += e;
  }
  std::string get() {
    std::lock_guard<std::mutex> l(lock);
    return events;
  }
};

void on_data(const std::string& topic, MD::MD_Message&, void* closure) {
  static_cast<Journal*>(closure)->add("d(" + topic + ")");
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dptest::use_dictionary();
    m_factories = dptest::make_factories();
    m_timers = std::make_shared<TimerManager>();
    m_tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timers);
    m_sender = m_factories.socket->create_shared(ZMQ_DEALER);
    m_channel = std::make_shared<RecoveryChannel>(
        [this](const std::shared_ptr<ServerMessages::ServerMessage>& m) {
          auto complete = std::dynamic_pointer_cast<ServerMessages::RecoveryComplete>(m);
          ASSERT_TRUE(complete);
          std::lock_guard<std::mutex> l(m_journal.lock);
          // "x": a range the closed connection cut short.
          m_journal.events += complete->cut_short() ? "x" : "c";
          m_journal.counts.push_back(complete->get_actual_message_count());
        },
        nullptr, 1, m_factories);
    ASSERT_EQ(Error::NoError, m_channel->start());
    m_collector.reset(new Collector({SourcedDataQueue(m_channel, RECOVERY)}, m_tracker));
    m_collector->start();
    vorn::sys_socket_t fd = -1;
    ASSERT_EQ(Error::NoError,
              m_collector->register_callback("", &on_data, &m_journal, RECOVERY, fd));

    m_feed.reset(new zmq::socket_t(m_ctx, zmq::socket_type::xpub));
    m_feed->set(zmq::sockopt::linger, 0);
    m_feed->bind("tcp://127.0.0.1:0");
    ASSERT_EQ(Error::NoError,
              m_channel->connect(m_sender, m_feed->get(zmq::sockopt::last_endpoint)));
  }
  void TearDown() override {
    m_collector.reset();
    m_channel.reset();
    m_sender->close();
  }

  void subscribe(const std::string& ott) {
    ASSERT_EQ(Error::NoError, m_channel->subscribe(m_sender, ott));
    zmq::message_t m;
    ASSERT_TRUE(m_feed->recv(m));
    ASSERT_EQ(std::string(1, '\x01') + ott, m.to_string());
  }
  void send(const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
      m_feed->send(zmq::buffer(frames[i]),
                   i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  void data(const std::string& ott, const std::string& topic, int64_t seq) {
    send({ott + "|" + topic, dptest::header_bytes(0, 0), dptest::quote_bytes("S", "I", 1, seq)});
  }
  void complete(const std::string& ott, uint32_t expected) {
    send({ott, dptest::header_bytes(1, 0),
          std::string(reinterpret_cast<const char*>(&expected), 4)});
  }
  bool dispatch_until(const std::function<bool()>& done) {
    return dptest::wait_until([&] {
      m_collector->dispatch(20);
      return done();
    });
  }

  zmq::context_t m_ctx{1};
  std::unique_ptr<zmq::socket_t> m_feed;
  Quorvel::Datafeed::SocketFactorySet m_factories;
  std::shared_ptr<TimerManager> m_timers;
  std::shared_ptr<LatencyTracker> m_tracker;
  pxn::ISocket::ptr m_sender;
  std::shared_ptr<RecoveryChannel> m_channel;
  std::unique_ptr<Collector> m_collector;
  Journal m_journal;
};

TEST_F(RecoveryTest, CompletionCarriesTheCountAndComesAfterItsData) {
  const std::string ott = dptest::ott(1);
  subscribe(ott);
  for (int i = 1; i <= 3; ++i) data(ott, "R|T|", i);
  complete(ott, 3);
  ASSERT_TRUE(dispatch_until([&] { return m_journal.get().find('c') != std::string::npos; }));
  EXPECT_EQ("d(R|T|)d(R|T|)d(R|T|)c", m_journal.get());
  // A second completion without new data counts 0.
  complete(ott, 0);
  ASSERT_TRUE(dispatch_until([&] { return m_journal.get().size() == 23; }));
  std::lock_guard<std::mutex> l(m_journal.lock);
  EXPECT_EQ((std::vector<unsigned>{3, 0}), m_journal.counts);
}

TEST_F(RecoveryTest, MalformedMessagesAreDroppedAndCountNothing) {
  dptest::LogCapture log;
  const std::string ott = dptest::ott(2);
  subscribe(ott);
  send({ott, dptest::header_bytes(0, 0)});       // two frames
  send({ott + "x", std::string(), "z"});         // empty header
  send({ott, dptest::header_bytes(0, 0), "z"});  // 36-byte subject
  send({ott + "|", dptest::header_bytes(0, 0),
        dptest::quote_bytes("S", "I", 1, 1)});          // empty topic: counted
  send({ott + "|T", dptest::header_bytes(5, 0), "z"});  // unknown type: ignored
  send({ott, dptest::header_bytes(1, 0), "zz"});        // completion that does not parse
  complete(ott, 1);
  ASSERT_TRUE(dispatch_until([&] { return m_journal.get().find('c') != std::string::npos; }));
  EXPECT_EQ("d()c", m_journal.get());
  std::lock_guard<std::mutex> l(m_journal.lock);
  EXPECT_EQ(std::vector<unsigned>{1}, m_journal.counts);
  EXPECT_EQ(1u, log.count_containing("Received message with too few frames: "));
  EXPECT_EQ(1u, log.count_containing("Received message with bad metadata"));
  EXPECT_EQ(
      1u,
      log.count_containing(
          "contained subscribed topic with too few characters: expected at least 36, actual: 36"));
}

TEST_F(RecoveryTest, UnsubscribingForgetsTheCountOfItsOneTimeTopic) {
  const std::string ott = dptest::ott(3);
  subscribe(ott);
  data(ott, "A|", 1);
  data(ott, "A|", 2);
  ASSERT_TRUE(dispatch_until([&] { return m_journal.get() == "d(A|)d(A|)"; }));
  ASSERT_EQ(Error::NoError, m_channel->unsubscribe(m_sender, ott, -1));
  zmq::message_t m;
  ASSERT_TRUE(m_feed->recv(m));
  EXPECT_EQ(std::string(1, '\0') + ott, m.to_string());
  subscribe(ott);
  complete(ott, 0);
  ASSERT_TRUE(dispatch_until([&] { return m_journal.get().find('c') != std::string::npos; }));
  std::lock_guard<std::mutex> l(m_journal.lock);
  EXPECT_EQ(std::vector<unsigned>{0}, m_journal.counts);
}

// The recovery channel under a short message size limit (read when it starts).
class RecoveryLimitTest : public RecoveryTest {
 protected:
  // Set before the channel starts, restored after it has stopped.
  qrvqd_test::ShortMessageLimit m_limit;
};

// A recovery message over the size limit is refused the same way whether one
// frame is over it or only all frames together are: the connection is closed
// (the server sees its subscription go) and stays closed until the consumer
// rebuilds it (whose disconnect succeeds); the message is not delivered, the
// range it belonged to ends there cut short, and a range asked for on the
// rebuilt connection is delivered.
TEST_F(RecoveryLimitTest, AMessageOverTheLimitAllFramesTogetherIsRefusedAsAnOversizedFrame) {
  const std::string endpoint = m_feed->get(zmq::sockopt::last_endpoint);
  m_feed->set(zmq::sockopt::rcvtimeo, 30000);
  auto next_subscription = [&] {
    zmq::message_t m;
    return m_feed->recv(m) ? m.to_string() : std::string("(none)");
  };
  std::string expected;
  int n = 7;
  std::string ott = dptest::ott(n++);
  subscribe(ott);
  for (const qrvqd_test::OversizedShape& c : qrvqd_test::kOversizedShapes) {
    // Deliverable data, if it were read: its bulk rides in frames behind it.
    std::vector<std::string> parts{ott + "|BIG", dptest::header_bytes(0, 0),
                                   dptest::quote_bytes("S", "I", 1, 1)};
    c.add_bulk(parts);
    send(parts);
    ASSERT_EQ(std::string(1, '\0') + ott, next_subscription()) << c.name << ": closed";
    ASSERT_EQ(Error::NoError, m_channel->disconnect(m_sender, endpoint)) << c.name;
    ASSERT_EQ(Error::NoError, m_channel->connect(m_sender, endpoint)) << c.name;
    // Its range ended with the connection (at the refusal, or at the latest
    // at the disconnect), behind the data it got.
    expected += "x";
    ASSERT_TRUE(dispatch_until([&] { return m_journal.get() == expected; }))
        << c.name << ": " << m_journal.get();
    // The rebuilt connection asks for no ended range: its first
    // subscription is a new range's, whose data is delivered.
    ott = dptest::ott(n++);
    subscribe(ott);
    data(ott, "T", 2);
    expected += "d(T)";
    ASSERT_TRUE(dispatch_until([&] { return m_journal.get() == expected; }))
        << c.name << ": " << m_journal.get();
  }
}

// A range cannot go on without the connection it came on: a disconnect ends
// each range still open behind the data it got, with their count and marked
// cut short, leaves a completed one alone, and the next connection does not
// ask for the ended ranges again.
TEST_F(RecoveryTest, ADisconnectEndsEachOpenRangeBehindItsDataAndNoOther) {
  const std::string endpoint = m_feed->get(zmq::sockopt::last_endpoint);
  const std::string done = dptest::ott(11), cut = dptest::ott(12), empty = dptest::ott(13),
                    read = dptest::ott(14);
  for (const std::string& ott : {done, cut, empty, read}) subscribe(ott);
  data(done, "D|", 1);
  complete(done, 1);
  data(cut, "C|", 1);
  data(cut, "C|", 2);
  // A completion without data is handed over as it is read, not queued:
  // once it is here, the channel has read everything sent before it.
  complete(read, 0);
  ASSERT_TRUE(dptest::wait_until([&] { return m_journal.get() == "c"; })) << m_journal.get();
  ASSERT_EQ(Error::NoError, m_channel->disconnect(m_sender, endpoint));
  // The range without data ended at once; the other two wait behind their
  // undelivered data.
  EXPECT_EQ("cx", m_journal.get());
  ASSERT_TRUE(dispatch_until([&] { return m_journal.get().size() == 19; })) << m_journal.get();
  EXPECT_EQ("cxd(D|)cd(C|)d(C|)x", m_journal.get());
  {
    std::lock_guard<std::mutex> l(m_journal.lock);
    EXPECT_EQ((std::vector<unsigned>{0, 0, 1, 2}), m_journal.counts);
  }
  // The ended ranges left the socket (the server may see them go): the next
  // connection asks again only for those the server completed.
  m_feed->set(zmq::sockopt::rcvtimeo, 30000);
  ASSERT_EQ(Error::NoError, m_channel->connect(m_sender, endpoint));
  const std::string next = dptest::ott(15);
  ASSERT_EQ(Error::NoError, m_channel->subscribe(m_sender, next));
  for (;;) {
    zmq::message_t m;
    ASSERT_TRUE(m_feed->recv(m)) << "no subscription of the new range";
    const std::string seen = m.to_string();
    if (seen == std::string(1, '\x01') + next) break;
    EXPECT_NE(std::string(1, '\x01') + cut, seen);
    EXPECT_NE(std::string(1, '\x01') + empty, seen);
  }
}

TEST_F(RecoveryTest, ControlRequestErrors) {
  zmq::multipart_t none;
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Wrong number of args to 2: 1"),
            m_channel->issue_request(m_sender, ZmqComponent::SUBSCRIBE, none));
  zmq::multipart_t args;
  args.addstr("x");
  EXPECT_EQ(Error(Error::QD_E_UNKNOWN, "Unknown command: 5"),
            m_channel->issue_request(m_sender, ZmqComponent::SNAPSHOT_COMPLETE, args));
  const Error empty = m_channel->subscribe(m_sender, "");
  EXPECT_EQ(Error::QD_E_INVAL, empty.code());
  EXPECT_EQ(Error::NoError,
            m_channel->disconnect(m_sender, m_feed->get(zmq::sockopt::last_endpoint)));
}

}  // namespace
