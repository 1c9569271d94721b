/*
 * Exercises HttpResponse2 against tables of raw response text: deserialize_header for the status
 * line and header block, deserialize for whole responses with their body framing, deserialize_body
 * fed across calls, and the writers serialize, serialize_chunk and qrva_serialize. Each table row
 * carries a name that is streamed into every EXPECT, so a failure reports the row that broke.
 * Parsers return 0 when done, a positive value when the input runs out first, and -1 on an error.
 * Every test builds a fresh response, so no parse state leaks from one row or test into the next.
 */
#include <vorn/HttpResponse2.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace vorn {
namespace {

// One row for deserialize_header. Rows that fail expect version 1.1, status 200 and reason "OK",
// the values a new response starts with, so a failed parse must leave the fields it had not yet
// accepted as they were.
struct HeadCase {
  const char* name;
  std::string text;
  // 0 for a complete header, 1 when the header block has no terminating blank line yet, -1 for
  // malformed input.
  int result;
  HttpVersion version;
  int status;
  const char* reason;
};

// The status code must be exactly three digits: 100 and 999 pass, while 99, 1000, 2000 and +200
// fail. A line with no reason, or with only blanks after the code, keeps the previous reason "OK".
TEST(HttpResponse2, StatusLineTable) {
  // The NUL row builds its std::string with an explicit length of 20 so the embedded zero byte
  // survives: "HTTP/1.1 200 O" is 14 bytes, then NUL, K and two CR LF pairs add 6. The 4097-byte
  // row exceeds the header size limit.
  const HeadCase cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\n\r\n", 0, HTTPVERSION_11, 200, "OK"},
      {"1.0", "HTTP/1.0 404 Not Found\r\n\r\n", 0, HTTPVERSION_10, 404, "Not Found"},
      {"version with extra digit", "HTTP/1.11 200 OK\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      {"bad version", "HTTP/2.0 200 OK\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      {"version 1.2", "HTTP/1.2 200 OK\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      // A version token is compared over its own length: cut short, it reads
      // as the version it begins, HTTP/1.1 first.
      {"version cut short", "HTTP/1. 201 A\r\n\r\n", 0, HTTPVERSION_11, 201, "A"},
      {"version cut to the name", "HTTP 202 B\r\n\r\n", 0, HTTPVERSION_11, 202, "B"},
      {"1.0 in full", "HTTP/1.0 203 C\r\n\r\n", 0, HTTPVERSION_10, 203, "C"},
      {"status 99", "HTTP/1.1 99 X\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      {"status 1000", "HTTP/1.1 1000 X\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      {"status 100", "HTTP/1.1 100 Continue\r\n\r\n", 0, HTTPVERSION_11, 100, "Continue"},
      {"status 999", "HTTP/1.1 999 Odd\r\n\r\n", 0, HTTPVERSION_11, 999, "Odd"},
      {"no reason keeps the old one", "HTTP/1.1 404\r\n\r\n", 0, HTTPVERSION_11, 404, "OK"},
      // The reason starts after the white space behind the version, the
      // three digits and the white space behind those, whatever it is.
      {"two blanks before the code", "HTTP/1.1  201 Made\r\n\r\n", 0, HTTPVERSION_11, 201, "Made"},
      {"tab before the code", "HTTP/1.0\t202 Taken\r\n\r\n", 0, HTTPVERSION_10, 202, "Taken"},
      {"tab before the reason", "HTTP/1.1 203\tNon Auth \r\n\r\n", 0, HTTPVERSION_11, 203,
       "Non Auth "},
      {"reason glued to the code", "HTTP/1.1 200OK\r\n\r\n", 0, HTTPVERSION_11, 200, "OK"},
      {"only blanks after the code", "HTTP/1.1 204 \t \r\n\r\n", 0, HTTPVERSION_11, 204, "OK"},
      {"control bytes in the reason", "HTTP/1.1 200 O\x01K\x1b[2J\x7f\r\n\r\n", 0, HTTPVERSION_11,
       200, "O\x01K\x1b[2J\x7f"},
      {"four digits", "HTTP/1.1 2000 OK\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      {"code with a sign", "HTTP/1.1 +200 OK\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      {"NUL in the reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), -1, HTTPVERSION_11, 200,
       "OK"},
      {"bare CR in the reason", "HTTP/1.1 200 O\rK\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      {"bare LF ends the status line", "HTTP/1.1 200 OK\nA: b\r\n\r\n", -1, HTTPVERSION_11, 200,
       "OK"},
      {"incomplete header", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 1, HTTPVERSION_11, 200,
       "OK"},
      {"too long", std::string(4097, 'x'), -1, HTTPVERSION_11, 200, "OK"},
      // Blank lines before the status line do not count against the limit.
      {"9000 bytes of blank lines", std::string(9000, '\n') + "HTTP/1.1 201 Made\r\n\r\n", 0,
       HTTPVERSION_11, 201, "Made"},
      {"bad header line", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", -1, HTTPVERSION_11, 200, "OK"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       -1, HTTPVERSION_11, 200, "OK"},
  };
  for (const auto& c : cases) {
    HttpResponse2 r;
    size_t consumed = 0;
    // The size is passed separately from c_str(), so the embedded NUL and any bytes after it reach
    // the parser.
    EXPECT_EQ(r.deserialize_header(c.text.c_str(), c.text.size(), &consumed), c.result) << c.name;
    EXPECT_EQ(r.version(), c.version) << c.name;
    EXPECT_EQ(static_cast<int>(r.status()), c.status) << c.name;
    EXPECT_EQ(r.reason(), c.reason) << c.name;
    // Success rows do not check consumed. A failed or incomplete header must report nothing as
    // consumed.
    if (c.result != 0) {
      EXPECT_EQ(consumed, 0u) << c.name;
    }
  }
}

// parse_body false stops after the header, as the "head request" row uses it. consumed is the
// expected byte count, checked only when result is not negative.
struct WholeCase {
  const char* name;
  std::string text;
  bool parse_body;
  int result;
  size_t consumed;
  std::string body;
};

// A truncated or ambiguously framed body is never reported as complete.
TEST(HttpResponse2, WholeResponseFramingTable) {
  // The head "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" is 17 + 19 + 2 = 38 bytes, so "length"
  // consumes 43 and "length short" 41. With a length of 2, only 40 bytes are consumed and "llo" is
  // left for the next message. In "chunked any case", Transfer-Encoding wins over Content-Length,
  // and the 66-byte head plus the 6-byte chunk and 5-byte last chunk make 77.
  const WholeCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 0, 43, "hello"},
      {"length short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, 2, 41, "hel"},
      {"length extra stays", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", true, 0, 40,
       "he"},
      {"head request", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, 0, 38, ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", true, 0, 46,
       ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, 0, 48,
       ""},
      {"to close", "HTTP/1.0 200 OK\r\n\r\nabc", true, 1, 22, "abc"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true, 0, 67, "abcde"},
      {"chunked any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: "
       "3\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       true, 0, 77, "x"},
      {"chunked waits for last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, 1, 55, "abc"},
      {"chunk without digits is an error",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n\r\n", true, -1, 0, ""},
      {"chunk data not followed by CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", true, -1, 0, ""},
      {"oversized chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n",
       true, -1, 0, ""},
      {"unsupported coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", true, -1, 0,
       ""},
  };
  // A fresh response per row; the body is compared even for error rows, which must leave it empty.
  for (const auto& c : cases) {
    HttpResponse2 r;
    size_t consumed = 0;
    EXPECT_EQ(r.deserialize(c.text.c_str(), c.text.size(), &consumed, c.parse_body), c.result)
        << c.name;
    if (c.result >= 0) {
      EXPECT_EQ(consumed, c.consumed) << c.name;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body().data()), r.body().size()), c.body)
        << c.name;
  }
}

// Feeds one chunk per deserialize_body call after the header has been parsed on its own, with
// decoded bytes going to the caller's buffer.
TEST(HttpResponse2, ChunkedBodyOneChunkPerCall) {
  HttpResponse2 r;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t consumed = 0;
  ASSERT_EQ(r.deserialize_header(head.c_str(), head.size(), &consumed), 0);
  EXPECT_TRUE(r.is_chunked());
  DynBuffer out(512);
  // The chunk data lacks its closing CR LF, so the call returns 2 for more input and consumes none
  // of the 8 bytes, leaving the partial chunk for the next call.
  EXPECT_EQ(r.deserialize_body("5\r\nhello", &out, 8, &consumed), 2);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(r.deserialize_body("5\r\nhello\r\n", &out, 10, &consumed), 0);
  EXPECT_EQ(consumed, 10u);
  EXPECT_EQ(r.current_chunk_size(), 5u);
  // Size A is hex for 10, and the ";ext" extension is skipped: 7 bytes of size line, 10 of data
  // and 2 of CR LF make 19.
  EXPECT_EQ(r.deserialize_body("A;ext\r\n0123456789\r\n", &out, 19, &consumed), 0);
  EXPECT_EQ(r.current_chunk_size(), 10u);
  // The last chunk ends the body and resets the current chunk size to 0.
  EXPECT_EQ(r.deserialize_body("0\r\n\r\n", &out, 5, &consumed), 0);
  EXPECT_EQ(r.current_chunk_size(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "hello0123456789");
  // Decoded bytes went only to out, so the response's own body stays empty.
  EXPECT_EQ(r.body().size(), 0u);
}

TEST(HttpResponse2, LengthBodyAcrossCallsAndToClose) {
  HttpResponse2 r;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  size_t consumed = 0;
  ASSERT_EQ(r.deserialize_header(head.c_str(), head.size(), &consumed), 0);
  // Four of the ten announced bytes are already in the body, so the next call takes only 10 - 4 =
  // 6 of the 20 offered bytes.
  r.append_content("abcd", 4);
  const std::string more(20, 'x');
  EXPECT_EQ(r.deserialize_body(more.c_str(), nullptr, more.size(), &consumed), 0);
  EXPECT_EQ(consumed, 6u);

  HttpResponse2 c;
  // 19 is the length of the 17-byte status line plus the closing CR LF. HTTP/1.0 without a length
  // makes the body run to connection close.
  ASSERT_EQ(c.deserialize_header("HTTP/1.0 200 OK\r\n\r\n", 19, &consumed), 0);
  EXPECT_EQ(c.get_transfer_encoding(), HTTPTRANSFERENCODING_NO_CONTENT_LENGTH);
  // Every offered byte is consumed, yet the call returns 1, because only the close can end such a
  // body.
  EXPECT_EQ(c.deserialize_body("abc", nullptr, 3, &consumed), 1);
  EXPECT_EQ(consumed, 3u);
}

// Sizes the buffer from approx_serialize_size and turns a failed serialize into "ERR", so the
// table can expect failure as text.
std::string write_whole(const HttpResponse2& r) {
  std::vector<char> buf(r.approx_serialize_size());
  size_t n = 0;
  if (r.serialize(buf.data(), &n) != 0) return "ERR";
  return std::string(buf.data(), n);
}

// serialize adds Content-Length when none is given unless Connection is close or the status is
// 100. A length that disagrees with the body, a zero status or an empty reason fails.
TEST(HttpResponse2, SerializeTable) {
  struct Case {
    const char* name;
    int status;
    const char* reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string expect;
  } cases[] = {
      {"adds length", 200, "OK", {}, "hello", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"close needs no length",
       200,
       "OK",
       {{"Connection", "close"}},
       "hello",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"},
      {"100 needs no length", 100, "Continue", {}, "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"length disagrees", 200, "OK", {{"Content-Length", "4"}}, "hello", "ERR"},
      {"no status", 0, "OK", {}, "", "ERR"},
      {"no reason", 200, "", {}, "", "ERR"},
  };
  for (const auto& c : cases) {
    HttpResponse2 r;
    r.status(c.status).reason(c.reason);
    for (const auto& h : c.headers) r.header().set_helper(h.first, h.second);
    r.set_content(c.body);
    EXPECT_EQ(write_whole(r), c.expect) << c.name;
  }
}

// 26 bytes print as "1A": the chunk size is upper-case hex.
TEST(HttpResponse2, SerializeChunkUsesUpperCaseHex) {
  HttpResponse2 r;
  r.set_content(std::string(26, 'a'));
  std::vector<char> buf(r.approx_serialize_size());
  size_t n = 0;
  // With true, the status line and an empty header block come before the first chunk.
  ASSERT_EQ(r.serialize_chunk(buf.data(), &n, true), 0);
  EXPECT_EQ(std::string(buf.data(), n),
            "HTTP/1.1 200 OK\r\n\r\n1A\r\n" + std::string(26, 'a') + "\r\n");
  r.clear_content();
  // With false and no content left, only the last chunk is written.
  ASSERT_EQ(r.serialize_chunk(buf.data(), &n, false), 0);
  EXPECT_EQ(std::string(buf.data(), n), "0\r\n\r\n");
}

struct QrvaResult {
  std::string text;
  HttpTransferEncoding te;
  uint64_t len;
};

// qrva_serialize writes the framing it chose back into te and the announced length into len, which
// the result returns along with the written text.
QrvaResult qrva(const HttpResponse2& r, uint64_t size, bool forbidden, bool close, bool complete,
                HttpTransferEncoding te, HttpVersion v = HTTPVERSION_11) {
  std::vector<char> buf(r.approx_serialize_size());
  uint64_t len = 0;
  const size_t n = r.qrva_serialize(buf.data(), size, forbidden, close, complete, te, len, v);
  return {std::string(buf.data(), n), te, len};
}

TEST(HttpResponse2, QrvaSerializeChoosesAndVerifiesFraming) {
  HttpResponse2 r;
  r.set_content("hello");
  // A complete body of known size 5 gets Content-Length 5, and HTTP/1.1 gets an explicit
  // keep-alive.
  auto a = qrva(r, 5, false, false, true, HTTPTRANSFERENCODING_UNDEFINED);
  EXPECT_EQ(a.text, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
  EXPECT_EQ(a.te, HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH);
  EXPECT_EQ(a.len, 5u);
  // Size 50 is more than the 5 bytes at hand and the body is not complete, so chunked framing is
  // chosen, the held bytes go out as the first chunk, and len is all ones.
  auto b = qrva(r, 50, false, false, false, HTTPTRANSFERENCODING_UNDEFINED);
  EXPECT_EQ(b.text,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
            "keep-alive\r\n\r\n5\r\nhello\r\n");
  EXPECT_EQ(b.te, HTTPTRANSFERENCODING_CHUNK);
  EXPECT_EQ(b.len, ~0ull);

  HttpResponse2 bad;
  // Status 42 is out of range and is written as 599.
  bad.status(42);
  EXPECT_EQ(qrva(bad, 0, true, false, true, HTTPTRANSFERENCODING_UNDEFINED).text.substr(0, 13),
            "HTTP/1.1 599 ");

  HttpResponse2 old;
  // An HTTP/1.0 response is written with Connection: close.
  old.version(HTTPVERSION_10);
  EXPECT_NE(qrva(old, 0, true, false, true, HTTPTRANSFERENCODING_UNDEFINED)
                .text.find("Connection: close\r\n"),
            std::string::npos);
}

TEST(HttpResponse2, QrvaSerializeRepairsInconsistentHeaders) {
  HttpResponse2 r;
  r.version(HTTPVERSION_10);
  // Connection names X-Hop, so X-Hop is dropped from the output while X-Keep stays.
  r.header().set_helper("Connection", "close, X-Hop");
  r.header().set_helper("X-Hop", "1");
  r.header().set_helper("X-Keep", "2");
  auto a = qrva(r, 0, true, false, true, HTTPTRANSFERENCODING_UNDEFINED);
  EXPECT_EQ(a.text.find("X-Hop: 1"), std::string::npos);
  EXPECT_NE(a.text.find("X-Keep: 2"), std::string::npos);
  EXPECT_NE(a.text.find("Connection: close\r\n"), std::string::npos);

  HttpResponse2 f;
  // A stated length of 7 against 3 body bytes; with the third argument true, the output carries
  // neither the body nor any Content-Length.
  f.header().set_helper("Content-Length", "7");
  f.set_content("abc");
  auto b = qrva(f, 3, true, false, true, HTTPTRANSFERENCODING_UNDEFINED);
  EXPECT_EQ(b.text, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n");

  HttpResponse2 k;
  // An existing keep-alive value is kept in its own case unless the close flag is set, which
  // replaces it with close.
  k.header().set_helper("Connection", "KEEP-ALIVE");
  EXPECT_NE(qrva(k, 0, true, false, true, HTTPTRANSFERENCODING_UNDEFINED)
                .text.find("Connection: KEEP-ALIVE"),
            std::string::npos);
  EXPECT_NE(qrva(k, 0, true, true, true, HTTPTRANSFERENCODING_UNDEFINED)
                .text.find("Connection: close\r\n"),
            std::string::npos);
}

TEST(HttpResponse2, ClearRestoresDefaultsAndPrinterShowsStatus) {
  HttpResponse2 r;
  size_t consumed = 0;
  // 26 is 18 bytes of status line, 6 of header line and the closing CR LF.
  r.deserialize("HTTP/1.0 500 Bad\r\nA: b\r\n\r\n", 26, &consumed, true);
  std::ostringstream os;
  os << r;
  // The printer ends lines with a bare LF: 17 + 5 = 22 characters.
  EXPECT_EQ(os.str().substr(0, 22), "HTTP/1.0 500 Bad\nA: b\n");
  // A reason holding control bytes is printed escaped, on its one line.
  r.clear();
  const std::string text = "HTTP/1.1 502 Bad\x1b[2J\x08Gate\r\n\r\n";
  ASSERT_EQ(r.deserialize(text.c_str(), text.size(), &consumed, false), 0);
  EXPECT_EQ(r.reason(), "Bad\x1b[2J\x08Gate");
  os.str("");
  os << r;
  // The first 32 printed characters hold the status line, with ESC and backspace written as \x1B
  // and \x08.
  EXPECT_EQ(os.str().substr(0, 32), "HTTP/1.1 502 Bad\\x1B[2J\\x08Gate\n");
  // clear() also drops headers and marks the header as not yet parsed, so the response can parse a
  // new message.
  r.clear();
  EXPECT_EQ(r.version(), HTTPVERSION_11);
  EXPECT_EQ(r.status(), HTTPSTATUS_OK);
  EXPECT_EQ(r.reason(), "OK");
  EXPECT_EQ(r.header().count(), 0u);
  EXPECT_FALSE(r.header_deserialized());
}

}  // namespace
}  // namespace vorn
