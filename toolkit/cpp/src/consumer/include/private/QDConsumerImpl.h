// The consumer behind QDConsumer. Every call becomes a Command served by the
// command thread, one at a time; synchronous callers wait on the command's
// latch, asynchronous ones receive an Event on the event thread. The command
// thread alone talks to the components (control channel, recovery channel,
// workers, subscribers) through its one DEALER socket, keeps the subscription
// table and changes the connection state. Component threads, the timer
// thread and the recoverer only queue commands.
//
// Threads: command, event and heartbeat threads started here; timer thread
// (TimerManager); one thread per component; the collector's poll thread.
// Locks: m_lock (settings, event handler) is taken before the logger's lock;
// the subscription table, queues and maps lock themselves and never call out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "Event.h"
#include "QDConsumer.h"
#include "private/BlockingQueue.h"
#include "private/Command.h"
#include "private/ConnectionRecoverer.h"
#include "private/EventHandler.h"
#include "private/LockingMap.h"
#include "private/SimpleLatch.h"
#include "private/SocketFactorySet.h"
#include "private/SubscriptionMap.h"

#include <vorn/Logger.h>

namespace pxn {
class ISocket;
}

namespace Quorvel {
namespace Datafeed {

class TimerManager;
class LatencyTracker;
class ConnectionInfo;
class ControlChannel;
class RecoveryChannel;
class Collector;
class Worker;
class Subscriber;
class SourcedDataQueue;
namespace ServerMessages {
class ServerMessage;
}

class QDConsumerImpl : public ConnectionRecoverer::Consumer {
 public:
  typedef std::function<void(const std::shared_ptr<ServerMessages::ServerMessage>&)>
      ServerMessageCallback;
  typedef std::map<std::string, std::string> OttMap;
  typedef std::set<boost::uuids::uuid> UuidSet;
  typedef std::vector<std::shared_ptr<Worker>> WorkerVector;

  explicit QDConsumerImpl(int high_watermark);
  ~QDConsumerImpl() override;

  QDConsumerImpl(const QDConsumerImpl&) = delete;
  QDConsumerImpl& operator=(const QDConsumerImpl&) = delete;

  void init(int worker_count, const SocketFactorySet& factories);
  void init_heartbeat_thread();

  static QDConsumerImpl* get_impl(const QDConsumer& consumer) { return consumer.m_impl.get(); }

  // --- operations (async flag; the handler form takes an explicit handler) --
  Error stop(bool async);
  Error stop(bool async, const EventHandler& handler);
  Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                     const std::string& key_id, const std::string& key, const std::string& counter,
                     const std::string& path, bool force_input, bool async);
  Error authenticate(const std::string& host, const std::string& user, const std::string& serial,
                     const std::string& key_id, const std::string& key, const std::string& counter,
                     const std::string& path, bool force_input, bool async,
                     const EventHandler& handler);
  Error connect(bool async);
  Error connect(bool async, const EventHandler& handler);
  Error disconnect(bool async);
  Error disconnect(bool async, const EventHandler& handler);
  Error log_in(bool request_files, bool async);
  Error log_in(bool request_files, bool async, const EventHandler& handler);
  Error subscribe(const std::string& topic, QDConsumer::SnapshotMode snapshot_mode,
                  QDConsumer::DataMode data_mode, bool async);
  Error subscribe(const std::string& topic, QDConsumer::SnapshotMode snapshot_mode,
                  QDConsumer::DataMode data_mode, bool async, const EventHandler& handler);
  Error unsubscribe(const std::string& topic, bool async);
  Error unsubscribe(const std::string& topic, bool async, const EventHandler& handler);
  Error request_file(const std::string& filename, std::string& contents_out, bool async);
  Error request_file(const std::string& filename, std::string& contents_out, bool async,
                     const EventHandler& handler);
  Error recover(const std::string& topic, time_t begin_time, time_t end_time,
                QDConsumer::DataMode data_mode, bool async);
  Error recover(const std::string& topic, time_t begin_time, time_t end_time,
                QDConsumer::DataMode data_mode, bool async, const EventHandler& handler);

  static void format_topic(std::string& topic);
  // One-time topics are credentials of the session: log lines and events
  // show them only through this.
  static std::string masked(const std::string& secret);

  // --- command engine ---------------------------------------------------------
  void create_and_start_sockets();
  void event_loop();
  bool add_pending_command(Command::ptr command);
  Command::ptr get_pending_command(boost::uuids::uuid id);
  bool cancel_pending_command(Command::ptr command);
  bool signal_pending_command(boost::uuids::uuid id, const Command& response);
  void complete_command(Command::ptr command);
  Error wait_until_completed(Command::ptr command);
  void async_timeout(Command::ptr command);

