// The worker: decoding, topic fields, the snapshot release rule (as a
// table), its control requests and the server messages of the data stream.
// Worker messages are published by hand on an inproc PUB socket; a sentinel
// update on another topic marks the point up to which the worker has read.
#include <gtest/gtest.h>

#include "datapath_test_support.h"
#include "private/ServerMessages.h"
#include "private/Worker.h"

namespace {

using namespace Quorvel::Datafeed;

// Sequence numbers from here up mark sync updates on topic 0|Z|Z|Z|; delivered_seqs drops them, so
// every test sequence must stay below it.
const int64_t kSentinel = 1000000;

// One call of the worker's second callback (topic, count, error), stored under m_lock and read
// back by complete().
struct Ack {
  std::string topic;
  unsigned count;
  Error error;
};

class WorkerTest : public ::testing::Test {
 protected:
  // The worker is started before it is connected. Each fixture binds a fresh inproc address from
  // s_counter, so no two binds share a name.
  void SetUp() override {
    dptest::use_dictionary();
    m_factories = dptest::make_factories();
    m_timers = std::make_shared<TimerManager>();
    m_tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timers);
    m_worker = std::make_shared<Worker>(
        [this](const std::shared_ptr<ServerMessages::ServerMessage>& m) {
          std::lock_guard<std::mutex> l(m_lock);
          m_server.push_back(m);
        },
        [this](const std::string& topic, unsigned count, const Error& e) {
          std::lock_guard<std::mutex> l(m_lock);
          m_acks.push_back({topic, count, e});
        },
        0, 0, m_factories, m_tracker);
    ASSERT_EQ(Error::NoError, m_worker->start());
    m_sender = m_factories.socket->create_shared(ZMQ_DEALER);
    m_feeder = m_factories.socket->create_shared(ZMQ_PUB);
    m_address = "inproc://feeder" + std::to_string(++s_counter);
    m_feeder->bind(m_address);
    ASSERT_EQ(Error::NoError, m_worker->connect(m_sender, m_address));
    // The subscription travels asynchronously; repeat until it is in place.
    ASSERT_TRUE(dptest::wait_until([&] {
      // A PUB socket drops what it sends before the subscription reaches it, so each try sends
      // another sentinel and waits only 20 ms for it.
      live("0|Z|Z|Z|", 1, kSentinel);
      return collect_until(kSentinel, 20);
    }));
    // Setup sentinels may have arrived more than once; the test starts from an empty list.
    m_delivered.clear();
  }
  void TearDown() override {
    m_feeder->close();
    m_sender->close();
    m_worker.reset();
  }

  // The worker's framing: an 8-byte index (0) first and an 8-byte receive time last, both in host
  // byte order, around the caller's frames. For live("T", 1, 7) that gives index, T, header, data,
  // time.
  void publish(std::vector<std::string> frames) {
    const uint64_t index = 0, received = LatencyTracker::now_ns();
    frames.insert(frames.begin(), std::string(reinterpret_cast<const char*>(&index), 8));
    frames.push_back(std::string(reinterpret_cast<const char*>(&received), 8));
    zmq::multipart_t m;
    for (const std::string& f : frames) m.addstr(f);
    ASSERT_TRUE(m_feeder->send(m, 0));
  }
  // `first_byte` other than 0 replaces the encoding's protocol byte.
  void live(const std::string& topic, int64_t stamp, int64_t seq, uint8_t first_byte = 0) {
    // A genesis of -1 keeps MSG_GENESIS out of the encoded quote. A live update's genesis comes
    // from the header stamp instead; the first test shows msg_genesis equal to it.
    std::string data = dptest::quote_bytes("", "", -1, seq);
    if (first_byte != 0) data[0] = static_cast<char>(first_byte);
    publish({topic, dptest::header_bytes(0, stamp), data});
  }
  // Sent on subject ott|topic with header kind 1, the subject repeated in its own frame after an
  // empty one. The quote's MSG_GENESIS is the time the release rule compares live stamps against.
  void snapshot(const std::string& ott, const std::string& topic, int64_t genesis, int64_t seq) {
    const std::string subject = ott + "|" + topic;
    publish({subject, dptest::header_bytes(1, 5), std::string(), subject,
             dptest::quote_bytes("", "", genesis, seq)});
  }
  // Takes what the worker delivered until `seq` shows up.
  bool collect_until(int64_t seq, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      dptest::readable(m_worker->get_fd(), 5);
      std::queue<Message::ptr> q;
      m_worker->swap(q);
      bool seen = false;
      while (!q.empty()) {
        const int64_t s = dptest::seq_of(*q.front()->data);
        seen = seen || s == seq;
        m_delivered.push_back(std::move(q.front()));
        q.pop();
      }
      if (seen) return true;
    }
    return false;
  }
  std::vector<int64_t> delivered_seqs() {
    std::vector<int64_t> out;
    for (const Message::ptr& m : m_delivered) {
      const int64_t s = dptest::seq_of(*m->data);
      if (s < kSentinel) out.push_back(s);
    }
    return out;
  }
  // The worker reads the feeder in order, so once this sentinel is delivered, every frame
  // published before it has been handled.
  void sync(int64_t sentinel) {
    live("0|Z|Z|Z|", 1, sentinel);
    ASSERT_TRUE(collect_until(sentinel));
  }
  // Acks are counted before the request so that only a new ack ends the wait; the newest one is
  // returned.
  Ack complete(const std::string& ott) {
    size_t before;
    {
      std::lock_guard<std::mutex> l(m_lock);
      before = m_acks.size();
    }
    EXPECT_EQ(Error::NoError, m_worker->snapshot_complete(m_sender, ott));
    EXPECT_TRUE(dptest::wait_until([&] {
      std::lock_guard<std::mutex> l(m_lock);
      return m_acks.size() > before;
    }));
    std::lock_guard<std::mutex> l(m_lock);
    return m_acks.back();
  }

  static inline int s_counter = 0;
  Quorvel::Datafeed::SocketFactorySet m_factories;
  std::shared_ptr<TimerManager> m_timers;
  std::shared_ptr<LatencyTracker> m_tracker;
  std::shared_ptr<Worker> m_worker;
  pxn::ISocket::ptr m_sender, m_feeder;
  std::string m_address;
  std::vector<Message::ptr> m_delivered;
  std::mutex m_lock;
  std::vector<std::shared_ptr<ServerMessages::ServerMessage>> m_server;
  std::vector<Ack> m_acks;
};

