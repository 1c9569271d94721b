/*
 * Tests for the JSON tokenizer. Each case is checked as a whole in-memory document, as split
 * chunks fed through ChunkReader, or as a document placed at the end of readable memory, and
 * token_trace output is compared. The cases cover how tokens and numbers are read, error messages
 * and their line numbers, how errors stay set, reset2 for documents that follow one another,
 * peeking, array walking, scalar extraction, escaping, and subclasses that feed their own buffers.
 * Number values are checked against strtod and strtoll, and the split tests require that every
 * chunking gives the trace of the whole text.
 */
#include <vorn/JsonReader.h>
#include <vorn/JsonStreams.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chunk_reader.h"
#include "page_end.h"

using vorn::JsonMemoryReader;
using vorn::JsonReader;
using vorn::JsonString;
using vorn::JsonToken;
using vorn_test::ChunkReader;
using vorn_test::token_trace;

namespace {

// Reads the whole text from one contiguous buffer. Chunked runs are compared against this
// reference trace.
std::string trace_whole(const std::string& text) {
  JsonMemoryReader r(text.data(), text.size());
  return token_trace(r);
}

// The excerpt of an error shows the bytes of the chunk at hand, which differ
// when the text is split; everything else must not.
std::string without_excerpt(std::string trace) {
  const size_t from = trace.find(" - ...|");
  if (from == std::string::npos) return trace;
  const size_t to = trace.find("|... at line: ", from);
  if (to == std::string::npos) return trace;
  // 14 is the length of "|... at line: ", so the replaced span ends just before the line number.
  return trace.replace(from, to + 14 - from, " @line ");
}

// Drains tokens until next_token fails, then reports the error text. A document that reaches EOF
// cleanly yields "no error".
std::string error_of(const std::string& text) {
  JsonMemoryReader r(text.data(), text.size());
  while (r.next_token()) {
  }
  return r.error() ? r.error_description() : std::string("no error");
}

}  // namespace

TEST(JsonReader, TokenizesNestedDocumentWithEscapesAndLiterals) {
  EXPECT_EQ(
      trace_whole(R"({"a":[1,2.5,"x\u00e9"],"b":null})"),
      "OBJ_BEGIN[{] OBJ_KEY[a] ARRAY_BEGIN int[1] = 1 dec[2.5] = 2.5 str[x\xC3\xA9] ARRAY_END "
      "OBJ_KEY[b] null[null] OBJ_END EOF");
}

