// vorn::TcpConnection2: the base of every non-blocking TCP connection on the
// second-generation event loop (HTTP client and server connections).
//
// It owns one socket, buffers input and output, runs an optional handshake
// before normal delivery, connects asynchronously, closes at once or after
// draining, watches inactivity with one timer and reports to its subclass
// through the on_* hooks. Everything runs on the loop's thread. A hook may
// close or delete its own connection: the caller notices through a flag on
// its stack and does not touch the object again.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/Selector2.h>

namespace vorn {

typedef void (*closefunc)(unsigned int id, void* closure);

class QRVQD_API TcpConnection2 {
 public:
  enum State { DEAD = 0, PEND_CLOSE = 1, PEND_OPEN = 2, OPEN = 3 };
  static constexpr size_t DEFAULT_BATCH_AMOUNT = 0;
  static constexpr unsigned int NO_INACTIVITY_CHECKING = 0;
  static constexpr unsigned int MAX_INACTIVITY_SETTING = 2147483;
  static constexpr size_t DEFAULT_READ_SIZE = 65536;

  TcpConnection2();
  virtual ~TcpConnection2();
  TcpConnection2(const TcpConnection2&) = delete;
  TcpConnection2& operator=(const TcpConnection2&) = delete;

  int write(const void* data, size_t len);
  void* reserve_write(size_t n);
  int commit_write(size_t n);
  int flush();
  void close(int err) { close(true, err, m_synchronous_callbacks); }
  void close_noflush(int err) { close(false, err, m_synchronous_callbacks); }
  void trigger_on_data();
  // Stops (true) or resumes (false) taking input from the socket; input
  // already buffered stays, and trigger_on_data hands it over.
  void pause_reading(bool pause);
  bool reading_paused() const { return m_read_paused; }
  // After a flushing close has written its last byte: shut the sending
  // side, then read and drop input until the peer closes or `ms` pass, so
  // that unread input cannot make the kernel reset the connection under
  // the end of the output. 0 (the default) closes at once.
  void linger_on_close(unsigned ms) { m_linger_ms = ms; }
  // Ends a flushing close still draining or lingering (its peer takes no
  // output): the socket closes now and the closer runs.
  void abort_drain();

  int write_batch_size(size_t n);
  size_t write_batch_size() const { return m_batch_size; }
  void read_size(size_t n) { m_read_size = n == 0 ? DEFAULT_READ_SIZE : n; }
  size_t read_size() const { return m_read_size; }
  void max_inactivity(unsigned int s);
  unsigned int max_inactivity() const { return m_max_inactive; }
  void set_so_recv_size(int n) { m_recv_size = n; }
  int get_so_recv_size() const { return m_recv_size; }
  void set_so_send_size(int n) { m_send_size = n; }
  int get_so_send_size() const { return m_send_size; }

  bool dead() const { return m_state == DEAD || m_state == PEND_CLOSE; }
  bool pending() const { return m_state == PEND_CLOSE || m_state == PEND_OPEN; }
  State state() const { return m_state; }
  sys_time_t last_read() const { return m_last_read; }
  sys_time_t last_write() const { return m_last_write; }
  sys_time_t last_read_activity() const { return m_r_last_act; }
  sys_time_t last_write_activity() const { return m_w_last_act; }
  bool write_set() const { return m_sock.is_write_set(); }
  bool read_set() const { return m_sock.is_read_set(); }
  const unsigned char* read_buffer() const { return m_read_bytes.data(); }
  size_t read_buffer_size() const { return m_read_bytes.size(); }
  size_t write_buffer_size() const { return m_write_bytes.size(); }
  size_t get_bytes_written() const { return m_total_bytes_written; }
  void clear_bytes_written() { m_total_bytes_written = 0; }
  const std::string& peer_name() const { return m_peer_name; }
  unsigned int peer_ip() const { return m_peer_ip; }
  unsigned short peer_port() const { return m_peer_port; }
  sys_socket_t sock() const { return m_sock; }
  unsigned int get_id() const { return m_id; }
  sys_socket_t detach();
  void set_verbose(bool v) { m_verbose = v; }

