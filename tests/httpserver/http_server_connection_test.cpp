#include <vorn/HttpServerConnection.h>
#include <vorn/Selector2.h>
#include <vorn/TcpServer3.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "logged_peer_bytes.h"
#include "raw_client.h"
#include "refusal_rows.h"
#include "run_loop.h"

namespace vorn {
namespace {

using qrvqd_test::RawClient;

// What the connection handed to its derived class, in order.
struct Event {
  std::string kind;  // "header", "body", "cancel"
  int status;
  std::string data;
};

class TestConn;

// How a test answers: called on every complete request (and on the header of
// a streamed one, with status CONTINUE) with the connection.
typedef std::function<void(TestConn&, HttpContentStatus)> Responder;

struct World {
  std::vector<Event> events;
  std::vector<TestConn*> conns;
  Responder on_header;
  // Called once per whole request (header and body).
  std::function<void(TestConn&)> on_request;
  int destroyed = 0;
  HttpServerLimits limits;
  // Whether the test's handler takes bodies whole, and whether it is
  // behind in taking what it was given.
  bool body_limited = true;
  bool lagging = false;
  // Body bytes held by all connections, beyond each one's free share.
  size_t body_total = 0;
  // An owner that keeps its connections a while after they closed keeps
  // them here instead of deleting them.
  bool keep_closed = false;
  std::vector<std::unique_ptr<TestConn>> kept;
  // Every code a connection was closed with, in order.
  std::vector<int> close_codes;
};

class TestConn : public HttpServerConnection {
 public:
  explicit TestConn(World* w) : m_world(w) {
    set_limits(w->limits);
    share_body_bytes(&w->body_total);
  }
  ~TestConn() override {
    ++m_world->destroyed;
    for (auto& c : m_world->conns)
      if (c == this) c = nullptr;
  }
  using HttpServerConnection::m_close_pending;
  using HttpServerConnection::m_req_bytes_needed;

 protected:
  void on_header(const HttpRequest2& req, HttpContentStatus status) override {
    m_world->events.push_back(
        {"header", status,
         req.url().path() + "|" + std::string(req.body().c_str(), req.body().size())});
    if (m_world->on_header) m_world->on_header(*this, status);
    HttpServerConnection::on_header(req, status);
  }
  void on_request(const HttpRequest2&) override {
    if (m_world->on_request) m_world->on_request(*this);
  }
  void on_body(const char* data, size_t n, HttpContentStatus status) override {
    m_world->events.push_back({"body", status, data ? std::string(data, n) : std::string()});
    HttpServerConnection::on_body(data, n, status);
  }
  void on_cancel(int err) override { m_world->events.push_back({"cancel", err, ""}); }
  void on_close(int err) override {
    m_world->close_codes.push_back(err);
    HttpServerConnection::on_close(err);
  }
  bool body_limited() const override { return m_world->body_limited; }
  bool body_lagging() const override { return m_world->lagging; }

 private:
  World* m_world;
};

struct Creator : TcpConnectionCreator<TestConn> {
  explicit Creator(World* w) : world(w) {}
  std::unique_ptr<TestConn> create() {
    std::unique_ptr<TestConn> c(new TestConn(world));
    world->conns.push_back(c.get());
    return c;
  }
  void destroy(TestConn* c) {
    if (world->keep_closed)
      world->kept.emplace_back(c);
    else
      delete c;
  }
  World* world;
};

HttpResponse2 ok_response(const std::string& body) {
  HttpResponse2 rsp;
  rsp.status(HTTPSTATUS_OK).reason("OK");
  rsp.set_content(body);
  return rsp;
}

// Answers every whole request at once with 200 "OK" and a body.
std::function<void(TestConn&)> answer_with(const std::string& body) {
  return [body](TestConn& c) { EXPECT_EQ(0, c.send_response(ok_response(body))); };
}

class HttpServerConnectionTest : public ::testing::Test {
 protected:
  HttpServerConnectionTest()
      : m_sel(false), m_server(std::unique_ptr<Creator>(new Creator(&m_world)), &m_sel) {
    EXPECT_EQ(0, m_server.open(0, SYS_LOCALHOST));
  }
  // Kept connections go while their loop still exists.
  ~HttpServerConnectionTest() override { m_world.kept.clear(); }
  std::unique_ptr<RawClient> client() {
    return std::unique_ptr<RawClient>(
        new RawClient(m_server.local_port(), [this] { m_sel.dispatch(10, nullptr); }));
  }
  bool run_until(const std::function<bool()>& done, int seconds = 20) {
    return qrvqd_test::run_until(m_sel, done, seconds);
  }
  TestConn* conn() { return m_world.conns.empty() ? nullptr : m_world.conns.back(); }
  std::string feed(const std::string& text, const std::vector<size_t>& cuts);

  World m_world;
  Selector2 m_sel;
  TcpServer3<TestConn, Creator> m_server;
};

const std::string k_ok5 =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello";

TEST_F(HttpServerConnectionTest, KeepAliveGetIsAnsweredAndTheConnectionServesTheNextRequest) {
  m_world.on_request = answer_with("hello");
  auto c = client();
  c->send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->take_all());
  EXPECT_FALSE(conn()->request_outstanding());
  c->send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->take_all());
  ASSERT_EQ(2u, m_world.events.size());
  EXPECT_EQ("/a|", m_world.events[0].data);
  EXPECT_EQ("/b|", m_world.events[1].data);
  EXPECT_FALSE(c->closed_by_peer());
}

struct RefusalCase {
  const char* name;
  std::string request;
  std::string status_line;
};

