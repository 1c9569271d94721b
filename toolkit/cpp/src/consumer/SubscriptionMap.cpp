/*
 * Keeps the consumer's table of subscriptions, indexed twice, by normalised topic and by one-time
 * topic, plus the subscriber serving each data port. A subscription enters pending through
 * add_pending_subscription, becomes active or pending-snapshot in complete_subscription, may move
 * to pending-unsubscribe and back, and leaves through remove_subscription or clear. A requested
 * snapshot arms a steady timer whose handler holds a shared TimeoutContext instead of the map, so
 * a timer firing after the map is gone finds alive false and reports nothing. m_lock guards the
 * maps; the context's own lock guards the snapshot timeout, the alive flag and the callback's use.
 */
#include "private/SubscriptionMap.h"

#include <chrono>
#include <limits>

#include <boost/asio/error.hpp>
#include <boost/uuid/random_generator.hpp>

#include "private/ServerMessages.h"
#include "private/TimerManager.h"
#include "ConsumerTexts.h"

namespace Quorvel {
namespace Datafeed {

namespace {
// The cleared request id, stored once the answer a subscription waited for has come.
const boost::uuids::uuid NIL_UUID = boost::uuids::uuid();
}  // namespace

// Shared by the map and by every armed snapshot timer's handler. It outlives the map for as long
// as a handler still holds a reference.
struct SubscriptionMap::TimeoutContext {
  explicit TimeoutContext(MessageCallback cb) : callback(std::move(cb)) {}

  std::mutex lock;
  bool alive = true;
  // The default of 180 seconds. It is a signed 64-bit value so that complete_subscription can
  // compare it with the clock's remaining room.
  int64_t snapshot_timeout = 180;
  MessageCallback callback;
  // Used only under `lock`, to give each snapshot time-out report its own request id.
  boost::uuids::random_generator uuid_generator;
};

// Each snapshot request gets its own timer from the manager, and its counters start at zero.
SnapshotRequest::SnapshotRequest(const std::shared_ptr<TimerManager>& timer_manager)
    : timer(timer_manager->create_timer()),
      acks_received(0),
      snapshot_completes_received(0),
      total_count(0),
      expected_count(0) {}

Subscription::Subscription(const std::shared_ptr<TimerManager>& timer_manager)
    : port(0),
      snapshot_requested(false),
      state(PENDING_SUBSCRIBE),
      request_id(),
      snapshot_request(timer_manager),
      data_mode(QDConsumer::LIVE),
      state_before_unsubscribe(PENDING_SUBSCRIBE) {}

SubscriptionMap::SubscriptionMap(const std::shared_ptr<TimerManager>& timer_manager,
                                 MessageCallback callback)
    : m_timer_manager(timer_manager),
      m_context(std::make_shared<TimeoutContext>(std::move(callback))) {}

// Marks the context dead under its lock before clearing. A handler already waiting for that lock,
// or one that fires later, then reports nothing. clear then cancels the timers still armed.
SubscriptionMap::~SubscriptionMap() {
  {
    std::lock_guard<std::mutex> lock(m_context->lock);
    m_context->alive = false;
  }
  clear();
}

// Replaces any subscriber already registered for that port.
void SubscriptionMap::add_subscriber_for_port(SubscriberPtr subscriber, uint16_t port) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_port_to_subscriber[port] = std::move(subscriber);
}

SubscriptionMap::SubscriberPtr SubscriptionMap::get_subscriber_for_port(uint16_t port) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_port_to_subscriber.find(port);
  return it == m_port_to_subscriber.end() ? SubscriberPtr() : it->second;
}

std::vector<SubscriptionMap::SubscriberPtr> SubscriptionMap::get_subscribers() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<SubscriberPtr> out;
  out.reserve(m_port_to_subscriber.size());
  for (const auto& entry : m_port_to_subscriber) out.push_back(entry.second);
  return out;
}

