// A client of a large answer that takes it at a set pace: a few bytes, then
// a pause, and so on to the end; or one that takes nothing and notes how
// much of the answer its system accepted. Several are stepped side by
// side between passes of the server's loop, so that one test serves a slow
// reader and a client that reads nothing at once.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>

#include "raw_client.h"

namespace qrvqd_test {

class PacedClient {
 public:
  typedef std::chrono::steady_clock Clock;

  // Takes per_round bytes, then pauses for `pause`; per_round 0: takes
  // nothing at all. The client's system buffers are left at their defaults.
  PacedClient(unsigned short port, RawClient::Pump pump, size_t per_round,
              std::chrono::milliseconds pause)
      : m_raw(port, std::move(pump)),
        m_per_round(per_round),
        m_pause(pause),
        m_left(per_round),
        m_next(Clock::now()) {}

  void send(const std::string& bytes) { m_raw.send(bytes); }

  // Between loop passes: takes what the current round still wants, or notes
  // whether the receive queue grew.
  void step() {
    if (m_eof) return;
    if (m_per_round == 0) {
      int queued = 0;
      if (::ioctl(m_raw.fd(), FIONREAD, &queued) == 0 && queued > m_queued) m_queued = queued;
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now < m_next) return;
    char buf[65536];
    while (m_left != 0) {
      const size_t want = m_left < sizeof(buf) ? m_left : sizeof(buf);
      const ssize_t r = ::recv(m_raw.fd(), buf, want, MSG_DONTWAIT);
      if (r > 0) {
        m_got.append(buf, static_cast<size_t>(r));
        m_left -= static_cast<size_t>(r);
      } else {
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) m_eof = true;
        return;
      }
    }
    m_left = m_per_round;
    // The next round is due a pause after this one was, not after it ended:
    // late steps on a busy machine must not make the client slower than its
    // pace. One that fell a whole pause behind starts afresh, never bursts.
    m_next += m_pause;
    if (m_next < now) m_next = now;
  }

  const std::string& got() const { return m_got; }
  // The server ended the stream (or reset it) before the client had enough.
  bool eof() const { return m_eof; }
  // How much of the answer sits in the receive queue of a client that takes
  // nothing.
  size_t queued() const { return static_cast<size_t>(m_queued); }

 private:
  RawClient m_raw;
  size_t m_per_round;
  std::chrono::milliseconds m_pause;
  size_t m_left;
  Clock::time_point m_next;
  std::string m_got;
  int m_queued = 0;
  bool m_eof = false;
};

// Runs `pump` and steps every client until `done` holds (true) or `limit`
// has passed (false).
inline bool pace(const std::function<void()>& pump, std::initializer_list<PacedClient*> clients,
                 const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = PacedClient::Clock::now() + limit;
  while (!done()) {
    if (PacedClient::Clock::now() > until) return false;
    pump();
    for (PacedClient* c : clients) c->step();
  }
  return true;
}

}  // namespace qrvqd_test