// A refusal is HTTP/1.0 with "Connection: close" whatever version the
// request named, or where it named none.
TEST_F(HttpServerConnectionTest, RefusedRequestsGetAnHttp10ErrorAndTheConnectionCloses) {
  const RefusalCase cases[] = {
      // The method is the token up to the first blank, and only the eight
      // methods, as they are written, are methods; that is looked at first.
      {"lower-case method", "get / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 405 Bad Method"},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 405 Bad Method"},
      {"method none of the eight", "PATCH / HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 405 Bad Method"},
      {"method with a byte outside a token", "GET@ / HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 405 Bad Method"},
      {"one word", "BLAH\r\n\r\n", "HTTP/1.0 405 Bad Method"},
      {"unknown method and version", "BREW / HTTP/2.0\r\nHost: h\r\n\r\n",
       "HTTP/1.0 405 Bad Method"},
      {"method and URL only", "GET /\r\n\r\n", "HTTP/1.0 400 No URL"},
      {"method alone", "GET\r\n\r\n", "HTTP/1.0 400 No URL"},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.0 400 Bad Version"},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", "HTTP/1.0 400 Bad Version"},
      {"version 11.1", "GET / HTTP/11.1\r\nHost: h\r\n\r\n", "HTTP/1.0 400 Bad Version"},
      {"version in lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 400 Bad Version"},
      {"version 1.2", "GET / HTTP/1.2\r\n\r\n", "HTTP/1.0 400 Bad Version"},
      {"truncated version", "GET / HTTP/1.\r\n\r\n", "HTTP/1.0 400 Bad Version"},
      {"empty version after a blank", "GET / \r\n\r\n", "HTTP/1.0 400 Bad Version"},
      {"POST without length", "POST /p HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 411 Missing Content-Length"},
      {"negative length", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.0 400 Bad Content-Length"},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.0 400 Bad Content-Length"},
      {"coding that does not end in chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.0 400 Bad Content-Length"},
      // Refused as the framing of a coding alone is, never served coded.
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 400 Bad Content-Length"},
      {"coding before chunked in two lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.0 400 Bad Content-Length"},
      {"header line without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",
       "HTTP/1.0 400 Bad Content-Length"},
      // A sender may not use both; a front end that reads the length
      // would take the rest of this body for a request of its own.
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 400 Bad Content-Length"},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "5\r\n\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 400 Bad Content-Length"},
      {"bad first chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.0 400 malformed chunk trailer"},
      // A reader that skips the blank and one that does not frame the
      // body differently.
      {"chunk size after a blank",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 400 malformed chunk trailer"},
      {"endless chunk-size line",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(5000, '1'),
       "HTTP/1.0 400 malformed chunk header"},
      {"chunk size beyond the largest",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc",
       "HTTP/1.0 400 malformed chunk trailer"},
      // HTTP/1.0 knows no transfer coding: what follows the coded body
      // must not become a request of its own.
      {"transfer coding on HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Transfer-Encoding on HTTP/1.0"},
      {"POST without length on HTTP/1.0", "POST /p HTTP/1.0\r\n\r\n",
       "HTTP/1.0 411 Missing Content-Length"},
      // Host names one authority: a list or two words would be read as
      // one host here and as another by a front end, as two lines would.
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.0 400 No Host"},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.0 400 Bad Host"},
      {"Host list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", "HTTP/1.0 400 Bad Host"},
      {"Host of two words", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.0 400 Bad Host"},
      {"Host list on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a,b\r\n\r\n", "HTTP/1.0 400 Bad Host"},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.0 400 Bad Host"},
      {"Host with user info", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", "HTTP/1.0 400 Bad Host"},
  };
  m_world.on_request = answer_with("never");
  qrvqd_test::LogCapture logs;
  for (const RefusalCase& rc : cases) {
    auto c = client();
    c->send(rc.request);
    ASSERT_TRUE(c->wait_closed()) << rc.name;
    EXPECT_EQ(rc.status_line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", c->received())
        << rc.name;
  }
  EXPECT_TRUE(m_world.events.empty()) << "a refused request reached the handler";
}

// The rows the simple connections refuse are refused here too, at once,
// with the same status in an HTTP/1.0 status line, and nothing behind them
// reaches the handler.
TEST_F(HttpServerConnectionTest, SharedRefusalRowsAreRefusedAtOnce) {
  m_world.limits.max_header_size = 8192;
  m_world.on_request = answer_with("never");
  qrvqd_test::LogCapture logs;
  for (const qrvqd_test::RefusalRow& row : qrvqd_test::refusal_rows()) {
    if (row.status_server == 0) continue;
    auto c = client();
    c->send(row.bytes);
    ASSERT_TRUE(c->wait_closed()) << row.name;
    const std::string& got = c->received();
    EXPECT_EQ("HTTP/1.0 " + std::to_string(row.status_server) + " ", got.substr(0, 13)) << row.name;
    EXPECT_NE(std::string::npos, got.find("\r\nConnection: close\r\n\r\n")) << row.name;
    EXPECT_TRUE(m_world.events.empty()) << row.name << ": " << m_world.events.front().data;
    m_world.events.clear();
  }
}

TEST_F(HttpServerConnectionTest, HeaderOfOneMebibyteWaitsAndOneByteMoreIsRefused) {
  m_world.on_request = answer_with("never");
  auto c = client();
  const size_t limit = HttpServerConnection::MAX_HEADER_SIZE;
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
  head.append(limit - head.size(), 'a');
  c->send(head);
  // Every byte has reached the connection and it still waits.
  ASSERT_TRUE(run_until([&] { return conn() && conn()->read_buffer_size() == limit; }));
  EXPECT_EQ(limit + 1, conn()->m_req_bytes_needed);
  EXPECT_TRUE(c->received().empty());
  EXPECT_FALSE(c->closed_by_peer());
  c->send("a");
  ASSERT_TRUE(c->wait_closed());
  EXPECT_EQ("HTTP/1.0 400 Header too large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            c->received());
}

TEST_F(HttpServerConnectionTest, RequestSentByteByByteIsParsedOnceWhole) {
  m_world.on_request = answer_with("hello");
  auto c = client();
  const std::string req = "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  for (size_t i = 0; i + 1 < req.size(); ++i) {
    c->send(req.substr(i, 1));
    // The byte has been read (nothing consumed while the header is open).
    ASSERT_TRUE(run_until([&] {
      return conn() && (conn()->request_outstanding() || conn()->read_buffer_size() == i + 1 ||
                        !m_world.events.empty());
    })) << i;
  }
  c->send(req.substr(req.size() - 1));
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->received());
  // The header arrived with the body still open, then the body piece by piece.
  ASSERT_GE(m_world.events.size(), 2u);
  EXPECT_EQ("header", m_world.events.front().kind);
  EXPECT_EQ(HTTPCONTENTSTATUS_CONTINUE, m_world.events.front().status);
  std::string body;
  for (size_t i = 1; i < m_world.events.size(); ++i) body += m_world.events[i].data;
  EXPECT_EQ("abc", body);
  EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, m_world.events.back().status);
}

TEST_F(HttpServerConnectionTest, HeaderEndSplitAcrossReadsIsFound) {
  // The search for the header's end resumes near where the last one
  // stopped; a blank line cut anywhere must still be found.
  m_world.on_request = answer_with("hello");
  const std::string head = "GET /split HTTP/1.1\r\nHost: h\r\nA: b";
  const std::vector<std::vector<std::string>> cuts = {
      {"\r", "\n\r", "\n"}, {"\r\n", "\r\n"}, {"\r\n\r", "\n"}, {"\r", "\n", "\r", "\n"}};
  for (const auto& pieces : cuts) {
    auto c = client();
    c->send(head);
    size_t sent = head.size();
    ASSERT_TRUE(run_until([&] { return conn() && conn()->read_buffer_size() == sent; }));
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      c->send(pieces[i]);
      sent += pieces[i].size();
      ASSERT_TRUE(run_until([&] { return conn()->read_buffer_size() == sent; }));
    }
    c->send(pieces.back());
    ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
    EXPECT_EQ(k_ok5, c->received());
  }
}

// Feeds one text to a fresh connection in the given pieces, each piece read
// by the server before the next is sent, and returns the status of the
// answer's status line, empty for none. Blank lines before the request line
// are taken as they are read; the rest of a header stays unread until it is
// whole.
std::string HttpServerConnectionTest::feed(const std::string& text,
                                           const std::vector<size_t>& cuts) {
  const size_t before = m_world.conns.size();
  const size_t blanks = std::min(text.find_first_not_of(" \t\r\n"), text.size());
  auto c = client();
  size_t pos = 0;
  for (size_t i = 0; i + 1 < cuts.size() && !c->closed_by_peer(); ++i) {
    c->send(text.substr(pos, cuts[i] - pos));
    pos = cuts[i];
    const bool read = run_until([&] {
      return c->closed_by_peer() || (m_world.conns.size() > before && conn() != nullptr &&
                                     conn()->read_buffer_size() == pos - std::min(pos, blanks));
    });
    EXPECT_TRUE(read) << "cut at " << pos;
    if (!read) return "";
  }
  if (!c->closed_by_peer()) c->send(text.substr(pos));
  if (!c->wait_for([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }))
    return "";
  return c->received().substr(0, c->received().find("\r\n"));
}

