// Interfaces of objects that put their sockets into a poller (IPollable) or
// start a socket monitor on one of them (IMonitorable): the pollable queue,
// the responder, the compressing proxy's core and interfaces, and the
// compressing proxy publisher.
#pragma once

#include "Poller.h"
#include "SocketMonitor.h"

namespace pxn {

class QRVQD_API IPollable {
 public:
  virtual void attach_to_poller(Poller::ptr& poller) = 0;
  virtual void remove_from_poller(Poller::ptr& poller) = 0;
  virtual ~IPollable() = default;
};

class QRVQD_API IMonitorable {
 public:
  virtual ~IMonitorable() = default;
  // Starts `monitor` on one of the object's sockets; blocks as the
  // monitor's start() does.
  virtual void attach_to_monitor(ISocketMonitor& monitor) = 0;
};

}  // namespace pxn
