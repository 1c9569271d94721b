/*
 * Tests the HTTP/1 header, request and response types, the byte-level ResponseParser, and
 * serialize_request. The header keeps its names twice: iterating it yields each name once in byte
 * order, while header_names() lists them in the order they were first set. ResponseParser is
 * called over and over on a growing DynBuffer. It returns 0 while the response is incomplete and
 * the count of bytes it used once the response is whole. Each test builds its own objects, and the
 * log captures and debug flags last only for the span they check.
 */
#include <vorn/HttpHeader.h>
#include <vorn/HttpRequest.h>
#include <vorn/HttpResponse.h>
#include <vorn/HttpUtils.h>
#include <vorn/Logger.h>

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_internal.h"
#include "log_capture.h"
#include "logged_peer_bytes.h"

namespace vorn {
namespace {

// Iterating a header yields one entry per name, whatever the number of values, so a name set and
// then appended appears once here.
std::vector<std::string> names_in_order(const HttpHeader& h) {
  std::vector<std::string> out;
  for (const auto& line : h) out.push_back(line.first);
  return out;
}

// Collects every value of the parameter in the order the request stores them; a name given without
// '=' contributes one empty string.
std::vector<std::string> values(const HttpRequest& r, const std::string& name) {
  std::vector<std::string> out;
  r.get_parameters(name, std::back_inserter(out));
  return out;
}

TEST(HttpHeader, NamesAreExactIteratedInByteOrderAndListedInArrivalOrder) {
  HttpHeader h;
  h.set_header<std::string>("Zeta", "z");
  h.set_header<std::string>("Alpha", "a");
  h.set_header("Beta", "b");
  h.set_header<std::string>("A", "1");
  // Appending joins the new value to the existing one with a comma, as the check for "1,2" shows.
  h.append_header<std::string>("A", "2");
  EXPECT_EQ((std::vector<std::string>{"A", "Alpha", "Beta", "Zeta"}), names_in_order(h));
  EXPECT_EQ((std::list<std::string>{"Zeta", "Alpha", "Beta", "A"}), h.header_names());
  std::string v;
  ASSERT_TRUE(h.get_header("A", v));
  EXPECT_EQ("1,2", v);
  // Names are matched exactly, so this lower-case name is a different header from
  // "Content-Length".
  h.set_header<std::string>("content-length", "3");
  EXPECT_FALSE(h.has_header("Content-Length"));
  h.erase_header("A");
  // Erasing a name that was never set is allowed and changes nothing.
  h.erase_header("missing");
  EXPECT_FALSE(h.has_header("A"));
  EXPECT_EQ((std::list<std::string>{"Zeta", "Alpha", "Beta", "content-length"}), h.header_names());
  // A failed lookup must leave the output argument as it was, which this sentinel value detects.
  v = "untouched";
  EXPECT_FALSE(h.get_header("A", v));
  EXPECT_EQ("untouched", v);
}

TEST(HttpHeader, NumbersConvertBothWays) {
  // Conversion skips leading spaces, takes a sign, stops at the first non-digit and clamps to the
  // int range. No digits gives 0, yet get_header still returns true.
  const std::pair<std::string, int> cases[] = {
      {"42", 42},
      {"  -7x", -7},
      {"+5", 5},
      {"abc", 0},
      {"", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    HttpHeader h;
    h.set_header<std::string>("N", c.first);
    // Starting from 123 shows that the cases expecting 0 really overwrote n.
    int n = 123;
    EXPECT_TRUE(h.get_header("N", n));
    EXPECT_EQ(c.second, n) << c.first;
  }
  HttpHeader h;
  h.set_header<unsigned long>("Content-Length", 17ul);
  std::string v;
  h.get_header("Content-Length", v);
  EXPECT_EQ("17", v);
}

TEST(HttpRequest, MethodNamesAreExact) {
  // Method names match exactly. Lower case and the name "UNDEFINED" both leave the code unchanged.
  HttpRequest::Method m(HttpRequest::Method::POST);
  m.name("get");
  EXPECT_EQ(HttpRequest::Method::POST, m.code());
  m.name("UNDEFINED");
  EXPECT_EQ(HttpRequest::Method::POST, m.code());
  m.name("DELETE");
  EXPECT_EQ(HttpRequest::Method::fixmeDELETE, m.code());
  EXPECT_EQ("DELETE", m.name());
  EXPECT_EQ("UNDEFINED", HttpRequest::Method().name());
}

TEST(HttpRequest, UriIsSplitIntoPathParametersFragmentAndHost) {
  HttpRequest r;
  // Splits the URI at '?' and '#'. The fragment is percent-decoded, and parameter_names lists x
  // only once.
  r.uri("/a/b?x=1&x=2&y#frag%20x");
  EXPECT_EQ("/a/b", r.path());
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), values(r, "x"));
  EXPECT_EQ((std::vector<std::string>{""}), values(r, "y"));
  EXPECT_EQ((std::list<std::string>{"x", "y"}), r.parameter_names());
  EXPECT_EQ("frag x", r.fragment());
  EXPECT_FALSE(r.has_header("Host"));