TEST_F(HttpServerConnectionTest, SameBytesGetTheSameAnswerHoweverTheyAreSplit) {
  m_world.limits.max_header_size = 8192;
  m_world.on_request = answer_with("hello");
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string blanks;
  while (blanks.size() < 9000) blanks += "\r\n";
  struct Case {
    const char* name;
    std::string text;
    std::string status_line;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const Case cases[] = {
      {"plain", get, ok},
      // Blank lines before the request line are skipped and do not count
      // against the header limit, however many reads brought them.
      {"blank lines past the header limit", blanks + get, ok},
      {"blank lines within the header limit", blanks.substr(0, 8000) + get, ok},
      {"blank lines and a header past the limit",
       blanks + "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(8192, 'x') + "\r\n\r\n",
       "HTTP/1.0 400 Header too large"},
      {"header ending in bare line feeds", "GET / HTTP/1.1\nHost: h\n\n",
       "HTTP/1.0 400 Malformed line"},
      {"bare LF early in a header past the limit",
       "GET / HTTP/1.1\nHost: h\r\n" + std::string(9000, 'x'), "HTTP/1.0 400 Malformed line"},
      {"bare LF beyond the header limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(9000, 'x') + "\n",
       "HTTP/1.0 400 Header too large"},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 405 Bad Method"},
  };
  qrvqd_test::LogCapture logs;
  for (const Case& k : cases) {
    const size_t n = k.text.size();
    std::vector<std::vector<size_t>> plans = {{n}};
    // Cut in two: everywhere in a short text; in a long one at a stride,
    // and at every byte around the limit and the end of the blank lines.
    for (size_t i = 1; i < n; ++i) {
      const bool near = (i + 4 >= 8192 && i <= 8196) || (i + 4 >= 9000 && i <= 9004);
      if (n <= 512 || i % 97 == 0 || near) plans.push_back({i, n});
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= n; ++i) bytes.push_back(i);
    plans.push_back(bytes);
    for (const auto& plan : plans) {
      ASSERT_EQ(k.status_line, feed(k.text, plan))
          << k.name << ", " << plan.size() << " pieces, first cut at " << plan.front();
    }
  }
  for (const Event& e : m_world.events) EXPECT_EQ("/|", e.data);
}

TEST_F(HttpServerConnectionTest, HeaderAndWholeBodyTogetherGiveOneCompleteHeaderCall) {
  m_world.on_request = answer_with("hello");
  auto c = client();
  c->send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\na=1&b=2");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  ASSERT_EQ(1u, m_world.events.size());
  EXPECT_EQ("header", m_world.events[0].kind);
  EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, m_world.events[0].status);
  EXPECT_EQ("/p|a=1&b=2", m_world.events[0].data);
}

TEST_F(HttpServerConnectionTest, ChunkedBodyStreamsPieceByPiece) {
  m_world.on_request = answer_with("hello");
  auto c = client();
  c->send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 1; }));
  EXPECT_EQ(HTTPCONTENTSTATUS_CONTINUE, m_world.events[0].status);
  EXPECT_EQ("/c|abc", m_world.events[0].data);
  c->send("2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->received());
  ASSERT_EQ(2u, m_world.events.size());
  EXPECT_EQ("body", m_world.events[1].kind);
  EXPECT_EQ("de", m_world.events[1].data);
  EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, m_world.events[1].status);
}

TEST_F(HttpServerConnectionTest, ExpectContinueGetsTheInterimResponseBeforeTheBody) {
  m_world.on_request = answer_with("hello");
  auto c = client();
  c->send("POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_TRUE(c->wait_bytes(interim.size()));
  EXPECT_EQ(interim, c->take_all());
  c->send("xy");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->take_all());

  // No interim response for HTTP/1.0 or for an empty body: the final
  // response is the first thing on the wire.
  const std::pair<std::string, std::string> cases[] = {
      {"POST /e HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: "
       "2\r\n\r\nxy",
       "HTTP/1.0" + k_ok5.substr(8)},
      {"POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", k_ok5}};
  for (const auto& rc : cases) {
    c->send(rc.first);
    ASSERT_TRUE(c->wait_bytes(rc.second.size()));
    EXPECT_EQ(rc.second, c->take_all()) << rc.first;
  }
}

TEST_F(HttpServerConnectionTest, EarlyRequestIsServedOnceTheResponseIsComplete) {
  // Answer later, from the test, not inside the hook.
  auto c = client();
  qrvqd_test::LogCapture logs(VORN_LOG_WARN);
  c->send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 1; }));
  EXPECT_EQ("/1|", m_world.events[0].data);
  EXPECT_EQ(0, conn()->send_response(ok_response("one..")));
  // The second request is parsed from what was already buffered.
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 2; }));
  EXPECT_EQ("/2|", m_world.events[1].data);
  EXPECT_EQ(0, conn()->send_response(ok_response("two..")));
  ASSERT_TRUE(c->wait_bytes(2 * k_ok5.size()));
  EXPECT_EQ(
      k_ok5.substr(0, k_ok5.size() - 5) + "one.." + k_ok5.substr(0, k_ok5.size() - 5) + "two..",
      c->received());
  EXPECT_EQ(0u, logs.count_containing("PANIC"));
  EXPECT_GE(logs.count_containing("using req pipelining!"), 1u);
}

