// The folded connection state of the components (connected only while every
// network-facing component is), the heartbeat that proves the control
// channel alive while logged in, and the hand-over to the connection
// recoverer when the connection is lost.
#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <vorn/Logger.h>

#include "ConsumerTexts.h"
#include "private/ConnectionInfo.h"
#include "private/ControlChannel.h"
#include "private/JsonMessages.h"
#include "private/QDConsumerImpl.h"
#include "private/TimerManager.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

namespace {

// Losses closer together than this count as one run of failures whose
// recoveries back off.
const std::chrono::seconds RECOVERY_QUIET_PERIOD(60);
const unsigned RECOVERY_MAX_BACKOFF_SEC = 30;

}  // namespace

std::function<void(bool)> QDConsumerImpl::get_connection_change_callback(int id) {
  // Through the gate: a component kept alive past the consumer (by a
  // dispatch that destroyed it) still reports from its monitor thread, and
  // the destructor must not free the state while a report is inside it.
  std::shared_ptr<Gate> gate = m_gate;
  return [gate, id](bool connected) {
    std::lock_guard<std::mutex> lock(gate->lock);
    if (gate->owner != nullptr) gate->owner->set_component_connected(id, connected);
  };
}

void QDConsumerImpl::set_component_connected(int id, bool connected) {
  std::lock_guard<std::mutex> lock(m_conn_changed_lock);
  VORN_LOG(vorn::VORN_LOG_INFO,
           ConsumerText::COMPONENT << id << ConsumerText::CONNECTED_EQ << (connected ? 1 : 0));
  // Counted as up, a stale report would tell the application it is connected
  // and complete a waiting connect while nothing is, and the next connect
  // would then wait for a change that never comes.
  if (connected && m_components_closed) return;
  const bool before = m_conn_info->fully_connected();
  m_conn_info->m_connected_map.add_or_set(id, connected);
  const bool after = m_conn_info->fully_connected();
  if (after == before) return;
  auto command = std::make_shared<Command>();
  command->init(Command::CONNECTION_CHANGED, std::vector<boost::any>{after}, true, m_timer_manager,
                timeout_sec(), get_event_handler());
  m_commands.enqueue(command);
}

void QDConsumerImpl::set_components_closed(bool closed) {
  std::lock_guard<std::mutex> lock(m_conn_changed_lock);
  m_components_closed = closed;
}

void QDConsumerImpl::handle_connection_changed(Command::ptr cmd) {
  bool connected = false;
  try {
    connected = boost::any_cast<bool>(cmd->m_args.at(0));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL, std::string(ConsumerText::BAD_ARGUMENT) +
                                                "handle_connection_changed: " + e.what());
    return;
  }
  cmd->m_results["Connected"] = connected ? "1" : "0";
  // The host is the authentication server's text (its endpoints reply).
  if (connected) {
    VORN_LOG(vorn::VORN_LOG_INFO,
             ConsumerText::CONNECTED_TO << vorn::printable_excerpt(m_conn_info->m_broadcast_host));
    const UuidSet waiting = m_sync_connects;
    m_sync_connects.clear();
    for (const boost::uuids::uuid& id : waiting) signal_pending_command(id, *cmd);
  } else {
    VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::DISCONNECTED_FROM
                                      << vorn::printable_excerpt(m_conn_info->m_broadcast_host));
  }
}

void QDConsumerImpl::init_heartbeat_thread() {
  if (m_heartbeat_thread.joinable()) return;
  m_heartbeat_thread = std::thread(&QDConsumerImpl::heartbeat_loop, this);
}

void QDConsumerImpl::heartbeat_loop() {
  const std::vector<boost::any> args{false};
  while (m_running) {
    if (m_conn_info->logged_in()) {
      auto command = std::make_shared<Command>();
      command->init(Command::HEARTBEAT, args, true, m_timer_manager, heartbeat_timeout_sec(),
                    get_event_handler());
      command->m_connection_generation = m_connection_generation;
      VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::CREATED_HEARTBEAT << command->m_id);
      wait_until_completed(command);
      m_commands.enqueue(command);
    }
    // An interval of 0 is kept as set, but never makes this loop spin.
    const unsigned interval = std::max(1u, heartbeat_interval_sec());
    std::unique_lock<std::mutex> lock(m_heartbeat_cv_mutex);
    m_heartbeat_cv.wait_until(lock,
                              std::chrono::system_clock::now() + std::chrono::seconds(interval),
                              [this] { return !m_running.load(); });
  }
}

