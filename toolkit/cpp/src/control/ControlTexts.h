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

}  // namespace ControlText
}  // namespace Datafeed
}  // namespace Quorvel