TEST_F(HttpServerConnectionTest, RequestsInOneReadAnsweredInsideTheHookAreServedInOrder) {
  int n = 0;
  m_world.on_header = [&n](TestConn& c, HttpContentStatus st) {
    if (st == HTTPCONTENTSTATUS_COMPLETE) {
      EXPECT_EQ(0, c.send_response(ok_response(std::string(1, static_cast<char>('a' + n++)))));
    }
  };
  auto c = client();
  c->send(
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: "
      "1\r\n\r\nzGET /3 "
      "HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_TRUE(c->wait_bytes(3 * (one.size() + 1)));
  EXPECT_EQ(one + "a" + one + "b" + one + "c", c->received());
  ASSERT_EQ(3u, m_world.events.size());
  EXPECT_EQ("/2|z", m_world.events[1].data);
}

struct FramingCase {
  const char* name;
  std::string request;
  HttpContentStatus status;  // of send; CONTINUE is followed by one more piece
  std::string expected;      // everything written for the response
  bool closes;
};

TEST_F(HttpServerConnectionTest, FramingAndKeepAliveFollowVersionCloseAndStatus) {
  const FramingCase cases[] = {
      {"1.1 complete", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", HTTPCONTENTSTATUS_COMPLETE,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc", false},
      {"1.1 streamed", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", HTTPCONTENTSTATUS_CONTINUE,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false},
      {"1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       HTTPCONTENTSTATUS_COMPLETE,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", true},
      {"1.0 complete", "GET / HTTP/1.0\r\n\r\n", HTTPCONTENTSTATUS_COMPLETE,
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", true},
      {"1.0 streamed", "GET / HTTP/1.0\r\n\r\n", HTTPCONTENTSTATUS_CONTINUE,
       "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nabcde", true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       HTTPCONTENTSTATUS_COMPLETE,
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\nabc", false},
      {"close token among others",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: close, keep-alive\r\n\r\n",
       HTTPCONTENTSTATUS_COMPLETE,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", true},
      {"HEAD has no body", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", HTTPCONTENTSTATUS_COMPLETE,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const FramingCase& fc : cases) {
    m_world.on_header = [&fc](TestConn& c, HttpContentStatus st) {
      if (st != HTTPCONTENTSTATUS_COMPLETE) return;
      EXPECT_EQ(0, c.send(ok_response("abc"), nullptr, 0, fc.status)) << fc.name;
      if (fc.status == HTTPCONTENTSTATUS_CONTINUE) {
        EXPECT_EQ(0, c.send_body("de", 2, HTTPCONTENTSTATUS_CONTINUE)) << fc.name;
        EXPECT_EQ(0, c.send_body(nullptr, 0, HTTPCONTENTSTATUS_COMPLETE)) << fc.name;
      }
      EXPECT_FALSE(c.request_outstanding()) << fc.name;
    };
    auto c = client();
    c->send(fc.request);
    if (fc.closes) {
      ASSERT_TRUE(c->wait_closed()) << fc.name;
      EXPECT_EQ(fc.expected, c->received()) << fc.name;
    } else {
      ASSERT_TRUE(c->wait_bytes(fc.expected.size())) << fc.name;
      EXPECT_EQ(fc.expected, c->take_all()) << fc.name;
      // Still open: a second request is answered on the same socket.
      c->send(fc.request);
      ASSERT_TRUE(c->wait_bytes(fc.expected.size())) << fc.name;
      EXPECT_EQ(fc.expected, c->take_all()) << fc.name;
    }
  }
}

TEST_F(HttpServerConnectionTest, ShutdownMakesEveryResponseClose) {
  m_world.on_header = [](TestConn& c, HttpContentStatus st) {
    c.set_shutdown();
    if (st == HTTPCONTENTSTATUS_COMPLETE) {
      EXPECT_EQ(0, c.send_response(ok_response("hello")));
    }
  };
  auto c = client();
  c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_closed());
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
            c->received());
}

TEST_F(HttpServerConnectionTest, SecondSendAndLateSendBodyAreRefused) {
  int second = -1, late = -1;
  m_world.on_header = [&](TestConn& c, HttpContentStatus) {
    EXPECT_EQ(0, c.send_response(ok_response("hello")));
    second = c.send_response(ok_response("again"));
    late = c.send_body("x", 1, HTTPCONTENTSTATUS_COMPLETE);
  };
  auto c = client();
  c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /sentinel HTTP/1.1\r\nHost: h\r\n\r\n");
  // The sentinel's answer follows the first directly: nothing came between.
  ASSERT_TRUE(c->wait_bytes(2 * k_ok5.size()));
  EXPECT_EQ(k_ok5 + k_ok5, c->received());
  EXPECT_EQ(22, second);
  EXPECT_EQ(22, late);
}

TEST_F(HttpServerConnectionTest, BodyBeyondTheAnnouncedLengthIsNeverWritten) {
  m_world.on_header = [](TestConn& c, HttpContentStatus) {
    HttpResponse2 rsp = ok_response("");
    rsp.header().set_helper("Content-Length", "4");
    EXPECT_EQ(0, c.send(rsp, "ab", 2, HTTPCONTENTSTATUS_CONTINUE));
    EXPECT_EQ(0, c.send_body("cdEXTRA", 7, HTTPCONTENTSTATUS_CONTINUE));
    EXPECT_FALSE(c.request_outstanding());
  };
  qrvqd_test::LogCapture logs;
  auto c = client();
  c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /sentinel HTTP/1.1\r\nHost: h\r\n\r\n");
  // The writer puts its own lines first, then the response's.
  const std::string one =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nabcd";
  ASSERT_TRUE(c->wait_bytes(2 * one.size()));
  EXPECT_EQ(one + one, c->received());
  EXPECT_TRUE(logs.contains("send_content() exceeded content length: 4 written: 2 size: 7"));
}

TEST_F(HttpServerConnectionTest, SendNeverWritesMoreThanTheAnnouncedLength) {
  // Whatever the header announces, the bytes on the wire must agree with
  // it, or the client reads the surplus as the start of the next response.
  struct Case {
    const char* name;
    std::string own_body;
    std::string extra;
    HttpContentStatus status;
  };
  const Case cases[] = {
      {"extra piece, more to come", "", "abcdEXTRA", HTTPCONTENTSTATUS_CONTINUE},
      {"own body, more to come", "abcdEXTRA", "", HTTPCONTENTSTATUS_CONTINUE},
      {"both, more to come", "ab", "cdEXTRA", HTTPCONTENTSTATUS_CONTINUE},
      {"extra piece, last", "", "abcdEXTRA", HTTPCONTENTSTATUS_COMPLETE},
      {"own body, last", "abcdEXTRA", "", HTTPCONTENTSTATUS_COMPLETE},
  };
  for (const Case& tc : cases) {
    m_world.on_header = [&tc, this](TestConn& c, HttpContentStatus) {
      if (m_world.events.back().data == "/sentinel|") {
        c.send_response(ok_response("SENTINEL"));
        return;
      }
      HttpResponse2 rsp = ok_response(tc.own_body);
      rsp.header().set_helper("Content-Length", "4");
      c.send(rsp, tc.extra.data(), tc.extra.size(), tc.status);
      if (c.request_outstanding()) c.send_body(nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
    };
    auto c = client();
    c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /sentinel HTTP/1.1\r\nHost: h\r\n\r\n");
    // Two whole responses, each framed by its own header, and nothing else.
    // The sentinel's answer comes last, unless the connection closed.
    ASSERT_TRUE(c->wait_for([&c](const std::string& in) {
      return in.find("SENTINEL") != std::string::npos || c->closed_by_peer();
    })) << tc.name;
    const std::string& in = c->received();
    // Read it as a client would: each response by its own framing.
    size_t pos = 0;
    int responses = 0;
    while (pos < in.size()) {
      const size_t end = in.find("\r\n\r\n", pos);
      ASSERT_NE(std::string::npos, end) << tc.name << "\n" << in;
      ASSERT_EQ(0u, in.compare(pos, 9, "HTTP/1.1 ")) << tc.name << "\n" << in;
      const std::string head = in.substr(pos, end - pos);
      std::string body;
      pos = end + 4;
      if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
        for (;;) {
          const size_t le = in.find("\r\n", pos);
          ASSERT_NE(std::string::npos, le) << tc.name;
          const size_t n = std::strtoul(in.c_str() + pos, nullptr, 16);
          pos = le + 2 + n + 2;
          ASSERT_LE(pos, in.size()) << tc.name;
          if (n == 0) break;
          body += in.substr(le + 2, n);
        }
      } else {
        const size_t cl = head.find("Content-Length: ");
        ASSERT_NE(std::string::npos, cl) << tc.name << "\n" << in;
        const size_t n = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
        ASSERT_LE(pos + n, in.size()) << tc.name << "\n" << in;
        body = in.substr(pos, n);
        pos += n;
      }
      if (body != "SENTINEL") {
        EXPECT_EQ(0u, std::string("abcdEXTRA").compare(0, body.size(), body)) << tc.name;
      }
      ++responses;
    }
    EXPECT_GE(responses, 1) << tc.name << "\n" << in;
    if (!c->closed_by_peer()) {
      EXPECT_EQ(2, responses) << tc.name << "\n" << in;
    }
  }
}

TEST_F(HttpServerConnectionTest, ClientThatNeverReadsDoesNotStallOtherClients) {
  const std::string big(8 * 1024 * 1024, 'z');
  m_world.on_request = [&big](TestConn& c) {
    const bool large = c.request().url().path() == "/big";
    EXPECT_EQ(0, c.send_response(ok_response(large ? big : "hello")));
  };
  auto idle = client();
  idle->send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 1; }));
  // The loop goes on while the first client's response waits in its buffer.
  auto c = client();
  c->send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->received());
  // And the large one arrives whole once its client reads.
  ASSERT_TRUE(idle->wait_bytes(big.size() + 40));
  EXPECT_EQ(big, idle->received().substr(idle->received().size() - big.size()));
}