// Signs, leading zeros and odd runs of number bytes are kept as token text. The value comes from
// the readable prefix: "1.5.5" is 1.5. Values past the int64 range become uint tokens, and values
// below it clamp to the int64 minimum. Literals match case-insensitively, and unpaired or
// mispaired surrogates become U+FFFD.
TEST(JsonReader, TokenTable) {
  struct Case {
    const char* text;
    const char* trace;
  } cases[] = {
      {"+5", "int[+5] = 5 EOF"},
      {"007", "int[007] = 7 EOF"},
      {"1.5.5", "dec[1.5.5] = 1.5 EOF"},
      {"-0.25e1", "dec[-0.25e1] = -2.5 EOF"},
      {"9223372036854775807", "int[9223372036854775807] = 9223372036854775807 EOF"},
      {"9223372036854775808", "uint[9223372036854775808] = 9223372036854775808 EOF"},
      {"18446744073709551615", "uint[18446744073709551615] = 18446744073709551615 EOF"},
      {"-9223372036854775809", "int[-9223372036854775809] = -9223372036854775808 EOF"},
      {"-42", "int[-42] = -42 EOF"},
      {"[TRUE,False,nULL]",
       "ARRAY_BEGIN bool[TRUE] = true bool[False] = false null[nULL] ARRAY_END EOF"},
      {"\"a\\\"b\\\\\"", "str[a\"b\\] EOF"},
      {"\"\\/\\b\\f\\n\\r\\t\"", "str[/\b\f\n\r\t] EOF"},
      {"\"\\ud83d\\ude00\"", "str[\xF0\x9F\x98\x80] EOF"},
      {"\"\\u20AC\"", "str[\xE2\x82\xAC] EOF"},
      {"\"\\ud83d\"", "str[\xEF\xBF\xBD] EOF"},
      {"\"\\ude00\"", "str[\xEF\xBF\xBD] EOF"},
      {"\"\\ud83d\\u0041\"", "str[\xEF\xBF\xBD] EOF"},
      {"\"\\u12\"", "str[\\u12] EOF"},
      {"\"raw\ttab\"", "str[raw\ttab] EOF"},
      {"/*c*/[//x\n]", "ARRAY_BEGIN ARRAY_END EOF"},
      {"  {}  // trailing\n", "OBJ_BEGIN[{] OBJ_END EOF"},
      {"{\"k\":{}}", "OBJ_BEGIN[{] OBJ_KEY[k] OBJ_BEGIN[{] OBJ_END OBJ_END EOF"},
      // Runs of number bytes that are no plain numbers keep their whole text.
      {"[1.]", "ARRAY_BEGIN dec[1.] = 1 ARRAY_END EOF"},
      {"[1e]", "ARRAY_BEGIN dec[1e] = 1 ARRAY_END EOF"},
      {"[1e5e5]", "ARRAY_BEGIN dec[1e5e5] = 100000 ARRAY_END EOF"},
      {"[-]", "ARRAY_BEGIN int[-] = 0 ARRAY_END EOF"},
      {"[0.5,-0.5]", "ARRAY_BEGIN dec[0.5] = 0.5 dec[-0.5] = -0.5 ARRAY_END EOF"},
      {"{\"a\":1.25}", "OBJ_BEGIN[{] OBJ_KEY[a] dec[1.25] = 1.25 OBJ_END EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace_whole(c.text), c.trace) << c.text;
}

TEST(JsonReader, ErrorsCarryMessageExcerptAndLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1,,2]", "unexpected comma - ...|,2]|... at line: 1"},
      {"[1,]", "unexpected array end - ...|]|... at line: 1"},
      {"{\"a\":1,}", "unexpected obj end - ...|}|... at line: 1"},
      {"{\"a\" 1}", "unexpected digits - ...|1}|... at line: 1"},
      {"1 2", "unexpected digits - ...|2|... at line: 1"},
      {"nul", "unexpected EOF/EOS partial token[nul] - ...|nul|... at line: 1"},
      {"", "unexpected EOF/EOS - ...||... at line: 1"},
      {"[1,\n2\n", "unexpected EOF/EOS - ...||... at line: 3"},
      {"\"a\\x\"", "unexpected backslash - ...|\"a\\x\"|... at line: 1"},
      {"nullx", "unexpected character - ...|x|... at line: 1"},
      {"nulL]", "unexpected array end - ...|]|... at line: 1"},
      {"nuxl", "parse error null|true|false - ...|nuxl|... at line: 1"},
      {"{\"a\":1 \"b\":2}", "unexpected quote - ...|\"b\":2}|... at line: 1"},
      {"[+]", "int[+] = 0"},  // not an error: form of numbers is not checked
      {"{-1:2}", "unexpected plus/minus - ...|-1:2}|... at line: 1"},
      {"{\"a\"::1}", "unexpected colon - ...|:1}|... at line: 1"},
      {"[1]]", "unexpected array end - ...|]|... at line: 1"},
      {"{\"a\":}", "unexpected obj end - ...|}|... at line: 1"},
      {"[{]", "unexpected array end - ...|]|... at line: 1"},
      {"{[", "unexpected array start - ...|[|... at line: 1"},
      {"[1]{", "unexpected obj start - ...|{|... at line: 1"},
      {"{true", "unexpected token - ...|true|... at line: 1"},
      {"[/x]", "parsing comment - ...|/x]|... at line: 1"},
      {"[1 /* open", "unexpected EOF/EOS partial token[/* open] - ...|/* open|... at line: 1"},
      {"[\"abc", "unexpected EOF/EOS partial token[abc] - ...|abc|... at line: 1"},
      {"[#]", "unexpected character - ...|#]|... at line: 1"},
      {"0123456789abcdefghij", "unexpected character - ...|abcdefghij|... at line: 1"},
      {"[\"0123456789abcdefghij\" x", "unexpected character - ...|x|... at line: 1"},
  };
  for (const Case& c : cases) {
    // A case whose text starts with "int[" is not an error. It only asks that reading gives no
    // error, since the error_of output would be "no error".
    if (std::string(c.error).rfind("int[", 0) == 0) {
      EXPECT_EQ(error_of(c.text), "no error") << c.text;
      continue;
    }
    EXPECT_EQ(error_of(c.text), c.error) << c.text;
  }
  // The excerpt holds at most 16 bytes.
  EXPECT_EQ(error_of("[1,,aaaaaaaaaaaaaaaaaaaaaaaaaaaa]"),
            "unexpected comma - ...|,aaaaaaaaaaaaaaa|... at line: 1");
}

