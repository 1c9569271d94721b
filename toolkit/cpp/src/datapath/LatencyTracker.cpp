/*
 * Keeps two atomic latency figures per source and, while enabled, logs them as one line every
 * bucket interval and zeroes them. A timer drives the cycle: arm_locked waits, and on_bucket_end
 * prints, zeroes and re-arms. The waiting callback reaches the tracker only through a shared
 * Guard, whose owner the destructor clears. The callback also carries the generation it was armed
 * under. enable() and disable() bump that generation, so a late callback does nothing.
 */
#include "private/LatencyTracker.h"

#include <iomanip>
#include <sstream>

#include <vorn/Logger.h>

#include "DataPathTexts.h"

namespace Quorvel {
namespace Datafeed {

const std::map<LatencyTracker::Source, std::string> LatencyTracker::SOURCE_NAMES = {
    {SUBSCRIBER, "Subscriber"},
    {WORKER, "Worker"},
    {CALLBACK_QUEUE, "Callback Queue"},
    {DISPATCH, "Dispatch"},
    {CALLBACK_TIME, "Callback Time"}};

LatencyTracker::LatencyTracker(std::chrono::seconds bucket_interval,
                               TimerManager::ptr timer_manager)
    : m_guard(std::make_shared<Guard>()),
      m_timer_manager(timer_manager),
      m_timer(timer_manager->create_timer()),
      m_bucket_interval(bucket_interval),
      m_enabled(false) {
  m_guard->owner = this;
  for (int i = 0; i < COUNT; ++i) {
    m_real_latencies[i] = 0;
    m_toolkit_latencies[i] = 0;
  }
}

// Clearing owner under the guard's lock waits for any callback already inside on_bucket_end and
// turns later callbacks away.
LatencyTracker::~LatencyTracker() {
  std::lock_guard<std::mutex> guard(m_guard->lock);
  m_guard->owner = nullptr;
  std::lock_guard<std::mutex> lock(m_lock);
  m_timer->cancel();
}

void LatencyTracker::enable(std::chrono::seconds bucket_interval) {
  // An interval under one second, such as 0, becomes one second.
  if (bucket_interval < std::chrono::seconds(1)) bucket_interval = std::chrono::seconds(1);
  set_bucket_interval(bucket_interval);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_generation;
    m_enabled = true;
  }
  // Called after m_lock is released, because reset() takes m_lock itself.
  reset();
}

void LatencyTracker::disable() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_timer->cancel();
  ++m_generation;
  m_enabled = false;
}

void LatencyTracker::set_bucket_interval(std::chrono::seconds bucket_inteval) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_bucket_interval = bucket_inteval;
}

std::chrono::seconds LatencyTracker::get_bucket_interval() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_bucket_interval;
}

std::string LatencyTracker::to_string(Source source) {
  auto it = SOURCE_NAMES.find(source);
  return it != SOURCE_NAMES.end() ? it->second : std::to_string(static_cast<int>(source));
}

void LatencyTracker::reset() {
  // The counters are atomics, so they are zeroed here without m_lock.
  for (int i = 0; i < COUNT; ++i) m_real_latencies[i] = 0;
  for (int i = 0; i < COUNT; ++i) m_toolkit_latencies[i] = 0;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_enabled) arm_locked();
}

void LatencyTracker::arm_locked() {
  const uint64_t generation = m_generation;
  m_timer->expires_from_now(m_bucket_interval);
  std::shared_ptr<Guard> guard = m_guard;
  m_timer->async_wait([guard, generation](const boost::system::error_code& ec) {
    // A cancelled wait ends here without touching the guard.
    if (ec == boost::asio::error::operation_aborted) return;
    std::lock_guard<std::mutex> lock(guard->lock);
    if (guard->owner != nullptr) guard->owner->on_bucket_end(generation);
  });
}

void LatencyTracker::on_bucket_end(uint64_t generation) {
  // The lock is held while the line is queued, so a disable() that has
  // returned is never followed by a line.
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_enabled || generation != m_generation) return;
  print();
  for (int i = 0; i < COUNT; ++i) m_real_latencies[i] = 0;
  for (int i = 0; i < COUNT; ++i) m_toolkit_latencies[i] = 0;
  arm_locked();
}

std::string LatencyTracker::format_line() const {
  std::ostringstream os;
  os << DataPathText::LATENCIES;
  // Each of these four sources shows the real figure at width 4 and the toolkit figure at width 3.
  // Real 12 and toolkit 3 give " Subscriber [  12 (  3)]". CALLBACK_TIME follows with its real
  // figure only.
  for (Source s : {SUBSCRIBER, WORKER, CALLBACK_QUEUE, DISPATCH}) {
    os << ' ' << SOURCE_NAMES.at(s) << " [" << std::setw(4) << m_real_latencies[s].load() << " ("
       << std::setw(3) << m_toolkit_latencies[s].load() << ")]";
  }
  os << ' ' << SOURCE_NAMES.at(CALLBACK_TIME) << " [" << std::setw(4)
     << m_real_latencies[CALLBACK_TIME].load() << "]";
  return os.str();
}

void LatencyTracker::print() { VORN_LOG(vorn::VORN_LOG_INFO, format_line()); }

}  // namespace Datafeed
}  // namespace Quorvel