// Requests sent ahead by a client that reads slowly are not answered into
// an ever longer output queue: the next one waits until the queue is short.
TEST_F(HttpServerConnectionTest, PipelinedRequestsWaitWhileTheOutputQueueIsLong) {
  const std::string body(256 * 1024, 'q');
  size_t most_queued = 0;
  int answered = 0;
  m_world.on_request = [&](TestConn& c) {
    most_queued = std::max(most_queued, c.write_buffer_size());
    ++answered;
    EXPECT_EQ(0, c.send_response(ok_response(body)));
  };
  const int count = 64;
  std::string requests;
  for (int i = 0; i < count; ++i)
    requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  auto c = client();
  c->send(requests);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 262144\r\nConnection: keep-alive\r\n\r\n";
  // Every request is still answered, in order, as the client reads.
  ASSERT_TRUE(c->wait_bytes(count * (head.size() + body.size())));
  EXPECT_EQ(count, answered);
  EXPECT_EQ(head + body, c->received().substr(0, head.size() + body.size()));
  EXPECT_LE(most_queued, HttpServerConnection::MAX_QUEUED_OUTPUT);
}

TEST_F(HttpServerConnectionTest, ResponseEndedShortOfItsLengthClosesTheConnection) {
  m_world.on_header = [](TestConn& c, HttpContentStatus) {
    HttpResponse2 rsp = ok_response("");
    rsp.header().set_helper("Content-Length", "10");
    EXPECT_EQ(0, c.send(rsp, "abcd", 4, HTTPCONTENTSTATUS_CONTINUE));
    EXPECT_EQ(0, c.send_body("ef", 2, HTTPCONTENTSTATUS_COMPLETE));
  };
  qrvqd_test::LogCapture logs;
  auto c = client();
  c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_closed());
  EXPECT_EQ("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\nabcdef",
            c->received());
  EXPECT_TRUE(logs.contains("send_response_body() improper complete flag. len: 10 wrote: 6"));
}

TEST_F(HttpServerConnectionTest, CountCompletesAResponseWhoseFlagSaysMore) {
  m_world.on_header = [](TestConn& c, HttpContentStatus) {
    HttpResponse2 rsp = ok_response("");
    rsp.header().set_helper("Content-Length", "10");
    EXPECT_EQ(0, c.send(rsp, "abcd", 4, HTTPCONTENTSTATUS_CONTINUE));
    EXPECT_EQ(0, c.send_body("efghij", 6, HTTPCONTENTSTATUS_CONTINUE));
    EXPECT_FALSE(c.request_outstanding());
  };
  qrvqd_test::LogCapture logs;
  auto c = client();
  c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string rsp =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\nabcdefghij";
  ASSERT_TRUE(c->wait_bytes(rsp.size()));
  EXPECT_EQ(rsp, c->received());
  EXPECT_TRUE(logs.contains("improper complete flag"));
}

TEST_F(HttpServerConnectionTest, PeerLeavingIsReportedAsCancelOrBodyError) {
  auto c = client();
  // Mid-body: the body hook hears of the error.
  c->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 1; }));
  TestConn* first = conn();
  c->close();
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 2; }));
  EXPECT_EQ("body", m_world.events[1].kind);
  EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, m_world.events[1].status);
  EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, first->request().body().status());

  // Whole request, response pending: cancel with 32 for an orderly close.
  auto c2 = client();
  c2->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 3; }));
  TestConn* second = conn();
  c2->close();
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 4; }));
  EXPECT_EQ("cancel", m_world.events[3].kind);
  EXPECT_EQ(32, m_world.events[3].status);
  EXPECT_TRUE(second->request_outstanding());
  EXPECT_EQ(32, second->send_response(ok_response("late")));
}

// Once the handler has the header, a malformed chunk gets no answer:
// the handler learns that the body failed and the connection ends at once,
// with nothing after what was sent before.
TEST_F(HttpServerConnectionTest, MalformedLaterChunkClosesAndTellsTheHandler) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n";
  const struct {
    const char* name;
    std::string first;  // sent, then the handler's header call awaited
    std::string then;   // sent after; empty: all came in one read
    std::string before;
  } cases[] = {
      {"behind a good chunk, in a later read", chunked + "\r\n1\r\na\r\n", "zz\r\n", ""},
      {"first chunk, after the header alone", chunked + "\r\n", "zz\r\n", ""},
      {"first chunk, after the 100", chunked + "Expect: 100-continue\r\n\r\n", "zz\r\n", interim},
      {"behind a good chunk, after the 100", chunked + "Expect: 100-continue\r\n\r\n3\r\nabc\r\n",
       "zz\r\n", interim},
      {"behind a good chunk, in the header's read", chunked + "\r\n1\r\na\r\nzz\r\n", "", ""},
  };
  qrvqd_test::LogCapture logs;
  for (const auto& k : cases) {
    m_world = World();
    m_world.on_request = answer_with("never");
    logs.clear();
    auto c = client();
    c->send(k.first);
    if (!k.then.empty()) {
      ASSERT_TRUE(run_until([&] { return !m_world.events.empty(); })) << k.name;
      ASSERT_TRUE(c->wait_bytes(k.before.size())) << k.name;
      c->send(k.then);
    }
    ASSERT_TRUE(c->wait_closed()) << k.name;
    EXPECT_EQ(k.before, c->received()) << k.name;
    ASSERT_FALSE(m_world.events.empty()) << k.name;
    EXPECT_EQ("header", m_world.events.front().kind) << k.name;
    EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, m_world.events.back().status) << k.name;
    // Closed as a protocol error, once.
    EXPECT_EQ(std::vector<int>{71}, m_world.close_codes) << k.name;
    EXPECT_TRUE(logs.contains("malformed chunk trailer from ")) << k.name;
  }
}

// A refused request is shown in the log by its start only, however long
// its header or body was, and a client that sends such requests one after
// the other gets that dump once a second at most; the refusal itself is
// logged for each.
TEST_F(HttpServerConnectionTest, DumpsOfRefusedRequestsAreBoundedAndRateLimited) {
  m_world.limits.max_body_size = 65536;
  m_world.on_request = answer_with("never");
  const std::string big(60000, 'b');
  std::ostringstream chunked;
  chunked << "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
          << std::hex << big.size() << "\r\n"
          << big << "\r\nzz\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* refusal;
    const char* dump;
    const char* start;  // of the dumped bytes
  } cases[] = {
      {"body", chunked.str(), "malformed chunk trailer from ", "req: ", "62 62 62 62"},
      {"header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\nBad\r\n\r\n",
       "Bad Content-Length from ", "Cannot deserialize HttpRequest2. Bad Header.", "47 45 54 20"},
  };
  for (const auto& k : cases) {
    qrvqd_test::LogCapture logs;
    auto dumps = [&] { return logs.count_containing(k.dump); };
    const auto start = std::chrono::steady_clock::now();
    // The gate may still be shut by an earlier refusal.
    size_t sent = 0;
    while (dumps() == 0 && qrvqd_test::before(start + std::chrono::seconds(20))) {
      auto c = client();
      c->send(k.request);
      ASSERT_TRUE(c->wait_closed()) << k.name;
      ++sent;
    }
    for (int i = 0; i < 20; ++i, ++sent) {
      auto c = client();
      c->send(k.request);
      ASSERT_TRUE(c->wait_closed()) << k.name;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_EQ(sent, logs.count_containing(k.refusal)) << k.name;
    ASSERT_GE(dumps(), 1u) << k.name;
    EXPECT_LE(dumps(), static_cast<size_t>(seconds) + 1) << k.name;
    size_t longest = 0;
    for (const std::string& line : logs.lines()) {
      if (line.find(k.dump) == std::string::npos) continue;
      EXPECT_NE(std::string::npos, line.find(k.start)) << k.name;
      longest = std::max(longest, line.size());
    }
    EXPECT_LT(longest, 8192u) << k.name;
  }
}

