// Accepted first-generation connections.
#include <vorn/Logger.h>
#include <vorn/TcpServerConnection.h>
#include <vorn/sys/networking.h>

#include <string>

#include "net/NetTexts.h"

namespace vorn {

int TcpServerConnection::server_setup(Selector* select, int sock, closefunc closer, unsigned int id,
                                      void* closure) {
  unsigned ip = 0;
  unsigned short port = 0;
  std::string peer;
  const int perr = sys_getpeername(sock, &ip, &port);
  if (perr != 0) {
    VORN_LOG(VORN_LOG_WARN, NetText::GETPEERNAME << perr);
    peer = NetText::UNKNOWN_PEER;
  } else {
    peer = sys_ip_port_to_string(ip, port);
  }
  set_selector(select);
  set_func(closer, id, closure);
  begin_setup(sock);
  return end_setup(peer.c_str());
}

}  // namespace vorn
