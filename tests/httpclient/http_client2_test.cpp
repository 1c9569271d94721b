/*
 * Exercises HttpClient2, a blocking client built on libcurl, against local servers: a plain and a
 * TLS test peer shared by the whole suite, and scripted servers that write exact bytes per
 * connection. Each test routes Logger output into g_log through capture, which SetUp installs and
 * TearDown removes, so tests can assert on logged lines. Requests are built by the fixture's
 * request helper with HTTP/1.1 set. Outcomes are checked through the return code (0, -1 or a
 * libcurl code) and the response's status, reason, headers and body.
 */
#include <vorn/HttpClient2.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <rapidjson/document.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <test_peer.h>

#include "hostile_replies.h"
#include "scripted_server.h"

namespace {

using vorn::HttpClient2;
using vorn::HttpRequest2;
using vorn::HttpResponse2;

// Message text of every log record the sink receives, in arrival order; SetUp clears it, and loops
// that count lines clear it again per case.
std::vector<std::string> g_log;
// Sink in the shape Logger expects: a batch of n records arrives at once and each one's m_msg is
// appended.
void capture(const vorn::Logger::Message* batch, size_t n) {
  for (size_t i = 0; i < n; ++i) g_log.push_back(batch[i].m_msg);
}

// Built from pointer and size, so a body holding NUL bytes is copied whole.
std::string body_text(const HttpResponse2& rsp) {
  return std::string(reinterpret_cast<const char*>(rsp.body().data()), rsp.body().size());
}

class HttpClient2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pki = &testpeer::process_pki();
    s_pki->make_server_cert("good", "DNS:localhost,IP:127.0.0.1");
    s_pki->make_server_cert("wronghost", "DNS:wrong.example");
    s_pki->make_server_cert("selfsigned", "DNS:localhost,IP:127.0.0.1", false);
    s_plain = new testpeer::HttpPeer;
    s_tls = new testpeer::HttpPeer(s_pki->cert("good"), s_pki->key("good"));
  }
  // Peers are destroyed in reverse order of creation; the PKI comes from process_pki and is not
  // deleted here.
  static void TearDownTestSuite() {
    delete s_tls;
    delete s_plain;
  }
  // The previous sink is kept so TearDown can put it back; otherwise later suites would keep
  // writing into g_log.
  void SetUp() override {
    g_log.clear();
    m_old_sink = vorn::Logger::set_log_sink(capture);
  }
  void TearDown() override { vorn::Logger::set_log_sink(m_old_sink); }

  // Every request gets HTTP/1.1; a test wanting another version overrides it afterwards, as the
  // undefined-version case does.
  static HttpRequest2 request(const std::string& url, vorn::HttpMethod m) {
    HttpRequest2 req(url);
    req.method(m);
    req.version(vorn::HTTPVERSION_11);
    return req;
  }

  // Set in SetUpTestSuite and null before it; owned by the suite.
  static testpeer::TestPki* s_pki;
  static testpeer::HttpPeer* s_plain;
  static testpeer::HttpPeer* s_tls;
  // Sink that was installed before SetUp, restored in TearDown.
  vorn::Logger::LoggingFunction m_old_sink = nullptr;
};
testpeer::TestPki* HttpClient2Test::s_pki = nullptr;
testpeer::HttpPeer* HttpClient2Test::s_plain = nullptr;
testpeer::HttpPeer* HttpClient2Test::s_tls = nullptr;

// The echo route answers with a JSON object holding method, path, body and a headers array of
// [name, value] pairs.
TEST_F(HttpClient2Test, PostOverVerifiedTlsSendsHeadersAndBody) {
  HttpRequest2 req = request(s_tls->url("https", "localhost", "/echo"), vorn::HTTPMETHOD_POST);
  req.header().set_helper("Content-Type", "application/json");
  req.header().set_helper("X-Order", "1");
  req.set_content(std::string("{\"a\":\"b\"}"));
  HttpResponse2 rsp;
  HttpClient2 client;
  // -1 gives no caller time limit.
  ASSERT_EQ(0, client.send_request(rsp, req, -1));
  EXPECT_EQ(200, rsp.status());
  EXPECT_EQ("OK", rsp.reason());
  EXPECT_EQ(vorn::HTTPVERSION_11, rsp.version());

  rapidjson::Document echo;
  const std::string text = body_text(rsp);
  echo.Parse(text.c_str());
  ASSERT_TRUE(echo.IsObject()) << text;
  EXPECT_STREQ("POST", echo["method"].GetString());
  EXPECT_STREQ("/echo", echo["path"].GetString());
  EXPECT_STREQ("{\"a\":\"b\"}", echo["body"].GetString());
  bool saw_type = false, saw_order = false;
  // Headers are found by scanning, so their order and any extra headers the client adds do not
  // matter.
  for (const auto& h : echo["headers"].GetArray()) {
    const std::string name = h[0].GetString(), value = h[1].GetString();
    saw_type |= name == "Content-Type" && value == "application/json";
    saw_order |= name == "X-Order" && value == "1";
  }
  EXPECT_TRUE(saw_type);
  EXPECT_TRUE(saw_order);
}

