// The synchronous client on the shared network thread: complete and
// streaming responses, cancel, misuse, many calling threads, and a network
// thread torn down while a caller still waits.
#include <vorn/HttpClient.h>
#include <vorn/private/NetThreadManager.h>

#include <gtest/gtest.h>

#include "loop_peer.h"
#include "run_loop.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace {

using loop_peer::Conn;
using loop_peer::Gate;
using loop_peer::Server;

// Declared after the peers of a test, so the network thread (and with it
// every pooled connection) is gone before the peers wait for their scripts.
struct NetThreadReset {
  // NetThreadManager::cleanup stops the shared network thread. Locals are destroyed in reverse
  // order, so a reset declared after the Server runs this before the Server's destructor waits on
  // its peer scripts.
  ~NetThreadReset() { NetThreadManager::cleanup(); }
};

// Builds a GET to the peer's URL. The path defaults to the root.
HttpRequest2 get(const Server& s, const std::string& path = "/") {
  HttpRequest2 r(s.url(path));
  r.method(HTTPMETHOD_GET);
  return r;
}

// Copies the response's content buffer into a string. rsp must not be null.
std::string content(HttpResponse2* rsp) {
  return std::string(reinterpret_cast<const char*>(rsp->content()), rsp->content_size());
}

// One client sends three requests in turn. The peer accepting only once shows that every request
// after the first went over the pooled connection.
TEST(HttpClientTest, CompleteResponseComesBackWithItsBody) {
  Server s([](int, Conn& c) {
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  NetThreadReset reset;
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, client.send_header(get(s), HTTPCONTENTSTATUS_COMPLETE));
    HttpResponse2* rsp = client.response();
    ASSERT_NE(nullptr, rsp);
    EXPECT_EQ(200, rsp->status());
    EXPECT_EQ("hello", content(rsp));
    EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, rsp->body().status());
  }
  EXPECT_EQ(1, s.accepted());  // kept alive in the network thread's pool
}