// The first error is kept: further next_token calls fail, and a later set_error does not overwrite
// the description.
TEST(JsonReader, ErrorIsStickyUntilReset) {
  JsonMemoryReader r("[1,,2]", 6);
  EXPECT_TRUE(r.next_token());
  EXPECT_TRUE(r.next_token());
  EXPECT_FALSE(r.next_token());
  const std::string first = r.error_description();
  EXPECT_FALSE(r.next_token());
  r.set_error("later");
  EXPECT_EQ(r.error_description(), first);
  EXPECT_TRUE(r.error());
}

// set_error adds the current token's printed form and the line to the message, and after that
// next_token fails.
TEST(JsonReader, SetErrorDescribesCurrentToken) {
  JsonMemoryReader r("[7]", 3);
  r.next_token();
  r.next_token();
  r.set_error("Expected something");
  EXPECT_EQ(r.error_description(), "Expected something got (int[7] = 7) at line: 1");
  EXPECT_FALSE(r.next_token());
}

// After reset2 the reader expects a whole document, so an empty input is an error, not a clean
// EOF.
TEST(JsonReader, EmptyInputAfterResetTwoIsAnError) {
  JsonMemoryReader r("", size_t{0});
  r.reset2();
  EXPECT_FALSE(r.next_token());
  EXPECT_EQ(r.error_description(), "unexpected EOF/EOS - ...||... at line: 1");
}

TEST(JsonReader, ResetTwoReadsConsecutiveDocuments) {
  const std::string text = "{\"a\":1} [2] 3";
  JsonMemoryReader r(text.data(), text.size());
  std::ostringstream os;
  // The counts are the tokens of each document in turn: 4 for the object, 3 for the array and 1
  // for the bare number. reset2 after each one lets the next document be read. The final call
  // finds no further document and fails with the EOF error as its current token.
  for (int tokens : {4, 3, 1}) {
    for (int i = 0; i < tokens; ++i) {
      ASSERT_TRUE(r.next_token()) << r.error_description();
      os << *r.current_token() << " ";
    }
    os << "| ";
    r.reset2();
  }
  EXPECT_FALSE(r.next_token());
  os << *r.current_token();
  EXPECT_EQ(os.str(),
            "OBJ_BEGIN[{] OBJ_KEY[a] int[1] = 1 OBJ_END | ARRAY_BEGIN int[2] = 2 ARRAY_END | "
            "int[3] = 3 | "
            "ERROR[unexpected EOF/EOS - ...||... at line: 1]");
}

TEST(JsonReader, CommentsAsTokensKeepTheirDelimiters) {
  const std::string text = "/*a*/[//b\n]";
  JsonMemoryReader r(text.data(), text.size());
  // With comment tokens turned on, comments come out as tokens with their delimiters, and the line
  // comment keeps its newline.
  r.comment_tokens(true);
  EXPECT_EQ(token_trace(r), "comment[/*a*/] ARRAY_BEGIN comment[//b\n] ARRAY_END EOF");
}

TEST(JsonReader, BlockCommentNeedsItsOwnClosingStar) {
  EXPECT_EQ(error_of("/*/ 1"),
            "unexpected EOF/EOS partial token[/*/ 1] - ...|/*/ 1|... at line: 1");
  EXPECT_EQ(trace_whole("/**/1"), "int[1] = 1 EOF");
}

TEST(JsonReader, LineNumbersCountBreaksBetweenTokensOnly) {
  const std::string text = "[\n\"a\nb\",/*\n*/\n\n x]";
  JsonMemoryReader r(text.data(), text.size());
  while (r.next_token()) {
  }
  EXPECT_EQ(r.line_number(), 4u);
  EXPECT_NE(r.error_description().find("at line: 4"), std::string::npos);
}

