// Every fixed text of the consumer and its command engine in one place. The
// texts are observable (they reach applications inside Error and Event
// values, and operators grep the log lines), so they are kept exactly as
// they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace Quorvel {
namespace Datafeed {
namespace ConsumerText {

// Construction and shutdown.
constexpr const char* API_VERSION = "1.0.11";
// Logged by the constructor with API_VERSION appended, giving "Created new QDConsumer with API
// version 1.0.11".
constexpr const char* CREATED = "Created new QDConsumer with API version ";
// A relative path, so it is resolved against the process's current working directory, not the
// location of the library.
constexpr const char* CONFIG_FILE = "./etc/qrvqd.cfg";
constexpr const char* CONFIG_CAPTION = "ConsumerConfig";
constexpr const char* CONFIG_INHOUSE_KEY = "QDConsumer.inhouse";
constexpr const char* CONFIG_INHOUSE_DESC = "Sets the inhouse flag";
// Ends with an open bracket, so the text appended after it has to supply the closing one for the
// line to read balanced.
constexpr const char* CONFIG_PARSE_ERROR = "Can't parse config file [";
constexpr const char* INHOUSE_IS = "Inhouse flag is set to : ";
// Written at trace level by the exported destructor before it resets the implementation, so it
// always precedes the shutdown lines that follow.
constexpr const char* DESTROYING = "~QDConsumer";
// The waiting and ended texts come in pairs around each thread join; operators can match a
// "Waiting" line without its "ended" partner to find the thread a shutdown hung on.
constexpr const char* WAIT_HEARTBEAT = "Waiting for heartbeat thread to end";
constexpr const char* HEARTBEAT_ENDED = "Heartbeat thread ended";
constexpr const char* WAIT_SOCKET = "Waiting for socket thread to end";
constexpr const char* WAIT_EVENT = "Waiting for event thread to end";
constexpr const char* EVENT_ENDED = "Event thread ended";

// Command record and engine.
constexpr const char* SYNC_ON_CALLBACK_THREAD =
    "Can not call synchronous QDConsumer methods from callback threads";
// PROCESSING and QUEUE_SIZE are fragments of one line, a command type between them and the size
// after: "Processing command of type <type>, queue size: <n>".
constexpr const char* PROCESSING = "Processing command of type ";
constexpr const char* QUEUE_SIZE = ", queue size: ";
constexpr const char* SENDING_EVENT = "Sending event of type ";
// UNABLE_TO_ADD and TO_PENDING enclose the command's description in one line.
constexpr const char* UNABLE_TO_ADD = "Unable to add ";
constexpr const char* TO_PENDING = " to pending commands";
constexpr const char* NO_HANDLER = "No handler for command ";
// A middle fragment with a space on each side, meant to sit between two other values.
constexpr const char* HANDLING = " handling ";
constexpr const char* TIMED_OUT_IN = "Timed out in ";
constexpr const char* TIMER_ERROR = "Timer error for ";
// Followed by the handler's name, a colon and the caught exception's what() text, as in "Bad
// argument to handle_snapshot_complete_ack: <what>".
constexpr const char* BAD_ARGUMENT = "Bad argument to ";

// Connection lifecycle.
constexpr const char* AUTH_WHILE_CONNECTED = "Cannot authenticate while already connected";
// Together with AUTH_WHILE_CONNECTED and MUST_DISCONNECT these texts name the order the lifecycle
// calls expect: authenticate, then connect, then log in, and disconnect before connecting again.
constexpr const char* MUST_AUTHENTICATE = "Must authenticate before trying to connect";
constexpr const char* MUST_DISCONNECT = "Must call disconnect before connecting again";
constexpr const char* ALREADY_LOGGED_IN = "Already logged in";
constexpr const char* MUST_BE_CONNECTED = "Must be connected before logging in";
constexpr const char* ALREADY_DISCONNECTED = "Already disconnected";
// The request id is appended directly after the colon and space.
constexpr const char* LOGGING_OUT = "Logging out due to closed connection, request id: ";
constexpr const char* LOGOUT_SEND_ERROR = "Error sending logout message: ";
constexpr const char* CONNECTION_CLOSED = "Connection closed";
constexpr const char* RECOVERY_CALLED_OFF = "Connection recovery called off by disconnect";
constexpr const char* STALE_HEARTBEAT = "Heartbeat of an earlier connection dropped, id ";
constexpr const char* STALE_BACKOFF = "Recovery back-off of an earlier connection ignored";
constexpr const char* NO_RECOVERY_AFTER_DISCONNECT =
    "Connection loss after the application's disconnect: no recovery";
constexpr const char* OTP_RENEW_FAILED = "Failed to renew otp authentication: ";
constexpr const char* MASKED = "********";

// Subscriptions, files, recovery.
constexpr const char* OVERLAP_1 = "Unable to have overlapping subscriptions, unsubscribe from ";
constexpr const char* OVERLAP_2 = " before subscribing to ";
constexpr const char* MUST_LOG_IN_SUBSCRIBE = "Must be logged in before subscribing";
constexpr const char* CANNOT_UNSUBSCRIBE = "Cannot unsubscribe from ";
constexpr const char* NOT_SUBSCRIBED = ": topic is not subscribed";
// NOT_RESUBSCRIBED_1, the topic, then NOT_RESUBSCRIBED_2 form one sentence.
constexpr const char* NOT_RESUBSCRIBED_1 = "Not subscribing to ";
constexpr const char* NOT_RESUBSCRIBED_2 =
    " again: unsubscribed while the connection was recovered";
// Same pattern: the topic goes between UNSUBSCRIBE_CUT_SHORT_1 and UNSUBSCRIBE_CUT_SHORT_2.
constexpr const char* UNSUBSCRIBE_CUT_SHORT_1 = "Connection closed before the unsubscribe from ";
constexpr const char* UNSUBSCRIBE_CUT_SHORT_2 = " was confirmed; the topic stays unsubscribed";
constexpr const char* MUST_LOG_IN_FILE = "Must be logged in before requesting a file";
constexpr const char* CONTENTS_NOT_FOUND = "Contents not found";
constexpr const char* MUST_LOG_IN_RECOVER = "Must be logged in before issuing recover request";

// Subscription table.
constexpr const char* SNAPSHOT_TIMED_OUT =
    "Snapshot request timed out: Did not receive SNAPSHOT_COMPLETE after ";
constexpr const char* SECONDS = " seconds";

// Server messages.
constexpr const char* ON_SERVER_MESSAGE = "on_server_message(";
constexpr const char* RECEIVED = "Received ";
constexpr const char* FOR_ID = " for id ";
// Ends a line built as RECEIVED, the message type as an integer, FOR_ID and the request uuid:
// "Received <type> for id <uuid>, but no request with that id exists".
constexpr const char* NO_REQUEST_WITH_ID = ", but no request with that id exists";
// Has no space after the comma, so the refusal's code follows it directly, as in "Unable to log
// in,<code>: <key>".
constexpr const char* UNABLE_TO_LOG_IN = "Unable to log in,";
constexpr const char* LOGIN_SUCCESSFUL = "Login successful";
constexpr const char* LOGOUT_SUCCESSFUL = "Logout successful";
// The dictionary name a log-in with files requests, the name written under ETC_DIR, and the name a
// missing-dictionary report gives; it is also the first entry of DICTIONARY_FILES.
constexpr const char* FIELD_MAP_FILE = "field_map.txt";
// report_missing_dictionary builds NO_DICTIONARY, an optional reason with "; ", FIELD_MAP_FILE,
// DICTIONARY_NOT_ALONG, the search path, DICTIONARY_CONSEQUENCE, and DICTIONARY_FETCH_HINT only
// when there is no reason, for example "No field dictionary: field_map.txt not found or not
// readable along CONFIG_PATH (<path>); messages arrive without their fields. Log in with
// request_files to fetch it".
constexpr const char* NO_DICTIONARY = "No field dictionary: ";
// Opens the parenthesis around the search path that DICTIONARY_CONSEQUENCE closes.
constexpr const char* DICTIONARY_NOT_ALONG = " not found or not readable along CONFIG_PATH (";
constexpr const char* DICTIONARY_CONSEQUENCE = "); messages arrive without their fields";
constexpr const char* DICTIONARY_FETCH_HINT = ". Log in with request_files to fetch it";
// The names the message model searches for, in its order.
constexpr const char* DICTIONARY_FILES[] = {"field_map.txt", "message/field_map.txt",
                                            "FieldDefinition.xml"};
// Appended to the path of the file found when no reason is given, in the case where the process
// can no longer take that file.
constexpr const char* DICTIONARY_FOUND_TOO_LATE =
    " came after messages were built with an empty one";
// The tail of DICTIONARY_CONSEQUENCE without its closing parenthesis, for the composition that
// shows no search path.
constexpr const char* DICTIONARY_UNUSED = "; messages arrive without their fields";
// Chosen when loading the fetched text returns -2; any other return selects DICTIONARY_TOO_LATE.
constexpr const char* DICTIONARY_NO_RECORDS = "the service's copy holds no record";
constexpr const char* DICTIONARY_TOO_LATE =
    "the fetched copy came after messages were built with an empty one";
constexpr const char* UNABLE_TO_SUBSCRIBE = "Unable to subscribe to ";
constexpr const char* ERROR_PREFIX = "Error ";
// Both decryption texts follow ERROR_PREFIX and the decryptor's failure number, and come before
// the topic: "Error <n> decrypting one time topic for <topic>: <detail>".
constexpr const char* DECRYPTING_OTT = " decrypting one time topic for ";
constexpr const char* DECRYPTING_RECOVERY_OTT = " decrypting one time topic for recovery of ";
constexpr const char* NO_SUBSCRIBER_FOR_PORT = "No subscriber exists for port ";
constexpr const char* ALREADY_EXISTS_1 = "Pending or active subscription for ";
constexpr const char* ALREADY_EXISTS_2 = " already exists";
// A REQUEST_RESPONSE whose response code equals this text closes the connection and requests
// recovery, besides failing its command.
constexpr const char* NO_CONNECTION_CODE = "REQUEST_FAIL_NO_CONNECTION";
constexpr const char* RECEIVED_FORCE_DISCONNECT = "Received FORCE_DISCONNECT: ";
// SERVER_CLOSED_1, the connection uuid, SERVER_CLOSED_2 and the reason excerpt make the
// FORCE_DISCONNECT error.
constexpr const char* SERVER_CLOSED_1 = "Server closed connection (id: ";
constexpr const char* SERVER_CLOSED_2 = "), reason: ";
// With BYTES it forms the suffix of a cut excerpt: a 250-byte reason shows its first 200 bytes,
// then "... (250 bytes)".
constexpr const char* EXCERPT_CUT = "...";
constexpr const char* BYTES = " bytes";
// Both texts are followed by an excerpt of the topic and NO_PENDING_FOR_TOPIC.
constexpr const char* UNEXPECTED_SUBSCRIBE = "Received subscribe_response for ";
constexpr const char* UNEXPECTED_UNSUBSCRIBE = "Received unsubscribe_response for ";
constexpr const char* NO_PENDING_FOR_TOPIC = ", but there is no pending request for that topic";
constexpr const char* COULD_NOT_SUBSCRIBE = "Could not subscribe to ";
constexpr const char* COULD_NOT_UNSUBSCRIBE = "Could not unsubscribe to ";
// Both open a single quote that the log line closes with "'" after the topic.
constexpr const char* SUBSCRIBED_TO = "Subscribed to '";
constexpr const char* UNSUBSCRIBED_FROM = "Unsubscribed from '";
constexpr const char* UNABLE_TO_RECOVER = "Unable to complete recovery for topic ";
// SUBSCRIBED_FOR_RECOVERY_1, the topic excerpt and SUBSCRIBED_FOR_RECOVERY form the success line
// of a recovery request.
constexpr const char* SUBSCRIBED_FOR_RECOVERY_1 = "Subscribed to ";
constexpr const char* SUBSCRIBED_FOR_RECOVERY = " for recovery";
constexpr const char* UNABLE_TO_REQUEST = "Unable to request ";
// Each of the three is followed by the message type as an integer and SENT_TO_CONSUMER.
constexpr const char* UNKNOWN_CONTROL = "Unknown control message ";
constexpr const char* UNKNOWN_STREAMING = "Unknown streaming message ";
constexpr const char* UNKNOWN_RECOVERY = "Unknown recovery message ";
constexpr const char* SENT_TO_CONSUMER = " sent to consumer";
constexpr const char* SNAPSHOT_COMPLETE_FOR = "Received SNAPSHOT_COMPLETE for topic ";
constexpr const char* SNAPSHOT_ERROR_FOR = "Received SNAPSHOT_ERROR for topic ";
constexpr const char* NO_SUBSCRIPTION_FOR_TOPIC = ", but no subscription exists for that topic";
// Appended to SNAPSHOT_COMPLETE_FOR and the masked one-time topic when the subscription exists but
// is in no snapshot-waiting state.
constexpr const char* NOT_WAITING_ON_SNAPSHOTS =
    ", but that subscription is not waiting on snapshots (perhaps due to a timeout)";
constexpr const char* FAILED_SNAPSHOTS = "Failed to receive snapshots for ";
constexpr const char* RECOVERY_COMPLETE_FOR = "Received recovery_complete for topic ";
constexpr const char* TOPIC_NOT_KNOWN = ", but that topic is not known";
// RECEIVED_ALL, the count, then SNAPSHOTS_FOR or RECOVERY_MESSAGES_FOR form the success lines of
// snapshots and recoveries.
constexpr const char* RECEIVED_ALL = "Received all ";
constexpr const char* RECOVERY_MESSAGES_FOR = " recovery messages for ";
// Followed by the expected count, after a line that began with RECEIVED and the actual count.
constexpr const char* BUT_WAS_EXPECTING = ", but was expecting ";
constexpr const char* BUT_CONNECTION_CLOSED =
    ", but the connection closed before the recovery completed";
constexpr const char* REQUESTING = " requesting ";
constexpr const char* UPDATED = "Updated ";
constexpr const char* UNABLE_TO_OPEN = "Unable to open ";
// Relative like CONFIG_FILE; the fetched dictionary is written to ETC_DIR followed by the file
// name.
constexpr const char* ETC_DIR = "etc/";

// Data path.
constexpr const char* UNABLE_TO_CONNECT_SUBSCRIBER = "Unable to connect new subscriber for port ";
constexpr const char* CREATED_SUBSCRIBER = "Created new subscriber on port ";
constexpr const char* COULD_NOT_SET_PENDING = "Could not set pending snapshots for topic ";
constexpr const char* COULD_NOT_UNSET_PENDING = "Could not unset pending snapshots for topic ";
constexpr const char* ON_WORKER = " on worker ";
// Completed by the topic and NO_SUBSCRIPTION_FOR_TOPIC when an ack names a topic the subscription
// table does not hold.
constexpr const char* ACK_NO_SUBSCRIPTION = "Recevied snapshot complete ack for topic ";
constexpr const char* SNAPSHOTS_FOR = " snapshots for ";

// Connection state and heartbeat.
constexpr const char* COMPONENT = "Component ";
// COMPONENT, a name, CONNECTED_EQ and a boolean form one state line.
constexpr const char* CONNECTED_EQ = " connected = ";
constexpr const char* CONNECTED_TO = "Connected to ";
constexpr const char* DISCONNECTED_FROM = "Disconnected from ";
constexpr const char* CREATED_HEARTBEAT = "Created heartbeat with id ";
constexpr const char* SENDING_HEARTBEAT = "Sending heartbeat with id ";
// Starts with "]", so the line it ends has to open a bracket before it; UNABLE_TO_SEND_HEARTBEATS
// does the same.
constexpr const char* NO_HEARTBEAT_RESPONSE = "] Did not receive response for heartbeat with id ";
constexpr const char* AFTER = " after ";
constexpr const char* UNABLE_TO_SEND_HEARTBEATS = "] Unable to send heartbeats for at least ";
// Follows UNABLE_TO_SEND_HEARTBEATS and a count; CURRENT_TIME then adds the present time after the
// last heartbeat's time.
constexpr const char* LAST_HEARTBEAT_AT = " seconds, last heartbeat was received at ";
constexpr const char* CURRENT_TIME = " and the current time is ";
// Followed by the back-off delay.
constexpr const char* RECOVERY_DELAYED =
    "Connection lost again shortly after a recovery; recovering in ";

// Settings and logging.
constexpr const char* UNABLE_TO_OPEN_LOG = ": Unable to open log at ";

}  // namespace ConsumerText
}  // namespace Datafeed
}  // namespace Quorvel
