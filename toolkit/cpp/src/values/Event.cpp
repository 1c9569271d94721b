/*
 * Implements Event as a value over an EventImpl holding the type, error, results, handler and
 * precomputed id and all-values strings. EventImpl::init_impl fills an event and builds those
 * strings once, execute_handler passes the event to its callback, and the getters read the impl,
 * falling back to shared defaults when it is null.
 */
#include "Event.h"

#include <locale>

#include <boost/uuid/uuid_io.hpp>

#include "private/EventImpl.h"

namespace Quorvel {
namespace Datafeed {

namespace {

const std::string& empty_value() {
  // A function-local static, so getters can return a reference that outlives the call when there
  // is no value.
  static const std::string s_empty;
  return s_empty;
}

}  // namespace

std::string ResultMap::normalise(const std::string& key) {
  // A default-constructed locale copies the global one, so upper-casing follows the current global
  // locale; under the classic locale "topic" becomes "TOPIC".
  const std::locale loc;
  std::string out(key);
  for (char& c : out) c = std::toupper(c, loc);
  return out;
}

std::ostream& operator<<(std::ostream& os, const EventHandler& handler) {
  // The callback and closure are printed as addresses only; the closure is never dereferenced.
  os << "{ callback [" << reinterpret_cast<const void*>(handler.callback) << "] closure ["
     << static_cast<const void*>(handler.closure) << "] }";
  return os;
}

const std::map<Event::EventType, std::string> EventImpl::EVENT_TYPE_NAMES = {
    {Event::STOP, "STOP"},
    {Event::AUTHENTICATE, "AUTHENTICATE"},
    {Event::CONNECTION_CHANGED, "CONNECTION_CHANGED"},
    {Event::CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
    {Event::CONNECT, "CONNECT"},
    {Event::DISCONNECT, "DISCONNECT"},
    {Event::LOGIN, "LOGIN"},
    {Event::SUBSCRIBE, "SUBSCRIBE"},
    {Event::UNSUBSCRIBE, "UNSUBSCRIBE"},
    {Event::REQUEST_FILE, "REQUEST_FILE"},
    {Event::SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {Event::RECOVER, "RECOVER"},
    {Event::RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
};

EventImpl::EventImpl() : m_type(Event::STOP), m_id() {}

void EventImpl::init_impl(Event& event, Event::EventType type, boost::uuids::uuid id,
                          const Error& error, const ResultMap& results,
                          const EventHandler& handler) {
  // Allocates only when the event has no impl, so re-initialising reuses the existing object and
  // overwrites every field.
  if (event.m_impl == nullptr) event.m_impl = new EventImpl();
  EventImpl& impl = *event.m_impl;
  impl.m_type = type;
  impl.m_error = error;
  impl.m_results = results;
  impl.m_handler = handler;
  // Cleared first because the impl may hold an earlier event's string; results {A: "1", B: "2"}
  // give "A: 1, B: 2" in the map's iteration order.
  impl.m_all_values_str.clear();
  for (const auto& entry : impl.m_results) {
    if (!impl.m_all_values_str.empty()) impl.m_all_values_str += ", ";
    impl.m_all_values_str += entry.first;
    impl.m_all_values_str += ": ";
    impl.m_all_values_str += entry.second;
  }
  impl.m_id = id;
  // The text form is computed once here, so id() can hand out a reference; boost writes the
  // 36-character hyphenated form.
  impl.m_id_str = boost::uuids::to_string(id);
}

void EventImpl::execute_handler(const Event& event) {
  if (event.m_impl == nullptr) return;
  const EventHandler& handler = event.m_impl->m_handler;
  // A handler without a callback is skipped; the closure pointer is passed through untouched.
  if (handler.callback != nullptr) handler.callback(event, handler.closure);
}

uint64_t EventImpl::recovery_session(const Event& event) {
  // An event with no impl reports session 0.
  return event.m_impl != nullptr ? event.m_impl->m_handler.recovery_session : 0;
}

Event::Event() : m_impl(new EventImpl()) {}

Event::Event(const Event& other)
    : m_impl(other.m_impl != nullptr ? new EventImpl(*other.m_impl) : nullptr) {}

Event& Event::operator=(const Event& other) {
  // Build the copy before letting go of our own state: assigning an event to
  // itself must keep its values.
  EventImpl* fresh = other.m_impl != nullptr ? new EventImpl(*other.m_impl) : new EventImpl();
  delete m_impl;
  m_impl = fresh;
  return *this;
}

Event::~Event() { delete m_impl; }

// The accessors below serve events the library built, which always have an
// implementation object; a copy of an empty event answers with defaults.
Event::EventType Event::type() const { return m_impl != nullptr ? m_impl->m_type : STOP; }

const Error& Event::error() const { return m_impl != nullptr ? m_impl->m_error : Error::NoError; }

const std::string& Event::id() const {
  return m_impl != nullptr ? m_impl->m_id_str : empty_value();
}

const std::string& Event::all_values() const {
  return m_impl != nullptr ? m_impl->m_all_values_str : empty_value();
}

bool Event::has_value(const std::string& key) const {
  return m_impl != nullptr && m_impl->m_results.find(key) != m_impl->m_results.end();
}

const std::string& Event::get_value(const std::string& key) const {
  if (m_impl == nullptr) return empty_value();
  auto it = m_impl->m_results.find(key);
  return it != m_impl->m_results.end() ? it->second : empty_value();
}

std::string Event::to_string(EventType type) {
  auto it = EventImpl::EVENT_TYPE_NAMES.find(type);
  if (it != EventImpl::EVENT_TYPE_NAMES.end()) return it->second;
  // Types without a name, such as COUNT, come back as their number, e.g. "13".
  return std::to_string(static_cast<int>(type));
}

}  // namespace Datafeed
}  // namespace Quorvel
