// A stand-in for the v1 directory's edit endpoint and the central log
// collector: records every request (request line, headers, body) and answers
// each with a fixed status and no body. Runs on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace svctest {

// Listens on a loopback port the system picks and serves it from one thread. run polls the
// connections, take_requests cuts each buffer into whole requests and records them under m_mutex,
// and wait_for waits on m_cv from the test's thread. The destructor sets m_stop, which run sees
// within one 50 ms poll.
class CaptureServer {
 public:
  explicit CaptureServer(int status = 200) : m_status(status) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 16);
    // sin_port was left 0, so bind took a free port; this reads back which one.
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  // Joined before the listener closes, so run never polls a closed descriptor.
  ~CaptureServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
  }
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  int port() const { return m_port; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

  // Waits until at least n requests were recorded; returns them all.
  std::vector<std::string> wait_for(size_t n, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> g(m_mutex);
    // On timeout the result holds fewer than n requests, so callers check its size.
    m_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_requests.size() >= n; });
    return m_requests;
  }

 private:
  void run() {
    // Kept in step: conns[i], bufs[i] and p[i + 1] are one connection, and p[0] is the listener.
    std::vector<int> conns;
    std::vector<std::string> bufs;
    while (!m_stop) {
      std::vector<pollfd> p{{m_listen, POLLIN, 0}};
      for (int c : conns) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      // Only the connections that were polled are looked at; one accepted
      // now is polled on the next pass.
      for (size_t i = 0; i + 1 < p.size(); ++i) {
        if (!(p[i + 1].revents & (POLLIN | POLLHUP))) continue;
        char tmp[65536];
        const ssize_t n = ::recv(conns[i], tmp, sizeof tmp, 0);
        // End of stream or an error drops the connection. The pass stops here because erasing
        // shifts the indices out of step with p; poll reports the other ready connections again on
        // the next pass.
        if (n <= 0) {
          ::close(conns[i]);
          conns.erase(conns.begin() + static_cast<long>(i));
          bufs.erase(bufs.begin() + static_cast<long>(i));
          break;
        }
        bufs[i].append(tmp, static_cast<size_t>(n));
        take_requests(conns[i], bufs[i]);
      }
      if (p[0].revents & POLLIN) {
        conns.push_back(::accept(m_listen, nullptr, nullptr));
        bufs.emplace_back();
      }
    }
    for (int c : conns) ::close(c);
  }

  void take_requests(int fd, std::string& buf) {
    for (;;) {
      // Loops so that requests pipelined into one buffer are each recorded. For "POST /
      // HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", end is 34 and the request takes 34 + 4 + 3 = 41
      // bytes.
      const size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      size_t len = 0;
      // Searched in a lower-cased copy of the header, which keeps buf's offsets. The 15 skips
      // "content-length:", and strtoul skips the blank after it. With no such header there is no
      // body.
      const size_t cl = lower(buf.substr(0, end)).find("content-length:");
      if (cl != std::string::npos) len = std::strtoul(buf.c_str() + cl + 15, nullptr, 10);
      // The body is incomplete: the bytes wait in buf for the next recv.
      if (buf.size() < end + 4 + len) return;
      {
        std::lock_guard<std::mutex> g(m_mutex);
        m_requests.push_back(buf.substr(0, end + 4 + len));
      }
      m_cv.notify_all();
      buf.erase(0, end + 4 + len);
      // One answer per request, in the order the requests were received.
      const std::string rsp =
          "HTTP/1.1 " + std::to_string(m_status) + " X\r\nContent-Length: 0\r\n\r\n";
      ::send(fd, rsp.data(), rsp.size(), MSG_NOSIGNAL);
    }
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  int m_status;
  int m_listen = -1;
  int m_port = 0;
  // Written by the destructor while run reads it on its own thread.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  // Guards m_requests only; conns and bufs belong to the run thread.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_requests;
};

}  // namespace svctest
