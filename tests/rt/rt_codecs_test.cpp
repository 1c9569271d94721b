// Buffer validator frames and the integer and text codecs.
#include <vorn/BufferValidator.h>
#include <vorn/RT_Field.h>
#include <vorn/VarInt.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "rt_log_capture.h"

using rttest::hex;
using rttest::LogCapture;
using vorn::BufferValidator;
using vorn::VarInt;

// The frame is an 8-byte header, the payload and a 4-byte trailer: for "abc" that is 8 + 3 + 4 =
// 15 bytes, with the header's last four bytes holding the length 3 big-endian. size() and data()
// give the payload, not the frame.
TEST(BufferValidator, AbcFrame) {
  BufferValidator v("abc", 3);
  ASSERT_EQ(v.length(), 15u);
  EXPECT_EQ(hex(v.serialize(), v.length()), "41 6E 69 74 00 00 00 03 61 62 63 B6 07 1F 5B");
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.data()[0], 'a');
  EXPECT_TRUE(v.is_valid());
  EXPECT_EQ(BufferValidator::hash(reinterpret_cast<const unsigned char*>("a"), 1), 0xCA2E9442u);
}

TEST(BufferValidator, DamagedFramesAreRefusedAndThePreviousIsKept) {
  const std::string good(
      "\x41\x6E\x69\x74\x00\x00\x00\x03"
      "abc"
      "\xB6\x07\x1F\x5B",
      15);
  struct Case {
    size_t at;
    int code;
  };
  // Each case flips the low bit of one byte of the good frame and names the error code expected:
  // byte 9 lies inside the payload, byte 0 is the first header byte, and byte 7 is the length's
  // low byte, turning 3 into 2.
  const Case cases[] = {{9, 3}, {0, 1}, {7, 2}};
  LogCapture logs;
  for (const Case& c : cases) {
    BufferValidator v("xy", 2);
    LogCapture::clear();
    std::string bad = good;
    bad[c.at] ^= 0x01;
    EXPECT_FALSE(v.deserialize(bad.data(), bad.size()));
    EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR,
                         "Deserialization failed to validate, error=" + std::to_string(c.code)),
              1);
    // A refused frame leaves the earlier two-byte payload in place, and the good frame is still
    // taken afterwards.
    EXPECT_EQ(v.size(), 2u);
    EXPECT_TRUE(v.deserialize(good.data(), good.size()));
    EXPECT_EQ(v.size(), 3u);
  }
  // Every cut of the frame from 1 to 11 bytes is refused; zero bytes is left out because an empty
  // input is accepted.
  for (size_t n = 1; n < 12; ++n) {
    BufferValidator v;
    EXPECT_FALSE(v.deserialize(good.data(), n)) << n;
  }
}