  // --- command handlers (command thread) ---------------------------------------
  void handle_stop(Command::ptr cmd);
  void handle_authenticate(Command::ptr cmd);
  void handle_connect(Command::ptr cmd);
  void handle_disconnect(Command::ptr cmd);
  void handle_log_in(Command::ptr cmd);
  void handle_subscribe(Command::ptr cmd);
  void handle_unsubscribe(Command::ptr cmd);
  void handle_request_file(Command::ptr cmd);
  void handle_recover(Command::ptr cmd);
  void handle_control_message(Command::ptr cmd);
  void handle_connection_changed(Command::ptr cmd);
  void handle_heartbeat(Command::ptr cmd);
  void handle_heartbeat_error(Command::ptr cmd);
  void handle_snapshot_complete_ack(Command::ptr cmd);

  // Whether `subscribe` is a recovery's subscribe of `topic` (normalised)
  // that the application was told meanwhile is not subscribed; `error` then
  // says so, and the subscribe is to take nothing up.
  bool unsubscribed_during_recovery(const Command& subscribe, const std::string& topic,
                                    Error& error);
  void close_connection();
  void reset_connection();
  // The application's disconnect: no recovery, back-off or replayed step
  // started before it may reconnect afterwards.
  void cancel_recovery();
  // A heartbeat of an earlier connection, finished without acting.
  void drop_heartbeat(Command::ptr cmd);
  void otp_renew_failed(const std::string& err_desc);

  // --- server messages, data path, connection state ------------------------------
  void on_server_message(std::shared_ptr<ServerMessages::ServerMessage> msg);
  std::shared_ptr<Subscriber> create_new_subscriber(unsigned short port);
  void subscribe_workers(const std::string& one_time_topic, const std::string& real_topic,
                         bool snapshot_required);
  void unsubscribe_workers(const std::string& one_time_topic);
  std::vector<SourcedDataQueue> get_data_queues();
  void on_snapshot_complete_ack(const std::string& topic, unsigned message_count,
                                const Error& error);
  std::function<void(bool)> get_connection_change_callback(int id);
  void set_components_closed(bool closed);
  void set_component_connected(int id, bool connected);
  void heartbeat_loop();

  // --- settings and queries ----------------------------------------------------------
  unsigned timeout_sec() const;
  void timeout_sec(unsigned seconds);
  unsigned snapshot_timeout_sec() const;
  void snapshot_timeout_sec(unsigned seconds);
  unsigned heartbeat_timeout_sec() const;
  void heartbeat_timeout_sec(unsigned seconds);
  unsigned heartbeat_interval_sec() const;
  void heartbeat_interval_sec(unsigned seconds);
  unsigned max_snapshot_queue_size() const;
  void max_snapshot_queue_size(unsigned size);
  size_t get_notify_queue_message_limit() const;
  void set_notify_queue_message_limit(size_t limit);
  int get_notify_queue_time_limit_ms() const;
  void set_notify_queue_time_limit_ms(int limit);
  void enable_latency_tracking(unsigned bucket_interval_sec);
  void disable_latency_tracking();

  EventHandler get_event_handler() const override;
  void set_event_handler(const EventHandler& handler);

  bool connected() const override;
  bool authenticated() const override;
  bool logged_in() const override;

  // --- what the connection recoverer uses ------------------------------------------
  void issue_async(Command::Type type, const std::vector<boost::any>& args,
                   const EventHandler& handler) override;
  void connect_async(const EventHandler& handler) override;
  void report_recovery(const Error& error, const ResultMap& results, uint64_t session) override;
  // No field dictionary could be loaded: an ERROR and a failed REQUEST_FILE
  // event naming the file and the search path (command thread); the log line
  // shows `logged_reason` in the place of `reason`.
  void report_missing_dictionary(const std::string& reason, const std::string& logged_reason);
  bool is_subscribed(const std::string& topic) const;

  Error register_callback(const std::string& topic_prefix, QDConsumer::MessageCallback callback,
                          void* closure, QDConsumer::DataSource source, int& fd_out);
  Error unregister_callback(const std::string& topic_prefix, QDConsumer::DataSource source);
  Error unregister_callback(int fd);
  Error get_notify_socket(const std::string& topic_prefix, QDConsumer::DataSource source,
                          int& fd_out);
  Error dispatch(long timeout_ms);
  Error dispatch_fd(int fd);

  static Error log_open(const std::string& filename, bool append);
  static void log_close();
  static void enable_verbose_logging();
  static void disable_verbose_logging();
  static void set_logging_callback(QDConsumer::LoggingCallback cb);
  static void vorn_logging_callback(const vorn::Logger::Message* batch, size_t count);

  // Whoever outlives the consumer (timer waits, the password renewal, the
  // subscription table's snapshot timers, components a dispatch keeps alive)
  // reaches it only through the gate, which the destructor closes first.
  struct Gate {
    std::mutex lock;
    QDConsumerImpl* owner;
  };

