/*
 * Runs one Boost.Asio io_service on a thread of its own and hands out steady timers bound to it,
 * so every timer handler runs on that thread.
 */
#include "private/TimerManager.h"

#include <boost/asio/executor_work_guard.hpp>

namespace Quorvel {
namespace Datafeed {

TimerManager::TimerManager() : m_service(std::make_shared<boost::asio::io_service>()) {
  m_thread = std::thread([service = m_service] {
    // Keeps run() waiting while no timer is armed.
    auto work = boost::asio::make_work_guard(*service);
    service->run();
  });
}

TimerManager::~TimerManager() {
  m_service->stop();
  if (!m_thread.joinable()) return;
  // A thread cannot join itself; when the manager is destroyed on its own thread, that thread is
  // detached and keeps the service alive through its shared pointer.
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

TimerManager::TimerPtr TimerManager::create_timer() {
  return std::make_shared<boost::asio::steady_timer>(*m_service);
}

}  // namespace Datafeed
}  // namespace Quorvel
