// ZeroMQ socket adapters, factory and poll list on real inproc and tcp sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ZmqSocketAdapter.h"
#include "zmq_test_support.h"

namespace {

using pxn::ISocket;
using zmqtest::make_message;

struct PairFixture : ::testing::Test {
  pxn::ZmqSocketAdapterFactory factory{1, 1023};
  ISocket::ptr a = factory.create_shared(ZMQ_PAIR);
  ISocket::ptr b = factory.create_shared(ZMQ_PAIR);
  PairFixture() {
    a->bind("inproc://adapter-test");
    b->connect("inproc://adapter-test");
  }
};

TEST_F(PairFixture, MultipartSendEmptiesMessageAndKeepsFrameBoundaries) {
  zmq::multipart_t out = make_message({"one", std::string("t\0o", 3), ""});
  ASSERT_TRUE(a->send(out, ZMQ_SNDMORE));  // a stray SNDMORE must not leak onto the last frame
  EXPECT_TRUE(out.empty());

  zmq::multipart_t in;
  ASSERT_TRUE(b->recv(in));
  ASSERT_EQ(3u, in.size());
  EXPECT_EQ("one", pxn::peekstr(in, 0));
  EXPECT_EQ(std::string("t\0o", 3), pxn::peekstr(in, 1));
  EXPECT_EQ("", pxn::peekstr(in, 2));

  // Nothing more: the third frame ended the message.
  zmq::multipart_t none = make_message({"stale"});
  EXPECT_FALSE(b->recv(none, ZMQ_DONTWAIT));
  EXPECT_TRUE(none.empty());
}

// One receiving message reused for message after message ends up holding
// exactly the frames of the last one, whether it had more frames before,
// fewer, or frames of its own that were never sent.
TEST_F(PairFixture, ReusedReceivingMessageHoldsExactlyTheLastMessage) {
  std::vector<std::vector<std::string>> sent = {
      {"a", "bb", "ccc"}, {"x"}, {"1", "22", "", "4444"}, {std::string(300, 'L'), "s"}};
  std::vector<std::vector<std::string>> long_ones;
  for (size_t n : {20, 3, 11, 20, 1}) {
    std::vector<std::string> frames;
    for (size_t i = 0; i < n; ++i) frames.push_back(std::to_string(n) + "." + std::to_string(i));
    long_ones.push_back(frames);
  }
  zmq::multipart_t in = make_message({"left", "over", "from", "before", "here"});
  // Messages of many frames span several blocks of the frame container.
  sent.insert(sent.end(), long_ones.begin(), long_ones.end());
  for (const auto& frames : sent) {
    zmq::multipart_t out;
    for (const std::string& f : frames) out.addstr(f);
    ASSERT_TRUE(a->send(out, 0));
    ASSERT_TRUE(b->recv(in, 0));
    ASSERT_EQ(frames.size(), in.size());
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], pxn::peekstr(in, i)) << i;
  }
}

// Frames a reused receiving message held may share their content with
// copies the caller kept (ZeroMQ counts references to large contents):
// receiving over them releases only the message's own reference.
TEST_F(PairFixture, ReceivingIntoAReusedMessageLeavesCopiesOfItsOldFramesIntact) {
  const std::string big(5000, 'B');
  zmq::multipart_t first = make_message({big, "small"});
  ASSERT_TRUE(a->send(first, 0));
  zmq::multipart_t in;
  ASSERT_TRUE(b->recv(in, 0));
  zmq::message_t kept_big, kept_small;
  kept_big.copy(in[0]);
  kept_small.copy(in[1]);
  for (int round = 0; round < 3; ++round) {
    zmq::multipart_t next = make_message({std::string(4000, char('a' + round)), "n"});
    ASSERT_TRUE(a->send(next, 0));
    ASSERT_TRUE(b->recv(in, 0));
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ(std::string(4000, char('a' + round)), pxn::peekstr(in, 0));
  }
  EXPECT_EQ(big, kept_big.to_string());
  EXPECT_EQ("small", kept_small.to_string());
}

