// The record publisher against the local message router: login and service
// messages, requests with partial and final replies, fan-out of updates,
// duplicate tags, cancels, keepalives and KILL, framing faults, output that
// the socket does not take at once, and the connection's life.
#include <vorn/RT_KeyWatchList.h>
#include <vorn/RT_Publisher.h>
#include <vorn/rt_fields.h>
#include <vorn/sys/networking.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vorn/sys/mutex.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "record_router/router_peer.h"
#include "rt_log_capture.h"
#include "temp_dir.h"
#include "test_peer.h"

using recordrouter::Event;
using recordrouter::Router;
using rttest::LogCapture;
using vorn::RT_Message;
using vorn::RT_Publisher;
using vorn::RT_Request;

namespace {

constexpr int WATCH = RT_Request::REQUEST_TYPE_WATCH;
constexpr int SNAP = RT_Request::REQUEST_TYPE_SNAP;
constexpr int CANCEL = RT_Request::REQUEST_TYPE_CANCEL;
constexpr int COMPLETE = RT_Message::MSG_COMPLETE;
constexpr int CLOSED = RT_Message::MSG_CLOSED;

class TestPublisher : public RT_Publisher {
 public:
  int handle_request(const RT_Request& req, bool*) override {
    requests.push_back(req);
    int n = 0;
    const char* k = req.get_key(&n);
    return std::string(k, static_cast<size_t>(n)) == "FAIL" ? 7 : next_result;
  }
  std::vector<RT_Request> requests;
  std::vector<RT_Request> cancels;
  int next_result = 0;

 private:
  void on_cancel(const RT_Request& req) override { cancels.push_back(req); }
};

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

std::string key_of(const RT_Request& r) {
  int n = 0;
  const char* k = r.get_key(&n);
  return std::string(k, static_cast<size_t>(n));
}

RT_Message record(const std::string& key, int flags = 0, const std::string& bid = "") {
  RT_Message m;
  m.set_key(key.c_str());
  if (!bid.empty()) m.append(22, bid.c_str());
  if (flags & COMPLETE) m.set_complete(true);
  if (flags & CLOSED) m.set_close(true);
  return m;
}

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub.set_connection_info(router.address(), "PRICES", RT_Publisher::INTERACTIVE);
    ASSERT_EQ(0, pub.connect());
    ASSERT_TRUE(router.wait_msg("LOGIN", &login));
  }

  // Dispatches once when the socket is readable and flushes waiting output.
  void pump() {
    int fd = -1;
    bool want_write = false;
    if (pub.getFD(&fd, &want_write) != 0) return;
    pollfd p{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 1) <= 0) return;
    bool complete = false;
    if (p.revents & POLLOUT) pub.flush(&complete);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      last_result = pub.dispatch_requests(&complete);
      if (last_result != 0) results.push_back(last_result);
    }
  }
  std::function<void()> pumper() {
    return [this] { pump(); };
  }
  // Pumps until cond holds, up to a clock deadline.
  bool pump_until(const std::function<bool()>& cond, int timeout_ms = recordrouter::kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      pump();
    }
  }
  // Pumps until the application has seen n requests.
  bool await_requests(size_t n) {
    return pump_until([&] { return pub.requests.size() >= n; });
  }
  bool await_cancels(size_t n) {
    return pump_until([&] { return pub.cancels.size() >= n; });
  }
  // Pumps until a dispatch returns something other than 0.
  bool await_result() {
    return pump_until([&] { return last_result != 0; });
  }
  // A tag-0 message through the publisher: everything sent before it has
  // reached the router once it arrives.
  bool sentinel(const std::string& name = "SENTINEL") {
    bool complete = false;
    if (pub.reply_cancel(name, 0, &complete) != 0) return false;
    return router.wait_msg(name, nullptr, pumper());
  }
  // The MSG events of the router for `tag`, in arrival order.
  std::vector<Event> on_tag(int tag) {
    std::vector<Event> r;
    for (const Event& e : router.messages())
      if (e["frame"] == "R" && e.num("tag") == tag) r.push_back(e);
    return r;
  }
  // After a failed read the publisher is left as it was: still connected,
  // with its descriptor (returned), and each of 1,000 further calls fails,
  // with `expected` or, when that is 0, with anything but success, while the
  // log gets a bounded number of lines.
  int expect_every_call_fails(int expected) {
    EXPECT_TRUE(pub.is_connected());
    int fd = -1;
    bool write_flag = true;
    EXPECT_EQ(0, pub.getFD(&fd, &write_flag));
    EXPECT_NE(-1, fd);
    bool complete = false;
    for (int i = 0; i < 1000; ++i) {
      const int r = pub.dispatch_requests(&complete);
      if (expected == 0 ? r == 0 : r != expected) {
        ADD_FAILURE() << "call " << i << " returned " << r;
        break;
      }
    }
    EXPECT_GE(LogCapture::count(vorn::VORN_LOG_ERROR, "dispatch_requests: read e:"), 1);
    EXPECT_LE(LogCapture::count(vorn::VORN_LOG_ERROR, "dispatch_requests: read e:"), 11);
    return fd;
  }
  // Watches `key` with `tag` and answers with a complete reply.
  void watch(int tag, const std::string& key) {
    const size_t seen = pub.requests.size();
    router.request(WATCH, tag, key);
    ASSERT_TRUE(await_requests(seen + 1));
    bool complete = false;
    ASSERT_EQ(0, pub.send_reply(pub.requests.back(), record(key, COMPLETE, "1"), &complete));
  }

  LogCapture logs;
  Router router;
  TestPublisher pub;
  Event login;
  int last_result = 0;
  std::vector<int> results;  // every non-zero result of a pump
};

TEST_F(PublisherTest, LoginCarriesServiceNameAndTypeLetter) {
  const auto f = login.fields();
  EXPECT_EQ("PRICES", f.at(vorn::FIDS::SERVICE_NAME));
  EXPECT_EQ("i", f.at(vorn::FIDS::SERVICE_TYPE));
  EXPECT_EQ(0, login.num("tag"));
  EXPECT_EQ(0, login.num("flags"));
  // A second connect while connected sends nothing.
  EXPECT_EQ(0, pub.connect());
  ASSERT_TRUE(sentinel());
  int logins = 0;
  for (const Event& e : router.messages()) logins += e["key"] == "LOGIN";
  EXPECT_EQ(1, logins);
}

