// The first-generation listener's non-template half: accepting and its log
// lines.
#include <vorn/Logger.h>
#include <vorn/TcpServer.h>
#include <vorn/sys/networking.h>

#include "net/NetTexts.h"

namespace vorn {
namespace detail {

int TcpServerBase::accept_one(sys_socket_t listen_sock, sys_socket_t* sock,
                              std::string* description) {
  VORN_LOG(VORN_LOG_INFO, NetText::CLIENT_CONNECTED);
  unsigned ip = 0;
  unsigned short port = 0;
  const int err = sys_tcp_accept(listen_sock, sock, &ip, &port);
  if (err == SYS_ERROR_EINTR || err == SYS_ERROR_EWOULDBLOCK) return err;
  if (err != 0) {
    if (is_resource_shortage(err)) {
      // Every readable event would fail the same way until a descriptor or
      // some memory is freed: say so a few times, not once per retry.
      VORN_LOG_LIMITED(VORN_LOG_ERROR, 10,
                       NetText::ACCEPT_FAILED << err << NetText::ACCEPT_PAUSED_RETRY
                                              << ACCEPT_RETRY_MS << NetText::ACCEPT_PAUSED_UNIT);
    } else {
      VORN_LOG(VORN_LOG_ERROR, NetText::ACCEPT_FAILED << err);
    }
    return err;
  }
  *description = sys_ip_port_to_string(ip, port);
  VORN_LOG(VORN_LOG_INFO,
           NetText::ACCEPTED_FROM << *description << NetText::ACCEPTED_ON_FD << *sock);
  return 0;
}

bool TcpServerBase::is_resource_shortage(int err) {
  return err == 24 /* EMFILE */ || err == 23 /* ENFILE */ || err == 105 /* ENOBUFS */ ||
         err == 12 /* ENOMEM */;
}

void TcpServerBase::log_capacity_reached() {
  VORN_LOG(VORN_LOG_WARN, NetText::CAPACITY_REACHED);
  VORN_LOG(VORN_LOG_INFO, NetText::DISABLING_ACCEPT);
}

void TcpServerBase::log_removing(const std::string& description) {
  VORN_LOG(VORN_LOG_INFO, NetText::REMOVING_CLIENT << description);
}

void TcpServerBase::log_enabling() { VORN_LOG(VORN_LOG_INFO, NetText::ENABLING_ACCEPT); }

int TcpServerBase::open_listener(unsigned short port, unsigned int ip, sys_socket_t* sock,
                                 unsigned short* bound_port) {
  const int err = sys_tcp_server_open(sock, port, true, ip, 0, 0);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::LISTEN_FAILED << port << NetText::LISTEN_FAILED_ERR << err);
    return err;
  }
  unsigned local_ip = 0;
  sys_getsockname(*sock, &local_ip, bound_port);
  return 0;
}

}  // namespace detail
}  // namespace vorn
