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
  long long longest_gap_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_longest +
                                                                 std::chrono::microseconds(999))
        .count();
  }

 private:
  std::function<void()> m_pass;
  Clock::time_point m_last;
  Clock::duration m_longest = Clock::duration::zero();
};

}  // namespace qrvqd_test
