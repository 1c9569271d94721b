#include <vorn/JsonStreams.h>
#include <vorn/JsonValue.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chunk_reader.h"

using vorn::JsonMemoryReader;
using vorn::JsonMemoryWriter;
using vorn::JsonString;
using vorn::JsonValue;

namespace {

JsonValue parse(const std::string& text, std::string* error = nullptr) {
  JsonMemoryReader r(text.data(), text.size());
  JsonValue v;
  r >> v;
  if (error) *error = r.error() ? r.error_description() : "";
  return v;
}

std::string write(const JsonValue& v) {
  JsonMemoryWriter<std::string> w;
  w << v;
  w.close();
  return w.json();
}

}  // namespace

TEST(JsonValue, IndexAssignmentGrowsAndRetypes) {
  JsonValue v;
  v[3] = 1;
  EXPECT_EQ(write(v), "[null,null,null,1]");
  v["a"];
  EXPECT_EQ(write(v), "{\"a\":null}");

  JsonValue five(5);
  const JsonValue& c = five;
  EXPECT_EQ(c[0], JsonValue(5));
  EXPECT_EQ(c[1].type(), JsonValue::type_null);
  EXPECT_EQ(c["x"].type(), JsonValue::type_null);
  five.push_back(6);
  EXPECT_EQ(write(five), "[5,6]");
}

TEST(JsonValue, ResizeEraseAndIterate) {
  JsonValue v = parse("[1,2,3]");
  v.resize(1);
  EXPECT_EQ(write(v), "[1]");
  EXPECT_FALSE(v.erase(7));
  EXPECT_TRUE(v.erase(0));
  EXPECT_EQ(v.size(), 0u);

  JsonValue o = parse(R"({"b":2,"a":1,"c":3})");
  std::string keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys += it.key() + std::to_string(it->to_int64());
  EXPECT_EQ(keys, "a1b2c3");
  auto it = o.begin();
  ++it;
  it = o.erase(it);
  EXPECT_EQ(it.key(), "c");
  EXPECT_TRUE(o.erase(JsonString("a")));
  EXPECT_FALSE(o.erase(JsonString("a")));
  EXPECT_EQ(write(o), "{\"c\":3}");

  JsonValue arr = parse("[10,20,30]");
  auto ai = arr.begin();
  ai = arr.erase(ai);
  EXPECT_EQ(*ai, JsonValue(20));
  EXPECT_EQ(ai.key(), "");

  JsonValue scalar(1.5);
  EXPECT_TRUE(scalar.begin() == scalar.end());
  EXPECT_TRUE(scalar.erase(scalar.begin()) == scalar.end());
}

TEST(JsonValue, GetAndExists) {
  JsonValue o = parse(R"({"a":[1,2]})");
  EXPECT_TRUE(o.exists("a"));
  EXPECT_FALSE(o.exists("b"));
  EXPECT_EQ(o.get("b", JsonValue("dflt")), JsonValue("dflt"));
  EXPECT_EQ(o["a"].get(1, JsonValue()), JsonValue(2));
  EXPECT_EQ(o["a"].get(5, JsonValue(-1)), JsonValue(-1));
  EXPECT_EQ(JsonValue("s").get(0, JsonValue(-1)), JsonValue("s"));
  EXPECT_EQ(JsonValue().get(0, JsonValue(-1)), JsonValue(-1));
}

TEST(JsonValue, MergeRules) {
  struct Case {
    const char* into;
    const char* src;
    const char* result;
  } cases[] = {
      {R"({"a":{"c":2},"d":3})", R"({"a":{"b":1}})", R"({"a":{"b":1,"c":2},"d":3})"},
      {R"({"x":1})", "[1]", "[1]"},
      {"5", "{}", "5"},
      {"5", R"({"k":true})", R"({"k":true})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"d":2}},"e":null})",
       R"({"a":{"b":{"c":1,"d":2}},"e":null})"},
  };
  for (const Case& c : cases) {
    JsonValue v = parse(c.into);
    v.merge(parse(c.src));
    EXPECT_EQ(write(v), c.result) << c.into << " <- " << c.src;
  }
  JsonValue self = parse(R"({"a":{"b":1}})");
  self.merge(self);
  EXPECT_EQ(write(self), R"({"a":{"b":1}})");
  // Merging a part of the value into the value itself: the part is rebuilt
  // or destroyed while it is being read unless merging works from a copy.
  JsonValue nested = parse(R"({"a":{"a":1,"b":2}})");
  nested.merge(nested["a"]);
  EXPECT_EQ(write(nested), R"({"a":1,"b":2})");
  JsonValue holder = parse(R"([{"x":{"y":1}}])");
  holder.merge(holder[0]);
  EXPECT_EQ(write(holder), R"({"x":{"y":1}})");
}