// The sound form the chunked reader must keep: any split gives the same
// tokens as the whole text, errors included.
TEST(JsonReader, DocumentSplitAtEveryByteReadsTheSame) {
  const std::vector<std::string> docs = {
      R"({"a":[1,2.5,"x\u00e9"],"b":null,"c":true,"d":false})",
      "/* lead */ {\"key\\\"q\" : [ -12 , +3.25e-2 , 18446744073709551615 , \"\\ud83d\\ude00\\\\\" "
      "] // tail\n}",
      "[\"ends with backslashes \\\\\\\\\", \"\\\\\\\"\", nUlL, TrUe]",
      "  42  ",
      "[1,,2]",
      "[\"abc",
      "{\"a\":tru}",
      "[1 /* open",
      "\"\\u12\"",
  };
  for (const std::string& doc : docs) {
    const std::string whole = trace_whole(doc);
    {
      // Feeds the document one byte per chunk, the most splits possible.
      ChunkReader r(ChunkReader::bytes(doc));
      EXPECT_EQ(without_excerpt(token_trace(r)), without_excerpt(whole)) << "byte by byte: " << doc;
    }
    // k runs up to doc.size() inclusive, so an empty first chunk and an empty last chunk are both
    // tried.
    for (size_t k = 0; k <= doc.size(); ++k) {
      ChunkReader r({doc.substr(0, k), doc.substr(k)});
      EXPECT_EQ(without_excerpt(token_trace(r)), without_excerpt(whole))
          << "split at " << k << ": " << doc;
    }
  }
}

// A string split across chunks is put together in the token's own buffer, so data() points at
// string() storage and not into either chunk.
TEST(JsonReader, SplitStringTextComesFromTheTokenBuffer) {
  ChunkReader r({"[\"hel", "lo\"]"});
  ASSERT_TRUE(r.next_token());
  ASSERT_TRUE(r.next_token());
  const JsonToken* t = r.current_token();
  EXPECT_EQ(t->type(), JsonToken::json_token_string);
  EXPECT_EQ(std::string(t->data(), t->size()), "hello");
  EXPECT_EQ(t->data(), t->string().data());
}

// Sound form: nesting is bounded, so hostile input gets an error instead of
// exhausting the stack of the recursive readers.
TEST(JsonReader, DeepNestingIsRefusedWithAnError) {
  // Exactly max_depth levels must still pass. The 200000-deep array and the 100000 nested objects
  // must each fail with the depth error before the input runs out.
  const std::string ok =
      std::string(JsonReader::max_depth, '[') + std::string(JsonReader::max_depth, ']');
  EXPECT_EQ(error_of(ok), "no error");
  const std::string deep(200000, '[');
  const std::string err = error_of(deep);
  EXPECT_EQ(err.rfind("nesting too deep - ...|[", 0), 0u) << err;
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s;
  }();
  EXPECT_EQ(error_of(objects).rfind("nesting too deep", 0), 0u);
}

// peek_token reports the kind of the next token without consuming it. It skips the colon and comma
// separators, as the inline notes show, and at the end of input it reports EOF and also sets the
// error.
TEST(JsonReader, PeekTokenReportsWithoutConsuming) {
  const std::string text = "{\"a\" : [ null , {} ], \"b\":5}";
  JsonMemoryReader r(text.data(), text.size());
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_object_begin);
  r.next_token();
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_any_value);  // the key's quote
  r.next_token();
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_array_begin);  // colon consumed
  r.next_token();
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_null);
  r.next_token();
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_object_begin);  // comma consumed
  EXPECT_TRUE(r.next_token());
  EXPECT_EQ(r.current_token()->type(), JsonToken::json_token_object_begin);
  r.next_token();
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_array_end);
  r.next_token();
  r.next_token();
  r.next_token();
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_object_end);
  r.next_token();
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_eof);
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.error_description().rfind("unexpected EOF in peek token got (OBJ_END) at line: 1", 0),
            0u);
}

