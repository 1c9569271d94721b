/*
 * Converts times of day between Eastern time, GMT and arbitrary offsets, with times as HHMMSS
 * integers, or HHMMSSmmm in the _ms forms. Each result wraps across midnight by adding or removing
 * one day in the same encoding.
 */
#include <vorn/utils/time_of_day.h>

#include <vorn/sys/clock.h>

namespace vorn {

namespace {

constexpr int kDay = 240000;
constexpr int kDayMs = 240000000;

// Four hours with daylight saving, five without, in the HHMMSS encoding, so a plain add shifts the
// hour digits: 213000 plus 50000 is 263000, which wraps to 23000, that is 02:30:00.
int est_offset(bool dst) { return dst ? 40000 : 50000; }
int est_offset_ms(bool dst) { return dst ? 40000000 : 50000000; }

}  // namespace

int est_to_gmt(int est, bool dst) {
  int t = est + est_offset(dst);
  return t > kDay ? t - kDay : t;
}

int gmt_to_est(int gmt, bool dst) {
  int t = gmt - est_offset(dst);
  return t < 0 ? t + kDay : t;
}

int est_to_gmt_ms(int est, bool dst) {
  int t = est + est_offset_ms(dst);
  return t > kDayMs ? t - kDayMs : t;
}

int gmt_to_est_ms(int gmt, bool dst) {
  int t = gmt - est_offset_ms(dst);
  return t < 0 ? t + kDayMs : t;
}

// Uses the local timezone's rule for the current moment and reports false if the conversion fails.
bool is_dst() {
  sys_time_t now;
  unsigned usec;
  sys_gettimeofday(&now, &usec);
  struct tm tm_now;
  if (!sys_localtime(&now, &tm_now)) return false;
  return tm_now.tm_isdst != 0;
}

// Adds the offset's hours and minutes to separate fields with one carry each way. 233000 with +90
// gives minutes 60, so 0, and hours 25, so 1: 10000. With -90, C++ division gives -1 hour and -30
// minutes, so 3000 becomes 230000.
int gmt_to_tz(int gmt, int gmt_offset_minutes) {
  int hours = gmt / 10000;
  int minutes = gmt / 100 % 100;
  const int seconds = gmt % 100;
  minutes += gmt_offset_minutes % 60;
  hours += gmt_offset_minutes / 60;
  if (minutes > 59) {
    minutes -= 60;
    ++hours;
  } else if (minutes < 0) {
    minutes += 60;
    --hours;
  }
  if (hours > 23)
    hours -= 24;
  else if (hours < 0)
    hours += 24;
  return hours * 10000 + minutes * 100 + seconds;
}

// Strips the milliseconds, converts the HHMMSS part and appends them unchanged.
int gmt_to_tz_ms(int gmt, int gmt_offset_minutes) {
  return gmt_to_tz(gmt / 1000, gmt_offset_minutes) * 1000 + gmt % 1000;
}

int tz_to_gmt(int tzt, int gmt_offset_minutes) { return gmt_to_tz(tzt, -gmt_offset_minutes); }

int tz_to_gmt_ms(int tzt, int gmt_offset_minutes) { return gmt_to_tz_ms(tzt, -gmt_offset_minutes); }

}  // namespace vorn