  // --- state (fields as the other parts of the library use them) -------------------
  SocketFactorySet m_factories;
  mutable std::mutex m_lock;
  std::mutex m_conn_changed_lock;
  std::shared_ptr<pxn::ISocket> m_component_sock;
  std::thread m_sock_thread;
  std::thread m_heartbeat_thread;
  std::thread m_event_thread;
  std::mutex m_heartbeat_cv_mutex;
  std::condition_variable m_heartbeat_cv;
  SimpleLatch m_sockets_initialized;
  BlockingQueue<Command::ptr> m_commands;
  BlockingQueue<std::shared_ptr<Event>> m_event_queue;
  std::shared_ptr<TimerManager> m_timer_manager;
  std::shared_ptr<LatencyTracker> m_latency_tracker;
  OttMap m_recovery_subscriptions;
  // The one-time topic granted to each recovery request until the server
  // answers it: a refusal names the request, not the one-time topic.
  std::map<boost::uuids::uuid, std::string> m_recovery_requests;
  // One-time topics of a recovery's subscriptions that an unsubscribe took
  // down between their grant and their confirmation: the recovery was told
  // then, and the confirmation that may still come is dropped (command
  // thread only; a closed connection's are forgotten with it).
  std::set<std::string> m_overtaken_grants;
  ServerMessageCallback m_server_message_callback;
  std::unique_ptr<ConnectionRecoverer> m_connection_recoverer;
  EventHandler m_event_handler;
  int m_next_id;
  std::unique_ptr<ConnectionInfo> m_conn_info;
  std::unique_ptr<ControlChannel> m_control_channel;
  std::shared_ptr<RecoveryChannel> m_recovery_channel;
  // Shared so that a dispatch keeps it alive when a data callback destroys
  // the consumer.
  std::shared_ptr<Collector> m_collector;
  WorkerVector m_workers;
  std::unique_ptr<SubscriptionMap> m_subscription_map;
  volatile bool m_continue_running;
  std::atomic<bool> m_running;
  int m_high_watermark;
  uint32_t m_timeout_sec;
  uint32_t m_heartbeat_timeout_sec;
  uint32_t m_heartbeat_interval_sec;
  uint32_t m_snapshot_queue_max;
  bool m_inhouse;
  LockingMap<boost::uuids::uuid, Command::ptr> m_pending_commands;
  UuidSet m_sync_connects;
  // The number of the latest connect (command thread only), named in every
  // component connect and disconnect it and its close send: a component
  // may take a late request of a connect that gave up after the requests of
  // the next one, and leaves it undone (see ZmqComponent::Connections).
  uint64_t m_connect_attempt = 0;

  std::shared_ptr<Gate> m_gate;
  // Set when the consumer is destroyed on its own event thread (from an event
  // handler): the event loop then leaves without touching the freed object.
  std::shared_ptr<std::atomic<bool>> m_ended_on_event_thread;
  // Library threads registered as callback threads, taken out again when the
  // consumer ends (a later thread may be given the same id).
  std::vector<std::thread::id> m_registered_threads;
  // Back-off of recoveries started by the servers (forced disconnects,
  // refused connections): repeated losses wait 1, 2, 4 ... 30 s before the
  // next recovery, so a server that keeps dropping the consumer does not make
  // it burn one-time passwords in a tight loop. The application's disconnect
  // ends the run (command thread only).
  std::chrono::steady_clock::time_point m_last_recovery_start;
  unsigned m_recovery_backoff_sec;
  Command::TimerPtr m_recovery_timer;
  // Every connection built or closed starts a new generation; heartbeats,
  // requests waiting for their answers and the recovery back-off carry
  // theirs and act, or are answered, only while it is current.
  std::atomic<uint64_t> m_connection_generation{1};
  // Advanced by the application's disconnect: replayed steps of a recovery
  // it called off are refused when they reach the command thread.
  std::atomic<uint64_t> m_recovery_epoch{1};
  // Held while a back-off wait starts its recovery and while a disconnect
  // calls recovery off, so that the two never interleave.
  std::mutex m_recovery_lock;
  // Set by the application's disconnect until its next connect: a loss the
  // servers report for a connection closed meanwhile (their message was on
  // its way) starts no recovery (command thread only).
  bool m_disconnected_by_application = false;
  // Set when the components' connections are closed, until the next connect
  // opens them (under m_conn_changed_lock). A component's report that it is
  // connected meanwhile is one of the closed connection: ZeroMQ may tell of
  // a connection late, and goes on trying one that had not come up when it
  // was disconnected.
  bool m_components_closed = false;

  static const boost::uuids::uuid NIL_UUID;
  static QDConsumer::LoggingCallback s_logging_callback;
  static vorn::Logger::LoggingFunction s_default_callback;
  static std::mutex s_lock;

 private:
  Error issue(Command::Type type, const std::vector<boost::any>& args, bool async,
              const EventHandler& handler, Command::ptr* made = nullptr,
              uint64_t recovery_epoch = 0);
  void request_recovery();
  // Starts the recoverer; a back-off wait passes the connection generation
  // it was armed in (0: now).
  void start_recovery(uint64_t generation);
};

}  // namespace Datafeed
}  // namespace Quorvel
