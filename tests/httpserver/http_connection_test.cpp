#include <vorn/HttpConnection.h>
#include <vorn/Selector.h>
#include <vorn/TcpServer.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "raw_client.h"
#include "refusal_rows.h"
#include "run_loop.h"

namespace vorn {
namespace {

using qrvqd_test::RawClient;

// What handlers saw, and how they answer.
struct Seen {
  std::vector<std::string> requests;  // "method path x=<values> body"
  std::vector<std::string> headers;   // names of the headers of each request
  std::function<bool(HttpRequest&, HttpResponse&)> answer;
  unsigned linger_ms = HttpConnection::DEFAULT_LINGER_MS;
};

class TestHttpConnection : public HttpConnection {
 public:
  TestHttpConnection(TcpServer<HttpConnection>* server, int sock, const std::string& d, Seen* seen)
      : HttpConnection(server, sock, d), m_seen(seen) {}
  bool handle_request(HttpRequest& req, HttpResponse& rsp) override {
    std::vector<std::string> x;
    req.get_parameters("x", std::back_inserter(x));
    std::string xs;
    for (const std::string& v : x) xs += v + ";";
    m_seen->requests.push_back(req.method().name() + " " + req.path() + " x=" + xs + " " +
                               req.content());
    std::string names;
    for (const auto& h : req) names += h.first + ";";
    m_seen->headers.push_back(names);
    return m_seen->answer ? m_seen->answer(req, rsp) : false;
  }

 private:
  Seen* m_seen;
};

// Listener that makes test connections (the listener's own create makes
// plain ones).
class TestServer : public TcpServer<HttpConnection> {
 public:
  explicit TestServer(Seen* seen) : m_seen(seen) {}
  void create_connection(int sock, const std::string& description) override {
    HttpConnection* c = new TestHttpConnection(this, sock, description, m_seen);
    c->linger_ms(m_seen->linger_ms);
    m_clients.insert(c);
    c->setup();
  }

 private:
  Seen* m_seen;
};

class HttpConnectionTest : public ::testing::Test {
 protected:
  HttpConnectionTest() : m_server(&m_seen) { EXPECT_EQ(0, m_server.open(0, SYS_LOCALHOST)); }
  std::unique_ptr<RawClient> client() {
    return std::unique_ptr<RawClient>(new RawClient(
        m_server.local_port(), [] { Selector::get_default()->dispatch(10, nullptr); }));
  }
  static bool answer_hi(HttpRequest&, HttpResponse& rsp) {
    rsp.content().append("hi", 2);
    return true;
  }
  bool run_until(const std::function<bool()>& done) {
    return qrvqd_test::run_until(*Selector::get_default(), done);
  }

