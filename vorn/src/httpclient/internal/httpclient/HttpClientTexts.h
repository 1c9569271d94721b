// Every fixed text of the HTTP clients and the ticket verifier, in one place. The texts are part of
// the observable behaviour (operators and applications grep logs for them), so they are kept
// exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace HttpClientText {

// Texts ending in ": " or ":" are prefixes; the value that failed, such as the status line or
// header, is appended after them.
constexpr const char* BAD_HTTP_STATUS_LINE_IN_RESPONSE = "Bad HTTP status line in response: ";
constexpr const char* HTTP_VERSION_NOT_RECOGNIZED_IN_RESPONSE =
    "HTTP version not recognized in response: ";
constexpr const char* BAD_HTTP_HEADER_IN_RESPONSE = "Bad HTTP header in response: ";
constexpr const char* ERROR_INITIALIZING_CURL_HANDLE = "Error initializing CURL handle";
constexpr const char* HTTP_REQUEST_METHOD_NOT_SUPPORTED = "HTTP request method not supported: ";
constexpr const char* HTTP_REQUEST_VERSION_HAS_NOT_BEEN = "HTTP request version has not been set";
constexpr const char* UNABLE_TO_GET_STATUS_CODE_FROM =
    "Unable to get status code from HTTP response";
constexpr const char* SYS_PARSE_IP_PORT_ERROR_E = "sys_parse_ip_port() error, e:";
constexpr const char* ASSERTION_FAILED_IS_CLOSED = "Assertion Failed: is_closed()";
constexpr const char* HTTPCLIENT_SYS_TCP_CONNECT_FAILED_E =
    "HttpClient sys_tcp_connect() failed e:";
// Starts with a separator, so it continues a line already begun, for example the connect failure
// text, then its error code, then this, then the peer.
constexpr const char* PEER_TAIL = ", peer:";
constexpr const char* SYS_SO_SET_BLOCKING_IN_HTTPCLIENT =
    "sys_so_set_blocking() in HttpClient connect e:";
// Together with the next two texts these require an empty peer address: no host text, and an ip
// whose addr and port are both 0.
constexpr const char* ASSERTION_FAILED_M_PEER_ADDRESS_HOST =
    "Assertion Failed: m_peer_address.host().empty()";
constexpr const char* ASSERTION_FAILED_M_PEER_ADDRESS_IP =
    "Assertion Failed: m_peer_address.ip().addr == 0";
constexpr const char* ASSERTION_FAILED_M_PEER_ADDRESS_IP_2 =
    "Assertion Failed: m_peer_address.ip().port == 0";
// States the write rule: a write either reports an error or has written every byte asked for,
// never a silent short write.
constexpr const char* ASSERTION_FAILED_ERR_0_NWRITTEN_SIZE =
    "Assertion Failed: err != 0 || nwritten == size";
constexpr const char* HTTPCLIENT_SYS_POLL_FOR_READ_E = "HttpClient sys_poll() for read e:";
constexpr const char* HTTPCLIENT_TIMEOUT_ON_POLL_FOR_READ =
    "HttpClient: timeout on poll for read, peer=";
constexpr const char* SYS_SO_GET_SO_ERROR_ERROR = "sys_so_get_so_error() error e:";
constexpr const char* CANNOT_SEND_HTTPRESPONSE_2_NO_HOST_INFO =
    "Cannot send HttpResponse2. No host info provided.";
constexpr const char* HTTPREQUEST_SERIALIZE_ERR = "HttpRequest::serialize() err = ";
constexpr const char* CANNOT_SEND_HTTPREQUEST_2_CONNECTION_CLOSE_HEADER =
    "Cannot send HttpRequest2. Connection close header not set in HTTP 1.0 request";
constexpr const char* HTTPCLIENT_WRITE_E = "HttpClient write() e:";
constexpr const char* ASSERTION_FAILED_M_SOCK_IS_CLOSED = "Assertion Failed: m_sock.is_closed()";
constexpr const char* ASSERTION_FAILED_SERIALIZED_REQUEST_SIZE_0 =
    "Assertion Failed: serialized_request.size() > 0";
constexpr const char* CANNOT_SEND_HTTPRESQUEST_2_COULD_NOT_RESOLVE =
    "Cannot send HttpResquest2. Could not resolve host:";
