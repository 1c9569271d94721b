// Both event-loop generations (one implementation, SelectorPimpl<T>), the
// readiness managers and the default loops.
//
// Lock order: vorn_global_lock_r (locking mode only), then the deferred-call
// mutex. Deferred calls run after that mutex is released, so producers never
// wait for them. Wrong-thread use of a non-locking loop is a programming
// error and aborts with a PANIC written synchronously.
#include <vorn/APCScheduler.h>
#include <vorn/Selector.h>
#include <vorn/Selector2.h>
#include <vorn/TimerManager.h>
#include <vorn/detail/Lock.h>
#include <vorn/private/EpollSocketManager.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <sstream>
#include <stack>
#include <utility>
#include <vector>

#include "net/NetTexts.h"
#include "sys/fork_locks.h"

namespace vorn {

namespace {

int last_errno() { return errno != 0 ? errno : -1; }

long long monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void panic_abort(const std::string& text) {
  VORN_LOG(VORN_LOG_PANIC, text);
  std::abort();
}

// Forks made through the C library, counted in each child: a manager whose
// epoll set was made under another count shares it with the process it was
// forked from. An atomic load per wait and change, where a process id would
// cost a system call.
std::atomic<unsigned> s_forks{0};
void count_fork() { s_forks.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int s_fork_counter = ::pthread_atfork(nullptr, nullptr, &count_fork);

// Close-on-exec: a child started from a callback must not inherit the loop.
int open_epoll_set() { return epoll_create1(EPOLL_CLOEXEC); }

int new_epoll_set() {
  const int epfd = open_epoll_set();
  if (epfd < 0) {
    VORN_LOG(VORN_LOG_PANIC, NetText::EPOLL_CREATE << last_errno());
    std::exit(1);
  }
  return epfd;
}

}  // namespace

// ---------------------------------------------------------------------------
// EpollData / EpollSocketManager
// ---------------------------------------------------------------------------

int EpollData::watch(int epfd, int op, SocketCB cb, void* closure) {
  if (epfd < 0) return SYS_ERROR_EINVAL;
  epoll_event ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.data.ptr = this;
  int ctl = EPOLL_CTL_ADD;
  if (op == OP_READ) {
    if (m_read_callback != nullptr) return SYS_ERROR_EEXIST;
    ev.events = m_write_callback ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    ctl = m_write_callback ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  } else if (op == OP_WRITE) {
    if (m_write_callback != nullptr) return SYS_ERROR_EEXIST;
    ev.events = m_read_callback ? (EPOLLIN | EPOLLOUT) : EPOLLOUT;
    ctl = m_read_callback ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  } else {
    return SYS_ERROR_EINVAL;
  }
  if (epoll_ctl(epfd, ctl, m_fd, &ev) != 0) return last_errno();
  if (op == OP_READ) {
    m_read_callback = cb;
    m_read_closure = closure;
  } else {
    m_write_callback = cb;
    m_write_closure = closure;
  }
  return 0;
}

int EpollData::unwatch(int epfd, int op, uint32_t* affected) {
  *affected = 0;
  if (epfd < 0) return SYS_ERROR_EINVAL;
  epoll_event ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.data.ptr = this;
  int ctl = EPOLL_CTL_DEL;
  const char* what = nullptr;
  if (op == OP_READ) {
    if (m_write_callback) {
      ctl = EPOLL_CTL_MOD;
      ev.events = EPOLLOUT;
    }
    what = NetText::UNWATCH_READ;
  } else if (op == OP_WRITE) {
    if (m_read_callback) {
      ctl = EPOLL_CTL_MOD;
      ev.events = EPOLLIN;
    }
    what = NetText::UNWATCH_WRITE;
  } else if (op == OP_BOTH) {
    what = NetText::UNWATCH_BOTH;
  } else {
    return 0;
  }
  if (epoll_ctl(epfd, ctl, m_fd, &ev) != 0) {
    const int err = last_errno();
    VORN_LOG(VORN_LOG_ERROR, what << err);
    return err;
  }
  forget(op, affected);
  return 0;
}

void EpollData::forget(int op, uint32_t* affected) {
  *affected = 0;
  if (op & OP_READ) {
    if (m_read_callback) *affected |= EPOLLIN;
    m_read_callback = nullptr;
    m_read_closure = nullptr;
  }
  if (op & OP_WRITE) {
    if (m_write_callback) *affected |= EPOLLOUT;
    m_write_callback = nullptr;
    m_write_closure = nullptr;
  }
}

void EpollData::rewatch(int epfd) {
  epoll_event ev;
  std::memset(&ev, 0, sizeof(ev));
  ev.data.ptr = this;
  ev.events = (m_read_callback ? EPOLLIN : 0u) | (m_write_callback ? EPOLLOUT : 0u);
  // A descriptor closed without being withdrawn first cannot be added; it
  // would report nothing in the old set either.
  epoll_ctl(epfd, EPOLL_CTL_ADD, m_fd, &ev);
}

void EpollData::invoke(sys_time_t now, uint32_t events, unsigned forks,
                       const bool& still_valid) const {
  const bool other = (events & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT)) != 0;
  const bool writable = other || (events & EPOLLOUT);
  const bool readable = other || (events & EPOLLIN);
  if (writable && m_write_callback) m_write_callback(m_fd, now, m_write_closure);
  // The write callback may have destroyed the manager, and this record with
  // it.
  if (!still_valid) return;
  // It may have removed the read side, or forked (see
  // EpollSocketManager::dispatch).
  if (readable && m_read_callback && s_forks.load(std::memory_order_relaxed) == forks)
    m_read_callback(m_fd, now, m_read_closure);
}

bool EpollData::is_being_watched(int op) const {
  switch (op) {
    case OP_READ:
      return m_read_callback != nullptr;
    case OP_WRITE:
      return m_write_callback != nullptr;
    case OP_BOTH:
      return m_read_callback != nullptr || m_write_callback != nullptr;
    default:
      return false;
  }
}

EpollSocketManager::EpollSocketManager()
    : m_still_valid(nullptr),
      m_epfd(-1),
      m_epfd_forks(0),
      m_ready_forks(0),
      m_reader_count(0),
      m_writer_count(0),
      m_watch_list(100) {
  m_epfd_forks = s_forks.load(std::memory_order_relaxed);
  m_epfd = new_epoll_set();
  m_ready_list.reserve(64);
}

bool EpollSocketManager::set_is_inherited() const {
  return s_forks.load(std::memory_order_relaxed) != m_epfd_forks;
}

int EpollSocketManager::own_set() {
  const unsigned forks = s_forks.load(std::memory_order_relaxed);
  if (forks == m_epfd_forks) return 0;
  // Out of descriptors (or memory) the process goes on with the shared set
  // untouched, and the next call tries again.
  const int epfd = open_epoll_set();
  if (epfd < 0) return last_errno();
  for (auto& kv : m_watch_list) kv.second->rewatch(epfd);
  // Only this process's descriptor of the shared set is closed.
  ::close(m_epfd);
  m_epfd = epfd;
  m_epfd_forks = forks;
  return 0;
}

EpollSocketManager::~EpollSocketManager() {
  erase_delete_list();
  if (m_reader_count != 0 || m_writer_count != 0)
    VORN_LOG(VORN_LOG_WARN, NetText::MANAGER_DESTROYED);
  if (m_epfd >= 0) ::close(m_epfd);
  m_epfd = -1;
  if (m_still_valid) *m_still_valid = false;
  for (auto& kv : m_watch_list) delete kv.second;
}

int EpollSocketManager::add_notify(sys_socket_t fd, int op, SocketCB cb, void* closure) {
  auto it = m_watch_list.find(fd);
  if (it == m_watch_list.end()) {
    EpollData* rec = new EpollData(fd);
    const int err = rec->watch(m_epfd, op, cb, closure);
    if (err != 0) {
      delete rec;
      return err;
    }
    m_watch_list.emplace(fd, rec);
  } else {
    const int err = it->second->watch(m_epfd, op, cb, closure);
    if (err != 0) return err;
  }
  if (op == EpollData::OP_READ) ++m_reader_count;
  if (op == EpollData::OP_WRITE) ++m_writer_count;
  return 0;
}

void EpollSocketManager::remove_notify(sys_socket_t fd, int op) {
  auto it = m_watch_list.find(fd);
  if (it == m_watch_list.end()) return;
  uint32_t affected = 0;
  // A set still shared with the process this one was forked from is left as
  // it is; the loop does not wait on it, so forgetting is enough.
  if (set_is_inherited()) {
    it->second->forget(op, &affected);
  } else if (it->second->unwatch(m_epfd, op, &affected) != 0) {
    return;
  }
  if (affected & EPOLLIN) --m_reader_count;
  if (affected & EPOLLOUT) --m_writer_count;
  if (!it->second->is_being_watched(EpollData::OP_BOTH)) {
    m_delete_list.push_back(it->second);
    m_watch_list.erase(it);
  }
}

bool EpollSocketManager::is_notify_set(sys_socket_t fd, int op) const {
  auto it = m_watch_list.find(fd);
  return it != m_watch_list.end() && it->second->is_being_watched(op);
}

void EpollSocketManager::erase_delete_list() {
  for (EpollData* rec : m_delete_list) delete rec;
  m_delete_list.clear();
}

int EpollSocketManager::poll(int ms_to_wait) {
  const size_t before = m_ready_list.size();
  m_ready_list.resize(before + 64);
  const int n = epoll_wait(m_epfd, m_ready_list.data() + before, 64, ms_to_wait);
  if (n < 0) {
    const int err = last_errno();
    m_ready_list.resize(before);
    return err == SYS_ERROR_EINTR ? 0 : err;
  }
  m_ready_list.resize(before + static_cast<size_t>(n));
  m_ready_forks = m_epfd_forks;
  return 0;
}

void EpollSocketManager::dispatch(sys_time_t now) {
  for (size_t i = 0; i < m_ready_list.size(); ++i) {
    // A callback of this cycle forked and this is the forked process: the
    // events left were reported by the set it shares with its parent, whose
    // loop handles them. Handled here too, they would take the parent's
    // bytes, the wake-up byte of a call queued for it among them, and leave
    // it asleep. Whatever is still ready here, the set this process moves
    // to before its next wait reports again. The count the list was filled
    // under, not the set's: a callback that changes the forked process's
    // registrations has moved it to a set of its own already.
    if (s_forks.load(std::memory_order_relaxed) != m_ready_forks) break;
    bool valid = true;
    m_still_valid = &valid;
    const epoll_event ev = m_ready_list[i];
    static_cast<const EpollData*>(ev.data.ptr)->invoke(now, ev.events, m_ready_forks, valid);
    if (!valid) return;  // a callback destroyed the manager
    m_still_valid = nullptr;
  }
  m_ready_list.clear();
  erase_delete_list();
}

// ---------------------------------------------------------------------------
// SelectSocketManager
// ---------------------------------------------------------------------------

int SelectSocketManager::add(socket_list& list, sys_socket_t fd, SocketCB cb, void* closure) {
  if (list.size() >= MAX_SOCKET_COUNT) return SYS_ERROR_ELIMIT;
  if (fd < 0 || fd > MAX_SOCKET - 1) return SYS_ERROR_EINVAL;
  list.push_back(SocketEntry{fd, cb, closure});
  return 0;
}

void SelectSocketManager::drop(socket_list& list, pending_t& pending, sys_socket_t fd) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->sock != fd) continue;
    for (size_t i = pending.size(); i-- > 0;) {
      if (pending[i] == it) pending.erase(pending.begin() + static_cast<long>(i));
    }
    list.erase(it);
    return;
  }
}

