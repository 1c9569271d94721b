// A worker is at once a component and a data queue of the collector. It
// receives, from every subscriber's in-process publisher, the messages
// addressed to its index, decodes live and snapshot updates into Messages
// with its own MD pools and fills their topic fields. While a snapshot is
// pending for a topic it holds back the live updates of that topic (and of
// the topics under it) in a bounded MessageQueue, delivers the snapshot
// updates at once and remembers each instrument's newest snapshot time; at
// completion it releases the held updates newer than their instrument's
// snapshot and acknowledges the snapshot count. Other stream messages
// (snapshot complete, snapshot error) go to the consumer as server messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <MD/MD_Message.h>
#include <MsgHeader.h>

#include "private/DataPathCallbacks.h"
#include "private/DataQueue.h"
#include "private/LatencyTracker.h"
#include "private/NotifyQueue.h"
#include "private/ZmqComponent.h"

namespace Quorvel {
namespace Datafeed {

// The updates of one topic held back while its snapshot is pending: a ring
// that keeps the newest K, and the newest snapshot time per instrument.
class MessageQueue {
 public:
  typedef std::shared_ptr<MessageQueue> ptr;

  explicit MessageQueue(unsigned int queue_size);

  // On a full ring `msg` comes back holding the oldest update, which the
  // caller drops.
  void enqueue(Message::ptr& msg);
  bool dequeue(Message::ptr& msg);
  void received_snapshot() { ++m_snapshot_count; }
  int snapshots_received() const { return m_snapshot_count; }
  // The last stored value wins, larger or not.
  void set_last_timestamp(const std::string& ticker, int64_t timestamp) {
    m_timestamp_map[ticker] = timestamp;
  }
  int64_t get_last_timestamp(const std::string& ticker) const;
  bool empty() const { return m_queue_size == 0; }
  size_t size() const { return m_queue_size; }

 private:
  void increment_index(size_t& index) { index = (index + 1) % m_max_queue_size; }

  std::vector<Message::ptr> m_msg_queue;
  uint32_t m_max_queue_size;
  size_t m_queue_size = 0;
  size_t m_queue_begin = 0;
  size_t m_queue_end = 0;
  std::map<std::string, int64_t> m_timestamp_map;
  int32_t m_snapshot_count = 0;
};

class Worker : public ZmqComponent, public IDataQueue {
 public:
  typedef std::map<std::string, MessageQueue::ptr> SnapshotMap;
  typedef std::map<std::string, std::string> OttMap;

  Worker(ServerMessageCallback message_callback, SnapshotCompleteAckCallback snapshot_callback,
         int id, int high_watermark, const SocketFactorySet& factories,
         std::shared_ptr<LatencyTracker> latency_tracker);
  ~Worker() override;

  void init() override;
  void close_sockets() override;
  Error handle_control_message(zmq::multipart_t& message, zmq::multipart_t& results_out) override;

  vorn::sys_socket_t get_fd() const override { return m_local_queue.get_fd(); }
  void swap(std::queue<Message::ptr>& queue) override { m_local_queue.swap(queue); }
  // Messages the worker's queue had to drop because the collector fell behind.
  uint64_t dropped() const { return m_local_queue.dropped(); }

 private:
  Error handle_snapshot_complete(zmq::multipart_t& message, std::string& topic_out,
                                 unsigned int& snapshots_received_out);
  void on_subscriber_message(zmq::multipart_t& message);
  void on_streaming_update(zmq::multipart_t& message, Message::ptr& msg);
  void on_snapshot_update(zmq::multipart_t& message, Message::ptr& msg);
  // False (after a rate-limited WARN) when the frame names no encoding.
  bool decode(const zmq::message_t& frame, Message& msg);

  ServerMessageCallback m_on_server_message;
  SnapshotCompleteAckCallback m_on_snapshot_complete_ack;
  pxn::ISocket::ptr m_sub_sock;
  SnapshotMap m_snap_map;
  OttMap m_ott_to_real_topic;
  int32_t m_high_watermark;
  mutable NotifyQueue<Message::ptr> m_local_queue;
  const MD::MD_Message::Allocator m_allocator;
  std::shared_ptr<LatencyTracker> m_latency_tracker;
  MsgHeader m_msg_header;
  std::string m_ott;
};

}  // namespace Datafeed
}  // namespace Quorvel
