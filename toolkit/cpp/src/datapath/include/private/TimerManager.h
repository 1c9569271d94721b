// The consumer's timer thread: one Asio service run by one thread, handing
// out steady-clock timers whose handlers all run on that thread, one at a
// time. Command time-outs, snapshot time-outs and the latency tracker's
// buckets use it. (The framework's vorn::TimerManager is a different class
// that serves an event loop.)
#pragma once

#include <memory>
#include <thread>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Quorvel {
namespace Datafeed {

class TimerManager {
 public:
  typedef std::shared_ptr<TimerManager> ptr;
  typedef std::shared_ptr<boost::asio::steady_timer> TimerPtr;

  // Starts the thread; returns without waiting for it.
  TimerManager();
  // Stops the service (handlers not yet run are discarded) and joins the
  // thread. When the last owner lets go inside a timer handler (a cancelled
  // handler holding the last reference to its subscription, say), the thread
  // cannot join itself: it is detached and ends once that handler returns.
  ~TimerManager();

  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // A timer bound to this manager; its handlers run on the timer thread.
  TimerPtr create_timer();

 private:
  // Shared with the thread, which may outlive this object (see above).
  std::shared_ptr<boost::asio::io_service> m_service;
  std::thread m_thread;
};

}  // namespace Datafeed
}  // namespace Quorvel
