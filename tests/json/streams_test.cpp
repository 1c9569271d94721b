/*
 * Tests for the writer and reader ends over memory, standard streams and HTTP bodies. The memory
 * writer's growing window is inspected through WindowProbe. Large generated documents are read
 * across stream block edges and written out and read back, and the result is compared with one
 * read from a single in-memory buffer. HTTP bodies are filled at once, or by a producer thread
 * under a shared ConditionLock while the reader parses, and end in the complete or the error
 * status.
 */
#include <vorn/JsonHttp.h>
#include <vorn/JsonStreams.h>
#include <vorn/JsonValue.h>
#include <vorn/detail/Lock.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

using vorn::HttpBody;
using vorn::JsonHttpContentReader;
using vorn::JsonMemoryReader;
using vorn::JsonMemoryWriter;
using vorn::JsonObject;
using vorn::JsonStreamReader;
using vorn::JsonStreamWriter;
using vorn::JsonValue;

namespace {

// Exposes the window the memory writer currently offers.
template <class Buffer>
class WindowProbe : public JsonMemoryWriter<Buffer> {
 public:
  using JsonMemoryWriter<Buffer>::JsonMemoryWriter;
  // The space between the start of the current window and its end, that is, the room the writer
  // was last given.
  size_t window() const { return static_cast<size_t>(this->m_dest_end - this->m_begin); }
};

// Repeats objects with growing numbers and an escaped quote until the text reaches min_size, then
// closes the array, so its size is at least min_size plus one.
std::string big_document(size_t min_size) {
  std::string s = "[";
  for (size_t i = 0; s.size() < min_size; ++i) {
    if (i) s += ',';
    s += "{\"symbol\":\"SYM" + std::to_string(i) + "\",\"price\":" + std::to_string(i) +
         ".25,\"text\":\"a\\\"b\"}";
  }
  return s + "]";
}

}  // namespace

TEST(JsonMemoryWriter, WindowsDoubleAndJsonGivesExactText) {
  WindowProbe<std::string> w;
  EXPECT_EQ(w.window(), 4u);
  w.value("12345678");  // 10 bytes with quotes: windows of 4 and 8
  EXPECT_EQ(w.window(), 8u);
  EXPECT_EQ(w.json(), "\"12345678\"");
  EXPECT_EQ(w.json().size(), 10u);
}

TEST(JsonMemoryWriter, WritingGoesOnAfterJson) {
  JsonMemoryWriter<std::string> w;
  w.array_begin().value(1);
  // json() returns the text written so far, and writing can go on after it.
  EXPECT_EQ(w.json(), "[1");
  w.value(2).array_end().close();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.json(), "[1,2]");
  // Built with 1, the writer still grows to hold all 5002 bytes of the quoted string.
  JsonMemoryWriter<std::string> large(1);
  const std::string s(5000, 'q');
  large.value(s);
  EXPECT_EQ(large.json(), "\"" + s + "\"");
}

TEST(JsonStreams, ToJsonStringOfMaps) {
  EXPECT_EQ(vorn::to_json_string(JsonObject()), "{}");
  JsonObject m;
  m["b"] = JsonValue("x");
  m["a"] = JsonValue(1);
  EXPECT_EQ(vorn::to_json_string(m), R"({"a":1,"b":"x"})");
}

TEST(JsonStreams, StreamReaderReadsAcrossBlockBoundaries) {
  // The document is larger than twice 262144 bytes, and padding by 0, 1, 7 or 13 blanks moves
  // every boundary inside it.
  const std::string doc = big_document(262144 * 2 + 1000);
  JsonMemoryReader whole(doc.data(), doc.size());
  JsonValue expected;
  whole >> expected;
  ASSERT_FALSE(whole.error());
  // Shift the text so block boundaries fall at different places in tokens.
  for (size_t pad : {0, 1, 7, 13}) {
    std::istringstream is(std::string(pad, ' ') + doc);
    JsonStreamReader r(is);
    JsonValue v;
    r >> v;
    EXPECT_FALSE(r.error()) << r.error_description();
    EXPECT_EQ(v, expected) << pad;
    // After the single document, the next read finds only EOF.
    EXPECT_FALSE(r.next_token());
    EXPECT_EQ(r.current_token()->type(), vorn::JsonToken::json_token_eof);
  }
}

TEST(JsonStreams, FailedStreamEndsTheInput) {
  std::istringstream is("[1,2]");
  // A stream already failed gives no bytes, so reading ends with the EOF error.
  is.setstate(std::ios::failbit);
  JsonStreamReader r(is);
  JsonValue v;
  r >> v;
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.error_description().rfind("unexpected EOF/EOS", 0), 0u);
}

TEST(JsonStreams, MemoryReaderOverEmptyRange) {
  const char* p = "x";
  // Begin and end are the same pointer, so the range is empty even though p points at a character.
  JsonMemoryReader r(p, p);
  EXPECT_FALSE(r.next_token());
  EXPECT_EQ(r.error_description(), "unexpected EOF/EOS - ...||... at line: 1");
}

