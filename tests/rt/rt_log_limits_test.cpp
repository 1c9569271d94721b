// Bounds on what the record protocol logs about a peer's bytes: dumps cut
// to an excerpt with the full length, and repeated lines rate-limited with a
// count of what was held back.
#include <vorn/RT_Request.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "rt/rt_log_limits.h"
#include "rt_log_capture.h"

using rttest::LogCapture;
using vorn::rt_log::RateLimit;

namespace {

TEST(RtLogLimits, DumpShowsAnExcerptAndTheLength) {
  struct Case {
    size_t size;
    bool cut;
  };
  const std::string data(3u * 1024 * 1024, 'Z');
  for (const Case c : {Case{0, false}, Case{16, false}, Case{1000, false}, Case{1001, true},
                       Case{data.size(), true}}) {
    SCOPED_TRACE(c.size);
    std::ostringstream os;
    os << vorn::rt_log::bounded_dump(data.data(), c.size);
    const std::string s = os.str();
    EXPECT_NE(std::string::npos, s.find(" len: " + std::to_string(c.size)));
    // 1000 bytes take 63 lines of about 80 characters.
    EXPECT_LT(s.size(), 6000u);
    const size_t left = c.size > 1000 ? c.size - 1000 : 0;
    EXPECT_EQ(c.cut, s.find(" ... (" + std::to_string(left) + " more bytes not shown)") !=
                         std::string::npos);
  }
  EXPECT_EQ("abc", vorn::rt_log::bounded_text("abc", 3));
  EXPECT_EQ("ab ... (1 more bytes not shown)", vorn::rt_log::bounded_text("abc", 2));
  // A peer's line break, escape sequence or backslash cannot reach the log
  // as it is; the cut counts the bytes the peer sent.
  EXPECT_EQ("a\\x1B[2J\\x0Ab\\x5C", vorn::rt_log::bounded_text("a\x1b[2J\nb\\", 20));
  EXPECT_EQ("\\x0A\\x00 ... (2 more bytes not shown)",
            vorn::rt_log::bounded_text(std::string("\n\0ab", 4), 2));
}

TEST(RtLogLimits, RepeatedLinesAreHeldBackAndCounted) {
  RateLimit limit(3, std::chrono::milliseconds(50));
  uint64_t suppressed = 99;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(limit.allow(&suppressed));
    EXPECT_EQ(0u, suppressed);
  }
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(limit.allow(&suppressed));
  EXPECT_EQ(7u, limit.suppressed_total());
  // A new window admits lines again; the first tells what was held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(limit.allow(&suppressed));
  EXPECT_EQ(7u, suppressed);
  ASSERT_TRUE(limit.allow(&suppressed));
  EXPECT_EQ(0u, suppressed);
}

TEST(RtLogLimits, MacroWritesTheCountOfHeldBackLines) {
  LogCapture logs;
  RateLimit limit(2, std::chrono::milliseconds(50));
  for (int i = 0; i < 10; ++i) RT_LOG_RATE(limit, vorn::VORN_LOG_WARN, "flood line " << i);
  EXPECT_EQ(2, LogCapture::count(vorn::VORN_LOG_WARN, "flood line"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  RT_LOG_RATE(limit, vorn::VORN_LOG_WARN, "flood line last");
  EXPECT_EQ(1,
            LogCapture::count(vorn::VORN_LOG_WARN, "flood line last (8 similar lines suppressed)"));
}

// Lines the log level drops while a flood goes on leave the whole burst to
// the lines written once the level lets them through.
TEST(RtLogLimits, LinesBelowTheLevelLeaveTheBurstUnused) {
  LogCapture logs;
  RateLimit limit(2, std::chrono::hours(1));
  vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
  for (int i = 0; i < 10; ++i) RT_LOG_RATE(limit, vorn::VORN_LOG_WARN, "quiet line " << i);
  vorn::Logger::log_level(vorn::VORN_LOG_ALL);
  for (int i = 0; i < 3; ++i) RT_LOG_RATE(limit, vorn::VORN_LOG_WARN, "loud line " << i);
  EXPECT_EQ(0, LogCapture::count(vorn::VORN_LOG_WARN, "quiet line"));
  EXPECT_EQ(2, LogCapture::count(vorn::VORN_LOG_WARN, "loud line"));
  EXPECT_EQ(0, LogCapture::any("suppressed"));
  EXPECT_EQ(1u, limit.suppressed_total());
}

// A peer chooses the size of what it sends: a malformed request of several
// megabytes gives one log line of bounded size that tells the length.
TEST(RtLogLimits, MalformedRequestIsDumpedInPart) {
  LogCapture logs;
  const std::string body(4u * 1024 * 1024, '\0');
  vorn::RT_Request r;
  EXPECT_EQ(vorn::RT_E_PROTOCOL, r.deserialize(body.data(), static_cast<unsigned>(body.size())));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, "RT_Request. Protocol error!!"));
  EXPECT_EQ(1, LogCapture::any(" len: 4194304"));
  EXPECT_LT(LogCapture::longest(), 8000u);
}

}  // namespace
