// Bounds on what the record protocol writes to the log about bytes a peer
// sent. A peer decides how large and how frequent its faults are, so a dump
// of its bytes shows a bounded excerpt and the full length, and a line that
// a peer can repeat at will is rate-limited per kind, the next line written
// telling how many were held back.
//
//   VORN_LOG(VORN_LOG_ERROR, "bad frame" << rt_log::bounded_dump(p, n));
//
//   // One limit per call site, shared by every connection of the process:
//   RT_LOG_RATE_LIMITED(VORN_LOG_WARN, "type zero frame dropped");
//
//   // Or a limit of one's own (per connection, with short settings in tests):
//   rt_log::RateLimit m_limit{10, std::chrono::milliseconds(50)};
//   RT_LOG_RATE(m_limit, VORN_LOG_WARN, "type zero frame dropped");
#pragma once

#include <vorn/Logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <sstream>
#include <string>

namespace vorn {
namespace rt_log {

// Bytes of a peer's data shown in one log line.
constexpr size_t kMaxDumpBytes = 1000;
// Default rate limit of a repeated line: this many lines per window.
constexpr unsigned kDefaultBurst = 10;
constexpr std::chrono::milliseconds kDefaultWindow{10000};
// Lines per window about a peer's ordinary traffic (each request, message or
// service it names), which is far more frequent than its faults.
constexpr unsigned kTrafficBurst = 100;

// Streams " len: <size>", then a hex dump of the first min(size, cap)
// bytes and, when the data was cut, how many bytes were left out.
struct BoundedDump {
  const void* data;
  size_t size;
  size_t cap;
};
inline BoundedDump bounded_dump(const void* data, size_t size, size_t cap = kMaxDumpBytes) {
  return BoundedDump{data, size, cap};
}
std::ostream& operator<<(std::ostream& os, const BoundedDump& d);

// A text a peer chose, or that holds what a peer chose (a key, a watch
// list), as one log line may show it: the first cap bytes, every byte that
// is not printable ASCII and the backslash written as \xHH, and a note of
// how many bytes were left out. Shown raw, a line break in it would forge
// log lines and an escape sequence drive the reader's terminal.
std::string bounded_text(const std::string& text, size_t cap = kMaxDumpBytes);

// The text dump of a message or request (anything with an operator<<),
// shown as bounded_text shows a text.
template <class T>
std::string bounded_text_of(const T& value, size_t cap = kMaxDumpBytes) {
  std::ostringstream os;
  os << value;
  return bounded_text(os.str(), cap);
}

// Admits at most `burst` lines per window of time; counts the rest. Safe to
// share between threads.
class RateLimit {
 public:
  explicit RateLimit(unsigned burst = kDefaultBurst,
                     std::chrono::milliseconds window = kDefaultWindow)
      : m_burst(burst), m_window(window) {}
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // True when a line may be written now; *suppressed then holds how many
  // lines were held back since the last one written.
  bool allow(uint64_t* suppressed);
  // Lines held back over the whole life of the limit.
  uint64_t suppressed_total() const;
  // Starts afresh: a new window, nothing held back.
  void reset();

 private:
  const unsigned m_burst;
  const std::chrono::milliseconds m_window;
  mutable std::mutex m_mu;
  std::chrono::steady_clock::time_point m_window_start{};
  unsigned m_in_window = 0;
  uint64_t m_pending = 0;
  uint64_t m_total = 0;
};

// Streams nothing for 0, else the note of lines held back.
struct SuppressedNote {
  uint64_t count;
};
std::ostream& operator<<(std::ostream& os, const SuppressedNote& n);

// A frame's type letter as a log line shows it: a byte a peer chose may be
// a line break or any other control character, shown as \xHH.
struct Letter {
  unsigned char c;
};
std::ostream& operator<<(std::ostream& os, const Letter& l);

// The limits of the lines about malformed requests and messages: these
// values have no connection of their own to hold a limit, and any peer can
// send them at will. One for the process, each.
RateLimit& request_format_log();
RateLimit& message_format_log();
// The limit of the watch list's lines about a request taken again or
// refused: a router repeats requests at will. One for the process.
RateLimit& watch_list_log();

}  // namespace rt_log
}  // namespace vorn

// A VORN_LOG line passed through a rate limit (an rt_log::RateLimit). A line
// the log level drops is not offered to the limit: it uses none of the burst,
// and a per-request line costs no lock while its level is off.
#define RT_LOG_RATE(limit, level, ...)                                                      \
  do {                                                                                      \
    uint64_t rt_log_suppressed_ = 0;                                                        \
    if (::vorn::Logger::pass_minimum_log_setting_p(static_cast<::vorn::LogLevel>(level)) && \
        (limit).allow(&rt_log_suppressed_))                                                 \
      VORN_LOG(level, __VA_ARGS__ << ::vorn::rt_log::SuppressedNote{rt_log_suppressed_});   \
  } while (0)

// The same with one default limit for the call site.
#define RT_LOG_RATE_LIMITED(level, ...)                  \
  do {                                                   \
    static ::vorn::rt_log::RateLimit rt_log_site_limit_; \
    RT_LOG_RATE(rt_log_site_limit_, level, __VA_ARGS__); \
  } while (0)
