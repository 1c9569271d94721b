// Log texts of the socket layer, kept together so they can be audited.
#pragma once

namespace pxn {
namespace texts {

const char kNullHandler[] = "Cannot add socket to poller with null MessageHandler";
const char kErrorPolling[] = "Error polling sockets (";
const char kErrorPollingEnd[] = "): ";
const char kNameEnd[] = ": ";
const char kErrorInHandler[] = "Error in handler for ";
const char kErrorReading[] = "Error reading from ";
const char kMonitorBadSocket[] = "Cannot start ZmqMonitor with socket of the given type";
const char kStartingMonitor[] = "Starting monitor on address [";
const char kStoppingMonitor[] = "Stopping monitor on address [";
const char kMonitorReleasedOpen[] =
    "ZmqMonitor released while its socket is open: monitoring switched off off the socket's thread";
const char kUnableToSendOnQueue[] = "Unable to send on queue: ";
const char kReactorAlreadyStarted[] = "Reactor already started";
const char kResponseExists1[] = "Response with id ";
const char kResponseExists2[] = " already exists in pending response map";
const char kUnableToEnqueue[] = "Unable to enqueue request with id ";
const char kTimedOut1[] = "Timed out response with id ";
const char kTimedOut2[] = " after ";
const char kTimedOut3[] = "ms, but no response with that id was pending";
const char kUnablePost1[] = "Unable to post response with id ";
const char kUnablePost2[] = " to response queue";
const char kNoOutputQueue[] = "No response queue set for the message processor; dropping response";
const char kBadResponseId[] = "Dropping response without a request id frame";
const char kUnknownResponse[] = "Dropping response with id ";
const char kUnknownResponse2[] = ": no request with that id is waiting";
const char kReactorHandlerError[] = "Reactor loop: ";

}  // namespace texts
}  // namespace pxn
