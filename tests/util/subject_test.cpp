/*
 * Tests matching of dot-separated subjects against single patterns and '|'-separated pattern
 * lists.
 */
#include <vorn/utils/string_utils.h>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* subject;
  const char* pattern;
  bool match;
};

TEST(SubjectMatching, SingleCases) {
  const Case cases[] = {
      {"A.B.Q", "A.B.Q", true}, {"A.B.Q", "A.B.D", false}, {"A.B.Q", "A.*.Q", true},
      {"A.B", "A.*", true},     {"A.B.Q", "A.*", false},   {"A.B.Q", "A.>", true},
      {"A", "A.>", false},      {"A.B.Q", "A.+", true},    {"A", "A.+", true},
      {"B", "A.+", false},      {"A", "*.+", true},        {"A.B.Q", ">.X", true},
      {"A", ">", true},         {"A.B", "A", false},       {"", "", true},
      {"", "*", true},          {"A", "", false},          {"AB.Q", "A.Q", false},
      {"a.b", "A.B", false},    {"A.B", "*X.B", true},     {"A..B", "A.*.B", true},
      {"A.B", "A.B.C", false},  {"A.B", "A.B.+", true},
  };
  // Matching is case-sensitive and goes token by token: a token starting with '*' matches any one
  // token, even an empty one; '>' matches one or more tokens and ignores the rest of the pattern;
  // '+' matches zero or more.
  for (const Case& c : cases)
    EXPECT_EQ(vorn::subjcmp(c.subject, c.pattern), c.match) << c.subject << " ~ " << c.pattern;
}

TEST(SubjectMatching, PatternLists) {
  const Case cases[] = {
      {"A.B", "X.Y|A.*", true},  {"A.B", "X.Y|Z", false}, {"", "A|", true},
      {"A.B", "A.*|", true},     {"Q", "|Q", true},       {"A.B.Q", "A.>", true},
      {"A.B", "A.B.C|A", false},
  };
  // A list matches when any alternative does, and an empty alternative matches the empty subject.
  for (const Case& c : cases)
    EXPECT_EQ(vorn::multisubjcmp(c.subject, c.pattern), c.match) << c.subject << " ~ " << c.pattern;
}

}  // namespace
