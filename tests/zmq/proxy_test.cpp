// The compressing proxy core and the proxy publisher against a fake
// compression router: a ROUTER in the test that inflates and checks batches
// and sends batches back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <vorn/utils/compression.h>

#include "CompressingProxyCore.h"
#include "ZmqSocketAdapter.h"
#include "private/CompressingProxyPublisher.h"
#include "zmq_test_support.h"

namespace {

using pxn::CompressingProxyCore;
using pxn::ISocket;
using Quorvel::Datafeed::CompressingProxyPublisher;
using Quorvel::Datafeed::Error;
using Quorvel::Datafeed::SocketFactorySet;
using zmqtest::make_message;

typedef std::vector<std::vector<std::string>> Batch;

Batch decode(const zmq::message_t& frame) {
  vorn::DynBuffer inflated(512);
  EXPECT_EQ(0, CompressingProxyCore::decompress(frame, inflated));
  std::vector<zmq::multipart_t> messages;
  EXPECT_TRUE(CompressingProxyCore::unpack(inflated, messages));
  Batch out;
  for (const auto& m : messages) {
    out.emplace_back();
    for (size_t i = 0; i < m.size(); ++i) out.back().push_back(pxn::peekstr(m, i));
  }
  return out;
}

zmq::message_t encode(const Batch& batch) {
  std::vector<zmq::multipart_t> messages;
  for (const auto& frames : batch) {
    zmq::multipart_t m;
    for (const auto& f : frames) m.addstr(f);
    messages.push_back(std::move(m));
  }
  vorn::DynBuffer packed(512), compressed(512);
  CompressingProxyCore::pack(messages, packed);
  EXPECT_EQ(0, CompressingProxyCore::compress(packed, compressed));
  return zmq::message_t(compressed.data(), compressed.size());
}

// How long a test waits for a piece of work (a connection, a batch, a
// message the core must take): on a loaded machine, beside other suites,
// it may take seconds; each wait ends as soon as the work is done.
const int kWorkDeadlineMs = 20000;
const std::chrono::milliseconds kWorkDeadline(kWorkDeadlineMs);

std::string unique_inproc(const std::string& stem) {
  static std::atomic<int> n{0};
  return "inproc://" + stem + std::to_string(n++);
}

// The core attached to a poller that the test thread polls, a PAIR standing
// in for the interface, and the fake router.
struct CoreFixture : ::testing::Test {
  pxn::ISocketFactory::ptr factory = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
  pxn::IPollFactory::ptr poll_factory = std::make_shared<pxn::ZmqPollFactory>();
  pxn::Poller::ptr poller = std::make_shared<pxn::Poller>(poll_factory, 1000);
  std::string interface_address = unique_inproc("core-iface");
  std::shared_ptr<CompressingProxyCore> core =
      std::make_shared<CompressingProxyCore>(interface_address, factory);
  ISocket::ptr iface = factory->create_shared(ZMQ_PAIR);
  ISocket::ptr router = factory->create_shared(ZMQ_ROUTER);

  CoreFixture() {
    core->attach_to_poller(poller);
    iface->connect(interface_address);
    router->bind("tcp://127.0.0.1:0");
    core->connect(zmqtest::last_endpoint(*router), "core-1");
    router->setsockopt(ZMQ_RCVTIMEO, &kWorkDeadlineMs, sizeof(kWorkDeadlineMs));
    iface->setsockopt(ZMQ_RCVTIMEO, &kWorkDeadlineMs, sizeof(kWorkDeadlineMs));
  }
  ~CoreFixture() override {
    core->close();
    iface->close();
    router->close();
  }