// What a client sent reaches the log escaped (a control byte as \xHH, so
// that it can neither forge a line nor drive the terminal of whoever reads
// the log) and bounded.
TEST_F(HttpServerConnectionTest, RequestBytesInLogLinesAreEscapedAndBounded) {
  const std::string evil = "X-A: a\x1b[31mb\x07\r\n";
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n";
  const struct {
    const char* name;
    std::string request;
    bool trace;
    const char* line;   // the line's own text
    const char* shown;  // what it shows of the request
    size_t longest;
  } cases[] = {
      {"header value in the trace", "GET / HTTP/1.0\r\nHost: h\r\n" + evil + "\r\n", true,
       "request header: ", "X-A: a\\x1B[31mb\\x07", 4096},
      {"header value of a refused body", chunked + evil + "\r\n1\r\na\r\nzz\r\n", false,
       "req: ", "X-A: a\\x1B[31mb\\x07", 4096},
      {"long header of a refused body",
       chunked + "X-Big: " + std::string(5000, 'c') + "\r\n\r\n1\r\na\r\nzz\r\n", false,
       "req: ", "X-Big: ccc", 4096},
      {"long URL", "GET /" + std::string(3000, 'u') + " HTTP/1.0\r\n\r\n", false,
       "send_header() without a request. last_url: ", "last_url: /uuu", 1000},
  };
  // A handler that answers twice: the second answer is logged with the URL.
  m_world.on_request = [](TestConn& c) {
    EXPECT_EQ(0, c.send_response(ok_response("hello")));
    EXPECT_EQ(22, c.send_response(ok_response("again")));
  };
  for (const auto& k : cases) {
    qrvqd_test::LogCapture logs(VORN_LOG_DEBUG);
    if (k.trace) Logger::set_debug(DEB_TRACE, "HttpServerConnection");
    qrvqd_test::send_until_logged(logs, k.line, k.request, [this] { return client(); });
    Logger::clear_debug();
    EXPECT_TRUE(logs.contains(k.shown)) << k.name;
    const qrvqd_test::LoggedShape shape = qrvqd_test::logged_shape(logs);
    EXPECT_EQ("", shape.raw) << k.name;
    EXPECT_LT(shape.longest.size(), k.longest) << k.name << ": " << shape.longest.substr(0, 200);
  }
}

// A connection its owner keeps after it closed on a malformed chunk has
// told its handler of the failure once: the body wait that was running
// when it closed must not tell it again.
TEST_F(HttpServerConnectionTest, ClosedConnectionKeptByItsOwnerReportsItsFailureOnce) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n";
  auto count = [this](const std::function<bool(const Event&)>& is) {
    return std::count_if(m_world.events.begin(), m_world.events.end(), is);
  };
  auto failure = [](const Event& e) { return e.status == HTTPCONTENTSTATUS_ERROR; };
  auto header = [](const Event& e) { return e.kind == "header"; };
  m_world.keep_closed = true;
  m_world.limits.min_body_rate = 0;
  m_world.limits.body_timeout_ms = 50;
  auto a = client();
  a->send(head);
  ASSERT_TRUE(run_until([&] { return m_world.events.size() == 1; }));
  a->send("zz\r\n");
  ASSERT_TRUE(a->wait_closed());
  ASSERT_EQ(1, count(failure));
  // The sentinel: a body that stops on a second connection, whose wait
  // ends well after the closed one's would have.
  m_world.limits.body_timeout_ms = 400;
  auto b = client();
  b->send(head);
  ASSERT_TRUE(run_until([&] { return count(header) == 2; }));
  TestConn* second = conn();
  ASSERT_TRUE(run_until([&] { return second->dead(); }));
  EXPECT_EQ(2, count(failure));
}

