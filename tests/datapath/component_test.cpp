// The component base and its control protocol, over real inproc sockets:
// naming, requests right after start, every reply path, time-outs instead of
// hangs, malformed requests, set-up failures and stop in every state.
#include <gtest/gtest.h>

#include <EncryptionWrapper.h>

#include "datapath_test_support.h"
#include "private/ZmqComponent.h"

namespace {

using Quorvel::Datafeed::Error;
using Quorvel::Datafeed::ZmqComponent;

// Answers type 0 with success, type 1 with an error naming its frames,
// type 2 after sleeping the milliseconds in frame 1, others with UNKNOWN.
class EchoComponent : public ZmqComponent {
 public:
  // fail_init makes init throw, to exercise how start reports a failed set-up.
  EchoComponent(const std::string& name, int id, const Quorvel::Datafeed::SocketFactorySet& f,
                bool fail_init = false)
      : ZmqComponent(name, id, f), m_fail_init(fail_init) {}
  // Stopped here, in the most derived class, so the component thread has ended before this
  // object's members and overrides are destroyed.
  ~EchoComponent() override { stop(); }

  // The message of this exception is expected in start's QD_E_RESOURCE description.
  void init() override {
    if (m_fail_init) throw std::runtime_error("no sockets today");
  }
  // Lets the tests see that the sockets were closed both on a failed set-up and on stop.
  void close_sockets() override { closed = true; }
  // Frame 0 is the request type. The arguments follow, so request(c, 1, {"a", "b"}) gives "frames
  // 3".
  Error handle_control_message(zmq::multipart_t& message, zmq::multipart_t&) override {
    ++handled;
    const int32_t type = pxn::peektyp<int32_t>(message, 0);
    if (type == 0) return Error::NoError;
    if (type == 1) return Error(Error::QD_E_INVAL, "frames " + std::to_string(message.size()));
    if (type == 2) {
      // Frame 1 holds a raw int32 count of milliseconds, used to make a reply arrive late.
      std::this_thread::sleep_for(std::chrono::milliseconds(pxn::peektyp<int32_t>(message, 1)));
      return Error::NoError;
    }
    return Error(Error::QD_E_UNKNOWN, "Unknown request type: " + std::to_string(type));
  }

  // Atomic, since the component thread writes these and the test thread reads them.
  std::atomic<int> handled{0};
  std::atomic<bool> closed{false};

 private:
  bool m_fail_init;
};

// One DEALER socket sends every request. The request timeout is read here and restored in
// TearDown, so a test that shortens it cannot affect the tests after it.
class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_factories = dptest::make_factories();
    m_sender = m_factories.socket->create_shared(ZMQ_DEALER);
    m_timeout = ZmqComponent::get_request_timeout_ms();
  }
  void TearDown() override {
    ZmqComponent::set_request_timeout_ms(m_timeout);
    m_sender->close();
  }
  // Only the arguments go into frames; issue_request adds the type frame in front of them.
  Error request(ZmqComponent& c, int32_t type, std::vector<std::string> args = {}) {
    zmq::multipart_t frames;
    for (const std::string& a : args) frames.addstr(a);
    return c.issue_request(m_sender, static_cast<ZmqComponent::RequestType>(type), frames);
  }

  Quorvel::Datafeed::SocketFactorySet m_factories;
  pxn::ISocket::ptr m_sender;
  int m_timeout = 0;
};

// The name is the given name followed by the id, including its sign, and the control address is
// built from that name.
TEST_F(ComponentTest, NameAndAddressFollowFromNameAndId) {
  EchoComponent a("Worker", 0, m_factories);
  EchoComponent b("Worker", -1, m_factories);
  EXPECT_EQ("Worker0", a.name());
  EXPECT_EQ("inproc://Worker0ControlAddress", a.control_address());
  EXPECT_EQ("Worker-1", b.name());
}

