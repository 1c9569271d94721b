#include <vorn/HttpHeader2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace vorn {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  int result;
  size_t consumed;
  std::vector<std::pair<std::string, std::string>> lines;
};

TEST(HttpHeader2, ParseTable) {
  const ParseCase cases[] = {
      {"repeated names merge", "A: 1\r\na: 2\r\n\r\n", 0, 14, {{"A", "1,2"}}},
      {"empty value", "X:\r\n\r\n", 0, 6, {{"X", ""}}},
      {"leading blanks dropped, trailing kept", "Host:   h\t \r\n\r\n", 0, 15, {{"Host", "h\t "}}},
      {"first line without colon", "Bad\r\n\r\n", -1, 0, {}},
      {"second line without colon", "A: 1\r\nBad\r\n\r\n", -1, 6, {{"A", "1"}}},
      {"incomplete last line", "A: 1\r\nB: 2", 1, 6, {{"A", "1"}}},
      {"empty text", "", 1, 0, {}},
      {"folded line is its own line", "A: 1\r\n  cont\r\n\r\n", -1, 6, {{"A", "1"}}},
      {"negative length", "Content-Length: -1\r\n\r\n", -1, 22, {{"Content-Length", "-1"}}},
      {"blank before colon is not part of the name", "A: 1\r\nB : 2\r\n\r\n", -1, 6, {{"A", "1"}}},
      {"bare CR inside a line", "A: 1\rB: 2\r\n\r\n", -1, 0, {}},
      {"bare LF ends no line", "A: 1\nB: 2\r\n\r\n", -1, 0, {}},
      {"text without any CR LF is incomplete", "A: 1\n", 1, 0, {}},
      {"second Host line", "Host: a\r\nHOST: b\r\n\r\n", -1, 9, {{"Host", "a"}}},
  };
  for (const auto& c : cases) {
    HttpHeader2 h;
    size_t consumed = 99;
    EXPECT_EQ(h.deserialize(c.text.c_str(), &consumed), c.result) << c.name;
    EXPECT_EQ(consumed, c.consumed) << c.name;
    std::vector<std::pair<std::string, std::string>> got(h.begin(), h.end());
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(h.count(), c.lines.size()) << c.name;
  }
}

struct FramingCase {
  const char* name;
  std::string text;
  int result;
  HttpTransferEncoding encoding;
  uint64_t length;
};

// Message framing must never be ambiguous: two parties reading the same
// bytes must agree where the body ends, or the message is refused.
TEST(HttpHeader2, FramingAttackTable) {
  const FramingCase cases[] = {
      {"plain length", "Content-Length: 10\r\n\r\n", 0, HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH,
       10},
      {"no length", "A: b\r\n\r\n", 0, HTTPTRANSFERENCODING_NO_CONTENT_LENGTH, 0},
      {"chunked any case", "Transfer-Encoding: Chunked\r\n\r\n", 0, HTTPTRANSFERENCODING_CHUNK, 0},
      {"chunked wins over length", "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
       HTTPTRANSFERENCODING_CHUNK, 0},
      {"coding list ending in chunked",
       "Transfer-Encoding: gzip, chunked\r\nContent-Length: 10\r\n\r\n", 0,
       HTTPTRANSFERENCODING_CHUNK, 0},
      {"coding list not ending in chunked",
       "Transfer-Encoding: chunked, gzip\r\nContent-Length: 10\r\n\r\n", -1,
       HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"unknown coding", "Transfer-Encoding: gzip\r\n\r\n", -1, HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"equal duplicate lengths", "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", 0,
       HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 5},
      {"conflicting duplicate lengths", "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", -1,
       HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"length with sign", "Content-Length: +5\r\n\r\n", -1, HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"length with junk", "Content-Length: 5x\r\n\r\n", -1, HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"length hex", "Content-Length: 0x10\r\n\r\n", -1, HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"empty length", "Content-Length:\r\n\r\n", -1, HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"length overflow", "Content-Length: 99999999999999999999\r\n\r\n", -1,
       HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"length with blanks", "Content-Length:  7 \r\n\r\n", 0,
       HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH, 7},
      {"chunked named twice", "Transfer-Encoding: chunked, chunked\r\n\r\n", -1,
       HTTPTRANSFERENCODING_UNDEFINED, 0},
      {"chunked repeated over two lines",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", -1,
       HTTPTRANSFERENCODING_UNDEFINED, 0},
  };
  for (const auto& c : cases) {
    HttpHeader2 h;
    size_t consumed = 0;
    EXPECT_EQ(h.deserialize(c.text.c_str(), &consumed), c.result) << c.name;
    EXPECT_EQ(h.get_transfer_encoding(), c.encoding) << c.name;
    if (c.result == 0 && c.encoding == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
      EXPECT_EQ(h.get_content_length(), c.length) << c.name;
    }
  }
}

