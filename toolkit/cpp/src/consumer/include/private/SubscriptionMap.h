// The consumer's table of subscriptions: one record per topic from the
// server's grant until the subscription ends, found by topic or by one-time
// topic; the one subscriber component per server data port; the overlap test
// of new topics; and the snapshot timer of every subscription that asked for
// a snapshot, which reports a snapshot error (through the callback) when the
// snapshot has not completed in time. Changed only on the command thread;
// read from application threads; the timer thread runs the snapshot waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "QDConsumer.h"

namespace Quorvel {
namespace Datafeed {

class TimerManager;
class Subscriber;
namespace ServerMessages {
class ServerMessage;
}

struct SnapshotRequest {
  explicit SnapshotRequest(const std::shared_ptr<TimerManager>& timer_manager);

  std::vector<Error> errors;
  std::shared_ptr<boost::asio::steady_timer> timer;
  size_t acks_received;
  size_t snapshot_completes_received;
  uint32_t total_count;
  uint32_t expected_count;
};

struct Subscription {
  enum State { PENDING_SUBSCRIBE = 0, PENDING_SNAPSHOT = 1, ACTIVE = 2, PENDING_UNSUBSCRIBE = 3 };

  explicit Subscription(const std::shared_ptr<TimerManager>& timer_manager);

  std::string topic;
  std::string one_time_topic;
  uint16_t port;
  bool snapshot_requested;
  State state;
  boost::uuids::uuid request_id;
  std::shared_ptr<Subscriber> subscriber;
  SnapshotRequest snapshot_request;
  QDConsumer::DataMode data_mode;
  // The state an accepted unsubscribe left, so that a refusal by the server
  // can put the subscription back as it was.
  State state_before_unsubscribe;
  // Snapshot completions that overtook the subscribe answer (they travel the
  // data channel, the answer the control channel); handled once it arrives.
  std::vector<std::shared_ptr<ServerMessages::ServerMessage>> early_snapshot_completes;
  // The confirmation of a recovery's subscribe that came while the
  // unsubscribe which ended that subscribe awaited its answer; a refusal of
  // the unsubscribe puts the subscription back and then confirms it.
  std::shared_ptr<ServerMessages::ServerMessage> overtaken_confirmation;
};

class SubscriptionMap {
 public:
  typedef std::shared_ptr<Subscriber> SubscriberPtr;
  typedef std::shared_ptr<Subscription> SubscriptionPtr;
  typedef std::function<void(std::shared_ptr<ServerMessages::ServerMessage>)> MessageCallback;

  SubscriptionMap(const std::shared_ptr<TimerManager>& timer_manager, MessageCallback callback);
  // Cancels every snapshot timer; a wait already due finds the table gone
  // and reports nothing.
  ~SubscriptionMap();

  SubscriptionMap(const SubscriptionMap&) = delete;
  SubscriptionMap& operator=(const SubscriptionMap&) = delete;

  void add_subscriber_for_port(SubscriberPtr subscriber, uint16_t port);
  SubscriberPtr get_subscriber_for_port(uint16_t port) const;
  std::vector<SubscriberPtr> get_subscribers() const;

  bool add_pending_subscription(SubscriberPtr subscriber, const std::string& topic,
                                const std::string& one_time_topic, uint16_t port,
                                bool snapshot_requested, QDConsumer::DataMode data_mode,
                                boost::uuids::uuid request_id);
  bool complete_subscription(const std::string& topic);
  bool set_pending_unsubscribe(const std::string& topic, boost::uuids::uuid request_id);
  // Puts a subscription whose unsubscribe the server refused back into the
  // state it had before; false when the topic is not pending unsubscribe.
  bool restore_after_failed_unsubscribe(const std::string& topic);
  bool remove_subscription(const std::string& topic);

  SubscriptionPtr get_subscription(const std::string& topic) const;
  SubscriptionPtr get_subscription_from_ott(const std::string& ott) const;
  std::vector<SubscriptionPtr> get_subscriptions() const;
  bool has_subscription(const std::string& topic) const;
  std::pair<bool, std::string> has_overlapping_subscription(const std::string& topic) const;

  // Empties both subscription indexes and cancels their snapshot timers; the
  // subscribers stay.
  void clear();

  unsigned snapshot_timeout_sec() const;
  void snapshot_timeout_sec(unsigned seconds);

 private:
  // What a snapshot wait needs after it fires; shared with every pending wait
  // so that a wait due while the table is destroyed touches nothing freed.
  struct TimeoutContext;

  static void on_snapshot_timeout(const std::shared_ptr<TimeoutContext>& context,
                                  const SubscriptionPtr& sub,
                                  const boost::system::error_code& error);

  std::map<std::string, SubscriptionPtr> m_topic_to_subscription;
  std::map<std::string, SubscriptionPtr> m_ott_to_subscription;
  std::map<uint16_t, SubscriberPtr> m_port_to_subscriber;
  mutable std::mutex m_lock;
  std::shared_ptr<TimerManager> m_timer_manager;
  std::shared_ptr<TimeoutContext> m_context;
};

}  // namespace Datafeed
}  // namespace Quorvel
