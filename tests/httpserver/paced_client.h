// A client of a large answer that takes it at a set pace: a few bytes, then
// a pause, and so on to the end; or one that takes nothing and notes how
// much of the answer its system accepted. One that takes reads on a thread
// of its own, at its pace whatever the server's loop does: on a loaded
// machine a single pass of that loop may take seconds, and a reader that
// waited for it would stop taking for as long, which is not the steady
// reader a test means. One that takes nothing is stepped between passes of
// the server's loop, so that one test serves a slow reader and a client that
// reads nothing at once.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "raw_client.h"

namespace qrvqd_test {

class PacedClient {
 public:
  typedef std::chrono::steady_clock Clock;

  // Takes per_round bytes, then pauses for `pause`; per_round 0: takes
  // nothing at all. The client's system buffers are left at their defaults.
  PacedClient(unsigned short port, RawClient::Pump pump, size_t per_round,
              std::chrono::milliseconds pause)
      : m_raw(port, std::move(pump)), m_per_round(per_round), m_pause(pause) {}
  ~PacedClient() { stop(); }
  PacedClient(const PacedClient&) = delete;
  PacedClient& operator=(const PacedClient&) = delete;

  void send(const std::string& bytes) { m_raw.send(bytes); }

  // A client that takes: starts its first round now, on its own thread.
  void start() {
    if (m_per_round != 0 && !m_reader.joinable()) m_reader = std::thread([this] { take_rounds(); });
  }
  // Ends the rounds; what was taken is all in got() from then on.
  void stop() {
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
  }

  // Between loop passes, for a client that takes nothing: notes whether its
  // receive queue grew.
  void step() {
    if (m_per_round != 0) return;
    int queued = 0;
    if (::ioctl(m_raw.fd(), FIONREAD, &queued) == 0 && queued > m_queued) m_queued = queued;
  }

  // Bytes taken so far.
  size_t taken() const { return m_taken; }
  // Everything taken, once stop() returned.
  const std::string& got() const { return m_got; }
  // The server ended the stream (or reset it) before the client had enough.
  bool eof() const { return m_eof; }
  // How much of the answer sits in the receive queue of a client that takes
  // nothing.
  size_t queued() const { return static_cast<size_t>(m_queued); }

 private:
  // Waits a slice of time for the socket to have bytes: the stop is seen
  // within a slice.
  void wait_readable() {
    pollfd p{m_raw.fd(), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  void take_rounds() {
    Clock::time_point next = Clock::now();
    char buf[65536];
    while (!m_stop) {
      const Clock::time_point now = Clock::now();
      if (now < next) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(next - now, std::chrono::milliseconds(10)));
        continue;
      }
      for (size_t left = m_per_round; left != 0 && !m_stop;) {
        const ssize_t r = ::recv(m_raw.fd(), buf, std::min(left, sizeof(buf)), MSG_DONTWAIT);
        if (r > 0) {
          m_got.append(buf, static_cast<size_t>(r));
          m_taken += static_cast<size_t>(r);
          left -= static_cast<size_t>(r);
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          m_eof = true;
          return;
        } else {
          wait_readable();
        }
      }
      // The next round is due a pause after this one was, not after it
      // ended: a round that had to wait for bytes must not make the client
      // slower than its pace. One that fell a whole pause behind starts
      // afresh, never bursts.
      next += m_pause;
      if (next < now) next = now;
    }
  }

  RawClient m_raw;
  const size_t m_per_round;
  const std::chrono::milliseconds m_pause;
  std::thread m_reader;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_eof{false};
  std::atomic<size_t> m_taken{0};
  // Written by the reading thread only; read once it has ended.
  std::string m_got;
  int m_queued = 0;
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