TEST(JsonValue, EqualityAndOrdering) {
  EXPECT_NE(JsonValue(1), JsonValue(1u));
  EXPECT_NE(JsonValue(1), JsonValue(1.0));
  EXPECT_LT(JsonValue(true), JsonValue(0));
  EXPECT_LT(JsonValue("a"), JsonValue("ab"));
  EXPECT_LT(JsonValue("ab"), JsonValue("b"));
  EXPECT_FALSE(JsonValue() < JsonValue());
  EXPECT_EQ(JsonValue(), JsonValue());
  EXPECT_NE(JsonValue(std::nan("")), JsonValue(std::nan("")));
  EXPECT_LT(JsonValue(-1), JsonValue(0));
  EXPECT_LT(JsonValue(1u), JsonValue(uint64_t{18446744073709551615ull}));
  EXPECT_LT(parse("[1,2]"), parse("[1,3]"));
  EXPECT_LT(parse("[1,2]"), parse("[1,2,0]"));
  EXPECT_LT(parse(R"({"a":9})"), parse(R"({"b":0})"));
  EXPECT_LT(parse(R"({"a":1})"), parse(R"({"a":2})"));
  EXPECT_EQ(parse(R"({"a":[1,{"b":null}]})"), parse(R"({ "a" : [ 1 , { "b" : null } ] })"));
  EXPECT_NE(parse(R"({"a":1})"), parse(R"({"a":1,"b":1})"));
  EXPECT_LE(JsonValue(2), JsonValue(2));
  EXPECT_GT(parse("{}"), parse("[]"));
  EXPECT_GE(JsonValue("b"), JsonValue("a"));
  JsonValue a(1), b(2);
  EXPECT_TRUE(vorn::JsonValuePointerCompare(&a, &b));
  EXPECT_FALSE(vorn::JsonValuePointerCompare(&b, &a));
}

