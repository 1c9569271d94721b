// Log capture for the RT tests: every record of the process-wide logger goes
// into a list while a LogCapture lives. No log file is opened, so records
// reach the sink on the logging thread, before the statement returns.
#pragma once

#include <vorn/Logger.h>

#include "rt/rt_log_limits.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rttest {

struct CapturedLines {
  std::mutex mu;
  std::vector<std::pair<vorn::LogLevel, std::string>> lines;
};

inline CapturedLines& captured() {
  static CapturedLines c;
  return c;
}

inline void capture_sink(const vorn::Logger::Message* batch, size_t count) {
  std::lock_guard<std::mutex> lk(captured().mu);
  for (size_t i = 0; i < count; ++i)
    captured().lines.emplace_back(batch[i].m_level, batch[i].m_msg);
}

class LogCapture {
 public:
  LogCapture() {
    clear();
    // The process-wide limits of lines about malformed values start afresh
    // for every capture: a test counts the lines of its own input.
    vorn::rt_log::request_format_log().reset();
    vorn::rt_log::message_format_log().reset();
    vorn::rt_log::watch_list_log().reset();
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    m_old = vorn::Logger::set_log_sink(&capture_sink);
  }
  ~LogCapture() { vorn::Logger::set_log_sink(m_old); }

  static void clear() {
    std::lock_guard<std::mutex> lk(captured().mu);
    captured().lines.clear();
  }
  // Records at `level` whose text contains `needle`.
  static int count(vorn::LogLevel level, const std::string& needle) {
    std::lock_guard<std::mutex> lk(captured().mu);
    int n = 0;
    for (const auto& l : captured().lines)
      if (l.first == level && l.second.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Records of any level whose text contains `needle`.
  static int any(const std::string& needle) {
    std::lock_guard<std::mutex> lk(captured().mu);
    int n = 0;
    for (const auto& l : captured().lines)
      if (l.second.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Length of the longest record captured.
  static size_t longest() {
    std::lock_guard<std::mutex> lk(captured().mu);
    size_t n = 0;
    for (const auto& l : captured().lines) n = l.second.size() > n ? l.second.size() : n;
    return n;
  }
  static size_t total() {
    std::lock_guard<std::mutex> lk(captured().mu);
    return captured().lines.size();
  }
  // The records at `level` whose text contains `needle`.
  static std::vector<std::string> lines(vorn::LogLevel level, const std::string& needle) {
    std::lock_guard<std::mutex> lk(captured().mu);
    std::vector<std::string> r;
    for (const auto& l : captured().lines)
      if (l.first == level && l.second.find(needle) != std::string::npos) r.push_back(l.second);
    return r;
  }

 private:
  vorn::Logger::LoggingFunction m_old;
};

// What a hostile peer puts into a text of its choice: a terminal escape, a
// line break with a forged log line behind it, and a run of `run` bytes.
inline const std::string& forged_line() {
  static const std::string f = "ERROR [01/01 00:00:00.000] peer.cpp:1 FORGED";
  return f;
}
inline std::string hostile_text(size_t run) {
  return "\x1b[2J\n" + forged_line() + std::string(run, 'd');
}
// The same as a log line may show it.
inline std::string hostile_text_shown() { return "\\x1B[2J\\x0A" + forged_line(); }

// Every record at `level` that contains `needle` (one at least) shows
// `shown`, and no record holds the peer's escape, its line break before the
// forged line, or a run of 1,000 of its bytes.
inline void expect_peer_text_shown_safely(vorn::LogLevel level, const std::string& needle,
                                          const std::string& shown = hostile_text_shown()) {
  const std::vector<std::string> found = LogCapture::lines(level, needle);
  EXPECT_FALSE(found.empty()) << needle;
  for (const std::string& l : found) EXPECT_NE(std::string::npos, l.find(shown)) << l;
  EXPECT_EQ(0, LogCapture::any("\x1b"));
  EXPECT_EQ(0, LogCapture::any("\n" + forged_line()));
  EXPECT_EQ(0, LogCapture::any(std::string(1000, 'd')));
}

// Texts a peer sends, and the lines that show them.
struct PeerTextCase {
  const char* name;
  std::function<void()> act;  // makes the peer send its texts
  // Each line by its level and a part of its text.
  std::vector<std::pair<vorn::LogLevel, std::string>> lines;
  std::string shown = hostile_text_shown();  // how each shows them
};
// Runs each case with the debug lines about messages on: `before` sets the
// peer up, `drive` runs the code under test until the condition holds (false
// when it does not in time). Every line of the case then shows the texts
// safely, and no line is long.
inline void expect_peer_texts_shown_safely(
    const std::vector<PeerTextCase>& cases,
    const std::function<bool(const std::function<bool()>&)>& drive,
    const std::function<void()>& before = nullptr) {
  for (const PeerTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (before) before();
    LogCapture logs;
    for (vorn::DebugCategory d : {vorn::DEB_TRACE, vorn::DEB_APP, vorn::DEB_MSG_OUT})
      vorn::Logger::set_debug(d);
    c.act();
    const bool logged = drive([&c] {
      for (const auto& l : c.lines)
        if (LogCapture::count(l.first, l.second) == 0) return false;
      return true;
    });
    vorn::Logger::clear_debug();
    EXPECT_TRUE(logged);
    for (const auto& l : c.lines) expect_peer_text_shown_safely(l.first, l.second, c.shown);
    EXPECT_LT(LogCapture::longest(), 9000u);
  }
}

// The same for a publisher and its router, with the texts every router can
// send in control messages: a KILL's reason and keepalive permissions.
// `ctrl` sends the router's CTRL command with the arguments given, `quoted`
// is the text as its arguments carry it.
inline void expect_router_texts_shown_safely(
    std::vector<PeerTextCase> cases, const std::function<bool(const std::function<bool()>&)>& drive,
    const std::function<void(const std::string&)>& ctrl, const std::string& quoted) {
  cases.push_back({"KILL",
                   [=] { ctrl("key=KILL err=-63 desc=" + quoted); },
                   {{vorn::VORN_LOG_ERROR, "KILL reason: "}}});
  cases.push_back({"keepalives",
                   [=] {
                     ctrl("key=KA_REQ perms=" + quoted);
                     ctrl("key=KA_RESP perms=" + quoted);
                   },
                   {{vorn::VORN_LOG_DEBUG, "Received a Keepalive request from mr; msg:"},
                    {vorn::VORN_LOG_DEBUG, "Received a Keepalive response from mr; msg:"},
                    {vorn::VORN_LOG_DEBUG, "K:KA_RESP "}}});
  expect_peer_texts_shown_safely(cases, drive);
}

inline std::string hex(const void* p, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}
inline std::string hex(const std::string& s) { return hex(s.data(), s.size()); }

}  // namespace rttest
