#include <vorn/HttpConnection2.h>
#include <vorn/Selector.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "loop_passes.h"
#include "output_moves.h"
#include "paced_client.h"
#include "raw_client.h"
#include "refusal_rows.h"
#include "run_loop.h"

namespace vorn {
namespace {

class Conn2 : public HttpConnection2 {
 public:
  std::vector<std::string> seen;
  HttpVersion rsp_version = HTTPVERSION_11;
  std::string body = "hi";
  // Answered only when the test calls answer(), after on_request returned.
  bool late = false;
  void on_request(HttpRequest2& req) override {
    seen.push_back(req.url().path() + "|" + std::string(req.body().c_str(), req.body().size()));
    if (!late) answer();
  }
  void answer() {
    HttpResponse2 rsp;
    rsp.version(rsp_version);
    rsp.status(HTTPSTATUS_OK).reason("OK");
    rsp.set_content(body);
    send_response(rsp);
  }
};

int g_closed = 0;
void closer(unsigned int, void*) { ++g_closed; }
// Deletes the connection its closure owns.
void deleting_closer(unsigned int, void* owner) {
  ++g_closed;
  static_cast<std::unique_ptr<Conn2>*>(owner)->reset();
}

// Notes when the server's end of a connection closed.
void stamping_closer(unsigned int, void* when) {
  *static_cast<std::chrono::steady_clock::time_point*>(when) = std::chrono::steady_clock::now();
}

// Runs `loop` and collects what arrives on fd until the server closes its
// end (*closed) or the deadline passes.
std::string read_to_close(Selector& loop, int fd, bool* closed) {
  std::string in;
  *closed = false;
  for (const auto by = qrvqd_test::deadline(); !*closed && qrvqd_test::before(by);) {
    loop.dispatch(10, nullptr);
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) in.append(buf, static_cast<size_t>(r));
    *closed = r == 0 || (r < 0 && errno != EAGAIN);
  }
  return in;
}

// One connection over a socketpair on a private first-generation loop.
class HttpConnection2Test : public ::testing::Test {
 protected:
  HttpConnection2Test() : m_loop(false) {
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds));
    g_closed = 0;
    EXPECT_EQ(0, m_conn.server_setup(&m_loop, m_fds[0], &closer, 1, nullptr));
  }
  ~HttpConnection2Test() override { ::close(m_fds[1]); }
  void send(const std::string& s) {
    ASSERT_EQ(static_cast<ssize_t>(s.size()), ::send(m_fds[1], s.data(), s.size(), MSG_NOSIGNAL));
  }
  // Runs the loop until n bytes came back or the server closed.
  std::string receive(size_t n) {
    std::string in;
    for (const auto by = qrvqd_test::deadline(); in.size() < n && qrvqd_test::before(by);) {
      m_loop.dispatch(10, nullptr);
      char buf[4096];
      const ssize_t r = ::recv(m_fds[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) in.append(buf, static_cast<size_t>(r));
      if (r == 0) break;
    }
    return in;
  }
  bool peer_closed() {
    for (const auto by = qrvqd_test::deadline(); qrvqd_test::before(by);) {
      m_loop.dispatch(10, nullptr);
      char b;
      const ssize_t r = ::recv(m_fds[1], &b, 1, MSG_DONTWAIT);
      if (r == 0) return true;
      if (r < 0 && errno != EAGAIN) return true;
    }
    return false;
  }

  Selector m_loop;
  int m_fds[2];
  Conn2 m_conn;
};

const std::string k_hi = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

TEST_F(HttpConnection2Test, ServesRequestsOneAfterTheOtherOnOneConnection) {
  send(
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: "
      "3\r\n\r\nabc");
  EXPECT_EQ(k_hi + k_hi, receive(2 * k_hi.size()));
  EXPECT_EQ((std::vector<std::string>{"/1|", "/2|abc"}), m_conn.seen);
  send("GET /3 HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n");
  EXPECT_EQ(k_hi, receive(k_hi.size()));
  EXPECT_FALSE(m_conn.dead());
}

