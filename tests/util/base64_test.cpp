/*
 * Tests the base64 encoder and decoder: exact output size, the standard test vectors, breaking
 * lines at 76 characters with CRLF, skipping of bytes outside the alphabet, rejection of malformed
 * input with a logged reason, and bounds on how far input is read. The fixture captures the log at
 * debug level, so tests can assert on the decoder's messages or on their absence.
 */
#include <vorn/utils/base64.h>

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Base64 : public ::testing::Test {
 protected:
  static std::string encode(const std::string& in, bool nl) {
    // The buffer is sized by base64_encode_size and the written count must equal that size, which
    // checks the size function against the encoder.
    std::string out(vorn::base64_encode_size(in.size(), nl), '\0');
    size_t n = vorn::base64_encode(&out[0], in.data(), in.size(), nl);
    EXPECT_EQ(n, out.size());
    return out;
  }

  // Returns the decoded bytes; *n receives the reported count.
  static std::string decode(const std::string& in, size_t* n) {
    // Each group of four characters yields at most three bytes. Rounding the input length up to a
    // multiple of four therefore gives room for any input, including bytes that are skipped.
    std::string out((in.size() + 3) / 4 * 3, '\0');
    *n = vorn::base64_decode(&out[0], in.data(), in.size());
    out.resize(*n);
    return out;
  }

  qrvqd_test::LogCapture m_log{vorn::VORN_LOG_DEBUG};
};

TEST_F(Base64, EncodesRfc4648TestVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Man", "TWFu"},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"\xFB\xFF", "+/8="},
  };
  for (auto& c : cases) {
    EXPECT_EQ(encode(c.in, false), c.out) << c.in;
    EXPECT_EQ(encode(c.in, true), c.out) << c.in;
    size_t n = 99;
    EXPECT_EQ(decode(c.out, &n), c.in) << c.out;
    EXPECT_EQ(n, c.in.size());
  }
}

TEST_F(Base64, BreaksLinesEvery76CharactersButNeverAtTheEnd) {
  EXPECT_EQ(vorn::base64_encode_size(0, true), 0u);
  EXPECT_EQ(vorn::base64_encode_size(0, false), 0u);
  EXPECT_EQ(vorn::base64_encode_size(3, false), 4u);
  // 58 bytes need 20 groups, which is 80 characters. That is more than one 76-character line, so a
  // single CRLF pair adds 2.
  EXPECT_EQ(vorn::base64_encode_size(58, true), 82u);

  std::string in57(57, 'x');
  std::string out57 = encode(in57, true);
  // 57 bytes make 19 groups, exactly one full line, and no break follows the last line.
  EXPECT_EQ(out57.size(), 76u);
  EXPECT_EQ(out57.find('\n'), std::string::npos);

  std::string out58 = encode(in57 + "y", true);
  ASSERT_EQ(out58.size(), 82u);
  EXPECT_EQ(out58.substr(76, 2), "\r\n");
  EXPECT_EQ(out58.substr(0, 76), out57);

  // Every size: exact length, full lines of 76, no trailing break, and the
  // broken text decodes like the unbroken one apart from the final group.
  for (size_t len = 1; len < 400; ++len) {
    std::string in;
    for (size_t i = 0; i < len; ++i) in.push_back(static_cast<char>(i * 7 + len));
    std::string flat = encode(in, false);
    std::string lines = encode(in, true);
    std::string joined;
    size_t pos = 0;
    for (;;) {
      size_t br = lines.find("\r\n", pos);
      if (br == std::string::npos) {
        EXPECT_LE(lines.size() - pos, 76u);
        joined += lines.substr(pos);
        break;
      }
      EXPECT_EQ(br - pos, 76u) << len;
      joined += lines.substr(pos, br - pos);
      pos = br + 2;
    }
    EXPECT_EQ(joined, flat) << len;
    size_t n;
    EXPECT_EQ(decode(lines, &n), in) << len;
  }
}

TEST_F(Base64, SkipsBytesOutsideTheAlphabetBetweenCharacters) {
  size_t n;
  EXPECT_EQ(decode("TW Fu", &n), "Man");
  EXPECT_EQ(decode("TW\r\nFu", &n), "Man");
  EXPECT_EQ(decode(" TWFu", &n), "Man");
  EXPECT_TRUE(m_log.lines().empty());
}

// The expected counts show that decoding stops at the first bad or final padded group and keeps
// the bytes decoded before it: "TQ==TWFu" yields only 1 byte. A trailing byte outside the alphabet
// fails on length, even though the same byte before or between characters is skipped.
TEST_F(Base64, RejectsMalformedInputWithTheReason) {
  struct Case {
    std::string in;
    size_t n;
    const char* log;
  } cases[] = {
      {"TQ=", 0, "failing early on length"},
      {"=QQQ", 0, "failing early on '='"},
      {"T=QQ", 0, "failing early on '='"},
      {"TQ=x", 1, "there should be two '=' at end, not one"},
      {"TWFu\n", 0, "failing early on length"},
      {"TWF", 0, "failing early on length"},
      {"T", 0, "failing early on length"},
      {"   ", 0, "failing early on length"},
      {"TQ==TWFu", 1, nullptr},
      {"TWE=garbage", 2, nullptr},
  };
  for (auto& c : cases) {
    m_log.clear();
    size_t n = 99;
    decode(c.in, &n);
    EXPECT_EQ(n, c.n) << c.in;
    if (c.log) {
      ASSERT_EQ(m_log.lines().size(), 1u) << c.in;
      EXPECT_EQ(m_log.lines()[0], c.log) << c.in;
    } else {
      EXPECT_TRUE(m_log.lines().empty()) << c.in;
    }
  }
  // A null output is accepted when the input is empty.
  EXPECT_EQ(vorn::base64_decode(nullptr, "", 0), 0u);
}

TEST_F(Base64, NeverReadsBeyondTheGivenSize) {
  // The characters after size would complete the group if they were read.
  const std::string text = "TWFuTWFu";
  std::string out(16, '\0');
  // Six bytes leave a partial group, so the call returns 0. The first four alone decode to 3
  // bytes.
  EXPECT_EQ(vorn::base64_decode(&out[0], text.data(), 6), 0u);
  EXPECT_EQ(vorn::base64_decode(&out[0], text.data(), 4), 3u);
}

TEST_F(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  size_t n;
  EXPECT_EQ(decode(encode(all, false), &n), all);
  EXPECT_EQ(n, 256u);
}

}  // namespace
