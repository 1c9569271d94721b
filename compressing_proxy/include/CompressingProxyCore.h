// The core of the compressing proxy: the DEALER socket towards a remote
// compression router, and the bucket of outgoing messages. Messages from the
// local interface (over an in-process PAIR) are collected and sent as one
// compressed batch frame once the byte limit is reached; batch frames from
// the router are inflated, unpacked and passed to the interface. Every
// handler runs on the thread of the poller the core is attached to.
//
// Batch layout (the wire format shared with the router): for each message,
// one byte frame count, then per frame a 2-byte little-endian length and the
// frame's bytes; the whole batch is gzip-compressed into one frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vorn/DynBuffer.h>

#include "MessageBucket.h"
#include "Pollable.h"
#include "PollableLockingQueue.h"

namespace pxn {

class QRVQD_API CompressingProxyCore : public IPollable, public IMonitorable {
 public:
  enum Command : uint32_t {
    RELEASE_BUCKET_MESSAGES = 0,
    // Switches monitoring of the core socket on, on the poller's thread, for
    // the monitor handed to attach_to_monitor().
    WATCH_CORE_SOCKET = 2
  };

  // Largest inflated batch accepted from the router.
  static constexpr size_t kMaxInflatedBatchBytes = size_t(16) << 20;
  static constexpr size_t kMaxFramesPerMessage = 255;
  static constexpr size_t kMaxFrameBytes = 65535;
  // What one batch from the router may unpack into. Batches are released at
  // a few hundred bytes; these bounds only keep a small frame that inflates
  // to megabytes of tiny messages from costing gigabytes of message objects.
  static constexpr size_t kMaxBatchMessages = 65536;
  static constexpr size_t kMaxBatchFrames = 262144;
  // Frame bytes plus an estimate of the memory each message and frame object
  // costs beside its bytes.
  static constexpr size_t kMaxBatchHeldBytes = size_t(48) << 20;
  static constexpr size_t kHeldBytesPerMessage = 512;
  static constexpr size_t kHeldBytesPerFrame = 64;

  CompressingProxyCore(const std::string& interface_address, ISocketFactory::ptr socket_factory);
  ~CompressingProxyCore() override;

  void attach_to_poller(Poller::ptr& poller) override;
  void remove_from_poller(Poller::ptr& poller) override;
  // Switches monitoring on through the poller's thread, then runs the
  // monitor's loop on the calling thread until it is stopped.
  void attach_to_monitor(ISocketMonitor& monitor) override;

  // Poller's thread only.
  void connect(const std::string& router_address);
  void connect(const std::string& router_address, const std::string& identity);
  void disconnect(const std::string& router_address);
  void close();

  void set_byte_limit(size_t limit) { m_byte_limit = limit; }
  void set_time_limit(std::chrono::milliseconds limit) { m_time_limit = limit; }

  // Queue for control commands from any thread (a 4-byte Command frame);
  // empty until attached.
  std::shared_ptr<PollableLockingQueue> control_queue() { return m_control_queue; }

  // The batch format. pack() leaves out (and logs) messages the layout
  // cannot carry; unpack() refuses a batch whose counts or lengths run past
  // its end, or that would unpack past the bounds above, and then appends
  // nothing; compress() and decompress() return 0 or the codec's error code. decompress() also
  // refuses a frame that does not end at the end of the stream or at a flush point (Z_BUF_ERROR):
  // the part that inflated is not a whole batch.
  static void pack(const std::vector<zmq::multipart_t>& messages, vorn::DynBuffer& buffer_out);
  static bool unpack(const vorn::DynBuffer& data, std::vector<zmq::multipart_t>& messages_out);
  static int compress(const vorn::DynBuffer& data, vorn::DynBuffer& compressed_out);
  static int decompress(const zmq::message_t& compressed, vorn::DynBuffer& data_out);

 private:
  void on_interface_pair_message(zmq::multipart_t& message);
  void on_core_socket_message(zmq::multipart_t& message);
  void on_control_socket_message(zmq::multipart_t& message);
  void release_bucket_messages();
  void watch_core_socket();

  const std::string m_interface_address;
  ISocketFactory::ptr m_socket_factory;
  ISocket::ptr m_interface_pair;
  ISocket::ptr m_core_socket;
  size_t m_byte_limit;
  std::chrono::milliseconds m_time_limit;
  MessageBucket m_bucket;
  std::shared_ptr<PollableLockingQueue> m_control_queue;

  // Hand-over of a monitor to the poller's thread.
  std::mutex m_monitor_lock;
  std::condition_variable m_monitor_cv;
  ISocketMonitor* m_pending_monitor = nullptr;
  bool m_monitor_watching = false;
};

}  // namespace pxn
