// Both connection generations watch a connecting socket the same way: for
// writability (the connect finished) and readability (it failed at once).
#pragma once

#include <vorn/Logger.h>

#include "net/NetTexts.h"

namespace vorn {

// Registers `handler` for both directions on `sock`; logs and returns the
// first registration error. The caller undoes its own set-up on failure.
template <class Socket, class Handler>
int watch_connect(Socket& sock, Handler handler, int fd) {
  int err = sock.set_write(handler, nullptr);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::ADD_WRITE_NOTIFY << err << NetText::SOCKET_PART << fd);
    return err;
  }
  err = sock.set_read(handler, nullptr);
  if (err != 0)
    VORN_LOG(VORN_LOG_ERROR, NetText::ADD_READ_NOTIFY << err << NetText::SOCKET_PART << fd);
  return err;
}

}  // namespace vorn
