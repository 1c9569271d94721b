// The framework's locks that a fork holds across itself; not installed.
//
// After a fork only the forking thread exists in the new process. A lock
// another thread held at that moment stays held there for good, and what it
// guards may be half changed. Each lock that a process forked without exec
// goes on using (its event loop, its commands and timers, its log) is
// therefore taken by the forking thread just before the fork, and given back
// on both sides after it: the fork waits until no other thread is inside.
// (The framework's lock, which the application holds across its own code,
// is waited for a bounded time only; see vorn_threading.cpp.)
//
// The locks are taken in rank order, lowest first, which is the order in
// which the code nests them wherever it holds more than one: the post
// office's lock before all others, the list of commands' copies before the
// logger's lock, the logger's lock before its queue's and before a loop's
// queue of deferred calls (a loop logs nothing while it holds its queue).
// None of them is held across a write of the log's output or a call into a
// log sink, so a fork never waits for the output. Taken any other way, a fork could wait for a
// thread that waits for the forking thread. They are given back in the reverse order. A fork made
// without the C library (raw clone, vfork, posix_spawn) runs none of this; the framework makes such
// children run only system calls until they exec.
#pragma once

#include <pthread.h>

namespace vorn {
namespace sys_detail {

enum class ForkLockRank : unsigned {
  global_lock,   // vorn_global_lock_r: post office, locking loops, default objects
  child_ends,    // the list of the commands' copies of their children's ends
  logger,        // vorn_logger_lock
  logger_queue,  // the logger's queue and its writer
  loop_queues,   // every event loop's queue of deferred calls
  count
};

// Run on the forking thread: `prepare` before the fork, then `parent` in the
// parent or `child` in the forked process. None may throw; `child` may not
// wait for a lock nor allocate beyond what the C library makes safe there.
struct ForkLockHandlers {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};

// Installs the handlers of one rank, which must outlive the process's forks
// (a static object). Meant for the static initialisers of the library, so
// that every fork of the process runs them; a fork that was already under
// way runs them only if its prepare step saw them. Returns 0 or the error of
// pthread_atfork, so that the call can initialise a constant.
int register_fork_locks(ForkLockRank rank, const ForkLockHandlers* handlers);

// The handlers installed for a rank, or null (for tests, which hold a rank's
// locks on another thread around a fork).
const ForkLockHandlers* fork_locks_of(ForkLockRank rank);

// Gives back, in the forked process, the hold on recursive mutex `m` that the
// forking thread took before the fork; holds that thread had before stay. The
// thread has another id there, which such a mutex would take for a stranger's.
void release_recursive_after_fork(pthread_mutex_t* m);

}  // namespace sys_detail
}  // namespace vorn
