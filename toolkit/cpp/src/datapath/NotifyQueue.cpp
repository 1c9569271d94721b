#include "private/NotifyQueue.h"

#include <sys/prctl.h>

#include "DataPathTexts.h"

namespace Quorvel {
namespace Datafeed {
namespace detail {

std::atomic<int> g_notify_time_limit_ms(10);
std::atomic<size_t> g_notify_message_limit(100);
std::atomic<size_t> g_notify_capacity(1000000);

NotifyTimerThread& notify_timer_thread() {
  // Deliberately never destroyed: queues may be released during static
  // destruction, and a joinable std::thread destroyed at exit would abort.
  static NotifyTimerThread* shared = new NotifyTimerThread();
  return *shared;
}

void start_notify_timer_thread(NotifyTimerThread& shared) {
  shared.thread = std::thread([&shared] {
    // A queue's time limit is its readers' latency bound: expiries are not
    // to be coalesced by the kernel's default 50 us slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto work = boost::asio::make_work_guard(shared.service);
    shared.service.run();
  });
}

void log_pipe_open_failed(int error) {
  VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::UNABLE_TO_OPEN_PIPE << error);
}

void log_notify_failed(int fd, int error) {
  VORN_LOG(vorn::VORN_LOG_ERROR,
           DataPathText::UNABLE_TO_NOTIFY << fd << DataPathText::COLON_ERROR << error);
}

void log_drain_failed(int fd, int error) {
  VORN_LOG(vorn::VORN_LOG_ERROR,
           DataPathText::UNABLE_TO_DRAIN << fd << DataPathText::COLON_ERROR << error);
}

void log_timer_error(const boost::system::error_code& ec) {
  VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::TIMER_ERROR << ec.message());
}

void log_dropped(int fd, uint64_t dropped_now, uint64_t dropped_total, size_t capacity) {
  VORN_LOG(vorn::VORN_LOG_WARN, DataPathText::QUEUE_FULL_1
                                    << fd << DataPathText::QUEUE_FULL_2 << capacity
                                    << DataPathText::QUEUE_FULL_3 << dropped_now
                                    << DataPathText::QUEUE_FULL_4 << dropped_total << ")");
}

}  // namespace detail
}  // namespace Datafeed
}  // namespace Quorvel
