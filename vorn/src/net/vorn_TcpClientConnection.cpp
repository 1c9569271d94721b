// Outgoing first-generation connections.
#include <vorn/Logger.h>
#include <vorn/TcpClientConnection.h>
#include <vorn/sys/networking.h>

#include "net/NetTexts.h"

namespace vorn {

TcpClientConnection::TcpClientConnection(Selector* selector) {
  // A null selector falls back to the default loop, so the connection always has a loop to
  // register with.
  set_selector(selector != nullptr ? selector : Selector::get_default());
}

int TcpClientConnection::connect(const char* host_port) {
  // A null string is rejected with EINVAL before parsing, and logged like a parse failure but
  // without the input text.
  if (host_port == nullptr) {
    VORN_LOG(VORN_LOG_ERROR,
             NetText::PARSE_IP_PORT << SYS_ERROR_EINVAL << NetText::PARSE_IP_PORT_ON);
    return SYS_ERROR_EINVAL;
  }
  unsigned ip = 0;
  unsigned short port = 0;
  const int err = sys_parse_ip_port(host_port, &ip, &port, 0);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR,
             NetText::PARSE_IP_PORT << err << NetText::PARSE_IP_PORT_ON << host_port);
    // A parse error is returned unchanged, and no connect is attempted.
    return err;
  }
  // Hands the parsed address and port to the numeric overload.
  return connect(ip, port);
}

}  // namespace vorn
