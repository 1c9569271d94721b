// The asynchronous child command. The child's end of the pair is made
// blocking: programs expect blocking standard streams and fail on EAGAIN.
#include <vorn/Logger.h>
#include <vorn/SysAsyncCommand.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>
#include <vorn/utils/dump.h>

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "net/NetTexts.h"
#include "log/vorn_LoggerInternal.h"
#include "net/hook_guard.h"
#include "sys/fork_locks.h"
#include "sys/sys_process.h"

namespace vorn {

namespace {

// Reaps child `pid` if it has ended, without waiting: through its process
// descriptor `pidfd` where there is one, which can never reap another
// process; else by the id alone. False while it runs; true once it is no
// child of ours any more, with `info->si_pid` set when this call reaped it
// (0 when someone else did: an application's SIGCHLD handler, or the system
// for an application that ignores SIGCHLD).
bool reap_now(pid_t pid, int pidfd, siginfo_t* info) {
  int r;
  do {
    *info = siginfo_t{};
    r = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), info, WEXITED | WNOHANG)
                   : ::waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | WNOHANG);
  } while (r != 0 && errno == SYS_ERROR_EINTR);
  if (r != 0) {
    *info = siginfo_t{};
    return true;
  }
  return info->si_pid != 0;
}

// Reaps the children of commands that have gone, whenever they end. The
// waiting runs on a thread of its own: the command is gone, and its loop may
// never run again or be destroyed next, so neither can be trusted to notice
// the end. The thread runs only while children are pending and is detached,
// because no owner outlives every command (one may go during static
// destruction). Nothing here signals a child: it ends by itself.
//
// The thread sleeps in poll() on the children's process descriptors, which
// become readable when they end, and on an eventfd through which adoptions
// wake it; it runs only when one of those happens, however many children it
// holds. Only a child without a descriptor is looked at on a timer.
class OrphanReaper {
 public:
  // A process forked without exec has no reaper thread, though the state it
  // inherited may say one runs (or hold the lock a thread had), and the
  // children awaited there are not its own: its first command to let a child
  // go makes it a reaper of its own. The old state is left as it is (its
  // descriptors stay open, close-on-exec); its lock may never be free again.
  // (The new one is not made in a fork handler: the child of a threaded
  // process may not allocate before exec, since another thread may have held
  // the allocator's lock at the fork.) The fork handler only forgets the
  // inherited reaper; the process id alone cannot tell, since a forked
  // process may have the id of the one that made the reaper (ids are reused,
  // and the first process of a pid namespace is 1), while a fork not made
  // through the C library runs no handler. May throw std::bad_alloc.
  static OrphanReaper& instance() {
    const pid_t self = ::getpid();
    OrphanReaper* current = s_current.load();
    while (current == nullptr || current->m_owner != self) {
      // Never destroyed, for the same reason as the thread is detached.
      OrphanReaper* fresh = new OrphanReaper(self);
      if (s_current.compare_exchange_strong(current, fresh)) return *fresh;
      delete fresh;  // another thread of this process was first
    }
    return *current;
  }

  // Takes over `pidfd` (-1 for none). May throw std::bad_alloc (nothing is
  // taken over then) or std::system_error (from the lock).
  void adopt(pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_orphans.push_back(Orphan{pid, pidfd, false});
    // Room for the next orphan is made now, while memory allows, so that a
    // later adoption is not the one that finds none.
    try {
      if (m_orphans.size() == m_orphans.capacity()) m_orphans.reserve(2 * m_orphans.size());
    } catch (const std::bad_alloc&) {
    }
    if (m_running) {
      wake();
      return;
    }
    start_thread();
  }

 private:
  struct Orphan {
    pid_t pid;
    int pidfd;
    bool gone;
  };

