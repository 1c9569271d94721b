// Thread, mutex and condition-wait wrappers and the process-wide locks.
#include <vorn/sys/condition.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/threading.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sys/fork_locks.h"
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

using sys_detail::ForkLockHandlers;
using sys_detail::ForkLockRank;

const unsigned kForkLockRanks = static_cast<unsigned>(ForkLockRank::count);

// Constant-initialised: static initialisers of any unit may register.
std::atomic<const ForkLockHandlers*> s_fork_locks[kForkLockRanks] = {};
// What this thread's fork took, so that exactly that is given back, even
// should a rank be registered between the two steps.
thread_local const ForkLockHandlers* t_fork_taken[kForkLockRanks] = {};

void take_fork_locks() {
  for (unsigned r = 0; r < kForkLockRanks; ++r) {
    const ForkLockHandlers* h = s_fork_locks[r].load(std::memory_order_acquire);
    t_fork_taken[r] = h;
    if (h != nullptr) h->prepare();
  }
}

void give_back_fork_locks(bool in_child) {
  for (unsigned r = kForkLockRanks; r-- > 0;) {
    const ForkLockHandlers* h = t_fork_taken[r];
    t_fork_taken[r] = nullptr;
    if (h != nullptr) (in_child ? h->child : h->parent)();
  }
}

void fork_locks_in_parent() { give_back_fork_locks(false); }
void fork_locks_in_child() { give_back_fork_locks(true); }

// A recursive mutex as its static initialiser makes it: free.
void renew_recursive(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  ::pthread_mutex_init(m, &attr);
  ::pthread_mutexattr_destroy(&attr);
}

// The framework's lock is held across callbacks of the application (those of
// locking loops and of the post office, and the holds of its lock()
// operations), which may wait for the very thread that forks. The fork waits
// for it this long at most; then it goes ahead without it, and the forked
// process makes it anew there, free. What it guards may then be half changed
// there, which is still better than a fork held up for good or a forked
// process that waits for it for good.
const unsigned kGlobalLockWaitMs = 1000;
// Whether this thread's fork holds it.
thread_local bool t_global_lock_taken = false;

void lock_global_for_fork() {
  timespec now;
#ifdef VORN_THREAD_SANITIZER
  // The thread sanitizer here does not see a lock taken by
  // pthread_mutex_clocklock, and would take its unlock for a misuse.
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec until = sys_detail::deadline_after(now, kGlobalLockWaitMs);
  t_global_lock_taken = ::pthread_mutex_timedlock(&vorn_global_lock_r, &until) == 0;
#else
  // On the clock that does not step: a change of the wall clock neither
  // lengthens nor shortens the wait.
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec until = sys_detail::deadline_after(now, kGlobalLockWaitMs);
  t_global_lock_taken =
      ::pthread_mutex_clocklock(&vorn_global_lock_r, CLOCK_MONOTONIC, &until) == 0;
#endif
}

void unlock_global_after_fork() {
  if (t_global_lock_taken) ::pthread_mutex_unlock(&vorn_global_lock_r);
  t_global_lock_taken = false;
}

// Not taken means another thread held it: the forking thread had no hold of
// its own to keep.
void release_global_after_fork() {
  if (t_global_lock_taken)
    sys_detail::release_recursive_after_fork(&vorn_global_lock_r);
  else
    renew_recursive(&vorn_global_lock_r);
  t_global_lock_taken = false;
}

const ForkLockHandlers s_global_lock_handlers = {&lock_global_for_fork, &unlock_global_after_fork,
                                                 &release_global_after_fork};
[[maybe_unused]] const int s_global_lock_registered =
    sys_detail::register_fork_locks(ForkLockRank::global_lock, &s_global_lock_handlers);

}  // namespace

int sys_detail::register_fork_locks(ForkLockRank rank, const ForkLockHandlers* handlers) {
  static const int installed =
      ::pthread_atfork(&take_fork_locks, &fork_locks_in_parent, &fork_locks_in_child);
  s_fork_locks[static_cast<unsigned>(rank)].store(handlers, std::memory_order_release);
  return installed;
}

const sys_detail::ForkLockHandlers* sys_detail::fork_locks_of(ForkLockRank rank) {
  return s_fork_locks[static_cast<unsigned>(rank)].load(std::memory_order_acquire);
}

void sys_detail::release_recursive_after_fork(pthread_mutex_t* m) {
#if defined(__GLIBC__)
  // The C library's recursive mutex records its holder by kernel thread id,
  // which the forking thread has changed: the hold is handed to its new id
  // (the same thread, the only one here), so that it can let go of it.
  m->__data.__owner = static_cast<int>(::syscall(SYS_gettid));
  ::pthread_mutex_unlock(m);
#else
  // Elsewhere the mutex is made anew, free: holds the forking thread had
  // before the fork are gone with it, and its later releases fail harmlessly.
  renew_recursive(m);
#endif
}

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