// A comma straight after '[' has nothing before it to separate, so peek returns the error kind and
// describes the current token.
TEST(JsonReader, PeekRefusesMisplacedComma) {
  JsonMemoryReader r("[,1]", 4);
  r.next_token();
  EXPECT_EQ(r.peek_token(), JsonToken::json_token_error);
  EXPECT_EQ(r.error_description().rfind("unexpected comma got (", 0), 0u);
}

// The walk starts after '[' is read. Each call moves to the next element over commas and comments,
// and returns false at ']' with that token left current.
TEST(JsonReader, SeekToNextArrayElementWalksAnArray) {
  const std::string text = "[1, /*c*/ 2 ,3 ]";
  JsonMemoryReader r(text.data(), text.size());
  r.next_token();
  std::vector<int> seen;
  while (r.seek_to_next_array_element()) {
    int v = 0;
    r >> v;
    seen.push_back(v);
  }
  EXPECT_FALSE(r.error());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.current_token()->type(), JsonToken::json_token_array_end);

  // An array cut off after its last element makes the next seek fail with an EOF error, not return
  // false quietly.
  JsonMemoryReader open("[1", 2);
  open.next_token();
  ASSERT_TRUE(open.seek_to_next_array_element());
  int v = 0;
  open >> v;
  EXPECT_FALSE(open.seek_to_next_array_element());
  EXPECT_EQ(open.error_description().rfind("unexpected EOF when parsing array", 0), 0u);
}

TEST(JsonReader, ScalarExtractionFollowsTheValueRule) {
  const std::string text =
      "[\"8080\", 70000, true, null, 2.9, \"yes\", \"-3\", 12, 18446744073709551615]";
  JsonMemoryReader r(text.data(), text.size());
  r.next_token();
  unsigned short port = 0;
  unsigned short wrapped = 0;
  int t = 0;
  JsonString n;
  int64_t truncated = 0;
  bool yes = false;
  double d = 0;
  JsonString digits;
  r >> port >> wrapped >> t >> n >> truncated >> yes >> d >> digits;
  EXPECT_FALSE(r.error()) << r.error_description();
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(wrapped, 4464);
  EXPECT_EQ(t, 1);
  EXPECT_EQ(n, "null");
  EXPECT_EQ(truncated, 2);
  EXPECT_TRUE(yes);
  EXPECT_EQ(d, -3.0);
  EXPECT_EQ(digits, "12");
  uint64_t big = 0;
  // A uint token is outside the accepted kinds named in the message, so this read fails even
  // though the target is unsigned.
  r >> big;
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.error_description(),
            "Expected value[int,string,bool,decimal,null] got (uint[18446744073709551615] = "
            "18446744073709551615) "
            "at line: 1");
}

// An array where a scalar is expected gives an error and leaves the target untouched.
TEST(JsonReader, ScalarExtractionRefusesStructure) {
  JsonMemoryReader r("[[1]]", 5);
  r.next_token();
  int v = 5;
  r >> v;
  EXPECT_EQ(v, 5);
  EXPECT_EQ(r.error_description(),
            "Expected value[int,string,bool,decimal,null] got (ARRAY_BEGIN) at line: 1");
}

// Conversions of string tokens as the table records them. Integer and decimal readings stop at the
// first byte that is not part of a number, so "12x" gives 12 and "2.5" gives the integer 2.
TEST(JsonReader, StringTokenConversions) {
  struct Case {
    const char* text;
    bool boolean;
    int64_t integer;
    double decimal;
  } cases[] = {
      {"\"No\"", false, 0, 0},   {"\"TRUE\"", true, 0, 0},
      {"\"0\"", false, 0, 0},    {"\"12x\"", true, 12, 12},
      {"\"2.5\"", true, 2, 2.5}, {"\"4294967296\"", false, 4294967296, 4294967296.0},
  };
  for (const Case& c : cases) {
    JsonMemoryReader r(c.text, std::strlen(c.text));
    ASSERT_TRUE(r.next_token());
    EXPECT_EQ(r.current_token()->boolean(), c.boolean) << c.text;
    EXPECT_EQ(r.current_token()->integer(), c.integer) << c.text;
    EXPECT_EQ(r.current_token()->decimal(), c.decimal) << c.text;
  }
}

