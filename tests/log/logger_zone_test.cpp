// Local time in a process forked without exec: the zone as the forked process
// reads it gives the C library's times for every zone file of the system and
// for POSIX TZ texts, and a forked process's lines carry exact times across a
// change of the zone's offset while another thread of the parent holds, or
// may hold, the C library's zone lock at the fork.
#include "child_wait.h"
#include "log/vorn_LoggerZone.h"
#include "log_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

using logtest::LoggerTest;
using qrvqd_test::wait_or_kill_by;
using vorn::Logger;
using vorn::logger_detail::TimeZone;

namespace {

const time_t kZoneDay = 24 * 60 * 60;

// The process's zone, for the C library too; null unsets TZ.
void use_zone(const char* tz) {
  if (tz != nullptr)
    setenv("TZ", tz, 1);
  else
    unsetenv("TZ");
  tzset();
}

// Puts TZ and TZDIR back as they were.
class ZoneEnvironment {
 public:
  ZoneEnvironment() : m_tz(saved("TZ")), m_tzdir(saved("TZDIR")) {}
  ~ZoneEnvironment() {
    restore("TZDIR", m_tzdir);
    restore("TZ", m_tz);
    tzset();
  }

 private:
  static std::pair<bool, std::string> saved(const char* name) {
    const char* v = getenv(name);
    return {v != nullptr, v != nullptr ? v : ""};
  }
  static void restore(const char* name, const std::pair<bool, std::string>& v) {
    if (v.first)
      setenv(name, v.second.c_str(), 1);
    else
      unsetenv(name);
  }
  std::pair<bool, std::string> m_tz, m_tzdir;
};

std::string describe(const struct tm& t) {
  char text[160];
  snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d off %ld",
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday,
           t.tm_yday, t.tm_isdst, static_cast<long>(t.tm_gmtoff));
  return text;
}

bool same_time(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst &&
         a.tm_gmtoff == b.tm_gmtoff;
}

// Compares the zone read for the forked process with the C library's
// conversions, for one TZ at a time.
class ZoneComparison {
 public:
  ZoneComparison() : m_zone(new TimeZone()) {}

  // TZ set to tz (null: unset) and read both ways.
  void use(const char* tz, const std::string& label) {
    use_zone(tz);
    vorn::logger_detail::read_zone(tz, m_zone.get());
    m_label = label;
  }
  const TimeZone& zone() const { return *m_zone; }

  void check(time_t t) {
    for (const bool utc : {false, true}) {
      struct tm want {
      }, got{};
      const bool w = (utc ? gmtime_r(&t, &want) : localtime_r(&t, &want)) != nullptr;
      const bool g = vorn::logger_detail::zone_break_down(*m_zone, t, utc, &got);
      ++m_checked;
      if (w == g && (!w || same_time(want, got))) continue;
      if (++m_wrong <= 30)
        m_report += m_label + (utc ? " UTC" : "") + " at " + std::to_string(t) + ": C library " +
                    (w ? describe(want) : "fails") + ", forked process " +
                    (g ? describe(got) : "fails") + "\n";
    }
  }

  // The offset and daylight flag the C library gives t.
  static std::pair<long, int> state(time_t t) {
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return {-1, -1};
    return {tm.tm_gmtoff, tm.tm_isdst};
  }

  // Every change of offset or daylight flag the C library sees in
  // [from, to), found day by day and then to the second, is checked with the
  // seconds around it; so is every day.
  void scan(time_t from, time_t to) {
    std::pair<long, int> before = state(from);
    for (time_t t = from; t < to; t += kZoneDay) {
      check(t);
      const time_t next = t + kZoneDay;
      if (state(next) == before) continue;
      time_t lo = t, hi = next;  // state(lo) == before, state(hi) != before
      while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        (state(mid) == before ? lo : hi) = mid;
      }
      check(hi - 1);
      check(hi);
      check(hi + 1);
      before = state(next);
      ++m_changes;
    }
  }

  // Far past and far future, where the years still fit.
  void check_far() {
    const time_t far[] = {-(time_t{1} << 47),
                          -(time_t{1} << 40),
                          -(time_t{1} << 33),
                          INT32_MIN - time_t{1},
                          INT32_MIN,
                          -1,
                          0,
                          INT32_MAX,
                          time_t{1} << 33,
                          time_t{1} << 40,
                          time_t{1} << 47,
                          time_t{1} << 57,
                          -(time_t{1} << 57)};
    for (time_t t : far) check(t);
  }

  long checked() const { return m_checked; }
  long wrong() const { return m_wrong; }
  long changes() const { return m_changes; }
  const std::string& report() const { return m_report; }

 private:
  std::unique_ptr<TimeZone> m_zone;
  std::string m_label;
  long m_checked = 0, m_wrong = 0, m_changes = 0;
  std::string m_report;
};

