// The framework's single-threaded epoll event loop, second generation, and
// the adapters through which connections, listeners and services bind their
// own member functions to its descriptors and timers.
//
// One loop belongs to one thread, its owner: the first thread that
// dispatches it (or the one set_thread_owner names). Descriptor callbacks,
// timers, signal handlers and deferred calls run there. Other threads reach a
// loop through add_deferred_call and raise_signal; a loop built with locking
// also accepts registrations from any thread under vorn_global_lock_r. A
// non-locking loop aborts the process when a thread other than its owner
// changes it: that is a programming error, not a runtime condition.
//
// A process forked without exec that goes on using a loop it inherited
// moves that loop, at its first wait or change, to an epoll set and a
// wake-up pipe of its own, the set holding the registrations it had; what it
// inherited stays as it is for the process it was forked from. So a
// registration withdrawn there (a copy of a connection or command destroyed)
// stays in force for the loop's maker, neither process receives the other's
// later registrations, and neither takes the other's wake-ups. Forked from
// one of the loop's callbacks, the process runs none of that cycle's
// descriptor callbacks still to come, which answer the shared set's events
// and are its parent's to run; the rest of the cycle (timers due, signals,
// deferred calls queued before the fork) runs in both.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <sstream>
#include <string>

#include <vorn/Export.h>
#include <vorn/Logger.h>
#include <vorn/sys/clock.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/threading.h>

namespace vorn {

class APCScheduler;
template <class T>
class SelectorPimpl;

namespace detail {
template <class Loop, class Type>
class LoopSocket;
template <class Loop, class Type>
class LoopTimer;
}  // namespace detail

class QRVQD_API Selector2 {
 public:
  typedef void (*SocketCB)(sys_socket_t fd, sys_time_t now, void* closure);
  typedef void (*TimerCB)(unsigned int tid, void* closure, sys_time_t now_sec, int now_ms);
  typedef void (*DeferredCB)(Selector2* selector, void* closure);
  typedef void (*SignalCB)(int sig, void* closure);
  typedef void (*DestructCB)(void* closure);

  explicit Selector2(bool use_locking);
  ~Selector2();
  Selector2(const Selector2&) = delete;
  Selector2& operator=(const Selector2&) = delete;

  // Runs cycles until exit (0) or a failed wait (its errno).
  int main_loop(int* exit_code);
  // One cycle: 0, -1 when an exit was pending, or the wait's errno.
  int dispatch(int ms_to_wait, int* exit_code);
  size_t dispatch_deferred_calls();
  void exit(int code);

  int add_read_notify(sys_socket_t fd, SocketCB cb, void* closure);
  void remove_read_notify(sys_socket_t fd);
  bool is_read_notify_set(sys_socket_t fd);
  int add_write_notify(sys_socket_t fd, SocketCB cb, void* closure);
  void remove_write_notify(sys_socket_t fd);
  bool is_write_notify_set(sys_socket_t fd);
  void remove(sys_socket_t fd);

  int add_timer(unsigned int ms, TimerCB cb, void* closure, unsigned int* timer_id);
  int remove_timer(unsigned int timer_id);

  // Any thread.
  void add_deferred_call(DeferredCB cb, void* closure);
  void set_signal_handler(SignalCB cb, void* closure);
  // Any thread, also an operating-system signal handler; 1..32.
  void raise_signal(int sig);

  // The loop's worker-thread scheduler, created by the first call, which
  // must come from the owner thread when the loop has one.
  APCScheduler* get_apc_scheduler();
  void set_thread_owner(sys_thread_id_t id);
  sys_thread_id_t get_thread_owner() const;
  void at_destruct(DestructCB cb, void* closure);
  bool is_empty() const;
  static Selector2* get_default();
  void print_stats(std::ostream& os);
  void use_write_notify_as_except(bool enable);

  bool always_locks() const;
  void lock() const;
  void unlock() const;

  template <class Type>
  class Socket;
  template <class Type>
  class Timer;

  // Deletes `obj` on the loop thread after the current pass; any thread.
  template <class T>
  void deferred_delete(T* obj, const char* obj_name, const char* file, int line);

