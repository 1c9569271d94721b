// vorn::TcpServerConnection: a first-generation connection around a socket
// a listener has accepted. The first-generation HTTP server connection
// derives from it.
#pragma once

#include <vorn/TcpConnection.h>

namespace vorn {

class QRVQD_API TcpServerConnection : public TcpConnection {
 public:
  TcpServerConnection() {}

  // Adopts `sock` on `select` (not null) and opens it at once: on success the
  // connection is OPEN and on_open has run. On failure the socket is adopted
  // but the connection stays PEND_OPEN and the caller must close it.
  int server_setup(Selector* select, int sock, closefunc closer, unsigned int id, void* closure);

 protected:
  void on_open() override {}
  void on_close(int) override {}
  bool on_handshake_data(void*, size_t, size_t*) override { return true; }
  void on_inactivity(time_t) override {}
};

}  // namespace vorn
