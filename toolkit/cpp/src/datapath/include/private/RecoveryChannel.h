// The component through which replayed market data arrives: one XSUB socket
// towards the feed servers' recovery endpoint, and a data queue of the
// collector (source RECOVERY). Every replayed message is decoded with the
// channel's own pools into its notify queue; the data messages are counted
// per one-time topic, and the server's recovery-complete message for a
// one-time topic carries that count to the consumer.
//
// The completion travels through the same queues as its data, as an in-band
// marker: the consumer hears of it only after every recovered message before
// it has been delivered (or dropped because nothing was registered for it).
// A range still open when the connection closes (a disconnect, or a message
// over the size limit) ends the same way with a completion of the channel's
// own, marked cut short.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <MD/MD_Message.h>
#include <MsgHeader.h>

#include "SocketMonitor.h"
#include "private/DataPathCallbacks.h"
#include "private/DataQueue.h"
#include "private/NotifyQueue.h"
#include "private/ZmqComponent.h"

namespace Quorvel {
namespace Datafeed {

namespace ServerMessages {
class RecoveryComplete;
}

class RecoveryChannel : public ZmqComponent, public IDataQueue {
 public:
  RecoveryChannel(ServerMessageCallback on_server_message,
                  pxn::ISocketMonitor::Callback on_connection_change, int id,
                  const SocketFactorySet& factories);
  ~RecoveryChannel() override;

  void init() override;
  void close_sockets() override;
  Error handle_control_message(zmq::multipart_t& request, zmq::multipart_t& results) override;

  vorn::sys_socket_t get_fd() const override { return m_local_queue.get_fd(); }
  void swap(std::queue<Message::ptr>& queue) override { m_local_queue.swap(queue); }
  uint64_t dropped() const { return m_local_queue.dropped(); }

 private:
  struct Progress {
    unsigned int count = 0;
    std::string topic;  // the topic of the last data message
  };

  void on_recovery_message(zmq::multipart_t& message);
  void on_oversized_message(uint64_t size);
  // Hands a completion to the consumer behind the data of its one-time
  // topic, with their count.
  void hand_over(const std::shared_ptr<ServerMessages::RecoveryComplete>& complete);
  void end_open_ranges();

  ServerMessageCallback m_on_server_message;
  pxn::ISocketMonitor::Callback m_on_connection_change;
  pxn::ISocket::ptr m_recovery_sock;
  Connections m_connections;  // of the recovery socket
  std::thread m_monitor_thread;
  pxn::ISocketMonitor::ptr m_monitor;
  std::map<std::string, Progress> m_message_count;
  // One-time topics subscribed and not yet completed or unsubscribed.
  std::set<std::string> m_open;
  mutable NotifyQueue<Message::ptr> m_local_queue;
  const MD::MD_Message::Allocator m_allocator;
  MsgHeader m_msg_header;
  std::string m_ott;
};

}  // namespace Datafeed
}  // namespace Quorvel
