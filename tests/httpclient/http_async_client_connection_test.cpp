// The one-request asynchronous connection: hooks in order, reuse, framing,
// interim answers, time-outs, and the failures it must report.
#include <vorn/HttpAsyncClientConnection.h>
#include <vorn/Selector2.h>

#include <gtest/gtest.h>

#include "hostile_replies.h"
#include "loop_peer.h"
#include "socket_queues.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorn {
namespace {

using loop_peer::Conn;
using loop_peer::Gate;
using loop_peer::Server;

struct Result {
  int err;
  int status;
  std::string reason;
  std::string body;
};

class Probe : public HttpAsyncClientConnection {
 public:
  explicit Probe(Selector2* sel) : HttpAsyncClientConnection(sel) {}

  std::vector<int> header_statuses;
  std::vector<Result> results;
  bool* deleted_in_header = nullptr;  // when set, on_header deletes the object
  std::vector<HttpRequest2> chained;  // sent one by one from on_response
  std::vector<std::pair<std::string, std::string>> last_header;  // of the last response

 protected:
  void on_header(HttpRequest2&, HttpResponse2& rsp) override {
    header_statuses.push_back(rsp.status());
    if (deleted_in_header != nullptr) {
      bool* flag = deleted_in_header;
      delete this;
      *flag = true;
    }
  }
  void on_response(int err, HttpRequest2&, HttpResponse2& rsp) override {
    last_header = hostile::lines_of(rsp.header());
    results.push_back(
        {err, rsp.status(), rsp.reason(),
         std::string(reinterpret_cast<const char*>(rsp.content()), rsp.content_size())});
    if (!chained.empty()) {
      HttpRequest2 next = chained.front();
      chained.erase(chained.begin());
      request(next);
    }
  }
};

using AsyncConnectionTest = loop_peer::LoopTest;

// The client's end of the loopback connection whose local port is `port`.
int client_fd_on_port(unsigned short port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

// A chunk longer than a header, all read but its final line feed, is data
// still to come: the response completes once that byte arrives.
TEST_F(AsyncConnectionTest, LongChunkOneByteShortWaitsForTheRest) {
  const std::string data(5000, 'd');
  std::atomic<int> peer_port{0};
  Gate rest;
  Server s([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + data + "\r");
    // Acknowledged bytes sit in the client's receive queue.
    if (!qrvqd_test::wait_delivered(c.fd())) return;
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    peer_port = ntohs(a.sin_port);
    if (!rest.wait()) return;
    c.send("\n0\r\n\r\n");
    c.wait_peer_close();
  });
  Probe p(&sel);
  ASSERT_EQ(0, p.request(get(s)));
  ASSERT_TRUE(pump_until([&] { return peer_port != 0 || !p.results.empty(); }));
  ASSERT_TRUE(p.results.empty()) << p.results[0].reason;
  const int fd = client_fd_on_port(static_cast<unsigned short>(peer_port.load()));
  ASSERT_GE(fd, 0);
  // Every byte sent so far has been read, and so parsed, by the client.
  ASSERT_TRUE(
      pump_until([&] { return !p.results.empty() || qrvqd_test::receive_queue_empty(fd); }));
  rest.open();
  ASSERT_TRUE(pump_until([&] { return !p.results.empty(); }));
  EXPECT_EQ(0, p.results[0].err) << p.results[0].reason;
  EXPECT_EQ(200, p.results[0].status);
  EXPECT_TRUE(p.results[0].body == data) << p.results[0].body.size();
}

// White space before the status line is dropped as it is read: a server
// sending nothing else never makes it pile up in the read buffer, and a
// response behind it is still read.
TEST_F(AsyncConnectionTest, BlankLinesBeforeTheStatusLineNeverPileUp) {
  std::atomic<bool> delivered{false};
  Gate answer;
  Server s(loop_peer::blank_lines_then(&delivered, &answer,
                                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Probe p(&sel);
  ASSERT_EQ(0, p.request(get(s)));
  // Every blank line has been read by the client.
  ASSERT_TRUE(pump_until([&] {
    return !p.results.empty() || (delivered && qrvqd_test::receive_queue_empty(p.sock()));
  }));
  const bool waiting = p.results.empty();
  const size_t held = p.read_buffer_size();
  answer.open();
  ASSERT_TRUE(waiting) << p.results[0].reason;
  EXPECT_LT(held, 64u * 1024);
  ASSERT_TRUE(pump_until([&] { return !p.results.empty(); }));
  EXPECT_EQ(0, p.results[0].err) << p.results[0].reason;
  EXPECT_EQ(200, p.results[0].status);
  EXPECT_EQ("ok", p.results[0].body);
}

TEST_F(AsyncConnectionTest, ResponsesOfEveryFramingAreReported) {
  const struct {
    const char* name;
    const char* response;
    bool close_after;
    int status;
    const char* body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", false,
       200, "abc"},
      // A chunk size skips leading blanks and ends at the first byte that
      // is no hex digit.
      {"chunk_size_after_blanks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 2\r\nab\r\n\t1\r\nc\r\n 0\r\n\r\n",
       false, 200, "abc"},
      {"junk_after_chunk_size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2xyz\r\nab\r\n1 z\r\nc\r\n0\r\n\r\n",
       false, 200, "abc"},
      {"read_to_close", "HTTP/1.1 200 OK\r\n\r\nrest", true, 200, "rest"},
      {"interim_skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200,
       "ok"},
      {"no_content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"not_modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, 304, ""},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(0), size_t(3)}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      Server s([&](int, Conn& conn) {
        if (!conn.read_request().ok) return;
        conn.send_split(c.response, piece);
        if (!c.close_after) conn.wait_peer_close();
      });
      Probe p(&sel);
      ASSERT_EQ(0, p.request(get(s)));
      ASSERT_TRUE(pump_until([&] { return !p.results.empty(); }));
      ASSERT_EQ(1u, p.results.size());
      EXPECT_EQ(0, p.results[0].err);
      EXPECT_EQ(c.status, p.results[0].status);
      EXPECT_EQ(c.body, p.results[0].body);
      ASSERT_EQ(1u, p.header_statuses.size());  // the interim answer is never a header
      EXPECT_EQ(c.status, p.header_statuses[0]);
    }
  }
}