TEST_F(PublisherTest, ListenAnnouncesLimitAndPathCost) {
  struct Case {
    int limit;
    uint32_t cost;
    const char* word;
    const char* max_req;
    const char* path_cost;  // null: none may follow
  };
  const Case cases[] = {
      {5, 0, "SERVICE_ENABLE", "5", nullptr},
      {5, 7, "SERVICE_ENABLE", "5", "PRICES 7"},
      {0, 7, "SERVICE_DISABLE", "0", nullptr},
      {-1, 0, "SERVICE_ENABLE", "-1", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    pub.set_base_cost(c.cost);
    bool complete = false;
    ASSERT_EQ(0, pub.listen(c.limit, &complete));
    EXPECT_TRUE(complete);
    const std::string mark = "MARK" + std::to_string(++n);
    ASSERT_TRUE(sentinel(mark));
    Event e;
    ASSERT_TRUE(router.wait_msg(c.word, &e));
    EXPECT_EQ(c.max_req, e.fields().at(vorn::FIDS::SERVICE_MAX_REQ));
    EXPECT_EQ("PRICES", e.fields().at(vorn::FIDS::SERVICE_NAME));
    Event cost;
    const bool has_cost = router.wait_msg("PATH_COST", &cost, nullptr, "R", 0);
    ASSERT_EQ(c.path_cost != nullptr, has_cost);
    if (has_cost) {
      EXPECT_EQ(c.path_cost, cost.fields().at(vorn::FIDS::DEFAULT_SERVICE));
    }
  }
}

TEST(PublisherConnect, FailuresAreReturnedAndLeaveItUnconnected) {
  LogCapture logs;
  testpeer::RefusedPort refused;
  struct Case {
    std::string address;
    const char* log;
  };
  const Case cases[] = {
      {"no-such-host.invalid:5000", "get ip and port for no-such-host.invalid:5000 e:"},
      {"127.0.0.1:" + std::to_string(refused.port()), "connect 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    TestPublisher pub;
    pub.set_connection_info(c.address, "S", RT_Publisher::BROADCAST);
    EXPECT_NE(0, pub.connect());
    EXPECT_FALSE(pub.is_connected());
    int fd = 0;
    bool w = true;
    EXPECT_EQ(vorn::RT_E_NO_CONN, pub.getFD(&fd, &w));
    EXPECT_EQ(-1, fd);
    bool complete = false;
    EXPECT_EQ(vorn::RT_E_NO_CONN, pub.dispatch_requests(&complete));
    EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, c.log));
  }
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it blocks until the queue drains or the connect gives up.
class FullListener {
 public:
  FullListener() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 0) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    m_port = ntohs(a.sin_port);
    // Fill the queue with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      m_fillers.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : m_fillers) close(c);
    close(m_fd);
  }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::vector<int> m_fillers;
};

// Takes the connect's time limit (10 s) once.
TEST(PublisherConnect, BlockedConnectGivesUpInTimeWithoutHoldingTheLock) {
  LogCapture logs;
  FullListener full;
  TestPublisher pub;
  pub.set_connection_info("127.0.0.1:" + std::to_string(full.port()), "S",
                          RT_Publisher::INTERACTIVE);
  std::atomic<bool> returned{false};
  std::atomic<int> result{-100};
  const auto begin = std::chrono::steady_clock::now();
  std::thread t([&] {
    result = pub.connect();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // While the connect waits for the router, other users of the lock go on.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 2;
  const int locked = pthread_mutex_timedlock(&vorn::vorn_global_lock_r, &until);
  const bool still_connecting = !returned;
  if (locked == 0) pthread_mutex_unlock(&vorn::vorn_global_lock_r);
  EXPECT_EQ(0, locked);
  EXPECT_TRUE(still_connecting);
  t.join();
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(vorn::SYS_ERROR_ETIMEDOUT, result);
  EXPECT_GE(waited, std::chrono::milliseconds(RT_Publisher::kConnectTimeoutMs - 500));
  EXPECT_LT(waited, std::chrono::milliseconds(RT_Publisher::kConnectTimeoutMs + 5000));
  EXPECT_FALSE(pub.is_connected());
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, "] e:110"));
}

