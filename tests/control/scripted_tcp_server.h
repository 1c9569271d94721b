// A one-connection TCP peer on 127.0.0.1 (port from the kernel) that plays a
// fixed script: wait for bytes, send bytes, pause, close. Used to put the TCP
// client through split and merged segments, silence and early closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace controltest {

class ScriptedTcpServer {
 public:
  struct Step {
    enum Kind { SEND, PAUSE_MS, RECV_UNTIL, CLOSE, WAIT_CLOSE } kind;
    std::string text;  // bytes to send, or the text to wait for
    int ms = 0;
  };
  static Step send(const std::string& s) { return {Step::SEND, s, 0}; }
  static Step pause(int ms) { return {Step::PAUSE_MS, "", ms}; }
  // Waits until the received bytes contain `s` (or the peer closes).
  static Step recv_until(const std::string& s) { return {Step::RECV_UNTIL, s, 0}; }
  static Step close_now() { return {Step::CLOSE, "", 0}; }
  // Holds the connection open until the client closes it.
  static Step wait_close() { return {Step::WAIT_CLOSE, "", 0}; }

  explicit ScriptedTcpServer(std::vector<Step> steps) : m_steps(std::move(steps)) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listen, 4) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  ~ScriptedTcpServer() {
    finish();
    ::close(m_listen);
  }

  int port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // Ends the script (closing the connection) and returns every byte the
  // client sent.
  std::string finish() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_received;
  }

 private:
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!m_stop) {
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    if (wait_readable(m_listen)) {
      int fd = accept(m_listen, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool open = true;
      for (const auto& s : m_steps) {
        if (!open || m_stop) break;
        switch (s.kind) {
          case Step::SEND:
            if (::send(fd, s.text.data(), s.text.size(), MSG_NOSIGNAL) < 0) open = false;
            break;
          case Step::PAUSE_MS:
            std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            break;
          case Step::RECV_UNTIL:
          case Step::WAIT_CLOSE:
            while (open &&
                   (s.kind == Step::WAIT_CLOSE || m_received.find(s.text) == std::string::npos)) {
              if (!wait_readable(fd)) break;
              char buf[4096];
              ssize_t n = ::recv(fd, buf, sizeof buf, 0);
              if (n <= 0) {
                open = false;
                break;
              }
              m_received.append(buf, static_cast<size_t>(n));
            }
            break;
          case Step::CLOSE:
            ::close(fd);
            fd = -1;
            open = false;
            break;
        }
      }
      if (fd >= 0) {
        // Hold the connection until the client is done with it.
        while (!m_stop) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            m_received.append(buf, static_cast<size_t>(n));
          }
        }
        ::close(fd);
      }
    }
  }

  std::vector<Step> m_steps;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::string m_received;
  std::thread m_thread;
};

}  // namespace controltest
