// Every fixed text of the market-data path (log lines and error
// descriptions) in one place. Operators and applications match on them, so
// they are kept exactly as they stand, odd spellings included.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace Quorvel {
namespace Datafeed {
namespace DataPathText {

// Component base and control protocol.
constexpr const char* CONTROL_ADDRESS_PREFIX = "inproc://";
// With CONTROL_ADDRESS_PREFIX, the scheme of ZeroMQ's in-process transport, this suffix ends a
// component's control address. CONTROL_SOCKET_SUFFIX is appended to a name in the same way
// RecoveryChannel::init appends RECOVERY_SOCKET_SUFFIX to name().
constexpr const char* CONTROL_ADDRESS_SUFFIX = "ControlAddress";
constexpr const char* CONTROL_SOCKET_SUFFIX = "ControlSocket";
// RecoveryChannel does not use this text for a wrongly sized type frame. It answers a missing
// frame 0, or one that is not sizeof(int32_t) bytes, with EMPTY_CONTROL_MESSAGE followed by
// name().
constexpr const char* INVALID_FLAG = "Invalid type, size does not match the message size";
constexpr const char* EMPTY_CONTROL_MESSAGE = "Empty control message sent to ";
// The four pieces carry their own spaces and colons, so values go between them with no separator
// added. ERROR_FOR_4 ends in a colon with no space after it.
constexpr const char* ERROR_FOR_1 = "Error ";
constexpr const char* ERROR_FOR_2 = " for ";
constexpr const char* ERROR_FOR_3 = " trying to process control message: ";
constexpr const char* ERROR_FOR_4 = ", request contents:";
// Both tails begin with dots and have no leading space, so they go straight after the text they
// end.
constexpr const char* TOO_BIG_TO_PRINT = "... (to big to print)";
constexpr const char* MASKED_TAIL = "...(masked)";
constexpr const char* UNABLE_TO_SEND_1 = "Unable to send ";
constexpr const char* UNABLE_TO_SEND_2 = " request";
constexpr const char* UNABLE_TO_ISSUE_1 = "Unable to issue ";
constexpr const char* UNABLE_TO_ISSUE_2 = " request: ";
// TOO_FEW_FRAMES ends in "by " and takes a name after it. RecoveryChannel instead logs
// TOO_FEW_FRAMES_MSG from the Subscriber part, followed by the message's str().
constexpr const char* TOO_FEW_FRAMES = "Too few frames returned by ";
// The three pieces read as one sentence: a name, then a time in milliseconds, then the request.
constexpr const char* NO_REPLY_1 = "No reply from ";
constexpr const char* NO_REPLY_2 = " within ";
constexpr const char* NO_REPLY_3 = " ms to request ";
// BYTES_BEFORE_ENCRYPTION opens with a space and closes a parenthesis that it does not open
// itself.
constexpr const char* SENDING_TO_SERVER = "Sending message to server: ";
constexpr const char* BYTES_BEFORE_ENCRYPTION = " bytes before encryption)";
constexpr const char* ENCRYPT_ERROR_1 = "Error ";
constexpr const char* ENCRYPT_ERROR_2 = " encrypting request: ";
constexpr const char* SET_UP_FAILED_1 = "Set-up of ";
constexpr const char* SET_UP_FAILED_2 = " failed: ";
// Begins with a colon, so a name goes in front and an address after it.
constexpr const char* CANNOT_DROP = ": cannot close the connection to ";
// The STALE pieces read as one sentence. STALE_CONNECT or STALE_DISCONNECT fills the slot after
// _1, attempt numbers follow _2 and _3, and either _4 or _5 ends it.
constexpr const char* STALE_CONNECT_REQUEST_1 = ": ";
constexpr const char* STALE_CONNECT = "connect";
constexpr const char* STALE_DISCONNECT = "disconnect";
constexpr const char* STALE_CONNECT_REQUEST_2 = " request of connect attempt ";
constexpr const char* STALE_CONNECT_REQUEST_3 = " left undone: attempt ";
constexpr const char* STALE_CONNECT_REQUEST_4 = " came first";
constexpr const char* STALE_CONNECT_REQUEST_5 = " is closed already";
// The three pieces hold a byte limit and then the size of the message that was refused.
constexpr const char* OVERSIZED_1 = ": connection closed: a message over ";
constexpr const char* OVERSIZED_2 = " bytes, all frames together, is refused that way (this one: ";
constexpr const char* OVERSIZED_3 = " bytes)";
// Begins with a space, so a component's name goes first.
constexpr const char* NOT_STARTED = " was stopped before it started";
// RecoveryChannel joins WRONG_ARGS_1, the type, WRONG_ARGS_2 and the frame count. A request of
// type T that has one frame gives "Wrong number of args to T: 1".
constexpr const char* WRONG_ARGS_1 = "Wrong number of args to ";
constexpr const char* WRONG_ARGS_2 = ": ";
// UNKNOWN_REQUEST goes into a returned error, and the quoted _LOG pair goes into the log line.
// RecoveryChannel keeps UNKNOWN_COMMAND and its own quoted pair for the same two uses.
constexpr const char* UNKNOWN_REQUEST = "Unknown request type: ";
constexpr const char* UNKNOWN_REQUEST_LOG_1 = "Unknown request type '";
constexpr const char* UNKNOWN_REQUEST_LOG_2 = "' sent to ";

// Subscriber.
constexpr const char* SUBSCRIBER_NAME = "Subscriber";
constexpr const char* PUB_ADDR_SUFFIX = "PubAddr";
constexpr const char* SUB_SOCKET_SUFFIX = "SubSocket";
constexpr const char* TOO_FEW_FRAMES_MSG = "Received message with too few frames: ";
// BAD_METADATA takes the bad header after it. BAD_METADATA_SHORT stands alone; RecoveryChannel
// logs it for an empty header frame.
constexpr const char* BAD_METADATA = "Received message with bad metadata: ";
constexpr const char* MONITOR_START_FAILED =
    "Unable to start connection monitor for new subscriber: ";
constexpr const char* CONNECTED_SUBSCRIBER_1 = "Connected subscriber ";
constexpr const char* CONNECTED_SUBSCRIBER_2 = " to ";
constexpr const char* DISCONNECTED_SUBSCRIBER_1 = "Disconnected subscriber ";
constexpr const char* DISCONNECTED_SUBSCRIBER_2 = " from ";
// RecoveryChannel puts CAN_NOT_CONNECT before the address both in its log line and in the error it
// returns.
constexpr const char* CAN_NOT_CONNECT = "Can not connect to ";
// For a failed disconnect, RecoveryChannel logs CAN_NOT_DISCONNECT_FROM but returns an error that
// starts with CAN_NOT_DISCONNECT_TO. A caller matching on the error therefore sees the second
// text.
constexpr const char* CAN_NOT_DISCONNECT_FROM = "Can not disconnect from ";
constexpr const char* CAN_NOT_DISCONNECT_TO = "Can not disconnect to ";
// UNABLE_TO takes SUBSCRIBE_TO or UNSUBSCRIBE_FROM after it. The -ing pair is what RecoveryChannel
// puts between its id and the topic in its trace line.
constexpr const char* UNABLE_TO = "Unable to ";
constexpr const char* SUBSCRIBE_TO = "subscribe to";
constexpr const char* UNSUBSCRIBE_FROM = "unsubscribe from";
constexpr const char* SUBSCRIBING_TO = "subscribing to";
constexpr const char* UNSUBSCRIBING_FROM = "unsubscribing from";
constexpr const char* FAILED_TO_SEND_SUBSCRIPTION = "Failed to send subscription message to server";
constexpr const char* SHORT_ONE_TIME_TOPIC_1 = "One-time topic of ";
constexpr const char* SHORT_ONE_TIME_TOPIC_2 = " bytes refused: at least 36 are needed";
// The pieces read as "Subscriber <value> (port <value>) ", with a trailing space for the text that
// follows.
constexpr const char* SUBSCRIBER_PORT_1 = "Subscriber ";
constexpr const char* SUBSCRIBER_PORT_2 = " (port ";
constexpr const char* SUBSCRIBER_PORT_3 = ") ";
constexpr const char* DESTRUCTOR_SUBSCRIBER = "~Subscriber()";
constexpr const char* WAITING_FOR_MONITOR = "Waiting for monitor thread to end";
// One value goes between the pieces, and the running count of dropped messages goes after _2.
constexpr const char* WORKER_PIPE_FULL_1 = "Worker ";
constexpr const char* WORKER_PIPE_FULL_2 = " is at its high-water mark; messages dropped so far: ";
constexpr const char* SNAPSHOT_COMPLETE_LOST_1 =
    "Snapshot completion could not be handed to worker ";
constexpr const char* SNAPSHOT_COMPLETE_LOST_2 = " within ";
constexpr const char* SNAPSHOT_COMPLETE_LOST_3 =
    " ms; that worker will not acknowledge the snapshot";

// Worker.
constexpr const char* WORKER_NAME = "Worker";
constexpr const char* QUEUE_CREATE_FAILED = "Unable to create worker notify queue";
constexpr const char* CANNOT_PARSE_TOPIC = "Cannot parse message topic: ";
// RecoveryChannel reuses SNAPSHOT_SHORT_SUBJECT_2 and ACTUAL behind its own
// RECOVERY_SHORT_SUBJECT_1. The masked subject, OTT_LENGTH and the subject's size go between them.
constexpr const char* SNAPSHOT_SHORT_SUBJECT_1 = "Snapshot update with topic ";
constexpr const char* SNAPSHOT_SHORT_SUBJECT_2 =
    " contained subscribed topic with too few characters: expected at least ";
constexpr const char* ACTUAL = ", actual: ";
constexpr const char* COULD_NOT_ASSIGN_TOPIC_FIELDS = "Could not assign topic fields";
constexpr const char* SNAPSHOT_MESSAGE_FOR = "Snapshot message for ";
constexpr const char* QUEUED_MESSAGE_FOR = "Queued message for ";
// The MISSING texts begin with a space, so they can follow "Snapshot message for " or "Queued
// message for " and a topic.
constexpr const char* MISSING_GENESIS = " missing MSG_GENESIS";
constexpr const char* MISSING_SYMBOL = " missing VENDOR_SYMBOL";
constexpr const char* MISSING_ISO = " missing ISO_CODE";
constexpr const char* BAD_MESSAGE_FROM_SERVER = "Bad message from server: ";
// UNDECODABLE_1 opens two drop lines. In one it is followed by UNDECODABLE_2 and a first byte,
// after which the caller adds ")". In Message::assign_data it is followed by UNBUILDABLE_2 and the
// exception text.
constexpr const char* UNDECODABLE_1 = "Dropping message for topic ";
constexpr const char* UNDECODABLE_2 = ": data frame names no known encoding (first byte ";
constexpr const char* UNBUILDABLE_2 = ": no message can be built: ";
constexpr const char* WORKER_UNABLE_TO_CONNECT = "Worker unable to connect to ";
constexpr const char* WRONG_ARGS_SNAPSHOT_COMPLETE = "Wrong number of args to SNAPSHOT_COMPLETE: ";
constexpr const char* OTT_NOT_FOUND_1 = "One time topic ";
constexpr const char* OTT_NOT_FOUND_2 = " not found in map";
constexpr const char* TOPIC_NOT_WAITING_1 = "Topic ";
constexpr const char* TOPIC_NOT_WAITING_2 = " was not waiting on snapshots";
constexpr const char* ALREADY_PENDING = "Worker is already pending snapshots for topic ";
// ALIAS_EXISTS reads as three slots: the one-time topic, the topic it already aliases, then the
// topic it was refused for.
constexpr const char* ALIAS_EXISTS_1 = "One time topic ";
constexpr const char* ALIAS_EXISTS_2 = " already exists as alias for ";
constexpr const char* ALIAS_EXISTS_3 = " and cannot be used for ";
constexpr const char* DESTRUCTOR_WORKER = "~Worker()";

// Notify queue.
constexpr const char* UNABLE_TO_OPEN_PIPE = "Unable to open tcp pipe: error ";
// NotifyQueue logs UNABLE_TO_NOTIFY or UNABLE_TO_DRAIN, then a file descriptor, COLON_ERROR and an
// error number.
constexpr const char* UNABLE_TO_NOTIFY = "Unable to notify ";
constexpr const char* UNABLE_TO_DRAIN = "Unable to drain ";
constexpr const char* COLON_ERROR = ": error ";
constexpr const char* TIMER_ERROR = "Timer error: ";
// log_dropped with fd 12, capacity 1000000, 5 dropped now and 40 in all builds "Notify queue 12
// was full (1000000 messages) and dropped 5 messages (total 40)". It adds the closing parenthesis
// itself.
constexpr const char* QUEUE_FULL_1 = "Notify queue ";
constexpr const char* QUEUE_FULL_2 = " was full (";
constexpr const char* QUEUE_FULL_3 = " messages) and dropped ";
constexpr const char* QUEUE_FULL_4 = " messages (total ";

// Collector.
constexpr const char* NULL_CALLBACK = "Callback must not be null";
// The Collector texts wrap their values in square brackets, so an empty source or prefix still
// shows as [].
constexpr const char* SOURCE_INVALID_1 = "Source [";
constexpr const char* SOURCE_INVALID_2 = "] is invalid";
constexpr const char* NO_DESCRIPTOR = "Unable to open file descriptor for callback";
constexpr const char* ALREADY_REGISTERED_1 = "Callback for [";
constexpr const char* ALREADY_REGISTERED_2 = "] already registered for source [";
constexpr const char* FD_INVALID_1 = "File descriptor [";
constexpr const char* FD_INVALID_2 = "] is invalid for dispatch";
constexpr const char* PREFIX_NOT_ASSOCIATED_1 = "Topic prefix [";
constexpr const char* PREFIX_NOT_ASSOCIATED_2 = "]  for source [";
constexpr const char* PREFIX_NOT_ASSOCIATED_3 = "] is not associated with a callback";
constexpr const char* FD_NOT_ASSOCIATED_1 = "File descriptor [";
constexpr const char* FD_NOT_ASSOCIATED_2 = "] is not associated with a callback";
constexpr const char* QUEUE_NOT_FOUND_1 = "Queue with file descriptor [";
constexpr const char* QUEUE_NOT_FOUND_2 = "] and prefix [";
constexpr const char* QUEUE_NOT_FOUND_3 = "] for source [";
constexpr const char* QUEUE_NOT_FOUND_4 = "] not found";
// NOT_REGISTERED_3 ends in a comma and a space, ready for TOPICS_KNOWN and a list after it.
constexpr const char* NOT_REGISTERED_1 = "Callback for [";
constexpr const char* NOT_REGISTERED_2 = "] for source [";
constexpr const char* NOT_REGISTERED_3 = "] not registered, ";
constexpr const char* TOPICS_KNOWN = "topics known: ";
constexpr const char* POLL_RETURNED_ERROR = "Poll returned error ";
constexpr const char* DISPATCH_REENTERED = "dispatch called from one of its own callbacks";
constexpr const char* DESTRUCTOR_COLLECTOR = "~Collector";
constexpr const char* WAITING_FOR_POLL_THREAD = "Waiting for poll thread to end";

// Latency tracker.
constexpr const char* LATENCIES = "Latencies (ms):";

// Recovery channel.
constexpr const char* RECOVERY_CHANNEL_NAME = "RecoveryChannel";
// Appended to name() to form the poll item's name in RecoveryChannel::init.
constexpr const char* RECOVERY_SOCKET_SUFFIX = "RecoverySocket";
constexpr const char* RECOVERY_QUEUE_CREATE_FAILED = "Unable to create recovery notify queue";
constexpr const char* FAILED_TO_START_MONITOR = "Failed to start monitor: ";
// Followed by a printable excerpt of the address, not the whole of it.
constexpr const char* RECOVERY_CONNECTED = "Recovery channel connected to ";
// RecoveryChannel follows this with its id, DISCONNECTED_SUBSCRIBER_2 and an address excerpt. Id 2
// gives "Disconnected recovery channel 2 from " and then the address.
constexpr const char* DISCONNECTED_RECOVERY_1 = "Disconnected recovery channel ";
constexpr const char* RECOVERY_CHANNEL_ID = "Recovery channel ";
// The _1 and _2 pieces wrap the type number in quotes for the log line. UNKNOWN_COMMAND heads the
// returned error, so type 9 gives "Unknown command: 9".
constexpr const char* UNKNOWN_COMMAND_1 = "Unknown command '";
constexpr const char* UNKNOWN_COMMAND_2 = "' sent to RecoveryChannel";
constexpr const char* UNKNOWN_COMMAND = "Unknown command: ";
constexpr const char* BAD_METADATA_SHORT = "Received message with bad metadata";
constexpr const char* RECOVERY_SHORT_SUBJECT_1 = "Recovery message with topic ";
constexpr const char* DESTRUCTOR_RECOVERY = "~RecoveryChannel()";

}  // namespace DataPathText
}  // namespace Datafeed
}  // namespace Quorvel
