// The connection lifecycle: authenticate, connect, log in and disconnect, as
// commands issued by any thread and served on the command thread, plus the
// tear-down shared by disconnect, forced disconnects and lost heartbeats.
#include <set>
#include <string>

#include <boost/uuid/uuid_io.hpp>

#include <vorn/Logger.h>

#include "ConsumerTexts.h"
#include "OtpAuthenticator.h"
#include "private/ConnectionInfo.h"
#include "private/ControlChannel.h"
#include "private/JsonMessages.h"
#include "private/QDConsumerImpl.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessages.h"
#include "private/Subscriber.h"
#include "private/TimerManager.h"
#include "private/Worker.h"

namespace Quorvel {
namespace Datafeed {

namespace {

const std::vector<boost::any> NO_ARGS;

}  // namespace

// --- issuing -------------------------------------------------------------------

Error QDConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async) {
  return authenticate(host, user, serial, key_id, key, counter, path, force_input, async,
                      get_event_handler());
}

Error QDConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async,
                                   const EventHandler& handler) {
  // The device key and its counter are credentials: never written to a log.
  VORN_DEBUG(vorn::DEB_TRACE, "authenticate(\""
                                  << host << "\", \"" << user << "\", \"" << serial << "\", \""
                                  << key_id << "\", \"" << ConsumerText::MASKED << "\", \""
                                  << ConsumerText::MASKED << "\", \"" << path << "\", "
                                  << force_input << ", " << async << ", " << handler << ")");
  std::vector<boost::any> args{host, user, serial, key_id, key, counter, path, force_input};
  return issue(Command::AUTHENTICATE, args, async, handler);
}

Error QDConsumerImpl::connect(bool async) { return connect(async, get_event_handler()); }

Error QDConsumerImpl::connect(bool async, const EventHandler& handler) {
  VORN_DEBUG(vorn::DEB_TRACE, "connect(" << async << ", " << handler << ")");
  const Error result = issue(Command::CONNECT, NO_ARGS, async, handler);
  if (result.code() == Error::QD_E_TIMEOUT && connected()) disconnect(false, get_event_handler());
  return result;
}

Error QDConsumerImpl::disconnect(bool async) { return disconnect(async, get_event_handler()); }

Error QDConsumerImpl::disconnect(bool async, const EventHandler& handler) {
  VORN_DEBUG(vorn::DEB_TRACE, "disconnect(" << async << ", " << handler << ")");
  return issue(Command::DISCONNECT, NO_ARGS, async, handler);
}

Error QDConsumerImpl::log_in(bool request_files, bool async) {
  return log_in(request_files, async, get_event_handler());
}

Error QDConsumerImpl::log_in(bool request_files, bool async, const EventHandler& handler) {
  VORN_DEBUG(vorn::DEB_TRACE,
             "log_in(" << request_files << ", " << async << ", " << handler << ")");
  return issue(Command::LOGIN, std::vector<boost::any>{request_files}, async, handler);
}

// --- handlers --------------------------------------------------------------------

void QDConsumerImpl::handle_authenticate(Command::ptr cmd) {
  std::string host, user, serial, key_id, key, counter, path;
  bool force_input = false;
  try {
    const std::vector<boost::any>& args = cmd->m_args;
    host = boost::any_cast<std::string>(args.at(0));
    user = boost::any_cast<std::string>(args.at(1));
    serial = boost::any_cast<std::string>(args.at(2));
    key_id = boost::any_cast<std::string>(args.at(3));
    key = boost::any_cast<std::string>(args.at(4));
    counter = boost::any_cast<std::string>(args.at(5));
    path = boost::any_cast<std::string>(args.at(6));
    force_input = boost::any_cast<bool>(args.at(7));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL, std::string(ConsumerText::BAD_ARGUMENT) +
                                                "handle_authenticate: " + e.what());
    return;
  }
  ResultMap& results = cmd->m_results;
  results["Host"] = host;
  results["User"] = user;
  results["Serial"] = serial;
  results["KeyId"] = key_id;
  // Events may be logged or kept by the application: the credentials are
  // reported masked.
  results["Key"] = ConsumerText::MASKED;
  results["Counter"] = ConsumerText::MASKED;
  results["Path"] = path;
  results["ForceInput"] = force_input ? "1" : "0";

  if (m_conn_info->connected()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::AUTH_WHILE_CONNECTED);
    return;
  }
  Error result = m_conn_info->update_endpoints(host, m_inhouse);
  if (result != Error::NoError) {
    cmd->m_error = result;
    return;
  }
  vorn::OtpAuthenticator::ConnectionInfo credentials;
  credentials.user = user;
  credentials.serial = serial;
  credentials.device_id = key_id;
  credentials.key = key;
  credentials.counter = counter;
  credentials.counter_filepath = path;
  credentials.session_filepath = path;
  credentials.machine_account = true;
  std::shared_ptr<Gate> gate = m_gate;
  result =
      m_conn_info->authenticate_otp(credentials, force_input, [gate](const std::string& err_desc) {
        std::lock_guard<std::mutex> lock(gate->lock);
        if (gate->owner != nullptr) gate->owner->otp_renew_failed(err_desc);
      });
  if (result != Error::NoError) {
    cmd->m_error = result;
    return;
  }
  cmd->m_error = m_conn_info->authenticate_with_server(host);
}

