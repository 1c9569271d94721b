// A scripted loopback HTTP peer for the event-loop clients: every accepted
// connection runs the test's script on a thread of its own, so several
// connections can be open at once (pool tests). Scripts read requests with a
// small parser of their own (not the library's) and answer with canned
// bytes, optionally split into pieces with pauses between them.
#pragma once

#include <vorn/HttpRequest2.h>
#include <vorn/Selector2.h>

#include <gtest/gtest.h>

#include "socket_queues.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace loop_peer {

// One received request: head (through the blank line) and decoded body.
struct Request {
  std::string head;
  std::string body;
  bool ok = false;  // false: the peer closed (or timed out) before a whole request
  std::string method() const { return head.substr(0, head.find(' ')); }
  bool has(const std::string& text) const { return head.find(text) != std::string::npos; }
};

// A latch tests open to let a script go on (never a bare sleep).
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m_m);
    m_open = true;
    m_cv.notify_all();
  }
  bool wait(int ms = 10000) {
    std::unique_lock<std::mutex> g(m_m);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_open; });
  }

 private:
  std::mutex m_m;
  std::condition_variable m_cv;
  bool m_open = false;
};

class Conn {
 public:
  explicit Conn(int fd) : m_fd(fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  int fd() const { return m_fd; }

  // Reads one request; the body by Content-Length or chunked framing.
  Request read_request(int timeout_ms = 10000) {
    Request r;
    size_t end;
    while ((end = m_in.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout_ms)) return r;
    r.head = m_in.substr(0, end + 4);
    m_in.erase(0, end + 4);
    std::string lower = r.head;
    for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t le;
        while ((le = m_in.find("\r\n")) == std::string::npos)
          if (!fill(timeout_ms)) return r;
        const size_t n = std::stoul(m_in.substr(0, le), nullptr, 16);
        while (m_in.size() < le + 2 + n + 2)
          if (!fill(timeout_ms)) return r;
        r.body += m_in.substr(le + 2, n);
        m_in.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (lower.find("\r\ncontent-length: ") != std::string::npos &&
               !(lower.find("\r\nexpect: 100-continue") != std::string::npos && !m_continue_sent)) {
      const size_t at = lower.find("\r\ncontent-length: ") + 18;
      const size_t n = std::stoul(lower.substr(at));
      while (m_in.size() < n)
        if (!fill(timeout_ms)) return r;
      r.body = m_in.substr(0, n);
      m_in.erase(0, n);
    }
    r.ok = true;
    return r;
  }
  // Reads exactly n body bytes that follow an interim 100 answer.
  std::string read_bytes(size_t n, int timeout_ms = 10000) {
    while (m_in.size() < n)
      if (!fill(timeout_ms)) break;
    std::string b = m_in.substr(0, n);
    m_in.erase(0, b.size());
    return b;
  }
  void expect_continue_sent() { m_continue_sent = true; }

  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(m_fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Sends in pieces of `piece` bytes with a pause between them, so the
  // client sees the message split at many places.
  void send_split(const std::string& s, size_t piece, int pause_ms = 2) {
    if (piece == 0 || piece >= s.size()) return send(s);
    for (size_t off = 0; off < s.size(); off += piece) {
      send(s.substr(off, piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  // True when the client closed its end (read returns end of stream).
  bool wait_peer_close(int timeout_ms = 10000) {
    for (;;) {
      pollfd p = {m_fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      m_in.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  bool fill(int timeout_ms) {
    pollfd p = {m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    m_in.append(buf, static_cast<size_t>(n));
    return true;
  }

  int m_fd;
  std::string m_in;
  bool m_continue_sent = false;
};

class Server {
 public:
  typedef std::function<void(int index, Conn& c)> Script;

  explicit Server(Script script) : m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_listen, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_accept = std::thread([this] { run(); });
  }
  ~Server() {
    m_stop = true;
    m_accept.join();
    for (std::thread& t : m_conns) t.join();
    ::close(m_listen);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::string url(const std::string& path = "/") const { return "http://" + host() + path; }
  unsigned short port() const { return m_port; }
  int accepted() const { return m_accepted; }
  int finished() const { return m_finished; }

 private:
  void run() {
    while (!m_stop) {
      pollfd p = {m_listen, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = m_accepted++;
      m_conns.emplace_back([this, fd, index] {
        Conn c(fd);
        m_script(index, c);
        ::close(fd);
        ++m_finished;
      });
    }
  }

  Script m_script;
  int m_listen = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_finished{0};
  std::vector<std::thread> m_conns;
  std::thread m_accept;
};

// Keeps answering requests with `response` until the client closes.
inline void serve_forever(Conn& c, const std::string& response) {
  for (;;) {
    const Request r = c.read_request(20000);
    if (!r.ok) return;
    c.send(response);
  }
}

// Answers the first request with a megabyte of blank lines, as may stand
// before a status line, sets `delivered` once all of them sit in the
// client's receive queue, and sends `rest` once `go` opens.
inline Server::Script blank_lines_then(std::atomic<bool>* delivered, Gate* go,
                                       const std::string& rest) {
  std::string blanks;
  blanks.reserve(2 * 1024 * 1024);
  for (int i = 0; i < 1024 * 1024; ++i) blanks += "\r\n";
  return [=](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send(blanks);
    if (!qrvqd_test::wait_delivered(c.fd())) return;
    *delivered = true;
    if (!go->wait()) return;
    c.send(rest);
    c.wait_peer_close();
  };
}

// Complete responses of each framing, for tests of what may follow them.
const char* const kCompleteResponses[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "HTTP/1.1 204 No Content\r\n\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
};

// A peer whose first connection answers its request with `first` and, in
// the same write, a response nobody asked for (body "stale"); every later
// connection answers each request with the body "fresh". A client that kept
// the first connection would read "stale" as its next answer.
inline Server::Script stale_bytes_behind(const std::string& first) {
  return [first](int n, Conn& c) {
    if (n == 0) {
      if (!c.read_request().ok) return;
      c.send(first + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
      c.wait_peer_close();
      return;
    }
    serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
  };
}

// The fixture of the event-loop client tests: one loop, run by the test
// thread until a condition holds, and GET requests to a peer.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : sel(false) {}

  // Runs the loop until `done` holds; false when `ms` passed first.
  bool pump_until(const std::function<bool()>& done, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      sel.dispatch(20, nullptr);
    }
    return true;
  }
  static HttpRequest2 get(const Server& s, const std::string& path = "/") {
    HttpRequest2 r(s.url(path));
    r.method(HTTPMETHOD_GET);
    return r;
  }

  Selector2 sel;
};

}  // namespace loop_peer
}  // namespace vorn
