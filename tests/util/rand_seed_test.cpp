/*
 * Tests the PRNG seeding loop through a fake backend whose four hooks are static functions over
 * shared counters. Each test therefore calls reset first, then reads back what the loop fed in.
 * The fake counts as seeded once credited entropy reaches s_needed. Its OS source either fills
 * buffers with 0x5A or returns zero bytes. Log lines are captured for exact comparison, and a last
 * test runs the real generator.
 */
#include <vorn/private/rand_utils.h>

#include "log_capture.h"

#include "util/vorn_rand_seed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A generator that reports itself seeded once enough entropy was credited.
struct FakeGenerator {
  struct Add {
    std::vector<unsigned char> bytes;
    double entropy;
  };
  static double s_needed;
  static double s_credited;
  static bool s_os_works;
  static int s_status_calls;
  static std::vector<Add> s_adds;

  static void reset(double needed, bool os_works) {
    s_needed = needed;
    s_credited = 0;
    s_os_works = os_works;
    s_status_calls = 0;
    s_adds.clear();
  }
  static int status() {
    ++s_status_calls;
    // Seeded means credited entropy has reached the target, so reset(0, ...) starts out already
    // seeded.
    return s_credited >= s_needed ? 1 : 0;
  }
  static void add(const void* buf, int num, double entropy) {
    const unsigned char* b = static_cast<const unsigned char*>(buf);
    s_adds.push_back({std::vector<unsigned char>(b, b + num), entropy});
    s_credited += entropy;
  }
  static void poll() {}
  static size_t os_entropy(void* buf, size_t len) {
    // Returning zero bytes stands for an operating system with no entropy to give.
    if (!s_os_works) return 0;
    std::memset(buf, 0x5A, len);
    return len;
  }
  static constexpr vorn::detail::RandBackend backend() { return {status, add, poll, os_entropy}; }
};
double FakeGenerator::s_needed;
double FakeGenerator::s_credited;
bool FakeGenerator::s_os_works;
int FakeGenerator::s_status_calls;
std::vector<FakeGenerator::Add> FakeGenerator::s_adds;

class SeedPrng : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bytes run from 0 to 255 and repeat, so any prefix starts with 0 and is never taken for an
    // all-0x5A kernel buffer.
    for (unsigned i = 0; i < sizeof m_data; ++i) m_data[i] = static_cast<unsigned char>(i);
  }
  int seed(unsigned size) {
    return vorn::detail::seed_prng_with(FakeGenerator::backend(), m_data, size);
  }
  unsigned char m_data[1000];
  qrvqd_test::LogCapture m_log{vorn::VORN_LOG_DEBUG};
};

TEST_F(SeedPrng, AlreadySeededReturnsAtOnceWithoutLogging) {
  FakeGenerator::reset(0, true);
  // Status is checked first; when already seeded, nothing is added and nothing is logged.
  EXPECT_EQ(seed(32), 0);
  EXPECT_TRUE(FakeGenerator::s_adds.empty());
  EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(SeedPrng, RejectsSizesBelowTwo) {
  for (unsigned size : {0u, 1u}) {
    FakeGenerator::reset(100, true);
    m_log.clear();
    // Sizes 0 and 1 fail before any input is added, after logging the need to seed and then the
    // bad size.
    EXPECT_EQ(seed(size), -1);
    EXPECT_TRUE(FakeGenerator::s_adds.empty());
    ASSERT_EQ(m_log.lines().size(), 2u);
    EXPECT_EQ(m_log.lines()[0], "PRNG needs to be seeded");
    EXPECT_EQ(m_log.lines()[1],
              "param rand_size to seed_PRNG() must be > 1; sz: " + std::to_string(size));
  }
}

TEST_F(SeedPrng, SeedsFromTheKernelAndNeverCreditsCallerTimeOrPid) {
  FakeGenerator::reset(32, true);
  EXPECT_EQ(seed(32), 0);
  double from_os = 0, other = 0;
  for (auto& a : FakeGenerator::s_adds) {
    // Kernel buffers are told apart by their 0x5A first and last bytes, and every credited unit
    // must come from them.
    bool os = !a.bytes.empty() && a.bytes.front() == 0x5A && a.bytes.back() == 0x5A;
    (os ? from_os : other) += a.entropy;
  }
  EXPECT_GE(from_os, 32.0);
  EXPECT_EQ(other, 0.0);
  // The caller's 32 bytes were mixed in, uncredited.
  ASSERT_FALSE(FakeGenerator::s_adds.empty());
  EXPECT_EQ(FakeGenerator::s_adds[0].bytes, std::vector<unsigned char>(m_data, m_data + 32));
  EXPECT_EQ(FakeGenerator::s_adds[0].entropy, 0.0);
  ASSERT_FALSE(m_log.lines().empty());
  EXPECT_EQ(m_log.lines().back(), "PRNG has been seeded");
}

TEST_F(SeedPrng, ReadsAtMost256CallerBytesAndRoundsOtherSizesDown) {
  struct Case {
    unsigned size, used;
    const char* log;
  } cases[] = {
      {1000, 256, "param rand_size to seed_PRNG() too large; decreasing to 256; sz:1000"},
      {48, 32, "param rand_size to seed_PRNG() not a power of 2; old_sz:48, new_sz:32"},
      {3, 2, "param rand_size to seed_PRNG() not a power of 2; old_sz:3, new_sz:2"},
      {64, 64, nullptr},
  };
  // Sizes above 256 are cut to 256, and other sizes round down to a power of two (48 to 32, 3 to
  // 2). The adjustment is the second log line; a size that already fits goes straight to the
  // success line.
  for (auto& c : cases) {
    FakeGenerator::reset(10, true);
    m_log.clear();
    EXPECT_EQ(seed(c.size), 0);
    ASSERT_FALSE(FakeGenerator::s_adds.empty());
    EXPECT_EQ(FakeGenerator::s_adds[0].bytes.size(), c.used) << c.size;
    if (c.log) {
      ASSERT_GE(m_log.lines().size(), 2u);
      EXPECT_EQ(m_log.lines()[1], c.log);
    } else {
      EXPECT_EQ(m_log.lines()[1], "PRNG has been seeded");
    }
  }
}

TEST_F(SeedPrng, GivesUpAfterBoundedPassesWhenTheKernelHasNoEntropy) {
  FakeGenerator::reset(1, false);
  EXPECT_EQ(seed(32), -1);
  std::vector<std::string> trouble;
  for (auto& l : m_log.lines())
    if (l.rfind("Having trouble seeding PRNG; loop_counter: ", 0) == 0) trouble.push_back(l);
  // One trouble line per fifth pass gives two lines for the ten passes that the final line
  // reports.
  ASSERT_EQ(trouble.size(), vorn::detail::kSeedMaxPasses / 5);
  EXPECT_EQ(trouble[0], "Having trouble seeding PRNG; loop_counter: 5");
  EXPECT_EQ(trouble[1], "Having trouble seeding PRNG; loop_counter: 10");
  EXPECT_EQ(m_log.lines().back(), "PRNG could not be seeded from the operating system; passes: 10");
  // Nothing was credited, because every OS read returned zero bytes.
  EXPECT_EQ(FakeGenerator::s_credited, 0.0);
}

TEST(SeedPrngOpenSsl, RealGeneratorIsSeeded) {
  unsigned char salt[32] = {1, 2, 3};
  // The real generator accepts a 32-byte salt and returns 0.
  EXPECT_EQ(seed_PRNG(salt, sizeof salt), 0);
}

}  // namespace
