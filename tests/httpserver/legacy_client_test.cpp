/*
 * Tests HttpClient::send_request against a loopback peer thread that records the raw request bytes
 * and replies with a canned response. Each test builds a fresh OneShotPeer, sends one request and
 * then inspects both the recorded bytes and the filled-in HttpResponse. The URL overload is
 * expected to send an HTTP/1.0 GET, and the request overload an HTTP/1.1 request carrying Host.
 * Both are expected to force Connection: close. Other tests check the Content-Length rewrite,
 * which response fields the answer replaces, and the 400 status when the request has no host.
 */
#include <vorn/HttpClient.h>
#include <vorn/HttpRequest.h>
#include <vorn/HttpResponse.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace vorn {
namespace {

// A one-shot peer written on plain sockets: accepts one connection, reads
// one request (header and Content-Length body), records its bytes and
// answers with a fixed response.
class OneShotPeer {
 public:
  // The zeroed address has port 0, so bind lets the kernel choose a free loopback port, which
  // getsockname then reads back into m_port.
  explicit OneShotPeer(std::string answer) : m_answer(std::move(answer)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::listen(m_listen, 1);
    // The thread starts last, after the socket is listening and m_port is set, so serve and url()
    // never see a half-built peer.
    m_thread = std::thread([this] { serve(); });
  }
  // Shutdown comes before join so that a serve thread still blocked in accept, because no client
  // connected, can return. The descriptor is closed only after the thread is done with it.
  ~OneShotPeer() {
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
  }
  unsigned short port() const { return m_port; }
  // The request as it arrived (valid once the call returned).
  const std::string& request() const { return m_request; }
  std::string url(const std::string& rest) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + rest;
  }