// The topic splits into product code (42), an unchecked second part, ISO code (USA) and vendor
// symbol (IBM), each written into the message's fields.
TEST_F(WorkerTest, LiveUpdateWithoutPendingSnapshotGetsTopicFieldsAndGenesis) {
  live("42|EQ|USA|IBM|", 1234567, 7);
  ASSERT_TRUE(collect_until(7));
  const Message& m = *m_delivered.back();
  EXPECT_EQ("42|EQ|USA|IBM|", m.topic);
  EXPECT_EQ(1234567u, m.msg_genesis);
  EXPECT_GT(m.toolkit_genesis, 0u);
  int64_t genesis = 0;
  int code = 0;
  std::string symbol, iso;
  EXPECT_TRUE(m.data->getInt64(MD::FIELDS::MSG_GENESIS, genesis));
  EXPECT_EQ(1234567, genesis);
  EXPECT_TRUE(m.data->getInt(MD::FIELDS::QRV_PRODUCT_CODE, code));
  EXPECT_EQ(42, code);
  EXPECT_TRUE(m.data->getString(MD::FIELDS::VENDOR_SYMBOL, symbol));
  EXPECT_EQ("IBM", symbol);
  EXPECT_TRUE(m.data->getString(MD::FIELDS::ISO_CODE, iso));
  EXPECT_EQ("USA", iso);
}

// Only sequence 3 is well formed. The 0x55 byte shows up in the log as 85.
TEST_F(WorkerTest, MalformedAndUndecodableUpdatesAreDropped) {
  dptest::LogCapture log;
  publish({"1|A|B|C|"});                      // too few frames
  publish({"1|A|B|C|", std::string(), "x"});  // empty header
  live("1|A|B|C|", 1, 1, 0x55);               // unknown protocol byte
  live("1|A|B", 1, 2);                        // topic without four parts
  live("1|A|B|C|", 1, 3);
  ASSERT_TRUE(collect_until(3));
  EXPECT_EQ(std::vector<int64_t>{3}, delivered_seqs());
  EXPECT_TRUE(log.wait_for("data frame names no known encoding (first byte 85)"));
  EXPECT_TRUE(log.wait_for("Cannot parse message topic: 1|A|B"));
}

struct Step {
  enum Kind { LIVE, SNAP } kind;
  std::string topic;
  // -1 leaves MSG_GENESIS out of the quote.
  int64_t genesis;  // header stamp of a live update, MSG_GENESIS of a snapshot (-1: absent)
  int64_t seq;
};