  void send_to_core(zmq::multipart_t m) {
    ASSERT_TRUE(iface->send(m, 0));
    core_takes();
  }
  // Polls until the core took what was put before it. Here only one of its
  // sockets has anything to read at a time, so the first poll that found a
  // readable socket is the one in which the core handled it; the tests rely
  // on that for the order of a message and a command.
  void core_takes() {
    ASSERT_TRUE(zmqtest::wait_until([&] { return poller->poll(100) > 0; }, kWorkDeadline))
        << "the core never took its input";
  }
  // The next batch the router received: checks the sender, returns content.
  Batch router_batch() {
    zmq::multipart_t in;
    if (!router->recv(in, 0)) {
      ADD_FAILURE() << "no batch reached the router";
      return {};
    }
    EXPECT_EQ(2u, in.size());
    EXPECT_EQ("core-1", pxn::peekstr(in, 0));
    return decode(in[1]);
  }
  void release() {
    zmq::multipart_t command;
    command.addtyp<uint32_t>(CompressingProxyCore::RELEASE_BUCKET_MESSAGES);
    ASSERT_TRUE(core->control_queue()->enqueue(command));
    core_takes();
  }
  // Sends `batch` from the router to the core and lets the core handle it.
  void router_sends(zmq::message_t batch) {
    zmq::multipart_t reply;
    reply.addstr("core-1");
    reply.add(std::move(batch));
    ASSERT_TRUE(router->send(reply, 0));
    core_takes();
  }
  // The frames of the next message the interface receives.
  std::vector<std::string> iface_next() {
    zmq::multipart_t m;
    if (!iface->recv(m, 0)) return {"<nothing>"};
    std::vector<std::string> out;
    for (size_t i = 0; i < m.size(); ++i) out.push_back(pxn::peekstr(m, i));
    return out;
  }
};

// Every check that a batch did not leave early relies on order: the router
// gets the batches in the order they were sent, so the first one it receives
// shows whether an earlier, premature one went out.
TEST_F(CoreFixture, BucketLeavesAsOneBatchOnceTheByteLimitIsReached) {
  const std::string body(200, 'p');
  send_to_core(make_message({body}));
  send_to_core(make_message({body}));
  send_to_core(make_message({body}));
  EXPECT_EQ((Batch{{body}, {body}, {body}}), router_batch());
  // The total went back to 0: the next 400 bytes stay until a release.
  send_to_core(make_message({body}));
  send_to_core(make_message({body}));
  release();
  EXPECT_EQ((Batch{{body}, {body}}), router_batch());
}

TEST_F(CoreFixture, ExactByteLimitReleasesAndEmptyMessagesWaitForContent) {
  core->set_byte_limit(1);
  send_to_core(make_message({"", ""}));
  send_to_core(make_message({"x"}));
  EXPECT_EQ((Batch{{"", ""}, {"x"}}), router_batch());
}

TEST_F(CoreFixture, ReleaseCommandSendsEvenAnEmptyBucketAndOtherValuesDoNothing) {
  send_to_core(make_message({"m"}));
  zmq::multipart_t other;
  other.addtyp<uint32_t>(1);
  ASSERT_TRUE(core->control_queue()->enqueue(other));
  core_takes();
  send_to_core(make_message({"n"}));
  zmq::multipart_t shortframe = make_message({"\x00"});
  ASSERT_TRUE(core->control_queue()->enqueue(shortframe));
  core_takes();
  send_to_core(make_message({"o"}));
  release();
  EXPECT_EQ((Batch{{"m"}, {"n"}, {"o"}}), router_batch());
  release();
  EXPECT_EQ(Batch{}, router_batch());
}

TEST_F(CoreFixture, BatchFromTheRouterReachesTheInterfaceInOrder) {
  send_to_core(make_message({std::string(600, 'h')}));  // lets the router learn our identity
  router_batch();
  zmq::multipart_t reply;
  reply.addstr("core-1");
  reply.add(encode({{"a", "1"}, {}, {"c", "", "3"}}));
  reply.addstr("ignored second frame");
  ASSERT_TRUE(router->send(reply, 0));
  core_takes();
  std::vector<std::vector<std::string>> got;
  zmq::multipart_t m;
  while (iface->recv(m, ZMQ_DONTWAIT)) {
    got.emplace_back();
    for (size_t i = 0; i < m.size(); ++i) got.back().push_back(pxn::peekstr(m, i));
  }
  // A frameless message cannot travel on a socket: it is sent as nothing.
  EXPECT_EQ((Batch{{"a", "1"}, {"c", "", "3"}}), got);
}

TEST_F(CoreFixture, CorruptBatchFromTheRouterIsDroppedWithAnError) {
  zmqtest::LogCapture log;
  send_to_core(make_message({std::string(600, 'h')}));
  router_batch();
  router_sends(zmq::message_t("definitely not gzip", 19));
  router_sends(encode({{"sentinel"}}));
  // The sentinel is the first thing to reach the interface: nothing of the corrupt batch went on.
  EXPECT_EQ(std::vector<std::string>{"sentinel"}, iface_next());
  EXPECT_EQ(1u, log.count_containing("Dropping batch from the compression router"));
}

TEST_F(CoreFixture, BatchThatWouldUnpackIntoMillionsOfMessagesIsDropped) {
  zmqtest::LogCapture log;
  send_to_core(make_message({std::string(600, 'h')}));
  router_batch();
  // A few KiB that inflate to 4 MiB of zero bytes, each one a frameless message.
  const std::string zeros(size_t(4) << 20, '\0');
  vorn::DynBuffer bomb(512);
  ASSERT_EQ(0, vorn::zlib_deflate(zeros.data(), static_cast<unsigned>(zeros.size()), bomb));
  router_sends(zmq::message_t(bomb.data(), bomb.size()));
  // And a batch cut short: what inflated of it is not passed on either.
  const zmq::message_t whole = encode({{"cut", std::string(3000, 'c')}, {"off"}});
  router_sends(zmq::message_t(whole.data(), whole.size() / 2));
  router_sends(encode({{"sentinel"}}));
  EXPECT_EQ(std::vector<std::string>{"sentinel"}, iface_next());
  EXPECT_EQ(1u, log.count_containing("malformed batch of 4194304 bytes"));
  EXPECT_EQ(2u, log.count_containing("Dropping batch from the compression router"));
}

TEST(CompressingProxyCore, CoresComeAndGoWithoutHanging) {
  auto factory = std::make_shared<pxn::ZmqSocketAdapterFactory>();
  std::atomic<bool> done{false};
  std::thread t([&] {
    for (int round = 0; round < 2; ++round) {
      auto a = std::make_shared<CompressingProxyCore>(unique_inproc("a"), factory);
      auto b = std::make_shared<CompressingProxyCore>(unique_inproc("b"), factory);
      a.reset();
      b.reset();
    }
    done = true;
  });
  // The last core to go stops the shared service thread; a missed stop hangs here.
  EXPECT_TRUE(zmqtest::wait_until([&] { return done.load(); }, std::chrono::seconds(10)));
  if (!done)
    t.detach();  // leave the hung thread behind rather than hang the suite
  else
    t.join();
}

SocketFactorySet zmq_factories() {
  SocketFactorySet set;
  set.socket = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
  set.poll = std::make_shared<pxn::ZmqPollFactory>();
  set.monitor = std::make_shared<pxn::ZmqMonitorFactory>();
  return set;
}

struct PublisherFixture : ::testing::Test {
  SocketFactorySet factories = zmq_factories();
  std::shared_ptr<CompressingProxyPublisher> publisher = CompressingProxyPublisher::create(
      unique_inproc("pub"), unique_inproc("pub-iface"), factories);
  ISocket::ptr router = factories.socket->create_shared(ZMQ_ROUTER);
  std::string router_endpoint;

