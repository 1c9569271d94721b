/*
 * These tests cover vorn::Utility, built from argc and argv and set up by initialize with two
 * lists of options; "-o" takes a value and "-v" does not. The remaining words name files, which
 * getline and read run through in order as one stream. A file that cannot be opened is reported on
 * stdout and skipped, and initialize fails only if none opens. With no file names, standard input
 * is read. Argv keeps the argument strings alive, and the fixture writes the input files into a
 * temporary directory.
 */
#include <vorn/Utility.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// argv built from words, kept alive for the utility's lifetime.
struct Argv {
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    // Each pointer points into a string's own buffer, so words must not change after this. The
    // trailing null pointer ends argv as usual.
    for (auto& s : words) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> words;
  std::vector<char*> ptrs;
};

class UtilityFiles : public ::testing::Test {
 protected:
  std::string file(const char* name, const std::string& content) {
    const std::string p = (m_dir / name).string();
    // Binary mode writes the content byte for byte. The stream is flushed and closed at the end of
    // this statement, before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string missing(const char* name) { return (m_dir / name).string(); }

  qrvqd_test::TempDir m_tmp{"qrvqd_utility"};
  // m_dir refers into m_tmp and is declared after it, so it is initialised once m_tmp exists.
  const fs::path& m_dir = m_tmp.path();
};

// Reads lines into a buffer of n bytes until getline fails. Each line read is copied out of the
// buffer.
std::vector<std::string> all_lines(const vorn::Utility& u, std::streamsize n = 64) {
  std::vector<std::string> lines;
  std::vector<char> buf(static_cast<size_t>(n));
  while (u.getline(buf.data(), n)) lines.push_back(buf.data());
  return lines;
}

TEST_F(UtilityFiles, LinesRunThroughFilesInOrder) {
  Argv a({"prog", "-v", "-o", "out", file("a", "a1\na2"), file("b", "b1\n")});
  vorn::Utility u(a.argc(), a.argv());
  EXPECT_EQ(u.app_name(), "prog");
  ASSERT_TRUE(u.initialize("-v", "-o"));
  // The last line of a file without a newline is still a line.
  EXPECT_EQ(all_lines(u), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(u.get_arguments().get<std::string>("-o", ""), "out");
}

TEST_F(UtilityFiles, MissingFileIsReportedAndSkipped) {
  const std::string gone = missing("gone");
  Argv a({"prog", gone, file("b", "b1\n")});
  vorn::Utility u(a.argc(), a.argv());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(u.initialize(std::vector<std::string>{}, std::vector<std::string>{}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't open file " + gone + "\n");
  EXPECT_EQ(all_lines(u), (std::vector<std::string>{"b1"}));

  Argv none({"prog", missing("x"), missing("y")});
  vorn::Utility v(none.argc(), none.argv());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(v.initialize("", ""));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Couldn't open file " + missing("x") + "\nCouldn't open file " + missing("y") + "\n");
}

TEST_F(UtilityFiles, OverlongLineEndsTheFileLikeItsEnd) {
  Argv a({"prog", file("a", "short\n0123456789abcdef\nlost\n"), file("b", "next\n")});
  vorn::Utility u(a.argc(), a.argv());
  ASSERT_TRUE(u.initialize("", ""));
  // A buffer of 8 holds at most 7 characters. "0123456789abcdef" is too long, so file a ends
  // there, "lost" is never returned, and reading goes on with b.
  EXPECT_EQ(all_lines(u, 8), (std::vector<std::string>{"short", "next"}));
}

TEST_F(UtilityFiles, ShortReadMovesToNextFile) {
  Argv a({"prog", file("a", "ABCDEFG"), file("b", "0123456789"), file("c", "xy")});
  vorn::Utility u(a.argc(), a.argv());
  ASSERT_TRUE(u.initialize("", ""));
  char buf[4];
  // Each read of 4 bytes must come wholly from one file.
  ASSERT_TRUE(u.read(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ABCD");
  // Only "EFG" is left in a: the read restarts in b.
  ASSERT_TRUE(u.read(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "0123");
  ASSERT_TRUE(u.read(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "4567");
  // "89" is left in b, c holds only "xy": the last file's short read is
  // returned failed, with its count.
  std::istream& is = u.read(buf, 4);
  EXPECT_FALSE(is);
  EXPECT_EQ(is.gcount(), 2);
  EXPECT_EQ(std::string(buf, 2), "xy");
}

TEST_F(UtilityFiles, LastShortReadReportsCount) {
  Argv a({"prog", file("a", "xyz")});
  vorn::Utility u(a.argc(), a.argv());
  ASSERT_TRUE(u.initialize("", ""));
  char buf[8];
  std::istream& is = u.read(buf, 8);
  EXPECT_FALSE(is);
  EXPECT_EQ(is.gcount(), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
}

TEST(Utility, NoFileNamesReadsStandardInput) {
  std::istringstream fake("in1\nin2\n");
  // The fake stream stands in for standard input. cin is restored, and its eof/fail state cleared,
  // before any check runs and before the fake is destroyed.
  std::streambuf* old = std::cin.rdbuf(fake.rdbuf());
  char a0[] = "prog", a1[] = "-q";
  char* argv[] = {a0, a1, nullptr};
  vorn::Utility u(2, argv);
  const bool ok = u.initialize("-q", "");
  std::vector<std::string> lines;
  if (ok) lines = all_lines(u);
  std::cin.rdbuf(old);
  std::cin.clear();
  EXPECT_TRUE(ok);
  EXPECT_EQ(lines, (std::vector<std::string>{"in1", "in2"}));
}

TEST(Utility, InvalidArgumentsAndReadsBeforeInitialize) {
  struct Case {
    std::vector<std::string> words;
  };
  // Cases: "-o" with no value, an option after a file name, and an unknown option. Each must fail
  // initialize.
  const Case cases[] = {{{"prog", "-o"}}, {{"prog", "f", "-v"}}, {{"prog", "-z"}}};
  for (const Case& c : cases) {
    Argv a(c.words);
    vorn::Utility u(a.argc(), a.argv());
    EXPECT_FALSE(u.initialize("-v", "-o"));
    char buf[8];
    EXPECT_FALSE(u.getline(buf, sizeof buf));  // not initialised: no read, failed
    EXPECT_FALSE(u.read(buf, sizeof buf));
  }
  // A default-constructed Utility was never set up, so its getline fails too.
  vorn::Utility empty;
  char buf[4];
  EXPECT_FALSE(empty.getline(buf, 4));
}

}  // namespace
