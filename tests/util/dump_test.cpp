/*
 * Checks the exact text that vorn::hex_dump writes and the stream state it leaves behind. Each
 * line holds a hex offset, four spaces, sixteen byte columns split into two groups of eight, then
 * the same bytes as characters between bars, and short lines are padded to the same width. The
 * dump helper renders through operator<< into a narrow string so whole outputs can be compared,
 * and a pattern argument wraps regex matches in ON and OFF in both columns. The same file also
 * checks the match-position and regex-cache internals, the FILE writer, print_time under a fixture
 * that pins TZ to UTC, args_dump and printable_excerpt.
 */
#include <vorn/utils/dump.h>

#include "util/printable_excerpt.h"
#include "util/vorn_dump_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// These are the escape sequences hex_dump writes to open and close a highlighted run, and the
// tests search for them literally.
const std::string ON = "\033[1;31m";
const std::string OFF = "\033[0m";

// With the defaults (start 0, maximum 4294967295 and an empty pattern) the whole buffer is dumped
// with no highlighting.
std::string dump(const std::string& bytes, size_t start = 0, size_t max = 4294967295u,
                 const char* hs = "") {
  std::ostringstream os;
  os << vorn::hex_dump(bytes.data(), bytes.size(), start, max, hs);
  return os.str();
}

// The bytes cycle through 26 characters starting at 0x40, so 16 bytes give "@A...O" and byte 16 is
// 0x50, 'P'.
std::string bytes_0_to(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(0x40 + i % 26));
  return s;
}

// Four bytes take 12 columns plus the one gap space, and 36 spaces stand in for the twelve absent
// bytes, giving 49 hex columns. The character column is padded to 16 in the same way.
TEST(HexDump, ShortLineIsPaddedToTheFullLayout) {
  const std::string want =
      "\n0000    41 42 43 44  " + std::string(36, ' ') + "  |ABCD" + std::string(12, ' ') + "|\n";
  EXPECT_EQ(dump("ABCD"), want);
}

// The width adds up as 8 offset characters, 49 hex columns, 2 spaces, a bar, 16 characters, a bar
// and a line feed, which is 78. A start of 0 adds one leading line feed.
TEST(HexDump, FullLinesAreSeventyEightCharacters) {
  const std::string one = dump(bytes_0_to(16));
  EXPECT_EQ(one,
            "\n0000    40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f   |@ABCDEFGHIJKLMNO|\n");
  EXPECT_EQ(one.size(), 1u + 78u);

  const std::string two = dump(bytes_0_to(17));
  EXPECT_EQ(two.substr(0, one.size()), one);
  EXPECT_EQ(two.substr(one.size()),
            "0010    50  " + std::string(45, ' ') + "  |P" + std::string(15, ' ') + "|\n");
  // The second line has one byte, so there are 3 + 1 + 45 = 49 hex columns again, and it needs no
  // second leading line feed.
  EXPECT_EQ(two.size() - one.size(), 78u);

  // Eight bytes: the blank after the eighth byte is there, no extra one.
  const std::string eight = dump("01234567", 0x10);
  EXPECT_EQ(eight, "0010    30 31 32 33 34 35 36 37  " + std::string(24, ' ') + "  |01234567" +
                       std::string(8, ' ') + "|\n");
}

// Every line is 78 characters, so line k begins at 78*k and shows start + 16*k. The offset has at
// least four digits and widens for 0x12345.
TEST(HexDump, OffsetsStartAtBeginAddrWithoutLeadingLineFeed) {
  const std::string out = dump(bytes_0_to(40), 0x100);
  EXPECT_EQ(out.substr(0, 4), "0100");
  EXPECT_EQ(out.substr(78, 4), "0110");
  EXPECT_EQ(out.substr(156, 4), "0120");
  EXPECT_EQ(dump("x", 0x12345).substr(0, 9), "12345    ");
}

TEST(HexDump, NonPrintableBytesShowAsDotsAndMaxSizeLimits) {
  // The length argument keeps the embedded NUL, which a C-string constructor would stop at.
  std::string bytes("\x00\x7f\xff\n", 4);
  const std::string out = dump(bytes);
  EXPECT_NE(out.find("00 7f ff 0a"), std::string::npos);
  // NUL, 0x7f, 0xff and the line feed are all outside the printable range, so each shows as a dot.
  EXPECT_NE(out.find("|....    "), std::string::npos);

  // A maximum of 8 dumps only the first 8 of the 100 bytes, which fills one padded line.
  const std::string limited = dump(bytes_0_to(100), 0, 8);
  EXPECT_EQ(limited.size(), 1u + 78u);
  EXPECT_NE(limited.find("|@ABCDEFG        |"), std::string::npos);
  // Empty input gives only the leading line feed that start 0 adds.
  EXPECT_EQ(dump(""), "\n");
}