TEST_F(ComponentTest, RequestRightAfterStartIsAnsweredOnTheComponentThread) {
  EchoComponent c("Echo", 1, m_factories);
  ASSERT_EQ(Error::NoError, c.start());
  EXPECT_EQ(Error::NoError, request(c, 0, {"x"}));
  const Error failed = request(c, 1, {"a", "b"});
  EXPECT_EQ(Error::QD_E_INVAL, failed.code());
  EXPECT_EQ("frames 3", failed.description()) << "the handler sees [type][args]";
  // The handler ran on the component's own thread, not on the caller's.
  EXPECT_NE(std::this_thread::get_id(), c.thread_id());
}

// The async request returns before the handler runs and takes the argument frames, leaving args
// empty. Its error only reaches the log, where each frame is shown as [size] and its bytes, with
// the type frame as four bytes in hex.
TEST_F(ComponentTest, AsyncRequestReturnsAtOnceAndItsFailureIsOnlyLogged) {
  dptest::LogCapture log;
  EchoComponent c("Echo", 2, m_factories);
  ASSERT_EQ(Error::NoError, c.start());
  zmq::multipart_t args;
  args.addstr("abc");
  EXPECT_EQ(Error::NoError,
            c.issue_request_async(m_sender, static_cast<ZmqComponent::RequestType>(1), args));
  EXPECT_TRUE(args.empty());
  ASSERT_TRUE(log.wait_for("Error 8 for Echo2 trying to process control message: frames 2"));
  const std::string line = log.lines().back();
  EXPECT_NE(std::string::npos, line.find("request contents:\n[004] 01000000\n[003] abc")) << line;
  // The component still answers the next requester.
  EXPECT_EQ(Error::NoError, request(c, 0));
}

// Echo does not know SNAPSHOT_COMPLETE, so it answers QD_E_UNKNOWN. The log must keep only the
// first 4 characters of the 36-character topic, cut the 1000-byte frame, and still list the empty
// frame as [000].
TEST_F(ComponentTest, FailedRequestLogMasksOneTimeTopicsAndCutsLargeFrames) {
  dptest::LogCapture log;
  EchoComponent c("Echo", 3, m_factories);
  ASSERT_EQ(Error::NoError, c.start());
  const std::string topic = dptest::ott(77);
  // A SNAPSHOT_COMPLETE carries a one-time topic in its first argument.
  zmq::multipart_t args;
  args.addstr(topic);
  args.addstr(std::string(1000, 'z'));
  args.addstr("");
  EXPECT_EQ(Error::QD_E_UNKNOWN,
            c.issue_request(m_sender, ZmqComponent::SNAPSHOT_COMPLETE, args).code());
  ASSERT_TRUE(log.wait_for("Error 1 for Echo3"));
  std::string line;
  for (const std::string& l : log.lines())
    if (l.find("Error 1 for Echo3") != std::string::npos) line = l;
  EXPECT_EQ(std::string::npos, line.find(topic)) << line;
  EXPECT_NE(std::string::npos, line.find("[036] " + topic.substr(0, 4) + "...(masked)")) << line;
  EXPECT_NE(std::string::npos, line.find("[1000] ... (to big to print)")) << line;
  EXPECT_NE(std::string::npos, line.find("[000] ")) << line;
}

TEST_F(ComponentTest, SilenceBecomesATimeOutAndTheNextRequestIsNotMisrouted) {
  ZmqComponent::set_request_timeout_ms(200);
  EchoComponent slow("Echo", 4, m_factories);
  EchoComponent other("Echo", 5, m_factories);
  ASSERT_EQ(Error::NoError, slow.start());
  ASSERT_EQ(Error::NoError, other.start());
  // Sent as the raw four bytes that the type 2 handler reads back.
  int32_t sleep_ms = 600;
  zmq::multipart_t args;
  args.addmem(&sleep_ms, sizeof(sleep_ms));
  const Error late = slow.issue_request(m_sender, static_cast<ZmqComponent::RequestType>(2), args);
  EXPECT_EQ(Error::QD_E_TIMEOUT, late.code()) << late.description();
  // The slow component's late answer must not be taken for this reply, and
  // this request must reach `other`, not the slow one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Only the slow request was meant to time out: this one gets room on a
  // loaded machine, and a misrouted late answer would still show in its text.
  ZmqComponent::set_request_timeout_ms(10000);
  // `other` has handled nothing before this, so its count of 1 shows this request reached it and
  // the slow component's late reply was not taken for its answer.
  const Error next = request(other, 1, {"q"});
  EXPECT_EQ("frames 2", next.description());
  EXPECT_EQ(1, other.handled.load());
}