// The entry is built outside the lock. It is refused, with both maps unchanged, when either its
// topic or its one-time topic is already present, so the two maps always hold the same
// subscriptions. A duplicate returns false, and the caller reports it.
bool SubscriptionMap::add_pending_subscription(SubscriberPtr subscriber, const std::string& topic,
                                               const std::string& one_time_topic, uint16_t port,
                                               bool snapshot_requested,
                                               QDConsumer::DataMode data_mode,
                                               boost::uuids::uuid request_id) {
  auto sub = std::make_shared<Subscription>(m_timer_manager);
  sub->topic = topic;
  sub->one_time_topic = one_time_topic;
  sub->port = port;
  sub->snapshot_requested = snapshot_requested;
  sub->data_mode = data_mode;
  sub->request_id = request_id;
  sub->subscriber = std::move(subscriber);
  sub->state = Subscription::PENDING_SUBSCRIBE;

  std::lock_guard<std::mutex> lock(m_lock);
  if (m_topic_to_subscription.count(topic) != 0) return false;
  if (m_ott_to_subscription.count(one_time_topic) != 0) return false;
  m_topic_to_subscription.emplace(topic, sub);
  m_ott_to_subscription.emplace(one_time_topic, sub);
  return true;
}

// Moves the subscription to PENDING_SNAPSHOT or ACTIVE and clears its request id. Only with a
// snapshot requested does it read the time-out and arm the timer.
bool SubscriptionMap::complete_subscription(const std::string& topic) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_topic_to_subscription.find(topic);
  if (it == m_topic_to_subscription.end()) return false;
  SubscriptionPtr sub = it->second;
  sub->state = sub->snapshot_requested ? Subscription::PENDING_SNAPSHOT : Subscription::ACTIVE;
  sub->request_id = NIL_UUID;
  if (sub->snapshot_requested) {
    int64_t timeout_sec;
    {
      std::lock_guard<std::mutex> context_lock(m_context->lock);
      timeout_sec = m_context->snapshot_timeout;
    }
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point now = Clock::now();
    const Clock::time_point latest = Clock::time_point::max();
    // Counts the whole seconds left before the clock's maximum. A time-out at least that large
    // expires at the maximum itself, so now + timeout cannot overflow. For example, 180 s with far
    // more room gives now + 180 s.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(latest - now).count();
    const Clock::time_point expiry =
        timeout_sec >= room ? latest : now + std::chrono::seconds(timeout_sec);
    boost::asio::steady_timer& timer = *sub->snapshot_request.timer;
    timer.expires_at(expiry);
    // The handler captures the context and the subscription by shared_ptr, not `this`, so it stays
    // valid after the entry or the whole map is gone.
    std::shared_ptr<TimeoutContext> context = m_context;
    timer.async_wait([context, sub](const boost::system::error_code& error) {
      on_snapshot_timeout(context, sub, error);
    });
  }
  return true;
}

// Saves the prior state only on the first move into PENDING_UNSUBSCRIBE. A second unsubscribe then
// keeps, for example, ACTIVE to restore, rather than PENDING_UNSUBSCRIBE. The request id becomes
// the unsubscribe command's id.
bool SubscriptionMap::set_pending_unsubscribe(const std::string& topic,
                                              boost::uuids::uuid request_id) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_topic_to_subscription.find(topic);
  if (it == m_topic_to_subscription.end()) return false;
  Subscription& sub = *it->second;
  if (sub.state != Subscription::PENDING_UNSUBSCRIBE) sub.state_before_unsubscribe = sub.state;
  sub.state = Subscription::PENDING_UNSUBSCRIBE;
  sub.request_id = request_id;
  return true;
}

// Returns false, changing nothing, unless the subscription is pending unsubscribe. Otherwise it
// puts back the saved state and clears the request id.
bool SubscriptionMap::restore_after_failed_unsubscribe(const std::string& topic) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_topic_to_subscription.find(topic);
  if (it == m_topic_to_subscription.end()) return false;
  Subscription& sub = *it->second;
  if (sub.state != Subscription::PENDING_UNSUBSCRIBE) return false;
  sub.state = sub.state_before_unsubscribe;
  sub.request_id = NIL_UUID;
  return true;
}

