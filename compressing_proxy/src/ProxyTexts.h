// Log texts of the compressing proxy, kept together so they can be audited.
#pragma once

namespace pxn {
namespace texts {

const char kCoreName[] = "CompressingProxyCore";
const char kInterfaceName[] = "CompressingProxyInterface";
const char kInterfaceSocket[] = "InterfaceSocket";
const char kCoreSocket[] = "CoreSocket";
const char kControlQueue[] = "ControlQueue";
const char kExposedSocket[] = "ExposedSocket";
const char kTooManyFrames[] = "Dropping message of ";
const char kTooManyFrames2[] = " frames from the batch: at most 255 frames fit";
const char kFrameTooLong[] = "Dropping message with a frame of ";
const char kFrameTooLong2[] = " bytes from the batch: at most 65535 bytes fit";
const char kCompressFailed[] = "Dropping batch of ";
const char kCompressFailed2[] = " messages: compression failed with code ";
const char kSendBatchFailed[] = "Unable to send batch of ";
const char kSendBatchFailed2[] = " messages to the compression router";
const char kInflateFailed[] = "Dropping batch from the compression router: inflate failed with code ";
const char kUnpackFailed[] = "Dropping batch from the compression router: malformed batch of ";
const char kUnpackFailed2[] = " bytes";
const char kForwardFailed[] = "Unable to forward message from the compression router to the interface";
const char kMonitorNotAttached[] = "Cannot monitor the core socket before the core is attached to a poller";
const char kMonitorBusy[] = "Another monitor is being attached to the core socket";
const char kMonitorNotSwitchedOn[] = "Monitoring of the core socket was not switched on by the poller's thread";

}  // namespace texts
}  // namespace pxn
