#include <vorn/HttpConnection.h>
#include <vorn/Selector.h>
#include <vorn/TcpServer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "logged_peer_bytes.h"
#include "raw_client.h"
#include "refusal_rows.h"
#include "run_loop.h"

namespace vorn {
namespace {

using qrvqd_test::RawClient;

class TestHttpConnection;

// What handlers saw, and how they answer.
struct Seen {
  std::vector<std::string> requests;   // "method path x=<values> body"
  std::vector<std::string> headers;    // names of the headers of each request
  std::vector<std::string> protocols;  // the protocol text of each request
  std::function<bool(HttpRequest&, HttpResponse&)> answer;
  std::function<bool(HttpRequest&, HttpResponse&)> error;  // none: the default page
  unsigned linger_ms = HttpConnection::DEFAULT_LINGER_MS;
  unsigned answer_wait_ms = HttpConnection::DEFAULT_ANSWER_WAIT_MS;
  unsigned end_check_ms = HttpConnection::DEFAULT_END_CHECK_MS;
  TestHttpConnection* last = nullptr;     // the newest connection while it lives
  std::set<TestHttpConnection*> live;     // every connection while it lives
  std::set<TestHttpConnection*> owing;    // those a test marked as owing an answer
  TestHttpConnection* current = nullptr;  // the one whose handler runs
};

class TestHttpConnection : public HttpConnection {
 public:
  TestHttpConnection(TcpServer<HttpConnection>* server, int sock, const std::string& d, Seen* seen)
      : HttpConnection(server, sock, d), m_seen(seen) {
    seen->last = this;
    seen->live.insert(this);
  }
  ~TestHttpConnection() override {
    if (m_seen->last == this) m_seen->last = nullptr;
    m_seen->live.erase(this);
    m_seen->owing.erase(this);
  }
  // An answer given after handle_request returned.
  void answer_later(HttpResponse& rsp) { send_response(rsp); }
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
    m_seen->protocols.push_back(req.protocol());
    m_seen->current = this;
    return m_seen->answer ? m_seen->answer(req, rsp) : false;
  }
  bool handle_error(HttpRequest& req, HttpResponse& rsp) override {
    return m_seen->error ? m_seen->error(req, rsp) : HttpConnection::handle_error(req, rsp);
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
    c->answer_wait_ms(m_seen->answer_wait_ms);
    c->end_check_ms(m_seen->end_check_ms);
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
  c->send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_hi.size()));
  EXPECT_EQ(k_hi, c->take_all());
  EXPECT_EQ((std::vector<std::string>{"GET /a x=1; ", "GET /b x= "}), m_seen.requests);
}

TEST_F(HttpConnectionTest, CloseIsHonouredAfterTheResponse) {
  const std::pair<std::string, std::function<bool(HttpRequest&, HttpResponse&)>> cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", &HttpConnectionTest::answer_hi},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n",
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
      {"empty protocol after a blank", "GET / \r\n\r\n", 400, "Bad request: malformed header"},
      {"control byte in the protocol", "GET / HTTP/1.1\x01\r\n\r\n", 400,
       "Bad request: malformed header"},
      {"a word after the protocol", "GET / HTTP/1.1 x\r\n\r\n", 400,
       "Bad request: malformed header"},
      {"unknown method before an unknown version", "BREW / HTTP/2.0\r\n\r\n", 405,
       "Invalid method: BREW"},
      {"method with a byte outside a token", "GET@ / HTTP/1.1\r\n\r\n", 405,
       "Invalid method: GET@"},
      {"line without colon", "GET / HTTP/1.0\r\nBroken\r\n\r\n", 400,
       "Bad request: malformed header"},
      {"PUT after its body", "PUT /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 501,
       "Unimplemented method"},
      {"header too large", "GET / HTTP/1.0\r\nX: " + std::string(5000, 'a'), 413,
       "Header too large"},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501,
       "Unimplemented transfer encoding"},
      {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400,
       "Bad request: invalid Content-Length"},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", 400,
       "Bad request: invalid Content-Length"},
      // A name with blanks is not "Content-Length" here, yet a front end
      // that trims it frames the body by it: the body would be served as
      // a request of its own.
      {"blank before the colon",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 25\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: "
       "h\r\n\r\n",
       400, "Bad request: malformed header"},
      {"folded line",
       "POST / HTTP/1.1\r\nHost: h\r\nX: y\r\n Content-Length: 25\r\n\r\nGET /smuggled "
       "HTTP/1.1\r\nHost: h\r\n\r\n",
       400, "Bad request: malformed header"},
      {"body over the cap", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999\r\n\r\n", 413,
       "Request body too large"},
  };
  const char* names[] = {"METHOD_NOT_ALLOWED", "BAD_REQUEST",
                         "BAD_REQUEST",        "BAD_REQUEST",
                         "BAD_REQUEST",        "METHOD_NOT_ALLOWED",
                         "METHOD_NOT_ALLOWED", "BAD_REQUEST",
                         "NOT_IMPLEMENTED",    "REQUEST_ENTITY_TOO_LARGE",
                         "NOT_IMPLEMENTED",    "BAD_REQUEST",
                         "BAD_REQUEST",        "BAD_REQUEST",
                         "BAD_REQUEST",        "REQUEST_ENTITY_TOO_LARGE"};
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

