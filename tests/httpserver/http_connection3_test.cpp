#include <vorn/HttpConnection3.h>
#include <vorn/Selector2.h>
#include <vorn/TcpServer3.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raw_client.h"

namespace vorn {
namespace {

using qrvqd_test::RawClient;

class Conn3;

struct World3 {
  std::vector<std::string> requests;  // "path|body"
  std::function<void(Conn3&, HttpRequest2&)> answer;
};

class Conn3 : public HttpConnection3 {
 public:
  explicit Conn3(World3* w) : m_world(w) {}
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
  c->send("GET /1 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(c->wait_bytes(k_hi.size()));
  EXPECT_EQ(k_hi, c->take_all());
  c->send("GET /2 HTTP/1.1\r\n\r\nPOST /3 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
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
      {"close token", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", HTTPVERSION_11, true},
      {"close among tokens", "GET / HTTP/1.1\r\nConnection: foo , close\r\n\r\n", HTTPVERSION_11,
       true},
      {"capitalised Close is no close token", "GET / HTTP/1.1\r\nConnection: Close\r\n\r\n",
       HTTPVERSION_11, false},
      {"HTTP/1.0 response", "GET / HTTP/1.1\r\n\r\n", HTTPVERSION_10, true},
  };
  for (const CloseCase& cc : cases) {
    m_world.answer = [&cc](Conn3& c, HttpRequest2&) {
      EXPECT_EQ(0, c.send_response(response(cc.rsp_version, "hi")));
    };
    auto c = client();
    c->send(cc.request);
    if (cc.closes) {
      EXPECT_TRUE(c->wait_closed()) << cc.name;
    } else {
      // Open: a second request is answered too.
      ASSERT_TRUE(c->wait_bytes(k_hi.size())) << cc.name;
      c->take_all();
      c->send("GET /again HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(c->wait_bytes(k_hi.size())) << cc.name;
      EXPECT_FALSE(c->closed_by_peer()) << cc.name;
    }
  }
}

TEST_F(HttpConnection3Test, MalformedAndOversizedRequestsAreRefusedAndClosed) {
  const std::string refusal = "HTTP/1.0 400 Malformed Request\r\nConnection: close\r\n\r\n";
  const std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
  // Length and chunked framing together: a front end reading the length
  // would take the rest of the body for a request of its own.
  const std::string two_framings =
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
      "GET /smuggled HTTP/1.1\r\n\r\n";
  for (const std::string& req : {std::string("BREW / HTTP/1.1\r\n\r\n"), big, two_framings}) {
    auto c = client();
    c->send(req);
    ASSERT_TRUE(c->wait_closed());
    EXPECT_EQ(refusal, c->received());
  }
  EXPECT_TRUE(m_world.requests.empty());
}

TEST_F(HttpConnection3Test, ExpectContinueInCapitalsIsAnsweredBeforeTheBody) {
  auto c = client();
  c->send("POST /e HTTP/1.1\r\nExpect: 100-CONTINUE\r\nContent-Length: 2\r\n\r\n");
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
  c->send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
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

}  // namespace
}  // namespace vorn
