#include <vorn/HttpConnection3.h>
#include <vorn/Selector2.h>
#include <vorn/TcpServer3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <chrono>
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

using qrvqd_test::RawClient;

class Conn3;

struct World3 {
  std::vector<std::string> requests;  // "path|body"
  std::function<void(Conn3&, HttpRequest2&)> answer;
  unsigned linger_ms = HttpConnection3::DEFAULT_LINGER_MS;
  unsigned write_timeout_ms = HttpConnection3::DEFAULT_WRITE_TIMEOUT_MS;
  int live = 0;  // connections not yet destroyed
};

class Conn3 : public HttpConnection3 {
 public:
  explicit Conn3(World3* w) : m_world(w) {
    linger_ms(w->linger_ms);
    write_timeout_ms(w->write_timeout_ms);
    ++w->live;
  }
  ~Conn3() override { --m_world->live; }
  void on_request(HttpRequest2& req) override {
    m_world->requests.push_back(req.url().path() + "|" +
                                std::string(req.body().c_str(), req.body().size()));
    if (m_world->answer) m_world->answer(*this, req);
  }

 private:
  World3* m_world;
};

struct Creator3 : TcpConnectionCreator<Conn3> {
  explicit Creator3(World3* w) : world(w) {}
  std::unique_ptr<Conn3> create() { return std::unique_ptr<Conn3>(new Conn3(world)); }
  void destroy(Conn3* c) { delete c; }
  World3* world;
};

HttpResponse2 response(HttpVersion v, const std::string& body) {
  HttpResponse2 rsp;
  rsp.version(v);
  rsp.status(HTTPSTATUS_OK).reason("OK");
  rsp.set_content(body);
  return rsp;
}

class HttpConnection3Test : public ::testing::Test {
 protected:
  HttpConnection3Test()
      : m_sel(false), m_server(std::unique_ptr<Creator3>(new Creator3(&m_world)), &m_sel) {
    EXPECT_EQ(0, m_server.open(0, SYS_LOCALHOST));
    m_world.answer = [](Conn3& c, HttpRequest2&) {
      EXPECT_EQ(0, c.send_response(response(HTTPVERSION_11, "hi")));
    };
  }
  std::unique_ptr<RawClient> client() {
    return std::unique_ptr<RawClient>(
        new RawClient(m_server.local_port(), [this] { m_sel.dispatch(10, nullptr); }));
  }
  World3 m_world;
  Selector2 m_sel;
  TcpServer3<Conn3, Creator3> m_server;
};

const std::string k_hi = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";

TEST_F(HttpConnection3Test, KeepsTheConnectionForRequestsAndServesRequestsSentTogether) {
  auto c = client();
  c->send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_hi.size()));
  EXPECT_EQ(k_hi, c->take_all());
  c->send(
      "GET /2 HTTP/1.1\r\nHost: h\r\n\r\nPOST /3 HTTP/1.1\r\nHost: h\r\nContent-Length: "
      "3\r\n\r\nabc");
  ASSERT_TRUE(c->wait_bytes(2 * k_hi.size()));
  EXPECT_EQ(k_hi + k_hi, c->take_all());
  EXPECT_EQ((std::vector<std::string>{"/1|", "/2|", "/3|abc"}), m_world.requests);
  EXPECT_FALSE(c->closed_by_peer());
}

struct CloseCase {
  const char* name;
  std::string request;
  HttpVersion rsp_version;
  bool closes;
};