TEST_F(PublisherTest, WatchGetsPartialThenFinalReplyAndUpdates) {
  router.request(WATCH, 1, "AAA");
  ASSERT_TRUE(await_requests(1));
  EXPECT_EQ("AAA", key_of(pub.requests[0]));
  bool complete = false;
  RT_Message partial = record("AAA", 0, "10");
  ASSERT_EQ(0, pub.send_reply(pub.requests[0], partial, &complete));
  EXPECT_FALSE(pub.on_watch("AAA"));
  RT_Message final_reply = record("AAA", COMPLETE, "11");
  ASSERT_EQ(0, pub.send_reply(pub.requests[0], final_reply, &complete));
  EXPECT_TRUE(pub.on_watch("AAA"));
  // The caller's message is not changed by the send.
  EXPECT_EQ(0, final_reply.get_tag());
  bool on_watch = false;
  ASSERT_EQ(0, pub.send_update(record("AAA", 0, "12"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  ASSERT_TRUE(sentinel());
  const auto got = on_tag(1);
  ASSERT_EQ(3u, got.size());
  const char* bids[] = {"10", "11", "12"};
  const int flags[] = {0, COMPLETE, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("ok", got[i]["check"]);
    EXPECT_EQ(bids[i], got[i].fields().at(22));
    EXPECT_EQ(flags[i], got[i].num("flags"));
  }
  // A second final reply for the same tag is refused and sends nothing.
  EXPECT_EQ(vorn::RT_E_INVAL, pub.send_reply(pub.requests[0], final_reply, &complete));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, "watchlist bad state, expected tag: 1"));
}

TEST_F(PublisherTest, FinalRepliesCloseSnapshotsAndClosedWatches) {
  struct Case {
    int type;
    int tag;
    int reply_flags;
    int sent_flags;
    bool warns;
  };
  const Case cases[] = {
      {SNAP, 2, COMPLETE, COMPLETE | CLOSED, true},
      {SNAP, 3, COMPLETE | CLOSED, COMPLETE | CLOSED, false},
      {WATCH, 4, CLOSED, COMPLETE | CLOSED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    LogCapture::clear();
    const std::string key = "K" + std::to_string(c.tag);
    router.request(c.type, c.tag, key);
    ASSERT_TRUE(await_requests(pub.requests.size() + 1));
    RT_Message reply = record(key, c.reply_flags, "5");
    bool complete = false;
    ASSERT_EQ(0, pub.send_reply(pub.requests.back(), reply, &complete));
    EXPECT_EQ(c.reply_flags, reply.get_flags() & (COMPLETE | CLOSED));
    EXPECT_FALSE(pub.on_watch(key));
    Event e;
    ASSERT_TRUE(router.wait_msg(key, &e, pumper()));
    EXPECT_EQ(c.sent_flags, e.num("flags") & (COMPLETE | CLOSED));
    EXPECT_EQ(c.tag, e.num("tag"));
    EXPECT_EQ("ok", e["check"]);
    EXPECT_EQ(c.warns ? 1 : 0,
              LogCapture::count(vorn::VORN_LOG_WARN, "Publisher did not set close flag."));
  }
}

TEST_F(PublisherTest, UpdateFansOutToEveryWatchingTagInOrder) {
  const int tags[] = {3, 9, 11};
  for (int t : tags) watch(t, "AAA");
  watch(20, "BBB");
  bool complete = false;
  bool on_watch = false;
  ASSERT_EQ(0, pub.send_update(record("AAA", 0, "77"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  ASSERT_EQ(0, pub.send_update(record("AAA", CLOSED, "78"), &complete, &on_watch));
  EXPECT_FALSE(on_watch);
  EXPECT_FALSE(pub.on_watch("AAA"));
  EXPECT_TRUE(pub.on_watch("BBB"));
  ASSERT_TRUE(sentinel());

  std::vector<int> order;
  for (const Event& e : router.messages())
    if (e["key"] == "AAA" && e["fields"].find("77") != std::string::npos)
      order.push_back(e.num("tag"));
  EXPECT_EQ(std::vector<int>(std::begin(tags), std::end(tags)), order);
  for (int t : tags) {
    const auto got = on_tag(t);
    ASSERT_EQ(3u, got.size()) << t;
    EXPECT_EQ(CLOSED, got[2].num("flags"));
    for (const Event& e : got) EXPECT_EQ("ok", e["check"]);
  }
  EXPECT_EQ(1u, on_tag(20).size());
  // After the close an update of the key reaches nobody.
  ASSERT_EQ(0, pub.send_update(record("AAA", 0, "79"), &complete, &on_watch));
  EXPECT_FALSE(on_watch);
}

TEST_F(PublisherTest, OnWatchForUnwatchedKeyFollowsPendingRequests) {
  bool complete = false;
  bool on_watch = true;
  ASSERT_EQ(0, pub.send_update(record("NOBODY"), &complete, &on_watch));
  EXPECT_FALSE(on_watch);
  router.request(WATCH, 5, "AAA");
  router.request(WATCH, 5, "AAA");  // the same request again
  ASSERT_TRUE(await_requests(2));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_WARN, "Duplicate req, tag: 5, sym: AAA"));
  ASSERT_EQ(0, pub.send_update(record("NOBODY"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  // Cancelled, then asked for again: pending once more.
  router.request(CANCEL, 5, "");
  ASSERT_TRUE(await_cancels(1));
  router.request(WATCH, 5, "AAA");
  ASSERT_TRUE(await_requests(3));
  // Each of the three was handed to the application and counts; the tag's
  // one final reply takes one off the count, and a second is refused.
  ASSERT_EQ(0, pub.send_reply(pub.requests[1], record("AAA", COMPLETE | CLOSED), &complete));
  ASSERT_EQ(0, pub.send_update(record("NOBODY"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  EXPECT_EQ(vorn::RT_E_INVAL,
            pub.send_reply(pub.requests[2], record("AAA", COMPLETE | CLOSED), &complete));
}

// One request and its final reply: the count is back where it started.
TEST_F(PublisherTest, FinalReplyTakesItsRequestOffTheCount) {
  router.request(WATCH, 5, "AAA");
  ASSERT_TRUE(await_requests(1));
  bool complete = false;
  bool on_watch = false;
  ASSERT_EQ(0, pub.send_update(record("NOBODY"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  ASSERT_EQ(0, pub.send_reply(pub.requests[0], record("AAA", COMPLETE | CLOSED), &complete));
  ASSERT_EQ(0, pub.send_update(record("NOBODY"), &complete, &on_watch));
  EXPECT_FALSE(on_watch);
}

// disconnect forgets the requests (their replies fail) but not how many are
// waiting for a final reply: the count, the limit and the path cost keep
// their values across disconnect and the next connect.
TEST_F(PublisherTest, DisconnectKeepsThePendingCount) {
  router.request(WATCH, 5, "AAA");
  ASSERT_TRUE(await_requests(1));
  pub.set_base_cost(9);
  bool complete = false;
  ASSERT_EQ(0, pub.listen(3, &complete));
  ASSERT_TRUE(router.wait_msg("PATH_COST", nullptr, pumper()));
  EXPECT_EQ(0, pub.disconnect());
  ASSERT_TRUE(router.wait_kind("CLOSED"));
  bool on_watch = false;
  ASSERT_EQ(0, pub.send_update(record("NOBODY"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  ASSERT_EQ(0, pub.connect());
  ASSERT_TRUE(router.wait_msg("LOGIN", nullptr));
  on_watch = false;
  ASSERT_EQ(0, pub.send_update(record("NOBODY"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  EXPECT_EQ(vorn::RT_E_INVAL, pub.send_reply(pub.requests[0], record("AAA", COMPLETE), &complete));
  // The cost set before the disconnect is announced again.
  ASSERT_EQ(0, pub.listen(3, &complete));
  Event cost;
  ASSERT_TRUE(router.wait_msg("PATH_COST", &cost, pumper()));
  EXPECT_EQ("2", cost["conn"]);
  EXPECT_EQ("PRICES 9", cost.fields().at(vorn::FIDS::DEFAULT_SERVICE));
}

TEST_F(PublisherTest, ConflictingTagGetsErrorReplyAndIsForgotten) {
  struct Case {
    bool make_active;  // else the tag stays pending under "OLD"
    int tag;
  };
  for (const Case c : {Case{false, 6}, Case{true, 7}}) {
    SCOPED_TRACE(c.tag);
    const size_t before = pub.requests.size();
    if (c.make_active) {
      watch(c.tag, "OLD");
    } else {
      router.request(WATCH, c.tag, "OLD");
      ASSERT_TRUE(await_requests(before + 1));
    }
    const RT_Request first = pub.requests.back();
    router.request(WATCH, c.tag, c.make_active ? "OLD" : "NEW");
    Event e;
    ASSERT_TRUE(router.wait_for(
        [&](const Event& ev) {
          return ev.kind == "MSG" && ev.num("tag") == c.tag && ev.num("err") != 0;
        },
        &e, pumper()));
    EXPECT_EQ(vorn::RT_E_EXISTS, e.num("err"));
    EXPECT_EQ("watchlist (duplicate/noresource)", e["desc"]);
    EXPECT_NE(0, e.num("flags") & CLOSED);
    EXPECT_EQ(before + 1, pub.requests.size());  // the application never saw it
    bool complete = false;
    if (c.make_active) {
      EXPECT_FALSE(pub.on_watch("OLD"));
    } else {
      EXPECT_EQ(vorn::RT_E_INVAL, pub.send_reply(first, record("OLD", COMPLETE), &complete));
      // Forgotten, but the refusal leaves the count of requests waiting for
      // a final reply as it was.
      bool on_watch = false;
      ASSERT_EQ(0, pub.send_update(record("NOBODY"), &complete, &on_watch));
      EXPECT_TRUE(on_watch);
    }
  }
}

TEST_F(PublisherTest, CancelOfActiveWatchClosesTheTag) {
  watch(8, "AAA");
  router.request(CANCEL, 8, "AAA");
  ASSERT_TRUE(await_cancels(1));
  EXPECT_EQ("AAA", key_of(pub.cancels[0]));
  EXPECT_FALSE(pub.on_watch("AAA"));
  ASSERT_TRUE(sentinel());
  const auto got = on_tag(8);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(CLOSED, got[1].num("flags"));
  EXPECT_EQ("", got[1]["key"]);
  EXPECT_EQ("-", got[1]["fields"]);
}

TEST_F(PublisherTest, CancelOfPendingRequestTurnsFinalReplyIntoCancelReply) {
  router.request(WATCH, 12, "AAA");
  ASSERT_TRUE(await_requests(1));
  router.request(CANCEL, 12, "");
  ASSERT_TRUE(await_cancels(1));
  // The application learns which key the cancel concerns.
  EXPECT_EQ("AAA", key_of(pub.cancels[0]));
  bool complete = false;
  ASSERT_EQ(0, pub.send_reply(pub.requests[0], record("AAA", 0, "1"), &complete));
  ASSERT_EQ(0, pub.send_reply(pub.requests[0], record("AAA", COMPLETE, "2"), &complete));
  EXPECT_FALSE(pub.on_watch("AAA"));
  ASSERT_TRUE(sentinel());
  const auto got = on_tag(12);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(COMPLETE | CLOSED, got[0].num("flags"));
  EXPECT_EQ("AAA", got[0]["key"]);
  EXPECT_EQ("-", got[0]["fields"]);
  // A cancel for a tag nobody knows still reaches the application.
  router.request(CANCEL, 999, "ZZZ");
  ASSERT_TRUE(await_cancels(2));
  EXPECT_EQ(999, pub.cancels[1].get_tag());
}

TEST_F(PublisherTest, ReplyCancelStopsUpdatesToThatTag) {
  watch(30, "AAA");
  watch(31, "AAA");
  bool complete = false;
  ASSERT_EQ(0, pub.reply_cancel("AAA", 30, &complete));
  bool on_watch = false;
  ASSERT_EQ(0, pub.send_update(record("AAA", 0, "9"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  ASSERT_TRUE(sentinel());
  const auto t30 = on_tag(30);
  ASSERT_EQ(2u, t30.size());
  EXPECT_EQ(COMPLETE | CLOSED, t30[1].num("flags"));
  ASSERT_EQ(2u, on_tag(31).size());
  for (const Event& e : router.messages()) EXPECT_EQ("ok", e["check"]) << e["key"];
}

TEST_F(PublisherTest, KeepaliveIsAnsweredWithItsPermissions) {
  struct Case {
    const char* key;
    const char* perms;
  };
  for (const Case c : {Case{"KA_REQ", "reader:node7"}, Case{"KA", "p2"}, Case{"", "p3"}}) {
    SCOPED_TRACE(c.key);
    router.command(std::string("CTRL key=") + c.key + " perms=" + recordrouter::quote(c.perms));
    Event e;
    ASSERT_TRUE(router.wait_msg("KA_RESP", &e, pumper(), "C"));
    EXPECT_EQ(c.perms, e["perms"]);
    EXPECT_EQ(0, e.num("tag"));
  }
  // Not a command word: logged and ignored; the connection goes on.
  router.command("CTRL key=KA_REQX");
  router.request(WATCH, 1, "AFTER");
  ASSERT_TRUE(await_requests(1));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR,
                                 "Unknown control message type: KA_REQX; Ignoring."));
}

TEST_F(PublisherTest, KillIsReportedToTheApplicationAndTheProcessLives) {
  router.command("CTRL key=KILL err=-63 desc=maintenance");
  await_result();
  EXPECT_EQ(vorn::RT_E_SHUTDOWN, last_result);
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, "Received a KILL message"));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, "KILL reason: maintenance; err: -63"));
  // The process and the connection are still there; the application decides.
  last_result = 0;
  router.request(WATCH, 2, "STILL");
  ASSERT_TRUE(await_requests(1));
  EXPECT_EQ(0, pub.disconnect());
  EXPECT_TRUE(router.wait_kind("CLOSED"));
}

TEST_F(PublisherTest, HandlerErrorLeavesNoMessageBehind) {
  for (int tag = 1; tag <= 3; ++tag)
    router.request(WATCH, tag, "K" + std::to_string(tag), "SVC", "hold=1");
  router.command("RELEASE");
  ASSERT_TRUE(router.sync());
  pub.next_result = 7;
  int fd = -1;
  bool w = false;
  pub.getFD(&fd, &w);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, recordrouter::kWaitMs));
  bool complete = false;
  // The first failure is reported, and the walk goes on: the application
  // calls again only when the socket is readable, which it may never be.
  EXPECT_EQ(7, pub.dispatch_requests(&complete));
  ASSERT_EQ(3u, pub.requests.size());
  EXPECT_EQ(3, pub.requests[2].get_tag());
  pub.next_result = 0;
  EXPECT_EQ(0, pub.dispatch_requests(&complete));
  EXPECT_EQ(3u, pub.requests.size());
}

// Whatever one message does to the walk, the messages behind it are handled
// by an application that calls only when the socket is readable.
TEST_F(PublisherTest, MessagesBehindAFailureAreNotStalled) {
  struct Case {
    const char* name;
    std::vector<std::string> prelude;  // router commands, each with hold=1
    int result;                        // the result reported
    int max_kill_lines;
  };
  // A 'Q' frame whose body is 20 zero bytes: six bytes too many.
  const std::string bad_request =
      "RAW hex=00185100001400000000000000000000000000000000000000000000";
  const Case cases[] = {
      {"handler error", {"REQ type=1 tag=1 service=SVC key=FAIL"}, 7, 0},
      {"KILL", {"CTRL key=KILL err=-63 desc=bye"}, vorn::RT_E_SHUTDOWN, 3},
      {"malformed request", {bad_request}, vorn::RT_E_PROTOCOL, 0},
      {"KILL behind a malformed request", {bad_request, "CTRL key=KILL"}, vorn::RT_E_SHUTDOWN, 3},
      {"10,000 KILLs", {"CTRL key=KILL count=10000"}, vorn::RT_E_SHUTDOWN, 30},
  };
  int tag = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::clear();
    results.clear();
    const size_t seen = pub.requests.size();
    for (const std::string& cmd : c.prelude) router.command(cmd + " hold=1");
    router.request(WATCH, ++tag, "GOOD", "SVC", "hold=1");
    router.command("RELEASE");
    ASSERT_TRUE(pump_until(
        [&] { return pub.requests.size() > seen && key_of(pub.requests.back()) == "GOOD"; }));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(c.result, results.front());
    EXPECT_LE(LogCapture::count(vorn::VORN_LOG_ERROR, "Received a KILL message"), c.max_kill_lines);
    EXPECT_LT(LogCapture::longest(), 8000u);
    EXPECT_TRUE(pub.is_connected());
  }
}

TEST_F(PublisherTest, MessageSplitOverBlocksIsHandledOnce) {
  router.request(WATCH, 4, "SPLITKEY", "SVC", "block=3");
  ASSERT_TRUE(await_requests(1));
  EXPECT_EQ("SPLITKEY", key_of(pub.requests[0]));
  EXPECT_EQ("SVC", [&] {
    int n = 0;
    const char* s = pub.requests[0].get_service(&n);
    return std::string(s, static_cast<size_t>(n));
  }());
  // An empty block adds nothing; a LOGIN request and an 'R' frame are skipped.
  router.command("RAW hex=0000");
  router.request(RT_Request::REQUEST_TYPE_LOGIN, 5, "L");
  router.command("FRAME letter=R key=ODD");
  router.request(WATCH, 6, "NEXT");
  ASSERT_TRUE(await_requests(2));
  EXPECT_EQ(6, pub.requests[1].get_tag());
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, "Weird message "));
  EXPECT_EQ(
      1, LogCapture::count(vorn::VORN_LOG_ERROR, "RT_Pub: Bad Protocol; Dropping Msg.  mtype: R"));
}

// A flagged block means a stream this publisher cannot follow: the call and
// every later one fail with RT_E_PROTOCOL until the application disconnects.
// What the router sends behind the block is not kept (8 MB of it leave the
// memory as it was), and does not leave the socket readable for an
// application that polls it.
TEST_F(PublisherTest, FlaggedBlockFailsEveryCallUntilDisconnect) {
  router.command("RAW hex=8005aabbccddee hold=1");
  router.command("CTRL key=KA_REQ count=20000 hold=1");
  router.command("RELEASE");
  ASSERT_TRUE(await_result());
  EXPECT_EQ(vorn::RT_E_PROTOCOL, last_result);
  const int fd = expect_every_call_fails(vorn::RT_E_PROTOCOL);
  const size_t before = resident_bytes();
  for (int i = 0; i < 20; ++i) router.command("CTRL key=KA_REQ count=20000");
  // Every byte of the flood is read in the end, and nothing else comes.
  const auto drain = [&] {
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < 1000 && poll(&p, 1, 0) > 0; ++i) pump();
  };
  ASSERT_TRUE(router.sync(drain));
  ASSERT_TRUE(pump_until([&] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }));
  EXPECT_LT(resident_bytes(), before + 4u * 1024 * 1024);
  for (int r : results) EXPECT_EQ(vorn::RT_E_PROTOCOL, r);
  EXPECT_GE(LogCapture::count(vorn::VORN_LOG_ERROR, "dispatch_requests: read e:-58"), 1);
  EXPECT_TRUE(pub.requests.empty());
  for (const Event& e : router.messages()) EXPECT_NE("KA_RESP", e["key"]);

  EXPECT_EQ(0, pub.disconnect());
  ASSERT_TRUE(router.wait_kind("CLOSED"));
  ASSERT_EQ(0, pub.connect());
  Event again;
  ASSERT_TRUE(router.wait_msg("LOGIN", &again));
  EXPECT_EQ("2", again["conn"]);
  router.request(WATCH, 3, "FRESH");
  ASSERT_TRUE(await_requests(1));
}

TEST_F(PublisherTest, SlowRouterQueuesOutputThatFlushLaterWritesInOrder) {
  watch(1, "AAA");
  router.command("STALL on");
  ASSERT_TRUE(router.sync());
  bool complete = true;
  bool on_watch = false;
  const std::string big(200, 'x');
  int sent = 0;
  while (complete && sent < 100000) {
    RT_Message m = record("AAA");
    m.append(22, std::to_string(sent).c_str());
    m.append(23, big.c_str());
    ASSERT_EQ(0, pub.send_update(m, &complete, &on_watch));
    ++sent;
  }
  ASSERT_FALSE(complete);
  int fd = -1;
  bool write_flag = false;
  ASSERT_EQ(0, pub.getFD(&fd, &write_flag));
  EXPECT_TRUE(write_flag);
  router.command("STALL off");
  ASSERT_TRUE(router.wait_for(
      [&](const Event& e) {
        return e.kind == "MSG" && e["key"] == "AAA" && e.fields()[22] == std::to_string(sent - 1);
      },
      nullptr, pumper(), 20000));
  const auto got = on_tag(1);
  ASSERT_EQ(static_cast<size_t>(sent) + 1, got.size());
  for (int i = 0; i < sent; ++i) ASSERT_EQ(std::to_string(i), got[i + 1].fields().at(22));
  ASSERT_EQ(0, pub.flush(&complete));
  EXPECT_TRUE(complete);
}

TEST_F(PublisherTest, OutputIsBoundedWhileTheRouterDoesNotRead) {
  watch(1, "AAA");
  router.command("STALL on");
  ASSERT_TRUE(router.sync());
  const std::string big(250, 'y');
  RT_Message m = record("AAA");
  for (int fid = 100; fid < 108; ++fid) m.append(fid, big.c_str());
  bool complete = true;
  bool on_watch = false;
  int rc = 0;
  size_t sent = 0;
  while ((rc = pub.send_update(m, &complete, &on_watch)) == 0 && sent < 1000000) ++sent;
  EXPECT_EQ(vorn::RT_E_RESOURCE, rc);
  EXPECT_LE(sent * m.size(), RT_Publisher::kMaxQueuedOutput + 4u * 1024 * 1024);
  EXPECT_GE(sent * m.size(), RT_Publisher::kMaxQueuedOutput / 2);
  EXPECT_EQ(vorn::RT_E_RESOURCE, pub.send_update(m, &complete, &on_watch));
}

TEST_F(PublisherTest, OutputQueuedWithoutConnectionNeverPrecedesTheNextLogin) {
  EXPECT_EQ(0, pub.disconnect());
  ASSERT_TRUE(router.wait_msg("LOGOUT", nullptr));
  ASSERT_TRUE(router.wait_kind("CLOSED"));
  bool complete = true;
  EXPECT_NE(0, pub.reply_cancel("STALE", 0, &complete));
  EXPECT_FALSE(complete);
  ASSERT_EQ(0, pub.connect());
  ASSERT_TRUE(router.wait_msg("LOGIN", nullptr));
  ASSERT_TRUE(sentinel());
  for (const Event& e : router.messages()) EXPECT_NE("STALE", e["key"]);
}

// A final reply refused because the output is full has not reached the
// router: the request stays pending, so the application can answer it once
// the router reads again, and its retries are refused the same way with
// bounded log output.
TEST_F(PublisherTest, ReplyRefusedAtTheOutputCapStaysAnswerable) {
  watch(1, "BBB");
  router.request(WATCH, 2, "AAA");
  ASSERT_TRUE(await_requests(2));
  const RT_Request req = pub.requests.back();
  router.command("STALL on");
  ASSERT_TRUE(router.sync());
  const std::string big(250, 'y');
  RT_Message filler = record("BBB");
  RT_Message reply = record("AAA", COMPLETE);
  for (int fid = 100; fid < 108; ++fid) {
    filler.append(fid, big.c_str());
    reply.append(fid, big.c_str());
  }
  bool complete = true;
  bool on_watch = false;
  int rc = 0;
  for (int i = 0; i < 1000000 && (rc = pub.send_update(filler, &complete, &on_watch)) == 0; ++i) {
  }
  ASSERT_EQ(vorn::RT_E_RESOURCE, rc);
  LogCapture::clear();
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(vorn::RT_E_RESOURCE, pub.send_reply(req, reply, &complete)) << i;
  EXPECT_EQ(0, LogCapture::count(vorn::VORN_LOG_ERROR, "watchlist bad state"));
  EXPECT_LE(LogCapture::count(vorn::VORN_LOG_ERROR, "RT_Publisher send_cancel_message e:"), 11);
  EXPECT_FALSE(pub.on_watch("AAA"));
  router.command("STALL off");
  // Through the router's event stream, which must be read while it reads.
  ASSERT_TRUE(router.wait_for(
      [&](const Event&) {
        int fd = -1;
        bool want_write = false;
        pub.getFD(&fd, &want_write);
        return !want_write;
      },
      nullptr, pumper(), 60000));
  ASSERT_EQ(0, pub.send_reply(req, reply, &complete));
  EXPECT_TRUE(pub.on_watch("AAA"));
  ASSERT_TRUE(sentinel());
  const auto got = on_tag(2);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("ok", got[0]["check"]);
  EXPECT_EQ(COMPLETE, got[0].num("flags") & (COMPLETE | CLOSED));
}

// Replies for tags the publisher does not hold are refused; the line that
// says so shows a cut watch list and is rate-limited.
TEST_F(PublisherTest, BadStateLinesAreBounded) {
  const std::string long_key(60, 'k');
  for (int tag = 1; tag <= 300; ++tag)
    router.request(WATCH, tag, long_key + std::to_string(tag), "SVC", "hold=1");
  router.command("RELEASE");
  ASSERT_TRUE(await_requests(300));
  LogCapture::clear();
  RT_Request stranger;
  bool complete = false;
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(vorn::RT_E_INVAL, pub.send_reply(stranger, record("X", COMPLETE), &complete));
  EXPECT_GE(LogCapture::count(vorn::VORN_LOG_ERROR, "watchlist bad state"), 1);
  EXPECT_LE(LogCapture::count(vorn::VORN_LOG_ERROR, "watchlist bad state"), 10);
  EXPECT_LT(LogCapture::longest(), 8000u);
}

// Keys, descriptions, permissions and frame letters are the router's to
// choose. Every line that shows one shows it escaped and cut, so no router
// can forge log lines, drive the reader's terminal or write lines of any
// length.
TEST_F(PublisherTest, RouterTextsReachTheLogEscapedAndCut) {
  using recordrouter::quote;
  using vorn::VORN_LOG_DEBUG;
  using vorn::VORN_LOG_ERROR;
  using vorn::VORN_LOG_INFO;
  using vorn::VORN_LOG_WARN;
  const std::string text = rttest::hostile_text(3000);
  auto ctrl = [&](const std::string& args) { router.command("CTRL " + args); };
  const std::vector<rttest::PeerTextCase> cases = {
      {"request of a type not served",
       [&] { router.request(RT_Request::REQUEST_TYPE_LOGIN, 5, text); },
       {{VORN_LOG_ERROR, "Weird message "}}},
      {"frame of an unknown letter",
       [&] { router.command("FRAME letter=%1B key=" + quote(text)); },
       {{VORN_LOG_ERROR, "RT_Pub: Bad Protocol; Dropping Msg.  mtype: "}},
       "mtype: \\x1B; "},
      {"same tag and key again",
       [&] {
         router.request(WATCH, 6, text);
         router.request(WATCH, 6, text);
       },
       {{VORN_LOG_WARN, "Duplicate req, tag: 6, sym: "}}},
      {"tag pending under another key",
       [&] {
         router.request(WATCH, 7, text + "1");
         router.request(WATCH, 7, text + "2");
       },
       {{VORN_LOG_WARN, "Has active requesting tag: 7 "},
        {VORN_LOG_ERROR, "request duplicate tag:7"},
        {VORN_LOG_INFO, "WL=>"}}},
      {"reply the watch list refuses",
       [&] {
         router.request(WATCH, 8, text);
         ASSERT_TRUE(pump_until(
             [&] { return !pub.requests.empty() && key_of(pub.requests.back()) == text; }));
         bool complete = false;
         EXPECT_EQ(vorn::RT_E_INVAL,
                   pub.send_reply(RT_Request(), record("X", COMPLETE), &complete));
       },
       {{VORN_LOG_ERROR, "watchlist bad state"}}},
      {"control message of no known kind",
       [&] { ctrl("key=" + quote(text)); },
       {{VORN_LOG_ERROR, "Unknown control message type: "}}},
      {"cancel of a pending request",
       [&] {
         router.request(WATCH, 9, text);
         router.request(CANCEL, 9, "");
       },
       {{VORN_LOG_DEBUG, "Cancel received on a pending request tag: 9"}}},
  };
  rttest::expect_router_texts_shown_safely(
      cases, [&](const std::function<bool()>& cond) { return pump_until(cond); }, ctrl,
      quote(text));
}

// A router repeats requests at will: each is handled as ever (a repeated one
// handed to the application again, a conflicting one refused), but the
// watch list's lines about them stay few.
TEST_F(PublisherTest, RepeatedAndConflictingRequestsGiveBoundedLines) {
  for (int i = 0; i < 1000; ++i) {
    router.request(WATCH, 5, "AAA", "SVC", "hold=1");
    router.request(WATCH, 6, i % 2 ? "AAA" : "BBB", "SVC", "hold=1");
  }
  router.command("RELEASE");
  ASSERT_TRUE(await_requests(1500));
  ASSERT_TRUE(router.wait_for(
      [](const Event& e) { return e.kind == "MSG" && e.num("tag") == 6 && e.num("err") != 0; },
      nullptr, pumper()));
  ASSERT_TRUE(sentinel());
  EXPECT_EQ(1500u, pub.requests.size());
  for (const char* line : {"Duplicate req, tag: 5, sym: AAA", "Has active requesting tag: 6 "}) {
    EXPECT_GE(LogCapture::count(vorn::VORN_LOG_WARN, line), 1) << line;
    EXPECT_LE(LogCapture::count(vorn::VORN_LOG_WARN, line), 20) << line;
  }
}

TEST_F(PublisherTest, ServiceDisconnectForgetsRequests) {
  router.request(WATCH, 1, "AAA");
  ASSERT_TRUE(await_requests(1));
  bool complete = false;
  ASSERT_EQ(0, pub.service_disconnect(&complete));
  Event e;
  ASSERT_TRUE(router.wait_msg("SERVICE_DISCONNECT", &e, pumper()));
  EXPECT_EQ("PRICES", e.fields().at(vorn::FIDS::SERVICE_NAME));
  EXPECT_EQ(vorn::RT_E_INVAL, pub.send_reply(pub.requests[0], record("AAA", COMPLETE), &complete));
  // Forgotten, but still counted: only a final reply takes one off the count.
  bool on_watch = false;
  ASSERT_EQ(0, pub.send_update(record("X"), &complete, &on_watch));
  EXPECT_TRUE(on_watch);
  EXPECT_TRUE(pub.is_connected());
}

TEST(PublisherLife, DestructionClosesTheSocket) {
  LogCapture logs;
  Router router;
  {
    TestPublisher pub;
    pub.set_connection_info(router.address(), "P", RT_Publisher::BROADCAST);
    ASSERT_EQ(0, pub.connect());
    ASSERT_TRUE(router.wait_msg("LOGIN", nullptr));
  }
  EXPECT_TRUE(router.wait_kind("CLOSED"));
}

// A router that goes away, also in the middle of a frame, leaves the
// publisher as it was: every call returns the read's failure, with a bounded
// number of lines, until the application disconnects (and connects again).
TEST_F(PublisherTest, RouterGoneFailsEveryCallUntilDisconnect) {
  struct Case {
    const char* name;
    const char* before;  // sent before the router closes
  };
  for (const Case c : {Case{"between frames", ""}, Case{"mid-frame", "RAW hex=0006510000400000"}}) {
    SCOPED_TRACE(c.name);
    if (!pub.is_connected()) {
      ASSERT_EQ(0, pub.connect());
      ASSERT_TRUE(router.wait_msg("LOGIN", nullptr));
    }
    LogCapture::clear();
    results.clear();
    last_result = 0;
    if (*c.before) router.command(c.before);
    router.command("DROP");
    ASSERT_TRUE(router.wait_kind("CLOSED"));
    ASSERT_TRUE(await_result());
    EXPECT_NE(vorn::RT_E_NO_CONN, last_result);
    EXPECT_NE(vorn::RT_E_PROTOCOL, last_result);
    expect_every_call_fails(0);
    EXPECT_TRUE(pub.requests.empty());
    bool complete = false;
    EXPECT_EQ(0, pub.disconnect());
    EXPECT_FALSE(pub.is_connected());
    EXPECT_EQ(vorn::RT_E_NO_CONN, pub.dispatch_requests(&complete));
  }
}

// One thread dispatches while another publishes batches under the
// publisher's lock: every update arrives, once and in order.
TEST_F(PublisherTest, UpdatesFromAnotherThreadInterleaveSafely) {
  watch(1, "AAA");
  std::atomic<bool> done{false};
  std::thread updater([&] {
    bool complete = false;
    bool on_watch = false;
    for (int i = 0; i < 200; ++i) {
      pub.lock();
      RT_Message m = record("AAA");
      m.append(22, std::to_string(i).c_str());
      pub.send_update(m, &complete, &on_watch);
      pub.unlock();
    }
    done = true;
  });
  for (int tag = 2; tag <= 20; ++tag) router.request(WATCH, tag, "B" + std::to_string(tag));
  ASSERT_TRUE(await_requests(20));
  updater.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(router.wait_for(
      [](const Event& e) {
        return e.kind == "MSG" && e["key"] == "AAA" && e.fields()[22] == "199";
      },
      nullptr, pumper(), 10000));
  const auto got = on_tag(1);
  ASSERT_EQ(201u, got.size());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(std::to_string(i), got[i + 1].fields().at(22));
}

// ---- Watch list ---------------------------------------------------------------

TEST(KeyWatchList, PendingRequestTable) {
  LogCapture logs;
  vorn::RT_KeyWatchList wl;
  struct Step {
    int tag;
    const char* key;
    bool accepted;
    const char* warn;  // WARN text expected, or null
  };
  const Step steps[] = {
      {5, "", false, nullptr},
      {5, "AAA", true, nullptr},
      {5, "AAA", true, "Duplicate req, tag: 5, sym: AAA"},
      {5, "BBB", false, "Has active requesting tag: 5 with another sym: AAA, asking sym: BBB"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + std::to_string(s.tag));
    LogCapture::clear();
    EXPECT_EQ(s.accepted, wl.insert_req(s.tag, s.key));
    EXPECT_EQ(s.warn ? 1 : 0, LogCapture::count(vorn::VORN_LOG_WARN, s.warn ? s.warn : ""));
  }
  EXPECT_FALSE(wl.insert_req(6, nullptr, 3));
  EXPECT_FALSE(wl.insert_req(6, "\0AB", 3));
  // A cancelled request (empty key) takes a new key.
  wl.requests[5].clear();
  EXPECT_FALSE(wl.valid_req(5));
  EXPECT_TRUE(wl.insert_req(5, "CCC"));
  EXPECT_EQ("CCC", wl.lookup(5));
  // An active tag is refused silently.
  ASSERT_TRUE(wl.insert_wl(9, "DDD"));
  LogCapture::clear();
  EXPECT_FALSE(wl.insert_req(9, "DDD"));
  EXPECT_EQ(0u, LogCapture::total());
  EXPECT_TRUE(wl.remove(5));
  EXPECT_FALSE(wl.is_pending(5));
}

TEST(KeyWatchList, ActiveWatchesKeepTheirOrder) {
  LogCapture logs;
  vorn::RT_KeyWatchList wl;
  for (int t : {1, 2, 3}) ASSERT_TRUE(wl.insert_wl(t, "K"));
  EXPECT_FALSE(wl.insert_wl(2, "OTHER"));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_WARN, "No index by tag: 2, key: OTHER"));
  EXPECT_TRUE(wl.remove_wl(2));
  EXPECT_FALSE(wl.remove_wl(42));
  int n = 0;
  const int* tags = wl.lookup("K", &n);
  ASSERT_EQ(2, n);
  EXPECT_EQ(1, tags[0]);
  EXPECT_EQ(3, tags[1]);
  EXPECT_EQ(nullptr, wl.lookup("NONE", &n));
  EXPECT_TRUE(wl.remove(std::string("K")));
  EXPECT_FALSE(wl.valid_wl(1));
  EXPECT_FALSE(wl.valid_wl(3));
  EXPECT_TRUE(wl.empty());
}

TEST(KeyWatchList, TextForm) {
  vorn::RT_KeyWatchList wl;
  std::ostringstream empty;
  empty << wl;
  EXPECT_EQ("Req: {  }\nIdx: { }\n", empty.str());
  wl.insert_req(12, "AAA.X");
  wl.insert_wl(7, "BBB.Y");
  std::ostringstream os;
  os << wl;
  EXPECT_EQ("Req: {  { 12->AAA.X }, }\nBBB.Y 7,\nIdx: { { 7->BBB.Y }, }\n", os.str());
}

// The service's configuration, when the process runs one, sets the path cost
// announced with the service (over what the application set).
TEST(PublisherInService, PathCostComesFromTheServiceConfiguration) {
  struct Case {
    const char* config;
    const char* app_cost;
    const char* path_cost;  // null: no PATH_COST may be sent
  };
  const Case cases[] = {
      {"Publisher::BASE_COST = \"20\"\n", "7", "PRICES 20"},
      {"OTHER = \"1\"\n", "7", nullptr},
      {"Publisher::BASE_COST = \"abc\"\n", "-", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Router router;
    qrvqd_test::TempDir dir("rtpub_svc");
    const std::string cfg = dir.write("pub.cfg", c.config);
    const std::string log = (dir.path() / "pub.log").string();
    const std::string addr = router.address();
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(120);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl(QRVQD_RT_PUBLISHER_SERVICE_CHILD, QRVQD_RT_PUBLISHER_SERVICE_CHILD, addr.c_str(),
            c.app_cost, "--config", cfg.c_str(), "--log", log.c_str(), (char*)nullptr);
      _exit(127);
    }
    ASSERT_TRUE(router.wait_msg("DONE", nullptr, nullptr, "R", 10000));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    Event enable;
    ASSERT_TRUE(router.wait_msg("SERVICE_ENABLE", &enable, nullptr, "R", 0));
    Event cost;
    const bool has_cost = router.wait_msg("PATH_COST", &cost, nullptr, "R", 0);
    ASSERT_EQ(c.path_cost != nullptr, has_cost);
    if (has_cost) {
      EXPECT_EQ(c.path_cost, cost.fields().at(vorn::FIDS::DEFAULT_SERVICE));
    }
  }
}

}  // namespace
