/*
 * Tests HttpHeader2: parsing header lines and choosing how a body is framed, case-insensitive set,
 * append, erase and lookup with the byte count for serializing kept in step, typed getters,
 * copying, the wire and stream writers, and writing and reading chunks. PlainHeader restates the
 * line rules as a simple list searched from the front. A long pseudo-random run checks HttpHeader2
 * against it after each operation, including copies, assignment and clear.
 */
#include <vorn/HttpHeader2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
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
  // deserialize returns 0 once a blank line ends the header, 1 while more bytes are needed and -1
  // on refusal; consumed counts the bytes of whole lines accepted, so "second line without colon"
  // stops at 6, after "A: 1\r\n", and a bare CR or LF refuses the whole line it sits in.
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
      // A name is everything up to the colon; only white space or a control
      // byte in it is refused.
      {"blank before colon", "A: 1\r\nB : 2\r\n\r\n", -1, 6, {{"A", "1"}}},
      {"tab before colon", "A: 1\r\nB\t: 2\r\n\r\n", -1, 6, {{"A", "1"}}},
      {"control byte in name", "A: 1\r\nB\x01C: 2\r\n\r\n", -1, 6, {{"A", "1"}}},
      {"DEL in name", "A: 1\r\nB\x7f: 2\r\n\r\n", -1, 6, {{"A", "1"}}},
      {"names outside the token characters",
       "X@Y: 1\r\na/b: 2\r\n(c): 3\r\nX-\xc3\xa9: 4\r\n\r\n",
       0,
       35,
       {{"X@Y", "1"}, {"a/b", "2"}, {"(c)", "3"}, {"X-\xc3\xa9", "4"}}},
      {"empty name", ": v\r\n:\r\n\r\n", 0, 10, {{"", "v,"}}},
      {"bare CR inside a line", "A: 1\rB: 2\r\n\r\n", -1, 0, {}},
      {"bare LF ends no line", "A: 1\nB: 2\r\n\r\n", -1, 0, {}},
      {"text without any CR LF is incomplete", "A: 1\n", 1, 0, {}},
      {"second Host line joins the first", "Host: a\r\nHOST: b\r\n\r\n", 0, 20, {{"Host", "a,b"}}},
  };
  for (const auto& c : cases) {
    HttpHeader2 h;
    // Preset to 99 so each case shows that deserialize writes consumed, 0 included.
    size_t consumed = 99;
    EXPECT_EQ(h.deserialize(c.text.c_str(), &consumed), c.result) << c.name;
    EXPECT_EQ(consumed, c.consumed) << c.name;
    // Iteration yields name and value pairs in the order names first appeared, under the first
    // spelling, with repeats already merged by a comma (": v" then ":" give "v,").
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
  // A refused header leaves the encoding UNDEFINED. Chunked beats any Content-Length when it ends
  // the coding list, a list ending elsewhere is refused, duplicate lengths pass only when equal,
  // and only digits, with blanks around them, make a length.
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
    // The length is checked only when the header was accepted and framed by length.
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
  // The type comes from the whole value: "close, te" is neither close nor keep-alive, yet applying
  // it still returns 0.
  for (const auto& c : cases) {
    HttpHeader2 h;
    h.set_helper("Connection", c.value);
    EXPECT_EQ(h.apply_special_headers(), 0);
    EXPECT_EQ(h.get_connection_type(), c.type) << c.value;
  }
}

TEST(HttpHeader2, SetKeepsFirstSpellingAndTracksSize) {
  HttpHeader2 h;
  // An empty header needs 1 byte, the terminating NUL that serialize writes even with no lines.
  EXPECT_EQ(h.serialize_size(), 1u);
  h.set_helper("Content-Type", "yy");
  const size_t before = h.serialize_size();
  // Replacing "yy" with "x" under another spelling shrinks the size by one byte and keeps the
  // first spelling as the name.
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
  // A number is stored as its text, so it reads back as "42" as a string and as 42 as an int.
  h.set("Num", 42ul);
  h.set("Txt", "abc");
  // Lookup ignores case; the default form returns the default for a missing name, and the pointer
  // form returns false instead.
  int n = h.get<int>("num", -1);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(h.get<int>("missing", -1), -1);
  unsigned long ul = 0;
  EXPECT_TRUE(h.get<unsigned long>("NUM", &ul));
  EXPECT_EQ(ul, 42ul);
  std::string s;
  EXPECT_FALSE(h.get<std::string>("nope", &s));
  // The value is matched without regard to case as well: stored "abc" matches "ABC".
  EXPECT_TRUE(h.has_value_lower("txt", "ABC"));
  EXPECT_EQ(h.get_lower("nope", std::string("dflt")), "dflt");

  // Copies and assignment are independent of their source, and assignment drops the target's own
  // lines and takes over the source's size.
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
  // With no lines, serialize writes no bytes but still ends the buffer with a NUL.
  h.serialize(buf, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], '\0');
  h.set_helper("A", "1");
  h.set_helper("Bb", "22");
  std::vector<char> out(h.serialize_size());
  h.serialize(out.data(), &n);
  // Each line is name, ": ", value and CRLF: 6 plus 8 is 14 bytes, and serialize_size adds one for
  // the NUL, giving 15.
  EXPECT_EQ(std::string(out.data(), n), "A: 1\r\nBb: 22\r\n");
  EXPECT_EQ(n + 1, h.serialize_size());
  // qrva_serialize returns the same byte count.
  EXPECT_EQ(h.qrva_serialize(out.data()), n);
  std::ostringstream os;
  os << h;
  // The stream printer ends lines with a bare LF instead of CRLF.
  EXPECT_EQ(os.str(), "A: 1\nBb: 22\n");
}