TEST(JsonValue, ConversionTable) {
  struct Case {
    const char* json;
    bool boolean;
    int64_t integer;
    double decimal;  // NaN written as the string "nan" below
    const char* text;
  } cases[] = {
      {"null", false, 0, 0.0, ""},
      {"true", true, 1, 1.0, "true"},
      {"false", false, 0, 0.0, "false"},
      {"-7", true, -7, -7.0, "-7"},
      {"0", false, 0, 0.0, "0"},
      {"18446744073709551615", true, -1, 18446744073709551615.0, "18446744073709551615"},
      {"2.5", true, 3, 2.5, "2.5"},
      {"-2.5", true, -2, -2.5, "-2.5"},
      {"2.0", true, 2, 2.0, "2.0"},
      {"0.0", false, 0, 0.0, "0.0"},
      {"\"0x10\"", false, 16, 16.0, "0x10"},
      {"\"010\"", true, 8, 10.0, "010"},
      {"\"yes\"", true, 0, 0.0, "yes"},
      {"\"No\"", false, 0, 0.0, "No"},
      {"\"0\"", false, 0, 0.0, "0"},
      {"\"12abc\"", true, 12, 12.0, "12abc"},
  };
  for (const Case& c : cases) {
    JsonValue v = parse(c.json);
    EXPECT_EQ(v.to_boolean(), c.boolean) << c.json;
    EXPECT_EQ(v.to_int64(), c.integer) << c.json;
    EXPECT_EQ(v.to_decimal(), c.decimal) << c.json;
    EXPECT_EQ(v.to_string(), c.text) << c.json;
  }
  JsonValue arr = parse("[1]");
  EXPECT_FALSE(arr.to_boolean());
  EXPECT_EQ(arr.to_int64(), 0);
  EXPECT_TRUE(std::isnan(arr.to_decimal()));
  EXPECT_TRUE(std::isnan(parse("{}").to_decimal()));
  EXPECT_EQ(parse("{}").to_string(), "");
  EXPECT_EQ(JsonValue(uint64_t{18446744073709551615ull}).to_uint64(), 18446744073709551615ull);
  // Decimals beyond the integer range saturate instead of overflowing.
  EXPECT_EQ(JsonValue(1e300).to_int64(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(JsonValue(-1e300).to_int64(), std::numeric_limits<int64_t>::min());
}

TEST(JsonValue, ReadingKeepsLastDuplicateAndTypes) {
  JsonValue v = parse(R"({"a":1,"a":2})");
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v["a"], JsonValue(2));
  JsonValue t = parse(R"([null,true,-1,18446744073709551615,1.5,"s",[],{}])");
  const JsonValue::Type types[] = {JsonValue::type_null,    JsonValue::type_boolean,
                                   JsonValue::type_integer, JsonValue::type_uinteger,
                                   JsonValue::type_decimal, JsonValue::type_string,
                                   JsonValue::type_array,   JsonValue::type_object};
  ASSERT_EQ(t.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(t[i].type(), types[i]) << i;
}

TEST(JsonValue, ReadingErrorsLeaveTheValueAndReportTheReason) {
  struct Case {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {"]", "unexpected array end"},
      {"[1,2", "unexpected EOF when parsing array"},
      {R"({"a":1)", "unexpected EOF/EOS"},
      {R"({"a":[1,}]})", "unexpected obj end"},
  };
  for (const Case& c : cases) {
    JsonMemoryReader r(c.text, std::strlen(c.text));
    JsonValue v("untouched");
    r >> v;
    EXPECT_TRUE(r.error()) << c.text;
    EXPECT_EQ(r.error_description().rfind(c.error_prefix, 0), 0u) << r.error_description();
    EXPECT_EQ(v, JsonValue("untouched")) << c.text;
  }
}

TEST(JsonValue, RoundTripThroughReaderAndWriter) {
  const char* docs[] = {
      R"({"quotes":[{"sym":"ABC","bid":101.25,"ask":101.5,"size":300,"ts":1700000000123}],"ok":true})",
      R"([[],{},[[[]]],"\u0000\u001f\"\\/",-0.0,1e-300,18446744073709551615,-9223372036854775808])",
      R"({"z":{"y":{"x":[null,false,"é😀"]}}})",
      // Runs of number characters that are no numbers still read back alike.
      "[+72036820368+5,1+2,-+-,1e0,00000000000000000000009,--1]",
  };
  for (const char* doc : docs) {
    std::string err;
    JsonValue v = parse(doc, &err);
    ASSERT_EQ(err, "") << doc;
    const std::string text = write(v);
    JsonValue back = parse(text, &err);
    ASSERT_EQ(err, "") << text;
    EXPECT_EQ(back, v) << text;
    EXPECT_EQ(write(back), text);
    // The same document fed one byte at a time gives the same tree.
    vorn_test::ChunkReader bytes(vorn_test::ChunkReader::bytes(doc));
    JsonValue split;
    bytes >> split;
    EXPECT_FALSE(bytes.error()) << bytes.error_description();
    EXPECT_EQ(split, v) << doc;
  }
}

TEST(JsonValue, StreamPrinting) {
  std::ostringstream os;
  os << JsonValue("a\"b") << "|" << parse(R"({"s":"a\"b"})") << "|" << JsonValue(true) << "|"
     << JsonValue() << "|" << JsonValue(-3) << "|" << JsonValue(2.5) << "|" << parse("[1,[2]]");
  EXPECT_EQ(os.str(), "a\"b|{\"s\":\"a\\\"b\"}|1|null|-3|2.5|[1,[2]]");
}

TEST(JsonValue, CopyIsDeepAndAssignmentReplaces) {
  JsonValue a = parse(R"({"k":[1,{"x":"y"}]})");
  JsonValue b(a);
  b["k"][1]["x"] = "changed";
  EXPECT_EQ(write(a), R"({"k":[1,{"x":"y"}]})");
  EXPECT_EQ(write(b), R"({"k":[1,{"x":"changed"}]})");
  b = JsonValue(7);
  EXPECT_EQ(b, JsonValue(7));
  b = a;
  EXPECT_EQ(b, a);
  // Assigning a value's own element into it.
  b = b["k"];
  EXPECT_EQ(write(b), R"([1,{"x":"y"}])");
  b.push_back(b);
  EXPECT_EQ(write(b), R"([1,{"x":"y"},[1,{"x":"y"}]])");
}

