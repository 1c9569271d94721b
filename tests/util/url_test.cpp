/*
 * Checks the URL helpers against table-driven cases: percent-encoding and its unreserved-byte
 * table, decoding in both the std::string and the in-place C-string forms, splitting URLs and URIs
 * into parts, reading path segments and query pairs one at a time, and appending to a delimited
 * list. Each table case streams its input into the failure message, so a broken row names itself.
 * The split wrappers prefill every output with "?", so a part the library forgets to write fails
 * instead of passing as empty.
 */
#include <vorn/utils/url.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case also checks url_needs_escape against whether escaping changed the input, so the two
// functions must agree on which bytes are unreserved; an embedded NUL and a byte above 127 are
// encoded like any other reserved byte.
TEST(UrlEscape, PercentEncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b&c", "a%20b%26c"},
      {"a-b_c.d!e~f*(g)", "a-b_c.d!e~f*(g)"},
      {"'", "%27"},
      {"\xE9", "%E9"},
      {"/?#=+", "%2F%3F%23%3D%2B"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (auto& c : cases) {
    // escape_url works on a copy so c.in stays intact for url_needs_escape and for the failure
    // message.
    std::string s = c.in;
    EXPECT_EQ(vorn::escape_url(s), c.out) << c.in;
    EXPECT_EQ(vorn::url_needs_escape(c.in), c.in != c.out) << c.in;
  }
}

// Walks all 256 byte values, so the table must hold exactly 26 + 26 + 10 + 8 = 70 nonzero entries
// and zero everywhere else, including every byte above 127.
TEST(UrlEscape, UnreservedTableHoldsExactlyLettersDigitsAndEightMarks) {
  const std::string marks = "-_.!~*()";
  for (int b = 0; b < 256; ++b) {
    bool expected = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                    marks.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(vorn::unreserved_chars[b] != 0, expected) << b;
  }
}

// A '%' with fewer than two characters after it, or followed by a non-hex pair, stays literal; in
// "%%41" the first '%' sees "%4", stays as it is, and the following "%41" decodes, giving "%A".
TEST(UrlUnescape, DecodesPlusAndHexEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b%41", "a bA"},
      {"100%", "100%"},
      {"ab%4", "ab%4"},
      {"%41", "A"},
      {"%e9%C3", "\xE9\xC3"},
      {"a+b+c", "a b c"},
      {"%2F%2f", "//"},
      {"x%00y", std::string("x\0y", 3)},
      {"", ""},
      // Malformed escapes are kept as they stand instead of turning into an
      // arbitrary byte (such as '/' from "%3z").
      {"%3z", "%3z"},
      {"%zz+", "%zz "},
      {"%%41", "%A"},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    // The std::string form returns the decoded length and shrinks the string to it; for example,
    // "a+b%41" (6 bytes) becomes "a bA" and the call returns 4.
    EXPECT_EQ(vorn::unescape_url(s), c.out.size()) << c.in;
    EXPECT_EQ(s, c.out) << c.in;

    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    // Cases with an embedded NUL are left out of the C-string check because strlen-style reading
    // through buf.data() and std::string(buf.data()) would stop at the first NUL.
    if (c.in.find('\0') == std::string::npos && c.out.find('\0') == std::string::npos) {
      EXPECT_EQ(vorn::unescape_url(buf.data()), c.out.size()) << c.in;
      EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
    }
  }
}

// The flag picks the direction, with true lower-casing and false upper-casing. It also applies to
// decoded bytes, so "%42" becomes 'b' or 'B'. The returned 5 is the length of "abc d".
TEST(UrlUnescape, FoldsCaseOfEveryWrittenCharacter) {
  std::string lower = "A%42c+D";
  EXPECT_EQ(vorn::unescape_url(lower, true), 5u);
  EXPECT_EQ(lower, "abc d");
  std::string upper = "A%42c+d";
  vorn::unescape_url(upper, false);
  EXPECT_EQ(upper, "ABC D");
  std::string no_escape = "MiXeD+Text";
  vorn::unescape_url(no_escape, true);
  EXPECT_EQ(no_escape, "mixed text");
}