  HttpRequest full;
  // An absolute URI fills Host with host:port and drops the user info. The path stays encoded,
  // while the query value turns '+' into a space and %2B into '+'.
  full.uri("http://user:pw@example.test:8080/p%20q?q=a+b%2B");
  std::string host;
  ASSERT_TRUE(full.get_header("Host", host));
  EXPECT_EQ("example.test:8080", host);
  EXPECT_EQ("/p%20q", full.path());
  EXPECT_EQ((std::vector<std::string>{"a b+"}), values(full, "q"));
}

TEST(HttpRequest, QueryPairsFollowTheAmpersands) {
  // Only '&' separates pairs. A leading '&' makes an empty name, a trailing one adds nothing, and
  // only the first '=' splits name from value (see the check below the table).
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"&a", {"", "a"}}, {"a&", {"a"}}, {"", {}}, {"a&&b", {"a", "", "b"}}, {"k=v=w", {"k"}},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.uri("/?" + c.first);
    EXPECT_EQ(std::list<std::string>(c.second.begin(), c.second.end()), r.parameter_names())
        << c.first;
  }
  HttpRequest r;
  r.uri("/?k=v=w");
  EXPECT_EQ((std::vector<std::string>{"v=w"}), values(r, "k"));
}

TEST(HttpRequest, PostBodyBecomesParametersAndClearResetsEverything) {
  HttpRequest r;
  r.method(HttpRequest::Method::GET);
  // For GET the body is not parsed; parse_query logs a refusal and adds no parameters.
  r.content("a=1");
  {
    qrvqd_test::LogCapture logs;
    r.parse_query();
    EXPECT_TRUE(logs.contains("Cannot parse query for method GET"));
  }
  EXPECT_TRUE(r.parameter_names().empty());
  r.method(HttpRequest::Method::POST);
  r.parse_query();
  EXPECT_EQ((std::vector<std::string>{"1"}), values(r, "a"));
  r.set_header<std::string>("X", "1");
  r.protocol("HTTP/1.0");
  r.uri("/p#f");
  // clear resets every part set above, so header iteration must also be empty (begin equals end).
  r.clear();
  EXPECT_EQ(HttpRequest::Method::UNDEFINED, r.method().code());
  EXPECT_TRUE(r.path().empty() && r.fragment().empty() && r.protocol().empty() &&
              r.content().empty() && r.parameter_names().empty() && r.header_names().empty());
  EXPECT_EQ(r.begin(), r.end());
}

