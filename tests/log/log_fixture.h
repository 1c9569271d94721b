// Shared fixture of the logger tests: puts the process-wide logger back into
// its default state around every test and offers a temp dir and a capturing
// sink.
#pragma once

#include <vorn/Logger.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "temp_dir.h"

namespace logtest {

// Collects every record handed to the sink.
struct Captured {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<vorn::Logger::Message> records;
  std::vector<size_t> batch_sizes;
};

inline Captured& captured() {
  static Captured c;
  return c;
}

inline void capture_sink(const vorn::Logger::Message* batch, size_t count) {
  Captured& c = captured();
  std::lock_guard<std::mutex> lk(c.mu);
  c.batch_sizes.push_back(count);
  c.records.insert(c.records.end(), batch, batch + count);
  c.cv.notify_all();
}

// A copy taken under the capture lock (background threads may be logging).
inline std::vector<vorn::Logger::Message> records() {
  std::lock_guard<std::mutex> lk(captured().mu);
  return captured().records;
}

inline void clear_records() {
  std::lock_guard<std::mutex> lk(captured().mu);
  captured().records.clear();
  captured().batch_sizes.clear();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

// Whole-text match against a small pattern language: '#' one decimal digit,
// '%' one hex digit, '*' any run of characters; everything else literal.
inline bool like(const char* s, const char* p) {
  for (; *p != '\0'; ++p, ++s) {
    if (*p == '*') {
      for (const char* t = s;; ++t) {
        if (like(t, p + 1)) return true;
        if (*t == '\0') return false;
      }
    }
    if (*s == '\0') return false;
    if (*p == '#') {
      if (*s < '0' || *s > '9') return false;
    } else if (*p == '%') {
      if (!isxdigit(static_cast<unsigned char>(*s))) return false;
    } else if (*p != *s) {
      return false;
    }
  }
  return *s == '\0';
}

inline bool like(const std::string& s, const char* p) { return like(s.c_str(), p); }

// Waits until the file holds the text (the writer wrote its batch).
inline bool file_gets(const std::string& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True when some line of text matches the pattern.
inline bool has_line_like(const std::string& text, const char* p) {
  for (const std::string& line : split_lines(text))
    if (like(line, p)) return true;
  return false;
}

// A time zone one hour ahead of UTC from `change` on (until a hundred days
// later), at UTC before it; empty when `now` and `change` fall in different
// years, which the rule cannot say.
inline std::string zone_changing_at(time_t now, time_t change) {
  struct tm a {
  }, b{};
  if (gmtime_r(&now, &a) == nullptr || gmtime_r(&change, &b) == nullptr) return "";
  if (a.tm_year != b.tm_year) return "";
  char rule[96];
  snprintf(rule, sizeof(rule), "XST0XDT-1,%d/%02d:%02d:%02d,%d/00:00:00", b.tm_yday, b.tm_hour,
           b.tm_min, b.tm_sec, (b.tm_yday + 100) % 365);
  return rule;
}

class LoggerTest : public ::testing::Test {
 public:
  static void reset() {
    vorn::Logger::close();
    vorn::Logger::set_log_sink(nullptr);
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    vorn::Logger::timestamps(vorn::VORN_LOG_TIME_MSECS);
    vorn::Logger::log_lineno(true);
    vorn::Logger::log_thread_id(false);
    vorn::Logger::set_max_size(40000000);
    vorn::Logger::clear_debug();
  }

 protected:
  void SetUp() override {
    reset();
    m_tmp = std::make_unique<qrvqd_test::TempDir>("qrvqd_log");
    ASSERT_FALSE(m_tmp->path().empty());
    m_dir = m_tmp->path().string();
    clear_records();
  }

  void TearDown() override {
    reset();
    m_tmp.reset();
  }

  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  std::unique_ptr<qrvqd_test::TempDir> m_tmp;
  std::string m_dir;
};

}  // namespace logtest