TEST(HttpClientTest, ReaderOfAStreamingBodyBlocksUntilTheRestArrives) {
  Gate rest;
  Server s([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart1");
    rest.wait();
    c.send("part2");
    c.wait_peer_close();
  });
  NetThreadReset reset;
  HttpClient client;
  ASSERT_EQ(0, client.send_header(get(s), HTTPCONTENTSTATUS_COMPLETE));
  HttpResponse2* rsp = client.response();
  ASSERT_NE(nullptr, rsp);
  EXPECT_EQ(200, rsp->status());
  char buf[64];
  // Content-Length is 10 but the peer stops at the gate after 5 bytes, so this first read returns
  // just the 5 bytes already delivered, while the body is still open.
  int n = rsp->body().read(buf, sizeof buf);
  ASSERT_EQ(5, n);
  EXPECT_EQ("part1", std::string(buf, 5));
  // Opening the gate lets the peer send part2. Each later read blocks until bytes arrive and
  // returns 0 or less once the body is complete, which ends the loop below.
  rest.open();
  std::string got;
  while ((n = rsp->body().read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ("part2", got);
  EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, rsp->body().status());
}

// The peer reads the request, never answers, and opens the gate only when it sees the client close
// the connection.
TEST(HttpClientTest, CancelBeforeTheHeaderLeavesNoResponseAndClosesTheConnection) {
  Gate closed;
  Server s([&](int, Conn& c) {
    c.read_request();
    if (c.wait_peer_close()) closed.open();
  });
  NetThreadReset reset;
  HttpClient client;
  ASSERT_EQ(0, client.send_header(get(s), HTTPCONTENTSTATUS_COMPLETE));
  // A wait of 0 only polls. It yields null because the peer never answers.
  EXPECT_EQ(nullptr, client.try_response(0));
  // After cancel, response() must return null at once instead of blocking on a request that will
  // never be answered.
  client.cancel();
  EXPECT_EQ(nullptr, client.response());
  // The gate opens only on the peer seeing the close, so a true wait proves that cancel closed the
  // connection.
  EXPECT_TRUE(closed.wait());
}

TEST(HttpClientTest, TryResponseLeavesTheRequestRunning) {
  Gate answer;
  Server s([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    answer.wait();
    c.send("HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
    c.wait_peer_close();
  });
  NetThreadReset reset;
  HttpClient client;
  ASSERT_EQ(0, client.send_header(get(s), HTTPCONTENTSTATUS_COMPLETE));
  // The 10 wait runs out with null while the peer is held at the gate. The 202 fetched afterwards
  // shows the request kept running after the timeout.
  EXPECT_EQ(nullptr, client.try_response(10));
  answer.open();
  HttpResponse2* rsp = client.response();
  ASSERT_NE(nullptr, rsp);
  EXPECT_EQ(202, rsp->status());
}

TEST(HttpClientTest, BodyAndCancelWithoutARequestPostNothing) {
  HttpClient client;
  // A body with no request open is refused with 22. Cancel, response and try_response on such an
  // idle client must return at once with nothing.
  EXPECT_EQ(22, client.send_body("x", 1, HTTPCONTENTSTATUS_COMPLETE));
  client.cancel();
  EXPECT_EQ(nullptr, client.response());
  EXPECT_EQ(nullptr, client.try_response(0));
}

TEST(HttpClientTest, StreamedRequestBodyReachesTheServer) {
  std::string seen;
  Server s([&](int, Conn& c) {
    const loop_peer::Request r = c.read_request();
    if (!r.ok) return;
    seen = r.body;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    c.wait_peer_close();
  });
  NetThreadReset reset;
  HttpClient client;
  HttpRequest2 r = get(s, "/up");
  r.method(HTTPMETHOD_POST);
  // A chunked header sent with CONTINUE leaves the request body open. The two send_body calls
  // follow, and the one with COMPLETE ends it.
  r.header().set_chunked();
  ASSERT_EQ(0, client.send_header(r, HTTPCONTENTSTATUS_CONTINUE));
  EXPECT_EQ(0, client.send_body("abc", 3, HTTPCONTENTSTATUS_CONTINUE));
  EXPECT_EQ(0, client.send_body("def", 3, HTTPCONTENTSTATUS_COMPLETE));
  HttpResponse2* rsp = client.response();
  ASSERT_NE(nullptr, rsp);
  EXPECT_EQ(200, rsp->status());
  // The peer got both chunks joined in the order they were sent.
  EXPECT_EQ("abcdef", seen);
}

TEST(HttpClientTest, ConnectionFailureArrivesAsAResponse) {
  unsigned short port;
  {
    // The Server is destroyed at the end of this block, so its port is expected to have no
    // listener when the request is made.
    Server gone([](int, Conn&) {});
    port = gone.port();
  }
  NetThreadReset reset;
  HttpClient client;
  HttpRequest2 r("http://127.0.0.1:" + std::to_string(port) + "/");
  r.method(HTTPMETHOD_GET);
  ASSERT_EQ(0, client.send_header(r, HTTPCONTENTSTATUS_COMPLETE));
  HttpResponse2* rsp = client.response();
  ASSERT_NE(nullptr, rsp);
  // The failed connect is not a nonzero return from send_header. It arrives as a response with the
  // socket-error status and a body in the error state.
  EXPECT_EQ(HTTPSTATUS_SOCKET_ERROR, rsp->status());
  EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, rsp->body().status());
}

TEST(HttpClientTest, CallFromTheNetworkThreadIsRefusedInsteadOfHanging) {
  struct Probe {
    std::promise<int> result;
    HttpRequest2 req{"http://127.0.0.1:1/"};
  } probe;
  NetThreadReset reset;
  // The task runs on the network thread itself. A blocking send_header there would wait for its
  // own thread, so it must be refused with 22.
  ASSERT_EQ(0, NetThreadManager::post_task(
                   [](NetThreadManager*, void* p) {
                     Probe* pr = static_cast<Probe*>(p);
                     HttpClient inner;
                     pr->result.set_value(inner.send_header(pr->req, HTTPCONTENTSTATUS_COMPLETE));
                   },
                   &probe));
  std::future<int> f = probe.result.get_future();
  // The ten-second bound turns a hang into a test failure instead of a stuck run.
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(22, f.get());
}

TEST(HttpClientTest, NetworkThreadTornDownWhileACallerWaitsWakesTheCaller) {
  Server s([](int, Conn& c) {
    c.read_request();
    c.wait_peer_close();
  });
  HttpClient client;
  ASSERT_EQ(0, client.send_header(get(s), HTTPCONTENTSTATUS_COMPLETE));
  std::promise<HttpResponse2*> waited;
  // The waiter blocks in response() on its own thread while the main thread tears the network
  // thread down.
  std::thread waiter([&] { waited.set_value(client.response()); });
  // Polls until the peer has accepted, so the request is in flight before cleanup. The helper's
  // deadline bounds the wait.
  for (const auto by = qrvqd_test::deadline(); s.accepted() == 0 && qrvqd_test::before(by);)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Cleanup while the waiter is blocked must wake it with a failure response instead of leaving it
  // parked.
  NetThreadManager::cleanup();
  std::future<HttpResponse2*> f = waited.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
  HttpResponse2* rsp = f.get();
  waiter.join();
  ASSERT_NE(nullptr, rsp);
  EXPECT_EQ(HTTPSTATUS_SOCKET_ERROR, rsp->status());
  EXPECT_EQ("connection pool stopped", rsp->reason());
  // A later request starts a fresh network thread.
  Server again([](int, Conn& c) {
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // Declared after the second Server, so the new network thread is cleaned up before that peer is
  // destroyed.
  NetThreadReset reset;
  ASSERT_EQ(0, client.send_header(get(again), HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_NE(nullptr, client.response());
  // Calling response() a second time after completion still gives the finished response.
  EXPECT_EQ("ok", content(client.response()));
}

// A calling thread cancelled while it waits for the network thread must
// neither dead-lock itself in the unwinding nor leave the facade's lock held:
// the network thread still has to finish the record and go on serving.
TEST(HttpClientTest, CallerCancelledWhileWaitingLeavesTheNetworkThreadWorking) {
  Server s([](int, Conn& c) {
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  NetThreadReset reset;
  Gate hold;
  // The posted task parks the network thread on the gate. The caller's send_header then cannot be
  // served, and it stays waiting.
  ASSERT_EQ(0, NetThreadManager::post_task(
                   [](NetThreadManager*, void* g) { static_cast<Gate*>(g)->wait(); }, &hold));
  struct Call {
    HttpClient* client;
    HttpRequest2 req;
    Gate unwound;
  };
  HttpClient client;
  Call call{&client, get(s), {}};
  pthread_t caller;
  // A raw pthread is used so that pthread_cancel can target it. Call holds the client, the request
  // and the gate the caller opens when its stack unwinds.
  ASSERT_EQ(0, pthread_create(
                   &caller, nullptr,
                   [](void* p) -> void* {
                     Call* c = static_cast<Call*>(p);
                     // Its destructor opens the gate when the thread's stack unwinds, whether by
                     // return or by cancellation.
                     struct Unwound {
                       Gate& g;
                       ~Unwound() { g.open(); }
                     } done{c->unwound};
                     c->client->send_header(c->req, HTTPCONTENTSTATUS_COMPLETE);
                     return nullptr;
                   },
                   &call));
  // The network thread is held, so the caller is (or soon will be) parked in
  // its wait; cancellation then lands inside that wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Cancels first and releases the network thread only afterwards. The cancellation lands in the
  // wait, and the network thread then has to finish the record without the caller.
  ASSERT_EQ(0, pthread_cancel(caller));
  hold.open();
  if (!call.unwound.wait()) {
    ADD_FAILURE() << "cancelled caller never finished unwinding";
    std::fflush(nullptr);
    // _Exit ends the process without running destructors such as NetThreadReset's cleanup, which
    // would wait on the blocked network thread.
    std::_Exit(1);  // the network thread is stuck on the caller's lock
  }
  void* result = nullptr;
  ASSERT_EQ(0, pthread_join(caller, &result));
  // PTHREAD_CANCELED as the result shows the thread ended through cancellation, not by returning
  // from send_header.
  EXPECT_EQ(PTHREAD_CANCELED, result);
  // The facade and the network thread both still work.
  ASSERT_EQ(0, client.send_header(get(s), HTTPCONTENTSTATUS_COMPLETE));
  HttpResponse2* rsp = client.response();
  ASSERT_NE(nullptr, rsp);
  EXPECT_EQ("ok", content(rsp));
}

// The client's destructor at the end of the block must cancel its request. The peer seeing the
// close proves it.
TEST(HttpClientTest, DestroyingTheClientCancelsItsRequest) {
  Gate closed;
  Server s([&](int, Conn& c) {
    c.read_request();
    if (c.wait_peer_close()) closed.open();
  });
  NetThreadReset reset;
  {
    HttpClient client;
    ASSERT_EQ(0, client.send_header(get(s), HTTPCONTENTSTATUS_COMPLETE));
  }
  EXPECT_TRUE(closed.wait());
}

// Four threads send 25 requests each, 100 in all. Every body echoes its own path, so a response
// delivered to the wrong caller counts as a failure.
TEST(HttpClientTest, ManyCallingThreadsShareTheNetworkThread) {
  Server s([](int, Conn& c) {
    for (;;) {
      const loop_peer::Request r = c.read_request(20000);
      if (!r.ok) return;
      // The path lies between the first two spaces of the request line, e.g. "GET /t1/3 HTTP/1.1"
      // yields "/t1/3".
      const size_t a = r.head.find(' ') + 1;
      const std::string path = r.head.substr(a, r.head.find(' ', a) - a);
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" +
             path);
    }
  });
  NetThreadReset reset;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client;
      for (int i = 0; i < 25; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        // A refused send is skipped, which leaves good below 100 and fails the final check.
        if (client.send_header(get(s, path), HTTPCONTENTSTATUS_COMPLETE) != 0) continue;
        HttpResponse2* rsp = client.response();
        if (rsp != nullptr && rsp->status() == 200 && content(rsp) == path) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(100, good.load());
}

}  // namespace
}  // namespace vorn
