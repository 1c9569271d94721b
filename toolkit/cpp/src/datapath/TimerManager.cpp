#include "private/TimerManager.h"

#include <boost/asio/executor_work_guard.hpp>

namespace Quorvel {
namespace Datafeed {

TimerManager::TimerManager() {
  m_thread = std::thread([this] {
    // Keeps run() waiting while no timer is armed.
    auto work = boost::asio::make_work_guard(m_service);
    m_service.run();
  });
}

TimerManager::~TimerManager() {
  m_service.stop();
  if (m_thread.joinable()) m_thread.join();
}

TimerManager::TimerPtr TimerManager::create_timer() {
  return std::make_shared<boost::asio::steady_timer>(m_service);
}

}  // namespace Datafeed
}  // namespace Quorvel
