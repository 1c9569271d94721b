#include <vorn/DynBuffer.h>
#include <vorn/utils/container_string.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ContainerString, EscapesTheEightStructuralCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a|b(c)", "a\\|b\\(c\\)"},
      {"()[\\]{|}", "\\(\\)\\[\\\\\\]\\{\\|\\}"},
      {"plain text, no escapes", "plain text, no escapes"},
      {"", ""},
  };
  for (auto& c : cases) {
    std::ostringstream os;
    vorn::escape_container_string(os, c.in);
    EXPECT_EQ(os.str(), c.out);
    EXPECT_EQ(vorn::unescape_container_string(c.out), c.in);

    std::wostringstream wos;
    vorn::escape_container_string(wos, c.in);
    EXPECT_EQ(wos.str(), std::wstring(c.out.begin(), c.out.end()));
  }
}

TEST(ContainerString, UnescapeKeepsATrailingBackslashAndEscapedBackslashes) {
  // A trailing backslash stays; any other backslash is dropped and the next character kept, so an
  // escaped backslash gives one.
  EXPECT_EQ(vorn::unescape_container_string("a\\"), "a\\");
  EXPECT_EQ(vorn::unescape_container_string("\\\\|"), "\\|");
  EXPECT_EQ(vorn::unescape_container_string("\\x"), "x");
}

TEST(ContainerString, PairReadsBothHalvesAndKeepsEscapes) {
  struct Case {
    std::string in, first, second, rest;
  } cases[] = {
      {"(key|va\\|lue)", "key", "va\\|lue", ""},
      {"x(a(b)|c)tail", "a(b)", "c", "tail"},
      {"(only)", "only", "", ""},
      {"(a|b|c)", "a", "bc", ""},
      {"(\\)|\\()", "\\)", "\\(", ""},
      {"(open|unclosed", "open", "unclosed", ""},
      {"no pair", "", "", ""},
  };
  for (auto& c : cases) {
    std::istringstream is(c.in);
    std::string first, second;
    vorn::parse_pair(is, &first, &second);
    EXPECT_EQ(first, c.first) << c.in;
    EXPECT_EQ(second, c.second) << c.in;
    std::string rest;
    // parse_pair may leave eofbit or failbit set; without clear the getline would read nothing.
    is.clear();
    std::getline(is, rest);
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(ContainerString, PairRoundTripsThroughEscaping) {
  const std::string a = "x|(y)", b = "[z]\\";
  std::ostringstream os;
  os << '(';
  vorn::escape_container_string(os, a) << '|';
  vorn::escape_container_string(os, b) << ')';
  std::istringstream is(os.str());
  std::string first, second;
  vorn::parse_pair(is, &first, &second);
  EXPECT_EQ(vorn::unescape_container_string(first), a);
  EXPECT_EQ(vorn::unescape_container_string(second), b);
}

// Text outside braces is skipped and the first ] ends the list; an inner { is dropped and an
// unclosed item is not added.
TEST(ContainerString, VectorReadsEveryItemIncludingEmptyOnes) {
  struct Case {
    std::string in;
    std::vector<std::string> items;
  } cases[] = {
      {"[{a}{b\\}c}{}]", {"a", "b\\}c", ""}},
      {"junk [ {x} between {y} ] {z}", {"x", "y"}},
      {"[{a[b]c}]", {"a[b]c"}},
      {"[{a{b}]", {"ab"}},
      {"[{unclosed", {}},
      {"[]", {}},
  };
  for (auto& c : cases) {
    std::istringstream is(c.in);
    std::vector<std::string> items;
    vorn::parse_vector(is, &items);
    EXPECT_EQ(items, c.items) << c.in;
  }
}

TEST(HexTokenReader, AppendsRecognisedTokensUpToAnEmptyLine) {
  std::istringstream is("de ad 0xBE 0x5 zz\n\nff\n");
  vorn::DynBuffer buf(512);
  is >> buf;
  // de, ad, 0xBE and 0x5 give four bytes; zz is skipped, and the empty line stops reading before
  // ff.
  ASSERT_EQ(buf.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 4), "\xDE\xAD\xBE\x05");
}

TEST(HexTokenReader, SkipsALeadingEmptyLineAndIgnoresOtherTokens) {
  std::istringstream is("  \n\t0X0a 1 abc 0x 0xabc AB \n 7f\n");
  vorn::DynBuffer buf(512);
  is >> buf;
  // The blank first line is skipped; 0X0a and AB count, while 1, abc, 0x and 0xabc are ignored,
  // and reading goes on to the next line for 7f.
  ASSERT_EQ(buf.size(), 3u);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0xAB);
  EXPECT_EQ(buf[2], 0x7F);
}

}  // namespace