// The years compared: before and after 1970, leap years and not, within the
// zone files' transitions and after them.
const int kZoneYears[][2] = {{1940, 1947}, {1965, 1973}, {1999, 2001}, {2023, 2026}, {2099, 2101}};

// 1 January of a year, 00:00 UTC.
time_t year_start(int year) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mday = 1;
  return timegm(&tm);
}

bool is_tzif(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && memcmp(magic, "TZif", 4) == 0;
}

}  // namespace

// Every zone file of the system (TZif, by name relative to the zone
// directory), at each of its transitions and the seconds around them, at
// every day and change of the years its closing rule covers, and far off.
TEST(LoggerZone, ReadsEveryZoneFileAsTheCLibraryDoes) {
  const std::string dir = "/usr/share/zoneinfo";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no zone files in " << dir;
  ZoneEnvironment restore;
  unsetenv("TZDIR");
  std::vector<std::string> names;
  std::set<std::string> contents;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || !is_tzif(e.path().string())) continue;
    // A zone that is a copy or link of one already seen adds nothing.
    if (!contents.insert(logtest::read_file(e.path().string())).second) continue;
    names.push_back(e.path().lexically_relative(dir).string());
  }
  ASSERT_GT(names.size(), 300u);
  ZoneComparison cmp;
  long changes = 0;
  for (const std::string& name : names) {
    cmp.use(name.c_str(), name);
    const TimeZone& z = cmp.zone();
    ASSERT_TRUE(z.from_file) << name;
    for (size_t i = 0; i < z.transition_count; ++i)
      for (time_t d = -1; d <= 1; ++d) cmp.check(static_cast<time_t>(z.transitions[i]) + d);
    for (size_t i = 0; i < z.leap_count; ++i)
      for (time_t d = -2; d <= 1; ++d) cmp.check(static_cast<time_t>(z.leaps[i].at) + d);
    const time_t before = cmp.changes();
    cmp.scan(year_start(2036), year_start(2041));
    cmp.scan(year_start(2099), year_start(2101));
    cmp.check_far();
    changes += cmp.changes() - before;
  }
  EXPECT_EQ(0, cmp.wrong()) << cmp.wrong() << " of " << cmp.checked() << " times differ:\n"
                            << cmp.report();
  // The closing rules were reached: zones still change offset in 2100.
  EXPECT_GT(changes, 1000);
}

