// Waiting for a child process a test started (by fork, or through the
// framework) without hanging the test when the child hangs: a child still
// running at the deadline is killed and counted as failed.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace qrvqd_test {

// Waits for `pid` until `until`; kills it when it has not ended by then.
// Returns its wait status, or -1 when it had to be killed (or was no child).
inline int wait_or_kill_by(pid_t pid, std::chrono::steady_clock::time_point until) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// The same, at most `seconds` from now.
inline int wait_or_kill(pid_t pid, int seconds) {
  return wait_or_kill_by(pid, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
}

}  // namespace qrvqd_test
