// The control channel component against a ROUTER played by the test: request
// checks, the exact frames that leave, decoded server messages, connection
// reports when the ROUTER goes away and comes back, and teardown.
#include "message_limit.h"
#include "private/ControlChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "EncryptionWrapper.h"
#include "ZmqSocketAdapter.h"
#include "private/JsonMessages.h"
#include "control_fixture.h"
#include "run_loop.h"

using namespace Quorvel::Datafeed;
using namespace controltest;
namespace SM = Quorvel::Datafeed::ServerMessages;

namespace {

SocketFactorySet make_factories() {
  SocketFactorySet f;
  f.socket = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
  f.poll = std::make_shared<pxn::ZmqPollFactory>();
  f.monitor = std::make_shared<pxn::ZmqMonitorFactory>();
  return f;
}

// What the channel reported, with waits that end on the awaited report.
struct Reports {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<bool> connection;
  std::vector<SM::ServerMessage::ptr> messages;

  ControlChannel::ConnectionCallback on_connection() {
    return [this](bool up) {
      std::lock_guard<std::mutex> g(lock);
      connection.push_back(up);
      cv.notify_all();
    };
  }
  ControlChannel::MessageCallback on_message() {
    return [this](const SM::ServerMessage::ptr& m) {
      std::lock_guard<std::mutex> g(lock);
      messages.push_back(m);
      cv.notify_all();
    };
  }
  // Waits until the last connection report equals `up`.
  bool wait_connection(bool up, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms),
                       [&] { return !connection.empty() && connection.back() == up; });
  }
  bool wait_messages(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return messages.size() >= n; });
  }
};

const std::string kIdentity = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_factories = make_factories();
    m_channel.reset(
        new ControlChannel(m_reports.on_connection(), m_reports.on_message(), 0, m_factories));
    ASSERT_EQ(m_channel->start(), Error::NoError);
    m_sender = m_factories.socket->create_shared(ZMQ_DEALER);
    int linger = 0;
    m_sender->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    m_router = m_factories.socket->create_shared(ZMQ_ROUTER);
    m_router->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
    m_router->bind("tcp://127.0.0.1:*");
    char endpoint[256];
    size_t len = sizeof endpoint;
    m_router->getsockopt(ZMQ_LAST_ENDPOINT, endpoint, &len);
    m_endpoint = endpoint;
  }
  void TearDown() override {
    m_channel.reset();
    m_sender->close();
    m_router->close();
  }

  Error request(uint32_t type, const std::vector<std::string>& args) {
    zmq::multipart_t m = frames(args);
    return m_channel->issue_request(m_sender, static_cast<ZmqComponent::RequestType>(type), m);
  }
  Error connect() { return request(ZmqComponent::CONNECT, {m_endpoint, kIdentity}); }

  // One message at the ROUTER, or empty after `ms`.
  zmq::multipart_t server_receive(int ms = 5000) {
    zmq::multipart_t m;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (m_router->recv(m, ZMQ_DONTWAIT)) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return m;
  }

  Reports m_reports;
  SocketFactorySet m_factories;
  std::unique_ptr<ControlChannel> m_channel;
  pxn::ISocket::ptr m_sender;
  pxn::ISocket::ptr m_router;
  std::string m_endpoint;
};

TEST_F(ControlChannelTest, RefusedRequestsTable) {
  LogCapture capture;
  const struct {
    const char* name;
    uint32_t type;
    std::vector<std::string> args;
    Error expected;
  } cases[] = {
      {"connect without identity",
       0,
       {"tcp://127.0.0.1:1"},
       Error(Error::QD_E_INVAL, "Wrong number of args to 0: 2")},
      {"disconnect without address",
       1,
       {},
       Error(Error::QD_E_INVAL, "Wrong number of args to 1: 1")},
      {"encrypted request with one frame",
       4,
       {"id"},
       Error(Error::QD_E_INVAL, "Wrong number of args to 4: 2")},
      {"subscribe is not served", 2, {"x"}, Error(Error::QD_E_UNKNOWN, "Unknown request type: 2")},
      {"snapshot complete is not served",
       5,
       {"x"},
       Error(Error::QD_E_UNKNOWN, "Unknown request type: 5")},
      {"value outside the enumeration",
       42,
       {},
       Error(Error::QD_E_UNKNOWN, "Unknown request type: 42")},
      {"encrypted request before connect",
       4,
       {"0123456789abcdef", "0123456789abcdef", "cipher"},
       Error(Error::QD_E_NO_CONN,
             "Cannot send encrypted request: Control socket has no available peers")},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.type, c.args), c.expected) << c.name;
  EXPECT_TRUE(LogCapture::contains("Unknown request type '2' sent to ControlChannel"));
  EXPECT_TRUE(m_reports.connection.empty()) << "refused requests touch nothing";
}

