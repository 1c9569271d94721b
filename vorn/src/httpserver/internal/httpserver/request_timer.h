// The time limits of a server connection, for either event loop: what the
// connection is waiting for (a request header, the next request, more of a
// body) and whether its queued output moves. One loop timer per connection,
// armed for the earliest deadline only; a deadline that moves later lets the
// timer fire early and re-arm, so reads and writes never touch the timer.
// Queued output stays watched whatever the owner makes of an expired wait
// (a closing connection still flushing or lingering included): only its
// departure, or the write limit, ends the watch. It is looked at every
// quarter of the write limit, so that output which stops moving is dropped
// at most a quarter limit late, however long it moved before. Output moves
// when bytes leave the connection's buffer, and also when the host's send
// queue for the socket goes down: with a large send buffer, a client that
// reads slowly may free room for the next write only after longer than the
// limit, yet every acknowledgement of its reading shows there.
#pragma once

#include <vorn/HttpServerLimits.h>
#include <vorn/Selector2.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vorn {
namespace http_server_detail {

enum Wait { WAIT_NONE, WAIT_HEADER, WAIT_IDLE, WAIT_BODY };

// How often a connection that stopped reading looks whether it may go on.
constexpr unsigned PAUSE_POLL_MS = 5;

// Bytes the host holds for the peer of socket fd, sent or not, that the
// peer's system has not acknowledged; -1 when it cannot tell.
inline int host_send_queue(int fd) {
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

inline uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

class TimeoutOwner {
 public:
  virtual ~TimeoutOwner() {}
  // The wait given has lasted beyond its limit.
  virtual void on_wait_expired(Wait w) = 0;
  // Queued output has not moved for the write limit.
  virtual void on_write_stalled() = 0;
  // While paused: every PAUSE_POLL_MS, to look whether reading may go on.
  virtual void on_pause_poll() = 0;
  // Bytes queued for the peer, and a count that grows whenever some leave.
  virtual size_t output_queued() const = 0;
  virtual uint64_t output_progress() const = 0;
  // The socket the output leaves by, or -1 while there is none.
  virtual int output_socket() const = 0;
};

template <class Loop>
class RequestTimer {
 public:
  explicit RequestTimer(TimeoutOwner* owner) : m_owner(owner) {}
  ~RequestTimer() {
    if (m_gone != nullptr) *m_gone = true;
  }
  RequestTimer(const RequestTimer&) = delete;
  RequestTimer& operator=(const RequestTimer&) = delete;

  void bind(Loop* loop) {
    if (!m_timer) m_timer.reset(new detail::LoopTimer<Loop, RequestTimer>(this, loop));
  }
  const HttpServerLimits& limits() const { return m_limits; }
  void limits(const HttpServerLimits& l) {
    m_limits = l;
    arm();
  }
  Wait waiting() const { return m_wait; }
  uint64_t wait_start() const { return m_wait_start; }

  // Starts waiting for w now (WAIT_NONE: for nothing).
  void wait_for(Wait w) {
    m_wait = w;
    m_wait_start = m_last_touch = now_ms();
    m_body_bytes = 0;
    m_paused_ms = 0;
    arm();
  }
  // Bytes of the body arrived.
  void touch() { m_last_touch = now_ms(); }
  // The body bytes taken so far for the current request: each earns the
  // client more time under the minimum rate.
  void body_progress(uint64_t total) { m_body_bytes = total; }
  // Bytes a second the current body has averaged so far (its allowance
  // taken into account, so a fresh body does not look slow).
  uint64_t body_rate() const {
    if (m_wait != WAIT_BODY) return ~static_cast<uint64_t>(0);
    const uint64_t now = now_ms();
    const uint64_t spent = now > m_wait_start + m_paused_ms ? now - m_wait_start - m_paused_ms : 0;
    return spent < 1000 ? ~static_cast<uint64_t>(0) : m_body_bytes * 1000 / spent;
  }
  // The current body is trickling: past its first second it has averaged
  // less than min_body_rate (body_rate()). Never while the rate is off,
  // as the cut-off is then too. The cut-off's own allowance of
  // body_timeout_ms is not granted here: a body that needed it is already
  // short of the rate, and it would hold its place until it is cut.
  bool body_below_min_rate() const {
    const unsigned rate = m_limits.min_body_rate;
    if (rate == 0 || m_limits.body_timeout_ms == 0) return false;
    return body_rate() < rate;
  }
  // After output was queued.
  void watch_output() {
    if (m_out_watched) {
      // Watched already, and so armed, unless arming failed.
      if (m_timer && !m_timer->is_set()) arm();
      return;
    }
    if (m_owner->output_queued() == 0) return;
    m_out_watched = true;
    m_progress = m_owner->output_progress();
    // No call to the system for every answer that backs up: the first look
    // cannot tell what the host's queue was, and counts it as moved.
    m_host_queued = -1;
    m_progress_at = m_looked_at = now_ms();
    arm();
  }
  void pause_polling(bool on) {
    if (m_polling == on) return;
    m_polling = on;
    // The pause's own time is not the client's silence, nor its slowness.
    const uint64_t now = now_ms();
    if (on) {
      m_paused_at = now;
    } else {
      m_last_touch = now;
      if (now > m_paused_at) m_paused_ms += now - m_paused_at;
    }
    arm();
  }
  bool polling() const { return m_polling; }
  void stop() {
    m_wait = WAIT_NONE;
    m_out_watched = false;
    m_polling = false;
    if (m_timer) m_timer->clear();
    m_armed_for = 0;
  }

 private:
  unsigned limit_of(Wait w) const {
    switch (w) {
      case WAIT_HEADER:
        return m_limits.header_timeout_ms;
      case WAIT_IDLE:
        return m_limits.idle_timeout_ms;
      case WAIT_BODY:
        return m_limits.body_timeout_ms;
      default:
        return 0;
    }
  }
  // When the current wait ends, 0 for never. A body ends at the first of
  // its silence limit and its rate allowance: body_timeout_ms plus a
  // second for every min_body_rate bytes, not counting the server's pauses.
  uint64_t wait_deadline() const {
    const unsigned limit = limit_of(m_wait);
    if (limit == 0) return 0;
    if (m_wait != WAIT_BODY) return m_wait_start + limit;
    uint64_t d = m_last_touch + limit;
    const unsigned rate = m_limits.min_body_rate;
    if (rate != 0) {
      // Bounded so the product cannot wrap: 2^40 bytes earn years anyway.
      const uint64_t earned = std::min<uint64_t>(m_body_bytes, 1ull << 40) * 1000 / rate;
      d = std::min(d, m_wait_start + m_paused_ms + limit + earned);
    }
    return d;
  }
  // 0 when nothing is due.
  uint64_t next_deadline() const {
    uint64_t d = 0;
    auto take = [&d](uint64_t t) { d = d == 0 ? t : std::min(d, t); };
    const uint64_t wait_due = wait_deadline();
    if (wait_due != 0 && !m_polling) take(wait_due);
    if (m_out_watched && m_limits.write_timeout_ms != 0) {
      // The bytes seen leaving at a look left at most a step before it.
      const uint64_t step = std::max<uint64_t>(m_limits.write_timeout_ms / 4, 1);
      take(std::min(m_progress_at + m_limits.write_timeout_ms, m_looked_at + step));
    }
    return d;
  }
  void arm() {
    if (!m_timer) return;
    const uint64_t now = now_ms();
    uint64_t due = next_deadline();
    if (m_polling) due = due == 0 ? now + PAUSE_POLL_MS : std::min(due, now + PAUSE_POLL_MS);
    if (due == 0) {
      // Nothing due: a timer still armed fires once and finds nothing.
      return;
    }
    if (m_timer->is_set() && m_armed_for != 0 && m_armed_for <= due) return;
    const uint64_t in = due > now ? due - now : 1;
    m_armed_for = due;
    if (m_timer->set(static_cast<int>(std::min<uint64_t>(in, 2147483647u)), &RequestTimer::on_timer,
                     nullptr) != 0)
      m_armed_for = 0;
  }

 public:
  void on_timer(sys_time_t, int, void*) {
    m_timer->clear();
    m_armed_for = 0;
    const uint64_t now = now_ms();
    if (m_out_watched) {
      if (m_owner->output_queued() == 0) {
        m_out_watched = false;
      } else {
        m_looked_at = now;
        const uint64_t progress = m_owner->output_progress();
        // The host's queue shrinks only as the peer's system acknowledges
        // bytes (or when a reset empties it, which ends the connection
        // anyway); a write since the last look is progress by itself. Bytes
        // the peer took before the first look would otherwise go uncounted
        // and the drop come early: that look counts as progress, which makes
        // the drop at most a step late, as after any other look.
        const int host_queued = host_send_queue(m_owner->output_socket());
        const bool acknowledged =
            host_queued >= 0 && (m_host_queued < 0 || host_queued < m_host_queued);
        m_host_queued = host_queued;
        if (progress != m_progress || acknowledged) {
          m_progress = progress;
          m_progress_at = now;
        } else if (m_limits.write_timeout_ms != 0 &&
                   now >= m_progress_at + m_limits.write_timeout_ms) {
          m_wait = WAIT_NONE;
          m_polling = false;
          // An owner that keeps the output anyway hears of it again after
          // another whole limit.
          m_progress_at = now;
          if (tell_owner([this] { m_owner->on_write_stalled(); })) arm_after_owner();
          return;
        }
      }
    }
    const uint64_t wait_due = wait_deadline();
    if (wait_due != 0 && !m_polling && now >= wait_due) {
      const Wait w = m_wait;
      m_wait = WAIT_NONE;
      // The owner may close over queued output (a flushing close): the
      // output is watched on.
      if (tell_owner([this, w] { m_owner->on_wait_expired(w); })) arm_after_owner();
      return;
    }
    if (m_polling) {
      // The owner ends the pause or calls rearm; it may also close.
      if (tell_owner([this] { m_owner->on_pause_poll(); })) arm_after_owner();
      return;
    }
    arm();
  }
  void rearm() { arm(); }

 private:
// The flag lives on on_timer's stack and is unhooked before on_timer
// returns, or was never touched again because the timer is gone, which the
// compiler cannot see through the destructor.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  // Runs a call into the owner, which may close its connection or even
  // destroy it, and this timer with it: false then, and nothing here may
  // be touched again.
  template <class Call>
  bool tell_owner(const Call& call) {
    bool gone = false;
    bool* const outer = m_gone;
    m_gone = &gone;
    call();
    if (gone) {
      if (outer != nullptr) *outer = true;
      return false;
    }
    m_gone = outer;
    return true;
  }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
  // After the owner's turn: whatever it did, the deadlines left (above all
  // that of output still queued) keep the timer armed.
  void arm_after_owner() {
    if (m_out_watched && m_owner->output_queued() == 0) m_out_watched = false;
    arm();
  }

  TimeoutOwner* m_owner;
  std::unique_ptr<detail::LoopTimer<Loop, RequestTimer>> m_timer;
  HttpServerLimits m_limits;
  Wait m_wait = WAIT_NONE;
  uint64_t m_wait_start = 0;
  uint64_t m_last_touch = 0;
  uint64_t m_progress = 0;
  uint64_t m_progress_at = 0;
  // The host's send queue at the last look, -1 when unknown.
  int m_host_queued = -1;
  // When the queued output was last looked at.
  uint64_t m_looked_at = 0;
  uint64_t m_armed_for = 0;
  uint64_t m_body_bytes = 0;
  uint64_t m_paused_at = 0;
  uint64_t m_paused_ms = 0;
  bool m_out_watched = false;
  bool m_polling = false;
  // While the owner is called: set when this timer is destroyed meanwhile.
  bool* m_gone = nullptr;
};

}  // namespace http_server_detail
}  // namespace vorn
