// The local time zone as a process forked without exec reads it. The first
// byte picks what the rest is:
//   0  a zone file, read by name from a private TZDIR;
//   1  the file "posixrules" of that TZDIR, read for a TZ text with daylight
//      time but no rules (its transitions are moved to the text's offsets);
//   2  a TZ text (no zone file has its name, and there is no posixrules).
// Each zone read is then asked for times near its transitions and leap
// seconds and at the ends of time_t's range, in local time and in UTC.
#include "log/vorn_LoggerZone.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using vorn::logger_detail::TimeZone;

std::string s_dir;

void remove_dir() {
  if (s_dir.empty()) return;
  unlink((s_dir + "/z").c_str());
  unlink((s_dir + "/posixrules").c_str());
  rmdir(s_dir.c_str());
}

bool make_dir() {
  if (!s_dir.empty()) return true;
  char dir[] = "/tmp/qrvqd_zone_fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  s_dir = dir;
  setenv("TZDIR", dir, 1);
  atexit(remove_dir);
  return true;
}

bool write_file(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = fopen((s_dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = (size == 0 || fwrite(data, 1, size, f) == size) && fflush(f) == 0;
  return fclose(f) == 0 && ok;
}

void ask(const TimeZone& zone, time_t t) {
  for (const bool utc : {false, true}) {
    struct tm out;
    if (vorn::logger_detail::zone_break_down(zone, t, utc, &out)) {
      // Every field a line's time text prints stays in its range.
      if (out.tm_mon < 0 || out.tm_mon > 11 || out.tm_mday < 1 || out.tm_mday > 31 ||
          out.tm_hour < 0 || out.tm_hour > 23 || out.tm_min < 0 || out.tm_min > 59 ||
          out.tm_sec < 0 || out.tm_sec > 60 + 64)
        abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || !make_dir()) return 0;
  const int what = data[0] % 3;
  ++data;
  --size;
  unlink((s_dir + "/z").c_str());
  unlink((s_dir + "/posixrules").c_str());
  static TimeZone& zone = *new TimeZone();
  if (what == 0) {
    if (!write_file("z", data, size)) return 0;
    vorn::logger_detail::read_zone("z", &zone);
  } else if (what == 1) {
    if (!write_file("posixrules", data, size)) return 0;
    vorn::logger_detail::read_zone("XST3XDT-2:30", &zone);
  } else {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vorn::logger_detail::read_zone(text.c_str(), &zone);
  }
  if (zone.transition_count > TimeZone::kMaxTransitions || zone.leap_count > TimeZone::kMaxLeaps ||
      zone.type_count > TimeZone::kMaxTypes)
    abort();
  const time_t fixed[] = {
      INT64_MIN,  INT64_MIN + 1,   -(time_t{1} << 57), -1,       0, 1, 951782400,
      2145916800, time_t{1} << 57, INT64_MAX - 1,      INT64_MAX};
  for (time_t t : fixed) ask(zone, t);
  if (zone.from_file) {
    for (size_t i = 0; i < zone.transition_count; ++i)
      for (int d = -1; d <= 1; ++d)
        ask(zone, static_cast<time_t>(static_cast<uint64_t>(zone.transitions[i]) +
                                      static_cast<uint64_t>(d)));
    for (size_t i = 0; i < zone.leap_count; ++i)
      for (int d = -1; d <= 1; ++d)
        ask(zone, static_cast<time_t>(static_cast<uint64_t>(zone.leaps[i].at) +
                                      static_cast<uint64_t>(d)));
  }
  return 0;
}