TEST_F(ControlChannelTest, RequestsLeaveUnchangedUnderTheConnectionIdentity) {
  ASSERT_EQ(connect(), Error::NoError);
  ASSERT_TRUE(m_reports.wait_connection(true));
  const std::string id = uuid_bytes(), iv(16, '\x07'), cipher = bytes({0, 1, 0xff, 0});
  ASSERT_EQ(request(ZmqComponent::ENCRYPTED_REQUEST, {id, iv, cipher}), Error::NoError);
  zmq::multipart_t got = server_receive();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].to_string(), kIdentity);
  EXPECT_EQ(got[1].to_string(), id);
  EXPECT_EQ(got[2].to_string(), iv);
  EXPECT_EQ(got[3].to_string(), cipher);

  // No size checks: two frames after the type go out as two frames.
  ASSERT_EQ(request(ZmqComponent::ENCRYPTED_REQUEST, {"a", "b"}), Error::NoError);
  got = server_receive();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].to_string(), "a");
  EXPECT_EQ(got[2].to_string(), "b");
}

TEST_F(ControlChannelTest, ServerMessagesAreDecodedAndBadOnesDropped) {
  ASSERT_EQ(connect(), Error::NoError);
  ASSERT_EQ(request(ZmqComponent::ENCRYPTED_REQUEST, {"r", "i", "c"}), Error::NoError);
  ASSERT_EQ(server_receive().size(), 4u);  // the ROUTER now knows the peer
  auto send = [&](const std::vector<std::string>& parts) {
    std::vector<std::string> all{kIdentity};
    all.insert(all.end(), parts.begin(), parts.end());
    zmq::multipart_t m = frames(all);
    ASSERT_TRUE(m_router->send(m, 0));
  };
  send({bytes({0x10, 0, 0})});              // malformed header: dropped
  send({header(1, 12, 5), uuid_bytes()});   // unknown type: dropped
  send({header(1, 15, 77), uuid_bytes()});  // heartbeat: the sentinel
  ASSERT_TRUE(m_reports.wait_messages(1));
  std::lock_guard<std::mutex> g(m_reports.lock);
  ASSERT_EQ(m_reports.messages.size(), 1u);
  auto hb = std::dynamic_pointer_cast<SM::Heartbeat>(m_reports.messages[0]);
  ASSERT_TRUE(hb);
  EXPECT_EQ(boost::uuids::to_string(hb->get_request_id()), kUuidText);
  EXPECT_EQ(hb->get_timestamp(), 77);
}

TEST_F(ControlChannelTest, DisconnectReportsAtOnceAndStopsSending) {
  ASSERT_EQ(connect(), Error::NoError);
  ASSERT_TRUE(m_reports.wait_connection(true));
  ASSERT_EQ(request(ZmqComponent::DISCONNECT, {m_endpoint}), Error::NoError);
  {
    std::lock_guard<std::mutex> g(m_reports.lock);
    ASSERT_FALSE(m_reports.connection.empty());
    EXPECT_FALSE(m_reports.connection.back()) << "reported by the request itself";
  }
  EXPECT_EQ(request(ZmqComponent::ENCRYPTED_REQUEST, {"r", "i", "c"}).code(), Error::QD_E_NO_CONN);
  EXPECT_EQ(request(ZmqComponent::DISCONNECT, {"tcp://127.0.0.1:1"}),
            Error(Error::QD_E_NO_CONN, "Cannot disconnect from tcp://127.0.0.1:1"));
  LogCapture capture;
  EXPECT_EQ(request(ZmqComponent::CONNECT, {"nonsense://x", kIdentity}),
            Error(Error::QD_E_NO_CONN, "Can not connect to nonsense://x"));
  // The identity (the connection id, sent in clear to the server) is shown
  // as it is in the failed request's log line.
  EXPECT_TRUE(
      LogCapture::wait_for("request contents:\n[004] 00000000\n[012] nonsense://x\n[016] "
                           "0102030405060708090a0b0c0d0e0f10"))
      << LogCapture::joined();
}

