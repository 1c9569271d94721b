// The application's event callback and its closure, captured by each command
// when it is issued and carried into the Event that concludes it.
#pragma once

#include <cstdint>
#include <ostream>

namespace Quorvel {
namespace Datafeed {

class Event;

// The consumer's event callback type; a null pointer means no handler.
typedef void (*EventCallback)(const Event& event, void* closure);

struct EventHandler {
  EventCallback callback = nullptr;
  void* closure = nullptr;
  // The application's session a connection recovery's step or outcome
  // belongs to (0: none). Once the application has ended that session the
  // recoverer takes no step's outcome of it and the consumer delivers none
  // of its events: they would act on, or report to, the session after it.
  uint64_t recovery_session = 0;
};

// "{ callback [p] closure [p] }", used by the consumer's trace lines.
std::ostream& operator<<(std::ostream& os, const EventHandler& handler);

}  // namespace Datafeed
}  // namespace Quorvel