// A send that would block drops the refused first frame only; the frames
// behind it stay for the caller.
TEST(ZmqSocketAdapter, RefusedMultipartSendKeepsTheFramesBehindTheRefusedOne) {
  pxn::ZmqSocketAdapterFactory factory;
  ISocket::ptr push = factory.create_shared(ZMQ_PUSH);
  push->bind("inproc://no-puller");
  zmq::multipart_t out = make_message({"first", "second", "third"});
  EXPECT_FALSE(push->send(out, ZMQ_DONTWAIT));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("second", pxn::peekstr(out, 0));
  EXPECT_EQ("third", pxn::peekstr(out, 1));
}

// A bounded receive counts all frames of a message together, each with its
// overhead: a message over the bound is read off whole (the next one starts
// clean) but never held whole, and the receiving message ends empty.
TEST_F(PairFixture, BoundedReceiveHoldsAtMostTheBoundOfAMessageAllFramesTogether) {
  const uint64_t o = ISocket::FRAME_OVERHEAD;
  const int64_t bound = 64 * 1024;
  struct Case {
    const char* name;
    size_t frames;
    size_t frame_size;
    int64_t bound;
    bool oversized;
  };
  const Case cases[] = {
      {"one frame under", 1, 1000, bound, false},
      {"frames exactly at the bound", 4, 16 * 1024 - 64, bound, false},
      {"one byte over the bound", 4, 16 * 1024 - 63, bound, true},
      {"one frame over", 1, 65 * 1024, bound, true},
      {"each under, all over", 20, 16 * 1024, bound, true},
      {"empty frames by the thousand", 5000, 0, bound, true},
      {"no bound", 20, 16 * 1024, -1, false},
  };
  zmq::multipart_t in = make_message({"left", "over"});
  for (const Case& c : cases) {
    zmq::multipart_t out;
    for (size_t i = 0; i < c.frames; ++i) out.addstr(std::string(c.frame_size, 'x'));
    ASSERT_TRUE(a->send(out, 0));
    zmq::multipart_t next = make_message({"next", "one"});
    ASSERT_TRUE(a->send(next, 0));

    ISocket::Receipt receipt;
    ASSERT_TRUE(b->recv(in, 0, c.bound, receipt)) << c.name;
    const uint64_t total = c.frames * (c.frame_size + o);
    EXPECT_EQ(total, receipt.size) << c.name;
    EXPECT_EQ(c.oversized, receipt.oversized) << c.name;
    if (c.oversized) {
      EXPECT_TRUE(in.empty()) << c.name;
      // Held: the frames up to the one that passed the bound, then one at a time.
      EXPECT_LE(receipt.most_held, static_cast<uint64_t>(c.bound) + c.frame_size + o) << c.name;
      if (total > static_cast<uint64_t>(c.bound) + c.frame_size + o) {
        EXPECT_LT(receipt.most_held, total) << c.name;
      }
    } else {
      ASSERT_EQ(c.frames, in.size()) << c.name;
      EXPECT_EQ(std::string(c.frame_size, 'x'), pxn::peekstr(in, c.frames - 1)) << c.name;
      EXPECT_EQ(total, receipt.most_held) << c.name;
    }
    ASSERT_TRUE(b->recv(in, 0, c.bound, receipt)) << c.name;
    EXPECT_FALSE(receipt.oversized) << c.name;
    ASSERT_EQ(2u, in.size()) << c.name;
    EXPECT_EQ("next", pxn::peekstr(in, 0)) << c.name;
    EXPECT_EQ("one", pxn::peekstr(in, 1)) << c.name;
  }
  ISocket::Receipt receipt;
  EXPECT_FALSE(b->recv(in, ZMQ_DONTWAIT, bound, receipt));
  EXPECT_TRUE(in.empty());
}

TEST_F(PairFixture, EmptyMultipartSendsNothing) {
  zmq::multipart_t empty;
  EXPECT_TRUE(a->send(empty, 0));
  zmq::message_t frame;
  EXPECT_FALSE(b->recv(frame, ZMQ_DONTWAIT));
}

