/*
 * Exercises an argument parser that turns an argv array or a line of text into a word list, finds
 * flags and the values that follow them, converts values to typed results, and edits the list with
 * set and erase. The char** view from get_argv is a cache over the words, rebuilt after changes
 * and when printing. validate and fill_filenames share a count of file names: a count made by
 * validate is reused, while assignment recounts. Each test builds its own parser, mostly through
 * parse, so no state carries from one test to the next.
 */
#include <vorn/ArgumentParser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Collects the words through size and operator[], the public view the tests compare against.
Words words_of(const vorn::ArgumentParser& p) {
  Words w;
  for (size_t i = 0; i < p.size(); ++i) w.push_back(p[i]);
  return w;
}

// Cuts the line into words on a fresh parser, with option splitting and appending both off.
vorn::ArgumentParser parse(const std::string& line) {
  vorn::ArgumentParser p;
  p.set_args(line, false, false);
  return p;
}

TEST(ArgumentParser, SplitsCombinedSingleLetterOptionsOnlyWhenAsked) {
  char a0[] = "prog", a1[] = "-fout.txt", a2[] = "--x", a3[] = "-5x", a4[] = "-", a5[] = "-y";
  char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
  // With splitting on, "-fout.txt" becomes "-f" and "out.txt", while "--x", "-5x" (a digit after
  // the dash), the lone "-" and the two-letter "-y" stay whole.
  EXPECT_EQ(words_of(vorn::ArgumentParser(6, argv, true)),
            (Words{"prog", "-f", "out.txt", "--x", "-5x", "-", "-y"}));
  EXPECT_EQ(words_of(vorn::ArgumentParser(6, argv, false)),
            (Words{"prog", "-fout.txt", "--x", "-5x", "-", "-y"}));
  vorn::ArgumentParser p;
  // Splitting happens once: "-abc" gives "-a" and "bc", not three options.
  p.set_args("-abc", true, false);
  EXPECT_EQ(words_of(p), (Words{"-a", "bc"}));
}

TEST(ArgumentParser, TextIsCutAtBlanksWithoutQuoting) {
  // Quotes are not honoured, so "b c" breaks into two words that keep their quote marks.
  EXPECT_EQ(words_of(parse("  a \"b c\"  ")), (Words{"a", "\"b", "c\""}));
  vorn::ArgumentParser p = parse("prog -v");
  // With the third argument true, the words are appended to the existing ones; a tab separates
  // words just as a blank does.
  p.set_args("x\ty", false, true);
  EXPECT_EQ(words_of(p), (Words{"prog", "-v", "x", "y"}));
}

