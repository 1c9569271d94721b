// Descriptor registries of the event loops: which callback runs when a
// descriptor becomes readable or writable.
//
// The loops (Selector, Selector2) own one EpollSocketManager each and call it
// on their owner thread, or under the process-wide recursive lock in locking
// mode; only poll() runs without that lock, and it touches nothing but the
// ready list and the epoll instance. SelectSocketManager offers the same
// operations over select(2) for descriptors below 1024.
//
// Removal during a dispatch never frees a record: its callbacks become null
// and it is parked until the end of the cycle, so a later event of the same
// cycle finds nothing to run.
//
// A process forked without exec inherits the epoll set itself, not a copy:
// every change made there, and every event it waits for, would reach the
// process it was forked from too, with record addresses that name another
// object (or freed memory) on the other side. The loop therefore calls
// own_set before each wait or change (after moving its wake-up pipe, which
// must come first), and the first such call there moves the manager to an
// epoll set of its own, holding the registrations it has; the shared set
// stays as it was for the other process. Until that move succeeds (it needs
// free descriptors) nothing is asked of the shared set: a withdrawal only
// forgets the callbacks. A process forked by a callback in the middle of a
// dispatch runs none of the events left in it: the shared set reported them,
// for the other process. (A process made by a raw clone system call rather
// than the C library's fork is not told apart.)
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <unordered_map>
#include <vector>

#include <vorn/sys/clock.h>
#include <vorn/sys/networking.h>

namespace vorn {

typedef void (*SocketCB)(sys_socket_t fd, sys_time_t now, void* closure);

class EpollData {
 public:
  enum { OP_READ = 1, OP_WRITE = 2, OP_BOTH = 3 };

  explicit EpollData(sys_socket_t fd)
      : m_fd(fd),
        m_read_callback(nullptr),
        m_read_closure(nullptr),
        m_write_callback(nullptr),
        m_write_closure(nullptr) {}
  EpollData(const EpollData&) = delete;
  EpollData& operator=(const EpollData&) = delete;

  int watch(int epfd, int op, SocketCB cb, void* closure);
  int unwatch(int epfd, int op, uint32_t* affected);
  // unwatch without asking the epoll set.
  void forget(int op, uint32_t* affected);
  // Registers the callbacks set now in another epoll set.
  void rewatch(int epfd);
  // Runs the callbacks `events` call for; the read callback not when the
  // write callback forked (the process's count of forks is no longer
  // `forks`) or destroyed the manager (`still_valid` turned false).
  void invoke(sys_time_t now, uint32_t events, unsigned forks, const bool& still_valid) const;
  bool is_being_watched(int op) const;

 private:
  sys_socket_t m_fd;
  SocketCB m_read_callback;
  void* m_read_closure;
  SocketCB m_write_callback;
  void* m_write_closure;
};

class EpollSocketManager {
 public:
  typedef std::unordered_map<int, EpollData*> watch_list_t;
  typedef std::vector<epoll_event> ready_list_t;
  typedef std::vector<EpollData*> delete_list_t;

  EpollSocketManager();
  ~EpollSocketManager();
  EpollSocketManager(const EpollSocketManager&) = delete;
  EpollSocketManager& operator=(const EpollSocketManager&) = delete;

  int poll(int ms_to_wait);
  void dispatch(sys_time_t now);

  int add_read_notify(sys_socket_t fd, SocketCB cb, void* closure) {
    return add_notify(fd, EpollData::OP_READ, cb, closure);
  }
  void remove_read_notify(sys_socket_t fd) { remove_notify(fd, EpollData::OP_READ); }
  bool is_read_notify_set(sys_socket_t fd) { return is_notify_set(fd, EpollData::OP_READ); }
  int add_write_notify(sys_socket_t fd, SocketCB cb, void* closure) {
    return add_notify(fd, EpollData::OP_WRITE, cb, closure);
  }
  void remove_write_notify(sys_socket_t fd) { remove_notify(fd, EpollData::OP_WRITE); }
  bool is_write_notify_set(sys_socket_t fd) { return is_notify_set(fd, EpollData::OP_WRITE); }
  void remove(sys_socket_t fd) { remove_notify(fd, EpollData::OP_BOTH); }

  size_t input_size() const { return m_reader_count; }
  size_t output_size() const { return m_writer_count; }
  std::ostream& print_state(std::ostream& os) { return os; }
  void use_write_notify_as_except(bool) {}

  // Whether m_epfd is still the set of the process this one was forked
  // from, and the move to a set of its own (see the banner): 0, or the errno
  // of a move that failed and left the shared set in place.
  bool set_is_inherited() const;
  int own_set();

 private:
  int add_notify(sys_socket_t fd, int op, SocketCB cb, void* closure);
  void remove_notify(sys_socket_t fd, int op);
  bool is_notify_set(sys_socket_t fd, int op) const;
  void erase_delete_list();

  bool* m_still_valid;
  int m_epfd;
  // The process's count of forks when m_epfd was made.
  unsigned m_epfd_forks;
  // m_epfd_forks of the set that filled m_ready_list.
  unsigned m_ready_forks;
  size_t m_reader_count;
  size_t m_writer_count;
  watch_list_t m_watch_list;
  ready_list_t m_ready_list;
  delete_list_t m_delete_list;
};

class SelectSocketManager {
 public:
  enum { MAX_SOCKET_COUNT = 1024, MAX_SOCKET = 1024 };
  struct SocketEntry {
    sys_socket_t sock;
    SocketCB func_cb;
    void* closure;
  };
  typedef std::list<SocketEntry> socket_list;

  SelectSocketManager() : m_copy_write_to_except(0) {}
  SelectSocketManager(const SelectSocketManager&) = delete;
  SelectSocketManager& operator=(const SelectSocketManager&) = delete;

  int poll(int ms_to_wait);
  void dispatch(sys_time_t now);
  int add_read_notify(sys_socket_t fd, SocketCB cb, void* closure) {
    return add(m_inputs, fd, cb, closure);
  }
  int add_write_notify(sys_socket_t fd, SocketCB cb, void* closure) {
    return add(m_outputs, fd, cb, closure);
  }
  void remove_read_notify(sys_socket_t fd) { drop(m_inputs, m_socket_r_callbacks, fd); }
  void remove_write_notify(sys_socket_t fd) { drop(m_outputs, m_socket_w_callbacks, fd); }
  bool is_read_notify_set(sys_socket_t fd) const { return has(m_inputs, fd); }
  bool is_write_notify_set(sys_socket_t fd) const { return has(m_outputs, fd); }
  void remove(sys_socket_t fd) {
    remove_write_notify(fd);
    remove_read_notify(fd);
  }
  size_t input_size() const { return m_inputs.size(); }
  size_t output_size() const { return m_outputs.size(); }
  std::ostream& print_state(std::ostream& os);
  void use_write_notify_as_except(bool enable);

 private:
  typedef std::vector<socket_list::iterator> pending_t;
  static int add(socket_list& list, sys_socket_t fd, SocketCB cb, void* closure);
  static void drop(socket_list& list, pending_t& pending, sys_socket_t fd);
  static bool has(const socket_list& list, sys_socket_t fd);

  int m_copy_write_to_except;
  socket_list m_inputs;
  socket_list m_outputs;
  pending_t m_socket_w_callbacks;
  pending_t m_socket_r_callbacks;
};

}  // namespace vorn