TEST_F(PairFixture, BufferFormsReportSizesAndWouldBlockAsZero) {
  EXPECT_EQ(5u, a->send("hello", 5, 0));
  char small[3];
  EXPECT_EQ(5u, b->recv(small, sizeof(small)));  // frame size, copy truncated
  EXPECT_EQ(0, std::memcmp(small, "hel", 3));
  EXPECT_EQ(0u, b->recv(small, sizeof(small), ZMQ_DONTWAIT));

  zmq::message_t frame("xy", 2);
  EXPECT_TRUE(a->send(std::move(frame)));
  zmq::message_t got;
  EXPECT_TRUE(b->recv(got));
  EXPECT_EQ("xy", got.to_string());
}

TEST_F(PairFixture, PeekReadsFramesWithoutChangingTheMessage) {
  zmq::multipart_t m;
  m.addmem("a\0cd", 4);
  m.addtyp<uint32_t>(0xdeadbeef);
  EXPECT_EQ(std::string("a\0cd", 4), pxn::peekstr(m, 0));
  EXPECT_EQ(4u, pxn::peekstr(m, 0).size());
  EXPECT_EQ(0xdeadbeefu, pxn::peektyp<uint32_t>(m, 1));
  EXPECT_EQ(2u, m.size());
}

TEST(ZmqSocketAdapter, ClosedAdapterIsNotConnectedAndRaisesOnUse) {
  pxn::ZmqSocketAdapterFactory factory;
  ISocket::ptr s = factory.create_shared(ZMQ_DEALER);
  EXPECT_TRUE(s->connected());
  s->close();
  EXPECT_FALSE(s->connected());
  s->close();  // second close does nothing
  try {
    s->bind("inproc://closed");
    FAIL() << "bind on a closed adapter must raise";
  } catch (const zmq::error_t& e) {
    EXPECT_EQ(ENOTSOCK, e.num());
  }
}

TEST(ZmqSocketAdapter, OptionsRoundTripAndTcpBindsEphemeralPort) {
  pxn::ZmqSocketAdapterFactory factory;
  ISocket::ptr router = factory.create_shared(ZMQ_ROUTER);
  router->bind("tcp://127.0.0.1:0");
  const std::string endpoint = zmqtest::last_endpoint(*router);
  EXPECT_EQ(0u, endpoint.find("tcp://127.0.0.1:"));

  ISocket::ptr dealer = factory.create_shared(ZMQ_DEALER);
  dealer->setsockopt(ZMQ_IDENTITY, std::string("peer-7"));
  char identity[32];
  size_t length = sizeof(identity);
  dealer->getsockopt(ZMQ_IDENTITY, identity, &length);
  EXPECT_EQ("peer-7", std::string(identity, length));
  int type = 0;
  length = sizeof(type);
  dealer->getsockopt(ZMQ_TYPE, &type, &length);
  EXPECT_EQ(ZMQ_DEALER, type);

  dealer->connect(endpoint);
  zmq::multipart_t out = make_message({"ping"});
  ASSERT_TRUE(dealer->send(out, 0));
  zmq::multipart_t in;
  ASSERT_TRUE(router->recv(in));
  ASSERT_EQ(2u, in.size());
  EXPECT_EQ("peer-7", pxn::peekstr(in, 0));
  EXPECT_EQ("ping", pxn::peekstr(in, 1));
  dealer->disconnect(endpoint);
  EXPECT_THROW(dealer->disconnect(endpoint), zmq::error_t);
}

TEST(ZmqSocketAdapterFactory, MaxSocketsLimitsTheContext) {
  pxn::ZmqSocketAdapterFactory factory(1, 3);
  std::vector<ISocket::ptr> sockets;
  for (int i = 0; i < 3; ++i) sockets.push_back(factory.create_shared(ZMQ_PAIR));
  EXPECT_THROW(factory.create_unique(ZMQ_PAIR), zmq::error_t);
}

class ForeignSocket : public ISocket {
 public:
  using ISocket::recv;
  using ISocket::send;
  using ISocket::setsockopt;
  void close() override {}
  void setsockopt(int, const void*, size_t) override {}
  void getsockopt(int, void*, size_t*) override {}
  void bind(const std::string&) override {}
  void unbind(const std::string&) override {}
  void connect(const std::string&) override {}
  void disconnect(const std::string&) override {}
  bool connected() override { return true; }
  size_t send(const void*, size_t, int) override { return 0; }
  bool send(zmq::message_t&, int) override { return false; }
  bool send(zmq::message_t&&, int) override { return false; }
  size_t recv(void*, size_t, int) override { return 0; }
  bool recv(zmq::message_t&, int) override { return false; }
  bool recv(zmq::multipart_t&, int) override { return false; }
};

