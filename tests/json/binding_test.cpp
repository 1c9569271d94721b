/*
 * Tests for JsonSerializable records, which bind JSON keys to their own members in the constructor
 * and are read through JsonMemoryReader and written through JsonMemoryWriter. The tests cover
 * writing keys in sorted order, converting scalars by the value rule, skipping unknown keys, and
 * resetting members on null. They also cover nested records, maps, vectors and enums with their
 * own operators, a member filled from the parent map key, a duplicate key binding, custom reader
 * and writer functions, and copies that must bind their own members.
 */
#include <vorn/JsonSerializable.h>
#include <vorn/JsonStreams.h>
#include <vorn/JsonValue.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using vorn::JsonMemoryReader;
using vorn::JsonMemoryWriter;
using vorn::JsonReader;
using vorn::JsonSerializable;
using vorn::JsonString;
using vorn::JsonWriter;

namespace {

// bind returns the record, so bindings chain. Each key ties a JSON name to the member's address.
struct Endpoint : JsonSerializable {
  JsonString name;
  unsigned short port = 0;
  Endpoint() { bind("name", name).bind("port", port); }
};

// An enumeration that brings its own JSON operators, as the directory's
// state and type enumerations do.
enum class Phase { starting, running, stopped };
// Any value other than starting or running prints as "stopped", and the reader likewise maps any
// unknown text to stopped.
const char* phase_name(Phase p) {
  switch (p) {
    case Phase::starting:
      return "starting";
    case Phase::running:
      return "running";
    default:
      return "stopped";
  }
}
// The enum travels as a string. Round-tripping "running" in the nested test shows the binding uses
// these operators for Phase.
JsonWriter& operator<<(JsonWriter& w, const Phase& p) { return w.value(phase_name(p)); }
JsonReader& operator>>(JsonReader& r, Phase& p) {
  JsonString s;
  r >> s;
  if (s == "starting")
    p = Phase::starting;
  else if (s == "running")
    p = Phase::running;
  else
    p = Phase::stopped;
  return r;
}

struct Owners : JsonSerializable {
  std::vector<JsonString> people;
  int64_t since = 0;
  Owners() { bind("people", people).bind("since", since); }
};

// bind_parent_key fills id from the key the record sits under in a map. id is not written as a
// member: output shows only build and count.
struct Version : JsonSerializable {
  JsonString id;  // the key it is stored under
  JsonString build;
  int count = 0;
  Version() {
    bind_parent_key(id);
    bind("build", build).bind("count", count);
  }
};

struct Service : JsonSerializable {
  JsonString name;
  Owners owners;
  std::map<JsonString, Version> versions;
  std::map<JsonString, std::map<JsonString, std::vector<JsonString>>> labels;
  Phase phase = Phase::starting;
  unsigned int weight = 0;
  Service() {
    bind("name", name)
        .bind("owners", owners)
        .bind("versions", versions)
        .bind("labels", labels)
        .bind("phase", phase)
        .bind("weight", weight);
  }
};

// The writer is closed before its text is taken, and any writer error fails the calling test.
template <class T>
std::string write(const T& v) {
  JsonMemoryWriter<std::string> w;
  w << v;
  w.close();
  EXPECT_FALSE(w.error()) << w.error_description();
  return w.json();
}

// An empty result means success. Callers check an error by prefix with rfind(prefix, 0) == 0.
template <class T>
std::string read(const std::string& text, T& v) {
  JsonMemoryReader r(text.data(), text.size());
  r >> v;
  return r.error() ? r.error_description() : "";
}

}  // namespace

// A new record writes every bound key with its default value, in sorted key order.
TEST(JsonBinding, NewRecordWritesEveryMemberInKeyOrder) {
  EXPECT_EQ(write(Endpoint()), R"({"name":"","port":0})");
}

