// vorn::SysAsyncCommand: runs a child program whose standard input, output
// and error are one end of a loopback TCP pair, and drives the other end
// from a Selector2. Output is handed to the virtual on_data as it arrives;
// input is written at once as far as the descriptor takes it and the rest
// when it becomes writable. Once the output has ended and the child has
// ended, on_data is called one last time with the child's end state. The
// loop watches the child from start (through a process descriptor) and never
// waits on it: the child is reaped as soon as it ends, even while another
// process (a background job it left) still holds its streams, and its end
// state is kept until the output ends; a child that closes its streams and
// runs on holds up none of the loop's other work.
//
// The command keeps a copy of the child's end of the pair until the child
// has been reaped and everything written there has been acknowledged by the
// command's end. The system resets an end closed with input still unread and
// drops the output it held then; without the copy, a child ending (or closing
// its streams) with input pending could lose the tail of its output. So the
// output ends once the child has ended and no other process (a background
// job) still holds its streams, or earlier should one of them shut the
// writing side down. The copy is close-on-exec from just after the pair is
// made, so children started later never hold it. A process forked without
// exec (through the C library) would hold it, and with it the output, for
// as long as it lives: the fork closes it there (and the child's end while
// start hands it to the child), and the commands there own none of them,
// so destroying or restarting one there closes no descriptor number reused
// since.
//
// The default on_data keeps only the latest output_limit() bytes of the
// child's output (DEFAULT_OUTPUT_LIMIT, 4096, unless set_output_limit says
// otherwise) and logs just those at the end, with the count of the earlier
// bytes it let go: a chatty child costs neither memory nor log space in
// proportion to what it prints. What it kept stays in the buffer after the
// end, since start does not clear it: after a restart those bytes come
// ahead of the new child's output and are kept or let go with it, so the
// next end logs again whatever of them is still among the latest
// output_limit() bytes. An overriding on_data decides for itself what it
// keeps; the limit does not touch it.
//
// The command holds its child by a process descriptor taken by the clone
// that makes it, and waits and reaps through that, never by the process id
// alone: an application may reap its own children (a SIGCHLD handler calling
// waitpid(-1), or SIGCHLD ignored), and then the id can belong to the
// application's next child at once. A child reaped that way ends the command
// with its end state unknown (all zero).
//
// Destroying a command neither signals nor waits for its child: the child
// may outlive the command (its standard streams see the end of the pair).
// A child that has already ended is reaped at once; one still running is
// reaped by a small reaper thread whenever it ends, so neither the
// destructor nor the loop waits for it. That thread sleeps until one of its
// children ends (one known by its id alone is looked at on a timer) and
// blocks every signal, so the application's handlers never run on it. Should
// memory run out for the reaper, the child is left as it is: once it ends,
// it stays a zombie until the application reaps its children or ends.
// Starting a new child while the previous one has not been reaped hands the
// previous one to the same reaper. start keeps the buffers: input still
// pending goes to the new child (with the next write, write(nullptr, 0) if
// there is nothing to add), and output not consumed is offered ahead of the
// new child's.
//
// The child starts with the signal state fork and exec give it: the
// dispositions of the process that calls start (signals it ignores stay
// ignored; handled ones return to their default) and the signal mask of the
// calling thread.
//
// A write to a child that has gone returns the error (never a SIGPIPE that
// would end the application) and keeps the bytes not written pending, for
// the next child; the write handler is withdrawn meanwhile, so the loop does
// not spin on a descriptor that can take nothing.
//
// Where the system gives no process descriptor (a kernel older than 5.4, or
// a sandbox that refuses both clone3 and clone with CLONE_PIDFD), the child is
// known by its id alone and waited for with waitid on that id, by the loop
// (every 50 ms from start) and by the reaper. Still nothing is
// signalled, but an application that reaps its own children can race that
// wait: once it has reaped the child, its next child may get the same id,
// and the wait may then reap that child in its stead, taking its exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/Selector2.h>

namespace vorn {

// Connected, non-blocking loopback pair; 0 or the error number.
QRVQD_API int setup_pipe(int* sock1, int* sock2);

class QRVQD_API SysAsyncCommand {
 public:
  class CompletionInfo {
   public:
    CompletionInfo(int crash, bool core, int status)
        : m_crash(crash), m_core(core), m_status(status) {}
    // The signal that ended the child, 0 when it exited.
    int crashed() const { return m_crash; }
    bool core_dumped() const { return m_core; }
    int exit_code() const { return m_status; }

   private:
    int m_crash;
    bool m_core;
    int m_status;
  };

  explicit SysAsyncCommand(Selector2* selector);
  virtual ~SysAsyncCommand();

  // `read` is accepted and not used. 0 or an error number; on failure no
  // descriptor of the attempt stays open. A child that cannot take the pair
  // as its standard streams runs nothing, and start fails.
  virtual int start(const std::string& command, const std::vector<std::string>& args, bool read);
  int write(const void* buff, size_t size);