void QDConsumerImpl::handle_heartbeat(Command::ptr cmd) {
  bool timed_out = false;
  try {
    timed_out = boost::any_cast<bool>(cmd->m_args.at(0));
  } catch (const std::exception& e) {
    cmd->m_error = Error(Error::QD_E_INVAL,
                         std::string(ConsumerText::BAD_ARGUMENT) + "handle_heartbeat: " + e.what());
    return;
  }
  if (cmd->m_connection_generation != m_connection_generation) {
    // Made for a connection that has been closed (or rebuilt) since: its
    // answer or time-out says nothing about the present one.
    drop_heartbeat(cmd);
    return;
  }
  if (timed_out || cmd->m_timed_out) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             "[" << m_conn_info->connection_id() << ConsumerText::NO_HEARTBEAT_RESPONSE << cmd->m_id
                 << ConsumerText::AFTER << heartbeat_timeout_sec() << ConsumerText::SECONDS);
    // Finished here, with an error so that it never counts as an answered
    // heartbeat; it is not sent again.
    cmd->m_error =
        Error(Error::QD_E_TIMEOUT, ConsumerText::TIMED_OUT_IN + Command::to_string(cmd->m_type));
    cmd->m_suppress_response = false;
    reset_connection();
    return;
  }
  VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::SENDING_HEARTBEAT << cmd->m_id);
  JsonMessages::Heartbeat request;
  cmd->m_error = m_control_channel->encrypted_request(m_component_sock, cmd->m_id, request,
                                                      m_conn_info->m_cryptor);
}

void QDConsumerImpl::drop_heartbeat(Command::ptr cmd) {
  VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::STALE_HEARTBEAT << cmd->m_id);
  cancel_pending_command(cmd);
  // Never completed: an answer that comes late must not count as a heartbeat
  // of the present connection.
  cmd->m_completed = true;
  cmd->m_suppress_response = true;
  cmd->m_error = Error::NoError;
  if (cmd->m_timer) cmd->m_timer->cancel();
}

void QDConsumerImpl::handle_heartbeat_error(Command::ptr cmd) {
  if (cmd->m_timed_out || cmd->m_completed) return;
  const auto last = m_connection_recoverer->get_last_heartbeat_time();
  const auto now = std::chrono::system_clock::now();
  const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
  const unsigned timeout = heartbeat_timeout_sec();
  if (elapsed < static_cast<long long>(timeout)) return;
  VORN_LOG(
      vorn::VORN_LOG_ERROR,
      "[" << m_conn_info->connection_id() << ConsumerText::UNABLE_TO_SEND_HEARTBEATS << timeout
          << ConsumerText::LAST_HEARTBEAT_AT
          << std::chrono::duration_cast<std::chrono::nanoseconds>(last.time_since_epoch()).count()
          << ConsumerText::CURRENT_TIME
          << std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  reset_connection();
}

// --- recovery hand-over --------------------------------------------------------

void QDConsumerImpl::request_recovery() {
  if (m_disconnected_by_application) {
    VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::NO_RECOVERY_AFTER_DISCONNECT);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool recent = m_last_recovery_start.time_since_epoch().count() != 0 &&
                      now - m_last_recovery_start < RECOVERY_QUIET_PERIOD;
  if (!recent) {
    m_recovery_backoff_sec = 0;
  } else {
    m_recovery_backoff_sec = m_recovery_backoff_sec == 0
                                 ? 1
                                 : std::min(m_recovery_backoff_sec * 2, RECOVERY_MAX_BACKOFF_SEC);
  }
  m_last_recovery_start = now + std::chrono::seconds(m_recovery_backoff_sec);
  if (m_recovery_backoff_sec == 0) {
    start_recovery(0);
    return;
  }
  VORN_LOG(vorn::VORN_LOG_INFO,
           ConsumerText::RECOVERY_DELAYED << m_recovery_backoff_sec << ConsumerText::SECONDS);
  std::shared_ptr<Gate> gate = m_gate;
  // The wait belongs to the connection just closed: once anything has built
  // or closed a connection since, it has nothing left to recover.
  const uint64_t generation = m_connection_generation;
  m_recovery_timer->expires_after(std::chrono::seconds(m_recovery_backoff_sec));
  m_recovery_timer->async_wait([gate, generation](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    std::lock_guard<std::mutex> lock(gate->lock);
    if (gate->owner != nullptr) gate->owner->start_recovery(generation);
  });
}

void QDConsumerImpl::start_recovery(uint64_t generation) {
  std::lock_guard<std::mutex> lock(m_recovery_lock);
  if (generation != 0 && generation != m_connection_generation) {
    VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::STALE_BACKOFF);
    return;
  }
  m_connection_recoverer->recover_connection(this, m_conn_info->connection_id());
}

void QDConsumerImpl::issue_async(Command::Type type, const std::vector<boost::any>& args,
                                 const EventHandler& handler) {
  issue(type, args, true, handler, nullptr, m_recovery_epoch);
}

void QDConsumerImpl::connect_async(const EventHandler& handler) {
  issue(Command::CONNECT, std::vector<boost::any>(), true, handler, nullptr, m_recovery_epoch);
}

void QDConsumerImpl::report_recovery(const Error& error, const ResultMap& results,
                                     uint64_t session) {
  EventHandler handler = get_event_handler();
  handler.recovery_session = session;
  auto command = std::make_shared<Command>();
  command->init(Command::CONNECTION_RECOVERY, std::vector<boost::any>(), true, m_timer_manager, 0,
                handler);
  command->m_error = error;
  command->m_results = results;
  complete_command(command);
}

}  // namespace Datafeed
}  // namespace Quorvel
