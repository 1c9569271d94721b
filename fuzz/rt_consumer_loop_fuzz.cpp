// The record consumer's own connection thread over received bytes. The
// first byte picks the way in, the second the cut step:
//   0  an attached socket pair: the bytes (blocks of frames) arrive in
//      pieces and the consumer's frame loop reads them;
//   1  a loopback server the consumer dials and logs in to: the bytes are
//      the init message, the login reply and whatever follows, so the key
//      exchange, the login reply and the frames behind it are read by the
//      real login and loop;
//   2  connection strings: each line is one for the consumer's list of
//      alternatives and for the protocol's own parser.
// The peer closes after its bytes; the consumer must then close its end,
// whatever it made of them, and never hang.
#include <vorn/Logger.h>
#include <vorn/RT_ConnectionProtocol.h>
#include <vorn/RT_Message.h>

#include "rt/ConsumerConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The whole exchange of one input, from the first piece to the consumer's
// close.
constexpr std::chrono::seconds kDeadline{20};

// poll() that a signal does not end: libFuzzer's own timer interrupts waits
// of this thread, and an interrupted wait is not the consumer hanging.
int poll_until(pollfd& p, Clock::time_point until, int max_ms) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const int r =
        ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, max_ms))));
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Reads what the consumer wrote (keepalive answers, requests). False once
// its end is closed.
bool drain(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) continue;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Bytes sent on `fd` that the other end has not read yet (for a stream
// socket pair) or that are not yet acknowledged (TCP).
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

enum class Fed { closed, hang };

// Waits until the consumer has taken every byte sent so far, so that each
// piece reaches its frame loop as one read whatever the scheduling: a replay
// cuts the input where the run that found it did. Answers what the consumer
// writes meanwhile. False when its end closed.
bool wait_taken(int fd, Clock::time_point until, bool* late) {
  for (int round = 0; unread(fd) > 0; ++round) {
    if (!drain(fd)) return false;
    if (Clock::now() > until) {
      *late = true;
      return false;
    }
    if (round < 200) {
      std::this_thread::yield();
    } else {
      pollfd p{fd, POLLIN, 0};
      poll_until(p, until, 1);
    }
  }
  return true;
}

// Writes the bytes in pieces, each taken by the consumer before the next is
// written, then half-closes and reads until the consumer closes its end.
// Fed::hang when the consumer neither took the bytes nor closed in time.
Fed feed(int fd, const uint8_t* data, size_t size, size_t step) {
  const auto until = Clock::now() + kDeadline;
  bool late = false;
  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min(step + data[pos] % 3, size - pos);
    pollfd p{fd, POLLOUT, 0};
    if (poll_until(p, until, 1000) < 0) return Fed::hang;
    if (p.revents & POLLOUT) {
      const ssize_t w = ::send(fd, data + pos, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return Fed::closed;  // the consumer closed first
      if (w > 0) pos += static_cast<size_t>(w);
    }
    if (!wait_taken(fd, until, &late)) return late ? Fed::hang : Fed::closed;
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll_until(p, until, 1000) < 0) return Fed::hang;
    if (p.revents != 0 && !drain(fd)) return Fed::closed;
    if (Clock::now() > until) return Fed::hang;
  }
}

void settle(vorn::ConsumerConnection& c) {
  c.close(false);
  std::list<vorn::RT_Message*> left;
  c.get_messages(left);
  for (vorn::RT_Message* m : left) delete m;
}

void attached(const uint8_t* data, size_t size, size_t step) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  vorn::ConsumerConnection c;
  c.set_timers_ms(60000, 60000, 5000);
  if (c.set_attached_socket(fds[0]) != vorn::RT_NO_ERROR ||
      c.open(false, nullptr) != vorn::RT_NO_ERROR) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (feed(fds[1], data, size, step) == Fed::hang) std::abort();
  settle(c);
  ::close(fds[1]);
}

class Server {
 public:
  Server() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_fd, 4) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    m_port = ntohs(a.sin_port);
  }
  int fd() const { return m_fd; }
  unsigned short port() const { return m_port; }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

void login(const uint8_t* data, size_t size, size_t step) {
  static Server server;
  vorn::ConsumerConnection c;
  c.set_timers_ms(60000, 60000, 5000);
  const std::string where = "fuzz-S1:pw@127.0.0.1:" + std::to_string(server.port());
  if (c.set_connection_info(where.c_str()) != vorn::RT_NO_ERROR) std::abort();
  bool fed = true;
  std::thread peer([&] {
    pollfd p{server.fd(), POLLIN, 0};
    if (poll_until(p, Clock::now() + kDeadline, 1 << 30) <= 0) {
      fed = false;
      return;
    }
    const int s = ::accept(server.fd(), nullptr, nullptr);
    if (s < 0) return;
    fed = feed(s, data, size, step) != Fed::hang;
    ::close(s);
  });
  vorn::RT_Message reply;
  c.open(false, &reply);
  peer.join();
  if (!fed) std::abort();
  settle(c);
}

void strings(const std::string& text) {
  vorn::ConsumerConnection c;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    // Strings naming other sources (files, the registry, HTTP) are not
    // followed here; the file form is read by the files target.
    for (size_t i = 0; i < line.size(); ++i)
      if (line[i] == ':' && (line.compare(0, i, "file") == 0 || line.compare(0, i, "reg") == 0))
        line[i] = '_';
    c.set_connection_info(line.c_str());
    size_t n = 0;
    const char* shown = c.get_connection_info(&n);
    if (shown == nullptr) std::abort();
    std::unique_ptr<vorn::RT_ConnectionProtocol> p(
        vorn::RT_ConnectionProtocol::create(line.c_str(), nullptr));
    if (p) {
      if (p->host.empty()) std::abort();
      std::unique_ptr<vorn::RT_ConnectionProtocol> q(
          vorn::RT_ConnectionProtocol::create("", p.get()));
      std::unique_ptr<vorn::RT_ConnectionProtocol> r(
          vorn::RT_ConnectionProtocol::create(p->host.c_str(), p->user.c_str(), p->passwd.c_str()));
    }
    vorn::make_url_from_connection(line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size < 2) return 0;
  const size_t step = 1 + data[1] % 64;
  switch (data[0] % 3) {
    case 0:
      attached(data + 2, size - 2, step);
      break;
    case 1:
      login(data + 2, size - 2, step);
      break;
    default:
      strings(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
      break;
  }
  return 0;
}
