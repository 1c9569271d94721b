#include <vorn/HttpQueryMap.h>
#include <vorn/detail/HttpUrl.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn {
namespace {

TEST(HttpUrl, ResetSplitsEveryPartAndRebuildsTheSameText) {
  HttpUrl u("http://h:8080/a/b?x=1#top");
  EXPECT_EQ(u.protocol(), "http");
  EXPECT_EQ(u.host(), "h:8080");
  EXPECT_EQ(u.path(), "/a/b");
  EXPECT_EQ(u.query(), "x=1");
  EXPECT_EQ(u.fragment(), "top");
  EXPECT_EQ(u.relative_path(), "/a/b?x=1#top");
  EXPECT_EQ(u.to_string(), "http://h:8080/a/b?x=1#top");
  EXPECT_TRUE(u.absolute());
}

TEST(HttpUrl, SettersKeepTheAssembledFormsCurrent) {
  struct Case {
    const char* path;
    const char* expect;
  } cases[] = {{"a/b", "/a/b"}, {"", "/"}, {"/x", "/x"}};
  for (const auto& c : cases) {
    HttpUrl u;
    u.path(c.path);
    EXPECT_EQ(u.path(), c.expect);
    EXPECT_EQ(u.to_string(), c.expect);
  }
  HttpUrl u;
  u.host("h").path("/p").query("q=1");
  EXPECT_EQ(u.to_string(), "http://h/p?q=1");  // empty scheme defaults to http
  u.protocol("https");
  EXPECT_EQ(u.to_string(), "https://h/p?q=1");
  u.clear();
  EXPECT_EQ(u.to_string(), "/");
  EXPECT_EQ(u.relative_path(), "/");
  EXPECT_FALSE(u.absolute());
}

// Reset from text without a leading slash, and from the URL's own path: the
// path must not be overwritten while it is still being read.
TEST(HttpUrl, ResetTakesAnyTextIncludingItsOwnParts) {
  struct Case {
    const char* text;
    const char* path;
    const char* query;
    const char* relative;
  } cases[] = {{"a/b?q=1", "/a/b", "q=1", "/a/b?q=1"},
               {"", "/", "", "/"},
               {"?only", "/", "only", "/?only"},
               {"http://h", "/", "", "/"}};
  for (const auto& c : cases) {
    HttpUrl u("http://old/x?y#z");
    u.reset(std::string(c.text));
    EXPECT_EQ(u.path(), c.path) << c.text;
    EXPECT_EQ(u.query(), c.query) << c.text;
    EXPECT_EQ(u.relative_path(), c.relative) << c.text;
    EXPECT_TRUE(u.fragment().empty()) << c.text;
  }
  HttpUrl u;
  u.path("/a?b#c");
  u.reset(u.path());
  EXPECT_EQ(u.path(), "/a");
  EXPECT_EQ(u.query(), "b");
  EXPECT_EQ(u.fragment(), "c");
  EXPECT_EQ(u.to_string(), "/a?b#c");
}

TEST(HttpUrl, RelativeUrlHasNoHost) {
  HttpUrl u("/a/b?q");
  EXPECT_FALSE(u.absolute());
  EXPECT_EQ(u.to_string(), "/a/b?q");
}

// A URL without a host keeps its relative form only once: both forms must
// follow every change between the relative and the absolute kind, and
// survive copies.
TEST(HttpUrl, BothFormsFollowChangesBetweenRelativeAndAbsolute) {
  HttpUrl u("http://h/a?q#f");
  u.reset("/b/c?r");
  EXPECT_EQ(u.relative_path(), "/b/c?r");
  EXPECT_EQ(u.to_string(), "/b/c?r");
  u.host("example:81");
  EXPECT_EQ(u.relative_path(), "/b/c?r");
  EXPECT_EQ(u.to_string(), "http://example:81/b/c?r");
  u.query("s=1");
  EXPECT_EQ(u.relative_path(), "/b/c?s=1");
  EXPECT_EQ(u.to_string(), "http://example:81/b/c?s=1");
  HttpUrl absolute_copy(u);
  u.host("");
  EXPECT_EQ(u.relative_path(), "/b/c?s=1");
  EXPECT_EQ(u.to_string(), "/b/c?s=1");
  EXPECT_EQ(absolute_copy.relative_path(), "/b/c?s=1");
  EXPECT_EQ(absolute_copy.to_string(), "http://example:81/b/c?s=1");
  u.fragment("top");
  HttpUrl relative_copy;
  relative_copy = u;
  u.path("/other");
  EXPECT_EQ(relative_copy.relative_path(), "/b/c?s=1#top");
  EXPECT_EQ(relative_copy.to_string(), "/b/c?s=1#top");
  EXPECT_EQ(u.relative_path(), "/other?s=1#top");
  u.clear();
  EXPECT_EQ(u.relative_path(), "/");
  u.host("h");
  EXPECT_EQ(u.relative_path(), "/");
  EXPECT_EQ(u.to_string(), "http://h/");
}

std::vector<std::string> values(const HttpQueryMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? std::vector<std::string>{} : it->second;
}

TEST(HttpQueryMap, ParsesPairsWithCaseFoldedNamesAndDecodedValues) {
  struct Case {
    const char* text;
    char delim;
    const char* name;
    std::vector<std::string> vals;
  } cases[] = {
      {"A=1&a=2&b", '\0', "a", {"1", "2"}}, {"A=1&a=2&b", '\0', "b", {""}},
      {"x%20y=1+2", '\0', "x y", {"1 2"}},  {"Name=Value", '\0', "name", {"Value"}},
      {"&&", '\0', "", {"", ""}},           {"a=1,2,", ',', "a", {"1", "2", ""}},
  };
  for (const auto& c : cases) {
    HttpQueryMap m;
    std::string t(c.text);
    m.deserialize(t.data(), t.size(), c.delim, false);
    EXPECT_EQ(m.state(), HttpQueryMap::QUERY_MAP_INITIALIZED) << c.text;
    EXPECT_EQ(values(m, c.name), c.vals) << c.text << " name " << c.name;
  }
  HttpQueryMap m;
  m.deserialize("A=1", 3, '\0', false);
  EXPECT_TRUE(m.exists("a"));  // lookup without regard to case
  EXPECT_TRUE(m.exists("A"));
}

TEST(HttpQueryMap, BoolValuesFollowWordsThenNumbers) {
  HttpQueryMap m;
  const std::string t = "a=YES&b=0&c=7&d=maybe&e=no";
  m.deserialize(t.data(), t.size(), '\0', false);
  struct Case {
    const char* name;
    bool found;
    bool value;
  } cases[] = {{"a", true, true},  {"b", true, false}, {"c", true, true},
               {"d", true, false}, {"e", true, false}, {"zz", false, true}};
  for (const auto& c : cases) {
    bool v = true;
    EXPECT_EQ(m.get<bool>(c.name, &v), c.found) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
}

TEST(HttpQueryMap, SerializesEscapedWithOrWithoutDelimiter) {
  HttpQueryMap m;
  m.deserialize("k=a%20b&k=c", 11, '\0', false);
  std::string out;
  m.serialize(out, '\0');
  EXPECT_EQ(out, "k=a%20b&k=c");
  std::string out2;
  m.serialize(out2, ',');
  EXPECT_EQ(out2, "k=a%20b,c");
  m.set("k", 5);
  EXPECT_EQ(m.state(), HttpQueryMap::QUERY_MAP_DIRTY);
  EXPECT_EQ(values(m, "k"), std::vector<std::string>{"5"});
}

// Parameters are written in the order of the map, and that order is the
// one of a map given its hundred buckets up front, as it always was: for a
// new map, one that held a parameter and was cleared, and a copy, whether
// the parameters were parsed or set one by one.
TEST(HttpQueryMap, WritesParametersInTheOrderOfAHundredBucketMap) {
  // Names that share buckets, so the order depends on how the map grew.
  std::vector<std::string> names;
  for (unsigned i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i * 2654435761u % 99991));
  HttpQueryMap::ParamMap reference(100);
  reference.max_load_factor(1.0f);
  std::string query;
  for (const std::string& n : names) {
    query += (query.empty() ? "" : "&") + n + "=v";
    reference[n].push_back("v");
  }
  std::string want;
  for (const auto& kv : reference) want += (want.empty() ? "" : "&") + kv.first + "=v";

  auto written = [](const HttpQueryMap& m) {
    std::string out;
    m.serialize(out, '\0');
    return out;
  };
  HttpQueryMap parsed;
  parsed.deserialize(query.data(), query.size(), '\0', false);
  EXPECT_EQ(written(parsed), want);
  HttpQueryMap set_one_by_one;
  HttpQueryMap cleared;
  cleared.set("w", 1);
  cleared.clear();
  for (const std::string& n : names) {
    set_one_by_one.set(n, "v");
    cleared.set(n, "v");
  }
  EXPECT_EQ(written(set_one_by_one), want);
  EXPECT_EQ(written(cleared), want);
  const HttpQueryMap copy(parsed);
  EXPECT_EQ(written(copy), want);
}

}  // namespace
}  // namespace vorn
