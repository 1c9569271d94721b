// Helpers shared by the system-layer units and their tests; not installed.
#pragma once

#include <cerrno>
#include <ctime>

// Set in a build under the thread sanitizer, which does not intercept every
// lock call the framework makes (pthread_mutex_clocklock among them).
#if defined(__SANITIZE_THREAD__)
#define VORN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORN_THREAD_SANITIZER 1
#endif
#endif

namespace vorn {
namespace sys_detail {

// The error convention: the thread's error number, or -1 when a call failed
// without setting one.
inline int last_error() {
  int e = errno;
  return e ? e : -1;
}

// The absolute deadline `timeout_ms` after `now`, on the clock `now` was read from (one carry
// always suffices because the added nanoseconds stay below one second).
inline timespec deadline_after(const timespec& now, unsigned timeout_ms) {
  timespec t = now;
  t.tv_sec += timeout_ms / 1000;
  t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (t.tv_nsec > 999999999L) {
    t.tv_nsec -= 1000000000L;
    t.tv_sec += 1;
  }
  return t;
}

// Called by sys_tcp_pipe_open once its listener's port is known; lets tests
// play a foreign process that connects first. Null in production.
extern void (*pipe_listening_hook)(unsigned short port);
// Called by sys_tcp_pipe_open with the pair it has made, as it returns it;
// lets tests play a process forked at that moment. Null in production.
extern void (*pipe_made_hook)(int sock1, int sock2);

}  // namespace sys_detail
}  // namespace vorn
