// The time of a log line broken down into its calendar, in UTC or local time.
//
// The C library's conversions (localtime_r, gmtime_r) take a lock of the C
// library's own, which another thread of the parent may hold at a fork
// without exec (converting a time, or in tzset reading a zone file): the
// forked process never gets it back, and its first conversion would wait for
// good. So a forked process reads the zone the way the C library does (TZ,
// the zone file it names or /etc/localtime, the rule of a POSIX TZ text) and
// works its times out from that, to the same results. A process that never
// forked asks the C library, as it always did.
#include <vorn/Logger.h>

#include "log/vorn_LoggerInternal.h"
#include "log/vorn_LoggerZone.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace logger_detail {

namespace {

const int64_t kDay = 24 * 60 * 60;
const char kZoneDir[] = "/usr/share/zoneinfo";
const char kDefaultZone[] = "/etc/localtime";

const unsigned short kMonthStart[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The calendar fields of t moved by offset seconds; false when its year does
// not fit in a tm.
bool calendar(int64_t t, int64_t offset, struct tm* out) {
  int64_t days = t / kDay;
  int64_t secs = t % kDay + offset;
  days += secs / kDay;
  secs %= kDay;
  if (secs < 0) {
    secs += kDay;
    --days;
  }
  int64_t wday = (4 + days) % 7;  // 1 January 1970 was a Thursday
  if (wday < 0) wday += 7;
  // Days since 1 March of year 0, in 400-year eras of 146097 days.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) return false;
  const int64_t mday = doy - (153 * mp + 2) / 5 + 1;
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_mon = static_cast<int>(month - 1);
  out->tm_mday = static_cast<int>(mday);
  out->tm_yday = static_cast<int>(kMonthStart[is_leap(year)][month - 1] + mday - 1);
  out->tm_wday = static_cast<int>(wday);
  out->tm_hour = static_cast<int>(secs / 3600);
  out->tm_min = static_cast<int>(secs / 60 % 60);
  out->tm_sec = static_cast<int>(secs % 60);
  return true;
}

// --- POSIX TZ texts, read as the C library reads them ----------------------

// The digits at s as strtoul reads them (ULONG_MAX past its range); s is
// moved past them.
unsigned long read_digits(const char*& s) {
  unsigned long x = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const unsigned long d = static_cast<unsigned long>(*s - '0');
    x = x > (ULONG_MAX - d) / 10 ? ULONG_MAX : x * 10 + d;
  }
  return x;
}

// One number as sscanf's "%hu" reads it: blanks skipped, then a sign (a
// minus wraps the value, as strtoul's does; past its range it is ULONG_MAX),
// the value cut to unsigned short. False, and p unmoved, where it finds none.
bool read_hu(const char*& p, unsigned short* v) {
  const char* s = p;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  const bool negative = *s == '-';
  if (*s == '+' || *s == '-') ++s;
  if (*s < '0' || *s > '9') return false;
  unsigned long x = 0;
  bool over = false;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const unsigned long d = static_cast<unsigned long>(*s - '0');
    over = over || x > (ULONG_MAX - d) / 10;
    x = x * 10 + d;
  }
  *v = static_cast<unsigned short>(over ? ULONG_MAX : negative ? 0 - x : x);
  p = s;
  return true;
}

// Up to three numbers "h[:m[:s]]" as sscanf("%hu%n:%hu%n:%hu%n") reads them;
// p is moved past what was read. Returns how many were read.
int read_hms(const char*& p, unsigned short* v) {
  int n = 0;
  const char* s = p;
  while (n < 3) {
    if (n > 0 && *s++ != ':') break;
    if (!read_hu(s, &v[n])) break;
    ++n;
    p = s;
  }
  return n;
}

