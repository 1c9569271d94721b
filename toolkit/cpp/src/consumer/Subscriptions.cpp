// subscribe, unsubscribe, request_file and recover: issued by any thread,
// served on the command thread, completed by the servers' answers.
#include <locale>

#include <vorn/Logger.h>

#include "ConsumerTexts.h"
#include "private/ConnectionInfo.h"
#include "private/ControlChannel.h"
#include "private/JsonMessages.h"
#include "private/QDConsumerImpl.h"
#include "private/Subscriber.h"

namespace Quorvel {
namespace Datafeed {

// Upper-cases with the global locale and appends '|' when it is missing, so "1|eq|us|abc" becomes
// "1|EQ|US|ABC|" and an empty topic becomes "|".
void QDConsumerImpl::format_topic(std::string& topic) {
  const std::locale loc;
  for (char& c : topic) c = std::toupper(c, loc);
  if (topic.empty() || topic.back() != '|') topic.push_back('|');
}

// The overloads without a handler pass the handler current at the call.
Error QDConsumerImpl::subscribe(const std::string& topic, QDConsumer::SnapshotMode snapshot_mode,
                                QDConsumer::DataMode data_mode, bool async) {
  return subscribe(topic, snapshot_mode, data_mode, async, get_event_handler());
}

Error QDConsumerImpl::subscribe(const std::string& topic, QDConsumer::SnapshotMode snapshot_mode,
                                QDConsumer::DataMode data_mode, bool async,
                                const EventHandler& handler) {
  VORN_DEBUG(vorn::DEB_TRACE, "subscribe(\"" << topic << "\", " << static_cast<int>(snapshot_mode)
                                             << ", " << static_cast<int>(data_mode) << ", " << async
                                             << ", " << handler << ")");
  // The arguments are packed in the order handle_subscribe reads them. Each any_cast there needs
  // exactly these types.
  return issue(Command::SUBSCRIBE, std::vector<boost::any>{topic, snapshot_mode, data_mode}, async,
               handler);
}

Error QDConsumerImpl::unsubscribe(const std::string& topic, bool async) {
  return unsubscribe(topic, async, get_event_handler());
}

Error QDConsumerImpl::unsubscribe(const std::string& topic, bool async,
                                  const EventHandler& handler) {
  VORN_DEBUG(vorn::DEB_TRACE,
             "unsubscribe(\"" << topic << "\", " << async << ", " << handler << ")");
  return issue(Command::UNSUBSCRIBE, std::vector<boost::any>{topic}, async, handler);
}

Error QDConsumerImpl::request_file(const std::string& filename, std::string& contents_out,
                                   bool async) {
  return request_file(filename, contents_out, async, get_event_handler());
}

Error QDConsumerImpl::request_file(const std::string& filename, std::string& contents_out,
                                   bool async, const EventHandler& handler) {
  VORN_DEBUG(vorn::DEB_TRACE, "request_file(\"" << filename << "\", \"" << contents_out << "\", "
                                                << async << ", " << handler << ")");
  Command::ptr command;
  // Passing &command gets back the finished command. An asynchronous call, or a failed one,
  // returns at once. Otherwise the file is read from the command's "Contents" result, and a
  // missing entry is a protocol error.
  const Error result =
      issue(Command::REQUEST_FILE, std::vector<boost::any>{filename}, async, handler, &command);
  if (async || result != Error::NoError) return result;
  auto contents = command->m_results.find("Contents");
  if (contents == command->m_results.end())
    return Error(Error::QD_E_PROTOCOL, ConsumerText::CONTENTS_NOT_FOUND);
  contents_out = contents->second;
  return Error::NoError;
}

Error QDConsumerImpl::recover(const std::string& topic, time_t begin_time, time_t end_time,
                              QDConsumer::DataMode data_mode, bool async) {
  return recover(topic, begin_time, end_time, data_mode, async, get_event_handler());
}

Error QDConsumerImpl::recover(const std::string& topic, time_t begin_time, time_t end_time,
                              QDConsumer::DataMode data_mode, bool async,
                              const EventHandler& handler) {
  VORN_DEBUG(vorn::DEB_TRACE, "recover(" << topic << ", " << begin_time << ", " << end_time << ", "
                                         << static_cast<int>(data_mode) << ", " << async << ", "
                                         << handler << ")");
  // The topic is not normalised here or in handle_recover.
  return issue(Command::RECOVER, std::vector<boost::any>{topic, begin_time, end_time, data_mode},
               async, handler);
}

// Runs on the command thread. The results are recorded right after normalising, so a failed
// SUBSCRIBE event still carries Topic, SnapshotMode and DataMode. The checks then run in a fixed
// order: recovery unsubscribe, overlap, log-in. Only after them is the request sent, and m_error
// then holds the outcome of sending.
void QDConsumerImpl::handle_subscribe(Command::ptr cmd) {
  std::string topic;
  QDConsumer::SnapshotMode snapshot_mode;
  QDConsumer::DataMode data_mode;
  // A missing argument throws out_of_range and a wrong type throws bad_any_cast. Both are caught
  // here and become QD_E_INVAL.
  try {
    topic = boost::any_cast<std::string>(cmd->m_args.at(0));
    snapshot_mode = boost::any_cast<QDConsumer::SnapshotMode>(cmd->m_args.at(1));
    data_mode = boost::any_cast<QDConsumer::DataMode>(cmd->m_args.at(2));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL,
                         std::string(ConsumerText::BAD_ARGUMENT) + "handle_subscribe: " + e.what());
    return;
  }
  format_topic(topic);
  cmd->m_results["Topic"] = topic;
  cmd->m_results["SnapshotMode"] = std::to_string(static_cast<int>(snapshot_mode));
  cmd->m_results["DataMode"] = std::to_string(static_cast<int>(data_mode));
  // Checked before the overlap check, so a recovery's subscribe of a topic the application dropped
  // fails with the not-resubscribed text instead.
  if (unsubscribed_during_recovery(*cmd, topic, cmd->m_error)) return;
  const std::pair<bool, std::string> overlap =
      m_subscription_map->has_overlapping_subscription(topic);
  if (overlap.first) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::OVERLAP_1 + overlap.second +
                                                ConsumerText::OVERLAP_2 + topic);
    return;
  }
  if (!m_conn_info->logged_in()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::MUST_LOG_IN_SUBSCRIBE);
    return;
  }
  JsonMessages::SubscribeRequest request(topic, snapshot_mode, data_mode);
  cmd->m_error = m_control_channel->encrypted_request(m_component_sock, cmd->m_id, request,
                                                      m_conn_info->m_cryptor);
}

