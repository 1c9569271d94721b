// Replay of a lost session: authenticate, connect, log in, resubscribe.
#include "private/ConnectionRecoverer.h"

#include <cstdio>
#include <sstream>

#include <boost/uuid/uuid_io.hpp>
#include <vorn/Logger.h>

#include "ControlTexts.h"
#include "private/EventImpl.h"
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
      m_session(1),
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
      add_subscription(*cmd);
      break;
    case Command::UNSUBSCRIBE:
      remove_subscription(*cmd);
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

void ConnectionRecoverer::add_subscription(const Command& cmd) {
  const std::string topic = acted_topic(cmd);
  std::lock_guard<std::mutex> lock(m_lock);
  m_subscriptions[topic] = cmd.m_args;
}

void ConnectionRecoverer::remove_subscription(const Command& cmd) {
  forget_subscription(acted_topic(cmd));
}

void ConnectionRecoverer::forget_subscription(const std::string& topic) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_subscriptions.erase(topic);
}

bool ConnectionRecoverer::remembers_subscription(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_subscriptions.count(topic) != 0;
}

std::string ConnectionRecoverer::acted_topic(const Command& cmd) {
  // The application may write one topic several ways ("1|eq|us|abc" and
  // "1|EQ|US|ABC|"); the consumer subscribes and unsubscribes the topic it
  // normalised and reports it as the result "Topic". Keyed by what it was
  // given, an unsubscribe written otherwise would leave the subscription
  // here, and the next recovery would subscribe it again.
  auto acted = cmd.m_results.find("Topic");
  if (acted != cmd.m_results.end()) return acted->second;
  return parse_topic(cmd.m_args);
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
  start_recovery(consumer, connection_id, session());
}

void ConnectionRecoverer::start_recovery(Consumer* consumer, boost::uuids::uuid connection_id,
                                         uint64_t session) {
  bool already;
  {
    // A restart of a recovery that `cancel` called off since it began
    // neither marks a loss nor takes the flag that the next session's own
    // recovery needs.
    std::lock_guard<std::mutex> lock(m_lock);
    if (session != m_session) return;
    m_connection_disrupted = true;
    already = m_ongoing_recovery.exchange(true);
  }
  if (already) {
    VORN_LOG(vorn::VORN_LOG_INFO,
             ControlText::ALREADY_RECOVERING << boost::uuids::to_string(connection_id));
    return;
  }
  VORN_LOG(vorn::VORN_LOG_INFO, ControlText::ATTEMPTING_RECOVERY_1
                                    << boost::uuids::to_string(connection_id)
                                    << ControlText::ATTEMPTING_RECOVERY_2);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Called off meanwhile: `cancel` cleared the flag taken above.
    if (session != m_session) return;
    reset_transient_state();
    m_consumer = consumer;
    m_connection_id = connection_id;
  }
  attempt_recovery(session);
}

void ConnectionRecoverer::reset_transient_state() {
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

uint64_t ConnectionRecoverer::session() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_session;
}

ConnectionRecoverer::Consumer* ConnectionRecoverer::consumer(uint64_t session) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return session == m_session ? m_consumer : nullptr;
}

ConnectionRecoverer::Consumer* ConnectionRecoverer::current(const Event& event,
                                                            uint64_t& session) const {
  session = EventImpl::recovery_session(event);
  return consumer(session);
}

bool ConnectionRecoverer::ended(uint64_t session) const {
  std::lock_guard<std::mutex> lock(m_lock);
  return session != m_session;
}

EventHandler ConnectionRecoverer::handler(EventCallback callback, uint64_t session) {
  EventHandler h;
  h.callback = callback;
  h.closure = this;
  h.recovery_session = session;
  return h;
}

void ConnectionRecoverer::cancel() {
  std::lock_guard<std::mutex> issuing(m_issue_lock);
  std::lock_guard<std::mutex> lock(m_lock);
  ++m_session;
  m_retry_pending = false;
  m_consumer = nullptr;
  m_connection_disrupted = false;
  m_ongoing_recovery = false;
  // Every later success of a subscription or log-in belongs to the next
  // session: the consumer refuses the replayed steps issued before this,
  // and answers come only for the connection they were sent on.
  m_subscriptions.clear();
  m_login.assign(1, boost::any(true));
  // The authentication stays: a disconnect that finds no connection open
  // leaves the consumer authenticated, and the next session may connect on
  // it; one that ends it makes the next session authenticate again, which
  // replaces it.
  // m_last_heartbeat stays: the consumer weighs a heartbeat it could not
  // send against it, and the next session's first is not answered yet.
}

bool ConnectionRecoverer::issue_step(Command::Type type, const Arguments& args,
                                     EventCallback callback, uint64_t session) {
  std::lock_guard<std::mutex> issuing(m_issue_lock);
  Consumer* c = consumer(session);
  if (c == nullptr) return false;
  if (type == Command::CONNECT)
    c->connect_async(handler(callback, session));
  else
    c->issue_async(type, args, handler(callback, session));
  return true;
}

void ConnectionRecoverer::attempt_recovery(uint64_t session) {
  Consumer* c = consumer(session);
  if (c == nullptr) return;
  if (c->authenticated()) {
    do_connect(session);
  } else {
    do_authenticate(session);
  }
}

void ConnectionRecoverer::do_authenticate(uint64_t session) {
  Arguments args;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    args = m_authentication;
  }
  issue_step(Command::AUTHENTICATE, args, &authenticate_handler, session);
}