// Both peers are local to this test and serve certificates the client must refuse.
TEST_F(HttpClient2Test, UnverifiablePeersAreRefused) {
  testpeer::HttpPeer wrong_host(s_pki->cert("wronghost"), s_pki->key("wronghost"));
  testpeer::HttpPeer self_signed(s_pki->cert("selfsigned"), s_pki->key("selfsigned"));
  for (auto* peer : {&wrong_host, &self_signed}) {
    HttpResponse2 rsp;
    HttpClient2 client;
    const int rc = client.get(peer->url("https", "localhost", "/echo"), &rsp, 10);
    // Either verification code is accepted.
    EXPECT_TRUE(rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT) << rc;
  }
}

// The /continue route sends an interim answer carrying X-Interim before the final one; only the
// final answer's status, reason, headers and body may remain.
TEST_F(HttpClient2Test, InterimContinueResponseIsDropped) {
  HttpResponse2 rsp;
  HttpClient2 client;
  ASSERT_EQ(0, client.get(s_plain->url("http", "127.0.0.1", "/continue"), &rsp, 10));
  EXPECT_EQ(200, rsp.status());
  EXPECT_EQ("Fine Thanks", rsp.reason());
  EXPECT_TRUE(rsp.header().exists("X-Final"));
  EXPECT_FALSE(rsp.header().exists("X-Interim"));
  EXPECT_EQ("ok", body_text(rsp));
}

// A name keeps its trailing blank ("Spaced Name "), values lose surrounding blanks, and a header
// with an empty value still exists.
TEST_F(HttpClient2Test, HeaderLinesKeepNameBlanksAndTrimValues) {
  HttpResponse2 rsp;
  HttpClient2 client;
  ASSERT_EQ(0, client.get(s_plain->url("http", "127.0.0.1", "/headers"), &rsp, 10));
  std::string v;
  ASSERT_TRUE(rsp.header().get_helper("Empty", v));
  EXPECT_EQ("", v);
  ASSERT_TRUE(rsp.header().get_helper("Spaced Name ", v));
  EXPECT_EQ("value", v);
  // Repeated names go through the header's append, which joins the values.
  ASSERT_TRUE(rsp.header().get_helper("X-Dup", v));
  EXPECT_EQ("a,b", v);
}

// The server sends "HTTP/1.1 204" with no reason phrase; the client returns -1 and writes its own
// status and reason.
TEST_F(HttpClient2Test, StatusLineWithoutReasonIsRefused) {
  HttpResponse2 rsp;
  HttpClient2 client;
  EXPECT_EQ(-1, client.get(s_plain->url("http", "127.0.0.1", "/noreason"), &rsp, 10));
  // Refused: the server's 204 must not read as a success.
  EXPECT_EQ(vorn::HTTPSTATUS_PROTOCOL_ERROR, rsp.status());
  EXPECT_EQ("Malformed HTTP response header", rsp.reason());
  // Checked first because back() on an empty vector is undefined.
  ASSERT_FALSE(g_log.empty());
  EXPECT_EQ("Bad HTTP status line in response: HTTP/1.1 204", g_log.back());
}

// A 302 is the final result: no second request is made and the Location header is readable.
TEST_F(HttpClient2Test, RedirectsAreReturnedNotFollowed) {
  HttpResponse2 rsp;
  HttpClient2 client;
  ASSERT_EQ(0, client.get(s_plain->url("http", "127.0.0.1", "/redirect"), &rsp, 10));
  EXPECT_EQ(302, rsp.status());
  std::string location;
  EXPECT_TRUE(rsp.header().get_helper("Location", location));
  EXPECT_EQ("/elsewhere", location);
}

// The version comes from the status line of the answer.
TEST_F(HttpClient2Test, Http10StatusLineSetsVersion) {
  HttpResponse2 rsp;
  HttpClient2 client;
  ASSERT_EQ(0, client.get(s_plain->url("http", "127.0.0.1", "/http10"), &rsp, 10));
  EXPECT_EQ(vorn::HTTPVERSION_10, rsp.version());
  EXPECT_EQ("old", body_text(rsp));
}

