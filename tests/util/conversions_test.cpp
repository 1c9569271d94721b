#include <vorn/utils/istream.h>
#include <vorn/utils/string.h>
#include <vorn/utils/string_utils.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "page_end.h"

namespace {

template <typename T>
struct ParseCase {
  std::string text;  // exactly the bytes passed, no terminator relied upon
  T expected;
};

// The parsers must not need a NUL: give them a copy with junk right behind.
template <typename T, typename F>
void check_parse(const std::vector<ParseCase<T>>& cases, F f, const char* name) {
  for (const auto& c : cases) {
    std::string padded = c.text + "987";
    EXPECT_EQ(f(padded.data(), c.text.size()), c.expected) << name << "(\"" << c.text << "\")";
  }
}

TEST(Conversions, Unsigned32ParsesBoundedDigits) {
  check_parse<uint32_t>(
      {
          {"00042", 42},
          {"  42", 42},
          {"0000", 0},
          {"", 0},
          {"7", 7},
          {"123456789", 123456789},
          {"4294967295", 4294967295u},
          {"0004294967295", 4294967295u},
      },
      vorn::fast_atoui32, "fast_atoui32");
}

TEST(Conversions, Unsigned32SaturatesInsteadOfWrapping) {
  // A value beyond 32 bits must not come back small (4294967296 would wrap to 0).
  check_parse<uint32_t>({{"4294967296", 4294967295u}, {"99999999999999", 4294967295u}},
                        vorn::fast_atoui32, "fast_atoui32");
}

TEST(Conversions, ShortInputsAreNotValidated) {
  // The caller passes the digits only; a trailing blank is not skipped.
  EXPECT_NE(vorn::fast_atoui32("12 ", 3), 12u);
}

TEST(Conversions, Unsigned64ParsesBoundedDigits) {
  check_parse<uint64_t>(
      {
          {"0", 0},
          {"1234567890123", 1234567890123ull},
          {"12345678901234", 12345678901234ull},
          {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
          {"  000042", 42},
      },
      vorn::fast_atoui64, "fast_atoui64");
}

TEST(Conversions, Signed32HandlesSignsAndClampsOutOfRange) {
  check_parse<int32_t>(
      {
          {"-42", -42},
          {"+42", 42},
          {"  -7", -7},
          {"", 0},
          {"   ", 0},
          {"2147483647", 2147483647},
          {"-2147483648", std::numeric_limits<int32_t>::min()},
          {"3000000000", std::numeric_limits<int32_t>::max()},
          {"-3000000000", std::numeric_limits<int32_t>::min()},
      },
      vorn::fast_atoi32, "fast_atoi32");
}

TEST(Conversions, Signed64HandlesSignsAndLongInputs) {
  check_parse<int64_t>(
      {
          {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
          {"9223372036854775807", std::numeric_limits<int64_t>::max()},
          {"  -42", -42},
          {"+7", 7},
          {"", 0},
          {"-1234567890123", -1234567890123ll},
      },
      vorn::fast_atoi64, "fast_atoi64");
}

TEST(Conversions, FloatParsesWholeAndFraction) {
  struct Case {
    std::string text;
    double expected;
  };
  const Case cases[] = {
      {"12.5", 12.5},
      {".25", 0.25},
      {"-0.5", -0.5},
      {"+1.5", 1.5},
      {"5.", 5.0},
      {"0.1234567891", 0.1234567891},  // ten fraction digits: system library
      {"-7", -7.0},
      {"", 0.0},
      {"123456789.987654321", 123456789.987654321},
  };
  for (const Case& c : cases) {
    std::string padded = c.text + "99";
    EXPECT_DOUBLE_EQ(vorn::fast_atof(padded.data(), c.text.size()), c.expected) << c.text;
  }
}

TEST(Conversions, FloatKeepsValuesBeyond32Bits) {
  // Integer texts and long whole parts are not wrapped to a signed 32-bit value.
  struct Case {
    std::string text;
    double expected;
  };
  const Case cases[] = {
      {"3000000000", 3000000000.0},
      {"4294967295", 4294967295.0},
      {"-5000000000", -5000000000.0},
      {"5000000000.5", 5000000000.5},
      {"-12345678901.25", -12345678901.25},
      {"123456789012345678901234", 123456789012345678901234.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(vorn::fast_atof(c.text.data(), c.text.size()), c.expected) << c.text;
}

TEST(Conversions, FloatHasNoExponentOnTheShortPath) {
  EXPECT_NE(vorn::fast_atof("1e5", 3), 100000.0);
}

TEST(Conversions, DecimalWriterWritesDigitsAndNul) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  const Case cases[] = {{0, "0"},
                        {9, "9"},
                        {10, "10"},
                        {99, "99"},
                        {100, "100"},
                        {999, "999"},
                        {1000, "1000"},
                        {1234567, "1234567"},
                        {18446744073709551615ull, "18446744073709551615"}};
  for (const Case& c : cases) {
    char buf[21];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(vorn::itoa(buf, c.value), std::strlen(c.text));
    EXPECT_STREQ(buf, c.text);
  }
  char buf[11];
  EXPECT_EQ(vorn::itoa(buf, uint32_t(4294967295u)), 10u);
  EXPECT_STREQ(buf, "4294967295");
}

TEST(Conversions, HexWritersHaveNoLeadingZeros) {
  char buf[17];
  EXPECT_EQ(vorn::itoa_base16(buf, 0xABC), 3u);
  EXPECT_STREQ(buf, "ABC");
  EXPECT_EQ(vorn::itoa_base16_lower(buf, 255), 2u);
  EXPECT_STREQ(buf, "ff");
  EXPECT_EQ(vorn::itoa_base16(buf, 0), 1u);
  EXPECT_STREQ(buf, "0");
  EXPECT_EQ(vorn::itoa_base16(buf, std::numeric_limits<uint64_t>::max()), 16u);
  EXPECT_STREQ(buf, "FFFFFFFFFFFFFFFF");
}

TEST(Conversions, HexToBinaryDecodesPairsAndStopsAtBadDigit) {
  unsigned char out[4] = {0, 0, 0, 0};
  EXPECT_TRUE(vorn::hex_to_binary(out, "0aFf", 4));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);

  unsigned char partial[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_FALSE(vorn::hex_to_binary(partial, "12g4", 4));
  EXPECT_EQ(partial[0], 0x12);  // pairs before the bad one are written
  EXPECT_EQ(partial[1], 0xEE);

  unsigned char untouched[2] = {0xEE, 0xEE};
  EXPECT_FALSE(vorn::hex_to_binary(untouched, "abc", 3));
  EXPECT_EQ(untouched[0], 0xEE);
  EXPECT_FALSE(vorn::hex_to_binary(untouched, "0g", 2));
  EXPECT_TRUE(vorn::hex_to_binary(untouched, "", 0));

  EXPECT_EQ(vorn::hex_to_binary_buffer_size(7), -1);
  EXPECT_EQ(vorn::hex_to_binary_buffer_size(8), 4);
}

TEST(Conversions, HexRoundTripOverAllBytes) {
  unsigned char all[256];
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  const std::string hex = vorn::to_hex_lower(all, sizeof all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(hex.substr(508), "feff");
  unsigned char back[256];
  ASSERT_TRUE(vorn::hex_to_binary(back, hex.data(), hex.size()));
  EXPECT_EQ(std::memcmp(all, back, 256), 0);
  const unsigned char two[] = {0x00, 0xAB};
  EXPECT_EQ(vorn::to_hex_lower(two, 2), "00ab");
}

TEST(Conversions, BasenameSkipsLeadingDotsAndAllSeparators) {
  struct Case {
    const char* path;
    const char* base;
  };
  const Case cases[] = {{"../dir/file", "file"},   {".hidden", "hidden"}, {"a:b", "b"},
                        {"c:\\x\\y.txt", "y.txt"}, {"plain", "plain"},    {"dir/", ""}};
  for (const Case& c : cases) EXPECT_STREQ(vorn::get_basename(c.path), c.base) << c.path;
}

TEST(Conversions, JoinPutsDelimiterBetweenTokensOnly) {
  EXPECT_EQ(vorn::join({"a", "b", "c"}, ','), "a,b,c");
  EXPECT_EQ(vorn::join({"x"}, ','), "x");
  std::string dest = "keep";
  vorn::join(&dest, {}, ',');
  EXPECT_EQ(dest, "keep");
  vorn::join(&dest, {"1", "2"}, ' ');
  EXPECT_EQ(dest, "keep1 2");
}

TEST(Conversions, ForwardersMatchSystemLibrary) {
  EXPECT_EQ(vorn::strcasecmp("Hello", "hELLO"), 0);
  EXPECT_LT(vorn::strcasecmp("a", "B"), 0);
  EXPECT_EQ(vorn::strncasecmp("HelloX", "helloY", 5), 0);
  EXPECT_EQ(vorn::ffs(0), 0);
  EXPECT_EQ(vorn::ffs(8), 4);
}

TEST(Conversions, StreamConversions) {
  EXPECT_EQ(vorn::to_string(42), "42");
  EXPECT_EQ(vorn::to_string(static_cast<unsigned short>(65535)), "65535");
  EXPECT_EQ(vorn::to_string(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(vorn::to_string<const char*>(nullptr), "");
  char* none = nullptr;
  EXPECT_EQ(vorn::to_string(none), "");
  EXPECT_EQ(vorn::to_string("text"), "text");
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {{"abc", 0},
                        {"12abc", 12},
                        {" -5", -5},
                        {"99999999999", 2147483647},
                        {"-99999999999", -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(vorn::from_string<int>(c.text), c.expected) << c.text;
}

}  // namespace

namespace {

double system_strtod(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

TEST(Conversions, FloatGivesTheNearestDoubleForPriceTexts) {
  // Adding the divided fraction to the whole part rounds twice and misses
  // the nearest double for some texts (1.0131 is one: 1 + 0.0131 is one unit
  // in the last place off).
  // Every price text must read as the system library reads it.
  size_t checked = 0;
  char buf[64];
  for (uint32_t whole : {0u, 1u, 7u, 99u, 100u, 1234u, 99999u, 123456789u, 999999999u}) {
    for (uint32_t frac = 0; frac < 10000; frac += (whole > 1000 ? 7 : 1)) {
      for (int digits : {2, 4}) {
        if (digits == 2 && frac >= 100) continue;
        const int n = std::snprintf(buf, sizeof buf, "%u.%0*u", whole, digits, frac);
        const std::string text(buf, static_cast<size_t>(n));
        for (const std::string& t : {text, "-" + text, "+" + text}) {
          const double got = vorn::fast_atof(t.data(), t.size());
          ASSERT_EQ(got, system_strtod(t)) << t;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 50000u);
}

TEST(Conversions, FloatRoundsLongAndOddTextsLikeTheSystemLibrary) {
  const char* const texts[] = {
      "1.0131",
      "0.3",
      "999999999.999999999",
      "123456789.123456789",
      "0.000000001",
      "9007199254.740993",
      "000000012.50",
      "  12.5",
      "1.2345678901234567890",
      "-0.0",
      "4.",
      ".5",
      "-.5",
      "12345678901234.5",
  };
  for (const char* t : texts) {
    const std::string padded = std::string(t) + "77";
    const double got = vorn::fast_atof(padded.data(), std::strlen(t));
    const double want = system_strtod(t);
    EXPECT_EQ(got, want) << t;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << t;
  }
}

// Long digit runs are read eight characters at a time: a stray byte at any
// place, including the neighbours of '0' and '9', must end the number just
// as the system library ends it.
TEST(Conversions, LongDigitRunsStopAtAStrayByteAnywhere) {
  const char strays[] = {'/', ':', ' ', 'a', '\x80', '\xb9', '\0'};
  for (size_t len = 14; len <= 19; ++len) {
    std::string digits;
    for (size_t i = 0; i < len; ++i) digits += static_cast<char>('1' + (i * 7) % 9);
    for (size_t at = 1; at < len; ++at) {
      for (char stray : strays) {
        std::string t = digits;
        t[at] = stray;
        const std::string padded = t + "55";
        const std::string prefix = t.substr(0, at);
        EXPECT_EQ(vorn::fast_atoui64(padded.data(), t.size()),
                  std::strtoull(prefix.c_str(), nullptr, 10))
            << len << " " << at << " " << int(stray);
        EXPECT_EQ(vorn::fast_atoi64(padded.data(), t.size()),
                  std::strtoll(prefix.c_str(), nullptr, 10))
            << len << " " << at << " " << int(stray);
        const std::string negative = "-" + t + "55";
        EXPECT_EQ(vorn::fast_atoi64(negative.data(), t.size() + 1),
                  std::strtoll(("-" + prefix).c_str(), nullptr, 10))
            << len << " " << at << " " << int(stray);
      }
    }
    const std::string padded = digits + "55";
    EXPECT_EQ(vorn::fast_atoui64(padded.data(), len), std::strtoull(digits.c_str(), nullptr, 10));
    EXPECT_EQ(vorn::fast_atoi64(padded.data(), len), std::strtoll(digits.c_str(), nullptr, 10));
  }
}

TEST(Conversions, LongIntegerTextsAgreeWithTheSystemLibrary) {
  struct Case {
    std::string text;
  };
  const Case cases[] = {
      {"1700000000000000"},        {"18446744073709551615"}, {"18446744073709551616"},
      {"99999999999999999999999"}, {"+1700000000000001"},    {"-1700000000000001"},
      {"-9223372036854775809"},    {"9223372036854775808"},  {"12345678901234x5"},
      {"0000000000000000000042"},
  };
  for (const Case& c : cases) {
    const std::string& t = c.text;
    const std::string padded = t + "55";
    EXPECT_EQ(vorn::fast_atoui64(padded.data(), t.size()),
              std::strtoull(t.c_str() + (t[0] == '+' ? 1 : 0), nullptr, 10))
        << t;
    EXPECT_EQ(vorn::fast_atoi64(padded.data(), t.size()), std::strtoll(t.c_str(), nullptr, 10))
        << t;
  }
}

namespace {

// Bitwise equality, so that -0.0 and 0.0 differ.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Decimal texts of 16 to 19 digits with the point anywhere: every one must
// read as the system library reads it, the sign included. The listed ones
// divide out to a quotient that lies exactly halfway between two doubles
// in the 64-bit intermediate format (the last is an exact tie, which goes
// to the even neighbour).
TEST(Conversions, FloatReadsLongDecimalsAsTheSystemLibraryDoes) {
  std::vector<std::string> texts = {
      "507.3016663213783488", "15315107886607781.",    "428.9787816536672551",
      "9588517011531869.0",   "27492963202151506.",    "7358753990608525.5",
      "9007199254740993.0",   "0.9999999999999999999", ".1234567890123456789",
      "1234567890123456789.", "9999999999999999999.",  "0000000000000000.1",
  };
  uint64_t state = 88172645463325252ULL;  // xorshift: the same texts every run
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    const int digits = 16 + static_cast<int>(next() % 4);
    std::string d;
    for (int j = 0; j < digits; ++j) d += static_cast<char>('0' + next() % 10);
    const size_t point = next() % (d.size() + 1);
    std::string t = d.substr(0, point) + "." + d.substr(point);
    const uint64_t sign = next() % 4;
    if (sign == 1) t = "-" + t;
    if (sign == 2) t = "+" + t;
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const std::string padded = t + "7";
    const double got = vorn::fast_atof(padded.data(), t.size());
    ASSERT_TRUE(same_double(got, system_strtod(t))) << t << " gave " << got;
  }
}

// The reading rules of the number texts that differ from the system
// library's, each kept whichever way the text is read.
TEST(Conversions, FloatKeepsItsOwnRulesForSignsBlanksAndShapes) {
  struct Case {
    std::string text;
    double expected;
  };
  const Case cases[] = {
      {"", 0.0},
      {".", 0.0},
      {"-.", -0.0},  // a sign and a point: a negative zero
      {"+.", 0.0},
      {"-0", 0.0},  // an integer text reads as a 64-bit integer: no negative zero
      {"-0.0", -0.0},
      {"-0000000000000000.0", -0.0},
      {"  12.5", 12.5},  // leading blanks are skipped
      {"\t-7", -7.0},
      {"1e5", 1.0},  // no exponent on the direct path: the digits before it
      {"-1234567890123456", -1234567890123456.0},
      {"123456789012345678", 123456789012345678.0},
      {"12345678901234567.8", 12345678901234568.0},
  };
  for (const Case& c : cases) {
    const std::string padded = c.text + "9";
    const double got = vorn::fast_atof(padded.data(), c.text.size());
    if (c.text == "1e5") {
      EXPECT_NE(got, 100000.0) << c.text;
      continue;
    }
    EXPECT_TRUE(same_double(got, c.expected)) << '"' << c.text << "\" gave " << got;
  }
}

// A long text with a stray byte anywhere (or a second point) is not a
// plain decimal: with ten or more digits after its point it reads as the
// system library reads it, up to the stray byte.
TEST(Conversions, FloatLongDecimalsStopAtAStrayByteAnywhere) {
  const char strays[] = {'/', ':', ' ', 'a', '.', '-', 'e', '\x80', '\xb9', '\0'};
  for (const std::string base : {"1234.5678901234567", "1.234567890123456789",
                                 "123456.78901234567890", ".12345678901234567"}) {
    const size_t point = base.find('.');
    for (size_t at = 0; at < base.size(); ++at) {
      if (at == point) continue;
      for (char stray : strays) {
        std::string t = base;
        t[at] = stray;
        const std::string padded = t + "3";
        const std::string prefix = t.substr(0, t.find('\0'));
        const double got = vorn::fast_atof(padded.data(), t.size());
        EXPECT_TRUE(same_double(got, system_strtod(prefix)))
            << base << " at " << at << " byte " << int(stray) << " gave " << got;
      }
    }
  }
}

TEST(Conversions, Signed64ReadsNineteenDigitsAndSaturatesBeyond) {
  const std::string texts[] = {
      "9223372036854775807",  "9223372036854775808",  "-9223372036854775808",
      "-9223372036854775809", "9999999999999999999",  "-9999999999999999999",
      "+1000000000000000000", "-1000000000000000000", " -1234567890123456789",
      "1234567890123456789",  "0000000000000000001",  "-0000000000000000001",
  };
  for (const std::string& t : texts) {
    const std::string padded = t + "1";
    EXPECT_EQ(vorn::fast_atoi64(padded.data(), t.size()), std::strtoll(t.c_str(), nullptr, 10))
        << t;
  }
}

// Every length from 1 to 20 digits, at both ends of its range, written as
// the library writes it; callers size their buffers for the digits and the
// NUL, so nothing may be written past the NUL.
TEST(Conversions, DecimalWriterMatchesTheLibraryAndStopsAtTheNul) {
  std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
  uint64_t p = 1;
  for (int k = 1; k <= 19; ++k) {
    p *= 10;
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + p / 3);
  }
  for (uint64_t v : values) {
    char want[24];
    const std::to_chars_result r = std::to_chars(want, want + 20, v);
    const std::string text(want, r.ptr);
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(vorn::itoa(buf, v), text.size()) << v;
    EXPECT_EQ(std::string(buf, text.size()), text) << v;
    EXPECT_EQ(buf[text.size()], '\0') << v;
    for (size_t i = text.size() + 1; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], 'x') << v << " at " << i;
    if (v <= std::numeric_limits<uint32_t>::max()) {
      std::memset(buf, 'x', sizeof buf);
      ASSERT_EQ(vorn::itoa(buf, static_cast<uint32_t>(v)), text.size()) << v;
      EXPECT_EQ(std::string(buf, text.size()), text) << v;
      for (size_t i = text.size() + 1; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'x') << v;
    }
  }
}

// The signed readers' own rules: every kind of leading white space is
// skipped, a sign is read only first, and the unsigned reading after it
// skips blanks and zeros again (where the system library stops at the
// blank). Long texts keep the same value through their library path.
TEST(Conversions, SignedReadersKeepTheirOwnRulesForBlanksAndSigns) {
  struct Case {
    std::string text;
    int64_t expected;
  };
  const Case cases[] = {
      {"-  42", -42},
      {"- 0042", -42},
      {"  +0007", 7},
      {"\t\n\v\f\r 42", 42},
      {"-0000000000042", -42},
      {"  -00000000000000000042", -42},
      {"+", 0},
      {"-", 0},
      {"   ", 0},
  };
  for (const Case& c : cases) {
    const std::string padded = c.text + "8";
    EXPECT_EQ(vorn::fast_atoi64(padded.data(), c.text.size()), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(vorn::fast_atoi32(padded.data(), c.text.size()), static_cast<int32_t>(c.expected))
        << '"' << c.text << '"';
    EXPECT_EQ(vorn::fast_atof(padded.data(), c.text.size()), static_cast<double>(c.expected))
        << '"' << c.text << '"';
  }
}

// Every length up to 25, with a point anywhere, signs, blanks, stray bytes
// and NULs, ending where the readable memory ends (16-byte vector loads
// included): each parser gives what it gives with more bytes behind the text.
TEST(Conversions, ParsersReadNothingBeyondTheirSize) {
  vorn_test::PageEnd page;
  ASSERT_TRUE(page.ok());
  std::vector<std::string> texts;
  const std::string prefixes[] = {"", "-", "+", " ", "\t-", "0", std::string(1, '\0')};
  const std::string strays = std::string("x.e-+ /:\x80", 10) + std::string(1, '\0');
  for (size_t n = 0; n <= 25; ++n) {
    std::string digits;
    for (size_t i = 0; i < n; ++i) digits += static_cast<char>('0' + (i * 7 + n) % 10);
    std::vector<std::string> bodies = {digits, std::string(n, '9')};
    for (size_t k = 0; k <= n; ++k) bodies.push_back(digits.substr(0, k) + "." + digits.substr(k));
    if (n != 0)
      for (char s : strays) bodies.push_back(digits.substr(0, n - 1) + s);
    for (const std::string& b : bodies)
      for (const std::string& p : prefixes) texts.push_back(p + b);
  }
  for (const std::string& t : texts) {
    const char* end = page.place(t);
    const std::string padded = t + "75.5";
    const char* more = padded.data();
    const size_t n = t.size();
    const std::string shown = "\"" + t + "\" size " + std::to_string(n);
    ASSERT_EQ(vorn::fast_atoui32(end, n), vorn::fast_atoui32(more, n)) << shown;
    ASSERT_EQ(vorn::fast_atoui64(end, n), vorn::fast_atoui64(more, n)) << shown;
    ASSERT_EQ(vorn::fast_atoi32(end, n), vorn::fast_atoi32(more, n)) << shown;
    ASSERT_EQ(vorn::fast_atoi64(end, n), vorn::fast_atoi64(more, n)) << shown;
    ASSERT_TRUE(same_double(vorn::fast_atof(end, n), vorn::fast_atof(more, n))) << shown;
  }
}