TEST(HttpResponse, StatusNamesAndDefaults) {
  // Known codes map to their names and 0 maps to "UNDEFINED". A code inside the range with no name
  // (306) and codes outside it give an empty name.
  const std::pair<int, std::string> cases[] = {
      {404, "NOT_FOUND"}, {307, "TEMPORARY_REDIRECT"}, {0, "UNDEFINED"}, {306, ""}, {600, ""},
      {-1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.second,
              HttpResponse::Status(static_cast<HttpResponse::Status::StatusCode>(c.first)).name())
        << c.first;
  HttpResponse rsp;
  EXPECT_EQ("HTTP/1.1", rsp.protocol());
  EXPECT_EQ(200, rsp.status().code());
  EXPECT_EQ("Success", rsp.reason());
  rsp.status(static_cast<HttpResponse::Status::StatusCode>(599), "odd");
  rsp.content().append("x", 1);
  // clear brings the status back to 200 and empties the content.
  rsp.clear();
  EXPECT_EQ(200, rsp.status().code());
  EXPECT_EQ(0u, rsp.content().size());
}

// Feeds the text to the parser one byte at a time; returns the call results.
std::vector<size_t> feed(const std::string& text, HttpResponse& rsp, DynBuffer& buf, bool& skip) {
  std::vector<size_t> results;
  // One parser serves every call, and the buffer keeps all bytes appended so far, so each call
  // sees the whole prefix.
  ResponseParser parse;
  for (char c : text) {
    buf.append(&c, 1);
    results.push_back(parse(rsp, buf, skip));
  }
  return results;
}

TEST(ResponseParser, ByteByByteResponseEndsOnItsLastByteWithTheBodyOnce) {
  const std::string text = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nA: 1\r\nA: 2\r\n\r\nabc";
  HttpResponse rsp;
  DynBuffer buf(16);
  bool skip = false;
  const std::vector<size_t> results = feed(text, rsp, buf, skip);
  // Every byte before the last returns 0 (waiting), and the last byte returns the full length. The
  // body is therefore taken once, not piecemeal.
  for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(0u, results[i]) << i;
  EXPECT_EQ(text.size(), results.back());
  EXPECT_TRUE(skip);
  EXPECT_EQ(404, rsp.status().code());
  EXPECT_EQ("Not Found", rsp.reason());
  EXPECT_EQ("HTTP/1.1", rsp.protocol());
  EXPECT_EQ("abc", std::string(rsp.content().c_str(), rsp.content().size()));
  std::string a;
  rsp.get_header("A", a);
  EXPECT_EQ("1,2", a);
}

struct ParseCase {
  const char* name;
  std::string text;
  // Bytes the parser reports using, or 0 while it waits for more.
  size_t result;
  int status;
  std::string reason;
  std::string body;
};

TEST(ResponseParser, WholeBuffersTable) {
  // 4096 bytes with no header end still wait, while 4097 bytes give up with 413 and use the whole
  // buffer.
  const std::string big(4097, 'x');
  const ParseCase cases[] = {
      {"empty reason", "HTTP/1.1 204\r\nX: 1\r\n\r\n", 22, 204, "", ""},
      {"no length ends with the header", "HTTP/1.1 200 OK\r\n\r\nrest", 19, 200, "OK", ""},
      {"two responses, first only",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 200 OK\r\n\r\n", 39, 200, "OK", "a"},
      {"lower-case length still frames the body", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nab",
       40, 200, "OK", "ab"},
      {"negative length is no byte count", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nab", 39,
       200, "OK", ""},
      {"4096 bytes without end wait", big.substr(1), 0, 200, "Success", ""},
      {"4097 bytes without end", big, 4097, 413, "Header is too large", ""},
      {"code that is no number", "HTTP/1.1 abc Odd\r\n\r\n", 20, 0, "Odd", ""},
  };
  for (const ParseCase& pc : cases) {
    HttpResponse rsp;
    DynBuffer buf(16);
    buf.append(pc.text);
    bool skip = false;
    qrvqd_test::LogCapture logs;
    EXPECT_EQ(pc.result, ResponseParser()(rsp, buf, skip)) << pc.name;
    EXPECT_EQ(pc.status, rsp.status().code()) << pc.name;
    EXPECT_EQ(pc.reason, rsp.reason()) << pc.name;
    EXPECT_EQ(pc.body, std::string(rsp.content().c_str(), rsp.content().size())) << pc.name;
  }
}

TEST(ResponseParser, WaitingForTheHeaderNeverLogsItsBytesAtInfo) {
  // Only INFO level is captured. No line may carry the checked byte sequence while the parser
  // waits for the rest of a header holding a cookie value.
  qrvqd_test::LogCapture logs(VORN_LOG_INFO);
  HttpResponse rsp;
  DynBuffer buf(16);
  buf.append(std::string("HTTP/1.1 200 OK\r\nSet-Cookie: secret-cookie"));
  bool skip = false;
  EXPECT_EQ(0u, ResponseParser()(rsp, buf, skip));
  for (const std::string& line : logs.lines()) EXPECT_EQ(std::string::npos, line.find("73 65 63"));
}

TEST(ResponseParser, InputTraceDumpsExactlyTheCensoredHeader) {
  // The censored text is shorter than the buffer: a dump sized by the
  // buffer would show bytes from beyond the text.
  Logger::set_debug(DEB_INPUT);
  qrvqd_test::LogCapture logs(VORN_LOG_ALL);
  HttpResponse rsp;
  DynBuffer buf(16);
  const std::string head = "HTTP/1.1 200 OK\r\nAuthorization: Basic " + std::string(300, 'Q');
  buf.append(head);
  bool skip = false;
  EXPECT_EQ(0u, ResponseParser()(rsp, buf, skip));
  // Tracing is switched off before any assertion, so an early return from ASSERT_LT cannot leave
  // it on for later tests.
  Logger::clear_debug();
  const size_t censored = http_detail::censor_header_lines(head.data(), head.size()).size();
  ASSERT_LT(censored, head.size());
  size_t rows = 0;
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(std::string::npos, line.find("QQQQ")) << line;
    std::istringstream in(line);
    // Counts hex dump rows: a row starts with a hex digit and has four spaces at offset 4. A
    // censored length of 100 would give (100+15)/16 = 7 rows.
    for (std::string row; std::getline(in, row);)
      if (row.size() > 8 && std::isxdigit(static_cast<unsigned char>(row[0])) &&
          row.compare(4, 4, "    ") == 0)
        ++rows;
  }
  EXPECT_EQ((censored + 15) / 16, rows);
}

// What the peer sent in a response reaches the log escaped (a control
// byte as \xHH) and bounded.
TEST(ResponseParser, ResponseBytesInLogLinesAreEscapedAndBounded) {
  const struct {
    const char* name;
    std::string text;
    const char* shown;
  } cases[] = {
      {"line without a name", "HTTP/1.1 200 OK\r\nBro\x1b]0;x\x07ken\r\n\r\n",
       "without a name: Bro\\x1B]0;x\\x07ken"},
      {"long line without a name", "HTTP/1.1 200 OK\r\n" + std::string(3000, 'n') + "\r\n\r\n",
       "without a name: nnn"},
      {"unusable length", "HTTP/1.1 200 OK\r\nContent-Length: \x1b[2J\r\n\r\n",
       "unusable Content-Length: \\x1B[2J"},
      {"header value in the trace", "HTTP/1.1 200 OK\r\nX-A: a\x1b[31mb\r\n\r\n",
       "X-A: a\\x1B[31mb"},
  };
  for (const auto& k : cases) {
    Logger::set_debug(DEB_INPUT);
    qrvqd_test::LogCapture logs(VORN_LOG_DEBUG);
    HttpResponse rsp;
    DynBuffer buf(16);
    buf.append(k.text);
    bool skip = false;
    // Lines without a name and unusable lengths are logged but still consumed with the rest of the
    // response.
    EXPECT_EQ(k.text.size(), ResponseParser()(rsp, buf, skip)) << k.name;
    Logger::clear_debug();
    EXPECT_TRUE(logs.contains(k.shown)) << k.name;
    // raw must be empty, so no unescaped peer byte reaches the log, and the longest line stays
    // under 1000 although one case sends 3000 bytes.
    const qrvqd_test::LoggedShape shape = qrvqd_test::logged_shape(logs);
    EXPECT_EQ("", shape.raw) << k.name;
    EXPECT_LT(shape.longest.size(), 1000u) << k.name;
  }
}

struct WriteCase {
  const char* name;
  HttpRequest::Method::MethodCode method;
  std::string content;
  std::string expected;
};

// GET percent-encodes parameters into the query. POST writes them to the body only when the
// content is empty, and PUT drops them. Content-Length is always recomputed, replacing the 999 set
// below.
TEST(SerializeRequest, ParametersGoToTheQueryOrTheBodyByMethod) {
  const WriteCase cases[] = {
      {"GET", HttpRequest::Method::GET, "", "GET /p?a=x%20y HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"POST form", HttpRequest::Method::POST, "",
       "POST /p HTTP/1.0\r\nContent-Length: 7\r\n\r\na=x%20y"},
      {"POST content", HttpRequest::Method::POST, "data",
       "POST /p HTTP/1.0\r\nContent-Length: 4\r\n\r\ndata"},
      {"PUT drops parameters", HttpRequest::Method::PUT, "",
       "PUT /p HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const WriteCase& wc : cases) {
    HttpRequest r;
    r.method(wc.method);
    r.protocol("HTTP/1.0");
    r.uri("/p");
    r.append_parameter<std::string>("a", "x y");
    r.content(wc.content);
    r.set_header<std::string>("Content-Length", "999");
    EXPECT_EQ(wc.expected, serialize_request(r)) << wc.name;
  }
  HttpRequest r;
  r.method(HttpRequest::Method::GET);
  r.protocol("HTTP/1.1");
  r.uri("http://h:1/x#frag");
  // The fragment stays in the request line and Host comes from the authority. Headers come out in
  // byte order, so Content-Length precedes Host.
  EXPECT_EQ("GET /x#frag HTTP/1.1\r\nContent-Length: 0\r\nHost: h:1\r\n\r\n", serialize_request(r));
}

}  // namespace
}  // namespace vorn