// Another implementation's frame send (slot 11) under the multipart send:
// it records each frame with its flags and refuses, or throws at, one frame.
class RefusingSocket : public ForeignSocket {
 public:
  using ISocket::send;
  enum class Fail { REFUSE, THROW };
  RefusingSocket(size_t fail_at, Fail how) : m_fail_at(fail_at), m_how(how) {}
  bool send(zmq::message_t& frame, int flags) override {
    if (m_calls++ == m_fail_at) {
      if (m_how == Fail::THROW) throw std::runtime_error("refused");
      return false;
    }
    sent.emplace_back(frame.to_string(), flags);
    zmq::message_t gone(std::move(frame));  // as ZeroMQ does: the content is taken
    return true;
  }
  std::vector<std::pair<std::string, int>> sent;

 private:
  size_t m_fail_at;
  Fail m_how;
  size_t m_calls = 0;
};

// On a refused or failed frame the frames before it went out, it is dropped
// and the ones behind it stay, in order; every frame but the last carries
// the more-flag, and the caller's flags reach each frame. Twenty frames span
// several blocks of the frame container.
TEST(ISocketMultipartSend, StopsAtTheRefusedFrameAndKeepsTheRest) {
  const size_t kFrames = 20;
  for (auto how : {RefusingSocket::Fail::REFUSE, RefusingSocket::Fail::THROW}) {
    for (size_t fail_at : {size_t(0), size_t(1), size_t(9), size_t(16), kFrames - 1, kFrames}) {
      SCOPED_TRACE(testing::Message()
                   << "fail at " << fail_at << " throw " << (how == RefusingSocket::Fail::THROW));
      RefusingSocket socket(fail_at, how);
      zmq::multipart_t message;
      for (size_t i = 0; i < kFrames; ++i) message.addstr("f" + std::to_string(i));
      bool result = false;
      bool thrown = false;
      try {
        result = socket.send(message, ZMQ_DONTWAIT | ZMQ_SNDMORE);
      } catch (const std::runtime_error&) {
        thrown = true;
      }
      EXPECT_EQ(fail_at >= kFrames, result);
      EXPECT_EQ(how == RefusingSocket::Fail::THROW && fail_at < kFrames, thrown);
      const size_t went = std::min(fail_at, kFrames);
      ASSERT_EQ(went, socket.sent.size());
      for (size_t i = 0; i < went; ++i) {
        EXPECT_EQ("f" + std::to_string(i), socket.sent[i].first);
        const int more = i + 1 < kFrames ? ZMQ_SNDMORE : 0;
        EXPECT_EQ(ZMQ_DONTWAIT | more, socket.sent[i].second) << i;
      }
      const size_t left = fail_at < kFrames ? kFrames - fail_at - 1 : 0;
      ASSERT_EQ(left, message.size());
      for (size_t i = 0; i < left; ++i)
        EXPECT_EQ("f" + std::to_string(fail_at + 1 + i), pxn::peekstr(message, i));
    }
  }
}

TEST_F(PairFixture, PollListStopsAtForeignSocketButPollsThoseBefore) {
  pxn::ZmqPollFactory poll_factory;
  pxn::IPoll::ptr poll = poll_factory.create_shared();
  int calls = 0;
  pxn::IPoll::PollItems items{
      {b,
       [&](ISocket::ptr s) {
         ++calls;
         zmq::multipart_t m;
         s->recv(m, ZMQ_DONTWAIT);
       }},
      {std::make_shared<ForeignSocket>(), [&](ISocket::ptr) { ADD_FAILURE(); }},
  };
  EXPECT_FALSE(poll->set_poll_items(items));
  EXPECT_EQ(0, poll->poll(0));
  EXPECT_EQ(0, calls);

  zmq::multipart_t out = make_message({"x"});
  a->send(out, 0);
  EXPECT_EQ(1, poll->poll(1000));
  EXPECT_EQ(1, calls);
}

}  // namespace