  PublisherFixture() {
    router->bind("tcp://127.0.0.1:0");
    router_endpoint = zmqtest::last_endpoint(*router);
    router->setsockopt(ZMQ_RCVTIMEO, &kWorkDeadlineMs, sizeof(kWorkDeadlineMs));
    publisher->start();
  }
  ~PublisherFixture() override {
    publisher->stop();
    router->close();
  }

  zmq::multipart_t router_recv() {
    zmq::multipart_t in;
    EXPECT_TRUE(router->recv(in, 0)) << "nothing reached the router";
    return in;
  }
};

TEST_F(PublisherFixture, SubscribersTrafficTravelsUpstreamAndBatchesComeDown) {
  ASSERT_EQ(Error::NoError, publisher->connect(router_endpoint, "pub-1"));

  // An XSUB does no filtering of its own, so it shows what the XPUB sends.
  ISocket::ptr sub = factories.socket->create_shared(ZMQ_XSUB);
  sub->setsockopt(ZMQ_RCVTIMEO, &kWorkDeadlineMs, sizeof(kWorkDeadlineMs));
  sub->connect(publisher->get_publisher_address());
  zmq::multipart_t subscribe;
  subscribe.addstr(std::string(1, pxn::SUBSCRIBE) + "A");
  ASSERT_TRUE(sub->send(subscribe, 0));

  zmq::multipart_t up = router_recv();
  ASSERT_EQ(2u, up.size());
  EXPECT_EQ("pub-1", pxn::peekstr(up, 0));
  EXPECT_EQ((Batch{{std::string("\x01") + "A"}}), decode(up[1]));

  // Manual XPUB: the subscriber now receives every topic, not only "A".
  zmq::multipart_t down;
  down.addstr("pub-1");
  down.add(encode({{"B.topic", "payload"}, {"A.topic", "more"}}));
  ASSERT_TRUE(router->send(down, 0));
  zmq::multipart_t got;
  ASSERT_TRUE(sub->recv(got, 0));
  EXPECT_EQ("B.topic", pxn::peekstr(got, 0));
  EXPECT_EQ("payload", pxn::peekstr(got, 1));
  ASSERT_TRUE(sub->recv(got, 0));
  EXPECT_EQ("A.topic", pxn::peekstr(got, 0));

  // An unsubscription goes upstream too, each message as a batch of its own.
  zmq::multipart_t unsubscribe;
  unsubscribe.addstr(std::string(1, pxn::UNSUBSCRIBE) + "A");
  ASSERT_TRUE(sub->send(unsubscribe, 0));
  zmq::multipart_t unsub = router_recv();
  EXPECT_EQ((Batch{{std::string("\x00", 1) + "A"}}), decode(unsub[1]));
  sub->close();
}

TEST_F(PublisherFixture, ConnectAndDisconnectReportSocketErrors) {
  zmqtest::LogCapture log;
  const Error bad = publisher->connect("bogus://nowhere");
  EXPECT_EQ(Error::QD_E_PROTOCOL, bad.code());
  EXPECT_EQ(0u, bad.description().find("Can not connect to bogus://nowhere: "))
      << bad.description();

  ASSERT_EQ(Error::NoError, publisher->connect(router_endpoint));
  // Logged before each connect attempt, the failed one included.
  EXPECT_EQ(2u, log.count_containing("Connected with no identity set"));
  EXPECT_EQ(1u, log.count_containing("Core connect to " + router_endpoint));

  const Error unknown = publisher->disconnect("tcp://127.0.0.1:1");
  EXPECT_EQ(Error::QD_E_PROTOCOL, unknown.code());
  EXPECT_EQ(0u, unknown.description().find("Can not disconnect from tcp://127.0.0.1:1: "));
  EXPECT_EQ(Error::NoError, publisher->disconnect(router_endpoint));
}

TEST_F(PublisherFixture, SubscriberBeforeTheRouterConnectionDoesNotStallTheReactor) {
  // A subscription made while the core socket has no router yet must not
  // block the reactor's thread: connect and stop still answer.
  ISocket::ptr sub = factories.socket->create_shared(ZMQ_XSUB);
  sub->connect(publisher->get_publisher_address());
  zmq::multipart_t subscribe;
  subscribe.addstr(std::string(1, pxn::SUBSCRIBE) + "early");
  ASSERT_TRUE(sub->send(subscribe, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Error::NoError, publisher->connect(router_endpoint, "pub-early"));
  zmq::multipart_t subscribe_later;
  subscribe_later.addstr(std::string(1, pxn::SUBSCRIBE) + "later");
  ASSERT_TRUE(sub->send(subscribe_later, 0));
  zmq::multipart_t up = router_recv();
  ASSERT_EQ(2u, up.size());
  EXPECT_EQ((Batch{{std::string("\x01") + "later"}}), decode(up[1]));
  sub->close();
}

TEST_F(PublisherFixture, LargeBatchFromTheRouterReachesTheSubscriberWhole) {
  ASSERT_EQ(Error::NoError, publisher->connect(router_endpoint, "pub-big"));
  ISocket::ptr sub = factories.socket->create_shared(ZMQ_XSUB);
  const int unlimited = 0;
  sub->setsockopt(ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
  sub->setsockopt(ZMQ_RCVTIMEO, &kWorkDeadlineMs, sizeof(kWorkDeadlineMs));
  sub->connect(publisher->get_publisher_address());
  zmq::multipart_t subscribe;
  subscribe.addstr(std::string(1, pxn::SUBSCRIBE));
  ASSERT_TRUE(sub->send(subscribe, 0));
  router_recv();  // the router now knows the core's identity

  // Far more messages than the in-process pipes hold by default.
  const int kMessages = 5000;
  Batch batch;
  for (int i = 0; i < kMessages; ++i) batch.push_back({"t", std::to_string(i)});
  zmq::multipart_t down;
  down.addstr("pub-big");
  down.add(encode(batch));
  ASSERT_TRUE(router->send(down, 0));
  zmq::multipart_t got;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(sub->recv(got, 0)) << "message " << i << " never arrived";
    ASSERT_EQ(std::to_string(i), pxn::peekstr(got, 1));
  }
  // The reactor still serves control requests.
  EXPECT_EQ(Error::NoError, publisher->disconnect(router_endpoint));
  sub->close();
}

// Notes when monitoring was switched on, and on which thread.
class ObservedMonitor : public pxn::ZmqMonitor {
 public:
  std::atomic<bool> watching{false};
  std::thread::id watch_thread;
  void watch(ISocket::ptr socket) override {
    watch_thread = std::this_thread::get_id();
    pxn::ZmqMonitor::watch(socket);
    watching = true;
  }
};

TEST_F(PublisherFixture, MonitorAttachedThroughThePublisherSeesTheRouterConnection) {
  auto monitor = std::make_shared<ObservedMonitor>();
  std::atomic<int> ups{0};
  monitor->set_callback([&](bool up) { ups += up ? 1 : 0; });
  std::thread monitor_thread([&] { publisher->attach_to_monitor(*monitor); });
  if (!zmqtest::wait_until([&] { return monitor->watching.load(); }, kWorkDeadline)) {
    monitor->stop();
    monitor_thread.join();
    FAIL() << "monitoring was never switched on";
  }
  // Switched on by the reactor's thread, which owns the core socket.
  EXPECT_NE(monitor_thread.get_id(), monitor->watch_thread);
  EXPECT_NE(std::this_thread::get_id(), monitor->watch_thread);
  EXPECT_EQ(Error::NoError, publisher->connect(router_endpoint));
  EXPECT_TRUE(zmqtest::wait_until([&] { return ups.load() >= 1; }, kWorkDeadline));
  monitor->stop();
  monitor_thread.join();
}

TEST_F(PublisherFixture, MonitorCannotStartBeforeTheReactorMadeTheCoreSocket) {
  zmqtest::LogCapture log;
  auto idle =
      CompressingProxyPublisher::create(unique_inproc("idle"), unique_inproc("idle-if"), factories);
  pxn::ZmqMonitor monitor;
  idle->attach_to_monitor(monitor);  // returns at once instead of blocking
  EXPECT_EQ(1u, log.count_containing("before the core is attached to a poller"));
}

// Runs a processor whose publisher is gone and collects its replies.
struct OrphanProcessor : ::testing::Test {
  pxn::ISocketFactory::ptr factory = std::make_shared<pxn::ZmqSocketAdapterFactory>();
  pxn::IPollFactory::ptr poll_factory = std::make_shared<pxn::ZmqPollFactory>();
  pxn::Poller::ptr poller = std::make_shared<pxn::Poller>(poll_factory, 100);
  std::vector<zmq::multipart_t> replies;
  std::shared_ptr<pxn::PollableLockingQueue> out = std::make_shared<pxn::PollableLockingQueue>(
      "out", [this](zmq::multipart_t& m) { replies.push_back(std::move(m)); }, factory, 200);
  CompressingProxyPublisher::ControlMessageProcessor processor{
      std::weak_ptr<CompressingProxyPublisher>()};

  OrphanProcessor() {
    out->attach_to_poller(poller);
    processor.set_output_queue(out);
  }
  // Frames after the id: type (when given) and text arguments.
  void process(std::vector<std::string> args, bool with_type, uint32_t type) {
    zmq::multipart_t request;
    request.addstr(std::string(16, 'i'));
    if (with_type) request.addtyp<uint32_t>(type);
    for (const auto& a : args) request.addstr(a);
    processor.process(request);
    poller->poll(50);
  }
};

TEST_F(OrphanProcessor, RepliesFollowTheControlProtocol) {
  struct Case {
    bool with_type;
    uint32_t type;
    std::vector<std::string> args;
    int code;  // -1: no reply
    std::string text;
  };
  const Case cases[] = {
      {false, 0, {}, Error::QD_E_PROTOCOL, "Received request with too few parameteres"},
      {true,
       1,
       {"tcp://r:1"},
       Error::QD_E_SHUTDOWN,
       "Cannot disconnect because the compressing proxy publisher is shutting down"},
      {true, 0, {"tcp://r:1"}, Error::QD_E_SHUTDOWN, "Too few arguments to connect"},
      {true,
       0,
       {"tcp://r:1", "id"},
       Error::QD_E_SHUTDOWN,
       "Cannot connect because the compressing proxy publisher is shutting down"},
      {true, 1, {}, Error::QD_E_SHUTDOWN, "Too few arguments to disconnect"},
      {true, 7, {"tcp://r:1"}, -1, ""},
  };
  for (const Case& c : cases) {
    replies.clear();
    process(c.args, c.with_type, c.type);
    if (c.code < 0) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(1u, replies.size()) << c.text;
    ASSERT_EQ(3u, replies[0].size());
    EXPECT_EQ(std::string(16, 'i'), pxn::peekstr(replies[0], 0));
    EXPECT_EQ(static_cast<uint32_t>(c.code), pxn::peektyp<uint32_t>(replies[0], 1));
    EXPECT_EQ(c.text, pxn::peekstr(replies[0], 2));
  }
}

}  // namespace
