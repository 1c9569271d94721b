// Everything the servers send apart from market data, on the command thread:
// the answers on the control channel, snapshot completions and errors on
// the data streams, recovery completions on the recovery stream, plus the
// snapshot time-outs and failed password renewals the library builds itself.
// Each message completes the command it answers, becomes an unsolicited
// event, or is dropped after a log line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include <boost/uuid/uuid_io.hpp>

#include <MD/MD_FieldMap.h>
#include <vorn/Logger.h>

#include "ConsumerTexts.h"
#include "private/ConnectionInfo.h"
#include "private/EventImpl.h"
#include "private/QDConsumerImpl.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessages.h"
#include "private/Subscriber.h"
#include "private/Worker.h"

namespace Quorvel {
namespace Datafeed {

namespace SM = ServerMessages;

namespace {

// At most this many bytes of a server's free text reach the log; a longer
// text is cut, and its size told.
const size_t kReasonExcerpt = 200;

// The text with its control characters escaped, so that it cannot forge log
// lines, and cut to kReasonExcerpt bytes, so that it cannot fill the log.
std::string reason_excerpt(const std::string& reason) {
  std::string out;
  const size_t shown = std::min(reason.size(), kReasonExcerpt);
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(reason[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (shown < reason.size())
    out += ConsumerText::EXCERPT_CUT + std::string(" (") + std::to_string(reason.size()) +
           ConsumerText::BYTES + ")";
  return out;
}

std::string printed(const SM::ServerMessage& message) {
  std::ostringstream text;
  text << message;
  return text.str();
}

std::string refusal_text(const SM::ErrorableResponse& response) {
  return response.get_response_code() + ": " + response.get_response_key();
}

// The same refusal as a log line shows it: the server's code and key are its
// own texts of any size.
std::string logged_refusal(const SM::ErrorableResponse& response) {
  return reason_excerpt(response.get_response_code()) + ": " +
         reason_excerpt(response.get_response_key());
}

// Writes the file next to its final name and renames it into place, so that
// a reader never sees half a dictionary and a failed write leaves the old
// file as it was. Returns 0 or an errno value.
int write_file_atomically(const std::string& path, const std::string& contents) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) return errno != 0 ? errno : -1;
  ::fchmod(fd, 0644);
  size_t written = 0;
  int failure = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno != 0 ? errno : -1;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && failure == 0) failure = errno != 0 ? errno : -1;
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno != 0 ? errno : -1;
  if (failure != 0) ::unlink(temp.c_str());
  return failure;
}

// Handler of the dictionary request a log-in with files issues; runs on the
// event thread. A directory that is not there stays so: the fetched
// dictionary is in use already, and a later log-in without one is told.
void field_file_writer(const Event& event, void*) {
  const std::string& filename = event.get_value("Filename");
  if (event.error() != Error::NoError) {
    // A refusal quotes the feed server's own texts.
    VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::ERROR_PREFIX
                                       << static_cast<int>(event.error().code())
                                       << ConsumerText::REQUESTING << filename << ": "
                                       << reason_excerpt(event.error().description()));
    return;
  }
  const std::string path = ConsumerText::ETC_DIR + filename;
  if (write_file_atomically(path, event.get_value("Contents")) == 0) {
    VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::UPDATED << path);
  } else {
    VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::UNABLE_TO_OPEN << path);
  }
}

// The failure of the dictionary load a log-in met. The message model does
// not repeat a failed load, so the log-ins after it (a reconnection, another
// consumer) would not meet it again.
std::mutex g_dictionary_failure_lock;
std::string g_dictionary_failure;

// Records of the process's field dictionary, loading it along CONFIG_PATH
// when no message has needed it yet; 0 when none can be loaded, and then the
// load's failure, if one was met, in `failure`.
size_t dictionary_size(std::string& failure) {
  std::lock_guard<std::mutex> lock(g_dictionary_failure_lock);
  try {
    const size_t size = MD::MD_FieldMap::instance().size();
    if (size == 0) failure = g_dictionary_failure;
    return size;
  } catch (const std::exception& e) {
    g_dictionary_failure = failure = e.what();
    return 0;
  }
}