// POSIX TZ texts and the other ways TZ names a zone, each across the years
// where the C library's rules differ: before and after 1970, leap years and
// not, and far off.
TEST(LoggerZone, ReadsPosixRulesAndZoneNamesAsTheCLibraryDoes) {
  ZoneEnvironment restore;
  unsetenv("TZDIR");
  const char* const texts[] = {
      // Northern and southern hemisphere, odd names, negative daylight time.
      "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3",
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", "IST-1GMT0,M10.5.0,M3.5.0/1",
      "NZST-12NZDT,M9.5.0,M4.1.0/3", "<-03>3<-02>,M3.2.0,M11.1.0",
      // Times of change negative or past a day.
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "EET-2EEST,M3.4.4/50,M10.4.4/50",
      "<-04>4<-03>,M9.1.6/24,M4.1.6/24", "XST3XDT,M3.5.0/-25,M10.5.0/167",
      "XST-13XDT,M1.1.0/-20:30:15,M12.5.6/30",
      // Julian days with and without 29 February, and the last week.
      "XST3XDT,J60/1,J300/2", "XST3XDT,59/1,299/2", "XST3XDT,J1/0,J365/25", "XST3XDT,0,365",
      "XST3XDT2,M2.5.3,M2.5.4", "XST3XDT,M12.5.6/23:59:59,M1.1.0", "XST3XDT-1:30,M4.1.1,M9.2.2",
      // No daylight time; offsets with seconds, clamped and signed.
      "<+03>-3", "UTC0", "XST5", "XST+5:30:15", "XST-24", "XST-25", "XST5:99:99", "<A-B+1>3",
      // Numbers read as sscanf reads them: blanks before one, a sign of its
      // own (a minus wraps), in offsets, dates and times of change.
      "EST+ 5EDT\t4,M3.2.0,M11.1.0", "XST3XDT 2:30,M3.5.0/ 26,M10.5.0/+1: 59",
      "XST3XDT,M 3.+2.0/ 1:+30,M10. 5. 0/-+2", "EST5EDT,M3.2.0/--1,M11.1.0", "XST+-5", "XST-+5:-1",
      // What the C library takes as UTC, named or not.
      "XX5", "<AB>5", "Foo/Bar", "America/Nowhere", "EST5EDT,garbage", "", ":",
      // Zone files by name, by path, with and without the colon.
      "America/New_York", ":America/Sao_Paulo", "/usr/share/zoneinfo/Asia/Kolkata",
      ":/usr/share/zoneinfo/right/Europe/London", "EST5EDT", "posix/Australia/Lord_Howe"};
  ZoneComparison cmp;
  for (const char* text : texts) {
    cmp.use(text, std::string("TZ=\"") + text + "\"");
    for (const auto& y : kZoneYears) cmp.scan(year_start(y[0]), year_start(y[1]));
    cmp.check_far();
  }
  // TZ unset: the system's zone.
  cmp.use(nullptr, "TZ unset");
  for (const auto& y : kZoneYears) cmp.scan(year_start(y[0]), year_start(y[1]));
  cmp.check_far();
  EXPECT_EQ(0, cmp.wrong()) << cmp.wrong() << " of " << cmp.checked() << " times differ:\n"
                            << cmp.report();
  EXPECT_GT(cmp.changes(), 500);
}

// A TZ text with daylight time but no rules takes the dates of the file
// "posixrules", moved to the text's offsets. How the C library moves the
// changes back to standard time depends on the rule-less text it read
// before, if any; each text is compared in a process that read none.
TEST(LoggerZone, ReadsTextsWithoutRulesAsAProcessStartedWithThemDoes) {
  ZoneEnvironment restore;
  unsetenv("TZDIR");
  if (!std::filesystem::exists("/usr/share/zoneinfo/posixrules")) GTEST_SKIP() << "no posixrules";
  for (const char* text : {"CET-1CEST", "XST3XDT", "XST3XDT1", "XST3XDT,", "<+11>-11<+12>",
                           "<-0330>3:30<-0230>2:30"}) {
    SCOPED_TRACE(text);
    int out[2];
    ASSERT_EQ(0, pipe(out));
    const pid_t pid = fork();
    if (pid == 0) {
      ::close(out[0]);
      ZoneComparison cmp;
      cmp.use(text, std::string("TZ=\"") + text + "\"");
      for (const auto& y : kZoneYears) cmp.scan(year_start(y[0]), year_start(y[1]));
      cmp.check_far();
      std::string report = std::to_string(cmp.wrong()) + " of " + std::to_string(cmp.checked()) +
                           " times differ, " + std::to_string(cmp.changes()) + " changes\n" +
                           cmp.report();
      report.resize(std::min<size_t>(report.size(), 8192));
      const bool written =
          ::write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      ::_exit(written && cmp.wrong() == 0 && cmp.changes() > 30 ? 0 : 1);
    }
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    const int status = qrvqd_test::wait_or_kill(pid, 120);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) report.append(buf, n);
    ::close(out[0]);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  }
}

