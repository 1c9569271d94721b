// Every fixed text of the HTTP server connections and the first-generation
// HTTP types. Operators grep logs for them and clients see the refusal
// reasons on the wire, so they are kept exactly as they stand.
#pragma once

namespace vorn {
namespace HttpServerText {

// Debug subjects.
constexpr const char* SUBJECT = "HttpServerConnection";
// A subject name distinct from SUBJECT, so these lines can be switched on or off apart from the
// connection's ordinary debug lines.
constexpr const char* SUBJECT_DUMP = "HttpServerConnectionDump";

// Refusal reasons (status line texts of the error responses).
constexpr const char* HEADER_TOO_LARGE = "Header too large";
// Refusal reasons go into the status line of an error response as they stand, so each must stay a
// single line of text with no CR or LF. Changing one also changes what clients see.
constexpr const char* BAD_METHOD = "Bad Method";
constexpr const char* NO_URL = "No URL";
constexpr const char* BAD_VERSION = "Bad Version";
constexpr const char* BAD_CONTENT_LENGTH = "Bad Content-Length";
constexpr const char* MISSING_CONTENT_LENGTH = "Missing Content-Length";
constexpr const char* MALFORMED_CHUNK_HEADER = "malformed chunk header";
constexpr const char* MALFORMED_CHUNK_TRAILER = "malformed chunk trailer";
constexpr const char* CHUNK_TOO_LARGE = "chunk too large";
// The 408 text. Its wording echoes the standard reason phrase of that status.
constexpr const char* REQUEST_TIMEOUT = "Request Timeout";
constexpr const char* HEADER_BUDGET = "Server Busy";
constexpr const char* CODING_ON_10 = "Transfer-Encoding on HTTP/1.0";
constexpr const char* MALFORMED_LINE = "Malformed line";
constexpr const char* BAD_URL = "Bad URL";
constexpr const char* NO_HOST = "No Host";
constexpr const char* BAD_HOST = "Bad Host";

// Limits (rate-limited lines).
constexpr const char* HEADER_BUDGET_REACHED =
    "incomplete request headers reached the server's limit of bytes; refused a header from ";
// Ends with "for " because one of the three texts below completes it, one for each kind of wait: a
// header, the next request, or more of a body. For example: "closing a connection that waited too
// long for its next request".
constexpr const char* TIMED_OUT = "closing a connection that waited too long for ";
constexpr const char* WAIT_HEADER_TEXT = "a request header";
constexpr const char* WAIT_IDLE_TEXT = "its next request";
constexpr const char* WAIT_BODY_TEXT = "more of a request body";
// The trailing ": " leaves room for whatever identifies the stalled connection.
constexpr const char* WRITE_STALLED = "closing a connection that took none of its output in time: ";
// The limit goes between this text and BODY_REFUSED_FROM, and the peer follows. With the default
// max_body_size of 16 MiB the line reads "request body beyond the limit of 16777216 bytes refused
// from " and then the peer.
constexpr const char* BODY_REFUSED = "request body beyond the limit of ";
constexpr const char* BODY_REFUSED_FROM = " bytes refused from ";
constexpr const char* BODY_BUDGET_REACHED =
    "request bodies held reached the server's limit of bytes; refused a body from ";

// Reading.
constexpr const char* ON_DATA = "on_data() len: ";
constexpr const char* NEED = " need: ";
constexpr const char* RCVD = " hdr/body rcvd: ";
constexpr const char* DUMP = " dump: ";
constexpr const char* REQUEST_HEADER = "request header: ";
// The client's name goes between PIPELINING_1 and PIPELINING_2.
constexpr const char* PIPELINING_1 = "Client ";
constexpr const char* PIPELINING_2 = " using req pipelining!";
constexpr const char* EXTRA_DATA = "extra data in buffer ";
constexpr const char* BAD_HEADER = "Cannot deserialize HttpRequest2. Bad Header.";
constexpr const char* FROM = " from ";
constexpr const char* REQ = "req: ";
// These four texts give the reason a "100 Continue" was not sent: there was no request, the body
// had already arrived, a response had already been sent, or the request did not ask for one.
constexpr const char* CONTINUE_NO_REQUEST = "100 continue without outstanding request";
constexpr const char* CONTINUE_BODY_COMPLETE =
    "100 continue not allowed if request body is complete";
constexpr const char* CONTINUE_AFTER_RESPONSE = "100 continue not allowed after send response";
constexpr const char* CONTINUE_SPURIOUS = "spurious 100 continue not allowed for request";
constexpr const char* CONTINUE_WRITE_ERROR = "Writing 100 continue - error: ";
// This is the whole interim response, written as raw bytes. The final empty CR LF ends its header
// block, so the text must stay byte for byte as it is or the client's parsing of the real response
// that follows goes wrong.
constexpr const char* CONTINUE_RESPONSE = "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n";

// Writing.
constexpr const char* SEND_HEADER_TO = "send header to ";
constexpr const char* SEND_NO_REQUEST = "send_header() without a request. last_url: ";
constexpr const char* SEND_TWICE = "send_header() called twice for url: ";
constexpr const char* SEND_NETWORK_ERROR = "send_header() network error - ";
constexpr const char* BODY_NO_REQUEST = "send_body() without a request. last_url: ";
constexpr const char* BODY_NO_HEADER = "send_body() without response header. last_url: ";
constexpr const char* BODY_DEAD = "send_body(), connection dead";
constexpr const char* EXCEEDED_LENGTH = "send_content() exceeded content length: ";
constexpr const char* IMPROPER_COMPLETE = "send_response_body() improper complete flag. len: ";
constexpr const char* INVARIANT = "invariant violation encoding: ";
constexpr const char* SEND_CONTENT = "send_content() nbytes: ";
constexpr const char* COMPLETE_RESPONSE = "complete_response() err: ";
constexpr const char* CLOSE_FROM = "Close from ";

// Simple connections.
constexpr const char* MALFORMED_REQUEST = "Malformed Request";
constexpr const char* CONTINUE_REASON = "Continue";
constexpr const char* NOT_SENT = "HttpResponse was not sent";

// First-generation types, response parser and request writer.
constexpr const char* CANNOT_PARSE_QUERY = "Cannot parse query for method ";
// Two forms of the same message: the first takes the header size for a log line, the second stands
// alone as a reason phrase.
constexpr const char* HEADER_IS_TOO_LARGE = "Header is too large. Size: ";
constexpr const char* HEADER_IS_TOO_LARGE_REASON = "Header is too large";
constexpr const char* WAITING_FOR_HEADER = "Waiting on more input for header. Buffer so far: ";
constexpr const char* DYNBUFF_CAP = "DynBuff cap:";
constexpr const char* DYNBUFF_SZ = " sz:";
constexpr const char* RESPONSE_HEADERS = "Response headers:";
// RECEIVED, OF and EXPECTED_CONTENT frame two counts and then the buffer. For example: "Received
// 10 of 42 expected bytes for content. Buffer so far: " followed by the buffer's bytes.
constexpr const char* RECEIVED = "Received ";
constexpr const char* OF = " of ";
constexpr const char* EXPECTED_CONTENT = " expected bytes for content. Buffer so far: ";
constexpr const char* BAD_RESPONSE_LENGTH = "Response with an unusable Content-Length: ";
constexpr const char* BAD_RESPONSE_LINE = "Response header line without a name: ";

// First-generation server connection.
constexpr const char* READ_ACCEPTABLE = "sys_read returned acceptable error: ";
constexpr const char* CLOSED_UNEXPECTEDLY = "Connection closed unexpectedly";
// A millisecond count follows the trailing "ms: ".
constexpr const char* NO_ANSWER_IN_TIME =
    "Connection closed unexpectedly and its answer did not come within ms: ";
constexpr const char* READ_FAILED = "sys_read failed: ";
constexpr const char* WRITE_FAILED = "sys_write_complete failed: ";
constexpr const char* READ_FROM = "Read from ";
constexpr const char* ATTEMPTING_WRITE = "Attempting write to ";
constexpr const char* INVALID_METHOD = "Invalid method: ";
constexpr const char* MALFORMED_HEADER = "Malformed header";
// The character that broke the header name is written after "c=".
constexpr const char* MALFORMED_HEADER_NAME = "Malformed header name: c=";
constexpr const char* BAD_REQUEST_MALFORMED = "Bad request: malformed header";
constexpr const char* BAD_REQUEST_LENGTH = "Bad request: invalid Content-Length";
constexpr const char* BODY_TOO_LARGE = "Request body too large";
constexpr const char* UNIMPLEMENTED_METHOD = "Unimplemented method";
constexpr const char* UNIMPLEMENTED_ENCODING = "Unimplemented transfer encoding";
constexpr const char* BAD_REQUEST_ENCODING_10 = "Bad request: transfer encoding in HTTP/1.0";
constexpr const char* UNSOLICITED_RESPONSE =
    "A response with no request waiting for it (sent twice?) is dropped";
constexpr const char* NO_CONTENT_TYPE = "Content provided without the Content-Type header";
// The part that follows the colon shows how the length and the body disagree.
constexpr const char* LENGTH_CORRECTED = "Response Content-Length does not match its body: ";

}  // namespace HttpServerText
}  // namespace vorn
