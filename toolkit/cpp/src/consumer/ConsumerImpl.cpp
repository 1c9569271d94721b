// Construction, shutdown and the command engine of the consumer: the command
// thread that serves every command, the pending table of commands waiting
// for a server's answer, completion (latch or event) and time-outs, and the
// event thread that hands events to the application.
#include <chrono>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/program_options.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zmq.h>

#include <vorn/Logger.h>

#include "ConsumerTexts.h"
#include "ISocket.h"
#include "private/Collector.h"
#include "private/ConnectionInfo.h"
#include "private/ControlChannel.h"
#include "private/EventImpl.h"
#include "private/LatencyTracker.h"
#include "private/QDConsumerImpl.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessages.h"
#include "private/Subscriber.h"
#include "private/TimerManager.h"
#include "private/Worker.h"
#include "util/printable_excerpt.h"

namespace Quorvel {
namespace Datafeed {

namespace {

const unsigned DEFAULT_TIMEOUT = 30;
const unsigned DEFAULT_HEARTBEAT_TIMEOUT_SEC = 2;
const unsigned DEFAULT_HEARTBEAT_INTERVAL_SEC = 5;
const unsigned DEFAULT_QUEUE_MAX = 100000;
const std::vector<boost::any> NO_ARGS;
const std::chrono::milliseconds DEQUEUE_WAIT(1000);

// A component that cannot start leaves the consumer unusable: the
// constructor fails with the component's error.
void start_component(ZmqComponent& component) {
  const Error started = component.start();
  if (started != Error::NoError)
    throw std::runtime_error(component.name() + ": " + started.description());
}

}  // namespace

const boost::uuids::uuid QDConsumerImpl::NIL_UUID = boost::uuids::nil_uuid();

std::string QDConsumerImpl::masked(const std::string& secret) {
  return ZmqComponent::mask_secret(secret);
}

QDConsumerImpl::QDConsumerImpl(int high_watermark)
    : m_sockets_initialized(1),
      m_timer_manager(std::make_shared<TimerManager>()),
      m_latency_tracker(std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timer_manager)),
      m_connection_recoverer(new ConnectionRecoverer()),
      m_next_id(0),
      m_conn_info(new ConnectionInfo()),
      m_continue_running(true),
      m_running(true),
      m_high_watermark(high_watermark),
      m_timeout_sec(DEFAULT_TIMEOUT),
      m_heartbeat_timeout_sec(DEFAULT_HEARTBEAT_TIMEOUT_SEC),
      m_heartbeat_interval_sec(DEFAULT_HEARTBEAT_INTERVAL_SEC),
      m_snapshot_queue_max(DEFAULT_QUEUE_MAX),
      m_inhouse(false),
      m_gate(std::make_shared<Gate>()),
      m_ended_on_event_thread(std::make_shared<std::atomic<bool>>(false)),
      m_recovery_backoff_sec(0) {
  m_gate->owner = this;
  std::shared_ptr<Gate> gate = m_gate;
  // Copies of this callback travel with in-band markers that can outlive
  // the consumer (a data callback may destroy it mid-dispatch).
  m_server_message_callback = [gate](const std::shared_ptr<ServerMessages::ServerMessage>& msg) {
    std::lock_guard<std::mutex> lock(gate->lock);
    if (gate->owner != nullptr) gate->owner->on_server_message(msg);
  };
  m_subscription_map.reset(new SubscriptionMap(
      m_timer_manager, [gate](std::shared_ptr<ServerMessages::ServerMessage> msg) {
        std::lock_guard<std::mutex> lock(gate->lock);
        if (gate->owner != nullptr) gate->owner->on_server_message(msg);
      }));
  m_recovery_timer = m_timer_manager->create_timer();

  std::ifstream config(ConsumerText::CONFIG_FILE);
  if (config.is_open()) {
    namespace po = boost::program_options;
    try {
      po::options_description options(ConsumerText::CONFIG_CAPTION);
      options.add_options()(ConsumerText::CONFIG_INHOUSE_KEY,
                            po::value<bool>(&m_inhouse)->default_value(false),
                            ConsumerText::CONFIG_INHOUSE_DESC);
      po::variables_map values;
      po::store(po::parse_config_file(config, options, true), values);
      po::notify(values);
    } catch (const std::exception& e) {
      m_inhouse = false;
      VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::CONFIG_PARSE_ERROR << e.what() << "]");
    }
    VORN_LOG(vorn::VORN_LOG_INFO, ConsumerText::INHOUSE_IS << (m_inhouse ? "true" : "false"));
  }
}

