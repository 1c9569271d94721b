// Condition-variable type and the timed wait used by the framework's waiting
// code (log writer, streaming bodies, schedulers). Signalling and untimed
// waits are the platform's own calls on `sys_cond_t`.
#pragma once

#include <pthread.h>

#include <vorn/Export.h>
#include <vorn/sys/mutex.h>

namespace vorn {

typedef pthread_cond_t sys_cond_t;

// Waits on `cond` (with `mutex` held by the caller) until woken or until now
// plus `timeout_ms` on the realtime clock. Returns 0 when woken, 110 when the
// deadline passed, otherwise the POSIX error code; the mutex is held again
// on return. `cond` must use the default (realtime) clock attribute.
QRVQD_API int sys_cond_timedwait(sys_cond_t* cond, sys_mutex_t* mutex, unsigned timeout_ms);

}  // namespace vorn
