// The local time zone read without the C library, for a process forked
// without exec (see break_down in vorn_LoggerInternal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace vorn {
namespace logger_detail {

// A time zone as the C library reads it from TZ: a zone file (TZif of any
// version, leap seconds included, and the POSIX TZ text at its end for the
// times after its last transition) or a POSIX TZ text's two rules.
struct TimeZone {
  // One half of a POSIX rule: standard time (rules[0]) or daylight time
  // (rules[1]), its offset and the change that ends it.
  struct Rule {
    enum Kind : unsigned char { kDayOfYear, kJulian, kMonthWeekDay };  // n, Jn, Mm.w.d
    Kind kind;
    unsigned short m, n, d;
    long secs;    // time of day of the change, in this half's time
    long offset;  // this half's seconds east of UTC
  };
  struct Type {
    int32_t offset;  // seconds east of UTC
    bool isdst, isstd, isut;
  };
  struct Leap {
    int64_t at;
    int32_t correction;
  };
  // Room for any zone file the time zone compiler writes (these are its own
  // bounds); a file past them is taken for no zone file. Fixed, so that
  // reading a zone allocates nothing.
  static const size_t kMaxTransitions = 2000, kMaxTypes = 256, kMaxLeaps = 64;
  static const size_t kMaxFooter = 512;
  static const long kMaxFile = 1 << 20;

  bool from_file;
  bool has_footer;  // rules apply after the file's last transition
  Rule rules[2];
  size_t transition_count, type_count, leap_count;
  int64_t transitions[kMaxTransitions];
  unsigned char transition_type[kMaxTransitions];
  Type types[kMaxTypes];
  Leap leaps[kMaxLeaps];

  void use_rules_file(long std_offset, long dst_offset);
};
// Reads the zone that a TZ text names (null: TZ unset) as the C library would.
// Files are read without blocking, and a FIFO or device is no zone file. A
// text with daylight time but no rules is read as a process started with it
// reads it (the C library moves "posixrules" by what it read before).
void read_zone(const char* tz, TimeZone* zone);
// t broken down in the zone, or in UTC (which may count leap seconds); false
// where the C library's conversion fails.
bool zone_break_down(const TimeZone& zone, time_t t, bool utc, struct tm* out);

}  // namespace logger_detail
}  // namespace vorn