bool SelectSocketManager::has(const socket_list& list, sys_socket_t fd) {
  for (const SocketEntry& e : list) {
    if (e.sock == fd) return true;
  }
  return false;
}

std::ostream& SelectSocketManager::print_state(std::ostream& os) {
  os << "Inputs: ";
  for (const SocketEntry& e : m_inputs) os << e.sock << "|";
  os << "\nOutputs: ";
  for (const SocketEntry& e : m_outputs) os << e.sock << "|";
  return os;
}

void SelectSocketManager::use_write_notify_as_except(bool enable) {
  if (enable) {
    ++m_copy_write_to_except;
  } else if (m_copy_write_to_except > 0) {
    --m_copy_write_to_except;
  }
}

int SelectSocketManager::poll(int ms_to_wait) {
  fd_set rset, wset, eset;
  FD_ZERO(&rset);
  FD_ZERO(&wset);
  FD_ZERO(&eset);
  int maxfd = -1;
  for (const SocketEntry& e : m_inputs) {
    FD_SET(e.sock, &rset);
    if (e.sock > maxfd) maxfd = e.sock;
  }
  const bool except = m_copy_write_to_except > 0;
  for (const SocketEntry& e : m_outputs) {
    FD_SET(e.sock, &wset);
    if (except) FD_SET(e.sock, &eset);
    if (e.sock > maxfd) maxfd = e.sock;
  }
  timeval tv;
  timeval* tvp = nullptr;
  if (ms_to_wait >= 0) {
    tv.tv_sec = ms_to_wait / 1000;
    tv.tv_usec = (ms_to_wait % 1000) * 1000;
    tvp = &tv;
  }
  int n =
      ::select(maxfd + 1, m_inputs.empty() ? nullptr : &rset, m_outputs.empty() ? nullptr : &wset,
               (except && !m_outputs.empty()) ? &eset : nullptr, tvp);
  if (n < 0) {
    const int err = last_errno();
    return err == SYS_ERROR_EINTR ? 0 : err;
  }
  for (auto it = m_inputs.begin(); n > 0 && it != m_inputs.end(); ++it) {
    if (FD_ISSET(it->sock, &rset)) {
      m_socket_r_callbacks.push_back(it);
      --n;
    }
  }
  for (auto it = m_outputs.begin(); n > 0 && it != m_outputs.end(); ++it) {
    if (FD_ISSET(it->sock, &wset) || (except && FD_ISSET(it->sock, &eset))) {
      m_socket_w_callbacks.push_back(it);
      --n;
    }
  }
  return 0;
}