// Cancelling the timer makes a waiting snapshot handler return on operation_aborted. `sub` keeps
// the entry alive past the block, so it is destroyed only after m_lock is released.
bool SubscriptionMap::remove_subscription(const std::string& topic) {
  SubscriptionPtr sub;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_topic_to_subscription.find(topic);
    if (it == m_topic_to_subscription.end()) return false;
    sub = it->second;
    sub->snapshot_request.timer->cancel();
    m_ott_to_subscription.erase(sub->one_time_topic);
    m_topic_to_subscription.erase(it);
  }
  return true;
}

SubscriptionMap::SubscriptionPtr SubscriptionMap::get_subscription(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_topic_to_subscription.find(topic);
  return it == m_topic_to_subscription.end() ? SubscriptionPtr() : it->second;
}

SubscriptionMap::SubscriptionPtr SubscriptionMap::get_subscription_from_ott(
    const std::string& ott) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_ott_to_subscription.find(ott);
  return it == m_ott_to_subscription.end() ? SubscriptionPtr() : it->second;
}

std::vector<SubscriptionMap::SubscriptionPtr> SubscriptionMap::get_subscriptions() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<SubscriptionPtr> out;
  out.reserve(m_topic_to_subscription.size());
  for (const auto& entry : m_topic_to_subscription) out.push_back(entry.second);
  return out;
}

bool SubscriptionMap::has_subscription(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_topic_to_subscription.count(topic) != 0;
}

// Compares only the shorter length, so an identical topic, a prefix and an extension all overlap.
// "1|EQ|US|" against "1|EQ|US|ABC|" compares 8 bytes and matches. The first subscription hit in
// the map's order is returned.
std::pair<bool, std::string> SubscriptionMap::has_overlapping_subscription(
    const std::string& topic) const {
  std::lock_guard<std::mutex> lock(m_lock);
  for (const auto& entry : m_topic_to_subscription) {
    const std::string& subscribed = entry.first;
    const size_t common = std::min(subscribed.size(), topic.size());
    if (subscribed.compare(0, common, topic, 0, common) == 0)
      return std::make_pair(true, subscribed);
  }
  return std::make_pair(false, std::string());
}

// Cancels every armed timer, then swaps the table into `dropped`. The subscriptions are therefore
// destroyed when `dropped` goes out of scope, after the lock is released.
void SubscriptionMap::clear() {
  std::map<std::string, SubscriptionPtr> dropped;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_topic_to_subscription)
      entry.second->snapshot_request.timer->cancel();
    dropped.swap(m_topic_to_subscription);
    m_ott_to_subscription.clear();
  }
}

// The stored value always comes from the unsigned setter, so the cast returns it unchanged.
unsigned SubscriptionMap::snapshot_timeout_sec() const {
  std::lock_guard<std::mutex> lock(m_context->lock);
  return static_cast<unsigned>(m_context->snapshot_timeout);
}

void SubscriptionMap::snapshot_timeout_sec(unsigned seconds) {
  std::lock_guard<std::mutex> lock(m_context->lock);
  m_context->snapshot_timeout = seconds;
}

// operation_aborted comes when remove_subscription or clear cancels the timer, or when expires_at
// re-arms it; nothing is reported then. The context lock is held through the report, and a dead
// context reports nothing.
void SubscriptionMap::on_snapshot_timeout(const std::shared_ptr<TimeoutContext>& context,
                                          const SubscriptionPtr& sub,
                                          const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  // Held while reporting: once the table is gone no timeout reaches the
  // consumer, and the callback only queues a command.
  std::lock_guard<std::mutex> lock(context->lock);
  if (!context->alive) return;
  const std::string text = std::string(ConsumerText::SNAPSHOT_TIMED_OUT) +
                           std::to_string(context->snapshot_timeout) + ConsumerText::SECONDS;
  // Builds a SnapshotError with a fresh request id, for example SNAPSHOT_TIMED_OUT, then "180",
  // then SECONDS.
  const boost::uuids::uuid request_id = context->uuid_generator();
  auto message =
      std::make_shared<ServerMessages::SnapshotError>(request_id, sub->one_time_topic, text);
  if (context->callback) context->callback(message);
}

}  // namespace Datafeed
}  // namespace Quorvel
