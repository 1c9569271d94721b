/*
 * Tests of JsonWriter that build output through the fluent calls, the `<<` operator on JsonValue,
 * and token copying from a JsonMemoryReader, then compare the exact text and
 * `error_description()`. Most tests write into a JsonMemoryWriter and read `json()`.
 * SmallWindowWriter replaces the output window with a slice of a fixed array of at most 256 bytes
 * and appends each filled slice to a string. This makes long strings and escape sequences cross
 * window ends. The failure tests check two things: misplaced calls record the last error, and they
 * leave only the text written before the misplaced call.
 */
#include <vorn/JsonStreams.h>
#include <vorn/JsonValue.h>
#include <vorn/JsonWriter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

using vorn::JsonMemoryReader;
using vorn::JsonMemoryWriter;
using vorn::JsonString;
using vorn::JsonValue;
using vorn::JsonWriter;

namespace {

// A writer whose window is a fixed small array, counting overflows.
class SmallWindowWriter : public JsonWriter {
 public:
  // The window must not exceed the 256 bytes of m_buf, because hand_on sets the window end
  // m_window bytes past the array's start.
  explicit SmallWindowWriter(size_t window) : m_window(window) { reset(); }
  std::string text() {
    // Flushing first hands on bytes still sitting in the window, so m_out holds the whole text.
    flush();
    return m_out;
  }
  int overflows = 0;

 protected:
  // Counts each time the writer finds the window full, then appends what it holds and restarts the
  // window at the array's start.
  void overflow() override {
    ++overflows;
    hand_on();
  }
  void do_flush() override { hand_on(); }

 private:
  void hand_on() {
    // The null check skips appending when no window has been set yet. Otherwise the bytes from
    // m_begin up to the write position m_dest are the ones written since the last hand-on.
    if (m_begin) m_out.append(m_begin, static_cast<size_t>(m_dest - m_begin));
    m_begin = m_dest = m_buf;
    // With a window of 4, the writer can place four bytes before the next overflow.
    m_dest_end = m_buf + m_window;
  }
  char m_buf[256];
  size_t m_window;
  std::string m_out;
};

}  // namespace

TEST(JsonWriter, WritesCompactNestedDocument) {
  JsonMemoryWriter<std::string> w;
  w.object_begin()
      .key("a")
      .value(1)
      .key("b")
      .array_begin()
      .value(true)
      .null()
      .array_end()
      .object_end()
      .close();
  EXPECT_FALSE(w.error()) << w.error_description();
  EXPECT_EQ(w.json(), R"({"a":1,"b":[true,null]})");
}

// Each case makes one call and expects the exact text. Whole doubles keep ".0", NaN and infinities
// become null, and a null `const char*` writes null.
TEST(JsonWriter, ValueTexts) {
  struct Case {
    void (*write)(JsonWriter&);
    const char* text;
  } cases[] = {
      {[](JsonWriter& w) { w.value(static_cast<int>(-2147483647 - 1)); }, "-2147483648"},
      {[](JsonWriter& w) { w.value(std::numeric_limits<int64_t>::min()); }, "-9223372036854775808"},
      {[](JsonWriter& w) { w.value(std::numeric_limits<uint64_t>::max()); },
       "18446744073709551615"},
      {[](JsonWriter& w) { w.value(4000000000u); }, "4000000000"},
      {[](JsonWriter& w) { w.value(2.5); }, "2.5"},
      {[](JsonWriter& w) { w.value(3.0); }, "3.0"},
      {[](JsonWriter& w) { w.value(-0.0); }, "-0.0"},
      {[](JsonWriter& w) { w.value(0.1); }, "0.1"},
      {[](JsonWriter& w) { w.value(100.0); }, "100.0"},
      {[](JsonWriter& w) { w.value(1e21); }, "1e+21"},
      {[](JsonWriter& w) { w.value(1.0 / 3); }, "0.3333333333333333"},
      {[](JsonWriter& w) { w.value(1e-7); }, "1e-07"},
      // 16 digits would read back as 0.3: the writer keeps the value.
      {[](JsonWriter& w) { w.value(0.1 + 0.2); }, "0.30000000000000004"},
      {[](JsonWriter& w) { w.value(std::nan("")); }, "null"},
      {[](JsonWriter& w) { w.value(-std::numeric_limits<double>::infinity()); }, "null"},
      {[](JsonWriter& w) { w.value(false); }, "false"},
      {[](JsonWriter& w) { w.value(); }, "null"},
      {[](JsonWriter& w) { w.value("a/\xC3\xA9"); }, "\"a/\xC3\xA9\""},
      {[](JsonWriter& w) { w.value(static_cast<const char*>(nullptr)); }, "null"},
  };
  for (const Case& c : cases) {
    JsonMemoryWriter<std::string> w;
    c.write(w);
    w.close();
    EXPECT_FALSE(w.error()) << c.text;
    EXPECT_EQ(w.json(), c.text);
  }
}