void QDConsumerImpl::handle_unsubscribe(Command::ptr cmd) {
  std::string topic;
  try {
    topic = boost::any_cast<std::string>(cmd->m_args.at(0));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL, std::string(ConsumerText::BAD_ARGUMENT) +
                                                "handle_unsubscribe: " + e.what());
    return;
  }
  format_topic(topic);
  cmd->m_results["Topic"] = topic;
  // Looked up by the normalised topic, the same key that subscribe stored.
  SubscriptionMap::SubscriptionPtr sub = m_subscription_map->get_subscription(topic);
  if (!sub) {
    cmd->m_error = Error(Error::QD_E_INVAL,
                         ConsumerText::CANNOT_UNSUBSCRIBE + topic + ConsumerText::NOT_SUBSCRIBED);
    // Made true also while a lost connection is rebuilt (the table is empty
    // until the recovery's subscriptions are granted again): the recovery
    // does not subscribe the topic again.
    m_connection_recoverer->forget_subscription(topic);
    return;
  }
  // A recovery's subscribe granted but not yet confirmed: it waits for
  // nothing any more once the topic is taken down.
  Command::ptr overtaken;
  // Only a subscribe still pending is looked up, through its request id. It is kept only when it
  // belongs to a recovery (a non-zero epoch); an application's own pending subscribe is left to
  // its own answer.
  if (sub->state == Subscription::PENDING_SUBSCRIBE) {
    overtaken = get_pending_command(sub->request_id);
    if (overtaken && overtaken->m_recovery_epoch == 0) overtaken.reset();
  }
  // The unsubscribe goes through the subscriber of the subscription's port, using its one-time
  // topic. A failure leaves the table as it was.
  const Error result =
      sub->subscriber->unsubscribe(m_component_sock, sub->one_time_topic, sub->port);
  if (result != Error::NoError) {
    cmd->m_error = result;
    return;
  }
  // The subscription is marked with this command's id, so the awaited confirmation can be matched
  // to this command.
  m_subscription_map->set_pending_unsubscribe(topic, cmd->m_id);
  if (overtaken) {
    // Reported as a topic unsubscribed before its grant is, now rather than
    // at its time-out; its confirmation, if it comes, is no news.
    m_overtaken_grants.insert(sub->one_time_topic);
    // A bare Command that carries only the error handed to the overtaken subscribe.
    Command ended;
    ended.m_error = Error(Error::QD_E_INVAL, ConsumerText::NOT_RESUBSCRIBED_1 + topic +
                                                 ConsumerText::NOT_RESUBSCRIBED_2);
    signal_pending_command(overtaken->m_id, ended);
  }
}