void SelectSocketManager::dispatch(sys_time_t now) {
  for (pending_t* pending : {&m_socket_w_callbacks, &m_socket_r_callbacks}) {
    while (!pending->empty()) {
      const SocketEntry e = *pending->back();
      pending->pop_back();
      e.func_cb(e.sock, now, e.closure);
    }
  }
}

// ---------------------------------------------------------------------------
// SelectorPimpl<T>
// ---------------------------------------------------------------------------

class SelectorLock {
 public:
  explicit SelectorLock(bool always_lock) : m_always_lock(always_lock) {}
  void lock() const {
    if (m_always_lock) pthread_mutex_lock(&vorn_global_lock_r);
  }
  void unlock() const {
    if (m_always_lock) pthread_mutex_unlock(&vorn_global_lock_r);
  }
  bool always_locks() const { return m_always_lock; }

 private:
  const bool m_always_lock;
};

// The mutex of a loop's deferred calls, which any thread may queue. Every
// such mutex is listed and held across a fork (sys/fork_locks.h): a forked
// process that runs its copy of a loop takes it at every cycle, and would
// wait for good on one that another thread held at the fork, or find the
// queue half grown.
class ForkHeldLock : public Lock {
 public:
  ForkHeldLock() : Lock(false) {
    pthread_mutex_lock(&s_list_lock);
    m_next = s_first;
    if (m_next != nullptr) m_next->m_prev = this;
    s_first = this;
    pthread_mutex_unlock(&s_list_lock);
  }
  ~ForkHeldLock() {
    pthread_mutex_lock(&s_list_lock);
    if (m_prev != nullptr)
      m_prev->m_next = m_next;
    else
      s_first = m_next;
    if (m_next != nullptr) m_next->m_prev = m_prev;
    pthread_mutex_unlock(&s_list_lock);
  }
  ForkHeldLock(const ForkHeldLock&) = delete;
  ForkHeldLock& operator=(const ForkHeldLock&) = delete;