// The dictionary file the message model's search would load, or "".
std::string dictionary_file_found() {
  for (const char* name : ConsumerText::DICTIONARY_FILES) {
    std::string path =
        MD::file_search(name, MD::FileSearchParameter(MD::CONFIG_PATH), nullptr, "Quorvel");
    if (!path.empty()) return path;
  }
  return std::string();
}

// Whether the process's dictionary can no longer be replaced (a message was
// built with it, or its load failed): an empty text changes nothing and is
// refused only then.
bool dictionary_decided() { return MD::MD_FieldMap::load_text(std::string()) == -1; }

// The search path the message model walks for the dictionary.
std::string dictionary_search_path() {
  const MD::FileSearchParameter parameter(MD::CONFIG_PATH);
  const char* env = std::getenv(parameter.m_env_variable.c_str());
  return env != nullptr ? std::string(env) : parameter.m_default_path;
}

}  // namespace

void QDConsumerImpl::report_missing_dictionary(const std::string& reason,
                                               const std::string& logged_reason) {
  const std::string found = dictionary_file_found();
  const bool decided = !found.empty() && dictionary_decided();
  auto compose = [&](const std::string& why) {
    std::string text = ConsumerText::NO_DICTIONARY;
    if (decided) {
      // A file is there that this process can no longer take: it is not
      // missing, and a fetch would be refused like it.
      text += (why.empty() ? found + ConsumerText::DICTIONARY_FOUND_TOO_LATE : why) +
              ConsumerText::DICTIONARY_UNUSED;
    } else {
      if (!why.empty()) text += why + "; ";
      text += std::string(ConsumerText::FIELD_MAP_FILE) + ConsumerText::DICTIONARY_NOT_ALONG +
              dictionary_search_path() + ConsumerText::DICTIONARY_CONSEQUENCE;
      if (why.empty()) text += ConsumerText::DICTIONARY_FETCH_HINT;
    }
    return text;
  };
  const std::string text = compose(reason);
  // A refused fetch's reason quotes the feed server's texts: the log shows
  // their excerpts, the application gets them whole.
  VORN_LOG(vorn::VORN_LOG_ERROR, (logged_reason == reason ? text : compose(logged_reason)));
  auto command = std::make_shared<Command>();
  command->init(Command::REQUEST_FILE, std::vector<boost::any>(), true, m_timer_manager, 0,
                get_event_handler());
  command->m_error = Error(Error::QD_E_NOT_FOUND, text);
  command->m_results["Filename"] = ConsumerText::FIELD_MAP_FILE;
  complete_command(command);
}

void QDConsumerImpl::on_server_message(std::shared_ptr<ServerMessages::ServerMessage> msg) {
  if (!msg) return;
  // The server's message is its own text of any size, as in the other lines
  // that show it.
  VORN_DEBUG(vorn::DEB_TRACE,
             ConsumerText::ON_SERVER_MESSAGE << reason_excerpt(printed(*msg)) << ")");
  auto command = std::make_shared<Command>();
  command->init(Command::SERVER_MESSAGE, std::vector<boost::any>{msg}, true, m_timer_manager,
                timeout_sec(), get_event_handler());
  m_commands.enqueue(command);
}

