/*
 * Tests for UrlMap, a route tree keyed by slash-separated path segments, and for its path
 * splitter. A table-driven test pins the lookup rules: an exact segment beats a wildcard, there is
 * no backtracking into the wildcard sibling, the deepest valued node on the one path taken wins,
 * and matching ignores case. The other tests cover parameter binding, repeated inserts, erase and
 * pruning, find_exact, clear and post-order traversal. They also check that destroying a map of
 * pointers leaves the pointees alone.
 */
#include <vorn/UrlMap.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn {
namespace {

typedef UrlMap<int> IntMap;

struct LookupCase {
  const char* name;
  std::vector<const char*> routes;  // route i holds the value i + 1
  const char* request;
  const char* found;  // path of the node found, nullptr for end()
  std::map<std::string, std::string> params;
};

// The routing contract: exact beats "*", no backtracking into the wildcard
// sibling, deepest value along the single path wins, case-insensitive.
TEST(UrlMap, LookupTable) {
  const LookupCase cases[] = {
      {"empty map", {}, "/a", nullptr, {}},
      {"root catches everything", {"/"}, "/x/y/z", "/", {}},
      {"root catches the empty path", {"/"}, "", "/", {}},
      {"root catches slashes only", {"/"}, "//", "/", {}},
      {"prefix match, case-insensitive", {"/a"}, "/A/b/c", "/a", {}},
      {"exact sibling wins, no fallback", {"/a/list", "/a/:id/x"}, "/a/list/x", "/a/list", {}},
      {"wildcard binds", {"/a/list", "/a/:id/x"}, "/a/7/x", "/a/*/x", {{"id", "7"}}},
      {"valueless wildcard node", {"/a/list", "/a/:id/x"}, "/a/7", nullptr, {}},
      {"valueless wildcard node falls to root", {"/", "/a/list", "/a/:id/x"}, "/a/7", "/", {}},
      {"unnamed wildcard binds nothing", {"/files/*"}, "/files/report", "/files/*", {}},
      {"bare colon is an unnamed wildcard", {"/f/:"}, "/f/r", "/f/*", {}},
      {"slashes collapse", {"/a/b"}, "//a///b/", "/a/b", {}},
      {"two parameters",
       {"/u/:user/o/:order"},
       "/u/bob/o/9",
       "/u/*/o/*",
       {{"user", "bob"}, {"order", "9"}}},
      {"repeated name: later position wins", {"/:x/:x"}, "/1/2", "/*/*", {{"x", "2"}}},
      {"exact branch without value stops at the value above",
       {"/a", "/a/b/c", "/a/:w/d"},
       "/a/b/d",
       "/a",
       {}},
      {"no match at all", {"/a"}, "/b", nullptr, {}},
      {"request shorter than route", {"/a/b"}, "/a", nullptr, {}},
      {"segments are not unescaped", {"/a b"}, "/a%20b", nullptr, {}},
  };
  // Each case gets a fresh map so routes from one row cannot answer another.
  for (const auto& c : cases) {
    IntMap map;
    // The second member of insert's result is true only for a new node, so this also checks that
    // each row's routes stay distinct after splitting and case folding.
    for (size_t i = 0; i < c.routes.size(); ++i)
      ASSERT_TRUE(map.insert(c.routes[i], static_cast<int>(i) + 1).second) << c.name;
    HttpUrlParamMap params;
    IntMap::iterator it = map.find(c.request, params);
    if (c.found == nullptr) {
      // gtest evaluates the streamed message only when the check fails, so path() is called only
      // on an iterator that is not end().
      EXPECT_TRUE(it == map.end()) << c.name << " found " << it.path();
    } else {
      ASSERT_TRUE(it != map.end()) << c.name;
      EXPECT_EQ(it.path(), c.found) << c.name;
    }
    // Copied into std::map so the comparison uses plain string keys. The "falls to root" rows
    // expect no bindings: a wildcard passed on the way to a node below the result binds nothing.
    std::map<std::string, std::string> got(params.begin(), params.end());
    EXPECT_EQ(got, c.params) << c.name;
    // The plain overload finds the same node.
    EXPECT_TRUE(map.find(c.request) == it) << c.name;
  }
}

// The name was registered as "Id" and is read back as "ID".
TEST(UrlMap, ParameterNamesCompareWithoutCase) {
  IntMap map;
  map.insert("/a/:Id", 1);
  HttpUrlParamMap params;
  ASSERT_TRUE(map.find("/a/7", params) != map.end());
  EXPECT_EQ(params["ID"], "7");
}

// "/a/:key" lands on the wildcard node already made by "/a/:id". insert returns that node with
// false and keeps both the first value and the first parameter name.
TEST(UrlMap, SecondInsertKeepsValueAndParameterName) {
  IntMap map;
  auto first = map.insert("/a/:id", 1);
  EXPECT_TRUE(first.second);
  auto second = map.insert("/a/:key", 2);
  EXPECT_FALSE(second.second);
  EXPECT_TRUE(first.first == second.first);
  EXPECT_EQ(*second.first, 1);
  HttpUrlParamMap params;
  map.find("/a/5", params);
  EXPECT_EQ(params.count("id"), 1u);
  EXPECT_EQ(params.count("key"), 0u);
}

// Segments match without case, but the stored key keeps the spelling of the first insert, so the
// path reads "/Accounts/y".
TEST(UrlMap, StoredKeyKeepsCaseOfFirstRegistration) {
  IntMap map;
  map.insert("/Accounts/x", 1);
  map.insert("/ACCOUNTS/y", 2);
  EXPECT_EQ(map.find("/accounts/y").path(), "/Accounts/y");
}

// Erasing /a/b/c removes c, and then b, which has no value and no children left. /a keeps its
// value and ends up with no children, and any deeper request stops there.
TEST(UrlMap, ErasePrunesEmptyNodesOnly) {
  IntMap map;
  map.insert("/a", 1);
  map.insert("/a/b/c", 2);
  map.erase("/a/b/c");
  // b and c are gone: the only value left is /a, and a lookup below it
  // ends there.
  std::vector<std::string> paths;
  for (IntMap::iterator it = map.begin(); it != map.end(); ++it) paths.push_back(it.path());
  EXPECT_EQ(paths, std::vector<std::string>{"/a"});
  ASSERT_NE(map.find("/a").node(), nullptr);
  EXPECT_TRUE(map.find("/a").node()->m_children.empty());
  EXPECT_EQ(map.find("/a/b/c").path(), "/a");
}

// A literal segment in erase does not reach the wildcard node, but a wildcard spelled with any
// parameter name does. Unknown paths are ignored.
TEST(UrlMap, EraseAddressesWildcardByAnyNameAndIgnoresUnknownPaths) {
  IntMap map;
  map.insert("/a/:x", 1);
  map.erase("/a/b");  // a literal never reaches the wildcard node
  EXPECT_TRUE(map.find("/a/b") != map.end());
  map.erase("/nothing/here");
  map.erase("/a/:y");
  EXPECT_TRUE(map.find("/a/b") == map.end());
  EXPECT_TRUE(map.begin() == map.end());
}

// Insert and erase normalise paths the same way: empty segments are dropped and case is ignored.
TEST(UrlMap, EraseSpellingsOfTheSamePath) {
  IntMap map;
  map.insert("//a///b/", 1);
  EXPECT_EQ(*map.find("/a/b"), 1);
  map.erase("/A/b");
  EXPECT_TRUE(map.find("/a/b") == map.end());
}

// find_exact serves only a node that matches the whole path. It never falls back to a shorter
// route, but a wildcard is addressed by any name, so ":other" finds ":id".
TEST(UrlMap, FindExactDoesNotServeShorterRoutes) {
  IntMap map;
  map.insert("/", 1);
  map.insert("/a/:id", 2);
  EXPECT_TRUE(map.find_exact("/a/b/c") == map.end());
  EXPECT_TRUE(map.find_exact("/a") == map.end());
  EXPECT_EQ(*map.find_exact("/a/:other"), 2);
  EXPECT_EQ(*map.find_exact("/"), 1);
}

// Children come before their parent and the root comes last, so the values come out 1, 2, 3.
TEST(UrlMap, TraversalIsPostOrderWithRootLast) {
  IntMap map;
  map.insert("/", 3);
  map.insert("/a", 2);
  map.insert("/a/b", 1);
  std::vector<int> values;
  for (IntMap::iterator it = map.begin(); it != map.end(); it++) values.push_back(*it);
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
}

// A multiset ignores the visit order but still catches a value seen twice or missed, wildcard
// route included.
TEST(UrlMap, TraversalVisitsEveryValueOnce) {
  IntMap map;
  const char* routes[] = {"/x/1", "/x/2", "/x/2/q", "/y", "/z/:p/r", "/z/s", "/"};
  for (int i = 0; i < 7; ++i) map.insert(routes[i], i);
  std::multiset<int> seen;
  for (IntMap::const_iterator it = map.begin(); it != map.end(); ++it) seen.insert(*it);
  EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2, 3, 4, 5, 6}));
}