TEST(JsonEscaping, UnescapeTable) {
  struct Case {
    std::string in;
    int rc;
    std::string out;
  } cases[] = {
      {"plain", 0, "plain"},
      {"a\\nb\\tc", 0, "a\nb\tc"},
      {"\\u0041\\u00E9\\u20ac", 0, "A\xC3\xA9\xE2\x82\xAC"},
      {"\\uD83D\\uDE00", 0, "\xF0\x9F\x98\x80"},
      {"\\uD83D", 0, "\xEF\xBF\xBD"},
      {"\\uD83Dxxxxxx", 0, "\xEF\xBF\xBDxxxxxx"},
      {"\\uD83D\\u0041", 0, "\xEF\xBF\xBD"},
      {"\\uDE00z", 0, "\xEF\xBF\xBDz"},
      {"\\u00", 0, "\\u00"},
      {"ok\\x", -1, "ok\\x"},
      {"end\\", -1, "end\\"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(vorn::json_unescape_string(s), c.rc) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(JsonEscaping, EscapeTable) {
  std::string s = std::string("q\"b\\t\tn\nx\x01/\xC3\xA9") + '\0';
  vorn::json_escape_string(s);
  EXPECT_EQ(s, "q\\\"b\\\\t\\tn\\nx\\u0001/\xC3\xA9\\u0000");
  std::string back = s;
  EXPECT_EQ(vorn::json_unescape_string(back), 0);
  EXPECT_EQ(back, std::string("q\"b\\t\tn\nx\x01/\xC3\xA9") + '\0');
}

TEST(JsonToken, PrinterCoversEveryKind) {
  std::ostringstream os;
  os << JsonToken(JsonToken::json_token_eof, "", 0) << "|"
     << JsonToken(JsonToken::json_token_comma, ",", 1) << "|"
     << JsonToken(JsonToken::json_token_colon, ":", 1) << "|"
     << JsonToken(JsonToken::json_token_whitespace, " ", 1) << "|"
     << JsonToken(static_cast<JsonToken::Type>(0x40000), "", 0) << "|" << JsonToken();
  EXPECT_EQ(os.str(), "EOF|comma[,]|colon[:]|ws[ ]|???[262144]|CONTINUE ws[]");
}

TEST(JsonReader, TokenTextSurvivesTheNextChunkForErrorMessages) {
  // The string ends the first chunk and the second holds only blanks, so the seek reaches EOF
  // after the first chunk is gone. The error still quotes "ab" from the token's own copy.
  ChunkReader r({"[\"ab\"", "        "});
  ASSERT_TRUE(r.next_token());
  ASSERT_TRUE(r.next_token());
  EXPECT_FALSE(r.seek_to_next_array_element());
  EXPECT_EQ(r.error_description(), "unexpected EOF when parsing array got (str[ab]) at line: 1");
}

namespace {
// A reader whose subclass never calls reset().
class BareReader : public JsonReader {
 public:
  explicit BareReader(const std::string& text) : m_text(text) {}

 protected:
  // The first call hands over the whole text. Later calls go to the base class, whose handling of
  // an input with nothing more to give ends the document.
  void underflow() override {
    if (m_done) return JsonReader::underflow();
    m_done = true;
    set_buffer(m_text.data(), m_text.data() + m_text.size(), true);
  }

 private:
  std::string m_text;
  bool m_done = false;
};
}  // namespace

TEST(JsonReader, SubclassWithoutResetStillReads) {
  BareReader r("[true]");
  EXPECT_EQ(token_trace(r), "ARRAY_BEGIN bool[true] = true ARRAY_END EOF");
}

namespace {
// A subclass driving the number step itself, as the protected interface
// allows: the mode it asks for decides the kind of a text without '.' or 'e'.
class NumberStep : public JsonReader {
 public:
  std::string read(const std::string& text, bool decimal) {
    // reset() clears the state left by the case before, so each case is read on its own.
    reset();
    // The returned count is the number of bytes taken as the number, shown in front of the token
    // in the result.
    const size_t n = parse_number(text.data(), text.size(), decimal, false, true);
    std::ostringstream os;
    os << n << " " << *current_token();
    return os.str();
  }
};
}  // namespace

// Asking for decimal mode turns even "5" into a dec token. In integer mode, a '.' or an exponent
// still gives a dec.
TEST(JsonReader, NumberStepKeepsTheModeItIsGiven) {
  const struct {
    const char* text;
    bool decimal;
    const char* expected;
  } cases[] = {
      {"5", true, "1 dec[5] = 5"},        {"-12", true, "3 dec[-12] = -12"},
      {"+7", true, "2 dec[+7] = 7"},      {"5", false, "1 int[5] = 5"},
      {"7.5", false, "3 dec[7.5] = 7.5"}, {"1e3", false, "3 dec[1e3] = 1000"},
  };
  NumberStep r;
  for (const auto& c : cases) EXPECT_EQ(r.read(c.text, c.decimal), c.expected) << c.text;
}

namespace {

// The single number token of a text read as a whole document.
const JsonToken* number_token(JsonMemoryReader& r) {
  // Returns null when the first token already fails.
  if (!r.next_token()) return nullptr;
  return r.current_token();
}

uint64_t bits_of(double d) {
  uint64_t b;
  // Copies the bytes so results are compared bit for bit. This tells -0.0 from 0.0 and compares
  // NaN or infinity exactly.
  std::memcpy(&b, &d, sizeof b);
  return b;
}

}  // namespace

// Plain numbers are converted while their end is found; whatever the form,
// the value must be the correctly rounded one strtod gives, and a decimal's
// integer its truncation.
TEST(JsonReader, DecimalsReadAsStrtodReadsThem) {
  std::mt19937_64 rng(20261213);
  auto digits = [&rng](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  // The fixed list covers rounding edge cases, subnormals, values that overflow to infinity or
  // underflow to zero, and long mantissas past double precision.
  std::vector<std::string> texts = {"0.1",
                                    "0.0",
                                    "-0.0",
                                    "1e22",
                                    "1e23",
                                    "1e-22",
                                    "1e-23",
                                    "4.35",
                                    "1.5",
                                    "2.5e0",
                                    "1E+2",
                                    "9007199254740993.0",
                                    "9007199254740992.5",
                                    "123456789.987654321",
                                    "0.30000000000000004",
                                    "5e-324",
                                    "1.7976931348623157e308",
                                    "1e400",
                                    "-1e400",
                                    "1e-400",
                                    "100.01",
                                    "-12.5e-3",
                                    "1e0005",
                                    "12345678901234567890.5"};
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    if (rng() % 3 == 0) t += '-';
    t += digits(1 + rng() % 12);
    if (rng() % 4 != 0) t += "." + digits(1 + rng() % 12);
    if (rng() % 3 == 0) {
      t += rng() % 2 ? 'e' : 'E';
      const int which = static_cast<int>(rng() % 3);
      if (which == 1) t += '-';
      if (which == 2) t += '+';
      t += std::to_string(rng() % 30);
    }
    // Only texts with '.', 'e' or 'E' are kept, because plain digit runs become integer tokens and
    // are tested separately.
    if (t.find_first_of(".eE") != std::string::npos) texts.push_back(t);
  }
  for (const std::string& t : texts) {
    JsonMemoryReader r(t.data(), t.size());
    const JsonToken* tok = number_token(r);
    ASSERT_NE(tok, nullptr) << t;
    ASSERT_EQ(tok->type(), JsonToken::json_token_decimal) << t;
    const double expected = std::strtod(t.c_str(), nullptr);
    ASSERT_EQ(bits_of(tok->decimal()), bits_of(expected)) << t;
    // The integer is checked only below 9e18, under the int64 maximum of about 9.22e18, so the
    // cast of the expected value stays defined.
    if (std::fabs(expected) < 9e18) {
      ASSERT_EQ(tok->integer(), static_cast<int64_t>(expected)) << t;
    }
    EXPECT_EQ(std::string(tok->data(), tok->size()), t);
  }
}

TEST(JsonReader, IntegersOfEveryLengthReadAsStrtollReadsThem) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    const int sign = static_cast<int>(rng() % 3);
    if (sign == 1) t += '-';
    if (sign == 2) t += '+';
    // At most 19 digits, so even an overflowing positive value stays below the uint64 maximum and
    // has an exact unsigned value.
    const size_t n = 1 + rng() % 19;
    for (size_t k = 0; k < n; ++k) t += static_cast<char>('0' + rng() % 10);
    JsonMemoryReader r(t.data(), t.size());
    const JsonToken* tok = number_token(r);
    ASSERT_NE(tok, nullptr) << t;
    errno = 0;
    const long long expected = std::strtoll(t.c_str(), nullptr, 10);
    // Negative overflow is not special-cased: strtoll clamps it to the minimum, which is what the
    // integer token holds, as in the table case "-9223372036854775809".
    if (errno == ERANGE && expected > 0) {
      // Beyond the signed range: an unsigned token of the exact value.
      ASSERT_EQ(tok->type(), JsonToken::json_token_uinteger) << t;
      EXPECT_EQ(tok->uinteger(), std::strtoull(t.c_str(), nullptr, 10)) << t;
      continue;
    }
    ASSERT_EQ(tok->type(), JsonToken::json_token_integer) << t;
    EXPECT_EQ(tok->integer(), expected) << t;
    EXPECT_EQ(bits_of(tok->decimal()), bits_of(static_cast<double>(expected))) << t;
  }
}

// Literals and numbers read in place still give their text once the chunk
// they lay in is gone.
TEST(JsonReader, InPlaceTokensOutliveTheirChunk) {
  ChunkReader r({"[tRUe", ",12.5", ",nuLL", "]"});
  std::vector<std::string> texts;
  while (r.next_token()) {
    const JsonToken* t = r.current_token();
    if (t->type() == JsonToken::json_token_array_begin ||
        t->type() == JsonToken::json_token_array_end)
      continue;
    const std::string before(t->data(), t->size());
    // Peeking may replace the chunk the current token was read from. string() must still give the
    // text captured before.
    r.peek_token();  // may pull in the next chunk
    texts.push_back(before + "|" + t->string());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"tRUe|tRUe", "12.5|12.5", "nuLL|nuLL"}));
}