TEST_F(AsyncConnectionTest, SecondRequestToTheSameAddressReusesTheConnection) {
  Server s([](int, Conn& c) {
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Probe p(&sel);
  p.max_inactivity(1);
  ASSERT_EQ(0, p.request(get(s)));
  ASSERT_TRUE(pump_until([&] { return p.results.size() == 1; }));
  // Idle for longer than the read time-out: the idle connection is not
  // timed out (that would report a failure for no request), so it carries
  // the next request.
  const auto idle_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2300);
  while (std::chrono::steady_clock::now() < idle_until) sel.dispatch(50, nullptr);
  ASSERT_EQ(0, p.request(get(s)));
  ASSERT_TRUE(pump_until([&] { return p.results.size() == 2; }));
  EXPECT_EQ(0, p.results[1].err);
  EXPECT_EQ(1, s.accepted());
}

TEST_F(AsyncConnectionTest, RequestWhileOneIsInProgressIsRefused) {
  Gate answer;
  Server s([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    answer.wait();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    c.wait_peer_close();
  });
  Probe p(&sel);
  ASSERT_EQ(0, p.request(get(s)));
  EXPECT_EQ(-1, p.request(get(s)));
  answer.open();
  ASSERT_TRUE(pump_until([&] { return !p.results.empty(); }));
  EXPECT_EQ(1u, p.results.size());
}

TEST_F(AsyncConnectionTest, PeerCloseBeforeALengthFramedBodyEndsIsAFailure) {
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  Probe p(&sel);
  ASSERT_EQ(0, p.request(get(s)));
  ASSERT_TRUE(pump_until([&] { return !p.results.empty(); }));
  EXPECT_EQ(32, p.results[0].err);
  EXPECT_EQ("Socket Error, e=32", p.results[0].reason);
}

TEST_F(AsyncConnectionTest, ServerThatNeverAnswersIsTimedOut) {
  EXPECT_GT(HttpAsyncClientConnection::DEFAULT_READ_TIMEOUT, 0u);
  Server s([](int, Conn& c) {
    c.read_request();
    c.wait_peer_close();
  });
  Probe p(&sel);
  EXPECT_EQ(HttpAsyncClientConnection::DEFAULT_READ_TIMEOUT, p.max_inactivity());
  p.max_inactivity(1);
  ASSERT_EQ(0, p.request(get(s)));
  ASSERT_TRUE(pump_until([&] { return !p.results.empty(); }));
  EXPECT_EQ(110, p.results[0].err);
  EXPECT_EQ("Time out reading data.", p.results[0].reason);
}

TEST_F(AsyncConnectionTest, ErrorOfOneRequestIsNotCarriedIntoTheNext) {
  Server bad([](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("NOT HTTP\r\n\r\n");
    c.wait_peer_close();
  });
  Server good([](int, Conn& c) {
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Probe p(&sel);
  ASSERT_EQ(0, p.request(get(bad)));
  ASSERT_TRUE(pump_until([&] { return p.results.size() == 1; }));
  EXPECT_EQ(-1, p.results[0].err);
  EXPECT_EQ("Couldn't parse server's HTTP Response.", p.results[0].reason);
  ASSERT_EQ(0, p.request(get(good)));
  ASSERT_TRUE(pump_until([&] { return p.results.size() == 2; }));
  EXPECT_EQ(0, p.results[1].err);
  EXPECT_EQ("ok", p.results[1].body);
}

TEST_F(AsyncConnectionTest, StartFailuresAreReportedFromWithinRequest) {
  Probe p(&sel);
  HttpRequest2 nohost;
  nohost.method(HTTPMETHOD_GET);
  nohost.url().reset("/x");
  ASSERT_EQ(0, p.request(nohost));
  ASSERT_EQ(1u, p.results.size());
  EXPECT_EQ(22, p.results[0].err);
  EXPECT_EQ("Host header not specified", p.results[0].reason);
  EXPECT_FALSE(p.handling_request());

  HttpRequest2 bad("http://no.such.host.invalid/");
  bad.method(HTTPMETHOD_GET);
  ASSERT_EQ(0, p.request(bad));
  ASSERT_EQ(2u, p.results.size());
  EXPECT_NE(0, p.results[1].err);
  EXPECT_EQ("Could not resolve host", p.results[1].reason);
}

TEST_F(AsyncConnectionTest, ClearInProgressClosesWithoutAnyHook) {
  Gate closed;
  Server s([&](int, Conn& c) {
    c.read_request();
    if (c.wait_peer_close()) closed.open();
  });
  Probe p(&sel);
  ASSERT_EQ(0, p.request(get(s)));
  ASSERT_TRUE(pump_until([&] { return s.accepted() == 1 && !p.pending(); }));
  p.clear();
  EXPECT_TRUE(closed.wait());
  EXPECT_FALSE(p.handling_request());
  EXPECT_TRUE(p.results.empty());
}

TEST_F(AsyncConnectionTest, DeletingTheObjectInAHookStopsProcessing) {
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.wait_peer_close();
  });
  Probe* p = new Probe(&sel);
  bool deleted = false;
  p->deleted_in_header = &deleted;
  ASSERT_EQ(0, p->request(get(s)));
  ASSERT_TRUE(pump_until([&] { return deleted; }));
}

// Bytes the server sends while no request is in progress answer nothing: they
// must neither be reported as a second response to the finished request nor
// be taken for the answer to the next one.
TEST_F(AsyncConnectionTest, DataWhileIdleIsNeverReportedAsAResponse) {
  Gate junk;
  Server s([&](int n, Conn& c) {
    if (n == 0) {
      if (!c.read_request().ok) return;
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      junk.wait();
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
      c.wait_peer_close();
      return;
    }
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
  });
  Probe p(&sel);
  ASSERT_EQ(0, p.request(get(s)));
  ASSERT_TRUE(pump_until([&] { return p.results.size() == 1; }));
  junk.open();
  // The unsolicited answer ends the kept connection.
  ASSERT_TRUE(pump_until([&] { return p.dead(); }));
  EXPECT_EQ(1u, p.results.size());
  ASSERT_EQ(0, p.request(get(s)));
  ASSERT_TRUE(pump_until([&] { return p.results.size() >= 2; }));
  ASSERT_EQ(2u, p.results.size());
  EXPECT_EQ(0, p.results[1].err);
  EXPECT_EQ("fresh", p.results[1].body);
}

// The same for bytes that arrive together with the end of the response.
TEST_F(AsyncConnectionTest, BytesBehindACompleteResponseAreNeverTheNextAnswer) {
  for (const char* first : loop_peer::kCompleteResponses) {
    SCOPED_TRACE(first);
    Server s(loop_peer::stale_bytes_behind(first));
    Probe p(&sel);
    ASSERT_EQ(0, p.request(get(s)));
    ASSERT_TRUE(pump_until([&] { return p.results.size() == 1; }));
    ASSERT_EQ(0, p.request(get(s)));
    ASSERT_TRUE(pump_until([&] { return p.results.size() >= 2; }));
    ASSERT_EQ(2u, p.results.size());
    EXPECT_EQ(0, p.results[1].err);
    EXPECT_EQ("fresh", p.results[1].body);
    EXPECT_EQ(2, s.accepted());
  }
}

// An application commonly starts its next request from on_response: that
// request is then in progress, and finishing the old one must not say
// otherwise (nor drop the new one's read time-out).
TEST_F(AsyncConnectionTest, RequestStartedFromOnResponseIsInProgress) {
  Gate second;
  Server s([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    if (!c.read_request().ok) return;
    second.wait();
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n");
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 204 No Content\r\n\r\n");
    c.wait_peer_close();
  });
  Probe p(&sel);
  p.chained = {get(s, "/2"), get(s, "/3")};
  ASSERT_EQ(0, p.request(get(s, "/1")));
  ASSERT_TRUE(pump_until([&] { return p.results.size() == 1; }));
  EXPECT_TRUE(p.handling_request());
  EXPECT_EQ(-1, p.request(get(s, "/refused")));
  second.open();
  ASSERT_TRUE(pump_until([&] { return p.results.size() == 3; }));
  EXPECT_EQ("first", p.results[0].body);
  EXPECT_EQ(0, p.results[1].err);
  EXPECT_EQ("second", p.results[1].body);
  EXPECT_EQ(204, p.results[2].status);
  EXPECT_FALSE(p.handling_request());
  EXPECT_EQ(1, s.accepted());
}

TEST_F(AsyncConnectionTest, TrailersNeverReplaceTheStatusReasonOrHeaderBlock) {
  for (const auto& c : hostile::forged_trailers()) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.reply();
    Server s([&](int, Conn& conn) {
      if (!conn.read_request().ok) return;
      conn.send(reply);
      conn.wait_peer_close();
    });
    Probe p(&sel);
    ASSERT_EQ(0, p.request(get(s)));
    ASSERT_TRUE(pump_until([&] { return !p.results.empty(); }));
    ASSERT_EQ(1u, p.results.size());
    EXPECT_EQ(0, p.results[0].err);
    EXPECT_EQ(200, p.results[0].status);
    EXPECT_EQ("Fine", p.results[0].reason);
    EXPECT_EQ(c.body, p.results[0].body);
    EXPECT_EQ(hostile::trailer_reply_header(), p.last_header);
  }
}

}  // namespace
}  // namespace vorn
