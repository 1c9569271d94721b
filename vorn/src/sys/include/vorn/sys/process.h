// Child-process creation for the framework: an options object describing the
// program, its arguments, descriptors, environment and working directory,
// and the function that starts it. Also descriptor closing, an exit without
// clean-up and the names of the current user and executable (used by the
// logger's application id and service registration).
//
// A process forked without exec (the C library's fork, from any thread):
// - It may use the log (statements, the direct writers, open and close),
//   its copies of event loops with their timers, deferred calls, sockets and
//   commands, and the framework's lock. It has no writer thread: its
//   statements go to the sink at once, on the logging thread, until it opens
//   the log again; lines its parent had queued are written by the parent.
//   Forked from inside one of a loop's callbacks, it finishes that cycle:
//   the timers still due, the signal callback and the deferred calls queued
//   before the fork run in both processes, the descriptor callbacks still to
//   come in the parent only. Its loop moves to an epoll set and wake-up pipe
//   of its own at its next wait or change, so it takes nothing from a
//   descriptor its parent's loop still reads.
// - What a fork waits for: the forking thread takes, in this order, the
//   framework's lock (vorn_global_lock_r), the commands' list of their
//   children's ends, the logger's lock, the logger's queue and every loop's
//   queue of deferred calls, and gives them back on both sides. Other threads
//   hold these only for short steps - never across a write of the log's
//   output or a call into a log sink - so a fork waits for those steps and
//   never for the log's output, however it stalls. The longest: a command's
//   start that finds a fork came while it made its pair makes the next one
//   under the commands' list, which waits up to a second for its own
//   connection; a roll-over renames and opens the log file under the
//   logger's lock. Opening the log waits in the system (a FIFO without a
//   reader) with none of these held.
//   The framework's lock alone is also held across the application's code
//   (callbacks of locking loops and of the post office, lock() holds): the
//   fork waits for it one second at most, then goes on without it, and the
//   forked process finds it free (what it guards may then be half changed).
// - Its log output: in a process that has forked, the processes of the
//   family write each piece under a lock they share, so on a file, pipe,
//   terminal or socket no line of one is cut by a line of another; a
//   process that dies holding it passes it on. The parent waits for its
//   turn, so a forked process stopped while it holds the turn (SIGSTOP, a
//   debugger) stalls the output of the whole family until it goes on or
//   ends, as a stalled output does: the parent's statements and forks do not
//   wait for it, and what its full queue refuses is dropped and reported.
//   A forked process waits one second at most for its turn and for the
//   output to take its text, then drops the line; until the output has room
//   again it drops each line at once, and once a line goes through again
//   it reports how many it dropped, as the parent reports what its full
//   queue refused; the count of one that ends first is reported by the next
//   process of the family whose line goes through. A process that never
//   forked pays nothing for this.
// - Locks of the C library: the allocator's and the standard streams' are
//   made free in the forked process by the C library. The framework's
//   statements on the forking thread never ask the C++ library for the
//   global locale, nor the C library for the time zone, whose locks another
//   thread may have held at the fork. The application's own code there may:
//   with a global locale other than the classic one set, a new stream (a
//   std::ostringstream, a statement nested in another's text, the first
//   statement of a thread started there) can wait for good on a lock
//   another thread held at the fork; and the framework's time helpers
//   outside the log (print_time, LogEvent's time stamp, the time-of-day
//   checks) ask the C library for the zone.
// A fork made without the C library (vfork, clone, posix_spawn) runs none of
// this: such a child may only make system calls until it execs, as the
// framework's own children do.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <vorn/Export.h>

namespace vorn {

typedef pid_t sys_pid_t;

inline sys_pid_t sys_getpid() { return ::getpid(); }

class QRVQD_API CreateProcessOptions {
 public:
  typedef std::vector<std::string> Args;
  // Child descriptor -> parent descriptor that shall appear under it.
  typedef std::map<int, int> FdDupMap;
  typedef std::map<std::string, std::string> EnvMap;
  // Runs first in the child; a non-zero result ends the child with it.
  typedef std::function<int(sys_pid_t, CreateProcessOptions&)> ForkCB;

  CreateProcessOptions& name(const std::string& v);
  CreateProcessOptions& path(const std::string& v);
  CreateProcessOptions& cwd(const std::string& v);
  CreateProcessOptions& arg(const std::string& arg);
  CreateProcessOptions& arg(const std::string& arg, const std::string& val);
  CreateProcessOptions& args(const Args& v);
  // First element becomes the path, the rest the arguments; empty: no change.
  CreateProcessOptions& cmdline(const Args& cmdline);
  CreateProcessOptions& env(const std::string& key, const std::string& val);
  // "NAME=value" (split at the first '='), or "NAME" for an empty value.
  CreateProcessOptions& env(const std::string& key_val);
  CreateProcessOptions& env(const EnvMap& v);
  // Forgets a variable to set; an inherited one is not affected.
  CreateProcessOptions& unsetenv(const std::string& key);
  // The first mapping of a child descriptor wins.
  CreateProcessOptions& fd_dup(int dest, int source);
  void clear_fdmap();
  CreateProcessOptions& fork_cb(ForkCB cb);
  CreateProcessOptions& closure(void* c);

  const std::string& name() const { return m_name; }
  const std::string& path() const { return m_path; }
  const std::string& cwd() const { return m_cwd; }
  const FdDupMap& fd_dup() const { return m_fd_to_dup; }
  const EnvMap& env() const { return m_env; }
  const Args& args() const { return m_args; }
  void* closure() const { return m_closure; }

  int on_fork(sys_pid_t child);

 private:
  std::string m_name;
  std::string m_path;
  std::string m_cwd;
  ForkCB m_fork_cb;
  void* m_closure = nullptr;
  Args m_args;
  FdDupMap m_fd_to_dup;
  EnvMap m_env;
};

// Forks and runs `p_args` in the child. 0 in the parent with the child's id
// in *c_pid once the child has started its program or failed trying (its
// failures are logged by the parent and show in its exit status); 22 for an
// empty path; the error number when fork fails (*c_pid -1).
QRVQD_API int sys_create_process(CreateProcessOptions& p_args, int* c_pid);
// Replaces the calling process's program; returns only on failure.
QRVQD_API int sys_exec(const CreateProcessOptions& p_args);
// 0, or -1 on failure.
QRVQD_API int close_fd(int fd);
// Closes every descriptor except those in `allowed_to_stay`; 0 or -1.
QRVQD_API int close_all_files(const std::set<int>* allowed_to_stay);
[[noreturn]] QRVQD_API void sys_exit_no_cleanup(int exit_status);
// Login name of the real user id, or "error".
QRVQD_API std::string sys_getusername();
// Path of the running executable, or "error".
QRVQD_API std::string sys_getexename();

}  // namespace vorn
