// vorn::TcpConnection: the base of every non-blocking TCP connection on the
// first-generation event loop vorn::Selector (outgoing and accepted
// connections, the legacy HTTP server connection, the record publishers'
// clients), and vorn::InactivityMonitor, the one per-loop watcher of the
// inactivity limits of those connections.
//
// A connection owns one socket, buffers input and output, runs an optional
// handshake before normal delivery, connects asynchronously, closes at once
// or after draining its output, and reports to its subclass through the on_*
// hooks. Everything runs on the loop's thread. A hook or closer may close or
// even delete its own connection: the caller notices and does not touch the
// object again.
//
// Inactivity is measured on the monotonic clock, so setting the wall clock
// neither closes quiet connections early nor keeps dead ones alive.
#pragma once

#include <cstddef>
#include <ctime>
#include <set>
#include <string>

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/Selector.h>

namespace vorn {

typedef void (*closefunc)(unsigned int id, void* closure);

class InactivityMonitor;

class QRVQD_API TcpConnection {
 public:
  enum State { DEAD = 0, PEND_CLOSE = 1, PEND_OPEN = 2, OPEN = 3 };
  static constexpr size_t DEFAULT_BATCH_AMOUNT = 0;
  static constexpr unsigned int NO_INACTIVITY_CHECKING = 0;
  static constexpr unsigned int MAX_INACTIVITY_SETTING = 2147483;
  static constexpr size_t DEFAULT_READ_SIZE = 2048;

  TcpConnection();
  virtual ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // 0, 32 on a connection that is closed or closing, or the send error
  // (which has closed the connection).
  int write(const void* data, size_t len);
  // Room for at least desired_size bytes behind the buffered output; nothing
  // is committed until commit_write.
  char* reserve_write(size_t desired_size);
  int commit_write(size_t len_used);
  // Sends now: 32 when closed, 0 without sending while connecting.
  int flush();
  void close() { close(true, 0); }
  // With do_flush the output still buffered is sent before the socket is
  // closed; on_close(err) runs at once either way.
  void close(bool do_flush, int err);

  size_t write_batch_size() const { return m_batch_size; }
  int write_batch_size(size_t batch_amount);
  // Stops (true) or resumes (false) taking input from the socket; input
  // already buffered stays until the next delivery.
  void pause_reading(bool pause);
  bool reading_paused() const { return m_read_paused; }
  // Bytes asked for by each read call; 0 restores the default.
  void read_size(size_t read_per_sys_call) {
    m_read_size = read_per_sys_call == 0 ? DEFAULT_READ_SIZE : read_per_sys_call;
  }
  size_t read_size() const { return m_read_size; }
  unsigned int max_inactivity() const { return m_max_inactive; }
  // Seconds without a read or a send after which on_inactivity runs (a
  // connection still connecting is closed with 110 first); 0 turns it off.
  void max_inactivity(unsigned int seconds);

  bool dead() const { return m_state == DEAD || m_state == PEND_CLOSE; }
  bool pending() const { return m_state == PEND_CLOSE || m_state == PEND_OPEN; }
  State state() const { return m_state; }
  // Wall-clock seconds of the last successful read and send; 0 until then.
  sys_time_t last_read() const { return m_last_read; }
  sys_time_t last_write() const { return m_last_write; }
  size_t write_buffer_size() const { return m_write_bytes.size(); }
  size_t read_buffer_size() const { return m_read_bytes.size(); }
  bool write_set() const { return m_sock.is_write_set(); }
  bool read_set() const { return m_sock.is_read_set(); }
  const std::string& peer_name() const { return m_peer_name; }
  sys_socket_t sock() const { return m_sock; }
  unsigned int get_id() const { return m_id; }

 protected:
  virtual void on_open() {}
  virtual void on_close(int /*err*/) {}
  virtual void on_data(void* data, size_t len, size_t* consumed) = 0;
  // True when the handshake is done; *nread bytes are dropped either way.
  virtual bool on_handshake_data(void* /*data*/, size_t /*len*/, size_t* nread) {
    *nread = 0;
    return true;
  }
  virtual void on_inactivity(time_t /*now*/) {}