// The C-string form decodes "%XY" only when two characters remain before the terminator, so it
// never reads past the NUL; "%41%" decodes to "A%" and returns 2.
TEST(UrlUnescape, CStringFormDecodesOnlyWhenTwoCharactersFollow) {
  char a[] = "ab%4";
  EXPECT_EQ(vorn::unescape_url(a), 4u);
  EXPECT_STREQ(a, "ab%4");
  char b[] = "%41%";
  EXPECT_EQ(vorn::unescape_url(b), 2u);
  EXPECT_STREQ(b, "A%");
  char empty[] = "";
  EXPECT_EQ(vorn::unescape_url(empty), 0u);
}

struct UrlParts {
  std::string protocol, host_port, user, passwd, path, query, fragment;
};

UrlParts split_url(const char* url) {
  UrlParts p{"?", "?", "?", "?", "?", "?", "?"};
  vorn::split_url(url, &p.protocol, &p.host_port, &p.user, &p.passwd, &p.path, &p.query,
                  &p.fragment);
  return p;
}

UrlParts split_uri(const char* url) {
  // split_uri has no query or fragment outputs, so those two start empty to match what the
  // split_uri cases expect.
  UrlParts p{"?", "?", "?", "?", "?", "", ""};
  vorn::split_uri(url, &p.protocol, &p.host_port, &p.user, &p.passwd, &p.path);
  return p;
}

void expect_parts(const UrlParts& got, const UrlParts& want, const char* url) {
  EXPECT_EQ(got.protocol, want.protocol) << url;
  EXPECT_EQ(got.host_port, want.host_port) << url;
  EXPECT_EQ(got.user, want.user) << url;
  EXPECT_EQ(got.passwd, want.passwd) << url;
  EXPECT_EQ(got.path, want.path) << url;
  EXPECT_EQ(got.query, want.query) << url;
  EXPECT_EQ(got.fragment, want.fragment) << url;
}

// User, password and fragment come back unescaped, while path and query keep their escapes.
// Without "://", nothing is split off, so "mailto:a", "host:8080/x" and "//host/x" come back whole
// as the path. "://h/p" still yields an authority, with an empty scheme.
TEST(UrlSplit, SeparatesSchemeAuthorityPathQueryAndFragment) {
  struct Case {
    const char* url;
    UrlParts want;
  } cases[] = {
      {"http://u:p@h:80/a/b?x=1#frag", {"http", "h:80", "u", "p", "/a/b", "x=1", "frag"}},
      {"http://h", {"http", "h", "", "", "", "", ""}},
      {"http://h?x", {"http", "h", "", "", "", "x", ""}},
      {"http://h#f%20g", {"http", "h", "", "", "", "", "f g"}},
      {"/a/b?q", {"", "", "", "", "/a/b", "q", ""}},
      {"file:/etc/x", {"file", "", "", "", "/etc/x", "", ""}},
      {"mailto:a", {"", "", "", "", "mailto:a", "", ""}},
      {"host:8080/x", {"", "", "", "", "host:8080/x", "", ""}},
      {"//host/x", {"", "", "", "", "//host/x", "", ""}},
      {"http://us%40er:p%3Aw@h/p%20q?a%20b", {"http", "h", "us@er", "p:w", "/p%20q", "a%20b", ""}},
      {"http://user@h/", {"http", "h", "user", "", "/", "", ""}},
      {"://h/p", {"", "h", "", "", "/p", "", ""}},
      {"", {"", "", "", "", "", "", ""}},
  };
  for (auto& c : cases) expect_parts(split_url(c.url), c.want, c.url);
}

// A null pointer for a part skips writing that part while the other parts are still filled, in
// both split_url and split_uri.
TEST(UrlSplit, NullOutputsAreSkipped) {
  std::string path;
  vorn::split_url("http://u:p@h/x?y#z", nullptr, nullptr, nullptr, nullptr, &path, nullptr,
                  nullptr);
  EXPECT_EQ(path, "/x");
  std::string host;
  vorn::split_uri("s://h/x", nullptr, &host, nullptr, nullptr, nullptr);
  EXPECT_EQ(host, "h");
}

// Unlike split_url, split_uri takes the text before the first ':' as the scheme even without "//".
// So "h:1" gives scheme "h" and path "1", and the query and fragment stay inside the path.
TEST(UriSplit, TakesAnySchemeAndKeepsQueryInPath) {
  struct Case {
    const char* url;
    UrlParts want;
  } cases[] = {
      {"mailto:a", {"mailto", "", "", "", "a", "", ""}},
      {"//h/p?q", {"", "h", "", "", "/p?q", "", ""}},
      {"tcp://u@h:1/p?q#f", {"tcp", "h:1", "u", "", "/p?q#f", "", ""}},
      {"/just/a/path", {"", "", "", "", "/just/a/path", "", ""}},
      {"h:1", {"h", "", "", "", "1", "", ""}},
  };
  for (auto& c : cases) expect_parts(split_uri(c.url), c.want, c.url);
}

