// The socket, poll and monitor factories the consumer makes once and every
// component, the control channel and the compressing proxy publisher keep a
// copy of. Members are released in reverse order: monitor, poll, socket, so
// the socket factory (and its ZeroMQ context) goes last.
#pragma once

#include <memory>

#include "ISocket.h"
#include "SocketMonitor.h"

namespace Quorvel {
namespace Datafeed {

struct SocketFactorySet {
  std::shared_ptr<pxn::ISocketFactory> socket;
  std::shared_ptr<pxn::IPollFactory> poll;
  std::shared_ptr<pxn::ISocketMonitorFactory> monitor;
};

}  // namespace Datafeed
}  // namespace Quorvel