 private:
  static void lock_all() {
    pthread_mutex_lock(&s_list_lock);
    for (ForkHeldLock* l = s_first; l != nullptr; l = l->m_next) l->lock();
  }
  // Plain mutexes: the forking thread lets go of them on either side.
  static void unlock_all() {
    for (ForkHeldLock* l = s_first; l != nullptr; l = l->m_next) l->unlock();
    pthread_mutex_unlock(&s_list_lock);
  }

  static pthread_mutex_t s_list_lock;
  static ForkHeldLock* s_first;
  static const sys_detail::ForkLockHandlers s_handlers;
  static const int s_registered;

  ForkHeldLock* m_prev = nullptr;
  ForkHeldLock* m_next = nullptr;
};

pthread_mutex_t ForkHeldLock::s_list_lock = PTHREAD_MUTEX_INITIALIZER;
ForkHeldLock* ForkHeldLock::s_first = nullptr;
const sys_detail::ForkLockHandlers ForkHeldLock::s_handlers = {&lock_all, &unlock_all, &unlock_all};
const int ForkHeldLock::s_registered =
    sys_detail::register_fork_locks(sys_detail::ForkLockRank::loop_queues, &s_handlers);

template <class L>
class ScopedLockT {
 public:
  explicit ScopedLockT(const L& l) : m_lock(l), m_locked(true) { m_lock.lock(); }
  ~ScopedLockT() {
    if (m_locked) m_lock.unlock();
  }
  ScopedLockT(const ScopedLockT&) = delete;
  ScopedLockT& operator=(const ScopedLockT&) = delete;

 private:
  const L& m_lock;
  bool m_locked;
};

template <class T>
class SelectorPimpl : public SelectorLock {
 public:
  typedef void (*DeferredCB)(T*, void*);
  typedef void (*DestructCB)(void*);
  typedef void (*SignalCB)(int, void*);
  typedef EpollSocketManager SocketManager;

  static T* default_selector;

  SelectorPimpl(T* parent, bool use_locking);
  ~SelectorPimpl();

  // The owner rule: a PANIC and abort when a non-locking loop is changed
  // from a thread other than its owner.
  class Guard {
   public:
    Guard(const SelectorPimpl& p, const char* text) : m_lock(p) {
      if (!p.always_locks() && p.m_owning_thread != 0 &&
          !pthread_equal(p.m_owning_thread, pthread_self()))
        panic_abort(text);
    }

   private:
    ScopedLockT<SelectorLock> m_lock;
  };

  int dispatch(int ms_to_wait, int* exit_code);
  int main_loop(int* exit_code);
  size_t execute_deferred_calls();
  void add_deferred_call(DeferredCB cb, void* closure);
  void raise_signal(int sig);
  void wakeup();
  // The wake-up byte's write, without logging: false when it failed.
  bool write_wakeup(int* err, int* written);
  static void log_wakeup_failure(int err, int written);
  int own_after_fork();
  bool is_empty() const {
    return m_sockets.input_size() == 1 && m_sockets.output_size() == 0 && m_timers.empty();
  }
  static void read_wakeup_pipe(sys_socket_t fd, sys_time_t, void*);

  static void apc_dispatch(T*, void* scheduler) {
    static_cast<APCScheduler*>(scheduler)->dispatch();
  }
  // Runs on a worker thread, never under the scheduler's lock.
  static void apc_notify(void* closure) {
    SelectorPimpl* self = static_cast<SelectorPimpl*>(closure);
    self->add_deferred_call(&SelectorPimpl::apc_dispatch, self->m_apc_scheduler);
  }
  APCScheduler* get_apc_scheduler() {
    if (m_apc_scheduler == nullptr) {
      if (m_owning_thread != 0 && !pthread_equal(m_owning_thread, pthread_self()))
        panic_abort("Selector::get_apc_scheduler() must be called from owner!");
      APCScheduler* sched = new APCScheduler(nullptr);
      sched->set_thread_owner(m_owning_thread);
      sched->set_notify_function(&SelectorPimpl::apc_notify, this, nullptr);
      m_apc_scheduler = sched;
    }
    return m_apc_scheduler;
  }