  // Ends a flushing close still draining (its peer takes no output): the
  // rest is dropped, the socket closes now and the closer runs. For the
  // library's own subclasses, so it is not exported.
  QRVQD_LOCAL void abort_drain();

  Selector* get_selector() const;
  void set_selector(Selector* select);
  void set_func(closefunc fp, unsigned int id, void* closure) {
    m_closer = fp;
    m_id = id;
    m_closure = closure;
  }
  void begin_setup(int sock);
  int end_setup(const char* peer_name);
  // Address and port in host byte order. 0 when the connect was started;
  // its outcome arrives as on_open, or as the closer and on_close(err).
  int connect_async_helper(unsigned int ip, unsigned short port);
  // `now` in monotonic seconds, the clock the activity times are kept on.
  bool inactive(time_t now) const;

  void on_connect(time_t cur_time, void* closure);
  void on_handshake_read(time_t cur_time, void* closure);
  void on_read(time_t cur_time, void* closure);
  void on_write(time_t cur_time, void* closure);
  void on_write_and_close(time_t cur_time, void* closure);

 private:
  friend class InactivityMonitor;

  int read_helper(time_t cur_time);
  int write_helper(time_t cur_time);
  // Hands the buffered input to on_data (or on_handshake_data); false when
  // the hook closed or destroyed the connection. *done reports the
  // handshake's result.
  bool deliver(bool handshake, bool* done);
  int send_or_close();
  void finish_drain();
  void leave_monitor();
  void reset_activity();

  Selector::Socket<TcpConnection> m_sock;
  std::string m_peer_name;
  DynBuffer m_read_bytes;
  DynBuffer m_write_bytes;
  size_t m_batch_size;
  closefunc m_closer;
  unsigned int m_id;
  void* m_closure;
  State m_state;
  sys_time_t m_last_read;
  sys_time_t m_last_write;
  unsigned int m_max_inactive;
  sys_time_t m_r_last_act;
  sys_time_t m_w_last_act;
  size_t m_read_size;
  // The monitor this connection is registered with, null when none.
  InactivityMonitor* m_monitor;
  // Set while a hook runs: the destructor marks it so the caller stops.
  bool* m_destroyed_flag;
  bool m_read_paused;
};

// One per loop, created by the first connection that needs it and destroyed
// with its loop. One periodic timer checks every registered connection.
class QRVQD_API InactivityMonitor {
 public:
  static constexpr unsigned int DIVIDER = 4;
  static constexpr int NO_PERIOD = 2147483647;

  explicit InactivityMonitor(Selector* select);
  ~InactivityMonitor();
  InactivityMonitor(const InactivityMonitor&) = delete;
  InactivityMonitor& operator=(const InactivityMonitor&) = delete;

  // The loop's monitor (null: the default loop), created on first use; any
  // thread.
  static InactivityMonitor* get_monitor(Selector* select);
  // Forgets every monitor (their connections are not closed).
  static void cleanup_monitors();

  void add(TcpConnection* con);
  void remove(TcpConnection* con);
  // The timer's callback: closes (110) the connections still connecting and
  // calls on_inactivity(cur_time) of every connection quiet for its limit,
  // judged on the monotonic clock; cur_time is only handed on.
  void check_inactivity(time_t cur_time, int msec, void* closure);

  int period_ms() const { return m_period_ms; }
  size_t size() const { return m_connections.size(); }
  bool timer_set() const { return m_timer_id != NO_TIMER; }
  Selector* get_selector() const { return m_selector; }

 private:
  static constexpr unsigned int NO_TIMER = 4294967295u;
  static void on_timer(unsigned int tid, void* closure, sys_time_t now_sec, int now_ms);
  static void on_loop_destroyed(void* selector);
  void rearm();
  void stop_timer();
  void forget_connections();

  Selector* m_selector;
  unsigned int m_timer_id;
  int m_period_ms;
  std::set<TcpConnection*> m_connections;
};

}  // namespace vorn
