// The poller: batching per socket, REP fairness, registration changes while
// another thread polls, and error handling around handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "Poller.h"
#include "ZmqSocketAdapter.h"
#include "zmq_test_support.h"

namespace {

// Whether thread tid waits in one of the system's polls.
bool waiting_in_poll(pid_t tid) {
  // Reads the kernel's record of this thread's current system call; a thread blocked in a call
  // shows its number first, while a running thread shows a word, which fails the numeric read
  // below.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  // An unreadable file or a non-numeric field counts as not waiting, so the caller's wait_until
  // simply tries again.
  if (!(in >> nr)) return false;
  // Accepts the poll, epoll and select families, so the check holds whichever of these the poller
  // ends up blocked in.
  return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_epoll_wait || nr == SYS_epoll_pwait ||
         nr == SYS_select || nr == SYS_pselect6;
}

using pxn::ISocket;
using zmqtest::make_message;

// Each test gets fresh factories; queued builds its socket pairs from the shared socket factory.
struct PollerFixture : ::testing::Test {
  std::shared_ptr<pxn::ZmqSocketAdapterFactory> factory =
      std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
  pxn::IPollFactory::ptr poll_factory = std::make_shared<pxn::ZmqPollFactory>();

  // A PUSH/PULL pair over inproc, with n single-frame messages queued.
  std::pair<ISocket::ptr, ISocket::ptr> queued(const std::string& name, int n) {
    ISocket::ptr pull = factory->create_shared(ZMQ_PULL);
    pull->bind("inproc://" + name);
    ISocket::ptr push = factory->create_shared(ZMQ_PUSH);
    push->connect("inproc://" + name);
    // Each message carries its index as text ("0", "1", ...), so handlers can check arrival order
    // across polls.
    for (int i = 0; i < n; ++i) {
      zmq::multipart_t m = make_message({std::to_string(i)});
      push->send(m, 0);
    }
    // Returned as {push, pull}: tests register .second with the poller and write more through
    // .first.
    return {push, pull};
  }
};

TEST_F(PollerFixture, ReadsAtMostBatchSizeMessagesPerSocketPerPoll) {
  struct Case {
    size_t batch;
    int queued;
    std::vector<int> per_poll;
  };
  // Each case lists how many messages each successive poll should deliver. With batch 100 and 250
  // queued, that is 100, 100, the remaining 50, then 0. With batch 0, nothing is read and all 5
  // stay queued.
  const Case cases[] = {
      {100, 250, {100, 100, 50, 0}},
      {1000, 1500, {1000, 500}},
      {0, 5, {0, 0}},
  };
  // Gives each case its own endpoint (batch0, batch1, batch2), so no case binds an address an
  // earlier case used.
  int id = 0;
  for (const Case& c : cases) {
    auto sockets = queued("batch" + std::to_string(id++), c.queued);
    pxn::Poller poller(poll_factory, c.batch);
    int seen = 0;
    // expected_next is not reset between polls, so the order check spans batches: the second poll
    // must start at "100" where the first stopped.
    int expected_next = 0;
    poller.add_socket("pull", sockets.second, [&](zmq::multipart_t& m) {
      EXPECT_EQ(std::to_string(expected_next++), pxn::peekstr(m, 0));  // arrival order
      ++seen;
    });
    for (int want : c.per_poll) {
      seen = 0;
      // A poll that should find nothing uses timeout 0 and returns at once. The others get 1000
      // ms, although their messages are already queued.
      poller.poll(want == 0 ? 0 : 1000);
      EXPECT_EQ(want, seen) << "batch " << c.batch;
    }
  }
}

TEST_F(PollerFixture, RepSocketGivesOneRequestPerPoll) {
  ISocket::ptr rep = factory->create_shared(ZMQ_REP);
  rep->bind("inproc://rep");
  std::vector<ISocket::ptr> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(factory->create_shared(ZMQ_REQ));
    clients.back()->connect("inproc://rep");
    zmq::multipart_t m = make_message({"req"});
    clients.back()->send(m, 0);
  }
  // A batch of 1000 would allow all three requests at once, yet each poll must yield exactly one.
  // A REP socket takes its next request only after replying, so seen climbs 1, 2, 3.
  pxn::Poller poller(poll_factory, 1000);
  int seen = 0;
  poller.add_socket("rep", rep, [&](zmq::multipart_t&) {
    ++seen;
    zmq::multipart_t reply = make_message({"rep"});
    // Replying inside the handler completes the REP cycle; without it the REP socket would take no
    // further request.
    rep->send(reply, 0);
  });
  for (int i = 1; i <= 3; ++i) {
    poller.poll(1000);
    EXPECT_EQ(i, seen);
  }
}