// Each call unescapes up to the next '/' and returns the position just past it, so the trailing
// slash in "a/b%20c/" leaves p on the terminator. At the terminator the call returns nullptr and
// leaves the output alone. A leading '/' yields an empty segment.
TEST(UrlPathSegments, ReadsOneUnescapedSegmentPerCall) {
  const char* s = "a/b%20c/";
  std::string seg;
  const char* p = vorn::parse_path_variable(s, &seg);
  EXPECT_EQ(seg, "a");
  EXPECT_EQ(p, s + 2);
  p = vorn::parse_path_variable(p, &seg);
  EXPECT_EQ(seg, "b c");
  EXPECT_EQ(*p, '\0');
  seg = "untouched";
  EXPECT_EQ(vorn::parse_path_variable(p, &seg), nullptr);
  EXPECT_EQ(seg, "untouched");

  const char* slash = "/x";
  p = vorn::parse_path_variable(slash, &seg);
  EXPECT_EQ(seg, "");
  EXPECT_EQ(p, slash + 1);
}

// Pairs split at '&' and at the first '=' only, so "c=x%20=y" keeps "x%20=y" as its value, escapes
// intact. A bare name gets an empty value and "&&" gives an empty pair. The loop stops on nullptr
// or on reaching end.
TEST(UrlQueryPairs, SplitsNamesAndValuesWithoutUnescaping) {
  const std::string q = "a=1&b&=2&&c=x%20=y";
  const char* p = q.data();
  const char* end = q.data() + q.size();
  std::vector<std::pair<std::string, std::string>> got;
  while (p && p < end) {
    const char *nb, *ne, *vb, *ve;
    p = vorn::parse_query_variable(p, end, &nb, &ne, &vb, &ve);
    got.emplace_back(std::string(nb, ne), std::string(vb, ve));
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", ""}, {"", "2"}, {"", ""}, {"c", "x%20=y"}};
  EXPECT_EQ(got, want);

  const char *nb, *ne, *vb, *ve;
  // At end the call returns nullptr but still sets the output pointers to end, so the ranges built
  // from them are empty.
  EXPECT_EQ(vorn::parse_query_variable(end, end, &nb, &ne, &vb, &ve), nullptr);
  EXPECT_EQ(nb, end);
  EXPECT_EQ(ve, end);
}

// The return is the new list length, or 0 when nothing was appended. A repeat means the whole last
// item, so "x" after "ax" is still appended and returns 4 for "ax,x". An empty item into an empty
// list appends nothing.
TEST(UrlList, AppendsWithDelimiterAndSkipsARepeatOfTheLastItem) {
  const auto no_repeat = vorn::AppendToListConfig().Delimiter(',').AllowRepeat(false);
  std::string list;
  EXPECT_EQ(vorn::append_to_list(&list, "", no_repeat), 0u);
  EXPECT_EQ(vorn::append_to_list(&list, "x", no_repeat), 1u);
  EXPECT_EQ(list, "x");
  EXPECT_EQ(vorn::append_to_list(&list, "x", no_repeat), 0u);
  EXPECT_EQ(vorn::append_to_list(&list, "y", no_repeat), 3u);
  EXPECT_EQ(list, "x,y");
  EXPECT_EQ(vorn::append_to_list(&list, "y", no_repeat), 0u);
  EXPECT_EQ(vorn::append_to_list(&list, "x", no_repeat), 5u);
  EXPECT_EQ(list, "x,y,x");
  list = "ax";
  EXPECT_EQ(vorn::append_to_list(&list, "x", no_repeat), 4u);
  EXPECT_EQ(list, "ax,x");

  std::string semi = "a";
  vorn::append_to_list(&semi, "a", vorn::AppendToListConfig().Delimiter(';').AllowRepeat(true));
  EXPECT_EQ(semi, "a;a");
  // A default-constructed config uses ',' as its delimiter.
  EXPECT_EQ(vorn::AppendToListConfig().delimiter, ',');
}

}  // namespace
