// The consumer's side of the data path: subscribers created per granted
// data port and wired to every worker, the workers told which one-time
// topics to hold back during a snapshot, the collector's list of queues, and
// the close of a snapshot once every worker has acknowledged it.
#include <vorn/Logger.h>

#include "ConsumerTexts.h"
#include "private/ConnectionInfo.h"
#include "private/DataQueue.h"
#include "private/QDConsumerImpl.h"
#include "private/RecoveryChannel.h"
#include "private/Subscriber.h"
#include "private/Worker.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

// Returns an empty pointer when the subscriber fails to start or, while connected, fails to
// connect; in both cases nothing is registered and the map is unchanged. Only a subscriber that
// got through every step is added to the subscription map for its port.
std::shared_ptr<Subscriber> QDConsumerImpl::create_new_subscriber(unsigned short port) {
  const int id = m_next_id;
  auto subscriber = std::make_shared<Subscriber>(get_connection_change_callback(id), id, port,
                                                 static_cast<int>(m_workers.size()),
                                                 m_high_watermark, m_factories, m_latency_tracker);
  // The id is used up before start(), so a subscriber that fails still consumes its number and the
  // next one gets a new one.
  ++m_next_id;
  const Error started = subscriber->start();
  if (started != Error::NoError) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ConsumerText::UNABLE_TO_CONNECT_SUBSCRIBER << port << ": " << started.description());
    return std::shared_ptr<Subscriber>();
  }
  const std::string pub_address = subscriber->pub_address();
  // Every worker is wired to the subscriber's publishing address even while the consumer is not
  // connected; in that case the subscriber is not connected to the broadcast host here.
  for (const auto& worker : m_workers) worker->connect(m_component_sock, pub_address);
  if (m_conn_info->connected()) {
    const Error result =
        subscriber->connect(m_component_sock, m_conn_info->m_broadcast_host, m_connect_attempt);
    if (result != Error::NoError) {
      // The description quotes the address, made of the authentication
      // server's host.
      VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::UNABLE_TO_CONNECT_SUBSCRIBER
                                         << port << ": "
                                         << vorn::printable_excerpt(result.description()));
      // The workers must not keep a connection to a publisher that goes away.
      for (const auto& worker : m_workers) worker->disconnect(m_component_sock, pub_address);
      return std::shared_ptr<Subscriber>();
    }
  }
  // Registration comes last so that a failed subscriber leaves no thread id behind; the thread is
  // also recorded among Command's callback threads.
  m_registered_threads.push_back(subscriber->thread_id());
  Command::s_callback_threads.add(subscriber->thread_id());
  m_subscription_map->add_subscriber_for_port(subscriber, port);
  VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::CREATED_SUBSCRIBER << port);
  return subscriber;
}

// Does nothing unless a snapshot is required. Otherwise each worker is told to hold the one-time
// topic back, up to the current maximum snapshot queue size. A worker that refuses is logged and
// the loop goes on, so the other workers are still set; no error reaches the caller.
void QDConsumerImpl::subscribe_workers(const std::string& one_time_topic,
                                       const std::string& real_topic, bool snapshot_required) {
  const unsigned limit = max_snapshot_queue_size();
  if (!snapshot_required) return;
  for (size_t i = 0; i < m_workers.size(); ++i) {
    const Error result =
        m_workers[i]->set_pending_snap(m_component_sock, one_time_topic, real_topic, limit);
    if (result != Error::NoError)
      VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::COULD_NOT_SET_PENDING
                                         << masked(one_time_topic) << " (" << real_topic << ")"
                                         << ConsumerText::ON_WORKER << i << ": "
                                         << result.description());
  }
}

// Clears the hold on every worker whether or not a snapshot was requested, so callers can use it
// for any subscription they drop. Failures are only logged.
void QDConsumerImpl::unsubscribe_workers(const std::string& one_time_topic) {
  for (size_t i = 0; i < m_workers.size(); ++i) {
    const Error result = m_workers[i]->unset_pending_snap(m_component_sock, one_time_topic);
    if (result != Error::NoError)
      VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::COULD_NOT_UNSET_PENDING
                                         << masked(one_time_topic) << ConsumerText::ON_WORKER << i
                                         << ": " << result.description());
  }
}