  sys_thread_id_t m_owning_thread;
  T* m_parent;
  ForkHeldLock m_deferlist_guard;
  int m_return_code;
  bool m_exit_from_main_loop;
  sys_pid_t m_creator_pid;
  sys_socket_t m_w_wakeup;
  sys_socket_t m_r_wakeup;
  SocketManager m_sockets;
  TimerManager m_timers;
  std::vector<std::pair<DeferredCB, void*>> m_deferred_calls;
  std::vector<std::pair<DeferredCB, void*>> m_running_calls;
  std::stack<std::pair<DestructCB, void*>> m_destruct_calls;
  SignalCB m_signal_handler;
  void* m_signal_handler_closure;
  std::atomic<uint32_t> m_signal_mask;
  APCScheduler* m_apc_scheduler;
  // The loop is in, or on its way into, a wait that may block, and no
  // deferred call has woken it yet. Set and tested under m_deferlist_guard,
  // so a call queued after the loop found the queue empty always sees it:
  // only that call writes a wake-up byte, and one queued while the loop runs
  // writes none, since the loop looks at the queue before it waits again.
  std::atomic<bool> m_loop_waiting;
};

template <class T>
T* SelectorPimpl<T>::default_selector = nullptr;

template <class T>
SelectorPimpl<T>::SelectorPimpl(T* parent, bool use_locking)
    : SelectorLock(use_locking),
      m_owning_thread(0),
      m_parent(parent),
      m_return_code(0),
      m_exit_from_main_loop(false),
      m_creator_pid(sys_getpid()),
      m_w_wakeup(SYS_INVALID_SOCKET),
      m_r_wakeup(SYS_INVALID_SOCKET),
      m_signal_handler(nullptr),
      m_signal_handler_closure(nullptr),
      m_signal_mask(0),
      m_apc_scheduler(nullptr),
      m_loop_waiting(false) {
  int err = sys_pipe_open(&m_r_wakeup, &m_w_wakeup, true, false);
  if (err == 0) {
    // Close-on-exec: a child must not hold the loop's wake-up pipe open.
    err = sys_so_set_close_on_exec(m_r_wakeup, true);
    if (err == 0) err = sys_so_set_close_on_exec(m_w_wakeup, true);
  }
  if (err != 0) {
    std::ostringstream os;
    os << NetText::PIPE_OPEN << err << " read_fd:" << m_r_wakeup << " write_fd:" << m_w_wakeup;
    panic_abort(os.str());
  }
  err = m_sockets.add_read_notify(m_r_wakeup, &SelectorPimpl::read_wakeup_pipe, this);
  if (err != 0) {
    std::ostringstream os;
    os << NetText::PIPE_REGISTER << err << " read_fd:" << m_r_wakeup << " write_fd:" << m_w_wakeup;
    panic_abort(os.str());
  }
}

template <class T>
SelectorPimpl<T>::~SelectorPimpl() {
  if (m_apc_scheduler != nullptr) {
    m_apc_scheduler->shutdown();
    m_apc_scheduler->set_notify_function(nullptr, nullptr, nullptr);
  }
  if (!is_empty()) VORN_LOG(VORN_LOG_WARN, NetText::LOOP_DESTROYED);
  if (sys_getpid() == m_creator_pid) {
    m_sockets.remove_read_notify(m_r_wakeup);
  } else {
    VORN_LOG(VORN_LOG_WARN, NetText::LOOP_IN_CHILD);
  }
  sys_pipe_close(m_r_wakeup, m_w_wakeup, true);
  execute_deferred_calls();
  while (!m_destruct_calls.empty()) {
    const auto call = m_destruct_calls.top();
    m_destruct_calls.pop();
    call.first(call.second);
  }
  delete m_apc_scheduler;
  m_apc_scheduler = nullptr;
}

template <class T>
void SelectorPimpl<T>::wakeup() {
  int err = 0;
  int written = 0;
  if (!write_wakeup(&err, &written)) log_wakeup_failure(err, written);
}

template <class T>
bool SelectorPimpl<T>::write_wakeup(int* err, int* written) {
  *err = sys_write(m_w_wakeup, "1", 1, written);
  return *written >= 1 || *err == SYS_ERROR_EWOULDBLOCK;
}

template <class T>
void SelectorPimpl<T>::log_wakeup_failure(int err, int written) {
  VORN_LOG(VORN_LOG_ERROR, NetText::PIPE_WRITE << err << ", bytes written = " << written);
}

// A process forked without exec shares the wake-up pipe with the loop's
// maker as well as the epoll set: a copy that runs its loop would read the
// bytes written for the maker, which then sleeps on with a signal or a
// deferred call waiting. Before the set moves, the pipe's two numbers are
// pointed at a new pipe (the numbers stay, so a thread or signal handler
// writing meanwhile needs no lock: its byte goes to one pipe or the other),
// and a byte in the new one stands for any written to the old since the
// fork. Without the descriptors for both, the errno is returned and nothing
// shared is changed: registrations fail with it, the loop does not wait (the
// shared set reports the maker's events, naming records of the maker's
// memory), withdrawals only forget, and the next wait or change tries
// again. A pipe made by an attempt whose set then failed is simply replaced
// by the next attempt's.
template <class T>
int SelectorPimpl<T>::own_after_fork() {
  if (!m_sockets.set_is_inherited()) return 0;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return last_errno();
  ::dup3(fds[0], m_r_wakeup, O_CLOEXEC);
  ::dup3(fds[1], m_w_wakeup, O_CLOEXEC);
  ::close(fds[0]);
  ::close(fds[1]);
  const int err = m_sockets.own_set();
  if (err != 0) return err;
  wakeup();
  return 0;
}