// The protocol text is stored as it is: any version, or none that looks
// like one, is served like HTTP/1.1, and only "HTTP/1.0" ends the
// connection by itself.
TEST_F(HttpConnectionTest, ProtocolTextIsStoredWithoutCheckAndServed) {
  m_seen.answer = &HttpConnectionTest::answer_hi;
  const char* protocols[] = {"HTTP/2.0", "HTTP/0.9", "HTTP/1.2", "HTTP/11.1",
                             "http/1.1", "XYZ",      "HTTP/1.",  "HTTP/\xC3\xA9"};
  for (const char* protocol : protocols) {
    m_seen.requests.clear();
    m_seen.protocols.clear();
    auto c = client();
    c->send("GET /a " + std::string(protocol) + "\r\n\r\n");
    ASSERT_TRUE(c->wait_bytes(k_hi.size())) << protocol;
    if (c->take_all() != k_hi) {
      ADD_FAILURE() << protocol << " was not served";
      continue;
    }
    // Still open: a second request on it is served too.
    c->send("GET /b " + std::string(protocol) + "\r\n\r\n");
    ASSERT_TRUE(c->wait_bytes(k_hi.size())) << protocol;
    EXPECT_EQ(k_hi, c->take_all()) << protocol;
    EXPECT_FALSE(c->closed_by_peer()) << protocol;
    EXPECT_EQ((std::vector<std::string>{"GET /a x= ", "GET /b x= "}), m_seen.requests) << protocol;
    EXPECT_EQ((std::vector<std::string>{protocol, protocol}), m_seen.protocols) << protocol;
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
      {"HTTP/1.1", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", false},
  };
  m_seen.answer = &HttpConnectionTest::answer_hi;
  for (const LastRequestCase& lc : cases) {
    m_seen.requests.clear();
    auto c = client();
    c->send(lc.request + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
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
  c->send(
      "POST /p HTTP/1.1\r\nHost: h\r\ncontent-length: 7\r\n\r\na=1&x=2GET /q?x=3 HTTP/1.1\r\nHost: "
      "h\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(2 * k_hi.size()));
  EXPECT_EQ(k_hi + k_hi, c->received());
  EXPECT_EQ((std::vector<std::string>{"POST /p x=2; a=1&x=2", "GET /q x=3; "}), m_seen.requests);
}

TEST_F(HttpConnectionTest, EachRequestStartsWithNothingFromTheLastOne) {
  // The first request is answered later, outside the handler; the second
  // is already there by then.
  m_seen.answer = [](HttpRequest& q, HttpResponse& r) {
    return q.path() != "/1" && answer_hi(q, r);
  };
  auto c = client();
  c->send("GET /1?x=old HTTP/1.1\r\nHost: h\r\nX-Old: 1\r\n\r\n");
  ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == 1; }));
  TestHttpConnection* first = m_seen.last;
  ASSERT_NE(nullptr, first);
  c->send("GET /2 HTTP/1.1\r\nHost: h\r\nX-New: 1\r\n\r\n");
  // Another client's answer: the loop has run over the second request.
  auto other = client();
  other->send("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(other->wait_bytes(k_hi.size()));
  HttpResponse late;
  late.content().append("hi", 2);
  first->answer_later(late);
  ASSERT_TRUE(c->wait_bytes(2 * k_hi.size()));
  EXPECT_EQ(k_hi + k_hi, c->received());
  ASSERT_EQ(3u, m_seen.requests.size());
  EXPECT_EQ("GET /2 x= ", m_seen.requests[2]);
  EXPECT_EQ("Host;X-New;", m_seen.headers[2]);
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
  c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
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
  idle->send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == 1; }));
  // The loop goes on while the first client's response waits to be written.
  auto c = client();
  c->send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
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
  c->send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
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
    c->send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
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
    c->send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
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
  c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /sentinel HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string one =
      "HTTP/1.1 200 Success\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi";
  ASSERT_TRUE(c->wait_bytes(2 * one.size()));
  EXPECT_EQ(one + one, c->received());
}