TEST(JsonValue, TypeConstructorsAndEmptiness) {
  EXPECT_EQ(write(JsonValue(JsonValue::type_object)), "{}");
  EXPECT_EQ(write(JsonValue(JsonValue::type_array)), "[]");
  EXPECT_EQ(write(JsonValue(JsonValue::type_string)), "\"\"");
  EXPECT_EQ(write(JsonValue(JsonValue::type_decimal)), "0.0");
  EXPECT_TRUE(JsonValue().empty());
  EXPECT_TRUE(JsonValue(JsonValue::type_array).empty());
  EXPECT_FALSE(JsonValue(0).empty());
  EXPECT_TRUE(JsonValue(2.0).is_numeric());
  EXPECT_FALSE(JsonValue("2").is_numeric());
  EXPECT_EQ(JsonValue("-5").to_int(), -5);
  EXPECT_EQ(JsonValue(7u).to_uint(), 7u);
}

namespace {

// Walks a chain built by deep_chain() without recursion; returns its depth
// and checks the innermost value.
size_t chain_depth(const JsonValue& root, int64_t* innermost) {
  size_t depth = 0;
  const JsonValue* cur = &root;
  for (;;) {
    if (cur->type() == JsonValue::type_array) {
      cur = &(*cur)[static_cast<size_t>(0)];
    } else if (cur->type() == JsonValue::type_object) {
      cur = &(*cur)["k"];
    } else {
      break;
    }
    ++depth;
  }
  *innermost = cur->to_int64();
  return depth;
}

// Arrays and objects alternating, nested depth levels, 42 at the bottom;
// every hundredth level also holds a string, so teardown frees more than the
// chain.
JsonValue deep_chain(size_t depth) {
  JsonValue root;
  JsonValue* cur = &root;
  for (size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      cur = &(*cur)[static_cast<size_t>(0)];
    } else {
      if (i % 100 == 1) (*cur)["s"] = "a string too long for the short-string buffer";
      cur = &(*cur)["k"];
    }
  }
  *cur = JsonValue(42);
  return root;
}

}  // namespace

TEST(JsonValue, TreesNestedFarDeeperThanTheReaderAllowsCopyAndFree) {
  // Hundreds of thousands of levels: plain recursion needs tens of megabytes of
  // stack for them, far beyond any thread's.
  const size_t kDepth = 400000;
  JsonValue* original = new JsonValue(deep_chain(kDepth));
  JsonValue assigned;
  assigned = *original;  // the copy constructor does the work
  delete original;       // freeing must not follow the chain on the stack
  int64_t bottom = 0;
  EXPECT_EQ(chain_depth(assigned, &bottom), kDepth);
  EXPECT_EQ(bottom, 42);
  assigned.resize(0);
  EXPECT_EQ(assigned.size(), 0u);
}

TEST(JsonValue, CopyOfAModeratelyDeepTreeKeepsItsContents) {
  // Deeper than the levels copied directly, shallow enough to compare.
  const JsonValue v = deep_chain(300);
  const JsonValue c(v);
  EXPECT_EQ(c, v);
  EXPECT_EQ(write(c), write(v));
}