TEST(HttpHeader2, SerializeChunkFramesDataAndTheLastChunk) {
  char buf[64];
  const std::string data = "abcdefghijklmnopqrstuvwxyz";
  // 26 bytes are 1a in hex: 4 for the size line, 26 of data, 2 for its CRLF and 5 for the last
  // chunk make 37.
  size_t n = HttpHeader2::serialize_chunk(buf, data.data(), data.size(), true);
  EXPECT_EQ(n, 37u);
  EXPECT_EQ(std::string(buf, n), "1a\r\n" + data + "\r\n0\r\n\r\n");
  // Without data the call writes only the last chunk, even with false as the fourth argument.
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
  // deserialize_body returns 0 when a chunk or the last chunk is framed, a positive value while
  // bytes are missing, and -2 when the framing is refused; a size of 0 marks the body complete,
  // and trailers behind it are consumed with it.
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
      // The size skips leading blanks and ends at the first byte that is no
      // hex digit.
      {"junk after size", "5x\r\nhello\r\n", 0, 11, "hello", false},
      {"blanks before size", " \t5\r\nhello\r\n", 0, 12, "hello", false},
      {"blanks only", "  \r\nhello\r\n", -2, 0, "", false},
      {"hex prefix", " 0x5\r\nhello\r\n", 0, 13, "hello", false},
      {"plus sign", "+5\r\nhello\r\n", 0, 11, "hello", false},
      {"plus sign and hex prefix", " +0x5\r\nhello\r\n", 0, 14, "hello", false},
      // "0x" without a hex digit behind it is the size 0 and junk.
      {"hex prefix without digits", "0xz\r\n\r\n", 0, 7, "", true},
      {"oversized chunk", "80000000\r\n", -2, 0, "", false},
      {"overflowing size", "ffffffffffffffffffff1\r\n", -2, 0, "", false},
  };
  for (const auto& c : cases) {
    HttpHeader2 h;
    h.set_chunked();
    // consumed and complete start at 77 and true, so the checks show the call wrote them: consumed
    // on 0, complete on any result not below 0.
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
  // With 10 bytes declared, the first 8 are all taken and the body is not complete; of the next 5
  // only the 2 left are consumed, which completes it.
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
  // A header with neither a length nor chunking cannot frame a body and returns -1.
  EXPECT_EQ(undefined.deserialize_body("x", 1, &consumed, &chunk, &len, &complete), -1);
}

// The rules of the header written the plainest way: lines in order, names
// found by walking them without regard to case.
class PlainHeader {
 public:
  using Lines = std::vector<std::pair<std::string, std::string>>;
  // Replaces the value of a name found in any case, keeping its first spelling and place; a new
  // name goes to the end.
  void set(const std::string& n, const std::string& v) {
    auto it = find(n);
    if (it == m_lines.end())
      m_lines.emplace_back(n, v);
    else
      it->second = v;
  }
  // Joins a second value onto the first with a comma, as a repeated header line does.
  void append(const std::string& n, const std::string& v) {
    auto it = find(n);
    if (it == m_lines.end())
      m_lines.emplace_back(n, v);
    else
      it->second += "," + v;
  }
  void erase(const std::string& n) {
    auto it = find(n);
    if (it != m_lines.end()) m_lines.erase(it);
  }
  // find is non-const, so the const_cast lets a const lookup reuse it; nothing is changed.
  const std::string* get(const std::string& n) const {
    auto it = const_cast<PlainHeader*>(this)->find(n);
    return it == m_lines.end() ? nullptr : &it->second;
  }
  // One byte for the NUL plus, per line, name and value with 4 more for ": " and CRLF.
  size_t size_needed() const {
    size_t n = 1;
    for (const auto& l : m_lines) n += l.first.size() + l.second.size() + 4;
    return n;
  }
  Lines m_lines;

 private:
  // Compares lengths first, then each byte through tolower on unsigned char, so "Ab" matches "ab"
  // but not "aB-".
  Lines::iterator find(const std::string& n) {
    return std::find_if(m_lines.begin(), m_lines.end(), [&](const Lines::value_type& l) {
      return l.first.size() == n.size() &&
             std::equal(n.begin(), n.end(), l.first.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
             });
    });
  }
};