// Answers that come after handle_request returned: the handler returns
// false for paths under /late, and a timer of the loop or another thread
// has the answer sent afterwards. Each answer's body is the path and the
// X-Id of the request the handler was given, read when the answer is made.
enum class Later { TIMER, THREAD };

class LateConnection;

// Everything here is touched on the loop's thread only; the worker threads
// only post to the loop.
struct LateBook {
  Later how = Later::TIMER;
  std::map<uint64_t, LateConnection*> live;
  uint64_t next_id = 1;
  std::vector<std::string> handled;  // paths handed to the handler
  size_t outstanding = 0;            // late answers not run yet
  std::vector<std::thread> threads;
};

struct Ticket {
  LateBook* book;
  uint64_t conn;
};

class LateConnection : public HttpConnection {
 public:
  LateConnection(TcpServer<HttpConnection>* server, int sock, const std::string& d, LateBook* book)
      : HttpConnection(server, sock, d), m_book(book), m_id(book->next_id++) {
    book->live[m_id] = this;
  }
  ~LateConnection() override { m_book->live.erase(m_id); }

  static void fill(const HttpRequest& req, HttpResponse& rsp) {
    std::string id;
    req.get_header("X-Id", id);
    const std::string body = req.path() + "#" + id;
    rsp.set_header("Content-Type", "text/plain");
    rsp.content().append(body.data(), body.size());
  }

  bool handle_request(HttpRequest& req, HttpResponse& rsp) override {
    m_book->handled.push_back(req.path());
    if (req.path().compare(0, 5, "/late") != 0) {
      fill(req, rsp);
      return true;
    }
    m_held.push_back(&req);
    ++m_book->outstanding;
    Ticket* t = new Ticket{m_book, m_id};
    if (m_book->how == Later::TIMER) {
      unsigned tid = 0;
      EXPECT_EQ(0, Selector::get_default()->add_timer(1, &LateConnection::on_timer, t, &tid));
    } else {
      m_book->threads.emplace_back(
          [t] { Selector::get_default()->add_deferred_call(&LateConnection::on_deferred, t); });
    }
    return false;
  }

 private:
  static void answer(Ticket* t) {
    LateBook* book = t->book;
    const uint64_t conn = t->conn;
    delete t;
    --book->outstanding;
    const auto it = book->live.find(conn);
    if (it == book->live.end()) return;
    LateConnection* c = it->second;
    HttpRequest* req = c->m_held.front();
    c->m_held.pop_front();
    HttpResponse rsp;
    fill(*req, rsp);
    c->send_response(rsp);
  }
  static void on_timer(unsigned tid, void* closure, sys_time_t, int) {
    Selector::get_default()->remove_timer(tid);
    answer(static_cast<Ticket*>(closure));
  }
  static void on_deferred(Selector*, void* closure) { answer(static_cast<Ticket*>(closure)); }

  LateBook* m_book;
  const uint64_t m_id;
  std::deque<HttpRequest*> m_held;
};

class LateServer : public TcpServer<HttpConnection> {
 public:
  explicit LateServer(LateBook* book) : m_book(book) {}
  void create_connection(int sock, const std::string& description) override {
    HttpConnection* c = new LateConnection(this, sock, description, m_book);
    m_clients.insert(c);
    c->setup();
  }

 private:
  LateBook* m_book;
};

class LateAnswerTest : public ::testing::TestWithParam<Later> {
 protected:
  LateAnswerTest() : m_server(&m_book) {
    m_book.how = GetParam();
    EXPECT_EQ(0, m_server.open(0, SYS_LOCALHOST));
  }
  ~LateAnswerTest() override {
    // No late answer may run after the book is gone.
    for (std::thread& t : m_book.threads) t.join();
    EXPECT_TRUE(qrvqd_test::run_until(*Selector::get_default(),
                                      [this] { return m_book.outstanding == 0; }));
  }
  std::unique_ptr<RawClient> client() {
    return std::unique_ptr<RawClient>(new RawClient(
        m_server.local_port(), [] { Selector::get_default()->dispatch(10, nullptr); }));
  }