// The text is read back as a decimal token and must equal the original double. The samples include
// the smallest subnormal and the largest finite double. The literal 9007199254740993.0 is already
// rounded to 2^53 when the double is made.
TEST(JsonWriter, DoublesReadBackAsTheSameValue) {
  const double samples[] = {0.1 + 0.2,
                            1.0 / 3,
                            2.0 / 3,
                            123456.789012345678,
                            5e-324,
                            1.7976931348623157e308,
                            9007199254740993.0,
                            0.000123456789012345678};
  for (double d : samples) {
    JsonMemoryWriter<std::string> w;
    w.value(d);
    const std::string text = w.json();
    JsonMemoryReader r(text.data(), text.size());
    ASSERT_TRUE(r.next_token());
    EXPECT_EQ(r.current_token()->decimal(), d) << text;
  }
}

TEST(JsonWriter, EncodesKeysAndStrings) {
  JsonMemoryWriter<std::string> w;
  w.object_begin()
      .key(std::string("q\"b\\t\t\x01", 7))
      .value(std::string("\b\f\n\r\0", 5))
      .object_end();
  EXPECT_EQ(w.json(), "{\"q\\\"b\\\\t\\t\\u0001\":\"\\b\\f\\n\\r\\u0000\"}");
}

TEST(JsonWriter, MisplacedCallsRecordErrorsAndWriteOnlySeparators) {
  struct Case {
    void (*write)(JsonWriter&);
    const char* text;
    const char* error;
  } cases[] = {
      {[](JsonWriter& w) { w.object_begin().value(1); }, "{", "unexpected value token"},
      {[](JsonWriter& w) { w.object_begin().key("a").value(1).value(2); }, "{\"a\":1,",
       "unexpected value token"},
      {[](JsonWriter& w) { w.array_begin().key("a"); }, "[", "unexpected object key"},
      {[](JsonWriter& w) { w.array_begin().value(1).key("a"); }, "[1,", "unexpected object key"},
      {[](JsonWriter& w) { w.close(); }, "", "unexpected eof/eos"},
      {[](JsonWriter& w) { w.array_begin().value(1).close(); }, "[1", "unexpected eof/eos"},
      {[](JsonWriter& w) { w.value(1).value(2); }, "1", "unexpected value token"},
      {[](JsonWriter& w) { w.value(1).object_begin(); }, "1", "unexpected object begin"},
      {[](JsonWriter& w) { w.value(1).array_begin(); }, "1", "unexpected array begin"},
      {[](JsonWriter& w) { w.value("a").value("b"); }, "\"a\"", "unexpected string"},
      {[](JsonWriter& w) { w.array_begin().object_end(); }, "[", "unexpected object end"},
      {[](JsonWriter& w) { w.object_begin().array_end(); }, "{", "unexpected array end"},
      {[](JsonWriter& w) { w.object_array_end(); }, "", "unexpected array/object not allowed"},
      {[](JsonWriter& w) { w.object_begin().key("k").object_array_end(); },
       "{\"k\":", "unexpected array/object not allowed"},
  };
  // `close()` is not called, so `json()` shows only what was written before the misplaced call.
  // For example, `value(1).value(2)` leaves "1".
  for (const Case& c : cases) {
    JsonMemoryWriter<std::string> w;
    c.write(w);
    EXPECT_EQ(w.json(), c.text) << c.error;
    EXPECT_EQ(w.error_description(), c.error) << c.text;
  }
}