// Chains of one container kind: arrays held by arrays are queued by the
// array walk, objects held by objects by the map's own teardown. Neither may
// follow the chain on the stack.
TEST(JsonValue, ChainsOfOneContainerKindFreeWithoutRecursion) {
  const size_t kDepth = 300000;
  for (const bool arrays : {true, false}) {
    SCOPED_TRACE(arrays ? "arrays" : "objects");
    // Freed in a child: a recursive teardown overflows the stack there and
    // fails this test instead of ending the whole suite.
    EXPECT_EXIT(
        {
          JsonValue* root = new JsonValue;
          JsonValue* cur = root;
          for (size_t i = 0; i < kDepth; ++i) {
            if (i % 1000 == 0)
              (arrays ? (*cur)[static_cast<size_t>(1)] : (*cur)["s"]) = "a long string to free";
            cur = arrays ? &(*cur)[static_cast<size_t>(0)] : &(*cur)["k"];
          }
          *cur = JsonValue("bottom");
          delete root;
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Every payload kind at several levels, freed through every entry: the
// destructor, replacement by assignment, erase and resize. The sanitizer
// build shows a leak or a double free.
TEST(JsonValue, MixedTreesFreeEveryPayload) {
  std::string text = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) text += ',';
    text += R"({"s":"a string longer than sixteen bytes","n":[1,[2,[3,{"x":[[]],"y":{}}]]],)"
            R"("o":{"p":{"q":[true,null,1.5,"t"]}},"u":18446744073709551615})";
  }
  text += "]";
  JsonValue v = parse(text);
  ASSERT_EQ(v.size(), 200u);
  JsonValue copy = v;
  EXPECT_TRUE(v.erase(static_cast<size_t>(3)));
  EXPECT_TRUE(v[static_cast<size_t>(0)].erase("o"));
  v[static_cast<size_t>(1)]["n"] = 5;
  v.resize(10);
  EXPECT_EQ(v.size(), 10u);
  v = copy[static_cast<size_t>(2)];
  EXPECT_EQ(v["o"]["p"]["q"][static_cast<size_t>(3)], JsonValue("t"));
}

// The element stack is reused from one document to the next: an array cut
// short by an error must leave nothing behind for the next reading, on any
// thread.
TEST(JsonValue, ReadingAfterAFailedArrayStartsClean) {
  auto run = [](int seed, bool* ok) {
    *ok = true;
    for (int i = 0; i < 200; ++i) {
      std::string error;
      JsonValue bad = parse("[1,[2,3,[4,\"x\"," + std::to_string(seed) + ",", &error);
      if (error.empty() || bad.type() != JsonValue::type_null) *ok = false;
      JsonValue good = parse("[[" + std::to_string(seed) + "],7]");
      if (write(good) != "[[" + std::to_string(seed) + "],7]") *ok = false;
    }
  };
  bool ok_main = false;
  run(0, &ok_main);
  EXPECT_TRUE(ok_main);
  bool ok[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(run, t + 1, &ok[t]);
  for (std::thread& t : threads) t.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

// Teardown keeps its work list per thread: deep trees copied and freed on
// several threads at once stay apart (the thread sanitizer build watches).
TEST(JsonValue, DeepTreesFreeOnSeveralThreadsAtOnce) {
  const size_t kDepth = 100000;
  bool ok[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ok, t, kDepth] {
      for (int round = 0; round < 3; ++round) {
        JsonValue* tree = new JsonValue(deep_chain(kDepth + static_cast<size_t>(t)));
        JsonValue copy(*tree);
        delete tree;
        int64_t bottom = 0;
        ok[t] = chain_depth(copy, &bottom) == kDepth + static_cast<size_t>(t) && bottom == 42;
        if (!ok[t]) return;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

namespace {
// A reader whose source reads a document of its own, on the same thread,
// each time it is asked for more: both readings gather array elements while
// the other is half done.
class NestedSource : public vorn::JsonReader {
 public:
  explicit NestedSource(std::vector<std::string> chunks) : m_chunks(std::move(chunks)) { reset(); }
  std::vector<std::string> inner;

 protected:
  void underflow() override {
    if (m_next >= m_chunks.size()) return vorn::JsonReader::underflow();
    const std::string side = "[[1,2],[3,[4,5]],\"chunk " + std::to_string(m_next) + "\"]";
    JsonMemoryReader r(side.data(), side.size());
    JsonValue v;
    r >> v;
    inner.push_back(r.error() ? r.error_description() : write(v));
    m_current = m_chunks[m_next++];
    set_buffer(m_current.data(), m_current.data() + m_current.size(), m_next == m_chunks.size());
  }

 private:
  std::vector<std::string> m_chunks;
  std::string m_current;
  size_t m_next = 0;
};
}  // namespace

TEST(JsonValue, ReadingFromInsideAReadingOnTheSameThread) {
  NestedSource r({"[[10,", "20],[30,[", "40]],50", ",[60]]"});
  JsonValue v;
  r >> v;
  ASSERT_FALSE(r.error()) << r.error_description();
  EXPECT_EQ(write(v), "[[10,20],[30,[40]],50,[60]]");
  ASSERT_EQ(r.inner.size(), 4u);
  for (size_t i = 0; i < r.inner.size(); ++i)
    EXPECT_EQ(r.inner[i], "[[1,2],[3,[4,5]],\"chunk " + std::to_string(i) + "\"]");
}
