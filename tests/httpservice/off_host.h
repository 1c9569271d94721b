// A client that is not on the service's host, as far as the service can
// tell: a user and network namespace of the test's own, whose loopback
// device carries a second address besides 127.0.0.1. A service started in
// it and clients connecting from that address see each other over no
// loopback address, on any machine, whether or not it has a network
// address of its own; no packet leaves the namespace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "own_namespaces.h"

namespace svctest {

class OffHost {
 public:
  // A documentation address: it names no host anywhere.
  static constexpr const char* kAddress = "198.51.100.1";

  OffHost() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      m_error = "socketpair: " + std::string(std::strerror(errno));
      return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // Only system calls from here: the test process may have threads.
      close(sv[0]);
      const char* failed = make();
      if (failed != nullptr) {
        const int e = errno;
        const ssize_t w1 = write(sv[1], failed, std::strlen(failed));
        const char* text = std::strerror(e);
        const ssize_t w2 = write(sv[1], text, std::strlen(text));
        (void)w1;
        (void)w2;
        _exit(1);
      }
      // The namespaces live on while these descriptors do.
      int fds[2] = {m_user_made ? open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC) : -1,
                    open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)};
      _exit(m_user_made ? (send_fds(sv[1], fds, 2) ? 0 : 1)
                        : (send_fds(sv[1], fds + 1, 1) ? 0 : 1));
    }
    close(sv[1]);
    if (pid < 0) {
      close(sv[0]);
      m_error = "fork: " + std::string(std::strerror(errno));
      return;
    }
    int fds[2] = {-1, -1};
    const int n = receive_fds(sv[0], fds, 2, &m_error);
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    if (n == 2) {
      m_user = fds[0];
      m_net = fds[1];
    } else if (n == 1) {
      m_net = fds[0];
    } else if (m_error.empty()) {
      m_error = "no namespace came back";
    }
  }
  ~OffHost() {
    if (m_user >= 0) close(m_user);
    if (m_net >= 0) close(m_net);
  }
  OffHost(const OffHost&) = delete;
  OffHost& operator=(const OffHost&) = delete;

  // Empty when the namespace is there, else what failed.
  const std::string& error() const { return m_error; }

  // Moves the calling process into the namespace; for a child just forked
  // (one thread), before it runs anything else.
  bool enter() const {
    if (m_net < 0) return false;
    if (m_user >= 0 && setns(m_user, CLONE_NEWUSER) != 0) return false;
    return setns(m_net, CLONE_NEWNET) == 0;
  }

  // A connection from kAddress to kAddress:port inside the namespace,
  // made by a child that enters it; -1 when it failed.
  int connect(int port) const {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(sv[0]);
      if (!enter()) _exit(1);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, kAddress, &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      _exit(send_fds(sv[1], &fd, 1) ? 0 : 1);
    }
    close(sv[1]);
    int fd = -1;
    std::string ignored;
    if (pid > 0 && receive_fds(sv[0], &fd, 1, &ignored) != 1) fd = -1;
    close(sv[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return fd;
  }

 private:
  // In the child: the namespaces, lo up, the second address on it. The step
  // that failed, with errno set, or null.
  const char* make() {
    if (const char* failed = qrvqd_test::unshare_as_own_root(CLONE_NEWNET, &m_user_made))
      return failed;
    if (const char* failed = qrvqd_test::bring_loopback_up()) return failed;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "socket: ";
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &a->sin_addr);
    if (ioctl(s, SIOCSIFADDR, &alias) != 0) return "address: ";
    close(s);
    return nullptr;
  }
  static bool send_fds(int sock, const int* fds, int n) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = CMSG_SPACE(static_cast<size_t>(n) * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(static_cast<size_t>(n) * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, static_cast<size_t>(n) * sizeof(int));
    return sendmsg(sock, &m, MSG_NOSIGNAL) == 1;
  }
  // The number of descriptors received; a failure's text goes to *error.
  static int receive_fds(int sock, int* fds, int max, std::string* error) {
    char text[256];
    iovec io{text, sizeof text};
    alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof space;
    const ssize_t got = recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    const cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&m) : nullptr;
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) {
      // The child's account of what failed, up to its end.
      for (ssize_t n = got; n > 0; n = read(sock, text, sizeof text))
        error->append(text, static_cast<size_t>(n));
      return 0;
    }
    const int n = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    std::memcpy(fds, CMSG_DATA(c), static_cast<size_t>(std::min(n, max)) * sizeof(int));
    return std::min(n, max);
  }

  int m_user = -1;
  int m_net = -1;
  bool m_user_made = false;
  std::string m_error;
};

}  // namespace svctest