  LateBook m_book;
  LateServer m_server;
};

std::string get(const std::string& path, const std::string& id, const std::string& extra = "",
                const std::string& version = "HTTP/1.1") {
  return "GET " + path + " " + version + "\r\nHost: h\r\nX-Id: " + id + "\r\n" + extra + "\r\n";
}

// The answer with body b; a leading '!' asks for "Connection: close".
std::string answer_text(std::string b) {
  const bool close = !b.empty() && b[0] == '!';
  if (close) b.erase(0, 1);
  return std::string("HTTP/1.1 200 Success\r\n") + (close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(b.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + b;
}

struct PipelineCase {
  const char* name;
  std::string bytes;  // sent in one write
  std::vector<std::string> answers;
  bool closes;
  std::vector<std::string> handled;
};

TEST_P(LateAnswerTest, PipelinedRequestsAreAnsweredInOrderAndTheCloseComesLast) {
  const std::string close = "Connection: close\r\n";
  const PipelineCase cases[] = {
      {"late answers between prompt ones",
       get("/late", "1") + get("/now", "2") + get("/late2", "3") + get("/now", "4"),
       {"/late#1", "/now#2", "/late2#3", "/now#4"},
       false,
       {"/late", "/now", "/late2", "/now"}},
      {"a request that asks to close behind a late answer",
       get("/late", "1") + get("/now", "2", close) + get("/never", "3"),
       {"/late#1", "!/now#2"},
       true,
       {"/late", "/now"}},
      {"the late-answered request asks to close",
       get("/late", "1", close) + get("/never", "2"),
       {"!/late#1"},
       true,
       {"/late"}},
      {"the late-answered request is HTTP/1.0",
       get("/late", "1", "", "HTTP/1.0") + get("/never", "2"),
       {"!/late#1"},
       true,
       {"/late"}},
      {"late answers in a row, then a close",
       get("/late", "1") + get("/late2", "2") + get("/late3", "3", close) + get("/never", "4"),
       {"/late#1", "/late2#2", "!/late3#3"},
       true,
       {"/late", "/late2", "/late3"}},
  };
  for (const PipelineCase& pc : cases) {
    m_book.handled.clear();
    auto c = client();
    c->send(pc.bytes);
    std::string expected;
    for (const std::string& a : pc.answers) expected += answer_text(a);
    if (pc.closes) {
      EXPECT_TRUE(c->wait_closed()) << pc.name;
      EXPECT_EQ(expected, c->received()) << pc.name;
    } else {
      // A sentinel: its answer is the next thing, on a connection still open.
      c->send(get("/sentinel", "s"));
      expected += answer_text("/sentinel#s");
      EXPECT_TRUE(c->wait_for([&](const std::string& got) {
        return got.size() >= expected.size() || c->closed_by_peer();
      })) << pc.name;
      EXPECT_EQ(expected, c->received()) << pc.name;
      EXPECT_FALSE(c->closed_by_peer()) << pc.name;
    }
    std::vector<std::string> handled = pc.handled;
    if (!pc.closes) handled.push_back("/sentinel");
    EXPECT_EQ(handled, m_book.handled) << pc.name;
  }
}

INSTANTIATE_TEST_SUITE_P(FromATimerOrAnotherThread, LateAnswerTest,
                         ::testing::Values(Later::TIMER, Later::THREAD),
                         [](const ::testing::TestParamInfo<Later>& info) {
                           return info.param == Later::TIMER ? "Timer" : "Thread";
                         });

TEST_F(HttpConnectionTest, RequestsSentAheadWaitWhileTheClientDoesNotTakeItsAnswers) {
  // Each answer is larger than the socket buffers can hold: while the
  // client reads nothing, the first cannot leave, and answering the ones
  // behind it would only pile them up in the server's memory.
  const std::string big(8 * 1024 * 1024, 'z');
  m_seen.answer = [&big](HttpRequest& q, HttpResponse& r) {
    r.set_header("Content-Type", "text/plain");
    r.content().append(q.path() == "/big" ? big : std::string("hi"));
    return true;
  };
  const int count = 4;
  std::unique_ptr<RawClient> c(new RawClient(
      m_server.local_port(), [] { Selector::get_default()->dispatch(10, nullptr); }, 4096));
  std::string ahead;
  for (int i = 0; i < count; ++i)
    ahead += "GET /big?x=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  c->send(ahead);
  ASSERT_TRUE(run_until([&] { return !m_seen.requests.empty(); }));
  // Another client's answer: the loop has run over the requests sent ahead.
  auto other = client();
  other->send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(other->wait_text("\r\n\r\nhi"));
  EXPECT_EQ((std::vector<std::string>{"GET /big x=0; ", "GET /small x= "}), m_seen.requests);
  // Once the client reads, every answer arrives, in order.
  const std::string head =
      "HTTP/1.1 200 Success\r\nContent-Length: 8388608\r\nContent-Type: text/plain\r\n\r\n";
  // 32 MiB through a 4 KiB receive buffer is work to get through: under the
  // thread sanitizer on a busy machine it took longer than the usual wait.
  ASSERT_TRUE(c->wait_bytes(count * (head.size() + big.size()), 120));
  EXPECT_EQ(count * (head.size() + big.size()), c->received().size());
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(head, c->received().substr(i * (head.size() + big.size()), head.size())) << i;
  ASSERT_EQ(static_cast<size_t>(count) + 1, m_seen.requests.size());
  EXPECT_EQ("GET /big x=3; ", m_seen.requests.back());
}

struct HostCase {
  const char* name;
  std::string request;
  std::string host;  // the Host the handler sees
};

TEST_F(HttpConnectionTest, HostLinesAreStoredAsTheyComeAndRepeatsJoinWithAComma) {
  // This connection does not route on Host: nothing about it is refused.
  const HostCase cases[] = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "(none)"},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "a,b"},
      {"the same Host twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "a,a"},
      // Names are compared with case: "host" is another header.
      {"Host in two spellings", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "a"},
      {"two Host lines on HTTP/1.0",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nHost: a\r\nHost: b\r\n\r\n", "a,b"},
      {"a list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", "a, b"},
      {"two names", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "a b"},
      {"a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "a/b"},
      {"user info", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", "u@a"},
      {"a port that is no number", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", "a:8x"},
      {"an open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "[::1"},
      {"a name", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "example.com"},
      {"an IPv6 address", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "[::1]:80"},
      {"an empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", ""},
      {"absolute form without Host", "GET http://u:p@a:1/p HTTP/1.1\r\n\r\n", "a:1"},
      // The target's host is set first; the line joins it.
      {"absolute form and a Host line", "GET http://a:1/p HTTP/1.1\r\nHost: b\r\n\r\n", "a:1,b"},
  };
  std::vector<std::string> hosts;
  m_seen.answer = [&hosts](HttpRequest& q, HttpResponse& r) {
    std::string h = "(none)";
    q.get_header("Host", h);
    hosts.push_back(h);
    return answer_hi(q, r);
  };
  for (const HostCase& hc : cases) {
    hosts.clear();
    auto c = client();
    c->send(hc.request + "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    // Two answers, or something else and the close.
    EXPECT_TRUE(c->wait_for([&](const std::string& got) {
      return got.size() >= 2 * k_hi.size() || c->closed_by_peer();
    })) << hc.name;
    EXPECT_EQ(k_hi + k_hi, c->received()) << hc.name;
    EXPECT_EQ((std::vector<std::string>{hc.host, "h"}), hosts) << hc.name;
  }
}

struct HalfCloseCase {
  const char* name;
  std::string bytes;
  size_t requests;
};

TEST_F(HttpConnectionTest, ClientThatStopsSendingStillGetsTheAnswersItIsOwed) {
  const std::string a = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const HalfCloseCase cases[] = {
      {"one request answered later", a, 1},
      {"two sent ahead, each answered later", a + a, 2},
  };
  // Every answer is given later, from the test. The end of the client's
  // input is looked for often, so that it is seen before the answer also
  // while a second request waits behind the first; that request is still
  // served.
  m_seen.answer = [](HttpRequest&, HttpResponse&) { return false; };
  m_seen.end_check_ms = 10;
  for (const HalfCloseCase& hc : cases) {
    m_seen.requests.clear();
    auto c = client();
    c->send(hc.bytes);
    c->shutdown_write();
    for (size_t k = 0; k < hc.requests; ++k) {
      ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == k + 1; })) << hc.name;
      // The loop runs on a while so that the client's end of input is seen
      // before the answer is given.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (std::chrono::steady_clock::now() < until)
        Selector::get_default()->dispatch(10, nullptr);
      ASSERT_NE(nullptr, m_seen.last) << hc.name << ": the connection went with an answer owed";
      HttpResponse r;
      r.content().append("hi", 2);
      m_seen.last->answer_later(r);
    }
    ASSERT_TRUE(c->wait_closed()) << hc.name;
    const std::string& got = c->received();
    size_t answers = 0;
    for (size_t at = got.find("\r\n\r\nhi"); at != std::string::npos;
         at = got.find("\r\n\r\nhi", at + 1))
      ++answers;
    EXPECT_EQ(hc.requests, answers) << hc.name << ": " << got;
    EXPECT_NE(std::string::npos, got.rfind("\r\nConnection: close\r\n")) << hc.name;
  }
}

TEST_F(HttpConnectionTest, ClientThatLeavesFreesItsConnectionThoughItsAnswerNeverCame) {
  // No handler answers (returning false, as the default one does): every
  // connection owes an answer that never comes. Every second client sends a
  // second request, which keeps reading paused behind the first.
  m_seen.answer_wait_ms = 50;
  m_seen.end_check_ms = 10;
  const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  const size_t count = 20;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(client());
    clients.back()->send(i % 2 == 0 ? get : get + get);
  }
  ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == count; }));
  EXPECT_EQ(count, m_server.client_count());
  // Each pair (one request, two) leaves one way: closes, only stops
  // sending, or resets.
  for (size_t i = 0; i < count; ++i) {
    RawClient& c = *clients[i];
    switch (i / 2 % 3) {
      case 0:
        c.close();
        break;
      case 1:
        c.shutdown_write();
        break;
      default: {
        const linger reset{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        c.close();
      }
    }
  }
  ASSERT_TRUE(run_until([&] { return m_server.client_count() == 0; }))
      << m_server.client_count() << " connections left";
  for (size_t i = 0; i < count; ++i) {
    if (i / 2 % 3 != 1) continue;
    ASSERT_TRUE(clients[i]->wait_closed()) << i;
    EXPECT_EQ("", clients[i]->received()) << i;
  }
  EXPECT_EQ(count, m_seen.requests.size());
}

TEST_F(HttpConnectionTest, RequestBehindAnErrorPageThatIsDeclinedIsServed) {
  // A handler that returns true owes nothing more, also when handle_error
  // declines to send its error page.
  m_seen.answer = [](HttpRequest& q, HttpResponse& r) {
    if (q.path() == "/missing") {
      r.status(HttpResponse::Status::NOT_FOUND, "Not here");
      return true;
    }
    return answer_hi(q, r);
  };
  m_seen.error = [](HttpRequest&, HttpResponse&) { return false; };
  auto c = client();
  c->send("GET /missing HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_hi.size()));
  EXPECT_EQ(k_hi, c->received());
  EXPECT_EQ((std::vector<std::string>{"GET /missing x= ", "GET /b x= "}), m_seen.requests);
}

struct OnceCase {
  const char* name;
  std::function<bool(TestHttpConnection*, HttpResponse&)> answer;
};

TEST_F(HttpConnectionTest, EachRequestGetsOneAnswerThoughTheHandlerSendsMore) {
  // A second answer to one request would be taken by the client for the
  // answer to the request behind it.
  const OnceCase cases[] = {
      {"answered inside, then true returned",
       [](TestHttpConnection* c, HttpResponse& r) {
         r.content().append("hi", 2);
         c->answer_later(r);
         return true;
       }},
      {"answered twice inside",
       [](TestHttpConnection* c, HttpResponse& r) {
         r.content().append("hi", 2);
         c->answer_later(r);
         HttpResponse again;
         again.content().append("no", 2);
         c->answer_later(again);
         return false;
       }},
  };
  qrvqd_test::LogCapture logs;
  for (const OnceCase& oc : cases) {
    m_seen.answer = [this, &oc](HttpRequest&, HttpResponse& r) {
      return oc.answer(m_seen.last, r);
    };
    auto c = client();
    c->send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(c->wait_bytes(2 * k_hi.size())) << oc.name;
    // A sentinel answered by the default page: nothing came in between.
    m_seen.answer = &HttpConnectionTest::answer_hi;
    c->send("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(c->wait_for([&](const std::string& got) {
      return got.size() >= 3 * k_hi.size() || c->closed_by_peer();
    })) << oc.name;
    EXPECT_EQ(k_hi + k_hi + k_hi, c->received()) << oc.name;
  }
}

