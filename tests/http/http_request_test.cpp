/*
 * Tests HttpRequest2 in both directions: writing with serialize() or qrva_serialize(), printing,
 * and parsing raw bytes with deserialize(). Parsing is incremental: each call reports the bytes it
 * took and returns 0 when the request is complete, 1 while the header is incomplete, a positive
 * value while body bytes are missing (for a Content-Length body, the count still wanted), or -1
 * with refusal_status() giving the HTTP status to answer with. Table-driven tests pair each input
 * with its expected result, consumed count and refusal status.
 */
#include <vorn/HttpRequest2.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace vorn {
namespace {

// Writes the request with serialize(); returns the text, or "ERR" on -1.
std::string written(const HttpRequest2& r, bool for_proxy = false) {
  // The buffer of approx_serialize_size() bytes must also hold the terminating NUL that
  // serialize() writes at buf[n].
  std::vector<char> buf(r.approx_serialize_size());
  size_t n = 0;
  if (r.serialize(buf.data(), &n, for_proxy) != 0) return "ERR";
  EXPECT_EQ(buf[n], '\0');
  return std::string(buf.data(), n);
}

// Runs qrva_serialize(); c receives the count of body bytes written after the header, passed out
// through content when the caller asks for it.
std::string qrva(HttpRequest2& r, bool complete, size_t* content = nullptr) {
  std::vector<char> buf(r.approx_serialize_size());
  size_t n = 0, c = 0;
  if (r.qrva_serialize(buf.data(), &n, &c, complete) != 0) return "ERR";
  if (content) *content = c;
  return std::string(buf.data(), n);
}

TEST(HttpRequest2, DefaultsAndClear) {
  HttpRequest2 r("http://h/p?a=1");
  r.method(HTTPMETHOD_POST);
  r.max_header_len(10);
  r.query_map();
  r.clear();
  EXPECT_EQ(r.method(), HTTPMETHOD_GET);
  EXPECT_EQ(r.version(), HTTPVERSION_11);
  // clear() resets every setting, not only the URL: an 8192-byte header limit, timeouts of 5 and
  // 600, and one retry.
  EXPECT_EQ(r.max_header_len(), 8192u);
  EXPECT_EQ(r.connect_timeout(), 5u);
  EXPECT_EQ(r.request_timeout(), 600u);
  EXPECT_EQ(r.retry_count(), 1u);
  EXPECT_EQ(r.url().to_string(), "/");
  HttpRequest2 d;
  // Even a request built with no URL has the http protocol.
  EXPECT_EQ(d.url().protocol(), "http");
}

TEST(HttpRequest2, SerializeTable) {
  struct Case {
    const char* name;
    // Each Case holds its own copy of the request, so later changes to r do not reach cases
    // already pushed.
    HttpRequest2 req;
    bool proxy;
    std::string expect;
  };
  std::vector<Case> cases;
  cases.push_back({"plain get", HttpRequest2("http://h/p"), false,
                   "GET /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"});
  {
    HttpRequest2 r("/p");
    r.version(HTTPVERSION_10);
    cases.push_back(
        {"http/1.0 needs no host", r, false, "GET /p HTTP/1.0\r\nContent-Length: 0\r\n\r\n"});
  }
  // HTTP/1.1 needs a Host, which comes from the URL, and a relative URL gives none.
  cases.push_back({"no host for 1.1", HttpRequest2("/p"), false, "ERR"});
  {
    HttpRequest2 r("http://h/p");
    r.method(HTTPMETHOD_POST);
    r.query_map().set("a", 1);
    // For POST the query leaves the request line and becomes the body, so "a=1" sets
    // Content-Length 3.
    cases.push_back({"post moves query into body", r, false,
                     "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na=1"});
  }
  {
    HttpRequest2 r("http://h/p");
    r.header().set_helper("Content-Length", "5");
    // A Content-Length the caller set keeps its place ahead of Host and must equal the body size;
    // 5 against the 4-byte "abcd" fails.
    r.set_content("abcd");
    cases.push_back({"length disagrees with body", r, false, "ERR"});
    r.set_content("abcde");
    cases.push_back({"length agrees with body", r, false,
                     "GET /p HTTP/1.1\r\nContent-Length: 5\r\nHost: h\r\n\r\nabcde"});
  }
  {
    HttpRequest2 r("http://h:81/p?q=1#f");
    // In proxy form the request line carries the full URL with port and fragment, and Host keeps
    // the port.
    cases.push_back(
        {"proxy form", r, true,
         "GET http://h:81/p?q=1#f HTTP/1.1\r\nHost: h:81\r\nContent-Length: 0\r\n\r\n"});
    r.url().protocol("");
    // An empty protocol is written as it is, leaving "://" before the host.
    cases.push_back({"proxy form without scheme", r, true,
                     "GET ://h:81/p?q=1#f HTTP/1.1\r\nHost: h:81\r\nContent-Length: 0\r\n\r\n"});
  }
  cases.push_back({"proxy needs a host", HttpRequest2("/p"), true, "ERR"});
  {
    HttpRequest2 r("http://h/p");
    r.method(HTTPMETHOD_UNDEFINED);
    // A request without a method cannot be written.
    cases.push_back({"no method", r, false, "ERR"});
  }
  for (auto& c : cases) EXPECT_EQ(written(c.req, c.proxy), c.expect) << c.name;
}

TEST(HttpRequest2, QrvaSerializeRepairsFraming) {
  {
    HttpRequest2 r("http://h/p");
    // Under HTTP/1.0 qrva_serialize() drops the 100-continue expectation, adds Connection: close
    // and writes the 3 body bytes at once.
    r.version(HTTPVERSION_10);
    r.set_expect_continue(true);
    r.set_content("abc");
    size_t content = 0;
    EXPECT_EQ(qrva(r, true, &content),
              "GET /p HTTP/1.0\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    EXPECT_FALSE(r.get_expect_continue());
    EXPECT_EQ(content, 3u);
  }
  {
    HttpRequest2 r("http://h/p");
    r.header().set_chunked();
    r.set_content("abc");
    EXPECT_EQ(
        qrva(r, true),
        "GET /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\nHost: h\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n");
  }
  {
    HttpRequest2 r("http://h/p");
    // content starts at 9 so that the test sees it overwritten with 0 when there is no body.
    size_t content = 9;
    EXPECT_EQ(qrva(r, false, &content),
              "GET /p HTTP/1.1\r\nContent-Length: 0\r\nConnection: keep-alive\r\nHost: h\r\n\r\n");
    EXPECT_EQ(content, 0u);
  }
  {
    HttpRequest2 r("http://h/p");
    r.set_expect_continue(true);
    r.compression(true);
    // The explicit length 10 is written unchanged although the body holds 4 bytes, and compression
    // adds Accept-Encoding: gzip.
    r.header().set_content_length(10);
    r.set_content("abcd");
    size_t content = 9;
    EXPECT_EQ(qrva(r, false, &content),
              "GET /p HTTP/1.1\r\nContent-Length: 10\r\nConnection: keep-alive\r\nExpect: "
              "100-continue\r\n"
              "Accept-Encoding: gzip\r\nHost: h\r\n\r\n");
    EXPECT_EQ(content, 0u);  // held back until the interim response
  }
}

TEST(HttpRequest2, PrinterCensorsCredentialsWhenAsked) {
  HttpRequest2 r("http://h/p");
  r.header().set_helper("X-TikoSig-DSA1024", "MCwCFDEADBEEF");
  r.header().set_helper("Authorization", "Basic dXNlcjpwYXNz");
  r.header().set_helper("Cookie", "session=abc");
  r.header().set_helper("X-Api-Token", "t0k3n");
  r.header().set_helper("Accept", "text/plain");
  std::ostringstream censored;
  // The two prints differ only in the last argument, which turns censoring on.
  censored << HttpRequestPrinter(r, true, false, true);
  const std::string c = censored.str();
  EXPECT_EQ(c.find("DEADBEEF"), std::string::npos);
  // The signature keeps only its first five characters followed by "...", while the Authorization,
  // Cookie and X-Api-Token values must not appear at all.
  EXPECT_NE(c.find("X-TikoSig-DSA1024: MCwCF..."), std::string::npos);
  EXPECT_EQ(c.find("dXNlcjpwYXNz"), std::string::npos);
  EXPECT_EQ(c.find("session=abc"), std::string::npos);
  EXPECT_EQ(c.find("t0k3n"), std::string::npos);
  EXPECT_NE(c.find("\nAccept: text/plain"), std::string::npos);
  // Censored output still starts with the request line in full URL form.
  EXPECT_EQ(c.find("GET http://h/p HTTP/1.1\n"), 0u);

  std::ostringstream plain;
  plain << HttpRequestPrinter(r, true, false, false);
  // Without censoring the signature value is printed whole.
  EXPECT_NE(plain.str().find("HTTP/1.1X-TikoSig-DSA1024: MCwCFDEADBEEF\n"), std::string::npos);
}

// One parser input and its expected outcome; consumed is checked only when the result is not -1,
// refusal in every case.
struct ParseCase {
  const char* name;
  std::string text;
  int result;
  size_t consumed;     // when accepted
  HttpStatus refusal;  // when refused
};

TEST(HttpRequest2, ParserTable) {
  // 9000 bytes exceeds the 8192-byte default header limit, so a header line this long is refused.
  const std::string big(9000, 'a');
  std::string blanks;
  // 4500 CRLF pairs make 9000 bytes, also past the limit, yet they come before the request line
  // and are accepted.
  for (int i = 0; i < 4500; ++i) blanks += "\r\n";
  const std::string host = "Host: h\r\n";
  // HTTPSTATUS_UNDEFINED marks inputs that drew no refusal.
  const HttpStatus ok = HTTPSTATUS_UNDEFINED;
  const HttpStatus bad = HTTPSTATUS_BAD_REQUEST;
  // Lower-case or unknown methods such as PATCH get this status; a method that is no token, or one
  // with no URL after it, is a plain bad request.
  const HttpStatus unknown = HTTPSTATUS_NOT_IMPLEMENTED;
  // HTTP/0.9, 2.0 and 11.1 are refused with this status, while HTTP/1.2 and HTTP/1.10 count as bad
  // requests.
  const HttpStatus version = HTTPSTATUS_VERSION_NOT_SUPPORTED;
  // Consumed counts header bytes plus body taken: "simple" is a 21-byte request line, a 9-byte
  // Host line and a 2-byte blank line, 32 in all; "partial body" takes 48 header bytes and its 3
  // body bytes, 51, and returns the 7 still missing out of 10.
  const ParseCase cases[] = {
      {"simple", "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0, 32, ok},
      {"leading blank lines", "\r\n\r\nGET / HTTP/1.1\r\n" + host + "\r\n", 0, 31, ok},
      // Blank lines before the request line do not count against the limit.
      {"9000 bytes of blank lines", blanks + "GET / HTTP/1.1\r\n" + host + "\r\n", 0, 9027, ok},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", 0, 18, ok},
      {"incomplete", std::string(100, 'G'), 1, 0, ok},
      {"too large", std::string(8193, 'G'), -1, 0, bad},
      {"too long", "GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", -1, 0, bad},
      {"lower-case method", "get / HTTP/1.1\r\n" + host + "\r\n", -1, 0, unknown},
      {"unknown method", "PATCH / HTTP/1.1\r\n" + host + "\r\n", -1, 0, unknown},
      {"method that is no token", "G(T / HTTP/1.1\r\n" + host + "\r\n", -1, 0, bad},
      {"blank before line end", "GET / HTTP/1.1 \r\n\r\n", -1, 0, bad},
      // A version cut short, a beginning of HTTP/1.0, reads as HTTP/1.0.
      {"cut version", "GET / HTTP/1.\r\n\r\n", 0, 17, ok},
      {"version cut shorter", "GET / HTTP/1\r\n\r\n", 0, 16, ok},
      {"cut version with a blank after it", "GET / HTTP/1. \r\n\r\n", -1, 0, bad},
      {"empty version", "GET / \r\n\r\n", -1, 0, bad},
      {"cut version of 1.2", "GET / HTTP/1.2\r\n\r\n", -1, 0, bad},
      {"no version", "GET /\r\nHost: h\r\n\r\n", -1, 0, bad},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", -1, 0, version},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", -1, 0, version},
      {"HTTP/11.1", "GET / HTTP/11.1\r\n\r\n", -1, 0, version},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", -1, 0, bad},
      {"HTTP/1.10", "GET / HTTP/1.10\r\n\r\n", -1, 0, bad},
      {"lower-case version", "GET / http/1.1\r\n\r\n", -1, 0, bad},
      {"no url", "GET\r\n\r\n", -1, 0, bad},
      {"unknown method alone", "BREW\r\n\r\n", -1, 0, bad},
      {"two blanks after the method", "GET  / HTTP/1.1\r\n" + host + "\r\n", -1, 0, bad},
      {"two blanks before the version", "GET /  HTTP/1.1\r\n" + host + "\r\n", -1, 0, bad},
      {"tab as separator", "GET\t/ HTTP/1.1\r\n" + host + "\r\n", -1, 0, bad},
      {"blank inside the url", "GET /a b HTTP/1.1\r\n" + host + "\r\n", -1, 0, bad},
      {"NUL inside the url", "GET /a" + std::string(1, '\0') + "b HTTP/1.1\r\n" + host + "\r\n", -1,
       0, bad},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", -1, 0, bad},
      {"zero length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 0, 47, ok},
      {"length 00", "POST / HTTP/1.1\r\n" + host + "Content-Length: 00\r\n\r\n", -1, 0, bad},
      {"length abc", "POST / HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", -1, 0, bad},
      {"length above int", "POST / HTTP/1.1\r\n" + host + "Content-Length: 2147483648\r\n\r\n", -1,
       0, bad},
      {"negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", -1, 0, bad},
      {"partial body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc", 7, 51, ok},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", -1, 0,
       bad},
      // Chunked bodies are read as chunked, never left as the next request.
      {"chunked body",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET",
       0, 69, ok},
      {"chunked wins over length",
       "POST / HTTP/1.1\r\n" + host +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       0, 86, ok},
      {"chunked incomplete",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nab", 3, 56, ok},
      {"bad chunk", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       -1, 0, bad},
      {"chunk size after a blank",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
       -1, 0, bad},
      {"junk after the chunk size",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n",
       -1, 0, bad},
      {"unsupported coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", -1,
       0, bad},
      // Decoding gzip is not offered; handing the body on still encoded
      // would be a silent corruption.
      {"coding before chunked",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", -1, 0,
       unknown},
      {"chunked on HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled "
       "HTTP/1.0\r\n\r\n",
       -1, 0, bad},
      {"bare LF header end is refused at once", "GET / HTTP/1.1\nHost: h\n\n", -1, 0, bad},
      {"bare CR in an incomplete header", "GET / HTTP/1.1\r\nX: a\rB", -1, 0, bad},
      {"CR as the last byte is only incomplete", "GET / HTTP/1.1\r", 1, 0, ok},
  };
  // For chunked input consumed covers whole chunks only: "chunked incomplete" stops at the 56-byte
  // header (17 + 9 + 28 + 2) and leaves "3\r\nab" for a later call.
  for (const auto& c : cases) {
    HttpRequest2 r;
    // Each case parses into a fresh, cleared request, so no state carries over between inputs.
    r.clear();
    // consumed starts at 99, so a success that left it untouched fails the comparison.
    size_t consumed = 99;
    EXPECT_EQ(r.deserialize(c.text.c_str(), c.text.size(), &consumed), c.result) << c.name;
    if (c.result >= 0) {
      EXPECT_EQ(consumed, c.consumed) << c.name;
    }
    EXPECT_EQ(r.refusal_status(), c.refusal) << c.name;
  }
}

// Repeated names join into one comma-separated line, Host as any other: the
// request parser refuses no Host, the server connections judge what it names.
TEST(HttpRequest2, ParserJoinsRepeatedHostLines) {
  const std::string text = "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nhost: b\r\nx-a: 2\r\n\r\n";
  HttpRequest2 r;
  r.clear();
  size_t consumed = 0;
  ASSERT_EQ(r.deserialize(text.c_str(), text.size(), &consumed), 0);
  EXPECT_EQ(consumed, text.size());
  // Names match regardless of case, so four lines give two entries whose values join with a bare
  // comma in arrival order.
  EXPECT_EQ(r.header().count(), 2u);
  EXPECT_EQ(r.header().get<std::string>("Host"), "a,b");
  EXPECT_EQ(r.header().get<std::string>("X-A"), "1,2");
}

// A version cut short, a beginning of "HTTP/1.0", reads as HTTP/1.0: such a
// request has no Host to carry and ends its connection.
TEST(HttpRequest2, ParserReadsAVersionCutShortAsHttp10) {
  // Even "H" alone counts as a beginning of "HTTP/1.0".
  for (const char* version : {"HTTP/1.", "HTTP/1", "HTTP/", "H"}) {
    const std::string text = std::string("GET /v?q=1 ") + version + "\r\nX-A: 1\r\n\r\n";
    HttpRequest2 r;
    r.clear();
    size_t consumed = 0;
    ASSERT_EQ(r.deserialize(text.c_str(), text.size(), &consumed), 0) << version;
    EXPECT_EQ(consumed, text.size()) << version;
    EXPECT_EQ(r.method(), HTTPMETHOD_GET) << version;
    EXPECT_EQ(r.version(), HTTPVERSION_10) << version;
    EXPECT_EQ(r.url().path(), "/v") << version;
    // X-A shows that the header lines after a short version are still parsed.
    EXPECT_EQ(r.header().get<std::string>("X-A"), "1") << version;
  }
}

// A NUL byte inside the header block must not hide the lines after it: the
// Content-Length behind it would be lost and the body taken as the next
// request.
TEST(HttpRequest2, ParserRefusesHeaderBlockWithNulByte) {
  static const char raw[] = "POST / HTTP/1.1\r\nA: 1\0\r\nContent-Length: 5\r\n\r\nhello";
  // sizeof raw - 1 drops only the array's terminating NUL and keeps the one embedded after "A: 1".
  const std::string text(raw, sizeof raw - 1);
  HttpRequest2 r;
  r.clear();
  size_t consumed = 99;
  EXPECT_EQ(r.deserialize(text.c_str(), text.size(), &consumed), -1);
  // The refusal leaves the header marked as not parsed.
  EXPECT_FALSE(r.header_deserialized());
}

TEST(HttpRequest2, ParserFillsRequestAndCollectsBodyAcrossCalls) {
  HttpRequest2 r;
  r.clear();
  const std::string head = "POST /a?x=1 HTTP/1.0\r\nContent-Length: 9\r\n\r\n";
  size_t consumed = 0;
  // The header is taken whole but the 9-byte body has not arrived, so the call returns 9; HTTP/1.0
  // needs no Host.
  ASSERT_EQ(r.deserialize(head.c_str(), head.size(), &consumed), 9);
  EXPECT_EQ(r.method(), HTTPMETHOD_POST);
  EXPECT_EQ(r.version(), HTTPVERSION_10);
  EXPECT_EQ(r.url().path(), "/a");
  EXPECT_EQ(r.url().query(), "x=1");
  // All 5 bytes are taken as body, leaving 4 of the 9 still wanted.
  ASSERT_EQ(r.deserialize("b=2&c", 5, &consumed), 4);
  EXPECT_EQ(consumed, 5u);
  // Bytes after the body belong to the next request and stay unconsumed.
  ASSERT_EQ(r.deserialize("=3&dGET /", 9, &consumed), 0);
  // Only "=3&d" completes the body; "GET /" is left for the caller.
  EXPECT_EQ(consumed, 4u);
  // The body "b=2&c=3&d" is merged with the URL query x=1; d, which has no value, still exists,
  // and the map reports itself initialized.
  r.process_body_into_query_map();
  for (const char* name : {"x", "b", "c", "d"}) EXPECT_TRUE(r.query_map().exists(name)) << name;
  EXPECT_EQ(r.query_map().state(), HttpQueryMap::QUERY_MAP_INITIALIZED);
}

// Every form of target lands in the URL whole, in a new request and in one
// reused after clear() for targets of every length in turn.
TEST(HttpRequest2, ParserSplitsEveryTargetFormIntoTheUrl) {
  const std::string long_path = "/" + std::string(300, 'p');
  struct Case {
    std::string target;
    std::string host, path, query, fragment, full;
  } cases[] = {
      {"/a?x=1", "", "/a", "x=1", "", "/a?x=1"},
      {long_path + "?q=" + std::string(100, 'v'), "", long_path, "q=" + std::string(100, 'v'), "",
       long_path + "?q=" + std::string(100, 'v')},
      {"http://h:81/p?q#f", "h:81", "/p", "q", "f", "http://h:81/p?q#f"},
      {"http://h", "h", "/", "", "", "http://h/"},
      {"*", "", "/*", "", "", "/*"},
      {"/", "", "/", "", "", "/"},
  };
  HttpRequest2 reused;
  // Two rounds make the reused request parse the short targets after the long one, and the long
  // one after the short ones.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const std::string text = "OPTIONS " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n";
      HttpRequest2 fresh;
      // reused is cleared before every parse, while fresh shows what a never-used request yields.
      reused.clear();
      for (HttpRequest2* r : {&fresh, &reused}) {
        size_t consumed = 0;
        ASSERT_EQ(r->deserialize(text.c_str(), text.size(), &consumed), 0) << c.target;
        // The Host header does not feed url().host(): only an absolute target sets it, so
        // origin-form targets expect an empty host.
        EXPECT_EQ(r->url().host(), c.host) << c.target;
        EXPECT_EQ(r->url().path(), c.path) << c.target;
        EXPECT_EQ(r->url().query(), c.query) << c.target;
        EXPECT_EQ(r->url().fragment(), c.fragment) << c.target;
        EXPECT_EQ(r->url().to_string(), c.full) << c.target;
      }
    }
  }
}

TEST(HttpRequest2, CopyBindsThePrincipalToItsOwnHeader) {
  HttpRequest2 a("http://h/");
  a.header().set_helper("X-Tiko-Username", "u");
  // The copy's principal must read b's own header, not the one it was copied from.
  HttpRequest2 b(a);
  b.header().set_helper("X-Tiko-Username", "v");
  // b's principal reads "v" from its own header; a's principal was never filled and stays empty.
  b.principal().ticket_from_header();
  EXPECT_EQ(b.principal().user(), "v");
  EXPECT_EQ(a.principal().user(), "");
}

}  // namespace
}  // namespace vorn
