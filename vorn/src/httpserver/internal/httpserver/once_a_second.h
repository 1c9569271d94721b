// The gate of the server side's "limit reached" log lines: one line a second
// at most for each kind, so that a flood of hostile clients does not flood
// the log as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vorn {
namespace http_server_detail {

// True at most once a second for one `last` (0: never yet). Servers on other
// loop threads share these times; nothing else is ordered by them.
inline bool once_a_second(std::atomic<uint64_t>& last) {
  // One past the clock, so that no moment reads as "never yet".
  const uint64_t now =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()) +
      1;
  uint64_t seen = last.load(std::memory_order_relaxed);
  if (seen != 0 && now - seen < 1000) return false;
  return last.compare_exchange_strong(seen, now, std::memory_order_relaxed);
}

}  // namespace http_server_detail
}  // namespace vorn
