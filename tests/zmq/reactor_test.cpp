// Pollable queue, reactor and responder, wired end to end on real sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "PollableLockingQueue.h"
#include "Responder.h"
#include "ZmqReactor.h"
#include "ZmqSocketAdapter.h"
#include "zmq_test_support.h"

namespace {

using pxn::ISocket;
using zmqtest::make_message;

// Gives each test its own socket and poll factory.
struct QueueFixture : ::testing::Test {
  pxn::ISocketFactory::ptr factory = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
  pxn::IPollFactory::ptr poll_factory = std::make_shared<pxn::ZmqPollFactory>();
};

TEST_F(QueueFixture, MessagesFromSeveralThreadsReachTheHandlerOnThePollingThread) {
  std::vector<std::string> got;
  std::set<std::thread::id> handler_threads;
  // The handler runs on whichever thread calls poll; here, only the test thread polls.
  pxn::PollableLockingQueue queue(
      "q",
      [&](zmq::multipart_t& m) {
        got.push_back(pxn::peekstr(m, 0) + "/" + pxn::peekstr(m, 1));
        handler_threads.insert(std::this_thread::get_id());
      },
      factory);
  auto poller = std::make_shared<pxn::Poller>(poll_factory, 1000);
  queue.attach_to_poller(poller);

  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      zmq::multipart_t m = make_message({std::to_string(i), "x"});
      EXPECT_TRUE(queue.enqueue(m));
      // A successful enqueue leaves the caller's message empty.
      EXPECT_TRUE(m.empty());
    });
  }
  // Joining first means every enqueue returned before polling. The loop then polls until three
  // messages arrived or a poll finds nothing within 1000 ms.
  for (auto& w : writers) w.join();
  while (got.size() < 3 && poller->poll(1000) > 0) {
  }
  // The writers race, so arrival order is unspecified; sorting makes the comparison order-free.
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"0/x", "1/x", "2/x"}), got);
  // A set holding only this thread's id shows no handler call ran on a writer thread.
  EXPECT_EQ(std::set<std::thread::id>{std::this_thread::get_id()}, handler_threads);
}

TEST_F(QueueFixture, RemovedQueueKeepsAcceptingButIsNotRead) {
  int seen = 0;
  pxn::PollableLockingQueue queue(
      "q", [&](zmq::multipart_t&) { ++seen; }, factory);
  auto poller = std::make_shared<pxn::Poller>(poll_factory, 1000);
  queue.attach_to_poller(poller);
  // Removal stops the poller reading the queue, but the queue still accepts messages, as the
  // enqueue below shows.
  queue.remove_from_poller(poller);
  zmq::multipart_t m = make_message({"kept"});
  EXPECT_TRUE(queue.enqueue(m));
  // With the queue's socket unregistered, the poll finds nothing readable and returns 0.
  EXPECT_EQ(0, poller->poll(20));
  EXPECT_EQ(0, seen);
  queue.attach_to_poller(poller);  // the message waited in ZeroMQ
  poller->poll(1000);
  EXPECT_EQ(1, seen);
}

TEST_F(QueueFixture, EnqueueWithoutReaderTimesOutInsteadOfBlocking) {
  zmqtest::LogCapture log;
  pxn::PollableLockingQueue queue(
      "q", [](zmq::multipart_t&) {}, factory, 50);
  zmq::multipart_t m = make_message({"nobody"});
  EXPECT_FALSE(queue.enqueue(m));
  EXPECT_EQ(1u, log.count_containing("Unable to send on queue: "));
}

// A reactor that records what its thread did.
class RecordingReactor : public pxn::ZmqReactor {
 public:
  RecordingReactor(pxn::IPollFactory::ptr& pf, pxn::ISocketFactory::ptr f)
      : ZmqReactor(pf, 20, 1000), m_factory(std::move(f)) {}
  // Stops the reactor on destruction, so a test that fails before calling stop() does not leave
  // the reactor running.
  ~RecordingReactor() override { stop(); }

  // Set on the reactor's thread and read by the test. Only init_calls is atomic; the test reads
  // the others after start() has returned.
  std::atomic<int> init_calls{0};
  std::thread::id init_thread;
  ISocket::ptr socket;

 protected:
  // Called on the reactor's thread at each start. It registers a PULL socket, giving stop() a
  // socket whose closing the test can check.
  void initialize_poller() override {
    init_thread = std::this_thread::get_id();
    socket = m_factory->create_shared(ZMQ_PULL);
    m_poller->add_socket("pull", socket, [](zmq::multipart_t&) {});
    ++init_calls;
  }

 private:
  pxn::ISocketFactory::ptr m_factory;
};

TEST_F(QueueFixture, ReactorRunsOneThreadAndClosesItsSocketsWhenStopped) {
  zmqtest::LogCapture log;
  RecordingReactor reactor(poll_factory, factory);
  reactor.start();
  // A second start while running is refused with one log line and does not call initialize_poller
  // again.
  reactor.start();
  EXPECT_EQ(1u, log.count_containing("Reactor already started"));
  EXPECT_EQ(1, reactor.init_calls.load());  // start() returned after initialize_poller
  EXPECT_NE(std::this_thread::get_id(), reactor.init_thread);
  reactor.stop();
  // stop() closed the socket that initialize_poller registered.
  EXPECT_FALSE(reactor.socket->connected());
  reactor.start();  // runs again, with a fresh initialize_poller
  // A restart after stop runs initialize_poller again, bringing the count to two.
  ASSERT_TRUE(zmqtest::wait_until([&] { return reactor.init_calls.load() == 2; }));
  reactor.stop();
}

