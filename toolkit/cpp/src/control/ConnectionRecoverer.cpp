// Replay of a lost session: authenticate, connect, log in, resubscribe.
#include "private/ConnectionRecoverer.h"

#include <cstdio>
#include <sstream>

#include <boost/uuid/uuid_io.hpp>
#include <vorn/Logger.h>

#include "ControlTexts.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

namespace {

const int kMaxRetrySec = 30;

}  // namespace

ConnectionRecoverer::ConnectionRecoverer(std::chrono::milliseconds second)
    : m_login{boost::any(true)},
      m_last_heartbeat(),
      m_consumer(nullptr),
      m_connection_id(),
      m_retry_sec(1),
      m_expected_sub_responses(0),
      m_received_sub_responses(0),
      m_ongoing_recovery(false),
      m_connection_disrupted(false),
      m_second(second),
      m_retry_pending(false),
      m_stop(false) {}

ConnectionRecoverer::~ConnectionRecoverer() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_retry_cv.notify_all();
  // The retry thread never destroys the recoverer, so it is never this thread.
  if (m_retry_thread.joinable()) m_retry_thread.join();
}

// ---- remembering -------------------------------------------------------------------

void ConnectionRecoverer::update(std::shared_ptr<Command> cmd) {
  if (!cmd || cmd->m_error != Error::NoError) return;
  switch (cmd->m_type) {
    case Command::AUTHENTICATE:
      update_authentication(cmd->m_args);
      break;
    case Command::LOGIN:
      update_login(cmd->m_args);
      break;
    case Command::SUBSCRIBE:
      add_subscription(cmd->m_args);
      break;
    case Command::UNSUBSCRIBE:
      remove_subscription(cmd->m_args);
      break;
    case Command::HEARTBEAT:
      update_last_heartbeat();
      break;
    default:
      break;
  }
}

void ConnectionRecoverer::update_authentication(const Arguments& args) {
  Arguments replay = args;
  // The only flag among the authentication arguments is "force the given
  // key and counter over the counter file". A replay must read the file:
  // the counter given at the first call is stale by now.
  for (auto& arg : replay) {
    if (arg.type() == typeid(bool)) arg = false;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_authentication = std::move(replay);
}

void ConnectionRecoverer::update_login(const Arguments& args) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_login = args;
}

void ConnectionRecoverer::update_last_heartbeat() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_last_heartbeat = std::chrono::system_clock::now();
}

void ConnectionRecoverer::add_subscription(const Arguments& args) {
  const std::string topic = parse_topic(args);
  std::lock_guard<std::mutex> lock(m_lock);
  m_subscriptions[topic] = args;
}

void ConnectionRecoverer::remove_subscription(const Arguments& args) {
  const std::string topic = parse_topic(args);
  std::lock_guard<std::mutex> lock(m_lock);
  m_subscriptions.erase(topic);
}

std::string ConnectionRecoverer::parse_topic(const Arguments& args) {
  try {
    if (args.empty()) throw boost::bad_any_cast();
    return boost::any_cast<std::string>(args[0]);
  } catch (const boost::bad_any_cast& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::UNABLE_TO_PARSE_TOPIC << e.what());
    return std::string();
  }
}

std::chrono::system_clock::time_point ConnectionRecoverer::get_last_heartbeat_time() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_last_heartbeat;
}

// ---- the replay chain ---------------------------------------------------------------

void ConnectionRecoverer::recover_connection(Consumer* consumer, boost::uuids::uuid connection_id) {
  m_connection_disrupted = true;
  if (m_ongoing_recovery.exchange(true)) {
    VORN_LOG(vorn::VORN_LOG_INFO,
             ControlText::ALREADY_RECOVERING << boost::uuids::to_string(connection_id));
    return;
  }
  VORN_LOG(vorn::VORN_LOG_INFO, ControlText::ATTEMPTING_RECOVERY_1
                                    << boost::uuids::to_string(connection_id)
                                    << ControlText::ATTEMPTING_RECOVERY_2);
  reset_transient_state();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_consumer = consumer;
    m_connection_id = connection_id;
  }
  attempt_recovery();
}

void ConnectionRecoverer::reset_transient_state() {
  std::lock_guard<std::mutex> lock(m_lock);
  // A wait of an earlier recovery is called off rather than joined: this may
  // run on the retry thread itself.
  m_retry_pending = false;
  m_consumer = nullptr;
  m_connection_id = boost::uuids::uuid();
  m_subscribe_errors.clear();
  m_retry_sec = 1;
  m_expected_sub_responses = 0;
  m_received_sub_responses = 0;
}