TEST(JsonWriter, ObjectArrayEndClosesWhicheverIsOpen) {
  JsonMemoryWriter<std::string> w;
  w.array_begin().object_begin().key("a").value(1).object_array_end().object_array_end().close();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.json(), "[{\"a\":1}]");
}

TEST(JsonWriter, KeepsTheLastError) {
  JsonMemoryWriter<std::string> w;
  // Two errors in a row: the description afterwards is the second one, so a later error replaces
  // an earlier one.
  w.object_end();
  w.array_end();
  EXPECT_EQ(w.error_description(), "unexpected array end");
}

TEST(JsonWriter, CopiesReaderTokens) {
  const std::string text =
      "/*c*/ { \"a\" : [1, -2, 2.5, \"s\\n\", null, true, 18446744073709551615], \"b\":{}} ";
  JsonMemoryReader r(text.data(), text.size());
  r.comment_tokens(true);
  JsonMemoryWriter<std::string> w;
  while (r.next_token()) w.token(*r.current_token());
  w.token(*r.current_token());  // EOF closes
  EXPECT_FALSE(w.error()) << w.error_description();
  EXPECT_EQ(w.json(), R"({"a":[1,-2,2.5,"s\n",null,true,18446744073709551615],"b":{}})");

  JsonMemoryReader bad("[1,,", 4);
  JsonMemoryWriter<std::string> w2;
  while (bad.next_token()) w2.token(*bad.current_token());
  w2.token(*bad.current_token());
  // `rfind` at position 0 tests that the description starts with the prefix. The writer rejects
  // the second comma it is handed from "[1,,".
  EXPECT_EQ(w2.error_description().rfind("unexpected comma", 0), 0u);
}

TEST(JsonWriter, SmallWindowTakesLongStrings) {
  SmallWindowWriter w(4);
  const std::string s(100, 'x');
  w.value(s);
  EXPECT_EQ(w.text(), "\"" + s + "\"");
  // 100 characters written through a 4-byte window need at least 100 / 4 = 25 overflows.
  EXPECT_GE(w.overflows, 25);
}

TEST(JsonWriter, ResetStartsNewDocumentWithoutLosingPendingText) {
  JsonMemoryWriter<std::string> w;
  w.value(12345);
  // The number already written stays in the output. The next document follows it with no
  // separator, giving `12345"x"`.
  w.reset();
  w.value("x");
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.json(), "12345\"x\"");
}

TEST(JsonWriter, EndlWritesLineFeed) {
  JsonMemoryWriter<std::string> w;
  w.value(1).endl();
  EXPECT_EQ(w.json(), "1\n");
}

// Sound form: a value tree deeper than the nesting limit is refused with an
// error instead of recursing without bound.
TEST(JsonWriter, DeepValueTreeIsRefusedWithAnError) {
  JsonValue deep;
  JsonValue* cur = &deep;
  // Each step turns the current value into an array and descends into its element 0, giving 3000
  // nested single-element arrays.
  for (int i = 0; i < 3000; ++i) cur = &(*cur)[0];
  JsonMemoryWriter<std::string> w;
  w << deep;
  EXPECT_EQ(w.error_description(), "nesting too deep");
  // Unwind iteratively so the test itself does not recurse 3000 levels.
  while (deep.type() == JsonValue::type_array && deep.size() == 1) {
    JsonValue inner;
    // The lone element is swapped out before the outer value is replaced, so each assignment frees
    // only an empty shell.
    inner.swap(deep[0]);
    deep.swap(inner);
  }
}

TEST(JsonWriter, EncodingIsTheSameWhateverTheWindowSize) {
  const std::string s = std::string("a\"b\\c\x01\x1f\t\n/\xC3\xA9", 12) + '\0' + "z";
  std::string expected;
  for (size_t window : {1, 2, 4, 7, 256}) {
    SmallWindowWriter w(window);
    w.array_begin().value(s).array_end().close();
    EXPECT_FALSE(w.error());
    const std::string text = w.text();
    if (expected.empty()) expected = text;
    EXPECT_EQ(text, expected) << window;
  }
  EXPECT_EQ(expected, "[\"a\\\"b\\\\c\\u0001\\u001F\\t\\n/\xC3\xA9\\u0000z\"]");
}
