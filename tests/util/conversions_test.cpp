#include <vorn/utils/istream.h>
#include <vorn/utils/string.h>
#include <vorn/utils/string_utils.h>

#include <gtest/gtest.h>

#include <cmath>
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
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(vorn::fast_atof(c.text.data(), c.text.size()), c.expected) << c.text;
}

TEST(Conversions, FloatHasNoExponentOnTheShortPath) {
    EXPECT_NE(vorn::fast_atof("1e5", 3), 100000.0);
}

TEST(Conversions, DecimalWriterWritesDigitsAndNul) {
    struct Case {
        uint64_t value;
        const char* text;
    };
    const Case cases[] = {{0, "0"}, {9, "9"}, {10, "10"}, {99, "99"}, {100, "100"},
                          {999, "999"}, {1000, "1000"}, {1234567, "1234567"},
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
    const Case cases[] = {{"../dir/file", "file"}, {".hidden", "hidden"}, {"a:b", "b"},
                          {"c:\\x\\y.txt", "y.txt"}, {"plain", "plain"}, {"dir/", ""}};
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
    const Case cases[] = {{"abc", 0}, {"12abc", 12}, {" -5", -5}, {"99999999999", 2147483647},
                          {"-99999999999", -2147483647 - 1}};
    for (const Case& c : cases) EXPECT_EQ(vorn::from_string<int>(c.text), c.expected) << c.text;
}

}  // namespace
