// The application's event callback and its closure, captured by each command
// when it is issued and carried into the Event that concludes it.
#pragma once

#include <ostream>

namespace Quorvel {
namespace Datafeed {

class Event;

// The consumer's event callback type; a null pointer means no handler.
typedef void (*EventCallback)(const Event& event, void* closure);

struct EventHandler {
  EventCallback callback = nullptr;
  void* closure = nullptr;
};

// "{ callback [p] closure [p] }", used by the consumer's trace lines.
std::ostream& operator<<(std::ostream& os, const EventHandler& handler);

}  // namespace Datafeed
}  // namespace Quorvel