ConnectionRecoverer::Consumer* ConnectionRecoverer::consumer() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_consumer;
}

EventHandler ConnectionRecoverer::handler(EventCallback callback) {
  EventHandler h;
  h.callback = callback;
  h.closure = this;
  return h;
}

void ConnectionRecoverer::cancel() {
  std::lock_guard<std::mutex> issuing(m_issue_lock);
  std::lock_guard<std::mutex> lock(m_lock);
  m_retry_pending = false;
  m_consumer = nullptr;
  m_connection_disrupted = false;
  m_ongoing_recovery = false;
  // Every later success of a subscription belongs to the next session: the
  // consumer refuses the replayed steps issued before this, and answers
  // come only for the connection they were sent on.
  m_subscriptions.clear();
}

bool ConnectionRecoverer::issue_step(Command::Type type, const Arguments& args,
                                     EventCallback callback) {
  std::lock_guard<std::mutex> issuing(m_issue_lock);
  Consumer* c = consumer();
  if (c == nullptr) return false;
  if (type == Command::CONNECT)
    c->connect_async(handler(callback));
  else
    c->issue_async(type, args, handler(callback));
  return true;
}

void ConnectionRecoverer::attempt_recovery() {
  Consumer* c = consumer();
  if (c == nullptr) return;
  if (c->authenticated()) {
    do_connect();
  } else {
    do_authenticate();
  }
}

void ConnectionRecoverer::do_authenticate() {
  Arguments args;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    args = m_authentication;
  }
  issue_step(Command::AUTHENTICATE, args, &authenticate_handler);
}

void ConnectionRecoverer::do_connect() {
  Consumer* c = consumer();
  if (c == nullptr) return;
  if (c->connected()) {
    do_log_in();
  } else {
    issue_step(Command::CONNECT, Arguments(), &connect_handler);
  }
}

void ConnectionRecoverer::do_log_in() {
  Consumer* c = consumer();
  if (c == nullptr) return;
  if (c->logged_in()) {
    // Logged in already: the session stands, and no loss happened since
    // that log-in. Without this a recovery whose steps were all skipped
    // would find itself disrupted and start over without end.
    m_connection_disrupted = false;
    do_subscribe();
    return;
  }
  Arguments args;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    args = m_login;
  }
  issue_step(Command::LOGIN, args, &log_in_handler);
}

void ConnectionRecoverer::do_subscribe() {
  if (consumer() == nullptr) return;
  std::vector<std::pair<std::string, Arguments>> subscriptions;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    subscriptions.assign(m_subscriptions.begin(), m_subscriptions.end());
    m_expected_sub_responses = subscriptions.size();
    m_received_sub_responses = 0;
  }
  if (subscriptions.empty()) {
    finish_recovery();
    return;
  }
  VORN_LOG(vorn::VORN_LOG_INFO,
           ControlText::RECOVER_SUBS_1 << subscriptions.size() << ControlText::RECOVER_SUBS_2);
  for (const auto& entry : subscriptions) {
    VORN_LOG(vorn::VORN_LOG_INFO, ControlText::SEND_SUBSCRIBE << entry.first);
    issue_step(Command::SUBSCRIBE, entry.second, &subscribe_handler);
  }
}

void ConnectionRecoverer::authenticate_handler(const Event& event, void* closure) {
  auto* self = static_cast<ConnectionRecoverer*>(closure);
  if (self->consumer() == nullptr) return;  // called off
  if (event.error() != Error::NoError) {
    self->handle_fatal_error(event);
  } else {
    self->do_connect();
  }
}

void ConnectionRecoverer::connect_handler(const Event& event, void* closure) {
  auto* self = static_cast<ConnectionRecoverer*>(closure);
  if (self->consumer() == nullptr) return;  // called off
  if (event.error() != Error::NoError) {
    self->handle_fatal_error(event);
  } else {
    self->do_log_in();
  }
}

void ConnectionRecoverer::log_in_handler(const Event& event, void* closure) {
  auto* self = static_cast<ConnectionRecoverer*>(closure);
  if (self->consumer() == nullptr) return;  // called off
  if (event.error() != Error::NoError) {
    self->handle_fatal_error(event);
  } else {
    self->do_subscribe();
  }
}