TEST_F(HttpConnection3Test, ClosesWhenTheRequestOrTheResponseSaysSo) {
  const CloseCase cases[] = {
      {"close token", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", HTTPVERSION_11,
       true},
      {"close among tokens", "GET / HTTP/1.1\r\nHost: h\r\nConnection: foo , close\r\n\r\n",
       HTTPVERSION_11, true},
      {"capitalised Close is no close token",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", HTTPVERSION_11, false},
      {"HTTP/1.0 response", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", HTTPVERSION_10, true},
      {"HTTP/1.0 request", "GET / HTTP/1.0\r\n\r\n", HTTPVERSION_11, true},
      {"HTTP/1.0 request with another token", "GET / HTTP/1.0\r\nConnection: te\r\n\r\n",
       HTTPVERSION_11, true},
      {"HTTP/1.0 request asking to stay open", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       HTTPVERSION_11, false},
  };
  for (const CloseCase& cc : cases) {
    m_world.answer = [&cc](Conn3& c, HttpRequest2&) {
      EXPECT_EQ(0, c.send_response(response(cc.rsp_version, "hi")));
    };
    m_world.requests.clear();
    auto c = client();
    if (cc.closes) {
      // A request sent behind the last one is never served.
      c->send(cc.request + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(c->wait_closed()) << cc.name;
      const std::string& got = c->received();
      EXPECT_EQ(std::string::npos, got.find("HTTP/", 1)) << cc.name << ": " << got;
      EXPECT_EQ("\r\n\r\nhi", got.substr(got.size() >= 6 ? got.size() - 6 : 0)) << cc.name;
      EXPECT_EQ(std::vector<std::string>{"/|"}, m_world.requests) << cc.name;
    } else {
      c->send(cc.request);
      // Open: a second request is answered too.
      ASSERT_TRUE(c->wait_bytes(k_hi.size())) << cc.name;
      c->take_all();
      c->send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(c->wait_bytes(k_hi.size())) << cc.name;
      EXPECT_FALSE(c->closed_by_peer()) << cc.name;
    }
  }
}

TEST_F(HttpConnection3Test, MalformedAndOversizedRequestsAreRefusedAndClosed) {
  const std::string refusal = "HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n";
  const std::string big =
      "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  auto c = client();
  c->send(big);
  ASSERT_TRUE(c->wait_closed());
  EXPECT_EQ(refusal, c->received());
  EXPECT_TRUE(m_world.requests.empty());
}

// Every refusal is the one 400 "Malformed Request", HTTP/1.0 with
// "Connection: close" whatever version the request named (an unknown method
// or version and a coding before chunked included), and the connection
// closes after it.
TEST_F(HttpConnection3Test, RefusalTable) {
  const std::string refusal = "HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n";
  for (const qrvqd_test::RefusalRow& row : qrvqd_test::refusal_rows()) {
    if (row.served_by_request_parser) continue;
    auto c = client();
    c->send(row.bytes);
    // No half-close: a refusal that waited for the client would time out.
    ASSERT_TRUE(c->wait_closed()) << row.name;
    EXPECT_EQ(refusal, c->received()) << row.name;
    EXPECT_TRUE(m_world.requests.empty()) << row.name << ": " << m_world.requests.front();
    m_world.requests.clear();
  }
}

// Host names one authority: a list or two words are refused as two Host
// lines are.
TEST_F(HttpConnection3Test, HostThatIsNotOneAuthorityIsRefused) {
  const std::string refusal = "HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n"},
      {"two words", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"},
      {"list on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a,b\r\n\r\n"},
      {"a port that is no number", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n"},
  };
  for (const auto& k : cases) {
    auto c = client();
    c->send(k.sent);
    ASSERT_TRUE(c->wait_closed()) << k.name;
    EXPECT_EQ(refusal, c->received()) << k.name;
  }
  EXPECT_TRUE(m_world.requests.empty());
  // Every form of host a URI allows is one host, with or without a port
  // (empty too); a path, user info or a port that is no number is none.
  const struct {
    const char* value;
    bool served;
  } hosts[] = {
      {" a:80 ", true},
      {"a:", true},
      {"[::1]:", true},
      {"[fe80::1%25eth0]", true},
      {"[fe80::1%25en%2F1]:8080", true},
      {"[v1.x]", true},
      {"[V7f.a:b!$]:80", true},
      {"[fe80::1%eth0]", false},
      {"[fe80::1%25]", false},
      {"[v1.]", false},
      {"[v.x]", false},
      {"[v1.a,b]", false},
      {"[v1.x]/p", false},
      {"[::1]:8x", false},
      {"u@[::1]", false},
      // Brackets that do not enclose exactly one literal.
      {"[::1]]", false},
      {"[[::1]]", false},
      {"::1]", false},
      {"[]", false},
      {"[]:80", false},
      {"[g::1]", false},
      // Zones: "%25" and a name of unreserved bytes and whole escapes.
      {"[fe80::1%25EN0]", true},
      {"[::1%2525]", true},
      {"[::1%25%]", false},
      {"[::1%25%2]", false},
      {"[::1%25%zz]", false},
      {"[::1%25eth0%]", false},
      // IPvFuture in either case; its version is hexadecimal.
      {"[VF.a]", true},
      {"[vg.a]", false},
      {"[v1.a%2Cb]", false},
      {"[v1.a]b", false},
      {"[v1.a@b]", false},
      // Ports up to 65535, leading zeros or not, nothing else.
      {"h:65535", true},
      {"h:0000080", true},
      {"h:99999", false},
      {"h:999999", false},
      {"[::1]:123456", false},
      {"h:+80", false},
      {"h: 80", false},
      {"h :80", false},
      {"a:80:80", false},
      {"a?b", false},
      {"a#b", false},
      {"a\\b", false},
      {"a\"b", false},
      {"a\xc3\xa9", false},
      {"\ta\t", true},
  };
  for (const auto& h : hosts) {
    m_world.requests.clear();
    auto c = client();
    c->send(std::string("GET / HTTP/1.1\r\nHost: ") + h.value + "\r\n\r\n");
    if (h.served) {
      ASSERT_TRUE(c->wait_bytes(k_hi.size())) << h.value;
      EXPECT_EQ(k_hi, c->take_all()) << h.value;
    } else {
      ASSERT_TRUE(c->wait_closed()) << h.value;
      EXPECT_EQ(8u, c->received().find(" 400 ")) << h.value << ": " << c->received();
      EXPECT_TRUE(m_world.requests.empty()) << h.value;
    }
  }
}

TEST_F(HttpConnection3Test, ExpectContinueInCapitalsIsAnsweredBeforeTheBody) {
  auto c = client();
  c->send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-CONTINUE\r\nContent-Length: 2\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ASSERT_TRUE(c->wait_bytes(interim.size()));
  EXPECT_EQ(interim, c->take_all());
  EXPECT_TRUE(m_world.requests.empty());
  c->send("xy");
  ASSERT_TRUE(c->wait_bytes(k_hi.size()));
  EXPECT_EQ(k_hi, c->take_all());
  EXPECT_EQ((std::vector<std::string>{"/e|xy"}), m_world.requests);
}

TEST_F(HttpConnection3Test, PiecesOfAClosingResponseCloseOnlyAfterTheLastPiece) {
  Conn3* conn = nullptr;
  m_world.answer = [&](Conn3& c, HttpRequest2&) {
    conn = &c;
    EXPECT_EQ(0, c.send_chunk(response(HTTPVERSION_11, "ab")));
  };
  auto c = client();
  c->send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string first = "HTTP/1.1 200 OK\r\n\r\n2\r\nab\r\n";
  ASSERT_TRUE(c->wait_bytes(first.size()));
  EXPECT_EQ(first, c->take_all());
  ASSERT_NE(nullptr, conn);
  EXPECT_FALSE(conn->dead());
  EXPECT_EQ(0, conn->send_chunk(response(HTTPVERSION_11, "cde")));
  EXPECT_EQ(0, conn->send_chunk(response(HTTPVERSION_11, "")));
  ASSERT_TRUE(c->wait_closed());
  EXPECT_EQ("3\r\ncde\r\n0\r\n\r\n", c->received());
}

TEST_F(HttpConnection3Test, ClosingResponseArrivesWholeThoughTheClientKeepsSending) {
  // Input still unread when the socket is closed makes the kernel reset
  // the connection and drop what it had not sent yet: the client, slow to
  // read, would get a response cut short.
  const std::string big(1024 * 1024, 'z');
  m_world.answer = [&big](Conn3& c, HttpRequest2&) {
    EXPECT_EQ(0, c.send_response(response(HTTPVERSION_11, big)));
  };
  for (int round = 0; round < 3; ++round) {
    m_world.requests.clear();
    std::unique_ptr<RawClient> c(new RawClient(
        m_server.local_port(), [this] { m_sel.dispatch(10, nullptr); }, 4096));
    c->send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(c->wait_for([&](const std::string&) { return m_world.requests.size() == 1; }));
    c->send(std::string(32 * 1024, 'j'));
    ASSERT_TRUE(c->wait_closed()) << round;
    const std::string& got = c->received();
    ASSERT_GT(got.size(), big.size()) << round;
    EXPECT_EQ(big, got.substr(got.size() - big.size())) << round;
  }
}

TEST_F(HttpConnection3Test, ResponseNobodyReadsIsDroppedAtTheWriteLimit) {
  // Kept open after the response, or closing after it (draining), a
  // response in pieces, and one after which the application itself closes
  // the connection with a flush (the base's own drain).
  struct Case {
    const char* name;
    const char* connection;
    bool pieces;
    bool flushing_close;
  } cases[] = {{"keep-alive", "keep-alive", false, false},
               {"closing", "close", false, false},
               {"pieces", "keep-alive", true, false},
               {"closed with a flush by the application", "keep-alive", false, true}};
  m_world.write_timeout_ms = 100;
  for (const Case& k : cases) {
    m_world.answer = [&k](Conn3& c, HttpRequest2&) {
      const std::string big(8 << 20, 'x');
      if (k.pieces) {
        EXPECT_EQ(0, c.send_chunk(response(HTTPVERSION_11, big)));
      } else {
        EXPECT_EQ(0, c.send_response(response(HTTPVERSION_11, big)));
      }
      if (k.flushing_close) {
        c.close(0);
        EXPECT_EQ(TcpConnection2::PEND_CLOSE, c.state());
      }
    };
    std::unique_ptr<RawClient> c(new RawClient(
        m_server.local_port(), [this] { m_sel.dispatch(10, nullptr); }, 4096));
    c->send(std::string("GET / HTTP/1.1\r\nHost: h\r\nConnection: ") + k.connection + "\r\n\r\n");
    ASSERT_TRUE(c->wait_for([&](const std::string&) { return m_world.requests.size() == 1; }));
    // The client reads nothing: the server lets go of the connection.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_world.live != 0 && std::chrono::steady_clock::now() < until)
      m_sel.dispatch(10, nullptr);
    EXPECT_EQ(0, m_world.live) << k.name;
    m_world.requests.clear();
  }
}

TEST_F(HttpConnection3Test, LingeringEndsWithTheClientOrAfterTheLingerTime) {
  struct Case {
    const char* name;
    unsigned linger_ms;
    bool client_closes;
  } cases[] = {{"client closes long before the linger time", 60000, true},
               {"client stays, short linger time", 50, false}};
  for (const Case& lc : cases) {
    m_world.linger_ms = lc.linger_ms;
    auto c = client();
    c->send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The end of the stream arrives while the server still lingers.
    ASSERT_TRUE(c->wait_closed()) << lc.name;
    EXPECT_EQ(k_hi, c->received()) << lc.name;
    if (lc.client_closes) c->close();
    ASSERT_TRUE(c->wait_for([&](const std::string&) { return m_world.live == 0; })) << lc.name;
  }
}

// A refusal after other output on the connection (the interim 100, or a
// whole HTTP/1.1 answer) is HTTP/1.0 with "Connection: close" all the same.
TEST_F(HttpConnection3Test, RefusalAfterOtherOutputIsHttp10AndCloses) {
  const std::string refusal = "HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string first;
    std::string then;
    std::string answer;
  } cases[] = {
      {"malformed chunk after the 100",
       "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3\r\nabc\r\nzz\r\n", "HTTP/1.1 100 Continue\r\n\r\n" + refusal},
      {"bad Host behind an HTTP/1.1 answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a,b\r\n\r\n", k_hi + refusal},
      {"unknown version behind an HTTP/1.1 answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET / HTTP/3.0\r\nHost: h\r\n\r\n", k_hi + refusal},
  };
  for (const auto& k : cases) {
    auto c = client();
    c->send(k.first);
    ASSERT_TRUE(c->wait_text("\r\n\r\n")) << k.name;
    c->send(k.then);
    ASSERT_TRUE(c->wait_closed()) << k.name;
    EXPECT_EQ(k.answer, c->received()) << k.name;
  }
}

// A Host that names no host, or a malformed one, is refused as well: an
// empty name with a port, a percent sign not followed by two hexadecimal
// digits (as the zone of an IPv6 literal is already held to), brackets
// around something that is no IPv6 address, and a port beyond 65535. Each
// is read by some front ends as one host and by others as none.
TEST_F(HttpConnection3Test, HostThatNamesNoHostOrAMalformedOneIsRefused) {
  const char* hosts[] = {":80", ":", "a%zz", "a%", "%", "[1]", "[:]", "[...]", "h:65536"};
  for (const char* h : hosts) {
    m_world.requests.clear();
    auto c = client();
    c->send(std::string("GET / HTTP/1.1\r\nHost: ") + h + "\r\n\r\n");
    ASSERT_TRUE(c->wait_for([&](const std::string& got) {
      return got.size() >= k_hi.size() || c->closed_by_peer();
    })) << h;
    EXPECT_EQ(8u, c->received().find(" 400 ")) << h << ": " << c->received();
    EXPECT_TRUE(m_world.requests.empty()) << h;
  }
}

// A keep-alive connection that answers every request with one large body
// and notes, in its slot, when it goes.
class PacedConn3 : public HttpConnection3 {
 public:
  typedef std::chrono::steady_clock Clock;
  PacedConn3(const std::string* body, Clock::time_point* gone) : m_body(body), m_gone(gone) {
    write_timeout_ms(3000);
  }
  ~PacedConn3() override { *m_gone = Clock::now(); }
  void on_request(HttpRequest2&) override {
    EXPECT_EQ(0, send_response(response(HTTPVERSION_11, *m_body)));
    ++answered;
  }
  int answered = 0;

 private:
  const std::string* m_body;
  Clock::time_point* m_gone;
};

struct PacedCreator3 : TcpConnectionCreator<PacedConn3> {
  PacedCreator3(const std::string* b, PacedConn3::Clock::time_point* g) : body(b), gone(g) {}
  std::unique_ptr<PacedConn3> create() {
    made.push_back(new PacedConn3(body, &gone[made.size()]));
    return std::unique_ptr<PacedConn3>(made.back());
  }
  void destroy(PacedConn3* c) { delete c; }
  const std::string* body;
  PacedConn3::Clock::time_point* gone;  // one slot for each connection made
  std::vector<PacedConn3*> made;
};

// With the host's default send buffer (a listener that sets no size, where
// the server's own listener sets 128 KiB) a full send buffer lets the server
// write again only after much of it has drained, which a slow client takes
// longer than the write limit to read: its reading shows only as the host's
// send queue going down. A keep-alive client that takes 64 KiB every quarter
// second gets the whole of an 8 MiB answer all the same. Beside it on the
// same loop, a client that takes nothing is still dropped about a write
// limit after its output last moved, as the server's end sees it: after the
// client's system last acknowledged a byte.
TEST(HttpConnection3Tcp, SlowButSteadyReaderGetsTheWholeAnswerThroughADefaultSendBuffer) {
  using Clock = std::chrono::steady_clock;
  const int write_ms = 3000;
  const std::string body(8 << 20, 'z');
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + body;
  // Outlives the connections, which note here when they go.
  Clock::time_point gone[2] = {};
  Selector2 sel(false);
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, ::listen(lfd, 4));
  PacedCreator3* creator = new PacedCreator3(&body, gone);
  TcpServer3<PacedConn3, PacedCreator3> server(std::unique_ptr<PacedCreator3>(creator), &sel);
  ASSERT_EQ(0, server.open(lfd));
  // The loop's lateness counts until the client that takes nothing is
  // dropped, and its output is watched until then.
  qrvqd_test::LoopPasses passes([&sel] { sel.dispatch(10, nullptr); });
  qrvqd_test::OutputMoves idle_output;
  auto pump = [&] {
    if (gone[1] == Clock::time_point()) {
      passes();
      if (gone[1] == Clock::time_point() && idle_output.look()) passes.restart();
    } else {
      sel.dispatch(10, nullptr);
    }
  };
  // The reader is accepted first.
  qrvqd_test::PacedClient reader(server.local_port(), pump, 64 << 10,
                                 std::chrono::milliseconds(250));
  ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return creator->made.size() == 1; }));
  qrvqd_test::PacedClient idle(server.local_port(), pump, 0, std::chrono::milliseconds(0));
  ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return creator->made.size() == 2; }));
  // The idle client's answer is queued first, and the watch of its output
  // starts at once; the reader's last, so that it reads from the moment its
  // answer is queued: building 8 MiB may take seconds on a loaded machine,
  // and a reader kept waiting meanwhile would be slower than its pace.
  passes.restart();
  const Clock::time_point asking = Clock::now();
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return creator->made[1]->answered == 1; }));
  PacedConn3* const idle_conn = creator->made[1];
  idle_output.start([idle_conn] { return idle_conn->write_buffer_size(); }, idle_conn->sock(),
                    asking);
  reader.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return creator->made[0]->answered == 1; }));
  reader.start();
  // 8 MiB at 256 KiB a second take 32 s.
  const bool ended = qrvqd_test::pace(
      pump, {&reader, &idle},
      [&] {
        return (reader.eof() || reader.taken() >= whole.size()) && gone[1] != Clock::time_point();
      },
      std::chrono::seconds(150));
  reader.stop();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(reader.got() == whole)
      << reader.got().size() << " of " << whole.size() << " bytes, eof " << reader.eof();
  EXPECT_EQ(Clock::time_point(), gone[0]) << "the reader was cut";
  ASSERT_NE(Clock::time_point(), gone[1]) << "the client that takes nothing was kept";
  EXPECT_GT(idle.queued(), 0u) << "nothing reached the client that takes nothing";
  EXPECT_LT(idle.queued(), whole.size());
  EXPECT_TRUE(idle_output.dropped_a_limit_after_the_last_move(
      gone[1], write_ms, passes.longest_gap_ms(), passes.ms_into_last_pass(gone[1])));
}

}  // namespace
}  // namespace vorn
