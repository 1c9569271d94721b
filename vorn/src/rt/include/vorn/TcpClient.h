// vorn::TcpClient: the reconnecting outgoing connection of the callback-based
// record publisher. Its owner drives it step by step: each iter runs one
// cycle of the event loop without waiting, reports whether anything happened,
// and, while the connection is lost, starts a new attempt once more than
// kRetryDelaySec seconds have passed since the previous automatic one. It
// reports to one TcpClientListener, the owner. Single-threaded: callbacks run
// inside iter (or inside disconnect and send, whose close is synchronous).
#pragma once

#include <vorn/RT_Message.h>
#include <vorn/TcpClientConnection.h>
#include <vorn/sys/clock.h>

#include <cstddef>

namespace vorn {

typedef enum {
  TCP_CLIENT_STATE_READY = 0,
  TCP_CLIENT_STATE_DISCONNECTED = 1,
  TCP_CLIENT_STATE_CONNECTED = 2,
  TCP_CLIENT_STATE_CONNECTING = 3
} TcpClientState;

class TcpClientListener {
 public:
  virtual ~TcpClientListener() {}
  virtual void on_connected() = 0;
  virtual void on_disconnected() = 0;
  virtual void on_recv(const char* data, size_t size) = 0;
};

class TcpClient : public TcpClientConnection {
 public:
  static constexpr int kRetryDelaySec = 10;

  explicit TcpClient(Selector* selector);

  // Address and port in host byte order.
  rt_errno connect(int ip, int port, TcpClientListener* listener);
  rt_errno connect_();
  void disconnect();
  bool is_connected() const { return m_state == TCP_CLIENT_STATE_CONNECTED; }
  rt_errno send(const char* data, size_t size);
  rt_errno get_notify_socket(int* fd);
  void iter(bool* did_work);
  TcpClientState get_state() const { return m_state; }

 protected:
  void on_open() override;
  void on_close(int err) override;
  void on_data(void* data, size_t size, size_t* consumed) override;

 private:
  int m_num_work_steps;
  TcpClientListener* m_listener;
  unsigned int m_ip;
  unsigned short m_port;
  TcpClientState m_state;
  sys_time_t m_reconnect_start_time;
  Selector* m_selector;
};

}  // namespace vorn