 private:
  // Reads until the whole header and its declared body have arrived. For example, if the blank
  // line starts at offset 40 and Content-Length is 4, want is 40 + 4 + 4 = 48.
  void serve() {
    const int s = ::accept(m_listen, nullptr, nullptr);
    if (s < 0) return;
    char buf[4096];
    // npos means the expected total is not known yet; it is fixed once, on the first read that
    // completes the header.
    size_t want = std::string::npos;
    for (;;) {
      const ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      // On EOF or a recv error the peer stops reading but still sends its answer.
      if (n <= 0) break;
      m_request.append(buf, static_cast<size_t>(n));
      const size_t end = m_request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (want == std::string::npos) {
        size_t body = 0;
        // The match is case-sensitive with one space, and only counts before the blank line; 16 is
        // the length of "Content-Length: ".
        const size_t cl = m_request.find("Content-Length: ");
        if (cl != std::string::npos && cl < end)
          body = std::strtoul(m_request.c_str() + cl + 16, nullptr, 10);
        want = end + 4 + body;
      }
      if (m_request.size() >= want) break;
    }
    ::send(s, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
    ::close(s);
  }

  std::string m_answer;
  std::string m_request;
  int m_listen = -1;
  unsigned short m_port = 0;
  std::thread m_thread;
};

// The body "ok" is exactly the 2 bytes its Content-Length declares.
const char* const k_ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

std::string content(const HttpResponse& r) {
  return std::string(r.content().c_str(), r.content().size());
}

TEST(LegacyClient, UrlFormSendsAnHttp10GetThatAsksToClose) {
  OneShotPeer peer(k_ok);
  HttpClient client;
  HttpResponse rsp;
  // The query and the fragment are both expected verbatim in the request line.
  EXPECT_EQ(0, client.send_request(peer.url("/p?q=1#f"), rsp, 5));
  EXPECT_EQ(0u, peer.request().find("GET /p?q=1#f HTTP/1.0\r\n")) << peer.request();
  EXPECT_NE(std::string::npos, peer.request().find("Connection: close\r\n"));
  EXPECT_EQ(200, rsp.status().code());
  EXPECT_EQ("OK", rsp.reason());
  EXPECT_EQ("ok", content(rsp));
}

// request_line and body are the exact bytes the peer must see for the given method and content.
struct RequestCase {
  const char* name;
  HttpRequest::Method::MethodCode method;
  std::string content;
  std::string request_line;
  std::string body;
};

// Every case adds a=1 and b="x y", which is expected as x%20y. For POST, empty content means the
// parameters form the body; otherwise they move to the query.
TEST(LegacyClient, RequestFormPutsParametersInTheQueryOrTheFormBody) {
  const RequestCase cases[] = {
      {"POST form", HttpRequest::Method::POST, "", "POST /p HTTP/1.1", "a=1&b=x%20y"},
      {"POST with content", HttpRequest::Method::POST, "data", "POST /p?a=1&b=x%20y HTTP/1.1",
       "data"},
      {"GET", HttpRequest::Method::GET, "", "GET /p?a=1&b=x%20y HTTP/1.1", ""},
      {"undefined is GET", HttpRequest::Method::UNDEFINED, "", "GET /p?a=1&b=x%20y HTTP/1.1", ""},
      {"DELETE", HttpRequest::Method::fixmeDELETE, "", "DELETE /p?a=1&b=x%20y HTTP/1.1", ""},
  };
  // Each case needs a new peer, since a peer accepts only one connection.
  for (const RequestCase& rc : cases) {
    OneShotPeer peer(k_ok);
    HttpRequest req;
    req.uri(peer.url("/p"));
    req.method(rc.method);
    req.append_parameter<std::string>("a", "1");
    req.append_parameter<std::string>("b", "x y");
    req.content(rc.content);
    req.set_header<std::string>("Connection", "keep-alive");
    HttpClient client;
    HttpResponse rsp;
    EXPECT_EQ(0, client.send_request(req, rsp, 5)) << rc.name;
    const std::string& got = peer.request();
    EXPECT_EQ(0u, got.find(rc.request_line + "\r\n")) << rc.name << "\n" << got;
    // An HTTP/1.1 request without Host is refused by the newer servers.
    EXPECT_NE(std::string::npos,
              got.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"))
        << rc.name << "\n"
        << got;
    EXPECT_EQ(rc.body, got.substr(got.find("\r\n\r\n") + 4)) << rc.name;
    EXPECT_NE(std::string::npos, got.find("Connection: close\r\n")) << rc.name;
    EXPECT_EQ(std::string::npos, got.find("keep-alive")) << rc.name;
  }
}

// Both a stale length larger than the body and one smaller than it are tried.
TEST(LegacyClient, LengthHeaderOfTheCallerNeverDisagreesWithTheBody) {
  // A length left on the request (writing it sets one) that no longer
  // matches its content would make the peer wait for bytes that never come
  // or read the rest as another request.
  for (const std::string& stale : {std::string("99"), std::string("1")}) {
    OneShotPeer peer(k_ok);
    HttpRequest req;
    req.uri(peer.url("/p"));
    req.method(HttpRequest::Method::POST);
    req.content("data");
    req.set_header<std::string>("Content-Length", stale);
    HttpClient client;
    HttpResponse rsp;
    EXPECT_EQ(0, client.send_request(req, rsp, 5)) << stale;
    const std::string& got = peer.request();
    // 4 is the size of "data", whatever stale value the caller set.
    EXPECT_NE(std::string::npos, got.find("Content-Length: 4\r\n")) << got;
    EXPECT_EQ("data", got.substr(got.find("\r\n\r\n") + 4)) << got;
  }
}

TEST(LegacyClient, AnswerReplacesStatusReasonAndContentOnly) {
  OneShotPeer peer("HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\nX-Peer: 1\r\n\r\nx");
  HttpRequest req;
  req.uri(peer.url("/missing"));
  req.method(HttpRequest::Method::GET);
  HttpResponse rsp;
  // Protocol, a header and old content are preset to see which fields the answer overwrites.
  rsp.protocol("HTTP/1.0");
  rsp.set_header<std::string>("X-Mine", "kept");
  rsp.content().append("old bytes", 9);
  HttpClient client;
  EXPECT_EQ(0, client.send_request(req, rsp, 5));
  EXPECT_EQ(404, rsp.status().code());
  EXPECT_EQ("Not Found", rsp.reason());
  EXPECT_EQ("x", content(rsp));
  EXPECT_EQ("HTTP/1.0", rsp.protocol());
  EXPECT_TRUE(rsp.has_header("X-Mine"));
  // Headers from the peer are not copied into the response.
  EXPECT_FALSE(rsp.has_header("X-Peer"));
}

TEST(LegacyClient, RequestWithoutAHostFailsWithTheClientsStatus) {
  HttpRequest req;
  // A bare path gives the client no host to connect to.
  req.uri("/nowhere");
  HttpClient client;
  HttpResponse rsp;
  EXPECT_NE(0, client.send_request(req, rsp, 5));
  EXPECT_EQ(400, rsp.status().code());
  EXPECT_FALSE(rsp.reason().empty());
}

}  // namespace
}  // namespace vorn