// Sets `error` and returns true only for a recovery's command (a non-zero epoch) whose topic the
// recoverer no longer remembers.
bool QDConsumerImpl::unsubscribed_during_recovery(const Command& subscribe,
                                                  const std::string& topic, Error& error) {
  // Only a recovery's own subscribe, of a topic the recoverer no longer
  // wants: the application's unsubscribe was refused as "not subscribed"
  // after the recovery had asked for the topic again.
  if (subscribe.m_recovery_epoch == 0 || m_connection_recoverer->remembers_subscription(topic))
    return false;
  error = Error(Error::QD_E_INVAL,
                ConsumerText::NOT_RESUBSCRIBED_1 + topic + ConsumerText::NOT_RESUBSCRIBED_2);
  return true;
}

void QDConsumerImpl::handle_request_file(Command::ptr cmd) {
  std::string filename;
  try {
    filename = boost::any_cast<std::string>(cmd->m_args.at(0));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL, std::string(ConsumerText::BAD_ARGUMENT) +
                                                "handle_request_file: " + e.what());
    return;
  }
  // The file name is recorded before the log-in check, so a refused request's event still names
  // it.
  cmd->m_results["Filename"] = filename;
  if (!m_conn_info->logged_in()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::MUST_LOG_IN_FILE);
    return;
  }
  JsonMessages::ConfigurationRequest request(filename);
  cmd->m_error = m_control_channel->encrypted_request(m_component_sock, cmd->m_id, request,
                                                      m_conn_info->m_cryptor);
}

void QDConsumerImpl::handle_recover(Command::ptr cmd) {
  std::string topic;
  time_t begin_time, end_time;
  QDConsumer::DataMode data_mode;
  try {
    topic = boost::any_cast<std::string>(cmd->m_args.at(0));
    begin_time = boost::any_cast<time_t>(cmd->m_args.at(1));
    end_time = boost::any_cast<time_t>(cmd->m_args.at(2));
    data_mode = boost::any_cast<QDConsumer::DataMode>(cmd->m_args.at(3));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL,
                         std::string(ConsumerText::BAD_ARGUMENT) + "handle_recover: " + e.what());
    return;
  }
  // Unlike subscribe, no results are recorded, and the times and data mode go to the server as
  // given.
  if (!m_conn_info->logged_in()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::MUST_LOG_IN_RECOVER);
    return;
  }
  JsonMessages::TimeRecoveryRequest request(topic, begin_time, end_time, data_mode);
  cmd->m_error = m_control_channel->encrypted_request(m_component_sock, cmd->m_id, request,
                                                      m_conn_info->m_cryptor);
}

}  // namespace Datafeed
}  // namespace Quorvel