// Answers "echo" requests by replying with the request frames; stays silent
// on anything else.
class EchoProcessor : public pxn::MessageProcessor {
 public:
  // Counts every request processed, whether answered or not.
  std::atomic<int> processed{0};
  void process(zmq::multipart_t& request) override {
    ++processed;
    // Frame 0 is the request id the responder puts first; frame 1 is the caller's first frame.
    if (request.size() >= 2 && pxn::peekstr(request, 1) == "echo") {
      zmq::multipart_t response;
      // Copies frames from 1 on. post_response_for takes the request itself, and the caller still
      // sees the id first.
      for (size_t i = 1; i < request.size(); ++i) response.addstr(pxn::peekstr(request, i));
      post_response_for(request, response);
    }
  }
};

class ResponderReactor : public pxn::ZmqReactor {
 public:
  ResponderReactor(pxn::IPollFactory::ptr& pf, std::shared_ptr<pxn::Responder> r)
      : ZmqReactor(pf, 50, 1000), m_responder(std::move(r)) {}
  ~ResponderReactor() override { stop(); }

 protected:
  // Runs at every start, so the responder is registered again with the new poller after a restart.
  void initialize_poller() override { m_responder->attach_to_poller(m_poller); }

 private:
  std::shared_ptr<pxn::Responder> m_responder;
};

TEST_F(QueueFixture, ResponderCompletesRequestsThroughTheProcessor) {
  auto processor = std::make_shared<EchoProcessor>();
  auto responder = std::make_shared<pxn::Responder>("test", processor, factory);
  ResponderReactor reactor(poll_factory, responder);
  reactor.start();

  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // Four callers request at once; each must get back its own echo, which frame 2 carries as its
    // index.
    callers.emplace_back([&, i] {
      zmq::multipart_t request = make_message({"echo", std::to_string(i)});
      zmq::multipart_t response;
      EXPECT_EQ(pxn::Responder::OK, responder->request(request, 5000, response));
      // request() leaves the caller's request empty.
      EXPECT_TRUE(request.empty());
      ASSERT_EQ(3u, response.size());
      EXPECT_EQ(16u, response[0].size());  // the request id comes back first
      EXPECT_EQ("echo", pxn::peekstr(response, 1));
      EXPECT_EQ(std::to_string(i), pxn::peekstr(response, 2));
    });
  }
  for (auto& c : callers) c.join();
  reactor.stop();
}

TEST_F(QueueFixture, ResponderAnswersAgainAfterTheReactorIsRestarted) {
  auto processor = std::make_shared<EchoProcessor>();
  auto responder = std::make_shared<pxn::Responder>("test", processor, factory, 1000);
  ResponderReactor reactor(poll_factory, responder);
  for (int round = 0; round < 2; ++round) {
    // stop() closes every socket of the poller, the queues' readers included.
    reactor.start();
    zmq::multipart_t request = make_message({"echo", std::to_string(round)});
    zmq::multipart_t response;
    ASSERT_EQ(pxn::Responder::OK, responder->request(request, 3000, response)) << round;
    ASSERT_EQ(3u, response.size());
    EXPECT_EQ(std::to_string(round), pxn::peekstr(response, 2));
    reactor.stop();
  }
}

TEST_F(QueueFixture, UnansweredRequestTimesOutQuietly) {
  auto processor = std::make_shared<EchoProcessor>();
  auto responder = std::make_shared<pxn::Responder>("test", processor, factory);
  ResponderReactor reactor(poll_factory, responder);
  reactor.start();
  zmqtest::LogCapture log;
  zmq::multipart_t request = make_message({"silent"});
  zmq::multipart_t response;
  // The processor saw the request but never replied, so request() returns TIMEOUT_ERROR after its
  // 200 ms.
  EXPECT_EQ(pxn::Responder::TIMEOUT_ERROR, responder->request(request, 200, response));
  EXPECT_EQ(1, processor->processed.load());
  // The capture begins after start(), so any empty log means the timeout itself logged nothing and
  // was reported only by the return code.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  reactor.stop();
}

TEST_F(QueueFixture, RequestWithoutRunningReactorFailsInsteadOfHanging) {
  zmqtest::LogCapture log;
  auto responder =
      std::make_shared<pxn::Responder>("idle", std::make_shared<EchoProcessor>(), factory, 50);
  zmq::multipart_t request = make_message({"echo"});
  zmq::multipart_t response;
  // No reactor runs, so nothing reads the responder's queue. The failure comes from the enqueue,
  // logged once, instead of a 5000 ms wait.
  EXPECT_EQ(pxn::Responder::COMMUNICATION_ERROR, responder->request(request, 5000, response));
  EXPECT_EQ(1u, log.count_containing("Unable to enqueue request with id "));
}

TEST_F(QueueFixture, RequestFramesStartWithTheirOwnSixteenByteId) {
  std::vector<std::string> ids;
  class Capture : public pxn::MessageProcessor {
   public:
    explicit Capture(std::vector<std::string>& ids) : m_ids(ids) {}
    void process(zmq::multipart_t& request) override { m_ids.push_back(pxn::peekstr(request, 0)); }
    std::vector<std::string>& m_ids;
  };
  auto responder = std::make_shared<pxn::Responder>("ids", std::make_shared<Capture>(ids), factory);
  ResponderReactor reactor(poll_factory, responder);
  reactor.start();
  for (int i = 0; i < 2; ++i) {
    zmq::multipart_t request = make_message({"x"});
    zmq::multipart_t response;
    // Capture never replies, so each request times out. The result is ignored because only the
    // captured ids matter.
    responder->request(request, 100, response);
  }
  reactor.stop();
  ASSERT_EQ(2u, ids.size());
  EXPECT_EQ(16u, ids[0].size());
  EXPECT_EQ(16u, ids[1].size());
  // Each request gets its own id, not a repeated one.
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
