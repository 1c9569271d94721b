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
//   of its own at its next wait or change, so it takes nothing from its
//   parent's loop's wake-up pipe. The descriptors the application registered
//   before the fork stay registered in the copy: they are the parent's own
//   open descriptors, so both loops serve them and whichever reads first
//   takes the bytes. The forked process withdraws those that only the
//   parent should serve (remove, remove_read_notify); that changes nothing
//   in the parent's loop.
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
//   logger's lock, and there waits up to a second for another process that
//   is rolling the same file over. Opening the log waits in the system (a
//   FIFO without a reader) with none of these held. One wait is not short:
//   in a process that never forked, and in the parent, the log asks the C
//   library for the time zone under the logger's lock, and a TZ that names
//   a FIFO makes the C library's first reading of it wait for a writer:
//   forks wait with it.
//   The framework's lock alone is also held across the application's code
//   (callbacks of locking loops and of the post office, lock() holds): the
//   fork waits for it one second at most, then goes on without it, and the
//   forked process finds it free (what it guards may then be half changed).
// - Its log output: once a process has forked, the processes of the family
//   take turns on each output they share (a pipe, FIFO, socket or terminal,
//   known by its device and inode), so that no line of one is cut by a line
//   of another. A process that dies holding a turn passes it on; where a
//   line was left cut (its writer died or gave up inside it), the next line
//   on that output starts on a line of its own. A write of the parent's
//   under way at its first fork took no turn: the forked processes wait for
//   it on its output as for a held turn (below), and take that output over
//   if the parent dies in it.
//   Each output has a turn of its own: a process waits for, and loses lines
//   to, only the processes that write the output it writes. A regular file
//   takes no turn: the system writes each piece whole. A family keeps turns
//   for 1,024 outputs at once, whatever number it writes over its life: once
//   all have been used, an output that needs one gets the one longest unused
//   that no process holds and that has nothing left on it (a count of
//   dropped lines not yet reported, a line left cut); an output left with
//   something on it keeps its turn until that is reported or the line ended
//   there (for the family's life, if nobody writes it again). An output
//   that finds all 1,024 held or with something left writes under the turn
//   of its group (one of 64, by output) until it finds one free: the outputs
//   of a group in that state wait for, and lose lines to, each other (their
//   lines stay whole), and share the mark of a cut line, which the next
//   write to any of them uses up, and the count of what was dropped on them,
//   which the next lines through any of them report. A turn is given to an
//   output under its group's turn, held for one look over the turns: a
//   process stopped there is, to the outputs of its group that have no turn
//   yet, what a stopped holder of their turn is (below).
//   Every process of the family, and in the parent every thread that writes
//   (the writer thread, the direct writers, statements written at once),
//   waits at most one second for a turn, on a clock that does not step.
//   Past that second it drops what it was writing and, until it finds that
//   turn free, drops each later write to that output at once. So a process
//   stopped while it holds a turn (SIGSTOP, a debugger) costs the processes
//   that write that output the second once and then their lines there until
//   it goes on or ends, and costs nobody else anything. The parent's
//   statements and direct writers wait for a forked process that second at
//   most, once for each output whose turn it holds; forks never wait for it.
//   A forked process also waits for its output to take its text within that
//   same second, then drops the line; until the output has room again it
//   drops each line at once. A terminal is the exception: it reports room
//   before it has room for a whole piece, and a write there waits as long as
//   the terminal's reader does. A forked process waits for room before it
//   takes the turn, so it holds a turn while it waits for a reader only on
//   a terminal, inside a text longer than the room it found, or when that
//   room was taken while it waited for the turn.
//   What a process drops is reported on the output it dropped it on, as the
//   parent reports what its full queue refused: by the next process of the
//   family whose lines go through there (its own next lines, while it runs
//   and writes there). The count stays with the output until a line that
//   reports it is written there: a process that ends first (killed while it
//   waits, or ending while its writer waits) leaves it to the next. What it
//   could not write to a regular file is reported with its own next lines
//   that go through.
//   The parent still waits for its own output to take its text as long as
//   that takes, as it did before it forked: a stalled output stalls the
//   parent's writer (and close(), which waits for it), and the forked
//   processes that write that output wait their second, then drop.
//   The log asks the system which output a log file it opened is once per
//   open (Logger::open, a roll-over); beyond that, a process that never
//   forked pays nothing for this. One that has forked asks again for each
//   write to standard error or standard output, onto which the application
//   may move another output at any time (dup2).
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