  Seen m_seen;
  TestServer m_server;
};

const std::string k_hi = "HTTP/1.1 200 Success\r\nContent-Length: 2\r\n\r\nhi";

TEST_F(HttpConnectionTest, RequestReachesTheHandlerAndKeepAliveIsTheDefault) {
  qrvqd_test::LogCapture logs;
  m_seen.answer = &HttpConnectionTest::answer_hi;
  auto c = client();
  c->send("GET /a?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_hi.size()));
  EXPECT_EQ(k_hi, c->take_all());
  EXPECT_TRUE(logs.contains("Content provided without the Content-Type header"));
  c->send("GET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_hi.size()));
  EXPECT_EQ(k_hi, c->take_all());
  EXPECT_EQ((std::vector<std::string>{"GET /a x=1; ", "GET /b x= "}), m_seen.requests);
}

TEST_F(HttpConnectionTest, CloseIsHonouredAfterTheResponse) {
  const std::pair<std::string, std::function<bool(HttpRequest&, HttpResponse&)>> cases[] = {
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", &HttpConnectionTest::answer_hi},
      {"GET / HTTP/1.1\r\n\r\n",
       [](HttpRequest& q, HttpResponse& r) {
         r.protocol("HTTP/1.0");
         return answer_hi(q, r);
       }},
  };
  const std::string expected[] = {
      "HTTP/1.1 200 Success\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi",
      "HTTP/1.0 200 Success\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi"};
  for (size_t i = 0; i < 2; ++i) {
    m_seen.answer = cases[i].second;
    auto c = client();
    c->send(cases[i].first);
    ASSERT_TRUE(c->wait_closed()) << i;
    EXPECT_EQ(expected[i], c->received()) << i;
  }
}

struct RefusalCase {
  const char* name;
  std::string request;
  int status;
  std::string reason;
};

std::string error_page(int status, const std::string& name, const std::string& reason) {
  const std::string body = "HTTP " + std::to_string(status) + " " + name + " - " + reason + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

TEST_F(HttpConnectionTest, RefusalsGetAnErrorPageAndTheConnectionCloses) {
  const RefusalCase cases[] = {
      {"lower-case method", "get / HTTP/1.0\r\n\r\n", 405, "Invalid method: get"},
      {"no protocol", "GET /\r\n\r\n", 400, "Bad request: malformed header"},
      {"line without colon", "GET / HTTP/1.0\r\nBroken\r\n\r\n", 400,
       "Bad request: malformed header"},
      {"PUT after its body", "PUT /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 501,
       "Unimplemented method"},
      {"header too large", "GET / HTTP/1.0\r\nX: " + std::string(5000, 'a'), 413,
       "Header too large"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       501, "Unimplemented transfer encoding"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400,
       "Bad request: invalid Content-Length"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", 400,
       "Bad request: invalid Content-Length"},
      // A name with blanks is not "Content-Length" here, yet a front end
      // that trims it frames the body by it: the body would be served as
      // a request of its own.
      {"blank before the colon",
       "POST / HTTP/1.1\r\nContent-Length : 25\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 400,
       "Bad request: malformed header"},
      {"folded line",
       "POST / HTTP/1.1\r\nX: y\r\n Content-Length: 25\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 400,
       "Bad request: malformed header"},
      {"body over the cap", "POST / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 413,
       "Request body too large"},
  };
  const char* names[] = {"METHOD_NOT_ALLOWED",
                         "BAD_REQUEST",
                         "BAD_REQUEST",
                         "NOT_IMPLEMENTED",
                         "REQUEST_ENTITY_TOO_LARGE",
                         "NOT_IMPLEMENTED",
                         "BAD_REQUEST",
                         "BAD_REQUEST",
                         "BAD_REQUEST",
                         "BAD_REQUEST",
                         "REQUEST_ENTITY_TOO_LARGE"};
  m_seen.answer = &HttpConnectionTest::answer_hi;
  qrvqd_test::LogCapture logs;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const RefusalCase& rc = cases[i];
    auto c = client();
    c->send(rc.request);
    ASSERT_TRUE(c->wait_closed()) << rc.name;
    EXPECT_EQ(error_page(rc.status, names[i], rc.reason), c->received()) << rc.name;
  }
  EXPECT_TRUE(m_seen.requests.empty());
}

TEST_F(HttpConnectionTest, StrictRefusalTable) {
  m_seen.answer = &HttpConnectionTest::answer_hi;
  qrvqd_test::LogCapture logs;
  for (const qrvqd_test::RefusalRow& row : qrvqd_test::refusal_rows()) {
    if (row.status_first_gen == 0) continue;
    auto c = client();
    c->send(row.bytes);
    // No half-close: a refusal that waited for the client would time out.
    ASSERT_TRUE(c->wait_closed()) << row.name;
    const std::string& got = c->received();
    EXPECT_EQ(0u, got.find("HTTP/1.1 " + std::to_string(row.status_first_gen) + " "))
        << row.name << ": " << got;
    EXPECT_NE(std::string::npos, got.find("\r\nConnection: close\r\n")) << row.name;
    EXPECT_EQ(std::string::npos, got.find("HTTP/1.1 ", 1)) << row.name << ": " << got;
    EXPECT_TRUE(m_seen.requests.empty()) << row.name << ": " << m_seen.requests.front();
    m_seen.requests.clear();
  }
}

struct LastRequestCase {
  const char* name;
  std::string request;
  bool last;
};

TEST_F(HttpConnectionTest, Http10RequestIsTheLastUnlessItAsksToStayOpen) {
  const LastRequestCase cases[] = {
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", true},
      {"HTTP/1.0 with another token", "GET /a HTTP/1.0\r\nConnection: te\r\n\r\n", true},
      {"HTTP/1.0 asking to stay open", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"HTTP/1.1", "GET /a HTTP/1.1\r\n\r\n", false},
  };
  m_seen.answer = &HttpConnectionTest::answer_hi;
  for (const LastRequestCase& lc : cases) {
    m_seen.requests.clear();
    auto c = client();
    c->send(lc.request + "GET /after HTTP/1.1\r\n\r\n");
    if (lc.last) {
      ASSERT_TRUE(c->wait_closed()) << lc.name;
      EXPECT_EQ("HTTP/1.1 200 Success\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi",
                c->received())
          << lc.name;
      EXPECT_EQ(std::vector<std::string>{"GET /a x= "}, m_seen.requests) << lc.name;
    } else {
      ASSERT_TRUE(c->wait_bytes(2 * k_hi.size())) << lc.name;
      EXPECT_EQ(k_hi + k_hi, c->received()) << lc.name;
      EXPECT_FALSE(c->closed_by_peer()) << lc.name;
    }
  }
}

TEST_F(HttpConnectionTest, UnimplementedMethodWaitsForItsBody) {
  // With the body one byte short and the client gone, there is no answer:
  // the refusal would come only after the whole body.
  auto c = client();
  c->send("PUT /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nab");
  c->shutdown_write();
  ASSERT_TRUE(c->wait_closed());
  EXPECT_EQ("", c->received());
}

TEST_F(HttpConnectionTest, LengthInAnyCaseFramesTheBodyAndRequestsInOneReadAreServedInOrder) {
  m_seen.answer = &HttpConnectionTest::answer_hi;
  auto c = client();
  c->send("POST /p HTTP/1.1\r\ncontent-length: 7\r\n\r\na=1&x=2GET /q?x=3 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(2 * k_hi.size()));
  EXPECT_EQ(k_hi + k_hi, c->received());
  EXPECT_EQ((std::vector<std::string>{"POST /p x=2; a=1&x=2", "GET /q x=3; "}), m_seen.requests);
}

TEST_F(HttpConnectionTest, EachRequestStartsWithNothingFromTheLastOne) {
  // The first request is not answered (handler returns false).
  m_seen.answer = [](HttpRequest& q, HttpResponse& r) {
    return q.path() == "/2" && answer_hi(q, r);
  };
  auto c = client();
  c->send("GET /1?x=old HTTP/1.1\r\nX-Old: 1\r\n\r\n");
  ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == 1; }));
  c->send("GET /2 HTTP/1.1\r\nX-New: 1\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_hi.size()));
  ASSERT_EQ(2u, m_seen.requests.size());
  EXPECT_EQ("GET /2 x= ", m_seen.requests[1]);
  EXPECT_EQ("X-New;", m_seen.headers[1]);
}

TEST_F(HttpConnectionTest, LargeResponseIsWrittenWholeBeforeTheClose) {
  const std::string big(4 * 1024 * 1024, 'z');
  m_seen.answer = [&big](HttpRequest&, HttpResponse& r) {
    r.set_header("Content-Type", "application/octet-stream");
    r.set_header("Connection", "close");
    r.content().append(big);
    return true;
  };
  auto c = client();
  c->send("GET / HTTP/1.1\r\n\r\n");
  // The client reads only after the server had to wait for the socket.
  ASSERT_TRUE(c->wait_closed());
  const std::string& got = c->received();
  ASSERT_GT(got.size(), big.size());
  EXPECT_EQ(big, got.substr(got.size() - big.size()));
  EXPECT_NE(std::string::npos, got.find("Content-Length: 4194304\r\n"));
}

TEST_F(HttpConnectionTest, ClientThatNeverReadsDoesNotStallOtherClients) {
  const std::string big(8 * 1024 * 1024, 'z');
  m_seen.answer = [&big](HttpRequest& q, HttpResponse& r) {
    r.set_header("Content-Type", "text/plain");
    r.content().append(q.path() == "/big" ? big : std::string("hi"));
    return true;
  };
  auto idle = client();
  idle->send("GET /big HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == 1; }));
  // The loop goes on while the first client's response waits to be written.
  auto c = client();
  c->send("GET /small HTTP/1.1\r\n\r\n");
  const std::string hi =
      "HTTP/1.1 200 Success\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi";
  ASSERT_TRUE(c->wait_bytes(hi.size()));
  EXPECT_EQ(hi, c->received());
  ASSERT_TRUE(idle->wait_bytes(big.size() + 40));
  EXPECT_EQ(big, idle->received().substr(idle->received().size() - big.size()));
}

TEST_F(HttpConnectionTest, NothingIsReadBehindAResponseThatClosesTheConnection) {
  // Bytes behind the last request are never parsed; storing them while the
  // closing response waits for a client that does not read would let the
  // client grow the server's memory without end.
  const std::string big(8 * 1024 * 1024, 'z');
  m_seen.answer = [&big](HttpRequest&, HttpResponse& r) {
    r.set_header("Content-Type", "text/plain");
    r.content().append(big);
    return true;
  };
  auto c = client();
  c->send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == 1; }));
  const std::string junk(65536, 'j');
  const size_t limit = 24 * 1024 * 1024;
  size_t pushed = 0;
  for (int round = 0; round < 40000 && pushed < limit; ++round) {
    const ssize_t n = ::send(c->fd(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0)
      pushed += static_cast<size_t>(n);
    else
      Selector::get_default()->dispatch(0, nullptr);
  }
  EXPECT_LT(pushed, limit) << "the server kept reading behind its closing response";
  // The response still arrives whole, then the close.
  ASSERT_TRUE(c->wait_closed());
  const std::string& got = c->received();
  ASSERT_GT(got.size(), big.size());
  EXPECT_EQ(big, got.substr(got.size() - big.size()));
}

TEST_F(HttpConnectionTest, ClosingResponseArrivesWholeThoughTheClientKeepsSending) {
  // Input still unread when the socket is closed makes the kernel reset
  // the connection and drop what it had not sent yet: the client, slow to
  // read, would get a response cut short.
  const std::string big(1024 * 1024, 'z');
  m_seen.answer = [&big](HttpRequest&, HttpResponse& r) {
    r.set_header("Content-Type", "text/plain");
    r.content().append(big);
    return true;
  };
  for (int round = 0; round < 3; ++round) {
    m_seen.requests.clear();
    std::unique_ptr<RawClient> c(new RawClient(
        m_server.local_port(), [] { Selector::get_default()->dispatch(10, nullptr); }, 4096));
    c->send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == 1; }));
    c->send(std::string(32 * 1024, 'j'));
    ASSERT_TRUE(c->wait_closed()) << round;
    const std::string& got = c->received();
    ASSERT_GT(got.size(), big.size()) << round;
    EXPECT_EQ(big, got.substr(got.size() - big.size())) << round;
  }
}