// The caller's uppercase flag applies to both the offset and the bytes. The '*' fill does not leak
// into the dump, yet it still pads 255 afterwards to "*255", so the stream's own settings are back
// in place after the dump.
TEST(HexDump, RestoresStreamStateAndHonoursUppercase) {
  std::ostringstream os;
  os << std::uppercase << std::setfill('*') << vorn::hex_dump("\xab", 1, 0x1a) << std::setw(4)
     << 255;
  EXPECT_EQ(os.str().substr(0, 12), "001A    AB  ");
  EXPECT_EQ(os.str().substr(os.str().size() - 4), "*255");
}

TEST(HexDump, LayoutIgnoresAdjustmentAndWidthLeftOnTheStream) {
  // A caller's left adjustment must not turn offset 0010 into 1000 or the
  // byte 0a into a0, and a pending width must not pad the leading line feed.
  const std::string want =
      "0010    0a 42  " + std::string(42, ' ') + "  |.B" + std::string(14, ' ') + "|\n";
  std::ostringstream left;
  left << std::left << vorn::hex_dump("\nB", 2, 0x10) << std::setw(3) << 7;
  // setw(3) after the dump pads 7 on the right, so left adjustment is still set on the stream
  // afterwards.
  EXPECT_EQ(left.str(), want + "7  ");
  std::ostringstream wide_pending;
  // Start 0 adds the line feed, and the pending width of 10 must not pad it.
  wide_pending << std::setw(10) << vorn::hex_dump("\nB", 2);
  EXPECT_EQ(wide_pending.str(), "\n0000" + want.substr(4));
  std::wostringstream wos;
  wos << std::left << std::setw(10) << vorn::hex_dump("\nB", 2, 0x10);
  // A wide stream with the same left adjustment and width gives the same columns.
  EXPECT_EQ(wos.str().substr(0, 15), L"0010    0a 42  ");
}

// "BC" covers bytes 1 and 2. ON goes before 42 and OFF after "43 ", including its trailing space,
// and the character column wraps just "BC".
TEST(HexDump, HighlightsMatchesInBothColumns) {
  const std::string out = dump("ABCD", 0, 4294967295u, "BC");
  EXPECT_NE(out.find("41 " + ON + "42 43 " + OFF + "44 "), std::string::npos) << out;
  EXPECT_NE(out.find("|A" + ON + "BC" + OFF + "D"), std::string::npos) << out;
}

// Fourteen filler bytes put XXXX at bytes 14 to 17, so the match spans bytes 14 and 15 on line one
// and bytes 16 and 17 on line two. Each line closes its own run before the gap and bar, and line
// two reopens it right after its offset.
TEST(HexDump, HighlightCrossingALineEndIsClosedAndReopened) {
  std::string bytes(14, '.');
  bytes += "XXXX";
  const std::string out = dump(bytes, 0, 4294967295u, "XXXX");
  // The search starts at 1 to skip the leading line feed.
  const size_t nl = out.find('\n', 1);
  const std::string line1 = out.substr(1, nl), line2 = out.substr(nl + 1);
  EXPECT_NE(line1.find(ON + "58 58 " + OFF + "  |"), std::string::npos) << line1;
  EXPECT_NE(line1.find(ON + "XX" + OFF + "|"), std::string::npos) << line1;
  EXPECT_EQ(line2.find("0010    " + ON + "58 58 "), 0u) << line2;
  EXPECT_NE(line2.find("|" + ON + "XX" + OFF), std::string::npos) << line2;
}

TEST(HexDump, MatchEndingAtALineEndIsNotClosedTwice) {
  std::string bytes(14, '.');
  bytes += "XY";
  bytes += "Z";
  // XY fills bytes 14 and 15, so it ends exactly at the end of line one, and Z alone falls on line
  // two.
  const std::string out = dump(bytes, 0, 4294967295u, "XY");
  size_t offs = 0, n = 0;
  while ((offs = out.find(OFF, offs)) != std::string::npos) ++n, ++offs;
  EXPECT_EQ(n, 2u) << out;  // once per column
  EXPECT_EQ(out.find(ON, out.find("0010")), std::string::npos) << out;
}