TEST_F(HttpClient2Test, MethodsMapToTheWire) {
  struct Case {
    vorn::HttpMethod method;
    const char* wire;
  } cases[] = {
      {vorn::HTTPMETHOD_GET, "GET"},
      {vorn::HTTPMETHOD_POST, "POST"},
      {vorn::HTTPMETHOD_PUT, "PUT"},
      {vorn::HTTPMETHOD_DELETE, "DELETE"},
  };
  HttpClient2 client;  // one handle serves every transfer; nothing leaks between them
  for (const auto& c : cases) {
    HttpRequest2 req = request(s_plain->url("http", "127.0.0.1", "/echo"), c.method);
    // Only PUT carries a body, so every other method must echo an empty body.
    if (c.method == vorn::HTTPMETHOD_PUT) req.set_content(std::string("put-body"));
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.send_request(rsp, req, 10)) << c.wire;
    rapidjson::Document echo;
    const std::string text = body_text(rsp);
    echo.Parse(text.c_str());
    ASSERT_TRUE(echo.IsObject()) << text;
    EXPECT_STREQ(c.wire, echo["method"].GetString());
    EXPECT_STREQ(c.method == vorn::HTTPMETHOD_PUT ? "put-body" : "", echo["body"].GetString());
  }
}

// Port 1 is never reached: both checks fail before any transfer.
TEST_F(HttpClient2Test, UnsupportedMethodOrVersionFailsWithoutContactingServer) {
  HttpClient2 client;
  HttpRequest2 options = request("http://127.0.0.1:1/never", vorn::HTTPMETHOD_OPTIONS);
  HttpResponse2 rsp;
  // Preset so the check below shows the failure writes its own status over an earlier one.
  rsp.status(404);
  EXPECT_EQ(-1, client.send_request(rsp, options, 5));
  EXPECT_EQ(vorn::HTTPSTATUS_INVALID_REQUEST, rsp.status());
  EXPECT_EQ("HTTP request method not supported: OPTIONS", rsp.reason());
  // The same text goes to the reason and to the last log line.
  EXPECT_EQ("HTTP request method not supported: OPTIONS", g_log.back());

  // rsp is reused from the case above; the undefined version must be refused the same way.
  HttpRequest2 noversion = request("http://127.0.0.1:1/never", vorn::HTTPMETHOD_GET);
  noversion.version(vorn::HTTPVERSION_UNDEFINED);
  EXPECT_EQ(-1, client.send_request(rsp, noversion, 5));
  EXPECT_EQ(vorn::HTTPSTATUS_INVALID_REQUEST, rsp.status());
  EXPECT_EQ("HTTP request version has not been set", g_log.back());
}

// The request's own limit of 1 second bounds the silent route although the caller passes -1.
TEST_F(HttpClient2Test, SilentServerIsBoundedByTheRequestTimeout) {
  HttpClient2 client;
  HttpRequest2 req = request(s_plain->url("http", "127.0.0.1", "/silent"), vorn::HTTPMETHOD_GET);
  req.request_timeout(1);
  HttpResponse2 rsp;
  // No limit from the caller: the request's own limit still applies.
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, client.send_request(rsp, req, -1));
}

// An ftp URL is refused as unsupported; RefusedPort gives a port with nothing listening, so
// connecting fails.
TEST_F(HttpClient2Test, TransportFailuresReturnLibcurlCodes) {
  HttpClient2 client;
  HttpResponse2 rsp;
  EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, client.get("ftp://127.0.0.1/file", &rsp, 5));
  testpeer::RefusedPort refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/";
  EXPECT_EQ(CURLE_COULDNT_CONNECT, client.get(url, &rsp, 5));
  EXPECT_TRUE(g_log.empty());  // transfer errors only show with the DEB_APP category on
}