TEST_F(PollerFixture, SocketAddedWhilePollingIsServedFromTheNextPoll) {
  pxn::Poller poller(poll_factory, 10);
  // The idle pair starts empty. It gives the first poll something to wait on, and its later
  // message ends that wait.
  auto idle = queued("idle", 0);
  std::atomic<int> idle_seen{0};
  poller.add_socket("idle", idle.second, [&](zmq::multipart_t&) { ++idle_seen; });
  // busy already has one message, but it is registered only once the thread is blocked in the
  // system poll.
  auto busy = queued("busy", 1);

  std::atomic<int> seen{0};
  std::atomic<int> seen_in_first{-1};
  std::atomic<pid_t> tid{0};
  std::thread t([&] {
    // The kernel thread id lets waiting_in_poll inspect this thread through /proc.
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    // Waits on the list it took; the idle socket's message ends the wait
    // once the new socket has been added.
    poller.poll(60000);
    // 0 here shows the first poll served only the list it took before busy was added.
    seen_in_first = seen.load();
    poller.poll(1000);
  });
  // The socket is added while the poll waits in the system, with its list
  // taken, however late the thread got there.
  EXPECT_TRUE(zmqtest::wait_until([&] { return tid != 0 && waiting_in_poll(tid); }));
  poller.add_socket("busy", busy.second, [&](zmq::multipart_t&) { ++seen; });
  zmq::multipart_t wake = make_message({"wake"});
  // Ends the 60 s wait; without it the first poll would block for its full timeout.
  idle.first->send(wake, 0);
  t.join();
  EXPECT_EQ(1, idle_seen.load());
  EXPECT_EQ(0, seen_in_first.load());
  EXPECT_EQ(1, seen.load());
}

TEST_F(PollerFixture, SocketRemovedWhilePollingIsNotReadByLaterPolls) {
  pxn::Poller poller(poll_factory, 10);
  auto s = queued("removed-live", 0);
  std::atomic<int> seen{0};
  poller.add_socket("s", s.second, [&](zmq::multipart_t&) { ++seen; });
  std::atomic<bool> polling{false}, first_done{false}, sent{false};
  std::thread t([&] {
    poller.poll(0);  // picks the list up
    polling = true;
    // s stays in this poll's list while the main thread removes it. Nothing is sent yet, so the
    // poll ends by timeout.
    poller.poll(300);
    first_done = true;
    while (!sent) std::this_thread::yield();
    poller.poll(100);
  });
  ASSERT_TRUE(zmqtest::wait_until([&] { return polling.load(); }));
  EXPECT_TRUE(poller.remove_socket(s.second));
  ASSERT_TRUE(zmqtest::wait_until([&] { return first_done.load(); }));
  zmq::multipart_t m = make_message({"late"});
  // Sent only after the 300 ms poll returned, so only the last poll could have read it.
  s.first->send(m, 0);
  sent = true;
  t.join();
  EXPECT_EQ(0, seen.load());
  // It was there to be read all along: the later poll left it alone.
  zmq::multipart_t left;
  ASSERT_TRUE(s.second->recv(left, ZMQ_DONTWAIT));
  EXPECT_EQ("late", pxn::peekstr(left, 0));
}

TEST_F(PollerFixture, RemovedSocketIsNoLongerReadAndUnknownRemoveIsFalse) {
  pxn::Poller poller(poll_factory, 10);
  auto s = queued("removed", 2);
  int seen = 0;
  poller.add_socket("s", s.second, [&](zmq::multipart_t&) { ++seen; });
  EXPECT_TRUE(poller.remove_socket(s.second));
  // A second removal of the same socket, or removal of a socket never registered, returns false.
  EXPECT_FALSE(poller.remove_socket(s.second));
  EXPECT_FALSE(poller.remove_socket(factory->create_shared(ZMQ_PULL)));
  // With nothing registered, the poll finds no readable socket and returns 0.
  EXPECT_EQ(0, poller.poll(50));
  EXPECT_EQ(0, seen);
  // Both messages were waiting and are still there.
  zmq::multipart_t left;
  ASSERT_TRUE(s.second->recv(left, ZMQ_DONTWAIT));
  ASSERT_TRUE(s.second->recv(left, ZMQ_DONTWAIT));
  // The second receive yields "1", so both messages were still queued in their order.
  EXPECT_EQ("1", pxn::peekstr(left, 0));
}

TEST_F(PollerFixture, SocketAddedTwiceStaysPolledAfterOneRemoval) {
  pxn::Poller poller(poll_factory, 1);
  auto s = queued("twice", 3);
  int first = 0, second = 0;
  poller.add_socket("first", s.second, [&](zmq::multipart_t&) { ++first; });
  poller.add_socket("second", s.second, [&](zmq::multipart_t&) { ++second; });
  // Each registration is served on its own. With batch 1, each handler gets one message in this
  // poll, using two of the three.
  poller.poll(1000);
  EXPECT_EQ(1, first);
  EXPECT_EQ(1, second);
  // Removal drops the "first" registration; "second" keeps its handler and receives the third
  // message.
  EXPECT_TRUE(poller.remove_socket(s.second));
  poller.poll(1000);
  EXPECT_EQ(1, first);
  EXPECT_EQ(2, second);
}