// After clear the map is empty and reusable, and the same route counts as new again.
TEST(UrlMap, EmptyMapAndClear) {
  IntMap map;
  EXPECT_TRUE(map.begin() == map.end());
  EXPECT_TRUE(map.find("/") == map.end());
  map.insert("/a", 1);
  map.insert("/", 2);
  map.clear();
  EXPECT_TRUE(map.begin() == map.end());
  EXPECT_TRUE(map.find("/a") == map.end());
  EXPECT_TRUE(map.insert("/a", 3).second);
}

// The map owns the cells, never the pointees.
TEST(UrlMap, DestructionLeavesPointeesAlone) {
  // target lives on the stack, so a map that deleted its pointees would fail here rather than pass
  // silently.
  int target = 42;
  {
    UrlMap<int*> map;
    map.insert("/a", &target);
    map.insert("/b/:c", &target);
  }
  EXPECT_EQ(target, 42);
}

// The splitter drops empty segments from leading, repeated and trailing slashes. It leaves percent
// escapes and spaces untouched.
TEST(UrlMap, SplitPathTable) {
  const struct {
    const char* path;
    std::vector<std::string> segs;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"///", {}},
      {"a", {"a"}},
      {"//a///b/", {"a", "b"}},
      {"/a b/%2F", {"a b", "%2F"}},
  };
  // out starts with stale entries, so each case shows that the splitter replaces the vector's
  // contents instead of appending.
  std::vector<std::string> out{"stale", "values", "here", "x"};
  for (const auto& c : cases) {
    detail::split_url_path(c.path, out);
    EXPECT_EQ(out, c.segs) << c.path;
  }
}

}  // namespace
}  // namespace vorn