TEST(ArgumentParser, FindValTakesTheWordAfterTheFirstMatch) {
  struct Case {
    const char* line;
    int start;
    int expected;
  };
  // find_val gives the index after the first match at or past start, or -1 when the match is the
  // last word; in "prog -p -p 80" from 0 the second -p is taken as the value (index 2), and from 2
  // the value is 80 (index 3).
  const Case cases[] = {{"prog -p", 0, -1},
                        {"prog -p 80", 0, 2},
                        {"prog -p -p 80", 0, 2},
                        {"prog -p -p 80", 2, 3},
                        {"prog", 0, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(parse(c.line).find_val(c.start, "-p"), c.expected) << c.line;
}

TEST(ArgumentParser, Exists) {
  // With the second argument true, the option must be followed by a value; the program name counts
  // as a word.
  EXPECT_FALSE(parse("prog -p").exists("-p", true));
  EXPECT_TRUE(parse("prog -p").exists("-p", false));
  EXPECT_TRUE(parse("prog -p").exists("prog", false));
  const vorn::ArgumentParser p = parse("prog -v --config a.cfg");
  // The first list holds flags and the second holds options that need a value; empty lists are
  // satisfied.
  EXPECT_TRUE(p.exists(Words{"-v"}, Words{"--config"}));
  EXPECT_TRUE(p.exists(Words{}, Words{}));
  EXPECT_FALSE(p.exists(Words{"-q"}, Words{}));
  // The string forms take comma-separated names; blanks and empty items are skipped.
  EXPECT_TRUE(p.exists(" -v ,, ", "--config"));
  EXPECT_TRUE(p.exists("", "-v, --config"));  // any following word counts as the value
  EXPECT_FALSE(p.exists("", "a.cfg"));        // the last word has none
  EXPECT_FALSE(p.exists("-q", ""));
}

TEST(ArgumentParser, TypedValues) {
  const vorn::ArgumentParser p =
      parse("prog -n 42 -u 65535 -l 12345678901 -s text -x 12abc -w abc");
  // Values are parsed from their leading digits: "12abc" gives 12, "abc" gives 0 rather than the
  // default, and 12345678901, which is over 32 bits, comes through whole.
  EXPECT_EQ(p.get<int>("-n", 0), 42);
  EXPECT_EQ(p.get<unsigned short>("-u", static_cast<unsigned short>(0)), 65535);
  EXPECT_EQ(p.get<unsigned long>("-l", 0ul), 12345678901ul);
  EXPECT_EQ(p.get<std::string>("-s", "dflt"), "text");
  EXPECT_EQ(p.get<std::string>("-missing", "dflt"), "dflt");
  EXPECT_EQ(p.get<int>("-x", 0), 12);
  EXPECT_EQ(p.get<int>("-w", 5), 0);
  int v = 7;
  // The pointer form returns false and leaves v alone when the option is missing.
  EXPECT_FALSE(p.get("-missing", &v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(p.get("-n", &v));
  EXPECT_EQ(v, 42);
}

TEST(ArgumentParser, BooleanValues) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Words match regardless of case, and numbers count by their value, so "0x10" is false while "7"
  // and "12abc" are true.
  const Case cases[] = {{"YES", true},    {"No", false},   {"true", true},
                        {"FALSE", false}, {"0x10", false}, {"7", true},
                        {"0", false},     {"off", false},  {"12abc", true}};
  for (const Case& c : cases) {
    const vorn::ArgumentParser p(Words{"prog", "-b", c.value});
    bool b = !c.expected;
    EXPECT_TRUE(p.get("-b", &b));
    EXPECT_EQ(b, c.expected) << c.value;
  }
  const vorn::ArgumentParser empty_value(Words{"prog", "-b", ""});
  // An empty value is false even when the default is true.
  EXPECT_FALSE(empty_value.get<bool>("-b", true));
  bool untouched = true;
  EXPECT_FALSE(parse("prog").get("-b", &untouched));
  EXPECT_TRUE(untouched);
}

TEST(ArgumentParser, GetAllCollectsEveryValue) {
  Words dest{"old"};
  // With the last argument false, dest is replaced and "old" is gone; with true, values are
  // appended, and a trailing --config with no value adds nothing; a miss returns false and leaves
  // dest empty.
  EXPECT_TRUE(parse("prog --config a x --config b").get_all("--config", &dest, false));
  EXPECT_EQ(dest, (Words{"a", "b"}));
  EXPECT_TRUE(parse("prog --config c --config").get_all("--config", &dest, true));
  EXPECT_EQ(dest, (Words{"a", "b", "c"}));
  EXPECT_FALSE(parse("prog").get_all("--config", &dest, false));
  EXPECT_TRUE(dest.empty());
}

TEST(ArgumentParser, SetAndErase) {
  struct Case {
    const char* before;
    const char* after;
  };
  // set replaces a value, supplies a missing one, appends the option when it is absent, and treats
  // a following "-v" as the old value and replaces it.
  const Case set_cases[] = {{"prog --port 80", "prog --port 81"},
                            {"prog --port", "prog --port 81"},
                            {"prog", "prog --port 81"},
                            {"prog --port -v", "prog --port 81"}};
  for (const Case& c : set_cases) {
    vorn::ArgumentParser p = parse(c.before);
    p.set("--port", "81");
    EXPECT_EQ(p.get_args(), c.after) << c.before;
  }
  const Case erase_cases[] = {{"prog -c x y", "prog y"}, {"prog -c", "prog"}, {"prog y", "prog y"}};
  for (const Case& c : erase_cases) {
    vorn::ArgumentParser p = parse(c.before);
    // With true, erase also removes the following word; with false, only the option goes.
    p.erase("-c", true);
    EXPECT_EQ(p.get_args(), c.after) << c.before;
  }
  vorn::ArgumentParser p = parse("prog -c x");
  p.erase("-c", false);
  EXPECT_EQ(p.get_args(), "prog x");
  // Setting a flag that is already present does not add it a second time.
  p.set("-v");
  p.set("-v");
  EXPECT_EQ(p.get_args(), "prog x -v");
}

TEST(ArgumentParser, ValidateAndFileNames) {
  const Words flags{"-v"}, opts{"-c"};
  struct Case {
    const char* line;
    bool valid;
    Words files;  // fill_filenames on a fresh parser (counted afresh)
  };
  // fill_filenames returns true only when it collects a name, and it counts "-x" as one even
  // though validate rejects that line.
  const Case cases[] = {
      {"prog -v -c f a b", true, {"a", "b"}},
      {"prog", true, {}},
      {"prog -c -v", true, {}},  // the value is not examined
      {"prog a -v", false, {}},
      {"prog -c", false, {}},
      {"prog -x", false, {"-x"}},
      {"prog -v a -c x", false, {}},
  };
  for (const Case& c : cases) {
    const vorn::ArgumentParser p = parse(c.line);
    EXPECT_EQ(p.validate(flags, opts, true), c.valid) << c.line;
    Words files;
    EXPECT_EQ(parse(c.line).fill_filenames(flags, opts, &files), !c.files.empty()) << c.line;
    EXPECT_EQ(files, c.files) << c.line;
  }
  EXPECT_FALSE(parse("prog a").validate(flags, opts, false));
  // The comma-string lists behave like the vectors, and a repeated flag is accepted.
  EXPECT_TRUE(parse("prog -v -v").validate("-v", "-c", false));
  // An empty word fails validation.
  EXPECT_FALSE(vorn::ArgumentParser(Words{"prog", ""}).validate(flags, opts, true));

  // A count made by validate is used as it stands, appended to what is there.
  const vorn::ArgumentParser p = parse("prog -v -c f a b");
  ASSERT_TRUE(p.validate("-v", "-c", true));
  Words files{"z"};
  EXPECT_TRUE(p.fill_filenames("-v", "-c", &files));
  EXPECT_EQ(files, (Words{"z", "a", "b"}));
}

TEST(ArgumentParser, ArgvCacheFollowsChanges) {
  vorn::ArgumentParser p = parse("prog -v");
  // The argv view ends with a null pointer after its argc entries.
  ASSERT_EQ(p.get_argc(), 2);
  char** argv = p.get_argv();
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "-v");
  EXPECT_EQ(argv[2], nullptr);
  // app_name replaces word 0, and the view follows the change.
  p.app_name("svc");
  EXPECT_STREQ(p.get_argv()[0], "svc");
  EXPECT_EQ(p.app_name(), "svc");
  vorn::ArgumentParser none;
  EXPECT_EQ(none.get_argc(), 0);
  EXPECT_EQ(none.get_argv()[0], nullptr);
  EXPECT_EQ(none.app_name(), "");
  // On an empty parser, app_name adds the first word.
  none.app_name("only");
  EXPECT_EQ(none.get_args(), "only");
  // at returns the default for an index past the end.
  EXPECT_EQ(p.at(1, "d"), "-v");
  EXPECT_EQ(p.at(5, "d"), "d");
}

TEST(ArgumentParser, PrintsTheArgvView) {
  struct Case {
    const char* line;
    const char* text;
  };
  const Case cases[] = {{"prog -v", " argc:2 { {prog}, {-v} }"}, {"", " argc:0 {  }"}};
  for (const Case& c : cases) {
    std::ostringstream os;
    os << parse(c.line);
    EXPECT_EQ(os.str(), c.text) << c.line;
  }
  vorn::ArgumentParser p = parse("prog -v");
  // The view is built here, before app_name changes word 0.
  p.get_argv();
  p.app_name("svc");  // printing rebuilds the stale view
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str(), " argc:2 { {svc}, {-v} }");
}

TEST(ArgumentParser, CopiesAreIndependent) {
  vorn::ArgumentParser a = parse("prog -v x");
  ASSERT_TRUE(a.validate("-v", "", true));
  // The copy has its own words and its own argv view, unaffected by later changes to a.
  vorn::ArgumentParser b(a);
  a.set("-q");
  EXPECT_EQ(b.get_args(), "prog -v x");
  EXPECT_STREQ(b.get_argv()[2], "x");
  b = a;
  EXPECT_EQ(b.get_args(), "prog -v x -q");
  Words files;
  EXPECT_FALSE(b.fill_filenames("-v,-q", "", &files));  // recounted after assignment
}

}  // namespace
