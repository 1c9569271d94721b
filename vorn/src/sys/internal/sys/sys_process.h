// Child start that also hands over a process descriptor, for the framework's
// own users (the asynchronous child command); not installed.
//
// A process id names whatever process holds it now: once a child has ended
// and been reaped by someone else (an application's waitpid(-1)), the id can
// belong to the next child at once. A process descriptor names one process
// for good: waiting through it never reaps another child, and it reports
// ECHILD once its own child is gone. Taking it from the clone itself leaves
// no moment in which the child is known by its id alone.
#pragma once

#include <atomic>

#include <vorn/sys/process.h>

namespace vorn {
namespace sys_detail {

// As sys_create_process (same results, records and child side), and
// *pidfd receives a close-on-exec process descriptor of the child, made by
// clone3, or by clone where clone3 is refused (CLONE_PIDFD either way), on a
// system that can also wait through one (waitid P_PIDFD). Elsewhere the child
// is forked as by sys_create_process and *pidfd is -1. One difference: a
// descriptor of the map that the child cannot set up ("dup2 error ...") ends
// the child before its program runs, and the call reaps it and returns that
// error (*c_pid and *pidfd -1), so that no program runs on streams that are
// not the ones asked for. The child of a clone
// runs no fork handlers: a fork callback in `p_args` may make only
// async-signal-safe calls (as after any fork of a threaded process). The
// clone (CLONE_VFORK) returns once the child has run its program or ended,
// so a fork callback that blocks holds up the calling thread meanwhile.
int create_process_with_descriptor(CreateProcessOptions& p_args, int* c_pid, int* pidfd);

// The newest way create_process_with_descriptor may use; tests step it down
// to reach the older ones. Not for production use.
enum class ChildStart { clone3, clone, fork };
extern std::atomic<ChildStart> newest_child_start;

}  // namespace sys_detail
}  // namespace vorn
