// Runs a poller on a thread of its own: the derived class registers its
// sockets and pollable objects in initialize_poller(), which the reactor's
// thread calls before its first poll. The compressing proxy publisher is one.
#pragma once

#include <atomic>
#include <future>
#include <thread>

#include "Poller.h"

namespace pxn {

class QRVQD_API ZmqReactor {
 public:
  ZmqReactor(const IPollFactory::ptr& poll_factory, long poll_timeout_ms, size_t poll_batch_size);
  // Stops and joins a running loop. A derived class whose handlers use its
  // own members calls stop() in its destructor first.
  virtual ~ZmqReactor();

  ZmqReactor(const ZmqReactor&) = delete;
  ZmqReactor& operator=(const ZmqReactor&) = delete;

  // Returns once the reactor's thread has run initialize_poller().
  void start();
  // Ends the loop after its current poll and joins the thread; a no-op when
  // not running.
  void stop();

 protected:
  virtual void initialize_poller() = 0;

  Poller::ptr m_poller;
  long m_poll_timeout_ms;
  std::atomic<bool> m_continue_running;
  std::thread m_poller_thread;

 private:
  void run(std::promise<void> initialized);

  // A loop that ended closed every socket of its poller; a restart gets a
  // fresh poller so the closed registrations are not polled again.
  IPollFactory::ptr m_poll_factory;
  size_t m_poll_batch_size;
  bool m_has_run = false;
};

}  // namespace pxn
