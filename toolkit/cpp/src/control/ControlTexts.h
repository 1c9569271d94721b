// Every fixed text of the authentication and control side (server messages,
// JSON requests, TCP client, connection state, control channel, recoverer) in
// one place. Operators and tests match these texts; keep them as they stand.
#pragma once

namespace Quorvel {
namespace Datafeed {
namespace ControlText {

// Server message framing.
constexpr const char* kNoHeader = "Received message without header: ";
constexpr const char* kMalformedHeader1 = "Received message with malformed header: frame length [";
constexpr const char* kMalformedHeader2 = "] read [";
constexpr const char* kMalformedHeader3 = "] expected to read [";
constexpr const char* kMalformedHeader4 = "]";
constexpr const char* kUnknownControl = "Received control message with unknown type ";
constexpr const char* kUnknownStreaming = "Received streaming message with unknown type ";
constexpr const char* kUnknownRecovery = "Received recovery message with unknown type ";
constexpr const char* kIndex = "Index ";
constexpr const char* kOutOfBounds = " is out of bounds for message of size ";
constexpr const char* kSizeOfType = "Size of type ";
constexpr const char* kLargerThanFrame = ") is larger than size of frame ";
constexpr const char* kRecoveryTopic = "RecoveryComplete topic ";
constexpr const char* kNotValidUuid = " is not a valid uuid";

// JSON messages.
constexpr const char* kCouldNotParseJson = "Could not parse json message: ";

// Blocking TCP client.
constexpr const char* kNoPortFound = "No port found in host ";
constexpr const char* kUnableToConnect = "Unable to connect to ";
constexpr const char* kUnableToWrite = "Unable to write to socket: ";
constexpr const char* kUnableToRead = "Unable to read from socket: ";
constexpr const char* kReplyTooLarge = "Reply from the server is larger than ";
constexpr const char* kReplyTooLarge2 = " bytes";
constexpr const char* kReplyTrailingBytes = "Reply from the server has bytes after its end";

// Control channel.
constexpr const char* kControlChannelName = "ControlChannel";
constexpr const char* kServerSocketSuffix = "ServerSocket";
constexpr const char* kWrongArgs1 = "Wrong number of args to ";
constexpr const char* kWrongArgs2 = ": ";
constexpr const char* kControlDisconnect = "Control channel disconnect from ";
constexpr const char* kCannotDisconnect = "Cannot disconnect from ";
constexpr const char* kControlConnected = "Control channel connected to ";
constexpr const char* kCannotConnectLog = "Cannot connect to ";
constexpr const char* kCannotConnect = "Can not connect to ";
constexpr const char* kNoPeers = "Cannot send encrypted request: Control socket has no available peers";
constexpr const char* kCannotSend = "Cannot send encrypt request: ";
constexpr const char* kUnknownRequestLog1 = "Unknown request type '";
constexpr const char* kUnknownRequestLog2 = "' sent to ControlChannel";
constexpr const char* kUnknownRequest = "Unknown request type: ";
constexpr const char* kBadServerMessage = "Bad message from server: ";
constexpr const char* kMonitorFailed = "Failed to start monitor: ";
constexpr const char* kChannelGone = "~ControlChannel";
constexpr const char* kWaitingForMonitor = "Waiting for monitor thread to end";

// Connection recoverer.
constexpr const char* kUnableToParseTopic = "Unable to parse topic: ";
constexpr const char* kAlreadyRecovering =
    "Attempted recovery, but there is already an ongoing attempt for connection id ";
constexpr const char* kAttemptingRecovery1 = "Attempting to recover connection (id ";
constexpr const char* kAttemptingRecovery2 = ")";
constexpr const char* kRecoverSubs1 = "Attempting to recover ";
constexpr const char* kRecoverSubs2 = " subscription(s)";
constexpr const char* kSendSubscribe = "Send subscribe request for ";
constexpr const char* kRecoveryFailed1 = "Connection recovery failed at ";
constexpr const char* kRecoveryFailed2 = " with error ";
constexpr const char* kRecoveryFailed3 = ". Will retry after ";
constexpr const char* kRecoveryFailed4 = " seconds.";
constexpr const char* kLastHeartbeat = "LastHeartbeat";
constexpr const char* kRecovered = "Connection recovered successfully";
constexpr const char* kPartiallyRecovered =
    "Connection recovery was only partially successful. The following subscription operations "
    "failed:";
constexpr const char* kDisrupted1 = "Connection ";
constexpr const char* kDisrupted2 = " disrupted during resubscribe, attempting recovery again";

// Connection state and authentication handshake.
constexpr const char* kOverridingEndpoints =
    "Overriding endpoints response with the contents of endpoints_override.cfg: ";
constexpr const char* kEndpointsResponse = "Endpoints response: ";
constexpr const char* kInvalidAuthResponse = "Invalid response from authentication server";
constexpr const char* kBadReply = "Server sent bad reply message";
constexpr const char* kNoAuthServer = "Could not communicate with authentication server";
constexpr const char* kBadPublicKey = "Bad public_key message from server: ";
constexpr const char* kGeneratingKeys = " generating keys: ";
constexpr const char* kRetrievingKeys = " retrieving keys: ";
constexpr const char* kSharedSecret = " generating shared secret: ";
constexpr const char* kBadKeyExchange = "Bad key_exchange_result from server: ";
constexpr const char* kEncryptingToken = " encrypting datafeed token: ";
constexpr const char* kRejectedAuthReply = "Rejected authentication response from server: ";
constexpr const char* kAuthenticated1 = "Authenticated successfully, connection id: ";
constexpr const char* kAuthenticated2 = ", expires ";

}  // namespace ControlText
}  // namespace Datafeed
}  // namespace Quorvel
