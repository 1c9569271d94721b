// The first-generation event loop: the same loop as Selector2 (one
// implementation), without signal bits or deferred deletion; its default
// loop runs in locking mode and is never destroyed. Its adapters bind the
// first-generation connections, listeners and services.
#pragma once

#include <vorn/Selector2.h>

namespace vorn {

class QRVQD_API Selector {
 public:
  typedef void (*SocketCB)(sys_socket_t fd, sys_time_t now, void* closure);
  typedef void (*TimerCB)(unsigned int tid, void* closure, sys_time_t now_sec, int now_ms);
  typedef void (*DeferredCB)(Selector* selector, void* closure);
  typedef void (*DestructCB)(void* closure);

  explicit Selector(bool use_locking);
  ~Selector();
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  int main_loop(int* exit_code);
  int dispatch(int ms_to_wait, int* exit_code);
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
  void add_deferred_call(DeferredCB cb, void* closure);

  // The loop's worker-thread scheduler, created by the first call, which
  // must come from the owner thread when the loop has one.
  APCScheduler* get_apc_scheduler();
  void set_thread_owner(sys_thread_id_t id);
  sys_thread_id_t get_thread_owner() const;
  void at_destruct(DestructCB cb, void* closure);
  bool is_empty() const;
  static Selector* get_default();
  void print_stats(std::ostream& os);
  void use_write_notify_as_except(bool enable);

  bool always_locks() const;
  void lock() const;
  void unlock() const;

  template <class Type>
  class Socket;
  template <class Type>
  class Timer;

 private:
  SelectorPimpl<Selector>* pimpl;
};

namespace detail {
template <>
struct LoopAdapterTraits<Selector> {
  static const char* header() { return "include/vorn/Selector.h"; }
  static const char* invalid_id() { return "Invalid timer id"; }
  enum { INVALID_LINE = 260, EMPTY_LINE = 266, WRONG_LINE = 275 };
};
}  // namespace detail

template <class Type>
class Selector::Socket : public detail::LoopSocket<Selector, Type> {
 public:
  explicit Socket(Type* obj, sys_socket_t sock = SYS_INVALID_SOCKET, Selector* sel = nullptr)
      : detail::LoopSocket<Selector, Type>(obj, sock, sel) {}
  using detail::LoopSocket<Selector, Type>::set_selector;
};

template <class Type>
class Selector::Timer : public detail::LoopTimer<Selector, Type> {
 public:
  explicit Timer(Type* obj, Selector* sel = nullptr)
      : detail::LoopTimer<Selector, Type>(obj, sel) {}
};

}  // namespace vorn