 protected:
  virtual void on_open() {}
  virtual void on_close(int) {}
  virtual void on_data(void* data, size_t len, size_t* consumed) = 0;
  virtual bool on_handshake_data(void*, size_t, size_t* consumed) {
    *consumed = 0;
    return true;
  }
  virtual void on_buffered_write() {}
  virtual void on_inactivity(time_t) {}
  virtual bool inactive(time_t now) const;

  Selector2* get_selector() const { return m_sock.get_selector(); }
  void disable_synchronous_callbacks() { m_synchronous_callbacks = false; }
  bool verbose() const { return m_verbose; }

  void set_selector(Selector2* s);
  void set_func(closefunc closer, unsigned int id, void* closure) {
    m_closer = closer;
    m_id = id;
    m_closure = closure;
  }
  void begin_setup(sys_socket_t sock);
  int end_setup(const char* peer_name, unsigned int ip, unsigned short port, bool close_on_err);
  int connect_async_helper(unsigned int ip, unsigned short port);
  void close(bool flush, int err, bool notify);

 private:
  class FlagGuard;

  void on_connect(sys_time_t now, void* closure);
  void on_handshake_read(sys_time_t now, void* closure);
  void on_read(sys_time_t now, void* closure);
  void on_write(sys_time_t now, void* closure);
  void on_write_and_close(sys_time_t now, void* closure);
  void on_inactive_check(sys_time_t now, int ms, void* closure);
  void on_linger_read(sys_time_t now, void* closure);
  void on_linger_end(sys_time_t now, int ms, void* closure);
  void end_drain();
  int read_helper(sys_time_t now);
  int write_helper(sys_time_t now, const void* data, size_t len);
  // Delivers the buffered input; false when the hook closed the connection.
  bool deliver();
  int send_buffered();
  void arm_inactivity();
  void finish_close();

  Selector2::Socket<TcpConnection2> m_sock;
  Selector2::Timer<TcpConnection2> m_inactive;
  std::string m_peer_name;
  DynBuffer m_read_bytes;
  DynBuffer m_write_bytes;
  int m_recv_size;
  int m_send_size;
  size_t m_batch_size;
  closefunc m_closer;
  unsigned int m_id;
  unsigned int m_peer_ip;
  int m_write_err;
  void* m_closure;
  State m_state;
  unsigned short m_peer_port;
  bool m_synchronous_callbacks;
  bool m_verbose;
  sys_time_t m_last_read;
  sys_time_t m_last_write;
  unsigned int m_max_inactive;
  sys_time_t m_r_last_act;
  sys_time_t m_w_last_act;
  size_t m_read_size;
  size_t m_total_bytes_written;
  bool* m_stack_flag;
  unsigned m_linger_ms;
  bool m_read_paused;
};

// Outgoing connections: bound to a loop at construction.
class QRVQD_API TcpClientConnection2 : public TcpConnection2 {
 public:
  explicit TcpClientConnection2(Selector2* selector);
  // 0 when the connect was started; the outcome arrives as on_open, or as
  // the closer and on_close(err).
  int connect(unsigned int ip, unsigned short port) { return connect_async_helper(ip, port); }
  // "host:port"; the host name is resolved with a blocking look-up.
  int connect(const char* host_port);

 protected:
  void on_open() override {}
  void on_close(int) override {}
  void on_inactivity(time_t) override {}
  bool on_handshake_data(void*, size_t, size_t*) override { return true; }
};

// Accepted connections: server_setup makes them OPEN at once.
class QRVQD_API TcpServerConnection2 : public TcpConnection2 {
 public:
  TcpServerConnection2() {}
  int server_setup(Selector2* selector, sys_socket_t sock, closefunc closer, unsigned int id,
                   void* closure);

 protected:
  void on_open() override {}
  void on_close(int) override {}
  void on_inactivity(time_t) override {}
  bool on_handshake_data(void*, size_t, size_t*) override { return true; }
};

}  // namespace vorn