  static constexpr size_t DEFAULT_OUTPUT_LIMIT = 4096;
  // How many of the latest output bytes the default on_data keeps (and
  // logs at the end); 0 keeps none.
  void set_output_limit(size_t bytes) { m_output_limit = bytes; }
  size_t output_limit() const { return m_output_limit; }
  // All bytes not yet consumed; store the consumed count in *bytes_read.
  // A non-null completion marks the last call. It may destroy the command
  // (in any call); nothing touches the command afterwards.
  virtual void on_data(const void* data, size_t size, size_t* bytes_read,
                       const CompletionInfo* completion);
  void on_read(sys_time_t now, void* closure);

 protected:
  SysAsyncCommand(const SysAsyncCommand&) = delete;
  SysAsyncCommand& operator=(const SysAsyncCommand&) = delete;
  virtual void write_ready(sys_time_t now, void* closure);

  int m_c_pid;
  Selector2* m_selector;
  DynBuffer m_from_child;
  Selector2::Socket<SysAsyncCommand> m_socket;

 private:
  int send_pending();
  int write_some(const void* buff, size_t size, int* written);
  static bool retry_later(int err);
  // `result`: that of the latest write attempt.
  void update_write_handler(int result);
  void finish();
  // Collects the child's end state if it has ended, without waiting.
  bool try_reap();
  // Hands a child not yet reaped to the reaper, unsignalled; afterwards the
  // command has no child. Throws nothing: it runs in the destructor.
  void release_child();
  void on_child_exit(sys_time_t now, void* closure);
  void on_reap_timer(sys_time_t now, int msecs, void* closure);
  void complete();
  void offer(const CompletionInfo* completion);
  // Closes the copy of the child's end; with `when_drained`, only once
  // everything written there has been acknowledged by ours (a 5 ms timer
  // looks again until then).
  void release_child_end(bool when_drained);
  void on_drain_timer(sys_time_t now, int msecs, void* closure);

  std::string m_path;
  DynBuffer m_to_child;
  Selector2::Timer<SysAsyncCommand> m_timer;
  // The child's process descriptor, from start until the child is reaped or
  // handed to the reaper; readable once the child has ended, so the loop
  // watches it from start and reaps the child as soon as it ends, whether or
  // not its output has ended. Where the system gives none, a timer looks
  // every 50 ms instead, from start too.
  Selector2::Socket<SysAsyncCommand> m_child_watch;
  Selector2::Timer<SysAsyncCommand> m_reap_timer;
  // A copy of the child's end that a process forked without exec does not
  // keep: every open one is listed, and a fork closes the listed ones in the
  // forked process and forgets them there, all but one on its way to a
  // child that the forking thread is making.
  class ChildEnd {
   public:
    ChildEnd() = default;
    ~ChildEnd();
    ChildEnd(const ChildEnd&) = delete;
    ChildEnd& operator=(const ChildEnd&) = delete;
    // -1 when none is held (in a forked process, from the fork on).
    int fd() const { return m_fd; }
    // Makes the pair (see setup_pipe) and holds its child's end, on its way
    // to a child that the calling thread makes next; none may be held.
    int make_pair(int* sock1);
    // Takes over what `other` holds, no longer on its way; none may be held.
    void take_over(ChildEnd& other);
    void close();

   private:
    // Under the list's lock.
    void hold_for_child(int fd);
    void link();
    void unlink();

    static void lock_for_fork();
    static void unlock_after_fork();
    static void close_all_in_forked_process();

    static ChildEnd* s_held;
    static const int s_fork_handlers;
    int m_fd = -1;
    bool m_on_its_way = false;
    sys_thread_id_t m_maker{};
    ChildEnd* m_prev = nullptr;
    ChildEnd* m_next = nullptr;
  };
  // The copy of the child's end, from start until the child has been
  // reaped and its output acknowledged (or the next start, or destruction):
  // the child's last close would reset the end if input is left unread
  // there, and the reset drops the output not yet over or overtakes it.
  ChildEnd m_child_end;
  // Set only while the reaped child's end still holds unacknowledged output.
  Selector2::Timer<SysAsyncCommand> m_drain_timer;
  // The end of the output has been seen; the last on_data waits for it and
  // for the child's end. With the copy above, it comes after the end unless
  // a holder of the streams shuts the writing side down. The end state below
  // is kept from the reaping on.
  bool m_output_ended = false;
  int m_end_crash = 0;
  bool m_end_core = false;
  int m_end_status = 0;
  size_t m_output_limit = DEFAULT_OUTPUT_LIMIT;
  // Output bytes the default on_data let go since the last end.
  uint64_t m_output_dropped = 0;
  // While on_data runs: set by the destructor, so that the caller of
  // on_data returns without touching the command.
  bool* m_destroyed_flag = nullptr;
};

}  // namespace vorn