TEST_F(HttpConnection2Test, CloseTokenOrAnHttp10ResponseClosesTheConnection) {
  send("GET / HTTP/1.1\r\nHost: h\r\nConnection: x, close\r\n\r\n");
  EXPECT_EQ(k_hi, receive(k_hi.size()));
  EXPECT_TRUE(peer_closed());
}

TEST_F(HttpConnection2Test, MalformedRequestIsRefusedAndClosed) {
  send("BREW / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ("HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n", receive(53));
  EXPECT_TRUE(peer_closed());
  EXPECT_TRUE(m_conn.seen.empty());
}

TEST_F(HttpConnection2Test, LengthAndChunkedTogetherAreRefused) {
  // The body behind the chunked end would be another request to a front
  // end that frames by the length.
  send(
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"
      "GET /smuggled HTTP/1.1\r\n\r\n");
  EXPECT_EQ("HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n", receive(53));
  EXPECT_TRUE(peer_closed());
  EXPECT_TRUE(m_conn.seen.empty());
}

// The shared parser's refusals reach this connection too; it answers each
// with its one refusal, HTTP/1.0 whatever the request named, then closes.
TEST(HttpConnection2Refusals, StrictParserTable) {
  for (const qrvqd_test::RefusalRow& row : qrvqd_test::refusal_rows()) {
    if (row.served_by_request_parser) continue;
    Selector loop(false);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    Conn2 conn;
    ASSERT_EQ(0, conn.server_setup(&loop, fds[0], &closer, 1, nullptr));
    ASSERT_EQ(static_cast<ssize_t>(row.bytes.size()),
              ::send(fds[1], row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL));
    std::string in;
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed && std::chrono::steady_clock::now() < until) {
      loop.dispatch(10, nullptr);
      char buf[4096];
      const ssize_t r = ::recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) in.append(buf, static_cast<size_t>(r));
      closed = r == 0 || (r < 0 && errno != EAGAIN);
    }
    EXPECT_TRUE(closed) << row.name;
    EXPECT_EQ("HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n", in) << row.name;
    EXPECT_TRUE(conn.seen.empty()) << row.name;
    ::close(fds[1]);
  }
}