// The lines in order, their count and the byte count for serializing must all agree with the list.
void expect_same(const HttpHeader2& h, const PlainHeader& want, const std::string& where) {
  PlainHeader::Lines got(h.begin(), h.end());
  ASSERT_EQ(got, want.m_lines) << where;
  ASSERT_EQ(h.count(), want.m_lines.size()) << where;
  ASSERT_EQ(h.serialize_size(), want.size_needed()) << where;
}

// Headers from empty to well past a dozen lines and back, through every
// operation, in a fixed pseudo-random order: the names share lengths, first
// and last letters and differ in case, so a lookup that confuses two of
// them, or loses track of a line after an erase, shows.
TEST(HttpHeader2, AgreesWithAPlainListThroughEveryOperation) {
  // 60 names of "X-", one of 7 letters, 0 to 4 q's, i / 7 and "-z"; for i = 8 that is "X-bqqq1-z".
  // Letters and q counts repeat, so names alike in length and ends differ only in the digit.
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string n = "X-" + std::string(1, static_cast<char>('a' + i % 7)) +
                    std::string(static_cast<size_t>(i % 5), 'q') + std::to_string(i / 7) + "-z";
    names.push_back(n);
  }
  // "Ab" and "ab" are one name to the header; "aB-" differs from both only by a dash.
  names.push_back("Ab");
  names.push_back("aB-");
  names.push_back("ab");
  // A fixed seed keeps the order of operations the same on every run.
  std::mt19937 rng(1234);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Each letter of a name is upper-cased at random, so one name is reached under many spellings.
  auto spelling = [&](std::string n) {
    for (char& c : n)
      if (pick(2) == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  };
  HttpHeader2 h;
  PlainHeader want;
  for (int step = 0; step < 6000; ++step) {
    const std::string name = spelling(names[pick(names.size())]);
    const std::string value = "v" + std::to_string(step) + std::string(pick(40), 'x');
    const std::string where = "step " + std::to_string(step) + " name " + name;
    // Out of 100: 40 set, 15 append, 25 erase, 18 look up, 1 copies and assigns, 1 clears.
    const size_t op = pick(100);
    if (op < 40) {
      h.set_helper(name, value);
      want.set(name, value);
    } else if (op < 55) {
      h.append_helper(name, value);
      want.append(name, value);
    } else if (op < 80) {
      if (pick(2) == 0)
        h.erase(name);
      else
        h.erase_lower(name.c_str());
      want.erase(name);
    } else if (op < 98) {
      const std::string* w = want.get(name);
      // The output starts as "untouched", so a lookup of a missing name must leave it unchanged.
      std::string v = "untouched";
      ASSERT_EQ(h.get_helper(name, v), w != nullptr) << where;
      ASSERT_EQ(v, w ? *w : "untouched") << where;
      ASSERT_EQ(h.exists_lower(name.c_str()), w != nullptr) << where;
      const std::string dflt = "default";
      ASSERT_EQ(h.get_lower(name, dflt), w ? *w : dflt) << where;
    } else if (op < 99) {
      HttpHeader2 copy(h);
      expect_same(copy, want, where + " (copy)");
      HttpHeader2 assigned;
      assigned.set_helper("Other", "1");
      assigned = h;
      expect_same(assigned, want, where + " (assigned)");
      // Assigning the copy back also runs assignment into a header that already holds lines.
      h = copy;
    } else {
      h.clear();
      want.m_lines.clear();
    }
    expect_same(h, want, where);
  }
}

// A parsed header of many lines, each name twice in another case: the
// second line of a name extends the first, wherever the two lie.
TEST(HttpHeader2, ParsedRepeatsMergeAmongManyLines) {
  // Two rounds of 150 names: k * 7919 % 1000 gives distinct numbers for k below 1000, since 7919
  // and 1000 share no factor, and the second round runs k backwards in lower case, so each name's
  // repeat lies at a different distance.
  std::string text;
  PlainHeader want;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 150; ++i) {
      const int k = round == 0 ? i : 149 - i;
      std::string name = "N" + std::to_string(k * 7919 % 1000);
      if (round == 1) name[0] = 'n';
      const std::string value = std::to_string(round) + "." + std::to_string(k);
      text += name + ": " + value + "\r\n";
      want.append(name, value);
    }
  }
  text += "Content-Length: 3\r\n\r\n";
  want.append("Content-Length", "3");
  HttpHeader2 h;
  for (int pass = 0; pass < 2; ++pass) {
    size_t consumed = 0;
    ASSERT_EQ(h.deserialize(text.c_str(), &consumed), 0);
    EXPECT_EQ(consumed, text.size());
    EXPECT_EQ(h.get_content_length(), 3u);
    expect_same(h, want, "pass " + std::to_string(pass));
    // k = 0 gives "N0" in the first round and "n0" in the second, merged as "0.0,1.0".
    EXPECT_EQ(h.get<std::string>("n0"), "0.0,1.0");
    h.clear();  // the second pass parses into the lines kept back by clear
  }
}

}  // namespace
}  // namespace vorn
