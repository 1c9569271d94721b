// Thread, mutex and condition-wait wrappers and the process-wide locks.
#include <vorn/sys/condition.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/threading.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <time.h>

#include "sys/sys_internal.h"

namespace vorn {

sys_mutex_t vorn_global_lock = PTHREAD_MUTEX_INITIALIZER;
sys_mutex_t vorn_global_lock_r = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace {

void* thread_start_proxy(void* arg) {
  thread_param* p = static_cast<thread_param*>(arg);
  sys_threadfxn fn = p->real_start_address;
  void* param = p->real_param;
  delete p;
  unsigned code = fn(param);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

timespec sleep_request(unsigned milliseconds) {
  timespec req;
  req.tv_sec = milliseconds / 1000;
  req.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  return req;
}

}  // namespace

int sys_thread_create(sys_thread_t* thread, sys_threadfxn start, void* param) {
  thread_param* p = new (std::nothrow) thread_param{start, param};
  if (!p) return ENOMEM;
  int rc = ::pthread_create(thread, nullptr, thread_start_proxy, p);
  if (rc != 0) delete p;
  return rc;
}

int sys_thread_setname(sys_thread_t thread, const char* name) {
  return ::pthread_setname_np(thread, name);
}

void sys_thread_exit(unsigned code) {
  ::pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
}

int sys_thread_join(sys_thread_t thread, unsigned* code) {
  void* result = nullptr;
  int rc = ::pthread_join(thread, &result);
  if (rc == 0 && code) *code = static_cast<unsigned>(reinterpret_cast<uintptr_t>(result));
  return rc;
}

int sys_thread_detach(sys_thread_t thread) { return ::pthread_detach(thread); }

int sys_thread_sleep(unsigned milliseconds) {
  timespec req = sleep_request(milliseconds);
  if (::nanosleep(&req, nullptr) == 0) return 0;
  return sys_detail::last_error();
}

int sys_thread_sleep_complete(unsigned milliseconds) {
  timespec req = sleep_request(milliseconds);
  timespec rem;
  while (::nanosleep(&req, &rem) != 0) {
    if (errno != SYS_ERROR_EINTR) return sys_detail::last_error();
    req = rem;
  }
  return 0;
}

int sys_mutex_init(sys_mutex_t* mutex, int recursive) {
  if (!recursive) return ::pthread_mutex_init(mutex, nullptr);
  pthread_mutexattr_t attr;
  int rc = ::pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = ::pthread_mutex_init(mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  return rc;
}

int sys_cond_timedwait(sys_cond_t* cond, sys_mutex_t* mutex, unsigned timeout_ms) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec deadline = sys_detail::deadline_after(now, timeout_ms);
  return ::pthread_cond_timedwait(cond, mutex, &deadline);
}

}  // namespace vorn