namespace {

void put32(std::string& s, int64_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
}
void put64(std::string& s, int64_t v) {
  for (int i = 7; i >= 0; --i) s += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
}

struct TzifType {
  int32_t offset;
  bool dst;
};

// A zone file of the given version ('\0' for the first) with its data in
// both sections, and the footer text after them.
std::string tzif(char version, const std::vector<int64_t>& times,
                 const std::vector<unsigned char>& type_of, const std::vector<TzifType>& types,
                 const std::vector<std::pair<int64_t, int32_t>>& leaps, const std::string& footer) {
  const std::string chars = "ZZZ";
  std::string s;
  const int sections = version == '\0' ? 1 : 2;
  for (int section = 0; section < sections; ++section) {
    const bool wide = section == 1;
    s += "TZif";
    s += version;
    s += std::string(15, '\0');
    put32(s, 0);
    put32(s, 0);
    put32(s, static_cast<int64_t>(leaps.size()));
    put32(s, static_cast<int64_t>(times.size()));
    put32(s, static_cast<int64_t>(types.size()));
    put32(s, static_cast<int64_t>(chars.size() + 1));
    for (int64_t t : times) wide ? put64(s, t) : put32(s, t);
    for (unsigned char i : type_of) s += static_cast<char>(i);
    for (const TzifType& t : types) {
      put32(s, t.offset);
      s += static_cast<char>(t.dst ? 1 : 0);
      s += '\0';
    }
    s += chars;
    s += '\0';
    for (const auto& l : leaps) {
      wide ? put64(s, l.first) : put32(s, l.first);
      put32(s, l.second);
    }
  }
  if (version != '\0') s += "\n" + footer + "\n";
  return s;
}

}  // namespace

// Zone files an attacker or a broken install could leave: each is read as
// the C library reads it, taken or refused alike.
TEST(LoggerZone, ReadsOddAndBrokenZoneFilesAsTheCLibraryDoes) {
  ZoneEnvironment restore;
  qrvqd_test::TempDir dir("qrvqd_zone");
  ASSERT_FALSE(dir.path().empty());
  const int64_t y2000 = year_start(2000);
  const std::vector<int64_t> times = {-5000000000LL, y2000, y2000 + 180 * kZoneDay,
                                      y2000 + 365 * kZoneDay};
  const std::vector<unsigned char> type_of = {1, 2, 1, 2};
  const std::vector<TzifType> types = {{-17762, false}, {-18000, false}, {-14400, true}};
  const std::string good = tzif('2', times, type_of, types, {}, "EST5EDT,M3.2.0,M11.1.0");
  struct File {
    const char* name;
    std::string content;
  };
  std::string bad_type = good;
  // The first transition's type, in the 64-bit data.
  bad_type[good.find("TZif", 4) + 44 + times.size() * 8] = 7;
  const File files[] = {
      {"v1", tzif('\0', times, type_of, types, {}, "")},
      {"v2", good},
      {"v3", tzif('3', times, type_of, types, {}, "<-05>5<-04>,M3.2.0/-1,M11.1.0/26")},
      {"no_footer_text", tzif('2', times, type_of, types, {}, "")},
      {"no_transitions",
       tzif('2', {}, {}, {{7200, true}, {3600, false}}, {}, "XST-1XDT,M3.5.0,M10.5.0")},
      {"leaps", tzif('2', times, type_of, types,
                     {{y2000 - 1, 1}, {y2000 + kZoneDay, 2}, {y2000 + 9 * kZoneDay, 1}}, "EST5")},
      {"truncated", good.substr(0, 100)},
      {"cut_in_footer", good.substr(0, good.size() - 5)},
      {"no_newlines", good.substr(0, good.size() - std::strlen("EST5EDT,M3.2.0,M11.1.0") - 2)},
      {"bad_type", bad_type},
      {"not_tzif", "hello, world\n"},
      {"empty", ""},
  };
  for (const File& f : files) dir.write(std::string("Odd/") + f.name, f.content);
  setenv("TZDIR", dir.path().c_str(), 1);
  ZoneComparison cmp;
  for (const File& f : files) {
    const std::string name = std::string("Odd/") + f.name;
    cmp.use(name.c_str(), name);
    for (int64_t t : times)
      for (time_t d = -1; d <= 1; ++d) cmp.check(static_cast<time_t>(t) + d);
    cmp.scan(year_start(1999), year_start(2003));
    cmp.scan(year_start(2099), year_start(2100));
    cmp.check_far();
  }
  // A directory and a missing file are no zone either.
  for (const char* name : {"Odd", "Odd/missing"}) {
    cmp.use(name, name);
    cmp.scan(year_start(2000), year_start(2001));
  }
  EXPECT_EQ(0, cmp.wrong()) << cmp.wrong() << " of " << cmp.checked() << " times differ:\n"
                            << cmp.report();
}

