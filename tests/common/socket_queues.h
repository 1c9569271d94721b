// Where the bytes of a loopback TCP connection are: a test peer waits until
// what it sent has reached the other end's receive queue, and a test then
// waits until the code under test has read that queue empty, so that every
// byte sent has been handed to the code before the test looks at its state.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <thread>

namespace qrvqd_test {

// True once no byte sent on `fd` is left unacknowledged (on loopback: all of
// it sits in the peer's receive queue); false on an error or after `ms`.
inline bool wait_delivered(int fd, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) return false;
    if (unacked == 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// True when nothing waits in the receive queue of `fd`.
inline bool receive_queue_empty(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
}

}  // namespace qrvqd_test
