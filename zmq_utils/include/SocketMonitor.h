// Tells the owner of one ZeroMQ socket whether it is connected: each connect
// calls the owner's callback with true, each disconnect with false. The
// owner runs the blocking start() on a thread of its own and ends it with
// stop(). Subscribers, the recovery channel, the control channel and the
// compressing proxy publisher use it.
//
// ZeroMQ sockets are not thread-safe, so monitoring is switched on only by
// watch(), on the thread that uses the socket (start() waits for it), and off
// only on that thread too: by the socket adapter when the socket is closed or
// another monitor takes it over. A monitor made shared (as the factory makes
// it) is kept alive by the watched socket until then, so releasing it on
// another thread never reaches the socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ISocket.h"
#include "LockingUuidGenerator.h"

namespace pxn {

class QRVQD_API ISocketMonitor {
 public:
  typedef std::shared_ptr<ISocketMonitor> ptr;
  typedef std::function<void(bool)> Callback;

  virtual ~ISocketMonitor() = default;
  // Runs the event loop on the calling thread until stop(); waits for
  // watch() first when monitoring is not on yet.
  virtual void start(ISocket::ptr socket) = 0;
  // Asks start() to return; also a stop() that comes first makes the next
  // start() return at once.
  virtual void stop() = 0;
  virtual void set_callback(Callback callback) = 0;
  // Switches monitoring of `socket` on; call it on the thread that uses the
  // socket, before or while another thread runs start().
  virtual void watch(ISocket::ptr socket) = 0;
};

class QRVQD_API ISocketMonitorFactory {
 public:
  typedef std::shared_ptr<ISocketMonitorFactory> ptr;

  virtual ~ISocketMonitorFactory() = default;
  virtual ISocketMonitor::ptr create_shared() = 0;
};

class QRVQD_API ZmqMonitor : public ISocketMonitor,
                             public zmq::monitor_t,
                             public std::enable_shared_from_this<ZmqMonitor> {
 public:
  ZmqMonitor();
  ~ZmqMonitor() override;

  void start(ISocket::ptr socket) override;
  void stop() override;
  void set_callback(Callback callback) override;
  void watch(ISocket::ptr socket) override;

  const std::string& address() const { return m_address; }

  virtual void on_event_connected(const zmq_event_t& event, const char* address) override;
  virtual void on_event_disconnected(const zmq_event_t& event, const char* address) override;

  static LockingUuidGenerator s_uuid_generator;

 private:
  std::atomic<bool> m_continue_running;
  std::string m_address;
  Callback m_on_connection_change;
  std::mutex m_state_lock;
  std::condition_variable m_state_changed;
  bool m_stop_requested = false;
  bool m_switched_on = false;
  std::weak_ptr<ISocket> m_watched;
};

class QRVQD_API ZmqMonitorFactory : public ISocketMonitorFactory {
 public:
  ISocketMonitor::ptr create_shared() override;
};

}  // namespace pxn
