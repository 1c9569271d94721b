// Every fixed text of the authentication and control side (server messages,
// JSON requests, TCP client, connection state, control channel, recoverer) in
// one place. Operators and tests match these texts; keep them as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace Quorvel {
namespace Datafeed {
namespace ControlText {

// Server message framing.
constexpr const char* NO_HEADER = "Received message without header: ";
// The four header parts are joined with a number between each pair, so the brackets hold the frame
// length, the bytes read and the bytes expected.
constexpr const char* MALFORMED_HEADER_1 = "Received message with malformed header: frame length [";
constexpr const char* MALFORMED_HEADER_2 = "] read [";
constexpr const char* MALFORMED_HEADER_3 = "] expected to read [";
constexpr const char* MALFORMED_HEADER_4 = "]";
constexpr const char* UNKNOWN_CONTROL = "Received control message with unknown type ";
constexpr const char* UNKNOWN_STREAMING = "Received streaming message with unknown type ";
constexpr const char* UNKNOWN_RECOVERY = "Received recovery message with unknown type ";
constexpr const char* INDEX = "Index ";
constexpr const char* OUT_OF_BOUNDS = " is out of bounds for message of size ";
constexpr const char* SIZE_OF_TYPE = "Size of type ";
constexpr const char* LARGER_THAN_FRAME = ") is larger than size of frame ";
constexpr const char* RECOVERY_TOPIC = "RecoveryComplete topic ";
constexpr const char* NOT_VALID_UUID = " is not a valid uuid";

// JSON messages.
constexpr const char* COULD_NOT_PARSE_JSON = "Could not parse json message: ";

// Blocking TCP client.
constexpr const char* NO_PORT_FOUND = "No port found in host ";
constexpr const char* UNABLE_TO_CONNECT = "Unable to connect to ";
constexpr const char* UNABLE_TO_WRITE = "Unable to write to socket: ";
constexpr const char* UNABLE_TO_READ = "Unable to read from socket: ";
// A byte count goes between REPLY_TOO_LARGE and REPLY_TOO_LARGE_2, which starts with the space the
// first part lacks.
constexpr const char* REPLY_TOO_LARGE = "Reply from the server is larger than ";
constexpr const char* REPLY_TOO_LARGE_2 = " bytes";
constexpr const char* REPLY_TRAILING_BYTES = "Reply from the server has bytes after its end";

// Control channel.
constexpr const char* CONTROL_CHANNEL_NAME = "ControlChannel";
// The poll item's name is the component's name with this appended and no separator.
constexpr const char* SERVER_SOCKET_SUFFIX = "ServerSocket";
// The channel builds this error as WRONG_ARGS_1, the request type, WRONG_ARGS_2, then the frame
// count. For example, a CONNECT request of two frames ends in ": 2".
constexpr const char* WRONG_ARGS_1 = "Wrong number of args to ";
constexpr const char* WRONG_ARGS_2 = ": ";
constexpr const char* CONTROL_DISCONNECT = "Control channel disconnect from ";
constexpr const char* CANNOT_DISCONNECT = "Cannot disconnect from ";
constexpr const char* CONTROL_CONNECTED = "Control channel connected to ";
// Logged instead of CONTROL_CONNECTED when a CONNECT with the current identity keeps an older
// attempt's connection rather than opening a new one.
constexpr const char* CONTROL_KEPT = "Control channel keeps its connection to ";
// Both the monitor's unasked-close warning and the oversized-message report put the maximum
// message size between CLOSED_UNASKED_1 and CLOSED_UNASKED_2. The oversized report then adds " (",
// the received size and OVERSIZED_SIZE, whose closing parenthesis matches it. Both are
// rate-limited by the same limit of 100.
constexpr const char* CLOSED_UNASKED_1 =
    "Control connection closed by the server or the transport (a message over ";
constexpr const char* CLOSED_UNASKED_2 = " bytes is refused that way)";
constexpr const char* OVERSIZED_SIZE = " bytes, all frames together)";
// CANNOT_CONNECT_LOG starts the log line, which shows only a bounded, escaped excerpt of the
// address. CANNOT_CONNECT starts the returned error, which carries the whole address.
constexpr const char* CANNOT_CONNECT_LOG = "Cannot connect to ";
constexpr const char* CANNOT_CONNECT = "Can not connect to ";
// Used for both the error log and the returned QD_E_NO_CONN error when the non-blocking send of
// the request frames is not accepted.
constexpr const char* NO_PEERS =
    "Cannot send encrypted request: Control socket has no available peers";
// The ZeroMQ exception's what() text is appended directly, and nothing is logged in this case.
constexpr const char* CANNOT_SEND = "Cannot send encrypt request: ";
// The type shown between these two parts is "?" when the first frame is missing or shorter than
// four bytes. Otherwise it is the decimal value read from that frame.
constexpr const char* UNKNOWN_REQUEST_LOG_1 = "Unknown request type '";
constexpr const char* UNKNOWN_REQUEST_LOG_2 = "' sent to ControlChannel";
constexpr const char* UNKNOWN_REQUEST = "Unknown request type: ";
// Followed by the masked frames of a message the control decoder could not build, and written only
// at trace debug level.
constexpr const char* BAD_SERVER_MESSAGE = "Bad message from server: ";
// Shared by two failures. In init(), a failure to create or watch the monitor leaves the channel
// with no monitor thread. The second is a failing start() on the monitor thread.
constexpr const char* MONITOR_FAILED = "Failed to start monitor: ";
constexpr const char* CHANNEL_GONE = "~ControlChannel";
// The destructor logs this only when the monitor thread is still joinable, just before joining it.
constexpr const char* WAITING_FOR_MONITOR = "Waiting for monitor thread to end";

// Connection recoverer.
constexpr const char* UNABLE_TO_PARSE_TOPIC = "Unable to parse topic: ";
constexpr const char* ALREADY_RECOVERING =
    "Attempted recovery, but there is already an ongoing attempt for connection id ";
constexpr const char* ATTEMPTING_RECOVERY_1 = "Attempting to recover connection (id ";
constexpr const char* ATTEMPTING_RECOVERY_2 = ")";
constexpr const char* RECOVER_SUBS_1 = "Attempting to recover ";
constexpr const char* RECOVER_SUBS_2 = " subscription(s)";
constexpr const char* SEND_SUBSCRIBE = "Send subscribe request for ";
// In turn, the four recovery-failure parts surround where it failed, the error and the retry delay
// in seconds.
constexpr const char* RECOVERY_FAILED_1 = "Connection recovery failed at ";
constexpr const char* RECOVERY_FAILED_2 = " with error ";
constexpr const char* RECOVERY_FAILED_3 = ". Will retry after ";
constexpr const char* RECOVERY_FAILED_4 = " seconds.";
constexpr const char* LAST_HEARTBEAT = "LastHeartbeat";
constexpr const char* RECOVERED = "Connection recovered successfully";
constexpr const char* PARTIALLY_RECOVERED =
    "Connection recovery was only partially successful. The following subscription operations "
    "failed:";
constexpr const char* DISRUPTED_1 = "Connection ";
constexpr const char* DISRUPTED_2 = " disrupted during resubscribe, attempting recovery again";

// Connection state and authentication handshake.
constexpr const char* OVERRIDING_ENDPOINTS =
    "Overriding endpoints response with the contents of endpoints_override.cfg: ";
constexpr const char* ENDPOINTS_RESPONSE = "Endpoints response: ";
constexpr const char* INVALID_AUTH_RESPONSE = "Invalid response from authentication server";
constexpr const char* BAD_REPLY = "Server sent bad reply message";
constexpr const char* NO_AUTH_SERVER = "Could not communicate with authentication server";
constexpr const char* BAD_PUBLIC_KEY = "Bad public_key message from server: ";
constexpr const char* GENERATING_KEYS = " generating keys: ";
constexpr const char* RETRIEVING_KEYS = " retrieving keys: ";
constexpr const char* SHARED_SECRET = " generating shared secret: ";
constexpr const char* BAD_KEY_EXCHANGE = "Bad key_exchange_result from server: ";
constexpr const char* ENCRYPTING_TOKEN = " encrypting datafeed token: ";
constexpr const char* REJECTED_AUTH_REPLY = "Rejected authentication response from server: ";
// AUTHENTICATED_2 begins with the comma and space that separate the connection id from the expiry
// after it.
constexpr const char* AUTHENTICATED_1 = "Authenticated successfully, connection id: ";
constexpr const char* AUTHENTICATED_2 = ", expires ";

}  // namespace ControlText
}  // namespace Datafeed
}  // namespace Quorvel