TEST(HexDump, InvalidPatternIsReportedAndTheDumpIsPlain) {
  testing::internal::CaptureStderr();
  // "a\\{1" is an unclosed repetition, so compiling it fails. The dump then comes out
  // unhighlighted, with a single error line on stderr.
  const std::string out = dump("ABCD", 0, 4294967295u, "a\\{1");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, dump("ABCD"));
  EXPECT_EQ(err.rfind("Error: Couldn't compile regex: a\\{1. Status: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(HexDump, EmptyMatchIsReportedAndNothingHighlighted) {
  testing::internal::CaptureStderr();
  // "x*" matches the empty string at position 0, so the error is reported and the dump stays
  // plain.
  const std::string out = dump("ABCD", 0, 4294967295u, "x*");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, dump("ABCD"));
  EXPECT_EQ(err, "Error: match of 0 length. Please check the regex: x*\n");
}

// Positions come as start/end pairs. "a" matches at 0, 1, 3 and 4, and touching matches merge into
// [0,2) and [3,5). "^ab" matches only at offset 0, not again after the first match.
TEST(HexDumpMatches, MergesTouchingMatchesAndAnchorsOnlyAtTheStart) {
  std::vector<int> pos;
  EXPECT_TRUE(vorn::detail::get_match_positions("aaXaa", 5, "a", pos));
  EXPECT_EQ(pos, (std::vector<int>{0, 2, 3, 5}));
  pos.clear();
  EXPECT_TRUE(vorn::detail::get_match_positions("abab", 4, "^ab", pos));
  EXPECT_EQ(pos, (std::vector<int>{0, 2}));
  pos.clear();
  // Never past the given size, and never past a NUL.
  EXPECT_TRUE(vorn::detail::get_match_positions("ab\0ab", 5, "b", pos));
  // The search stops at the NUL at index 2, so the second "b" is never seen even though the size
  // is 5.
  EXPECT_EQ(pos, (std::vector<int>{1, 2}));
  pos.clear();
  // A size of 2 limits "abcb" to "ab".
  EXPECT_TRUE(vorn::detail::get_match_positions("abcb", 2, "b", pos));
  EXPECT_EQ(pos, (std::vector<int>{1, 2}));
}

TEST(HexDumpMatches, CacheIsKeyedByTextAndBounded) {
  // The same buffer holding two patterns in turn must not reuse the first.
  char pattern[8] = "A";
  std::vector<int> pos;
  ASSERT_TRUE(vorn::detail::get_match_positions("AB", 2, pattern, pos));
  EXPECT_EQ(pos, (std::vector<int>{0, 1}));
  pattern[0] = 'B';
  pos.clear();
  ASSERT_TRUE(vorn::detail::get_match_positions("AB", 2, pattern, pos));
  EXPECT_EQ(pos, (std::vector<int>{1, 2}));

  // After many distinct patterns are compiled, the cache must still hold no more than
  // kRegexCacheMax.
  for (int i = 0; i < 200; ++i) {
    std::string p = "pat" + std::to_string(i);
    ASSERT_NE(vorn::detail::compile_regex(p.c_str()), nullptr);
  }
  EXPECT_LE(vorn::detail::regex_cache_size(), vorn::detail::kRegexCacheMax);
  // The same pattern text returns the same compiled object.
  EXPECT_EQ(vorn::detail::compile_regex("same"), vorn::detail::compile_regex("same"));
}

// Eight threads each dump 50 times with patterns "C0" to "C79" that overlap between threads, so
// they compile and look up the shared cache at the same time.
TEST(HexDumpMatches, ConcurrentDumpsShareTheCacheSafely) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &outs] {
      for (int i = 0; i < 50; ++i) {
        std::string p = "C" + std::to_string((t + i) % 80);
        outs[t] = dump("xxC1yy", 0, 4294967295u, p.c_str());
      }
    });
  for (auto& th : threads) th.join();
  for (auto& o : outs) EXPECT_FALSE(o.empty());
}

// Widening the narrow output character by character, escapes included, must give exactly the wide
// output.
TEST(HexDump, WideStreamGivesTheSameText) {
  std::wostringstream wos;
  wos << vorn::hex_dump("AB\x01", 3, 0, 4294967295u, "B");
  const std::string narrow = dump("AB\x01", 0, 4294967295u, "B");
  EXPECT_EQ(wos.str(), std::wstring(narrow.begin(), narrow.end()));
}

TEST(HexDumpFile, WritesTheSameLinesWithoutLeadingLineFeed) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string bytes = bytes_0_to(20);
  // A start of 0x20 means no leading line feed, and the second, zero-length call adds nothing to
  // the file.
  EXPECT_EQ(vorn::hexdump_file(bytes.data(), 20, 0x20, f), 0);
  EXPECT_EQ(vorn::hexdump_file(bytes.data(), 0, 0, f), 0);
  std::rewind(f);
  std::string got;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(got, dump(bytes, 0x20));
}

