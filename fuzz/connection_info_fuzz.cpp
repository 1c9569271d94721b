// The consumer's handshake driver against a loopback authentication peer
// that sends the input's bytes, in pieces of the chosen sizes, whatever the
// client says, then closes. The first byte picks the step (0: endpoint
// discovery, 1: key exchange and authentication), the second the cut step.
// A reply of the peer is any number of JSON objects; the driver frames
// them itself. Every call must come back with a result: never hang.
#include <vorn/Logger.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "private/ConnectionInfo.h"

namespace {

class Listener {
 public:
  Listener() {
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
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  int m_fd = -1;
  unsigned short m_port = 0;
};

// Serves one connection: the script in pieces, then reads until the client
// closes. False when the client never closed (a hang).
bool serve(int listen_fd, const uint8_t* data, size_t size, size_t step) {
  pollfd lp{listen_fd, POLLIN, 0};
  if (::poll(&lp, 1, 20000) <= 0) return false;
  const int c = ::accept(listen_fd, nullptr, nullptr);
  if (c < 0) return false;
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t pos = 0; pos < size;) {
    const size_t n = std::min(step + data[pos] % 3, size - pos);
    if (::send(c, data + pos, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    pos += n;
  }
  ::shutdown(c, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[4096];
  bool closed = false;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents == 0) continue;
    if (::recv(c, buf, sizeof buf, 0) <= 0) {
      closed = true;
      break;
    }
  }
  ::close(c);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  static Listener listener;
  if (size < 2) return 0;
  const size_t step = 1 + data[1] % 64;
  bool served = true;
  std::thread peer([&] { served = serve(listener.fd(), data + 2, size - 2, step); });
  {
    Quorvel::Datafeed::ConnectionInfo info;
    if ((data[0] & 1) == 0)
      info.update_endpoints(listener.host(), (data[0] & 2) != 0);
    else
      info.authenticate_with_server(listener.host());
    // The connection is closed once the call returned.
  }
  peer.join();
  if (!served) std::abort();
  return 0;
}
