/*
 * Tests conversions of HHMMSS and HHMMSSmmm times between Eastern time, UTC and minute offsets,
 * the daylight saving check, and the library's start, cleanup and abort entry points.
 */
#include <vorn/utils/time_of_day.h>
#include <vorn/vorn_init.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(TimeOfDay, EasternToUtcAndBack) {
  struct Case {
    int in;
    bool dst;
    int to_gmt;
  } cases[] = {
      {93000, false, 143000}, {93000, true, 133000},
      {200000, false, 10000}, {190000, false, 240000},  // 24:00:00 is kept, not wrapped
      {0, true, 40000},
  };
  // Eastern to UTC adds 5 hours, or 4 with daylight saving: 20:00 wraps to 01:00, but 19:00 gives
  // 240000.
  for (auto& c : cases) EXPECT_EQ(vorn::est_to_gmt(c.in, c.dst), c.to_gmt) << c.in;

  struct Back {
    int gmt;
    bool dst;
    int est;
  } back[] = {{30000, false, 220000}, {50000, false, 0}, {143000, true, 103000}, {0, true, 200000}};
  // The reverse direction subtracts and wraps below zero, so 03:00 gives 22:00.
  for (auto& c : back) EXPECT_EQ(vorn::gmt_to_est(c.gmt, c.dst), c.est) << c.gmt;

  EXPECT_EQ(vorn::est_to_gmt_ms(93000123, false), 143000123);
  // 20:00:00.999 plus 4 hours wraps to 999 milliseconds.
  EXPECT_EQ(vorn::est_to_gmt_ms(200000999, true), 999);
  EXPECT_EQ(vorn::gmt_to_est_ms(30000001, false), 220000001);
}

TEST(TimeOfDay, OffsetConversionsCarryMinutesAndWrapHours) {
  struct Case {
    int gmt, offset, local;
  } cases[] = {
      {13000, -120, 233000}, {235959, 1, 59}, {120000, 330, 173000},
      {120000, -90, 103000}, {5, -1, 235905}, {123456, 0, 123456},
  };
  for (auto& c : cases) {
    // Offsets are in minutes and carry into hours: 12:00 plus 330 gives 17:30, and 23:59:59 plus 1
    // gives 00:00:59. Each case also converts back.
    EXPECT_EQ(vorn::gmt_to_tz(c.gmt, c.offset), c.local) << c.gmt << " " << c.offset;
    EXPECT_EQ(vorn::tz_to_gmt(c.local, c.offset), c.gmt) << c.local << " " << c.offset;
  }
  EXPECT_EQ(vorn::gmt_to_tz_ms(235959999, 1), 59999);
  EXPECT_EQ(vorn::tz_to_gmt_ms(173000042, 330), 120000042);
}

TEST(TimeOfDay, NoDaylightSavingInUtc) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // Switches to UTC and reloads the zone data, then restores TZ afterwards, unsetting it if it was
  // unset before.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_FALSE(vorn::is_dst());
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(LibraryEntryPoints, InitialiseAndCleanUpSucceed) {
  EXPECT_EQ(vorn_initialize(), 0);
  EXPECT_EQ(vorn_checked_initialize(), 0);
  EXPECT_EQ(vorn_cleanup(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vorn_abort_on_err(0, "anything.cpp", 12), 0);
  EXPECT_EQ(vorn_abort_on_err(0, nullptr, -1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LibraryEntryPointsDeathTest, NonZeroErrorAbortsWithPanicLine) {
  // A non-zero error aborts after printing the code, the file and the line.
  EXPECT_DEATH(vorn_abort_on_err(22, "file.cpp", 7), "PANIC: Err:22 File: file.cpp Line: 7\n");
}

}  // namespace