TEST(HttpHeader2, ConnectionDispositionComesFromTheWholeValue) {
  struct Case {
    const char* value;
    HttpConnectionType type;
  } cases[] = {{"close", HTTPCONNECTIONTYPE_CLOSE},
               {"Keep-Alive", HTTPCONNECTIONTYPE_KEEP_ALIVE},
               {"close, te", HTTPCONNECTIONTYPE_UNDEFINED}};
  for (const auto& c : cases) {
    HttpHeader2 h;
    h.set_helper("Connection", c.value);
    EXPECT_EQ(h.apply_special_headers(), 0);
    EXPECT_EQ(h.get_connection_type(), c.type) << c.value;
  }
}

TEST(HttpHeader2, SetKeepsFirstSpellingAndTracksSize) {
  HttpHeader2 h;
  EXPECT_EQ(h.serialize_size(), 1u);
  h.set_helper("Content-Type", "yy");
  const size_t before = h.serialize_size();
  h.set_helper("content-type", "x");
  EXPECT_EQ(h.serialize_size(), before - 1);
  EXPECT_EQ(h.begin()->first, "Content-Type");
  EXPECT_EQ(h.get<std::string>("CONTENT-TYPE"), "x");
  h.append_helper("content-type", "z");
  EXPECT_EQ(h.get<std::string>("Content-Type"), "x,z");
  h.erase("CONTENT-type");
  EXPECT_EQ(h.count(), 0u);
  EXPECT_EQ(h.serialize_size(), 1u);
  EXPECT_FALSE(h.exists("content-type"));
}

TEST(HttpHeader2, TypedGettersAndCopy) {
  HttpHeader2 h;
  h.set("Num", 42ul);
  h.set("Txt", "abc");
  int n = h.get<int>("num", -1);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(h.get<int>("missing", -1), -1);
  unsigned long ul = 0;
  EXPECT_TRUE(h.get<unsigned long>("NUM", &ul));
  EXPECT_EQ(ul, 42ul);
  std::string s;
  EXPECT_FALSE(h.get<std::string>("nope", &s));
  EXPECT_TRUE(h.has_value_lower("txt", "ABC"));
  EXPECT_EQ(h.get_lower("nope", std::string("dflt")), "dflt");

  HttpHeader2 copy(h);
  copy.set_helper("num", "7");
  EXPECT_EQ(h.get<std::string>("num"), "42");
  EXPECT_EQ(copy.get<std::string>("Num"), "7");
  HttpHeader2 assigned;
  assigned.set_helper("Other", "1");
  assigned = copy;
  EXPECT_FALSE(assigned.exists("other"));
  EXPECT_EQ(assigned.get<std::string>("num"), "7");
  EXPECT_EQ(assigned.serialize_size(), copy.serialize_size());
}

