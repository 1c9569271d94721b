// The connection pool with small water marks against scripted loopback
// peers: admission and queueing, round-robin dispatch, bounded group queues,
// reuse of idle connections, trimming of the excess, cancelling, and the
// stop that fails every request left when the loop goes away.
#include <vorn/HttpConnectionPool.h>
#include <vorn/Selector2.h>

#include <gtest/gtest.h>

#include "loop_peer.h"

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {
namespace {

using loop_peer::Conn;
using loop_peer::Gate;
using loop_peer::Server;

// Records the pool's callbacks for one request. on_header stores the status, reason and content
// already present, and on_body appends further bytes. Either one calls done when the body status
// is no longer CONTINUE.
class Issuer : public HttpConnectionPool::Delegate {
 public:
  void on_header(HttpConnectionPool::Client& c, const HttpResponse2& rsp) override {
    status = rsp.status();
    reason = rsp.reason();
    body.assign(reinterpret_cast<const char*>(rsp.content()), rsp.content_size());
    // A header that already carries a final body status ends the request here.
    if (rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE) done(c, rsp.body().status());
  }
  void on_body(HttpConnectionPool::Client& c, const char* data, size_t n,
               HttpContentStatus st) override {
    // A null data pointer, as in a final status without bytes, appends nothing.
    if (data) body.append(data, n);
    if (st != HTTPCONTENTSTATUS_CONTINUE) done(c, st);
  }
  // Counts final callbacks, so a test expecting exactly 1 also catches a duplicate final call.
  void done(HttpConnectionPool::Client& c, HttpContentStatus st) {
    final_status = st;
    ++finished;
    // The connection is still lent inside the final callback.
    connection_seen = c.connection() != nullptr;
    // Records the name only when a test supplied an order vector, so completion order can be
    // compared.
    if (order) order->push_back(name);
  }

  std::string name;
  std::vector<std::string>* order = nullptr;
  int status = 0;
  std::string reason;
  std::string body;
  // Stays UNDEFINED until done is called, which tells a request that never finished apart from one
  // that failed.
  HttpContentStatus final_status = HTTPCONTENTSTATUS_UNDEFINED;
  int finished = 0;
  bool connection_seen = false;
};

using PoolTest = loop_peer::LoopTest;

// Answers every request with its own path as the body, after the gate.
std::function<void(int, Conn&)> echo_path(Gate* gate) {
  // The gate is waited on after each request is read, so no answer goes out before the test opens
  // it. A null gate answers at once.
  return [gate](int, Conn& c) {
    for (;;) {
      const loop_peer::Request r = c.read_request(20000);
      if (!r.ok) return;
      if (gate) gate->wait();
      const size_t a = r.head.find(' ') + 1;
      const std::string path = r.head.substr(a, r.head.find(' ', a) - a);
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" +
             path);
    }
  };
}

// A mid of 0 with a group maximum of 1 lets only one connection serve group "g", so b and c must
// queue behind a.
TEST_F(PoolTest, RequestsAboveTheLimitsWaitAndGoOutWhenAConnectionIsReleased) {
  Gate gate;
  Server s(echo_path(&gate));
  HttpConnectionPool pool(
      &sel,
      HttpConnectionPoolOptions().connections_max(4).connections_mid(0).group_connections_max(1));
  Issuer a, b, c;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  HttpConnectionPool::Client* cb = pool.create_client(&b);
  HttpConnectionPool::Client* cc = pool.create_client(&c);
  EXPECT_EQ(0, ca->send_header("g", get(s, "/a"), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, cb->send_header("g", get(s, "/b"), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, cc->send_header("g", get(s, "/c"), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(1u, pool.busy_connections());
  EXPECT_EQ(2u, pool.queued_requests());
  // A queued client has no response yet, but request() already returns its stored request.
  EXPECT_EQ(nullptr, cb->response());
  ASSERT_NE(nullptr, cb->request());  // the queued copy
  gate.open();
  // pump_until runs the loop until the predicate holds or it gives up, and returns which of the
  // two happened.
  ASSERT_TRUE(pump_until([&] { return a.finished && b.finished && c.finished; }));
  EXPECT_EQ("/a", a.body);
  EXPECT_EQ("/b", b.body);
  EXPECT_EQ("/c", c.body);
  EXPECT_TRUE(a.connection_seen);
  // One connection served all three, one after the other.
  EXPECT_EQ(1, s.accepted());
  EXPECT_EQ(0u, pool.busy_connections());
  EXPECT_EQ(1u, pool.free_connections());
  EXPECT_EQ(0u, pool.queued_requests());
  // Once the final callback returned, the connection is back in the pool.
  EXPECT_EQ(nullptr, ca->connection());
  EXPECT_EQ(nullptr, ca->response());
  // Groups without requests are not kept.
  EXPECT_EQ(0u, pool.group_count());
  // Clients from create_client are released by dropping the test's reference, not by delete.
  for (auto* cl : {ca, cb, cc}) cl->decrement_reference();
}

// The connection whose answer frees room for a queued request to another
// host is the idle one trimming closes, while its own read is still on the
// stack: both requests must still complete.
TEST_F(PoolTest, ReleasedConnectionTrimmedByTheDispatchItStarted) {
  Gate gate;
  Server s1(echo_path(&gate));
  Server s2(echo_path(nullptr));
  // Only one connection is allowed in total. The request to s2 queues behind the one to s1, and
  // dispatching it must close the s1 connection, whose answer freed the room, while its read is
  // still running.
  HttpConnectionPool pool(&sel, HttpConnectionPoolOptions().connections_max(1).connections_mid(0));
  Issuer a, b;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  HttpConnectionPool::Client* cb = pool.create_client(&b);
  EXPECT_EQ(0, ca->send_header("g1", get(s1, "/a"), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, cb->send_header("g2", get(s2, "/b"), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(1u, pool.queued_requests());
  gate.open();
  ASSERT_TRUE(pump_until([&] { return a.finished && b.finished; }));
  EXPECT_EQ("/a", a.body);
  EXPECT_EQ("/b", b.body);
  // The one connection left is the new one to s2.
  EXPECT_EQ(1u, pool.free_connections());
  for (auto* cl : {ca, cb}) cl->decrement_reference();
}

TEST_F(PoolTest, GroupQueueIsBounded) {
  Gate gate;
  Server s(echo_path(&gate));
  // One connection for the group and one queue slot: a goes out, b takes the slot, and c is
  // refused with 24.
  HttpConnectionPool pool(&sel, HttpConnectionPoolOptions()
                                    .connections_max(4)
                                    .connections_mid(0)
                                    .group_connections_max(1)
                                    .group_queue_size_max(1));
  Issuer a, b, c;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  HttpConnectionPool::Client* cb = pool.create_client(&b);
  HttpConnectionPool::Client* cc = pool.create_client(&c);
  EXPECT_EQ(0, ca->send_header("g", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, cb->send_header("g", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(24, cc->send_header("g", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(1u, pool.queued_requests());
  gate.open();
  ASSERT_TRUE(pump_until([&] { return a.finished && b.finished; }));
  // A refused request never reaches its delegate.
  EXPECT_EQ(0, c.finished);
  // The group is dropped once its last request has finished.
  EXPECT_EQ(0u, pool.group_count());
  for (auto* cl : {ca, cb, cc}) cl->decrement_reference();
}

// Counts are literal, never "no limit": a request that could never leave
// the queue (no connection allowed, or none for its group) is refused at
// once instead of waiting for ever; a negative count is 0.
TEST_F(PoolTest, ZeroOrNegativeCountsRefuseWhatCouldNeverBeSent) {
  const struct {
    const char* name;
    HttpConnectionPoolOptions options;
    bool first_goes_out;  // the first request finds room; the second never does
  } cases[] = {
      {"no connection", HttpConnectionPoolOptions().connections_max(0), false},
      {"negative connections", HttpConnectionPoolOptions().connections_max(-1), false},
      {"no request of a group in flight above mid",
       HttpConnectionPoolOptions().connections_max(4).connections_mid(0).group_connections_max(0),
       true},
      {"negative group and mid",
       HttpConnectionPoolOptions().connections_max(4).connections_mid(-3).group_connections_max(-1),
       true},
      {"no queue", HttpConnectionPoolOptions().connections_max(1).group_queue_size_max(0), true},
      {"negative queue", HttpConnectionPoolOptions().connections_max(1).group_queue_size_max(-7),
       true},
  };
  // When no connection is allowed, even the first request is refused. Otherwise it goes out, and
  // the second request, which could only queue, is refused because the group limit or the queue
  // size is 0 or below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    Server s(echo_path(&gate));
    HttpConnectionPool pool(&sel, c.options);
    Issuer a, b;
    HttpConnectionPool::Client* ca = pool.create_client(&a);
    HttpConnectionPool::Client* cb = pool.create_client(&b);
    EXPECT_EQ(c.first_goes_out ? 0 : 24,
              ca->send_header("g", get(s, "/a"), HTTPCONTENTSTATUS_COMPLETE));
    EXPECT_EQ(24, cb->send_header("g", get(s, "/b"), HTTPCONTENTSTATUS_COMPLETE));
    // No case leaves anything queued. Every request either went out or was refused.
    EXPECT_EQ(0u, pool.queued_requests());
    EXPECT_EQ(c.first_goes_out ? 1u : 0u, pool.busy_connections());
    gate.open();
    if (c.first_goes_out) {
      // The loop is pumped only when something went out. Otherwise no callback would ever come.
      ASSERT_TRUE(pump_until([&] { return a.finished != 0; }));
      EXPECT_EQ("/a", a.body);
    }
    EXPECT_EQ(0, b.finished);
    EXPECT_EQ(0u, pool.group_count());
    for (auto* cl : {ca, cb}) cl->decrement_reference();
  }
}

// Counts lowered to 0 while requests wait: those could never go out, so they
// fail at once instead of waiting for ever; the one in flight completes.
TEST_F(PoolTest, QueuedRequestsFailWhenTheNewCountsCouldNeverSendThem) {
  // Two lowered settings: no connections at all, or a group limit of 0 above a mid of 0.
  for (const HttpConnectionPoolOptions& lowered :
       {HttpConnectionPoolOptions().connections_max(0),
        HttpConnectionPoolOptions().connections_max(4).connections_mid(0).group_connections_max(
            0)}) {
    Gate gate;
    Server s(echo_path(&gate));
    // A maximum of 1 makes b queue behind a.
    HttpConnectionPool pool(&sel, HttpConnectionPoolOptions().connections_max(1));
    Issuer a, b;
    HttpConnectionPool::Client* ca = pool.create_client(&a);
    HttpConnectionPool::Client* cb = pool.create_client(&b);
    EXPECT_EQ(0, ca->send_header("g", get(s, "/a"), HTTPCONTENTSTATUS_COMPLETE));
    EXPECT_EQ(0, cb->send_header("g", get(s, "/b"), HTTPCONTENTSTATUS_COMPLETE));
    EXPECT_EQ(1u, pool.queued_requests());
    // reset_options fails b before it returns. The checks right after it run without pumping the
    // loop.
    pool.reset_options(lowered);
    EXPECT_EQ(1, b.finished);
    EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, b.final_status);
    EXPECT_EQ(HTTPSTATUS_SOCKET_ERROR, b.status);
    EXPECT_EQ(0u, pool.queued_requests());
    gate.open();
    // The request already in flight still completes under the lowered counts.
    ASSERT_TRUE(pump_until([&] { return a.finished != 0; }));
    EXPECT_EQ("/a", a.body);
    EXPECT_EQ(0u, pool.group_count());
    for (auto* cl : {ca, cb}) cl->decrement_reference();
  }
}

TEST_F(PoolTest, DispatchTakesOneRequestPerGroupInTurn) {
  Gate gate;
  Server s(echo_path(&gate));
  HttpConnectionPool pool(
      &sel,
      HttpConnectionPoolOptions().connections_max(1).connections_mid(0).group_connections_max(5));
  std::vector<std::string> order;
  Issuer first, a1, a2, b1, b2;
  first.name = "first";
  a1.name = "a1";
  a2.name = "a2";
  b1.name = "b1";
  b2.name = "b2";
  std::vector<HttpConnectionPool::Client*> clients;
  for (Issuer* i : {&first, &a1, &a2, &b1, &b2}) {
    i->order = &order;
    clients.push_back(pool.create_client(i));
  }
  EXPECT_EQ(0, clients[0]->send_header("z", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, clients[1]->send_header("a", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, clients[2]->send_header("a", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, clients[3]->send_header("b", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, clients[4]->send_header("b", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(4u, pool.queued_requests());
  gate.open();
  ASSERT_TRUE(pump_until([&] { return order.size() == 5; }));
  // Taking one per group in turn gives a1, b1, a2, b2 after first. Plain arrival order would have
  // been a1, a2, b1, b2.
  EXPECT_EQ((std::vector<std::string>{"first", "a1", "b1", "a2", "b2"}), order);
  for (auto* cl : clients) cl->decrement_reference();
}

TEST_F(PoolTest, TrimmingClosesOnlyTheExcessOfIdleConnections) {
  Server s1(echo_path(nullptr)), s2(echo_path(nullptr)), s3(echo_path(nullptr));
  // A maximum of 2, with each request to a different host, forces trimming once a third host is
  // needed.
  HttpConnectionPool pool(&sel, HttpConnectionPoolOptions().connections_max(2));
  Issuer i1, i2, i3;
  HttpConnectionPool::Client* c1 = pool.create_client(&i1);
  HttpConnectionPool::Client* c2 = pool.create_client(&i2);
  HttpConnectionPool::Client* c3 = pool.create_client(&i3);
  EXPECT_EQ(0, c1->send_header("", get(s1, "/1"), HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return i1.finished == 1; }));
  EXPECT_EQ(0, c2->send_header("", get(s2, "/2"), HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return i2.finished == 1; }));
  EXPECT_EQ(2u, pool.free_connections());
  // A third host: one busy and two idle exceed the bound by one, so only the
  // oldest idle connection goes.
  EXPECT_EQ(0, c3->send_header("", get(s3, "/3"), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(1u, pool.free_connections());
  std::ostringstream os;
  os << pool;
  // Printing the pool lists each connection by host with [IDLE] or [BUSY]. The connection to s1,
  // the oldest idle one, is gone.
  EXPECT_EQ(std::string::npos, os.str().find(s1.host() + " [IDLE]"));
  EXPECT_NE(std::string::npos, os.str().find(s2.host() + " [IDLE]"));
  EXPECT_NE(std::string::npos, os.str().find(s3.host() + " [BUSY]"));
  ASSERT_TRUE(pump_until([&] { return i3.finished == 1; }));
  // The idle connection to the second host is reused.
  EXPECT_EQ(0, c2->send_header("", get(s2, "/again"), HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return i2.finished == 2; }));
  EXPECT_EQ("/again", i2.body);
  // A single accept on s2 proves the idle connection was reused rather than reopened.
  EXPECT_EQ(1, s2.accepted());
  for (auto* cl : {c1, c2, c3}) cl->decrement_reference();
}

TEST_F(PoolTest, CancellingAQueuedRequestTakesItOutOfItsGroup) {
  Gate gate;
  Server s(echo_path(&gate));
  HttpConnectionPool pool(
      &sel,
      HttpConnectionPoolOptions().connections_max(1).connections_mid(0).group_connections_max(1));
  Issuer a, b;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  HttpConnectionPool::Client* cb = pool.create_client(&b);
  EXPECT_EQ(0, ca->send_header("a", get(s), HTTPCONTENTSTATUS_COMPLETE));
  // a and b are in different groups, so b's queued request makes two groups.
  EXPECT_EQ(0, cb->send_header("b", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(1u, pool.queued_requests());
  EXPECT_EQ(2u, pool.group_count());
  // Cancel takes the queued request out of its group, and the then-empty group b is dropped.
  cb->cancel();
  EXPECT_EQ(0u, pool.queued_requests());
  EXPECT_EQ(1u, pool.group_count());
  // After cancel the client has no request, so a body is refused with 22.
  EXPECT_EQ(22, cb->send_body("x", 1, HTTPCONTENTSTATUS_COMPLETE));
  gate.open();
  ASSERT_TRUE(pump_until([&] { return a.finished == 1; }));
  // A cancelled request gets no callback.
  EXPECT_EQ(0, b.finished);
  for (auto* cl : {ca, cb}) cl->decrement_reference();
}

TEST_F(PoolTest, BodyOfAQueuedRequestGoesOutWhenItIsDispatched) {
  Gate gate;
  std::string seen;
  Server s([&](int, Conn& c) {
    for (;;) {
      const loop_peer::Request r = c.read_request(20000);
      if (!r.ok) return;
      gate.wait();
      if (r.method() == "POST") seen = r.body;
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  HttpConnectionPool pool(
      &sel,
      HttpConnectionPoolOptions().connections_max(1).connections_mid(0).group_connections_max(1));
  Issuer a, b;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  HttpConnectionPool::Client* cb = pool.create_client(&b);
  EXPECT_EQ(0, ca->send_header("g", get(s), HTTPCONTENTSTATUS_COMPLETE));
  HttpRequest2 post = get(s, "/post");
  post.method(HTTPMETHOD_POST);
  post.header().set_chunked();
  // CONTINUE leaves b's body open while b waits in the queue. Both chunks sent now must be held
  // and written once b is dispatched.
  EXPECT_EQ(0, cb->send_header("g", post, HTTPCONTENTSTATUS_CONTINUE));
  EXPECT_EQ(0, cb->send_body("queued-", 7, HTTPCONTENTSTATUS_CONTINUE));
  EXPECT_EQ(0, cb->send_body("body", 4, HTTPCONTENTSTATUS_COMPLETE));
  gate.open();
  ASSERT_TRUE(pump_until([&] { return a.finished && b.finished; }));
  // The peer records only the POST's body, which arrived whole and in order.
  EXPECT_EQ("queued-body", seen);
  for (auto* cl : {ca, cb}) cl->decrement_reference();
}

TEST_F(PoolTest, NewRequestOnABusyClientCutsOffTheOldOne) {
  Gate gate;
  Gate closed;
  Server s([&](int index, Conn& c) {
    // The first connection (index 0) never answers and opens the gate when it is closed. Later
    // connections answer "new".
    if (index == 0) {
      c.read_request();
      if (c.wait_peer_close()) closed.open();
      return;
    }
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
  });
  HttpConnectionPool pool(&sel);
  Issuer a;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  EXPECT_EQ(0, ca->send_header("", get(s, "/old"), HTTPCONTENTSTATUS_COMPLETE));
  // Waits until the old request's connection exists, so the new request cuts off a live one.
  ASSERT_TRUE(pump_until([&] { return s.accepted() == 1; }));
  EXPECT_EQ(0, ca->send_header("", get(s, "/new"), HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return a.finished == 1; }));
  // Only the new request finished. The old one produced no callback of its own.
  EXPECT_EQ("new", a.body);
  // A true wait proves the old connection was closed rather than left open.
  EXPECT_TRUE(closed.wait());
  ca->decrement_reference();
}

TEST_F(PoolTest, IdleConnectionClosedByThePeerIsDropped) {
  Server s([](int, Conn& c) {
    // The script ends after one answer, so the idle connection is closed from the peer's side.
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  HttpConnectionPool pool(&sel);
  Issuer a;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  EXPECT_EQ(0, ca->send_header("", get(s), HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return a.finished == 1; }));
  // The pool must notice the close and drop the idle connection without any new request.
  ASSERT_TRUE(pump_until([&] { return pool.free_connections() == 0; }));
  ca->decrement_reference();
}

TEST_F(PoolTest, IdleConnectionPastItsLastRequestTimeoutIsDropped) {
  Gate closed;
  Server s([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    if (c.wait_peer_close()) closed.open();
  });
  HttpConnectionPool pool(&sel);
  Issuer a;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  HttpRequest2 r = get(s);
  // A request timeout of 1 is set on this request.
  r.request_timeout(1);
  EXPECT_EQ(0, ca->send_header("", r, HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return a.finished == 1; }));
  // Right after completion the connection is still idle in the pool, before its timer fires.
  EXPECT_EQ(1u, pool.free_connections());
  // The limit of the last request stays on the idle connection; its expiry
  // closes the connection from the connection's own timer.
  ASSERT_TRUE(pump_until([&] { return pool.free_connections() == 0; }));
  EXPECT_TRUE(closed.wait());
  ca->decrement_reference();
}

TEST_F(PoolTest, StopFailsEveryRequestLeftAndRefusesNewOnes) {
  Server s([](int, Conn& c) {
    c.read_request();
    c.wait_peer_close();
  });
  HttpConnectionPool pool(
      &sel,
      HttpConnectionPoolOptions().connections_max(1).connections_mid(0).group_connections_max(1));
  Issuer a, b;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  HttpConnectionPool::Client* cb = pool.create_client(&b);
  // a takes the only connection and b queues. Stop must fail both the busy request and the queued
  // one.
  EXPECT_EQ(0, ca->send_header("g", get(s), HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0, cb->send_header("g", get(s), HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return s.accepted() == 1; }));
  // Every callback has run by the time stop returns, since the checks below do not pump the loop.
  pool.stop();
  for (Issuer* i : {&a, &b}) {
    EXPECT_EQ(1, i->finished);
    EXPECT_EQ(HTTPSTATUS_SOCKET_ERROR, i->status);
    EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, i->final_status);
    EXPECT_EQ("connection pool stopped", i->reason);
  }
  EXPECT_EQ(0u, pool.busy_connections());
  EXPECT_EQ(0u, pool.queued_requests());
  // A stopped pool refuses new requests with 32.
  EXPECT_EQ(32, ca->send_header("g", get(s), HTTPCONTENTSTATUS_COMPLETE));
  for (auto* cl : {ca, cb}) cl->decrement_reference();
}

TEST_F(PoolTest, ClientsKeepThePoolAliveAfterThePoolObjectIsGone) {
  Server s(echo_path(nullptr));
  Issuer a;
  HttpConnectionPool::Client* ca;
  {
    HttpConnectionPool pool(&sel);
    ca = pool.create_client(&a);
  }
  // The pool object is gone, but the client still sends and completes its request.
  EXPECT_EQ(0, ca->send_header("", get(s, "/late"), HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return a.finished == 1; }));
  EXPECT_EQ("/late", a.body);
  ca->decrement_reference();
}

TEST_F(PoolTest, EmptyHostOrGroupIsRefused) {
  HttpConnectionPool pool(&sel);
  Issuer a;
  HttpConnectionPool::Client* ca = pool.create_client(&a);
  HttpRequest2 r("http://127.0.0.1:1/");
  // The four-argument form takes the host and the group explicitly. An empty value of either is
  // refused with 22, and no group is created.
  EXPECT_EQ(22, ca->send_header("", "g", r, HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(22, ca->send_header("127.0.0.1:1", "", r, HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_EQ(0u, pool.group_count());
  ca->decrement_reference();
}

}  // namespace
}  // namespace vorn