void QDConsumerImpl::init(int worker_count, const SocketFactorySet& factories) {
  m_factories = factories;
  const int workers = worker_count < 1 ? 1 : worker_count;
  // Workers outlive the consumer while a dispatch holds the collector.
  std::shared_ptr<Gate> gate = m_gate;

  int id = m_next_id;
  m_control_channel.reset(new ControlChannel(get_connection_change_callback(id),
                                             m_server_message_callback, id, m_factories));
  m_conn_info->m_connected_map.add(id, false);
  ++m_next_id;
  start_component(*m_control_channel);

  id = m_next_id;
  m_recovery_channel = std::make_shared<RecoveryChannel>(
      m_server_message_callback, get_connection_change_callback(id), id, m_factories);
  m_conn_info->m_connected_map.add(id, false);
  ++m_next_id;
  start_component(*m_recovery_channel);

  m_registered_threads.push_back(m_control_channel->thread_id());
  Command::s_callback_threads.add(m_control_channel->thread_id());

  for (int i = 0; i < workers; ++i) {
    auto worker = std::make_shared<Worker>(
        m_server_message_callback,
        [gate](const std::string& topic, unsigned int count, const Error& error) {
          std::lock_guard<std::mutex> lock(gate->lock);
          if (gate->owner != nullptr) gate->owner->on_snapshot_complete_ack(topic, count, error);
        },
        i, m_high_watermark, m_factories, m_latency_tracker);
    m_workers.push_back(worker);
    start_component(*worker);
    m_registered_threads.push_back(worker->thread_id());
    Command::s_callback_threads.add(worker->thread_id());
  }

  m_collector.reset(new Collector(get_data_queues(), m_latency_tracker));
  m_collector->start();

  std::exception_ptr failure;
  m_sock_thread = std::thread([this, &failure] {
    try {
      m_component_sock = m_factories.socket->create_shared(ZMQ_DEALER);
    } catch (...) {
      failure = std::current_exception();
      m_sockets_initialized.signal();
      return;
    }
    m_sockets_initialized.signal();
    create_and_start_sockets();
  });
  m_registered_threads.push_back(m_sock_thread.get_id());
  Command::s_callback_threads.add(m_sock_thread.get_id());
  m_sockets_initialized.wait();
  if (failure) std::rethrow_exception(failure);

  m_event_thread = std::thread(&QDConsumerImpl::event_loop, this);
}

