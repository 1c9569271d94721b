// The framework's mutex type, its initialiser and the two process-wide locks.
// Everything that needs a plain or recursive POSIX mutex (the post office, the
// locking event loops, default-object getters, statistics) uses these.
#pragma once

#include <pthread.h>

#include <vorn/Export.h>

namespace vorn {

typedef pthread_mutex_t sys_mutex_t;

// Initialises `mutex` with default attributes (`recursive` 0) or as a
// recursive mutex. Returns 0 or the POSIX error code.
QRVQD_API int sys_mutex_init(sys_mutex_t* mutex, int recursive);

// Process-wide plain mutex, statically initialised: usable from static
// constructors without any set-up call.
extern QRVQD_API sys_mutex_t vorn_global_lock;

// Process-wide recursive mutex, statically initialised as recursive; the same
// thread may take it again.
extern QRVQD_API sys_mutex_t vorn_global_lock_r;

}  // namespace vorn