// What the connection does with requests it must not keep serving on.
TEST_F(HttpConnection2Test, RequestsAnsweredWithACloseLeaveNothingBehindServed) {
  HttpServerLimits limits;
  limits.max_body_size = 1000;
  m_conn.set_limits(limits);
  const std::string refused400 = "HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n";
  const std::string refused413 = "HTTP/1.0 413 Request body too large\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string sent;
    std::string answer;
    size_t served;
    uint64_t max_body;
  } cases[] = {
      {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", k_hi, 1,
       1000},
      {"transfer coding on HTTP/1.0",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /b HTTP/1.0\r\n\r\n",
       refused400, 0, 1000},
      {"announced body over the limit",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000000\r\n\r\nabc", refused413, 0, 1000},
      {"announced one byte over", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       refused413, 0, 1000},
      {"chunks over the limit",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
           std::string(1000, 'c') + "\r\n1\r\nc\r\n",
       refused413, 0, 1000},
      // A body limit of 0 lets no body byte in; an empty body passes.
      {"one byte under a limit of 0", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na",
       refused413, 0, 0},
      {"one chunked byte under a limit of 0",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       refused413, 0, 0},
      {"empty body under a limit of 0",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", k_hi, 1, 0},
      // Host names one authority, as two Host lines would not.
      {"Host list", "GET /a HTTP/1.1\r\nHost: a, b\r\n\r\n", refused400, 0, 1000},
      {"Host of two words", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", refused400, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selector loop(false);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    Conn2 conn;
    limits.max_body_size = c.max_body;
    conn.set_limits(limits);
    ASSERT_EQ(0, conn.server_setup(&loop, fds[0], &closer, 2, nullptr));
    ASSERT_EQ(static_cast<ssize_t>(c.sent.size()),
              ::send(fds[1], c.sent.data(), c.sent.size(), MSG_NOSIGNAL));
    bool closed = false;
    const std::string in = read_to_close(loop, fds[1], &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(c.answer, in);
    EXPECT_EQ(c.served, conn.seen.size());
    ::close(fds[1]);
  }
}

// Each wait has its own limit; the short one closes the connection.
TEST_F(HttpConnection2Test, EachWaitEndsAtItsOwnLimit) {
  const struct {
    const char* name;
    unsigned HttpServerLimits::*limit;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"silent connection", &HttpServerLimits::header_timeout_ms, "", ""},
      {"half-sent header", &HttpServerLimits::header_timeout_ms,
       "GET / HTTP/1.1\r\nHost: x\r\nX-A: a",
       "HTTP/1.0 408 Request Timeout\r\nConnection: close\r\n\r\n"},
      {"idle after a response", &HttpServerLimits::idle_timeout_ms,
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n", k_hi},
      {"body that stops", &HttpServerLimits::body_timeout_ms,
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  // A closer may delete its connection, here from inside the timer's call
  // that ends the wait (without a linger, every row closes at once).
  for (const bool deleted : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (deleted ? ", deleted by its closer" : ""));
      HttpServerLimits limits;
      limits.header_timeout_ms = limits.idle_timeout_ms = limits.body_timeout_ms = 600000;
      limits.*c.limit = 50;
      if (deleted) limits.linger_ms = 0;
      Selector loop(false);
      int fds[2];
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      std::unique_ptr<Conn2> conn(new Conn2);
      conn->set_limits(limits);
      g_closed = 0;
      ASSERT_EQ(0, conn->server_setup(&loop, fds[0], deleted ? &deleting_closer : &closer, 2,
                                      deleted ? &conn : nullptr));
      if (!c.sent.empty()) {
        ASSERT_EQ(static_cast<ssize_t>(c.sent.size()),
                  ::send(fds[1], c.sent.data(), c.sent.size(), MSG_NOSIGNAL));
      }
      bool closed = false;
      const std::string in = read_to_close(loop, fds[1], &closed);
      EXPECT_TRUE(closed);
      EXPECT_EQ(c.answer, in);
      if (deleted) {
        EXPECT_EQ(1, g_closed);
        EXPECT_EQ(nullptr, conn.get());
      }
      ::close(fds[1]);
    }
  }
}

// A body must keep the minimum rate: one paced well above it is served
// though it takes longer than the body limit (what waits unread counts),
// and one that trickles is cut though it never falls silent.
TEST_F(HttpConnection2Test, BodyIsHeldToTheMinimumRate) {
  HttpServerLimits limits;
  limits.body_timeout_ms = 300;
  limits.min_body_rate = 100;
  m_conn.set_limits(limits);
  auto pace = [&](int ms) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < next) m_loop.dispatch(5, nullptr);
  };
  // Writes that fail instead of raising SIGPIPE once the server has closed.
  auto put = [&](const std::string& bytes) {
    return ::send(m_fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  ASSERT_TRUE(put("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(put(std::string(100, 'y'))) << i;
    pace(30);
  }
  EXPECT_EQ(k_hi, receive(k_hi.size()));
  send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  // A byte each 30 ms: allowed 300 ms plus 10 ms a byte, it falls behind
  // after about a dozen bytes; twenty seconds of it is a server that lets
  // it hold the connection.
  bool closed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    if (!put("x")) break;
    pace(30);
    char b;
    const ssize_t r = ::recv(m_fds[1], &b, 1, MSG_DONTWAIT);
    closed = r == 0 || (r < 0 && errno != EAGAIN);
  }
  EXPECT_TRUE(closed || peer_closed());
  EXPECT_LT(std::chrono::steady_clock::now(), give_up);
  EXPECT_EQ(1u, m_conn.seen.size());
}

// A client that sends many requests and reads nothing: once its responses
// back up, no more requests are read; once it reads, all are answered.
TEST_F(HttpConnection2Test, PipelinedRequestsWaitWhileResponsesBackUp) {
  m_conn.body = std::string(64 << 10, 'r');
  const std::string one = "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string many;
  for (int i = 0; i < 200; ++i) many += one;
  send(many);
  bool paused = false;
  for (const auto by = qrvqd_test::deadline(); !paused && qrvqd_test::before(by);) {
    m_loop.dispatch(10, nullptr);
    paused = m_conn.reading_paused();
  }
  ASSERT_TRUE(paused);
  EXPECT_LT(m_conn.seen.size(), 200u);
  const std::string rsp = "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + m_conn.body;
  size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got < 200 * rsp.size() && std::chrono::steady_clock::now() < until) {
    m_loop.dispatch(10, nullptr);
    char buf[65536];
    ssize_t r;
    while ((r = ::recv(m_fds[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
      got += static_cast<size_t>(r);
  }
  EXPECT_EQ(200 * rsp.size(), got);
  EXPECT_EQ(200u, m_conn.seen.size());
}

// A listening socket on a loopback port the kernel chose (0 when none).
struct LoopbackListener {
  LoopbackListener() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
  // The next connection, with a small send buffer: most of an answer its
  // client does not take stays queued in the server.
  int accept_small() const {
    const int c = ::accept(fd, nullptr, nullptr);
    const int sndbuf = 65536;
    if (c >= 0) {
      EXPECT_EQ(0, ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)));
    }
    return c;
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int fd;
  unsigned short port = 0;
};

TEST(HttpConnection2Tcp, ClosingResponseArrivesWholeThoughTheClientKeepsSending) {
  // Input still unread when the socket is closed makes the kernel reset
  // the connection and drop what it had not sent yet: the client, slow to
  // read, would get a response cut short.
  Selector loop(false);
  LoopbackListener listener;
  ASSERT_NE(0, listener.port);
  for (int round = 0; round < 3; ++round) {
    Conn2 conn;
    conn.body = std::string(1024 * 1024, 'z');
    g_closed = 0;
    qrvqd_test::RawClient c(
        listener.port, [&loop] { loop.dispatch(10, nullptr); }, 4096);
    const int fd = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, conn.server_setup(&loop, fd, &closer, 1, nullptr));
    c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(c.wait_for([&](const std::string&) { return conn.seen.size() == 1; }));
    c.send(std::string(32 * 1024, 'j'));
    ASSERT_TRUE(c.wait_closed()) << round;
    const std::string& got = c.received();
    ASSERT_GT(got.size(), conn.body.size()) << round;
    EXPECT_EQ(conn.body, got.substr(got.size() - conn.body.size())) << round;
    c.close();
    ASSERT_TRUE(c.wait_for([](const std::string&) { return g_closed == 1; })) << round;
  }
}

// A client that takes none of its answer loses its connection once no
// byte has left for the write limit, whatever the connection was doing
// meanwhile: waiting for the next request, or closing, whether after a
// closing answer or because the wait for the next request ended while an
// answer given after on_request had returned was still queued. A client
// that keeps taking bytes, however slowly, gets the whole answer, though it
// takes longer than the write limit and the wait for its next request ends
// meanwhile.
TEST(HttpConnection2Tcp, OutputNobodyTakesIsDroppedAtTheWriteLimitInEveryState) {
  Selector loop(false);
  LoopbackListener listener;
  ASSERT_NE(0, listener.port);
  const struct {
    const char* name;
    bool late;          // answered after on_request returned
    const char* extra;  // request header lines
    bool reads;         // takes 64 KiB every quarter second; else nothing
    bool deleted;       // the closer deletes the connection
  } cases[] = {
      {"answered late, the wait for the next request ends first", true, "", false, false},
      {"answered late, deleted by its closer", true, "", false, true},
      {"closing answer", false, "Connection: close\r\n", false, false},
      {"answered late, taken slowly", true, "", true, false},
      {"closing answer, taken slowly, deleted by its closer", false, "Connection: close\r\n", true,
       true},
  };
  const std::string body(1 << 20, 'z');
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + body;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<Conn2> owned(new Conn2);
    Conn2& conn = *owned;
    conn.body = body;
    conn.late = k.late;
    HttpServerLimits limits;
    limits.idle_timeout_ms = 1000;
    limits.write_timeout_ms = 2000;
    // Without a linger a closer that deletes runs inside the timer's call,
    // also once the last byte of a closing answer has left.
    if (k.deleted) limits.linger_ms = 0;
    conn.set_limits(limits);
    g_closed = 0;
    auto pump = [&loop] { loop.dispatch(10, nullptr); };
    // Small socket buffers: most of an answer the client does not take yet
    // stays queued in the server.
    qrvqd_test::RawClient c(listener.port, pump, 16384);
    const int fd = listener.accept_small();
    ASSERT_GE(fd, 0);
    if (k.deleted) {
      ASSERT_EQ(0, conn.server_setup(&loop, fd, &deleting_closer, 1, &owned));
    } else {
      ASSERT_EQ(0, conn.server_setup(&loop, fd, &closer, 1, nullptr));
    }
    c.send(std::string("GET / HTTP/1.1\r\nHost: h\r\n") + k.extra + "\r\n");
    for (const auto by = qrvqd_test::deadline(); conn.seen.empty() && qrvqd_test::before(by);)
      pump();
    ASSERT_EQ(1u, conn.seen.size());
    if (k.late) conn.answer();
    std::string got;
    if (k.reads) {
      // 64 KiB, then a quarter second's pause, to the end of the stream.
      bool eof = false;
      for (const auto by = qrvqd_test::deadline(); !eof && qrvqd_test::before(by);) {
        for (size_t round = 0; round < (64u << 10) && !eof && qrvqd_test::before(by);) {
          char buf[65536];
          const ssize_t r = ::recv(c.fd(), buf, (64u << 10) - round, MSG_DONTWAIT);
          if (r > 0) {
            got.append(buf, static_cast<size_t>(r));
            round += static_cast<size_t>(r);
          } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            eof = true;
          } else {
            pump();
          }
        }
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (!eof && std::chrono::steady_clock::now() < next) pump();
      }
      EXPECT_TRUE(eof);
      EXPECT_TRUE(got == whole) << got.size() << " of " << whole.size() << " bytes";
    }
    // The server's end goes: its closer runs, once, when the socket closes.
    for (const auto by = qrvqd_test::deadline(); g_closed == 0 && qrvqd_test::before(by);) pump();
    EXPECT_EQ(1, g_closed);
    if (k.deleted) {
      EXPECT_EQ(nullptr, owned.get());
    } else {
      EXPECT_EQ(-1, conn.sock());
    }
    // Nothing stays armed for the closed connection, kept or deleted.
    EXPECT_TRUE(qrvqd_test::run_until(loop, [&loop] { return loop.is_empty(); }));
    if (!k.reads) {
      // Only the start of the answer was ever sent.
      ASSERT_TRUE(c.wait_closed());
      EXPECT_LT(c.received().size(), whole.size());
    }
  }
}

// A client that stops taking its answer loses the connection a write limit
// after its output last moved: not sooner, and not much later, also when it
// stops just after the timer found bytes moving. (Looked at again only a
// whole limit later, such a connection would stay for almost twice the
// limit.) The output moves as the server's end sees it, which may be a
// while after the client took its last bytes: the client's system
// acknowledges them when it will.
TEST(HttpConnection2Tcp, WriteLimitCountsFromAboutTheLastByteTaken) {
  using Clock = std::chrono::steady_clock;
  const int write_ms = 2000;
  Selector loop(false);
  LoopbackListener listener;
  ASSERT_NE(0, listener.port);
  Conn2 conn;
  // Far more than the client takes while it reads.
  conn.body = std::string(8 << 20, 'z');
  conn.late = true;
  HttpServerLimits limits;
  limits.idle_timeout_ms = 600000;
  limits.write_timeout_ms = write_ms;
  conn.set_limits(limits);
  Clock::time_point closed_at;
  qrvqd_test::LoopPasses passes([&loop] { loop.dispatch(10, nullptr); });
  qrvqd_test::OutputMoves output;
  auto pump = [&] {
    passes();
    if (closed_at == Clock::time_point() && output.look()) passes.restart();
  };
  qrvqd_test::RawClient c(listener.port, pump, 16384);
  const int fd = listener.accept_small();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, conn.server_setup(&loop, fd, &stamping_closer, 1, &closed_at));
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  for (const auto by = qrvqd_test::deadline(); conn.seen.empty() && qrvqd_test::before(by);) pump();
  ASSERT_EQ(1u, conn.seen.size());
  // The output is watched from the answer on; the client takes 16 KiB every
  // 20 ms for a limit and an eighth, past the timer's first look. Its clock
  // starts once the answer is queued: building 8 MiB may take seconds on a
  // loaded machine, and a window that started before would close unread.
  const Clock::time_point answering = Clock::now();
  conn.answer();
  output.start([&conn] { return conn.write_buffer_size(); }, fd, answering);
  passes.restart();
  const Clock::time_point start = Clock::now();
  size_t taken = 0;
  while (Clock::now() < start + std::chrono::milliseconds(write_ms + write_ms / 8)) {
    char buf[16384];
    const ssize_t r = ::recv(c.fd(), buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) taken += static_cast<size_t>(r);
    for (const auto next = Clock::now() + std::chrono::milliseconds(20); Clock::now() < next;)
      pump();
  }
  ASSERT_EQ(Clock::time_point(), closed_at) << "cut while its client took bytes";
  EXPECT_GT(taken, 0u);
  for (const auto by = qrvqd_test::deadline();
       closed_at == Clock::time_point() && qrvqd_test::before(by);)
    pump();
  ASSERT_NE(Clock::time_point(), closed_at) << "the client that stopped taking was kept";
  EXPECT_TRUE(output.dropped_a_limit_after_the_last_move(
      closed_at, write_ms, passes.longest_gap_ms(), passes.ms_into_last_pass(closed_at)));
}

TEST(HttpConnection2Linger, LingeringEndsWithTheClientOrAfterTheLingerTime) {
  struct Case {
    const char* name;
    unsigned linger_ms;
    bool client_closes;
  } cases[] = {{"client closes long before the linger time", 60000, true},
               // Long enough that a loaded machine still sends within it.
               {"client stays and sends, short linger time", 3000, false}};
  for (const Case& k : cases) {
    Selector loop(false);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    g_closed = 0;
    Conn2 conn;
    HttpServerLimits limits;
    limits.linger_ms = k.linger_ms;
    conn.set_limits(limits);
    ASSERT_EQ(0, conn.server_setup(&loop, fds[0], &closer, 1, nullptr));
    const std::string req = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(static_cast<ssize_t>(req.size()),
              ::send(fds[1], req.data(), req.size(), MSG_NOSIGNAL));
    // The end of the stream comes once the response is out; the close
    // itself only when the client closes or the linger time is over, and
    // what the client sends meanwhile is read and dropped.
    std::string in;
    bool eof = false;
    for (const auto by = qrvqd_test::deadline(); !eof && qrvqd_test::before(by);) {
      loop.dispatch(10, nullptr);
      char buf[4096];
      const ssize_t r = ::recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) in.append(buf, static_cast<size_t>(r));
      eof = r == 0;
    }
    ASSERT_TRUE(eof) << k.name;
    EXPECT_EQ(k_hi, in) << k.name;
    EXPECT_EQ(0, g_closed) << k.name;
    if (k.client_closes) {
      ::shutdown(fds[1], SHUT_WR);
    } else {
      const std::string more = "GET /dropped HTTP/1.1\r\nHost: h\r\n\r\n";
      EXPECT_EQ(static_cast<ssize_t>(more.size()),
                ::send(fds[1], more.data(), more.size(), MSG_NOSIGNAL));
    }
    for (const auto by = qrvqd_test::deadline(); g_closed == 0 && qrvqd_test::before(by);)
      loop.dispatch(10, nullptr);
    EXPECT_EQ(1, g_closed) << k.name;
    // Seen closed a loop pass after it closed at most: never sooner than the
    // linger time after the request, but for the loop's whole milliseconds.
    const long long closed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked)
                                    .count();
    if (!k.client_closes) {
      EXPECT_GE(closed_ms, static_cast<long long>(k.linger_ms) - 20) << "closed before its time";
    }
    EXPECT_EQ(1u, conn.seen.size()) << k.name;
    ::close(fds[1]);
  }
}

