// When the queued output of a server connection last moved, as the server's
// end of the connection sees it: bytes the connection wrote to its socket,
// or bytes of the host's send queue that the client's system acknowledged.
// A write limit counts from there. When the client's system acknowledges
// what reached it is that system's own affair (on a busy machine its
// delayed acknowledgement may come long after the bytes arrived), so a
// bound timed from the client's side would charge that delay to the server.
#pragma once

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace qrvqd_test {

class OutputMoves {
 public:
  typedef std::chrono::steady_clock Clock;

  // The first look, once the answer is queued: `held` tells the bytes the
  // connection still holds for its socket `fd`. The output may have moved
  // since `since`, a time before the answer was queued.
  void start(std::function<size_t()> held, int fd, Clock::time_point since) {
    m_held_now = std::move(held);
    m_fd = fd;
    const Clock::time_point looking = Clock::now();
    if (!measure(&m_unacknowledged, &m_held)) return;
    m_moved_after = since;
    m_moved_by = Clock::now();
    m_looked = looking;
    m_started = true;
  }

  // Between passes of the server's loop, while the connection is open (not
  // before start): true when the output moved since the look before.
  bool look() {
    if (!m_started || m_failed) return false;
    const Clock::time_point looking = Clock::now();
    size_t unacknowledged = 0;
    size_t held = 0;
    if (!measure(&unacknowledged, &held)) return false;
    // Each write moves bytes from the connection to the host, which leaves
    // the sum alone; only an acknowledgement makes it go down.
    if (unacknowledged < m_unacknowledged) ++m_acknowledgements;
    const bool moved = unacknowledged < m_unacknowledged || held < m_held;
    if (moved) {
      // After the look before, which did not see it, and by this one.
      m_moved_after = m_looked;
      m_moved_by = Clock::now();
    }
    m_unacknowledged = unacknowledged;
    m_held = held;
    m_looked = looking;
    return moved;
  }

  // The connection was dropped at `dropped` a write limit after its output
  // last moved, as its timer looks every quarter limit: not sooner, and at
  // most a quarter limit later, the look that saw the move and the drop
  // each as late as the loop was (`loop_late_ms` at most, counted from the
  // look that saw the move), the drop also as late as the pass in which it
  // came had run by then (`drop_pass_ms`: on a loaded machine a single
  // pass may take seconds). The move is known only to lie between two
  // looks of the test: each bound takes the side that a late look on a
  // busy machine cannot make fail for a server that kept to its limit.
  ::testing::AssertionResult dropped_a_limit_after_the_last_move(Clock::time_point dropped,
                                                                 int write_ms,
                                                                 long long loop_late_ms,
                                                                 long long drop_pass_ms) const {
    const long long after = ms(dropped - m_moved_after);
    const long long after_by = ms(dropped - m_moved_by);
    const long long latest = write_ms + write_ms / 4 + 2 * loop_late_ms + drop_pass_ms + 100;
    if (!m_started) return ::testing::AssertionFailure() << "the output was never looked at";
    if (after >= write_ms - 20 && after_by < latest) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "dropped " << after_by << " to " << after << " ms after the output last moved; "
           << "a limit of " << write_ms << " ms allows " << write_ms - 20 << " to " << latest;
  }

  // How many looks saw the client's system acknowledge bytes.
  int acknowledgements() const { return m_acknowledgements; }

 private:
  static long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  // The bytes the connection holds, and with those the host holds for the
  // client the bytes the client's system has not acknowledged.
  bool measure(size_t* unacknowledged, size_t* held) {
    int host = 0;
    if (::ioctl(m_fd, SIOCOUTQ, &host) != 0) {
      ADD_FAILURE() << "the host's send queue cannot be read: " << errno;
      m_failed = true;
      return false;
    }
    *held = m_held_now();
    *unacknowledged = *held + static_cast<size_t>(host);
    return true;
  }

  std::function<size_t()> m_held_now;
  int m_fd = -1;
  bool m_started = false;
  bool m_failed = false;
  size_t m_unacknowledged = 0;
  size_t m_held = 0;
  Clock::time_point m_looked;
  Clock::time_point m_moved_after;
  Clock::time_point m_moved_by;
  int m_acknowledgements = 0;
};

}  // namespace qrvqd_test