void ConnectionRecoverer::subscribe_handler(const Event& event, void* closure) {
  auto* self = static_cast<ConnectionRecoverer*>(closure);
  if (self->consumer() == nullptr) return;  // called off
  bool done;
  const bool failed = event.error() != Error::NoError;
  {
    std::lock_guard<std::mutex> lock(self->m_lock);
    ++self->m_received_sub_responses;
    if (failed) self->m_subscribe_errors.push_back(event);
    done = self->m_received_sub_responses == self->m_expected_sub_responses;
  }
  EventHandler app;
  if (failed) {
    Consumer* c = self->consumer();
    if (c != nullptr) app = c->get_event_handler();
  }
  // The application's handler may destroy the consumer, and the recoverer
  // with it: the recovery is finished first (its outcome is only queued, so
  // the application still hears of the failure before it), and nothing here
  // is touched once the handler has run.
  if (done) self->finish_recovery();
  if (app.callback != nullptr) app.callback(event, app.closure);
}

void ConnectionRecoverer::handle_fatal_error(const Event& event) {
  int delay;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    delay = m_retry_sec;
    m_retry_due = std::chrono::steady_clock::now() + delay * m_second;
    m_retry_pending = true;
    if (!m_retry_thread.joinable()) m_retry_thread = std::thread([this] { retry_loop(); });
  }
  // The step's description can hold a server's own text (the
  // authentication server's error or reply, a feed server's refusal), and
  // the line comes again at every retry: a bounded excerpt with control
  // bytes escaped.
  VORN_LOG(vorn::VORN_LOG_INFO, ControlText::RECOVERY_FAILED_1
                                    << Event::to_string(event.type())
                                    << ControlText::RECOVERY_FAILED_2 << event.error().code()
                                    << ": " << vorn::printable_excerpt(event.error().description())
                                    << ControlText::RECOVERY_FAILED_3 << delay
                                    << ControlText::RECOVERY_FAILED_4);
  m_retry_cv.notify_all();
}

void ConnectionRecoverer::retry_loop() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stop) {
    if (!m_retry_pending) {
      m_retry_cv.wait(lock);
      continue;
    }
    if (m_retry_cv.wait_until(lock, m_retry_due) != std::cv_status::timeout) continue;
    if (m_stop || !m_retry_pending || std::chrono::steady_clock::now() < m_retry_due) continue;
    m_retry_pending = false;
    m_retry_sec = std::min(m_retry_sec * 2, kMaxRetrySec);
    lock.unlock();
    attempt_recovery();  // nothing when called off meanwhile
    lock.lock();
  }
}

void ConnectionRecoverer::finish_recovery() {
  Error error = Error::NoError;
  ResultMap results;
  std::string text;
  Consumer* c;
  boost::uuids::uuid id;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    c = m_consumer;
    id = m_connection_id;
    const long beat = m_last_heartbeat == std::chrono::system_clock::time_point()
                          ? 0L
                          : static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  m_last_heartbeat.time_since_epoch())
                                                  .count());
    char number[32];
    std::snprintf(number, sizeof number, "%ld", beat);
    results[ControlText::LAST_HEARTBEAT] = number;
    if (m_subscribe_errors.empty()) {
      text = ControlText::RECOVERED;
    } else {
      // A description can hold a feed server's refusal of any size: the
      // application gets them whole, the log line their excerpts.
      std::ostringstream os, shown;
      os << ControlText::PARTIALLY_RECOVERED;
      shown << ControlText::PARTIALLY_RECOVERED;
      for (const Event& e : m_subscribe_errors) {
        os << " (Error " << e.error().code() << ") " << e.error().description();
        shown << " (Error " << e.error().code() << ") "
              << vorn::printable_excerpt(e.error().description());
      }
      error = Error(Error::QD_E_PROTOCOL, os.str());
      text = shown.str();
    }
  }
  if (c == nullptr) {  // called off
    m_ongoing_recovery = false;
    return;
  }
  VORN_LOG(vorn::VORN_LOG_INFO, text);
  c->report_recovery(error, results);
  m_ongoing_recovery = false;
  if (m_connection_disrupted) {
    VORN_LOG(vorn::VORN_LOG_INFO,
             ControlText::DISRUPTED_1 << boost::uuids::to_string(id) << ControlText::DISRUPTED_2);
    recover_connection(c, id);
  }
}

}  // namespace Datafeed
}  // namespace Quorvel
