// Requests and responses that two readers could split or frame differently
// are refused by our parsers whatever way the bytes arrive: whole, cut in
// two at every point, or one byte per call.
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

enum Feed { WHOLE, SPLIT, BYTES };

struct Outcome {
  int result;  // last result: 0 complete, > 0 waiting, -1 refused
  size_t consumed;
  std::string body;
};

// Feeds `text` in the given pieces the way a connection does: keep what was
// not consumed, add what arrives, parse again.
template <typename Parse>
Outcome feed_pieces(const std::string& text, const std::vector<size_t>& cuts, Parse parse) {
  std::string pending;
  size_t pos = 0, total = 0;
  int r = 1;
  for (size_t cut : cuts) {
    pending.append(text, pos, cut - pos);
    pos = cut;
    size_t consumed = 0;
    r = parse(pending, &consumed);
    EXPECT_LE(consumed, pending.size());
    if (r < 0) return {r, total, ""};
    total += consumed;
    pending.erase(0, consumed);
    if (r == 0) break;
  }
  return {r, total, ""};
}

std::vector<std::vector<size_t>> cut_plans(const std::string& text, Feed feed) {
  std::vector<std::vector<size_t>> plans;
  if (feed == WHOLE) plans.push_back({text.size()});
  if (feed == SPLIT)
    for (size_t i = 1; i < text.size(); ++i) plans.push_back({i, text.size()});
  if (feed == BYTES) {
    std::vector<size_t> one;
    for (size_t i = 1; i <= text.size(); ++i) one.push_back(i);
    plans.push_back(one);
  }
  return plans;
}

Outcome feed_request(const std::string& text, const std::vector<size_t>& cuts) {
  HttpRequest2 req;
  req.clear();
  Outcome o = feed_pieces(text, cuts, [&](const std::string& p, size_t* c) {
    return req.deserialize(p.c_str(), p.size(), c);
  });
  o.body.assign(reinterpret_cast<const char*>(req.body().data()), req.body().size());
  return o;
}

Outcome feed_response(const std::string& text, const std::vector<size_t>& cuts) {
  HttpResponse2 rsp;
  Outcome o = feed_pieces(text, cuts, [&](const std::string& p, size_t* c) {
    return rsp.deserialize(p.c_str(), p.size(), c, true);
  });
  o.body.assign(reinterpret_cast<const char*>(rsp.body().data()), rsp.body().size());
  return o;
}

struct AttackCase {
  const char* name;
  std::string text;
  int result;        // 0 accepted whole, -1 refused
  std::string body;  // for accepted messages
};

// Every refusal is logged with a dump; thousands of feeds would flood the
// test output, so the table runs quiet and restores the level after.
struct QuietLog {
  LogLevel old = Logger::log_level(VORN_LOG_NONE);
  ~QuietLog() { Logger::log_level(old); }
};

void run_table(const AttackCase* begin, const AttackCase* end,
               Outcome (*feed)(const std::string&, const std::vector<size_t>&)) {
  QuietLog quiet;
  for (Feed f : {WHOLE, SPLIT, BYTES}) {
    for (const AttackCase* c = begin; c != end; ++c) {
      for (const auto& plan : cut_plans(c->text, f)) {
        const Outcome o = feed(c->text, plan);
        ASSERT_EQ(o.result, c->result) << c->name << " feed " << f << " first cut " << plan.front();
        if (c->result == 0) {
          EXPECT_EQ(o.consumed, c->text.size()) << c->name << " feed " << f;
          EXPECT_EQ(o.body, c->body) << c->name << " feed " << f;
        }
      }
    }
  }
}

const std::string kReq = "GET / HTTP/1.1\r\nHost: h\r\n";

std::string crlfs(size_t pairs) {
  std::string s;
  for (size_t i = 0; i < pairs; ++i) s += "\r\n";
  return s;
}