struct ReleaseCase {
  const char* name;
  std::string pending;
  uint32_t capacity;
  std::vector<Step> steps;
  std::vector<int64_t> before_completion;  // delivered at once
  std::vector<int64_t> after_completion;   // released at completion
  // Snapshots received for the pending topic, counted whether or not they were delivered.
  unsigned acked_count;
};

// Case one traced: the snapshot stores time 100, so live stamps 99 and 100 are dropped and 101 is
// held until completion. In the capacity case five updates are held in a buffer of three, so 2 and
// 3 fall out and 4, 5 and 6 are released.
TEST_F(WorkerTest, SnapshotReleaseRule) {
  const std::string T = "1|EQ|US|ABC|";
  const ReleaseCase cases[] = {
      {"live older, equal and newer than the snapshot",
       T,
       100,
       {{Step::SNAP, T, 100, 1},
        {Step::LIVE, T, 99, 2},
        {Step::LIVE, T, 100, 3},
        {Step::LIVE, T, 101, 4}},
       {1},
       {4},
       1},
      {"live before the snapshot arrives",
       T,
       100,
       {{Step::LIVE, T, 150, 1}, {Step::LIVE, T, 50, 2}, {Step::SNAP, T, 100, 3}},
       {3},
       {1},
       1},
      {"several snapshots: the last stored time wins",
       T,
       100,
       {{Step::SNAP, T, 200, 1}, {Step::SNAP, T, 100, 2}, {Step::LIVE, T, 150, 3}},
       {1, 2},
       {3},
       2},
      {"instrument without a snapshot is released",
       "1|EQ|",
       100,
       {{Step::SNAP, T, 100, 1}, {Step::LIVE, "1|EQ|US|XYZ|", 5, 2}, {Step::LIVE, T, 5, 3}},
       {1},
       {2},
       1},
      {"capacity 3 keeps the newest three",
       T,
       3,
       {{Step::SNAP, T, 100, 1},
        {Step::LIVE, T, 101, 2},
        {Step::LIVE, T, 102, 3},
        {Step::LIVE, T, 103, 4},
        {Step::LIVE, T, 104, 5},
        {Step::LIVE, T, 105, 6}},
       {1},
       {4, 5, 6},
       1},
      {"capacity 0 is taken as 1",
       T,
       0,
       {{Step::LIVE, T, 101, 1}, {Step::LIVE, T, 102, 2}},
       {},
       {2},
       0},
      {"a pending prefix holds the topics under it",
       "7|EQ|",
       10,
       {{Step::LIVE, "7|EQ|US|ABC", 9, 1}},
       {},
       {1},
       0},
      {"a longer unrelated pending topic does not",
       "7|EQ|US|AB",
       10,
       {{Step::LIVE, "7|EQ|US|ABC", 9, 1}},
       {1},
       {},
       0},
      {"snapshot without ISO code counts but is not delivered",
       T,
       10,
       {{Step::SNAP, "1|EQ||ABC|", 100, 1}, {Step::SNAP, T, 100, 2}},
       {2},
       {},
       2},
      {"snapshot without MSG_GENESIS counts but is not delivered",
       T,
       10,
       {{Step::SNAP, T, -1, 1}, {Step::LIVE, T, 3, 2}},
       {},
       {2},
       1},
  };
  int n = 0;
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a one-time topic of its own, so no alias is left over from an earlier case.
    const std::string ott = dptest::ott(++n);
    ASSERT_EQ(Error::NoError, m_worker->set_pending_snap(m_sender, ott, c.pending, c.capacity));
    for (const Step& s : c.steps) {
      if (s.kind == Step::LIVE)
        live(s.topic, s.genesis, s.seq);
      else
        snapshot(ott, s.topic, s.genesis, s.seq);
    }
    // Held updates stay out of the delivered list here; only those released at once appear.
    sync(kSentinel + 1);
    EXPECT_EQ(c.before_completion, delivered_seqs());
    m_delivered.clear();
    const Ack ack = complete(ott);
    EXPECT_EQ(Error::NoError, ack.error) << ack.error.description();
    EXPECT_EQ(c.pending, ack.topic);
    EXPECT_EQ(c.acked_count, ack.count);
    // A second sentinel shows what completion let through.
    sync(kSentinel + 2);
    EXPECT_EQ(c.after_completion, delivered_seqs());
    m_delivered.clear();
    // Without this, the next case's set_pending_snap on the same topic T would fail with
    // QD_E_EXISTS (see the bookkeeping test).
    EXPECT_EQ(Error::NoError, m_worker->unset_pending_snap(m_sender, ott));
  }
}

