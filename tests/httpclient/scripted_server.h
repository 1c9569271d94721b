// A loopback HTTP peer for client tests: listens on a free port of
// 127.0.0.1 and hands each accepted connection to the test's handler.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn {
namespace testing_http {

// A loopback HTTP peer on a free port. Each accepted connection is handed to
// the test's handler on the server thread, one after the other.
class ScriptedServer {
 public:
  typedef std::function<void(int conn_index, int fd, ScriptedServer& s)> Handler;

  explicit ScriptedServer(Handler h) : m_handler(std::move(h)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(m_listen, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
  int accepted() const { return m_accepted; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
  }

  // Reads one request (header and a Content-Length body); "" at end of stream.
  std::string read_request(int fd) {
    std::string& in = m_pending[fd];
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t body = 0;
        const size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) body = std::stoul(in.substr(cl + 16));
        if (in.size() >= end + 4 + body) {
          std::string req = in.substr(0, end + 4 + body);
          in.erase(0, end + 4 + body);
          std::lock_guard<std::mutex> g(m_lock);
          m_requests.push_back(req);
          return req;
        }
      }
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::string();
      in.append(buf, static_cast<size_t>(n));
    }
  }
  static void send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  void run() {
    while (!m_stop) {
      pollfd p = {m_listen, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      const int index = m_accepted++;
      m_handler(index, fd, *this);
      ::close(fd);
    }
  }

  Handler m_handler;
  int m_listen = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::mutex m_lock;
  std::vector<std::string> m_requests;
  std::map<int, std::string> m_pending;
  std::thread m_thread;
};

}  // namespace testing_http
}  // namespace vorn