TEST_F(HttpConnectionTest, RefusalsDoNotFloodTheLog) {
  const std::string refused[] = {
      "get / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\nHost: h\n\n",
      "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",
      "GET /" + std::string(HttpConnection::MAX_HEADER_SIZE + 10, 'a'),
  };
  m_seen.answer = &HttpConnectionTest::answer_hi;
  qrvqd_test::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  const int rounds = 40;
  for (int i = 0; i < rounds; ++i) {
    auto c = client();
    c->send(refused[i % 4]);
    ASSERT_TRUE(c->wait_closed()) << i;
    ASSERT_EQ(0u, c->received().find("HTTP/1.1 4")) << i << ": " << c->received();
  }
  const auto seconds = static_cast<size_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());
  // One line a second at most (a run over two seconds may log in three).
  const size_t lines = logs.count_containing("Invalid method") +
                       logs.count_containing("Malformed header") +
                       logs.count_containing("Header is too large");
  EXPECT_LE(lines, seconds + 2) << lines << " lines for " << rounds;
  EXPECT_TRUE(m_seen.requests.empty());
}

// What a client sent reaches the log escaped (a control byte as \xHH, so
// that it can neither forge a line nor drive the terminal of whoever reads
// the log) and bounded; the reason sent back to the client may stay as is.
TEST_F(HttpConnectionTest, RequestBytesInLogLinesAreEscapedAndBounded) {
  const std::string form = "a=\x1b[31mb";
  const struct {
    const char* name;
    std::string request;
    DebugCategory debug;  // 0: none
    const char* line;     // the line's own text
    const char* shown;    // what it shows of the request
  } cases[] = {
      {"method", "GE\x1b[2JT / HTTP/1.0\r\n\r\n", DebugCategory(0),
       "Invalid method: ", "Invalid method: GE\\x1B[2JT"},
      {"long method", std::string(3000, 'M') + " / HTTP/1.0\r\n\r\n", DebugCategory(0),
       "Invalid method: ", "Invalid method: MMMM"},
      {"line without a colon", "GET / HTTP/1.0\r\nBro\x1b]0;x\x07ken\r\n\r\n", DebugCategory(0),
       "Malformed header name: ", "c=Bro\\x1B]0;x\\x07ken"},
      {"header value", "GET / HTTP/1.0\r\nX-A: a\x1b[31mb\r\n\r\n", DEB_APP,
       "X-A: ", "X-A: a\\x1B[31mb"},
      {"form body",
       "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
       DEB_APP, "a: ", "a: \\x1B[31mb"},
  };
  m_seen.answer = &HttpConnectionTest::answer_hi;
  for (const auto& k : cases) {
    qrvqd_test::LogCapture logs(VORN_LOG_DEBUG);
    if (k.debug != 0) Logger::set_debug(k.debug);
    qrvqd_test::send_until_logged(logs, k.line, k.request, [this] { return client(); });
    Logger::clear_debug();
    EXPECT_TRUE(logs.contains(k.shown)) << k.name;
    const qrvqd_test::LoggedShape shape = qrvqd_test::logged_shape(logs);
    EXPECT_EQ("", shape.raw) << k.name;
    EXPECT_LT(shape.longest.size(), 1000u) << k.name;
  }
}