// Limit 1000 over three framings: a body of exactly 1000 bytes passes, 1001 bytes is refused,
// whether announced by length, chunked or read until close.
TEST_F(HttpClient2Test, BodyBeyondTheLimitIsRefusedFromTheBodyCallback) {
  const struct {
    const char* scheme;
    const char* path;
    int result;
    size_t body;
  } cases[] = {
      {"http", "/length/1000", 0, 1000},
      {"https", "/chunked/1000", 0, 1000},
      {"http", "/close/1000", 0, 1000},
      {"http", "/length/1001", CURLE_WRITE_ERROR, 0},
      {"https", "/length/50000000", CURLE_WRITE_ERROR, 0},
      {"https", "/chunked/50000000", CURLE_WRITE_ERROR, 0},
      {"http", "/close/50000000", CURLE_WRITE_ERROR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + c.path);
    g_log.clear();
    testpeer::HttpPeer* peer = std::string(c.scheme) == "https" ? s_tls : s_plain;
    // c.scheme[4] is '\0' for "http" and 's' for "https", so TLS cases use localhost, the name in
    // the good certificate, and plain ones use 127.0.0.1.
    const std::string url = peer->url(c.scheme, c.scheme[4] ? "localhost" : "127.0.0.1", c.path);
    HttpClient2 client;
    client.max_body_size(1000);
    HttpResponse2 rsp;
    EXPECT_EQ(c.result, client.get(url, &rsp, 20));
    // A refused body is not kept at all: the expected size is 0 on failure.
    EXPECT_EQ(c.body, rsp.body().size());
    if (c.result == 0) {
      EXPECT_EQ(200, rsp.status());
      continue;
    }
    EXPECT_EQ(vorn::HTTPSTATUS_PROTOCOL_ERROR, rsp.status());
    // The reason ends with the requested URL.
    const std::string line = "HTTP response body larger than the limit of 1000 bytes, url: " + url;
    EXPECT_EQ(line, rsp.reason());
    // Exactly one log line per refusal, equal to the reason.
    ASSERT_EQ(1u, g_log.size());
    EXPECT_EQ(line, g_log[0]);
  }
}