QDConsumerImpl::~QDConsumerImpl() {
  {
    std::lock_guard<std::mutex> lock(m_gate->lock);
    m_gate->owner = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(m_heartbeat_cv_mutex);
    m_continue_running = false;
    m_running = false;
  }
  m_heartbeat_cv.notify_all();
  // Empty items wake the command and event loops at once instead of at the
  // end of their current wait.
  m_commands.enqueue(Command::ptr());
  m_event_queue.enqueue(std::shared_ptr<Event>());
  if (m_heartbeat_thread.joinable()) {
    VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::WAIT_HEARTBEAT);
    m_heartbeat_thread.join();
  }
  VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::HEARTBEAT_ENDED);
  if (m_sock_thread.joinable()) {
    VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::WAIT_SOCKET);
    m_sock_thread.join();
  }
  if (m_event_thread.joinable()) {
    if (m_event_thread.get_id() == std::this_thread::get_id()) {
      // Destroyed by an event handler: the thread cannot join itself; it
      // ends on its own once the handler returns.
      *m_ended_on_event_thread = true;
      m_event_thread.detach();
    } else {
      VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::WAIT_EVENT);
      m_event_thread.join();
      VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::EVENT_ENDED);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_recovery_lock);
    if (m_recovery_timer) m_recovery_timer->cancel();
  }

  // The recoverer's retry thread replays through this object; it must have
  // ended before the connection state and the components go.
  m_connection_recoverer.reset();
  m_sync_connects.clear();
  m_pending_commands.clear();
  m_subscription_map.reset();
  m_workers.clear();
  // A dispatch still running (a data callback destroying the consumer) holds
  // the collector: no further callback is made from it.
  if (m_collector) m_collector->close();
  m_collector.reset();
  m_recovery_channel.reset();
  m_control_channel.reset();
  m_conn_info.reset();
  m_server_message_callback = nullptr;
  m_recovery_subscriptions.clear();
  m_latency_tracker.reset();
  m_commands.clear();
  m_recovery_timer.reset();
  m_timer_manager.reset();
  m_event_queue.clear();
  m_component_sock.reset();
  m_factories = SocketFactorySet();
  for (const std::thread::id& tid : m_registered_threads) Command::s_callback_threads.remove(tid);
}

Error QDConsumerImpl::issue(Command::Type type, const std::vector<boost::any>& args, bool async,
                            const EventHandler& handler, Command::ptr* made,
                            uint64_t recovery_epoch) {
  auto command = std::make_shared<Command>();
  const Error refused = command->init(type, args, async, m_timer_manager, timeout_sec(), handler);
  if (refused != Error::NoError) return refused;
  command->m_recovery_epoch = recovery_epoch;
  if (made != nullptr) *made = command;
  // Armed before the command is queued: the command thread may complete it
  // at once, and completion must find the wait it has to cancel.
  if (async) wait_until_completed(command);
  m_commands.enqueue(command);
  return async ? Error::NoError : wait_until_completed(command);
}

Error QDConsumerImpl::stop(bool async) { return stop(async, get_event_handler()); }

Error QDConsumerImpl::stop(bool async, const EventHandler& handler) {
  VORN_DEBUG(vorn::DEB_TRACE, "stop(" << async << ", " << handler << ")");
  return issue(Command::STOP, NO_ARGS, async, handler);
}

void QDConsumerImpl::handle_stop(Command::ptr) {}

// --- command thread -------------------------------------------------------------

