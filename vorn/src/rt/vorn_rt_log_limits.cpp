// Bounded dumps and rate-limited lines of the record protocol's log.
#include <vorn/utils/dump.h>

#include "rt/RtTexts.h"
#include "rt/rt_log_limits.h"
#include "util/printable_excerpt.h"

#include <ostream>
#include <sstream>

namespace vorn {
namespace rt_log {

std::ostream& operator<<(std::ostream& os, const BoundedDump& d) {
  // With size 100 and cap 64, the dump shows 64 bytes and the cut note reports 36. With null data,
  // only the length and the cut note are printed.
  const size_t shown = d.size < d.cap ? d.size : d.cap;
  os << RtText::DUMP_LEN << d.size;
  if (d.data != nullptr) os << hex_dump(d.data, shown);
  if (shown < d.size) os << RtText::DUMP_CUT << (d.size - shown) << RtText::DUMP_CUT_TAIL;
  return os;
}

std::string bounded_text(const std::string& text, size_t cap) {
  std::ostringstream os;
  os << printable_excerpt(text, cap);
  return os.str();
}

bool RateLimit::allow(uint64_t* suppressed) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(m_mu);
  // The window restarts when it has elapsed or nothing has been counted yet, so after reset() the
  // next line opens a fresh window.
  if (m_in_window == 0 || now - m_window_start >= m_window) {
    m_window_start = now;
    m_in_window = 0;
  }
  // Once the burst is used up, each refused call counts toward both the pending and the lifetime
  // totals.
  if (m_in_window >= m_burst) {
    ++m_pending;
    ++m_total;
    return false;
  }
  ++m_in_window;
  *suppressed = m_pending;
  m_pending = 0;
  return true;
}

uint64_t RateLimit::suppressed_total() const {
  std::lock_guard<std::mutex> lk(m_mu);
  // m_total is never cleared, not even by reset().
  return m_total;
}

void RateLimit::reset() {
  std::lock_guard<std::mutex> lk(m_mu);
  // reset() keeps the window start and the lifetime total.
  m_in_window = 0;
  m_pending = 0;
}

std::ostream& operator<<(std::ostream& os, const Letter& l) {
  // Printable ASCII other than space is shown as itself. Any other byte is shown as \xHH, so 0x0A
  // prints as \x0A.
  if (l.c >= 0x21 && l.c < 0x7F) return os << static_cast<char>(l.c);
  static const char d[] = "0123456789ABCDEF";
  return os << "\\x" << d[l.c >> 4] << d[l.c & 15];
}

// Each log category gets its own limiter, built on first call.
RateLimit& request_format_log() {
  static RateLimit limit;
  return limit;
}

RateLimit& message_format_log() {
  static RateLimit limit;
  return limit;
}

RateLimit& watch_list_log() {
  static RateLimit limit;
  return limit;
}

std::ostream& operator<<(std::ostream& os, const SuppressedNote& n) {
  // Nothing is printed when no lines were suppressed.
  if (n.count != 0) os << RtText::SUPPRESSED << n.count << RtText::SUPPRESSED_TAIL;
  return os;
}

}  // namespace rt_log
}  // namespace vorn
