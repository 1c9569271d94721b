// vorn::TcpClientConnection: an outgoing first-generation connection, by
// address and port or by a "host:port" text. The record publishers' clients
// derive from it.
#pragma once

#include <vorn/TcpConnection.h>

namespace vorn {

class QRVQD_API TcpClientConnection : public TcpConnection {
 public:
  // Runs on `selector`, or on the default loop when null.
  explicit TcpClientConnection(Selector* selector);

  // Address and port in host byte order. 0 when the connect was started;
  // the outcome arrives later as on_open, or as the closer and on_close.
  int connect(unsigned int ip, unsigned short port) { return connect_async_helper(ip, port); }
  // "host:port"; the host name is resolved with a blocking look-up. A text
  // without a port is refused with -1.
  int connect(const char* host_port);

 protected:
  void on_open() override {}
  void on_close(int) override {}
  // The handshake ends on the first input, which goes straight to on_data.
  bool on_handshake_data(void*, size_t, size_t*) override { return true; }
  void on_inactivity(time_t) override {}
};

}  // namespace vorn