void QDConsumerImpl::otp_renew_failed(const std::string& err_desc) {
  on_server_message(
      std::make_shared<ServerMessages::ForceDisconnect>(ConsumerText::OTP_RENEW_FAILED + err_desc));
}

void QDConsumerImpl::handle_connect(Command::ptr cmd) {
  ConnectionInfo& info = *m_conn_info;
  if (info.m_broadcast_host.empty() || info.m_broadcast_control.empty() ||
      info.connection_id() == NIL_UUID || !info.authenticated()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::MUST_AUTHENTICATE);
    return;
  }
  if (info.connected()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::MUST_DISCONNECT);
    return;
  }
  const boost::uuids::uuid identity = info.connection_id();
  const uint64_t attempt = ++m_connect_attempt;
  set_components_closed(false);
  // What this connect opened, closed again when one of its requests fails.
  // A component that did not answer in time counts as opened: it may still
  // connect once it gets to the request; its report would then be ignored,
  // and ZeroMQ does not connect a socket twice to one address, so the next
  // connect would never hear of that connection. The disconnects name this
  // attempt: one the component takes only after the next connect's request
  // leaves that connect's connection alone.
  bool control_opened = false;
  bool recovery_opened = false;
  std::vector<SubscriptionMap::SubscriberPtr> opened_subscribers;
  const auto opened = [](const Error& result) {
    return result == Error::NoError || result.code() == Error::QD_E_TIMEOUT;
  };
  const auto give_up = [&](const Error& result) {
    set_components_closed(true);
    for (const SubscriptionMap::SubscriberPtr& done : opened_subscribers)
      done->disconnect(m_component_sock, info.m_broadcast_host, attempt);
    if (control_opened)
      m_control_channel->disconnect(m_component_sock, info.m_broadcast_control, attempt);
    if (recovery_opened)
      m_recovery_channel->disconnect(m_component_sock, info.m_broadcast_recovery, attempt);
    cmd->m_error = result;
  };
  Error result =
      m_control_channel->connect(m_component_sock, info.m_broadcast_control, identity, attempt);
  control_opened = opened(result);
  if (result != Error::NoError) {
    give_up(result);
    return;
  }
  result =
      m_recovery_channel->connect(m_component_sock, info.m_broadcast_recovery, identity, attempt);
  recovery_opened = opened(result);
  if (result != Error::NoError) {
    give_up(result);
    return;
  }
  for (const SubscriptionMap::SubscriberPtr& subscriber : m_subscription_map->get_subscribers()) {
    result = subscriber->connect(m_component_sock, info.m_broadcast_host, attempt);
    if (opened(result)) opened_subscribers.push_back(subscriber);
    if (result != Error::NoError) {
      give_up(result);
      return;
    }
  }
  info.set_connected(true);
  ++m_connection_generation;
  m_disconnected_by_application = false;
  if (!cmd->m_async) m_sync_connects.insert(cmd->m_id);
}

void QDConsumerImpl::handle_log_in(Command::ptr cmd) {
  bool request_files = false;
  try {
    request_files = boost::any_cast<bool>(cmd->m_args.at(0));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL,
                         std::string(ConsumerText::BAD_ARGUMENT) + "handle_log_in: " + e.what());
    return;
  }
  if (m_conn_info->logged_in()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::ALREADY_LOGGED_IN);
    return;
  }
  if (!m_conn_info->connected()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::MUST_BE_CONNECTED);
    return;
  }
  cmd->m_results["RequestFiles"] = request_files ? "1" : "0";
  JsonMessages::LoginRequest request;
  cmd->m_error = m_control_channel->encrypted_request(m_component_sock, cmd->m_id, request,
                                                      m_conn_info->m_cryptor);
}

void QDConsumerImpl::handle_disconnect(Command::ptr cmd) {
  // Final whatever the state: a recovery under way (or waiting out its
  // back-off) while disconnected is called off as well.
  cancel_recovery();
  m_disconnected_by_application = true;
  // The back-off counts the losses of one session: the first loss of the
  // application's next one recovers at once, whatever this one's did.
  m_last_recovery_start = std::chrono::steady_clock::time_point();
  m_recovery_backoff_sec = 0;
  if (!m_conn_info->connected()) {
    cmd->m_error = Error(Error::QD_E_INVAL, ConsumerText::ALREADY_DISCONNECTED);
    return;
  }
  close_connection();
}

