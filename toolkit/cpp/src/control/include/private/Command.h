// One consumer request on its way through the command engine: every call of
// the consumer, every server message and every component report becomes a
// Command, served on the command thread. A synchronous caller waits on the
// command's latch; an asynchronous one receives an Event built from it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid.hpp>

#include "Error.h"
#include "private/EventHandler.h"
#include "private/LockingSet.h"
#include "private/ResultMap.h"
#include "private/SimpleLatch.h"

namespace Quorvel {
namespace Datafeed {

class TimerManager;

class Command {
 public:
  typedef std::shared_ptr<Command> ptr;
  typedef std::shared_ptr<boost::asio::steady_timer> TimerPtr;

  // The event types with the same numbers, then the engine's own types.
  enum Type {
    STOP = 0,
    AUTHENTICATE = 1,
    CONNECTION_CHANGED = 2,
    CONNECTION_RECOVERY = 3,
    CONNECT = 4,
    DISCONNECT = 5,
    LOGIN = 6,
    SUBSCRIBE = 7,
    UNSUBSCRIBE = 8,
    REQUEST_FILE = 9,
    SNAPSHOT_COMPLETE = 10,
    RECOVER = 11,
    RECOVERY_COMPLETE = 12,
    SERVER_MESSAGE = 13,
    HEARTBEAT = 14,
    SNAPSHOT_COMPLETE_ACK = 15,
    COUNT = 16
  };

  Command();

  // Prepares a new command: type, arguments, a latch of count 1, a timer, a
  // fresh request id, timeout and handler. A synchronous command made on one
  // of the library's callback threads is refused (QD_E_INVAL).
  Error init(Type type, const std::vector<boost::any>& args, bool async,
             std::shared_ptr<TimerManager>& timer_manager, unsigned int timeout,
             const EventHandler& handler);

  // The server answers this type later: the command waits in the pending
  // table after its handler ran.
  bool has_delayed_response() const;

  static std::string to_string(Type type);
  static boost::uuids::uuid generate_uuid();

  boost::uuids::uuid m_id;
  bool m_async;
  Type m_type;
  Error m_error;
  // The error as the log shows it when its description quotes a feed
  // server's own texts (the application gets them whole): their excerpts.
  // Empty when the log shows the description itself.
  std::string m_logged_error;
  std::vector<boost::any> m_args;
  std::shared_ptr<SimpleLatch> m_done;
  EventHandler m_handler;
  TimerPtr m_timer;
  ResultMap m_results;
  bool m_suppress_response;
  int m_timeout;
  // The connection a heartbeat was made for or a request was sent on, and
  // the recovery a replayed step belongs to (0: none): neither may act on a
  // later state.
  uint64_t m_connection_generation;
  uint64_t m_recovery_epoch;

  // Set once, by whoever finishes the command first: a command completes at
  // most once, whatever answers or time-outs arrive for it afterwards.
  std::atomic<bool> m_completed;
  // Set by the timer thread when the command's time-out expired; the command
  // thread then finishes it (or, for a heartbeat, resets the connection).
  std::atomic<bool> m_timed_out;
  // The asynchronous time-out has been armed (before queuing, normally).
  std::atomic<bool> m_timer_armed;

  static const ptr NULL_CMD;
  static LockingSet<std::thread::id> s_callback_threads;
  static const std::map<Type, std::string> TYPE_NAMES;
};

}  // namespace Datafeed
}  // namespace Quorvel
