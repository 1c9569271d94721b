// A raw-socket HTTP/1.x client for the service tests: sends exactly the bytes
// a test writes and parses responses with its own small reader, so a fault
// in the framework's own parser cannot hide in both ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

namespace svctest {

struct Response {
  int status = 0;
  std::string version;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool ok = false;  // a whole response was read
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class RawClient {
 public:
  // rcvbuf: the socket's receive buffer, set before the connect (0: the
  // system's), so that a client that stops reading holds back little.
  explicit RawClient(int port, const char* ip = "127.0.0.1", int rcvbuf = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf != 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
    no_delay();
  }
  // A connection made elsewhere (-1: none), which the client takes over.
  struct Connected {
    int fd;
  };
  explicit RawClient(Connected c) : m_fd(c.fd) { no_delay(); }
  ~RawClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return m_fd >= 0; }
  int local_port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
  }

  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one response; `head` is true for a HEAD request (no body).
  Response read(int timeout_ms = 5000, bool head = false) {
    Response r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t end;
    while ((end = m_buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return r;
    const std::string head_text = m_buf.substr(0, end);
    m_buf.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    const size_t sp1 = status_line.find(' ');
    const size_t sp2 = status_line.find(' ', sp1 + 1);
    r.version = status_line.substr(0, sp1);
    r.status = std::atoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    r.reason = sp2 == std::string::npos ? std::string() : status_line.substr(sp2 + 1);
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      const std::string line = head_text.substr(pos, e - pos);
      const size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      std::string& slot = r.headers[lower(line.substr(0, colon))];
      slot = slot.empty() ? value : slot + "," + value;
      pos = e + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
      r.ok = true;
      return r;
    }
    if (lower(r.header("transfer-encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        size_t le;
        while ((le = m_buf.find("\r\n")) == std::string::npos)
          if (!fill(deadline)) return r;
        const size_t n = std::strtoul(m_buf.substr(0, le).c_str(), nullptr, 16);
        while (m_buf.size() < le + 2 + n + 2)
          if (!fill(deadline)) return r;
        r.body += m_buf.substr(le + 2, n);
        m_buf.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (r.has("content-length")) {
      const size_t n = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
      while (m_buf.size() < n)
        if (!fill(deadline)) return r;
      r.body = m_buf.substr(0, n);
      m_buf.erase(0, n);
    } else {
      while (fill(deadline)) {
      }
      r.body.swap(m_buf);
      if (!m_closed) return r;
    }
    r.ok = true;
    return r;
  }

  Response request(const std::string& bytes, int timeout_ms = 5000) {
    if (!send(bytes)) return Response();
    return read(timeout_ms);
  }

  // True once the peer closed the connection (read returns 0) within the
  // time limit; bytes that arrive first are kept.
  bool wait_closed(int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!m_closed)
      if (!fill(deadline) && !m_closed) return false;
    return true;
  }

  // True once at least n bytes have arrived (read() takes them after).
  bool wait_for(size_t n, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (m_buf.size() < n)
      if (!fill(deadline)) return false;
    return true;
  }

  // Takes at most max_bytes more in one read, as a slow reader does; true
  // when some arrived within the time limit.
  bool take(size_t max_bytes, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return fill(deadline, max_bytes);
  }

  void shutdown_write() { ::shutdown(m_fd, SHUT_WR); }
  const std::string& pending() const { return m_buf; }

 private:
  void no_delay() {
    int one = 1;
    if (m_fd >= 0) setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  bool fill(std::chrono::steady_clock::time_point deadline, size_t max_bytes = 65536) {
    if (m_closed || m_fd < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(m_fd, tmp, std::min(sizeof tmp, max_bytes), 0);
    if (n <= 0) {
      m_closed = true;
      return false;
    }
    m_buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int m_fd = -1;
  bool m_closed = false;
  std::string m_buf;
};

inline std::string get(const std::string& path, const std::string& extra = std::string()) {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

}  // namespace svctest