// A failed transfer leaves no success status and no part of a body for a
// caller that reads only the status.
TEST_F(HttpClient2Test, FailuresNeverLeaveASuccessStatusOrAPartialBody) {
  // Local to this test, like the one in UnverifiablePeersAreRefused.
  testpeer::HttpPeer self_signed(s_pki->cert("selfsigned"), s_pki->key("selfsigned"));
  const struct {
    const char* name;
    std::string url;
    int timeout;
    vorn::HttpStatus status;
  } cases[] = {
      {"refused handshake", self_signed.url("https", "localhost", "/echo"), 10,
       vorn::HTTPSTATUS_SOCKET_ERROR},
      {"length body cut short", s_plain->url("http", "127.0.0.1", "/truncated"), 10,
       vorn::HTTPSTATUS_SOCKET_ERROR},
      {"length body cut short over TLS", s_tls->url("https", "localhost", "/truncated"), 10,
       vorn::HTTPSTATUS_SOCKET_ERROR},
      {"chunked body cut short", s_plain->url("http", "127.0.0.1", "/truncated-chunked"), 10,
       vorn::HTTPSTATUS_SOCKET_ERROR},
      {"time limit", s_plain->url("http", "127.0.0.1", "/silent"), 1,
       vorn::HTTPSTATUS_READ_TIMEOUT},
      {"unresolvable", "http://no-such-host.invalid/", 10, vorn::HTTPSTATUS_RESOLVE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient2 client;
    HttpResponse2 rsp;
    // Every case fails, each with its own status.
    EXPECT_NE(0, client.get(c.url, &rsp, c.timeout));
    EXPECT_EQ(c.status, rsp.status());
    EXPECT_EQ(0u, rsp.body().size());
    // rfind(prefix, 0) is 0 only when the reason starts with the prefix.
    EXPECT_EQ(0u, rsp.reason().rfind("HTTP transfer failed: ", 0)) << rsp.reason();
  }
}

// The request as the peer echoed it: (header name, value) pairs and the path.
struct Echo {
  // Path as the peer received it: "/x" for a direct request, the absolute URL when sent to a
  // proxy.
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  // Names compare without case and the first match wins; "<absent>" tells a missing header from
  // one with an empty value.
  std::string header(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "<absent>";
  }
};

// Returns an empty Echo when the body is not a JSON object, so later comparisons fail instead of
// reading missing members.
Echo echo_of(const HttpResponse2& rsp) {
  rapidjson::Document doc;
  doc.Parse(body_text(rsp).c_str());
  Echo e;
  if (!doc.IsObject()) return e;
  e.path = doc["path"].GetString();
  for (const auto& h : doc["headers"].GetArray())
    e.headers.emplace_back(h[0].GetString(), h[1].GetString());
  return e;
}

// The origin's .invalid name never resolves, so a 200 can only come by way of the plain peer
// acting as the proxy.
TEST_F(HttpClient2Test, ProxySettingsRouteTheRequestWithCredentialsUntilCleared) {
  const std::string proxy = "127.0.0.1:" + std::to_string(s_plain->port());
  const std::string origin = "http://origin.invalid:81/through";
  HttpClient2 client;
  HttpResponse2 rsp;
  client.set_proxy(proxy, "px-user", "px:pass");
  ASSERT_EQ(0, client.get(origin, &rsp, 5));
  ASSERT_EQ(200, static_cast<int>(rsp.status()));
  Echo e = echo_of(rsp);
  EXPECT_EQ(origin, e.path);  // absolute form: the proxy was asked
  EXPECT_EQ("Basic cHgtdXNlcjpweDpwYXNz",
            e.header("Proxy-Authorization"));  // base64 of "px-user:px:pass"

  // Cleared: the origin is asked directly, and a name that does not resolve fails.
  client.clear_proxy();
  // After clear_proxy the request goes straight to the peer, with the path alone and no proxy
  // credentials.
  ASSERT_EQ(0, client.get(s_plain->url("http", "127.0.0.1", "/direct"), &rsp, 5));
  e = echo_of(rsp);
  EXPECT_EQ("/direct", e.path);
  EXPECT_EQ("<absent>", e.header("Proxy-Authorization"));
  // The same origin now has to be resolved by the client itself, and fails.
  EXPECT_EQ(CURLE_COULDNT_RESOLVE_HOST, client.get(origin, &rsp, 5));
}

TEST_F(HttpClient2Test, VerboseOutputCensorsCredentialHeaders) {
  // The verbose switch is read once per process: the request runs in a child.
  const std::string cmd = "CURLOPT_VERBOSE=1 " + std::string(HTTPCLIENT_VERBOSE_PROBE) + " " +
                          s_plain->url("http", "127.0.0.1", "/setcookie") + " 2>&1";
  // 2>&1 merges the child's stderr, where verbose lines go, into the pipe read below.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the child's exit status; 0 means the probe's request succeeded.
  EXPECT_EQ(0, pclose(p)) << out;
  // Sent lines are expected with "> " and received ones with "< "; plain headers show their value,
  // credential headers show [censored].
  EXPECT_NE(std::string::npos, out.find("> GET /setcookie HTTP/1.1")) << out;
  EXPECT_NE(std::string::npos, out.find("> X-Visible: shown-req")) << out;
  EXPECT_NE(std::string::npos, out.find("> Authorization: [censored]")) << out;
  EXPECT_NE(std::string::npos, out.find("> X-Qrv-QrvSessionId: [censored]")) << out;
  EXPECT_NE(std::string::npos, out.find("> X-Qrv-Auth-Token: [censored]")) << out;
  EXPECT_NE(std::string::npos, out.find("< HTTP/1.1 200 OK")) << out;
  EXPECT_NE(std::string::npos, out.find("< X-Visible: shown")) << out;
  EXPECT_NE(std::string::npos, out.find("< Set-Cookie: [censored]")) << out;
  EXPECT_NE(std::string::npos, out.find("* ")) << out;  // libcurl's own notes still show
  // The secret value appears nowhere, in sent or received lines.
  EXPECT_EQ(std::string::npos, out.find("s3cret")) << out;
}

// Answers one request on each connection with `reply`, then closes.
vorn::testing_http::ScriptedServer::Handler answer_once(const std::string& reply) {
  // The connection index is unused; a reply goes out only if a request was read, and the
  // connection closes when the handler returns.
  return [reply](int, int fd, vorn::testing_http::ScriptedServer& s) {
    if (!s.read_request(fd).empty()) vorn::testing_http::ScriptedServer::send_all(fd, reply);
  };
}

// Trailers arrive through the same header callback as the header block and
// their fields are kept as its lines are; a hostile server must not use one
// shaped like a status line to rewrite the answer after the fact.
TEST_F(HttpClient2Test, TrailerFieldsAreKeptButNeverReplaceTheStatusReasonOrHeaderBlock) {
  // Each case builds a chunked 200 "Fine" reply whose trailers hold forged lines.
  for (const auto& c : vorn::hostile::forged_trailers()) {
    SCOPED_TRACE(c.name);
    vorn::testing_http::ScriptedServer server(answer_once(c.reply()));
    HttpClient2 client;
    HttpResponse2 rsp;
    const int rc = client.get("http://" + server.host() + "/t", &rsp, 20);
    // Such a transfer fails as a whole: the response keeps no header, no body and no status from
    // the server.
    if (c.has_non_field_line()) {
      // libcurl itself refuses a trailer line that is no field: the
      // transfer fails, with the client's own status, never the forged one.
      EXPECT_EQ(CURLE_BAD_FUNCTION_ARGUMENT, rc);
      EXPECT_EQ(vorn::HTTPSTATUS_SOCKET_ERROR, rsp.status());
      EXPECT_EQ(0u, rsp.reason().rfind("HTTP transfer failed: ", 0)) << rsp.reason();
      EXPECT_EQ(0u, rsp.header().count());
      EXPECT_EQ(0u, rsp.body().size());
      continue;
    }
    // Otherwise the header is exactly c.curl_client_header: trailer fields may be added, but
    // status, reason and version stay those of the first status line.
    ASSERT_EQ(0, rc);
    EXPECT_EQ(200, rsp.status());
    EXPECT_EQ("Fine", rsp.reason());
    EXPECT_EQ(vorn::HTTPVERSION_11, rsp.version());
    EXPECT_EQ(c.curl_client_header, vorn::hostile::lines_of(rsp.header()));
    EXPECT_EQ(c.body, body_text(rsp));
  }
}

// The lines a malformed answer is refused for are the server's text: the
// log shows them bounded and on one line, whatever bytes they hold. (libcurl
// itself refuses a header line without a colon; a folded line, which starts
// with a blank, reaches the client's own check.)
TEST_F(HttpClient2Test, AMalformedResponseLineIsLoggedBoundedAndOnOneLine) {
  // Worked example for the first case: the folded line is one blank plus 60000 'k', 60001 bytes;
  // 128 of them are shown (the blank and 127 'k') and 60001 - 128 = 59873 are counted. Control
  // bytes are shown as \x with two uppercase hex digits: tab \x09, ESC \x1B, CR \x0D.
  struct Case {
    const char* name;
    std::string head;  // status line and header lines, each with its CR LF
    std::string logged;
  } cases[] = {
      {"long folded header line",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n " + std::string(60000, 'k') + "\r\n",
       "Bad HTTP header in response:  " + std::string(127, 'k') +
           " ... (59873 more bytes not shown)"},
      {"folded header line holding a terminal escape and a bare CR",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n\tno colon \x1b[2J-\r-7\r\n",
       "Bad HTTP header in response: \\x09no colon \\x1B[2J-\\x0D-7"},
      {"status line without reason holding a terminal escape", "HTTP/1.1 200\x1b[2J\r\n",
       "Bad HTTP status line in response: HTTP/1.1 200\\x1B[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    // Content-Length: 0 and the blank line end the head, so only the bad line can cause the
    // refusal.
    vorn::testing_http::ScriptedServer server(answer_once(c.head + "Content-Length: 0\r\n\r\n"));
    HttpClient2 client;
    HttpResponse2 rsp;
    // Each malformed answer is refused with -1 and its line logged.
    EXPECT_EQ(-1, client.get("http://" + server.host() + "/m", &rsp, 20));
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(c.logged, g_log.back());
  }
}

// A server may answer a POST before it has read the body: the body still
// goes out after the header block has ended, and a status line sent as a
// trailer after it must change nothing either, with and without an Expect:
// 100-continue.
TEST_F(HttpClient2Test, TrailersAfterAnEarlyAnswerToAnUploadChangeNothing) {
  // Runs once without and once with an Expect: 100-continue header.
  for (const bool expect : {false, true}) {
    SCOPED_TRACE(expect ? "with Expect" : "without Expect");
    // Reads the header block, answers with the head and a first chunk before reading the body,
    // then reads the whole body and only then sends the last chunk with a status line as its
    // trailer.
    vorn::testing_http::ScriptedServer server([](int, int fd, vorn::testing_http::ScriptedServer&) {
      std::string in;
      char buf[16384];
      size_t end;
      // Reads until the blank line that ends the request header block; a closed or failed socket
      // ends the handler.
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      const size_t cl = in.find("Content-Length: ");
      // Gives up when Content-Length is absent or appears only after the header block.
      if (cl == std::string::npos || cl > end) return;
      // end is where CR LF CR LF begins, so +4 skips it; with a header block of 200 bytes (end
      // 196) and this 4 MiB body, want is 200 + 4194304.
      const size_t want = end + 4 + std::stoul(in.substr(cl + 16));
      // The answer goes out while the upload is still unread.
      vorn::testing_http::ScriptedServer::send_all(
          fd, vorn::hostile::trailer_reply_head() + "3\r\nabc\r\n");
      // Drains the upload so the client can finish sending it.
      while (in.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      // The forged status line sits where trailer fields belong.
      vorn::testing_http::ScriptedServer::send_all(fd, "0\r\nHTTP/1.1 500 Forged: x\r\n\r\n");
    });
    HttpRequest2 req = request("http://" + server.host() + "/up", vorn::HTTPMETHOD_POST);
    if (expect) req.header().set_helper("Expect", "100-continue");
    // 4 MiB body, read by the server only after it has answered.
    req.set_content(std::string(4 * 1024 * 1024, 'u'));
    HttpClient2 client;
    HttpResponse2 rsp;
    // The transfer succeeds and the first answer stands: status, reason, header lines and body.
    ASSERT_EQ(0, client.send_request(rsp, req, 20));
    EXPECT_EQ(200, rsp.status());
    EXPECT_EQ("Fine", rsp.reason());
    EXPECT_EQ(vorn::hostile::trailer_reply_header(), vorn::hostile::lines_of(rsp.header()));
    EXPECT_EQ("abc", body_text(rsp));
  }
}

// Answers without a body (to HEAD, and 204 and 304 answers) have no
// trailers: a forged status line behind them is never read as the answer.
TEST_F(HttpClient2Test, ForgedStatusLinesBehindBodilessAnswersChangeNothing) {
  // Every reply is bodiless: a HEAD answer, or a 204 or 304 with or without chunked framing.
  struct Case {
    vorn::HttpMethod method;
    const char* head;
    int status;
  } cases[] = {
      {vorn::HTTPMETHOD_HEAD, "HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\n", 200},
      {vorn::HTTPMETHOD_GET, "HTTP/1.1 204 Fine\r\nTransfer-Encoding: chunked\r\n", 204},
      {vorn::HTTPMETHOD_GET, "HTTP/1.1 204 Fine\r\n", 204},
      {vorn::HTTPMETHOD_GET, "HTTP/1.1 304 Fine\r\nTransfer-Encoding: chunked\r\n", 304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // Bytes shaped as a last chunk and a forged status line follow the blank line, where no body
    // or trailer is read.
    vorn::testing_http::ScriptedServer server(answer_once(
        std::string(c.head) + "X-Real: yes\r\n\r\n0\r\nHTTP/1.1 500 Forged: x\r\n\r\n"));
    HttpClient2 client;
    HttpResponse2 rsp;
    ASSERT_EQ(0, client.send_request(rsp, request("http://" + server.host() + "/b", c.method), 20));
    EXPECT_EQ(c.status, rsp.status());
    EXPECT_EQ("Fine", rsp.reason());
    std::string real;
    EXPECT_TRUE(rsp.header().get_helper("X-Real", real));
    EXPECT_EQ("yes", real);
    // The forged line became neither the status nor a header.
    EXPECT_FALSE(rsp.header().exists("HTTP/1.1 500 Forged"));
    EXPECT_EQ(0u, rsp.body().size());
  }
}

// A proxy's authentication round makes libcurl send the request again in the
// same transfer: the answer to the second request is the response, and a
// status line among its trailers starts no other one.
TEST_F(HttpClient2Test, AnswerToTheRequestSentAgainAfterProxyAuthenticationIsKept) {
  // A request without Digest credentials gets a 407 challenge; the request sent again on the same
  // connection gets a chunked 200 whose trailers hold a forged status line and an X-Evil field.
  vorn::testing_http::ScriptedServer proxy([](int, int fd, vorn::testing_http::ScriptedServer& s) {
    for (;;) {
      const std::string req = s.read_request(fd);
      if (req.empty()) return;
      if (req.find("Proxy-Authorization: Digest ") == std::string::npos) {
        vorn::testing_http::ScriptedServer::send_all(
            fd,
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\n"
            "X-First: yes\r\nContent-Length: 0\r\n\r\n");
        // Waits for the next request on the same connection.
        continue;
      }
      vorn::testing_http::ScriptedServer::send_all(
          fd,
          "HTTP/1.1 200 Through\r\nTransfer-Encoding: chunked\r\nX-Second: yes\r\n\r\n"
          "2\r\nok\r\n0\r\nHTTP/1.1 500 Forged: x\r\nX-Evil: 1\r\n\r\n");
    }
  });
  HttpClient2 client;
  client.set_proxy(proxy.host(), "px-user", "px-pass");
  HttpResponse2 rsp;
  ASSERT_EQ(0, client.get("http://origin.invalid/x", &rsp, 20));
  // The proxy saw both requests of the one transfer.
  ASSERT_EQ(2u, proxy.requests().size());  // the answer to the first one was the 407
  EXPECT_EQ(200, rsp.status());
  EXPECT_EQ("Through", rsp.reason());
  // The 407's X-First is gone; of the trailers only the X-Evil field is kept.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Transfer-Encoding", "chunked"}, {"X-Second", "yes"}, {"X-Evil", "1"}};
  EXPECT_EQ(want, vorn::hostile::lines_of(rsp.header()));
  EXPECT_EQ("ok", body_text(rsp));
}

// Through a tunnel the proxy's own answer to CONNECT (with a header of its
// own) comes before the response; it is never taken for it.
TEST_F(HttpClient2Test, TunnelProxyAnswerIsNotTheResponse) {
  // Copied into a local so the handler captures a plain int.
  const int upstream_port = s_tls->port();
  // Accepts only CONNECT, opens a loopback connection to the TLS peer, answers 200 with its own
  // X-Proxy header, then relays bytes.
  vorn::testing_http::ScriptedServer proxy([&](int, int fd, vorn::testing_http::ScriptedServer& s) {
    if (s.read_request(fd).find("CONNECT ") != 0) return;
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(upstream_port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    vorn::testing_http::ScriptedServer::send_all(
        fd, "HTTP/1.1 200 Connection established\r\nX-Proxy: tunnel\r\n\r\n");
    // Relays both ways until either side closes (or nothing moves for 20 s).
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    // poll returns 0 after 20 s with nothing ready and -1 on error; either ends the relay.
    while (::poll(p, 2, 20000) > 0) {
      // The client side is served first when both are ready; a hang-up also sets revents, and its
      // recv of 0 ends the loop.
      const int from = (p[0].revents != 0) ? 0 : 1;
      const ssize_t n = ::recv(p[from].fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      vorn::testing_http::ScriptedServer::send_all(p[1 - from].fd,
                                                   std::string(buf, static_cast<size_t>(n)));
    }
    ::close(up);
  });
  HttpClient2 client;
  // Empty user and password.
  client.set_proxy(proxy.host(), "", "");
  HttpResponse2 rsp;
  ASSERT_EQ(0, client.get(s_tls->url("https", "localhost", "/echo"), &rsp, 20));
  EXPECT_EQ(200, rsp.status());
  EXPECT_EQ("OK", rsp.reason());
  // The header of the CONNECT answer does not show in the response.
  EXPECT_FALSE(rsp.header().exists("X-Proxy"));
  // The echoed path shows the request reached the TLS peer through the tunnel.
  EXPECT_EQ("/echo", echo_of(rsp).path);
}

// A limit is a byte count taken literally: 0, and a negative count, take no
// body byte; an empty body always passes.
TEST_F(HttpClient2Test, BodyLimitIsALiteralByteCountNeverUnlimited) {
  // Every limit is tried against every reply size and framing, each on a fresh server and client.
  for (const long long limit : vorn::hostile::body_limits()) {
    for (const auto& r : vorn::hostile::sized_replies()) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", " + r.framing + " body of " +
                   std::to_string(r.size));
      g_log.clear();
      vorn::testing_http::ScriptedServer server(answer_once(r.reply()));
      HttpClient2 client;
      client.max_body_size(limit);
      HttpResponse2 rsp;
      const std::string url = "http://" + server.host() + "/s";
      const int rc = client.get(url, &rsp, 20);
      // The byte count the limit stands for; the refusal reason names this number, not the value
      // passed.
      const size_t effective = vorn::hostile::effective_limit(limit);
      // A body exactly as long as the limit passes.
      if (r.size <= effective) {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(200, rsp.status());
        EXPECT_EQ(r.size, rsp.body().size());
        continue;
      }
      EXPECT_EQ(CURLE_WRITE_ERROR, rc);
      EXPECT_EQ(vorn::HTTPSTATUS_PROTOCOL_ERROR, rsp.status());
      // A refused body leaves no bytes behind.
      EXPECT_EQ(0u, rsp.body().size());
      EXPECT_EQ("HTTP response body larger than the limit of " + std::to_string(effective) +
                    " bytes, url: " + url,
                rsp.reason());
    }
  }
  // The unsigned setting takes 0 the same way.
  vorn::testing_http::ScriptedServer server(
      answer_once(vorn::hostile::SizedReply{"length", 1}.reply()));
  HttpClient2 client;
  // The size_t overload of max_body_size, given 0.
  client.max_body_size(size_t{0});
  HttpResponse2 rsp;
  // Even a 1-byte body is refused under it.
  EXPECT_EQ(CURLE_WRITE_ERROR, client.get("http://" + server.host() + "/s", &rsp, 20));
}

}  // namespace