TEST_F(HttpConnectionTest, LingeringEndsWithTheClientOrAfterTheLingerTime) {
  m_seen.answer = &HttpConnectionTest::answer_hi;
  struct Case {
    const char* name;
    unsigned linger_ms;
    bool client_closes;
  } cases[] = {{"client closes long before the linger time", 60000, true},
               {"client stays, short linger time", 50, false}};
  for (const Case& lc : cases) {
    m_seen.linger_ms = lc.linger_ms;
    auto c = client();
    c->send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The end of the stream arrives while the server still lingers.
    ASSERT_TRUE(c->wait_closed()) << lc.name;
    if (lc.client_closes) c->close();
    ASSERT_TRUE(run_until([&] { return m_server.client_count() == 0; })) << lc.name;
  }
}

TEST_F(HttpConnectionTest, WrongContentLengthOfAHandlerIsCorrected) {
  m_seen.answer = [](HttpRequest&, HttpResponse& r) {
    r.set_header<std::string>("Content-Length", "10");
    r.set_header("Content-Type", "text/plain");
    r.content().append("hi", 2);
    return true;
  };
  auto c = client();
  c->send("GET / HTTP/1.1\r\n\r\nGET /sentinel HTTP/1.1\r\n\r\n");
  const std::string one =
      "HTTP/1.1 200 Success\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi";
  ASSERT_TRUE(c->wait_bytes(2 * one.size()));
  EXPECT_EQ(one + one, c->received());
}

}  // namespace
}  // namespace vorn
