#include <vorn/utils/istream.h>
#include <vorn/utils/string.h>
#include <vorn/utils/string_utils.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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