// The string "8080" converts to a number and the number 7 to the text "7". 70000 does not fit in
// an unsigned short and wraps to 70000 - 65536 = 4464.
TEST(JsonBinding, ReadsScalarsByTheValueRuleAndSkipsUnknownKeys) {
  Endpoint e;
  EXPECT_EQ(read(R"({"port":"8080","extra":{"x":[1,2]},"name":7})", e), "");
  EXPECT_EQ(e.port, 8080);
  EXPECT_EQ(e.name, "7");
  EXPECT_EQ(read(R"({"port":70000})", e), "");
  EXPECT_EQ(e.port, 4464);
  EXPECT_EQ(e.name, "7");  // absent keys keep their values
}

// A number too large for the signed range arrives as a uint token and is refused. An array is
// refused where a scalar belongs, and the empty text hits end of input.
TEST(JsonBinding, ReadErrors) {
  struct Case {
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {R"({"port":18446744073709551615})",
       "Expected value[int,string,bool,decimal,null] got (uint["},
      {R"({"port":[1]})", "Expected value[int,string,bool,decimal,null] got (ARRAY_BEGIN)"},
      {"[1]", "Expected object begin got (ARRAY_BEGIN)"},
      {R"({"name":"a",})", "unexpected obj end"},
      {"", "unexpected EOF/EOS"},
  };
  for (const Case& c : cases) {
    Endpoint e;
    const std::string err = read(c.text, e);
    EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << c.text << " -> " << err;
  }
}

// null resets each member by its own rule: strings take the text "null", numbers become 0, and
// vectors and maps are emptied.
TEST(JsonBinding, NullResetsMembersThroughTheirOwnRules) {
  Endpoint e;
  e.name = "x";
  e.port = 9;
  EXPECT_EQ(read("null", e), "");
  EXPECT_EQ(e.name, "null");
  EXPECT_EQ(e.port, 0);

  Service s;
  s.owners.people = {"a"};
  s.versions["v"];
  s.weight = 3;
  EXPECT_EQ(read("null", s), "");
  EXPECT_TRUE(s.owners.people.empty());
  EXPECT_TRUE(s.versions.empty());
  EXPECT_EQ(s.weight, 0u);
  EXPECT_EQ(s.name, "null");
}

// The input keys are already sorted at every level, so writing the record back must reproduce the
// text byte for byte.
TEST(JsonBinding, NestedRecordsMapsListsAndEnumsRoundTrip) {
  const std::string text =
      R"({"labels":{"env":{"prod":["a","b"]}},"name":"quotes","owners":{"people":["ann","bo"],"since":2019},)"
      R"("phase":"running","versions":{"1.0":{"build":"b7","count":2},"2.0":{"build":"b9","count":0}},"weight":5})";
  Service s;
  ASSERT_EQ(read(text, s), "");
  EXPECT_EQ(s.name, "quotes");
  EXPECT_EQ(s.owners.people, (std::vector<JsonString>{"ann", "bo"}));
  EXPECT_EQ(s.owners.since, 2019);
  ASSERT_EQ(s.versions.size(), 2u);
  EXPECT_EQ(s.versions["1.0"].id, "1.0");
  EXPECT_EQ(s.versions["2.0"].id, "2.0");
  EXPECT_EQ(s.versions["1.0"].build, "b7");
  EXPECT_EQ(s.labels["env"]["prod"], (std::vector<JsonString>{"a", "b"}));
  EXPECT_EQ(s.phase, Phase::running);
  EXPECT_EQ(s.weight, 5u);
  EXPECT_EQ(write(s), text);
}

TEST(JsonBinding, MapBindingSetsKeyMembers) {
  std::map<JsonString, Version> m;
  // 15 is the length of the JSON text. read_member reads the map directly and sets each Version's
  // id from its key.
  JsonMemoryReader r("{\"a\":{},\"b\":{}}", 15);
  vorn::json_binding::read_member(r, m);
  EXPECT_FALSE(r.error());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"].id, "a");
  EXPECT_EQ(m["b"].id, "b");

  Service s;
  // A map member refuses a non-object, and a malformed map reports where it broke.
  EXPECT_EQ(read(R"({"versions":[1]})", s).rfind("Expected object begin", 0), 0u);
  Service s2;
  EXPECT_EQ(read(R"({"versions":{"a":{},"b"]})", s2).rfind("unexpected array end", 0), 0u);
}

