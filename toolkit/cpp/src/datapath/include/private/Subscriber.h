// The component that owns the connection to one data port of the feed
// servers: an XSUB socket towards host:port through which it subscribes and
// unsubscribes one-time topics, and an in-process publisher towards the
// workers. Every data message is stamped with its receive time and forwarded
// unchanged to exactly one worker chosen by a hash of its topic (a snapshot
// completion to every worker), between an 8-byte worker index frame (on
// which each worker filters) and an 8-byte receive-time frame. A socket
// monitor on a thread of its own reports connection changes.
//
// Hand-over to the workers never blocks the socket thread: a message for a
// worker at its high-water mark is dropped and counted, except a snapshot
// completion, which is retried for a while and reported at ERROR if it still
// cannot be handed over.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <MsgHeader.h>

#include "SocketMonitor.h"
#include "private/DataPathCallbacks.h"
#include "private/LatencyTracker.h"
#include "private/ZmqComponent.h"

namespace Quorvel {
namespace Datafeed {

class Subscriber : public ZmqComponent {
 public:
  Subscriber(pxn::ISocketMonitor::Callback callback, int id, uint16_t port, size_t worker_count,
             int high_watermark, const SocketFactorySet& factories,
             std::shared_ptr<LatencyTracker> latency_tracker);
  ~Subscriber() override;

  std::string pub_address() const { return m_pub_addr; }

  void init() override;
  void close_sockets() override;
  Error handle_control_message(zmq::multipart_t& message, zmq::multipart_t& results_out) override;

  // The worker a topic's messages go to: boost-style hash_range of its bytes
  // modulo the worker count.
  static uint64_t topic_hash(const unsigned char* bytes, size_t size);
  // Messages a worker pipe at its high-water mark refused.
  uint64_t dropped() const { return m_dropped.load(); }

  // How long a snapshot completion is retried for a full worker pipe.
  static constexpr int SNAPSHOT_COMPLETE_RETRY_MS = 2000;

 private:
  void configure_socket_options(pxn::ISocket& socket);
  void on_subscriber_message(zmq::multipart_t& message);
  void on_oversized_message(uint64_t size);
  // False when the worker's pipe refused the message (it is then left whole
  // in `message` only when `keep_on_refusal` is set).
  bool send_to_worker(size_t worker_id, zmq::multipart_t& message, uint64_t timestamp);
  void send_snapshot_complete(zmq::multipart_t& message, uint64_t timestamp);
  std::string address_for_port(const std::string& host, uint16_t port);
  void note_drop(size_t worker_id);

  pxn::ISocketMonitor::Callback m_on_connection_change;
  pxn::ISocket::ptr m_sub_sock;
  pxn::ISocket::ptr m_pub_sock;
  uint16_t m_port;
  std::thread m_monitor_thread;
  pxn::ISocketMonitor::ptr m_monitor;
  const std::string m_pub_addr;
  size_t m_worker_count;
  int32_t m_high_watermark;
  std::string m_host;
  Connections m_connections;  // of the SUB socket
  std::shared_ptr<LatencyTracker> m_latency_tracker;
  MsgHeader m_msg_header;
  std::atomic<uint64_t> m_dropped{0};
  std::chrono::steady_clock::time_point m_last_drop_log{};
};

}  // namespace Datafeed
}  // namespace Quorvel
