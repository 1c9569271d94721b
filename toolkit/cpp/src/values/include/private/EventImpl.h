// State behind an Event, and the library-internal operations through which
// the command engine fills an event and the event thread delivers it.
#pragma once

#include <map>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Event.h"
#include "private/EventHandler.h"
#include "private/ResultMap.h"

namespace Quorvel {
namespace Datafeed {

class EventImpl {
 public:
  EventImpl();

  // Names of the event types, COUNT excluded.
  static const std::map<Event::EventType, std::string> EVENT_TYPE_NAMES;

  static void init_impl(Event& event, Event::EventType type, boost::uuids::uuid id,
                        const Error& error, const ResultMap& results, const EventHandler& handler);
  // Calls the event's handler on this thread; an event without one is dropped.
  static void execute_handler(const Event& event);
  // The recovery session its handler was marked with (0 when none).
  static uint64_t recovery_session(const Event& event);

  Event::EventType m_type;
  Error m_error;
  ResultMap m_results;
  boost::uuids::uuid m_id;
  std::string m_all_values_str;
  std::string m_id_str;
  EventHandler m_handler;
};

}  // namespace Datafeed
}  // namespace Quorvel
