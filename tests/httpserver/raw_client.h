// A raw TCP client for byte-exact checks of the server connections: it sends
// exactly the bytes a test gives and collects everything the server writes,
// while the test drives the server's loop through a pump function.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace qrvqd_test {

class RawClient {
 public:
  typedef std::function<void()> Pump;

  // A receive buffer size other than 0 is set before the connect, so a
  // server writing a large response has to wait for the client.
  RawClient(unsigned short port, Pump pump, int rcvbuf = 0) : m_pump(std::move(pump)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf != 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(0, ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // Half-close: the server reads the end of the stream.
  void shutdown_write() { ::shutdown(m_fd, SHUT_WR); }

  // Sends everything, running the server's loop while the socket is full. A
  // server that has closed makes it fail, not raise SIGPIPE.
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n =
          ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        m_pump();
      } else {
        ADD_FAILURE() << "send failed: " << errno;
        return;
      }
    }
  }

  // Runs the loop until `done` holds for the bytes received so far (true) or
  // `seconds` passed (false): large responses under a sanitizer on a
  // busy machine take seconds, and the wait ends as soon as `done` holds.
  bool wait_for(const std::function<bool(const std::string&)>& done, int seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      drain();
      if (done(m_in)) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      m_pump();
    }
  }
  // Waits until at least n bytes arrived, at most `seconds`.
  bool wait_bytes(size_t n, int seconds = 20) {
    return wait_for([n](const std::string& s) { return s.size() >= n; }, seconds);
  }
  // Waits until `text` arrived.
  bool wait_text(const std::string& text) {
    return wait_for([&](const std::string&) { return m_in.find(text) != std::string::npos; });
  }
  // Waits for the server to close its side; true once it did.
  bool wait_closed() {
    return wait_for([this](const std::string&) { return m_eof; });
  }
  bool closed_by_peer() {
    drain();
    return m_eof;
  }

  const std::string& received() const { return m_in; }
  // Takes the first n received bytes off.
  std::string take(size_t n) {
    std::string head = m_in.substr(0, n);
    m_in.erase(0, n);
    return head;
  }
  std::string take_all() {
    std::string all;
    all.swap(m_in);
    return all;
  }
  int fd() const { return m_fd; }

 private:
  void drain() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        m_in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        m_eof = true;
      return;
    }
  }

  Pump m_pump;
  std::string m_in;
  int m_fd = -1;
  bool m_eof = false;
};

}  // namespace qrvqd_test
