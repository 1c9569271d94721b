// Every fixed text of the compressing proxy, in one place. The texts are part of the
// observable behaviour (operators and applications grep logs for them), so
// they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace pxn {
namespace ProxyText {

constexpr const char* CORE_NAME = "CompressingProxyCore";
constexpr const char* INTERFACE_NAME = "CompressingProxyInterface";
constexpr const char* INTERFACE_SOCKET = "InterfaceSocket";
constexpr const char* CORE_SOCKET = "CoreSocket";
constexpr const char* CONTROL_QUEUE = "ControlQueue";
constexpr const char* EXPOSED_SOCKET = "ExposedSocket";
constexpr const char* TOO_MANY_FRAMES = "Dropping message of ";
constexpr const char* TOO_MANY_FRAMES_2 = " frames from the batch: at most 255 frames fit";
constexpr const char* FRAME_TOO_LONG = "Dropping message with a frame of ";
constexpr const char* FRAME_TOO_LONG_2 = " bytes from the batch: at most 65535 bytes fit";
constexpr const char* COMPRESS_FAILED = "Dropping batch of ";
constexpr const char* COMPRESS_FAILED_2 = " messages: compression failed with code ";
constexpr const char* SEND_BATCH_FAILED = "Unable to send batch of ";
constexpr const char* SEND_BATCH_FAILED_2 = " messages to the compression router";
constexpr const char* INFLATE_FAILED =
    "Dropping batch from the compression router: inflate failed with code ";
constexpr const char* UNPACK_FAILED =
    "Dropping batch from the compression router: malformed batch of ";
constexpr const char* UNPACK_FAILED_2 = " bytes";
constexpr const char* FORWARD_FAILED =
    "Unable to forward message from the compression router to the interface";
constexpr const char* MONITOR_NOT_ATTACHED =
    "Cannot monitor the core socket before the core is attached to a poller";
constexpr const char* MONITOR_BUSY = "Another monitor is being attached to the core socket";
constexpr const char* MONITOR_NOT_SWITCHED_ON =
    "Monitoring of the core socket was not switched on by the poller's thread";

}  // namespace ProxyText
}  // namespace pxn