constexpr const char* COMMA_E = ", e:";
constexpr const char* HTTPCLIENT_TIMEOUT_ON_READ_E = "HttpClient timeout on read() e:";
constexpr const char* HTTPCLIENT_ERROR_ON_READ_E = "HttpClient error on read() e:";
constexpr const char* HTTPCLIENT_READ_E = "HttpClient read() e:";
constexpr const char* HTTPCLIENT_DESERIALIZATION_RTN = "HttpClient deserialization rtn: ";
constexpr const char* SPACE_E = " e:";
// Joined with BYTES_PEER_TAIL as prefix, limit, tail and peer, e.g. "...limit of 1048576 bytes,
// peer:" followed by the address; the time limit pair below reads the same way in milliseconds.
constexpr const char* HTTPCLIENT_BODY_TOO_LARGE =
    "HttpClient response body larger than the limit of ";
constexpr const char* BYTES_PEER_TAIL = " bytes, peer:";
constexpr const char* HTTPCLIENT_TIME_LIMIT = "HttpClient request time limit of ";
constexpr const char* MS_EXCEEDED_PEER_TAIL = " ms exceeded, peer:";
constexpr const char* REASON_BODY_TOO_LARGE = "Response Body Too Large";
constexpr const char* REASON_TIME_LIMIT = "Request Time Limit Exceeded";
constexpr const char* MALLOC_FAILURE_IN_BIO_NEW_MEM = "malloc failure in BIO_NEW_MEM";
constexpr const char* UNABLE_TO_READ_PEM_ENCODING_FOR = "unable to read pem encoding for tiko key ";
constexpr const char* UNABLE_TO_ALLOCATE_DSA_FOR_TIKO = "unable to allocate dsa for tiko key ";
// Texts for fetching the ticket service's keys; ERROR_IN_RSP_FROM, COLON_SEP and DOCUMENT_TAIL are
// fragments joined with values between them.
constexpr const char* HTTPCLIENT_GET_FAILED_FOR_URL = "HttpClient get failed for url: ";
constexpr const char* ERROR_IN_RSP_FROM = "Error in rsp from ";
constexpr const char* COLON_SEP = ": ";
constexpr const char* FAILED_TO_PARSE_TIKO_XML_ERR = "Failed to parse tiko xml err: ";
constexpr const char* DOCUMENT_TAIL = " document: ";
constexpr const char* FAILED_TO_PARSE_TIKO_XML_DOCUMENT = "Failed to parse tiko xml document: ";
constexpr const char* MISSING_CONTENTS_TAG_IN_TIKO_XML =
    "Missing 'contents' tag in tiko xml document: ";
// The text records the rule: a key document without keys does not replace the cached keys.
constexpr const char* NO_KEYS_IN_TIKO_XML_DOCUMENT =
    "No keys in tiko xml document, keeping cached keys: ";

// Connection handling traces.
constexpr const char* FORCE_CLOSE_RESPONSE =
    "Forcefully closing server connection because response contained the Connection: "
    "close header and we did not detect a close during normal processing, probably "
    "because the server set the Content-Length header. peer:";
// Same wording as FORCE_CLOSE_RESPONSE but for a Connection: close sent in the request; both end
// in "peer:" for the address.
constexpr const char* FORCE_CLOSE_REQUEST =
    "Forcefully closing server connection because request contained the Connection: "
    "close header and we did not detect a close during normal processing, probably "
    "because the server set the Content-Length header. peer:";
// BODY_OVER_LIMIT and BYTES_URL_TAIL frame a limit and a URL: "...limit of 65536 bytes, url: " and
// then the URL.
constexpr const char* ERROR_DURING_TRANSFER = "Error during HTTP transfer: ";
constexpr const char* TRANSFER_FAILED = "HTTP transfer failed: ";
constexpr const char* MALFORMED_RESPONSE_HEADER = "Malformed HTTP response header";
constexpr const char* BODY_OVER_LIMIT = "HTTP response body larger than the limit of ";
constexpr const char* BYTES_URL_TAIL = " bytes, url: ";