// With the host's default send buffer (a listener that sets no size) a
// full send buffer lets the server write again only after much of it has
// drained, which a slow client takes longer than the write limit to read:
// its reading shows only as the host's send queue going down. A client that
// takes 64 KiB every quarter second gets the whole of a late 8 MiB answer
// all the same. Beside it on the same loop, a client that takes nothing is
// still dropped about a write limit after its output last moved, as the
// server's end sees it: after the client's system last acknowledged a byte.
TEST(HttpConnection2Tcp, SlowButSteadyReaderGetsTheWholeAnswerThroughADefaultSendBuffer) {
  using Clock = std::chrono::steady_clock;
  const int write_ms = 3000;
  Selector loop(false);
  LoopbackListener listener;
  ASSERT_NE(0, listener.port);
  const std::string body(8 << 20, 'z');
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + body;
  HttpServerLimits limits;
  limits.write_timeout_ms = write_ms;
  // Outlives the connections, whose closers note here.
  Clock::time_point closed_at[2] = {};
  // The loop's lateness counts until the client that takes nothing is
  // dropped, and its output is watched until then.
  qrvqd_test::LoopPasses passes([&loop] { loop.dispatch(10, nullptr); });
  qrvqd_test::OutputMoves idle_output;
  auto pump = [&] {
    if (closed_at[1] == Clock::time_point()) {
      passes();
      if (closed_at[1] == Clock::time_point() && idle_output.look()) passes.restart();
    } else {
      loop.dispatch(10, nullptr);
    }
  };
  Conn2 conns[2];
  int fds[2];
  qrvqd_test::PacedClient reader(listener.port, pump, 64 << 10, std::chrono::milliseconds(250));
  qrvqd_test::PacedClient idle(listener.port, pump, 0, std::chrono::milliseconds(0));
  for (int i = 0; i < 2; ++i) {
    conns[i].body = body;
    conns[i].late = true;
    conns[i].set_limits(limits);
    fds[i] = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(fds[i], 0);
    ASSERT_EQ(0, conns[i].server_setup(&loop, fds[i], &stamping_closer, 1, &closed_at[i]));
  }
  reader.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(qrvqd_test::run_until(
      loop, [&] { return conns[0].seen.size() == 1 && conns[1].seen.size() == 1; }));
  // The idle client's answer is queued first, and the watch of its output
  // starts at once; the reader's last, so that it reads from the moment its
  // answer is queued: building 8 MiB may take seconds on a loaded machine,
  // and a reader kept waiting meanwhile would be slower than its pace.
  passes.restart();
  const Clock::time_point answering = Clock::now();
  conns[1].answer();
  idle_output.start([&conns] { return conns[1].write_buffer_size(); }, fds[1], answering);
  conns[0].answer();
  reader.start();
  // 8 MiB at 256 KiB a second take 32 s.
  const bool ended = qrvqd_test::pace(
      pump, {&reader, &idle},
      [&] {
        return (reader.eof() || reader.taken() >= whole.size()) &&
               closed_at[1] != Clock::time_point();
      },
      std::chrono::seconds(150));
  reader.stop();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(reader.got() == whole)
      << reader.got().size() << " of " << whole.size() << " bytes, eof " << reader.eof();
  EXPECT_EQ(Clock::time_point(), closed_at[0]) << "the reader was cut";
  ASSERT_NE(Clock::time_point(), closed_at[1]) << "the client that takes nothing was kept";
  EXPECT_GT(idle.queued(), 0u) << "nothing reached the client that takes nothing";
  EXPECT_LT(idle.queued(), whole.size());
  EXPECT_TRUE(idle_output.dropped_a_limit_after_the_last_move(
      closed_at[1], write_ms, passes.longest_gap_ms(), passes.ms_into_last_pass(closed_at[1])));
}

