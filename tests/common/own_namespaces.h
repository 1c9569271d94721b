// Namespaces of a forked process's own, for a test that needs the machine
// to look otherwise than it does (another hosts file, another address on
// the loopback device) without touching the machine itself. Made without
// privileges where the system allows user namespaces, else with the
// privileges of a process that may make the others on its own.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qrvqd_test {

namespace own_namespaces_detail {

inline bool write_file(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return ok;
}

}  // namespace own_namespaces_detail

// In a process just forked (one thread; system calls only): unshares the
// namespaces of `flags` (CLONE_NEWNS, CLONE_NEWNET, ...) together with a
// user namespace whose root is the caller's user and group, or, where the
// system refuses that, the namespaces of `flags` alone. Null when it
// worked, else the step that failed (errno tells why); *user_made says
// whether a user namespace was made.
inline const char* unshare_as_own_root(int flags, bool* user_made) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  *user_made = false;
  if (::unshare(CLONE_NEWUSER | flags) == 0) {
    *user_made = true;
    char map[64];
    if (!own_namespaces_detail::write_file("/proc/self/setgroups", "deny")) return "setgroups: ";
    std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
    if (!own_namespaces_detail::write_file("/proc/self/uid_map", map)) return "uid_map: ";
    std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
    if (!own_namespaces_detail::write_file("/proc/self/gid_map", map)) return "gid_map: ";
    return nullptr;
  }
  // No user namespaces here; a privileged process needs none.
  return ::unshare(flags) == 0 ? nullptr : "unshare: ";
}

// In a network namespace just made, where the loopback device starts down:
// brings it up, with 127.0.0.1/8 on it. Null when it worked, else the step
// that failed (errno tells why).
inline const char* bring_loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "socket: ";
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  const char* failed = nullptr;
  if (::ioctl(s, SIOCGIFFLAGS, &lo) != 0) {
    failed = "lo flags: ";
  } else {
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) failed = "lo up: ";
  }
  const int e = errno;
  ::close(s);
  errno = e;
  return failed;
}

}  // namespace qrvqd_test