void QDConsumerImpl::handle_control_message(Command::ptr cmd) {
  cmd->m_suppress_response = true;
  SM::ServerMessage::ptr msg;
  try {
    msg = boost::any_cast<SM::ServerMessage::ptr>(cmd->m_args.at(0));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL, std::string(ConsumerText::BAD_ARGUMENT) +
                                                "handle_control_message: " + e.what());
    return;
  }
  if (!msg) {
    cmd->m_error = Error(Error::QD_E_INVAL,
                         std::string(ConsumerText::BAD_ARGUMENT) + "handle_control_message: null");
    return;
  }
  cmd->m_suppress_response = false;
  Command::ptr answered = Command::NULL_CMD;
  ConnectionInfo& info = *m_conn_info;
  auto complete = [&]() { signal_pending_command(answered->m_id, *cmd); };
  auto unsolicited = [&](Command::Type type) { cmd->m_type = type; };
  auto suppress = [&]() { cmd->m_suppress_response = true; };
  // Fails the command with a text that quotes the server's own texts: the
  // application gets them whole, the log (`shown`) only their excerpts.
  auto fail = [&](Error::ErrorCode code, const std::string& text, const std::string& shown) {
    cmd->m_error = Error(code, text);
    cmd->m_logged_error = shown;
  };

  // Finds the command a response answers; an answer to nothing is dropped.
  auto match = [&](boost::uuids::uuid id, bool log_miss) -> bool {
    answered = get_pending_command(id);
    // An answer the closed connection still delivers (it was on its way at
    // the close) must not act on what followed the close, as a log-in answer
    // marking the next connection logged in would: its request waits for
    // its own time-out instead.
    if (answered && answered->m_connection_generation != m_connection_generation)
      answered = Command::NULL_CMD;
    if (answered) return true;
    cmd->m_suppress_response = true;
    if (log_miss)
      VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::RECEIVED << static_cast<int>(msg->get_type())
                                                            << ConsumerText::FOR_ID
                                                            << boost::uuids::to_string(id)
                                                            << ConsumerText::NO_REQUEST_WITH_ID);
    return false;
  };
  // Set by `awaiting`: the answer confirms a recovery's subscribe that an
  // unsubscribe ended.
  bool overtaken = false;
  // A subscribe or unsubscribe answer finds its subscription in the state
  // that awaits it; any other becomes the unsolicited event of its kind.
  // An answer for another one-time topic is not this subscription's (it may
  // be a closed connection's answer for the same topic): it never completes
  // the command this subscription waits for.
  auto awaiting = [&](const SM::TopicResponse& response) -> SubscriptionMap::SubscriptionPtr {
    const bool subscribing = response.get_type() == SM::SUBSCRIBE_RESPONSE;
    const Subscription::State awaited =
        subscribing ? Subscription::PENDING_SUBSCRIBE : Subscription::PENDING_UNSUBSCRIBE;
    const std::string topic = response.get_topic();
    overtaken = subscribing && m_overtaken_grants.erase(response.get_one_time_topic()) != 0;
    SubscriptionMap::SubscriptionPtr sub = m_subscription_map->get_subscription(topic);
    if (sub && sub->state == awaited && sub->one_time_topic == response.get_one_time_topic())
      return sub;
    if (overtaken) {
      // The recovery's subscribe it confirms was ended by an unsubscribe;
      // one still awaiting its answer may yet be refused.
      if (sub && sub->state == Subscription::PENDING_UNSUBSCRIBE &&
          sub->one_time_topic == response.get_one_time_topic())
        sub->overtaken_confirmation = msg;
      suppress();
      return nullptr;
    }
    unsolicited(subscribing ? Command::SUBSCRIBE : Command::UNSUBSCRIBE);
    const char* unexpected =
        subscribing ? ConsumerText::UNEXPECTED_SUBSCRIBE : ConsumerText::UNEXPECTED_UNSUBSCRIBE;
    // The topic is the server's text, in an error line the server can make
    // the consumer write as often as it likes: an excerpt only (the result
    // keeps it whole).
    cmd->m_error =
        Error(subscribing ? Error::QD_E_UNEXPECTED_SUBSCRIBE : Error::QD_E_UNEXPECTED_UNSUBSCRIBE,
              unexpected + reason_excerpt(topic) + ConsumerText::NO_PENDING_FOR_TOPIC);
    cmd->m_results["Topic"] = topic;
    if (sub) {
      cmd->m_results["SnapshotMode"] = std::to_string(sub->snapshot_requested ? 1 : 0);
      cmd->m_results["DataMode"] = std::to_string(static_cast<int>(sub->data_mode));
    }
    return nullptr;
  };
  // Takes a subscription off the data path and out of the table.
  auto drop = [&](const SubscriptionMap::SubscriptionPtr& sub, const std::string& ott,
                  const std::string& topic) {
    if (sub->subscriber)
      sub->subscriber->unsubscribe(m_component_sock, sub->one_time_topic, sub->port);
    unsubscribe_workers(ott);
    m_subscription_map->remove_subscription(topic);
  };
  // Completes the subscription a subscribe answer confirms, or takes it off
  // the data path and out of the table when the answer refuses it.
  auto confirm = [&](const SubscriptionMap::SubscriptionPtr& sub,
                     const SM::SubscribeResponse& response) {
    const std::string topic = response.get_topic();
    if (response.has_error()) {
      fail(Error::QD_E_ACCESS, refusal_text(response), logged_refusal(response));
      VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::COULD_NOT_SUBSCRIBE
                                         << topic << " (" << masked(response.get_one_time_topic())
                                         << ") - " << cmd->m_logged_error);
      drop(sub, response.get_one_time_topic(), topic);
    } else {
      m_subscription_map->complete_subscription(topic);
      VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::SUBSCRIBED_TO << topic << "'");
      // Queued behind this answer, so they find the snapshot awaited.
      std::vector<SM::ServerMessage::ptr> early;
      early.swap(sub->early_snapshot_completes);
      for (const auto& held : early) on_server_message(held);
    }
  };
  // The one-time topic a permission grants, in clear; on failure the command
  // completes with it and the result is false.
  auto decrypt = [&](const SM::PermissionResponse& response, const char* what,
                     std::string& ott) -> bool {
    std::string err_text;
    const unsigned long failure =
        info.m_cryptor.decrypt(response.get_one_time_topic(), response.get_iv(), ott, err_text);
    if (failure == 0) return true;
    const std::string head = ConsumerText::ERROR_PREFIX + std::to_string(failure) + what;
    fail(Error::QD_E_PROTOCOL, head + response.get_topic() + ": " + err_text,
         head + reason_excerpt(response.get_topic()) + ": " + err_text);
    complete();
    return false;
  };
  // The subscription a snapshot ending is for; none is logged and dropped.
  auto snapshot_subscription = [&](const SM::SnapshotMessage& message,
                                   const char* what) -> SubscriptionMap::SubscriptionPtr {
    const std::string ott = message.get_one_time_topic();
    SubscriptionMap::SubscriptionPtr sub = m_subscription_map->get_subscription_from_ott(ott);
    if (sub) return sub;
    suppress();
    VORN_LOG(vorn::VORN_LOG_ERROR, what << masked(ott) << ConsumerText::NO_SUBSCRIPTION_FOR_TOPIC);
    return nullptr;
  };
  auto unknown = [&](const char* kind) {
    suppress();
    VORN_LOG(vorn::VORN_LOG_WARN,
             kind << static_cast<int>(msg->get_type()) << ConsumerText::SENT_TO_CONSUMER);
  };

  switch (msg->get_source()) {
    case SM::CONTROL:
      switch (msg->get_type()) {
        case SM::LOGIN_RESPONSE: {
          auto& response = static_cast<SM::LoginResponse&>(*msg);
          if (!match(response.get_request_id(), true)) break;
          if (response.has_error()) {
            fail(Error::QD_E_PROTOCOL, ConsumerText::UNABLE_TO_LOG_IN + refusal_text(response),
                 ConsumerText::UNABLE_TO_LOG_IN + logged_refusal(response));
          } else {
            VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::LOGIN_SUCCESSFUL);
            m_connection_recoverer->clear_connection_disruption();
            info.set_logged_in(true);
            auto files = answered->m_results.find("RequestFiles");
            if (files != answered->m_results.end() && files->second == "1") {
              std::string ignored;
              EventHandler writer;
              writer.callback = &field_file_writer;
              request_file(ConsumerText::FIELD_MAP_FILE, ignored, true, writer);
            } else {
              // Without a dictionary every message would arrive empty.
              std::string failure;
              if (dictionary_size(failure) == 0) report_missing_dictionary(failure, failure);
            }
          }
          complete();
          break;
        }
        case SM::LOGOUT_RESPONSE: {
          auto& response = static_cast<SM::LogoutResponse&>(*msg);
          if (response.get_request_id() == NIL_UUID) {
            suppress();
            break;
          }
          if (!match(response.get_request_id(), true)) break;
          if (response.has_error()) {
            fail(Error::QD_E_ACCESS, refusal_text(response), logged_refusal(response));
          } else {
            VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::LOGOUT_SUCCESSFUL);
            info.set_logged_in(false);
            close_connection();
          }
          complete();
          break;
        }
        case SM::SUBSCRIBE_PERMISSION_RESPONSE: {
          auto& response = static_cast<SM::SubscribePermissionResponse&>(*msg);
          if (!match(response.get_request_id(), true)) break;
          const std::string topic = response.get_topic();
          if (response.has_error()) {
            fail(Error::QD_E_ACCESS,
                 ConsumerText::UNABLE_TO_SUBSCRIBE + topic + ", " + refusal_text(response),
                 ConsumerText::UNABLE_TO_SUBSCRIBE + reason_excerpt(topic) + ", " +
                     logged_refusal(response));
            complete();
            break;
          }
          // Granted after the application was told the topic is not
          // subscribed: nothing of it is taken up.
          auto asked = answered->m_results.find("Topic");
          if (asked != answered->m_results.end() &&
              unsubscribed_during_recovery(*answered, asked->second, cmd->m_error)) {
            complete();
            break;
          }
          std::string ott;
          if (!decrypt(response, ConsumerText::DECRYPTING_OTT, ott)) break;
          QDConsumer::SnapshotMode snapshot_mode = QDConsumer::NO_SNAPSHOT;
          QDConsumer::DataMode data_mode = QDConsumer::LIVE;
          try {
            snapshot_mode = boost::any_cast<QDConsumer::SnapshotMode>(answered->m_args.at(1));
            data_mode = boost::any_cast<QDConsumer::DataMode>(answered->m_args.at(2));
          } catch (const std::exception& e) {
            cmd->m_error = Error(Error::QD_E_INVAL, std::string(ConsumerText::BAD_ARGUMENT) +
                                                        "handle_control_message: " + e.what());
            complete();
            break;
          }
          const bool snapshot = snapshot_mode == QDConsumer::REQUIRE_SNAPSHOT;
          const uint16_t port = response.get_port();
          SubscriptionMap::SubscriberPtr subscriber =
              m_subscription_map->get_subscriber_for_port(port);
          if (!subscriber) subscriber = create_new_subscriber(port);
          if (!subscriber) {
            cmd->m_error = Error(Error::QD_E_NOT_FOUND,
                                 ConsumerText::NO_SUBSCRIBER_FOR_PORT + std::to_string(port));
            complete();
            break;
          }
          if (!m_subscription_map->add_pending_subscription(subscriber, topic, ott, port, snapshot,
                                                            data_mode, answered->m_id)) {
            cmd->m_error = Error(Error::QD_E_EXISTS, ConsumerText::ALREADY_EXISTS_1 + topic +
                                                         ConsumerText::ALREADY_EXISTS_2);
            complete();
            break;
          }
          subscribe_workers(ott, topic, snapshot);
          cmd->m_error =
              subscriber->subscribe(m_component_sock, ott, port, response.get_identity());
          if (cmd->m_error == Error::NoError) {
            suppress();
          } else {
            unsubscribe_workers(ott);
            m_subscription_map->remove_subscription(topic);
            complete();
          }
          break;
        }
        case SM::REQUEST_RESPONSE: {
          auto& response = static_cast<SM::RequestResponse&>(*msg);
          if (!match(response.get_request_id(), true)) break;
          fail(Error::QD_E_INVAL, refusal_text(response), logged_refusal(response));
          if (response.get_response_code() == ConsumerText::NO_CONNECTION_CODE) {
            close_connection();
            request_recovery();
          }
          complete();
          break;
        }
        case SM::FORCE_DISCONNECT: {
          auto& message = static_cast<SM::ForceDisconnect&>(*msg);
          // The reason is the server's text of any size: it reaches the log
          // only as a bounded excerpt with its control characters escaped.
          VORN_DEBUG(vorn::DEB_TRACE,
                     ConsumerText::RECEIVED_FORCE_DISCONNECT << reason_excerpt(printed(message)));
          cmd->m_error =
              Error(Error::QD_E_NO_CONN,
                    ConsumerText::SERVER_CLOSED_1 + boost::uuids::to_string(info.connection_id()) +
                        ConsumerText::SERVER_CLOSED_2 + reason_excerpt(message.get_reason()));
          VORN_LOG(vorn::VORN_LOG_ERROR, cmd->m_error.description());
          close_connection();
          request_recovery();
          break;
        }
        case SM::SUBSCRIBE_RESPONSE: {
          auto& response = static_cast<SM::SubscribeResponse&>(*msg);
          SubscriptionMap::SubscriptionPtr sub = awaiting(response);
          if (!sub) break;
          const std::string topic = response.get_topic();
          // The server refused the unsubscribe that ended the recovery's
          // subscribe: it keeps the subscription, and so does the table. The
          // recovery has had its answer; no command waits for this one.
          const bool kept = overtaken && sub->request_id == NIL_UUID;
          if (!kept && !match(sub->request_id, true)) {
            // Nobody waits for this subscription any more (its command timed
            // out): take it off the data path as well as out of the table.
            drop(sub, sub->one_time_topic, topic);
            break;
          }
          confirm(sub, response);
          if (kept)
            suppress();
          else
            complete();
          break;
        }
        case SM::UNSUBSCRIBE_RESPONSE: {
          auto& response = static_cast<SM::UnsubscribeResponse&>(*msg);
          SubscriptionMap::SubscriptionPtr sub = awaiting(response);
          if (!sub) break;
          const std::string topic = response.get_topic();
          const bool waited_for = match(sub->request_id, true);
          if (response.has_error()) {
            // The server keeps the subscription: so do the table and the data
            // path, which stopped the topic when the unsubscribe was accepted.
            if (sub->subscriber)
              sub->subscriber->subscribe(m_component_sock, sub->one_time_topic, sub->port,
                                         std::string());
            m_subscription_map->restore_after_failed_unsubscribe(topic);
            if (sub->overtaken_confirmation) {
              // The recovery's subscribe was confirmed while this answer was
              // awaited: the subscription the server keeps is complete.
              SM::ServerMessage::ptr confirmation;
              confirmation.swap(sub->overtaken_confirmation);
              confirm(sub, static_cast<SM::SubscribeResponse&>(*confirmation));
            }
            if (!waited_for) break;
            fail(Error::QD_E_ACCESS, refusal_text(response), logged_refusal(response));
            VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::COULD_NOT_UNSUBSCRIBE
                                               << topic << " ("
                                               << masked(response.get_one_time_topic()) << ") - "
                                               << cmd->m_logged_error);
            complete();
            break;
          }
          unsubscribe_workers(response.get_one_time_topic());
          m_subscription_map->remove_subscription(topic);
          VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::UNSUBSCRIBED_FROM << topic << "'");
          if (waited_for) complete();
          break;
        }
        case SM::RECOVERY_PERMISSION_RESPONSE: {
          auto& response = static_cast<SM::RecoveryPermissionResponse&>(*msg);
          if (!match(response.get_request_id(), true)) break;
          const std::string topic = response.get_topic();
          if (response.has_error()) {
            fail(Error::QD_E_ACCESS, refusal_text(response), logged_refusal(response));
            VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::UNABLE_TO_RECOVER << reason_excerpt(topic)
                                                                           << " - "
                                                                           << cmd->m_logged_error);
            complete();
            break;
          }
          std::string ott;
          if (!decrypt(response, ConsumerText::DECRYPTING_RECOVERY_OTT, ott)) break;
          const bool inserted = m_recovery_subscriptions.emplace(ott, topic).second;
          cmd->m_error = m_recovery_channel->subscribe(m_component_sock, ott);
          if (cmd->m_error == Error::NoError) {
            m_recovery_requests[answered->m_id] = ott;
            suppress();
          } else {
            if (inserted) m_recovery_subscriptions.erase(ott);
            complete();
          }
          break;
        }
        case SM::RECOVERY_RESPONSE: {
          auto& response = static_cast<SM::RecoveryResponse&>(*msg);
          if (!match(response.get_request_id(), true)) break;
          const std::string topic = response.get_topic();
          auto granted = m_recovery_requests.find(response.get_request_id());
          std::string ott;
          if (granted != m_recovery_requests.end()) {
            ott = granted->second;
            m_recovery_requests.erase(granted);
          }
          if (response.has_error()) {
            fail(Error::QD_E_ACCESS, refusal_text(response), logged_refusal(response));
            if (!ott.empty()) {
              // Refused after the grant: nothing will come on its one-time topic.
              m_recovery_subscriptions.erase(ott);
              m_recovery_channel->unsubscribe(m_component_sock, ott, -1);
            }
            VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::UNABLE_TO_RECOVER << reason_excerpt(topic)
                                                                           << ": "
                                                                           << cmd->m_logged_error);
          } else {
            VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::SUBSCRIBED_FOR_RECOVERY_1
                                              << reason_excerpt(topic)
                                              << ConsumerText::SUBSCRIBED_FOR_RECOVERY);
          }
          complete();
          break;
        }
        case SM::CONFIGURATION_RESPONSE: {
          auto& response = static_cast<SM::ConfigurationResponse&>(*msg);
          if (!match(response.get_request_id(), true)) break;
          if (response.has_error()) {
            auto filename = answered->m_results.find("Filename");
            const std::string head =
                ConsumerText::UNABLE_TO_REQUEST +
                (filename != answered->m_results.end() ? filename->second : std::string()) + ", ";
            fail(Error::QD_E_NOT_FOUND, head + refusal_text(response),
                 head + logged_refusal(response));
          } else {
            cmd->m_results["Contents"] = response.get_text();
          }
          if (answered->m_handler.callback == &field_file_writer) {
            // The dictionary a log-in fetched is used as it is, before any
            // data can flow on this command thread's grants; storing it under
            // etc/ (on the event thread) serves the next start, and may fail.
            std::string reason = cmd->m_error.description();
            std::string logged = cmd->m_logged_error;
            if (!response.has_error()) {
              const int loaded = MD::MD_FieldMap::load_text(response.get_text());
              logged = reason = loaded == -2 ? ConsumerText::DICTIONARY_NO_RECORDS
                                             : ConsumerText::DICTIONARY_TOO_LATE;
            }
            // A failed load, not the fetch, is then why there is none.
            std::string failure;
            if (dictionary_size(failure) == 0) {
              if (failure.empty())
                report_missing_dictionary(reason, logged);
              else
                report_missing_dictionary(failure, failure);
            }
          }
          complete();
          break;
        }
        case SM::HEARTBEAT: {
          auto& response = static_cast<SM::Heartbeat&>(*msg);
          if (!match(response.get_request_id(), false)) break;
          complete();
          break;
        }
        default:
          unknown(ConsumerText::UNKNOWN_CONTROL);
          break;
      }
      break;

    case SM::STREAMING:
      switch (msg->get_type()) {
        case SM::SNAPSHOT_COMPLETE: {
          auto& message = static_cast<SM::SnapshotComplete&>(*msg);
          suppress();
          SubscriptionMap::SubscriptionPtr sub =
              snapshot_subscription(message, ConsumerText::SNAPSHOT_COMPLETE_FOR);
          if (!sub) break;
          if (sub->state == Subscription::PENDING_SUBSCRIBE && sub->snapshot_requested) {
            // Ahead of the subscribe answer: dropping it would leave the
            // workers holding the live data back until the snapshot times out.
            sub->early_snapshot_completes.push_back(msg);
            break;
          }
          if (sub->state != Subscription::PENDING_SNAPSHOT) {
            VORN_LOG(vorn::VORN_LOG_WARN, ConsumerText::SNAPSHOT_COMPLETE_FOR
                                              << masked(message.get_one_time_topic())
                                              << ConsumerText::NOT_WAITING_ON_SNAPSHOTS);
            break;
          }
          SnapshotRequest& request = sub->snapshot_request;
          ++request.snapshot_completes_received;
          request.expected_count = message.get_message_count();
          if (!m_workers.empty() && request.snapshot_completes_received >= m_workers.size()) {
            for (const auto& worker : m_workers)
              worker->snapshot_complete(m_component_sock, sub->one_time_topic);
          }
          break;
        }
        case SM::SNAPSHOT_ERROR: {
          auto& message = static_cast<SM::SnapshotError&>(*msg);
          SubscriptionMap::SubscriptionPtr sub =
              snapshot_subscription(message, ConsumerText::SNAPSHOT_ERROR_FOR);
          if (!sub) break;
          if (sub->state != Subscription::PENDING_SNAPSHOT) {
            suppress();
            break;
          }
          sub->state = Subscription::ACTIVE;
          sub->snapshot_request.timer->cancel();
          for (const auto& worker : m_workers)
            worker->snapshot_complete(m_component_sock, sub->one_time_topic);
          unsolicited(Command::SNAPSHOT_COMPLETE);
          const std::string head = ConsumerText::FAILED_SNAPSHOTS + sub->topic + ": ";
          fail(Error::QD_E_PROTOCOL, head + message.get_error_message(),
               head + reason_excerpt(message.get_error_message()));
          cmd->m_results["Topic"] = sub->topic;
          cmd->m_results["SnapshotCount"] = "0";
          break;
        }
        default:
          unknown(ConsumerText::UNKNOWN_STREAMING);
          break;
      }
      break;

    case SM::RECOVERY:
      switch (msg->get_type()) {
        case SM::RECOVERY_COMPLETE: {
          auto& message = static_cast<SM::RecoveryComplete&>(*msg);
          const std::string ott = message.get_topic();
          auto found = m_recovery_subscriptions.find(ott);
          if (found == m_recovery_subscriptions.end()) {
            suppress();
            // Cut short by a closed connection, a range nobody waits for
            // the end of: its request is still waiting for the server's
            // acceptance and ends with its own time-out.
            if (message.cut_short()) break;
            VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::RECOVERY_COMPLETE_FOR
                                               << masked(ott) << ConsumerText::TOPIC_NOT_KNOWN);
            break;
          }
          // The topic is the one the server's grant echoed.
          const std::string topic = found->second;
          unsolicited(Command::RECOVERY_COMPLETE);
          const std::string actual = std::to_string(message.get_actual_message_count());
          cmd->m_results["Topic"] = topic;
          cmd->m_results["MessageCount"] = actual;
          if (message.cut_short()) {
            const std::string head =
                ConsumerText::RECEIVED + actual + ConsumerText::RECOVERY_MESSAGES_FOR;
            const std::string tail = " (" + masked(ott) + ")" + ConsumerText::BUT_CONNECTION_CLOSED;
            fail(Error::QD_E_NO_CONN, head + topic + tail, head + reason_excerpt(topic) + tail);
          } else if (message.received_all_messages()) {
            VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::RECEIVED_ALL
                                              << actual << ConsumerText::RECOVERY_MESSAGES_FOR
                                              << reason_excerpt(topic) << " (" << masked(ott)
                                              << ")");
          } else {
            const std::string head =
                ConsumerText::RECEIVED + actual + ConsumerText::RECOVERY_MESSAGES_FOR;
            const std::string tail = " (" + masked(ott) + ")" + ConsumerText::BUT_WAS_EXPECTING +
                                     std::to_string(message.get_expected_message_count());
            fail(Error::QD_E_PROTOCOL, head + topic + tail, head + reason_excerpt(topic) + tail);
          }
          m_recovery_subscriptions.erase(found);
          break;
        }
        default:
          unknown(ConsumerText::UNKNOWN_RECOVERY);
          break;
      }
      break;

    default:
      suppress();
      break;
  }
}

}  // namespace Datafeed
}  // namespace Quorvel