// Documents whose last byte is the last readable one (the string scan and the
// number reading look ahead in blocks): each reads as its copy in ordinary
// memory does, unterminated and cut-off texts included.
TEST(JsonReader, DocumentsEndingAtTheEdgeOfReadableMemory) {
  // Each document is placed so that its last byte is the last readable one. Reading past the end
  // would fault rather than pass quietly.
  vorn_test::PageEnd page;
  ASSERT_TRUE(page.ok());
  std::vector<std::string> docs;
  const std::string numbers[] = {"0",
                                 "-",
                                 "-0.0",
                                 "12345678901234567",
                                 "123456789012345678",
                                 "18446744073709551615",
                                 "9007199254740993",
                                 "0.1e-22",
                                 "4.35E+22",
                                 "1e0005",
                                 "1.",
                                 "1e",
                                 "2.5e-",
                                 "1234567890.1234567890"};
  for (const std::string& n : numbers) {
    docs.push_back(n);
    docs.push_back("[" + n);
    docs.push_back("{\"k\":" + n);
  }
  // Whole, cut-off and overlong literals, in mixed case, each on its own and inside an array.
  for (const char* literal : {"true", "nuLL", "fals", "tru", "n", "falsey"}) {
    docs.push_back(literal);
    docs.push_back(std::string("[") + literal);
  }
  const std::string escapes[] = {"\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "\\", "\\u12", "\""};
  // Runs of 0 to 33 plain bytes before or after each escape move the escape to every offset across
  // the look-ahead blocks. The lone "\\" and the "\"" case end a string in the middle of an escape
  // or close it at the very last byte.
  for (size_t n = 0; n <= 33; ++n) {
    const std::string plain(n, 'a');
    for (const std::string& e : escapes) {
      docs.push_back("\"" + plain + e);
      docs.push_back("[\"" + plain + e + "\"");
      docs.push_back("{\"" + e + plain + "\":\"" + plain + "\"}");
    }
  }
  for (const std::string& doc : docs) {
    const std::string expected = trace_whole(doc);
    JsonMemoryReader r(page.place(doc), doc.size());
    EXPECT_EQ(token_trace(r), expected) << doc;
  }
}
