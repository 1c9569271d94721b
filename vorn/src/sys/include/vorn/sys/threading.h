// Thread start, naming, join, detach and sleeps for the framework: the logger's
// writer, the post office reader, event loops and connection threads are all
// started here. Thin wrappers over POSIX threads; every `int` result is 0 or
// the platform's error number.
#pragma once

#include <pthread.h>

#include <vorn/Export.h>
#include <vorn/sys/clock.h>
#include <vorn/sys/condition.h>
#include <vorn/sys/mutex.h>

namespace vorn {

typedef pthread_t sys_thread_t;
typedef pthread_t sys_thread_id_t;

// A thread's start function; its result becomes the thread's exit code.
typedef unsigned (*sys_threadfxn)(void*);

// Start block handed to a new thread; owned and freed by that thread.
struct thread_param {
  sys_threadfxn real_start_address;
  void* real_param;
};

// Starts a joinable thread running `start(param)`. Returns pthread_create's
// result (0 on success); no thread starts on failure.
QRVQD_API int sys_thread_create(sys_thread_t* thread, sys_threadfxn start, void* param);
QRVQD_API int sys_thread_setname(sys_thread_t thread, const char* name);
// Ends the calling thread with `code` as its exit code.
[[noreturn]] QRVQD_API void sys_thread_exit(unsigned code);
// Waits for `thread`; stores its exit code in `*code` when `code` is not null.
QRVQD_API int sys_thread_join(sys_thread_t thread, unsigned* code);
QRVQD_API int sys_thread_detach(sys_thread_t thread);
// One sleep; a signal ends it early with 4.
QRVQD_API int sys_thread_sleep(unsigned milliseconds);
// Sleeps the whole time, resuming after signals.
QRVQD_API int sys_thread_sleep_complete(unsigned milliseconds);

}  // namespace vorn
