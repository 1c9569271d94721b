// Every fixed text of the logger and the post office, in one place. The
// texts are part of the observable behaviour (operators and tools grep log
// files for them), so they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace LogText {

// Logger: level names, thread, roll-over and open/close lines.
constexpr const char* LEVELS[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};
constexpr const char* UNKNOWN_LEVEL = "?????";
constexpr const char* STARTING_THREAD = "Starting logging thread.\n";
constexpr const char* EXITING_THREAD = "Exiting logging thread.\n";
constexpr const char* DROPPED = "Log messages have been dropped. count=";
constexpr const char* ROLLING = "INFO [%s] %s:%i [pid:%i] Rolling Log\n";
constexpr const char* ROLLED = "INFO [%s] %s:%i [pid:%i] Log file rolled\n";
constexpr const char* ROLL_DISABLED =
    "INFO [%s] %s:%i [pid:%i] Unable to roll log, rolling disabled\n";
constexpr const char* REOPEN_FAILED = "ERROR[%s] %s:%i t:0x%lx Unable to re-open e:%i\n";
constexpr const char* NO_THREAD = "Could not create logging thread. e=";
constexpr const char* OPEN_MALLOC = "Logger::open malloc err:";
constexpr const char* OPEN_FAILED = "Logger::open Unable to open ";
constexpr const char* OPENED_FRESH = "], Opened fresh";
constexpr const char* CLOSING = "] Closing Log";
constexpr const char* SUPRESSING = "Supressing future occurances of this statement; key=[";

// Post office.
constexpr const char* ENCODE_TOO_BIG = "Unable to write message of size:";
constexpr const char* DECODE_BAD = "PostOfffice: decode msg: ";
constexpr const char* BAD_PACKET = "PO: Bad packet from ";
constexpr const char* FOREIGN_PACKET = "PO: Dropped datagram from a sender not on this host: ";
constexpr const char* READ_ERROR = "PostOffice: Error reading socket. E:";
constexpr const char* NOTIFY_ERROR = "PostOffice: notify sendto E:";
constexpr const char* THREAD_CREATE = "Thread create error: ";
constexpr const char* THREAD_DETACH = "ThreadDetach E:";
constexpr const char* DISPATCH_FULL = "PostOffice: dispatch queue full, dropped:";
constexpr const char* OPEN_PORT = "PostOffice: unable to open udp port ";
constexpr const char* JOIN = "PostOffice: unable to join mcast address ";
constexpr const char* TTL = "PostOffice: setsockopt unable to set ttl. E:";
constexpr const char* MCAST_IF = "PostOffice unable to send on localhost interface e:";
constexpr const char* START_THREAD = "PostOffice: start_thread() E:";
constexpr const char* START_DETACH = "PostOffice: ThreadDetach E:";
constexpr const char* SEND_TO = "PostOffice::sendto E:";
constexpr const char* UNKNOWN_INTERNAL = "PO: Unknown internal message: ";
constexpr const char* DISPATCH_SHUTDOWN = "PostOffice: shutdown called, dispatch ignored";
constexpr const char* DISPATCH_DURING = "PostOffice: shutdown called during dispatch";
constexpr const char* MALFORMED_NOTIFY = "PostOffice: dispatcher received malformed notify packet.";
constexpr const char* NOTIFY_READ = "PostOffice: error reading notify sock.  E:";
constexpr const char* NOTIFY_SHUTDOWN = "PostOffice: shutdown called, get_notify_socket ignored";
constexpr const char* NOTIFY_OPEN = "PostOffice: unable to open notify sock. E:";
constexpr const char* NOTIFY_NON_BLOCK = "PostOffice: unable to set non-blocking mode. E:";
constexpr const char* NOTIFY_PORT = "PostOffice: unable to open get local port. E:";
constexpr const char* SET_NAME_SHUTDOWN = "PostOffice: shutdown called, set_app_name ignored";
constexpr const char* INTERNAL_SHUTDOWN =
    "PostOffice: shutdown called, set_internal_message_handling ignored";
constexpr const char* LISTEN_SHUTDOWN = "PostOffice: shutdown called, set_listen_address ignored";
constexpr const char* LISTEN_REOPEN = "set_listen_address called after PostOffice thread started";
constexpr const char* SUBSCRIBE_SHUTDOWN = "PostOffice: shutdown called, subscribe ignored";
constexpr const char* UNSUBSCRIBE_SHUTDOWN = "PostOffice: cleaned up invalid subid:";
constexpr const char* POST_SHUTDOWN = "PostOffice: shutdown called, post() ignored";
constexpr const char* POST_INVALID = "PostOffice: Invalid argument in post: ";
constexpr const char* SHUTDOWN_AGAIN = "PostOffice: shutdown called already";
constexpr const char* SHUTTING_DOWN = "PostOffice is shutting down...";
constexpr const char* NAK_NO_SUBS = "ERROR: No subscriptions for this subject";
constexpr const char* NAK_NO_THREAD = "ERROR: Could not create dispatch thread";
constexpr const char* NAK_QUEUE_FULL = "ERROR: Dispatch queue full";
constexpr const char* ALIVE = "I am alive\n";
constexpr const char* REPLY_ACK = "%REPLY.ACK.";
constexpr const char* REPLY_NAK = "%REPLY.NAK.";

// Mail and debug control log lines.
constexpr const char* MAIL_SEND_ERROR = "Error sending mail! subject: ";
constexpr const char* MAIL_E = " e: ";
constexpr const char* MAILX_ERROR = "mailx error err: ";
constexpr const char* MAIL_DROPPING = "Dropping mail subj: ";
constexpr const char* MAIL_UNABLE_TO_RUN = "unable to run ";
constexpr const char* MAIL_ERR = " err: ";
constexpr const char* DEBUG_SET = "Debug set for category: ";
constexpr const char* SET_DEBUG_MALLOC = "Logger::set_debug malloc err:";
constexpr const char* DEBUG_SET_FILTER = "Debug set for cat: ";
constexpr const char* DEBUG_SET_FILTER_MID = " filt: ";
constexpr const char* SET_FILT_INFO_MALLOC = "Logger::set_filt_info malloc err:";
constexpr const char* INVALID_CATEGORY = "Invalid debug category: ";

}  // namespace LogText
}  // namespace vorn