template <class T>
void SelectorPimpl<T>::read_wakeup_pipe(sys_socket_t fd, sys_time_t, void*) {
  char buf[1024];
  for (;;) {
    int n = 0;
    const int err = sys_read(fd, buf, sizeof(buf), &n);
    if (err == SYS_ERROR_EWOULDBLOCK) break;
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::PIPE_READ << err << ", bytes read = " << n);
      break;
    }
    // A short read emptied the pipe: skip the read that would only say so.
    if (static_cast<size_t>(n) < sizeof(buf)) break;
  }
}

template <class T>
void SelectorPimpl<T>::add_deferred_call(DeferredCB cb, void* closure) {
  bool woken = true;
  int err = 0;
  int written = 0;
  {
    ScopedLockT<SelectorLock> global(*this);
    ScopedLock l(m_deferlist_guard);
    m_deferred_calls.emplace_back(cb, closure);
    // The byte is written before the guard is let go: once it is, the loop
    // may run the call, return and be destroyed, pipe and all.
    if (m_loop_waiting.load(std::memory_order_relaxed)) {
      m_loop_waiting.store(false, std::memory_order_relaxed);
      woken = write_wakeup(&err, &written);
    }
  }
  // Logged with the queue let go: a fork takes the logger's lock before the
  // loops' queues (sys/fork_locks.h).
  if (!woken) log_wakeup_failure(err, written);
}

template <class T>
size_t SelectorPimpl<T>::execute_deferred_calls() {
  // Swapped into a member vector so that steady traffic allocates nothing.
  std::vector<std::pair<DeferredCB, void*>> taken;
  {
    ScopedLock l(m_deferlist_guard);
    if (m_deferred_calls.empty()) return 0;
    taken.swap(m_running_calls);
    taken.swap(m_deferred_calls);
  }
  for (const auto& call : taken) call.first(m_parent, call.second);
  const size_t n = taken.size();
  taken.clear();
  ScopedLock l(m_deferlist_guard);
  if (m_running_calls.capacity() < taken.capacity()) m_running_calls.swap(taken);
  return n;
}

template <class T>
void SelectorPimpl<T>::raise_signal(int sig) {
  if (sig < 1 || sig > 32) return;
  const uint32_t bit = 1u << (sig - 1);
  uint32_t old = m_signal_mask.load(std::memory_order_relaxed);
  while (!m_signal_mask.compare_exchange_weak(old, old | bit, std::memory_order_acq_rel)) {
  }
  // No lock here: this may run inside an operating-system signal handler.
  wakeup();
}

template <class T>
int SelectorPimpl<T>::dispatch(int ms_to_wait, int* exit_code) {
  ScopedLockT<SelectorLock> global(*this);
  const sys_thread_id_t self = pthread_self();
  if (m_owning_thread == 0) {
    m_owning_thread = self;
    if (m_apc_scheduler != nullptr) m_apc_scheduler->set_thread_owner(self);
  } else if (!pthread_equal(m_owning_thread, self)) {
    panic_abort(NetText::DISPATCH_THREADS);
  }
  const int moved = own_after_fork();
  if (m_exit_from_main_loop) {
    m_exit_from_main_loop = false;
    if (exit_code) *exit_code = m_return_code;
    execute_deferred_calls();
    return -1;
  }
  if (moved != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::POLL_FAILED << moved);
    execute_deferred_calls();
    return moved;
  }
  int timeout = ms_to_wait;
  if (!m_timers.empty()) {
    const unsigned next = m_timers.get_next_dispatch_time_ms();
    const int limit = next > 0x7fffffffu ? 0x7fffffff : static_cast<int>(next);
    if (timeout < 0 || timeout > limit) timeout = limit;
  }
  {
    // Deferred calls queued before this point are waiting: do not sleep on them.
    ScopedLock l(m_deferlist_guard);
    if (!m_deferred_calls.empty()) timeout = 0;
    m_loop_waiting.store(timeout != 0, std::memory_order_relaxed);
  }
  unlock();
  const int err = m_sockets.poll(timeout);
  // Awake again: calls queued from here on are seen by this cycle's run of
  // the deferred calls or by the next cycle's look at the queue.
  m_loop_waiting.store(false, std::memory_order_relaxed);
  lock();
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::POLL_FAILED << err);
    execute_deferred_calls();
    return err;
  }
  const long long started = monotonic_ms();
  m_timers.dispatch();
  m_sockets.dispatch(m_timers.get_time());
  uint32_t bits = m_signal_mask.exchange(0, std::memory_order_acq_rel);
  while (bits != 0 && m_signal_handler != nullptr) {
    const int sig = __builtin_ffs(static_cast<int>(bits));
    bits &= ~(1u << (sig - 1));
    m_signal_handler(sig, m_signal_handler_closure);
  }
  const long long took = monotonic_ms() - started;
  if (took > 500) VORN_LOG(VORN_LOG_WARN, NetText::SLOW_CALLBACKS << took << " milliseconds!!");
  execute_deferred_calls();
  return 0;
}