  // Under m_mutex. Without an eventfd the thread looks on a timer instead.
  void start_thread() {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Every signal blocked before the thread exists, so that it inherits the
    // mask from its first instruction: the application's handlers run on its
    // own threads, never here.
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread(&OrphanReaper::run, this).detach();
      m_running = true;
    } catch (const std::exception&) {
      // No thread to wait with now: the children wait for the next adoption
      // to try again; waiting here would hold the destructor or the loop.
      if (m_wake >= 0) close_fd(m_wake);
      m_wake = -1;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void wake() {
    const uint64_t one = 1;
    if (m_wake >= 0) {
      ssize_t n;
      do {
        n = ::write(m_wake, &one, sizeof(one));
      } while (n < 0 && errno == SYS_ERROR_EINTR);
    }
  }

  void run() {
    std::vector<pollfd> watched;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Orphans without a descriptor are looked at often at first (one that
    // was about to end ends within milliseconds), then less often.
    std::chrono::milliseconds pause(1);
    bool poll_failed = false;
    for (;;) {
      // Entry 0 is the eventfd, entry i + 1 orphan i; poll skips the negative
      // descriptors of orphans without one. Where the list cannot be had (or
      // the last poll failed), every orphan is looked at on the timer.
      const size_t count = m_orphans.size();
      bool timed = m_wake < 0;
      bool listed = !poll_failed;
      try {
        if (listed) {
          watched.assign(1, pollfd{m_wake, POLLIN, 0});
          for (const Orphan& o : m_orphans) {
            watched.push_back(pollfd{o.pidfd, POLLIN, 0});
            if (o.pidfd < 0) timed = true;
          }
        }
      } catch (const std::bad_alloc&) {
        listed = false;
      }
      if (!listed) {
        watched.clear();
        timed = true;
      }
      lock.unlock();
      int n;
      do {
        n = ::poll(watched.data(), watched.size(), timed ? static_cast<int>(pause.count()) : -1);
      } while (n < 0 && errno == SYS_ERROR_EINTR);
      lock.lock();
      // A failed poll waited for nothing: the next round looks on the timer.
      poll_failed = n < 0;
      if (poll_failed) listed = false;
      if (listed && (watched[0].revents & POLLIN) != 0) {
        uint64_t added;
        while (::read(m_wake, &added, sizeof(added)) < 0 && errno == SYS_ERROR_EINTR) {
        }
        pause = std::chrono::milliseconds(1);
      } else if (n == 0) {
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
      }
      // Orphans adopted meanwhile (from `count` on) are looked at next round.
      bool any_gone = false;
      for (size_t i = 0; i < count; ++i) {
        Orphan& o = m_orphans[i];
        const bool look = !listed || o.pidfd < 0 || watched[i + 1].revents != 0;
        siginfo_t info;
        if (!look || !reap_now(o.pid, o.pidfd, &info)) continue;
        if (o.pidfd >= 0) close_fd(o.pidfd);
        o.gone = any_gone = true;
      }
      if (any_gone)
        m_orphans.erase(std::remove_if(m_orphans.begin(), m_orphans.end(),
                                       [](const Orphan& o) { return o.gone; }),
                        m_orphans.end());
      if (m_orphans.empty()) {
        // Nothing held while idle; the next adoption starts afresh.
        if (m_wake >= 0) close_fd(m_wake);
        m_wake = -1;
        m_running = false;
        return;
      }
    }
  }

  // Only a lock-free store: it runs in the child before exec.
  static void forget_in_child() { s_current.store(nullptr); }

  static std::atomic<OrphanReaper*> s_current;
  static const int s_fork_handler;

  explicit OrphanReaper(pid_t owner) : m_owner(owner) {}

  const pid_t m_owner;
  std::mutex m_mutex;
  std::vector<Orphan> m_orphans;
  // Written by adopt to wake the thread; open while the thread runs.
  int m_wake = -1;
  bool m_running = false;
};

std::atomic<OrphanReaper*> OrphanReaper::s_current{nullptr};
// Registered while the library loads, before any command exists.
const int OrphanReaper::s_fork_handler =
    ::pthread_atfork(nullptr, nullptr, &OrphanReaper::forget_in_child);
static_assert(std::atomic<OrphanReaper*>::is_always_lock_free, "the fork handler may not lock");

// Guards the list of held copies of children's ends. The fork's prepare
// handler takes it, so that a fork never catches the list half changed; it
// is held across nothing that allocates or takes another lock (but for the
// rare second making of a pair, see make_pair), and a pthread lock rather
// than std::mutex, since neither a fork handler nor a destructor may throw.
pthread_mutex_t s_child_ends_lock = PTHREAD_MUTEX_INITIALIZER;
// The forks made through the C library so far, each counted (under that
// lock) once the forked process exists.
std::atomic<unsigned long> s_child_end_forks{0};

// The count of output bytes an end record leaves out; nothing when none.
struct LeftOut {
  uint64_t count;
};

std::ostream& operator<<(std::ostream& os, const LeftOut& l) {
  if (l.count != 0) os << NetText::ASYNC_CMD_LEFT_OUT << l.count;
  return os;
}

}  // namespace

int setup_pipe(int* sock1, int* sock2) {
  const int err = sys_tcp_pipe_open(sock1, sock2, false);
  return err == 0 ? 0 : err;
}

SysAsyncCommand::ChildEnd* SysAsyncCommand::ChildEnd::s_held = nullptr;
// Registered while the library loads, before any command exists; taken in
// its rank among the framework's other locks (a command may be started from
// a callback of a locking loop, and a failure under the list's lock logs).
const int SysAsyncCommand::ChildEnd::s_fork_handlers = [] {
  static const sys_detail::ForkLockHandlers handlers = {&lock_for_fork, &unlock_after_fork,
                                                        &close_all_in_forked_process};
  return sys_detail::register_fork_locks(sys_detail::ForkLockRank::child_ends, &handlers);
}();

SysAsyncCommand::ChildEnd::~ChildEnd() { close(); }

void SysAsyncCommand::ChildEnd::link() {
  m_prev = nullptr;
  m_next = s_held;
  if (s_held != nullptr) s_held->m_prev = this;
  s_held = this;
}

void SysAsyncCommand::ChildEnd::unlink() {
  if (m_prev != nullptr)
    m_prev->m_next = m_next;
  else
    s_held = m_next;
  if (m_next != nullptr) m_next->m_prev = m_prev;
  m_prev = m_next = nullptr;
}

// Under the list's lock.
void SysAsyncCommand::ChildEnd::hold_for_child(int fd) {
  m_fd = fd;
  m_on_its_way = true;
  m_maker = ::pthread_self();
  link();
}

// A process another thread forks between the accept that makes the child's
// end and its listing would hold that end unlisted, and with it the output.
// No lock spans the making of a pair as a rule, since it waits up to a
// second when another local process connects to its listener first; a fork
// meanwhile shows in the count, and the pair it copied is left to it. The
// next is made with forks held off. (Nothing there forks. What it logs is
// handed to the sink once the list's lock is let go: a statement written at
// once waits for the log's output, and a fork would wait for it.)
int SysAsyncCommand::ChildEnd::make_pair(int* sock1) {
  int sock2 = SYS_INVALID_SOCKET;
  const unsigned long forks_before = s_child_end_forks.load();
  int err = setup_pipe(sock1, &sock2);
  if (err != 0) return err;
  HoldBackRecords held_back;
  ::pthread_mutex_lock(&s_child_ends_lock);
  if (s_child_end_forks.load() != forks_before) {
    close_fd(*sock1);
    close_fd(sock2);
    *sock1 = sock2 = SYS_INVALID_SOCKET;
    err = setup_pipe(sock1, &sock2);
  }
  if (err == 0) hold_for_child(sock2);
  ::pthread_mutex_unlock(&s_child_ends_lock);
  return err;
}

// In one step, so that no fork finds the descriptor unlisted meanwhile.
void SysAsyncCommand::ChildEnd::take_over(ChildEnd& other) {
  ::pthread_mutex_lock(&s_child_ends_lock);
  other.unlink();
  m_fd = other.m_fd;
  other.m_fd = -1;
  other.m_on_its_way = false;
  link();
  ::pthread_mutex_unlock(&s_child_ends_lock);
}

// Closed under the lock: a fork meanwhile finds the copy either listed, and
// closes it in the forked process, or closed already; never open and
// unlisted, nor listed with its number free for another thread to take.
void SysAsyncCommand::ChildEnd::close() {
  if (m_fd < 0) return;
  ::pthread_mutex_lock(&s_child_ends_lock);
  unlink();
  close_fd(m_fd);
  m_fd = -1;
  m_on_its_way = false;
  ::pthread_mutex_unlock(&s_child_ends_lock);
}

void SysAsyncCommand::ChildEnd::lock_for_fork() { ::pthread_mutex_lock(&s_child_ends_lock); }

void SysAsyncCommand::ChildEnd::unlock_after_fork() {
  ++s_child_end_forks;
  ::pthread_mutex_unlock(&s_child_ends_lock);
}

// Only system calls and stores: the forked process may not allocate or wait
// for another thread's lock. The copies go here, not when their commands do:
// the application may never destroy them there, and a copy held on would
// keep the output from ending for as long as the forked process lives. The
// parent's own copies stay open, so these closes reset no end. One on its
// way to a child of the forking thread stays: this is that child (made by
// fork where the system gives no process descriptor), which takes it as its
// streams.
void SysAsyncCommand::ChildEnd::close_all_in_forked_process() {
  const sys_thread_id_t self = ::pthread_self();
  ChildEnd* kept = nullptr;
  for (ChildEnd* e = s_held; e != nullptr;) {
    ChildEnd* const next = e->m_next;
    e->m_prev = e->m_next = nullptr;
    if (e->m_on_its_way && ::pthread_equal(e->m_maker, self) != 0) {
      e->m_next = kept;
      if (kept != nullptr) kept->m_prev = e;
      kept = e;
    } else {
      close_fd(e->m_fd);
      e->m_fd = -1;
      e->m_on_its_way = false;
    }
    e = next;
  }
  s_held = kept;
  ::pthread_mutex_unlock(&s_child_ends_lock);
}

SysAsyncCommand::SysAsyncCommand(Selector2* selector)
    : m_c_pid(-1),
      m_selector(selector),
      m_from_child(512),
      m_socket(this, SYS_INVALID_SOCKET, selector ? selector : Selector2::get_default()),
      m_to_child(512),
      m_timer(this, nullptr),
      m_child_watch(this, SYS_INVALID_SOCKET, m_socket.get_selector()),
      m_reap_timer(this, m_socket.get_selector()),
      m_drain_timer(this, m_socket.get_selector()) {}

SysAsyncCommand::~SysAsyncCommand() {
  // Destroyed from inside on_data: the caller must not touch us again.
  if (m_destroyed_flag != nullptr) *m_destroyed_flag = true;
  m_timer.clear();
  m_reap_timer.clear();
  m_socket.clear();
  m_socket.close();
  release_child_end(false);
  release_child();
}

// Once the child has been reaped (`when_drained`), its end is kept while it
// still holds output that ours has not acknowledged: closed with input
// unread, it would be reset and that output dropped. A short timer looks
// again meanwhile; should none be had, the end goes at once.
void SysAsyncCommand::release_child_end(bool when_drained) {
  // A process forked without exec holds no copy (see ChildEnd), though it
  // may have inherited the timer of the parent's wait: that wait is the
  // parent's, and left running here it would never end, or close the next
  // child's copy before that child has ended.
  if (m_child_end.fd() < 0) {
    m_drain_timer.clear();
    return;
  }
  int unacknowledged = 0;
  if (when_drained && ::ioctl(m_child_end.fd(), SIOCOUTQ, &unacknowledged) == 0 &&
      unacknowledged > 0 &&
      (m_drain_timer.is_set() || m_drain_timer.set(5, &SysAsyncCommand::on_drain_timer, this) == 0))
    return;
  m_drain_timer.clear();
  m_child_end.close();
}

void SysAsyncCommand::on_drain_timer(sys_time_t, int, void*) { release_child_end(true); }

void SysAsyncCommand::release_child() {
  if (try_reap()) return;
  const int pidfd = m_child_watch.release();
  try {
    OrphanReaper::instance().adopt(m_c_pid, pidfd);
  } catch (const std::exception&) {
    // No memory for the reaper or its list: nothing is left to wait for the
    // child, and no destructor may end the process over it. The child, not
    // signalled, runs on; once it ends it stays a zombie until the
    // application reaps its children or ends. (One that had ended already
    // was reaped just above; and the reaper keeps room for its next orphan,
    // so past the first adoption this needs memory to have run out at the
    // previous one too.)
    if (pidfd >= 0) close_fd(pidfd);
  }
  m_c_pid = -1;
}

int SysAsyncCommand::start(const std::string& command, const std::vector<std::string>& args, bool) {
  // Listed at once, so that a process another thread forks from here on
  // does not hold the child's output open either.
  ChildEnd on_its_way;
  int sock1 = SYS_INVALID_SOCKET;
  int err = on_its_way.make_pair(&sock1);
  if (err != 0) return err;
  const int sock2 = on_its_way.fd();
  // Neither end may leak into other children; the child gets sock2 as its
  // standard streams through dup2, which drops the flag on the copies.
  sys_so_set_close_on_exec(sock1, true);
  sys_so_set_close_on_exec(sock2, true);
  sys_so_set_blocking(sock2, true);
  m_socket.clear();
  m_reap_timer.clear();
  // The previous child's end is no longer awaited here; it is still reaped.
  // Its output is not awaited either: its end of the pair goes at once.
  release_child_end(false);
  release_child();
  m_output_ended = false;
  m_end_crash = m_end_status = 0;
  m_end_core = false;
  // The buffers stay: input still pending goes to the new child, and output
  // not yet consumed is offered again ahead of the new child's.
  m_socket.attach(sock1);
  m_socket.set_read(&SysAsyncCommand::on_read, this);
  CreateProcessOptions options;
  options.path(command).args(args).fd_dup(0, sock2).fd_dup(1, sock2).fd_dup(2, sock2);
  errno = 0;
  int pidfd = -1;
  err = sys_detail::create_process_with_descriptor(options, &m_c_pid, &pidfd);
  if (err == 0) {
    // Watched from now on, not only once the output has ended: a child whose
    // streams another process still holds (a background job) may end long
    // before its output does, and must not stay a zombie meanwhile.
    if (pidfd >= 0) m_child_watch.attach(pidfd);
    if (!m_child_watch.valid() ||
        m_child_watch.set_read(&SysAsyncCommand::on_child_exit, this) != 0)
      m_reap_timer.set(50, &SysAsyncCommand::on_reap_timer, this);
    // Kept (close-on-exec, like every descriptor of the pair) until the child
    // has ended and its output has come over; see release_child_end.
    m_child_end.take_over(on_its_way);
    return 0;
  }
  const int saved = errno != 0 ? errno : (err != 0 ? err : -1);
  // Nothing of the failed attempt stays open or registered.
  on_its_way.close();
  m_socket.close();
  m_c_pid = -1;
  return saved;
}

// Keeps the latest output_limit() bytes and lets the earlier ones go,
// counting them; at the end logs what it kept and that count.
void SysAsyncCommand::on_data(const void* data, size_t size, size_t* bytes_read,
                              const CompletionInfo* completion) {
  const size_t excess = size > m_output_limit ? size - m_output_limit : 0;
  if (completion == nullptr) {
    *bytes_read = excess;
    m_output_dropped += excess;
    return;
  }
  *bytes_read = 0;
  // An override that kept everything and calls this at the end gets the
  // same bounded record: only the last output_limit() bytes are dumped.
  const uint64_t left_out = m_output_dropped + excess;
  m_output_dropped = 0;
  VORN_LOG(VORN_LOG_INFO, NetText::ASYNC_CMD_BUFFER_CAP
                              << static_cast<uint32_t>(m_from_child.capacity())
                              << NetText::ASYNC_CMD_BUFFER_SIZE << static_cast<uint32_t>(size)
                              << LeftOut{left_out}
                              << hex_dump(static_cast<const unsigned char*>(data) + excess,
                                          size - excess, 0, 4294967295u, "")
                              << NetText::ASYNC_CMD_LINE_END);
}

void SysAsyncCommand::on_read(sys_time_t, void*) {
  unsigned char* room = m_from_child.reserve_write(512);
  int n = 0;
  const int err = sys_read(m_socket, room, 512, &n);
  if (err != 0 && err != SYS_ERROR_EWOULDBLOCK && err != SYS_ERROR_EINTR)
    VORN_LOG(VORN_LOG_ERROR, NetText::ASYNC_CMD_READ << err);
  m_from_child.commit_write(static_cast<size_t>(n));
  if (err != 0 && err != SYS_ERROR_EWOULDBLOCK && err != SYS_ERROR_EINTR) {
    finish();
    return;
  }
  offer(nullptr);
}

// Offers the buffered output to on_data and drops what it consumed. on_data
// may destroy the command (the natural end of a one-shot command, in its
// last call or any other): then nothing here touches it again, and every
// caller returns right after this.
void SysAsyncCommand::offer(const CompletionInfo* completion) {
  size_t consumed = 0;
  {
    HookGuard guard(&m_destroyed_flag);
    on_data(m_from_child.data(), m_from_child.size(), &consumed, completion);
    if (guard.destroyed()) return;
  }
  m_from_child.erase(consumed);
}

// End of stream or a read failure: stop waiting for readiness and hand over
// the rest with the child's end state once the child has ended. A child
// still running is not waited for here, on the loop's thread: the watch (or
// timer) set by start goes on and completes.
void SysAsyncCommand::finish() {
  m_socket.clear();
  m_output_ended = true;
  if (!try_reap()) return;
  m_reap_timer.clear();
  complete();
}

bool SysAsyncCommand::try_reap() {
  if (m_c_pid <= 0) return true;
  siginfo_t info;
  if (!reap_now(m_c_pid, m_child_watch, &info)) return false;
  // A child reaped elsewhere leaves its end state unknown.
  switch (info.si_pid != 0 ? info.si_code : 0) {
    case CLD_EXITED:
      m_end_status = info.si_status;
      break;
    case CLD_DUMPED:
      m_end_core = true;
      m_end_crash = info.si_status;
      break;
    case CLD_KILLED:
      m_end_crash = info.si_status;
      break;
    default:
      break;
  }
  m_child_watch.close();
  m_c_pid = -1;
  release_child_end(true);
  return true;
}

// The child is reaped as soon as it ends; its end state waits for the end of
// the output, which finish() hands over with it.
void SysAsyncCommand::on_child_exit(sys_time_t, void*) {
  if (try_reap() && m_output_ended) complete();
}

void SysAsyncCommand::on_reap_timer(sys_time_t, int, void*) {
  if (!try_reap()) return;
  m_reap_timer.clear();
  if (m_output_ended) complete();
}

// The last call of on_data, which may destroy the command: every caller
// returns right after it.
void SysAsyncCommand::complete() {
  const CompletionInfo info(m_end_crash, m_end_core, m_end_status);
  offer(&info);
}

// As much as the descriptor takes now. A child that has gone gives an error,
// never a SIGPIPE that would end the application. At most INT_MAX bytes a
// call: the count is an int, and a larger one would turn negative (nothing
// written, the loop called again at once) or cut to a wrong size.
int SysAsyncCommand::write_some(const void* buff, size_t size, int* written) {
  const size_t portion = std::min(size, static_cast<size_t>(INT_MAX));
  return sys_write_socket_complete(m_socket, buff, static_cast<int>(portion), written, 0);
}

// A full descriptor takes more once it drains; one that failed otherwise
// (the child has gone) takes nothing more.
bool SysAsyncCommand::retry_later(int err) {
  return err == 0 || err == SYS_ERROR_ETIMEDOUT || err == SYS_ERROR_EWOULDBLOCK ||
         err == SYS_ERROR_EINTR;
}

// Writes pending bytes from the front.
int SysAsyncCommand::send_pending() {
  int result = 0;
  if (!m_to_child.empty()) {
    int written = 0;
    result = write_some(m_to_child.data(), m_to_child.size(), &written);
    m_to_child.erase(static_cast<size_t>(written));
  }
  update_write_handler(result);
  return result;
}

// The write handler stays registered exactly while bytes remain that the
// descriptor can still take: an idle writable descriptor, or one whose child
// has gone (always "writable", every write failing), must not keep the loop
// busy. Bytes a gone child did not take stay pending for the next child.
void SysAsyncCommand::update_write_handler(int result) {
  if (m_to_child.empty() || !retry_later(result)) {
    m_socket.clear_write();
  } else if (!m_socket.is_write_set() && m_socket.valid()) {
    m_socket.set_write(&SysAsyncCommand::write_ready, this);
  }
}

int SysAsyncCommand::write(const void* buff, size_t size) {
  if (m_to_child.empty()) {
    int written = 0;
    const int err = write_some(buff, size, &written);
    if (static_cast<size_t>(written) < size)
      m_to_child.append(static_cast<const unsigned char*>(buff) + written,
                        size - static_cast<size_t>(written));
    update_write_handler(err);
    return err;
  }
  m_to_child.append(buff, size);
  return send_pending();
}

void SysAsyncCommand::write_ready(sys_time_t, void*) { send_pending(); }

}  // namespace vorn