// A decimal number; false when there is none.
bool read_number(const char*& p, unsigned long* v) {
  if (*p < '0' || *p > '9') return false;
  *v = read_digits(p);
  return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool read_name(const char*& p) {
  const char* s = p;
  while (is_alpha(*s)) ++s;
  if (s - p >= 3) {
    p = s;
    return true;
  }
  s = p;
  if (*s++ != '<') return false;
  const char* start = s;
  while (is_alpha(*s) || (*s >= '0' && *s <= '9') || *s == '+' || *s == '-') ++s;
  if (*s != '>' || s - start < 3) return false;
  p = s + 1;
  return true;
}

// Standard time's offset is required; daylight time's is an hour on from
// standard time's when none is given.
bool read_offset(const char*& p, TimeZone::Rule* rules, int which) {
  const char* s = p;
  if (which == 0 && *s != '+' && *s != '-' && (*s < '0' || *s > '9')) return false;
  long sign = -1;  // west of UTC unless it says "-"
  if (*s == '+' || *s == '-') sign = *s++ == '-' ? 1 : -1;
  p = s;
  unsigned short v[3] = {0, 0, 0};
  if (read_hms(p, v) > 0) {
    rules[which].offset = sign * (std::min<long>(v[2], 59) + std::min<long>(v[1], 59) * 60 +
                                  std::min<long>(v[0], 24) * 3600);
  } else if (which == 0) {
    rules[0].offset = 0;
    return false;
  } else {
    rules[1].offset = rules[0].offset + 60 * 60;
  }
  return true;
}

// A rule's date and time of change: "Jn", "n" or "Mm.w.d", then "/time".
// With no date at all, the United States' rule of 2007 applies.
bool read_rule(const char*& p, TimeZone::Rule* rule, int which) {
  const char* s = p;
  if (*s == ',') ++s;
  if (*s == 'J' || (*s >= '0' && *s <= '9')) {
    rule->kind = *s == 'J' ? TimeZone::Rule::kJulian : TimeZone::Rule::kDayOfYear;
    if (*s == 'J' && (*++s < '0' || *s > '9')) return false;
    unsigned long d = 0;
    if (!read_number(s, &d) || d > 365) return false;
    if (rule->kind == TimeZone::Rule::kJulian && d == 0) return false;
    rule->d = static_cast<unsigned short>(d);
  } else if (*s == 'M') {
    rule->kind = TimeZone::Rule::kMonthWeekDay;
    ++s;
    // As sscanf("M%hu.%hu.%hu%n") reads them.
    unsigned short* to[3] = {&rule->m, &rule->n, &rule->d};
    for (int i = 0; i < 3; ++i) {
      if (i > 0 && *s++ != '.') return false;
      if (!read_hu(s, to[i])) return false;
    }
    if (rule->m < 1 || rule->m > 12 || rule->n < 1 || rule->n > 5 || rule->d > 6) return false;
  } else if (*s == '\0') {
    rule->kind = TimeZone::Rule::kMonthWeekDay;
    rule->m = which == 0 ? 3 : 11;
    rule->n = which == 0 ? 2 : 1;
    rule->d = 0;
  } else {
    return false;
  }
  if (*s != '\0' && *s != '/' && *s != ',') return false;
  if (*s == '/') {
    ++s;
    if (*s == '\0') return false;
    const bool negative = *s == '-';
    if (negative) ++s;
    unsigned short v[3] = {2, 0, 0};
    read_hms(s, v);
    rule->secs = (negative ? -1 : 1) * (v[0] * 3600L + v[1] * 60L + v[2]);
  } else {
    rule->secs = 2 * 60 * 60;
  }
  p = s;
  return true;
}

// Reads a zone file: name is a path, or one under TZDIR. False when the C
// library would not take it.
bool read_zone_file(const char* name, TimeZone* zone);

// The rules of a POSIX TZ text "std offset [dst [offset] [,rule,rule]]"; a
// text that says nothing usable is UTC. Where both rules are left out, a
// zone to read is given and it has a file "posixrules", that file's
// transitions apply, moved to the text's offsets; true then.
bool read_posix_tz(const char* text, TimeZone::Rule* r, TimeZone* zone) {
  r[0] = r[1] = TimeZone::Rule{};
  const char* p = text;
  if (!read_name(p) || !read_offset(p, r, 0)) return false;
  if (*p == '\0') {
    r[1].offset = r[0].offset;
    return false;
  }
  if (read_name(p)) {
    read_offset(p, r, 1);
    if (zone != nullptr && (*p == '\0' || (p[0] == ',' && p[1] == '\0'))) {
      const long std_offset = r[0].offset;
      const long dst_offset = r[1].offset;
      if (read_zone_file("posixrules", zone) && zone->type_count >= 2) {
        zone->use_rules_file(std_offset, dst_offset);
        return true;
      }
      // Not taken: neither its transitions nor its rule are the text's.
      zone->from_file = false;
      zone->has_footer = false;
      r[0] = r[1] = TimeZone::Rule{};
      r[0].offset = std_offset;
      r[1].offset = dst_offset;
    }
  }
  if (read_rule(p, &r[0], 0)) read_rule(p, &r[1], 1);
  return false;
}

// When a rule changes in the given year, as the C library works it out
// (which, for years up to 1970, counts from 1 January 1970).
int64_t change_in(const TimeZone::Rule& rule, int64_t year) {
  int64_t t = 0;
  if (year > 1970) {
    const int64_t y = year;
    t = ((y - 1970) * 365 + ((y - 1) / 4 - 1970 / 4) - ((y - 1) / 100 - 1970 / 100) +
         ((y - 1) / 400 - 1970 / 400)) *
        kDay;
  }
  switch (rule.kind) {
    case TimeZone::Rule::kJulian:
      t += (rule.d - 1) * kDay;
      if (rule.d >= 60 && is_leap(year)) t += kDay;
      break;
    case TimeZone::Rule::kDayOfYear:
      t += rule.d * kDay;
      break;
    case TimeZone::Rule::kMonthWeekDay: {
      const unsigned short* start = kMonthStart[is_leap(year)];
      const int m = std::min<int>(std::max<int>(rule.m, 1), 12);
      t += start[m - 1] * kDay;
      // Zeller's congruence: the weekday of the month's first day.
      const int m1 = (m + 9) % 12 + 1;
      const int64_t yy0 = m <= 2 ? year - 1 : year;
      const int64_t yy1 = yy0 / 100;
      const int64_t yy2 = yy0 % 100;
      int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
      if (dow < 0) dow += 7;
      int64_t d = rule.d - dow;
      if (d < 0) d += 7;
      for (unsigned int i = 1; i < rule.n; ++i) {
        if (d + 7 >= start[m] - start[m - 1]) break;
        d += 7;
      }
      t += d * kDay;
      break;
    }
  }
  return t - rule.offset + rule.secs;
}

// Daylight time's flag and the offset from UTC of t under a POSIX rule;
// year is t's year in UTC.
void apply_rules(const TimeZone::Rule* rules, int64_t t, int64_t year, struct tm* out) {
  const int64_t to_dst = change_in(rules[0], year);
  const int64_t to_std = change_in(rules[1], year);
  // Where daylight time spans the turn of the year, it ends first.
  const bool dst = to_dst > to_std ? (t < to_std || t >= to_dst) : (t >= to_dst && t < to_std);
  out->tm_isdst = dst ? 1 : 0;
  out->tm_gmtoff = rules[dst ? 1 : 0].offset;
}

// --- zone files -------------------------------------------------------------

// Reads a file through a small buffer; what it hands out never passes the
// size the file had when opened.
class FileReader {
 public:
  FileReader(int fd, size_t size) : m_fd(fd), m_left(size) {}
  size_t left() const { return m_left; }
  bool get(void* to, size_t n) {
    if (n > m_left) return false;
    char* out = static_cast<char*>(to);
    while (n > 0) {
      if (m_pos == m_len && !fill()) return false;
      const size_t k = std::min(n, m_len - m_pos);
      if (out != nullptr) {
        memcpy(out, m_buf + m_pos, k);
        out += k;
      }
      m_pos += k;
      m_left -= k;
      n -= k;
    }
    return true;
  }
  bool skip(size_t n) { return get(nullptr, n); }

 private:
  bool fill() {
    for (;;) {
      const ssize_t n = ::read(m_fd, m_buf, sizeof(m_buf));
      if (n > 0) {
        m_pos = 0;
        m_len = static_cast<size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int m_fd;
  size_t m_left;
  size_t m_pos = 0;
  size_t m_len = 0;
  char m_buf[4096];
};

int64_t big_endian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// The counts of a TZif header: UT and standard indicators, leap seconds,
// transitions, types and abbreviation bytes.
struct Counts {
  size_t isut, isstd, leaps, times, types, chars;
};

bool read_header(FileReader& in, char* version, Counts* c) {
  unsigned char h[44];
  if (!in.get(h, sizeof(h)) || memcmp(h, "TZif", 4) != 0) return false;
  *version = static_cast<char>(h[4]);
  size_t* to[6] = {&c->isut, &c->isstd, &c->leaps, &c->times, &c->types, &c->chars};
  for (int i = 0; i < 6; ++i) {
    const int64_t v = big_endian(h + 20 + 4 * i, 4);
    if (v < 0) return false;
    *to[i] = static_cast<size_t>(v);
  }
  return true;
}

bool read_tzif(FileReader& in, TimeZone* zone) {
  char version = 0;
  Counts c{};
  if (!read_header(in, &version, &c)) return false;
  size_t width = 4;
  if (version != '\0') {
    // The 64-bit data follows the 32-bit data and a header of its own.
    const size_t v1 = c.times * 5 + c.types * 6 + c.chars + c.leaps * 8 + c.isstd + c.isut;
    if (!in.skip(v1) || !read_header(in, &version, &c)) return false;
    width = 8;
  }
  if (c.times > TimeZone::kMaxTransitions || c.types == 0 || c.types > TimeZone::kMaxTypes ||
      c.leaps > TimeZone::kMaxLeaps || c.isstd > c.types || c.isut > c.types)
    return false;
  const size_t data =
      c.times * (width + 1) + c.types * 6 + c.chars + c.leaps * (width + 4) + c.isstd + c.isut;
  // The 64-bit data ends in the POSIX TZ text for the times after the last
  // transition, between newlines.
  if (in.left() < data || (width == 8 && in.left() - data < 2)) return false;
  unsigned char b[12];
  for (size_t i = 0; i < c.times; ++i) {
    if (!in.get(b, width)) return false;
    zone->transitions[i] = big_endian(b, width);
  }
  for (size_t i = 0; i < c.times; ++i) {
    if (!in.get(b, 1) || b[0] >= c.types) return false;
    zone->transition_type[i] = b[0];
  }
  for (size_t i = 0; i < c.types; ++i) {
    if (!in.get(b, 6) || b[4] > 1 || b[5] > c.chars) return false;
    zone->types[i] =
        TimeZone::Type{static_cast<int32_t>(big_endian(b, 4)), b[4] == 1, false, false};
  }
  if (!in.skip(c.chars)) return false;
  for (size_t i = 0; i < c.leaps; ++i) {
    if (!in.get(b, width + 4)) return false;
    zone->leaps[i].at = big_endian(b, width);
    zone->leaps[i].correction = static_cast<int32_t>(big_endian(b + width, 4));
  }
  for (size_t i = 0; i < c.isstd; ++i) {
    if (!in.get(b, 1)) return false;
    zone->types[i].isstd = b[0] != 0;
  }
  for (size_t i = 0; i < c.isut; ++i) {
    if (!in.get(b, 1)) return false;
    zone->types[i].isut = b[0] != 0;
  }
  zone->transition_count = c.times;
  zone->type_count = c.types;
  zone->leap_count = c.leaps;
  zone->from_file = true;
  zone->has_footer = false;
  if (width == 8) {
    // The text is what lies between the first byte and the last.
    char footer[TimeZone::kMaxFooter + 1];
    const size_t n = in.left() - 2;
    if (in.get(b, 1) && b[0] == '\n' && n <= TimeZone::kMaxFooter && in.get(footer, n)) {
      footer[n] = '\0';
      read_posix_tz(footer, zone->rules, nullptr);
      zone->has_footer = footer[0] != '\0';
    }
  }
  return true;
}

bool read_zone_file(const char* name, TimeZone* zone) {
  if (*name == '\0') return false;
  // A program run with more rights than its user's reads the zone files of
  // the system only, as the C library lets it.
  if (getauxval(AT_SECURE) != 0 && ((name[0] == '/' && strcmp(name, kDefaultZone) != 0 &&
                                     strncmp(name, kZoneDir, sizeof(kZoneDir) - 1) != 0) ||
                                    strstr(name, "../") != nullptr))
    return false;
  char path[PATH_MAX];
  if (name[0] != '/') {
    const char* dir = getenv("TZDIR");
    if (dir == nullptr || *dir == '\0') dir = kZoneDir;
    const int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return false;
    name = path;
  }
  // Without blocking: a FIFO or a device in the zone's place is no zone.
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= TimeZone::kMaxFile) {
    FileReader in(fd, static_cast<size_t>(st.st_size));
    ok = read_tzif(in, zone);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The transitions of "posixrules" moved to the offsets of a TZ text without
// rules, with its two types in the place of the file's; as the C library
// moves them: a change made in standard time by the difference of the
// standard offsets (the file's latest), one made in daylight time by the
// text's daylight offset whole.
void TimeZone::use_rules_file(long std_offset, long dst_offset) {
  long file_std = transition_count == 0 ? types[0].offset : 0;
  for (size_t i = transition_count; i-- > 0;) {
    if (!types[transition_type[i]].isdst) {
      file_std = types[transition_type[i]].offset;
      break;
    }
  }
  // A time of the file's near an end of the range wraps, as it does in the
  // C library, instead of overflowing.
  const auto move = [](int64_t at, int64_t by) {
    return static_cast<int64_t>(static_cast<uint64_t>(at) + static_cast<uint64_t>(by));
  };
  bool dst = false;
  for (size_t i = 0; i < transition_count; ++i) {
    const Type& t = types[transition_type[i]];
    transition_type[i] = t.isdst ? 1 : 0;
    if (t.isut) {
      // Made in UTC: stays.
    } else if (dst && !t.isstd) {
      transitions[i] = move(transitions[i], dst_offset);
    } else {
      transitions[i] = move(transitions[i], std_offset - file_std);
    }
    dst = t.isdst;
  }
  type_count = 2;
  types[0] = Type{static_cast<int32_t>(std_offset), false, false, false};
  types[1] = Type{static_cast<int32_t>(dst_offset), true, false, false};
}

void read_zone(const char* tz, TimeZone* zone) {
  if (tz != nullptr && *tz == '\0') tz = "Universal";
  if (tz != nullptr && *tz == ':') ++tz;
  if (read_zone_file(tz != nullptr ? tz : kDefaultZone, zone)) return;
  // No zone file: the rules of a POSIX TZ text, or UTC.
  zone->from_file = false;
  zone->has_footer = false;
  zone->transition_count = zone->type_count = zone->leap_count = 0;
  zone->rules[0] = zone->rules[1] = TimeZone::Rule{};
  if (tz == nullptr || *tz == '\0' || strcmp(tz, kDefaultZone) == 0) return;
  read_posix_tz(tz, zone->rules, zone);
}

bool zone_break_down(const TimeZone& zone, time_t t, bool utc, struct tm* out) {
  *out = tm{};
  if (!zone.from_file) {
    if (utc) return calendar(t, 0, out);
    if (!calendar(t, 0, out)) return false;
    apply_rules(zone.rules, t, int64_t{out->tm_year} + 1900, out);
    return calendar(t, out->tm_gmtoff, out);
  }
  if (!utc) {
    const size_t n = zone.transition_count;
    size_t type = 0;
    if (n == 0 || t < zone.transitions[0]) {
      // Before the first transition: the first standard time type.
      while (type < zone.type_count && zone.types[type].isdst) ++type;
      if (type == zone.type_count) type = 0;
    } else if (t >= zone.transitions[n - 1] && zone.has_footer && calendar(t, 0, out)) {
      type = zone.type_count;
      apply_rules(zone.rules, t, int64_t{out->tm_year} + 1900, out);
    } else {
      const size_t i = static_cast<size_t>(
          std::upper_bound(zone.transitions, zone.transitions + n, static_cast<int64_t>(t)) -
          zone.transitions);
      type = zone.transition_type[i - 1];
    }
    if (type < zone.type_count) {
      out->tm_isdst = zone.types[type].isdst ? 1 : 0;
      out->tm_gmtoff = zone.types[type].offset;
    }
  }
  // Leap seconds, in a zone that counts them: the correction in force, and
  // the inserted seconds this time is the last of.
  int64_t correction = 0;
  int hit = 0;
  size_t i = zone.leap_count;
  while (i > 0 && t < zone.leaps[i - 1].at) --i;
  if (i > 0) {
    --i;
    correction = zone.leaps[i].correction;
    if (t == zone.leaps[i].at &&
        ((i == 0 && zone.leaps[i].correction > 0) ||
         (i > 0 && zone.leaps[i].correction > zone.leaps[i - 1].correction))) {
      hit = 1;
      while (i > 0 && zone.leaps[i].at == zone.leaps[i - 1].at + 1 &&
             zone.leaps[i].correction == zone.leaps[i - 1].correction + 1) {
        ++hit;
        --i;
      }
    }
  }
  if (!calendar(t, out->tm_gmtoff - correction, out)) return false;
  out->tm_sec += hit;
  return true;
}

namespace {

// What a forked process breaks local times down with: the zone, read again
// whenever the TZ text is not the one it was read for. Guarded by the logger
// lock; never destroyed, and nothing here allocates. Zero-initialised.
struct ForkedZone {
  bool forked;
  bool read;
  bool tz_set;
  char tz[1024];
  TimeZone zone;
};
ForkedZone s_forked;

void forked_break_down(time_t t, bool utc, struct tm* out) {
  ForkedZone& f = s_forked;
  const char* tz = getenv("TZ");
  if (!f.read || f.tz_set != (tz != nullptr) || (tz != nullptr && strcmp(tz, f.tz) != 0)) {
    read_zone(tz, &f.zone);
    // A text too long to keep is read again for every batch, and every new
    // second within one.
    const size_t n = tz != nullptr ? strlen(tz) : 0;
    f.read = n < sizeof(f.tz);
    f.tz_set = tz != nullptr;
    if (f.read) memcpy(f.tz, tz != nullptr ? tz : "", n + 1);
  }
  if (!zone_break_down(f.zone, t, utc, out)) *out = tm{};
}

}  // namespace

void break_down(time_t t, unsigned int flags, struct tm* out) {
  const bool utc = (flags & VORN_LOG_TIME_UTC) != 0;
  if (s_forked.forked) return forked_break_down(t, utc, out);
  if ((utc ? gmtime_r(&t, out) : localtime_r(&t, out)) == nullptr) *out = tm{};
}

// Nothing is noted: the forked process reads the zone itself, and a fork
// must not wait for the C library's lock either.
void note_zone_before_fork() {}

void zone_in_forked_process() { s_forked.forked = true; }

}  // namespace logger_detail
}  // namespace vorn