 private:
  SelectorPimpl<Selector2>* pimpl;
};

template <class T>
void deferred_delete_callback(Selector2*, void* closure) {
  VORN_DEBUG_SUBJ(DEB_TRACE, "DeferredDelete", "deleting obj " << closure);
  delete static_cast<T*>(closure);
}

template <class T>
void Selector2::deferred_delete(T* obj, const char* obj_name, const char* file, int line) {
  VORN_DEBUG_SUBJ(DEB_TRACE, "Selector2",
                  "scheduling object "
                      << static_cast<const void*>(obj) << " for deferred deletion ("
                      << (obj_name ? obj_name : "no object name given") << ") " << file << ":"
                      << line);
  add_deferred_call(&deferred_delete_callback<T>, obj);
}

namespace detail {

// What differs between the adapters of the two generations: the header and
// line that name the rate-limited warnings, and the first warning's text.
template <class Loop>
struct LoopAdapterTraits;

template <>
struct LoopAdapterTraits<Selector2> {
  static const char* header() { return "include/vorn/Selector2.h"; }
  static const char* invalid_id() { return "Invalid id"; }
  enum { INVALID_LINE = 287, EMPTY_LINE = 293, WRONG_LINE = 305 };
};

// Rate-limited warning of an unexpected expiry: at most 10 lines per key.
QRVQD_API void loop_timer_warning(const char* header, int line, const std::string& key,
                                  const std::string& text);

// The descriptor adapter: owns one descriptor and binds its readiness to
// member functions of `Type`.
template <class Loop, class Type>
class LoopSocket {
 public:
  typedef void (Type::*callback)(sys_time_t ctime, void* closure);

  explicit LoopSocket(Type* obj, sys_socket_t sock = SYS_INVALID_SOCKET, Loop* sel = nullptr)
      : m_sock(sock),
        object(obj),
        rcb(nullptr),
        wcb(nullptr),
        rcl(nullptr),
        wcl(nullptr),
        selector(sel ? sel : Loop::get_default()) {}
  ~LoopSocket() { close(); }
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  int set_read(callback mem_func, void* closure) {
    return bind(mem_func, closure, rcb, rcl, &LoopSocket::on_read, &Loop::add_read_notify);
  }
  int set_write(callback mem_func, void* closure) {
    return bind(mem_func, closure, wcb, wcl, &LoopSocket::on_write, &Loop::add_write_notify);
  }
  void* get_read_closure() { return rcl; }
  void* get_write_closure() { return wcl; }
  void clear_read(void** closure = nullptr) {
    unbind(closure, rcb, rcl, &Loop::remove_read_notify);
  }
  void clear_write(void** closure = nullptr) {
    unbind(closure, wcb, wcl, &Loop::remove_write_notify);
  }
  void clear(void** rclosure = nullptr, void** wclosure = nullptr) {
    clear_write(wclosure);
    clear_read(rclosure);
  }
  bool is_read_set() const { return rcb != nullptr; }
  bool is_write_set() const { return wcb != nullptr; }

  sys_socket_t release() {
    clear();
    const sys_socket_t s = m_sock;
    m_sock = SYS_INVALID_SOCKET;
    return s;
  }
  void attach(sys_socket_t sock) {
    clear();
    if (m_sock != SYS_INVALID_SOCKET && m_sock != sock) sys_close_socket(m_sock);
    m_sock = sock;
  }
  void close() {
    clear();
    if (m_sock != SYS_INVALID_SOCKET) {
      sys_close_socket(m_sock);
      m_sock = SYS_INVALID_SOCKET;
    }
  }
  bool valid() const { return m_sock != SYS_INVALID_SOCKET; }
  bool empty() const { return m_sock == SYS_INVALID_SOCKET; }
  operator sys_socket_t() const { return m_sock; }
  Loop* get_selector() const { return selector; }

 protected:
  void set_selector(Loop* s) { selector = s; }

 private:
  struct Bracket {
    explicit Bracket(Loop* l) : loop(l) { loop->lock(); }
    ~Bracket() { loop->unlock(); }
    Loop* loop;
  };

  int bind(callback mem_func, void* closure, callback& cb, void*& cl,
           void (*tramp)(sys_socket_t, sys_time_t, void*),
           int (Loop::*add)(sys_socket_t, typename Loop::SocketCB, void*)) {
    Bracket b(selector);
    if (cb == nullptr) {
      if (m_sock == SYS_INVALID_SOCKET) return SYS_ERROR_EINVAL;
      const int err = (selector->*add)(m_sock, tramp, this);
      if (err != 0) {
        cb = nullptr;
        cl = nullptr;
        return err;
      }
    }
    cb = mem_func;
    cl = closure;
    return 0;
  }
  void unbind(void** closure, callback& cb, void*& cl, void (Loop::*remove)(sys_socket_t)) {
    if (cb == nullptr) {  // nothing bound: the loop is not touched (it may not be set yet)
      if (closure != nullptr) *closure = cl;
      return;
    }
    Bracket b(selector);
    if (closure != nullptr) *closure = cl;
    if (cb != nullptr) {
      (selector->*remove)(m_sock);
      cb = nullptr;
      cl = nullptr;
    }
  }
  static void on_read(sys_socket_t, sys_time_t ctime, void* closure) {
    LoopSocket* s = static_cast<LoopSocket*>(closure);
    (s->object->*(s->rcb))(ctime, s->rcl);
  }
  static void on_write(sys_socket_t, sys_time_t ctime, void* closure) {
    LoopSocket* s = static_cast<LoopSocket*>(closure);
    (s->object->*(s->wcb))(ctime, s->wcl);
  }

