/*
 * Holds one command: init stores its type, arguments, handler and time-out, gives it a fresh id, a
 * timer and a one-count latch, and derives from the delayed-type mask whether its response is
 * suppressed. to_string names types for logging, and every id comes from one shared generator
 * taken under a mutex.
 */
#include "private/Command.h"

#include <boost/uuid/random_generator.hpp>

#include "ConsumerTexts.h"
#include "private/TimerManager.h"

namespace Quorvel {
namespace Datafeed {

namespace {

// The delayed types as a bit mask over the type number: CONNECT, LOGIN,
// SUBSCRIBE, UNSUBSCRIBE, REQUEST_FILE, RECOVER and HEARTBEAT.
const unsigned DELAYED_TYPES = 0x4bd0;

// Serializes every use of the one shared uuid generator.
std::mutex s_lock;

boost::uuids::random_generator& uuid_generator() {
  // Function-local static: built on the first call, then reused by every caller.
  static boost::uuids::random_generator s_uuid_generator;
  return s_uuid_generator;
}

}  // namespace

const Command::ptr Command::NULL_CMD;
LockingSet<std::thread::id> Command::s_callback_threads;

const std::map<Command::Type, std::string> Command::TYPE_NAMES = {
    {STOP, "STOP"},
    {AUTHENTICATE, "AUTHENTICATE"},
    {CONNECTION_CHANGED, "CONNECTION_CHANGED"},
    {CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
    {CONNECT, "CONNECT"},
    {DISCONNECT, "DISCONNECT"},
    {LOGIN, "LOGIN"},
    {SUBSCRIBE, "SUBSCRIBE"},
    {UNSUBSCRIBE, "UNSUBSCRIBE"},
    {REQUEST_FILE, "REQUEST_FILE"},
    {SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {RECOVER, "RECOVER"},
    {RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
    {SERVER_MESSAGE, "SERVER_MESSAGE"},
    {HEARTBEAT, "HEARTBEAT"},
    {SNAPSHOT_COMPLETE_ACK, "SNAPSHOT_COMPLETE_ACK"},
};

// Placeholder state of type STOP with a nil id until init fills the fields.
Command::Command()
    : m_id(),
      m_async(false),
      m_type(STOP),
      m_suppress_response(false),
      m_timeout(0),
      m_connection_generation(0),
      m_recovery_epoch(0),
      m_completed(false),
      m_timed_out(false),
      m_timer_armed(false) {}

// Every field is set before the callback-thread check, so a refused command still has its id,
// timer and latch.
Error Command::init(Type type, const std::vector<boost::any>& args, bool async,
                    std::shared_ptr<TimerManager>& timer_manager, unsigned int timeout,
                    const EventHandler& handler) {
  m_type = type;
  m_async = async;
  m_args = args;
  m_done = std::make_shared<SimpleLatch>(1);
  m_timer = timer_manager->create_timer();
  m_id = generate_uuid();
  m_timeout = static_cast<int>(timeout);
  m_handler = handler;
  // A synchronous command from a thread listed in s_callback_threads is refused with QD_E_INVAL.
  if (!async && s_callback_threads.contains(std::this_thread::get_id()))
    return Error(Error::QD_E_INVAL, ConsumerText::SYNC_ON_CALLBACK_THREAD);
  // A synchronous CONNECT has its response suppressed; an asynchronous CONNECT does not; other
  // delayed types always do.
  m_suppress_response = has_delayed_response() && !(async && type == CONNECT);
  return Error::NoError;
}

bool Command::has_delayed_response() const {
  const unsigned value = static_cast<unsigned>(m_type);
  // The bound check keeps the shift inside the mask, so any value at or past COUNT yields false.
  return value < COUNT && ((DELAYED_TYPES >> value) & 1u) != 0;
}

std::string Command::to_string(Type type) {
  auto it = TYPE_NAMES.find(type);
  if (it != TYPE_NAMES.end()) return it->second;
  // Types missing from TYPE_NAMES print as their number, e.g. 99 gives "99".
  return std::to_string(static_cast<int>(type));
}

boost::uuids::uuid Command::generate_uuid() {
  std::lock_guard<std::mutex> lock(s_lock);
  return uuid_generator()();
}

}  // namespace Datafeed
}  // namespace Quorvel
