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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace {

// Writes the bytes in pieces, then half-closes and reads until the consumer
// closes its end. False when the consumer never closed (a hang).
bool feed(int fd, const uint8_t* data, size_t size, size_t step) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t pos = 0;
  char buf[4096];
  while (pos < size) {
    const size_t n = std::min(step + data[pos] % 3, size - pos);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) < 0) return false;
    if (p.revents & POLLOUT) {
      const ssize_t w = ::send(fd, data + pos, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN) break;  // the consumer closed
      if (w > 0) pos += static_cast<size_t>(w);
    }
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    if (std::chrono::steady_clock::now() > until) return false;
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) return false;
    if (p.revents != 0) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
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
  if (!feed(fds[1], data, size, step)) std::abort();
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
    if (::poll(&p, 1, 20000) <= 0) {
      fed = false;
      return;
    }
    const int s = ::accept(server.fd(), nullptr, nullptr);
    if (s < 0) return;
    fed = feed(s, data, size, step);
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