TEST(HttpHeader2, WritersProduceWireLines) {
  HttpHeader2 h;
  char buf[64];
  size_t n = 99;
  h.serialize(buf, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], '\0');
  h.set_helper("A", "1");
  h.set_helper("Bb", "22");
  std::vector<char> out(h.serialize_size());
  h.serialize(out.data(), &n);
  EXPECT_EQ(std::string(out.data(), n), "A: 1\r\nBb: 22\r\n");
  EXPECT_EQ(n + 1, h.serialize_size());
  EXPECT_EQ(h.qrva_serialize(out.data()), n);
  std::ostringstream os;
  os << h;
  EXPECT_EQ(os.str(), "A: 1\nBb: 22\n");
}

TEST(HttpHeader2, SerializeChunkFramesDataAndTheLastChunk) {
  char buf[64];
  const std::string data = "abcdefghijklmnopqrstuvwxyz";
  size_t n = HttpHeader2::serialize_chunk(buf, data.data(), data.size(), true);
  EXPECT_EQ(n, 37u);
  EXPECT_EQ(std::string(buf, n), "1a\r\n" + data + "\r\n0\r\n\r\n");
  n = HttpHeader2::serialize_chunk(buf, nullptr, 0, false);
  EXPECT_EQ(std::string(buf, n), "0\r\n\r\n");
}

struct ChunkCase {
  const char* name;
  std::string input;
  int result;
  size_t consumed;
  std::string chunk;
  bool complete;
};

TEST(HttpHeader2, ChunkFramingTable) {
  const ChunkCase cases[] = {
      {"chunk then last chunk", "5\r\nhello\r\n0\r\n\r\n", 0, 15, "hello", true},
      {"chunk alone", "5\r\nhello\r\n", 0, 10, "hello", false},
      {"data short", "5\r\nhel", 4, 0, "", false},
      {"size line short", "5", 1, 0, "", false},
      {"bad data end", "5\r\nhelloXY", -2, 0, "", false},
      {"extension ignored", "5;ext=1\r\nhello\r\n", 0, 16, "hello", false},
      {"last chunk with trailers", "0\r\nT: v\r\n\r\n", 0, 11, "", true},
      {"last chunk incomplete", "0\r\n", 1, 0, "", false},
      {"no hex digits is not the last chunk", "zz\r\n\r\n", -2, 0, "", false},
      {"empty size line", "\r\n\r\n", -2, 0, "", false},
      {"negative size", "-5\r\nhello\r\n", -2, 0, "", false},
      {"junk after size", "5x\r\nhello\r\n", -2, 0, "", false},
      {"oversized chunk", "80000000\r\n", -2, 0, "", false},
      {"overflowing size", "ffffffffffffffffffff1\r\n", -2, 0, "", false},
  };
  for (const auto& c : cases) {
    HttpHeader2 h;
    h.set_chunked();
    size_t consumed = 77;
    const char* chunk = nullptr;
    size_t chunk_len = 0;
    bool complete = true;
    const int r = h.deserialize_body(c.input.data(), c.input.size(), &consumed, &chunk, &chunk_len,
                                     &complete);
    EXPECT_EQ(r, c.result) << c.name;
    if (r == 0) {
      EXPECT_EQ(consumed, c.consumed) << c.name;
      EXPECT_EQ(std::string(chunk ? chunk : "", chunk_len), c.chunk) << c.name;
    }
    if (r >= 0) {
      EXPECT_EQ(complete, c.complete) << c.name;
    }
  }
}

TEST(HttpHeader2, LengthFramingTakesOnlyWhatIsLeft) {
  HttpHeader2 h;
  h.set_content_length(10);
  const char* chunk;
  size_t len, consumed;
  bool complete;
  ASSERT_EQ(h.deserialize_body("12345678", 8, &consumed, &chunk, &len, &complete), 0);
  EXPECT_FALSE(complete);
  ASSERT_EQ(h.deserialize_body("abcde", 5, &consumed, &chunk, &len, &complete), 0);
  EXPECT_EQ(consumed, 2u);
  EXPECT_TRUE(complete);

  HttpHeader2 undefined;
  EXPECT_EQ(undefined.deserialize_body("x", 1, &consumed, &chunk, &len, &complete), -1);
}

}  // namespace
}  // namespace vorn