namespace {

// Logs a line of time t (whole seconds) at once, from this process.
void log_line_at(time_t t, const std::string& text) {
  Logger::Message m(text, vorn::VORN_LOG_ERROR, __FILE__, __LINE__);
  m.m_time = t;
  m.m_time_us = 0;
  Logger::log_now_p(m);
}

// The time text the log gives t in this process's zone now, or in UTC.
std::string zone_time_text(time_t t, bool utc) {
  struct tm tm {};
  if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return "?";
  char text[40];
  snprintf(text, sizeof(text), "[%02d/%02d %02d:%02d:%02d.000]", tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// The one line of the log holding tag; empty (and a failure) unless there
// is exactly one.
std::string the_line(const std::vector<std::string>& lines, const std::string& tag) {
  std::string found;
  int n = 0;
  for (const std::string& line : lines)
    if (line.find(tag) != std::string::npos) {
      found = line;
      ++n;
    }
  EXPECT_EQ(1, n) << "lines with \"" << tag << "\"";
  return n == 1 ? found : "";
}

// The number written after "at " in a line.
time_t time_in(const std::string& line) {
  const size_t at = line.rfind(" at ");
  return at == std::string::npos ? -1 : std::strtoll(line.c_str() + at + 4, nullptr, 10);
}

}  // namespace

// The zone changes its offset a few seconds from now while a thread of the
// parent converts times through the C library without pause, so that it
// holds the C library's zone lock at many of the forks. Each forked process
// logs a line at once and another once the change has come: every one ends
// by itself, and each line's time reads as the C library reads it.
TEST_F(LoggerTest, ForkedProcessesLogExactTimesAcrossAZoneChangeWhileAThreadConvertsTimes) {
  ZoneEnvironment restore;
  time_t now = time(nullptr);
  time_t change = now + 6;
  std::string zone = logtest::zone_changing_at(now, change);
  if (zone.empty()) {
    // The turn of a year in UTC: a rule that starts after it.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    now = time(nullptr);
    change = now + 6;
    zone = logtest::zone_changing_at(now, change);
  }
  ASSERT_FALSE(zone.empty());
  use_zone(zone.c_str());
  const std::string file = path("zone_change.log");
  ASSERT_EQ(0, Logger::open(file, false));

  std::atomic<bool> stop{false};
  std::atomic<long> turns{0};
  std::thread busy([&] {
    time_t t = now;
    struct tm tm;
    while (!stop.load(std::memory_order_relaxed)) {
      localtime_r(&t, &tm);
      t += 3541;
      turns.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (turns.load() < 1000) std::this_thread::yield();

  // Ten forks whatever the time they take, so that a slow host forks some
  // after the change (their lines are all after it); more while the change
  // is still well ahead.
  const size_t kMinForks = 10;
  const size_t kForks = 160;
  std::vector<pid_t> forked;
  while (forked.size() < kMinForks || (forked.size() < kForks && time(nullptr) < change - 2)) {
    const int i = static_cast<int>(forked.size());
    const pid_t pid = ::fork();
    if (pid == 0) {
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      log_line_at(tv.tv_sec,
                  "first line of fork " + std::to_string(i) + " at " + std::to_string(tv.tv_sec));
      while (time(nullptr) < change) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      gettimeofday(&tv, nullptr);
      log_line_at(tv.tv_sec,
                  "second line of fork " + std::to_string(i) + " at " + std::to_string(tv.tv_sec));
      ::_exit(0);
    }
    if (pid < 0) break;
    forked.push_back(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int hung = 0;
  for (pid_t pid : forked) {
    const int status = wait_or_kill_by(pid, until);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++hung;
  }
  stop = true;
  busy.join();
  Logger::close();
  ASSERT_GE(forked.size(), kMinForks) << "fork failed";
  EXPECT_EQ(0, hung) << hung << " of " << forked.size()
                     << " forked processes did not end by themselves";

  const std::vector<std::string> lines = logtest::split_lines(logtest::read_file(file));
  int before_change = 0;
  for (size_t i = 0; i < forked.size(); ++i) {
    for (const char* which : {"first", "second"}) {
      const std::string line =
          the_line(lines, std::string(which) + " line of fork " + std::to_string(i) + " at ");
      if (line.empty()) continue;
      const time_t t = time_in(line);
      EXPECT_NE(std::string::npos, line.find(zone_time_text(t, false)))
          << line << "\nwanted " << zone_time_text(t, false);
      if (which[0] == 's') {
        EXPECT_GE(t, change) << line;
      } else if (t < change) {
        ++before_change;
      }
    }
  }
  EXPECT_GT(before_change, 0) << "no forked process logged before the change";
}

namespace {

// Hands every batch to the log's own sink, then notes its texts: a thread
// that has seen a text noted knows that the thread which wrote it has broken
// its times down, so that a change of zone it makes next races no thread of
// the library (the writer only breaks times down inside the sink).
struct Noted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  Logger::LoggingFunction sink = nullptr;
};
Noted& noted() {
  static Noted n;
  return n;
}
void noting_sink(const Logger::Message* batch, size_t count) {
  Noted& n = noted();
  n.sink(batch, count);
  std::lock_guard<std::mutex> lk(n.mu);
  for (size_t i = 0; i < count; ++i) n.texts.push_back(batch[i].m_msg);
  n.cv.notify_all();
}
// Whether a text holding `part` was written within 20 s.
bool was_written(const std::string& part) {
  Noted& n = noted();
  std::unique_lock<std::mutex> lk(n.mu);
  return n.cv.wait_for(lk, std::chrono::seconds(20), [&] {
    for (const std::string& t : n.texts)
      if (t.find(part) != std::string::npos) return true;
    return false;
  });
}

}  // namespace

// The application changes the zone (TZ and tzset) between two lines made
// for the same second: the second line reads in the new zone, written at
// once or by the writer thread. The zone changes only once the line before
// it was written, so that it races no thread of the library.
TEST_F(LoggerTest, ALineMadeAfterTheZoneChangedShowsTheNewZone) {
  ZoneEnvironment restore;
  struct Case {
    const char* name;
    bool queued;
  };
  const Case cases[] = {{"written at once", false}, {"written by the writer thread", true}};
  // Four hours apart, so the two texts of one second differ.
  const char* const first_tz = "XST-5";
  const char* const second_tz = "YST-1";
  const std::string file = path("zone_switch.log");
  {
    std::lock_guard<std::mutex> lk(noted().mu);
    noted().texts.clear();
  }
  noted().sink = Logger::set_log_sink(&noting_sink);
  ASSERT_EQ(0, Logger::open(file, false));
  // The writer's first lines are written before the zone changes.
  ASSERT_TRUE(was_written("@(#) release"));
  time_t t = time(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++t;
    const std::string tag = std::string(c.name) + " at " + std::to_string(t);
    std::vector<std::string> wanted;
    for (const char* tz : {first_tz, second_tz}) {
      use_zone(tz);
      Logger::Message m(tag + " in " + tz, vorn::VORN_LOG_ERROR, __FILE__, __LINE__);
      m.m_time = t;
      m.m_time_us = 0;
      if (c.queued)
        Logger::log_async_p(m);
      else
        Logger::log_now_p(m);
      // Written before the zone changes again.
      ASSERT_TRUE(was_written(m.m_msg));
      wanted.push_back(zone_time_text(t, false));
    }
    ASSERT_NE(wanted[0], wanted[1]);
    const std::vector<std::string> lines = logtest::split_lines(logtest::read_file(file));
    const std::string first = the_line(lines, tag + " in " + first_tz);
    const std::string second = the_line(lines, tag + " in " + second_tz);
    EXPECT_NE(std::string::npos, first.find(wanted[0])) << first << "\nwanted " << wanted[0];
    EXPECT_NE(std::string::npos, second.find(wanted[1])) << second << "\nwanted " << wanted[1];
  }
}

// A thread of the parent holds the C library's zone lock at the fork, for
// as long as the test wants: it reads the zone from a FIFO that nobody
// writes yet. The fork returns at once; the forked process logs in the
// FIFO's zone (which is no zone: UTC, as the C library has it once the FIFO
// is closed) and, with TZ set to a real zone, in that zone.
TEST_F(LoggerTest, ForkReturnsAndTheForkedProcessLogsWhileAThreadHoldsTheZoneLock) {
  ZoneEnvironment restore;
  const std::string file = path("zone_held.log");
  ASSERT_EQ(0, Logger::open(file, false));
  // The parent logs nothing while the lock is held: its writer thread would
  // wait for the lock too.
  ASSERT_TRUE(logtest::file_gets(file, "@(#) release"));
  const std::string fifo = path("zone.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string held_tz = ":" + fifo;
  const char* const rule_tz = "XST3XDT,M3.2.0,M11.1.0";
  const char* const file_tz = "Europe/Berlin";
  const time_t now = time(nullptr) - 12345;
  const time_t winter = year_start(2031) + 20 * kZoneDay + 3600 + 17;
  const time_t summer = year_start(2031) + 200 * kZoneDay + 7 * 3600 + 42;

  setenv("TZ", held_tz.c_str(), 1);
  std::atomic<long> holder_tid{0};
  std::thread holder([&] {
    holder_tid = static_cast<long>(::syscall(SYS_gettid));
    tzset();  // takes the zone lock, then waits in the FIFO's open
  });
  // Held once the thread waits in openat (or open) with the lock taken.
  bool held = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !held && std::chrono::steady_clock::now() < until;) {
    const long tid = holder_tid.load();
    if (tid != 0) {
      const std::string call =
          logtest::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
      held = call.rfind("257 ", 0) == 0 || call.rfind("2 ", 0) == 0;
    }
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  std::atomic<bool> fork_returned{false};
  std::atomic<pid_t> child{-1};
  const auto fork_start = std::chrono::steady_clock::now();
  std::thread forker([&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      log_line_at(now, "line in the FIFO's zone at " + std::to_string(now));
      setenv("TZ", rule_tz, 1);
      log_line_at(winter, "winter line in the rule's zone");
      log_line_at(summer, "summer line in the rule's zone");
      setenv("TZ", file_tz, 1);
      log_line_at(winter, "winter line in the file's zone");
      log_line_at(summer, "summer line in the file's zone");
      ::_exit(0);
    }
    child = pid;
    fork_returned = true;
  });
  const auto fork_until = fork_start + std::chrono::seconds(10);
  while (!fork_returned && std::chrono::steady_clock::now() < fork_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool returned_in_time = fork_returned.load();
  const double fork_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - fork_start).count();

  // Frees the thread: a writer opens the FIFO and closes it unwritten.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (w >= 0) ::close(w);
  holder.join();
  forker.join();
  const int status = child > 0 ? qrvqd_test::wait_or_kill(child, 60) : -1;
  ASSERT_TRUE(held) << "the thread never waited in the FIFO's open";
  EXPECT_TRUE(returned_in_time) << "fork did not return within 10 s while another thread held "
                                   "the zone lock";
  EXPECT_LT(fork_seconds, 2.0);
  ASSERT_GT(child.load(), 0) << "fork failed";
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the forked process did not end by itself";
  Logger::close();

  const std::vector<std::string> lines = logtest::split_lines(logtest::read_file(file));
  struct Want {
    std::string tag;
    time_t t;
    const char* tz;  // null: UTC
  };
  const Want wants[] = {{"line in the FIFO's zone at ", now, nullptr},
                        {"winter line in the rule's zone", winter, rule_tz},
                        {"summer line in the rule's zone", summer, rule_tz},
                        {"winter line in the file's zone", winter, file_tz},
                        {"summer line in the file's zone", summer, file_tz}};
  for (const Want& w : wants) {
    if (w.tz != nullptr) use_zone(w.tz);
    const std::string want = zone_time_text(w.t, w.tz == nullptr);
    const std::string line = the_line(lines, w.tag);
    EXPECT_NE(std::string::npos, line.find(want)) << line << "\nwanted " << want;
  }
}