// Pins TZ to UTC so print_time's local-time text does not depend on the host, then restores the
// earlier value or removes it. tzset runs after each change so the C library rereads TZ.
class LocalTimeUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (m_had)
      setenv("TZ", m_old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // TZ is recorded separately from its text so that an unset TZ is removed again rather than set
  // to an empty string.
  bool m_had = false;
  std::string m_old;
};

// The format is month/day/two-digit-year and then the time. Milliseconds follow a dot as three
// digits, so 5 becomes ".005", while the one-argument form and a negative value such as -3 print
// no fraction.
TEST_F(LocalTimeUtc, PrintTimeWritesMonthDayYearAndOptionalMillis) {
  struct Case {
    vorn::print_time p;
    const char* want;
  } cases[] = {
      {vorn::print_time(0), "01/01/70 00:00:00"},
      {vorn::print_time(0, 5), "01/01/70 00:00:00.005"},
      {vorn::print_time(1700000000, 999), "11/14/23 22:13:20.999"},
      {vorn::print_time(951782400, -3), "02/29/00 00:00:00"},
  };
  for (auto& c : cases) {
    std::ostringstream os;
    os << c.p;
    EXPECT_EQ(os.str(), c.want);
    std::wostringstream wos;
    wos << c.p;
    EXPECT_EQ(wos.str(), std::wstring(c.want, c.want + std::strlen(c.want)));
  }
}

// Each argument is wrapped in braces and separated by ", " inside " argc:N { ... }". With argc 0
// only "{  }" remains.
TEST(ArgsDump, WritesEveryArgumentInBraces) {
  char prog[] = "prog", flag[] = "-v";
  char* argv[] = {prog, flag, nullptr};
  std::ostringstream os;
  os << '[' << vorn::args_dump(2, argv) << ']';
  EXPECT_EQ(os.str(), "[ argc:2 { {prog}, {-v} }]");
  std::ostringstream none;
  none << '[' << vorn::args_dump(0, argv) << ']';
  EXPECT_EQ(none.str(), "[ argc:0 {  }]");
  std::wostringstream wos;
  wos << vorn::args_dump(1, argv);
  EXPECT_EQ(wos.str(), L" argc:1 { {prog} }");
}

// argc says 2, but argv[1] is null. The stream gets badbit, and output stops after the first
// argument without the closing brace.
TEST(ArgsDump, NullArgumentSetsBadBit) {
  char prog[] = "prog";
  char* argv[] = {prog, nullptr};
  std::ostringstream os;
  os << vorn::args_dump(2, argv);
  EXPECT_TRUE(os.bad());
  EXPECT_EQ(os.str(), " argc:2 { {prog}");
}

// Bytes outside printable ASCII, and the backslash itself, become uppercase \xHH, so the result
// stays on one line and the original can be recovered. The cap counts input bytes, not output
// characters: cap 2 keeps two ESC bytes, which print as eight characters.
TEST(PrintableExcerpt, ShowsAPeersTextOnOneLineAndBounded) {
  struct Case {
    const char* name;
    std::string text;
    size_t cap;
    std::string want;
  } cases[] = {
      {"plain", "rk-7 Thu, 01 Jan 2099", 128, "rk-7 Thu, 01 Jan 2099"},
      {"empty", "", 128, ""},
      {"line ends", "a\r\nb\rc\n", 128, "a\\x0D\\x0Ab\\x0Dc\\x0A"},
      {"terminal escape and DEL", "\x1b[2J\x7f", 128, "\\x1B[2J\\x7F"},
      {"NUL and bytes above ASCII", std::string("a\0\xc3\xa9", 4), 128, "a\\x00\\xC3\\xA9"},
      {"backslash", "C:\\x41", 128, "C:\\x5Cx41"},
      {"cut", "abcdef", 4, "abcd ... (2 more bytes not shown)"},
      {"cut after an escape", "\x1b\x1b\x1b", 2, "\\x1B\\x1B ... (1 more bytes not shown)"},
      {"exactly the cap", "abcd", 4, "abcd"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << vorn::printable_excerpt(c.text, c.cap);
    EXPECT_EQ(c.want, os.str()) << c.name;
  }
  // The default cap keeps a line of 60000 bytes to about 128 of them.
  std::ostringstream os;
  // The default cap is 128, so 60000 - 128 = 59872 bytes are reported as not shown.
  os << vorn::printable_excerpt(std::string(60000, 'k'));
  EXPECT_EQ(std::string(128, 'k') + " ... (59872 more bytes not shown)", os.str());
}

}  // namespace