void QDConsumerImpl::create_and_start_sockets() {
  while (m_running) {
    Command::ptr command;
    if (!m_commands.dequeue(DEQUEUE_WAIT, command)) continue;
    if (!command || command->m_completed) continue;
    VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::PROCESSING << Command::to_string(command->m_type)
                                                         << ConsumerText::QUEUE_SIZE
                                                         << m_commands.size());
    const std::string name = Command::to_string(command->m_type);

    if (command->m_timed_out) {
      // A time-out notice (or a command whose caller gave up): finished here,
      // never served.
      cancel_pending_command(command);
      if (command->m_type == Command::HEARTBEAT) {
        handle_heartbeat(command);
      } else if (command->m_async) {
        command->m_error = Error(Error::QD_E_TIMEOUT, ConsumerText::TIMED_OUT_IN + name);
        VORN_LOG(vorn::VORN_LOG_ERROR, command->m_error.description());
      }
      complete_command(command);
      continue;
    }

    if (command->m_recovery_epoch != 0 && command->m_recovery_epoch != m_recovery_epoch) {
      // A replayed step of a recovery the application's disconnect called off.
      command->m_error = Error(Error::QD_E_NO_CONN, ConsumerText::RECOVERY_CALLED_OFF);
      complete_command(command);
      continue;
    }

    const bool delayed = command->has_delayed_response();
    if (delayed && !add_pending_command(command)) {
      command->m_error =
          Error(Error::QD_E_INVAL, ConsumerText::UNABLE_TO_ADD + name + ConsumerText::TO_PENDING);
      complete_command(command);
      continue;
    }

    switch (command->m_type) {
      case Command::STOP:
        handle_stop(command);
        break;
      case Command::AUTHENTICATE:
        handle_authenticate(command);
        break;
      case Command::CONNECTION_CHANGED:
        handle_connection_changed(command);
        break;
      case Command::CONNECT:
        handle_connect(command);
        break;
      case Command::DISCONNECT:
        handle_disconnect(command);
        break;
      case Command::LOGIN:
        handle_log_in(command);
        break;
      case Command::SUBSCRIBE:
        handle_subscribe(command);
        break;
      case Command::UNSUBSCRIBE:
        handle_unsubscribe(command);
        break;
      case Command::REQUEST_FILE:
        handle_request_file(command);
        break;
      case Command::RECOVER:
        handle_recover(command);
        break;
      case Command::SERVER_MESSAGE:
        handle_control_message(command);
        break;
      case Command::HEARTBEAT:
        handle_heartbeat(command);
        if (command->m_error != Error::NoError) handle_heartbeat_error(command);
        break;
      case Command::SNAPSHOT_COMPLETE_ACK:
        handle_snapshot_complete_ack(command);
        break;
      default:
        VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::NO_HANDLER << name);
        if (delayed) cancel_pending_command(command);
        continue;
    }

    if (command->m_error != Error::NoError) {
      const int code = static_cast<int>(command->m_error.code());
      const std::string& text = command->m_error.description();
      if (command->m_type == Command::AUTHENTICATE || command->m_type == Command::CONNECT) {
        // The description can be the authentication server's own text (its
        // "error", or a whole reply that is no JSON) or an endpoint address
        // its endpoints reply named: the log shows it only as a bounded
        // excerpt with control bytes escaped.
        VORN_LOG(vorn::VORN_LOG_ERROR,
                 code << ConsumerText::HANDLING << name << ": " << vorn::printable_excerpt(text));
      } else if (!command->m_logged_error.empty()) {
        // A server message whose error quotes the feed server's own texts:
        // the application gets them whole, the log their excerpts.
        VORN_LOG(vorn::VORN_LOG_ERROR,
                 code << ConsumerText::HANDLING << name << ": " << command->m_logged_error);
      } else {
        // Other descriptions stay as they are; some (a forced disconnect's
        // reason, an unexpected answer's topic) hold a feed server's text
        // that is an escaped excerpt already.
        VORN_LOG(vorn::VORN_LOG_ERROR, code << ConsumerText::HANDLING << name << ": " << text);
      }
      if (delayed) command->m_suppress_response = false;
    }
    if (!command->m_suppress_response) {
      complete_command(command);
    } else if (!command->m_async && command->m_timed_out) {
      // Its caller gave up while the request was on its way; an answer still
      // completes it, but no entry is left behind for one that never comes.
      cancel_pending_command(command);
    }
  }
  if (m_component_sock) m_component_sock->close();
}

void QDConsumerImpl::event_loop() {
  const std::shared_ptr<std::atomic<bool>> ended = m_ended_on_event_thread;
  while (m_running) {
    std::shared_ptr<Event> event;
    if (!m_event_queue.dequeue(DEQUEUE_WAIT, event) || !event) continue;
    // The outcome of a recovery, or of one of its steps, whose session the
    // application has ended since (its disconnect ran while the event waited
    // here) goes to no one: that disconnect called the recovery off.
    const uint64_t session = EventImpl::recovery_session(*event);
    if (session != 0 && m_connection_recoverer->ended(session)) continue;
    VORN_DEBUG(vorn::DEB_TRACE, ConsumerText::SENDING_EVENT << Event::to_string(event->type())
                                                            << ConsumerText::QUEUE_SIZE
                                                            << m_event_queue.size());
    EventImpl::execute_handler(*event);
    event.reset();
    if (ended->load()) return;  // the handler destroyed the consumer
  }
}

// --- pending table and completion ------------------------------------------------------

