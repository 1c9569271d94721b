// Restores a consumer's session after its connection to the feed servers was
// lost, without the application's help.
//
// While the consumer works normally, `update` sees every completed command
// and remembers what a rebuild needs: the last successful authentication and
// log-in, every active subscription, the time of the last good heartbeat.
// When the command engine declares the connection lost it calls
// `recover_connection`; the recoverer then replays authenticate, connect,
// log in and every subscription as asynchronous commands of the consumer,
// each step started by the success of the one before. A failed step starts
// over after 1, 2, 4, 8, 16 and then every 30 s, without limit. The outcome
// reaches the application as one CONNECTION_RECOVERY event.
//
// The replayed AUTHENTICATE never forces the given counter over the counter
// file (its force flag is replayed as false): a replay must not rewind the
// one-time-password counter to a value the service has already seen.
//
// Threads: `update` on the command thread, `recover_connection` on the
// command thread, the step handlers on the consumer's event thread, and the
// back-off waits on the recoverer's own retry thread, which sleeps on a
// condition variable so that the destructor ends it at once. Remembered
// values and transient state are guarded by one lock that is never held
// while the consumer is called.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "Event.h"
#include "private/Command.h"
#include "private/EventHandler.h"
#include "private/ResultMap.h"

namespace Quorvel {
namespace Datafeed {

class ConnectionRecoverer {
 public:
  typedef std::vector<boost::any> Arguments;

  // What the recoverer uses of the consumer. The consumer implementation
  // provides it; tests provide a fake.
  class Consumer {
   public:
    virtual ~Consumer() = default;
    virtual bool authenticated() const = 0;
    virtual bool connected() const = 0;
    virtual bool logged_in() const = 0;
    // Queues an asynchronous command (AUTHENTICATE, LOGIN or SUBSCRIBE) with
    // the consumer's command time-out; its outcome event goes to `handler`.
    virtual void issue_async(Command::Type type, const Arguments& args,
                             const EventHandler& handler) = 0;
    // The consumer's asynchronous connect with `handler`.
    virtual void connect_async(const EventHandler& handler) = 0;
    // The application's event callback and closure as the consumer holds them.
    virtual EventHandler get_event_handler() const = 0;
    // Completes a CONNECTION_RECOVERY command (no time-out, the application's
    // handler marked with `session`, the session recovered) with this error
    // and these results.
    virtual void report_recovery(const Error& error, const ResultMap& results,
                                 uint64_t session) = 0;
  };

  // `second` is the length of one back-off second (tests shorten it).
  explicit ConnectionRecoverer(std::chrono::milliseconds second = std::chrono::seconds(1));
  ~ConnectionRecoverer();
  ConnectionRecoverer(const ConnectionRecoverer&) = delete;
  ConnectionRecoverer& operator=(const ConnectionRecoverer&) = delete;

  // Records a completed command for replay (only successful ones count). A
  // subscription is remembered and forgotten under the topic the consumer
  // acted on (its result "Topic", the normalised topic), so that two
  // spellings of one topic are one subscription.
  void update(std::shared_ptr<Command> cmd);
  // The application was told that `topic` (normalised) is not subscribed: no
  // recovery subscribes it again.
  void forget_subscription(const std::string& topic);
  // Whether a recovery would subscribe `topic` (normalised) again.
  bool remembers_subscription(const std::string& topic) const;
  void recover_connection(Consumer* consumer, boost::uuids::uuid connection_id);
  void clear_connection_disruption() { m_connection_disrupted = false; }
  // The application ended its session (disconnect). Calls off the recovery
  // under way, any wait for its next attempt and any restart of it: none of
  // its steps is issued after this returns, and the outcome of a step issued
  // before is ignored whenever it comes (a step that waited for a server's
  // answer ends with its time-out, perhaps while a recovery of a later
  // session runs); the consumer delivers no outcome of that recovery that
  // still waits for its event thread. Puts the remembered subscriptions and
  // log-in back to what a new consumer has, so that a later recovery
  // replays only what the next session did. The authentication stays: the
  // consumer keeps it when the disconnect found no connection open, and
  // otherwise the next session authenticates again before it can connect.
  // The time of the last answered heartbeat stays: the consumer judges by
  // it whether a heartbeat it could not send means the connection is lost,
  // and the next session has none answered yet.
  void cancel();
  // Whether `session`, the mark of a step's or outcome's handler, was ended
  // by `cancel` since.
  bool ended(uint64_t session) const;
  std::chrono::system_clock::time_point get_last_heartbeat_time() const;

 private:
  void update_authentication(const Arguments& args);
  void update_login(const Arguments& args);
  void update_last_heartbeat();
  void add_subscription(const Command& cmd);
  void remove_subscription(const Command& cmd);
  static std::string parse_topic(const Arguments& args);
  // The topic a completed SUBSCRIBE or UNSUBSCRIBE acted on.
  static std::string acted_topic(const Command& cmd);

  // The steps of a recovery carry the session it began in and act only
  // while `cancel` has not ended that session.
  void start_recovery(Consumer* consumer, boost::uuids::uuid connection_id, uint64_t session);
  void attempt_recovery(uint64_t session);
  void do_authenticate(uint64_t session);
  void do_connect(uint64_t session);
  void do_log_in(uint64_t session);
  void do_subscribe(uint64_t session);
  void handle_fatal_error(const Event& event, uint64_t session);
  void finish_recovery(uint64_t session);
  void reset_transient_state();  // under m_lock
  void retry_loop();
  uint64_t session() const;
  // The consumer under recovery while `session` is current; null otherwise.
  Consumer* consumer(uint64_t session) const;
  // The consumer under recovery while the session a step's outcome `event`
  // belongs to is current (null otherwise), and that session.
  Consumer* current(const Event& event, uint64_t& session) const;
  // A step's handler, marked with the session that issues it.
  EventHandler handler(EventCallback callback, uint64_t session);
  // Issues one step unless `session` was called off; false then.
  bool issue_step(Command::Type type, const Arguments& args, EventCallback callback,
                  uint64_t session);

  static void authenticate_handler(const Event& event, void* closure);
  static void connect_handler(const Event& event, void* closure);
  static void log_in_handler(const Event& event, void* closure);
  static void subscribe_handler(const Event& event, void* closure);

  mutable std::mutex m_lock;
  // Held while a step is issued and while the recovery is called off, so
  // that a step is either issued before `cancel` or not at all. Taken before
  // m_lock, and after the consumer's own recovery lock.
  std::mutex m_issue_lock;
  // Remembered across recoveries.
  Arguments m_login;
  Arguments m_authentication;
  std::map<std::string, Arguments> m_subscriptions;
  std::chrono::system_clock::time_point m_last_heartbeat;
  // Reset when a recovery starts.
  Consumer* m_consumer;
  // The application's current session; `cancel` moves it on. Never 0, the
  // mark of an event that belongs to no recovery.
  uint64_t m_session;
  boost::uuids::uuid m_connection_id;
  int m_retry_sec;
  size_t m_expected_sub_responses;
  size_t m_received_sub_responses;
  std::vector<Event> m_subscribe_errors;

  std::atomic<bool> m_ongoing_recovery;
  std::atomic<bool> m_connection_disrupted;

  // The retry thread waits for the next attempt's due time or the stop flag.
  const std::chrono::milliseconds m_second;
  std::condition_variable m_retry_cv;
  bool m_retry_pending;
  std::chrono::steady_clock::time_point m_retry_due;
  bool m_stop;
  std::thread m_retry_thread;
};

}  // namespace Datafeed
}  // namespace Quorvel