TEST_F(PollerFixture, NullHandlerIsRefusedWithOneErrorLine) {
  zmqtest::LogCapture log;
  pxn::Poller poller(poll_factory, 10);
  auto s = queued("null", 1);
  // A default-constructed handler is empty. add_socket logs once and registers nothing, so the
  // poll finds no socket although a message waits.
  poller.add_socket("s", s.second, pxn::Poller::MessageHandler());
  EXPECT_EQ(1u, log.count_containing("Cannot add socket to poller with null MessageHandler"));
  EXPECT_EQ(0, poller.poll(0));
}

TEST_F(PollerFixture, HandlerRaisingZmqErrorDoesNotStopTheBatch) {
  zmqtest::LogCapture log;
  pxn::Poller poller(poll_factory, 10);
  auto s = queued("throws", 3);
  int seen = 0;
  poller.add_socket("throwing", s.second, [&](zmq::multipart_t&) {
    // Throws only on the first message. The poller logs it under the socket's name and delivers
    // the other two in the same batch, so seen reaches 3.
    if (seen++ == 0) throw zmq::error_t();
  });
  poller.poll(1000);
  EXPECT_EQ(3, seen);
  EXPECT_EQ(1u, log.count_containing("Error in handler for throwing: "));
}

TEST_F(PollerFixture, OtherExceptionsPassThroughPoll) {
  pxn::Poller poller(poll_factory, 10);
  auto s = queued("runtime", 1);
  // An exception of any other type is not caught by the poller and leaves poll() to the caller.
  poller.add_socket("s", s.second, [](zmq::multipart_t&) { throw std::runtime_error("boom"); });
  EXPECT_THROW(poller.poll(1000), std::runtime_error);
}

TEST_F(PollerFixture, ReadErrorIsLoggedWithSocketNameAndOtherSocketsAreServed) {
  zmqtest::LogCapture log;
  pxn::Poller poller(poll_factory, 10);
  auto a = queued("a", 1);
  auto b = queued("b", 1);
  int seen_b = 0;
  // Closing the socket inside the first handler makes the next read fail.
  poller.add_socket("closing", a.second, [&](zmq::multipart_t&) { a.second->close(); });
  poller.add_socket("other", b.second, [&](zmq::multipart_t&) { ++seen_b; });
  poller.poll(1000);
  // b is still served in the same poll, even though reading a failed.
  EXPECT_EQ(1, seen_b);
  EXPECT_EQ(1u, log.count_containing("Error reading from closing: "));
}

// A bounded socket hands a message over its bound, all frames together, to
// the oversize handler instead of the message handler, and goes on with the
// messages behind it in the same batch.
TEST_F(PollerFixture, MessageOverTheBoundGoesToTheOversizeHandlerOnly) {
  auto s = queued("bounded", 0);
  zmq::multipart_t big;
  // Ten 1000-byte frames sent as one message, far over the 4096 bound given at registration;
  // "small" follows it.
  for (int i = 0; i < 10; ++i) big.addstr(std::string(1000, 'b'));
  zmq::multipart_t small = make_message({"small"});
  ASSERT_TRUE(s.first->send(big, 0));
  ASSERT_TRUE(s.first->send(small, 0));
  pxn::Poller poller(poll_factory, 10);
  std::vector<std::string> seen;
  std::vector<uint64_t> oversized;
  poller.add_socket(
      "bounded", s.second, [&](zmq::multipart_t& m) { seen.push_back(pxn::peekstr(m, 0)); }, 4096,
      [&](const ISocket::Receipt& r) { oversized.push_back(r.size); });
  poller.poll(1000);
  EXPECT_EQ(std::vector<std::string>{"small"}, seen);
  // The receipt's size counts each frame's bytes plus FRAME_OVERHEAD, summed over all ten frames.
  EXPECT_EQ(std::vector<uint64_t>{10 * (1000 + ISocket::FRAME_OVERHEAD)}, oversized);
}

TEST_F(PollerFixture, CloseAllSocketsClosesEveryRegisteredSocket) {
  pxn::Poller poller(poll_factory, 10);
  auto a = queued("ca", 0);
  auto b = queued("cb", 0);
  poller.add_socket("a", a.second, [](zmq::multipart_t&) {});
  poller.add_socket("b", b.second, [](zmq::multipart_t&) {});
  // Only registered sockets are closed: both PULL ends go, while the unregistered PUSH ends stay
  // connected.
  poller.close_all_sockets();
  EXPECT_FALSE(a.second->connected());
  EXPECT_FALSE(b.second->connected());
  EXPECT_TRUE(a.first->connected());
}

}  // namespace