  sys_socket_t m_sock;
  Type* object;
  callback rcb;
  callback wcb;
  void* rcl;
  void* wcl;
  Loop* selector;
};

// The timer adapter: one periodic loop timer bound to a member function.
template <class Loop, class Type>
class LoopTimer {
 public:
  typedef void (Type::*callback)(sys_time_t ctime, int msecs, void* closure);
  static constexpr unsigned INVALID_TIMER_ID = 4294967295u;

  explicit LoopTimer(Type* obj, Loop* sel = nullptr)
      : m_timer_id(INVALID_TIMER_ID),
        object(obj),
        cb(nullptr),
        cl(nullptr),
        selector(sel ? sel : Loop::get_default()) {}
  ~LoopTimer() { clear(); }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // 0; -59 for a null member function; -52 when the loop gave no id; or the
  // loop's error. A running timer is cancelled first in every case.
  int set(int millisecs, callback mem_func, void* closure) {
    selector->lock();
    if (m_timer_id != INVALID_TIMER_ID) {
      selector->remove_timer(m_timer_id);
      m_timer_id = INVALID_TIMER_ID;
    }
    int result = 0;
    if (mem_func == nullptr) {
      result = -59;
    } else {
      result = selector->add_timer(static_cast<unsigned>(millisecs), &LoopTimer::on_expiry, this,
                                   &m_timer_id);
      if (result != 0) {
        cb = nullptr;
        cl = nullptr;
        m_timer_id = INVALID_TIMER_ID;
      } else if (m_timer_id == INVALID_TIMER_ID) {
        result = -52;
      } else {
        cb = mem_func;
        cl = closure;
      }
    }
    selector->unlock();
    return result;
  }
  void* get_closure() { return cl; }
  void clear(void** closure = nullptr) {
    if (m_timer_id == INVALID_TIMER_ID) {  // nothing armed: the loop is not touched
      if (closure != nullptr) *closure = cl;
      return;
    }
    selector->lock();
    if (closure != nullptr) *closure = cl;
    if (m_timer_id != INVALID_TIMER_ID) {
      selector->remove_timer(m_timer_id);
      m_timer_id = INVALID_TIMER_ID;
      cb = nullptr;
      cl = nullptr;
    }
    selector->unlock();
  }
  bool is_set() const { return m_timer_id != INVALID_TIMER_ID; }
  Loop* get_selector() const { return selector; }
  void set_selector(Loop* s) { selector = s; }

 private:
  typedef LoopAdapterTraits<Loop> traits;

  static void on_expiry(unsigned tid, void* closure, sys_time_t ctime, int msecs) {
    if (tid == INVALID_TIMER_ID) {
      loop_timer_warning(traits::header(), traits::INVALID_LINE,
                         std::string(traits::header()) + ":" + std::to_string(traits::INVALID_LINE),
                         traits::invalid_id());
      return;
    }
    if (closure == nullptr) {
      loop_timer_warning(traits::header(), traits::EMPTY_LINE, std::to_string(tid),
                         "Empty closure for timer tid: " + std::to_string(tid));
      return;
    }
    LoopTimer* t = static_cast<LoopTimer*>(closure);
    if (tid != t->m_timer_id || t->m_timer_id == INVALID_TIMER_ID || t->object == nullptr ||
        t->cb == nullptr) {
      std::ostringstream os;
      os << "Wrong callback for timer: " << t->m_timer_id << ", tid: " << tid << ", object: 0x"
         << std::hex << reinterpret_cast<std::uintptr_t>(t->object) << std::dec << ", cb: 0x"
         << (t->cb != nullptr ? 1 : 0);
      loop_timer_warning(traits::header(), traits::WRONG_LINE, std::to_string(t->m_timer_id),
                         os.str());
      return;
    }
    (t->object->*(t->cb))(ctime, msecs, t->cl);
  }

  unsigned m_timer_id;
  Type* object;
  callback cb;
  void* cl;
  Loop* selector;
};

}  // namespace detail

template <class Type>
class Selector2::Socket : public detail::LoopSocket<Selector2, Type> {
 public:
  explicit Socket(Type* obj, sys_socket_t sock = SYS_INVALID_SOCKET, Selector2* sel = nullptr)
      : detail::LoopSocket<Selector2, Type>(obj, sock, sel) {}
  using detail::LoopSocket<Selector2, Type>::set_selector;
};

template <class Type>
class Selector2::Timer : public detail::LoopTimer<Selector2, Type> {
 public:
  explicit Timer(Type* obj, Selector2* sel = nullptr)
      : detail::LoopTimer<Selector2, Type>(obj, sel) {}
};

}  // namespace vorn
