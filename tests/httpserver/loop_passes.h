// How late an event loop that a test drives may have been: the longest time
// between the starts of two of its passes. A timer due within that time ran
// at most that much late. On a loaded machine the one thread that is both
// client and server may not run for a long while; a bound on when the server
// acted adds the loop's own lateness, so that it measures the server and not
// the scheduler.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace qrvqd_test {

class LoopPasses {
 public:
  typedef std::chrono::steady_clock Clock;

  explicit LoopPasses(std::function<void()> pass) : m_pass(std::move(pass)) {}

  // One pass of the loop.
  void operator()() {
    const Clock::time_point now = Clock::now();
    if (m_last != Clock::time_point()) m_longest = std::max(m_longest, now - m_last);
    m_last = now;
    m_pass();
  }
  // Forgets the gaps so far: the next is counted from now.
  void restart() {
    m_longest = Clock::duration::zero();
    m_last = Clock::now();
  }
  // The longest gap since the start or the last restart, in whole
  // milliseconds rounded up.
  long long longest_gap_ms() const { return whole_ms(m_longest); }
  // How long the last pass had run by `at`, a moment inside it (when a
  // connection closed, say), in whole milliseconds rounded up. No gap counts
  // that pass while no pass follows it, yet a timer that fired in it may
  // have fired that much late.
  long long ms_into_last_pass(Clock::time_point at) const {
    return at > m_last ? whole_ms(at - m_last) : 0;
  }

 private:
  static long long whole_ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(999))
        .count();
  }

  std::function<void()> m_pass;
  Clock::time_point m_last;
  Clock::duration m_longest = Clock::duration::zero();
};

}  // namespace qrvqd_test
