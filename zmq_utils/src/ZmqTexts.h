// Every fixed text of the socket layer, in one place. The texts are part of the
// observable behaviour (operators and applications grep logs for them), so
// they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace pxn {
namespace ZmqText {

constexpr const char* NULL_HANDLER = "Cannot add socket to poller with null MessageHandler";
constexpr const char* ERROR_POLLING = "Error polling sockets (";
constexpr const char* ERROR_POLLING_END = "): ";
constexpr const char* NAME_END = ": ";
constexpr const char* ERROR_IN_HANDLER = "Error in handler for ";
constexpr const char* ERROR_READING = "Error reading from ";
constexpr const char* MONITOR_BAD_SOCKET = "Cannot start ZmqMonitor with socket of the given type";
constexpr const char* STARTING_MONITOR = "Starting monitor on address [";
constexpr const char* STOPPING_MONITOR = "Stopping monitor on address [";
constexpr const char* MONITOR_RELEASED_OPEN =
    "ZmqMonitor released while its socket is open: monitoring switched off off the socket's thread";
constexpr const char* UNABLE_TO_SEND_ON_QUEUE = "Unable to send on queue: ";
constexpr const char* REACTOR_ALREADY_STARTED = "Reactor already started";
constexpr const char* RESPONSE_EXISTS_1 = "Response with id ";
constexpr const char* RESPONSE_EXISTS_2 = " already exists in pending response map";
constexpr const char* UNABLE_TO_ENQUEUE = "Unable to enqueue request with id ";
constexpr const char* TIMED_OUT_1 = "Timed out response with id ";
constexpr const char* TIMED_OUT_2 = " after ";
constexpr const char* TIMED_OUT_3 = "ms, but no response with that id was pending";
constexpr const char* UNABLE_POST_1 = "Unable to post response with id ";
constexpr const char* UNABLE_POST_2 = " to response queue";
constexpr const char* NO_OUTPUT_QUEUE =
    "No response queue set for the message processor; dropping response";
constexpr const char* BAD_RESPONSE_ID = "Dropping response without a request id frame";
constexpr const char* UNKNOWN_RESPONSE = "Dropping response with id ";
constexpr const char* UNKNOWN_RESPONSE_2 = ": no request with that id is waiting";
constexpr const char* REACTOR_HANDLER_ERROR = "Reactor loop: ";

}  // namespace ZmqText
}  // namespace pxn
