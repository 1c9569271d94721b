// A thread-safe queue of multipart messages that a poller reads like a
// socket: writers on any thread enqueue onto an in-process PAIR socket, and
// the handler runs on the polling thread for each message, in order.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "LockingUuidGenerator.h"
#include "Pollable.h"

namespace pxn {

class QRVQD_API PollableLockingQueue : public IPollable {
 public:
  // How long enqueue() waits for a reader or for room before giving up.
  static constexpr int kDefaultSendTimeoutMs = 5000;

  PollableLockingQueue(const std::string& name, Poller::MessageHandler handler,
                       ISocketFactory::ptr socket_factory,
                       int send_timeout_ms = kDefaultSendTimeoutMs);
  ~PollableLockingQueue() override;

  // Takes the frames out of `message`. False (logged) when the message could
  // not be queued, e.g. no reader connected within the send time-out.
  bool enqueue(zmq::multipart_t& message);

  void attach_to_poller(Poller::ptr& poller) override;
  void remove_from_poller(Poller::ptr& poller) override;

  static LockingUuidGenerator s_uuid_generator;

 private:
  void open_writer(int send_timeout_ms);  // m_lock held

  std::mutex m_lock;
  std::string m_name;
  Poller::MessageHandler m_message_handler;
  ISocket::ptr m_to_poller;
  ISocket::ptr m_from_queue;
  std::string m_pair_address;
  ISocketFactory::ptr m_socket_factory;
  int m_send_timeout_ms = kDefaultSendTimeoutMs;
};

}  // namespace pxn