void QDConsumerImpl::close_connection() {
  ConnectionInfo& info = *m_conn_info;
  const bool was_logged_in = info.logged_in();
  const bool was_connected = info.connected();
  const bool was_authenticated = info.authenticated();
  const bool tearing_down = was_logged_in || was_connected || was_authenticated;

  if (tearing_down) {
    ++m_connection_generation;
    // Topics whose unsubscribe still waits for its confirmation.
    std::set<std::string> unsubscribed;
    for (const SubscriptionMap::SubscriptionPtr& sub : m_subscription_map->get_subscriptions()) {
      if (sub->subscriber)
        sub->subscriber->unsubscribe(m_component_sock, sub->one_time_topic, sub->port);
      unsubscribe_workers(sub->one_time_topic);
      if (sub->state == Subscription::PENDING_UNSUBSCRIBE) unsubscribed.insert(sub->topic);
    }
    m_subscription_map->clear();
    m_overtaken_grants.clear();
    // The session that held these subscriptions ends here, and so does what
    // an unsubscribe still waiting asked for: its confirmation cannot come
    // over a new connection, and no recovery takes the topic up again. The
    // call ends once the table no longer holds the topic. So does an earlier
    // unsubscribe of the same topic whose record a later one took over: the
    // server answers the topic once, and only the later one would hear it.
    for (const std::string& topic : unsubscribed)
      m_connection_recoverer->forget_subscription(topic);
    for (const auto& entry : m_pending_commands.values()) {
      const Command::ptr& pending = entry.second;
      if (!pending || pending->m_type != Command::UNSUBSCRIBE) continue;
      const auto topic = pending->m_results.find("Topic");
      if (topic == pending->m_results.end() || unsubscribed.count(topic->second) == 0) continue;
      Command ended;
      ended.m_error =
          Error(Error::QD_E_NO_CONN, ConsumerText::UNSUBSCRIBE_CUT_SHORT_1 + topic->second +
                                         ConsumerText::UNSUBSCRIBE_CUT_SHORT_2);
      signal_pending_command(entry.first, ended);
    }
    // Ranges under way end with the recovery channel's connection, which the
    // channel's disconnect below hands back cut short, each behind the data
    // that came: a range the server accepted keeps its entry until then, so
    // that it ends with its RECOVERY_COMPLETE. One whose acceptance has not
    // come ends with its request's own time-out, and nothing follows it.
    for (const auto& unanswered : m_recovery_requests)
      m_recovery_subscriptions.erase(unanswered.second);
    m_recovery_requests.clear();
  }
  if (was_logged_in) {
    const boost::uuids::uuid request_id = Command::generate_uuid();
    VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::LOGGING_OUT << boost::uuids::to_string(request_id));
    JsonMessages::LogoutRequest request;
    const Error sent =
        m_control_channel->encrypted_request(m_component_sock, request_id, request, info.m_cryptor);
    if (sent != Error::NoError)
      VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::LOGOUT_SEND_ERROR
                                         << static_cast<int>(sent.code()) << ": "
                                         << sent.description());
    info.set_logged_in(false);
  }
  if (info.connected()) {
    set_components_closed(true);
    for (const SubscriptionMap::SubscriberPtr& subscriber : m_subscription_map->get_subscribers())
      subscriber->disconnect(m_component_sock, info.m_broadcast_host, m_connect_attempt);
    m_control_channel->disconnect(m_component_sock, info.m_broadcast_control, m_connect_attempt);
    m_recovery_channel->disconnect(m_component_sock, info.m_broadcast_recovery, m_connect_attempt);
    info.set_connected(false);
  }
  if (info.authenticated()) info.clear_otp_session();
  if (tearing_down) VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::CONNECTION_CLOSED);
}

void QDConsumerImpl::cancel_recovery() {
  std::lock_guard<std::mutex> lock(m_recovery_lock);
  m_recovery_timer->cancel();
  // Called off before the epoch moves on: a step the recoverer issues while
  // this waits for it carries the old epoch and is refused; with the new one
  // it would be served after the disconnect (a replayed authenticate would
  // authenticate the consumer again).
  m_connection_recoverer->cancel();
  ++m_recovery_epoch;
  ++m_connection_generation;
}

void QDConsumerImpl::reset_connection() {
  close_connection();
  request_recovery();
}

}  // namespace Datafeed
}  // namespace Quorvel