TEST(JsonStreams, StreamWriterFlushesOnDestructionAndOnFlush) {
  std::ostringstream os;
  {
    JsonStreamWriter w(os);
    w.array_begin().value(1);
    // Output stays in the writer's buffer until flush(); the destructor writes out what is left.
    EXPECT_EQ(os.str(), "");
    w.flush();
    EXPECT_EQ(os.str(), "[1");
    w.value(2).array_end();
  }
  EXPECT_EQ(os.str(), "[1,2]");
  std::ostringstream big;
  const std::string doc = big_document(600000);
  JsonValue v;
  {
    JsonMemoryReader r(doc.data(), doc.size());
    r >> v;
    JsonStreamWriter w(big);
    w << v;
    w.close();
    EXPECT_FALSE(w.error());
  }
  const std::string out = big.str();
  EXPECT_GT(out.size(), 262144u * 2);
  JsonMemoryReader back(out.data(), out.size());
  JsonValue again;
  back >> again;
  EXPECT_FALSE(back.error()) << back.error_description();
  EXPECT_EQ(again, v);
}

TEST(JsonHttp, BodyEndedInErrorBeforeAnyByte) {
  HttpBody body;
  // The body fails before any data arrives, so the current token is still the default one shown in
  // the message.
  body.status(vorn::HTTPCONTENTSTATUS_ERROR);
  JsonHttpContentReader r(body);
  JsonValue v;
  r >> v;
  EXPECT_EQ(r.error_description(),
            "content stream closed prematurely got (CONTINUE ws[]) at line: 1");
}

TEST(JsonHttp, CompleteBodyIsRead) {
  HttpBody body;
  const std::string text = R"({"a":[1,2,{"b":"c"}]})";
  body.append(text.data(), text.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
  JsonHttpContentReader r(body);
  JsonValue v;
  r >> v;
  EXPECT_FALSE(r.error()) << r.error_description();
  EXPECT_EQ(vorn::to_json_string(v), text);
}

TEST(JsonHttp, BodyArrivingOnAnotherThreadIsParsedAsItArrives) {
  const std::string doc = big_document(300000);
  vorn::ConditionLock lock;
  HttpBody body;
  body.status(vorn::HTTPCONTENTSTATUS_CONTINUE);
  // The shared lock lets the reader wait for appends made on the producer thread.
  body.set_lock(&lock);
  std::thread producer([&] {
    // Small uneven pieces, the last one with the final status.
    size_t pos = 0;
    size_t piece = 1;
    while (pos < doc.size()) {
      const size_t n = std::min(piece, doc.size() - pos);
      const bool last = pos + n == doc.size();
      body.append(doc.data() + pos, n,
                  last ? vorn::HTTPCONTENTSTATUS_COMPLETE : vorn::HTTPCONTENTSTATUS_CONTINUE);
      pos += n;
      // Piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, 1644 and so on. The modulus keeps them
      // below 4100 bytes, so tokens split at many different places.
      piece = piece * 3 % 4099 + 1;
    }
  });
  JsonHttpContentReader r(body);
  JsonValue v;
  r >> v;
  // Parsing returns once the complete status arrives; join only waits for the producer to finish.
  producer.join();
  EXPECT_FALSE(r.error()) << r.error_description();
  JsonMemoryReader whole(doc.data(), doc.size());
  JsonValue expected;
  whole >> expected;
  EXPECT_EQ(v, expected);
}

TEST(JsonHttp, BodyFailingMidDocumentReportsPrematureClose) {
  vorn::ConditionLock lock;
  HttpBody body;
  body.status(vorn::HTTPCONTENTSTATUS_CONTINUE);
  body.set_lock(&lock);
  std::thread producer([&] {
    body.append("[1,2,", 5, vorn::HTTPCONTENTSTATUS_CONTINUE);
    // The error status arrives after a partial array, so parsing stops with the premature-close
    // error, not with a syntax error.
    body.append("", 0, vorn::HTTPCONTENTSTATUS_ERROR);
  });
  JsonHttpContentReader r(body);
  JsonValue v;
  r >> v;
  producer.join();
  EXPECT_EQ(r.error_description().rfind("content stream closed prematurely got (", 0), 0u)
      << r.error_description();
}

TEST(JsonHttp, MemoryWriterFillsAnHttpBody) {
  WindowProbe<HttpBody> w;
  JsonValue v;
  // Assigning at index 2 of a new array fills indexes 0 and 1 with null, as the expected text
  // shows.
  v["list"][2] = "x";
  v["n"] = 1.5;
  w << v;
  w.close();
  EXPECT_FALSE(w.error());
  // With an HttpBody as its buffer, json() gives the body itself, holding the written bytes.
  HttpBody& body = w.json();
  EXPECT_EQ(std::string(body.c_str(), body.size()), R"({"list":[null,null,"x"],"n":1.5})");
}
