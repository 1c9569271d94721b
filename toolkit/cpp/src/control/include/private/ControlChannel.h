// The consumer's one connection to the feed servers' control endpoint: a
// DEALER socket (identity = the connection id) over which every encrypted
// request leaves and every control message of the servers arrives.
//
// A component (ZmqComponent, id 0) with its own thread and poller, commanded
// only through the component control protocol: CONNECT [address][identity]
// and DISCONNECT [address], each with the connect attempt it belongs to when
// the requester names one (ZmqComponent::Connections), and
// ENCRYPTED_REQUEST [request id][IV][ciphertext]. It
// encrypts and decrypts nothing: requests arrive ready-made and go out
// unchanged; received messages are decoded by ServerMessage::build and handed
// to the server-message callback. Connection changes (from a socket monitor,
// and `false` on a requested DISCONNECT) go to the connection callback, which
// is called from the monitor thread and the component thread alike.
//
// Sending never blocks the component thread: a request that ZeroMQ cannot
// queue at once (no peer) fails with QD_E_NO_CONN and is dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SocketMonitor.h"
#include "private/ServerMessages.h"
#include "private/ZmqComponent.h"

namespace Quorvel {
namespace Datafeed {

class ControlChannel : public ZmqComponent {
 public:
  typedef std::function<void(bool)> ConnectionCallback;
  typedef std::function<void(const std::shared_ptr<ServerMessages::ServerMessage>&)>
      MessageCallback;

  ControlChannel(ConnectionCallback on_connection_change, MessageCallback on_server_message, int id,
                 const SocketFactorySet& factories);
  ~ControlChannel() override;

  void init() override;
  void close_sockets() override;
  Error handle_control_message(zmq::multipart_t& message, zmq::multipart_t& reply) override;

  // Poll handler of the server socket (component thread).
  void on_server_message(zmq::multipart_t& message);
  // A server message over the size limit, all frames together: refused as
  // ZeroMQ refuses a frame over it, by closing the connection.
  void on_oversized_message(uint64_t size);
  // Body of the monitor thread: reports the server socket's connection
  // changes until the monitor is stopped.
  void create_and_start_monitor();

 private:
  ConnectionCallback m_on_connection_change;
  MessageCallback m_on_server_message;
  pxn::ISocket::ptr m_server_sock;
  // Made on the component thread during start-up (before start() returns),
  // so once the component thread is joined it is settled for the destructor.
  pxn::ISocketMonitor::ptr m_monitor;
  std::thread m_mon_thread;
  // Set from a requested DISCONNECT until the next CONNECT: a connection
  // closed meanwhile was closed on the consumer's behalf.
  std::atomic<bool> m_disconnecting{false};
  Connections m_connections;  // of the server socket
  std::string m_identity;     // of the latest connect carried out (component thread)
  // What the monitor last reported of the server socket, false again from
  // each connect carried out; held while a report is made, so that one made
  // for a connection taken over never follows a newer report of the monitor.
  std::mutex m_peer_lock;
  bool m_peer_up = false;
};

}  // namespace Datafeed
}  // namespace Quorvel