// Each answered request's bytes: whole responses only, at most one for
// each request sent; the number of them, or -1 for anything else.
int whole_answers(const std::string& got) {
  int n = 0;
  size_t at = 0;
  while (at < got.size()) {
    const size_t end = got.find("\r\n\r\n", at);
    if (got.compare(at, 21, "HTTP/1.1 200 Success\r") != 0 || end == std::string::npos ||
        got.compare(end + 4, 2, "hi") != 0)
      return -1;
    at = end + 6;
    ++n;
  }
  return n;
}

// Hundreds of connections owe answers while their clients leave every way
// (close, reset, stop sending, or stay), and the answers come at any moment:
// before the client leaves, right after it (its end not seen yet), while its
// end is being looked for, or never. The end is looked for every millisecond
// and an ended client is held 30 ms, so the checks, the answer waits and
// the answers meet. Every connection goes once and nothing of it is touched
// after (the sanitizer builds), and every client gets whole answers only.
TEST_F(HttpConnectionTest, ManyConnectionsOwingAnswersEndWhicheverWayTheirClientsLeave) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  // Some handlers answer from inside and still return false.
  m_seen.answer = [this](HttpRequest& q, HttpResponse& r) {
    if (q.path() != "/in") {
      m_seen.owing.insert(m_seen.current);
      return false;
    }
    r.content().append("hi", 2);
    m_seen.current->answer_later(r);
    return false;
  };
  m_seen.answer_wait_ms = 30;
  m_seen.end_check_ms = 1;
  qrvqd_test::LogCapture logs;
  const size_t count = 240;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> sent(count);
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(client());
    // One request, two (reading then waits behind the first answer), or
    // one answered inside followed by one answered later.
    const std::string bytes = i % 3 == 0   ? get
                              : i % 3 == 1 ? get + get
                                           : "GET /in HTTP/1.1\r\nHost: h\r\n\r\n" + get;
    sent[i] = i % 3 == 0 ? 1 : 2;
    clients.back()->send(bytes);
    // The listener takes each one before the next: its backlog is short.
    Selector::get_default()->dispatch(0, nullptr);
  }
  ASSERT_TRUE(run_until([&] { return m_seen.requests.size() >= count + count / 3; }))
      << m_seen.requests.size();
  std::mt19937 rng(20261213);
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  auto answer_one = [&] {
    if (m_seen.owing.empty()) return;
    auto it = m_seen.owing.begin();
    std::advance(it, static_cast<long>(rng() % m_seen.owing.size()));
    TestHttpConnection* c = *it;
    m_seen.owing.erase(it);
    HttpResponse r;
    r.content().append("hi", 2);
    c->answer_later(r);
  };
  for (size_t k = 0; k < count; ++k) {
    RawClient& c = *clients[order[k]];
    switch (order[k] / 3 % 4) {
      case 0:
        c.close();
        break;
      case 1: {
        const linger reset{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        c.close();
        break;
      }
      case 2:
        c.shutdown_write();
        break;
      default:
        break;  // stays
    }
    // An answer right behind the leaving, before the loop has seen it, and
    // another after one pass.
    if (k % 2 == 0) answer_one();
    Selector::get_default()->dispatch(k % 5 == 0 ? 0 : 3, nullptr);
    if (k % 3 == 0) answer_one();
  }
  // What the clients still there got: whole answers, no more than they
  // asked for. Then they leave too, and each connection goes.
  for (size_t i = 0; i < count; ++i) {
    if (clients[i]->fd() < 0) continue;
    clients[i]->closed_by_peer();
    const int got = whole_answers(clients[i]->received());
    EXPECT_TRUE(got >= 0 && got <= sent[i]) << i << ": " << clients[i]->received();
  }
  for (auto& c : clients) c->close();
  ASSERT_TRUE(run_until([&] { return m_seen.live.empty() && m_server.client_count() == 0; }))
      << m_seen.live.size() << " connections left";
  EXPECT_EQ(0u, logs.count_containing("A response with no request waiting"));
}

// The shortest settings: an answer wait of 0 lets a client that ended its
// input go at once, unanswered, and an end check of 0 looks every
// millisecond. Whether reading goes on behind the owed answer (one request)
// or waits (a second one queued), the connection goes, long before the
// default wait of 30 s would let it.
TEST_F(HttpConnectionTest, AnswerWaitOfZeroFreesAnEndedClientAtOnce) {
  const std::string get = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"reading goes on", get},
      {"reading waits behind the first", get + get},
  };
  m_seen.answer = [](HttpRequest&, HttpResponse&) { return false; };
  m_seen.answer_wait_ms = 0;
  m_seen.end_check_ms = 0;
  for (const auto& c : cases) {
    m_seen.requests.clear();
    auto client = this->client();
    client->send(c.bytes);
    ASSERT_TRUE(run_until([&] { return m_seen.requests.size() == 1; })) << c.name;
    const auto start = std::chrono::steady_clock::now();
    client->shutdown_write();
    ASSERT_TRUE(run_until([&] { return m_server.client_count() == 0; })) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    ASSERT_TRUE(client->wait_closed()) << c.name;
    EXPECT_EQ("", client->received()) << c.name;
  }
}

}  // namespace
}  // namespace vorn
