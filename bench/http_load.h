// A small HTTP/1.1 load generator for the server benchmarks: keeps a number
// of keep-alive connections to 127.0.0.1:port busy with one trivial GET each
// at a time (no pipelining), times every request from its write to the last
// byte of its response, and counts what failed. One thread, epoll.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench_http {

class LoadGenerator {
 public:
  LoadGenerator(unsigned short port, int connections) : m_conns(connections) {
    m_epoll = ::epoll_create1(0);
    for (size_t i = 0; i < m_conns.size(); ++i) {
      Conn& c = m_conns[i];
      c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(c.fd);
        c.fd = -1;
        ++m_failed;
        continue;
      }
      int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &ev);
    }
  }
  ~LoadGenerator() {
    for (Conn& c : m_conns)
      if (c.fd >= 0) ::close(c.fd);
    ::close(m_epoll);
  }

  // Runs `total` requests spread over the connections; returns the number
  // answered. Latencies (ns) are appended to latencies().
  long run(long total) {
    long sent = 0, done = 0;
    for (Conn& c : m_conns) {
      if (c.fd < 0 || sent >= total) continue;
      send_one(c);
      ++sent;
    }
    epoll_event evs[256];
    while (done < sent) {
      const int n = ::epoll_wait(m_epoll, evs, 256, 2000);
      if (n <= 0) {
        m_failed += sent - done;  // the server stopped answering
        return done;
      }
      for (int i = 0; i < n; ++i) {
        Conn& c = m_conns[evs[i].data.u64];
        if (!read_some(c)) {
          ++m_failed;
          ::close(c.fd);
          c.fd = -1;
          ++done;
          continue;
        }
        while (response_complete(c)) {
          m_latencies.push_back(
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - c.start).count());
          ++done;
          ++m_answered;
          if (sent < total) {
            send_one(c);
            ++sent;
          }
        }
      }
    }
    return done;
  }

  std::vector<long long>& latencies() { return m_latencies; }
  long failed() const { return m_failed; }
  long answered() const { return m_answered; }

  static double percentile(std::vector<long long> v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]);
  }

 private:
  typedef std::chrono::steady_clock clock;
  struct Conn {
    int fd = -1;
    std::string in;
    clock::time_point start;
  };

  void send_one(Conn& c) {
    static const char req[] = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    c.start = clock::now();
    if (::send(c.fd, req, sizeof(req) - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(req) - 1))
      ++m_failed;
  }
  static bool read_some(Conn& c) {
    char buf[16384];
    const ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    c.in.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Takes one whole response off the front of the input.
  static bool response_complete(Conn& c) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t len = 0;
    const size_t cl = c.in.find("Content-Length: ");
    if (cl != std::string::npos && cl < end)
      len = std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
    if (c.in.size() < end + 4 + len) return false;
    c.in.erase(0, end + 4 + len);
    return true;
  }

  std::vector<Conn> m_conns;
  std::vector<long long> m_latencies;
  int m_epoll = -1;
  long m_failed = 0;
  long m_answered = 0;
};

}  // namespace bench_http