// Nothing serves the control address of a component that never started, so the request ends
// through the 100 ms timeout instead of hanging.
TEST_F(ComponentTest, RequestToAComponentThatNeverStartedTimesOut) {
  ZmqComponent::set_request_timeout_ms(100);
  EchoComponent idle("Echo", 6, m_factories);
  EXPECT_EQ(Error::QD_E_TIMEOUT, request(idle, 0).code());
}

// A bare DEALER skips issue_request and its framing. Every reply is [code][description]. The 5 s
// receive limit turns a missing reply into a failed recv, not a hang. The handler must never run.
TEST_F(ComponentTest, MalformedRequestsAreAnswered) {
  EchoComponent c("Echo", 7, m_factories);
  ASSERT_EQ(Error::NoError, c.start());
  pxn::ISocket::ptr raw = m_factories.socket->create_shared(ZMQ_DEALER);
  const int timeout = 5000;
  raw->setsockopt(ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
  raw->connect(c.control_address());
  struct Case {
    std::vector<std::string> frames;
    int32_t code;
    std::string description;
  } cases[] = {
      {{std::string(1, '\0')}, Error::QD_E_PROTOCOL, "Empty control message sent to Echo7"},
      {{std::string("\0\0", 2), std::string(4, '\0')},
       Error::QD_E_PROTOCOL,
       "Invalid type, size does not match the message size"},
      {{std::string()}, Error::QD_E_PROTOCOL, "Invalid type, size does not match the message size"},
  };
  for (const Case& k : cases) {
    zmq::multipart_t m;
    for (const std::string& f : k.frames) m.addstr(f);
    ASSERT_TRUE(raw->send(m, 0));
    zmq::multipart_t reply;
    ASSERT_TRUE(raw->recv(reply, 0));
    ASSERT_EQ(2u, reply.size());
    EXPECT_EQ(k.code, pxn::peektyp<int32_t>(reply, 0));
    EXPECT_EQ(k.description, pxn::peekstr(reply, 1));
  }
  raw->close();
  EXPECT_EQ(0, c.handled.load());
}

// The fake ROUTER binds the address that a component named "Fake" with id 8 would use, as the
// naming test shows.
TEST_F(ComponentTest, ShortReplyIsReported) {
  // A stand-in target answering with one frame only.
  pxn::ISocket::ptr fake = m_factories.socket->create_shared(ZMQ_ROUTER);
  fake->bind("inproc://Fake8ControlAddress");
  EchoComponent target("Fake", 8, m_factories);  // never started: only its address is used
  std::thread server([&] {
    zmq::multipart_t in;
    if (fake->recv(in, 0)) {
      zmq::multipart_t out;
      // The first frame is the sender's routing identity, which the ROUTER needs to send the reply
      // back. Only one content frame follows, where a code and a description are expected.
      out.add(in.pop());
      out.addstr("x");
      fake->send(out, 0);
    }
  });
  const Error e = request(target, 0);
  server.join();
  fake->close();
  EXPECT_EQ(Error::QD_E_UNKNOWN, e.code());
  EXPECT_EQ("Too few frames returned by Fake8", e.description());
}

// start must return the init failure and must still close the sockets.
TEST_F(ComponentTest, SetUpFailureReachesStartInsteadOfHanging) {
  dptest::LogCapture log;
  EchoComponent broken("Echo", 9, m_factories, true);
  const Error e = broken.start();
  EXPECT_EQ(Error::QD_E_RESOURCE, e.code());
  EXPECT_NE(std::string::npos, e.description().find("no sockets today"));
  EXPECT_TRUE(broken.closed);
}

// A stop before start is remembered, so start later refuses with QD_E_SHUTDOWN. A second stop does
// nothing further.
TEST_F(ComponentTest, StopBeforeStartSticksAndStopIsIdempotent) {
  EchoComponent c("Echo", 10, m_factories);
  c.stop();
  c.stop();
  EXPECT_EQ(Error::QD_E_SHUTDOWN, c.start().code());
  EchoComponent running("Echo", 11, m_factories);
  ASSERT_EQ(Error::NoError, running.start());
  const auto begin = std::chrono::steady_clock::now();
  running.stop();
  running.stop();
  EXPECT_TRUE(running.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900))
      << "stop wakes the poll instead of waiting it out";
}