// The held update 1 is discarded, and update 2 flows because nothing is pending any longer.
TEST_F(WorkerTest, SnapshotTimeOutDropsTheHeldUpdatesAndLiveFlowsAgain) {
  const std::string ott = dptest::ott(500);
  ASSERT_EQ(Error::NoError, m_worker->set_pending_snap(m_sender, ott, "5|X|", 10));
  live("5|X|Y|Z|", 10, 1);
  sync(kSentinel + 1);
  // The consumer's snapshot timer gives up: the buffer and alias go.
  ASSERT_EQ(Error::NoError, m_worker->unset_pending_snap(m_sender, ott));
  live("5|X|Y|Z|", 11, 2);
  sync(kSentinel + 2);
  EXPECT_EQ(std::vector<int64_t>{2}, delivered_seqs());
  const Ack ack = complete(ott);
  // After unset the one-time topic names nothing, so completion fails with no topic and a zero
  // count.
  EXPECT_EQ(Error::QD_E_INVAL, ack.error.code());
  EXPECT_EQ("", ack.topic);
  EXPECT_EQ(0u, ack.count);
  EXPECT_EQ(std::string::npos, ack.error.description().find(ott)) << "one-time topics are masked";
}

TEST_F(WorkerTest, PendingSnapshotBookkeepingErrors) {
  const std::string a = dptest::ott(1), b = dptest::ott(2);
  ASSERT_EQ(Error::NoError, m_worker->set_pending_snap(m_sender, a, "1|T|", 10));
  // A second alias for a topic already pending is refused.
  EXPECT_EQ(Error(Error::QD_E_EXISTS, "Worker is already pending snapshots for topic 1|T|"),
            m_worker->set_pending_snap(m_sender, b, "1|T|", 10));
  // Alias a is still bound to 1|T|, so it cannot be reused for another topic.
  const Error reuse = m_worker->set_pending_snap(m_sender, a, "2|U|", 10);
  EXPECT_EQ(Error::QD_E_EXISTS, reuse.code());
  EXPECT_NE(
      std::string::npos,
      reuse.description().find(" already exists as alias for 1|T| and cannot be used for 2|U|"));
  // No buffer was left for 2|U|: its updates flow at once.
  live("2|U|V|W|", 1, 1);
  sync(kSentinel + 1);
  EXPECT_EQ(std::vector<int64_t>{1}, delivered_seqs());

  // The first completion succeeds. The second finds 1|T| no longer pending, yet still reports the
  // topic.
  Ack ack = complete(a);
  EXPECT_EQ(Error::NoError, ack.error);
  ack = complete(a);
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Topic 1|T| was not waiting on snapshots"), ack.error);
  EXPECT_EQ("1|T|", ack.topic);
  EXPECT_EQ(0u, ack.count);
  // Unsetting an alias the worker never saw is not an error.
  EXPECT_EQ(Error::NoError, m_worker->unset_pending_snap(m_sender, dptest::ott(99)));

  zmq::multipart_t none;
  EXPECT_EQ(Error(Error::QD_E_INVAL, "Wrong number of args to 6: 1"),
            m_worker->issue_request(m_sender, ZmqComponent::SET_PENDING_SNAPSHOT, none));
  // Each of these request types is refused by the worker as unknown.
  for (int type : {2, 3, 4, 8}) {
    zmq::multipart_t args;
    args.addstr("x");
    EXPECT_EQ(
        Error(Error::QD_E_UNKNOWN, "Unknown request type: " + std::to_string(type)),
        m_worker->issue_request(m_sender, static_cast<ZmqComponent::RequestType>(type), args));
  }
}

TEST_F(WorkerTest, SnapshotCompleteOfTheStreamGoesToTheConsumer) {
  const std::string ott = dptest::ott(3);
  const uint32_t count = 17;
  // Header kind 2 carries a 16-byte frame, the one-time topic and a 4-byte host-order count (17).
  publish({ott, dptest::header_bytes(2, 99), std::string(16, '\x01'), ott,
           std::string(reinterpret_cast<const char*>(&count), 4)});
  // Kind 3 with no body cannot be parsed and yields no server message, hence exactly one below.
  publish({ott, dptest::header_bytes(3, 99)});  // a snapshot error too short to parse
  sync(kSentinel + 1);
  std::lock_guard<std::mutex> l(m_lock);
  ASSERT_EQ(1u, m_server.size());
  auto complete = std::dynamic_pointer_cast<ServerMessages::SnapshotComplete>(m_server[0]);
  ASSERT_TRUE(complete);
  EXPECT_EQ(ott, complete->get_one_time_topic());
  EXPECT_EQ(17u, complete->get_message_count());
}

}  // namespace