// Asynchronous client connection.
constexpr const char* CC_SUBJECT = "HttpClientConnection";
constexpr const char* CC_DUMP_SUBJECT = "HttpClientConnectionDump";
// Describes the case send_header reports as 22: a request is already outstanding.
constexpr const char* CC_BUSY = "HttpAsyncClient currently processing a request";
constexpr const char* CC_HOST_MISSING = "host header missing";
// Failures met while a request is being started; the connection reports these through its deferred
// error call, not from inside send_header.
constexpr const char* CC_UNABLE_TO_RESOLVE = "unable to resolve";
constexpr const char* CC_UNABLE_TO_CONNECT = "unable to connect";
constexpr const char* CC_SERIALIZATION = "request serialization";
constexpr const char* CC_WRITING_REQUEST = "writing request ";
// Three refusals of a body piece: no request, body already complete, connection gone; send_body
// reports misuse as 22 and a gone connection as 32.
constexpr const char* CC_BODY_NO_REQUEST = "send_request_body() called with no request outstanding";
constexpr const char* CC_BODY_COMPLETE = "send_request_body() entity body already complete";
constexpr const char* CC_BODY_DEAD = "ignoring send_request_body(), connection dead";
constexpr const char* CC_SENDING_CONTENT = "sending content for request ";
// Fragments of the body length checks, joined as "request X size: 120 > Content-length: 100" when
// a piece would pass the declared length, or with " != " when a body marked complete falls short.
constexpr const char* CC_REQUEST_PREFIX = "request ";
constexpr const char* CC_SIZE = " size: ";
constexpr const char* CC_GT_LENGTH = " > Content-length: ";
constexpr const char* CC_NE_LENGTH = " != Content-length: ";
constexpr const char* CC_STATUS = " status: ";
constexpr const char* CC_EXCEEDED_LENGTH = "send_content() exceeded content length: ";
constexpr const char* CC_WRITTEN = " written: ";
constexpr const char* CC_MISMATCH = "send_request_body() incomplete/complete mismatch. length: ";
constexpr const char* CC_WROTE = " wrote: ";
constexpr const char* CC_COMPLETE = " complete: ";
constexpr const char* CC_NO_REQUEST_DATA = "server sent data without request host: ";
constexpr const char* CC_TOO_LONG = "Cannot deserialize HTTP header - too long.";
constexpr const char* CC_BAD_VERSION = "Cannot deserialize HttpResponse2. Version not recognized.";
constexpr const char* CC_BAD_STATUS = "Cannot deserialize HttpResponse2. Bad Status code.";
constexpr const char* CC_BAD_HEADER = "Cannot deserialize HttpResponse2. Bad Header err: ";
// CC_MALFORMED, a value, CC_IN_CHUNK and the host form one line about chunked transfer encoding.
constexpr const char* CC_MALFORMED_HEADER = "malformed http header from host ";
constexpr const char* CC_MALFORMED = "malformed ";
constexpr const char* CC_IN_CHUNK = " in chunk transfer encoding from host ";
// The response finished while the request body was unfinished, one of the cases after which the
// connection is not kept.
constexpr const char* CC_EARLY_COMPLETE = "Request completed before entire body was sent";
// Retry trace: url, host and retry count; a kept connection the peer closed before any response is
// retried only while the count allows and the method is idempotent.
constexpr const char* CC_RETRY = "retry closed connection for url: ";
constexpr const char* CC_HOST = " host: ";
constexpr const char* CC_RETRY_COUNT = " retry_count: ";
// Completed by the written and total content sizes and whether a header was parsed, or by
// CC_NOT_IDEMPOTENT.
constexpr const char* CC_NO_RETRY = "unable to retry request for url: ";
constexpr const char* CC_CONTENT_WRITTEN = " content_written: ";
constexpr const char* CC_CONTENT_SIZE = " content_size: ";
constexpr const char* CC_HEADER_DESERIALIZED = " header_deserialized: ";
constexpr const char* CC_NOT_IDEMPOTENT = " method not idempotent";
constexpr const char* CC_ASSERT_HOST = "Assertion Failed: !host_saved.empty()";
// Reasons for closing after inactivity or a socket failure; CC_E and CC_URL append the error code
// and the URL.
constexpr const char* CC_CONNECT_TIMEOUT = "connect timeout";
constexpr const char* CC_READ_TIMEOUT = "read timeout";
constexpr const char* CC_SOCKET_ERROR = "socket error";
constexpr const char* CC_E = " e: ";
constexpr const char* CC_URL = " url: ";
// The connection holds a single DPC pointer, so a second deferred error while one is scheduled is
// dropped with this text.
constexpr const char* CC_DPC_PENDING = "ignoring dpc due to previously scheduled dpc";