template <class T>
int SelectorPimpl<T>::main_loop(int* exit_code) {
  int rc = 0;
  while ((rc = dispatch(-1, exit_code)) == 0) {
  }
  m_owning_thread = 0;
  if (rc < 0) return 0;
  VORN_LOG(VORN_LOG_INFO, NetText::LEAVING_LOOP << rc);
  return rc;
}

template class SelectorPimpl<Selector>;
template class SelectorPimpl<Selector2>;

// ---------------------------------------------------------------------------
// The facades
// ---------------------------------------------------------------------------

#define VORN_SELECTOR_FACADE(S)                                                                    \
  S::~S() { delete pimpl; }                                                                        \
  int S::main_loop(int* exit_code) { return pimpl->main_loop(exit_code); }                         \
  int S::dispatch(int ms_to_wait, int* exit_code) {                                                \
    return pimpl->dispatch(ms_to_wait, exit_code);                                                 \
  }                                                                                                \
  void S::exit(int code) {                                                                         \
    SelectorPimpl<S>::Guard g(*pimpl, "Selector::exit() must be called from thread owner!");       \
    pimpl->m_return_code = code;                                                                   \
    pimpl->m_exit_from_main_loop = true;                                                           \
    if (pimpl->always_locks()) pimpl->wakeup();                                                    \
  }                                                                                                \
  int S::add_read_notify(sys_socket_t fd, SocketCB cb, void* closure) {                            \
    SelectorPimpl<S>::Guard g(*pimpl,                                                              \
                              "Selector::add_read_notify() must be called from thread owner!");    \
    const int moved = pimpl->own_after_fork();                                                     \
    const int rc = moved != 0 ? moved : pimpl->m_sockets.add_read_notify(fd, cb, closure);         \
    if (pimpl->always_locks()) pimpl->wakeup();                                                    \
    return rc;                                                                                     \
  }                                                                                                \
  void S::remove_read_notify(sys_socket_t fd) {                                                    \
    SelectorPimpl<S>::Guard g(*pimpl,                                                              \
                              "Selector::remove_read_notify() must be called from thread owner!"); \
    pimpl->own_after_fork();                                                                       \
    pimpl->m_sockets.remove_read_notify(fd);                                                       \
    if (pimpl->always_locks()) pimpl->wakeup();                                                    \
  }                                                                                                \
  bool S::is_read_notify_set(sys_socket_t fd) {                                                    \
    SelectorPimpl<S>::Guard g(*pimpl,                                                              \
                              "Selector::is_read_notify_set() must be called from thread owner!"); \
    return pimpl->m_sockets.is_read_notify_set(fd);                                                \
  }                                                                                                \
  int S::add_write_notify(sys_socket_t fd, SocketCB cb, void* closure) {                           \
    SelectorPimpl<S>::Guard g(*pimpl,                                                              \
                              "Selector::add_write_notify() must be called from thread owner!");   \
    const int moved = pimpl->own_after_fork();                                                     \
    const int rc = moved != 0 ? moved : pimpl->m_sockets.add_write_notify(fd, cb, closure);        \
    if (pimpl->always_locks()) pimpl->wakeup();                                                    \
    return rc;                                                                                     \
  }                                                                                                \
  void S::remove_write_notify(sys_socket_t fd) {                                                   \
    SelectorPimpl<S>::Guard g(                                                                     \
        *pimpl, "Selector::remove_write_notify() must be called from thread owner!");              \
    pimpl->own_after_fork();                                                                       \
    pimpl->m_sockets.remove_write_notify(fd);                                                      \
    if (pimpl->always_locks()) pimpl->wakeup();                                                    \
  }                                                                                                \
  bool S::is_write_notify_set(sys_socket_t fd) {                                                   \
    SelectorPimpl<S>::Guard g(                                                                     \
        *pimpl, "Selector::is_write_notify_set() must be called from thread owner!");              \
    return pimpl->m_sockets.is_write_notify_set(fd);                                               \
  }                                                                                                \
  void S::remove(sys_socket_t fd) {                                                                \
    remove_write_notify(fd);                                                                       \
    remove_read_notify(fd);                                                                        \
  }                                                                                                \
  int S::add_timer(unsigned int ms, TimerCB cb, void* closure, unsigned int* timer_id) {           \
    SelectorPimpl<S>::Guard g(*pimpl, "Selector::add_timer() must be called from thread owner!");  \
    if (pimpl->always_locks()) pimpl->wakeup();                                                    \
    return pimpl->m_timers.add_timer(ms, cb, closure, timer_id);                                   \
  }                                                                                                \
  int S::remove_timer(unsigned int timer_id) {                                                     \
    SelectorPimpl<S>::Guard g(*pimpl,                                                              \
                              "Selector::remove_timer() must be called from thread owner!");       \
    const int rc = pimpl->m_timers.remove_timer(timer_id);                                         \
    if (pimpl->always_locks()) pimpl->wakeup();                                                    \
    return rc;                                                                                     \
  }                                                                                                \
  void S::add_deferred_call(DeferredCB cb, void* closure) {                                        \
    pimpl->add_deferred_call(cb, closure);                                                         \
  }                                                                                                \
  void S::set_thread_owner(sys_thread_id_t id) {                                                   \
    pimpl->m_owning_thread = id;                                                                   \
    if (pimpl->m_apc_scheduler != nullptr) pimpl->m_apc_scheduler->set_thread_owner(id);           \
  }                                                                                                \
  APCScheduler* S::get_apc_scheduler() { return pimpl->get_apc_scheduler(); }                      \
  sys_thread_id_t S::get_thread_owner() const { return pimpl->m_owning_thread; }                   \
  void S::at_destruct(DestructCB cb, void* closure) {                                              \
    SelectorPimpl<S>::Guard g(*pimpl,                                                              \
                              "Selector::at_destruct() must be called from thread owner!");        \
    pimpl->m_destruct_calls.emplace(cb, closure);                                                  \
  }                                                                                                \
  bool S::is_empty() const { return pimpl->is_empty(); }                                           \
  void S::print_stats(std::ostream& os) {                                                          \
    SelectorPimpl<S>::Guard g(*pimpl,                                                              \
                              "Selector::print_stats() must be called from thread owner!");        \
    pimpl->m_sockets.print_state(os);                                                              \
    os << "Timers: ";                                                                              \
    pimpl->m_timers.print_state(os);                                                               \
    os << std::endl;                                                                               \
  }                                                                                                \
  void S::use_write_notify_as_except(bool enable) {                                                \
    std::ostringstream text;                                                                       \
    text << "Selector::use_write_notify_as_except() must be called from thread owner! own"         \
         << pimpl->m_owning_thread;                                                                \
    SelectorPimpl<S>::Guard g(*pimpl, text.str().c_str());                                         \
    pimpl->m_sockets.use_write_notify_as_except(enable);                                           \
    if (pimpl->always_locks()) pimpl->wakeup();                                                    \
  }                                                                                                \
  bool S::always_locks() const { return pimpl->always_locks(); }                                   \
  void S::lock() const { pimpl->lock(); }                                                          \
  void S::unlock() const { pimpl->unlock(); }