TEST_F(ComponentTest, SameNameRestartsRightAfterTheLastOneStopped) {
  // The previous socket keeps the in-process address until ZeroMQ reaps it.
  for (int i = 0; i < 50; ++i) {
    // Each pass stops its component when it goes out of scope, and the next pass binds the same
    // name at once.
    EchoComponent c("Again", 1, m_factories);
    ASSERT_EQ(Error::NoError, c.start()) << i;
  }
}

TEST_F(ComponentTest, RequestOperationsBuildTheirFrames) {
  // A recording component: the handler keeps the frames it was given.
  struct Recorder : EchoComponent {
    using EchoComponent::EchoComponent;
    Error handle_control_message(zmq::multipart_t& message, zmq::multipart_t&) override {
      std::lock_guard<std::mutex> l(lock);
      frames.clear();
      for (const zmq::message_t& f : message)
        frames.emplace_back(static_cast<const char*>(f.data()), f.size());
      return Error::NoError;
    }
    std::vector<std::string> taken() {
      std::lock_guard<std::mutex> l(lock);
      return frames;
    }
    std::mutex lock;
    std::vector<std::string> frames;
  } c("Rec", 12, m_factories);
  ASSERT_EQ(Error::NoError, c.start());
  // Encodes an int32 in host byte order, as the request frames carry it.
  auto le = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };

  // Each operation's frames start with its type: connect 0 adds the address and 16 zero bytes,
  // subscribe 2 adds -1 and an empty frame, unsubscribe 3 the given number, set_pending_snap 6 two
  // strings and a number, unset 7 and disconnect 1 one string.
  EXPECT_EQ(Error::NoError, c.connect(m_sender, "tcp://h:1"));
  EXPECT_EQ((std::vector<std::string>{le(0), "tcp://h:1", std::string(16, '\0')}), c.taken());
  EXPECT_EQ(Error::NoError, c.subscribe(m_sender, "T"));
  EXPECT_EQ((std::vector<std::string>{le(2), "T", le(-1), ""}), c.taken());
  EXPECT_EQ(Error::NoError, c.unsubscribe(m_sender, "T", 7));
  EXPECT_EQ((std::vector<std::string>{le(3), "T", le(7)}), c.taken());
  EXPECT_EQ(Error::NoError, c.set_pending_snap(m_sender, "O", "R", 5));
  EXPECT_EQ((std::vector<std::string>{le(6), "O", "R", le(5)}), c.taken());
  EXPECT_EQ(Error::NoError, c.unset_pending_snap(m_sender, "O"));
  EXPECT_EQ((std::vector<std::string>{le(7), "O"}), c.taken());
  EXPECT_EQ(Error::NoError, c.disconnect(m_sender, "tcp://h:1"));
  EXPECT_EQ((std::vector<std::string>{le(1), "tcp://h:1"}), c.taken());
}

// A wrapper with no shared key fails while encrypting, so the error comes back at once and the
// handler never sees a request.
TEST_F(ComponentTest, EncryptedRequestWithoutAKeySendsNothing) {
  EchoComponent c("Echo", 13, m_factories);
  ASSERT_EQ(Error::NoError, c.start());
  struct Json {
    std::string json_string() const { return "{}"; }
  } json;
  pxn::EncryptionWrapper no_key;
  const Error e = c.encrypted_request(m_sender, boost::uuids::uuid{}, json, no_key);
  EXPECT_EQ(Error::QD_E_PROTOCOL, e.code());
  EXPECT_EQ("Error 1 encrypting request: EMPTY SHARED KEY", e.description());
  EXPECT_EQ(0, c.handled.load());
}

}  // namespace