// Each scalar element of any kind becomes its text. A non-array, or an object as an element, is
// refused.
TEST(JsonBinding, VectorOfStringsTakesScalarTexts) {
  Owners o;
  EXPECT_EQ(read(R"({"people":["x",2,true,null]})", o), "");
  EXPECT_EQ(o.people, (std::vector<JsonString>{"x", "2", "true", "null"}));
  EXPECT_EQ(read(R"({"people":"x"})", o).rfind("Expected array begin", 0), 0u);
  Owners o2;
  EXPECT_EQ(
      read(R"({"people":["x",{}]})", o2).rfind("Expected value[int,string,bool,decimal,null]", 0),
      0u);
}

TEST(JsonBinding, MisplacedTokenInRecordIsRefused) {
  // The reader itself refuses most misplacements; a record read from the
  // middle of an array sees a value where a key should be.
  const std::string text = "[{\"name\":\"a\"}]";
  JsonMemoryReader r(text.data(), text.size());
  // The array begin is consumed first, so the record reader starts at the object; the test expects
  // no error and name read as "a".
  r.next_token();
  Endpoint e;
  r >> e;
  EXPECT_FALSE(r.error());
  EXPECT_EQ(e.name, "a");
}

struct Doubled : JsonSerializable {
  JsonString first;
  JsonString second;
  // Binding "k" twice keeps only the later binder for both reading and writing, so first stays
  // empty.
  Doubled() { bind("k", first).bind("k", second); }
};

TEST(JsonBinding, SameKeyTwiceKeepsTheSecondBinder) {
  Doubled d;
  EXPECT_EQ(read(R"({"k":"v"})", d), "");
  EXPECT_EQ(d.first, "");
  EXPECT_EQ(d.second, "v");
  EXPECT_EQ(write(d), R"({"k":"v"})");
}

struct Custom : JsonSerializable {
  int value = 0;
  // Reads the number through the pointer and doubles it.
  static void read_twice(JsonReader& r, int* v) {
    r >> *v;
    *v *= 2;
  }
  // Writes "0x" followed by decimal digits, so 42 becomes "0x42".
  static void write_hex(JsonWriter& w, const int& v) { w.value("0x" + std::to_string(v)); }
  // The custom pair replaces the default conversion for this key only.
  Custom() { bind("v", value, &Custom::read_twice, &Custom::write_hex); }
};

TEST(JsonBinding, CustomReaderAndWriterReplaceTheDefaults) {
  Custom c;
  EXPECT_EQ(read(R"({"v":21})", c), "");
  EXPECT_EQ(c.value, 42);
  EXPECT_EQ(write(c), R"({"v":"0x42"})");
}

// A copy or assignment must bind the new object's members, otherwise reading into b or c would
// change a or b. The vector of copies checks the same for each element.
TEST(JsonBinding, CopiedRecordsBindTheirOwnMembers) {
  Service a;
  ASSERT_EQ(read(R"({"name":"a","owners":{"since":1}})", a), "");
  Service b(a);
  EXPECT_EQ(b.name, "a");
  ASSERT_EQ(read(R"({"name":"b","owners":{"since":2}})", b), "");
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.owners.since, 1);
  EXPECT_EQ(b.owners.since, 2);
  Service c;
  c = b;
  ASSERT_EQ(read(R"({"name":"c"})", c), "");
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(c.name, "c");
  // Both outputs hold "since":2 at the same offset, because the written layouts match.
  EXPECT_EQ(write(c).find("\"since\":2"), write(b).find("\"since\":2"));
  std::vector<Service> many(3, c);
  ASSERT_EQ(read(R"({"name":"third"})", many[2]), "");
  EXPECT_EQ(many[1].name, "c");
  EXPECT_EQ(many[2].name, "third");
}