TEST_F(HttpServerConnectionTest, ResponseBeforeTheBodyDrainsTheBodyThenServesTheNext) {
  m_world.on_header = [](TestConn& c, HttpContentStatus) {
    if (c.request_outstanding()) {
      EXPECT_EQ(0, c.send_response(ok_response("hello")));
    }
  };
  auto c = client();
  c->send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabc");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->take_all());
  c->send("defGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->take_all());
  EXPECT_EQ("/next|", m_world.events.back().data);
}

TEST_F(HttpServerConnectionTest, ConnectionHeaderTokensAreHonouredAndRemoved) {
  std::vector<std::string> seen;
  m_world.on_header = [&](TestConn& c, HttpContentStatus) {
    const HttpHeader2& h = c.request().header();
    seen.push_back(std::to_string(h.exists("Upgrade")) + std::to_string(h.exists("Connection")) +
                   std::to_string(h.exists("X-Keep")) + std::to_string(c.request_version()) +
                   std::to_string(c.request().version()));
    EXPECT_EQ(0, c.send_response(ok_response("hello")));
  };
  auto c = client();
  c->send(
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: x\r\nX-Keep: "
      "1\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("00120", seen[0]);
}

TEST_F(HttpServerConnectionTest, CredentialsAreCensoredInTraces) {
  Logger::set_debug(DEB_TRACE, "HttpServerConnection");
  qrvqd_test::LogCapture logs(VORN_LOG_ALL);
  m_world.on_request = answer_with("hello");
  auto c = client();
  c->send("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic c2VjcmV0OnNlY3JldA==\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  auto bad = client();
  bad->send(
      "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic c2VjcmV0OnNlY3JldA==\r\nBad\r\n\r\n");
  ASSERT_TRUE(bad->wait_closed());
  Logger::clear_debug();
  EXPECT_TRUE(logs.contains("request header: "));
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(std::string::npos, line.find("c2VjcmV0")) << line;
    EXPECT_EQ(std::string::npos, line.find("63 32 56 6a")) << line;
  }
}

// --- limits ------------------------------------------------------------------------

// Each wait has its own limit; with one set short and the others long, the
// short one alone closes the connection, in its own way.
TEST_F(HttpServerConnectionTest, EachWaitEndsAtItsOwnLimit) {
  const struct {
    const char* name;
    unsigned HttpServerLimits::*limit;
    std::string sent;
    std::string answer;  // what the client reads before the close
    bool handler_told;   // the handler hears of the end (body error)
  } cases[] = {
      {"silent new connection", &HttpServerLimits::header_timeout_ms, "", "", false},
      {"half-sent header", &HttpServerLimits::header_timeout_ms,
       "GET / HTTP/1.1\r\nHost: h\r\nX-A: a",
       "HTTP/1.0 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"idle after a response", &HttpServerLimits::idle_timeout_ms,
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n", k_ok5, false},
      {"body that stops", &HttpServerLimits::body_timeout_ms,
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", "", true},
  };
  for (const auto& c : cases) {
    m_world = World();
    m_world.on_request = answer_with("hello");
    // Long enough that only the limit under test can act within the wait.
    m_world.limits.header_timeout_ms = m_world.limits.idle_timeout_ms =
        m_world.limits.body_timeout_ms = 600000;
    m_world.limits.*c.limit = 50;
    auto client = this->client();
    if (!c.sent.empty()) client->send(c.sent);
    ASSERT_TRUE(client->wait_closed()) << c.name;
    EXPECT_EQ(c.answer, client->received()) << c.name;
    const bool told = !m_world.events.empty() && m_world.events.back().kind == "body" &&
                      m_world.events.back().status == HTTPCONTENTSTATUS_ERROR;
    EXPECT_EQ(c.handler_told, told) << c.name;
  }
}

// The header limit runs from the first byte: trickling bytes in does not
// extend it.
TEST_F(HttpServerConnectionTest, HeaderSentByteByByteIsCutAtTheHeaderLimit) {
  m_world.on_request = answer_with("never");
  m_world.limits.header_timeout_ms = 200;
  auto c = client();
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(400, 'a');
  const auto start = std::chrono::steady_clock::now();
  for (char ch : head) {
    if (c->closed_by_peer()) break;
    c->send(std::string(1, ch));
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    run_until([&] { return std::chrono::steady_clock::now() >= next; });
  }
  // Cut at the limit, long before the slow header could end (it takes over
  // two seconds). The server's clock started at accept, a moment before
  // ours, so the cut may come just under 200 ms after the first byte.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_TRUE(c->closed_by_peer());
  ASSERT_TRUE(c->wait_closed());
  EXPECT_EQ(0u, c->received().find("HTTP/1.0 408 Request Timeout\r\n"));
  EXPECT_TRUE(m_world.events.empty());
}

// Blank lines before a request are taken as they arrive: none is held and
// none counts against the header size. A client that sends nothing else is
// cut at the header time limit, unanswered, like one that sends nothing.
TEST_F(HttpServerConnectionTest, EndlessBlankLinesAreNotHeldAndEndAtTheHeaderLimit) {
  const struct {
    const char* name;
    std::string first;  // a request answered before the blank lines
    std::string answer;
  } cases[] = {
      {"new connection", "", ""},
      {"after a response", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", k_ok5},
  };
  std::string crlfs;
  while (crlfs.size() < 8192) crlfs += "\r\n";
  for (const auto& k : cases) {
    m_world = World();
    m_world.on_request = answer_with("hello");
    m_world.limits.max_header_size = 4096;
    m_world.limits.header_timeout_ms = 400;
    auto c = client();
    if (!k.first.empty()) {
      c->send(k.first);
      ASSERT_TRUE(c->wait_bytes(k.answer.size())) << k.name;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto until = qrvqd_test::deadline();
    size_t sent = 0;
    size_t held = 0;
    while (!c->closed_by_peer() && qrvqd_test::before(until)) {
      const ssize_t n = ::send(c->fd(), crlfs.data(), crlfs.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        break;  // the server is gone
      m_sel.dispatch(1, nullptr);
      if (conn() != nullptr) held = std::max(held, conn()->read_buffer_size());
    }
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    ASSERT_TRUE(c->wait_closed()) << k.name;
    EXPECT_EQ(k.answer, c->received()) << k.name;
    EXPECT_GT(sent, 8u * 4096) << k.name;
    EXPECT_LT(held, 4096u) << k.name;
    EXPECT_GT(took_ms, 300) << k.name;
  }
}

// A client that never reads its response: the connection is dropped once
// the output has not moved for the write limit, and the handler is told.
TEST_F(HttpServerConnectionTest, ResponseNobodyReadsIsDroppedAtTheWriteLimit) {
  // Kept open after the response, or closing after it (draining).
  for (const char* connection : {"keep-alive", "close"}) {
    m_world = World();
    m_world.limits.write_timeout_ms = 100;
    m_world.on_request = [](TestConn& c) {
      c.send_response(ok_response(std::string(32 << 20, 'x')));
    };
    auto c = client();
    c->send(std::string("GET / HTTP/1.1\r\nHost: h\r\nConnection: ") + connection + "\r\n\r\n");
    // Making and queueing the response is one callback of the loop, which a
    // loaded host with a sanitizer's build may stretch for many seconds.
    ASSERT_TRUE(run_until([&] { return m_world.destroyed == 1; }, 120)) << connection;
  }
}

// A closing response with unread input behind it still arrives whole: the
// connection shuts its sending side and drops the input before closing.
TEST_F(HttpServerConnectionTest, ClosingResponseWithUnreadInputBehindItArrivesWhole) {
  const std::string body(100 << 10, 'r');
  m_world.on_request = [&body](TestConn& c) { c.send_response(ok_response(body)); };
  auto c = client();
  c->send("GET / HTTP/1.0\r\n\r\n" + std::string(64 << 10, 'j'));
  // The client reads only once the server has written everything and
  // begun to close.
  ASSERT_TRUE(run_until([&] { return m_world.destroyed == 1 || (conn() && conn()->dead()); }));
  ASSERT_TRUE(c->wait_closed());
  const std::string got = c->received();
  ASSERT_GE(got.size(), body.size());
  EXPECT_EQ(body, got.substr(got.size() - body.size()));
}

TEST_F(HttpServerConnectionTest, BodyBeyondTheLimitIsRefusedBeforeItIsRead) {
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"announced length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000000\r\n\r\nabc"},
      {"announced one byte over", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n"},
      {"chunks adding up",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" +
           std::string(512, 'a') + "\r\n200\r\n" + std::string(512, 'b') + "\r\n"},
  };
  for (const auto& c : cases) {
    m_world = World();
    m_world.limits.max_body_size = 1000;
    m_world.on_request = answer_with("never");
    auto client = this->client();
    client->send(c.sent);
    ASSERT_TRUE(client->wait_closed()) << c.name;
    EXPECT_EQ(
        "HTTP/1.0 413 Request body too large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        client->received())
        << c.name;
    size_t handed = 0;
    for (const Event& e : m_world.events)
      handed += e.kind == "header" ? e.data.size() - 2 : e.data.size();
    EXPECT_LE(handed, 1000u) << c.name;
  }
  // At the limit it is served.
  m_world = World();
  m_world.limits.max_body_size = 1000;
  m_world.on_request = answer_with("hello");
  auto c = client();
  c->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'));
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->received());
}

// A size limit is a byte count: 0 lets no body byte in, and an empty body
// still passes.
TEST_F(HttpServerConnectionTest, BodyLimitOfZeroRefusesEveryBodyByte) {
  const struct {
    const char* name;
    std::string sent;
    bool refused;
  } cases[] = {
      {"one byte by length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\na", true},
      {"length announced only", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 512\r\n\r\n", true},
      {"one byte in a chunk",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", true},
      {"empty by length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", false},
      {"empty chunked body",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    m_world = World();
    m_world.limits.max_body_size = 0;
    m_world.on_request = answer_with("hello");
    auto client = this->client();
    client->send(c.sent);
    if (c.refused) {
      ASSERT_TRUE(client->wait_closed()) << c.name;
      EXPECT_EQ(
          "HTTP/1.0 413 Request body too large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
          client->received())
          << c.name;
      for (const Event& e : m_world.events)
        EXPECT_TRUE(e.kind == "header" && e.data == "/|") << c.name;
    } else {
      ASSERT_TRUE(client->wait_bytes(k_ok5.size())) << c.name;
      EXPECT_EQ(k_ok5, client->received()) << c.name;
    }
  }
}

// A body that never falls silent for the body limit but arrives a byte at a
// time is cut once it falls behind the minimum rate; the handler is told.
// A body at a decent rate, sent in the same small steps, is served.
TEST_F(HttpServerConnectionTest, TricklingBodyIsCutAtTheMinimumRate) {
  m_world.limits.body_timeout_ms = 300;
  m_world.limits.min_body_rate = 100;
  m_world.on_request = answer_with("hello");
  auto pace = [&](int ms) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    run_until([&] { return std::chrono::steady_clock::now() >= next; });
  };
  {
    auto c = client();
    c->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
    // A byte each 30 ms (33 bytes a second): allowed 300 ms plus 10 ms a
    // byte, it falls behind after about a dozen bytes. Twenty seconds of
    // it without a cut is a server that lets it hold the connection.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!c->closed_by_peer() && std::chrono::steady_clock::now() < give_up) {
      c->send("x");
      pace(30);
    }
    ASSERT_TRUE(c->closed_by_peer());
    EXPECT_EQ("", c->received());
    ASSERT_FALSE(m_world.events.empty());
    EXPECT_EQ("body", m_world.events.back().kind);
    EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, m_world.events.back().status);
  }
  m_world.events.clear();
  auto c = client();
  c->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    c->send(std::string(100, 'y'));
    pace(30);
  }
  ASSERT_TRUE(c->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, c->received());
}

// Bodies held whole count against one budget shared by the connections: a
// body that would take it beyond its limit gets 503 and a close, a small
// body always passes, and what a connection held is given back when it goes.
TEST_F(HttpServerConnectionTest, BodiesHeldWholeShareOneBudget) {
  m_world.limits.max_body_bytes = 20000;
  m_world.on_request = answer_with("hello");
  const size_t free_share = HttpServerConnection::FREE_BODY_BYTES;
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n";
  const std::string part(15000, 'p');
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 1; i <= 2; ++i) {
    holders.push_back(client());
    holders.back()->send(head + part);
    ASSERT_TRUE(run_until([&] { return m_world.body_total == i * (part.size() - free_share); }))
        << i << ": " << m_world.body_total;
  }
  auto refused = client();
  refused->send(head + part);
  ASSERT_TRUE(refused->wait_closed());
  EXPECT_EQ("HTTP/1.0 503 Server Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            refused->received());
  EXPECT_EQ(2 * (part.size() - free_share), m_world.body_total);
  // A body within the free share is served whatever the others hold.
  auto small = client();
  small->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" +
              std::string(5000, 's'));
  ASSERT_TRUE(small->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, small->received());
  // A holder that leaves gives its share back; then a third one fits.
  holders.front().reset();
  ASSERT_TRUE(run_until([&] { return m_world.body_total == part.size() - free_share; }))
      << m_world.body_total;
  auto third = client();
  third->send(head + part + std::string(5000, 'q'));
  ASSERT_TRUE(third->wait_bytes(k_ok5.size()));
  EXPECT_EQ(k_ok5, third->received());
  ASSERT_TRUE(run_until([&] { return m_world.body_total == part.size() - free_share; }))
      << m_world.body_total;
}

// A chunk far larger than anything held is handed over as it arrives, and
// a handler that falls behind stops the reading until it catches up.
TEST_F(HttpServerConnectionTest, HugeChunkStreamsAndALaggingHandlerPausesTheReading) {
  m_world.body_limited = false;
  m_world.on_request = answer_with("hello");
  auto c = client();
  c->send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4000000\r\n");  // 64 MiB
  const std::string piece(1 << 20, 'q');
  size_t sent = 0;
  auto arrived = [&] {
    size_t n = 0;
    for (const Event& e : m_world.events)
      n += e.kind == "header" ? e.data.size() - 2 : e.data.size();
    return n;
  };
  for (int i = 0; i < 4; ++i, sent += piece.size()) c->send(piece);
  ASSERT_TRUE(run_until([&] { return arrived() == sent; }));
  ASSERT_TRUE(conn() != nullptr);
  EXPECT_LE(conn()->read_buffer_size(), 4u << 20);
  m_world.lagging = true;
  c->send(piece.substr(0, 65536));
  sent += 65536;
  ASSERT_TRUE(run_until([&] { return conn()->reading_paused(); }));
  m_world.lagging = false;
  ASSERT_TRUE(run_until([&] { return arrived() == sent && !conn()->reading_paused(); }));
}

// While the server itself stops reading (its handler lags), the time does
// not count against the body: neither for the cut-off (the silence limit,
// and the minimum rate's allowance) nor when the body is judged as
// trickling (the choice of a connection to close at a service's connection
// cap). The pause is longer than the silence limit and the allowance of the
// 300 bytes read before it together (3 s + 3 s): counted, it alone would
// cut the body, and make it average less than half the minimum. Left out,
// a loaded machine may hold the test up for seconds at any step (up to the
// silence limit, or to what the 300 bytes earn) and the body still passes.
TEST_F(HttpServerConnectionTest, ServerPauseDoesNotCountAgainstTheMinimumRate) {
  m_world.limits.body_timeout_ms = 3000;
  m_world.limits.min_body_rate = 100;
  m_world.body_limited = false;
  m_world.on_request = answer_with("hello");
  auto c = client();
  m_world.lagging = true;
  c->send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 500\r\n\r\n" + std::string(300, 'y'));
  ASSERT_TRUE(run_until([&] { return conn() != nullptr && conn()->reading_paused(); }));
  const auto resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(6500);
  run_until([&] { return std::chrono::steady_clock::now() >= resume; });
  m_world.lagging = false;
  ASSERT_TRUE(run_until([&] { return conn() == nullptr || !conn()->reading_paused(); }));
  ASSERT_TRUE(conn() != nullptr) << "the pause cut the body";
  ASSERT_TRUE(conn()->reading_body());
  EXPECT_FALSE(conn()->body_below_min_rate()) << conn()->body_rate() << " bytes a second";
  // A cut-off that counted the pause would be due at once: the rest of the
  // body follows once the loop has had the time to run it, and at least two
  // passes, however slowly a loaded machine ran them.
  const auto rest = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  int passes = 0;
  run_until([&] { return ++passes > 2 && std::chrono::steady_clock::now() >= rest; });
  c->send(std::string(200, 'y'));
  ASSERT_TRUE(c->wait_for(
      [&](const std::string& got) { return got.size() >= k_ok5.size() || c->closed_by_peer(); }));
  EXPECT_EQ(k_ok5, c->received());
}

// A refusal that follows other output on the connection (the interim 100,
// or a whole HTTP/1.1 answer to an earlier request) or answers a HEAD or an
// HTTP/1.0 request is still HTTP/1.0 with "Connection: close", framed so
// that no client reads it into what came before, and the connection closes.
TEST_F(HttpServerConnectionTest, RefusalsAfterOtherOutputOrOfHeadAndHttp10AreHttp10AndClose) {
  const std::string interim = "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n";
  const std::string too_large =
      "HTTP/1.0 413 Request body too large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string chunked_100 =
      "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string first;  // sent, then the answer to it awaited
    std::string then;   // sent after
    std::string answer;
  } cases[] = {
      {"chunks beyond the limit after the 100", chunked_100,
       "400\r\n" + std::string(1024, 'a') + "\r\n400\r\n" + std::string(1024, 'b') + "\r\n",
       interim + too_large},
      // A HEAD answer has no body whatever its framing says.
      {"HEAD beyond the limit", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n", "",
       "HTTP/1.0 413 Request body too large\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 keep-alive beyond the limit",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2000\r\n\r\n", "", too_large},
      {"bad Host behind an HTTP/1.1 answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a,b\r\n\r\n",
       k_ok5 + "HTTP/1.0 400 Bad Host\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"header timeout behind an HTTP/1.1 answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: h\r\n",
       k_ok5 + "HTTP/1.0 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  qrvqd_test::LogCapture logs;
  for (const auto& c : cases) {
    m_world = World();
    m_world.limits.max_body_size = 1000;
    m_world.limits.header_timeout_ms = 300;
    m_world.on_request = answer_with("hello");
    auto client = this->client();
    client->send(c.first);
    // The first answer (or the interim) is out before the rest is sent.
    ASSERT_TRUE(client->wait_for([&](const std::string& got) {
      return got.find("\r\n\r\n") != std::string::npos || client->closed_by_peer();
    })) << c.name;
    if (!c.then.empty()) client->send(c.then);
    ASSERT_TRUE(client->wait_closed()) << c.name;
    EXPECT_EQ(c.answer, client->received()) << c.name;
  }
}

}  // namespace
}  // namespace vorn