// Bytes the client's system accepts before the timer first looks at the
// output count as much as any later. Through the host's default send buffer
// a client that takes a little soon after its answer was queued frees no
// room for the server's next write, and its taking shows only as the host's
// send queue going down: it is dropped about a write limit after its system
// last acknowledged a byte, not a write limit after the answer was queued.
// When that acknowledgement leaves the client's system is the system's own
// affair: the test watches the server's end, where the connection sees it,
// and times the drop from there.
TEST(HttpConnection2Tcp, BytesTakenBeforeTheFirstLookCount) {
  using Clock = std::chrono::steady_clock;
  const int write_ms = 2000;
  Selector loop(false);
  LoopbackListener listener;
  ASSERT_NE(0, listener.port);
  Conn2 conn;
  conn.body = std::string(8 << 20, 'z');
  conn.late = true;
  HttpServerLimits limits;
  limits.idle_timeout_ms = 600000;
  limits.write_timeout_ms = write_ms;
  conn.set_limits(limits);
  Clock::time_point closed_at;
  qrvqd_test::LoopPasses passes([&loop] { loop.dispatch(10, nullptr); });
  auto pump = [&passes] { passes(); };
  // The client's system buffers are left at their defaults.
  qrvqd_test::RawClient c(listener.port, pump);
  const int fd = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, conn.server_setup(&loop, fd, &stamping_closer, 1, &closed_at));
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(qrvqd_test::run_until(loop, [&conn] { return !conn.seen.empty(); }));
  const Clock::time_point answering = Clock::now();
  conn.answer();
  const Clock::time_point queued = Clock::now();
  // A tenth of the limit in, well before the timer's first look a quarter
  // limit in, the client takes 64 KiB once: far less than would let the
  // server write again.
  while (Clock::now() < queued + std::chrono::milliseconds(write_ms / 10)) pump();
  // From then on the test notes when the server's end last saw its output
  // move.
  qrvqd_test::OutputMoves output;
  output.start([&conn] { return conn.write_buffer_size(); }, fd, answering);
  char buf[64 << 10];
  ASSERT_GT(::recv(c.fd(), buf, sizeof(buf), MSG_DONTWAIT), 0);
  int was_arrived = 0;
  passes.restart();
  for (const auto by = qrvqd_test::deadline();
       closed_at == Clock::time_point() && qrvqd_test::before(by);) {
    pump();
    if (closed_at != Clock::time_point()) break;
    if (output.look()) passes.restart();
    int now_arrived = 0;
    if (::ioctl(c.fd(), FIONREAD, &now_arrived) == 0)
      was_arrived = std::max(was_arrived, now_arrived);
  }
  ASSERT_NE(Clock::time_point(), closed_at) << "the client that stopped taking was kept";
  EXPECT_GT(was_arrived, 0) << "nothing more reached the client after it took some";
  EXPECT_GT(output.acknowledgements(), 0)
      << "the client's system acknowledged nothing after it took some";
  EXPECT_TRUE(output.dropped_a_limit_after_the_last_move(
      closed_at, write_ms, passes.longest_gap_ms(), passes.ms_into_last_pass(closed_at)));
}

}  // namespace
}  // namespace vorn