Selector2::Selector2(bool use_locking) : pimpl(new SelectorPimpl<Selector2>(this, use_locking)) {}
Selector::Selector(bool use_locking) : pimpl(new SelectorPimpl<Selector>(this, use_locking)) {}

VORN_SELECTOR_FACADE(Selector2)
VORN_SELECTOR_FACADE(Selector)

size_t Selector2::dispatch_deferred_calls() { return pimpl->execute_deferred_calls(); }

void Selector2::set_signal_handler(SignalCB cb, void* closure) {
  SelectorPimpl<Selector2>::Guard g(*pimpl, "Selector::set_signal_handler() not thread_owner!");
  pimpl->m_signal_handler = cb;
  pimpl->m_signal_handler_closure = closure;
}

void Selector2::raise_signal(int sig) { pimpl->raise_signal(sig); }

Selector2* Selector2::get_default() {
  pthread_mutex_lock(&vorn_global_lock_r);
  if (SelectorPimpl<Selector2>::default_selector == nullptr)
    SelectorPimpl<Selector2>::default_selector = new Selector2(false);
  Selector2* sel = SelectorPimpl<Selector2>::default_selector;
  pthread_mutex_unlock(&vorn_global_lock_r);
  return sel;
}

Selector* Selector::get_default() {
  pthread_mutex_lock(&vorn_global_lock_r);
  if (SelectorPimpl<Selector>::default_selector == nullptr)
    SelectorPimpl<Selector>::default_selector = new Selector(true);
  Selector* sel = SelectorPimpl<Selector>::default_selector;
  pthread_mutex_unlock(&vorn_global_lock_r);
  return sel;
}

namespace detail {

void loop_timer_warning(const char* header, int line, const std::string& key,
                        const std::string& text) {
  unsigned count = 0;
  if (Logger::log_limited_check(10, header, line, key, count) &&
      Logger::pass_minimum_log_setting_p(VORN_LOG_WARN)) {
    Logger::log_limited_p(VORN_LOG_WARN, header, line, text.data(), text.size(), 10, key, count);
  }
}

}  // namespace detail

namespace {

// Deletes the second-generation default loop at process exit when nothing
// is registered on it any more.
struct SelectorCleaner {
  ~SelectorCleaner() {
    Selector2* sel = nullptr;
    {
      pthread_mutex_lock(&vorn_global_lock_r);
      sel = SelectorPimpl<Selector2>::default_selector;
      SelectorPimpl<Selector2>::default_selector = nullptr;
      pthread_mutex_unlock(&vorn_global_lock_r);
    }
    if (sel == nullptr) return;
    sel->set_thread_owner(pthread_self());
    sel->dispatch_deferred_calls();
    if (sel->is_empty()) {
      delete sel;
      return;
    }
    std::ostringstream os;
    sel->print_stats(os);
    VORN_LOG(VORN_LOG_WARN, NetText::DEFAULT_NOT_EMPTY);
    VORN_LOG(VORN_LOG_RAW, os.str());
  }
} s_selector_cleaner;

}  // namespace

}  // namespace vorn