// Connection pool.
constexpr const char* POOL_SUBJECT = "HttpConnectionPool";
constexpr const char* POOL_ASSIGNED = "currently assigned an url: ";
constexpr const char* POOL_NEW_URL = " new url: ";
// Once busy connections pass connections_mid the per-group limit applies, and a request over it
// waits in its group's queue; the group is appended.
constexpr const char* POOL_QUEUEING = "Pool is at mid water mark, queueing group: ";
// With POOL_QUEUE_LIMIT_REQ: "Grp: " + group + " exceeded queue limit req: " + request, for the
// refusal send_header returns as 24.
constexpr const char* POOL_QUEUE_LIMIT = "Grp: ";
constexpr const char* POOL_QUEUE_LIMIT_REQ = " exceeded queue limit req: ";
// For counts of 0 that leave no connection able to send a queued request, so it is refused rather
// than left waiting forever.
constexpr const char* POOL_NO_CONNECTION_ALLOWED = "No connection may be opened for grp: ";
constexpr const char* POOL_REQ_TAIL = " req: ";
constexpr const char* POOL_NO_CONNECTION_LEFT = "connection pool allows no connection to send it";
// The two inputs Client::send_header refuses with 22.
constexpr const char* POOL_EMPTY_HOST = "empty host";
constexpr const char* POOL_EMPTY_GROUP = "empty grouping";
constexpr const char* POOL_SENDING_QUEUED = "sending queued request: ";
constexpr const char* POOL_ERR = " err: ";
constexpr const char* POOL_RELEASED_BUSY =
    "Pool released a connection with request outstanding host: ";
constexpr const char* POOL_BODY_NO_REQUEST = "send_body() called without a request outstanding";
constexpr const char* POOL_SPURIOUS_HEADER = "spurious on_header event host: ";
constexpr const char* POOL_SPURIOUS_BODY = "spurious on_body event host: ";
// Texts of a stopped pool: stop() fails requests still pending and refuses later ones with 32.
constexpr const char* POOL_STOPPED = "connection pool stopped";
constexpr const char* POOL_NO_LOOP =
    "connection pool has no event loop any more, request refused: ";

// Pooled synchronous client.
constexpr const char* HC_BODY_NO_REQUEST = "send_body() called with no request outstanding";
// A synchronous call on the loop thread would block the very loop that must run its request, so it
// is refused with this text.
constexpr const char* HC_THREAD_CANCELLED = "thread cancellation detected in HttpClient thread: ";
constexpr const char* HC_ON_NETWORK_THREAD =
    "HttpClient called on the network thread, which would wait for itself";
constexpr const char* HC_NO_NETWORK_THREAD = "HttpClient: the network thread is not running, err: ";

// One-request asynchronous connection.
constexpr const char* AC_BUSY = "Already handling a request, denying new request.";
constexpr const char* AC_NO_HOST = "Host header not specified";
constexpr const char* AC_RESOLVE_LOG = "sys_parse_ip_port() err = ";
constexpr const char* AC_RESOLVE_LOG_TAIL = " Unable to resolve: ";
constexpr const char* AC_NO_RESOLVE = "Could not resolve host";
constexpr const char* AC_CONNECT = "Connection error.";
constexpr const char* AC_SERIALIZE = "Could not serialize HttpRequest2.";
constexpr const char* AC_PARSE = "Couldn't parse server's HTTP Response.";
constexpr const char* AC_CONNECT_TIMEOUT = "Time out on connect.";
constexpr const char* AC_SOCKET_ERROR = "Socket Error, e=";
constexpr const char* AC_READ_TIMEOUT = "Time out reading data.";
constexpr const char* AC_DEFAULT_CHUNK_ERR = "Default on_chunk received error code: ";
// Data arriving with no request outstanding closes the connection.
constexpr const char* AC_IDLE_DATA = "server sent data without request, closing the connection";

// Central log client.
constexpr const char* VLK_QUEUE_FULL = "log queue exceeded limit: ";
// VLK_QUEUE_FULL, the limit and VLK_DROPPING form one line per event a full queue refuses;
// dropped() counts them and VLK_DROPPED_TOTAL reports the running count.
constexpr const char* VLK_DROPPING = " dropping message";
constexpr const char* VLK_JSON_ERROR = "Json write error for ";
// One post attempt failed; a batch gets up to three attempts, spaced by retry_pause_ms.
constexpr const char* VLK_RETRY = "unable to post to vlk retry: ";
constexpr const char* VLK_NO_RESPONSE = " no response: ";
constexpr const char* VLK_SENT = "Sent:";
// Logged when the sender thread cannot start, the case in which running() is false.
constexpr const char* VLK_NO_THREAD = "Unable to create log thread for VlkLogger err: ";
// Logged when joining the sender thread fails; the error code is appended.
constexpr const char* VLK_JOIN = "unable to join logging thread err: ";
constexpr const char* VLK_DROPPED_TOTAL = "log events dropped so far: ";

}  // namespace HttpClientText
}  // namespace vorn