TEST(BufferValidator, EmptyAndRandomFrames) {
  BufferValidator empty("", 0);
  // With no payload the frame is the header with length 0 and an all-zero trailer, 12 bytes.
  EXPECT_EQ(hex(empty.serialize(), empty.length()), "41 6E 69 74 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(empty.is_valid());
  EXPECT_TRUE(BufferValidator().is_valid());
  BufferValidator none;
  EXPECT_TRUE(none.deserialize("", 0));
  for (int i = 0; i < 20; ++i) {
    // A size of zero asks for a random payload, between 1 and 8192 bytes as checked here, whose
    // frame must read back.
    BufferValidator r(static_cast<size_t>(0));
    EXPECT_GE(r.size(), 1u);
    EXPECT_LE(r.size(), 8192u);
    EXPECT_TRUE(r.is_valid());
    BufferValidator copy;
    EXPECT_TRUE(copy.deserialize(r.serialize(), r.length()));
  }
  std::ostringstream os;
  os << BufferValidator("abc", 3);
  EXPECT_EQ(os.str().rfind("BufferValidator:\n", 0), 0u);
}

TEST(VarInt, GoldenEncodings) {
  struct Case {
    uint64_t value;
    const char* bytes;
  };
  // Seven bits go in each byte, lowest group first, with the high bit set on every byte but the
  // last. 300 has 0x2C in its low seven bits, written 0xAC with the continuation bit, followed by
  // 300 >> 7 = 2. A 64-bit value needs ten bytes because 64 = 9 * 7 + 1.
  const Case cases[] = {{0, "00"},
                        {127, "7F"},
                        {128, "80 01"},
                        {300, "AC 02"},
                        {4294967295u, "FF FF FF FF 0F"},
                        {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
                        {uint64_t(1) << 63, "80 80 80 80 80 80 80 80 80 01"}};
  for (const Case& c : cases) {
    char buf[16];
    const int n = VarInt::write_unsigned64(buf, sizeof buf, c.value);
    EXPECT_EQ(hex(buf, static_cast<size_t>(n)), c.bytes) << c.value;
    EXPECT_EQ(VarInt::unsigned_size64(c.value), n);
    uint64_t back = 0;
    EXPECT_EQ(VarInt::read_unsigned64(buf, static_cast<size_t>(n), back), n);
    EXPECT_EQ(back, c.value);
    if (c.value <= UINT32_MAX) {
      char b32[5];
      const int n32 = VarInt::write_unsigned32(b32, sizeof b32, static_cast<uint32_t>(c.value));
      EXPECT_EQ(hex(b32, static_cast<size_t>(n32)), c.bytes);
      EXPECT_EQ(VarInt::unsigned_size32(static_cast<uint32_t>(c.value)), n32);
    }
  }
}

TEST(VarInt, SizesAtEveryBoundary) {
  // 2^bits - 1 fills exactly bits / 7 groups and 2^bits needs one more: for bits = 14, 16383 takes
  // 2 bytes and 16384 takes 3.
  for (int bits = 7; bits < 64; bits += 7) {
    const uint64_t v = uint64_t(1) << bits;
    EXPECT_EQ(VarInt::unsigned_size64(v - 1), bits / 7);
    EXPECT_EQ(VarInt::unsigned_size64(v), bits / 7 + 1);
  }
}

TEST(VarInt, ShortBuffersAndBadInput) {
  char buf[2] = {0x55, 0x55};
  // 300 needs two bytes, so one byte of room writes nothing, returns 0 and leaves the buffer
  // untouched.
  EXPECT_EQ(VarInt::write_unsigned32(buf, 1, 300), 0);
  EXPECT_EQ(buf[0], 0x55);
  EXPECT_EQ(VarInt::write_unsigned32(buf, 2, 300), 2);
  uint32_t v = 7;
  // Both bytes carry the continuation bit, so the value is unfinished: the read returns 0 and
  // keeps the old output.
  EXPECT_EQ(VarInt::read_unsigned32("\x80\x80", 2, v), 0);
  EXPECT_EQ(v, 7u);
  LogCapture logs;
  // A sixth byte is refused even though it ends the value; the 64-bit reader likewise stops after
  // ten.
  EXPECT_EQ(VarInt::read_unsigned32("\x80\x80\x80\x80\x80\x00", 6, v), 0);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "Varint32 exceeded 5 bytes"), 1);
  uint64_t w = 0;
  EXPECT_EQ(VarInt::read_unsigned64("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 11, w), 0);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "Varint64 exceeded 10 bytes"), 1);
  // A fifth byte of 0x7F, with bits above the 32nd set, is still taken and reads as UINT32_MAX.
  EXPECT_EQ(VarInt::read_unsigned32("\xFF\xFF\xFF\xFF\x7F", 5, v), 5);
  EXPECT_EQ(v, 4294967295u);
  EXPECT_EQ(VarInt::read_unsigned32("", 0, v), 0);
}

TEST(VarInt, SignedValuesZigZag) {
  // ZigZag maps 0, -1, 1, -2, 2 to 0, 1, 2, 3, 4, so each of the first five values is one byte
  // equal to its mapped number.
  const int64_t values[] = {0, -1, 1, -2, 2, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX};
  const int expected_first_bytes[] = {0, 1, 2, 3, 4};
  for (size_t i = 0; i < 5; ++i) {
    char b[10];
    VarInt::write_signed64(b, sizeof b, values[i]);
    EXPECT_EQ(b[0], expected_first_bytes[i]);
  }
  for (int64_t x : values) {
    char b[10];
    const int n = VarInt::write_signed64(b, sizeof b, x);
    EXPECT_EQ(n, VarInt::signed_size64(x));
    int64_t back = 0;
    EXPECT_EQ(VarInt::read_signed64(b, static_cast<size_t>(n), back), n);
    EXPECT_EQ(back, x);
    if (x >= INT32_MIN && x <= INT32_MAX) {
      const int m = VarInt::write_signed32(b, sizeof b, static_cast<int32_t>(x));
      EXPECT_EQ(m, VarInt::signed_size32(static_cast<int32_t>(x)));
      int32_t b32 = 0;
      EXPECT_EQ(VarInt::read_signed32(b, static_cast<size_t>(m), b32), m);
      EXPECT_EQ(b32, x);
    }
  }
}

TEST(FoldedInt, Golden) {
  struct Case {
    std::vector<unsigned char> bytes;
    unsigned value;
  };
  // The leading one bits of the first byte count the extra bytes, and the rest of that byte gives
  // the top bits: 0x81 0x00 is 1 << 8 = 256, and 0xC1 0x00 0x00 is 1 << 16. Four bytes keep 29
  // bits, as 0xFF FF FF FE shows, while four 0xFF bytes read as the largest unsigned.
  const Case cases[] = {{{0x05}, 5},
                        {{0x81, 0x00}, 256},
                        {{0xC1, 0x00, 0x00}, 65536},
                        {{0xE0, 0x00, 0x00, 0x01}, 1},
                        {{0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u},
                        {{0xFF, 0xFF, 0xFF, 0xFE}, 0x1FFFFFFEu}};
  for (const Case& c : cases) {
    unsigned v = 0;
    const unsigned char* end = parse_folded_int(c.bytes.data(), &v);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(end, c.bytes.data() + c.bytes.size());
  }
}

TEST(FieldText, Conversions) {
  // Leading spaces and a sign are skipped, blank or null text gives 0, and only the given length
  // is read.
  EXPECT_EQ(vorn::str_to_int("  -42", 5), -42);
  EXPECT_EQ(vorn::str_to_int("+7", 2), 7);
  EXPECT_EQ(vorn::str_to_int("   ", 3), 0);
  EXPECT_EQ(vorn::str_to_int(nullptr, 4), 0);
  EXPECT_EQ(vorn::str_to_int("-2147483648", 11), INT_MIN);
  EXPECT_EQ(vorn::str_to_int("123456", 3), 123);  // not NUL-terminated: only size counts
  EXPECT_EQ(vorn::str_to_uint(nullptr, 3), 0u);
  EXPECT_EQ(vorn::str_to_uint("4294967295", 10), 4294967295u);
  EXPECT_EQ(vorn::str_to_double(nullptr, 3), 0.0);
  EXPECT_DOUBLE_EQ(vorn::str_to_double("150.25x", 6), 150.25);
  EXPECT_EQ(vorn::RT_Field("12", 2).to_int(), 12);
}

namespace {
// Every record of this binary goes to the capture list instead of the
// terminal; tests that look at log lines clear and count it themselves.
class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { vorn::Logger::set_log_sink(&rttest::capture_sink); }
};
// The registration runs during static initialisation, so the sink is set before the first test.
const ::testing::Environment* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);
}  // namespace

// An empty validator (default, or after taking zero bytes) holds no frame:
// asking for its payload must not read a length field that is not there.
TEST(BufferValidator, EmptyValidatorHasNoPayload) {
  BufferValidator fresh;
  EXPECT_EQ(fresh.size(), 0u);
  EXPECT_EQ(fresh.data(), nullptr);
  BufferValidator taken(std::string("abc").data(), 3);
  // Taking zero bytes succeeds and empties a validator that held a payload.
  ASSERT_TRUE(taken.deserialize("", 0));
  EXPECT_TRUE(taken.is_valid());
  EXPECT_EQ(taken.size(), 0u);
  EXPECT_EQ(taken.data(), nullptr);
}