// The workers come first as MARKET queues and the recovery channel comes last as RECOVERY, so with
// 3 workers the result holds 4 entries.
std::vector<SourcedDataQueue> QDConsumerImpl::get_data_queues() {
  std::vector<SourcedDataQueue> queues;
  for (const auto& worker : m_workers)
    queues.emplace_back(std::static_pointer_cast<IDataQueue>(worker), MARKET);
  queues.emplace_back(std::static_pointer_cast<IDataQueue>(m_recovery_channel), RECOVERY);
  return queues;
}

// Packs the ack into a SNAPSHOT_COMPLETE_ACK command and queues it, so the counting in
// handle_snapshot_complete_ack happens on the command queue's thread and not on the caller's.
void QDConsumerImpl::on_snapshot_complete_ack(const std::string& topic, unsigned message_count,
                                              const Error& error) {
  auto command = std::make_shared<Command>();
  command->init(Command::SNAPSHOT_COMPLETE_ACK,
                std::vector<boost::any>{topic, message_count, error}, true, m_timer_manager,
                timeout_sec(), get_event_handler());
  m_commands.enqueue(command);
}

// Each worker sends one ack per snapshot. Counts and errors build up in the subscription's
// SnapshotRequest, and the snapshot closes only on the ack that brings acks_received up to the
// number of workers.
void QDConsumerImpl::handle_snapshot_complete_ack(Command::ptr cmd) {
  std::string topic;
  unsigned count = 0;
  Error reported;
  try {
    topic = boost::any_cast<std::string>(cmd->m_args.at(0));
    count = boost::any_cast<unsigned>(cmd->m_args.at(1));
    reported = boost::any_cast<Error>(cmd->m_args.at(2));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL, std::string(ConsumerText::BAD_ARGUMENT) +
                                                "handle_snapshot_complete_ack: " + e.what());
    return;
  }
  SubscriptionMap::SubscriptionPtr sub = m_subscription_map->get_subscription(topic);
  if (!sub) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::ACK_NO_SUBSCRIPTION + topic +
                                                ConsumerText::NO_SUBSCRIPTION_FOR_TOPIC);
    return;
  }
  SnapshotRequest& request = sub->snapshot_request;
  // With 4 workers acking 10, 12, 0 and 8 messages, the first three acks return at the next check
  // and the fourth leaves total_count at 30 and goes on.
  ++request.acks_received;
  request.total_count += count;
  if (reported != Error::NoError) request.errors.push_back(reported);
  if (request.acks_received < m_workers.size()) return;

  // The timer is cancelled even when the state check below then drops the result.
  request.timer->cancel();
  // A subscription no longer PENDING_SNAPSHOT (for example one whose snapshot timed out) completes
  // silently, without a second event.
  if (sub->state != Subscription::PENDING_SNAPSHOT) {
    cmd->m_suppress_response = true;
    return;
  }
  sub->state = Subscription::ACTIVE;
  // The command is retyped, so the application sees a SNAPSHOT_COMPLETE event and not an ack.
  cmd->m_type = Command::SNAPSHOT_COMPLETE;
  const std::string total = std::to_string(request.total_count);
  // A count mismatch is added after any worker errors: 28 received against 30 expected becomes a
  // protocol error "Received 28 snapshots for <topic> (...), but was expecting 30".
  if (request.expected_count != request.total_count)
    request.errors.push_back(
        Error(Error::QD_E_PROTOCOL, ConsumerText::RECEIVED + total + ConsumerText::SNAPSHOTS_FOR +
                                        sub->topic + " (" + masked(sub->one_time_topic) + ")" +
                                        ConsumerText::BUT_WAS_EXPECTING +
                                        std::to_string(request.expected_count)));
  if (request.errors.empty()) {
    VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::RECEIVED_ALL << total << ConsumerText::SNAPSHOTS_FOR
                                                             << sub->topic << " ("
                                                             << masked(sub->one_time_topic) << ")");
  } else {
    std::string description;
    for (const Error& e : request.errors) {
      if (!description.empty()) description += "; ";
      description += e.description();
    }
    // Uses the first error's code and joins all descriptions with "; ".
    cmd->m_error = Error(request.errors.front().code(), description);
  }
  // Topic and count are set on success and on error alike.
  cmd->m_results["Topic"] = sub->topic;
  cmd->m_results["SnapshotCount"] = total;
}

}  // namespace Datafeed
}  // namespace Quorvel