void ConnectionRecoverer::do_connect(uint64_t session) {
  Consumer* c = consumer(session);
  if (c == nullptr) return;
  if (c->connected()) {
    do_log_in(session);
  } else {
    issue_step(Command::CONNECT, Arguments(), &connect_handler, session);
  }
}

void ConnectionRecoverer::do_log_in(uint64_t session) {
  Consumer* c = consumer(session);
  if (c == nullptr) return;
  if (c->logged_in()) {
    {
      // Logged in already: the session stands, and no loss happened since
      // that log-in. Without this a recovery whose steps were all skipped
      // would find itself disrupted and start over without end.
      std::lock_guard<std::mutex> lock(m_lock);
      if (session != m_session) return;
      m_connection_disrupted = false;
    }
    do_subscribe(session);
    return;
  }
  Arguments args;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    args = m_login;
  }
  issue_step(Command::LOGIN, args, &log_in_handler, session);
}

void ConnectionRecoverer::do_subscribe(uint64_t session) {
  std::vector<std::pair<std::string, Arguments>> subscriptions;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (session != m_session || m_consumer == nullptr) return;
    subscriptions.assign(m_subscriptions.begin(), m_subscriptions.end());
    m_expected_sub_responses = subscriptions.size();
    m_received_sub_responses = 0;
  }
  if (subscriptions.empty()) {
    finish_recovery(session);
    return;
  }
  VORN_LOG(vorn::VORN_LOG_INFO,
           ControlText::RECOVER_SUBS_1 << subscriptions.size() << ControlText::RECOVER_SUBS_2);
  for (const auto& entry : subscriptions) {
    VORN_LOG(vorn::VORN_LOG_INFO, ControlText::SEND_SUBSCRIBE << entry.first);
    issue_step(Command::SUBSCRIBE, entry.second, &subscribe_handler, session);
  }
}

void ConnectionRecoverer::authenticate_handler(const Event& event, void* closure) {
  auto* self = static_cast<ConnectionRecoverer*>(closure);
  uint64_t session;
  if (self->current(event, session) == nullptr) return;  // called off
  if (event.error() != Error::NoError) {
    self->handle_fatal_error(event, session);
  } else {
    self->do_connect(session);
  }
}

void ConnectionRecoverer::connect_handler(const Event& event, void* closure) {
  auto* self = static_cast<ConnectionRecoverer*>(closure);
  uint64_t session;
  if (self->current(event, session) == nullptr) return;  // called off
  if (event.error() != Error::NoError) {
    self->handle_fatal_error(event, session);
  } else {
    self->do_log_in(session);
  }
}

void ConnectionRecoverer::log_in_handler(const Event& event, void* closure) {
  auto* self = static_cast<ConnectionRecoverer*>(closure);
  uint64_t session;
  if (self->current(event, session) == nullptr) return;  // called off
  if (event.error() != Error::NoError) {
    self->handle_fatal_error(event, session);
  } else {
    self->do_subscribe(session);
  }
}

void ConnectionRecoverer::subscribe_handler(const Event& event, void* closure) {
  auto* self = static_cast<ConnectionRecoverer*>(closure);
  uint64_t session;
  if (self->current(event, session) == nullptr) return;  // called off
  bool done;
  const bool failed = event.error() != Error::NoError;
  {
    std::lock_guard<std::mutex> lock(self->m_lock);
    if (session != self->m_session) return;
    ++self->m_received_sub_responses;
    if (failed) self->m_subscribe_errors.push_back(event);
    done = self->m_received_sub_responses == self->m_expected_sub_responses;
  }
  EventHandler app;
  if (failed) {
    Consumer* c = self->consumer(session);
    if (c != nullptr) app = c->get_event_handler();
  }
  // The application's handler may destroy the consumer, and the recoverer
  // with it: the recovery is finished first (its outcome is only queued, so
  // the application still hears of the failure before it), and nothing here
  // is touched once the handler has run.
  if (done) self->finish_recovery(session);
  if (app.callback != nullptr) app.callback(event, app.closure);
}

void ConnectionRecoverer::handle_fatal_error(const Event& event, uint64_t session) {
  int delay;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (session != m_session) return;  // called off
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
    // `cancel` clears the pending retry under this lock: the attempt taken
    // here is of the session now current, and does nothing once it ends.
    const uint64_t session = m_session;
    lock.unlock();
    attempt_recovery(session);
    lock.lock();
  }
}

void ConnectionRecoverer::finish_recovery(uint64_t session) {
  Error error = Error::NoError;
  ResultMap results;
  std::string text;
  Consumer* c;
  boost::uuids::uuid id;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    c = session == m_session ? m_consumer : nullptr;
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
  // Called off: `cancel` cleared the flag, which a recovery started since
  // may hold.
  if (c == nullptr) return;
  VORN_LOG(vorn::VORN_LOG_INFO, text);
  c->report_recovery(error, results, session);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (session != m_session) return;  // called off meanwhile, as above
    m_ongoing_recovery = false;
  }
  if (m_connection_disrupted) {
    VORN_LOG(vorn::VORN_LOG_INFO,
             ControlText::DISRUPTED_1 << boost::uuids::to_string(id) << ControlText::DISRUPTED_2);
    start_recovery(c, id, session);
  }
}

}  // namespace Datafeed
}  // namespace Quorvel
