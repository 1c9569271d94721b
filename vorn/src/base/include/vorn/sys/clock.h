// Wall-clock time as the framework stores it: whole seconds since the epoch
// plus a microsecond part. Used by the logger, the event loops, timers and the
// time-of-day utilities; thin inline forms so hot paths pay one system call.
#pragma once

#include <sys/time.h>
#include <time.h>

namespace vorn {

typedef time_t sys_time_t;

// Reads the wall clock. When the clock cannot be read the outputs hold -1 and
// 4294967295 so that a caller that ignores the result still sees an
// impossible time rather than garbage. Returns gettimeofday's result.
inline int sys_gettimeofday(sys_time_t* seconds, unsigned* microseconds) {
  struct timeval tv;
  int rc = ::gettimeofday(&tv, nullptr);
  if (rc < 0) {
    *seconds = -1;
    *microseconds = 4294967295u;
    return rc;
  }
  *seconds = tv.tv_sec;
  *microseconds = static_cast<unsigned>(tv.tv_usec);
  return rc;
}

// Local broken-down time of `t`; returns `result`, or null on failure.
inline struct tm* sys_localtime(const sys_time_t* t, struct tm* result) {
  return ::localtime_r(t, result);
}

}  // namespace vorn