bool QDConsumerImpl::add_pending_command(Command::ptr command) {
  // A request belongs to the connection it is sent on (a heartbeat to the
  // one it was made for).
  if (command->m_connection_generation == 0)
    command->m_connection_generation = m_connection_generation;
  return m_pending_commands.add(command->m_id, command);
}

Command::ptr QDConsumerImpl::get_pending_command(boost::uuids::uuid id) {
  boost::optional<Command::ptr> found = m_pending_commands.get(id);
  return found ? *found : Command::NULL_CMD;
}

bool QDConsumerImpl::cancel_pending_command(Command::ptr command) {
  return m_pending_commands.remove(command->m_id);
}

bool QDConsumerImpl::signal_pending_command(boost::uuids::uuid id, const Command& response) {
  // Taking the entry decides: of two answers with one id only the first
  // completes the command.
  boost::optional<Command::ptr> taken = m_pending_commands.take(id);
  if (!taken || !*taken || (*taken)->m_completed) return false;
  Command::ptr pending = *taken;
  pending->m_error = response.m_error;
  for (const auto& entry : response.m_results) pending->m_results[entry.first] = entry.second;
  complete_command(pending);
  return true;
}

void QDConsumerImpl::complete_command(Command::ptr command) {
  if (!command || command->m_completed.exchange(true)) return;
  m_pending_commands.remove(command->m_id);
  if (m_running && m_connection_recoverer) m_connection_recoverer->update(command);
  if (command->m_async) {
    if (command->m_timeout != 0 && command->m_timer) command->m_timer->cancel();
    if (command->m_type > Command::RECOVERY_COMPLETE) return;
    auto event = std::make_shared<Event>();
    EventImpl::init_impl(*event, static_cast<Event::EventType>(command->m_type), command->m_id,
                         command->m_error, command->m_results, command->m_handler);
    m_event_queue.enqueue(event);
  } else {
    command->m_done->signal();
  }
}

Error QDConsumerImpl::wait_until_completed(Command::ptr command) {
  const unsigned timeout = static_cast<unsigned>(command->m_timeout);
  if (command->m_async) {
    if (timeout == 0 || command->m_completed || command->m_timer_armed.exchange(true))
      return Error::NoError;
    command->m_timer->expires_after(std::chrono::seconds(timeout));
    std::weak_ptr<Command> weak = command;
    std::shared_ptr<Gate> gate = m_gate;
    const Command::Type type = command->m_type;
    const boost::uuids::uuid id = command->m_id;
    command->m_timer->async_wait([gate, weak, type, id](const boost::system::error_code& error) {
      if (error == boost::asio::error::operation_aborted) return;
      if (error) {
        VORN_LOG(vorn::VORN_LOG_ERROR, ConsumerText::TIMER_ERROR << Command::to_string(type) << " ("
                                                                 << id << "): " << error.message());
        return;
      }
      Command::ptr expired = weak.lock();
      if (!expired) return;
      std::lock_guard<std::mutex> lock(gate->lock);
      if (gate->owner != nullptr) gate->owner->async_timeout(expired);
    });
    return Error::NoError;
  }
  if (timeout == 0) {
    command->m_done->wait();
    return command->m_error;
  }
  if (command->m_done->wait_for(std::chrono::seconds(timeout)) == std::cv_status::no_timeout)
    return command->m_error;
  command->m_timed_out = true;
  if (command->has_delayed_response()) cancel_pending_command(command);
  Error timed_out(Error::QD_E_TIMEOUT,
                  ConsumerText::TIMED_OUT_IN + Command::to_string(command->m_type));
  VORN_LOG(vorn::VORN_LOG_ERROR, timed_out.description());
  return timed_out;
}

void QDConsumerImpl::async_timeout(Command::ptr command) {
  if (command->m_completed) return;
  // Finished on the command thread, which owns the command's error and
  // results: the notice is queued and the command thread decides.
  command->m_timed_out = true;
  m_commands.enqueue(command);
}

}  // namespace Datafeed
}  // namespace Quorvel
