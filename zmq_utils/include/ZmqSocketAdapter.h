// The ZeroMQ implementations of the socket abstraction: the socket adapter
// and its factory (which owns the library's only ZeroMQ context), and the
// poll list over adapters. Components receive the factories; only the
// socket monitor and the poll list look through to the raw handles.
#pragma once

#include <memory>
#include <mutex>

#include "ISocket.h"

namespace pxn {

class QRVQD_API ZmqSocketAdapter : public ISocket {
 public:
  ZmqSocketAdapter(zmq::context_t& context, int type);
  ~ZmqSocketAdapter() override;

  ZmqSocketAdapter(const ZmqSocketAdapter&) = delete;
  ZmqSocketAdapter& operator=(const ZmqSocketAdapter&) = delete;

  using ISocket::recv;
  using ISocket::send;
  using ISocket::setsockopt;

  void close() override;
  void setsockopt(int option, const void* value, size_t length) override;
  void getsockopt(int option, void* value, size_t* length) override;
  void bind(const std::string& address) override;
  void unbind(const std::string& address) override;
  void connect(const std::string& address) override;
  void disconnect(const std::string& address) override;
  bool connected() override;
  size_t send(const void* data, size_t length, int flags) override;
  bool send(zmq::message_t& frame, int flags) override;
  bool send(zmq::message_t&& frame, int flags) override;
  size_t recv(void* buffer, size_t length, int flags) override;
  bool recv(zmq::message_t& frame, int flags) override;
  bool recv(zmq::multipart_t& message, int flags) override;

  operator void*() { return m_impl.handle(); }
  operator void const*() const { return m_impl.handle(); }

  // Switches ZeroMQ monitoring of this socket on towards `address` and gives
  // `monitor` its PAIR socket. Call it on the thread that uses this socket.
  // The adapter switches monitoring off again when it is closed, on the
  // closing thread, so no monitor ever reaches a closed handle. `keep_alive`
  // (may be empty) is held while monitoring is on: a monitor kept alive so is
  // released only by the switch-off, which runs on this socket's thread.
  void monitor(zmq::monitor_t& monitor, const std::string& address, int events,
               std::shared_ptr<void> keep_alive = std::shared_ptr<void>());
  // Switches monitoring off now when `monitor` is the one watching this
  // socket; false when it is not (or no longer) watching.
  bool release_monitor(zmq::monitor_t& monitor);

 private:
  void switch_monitor_off();
  // m_monitor_lock held; returns the keep-alive reference, to be dropped
  // once the lock is released (dropping it may destroy the monitor).
  std::shared_ptr<void> switch_monitor_off_locked();

  zmq::socket_t m_impl;
  std::mutex m_monitor_lock;
  zmq::monitor_t* m_monitor = nullptr;
  std::shared_ptr<void> m_monitor_keep_alive;
};

class QRVQD_API ZmqSocketAdapterFactory : public ISocketFactory {
 public:
  ZmqSocketAdapterFactory();
  ZmqSocketAdapterFactory(int io_threads, int max_sockets);
  // Terminating the context waits until every socket made here is closed.
  ~ZmqSocketAdapterFactory() override = default;

  ISocket::u_ptr create_unique(int type) override;
  ISocket::ptr create_shared(int type) override;

 private:
  zmq::context_t m_context;
};

class QRVQD_API ZmqPoll : public IPoll {
 public:
  bool set_poll_items(PollItems& items) override;
  int poll(long timeout_ms) override;

 private:
  std::vector<PollItem> m_pollitems;
  std::vector<zmq_pollitem_t> m_zmqitems;
};

class QRVQD_API ZmqPollFactory : public IPollFactory {
 public:
  IPoll::ptr create_shared() override;
};

}  // namespace pxn