TEST(HttpFramingFeed, RequestAttackTable) {
  const AttackCase cases[] = {
      {"plain", kReq + "Content-Length: 5\r\n\r\nhello", 0, "hello"},
      {"blank lines before the request line", "\r\n\r\n\n" + kReq + "\r\n", 0, ""},
      {"chunked once", kReq + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
       "hello"},
      {"blank before colon", kReq + "Content-Length : 5\r\n\r\nhello", -1, ""},
      {"tab before colon", kReq + "Content-Length\t: 5\r\n\r\nhello", -1, ""},
      {"blank inside name", kReq + "Content Length: 5\r\n\r\nhello", -1, ""},
      {"control byte inside name", kReq + "Content-Length\x0b: 5\r\n\r\nhello", -1, ""},
      // Only white space or a control byte makes a name unreadable.
      {"empty name", kReq + ": 5\r\n\r\n", 0, ""},
      {"name outside the token characters", kReq + "X@Y/z: 5\r\nContent-Length: 1\r\n\r\nx", 0,
       "x"},
      {"byte above 0x7F in a name", kReq + "X-\xC3\xA9: 1\r\n\r\n", 0, ""},
      {"folded line with colon", kReq + "X-A: 1\r\n Content-Length: 5\r\n\r\nhello", -1, ""},
      {"folded line without colon", kReq + "X-A: 1\r\n\tmore\r\n\r\n", -1, ""},
      {"folded first header line", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", -1, ""},
      {"bare CR in value", kReq + "X-A: 1\rContent-Length: 5\r\n\r\nhello", -1, ""},
      {"bare CR ends a value", kReq + "X-A: 1\r\r\n\r\n", -1, ""},
      {"bare LF between lines", kReq + "X-A: 1\nContent-Length: 5\r\n\r\nhello", -1, ""},
      {"NUL in value", kReq + std::string("X-A: 1") + '\0' + "Content-Length: 5\r\n\r\nhello", -1,
       ""},
      // Two Host lines join as any repeated name does; a server reading the
      // request refuses a Host that names two hosts.
      {"two Host lines", kReq + "Host: other\r\n\r\n", 0, ""},
      {"two Host lines in other case", kReq + "hOST: h\r\n\r\n", 0, ""},
      {"chunked twice in one line", kReq + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       -1, ""},
      {"chunked twice in two lines",
       kReq + "Transfer-Encoding: chunked\r\nTransfer-Encoding: "
              "chunked\r\n\r\n0\r\n\r\n",
       -1, ""},
      // Leading blank lines are skipped and do not count against the header
      // limit, however they are split over reads.
      {"blank lines past the header limit", crlfs(4500) + kReq + "\r\n", 0, ""},
      {"blank lines within the header limit", crlfs(4000) + kReq + "\r\n", 0, ""},
      {"header past the limit behind blank lines",
       crlfs(10) + kReq + "X-Big: " + std::string(8200, 'a') + "\r\n\r\n", -1, ""},
      {"header ending in bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", -1, ""},
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: h\r\n\r\n", -1, ""},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", -1, ""},
      {"blank inside the url", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", -1, ""},
      {"NUL inside the url", "GET /a" + std::string(1, '\0') + " HTTP/1.1\r\nHost: h\r\n\r\n", -1,
       ""},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", -1, ""},
      {"version 1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", -1, ""},
      {"version cut short", "POST / HTTP/1.\r\nContent-Length: 2\r\n\r\nab", 0, "ab"},
      {"no version", "GET /\r\nHost: h\r\n\r\n", -1, ""},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: h\r\n\r\n", -1, ""},
      {"coding before chunked", kReq + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", -1, ""},
      {"chunk size after a blank",
       kReq + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", -1, ""},
      {"junk after the chunk size",
       kReq + "Transfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n", -1, ""},
      {"chunked on HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", -1, ""},
      {"chunked body past the length bound",
       kReq + "Transfer-Encoding: "
              "chunked\r\n\r\n10\r\n0123456789abcdef\r\n7ffffff0\r\n",
       -1, ""},
  };
  ASSERT_NO_FATAL_FAILURE(run_table(std::begin(cases), std::end(cases), feed_request));
}

const std::string kRsp = "HTTP/1.1 200 OK\r\n";

TEST(HttpFramingFeed, ResponseAttackTable) {
  const AttackCase cases[] = {
      {"plain", kRsp + "Content-Length: 5\r\n\r\nhello", 0, "hello"},
      {"blank lines before the status line", "\r\n\r\n" + kRsp + "Content-Length: 1\r\n\r\nx", 0,
       "x"},
      {"blank lines past the header limit", crlfs(4500) + kRsp + "Content-Length: 1\r\n\r\nx", 0,
       "x"},
      {"chunked once", kRsp + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
       "hello"},
      {"blank before colon", kRsp + "Content-Length : 5\r\n\r\nhello", -1, ""},
      {"empty name", kRsp + ": 5\r\nContent-Length: 1\r\n\r\nx", 0, "x"},
      {"name outside the token characters", kRsp + "a/b@c: 5\r\nContent-Length: 1\r\n\r\nx", 0,
       "x"},
      {"folded line with colon", kRsp + "X-A: 1\r\n Content-Length: 5\r\n\r\nhello", -1, ""},
      {"folded line without colon", kRsp + "X-A: 1\r\n more\r\n\r\n", -1, ""},
      {"bare CR in value", kRsp + "X-A: 1\rContent-Length: 5\r\n\r\nhello", -1, ""},
      {"bare LF between lines", kRsp + "X-A: 1\nContent-Length: 5\r\n\r\nhello", -1, ""},
      {"chunked twice", kRsp + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", -1, ""},
      // A response's chunk size skips leading blanks and ends at the first
      // byte that is no hex digit.
      {"chunk size after a blank",
       kRsp + "Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n 0\r\n\r\n", 0, "hello"},
      {"junk after the chunk size",
       kRsp + "Transfer-Encoding: chunked\r\n\r\n5xyz\r\nhello\r\n0zz\r\n\r\n", 0, "hello"},
      {"chunk size line without digits",
       kRsp + "Transfer-Encoding: chunked\r\n\r\nxyz\r\nhello\r\n0\r\n\r\n", -1, ""},
      // A size of base 16 may carry the prefix 0x; read as a size of 0, its
      // data would pass for trailers and end the body early, and what
      // follows would be read as the next response.
      {"chunk size with a hex prefix",
       kRsp + "Transfer-Encoding: chunked\r\n\r\n0x4\r\n\r\n\r\n\r\n0X1\r\nx\r\n0\r\n\r\n", 0,
       "\r\n\r\nx"},
      {"status wrapping to 200", "HTTP/1.1 4294967496 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
      {"status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
      {"status of two digits", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
      {"status with sign", "HTTP/1.1 +200 OK\r\nContent-Length: 0\r\n\r\n", -1, ""},
      {"status glued to reason", "HTTP/1.1 200OK\r\nContent-Length: 1\r\n\r\nx", 0, "x"},
      {"two blanks before the status", "HTTP/1.1  200 OK\r\nContent-Length: 1\r\n\r\nx", 0, "x"},
      {"NUL in the reason",
       "HTTP/1.1 200 O" + std::string(1, '\0') + "K\r\nContent-Length: 1\r\n\r\nx", -1, ""},
      // A chunk longer than a header is data, not a line: a read that ends
      // one byte short of its end waits for that byte.
      {"chunk longer than a header",
       kRsp + "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(5000, 'x') +
           "\r\n0\r\n\r\n",
       0, std::string(5000, 'x')},
  };
  ASSERT_NO_FATAL_FAILURE(run_table(std::begin(cases), std::end(cases), feed_response));
}

// A peer sending nothing but line feeds must not make them pile up: each
// call takes what it skipped, so memory and time stay linear. They do not
// count against the header limit, however many arrive in one call or in
// many.
TEST(HttpFramingFeed, EmptyLinesBeforeTheStartLineAreConsumed) {
  const std::string piece(64 * 1024, '\n');
  HttpRequest2 req;
  req.clear();
  HttpResponse2 rsp;
  for (int i = 0; i < 128; ++i) {  // 8 MiB in all
    size_t consumed = 0;
    ASSERT_EQ(req.deserialize(piece.c_str(), piece.size(), &consumed), 1);
    ASSERT_EQ(consumed, piece.size());
    ASSERT_EQ(rsp.deserialize(piece.c_str(), piece.size(), &consumed, true), 1);
    ASSERT_EQ(consumed, piece.size());
  }
  // After them the request and the response themselves still parse.
  size_t consumed = 0;
  const std::string text = "\r\n" + kReq + "\r\n";
  EXPECT_EQ(req.deserialize(text.c_str(), text.size(), &consumed), 0);
  EXPECT_EQ(consumed, text.size());
  const std::string reply = "\r\n" + kRsp + "Content-Length: 0\r\n\r\n";
  EXPECT_EQ(rsp.deserialize(reply.c_str(), reply.size(), &consumed, true), 0);
  EXPECT_EQ(consumed, reply.size());
}

}  // namespace
}  // namespace vorn