TEST_F(ControlChannelTest, DroppedRouterIsReportedAndReconnectedByZeroMQ) {
  ASSERT_EQ(connect(), Error::NoError);
  ASSERT_TRUE(m_reports.wait_connection(true));
  m_router->close();
  ASSERT_TRUE(m_reports.wait_connection(false)) << "the monitor sees the server go";
  // Bind the same endpoint again: ZeroMQ reconnects on its own.
  m_router = m_factories.socket->create_shared(ZMQ_ROUTER);
  int linger = 0;
  m_router->setsockopt(ZMQ_LINGER, &linger, sizeof linger);
  for (const auto by = qrvqd_test::deadline(); qrvqd_test::before(by);) {
    try {
      m_router->bind(m_endpoint);
      break;
    } catch (const zmq::error_t&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(m_reports.wait_connection(true));
  ASSERT_EQ(request(ZmqComponent::ENCRYPTED_REQUEST, {"r", "i", "c"}), Error::NoError);
  zmq::multipart_t got = server_receive();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].to_string(), kIdentity) << "the identity survives the reconnect";
}

// A server message over the size limit is refused the same way whether one
// frame is over it (ZeroMQ refuses that one before reading it) or only all
// frames together are: the connection is closed with the same warning and a
// lost-connection report, and stays closed until the consumer rebuilds it
// (whose disconnect succeeds); nothing of the message is decoded, and the
// next message on the rebuilt connection arrives. (Short limit; the default
// is far larger.)
TEST_F(ControlChannelTest, AMessageOverTheLimitAllFramesTogetherIsRefusedAsAnOversizedFrame) {
  qrvqd_test::ShortMessageLimit limit;
  // A server that lets a returning connection take its identity over, so the
  // test does not hang on the ROUTER's own handling of the old one.
  const int handover = 1;
  m_router->setsockopt(ZMQ_ROUTER_HANDOVER, &handover, sizeof handover);
  for (const qrvqd_test::OversizedShape& c : qrvqd_test::kOversizedShapes) {
    LogCapture capture;
    // The limit is read when the channel starts.
    m_channel.reset();
    m_reports.connection.clear();
    m_reports.messages.clear();
    m_channel.reset(
        new ControlChannel(m_reports.on_connection(), m_reports.on_message(), 0, m_factories));
    ASSERT_EQ(m_channel->start(), Error::NoError) << c.name;
    ASSERT_EQ(connect(), Error::NoError) << c.name;
    ASSERT_TRUE(m_reports.wait_connection(true)) << c.name;
    ASSERT_EQ(request(ZmqComponent::ENCRYPTED_REQUEST, {"r", "i", "c"}), Error::NoError);
    ASSERT_EQ(server_receive().size(), 4u) << c.name;  // the ROUTER now knows the peer

    // A heartbeat with the bulk behind it: decodable, if it were read.
    std::vector<std::string> parts{kIdentity, header(1, 15, 66), uuid_bytes()};
    c.add_bulk(parts);
    zmq::multipart_t big = frames(parts);
    ASSERT_TRUE(m_router->send(big, 0)) << c.name;

    EXPECT_TRUE(LogCapture::wait_for(
        "Control connection closed by the server or the transport (a message over 65536 bytes "
        "is refused that way)",
        30))
        << c.name << "\n"
        << LogCapture::joined();
    ASSERT_TRUE(m_reports.wait_connection(false, 30000)) << c.name;
    // Where ZeroMQ refused the frame, its I/O thread drops the connection's
    // pipe a moment after the closed report, and a request sent in between
    // is taken (and lost with the pipe); once it is gone, requests find no
    // peer, for the connection is not made again.
    Error::ErrorCode after_close = Error::QD_NO_ERROR;
    for (const auto by = qrvqd_test::deadline();
         after_close != Error::QD_E_NO_CONN && qrvqd_test::before(by);) {
      after_close = request(ZmqComponent::ENCRYPTED_REQUEST, {"r", "i", "c"}).code();
      if (after_close != Error::QD_E_NO_CONN)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(after_close, Error::QD_E_NO_CONN) << c.name << ": the connection stays closed";

    // The consumer's recovery: disconnect (nothing left to close) and connect.
    EXPECT_EQ(request(ZmqComponent::DISCONNECT, {m_endpoint}), Error::NoError) << c.name;
    ASSERT_EQ(connect(), Error::NoError) << c.name;
    ASSERT_TRUE(m_reports.wait_connection(true, 30000)) << c.name;
    bool known = false;
    for (const auto by = qrvqd_test::deadline(); !known && qrvqd_test::before(by);) {
      if (request(ZmqComponent::ENCRYPTED_REQUEST, {"r", "i", "c"}) == Error::NoError)
        known = server_receive(100).size() == 4u;
    }
    ASSERT_TRUE(known) << c.name;
    zmq::multipart_t beat = frames({kIdentity, header(1, 15, 77), uuid_bytes()});
    ASSERT_TRUE(m_router->send(beat, 0));
    ASSERT_TRUE(m_reports.wait_messages(1, 30000)) << c.name;
    std::lock_guard<std::mutex> g(m_reports.lock);
    ASSERT_EQ(m_reports.messages.size(), 1u) << c.name;
    auto hb = std::dynamic_pointer_cast<SM::Heartbeat>(m_reports.messages[0]);
    ASSERT_TRUE(hb) << c.name;
    EXPECT_EQ(hb->get_timestamp(), 77) << c.name << ": the oversized one was never decoded";
  }
}

TEST(ControlChannelLifetime, TeardownNeverHangs) {
  SocketFactorySet f = make_factories();
  const auto start = std::chrono::steady_clock::now();
  { ControlChannel never_started(nullptr, nullptr, 0, f); }
  for (int i = 0; i < 3; ++i) {
    ControlChannel started([](bool) {}, nullptr, 0, f);
    ASSERT_EQ(started.start(), Error::NoError);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(ControlChannelLifetime, ANewChannelOfTheSameIdStartsRightAfterTheOldOneIsGone) {
  // A consumer torn down and built again uses the same component names, so the
  // same in-process control address: it must be free once the destructor returns.
  SocketFactorySet f = make_factories();
  for (int i = 0; i < 100; ++i) {
    ControlChannel channel([](bool) {}, nullptr, 0, f);
    ASSERT_EQ(channel.start(), Error::NoError) << "round " << i;
  }
}

}  // namespace

TEST_F(ControlChannelTest, TraceLinesCarryNeitherRequestTextNorOneTimeTopics) {
  LogCapture capture;
  TraceOn trace;
  ASSERT_EQ(connect(), Error::NoError);

  // The request text before encryption stays out of the trace of the send.
  pxn::EncryptionWrapper cryptor(pxn::EncryptionWrapper::key_type(32, 0x42));
  const std::string file_marker = "secret-file-name-7f3a";
  ASSERT_EQ(m_channel->encrypted_request(m_sender, boost::uuids::uuid{},
                                         JsonMessages::ConfigurationRequest(file_marker), cryptor),
            Error::NoError);
  ASSERT_EQ(server_receive().size(), 4u);

  // A subscribe response that misses its topic frame is dropped with a trace
  // line; the one-time topic it carries in clear must not be in it.
  const std::string ott = "ott-secret-91c2d4";
  auto send = [&](const std::vector<std::string>& parts) {
    std::vector<std::string> all{kIdentity};
    all.insert(all.end(), parts.begin(), parts.end());
    zmq::multipart_t m = frames(all);
    ASSERT_TRUE(m_router->send(m, 0));
  };
  send({header(1, 5, 1), ott, "OK", ""});
  send({header(1, 15, 2), uuid_bytes()});  // the sentinel
  ASSERT_TRUE(m_reports.wait_messages(1));

  EXPECT_TRUE(LogCapture::contains("Bad message from server: ")) << LogCapture::joined();
  EXPECT_TRUE(LogCapture::contains("Sending message to server: ")) << LogCapture::joined();
  for (const std::string& line : LogCapture::lines()) {
    EXPECT_EQ(line.find(file_marker), std::string::npos) << line;
    EXPECT_EQ(line.find(ott), std::string::npos) << line;
  }
}
