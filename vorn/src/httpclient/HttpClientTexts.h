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

// Texts ending in ": " are prefixes. The offending status line or header follows on the same line.
constexpr const char* BAD_HTTP_STATUS_LINE_IN_RESPONSE = "Bad HTTP status line in response: ";
constexpr const char* HTTP_VERSION_NOT_RECOGNIZED_IN_RESPONSE =
    "HTTP version not recognized in response: ";
constexpr const char* BAD_HTTP_HEADER_IN_RESPONSE = "Bad HTTP header in response: ";
// A complete message; nothing is appended to it.
constexpr const char* ERROR_INITIALIZING_CURL_HANDLE = "Error initializing CURL handle";
constexpr const char* HTTP_REQUEST_METHOD_NOT_SUPPORTED = "HTTP request method not supported: ";
constexpr const char* HTTP_REQUEST_VERSION_HAS_NOT_BEEN = "HTTP request version has not been set";
constexpr const char* UNABLE_TO_GET_STATUS_CODE_FROM =
    "Unable to get status code from HTTP response";
// Texts ending in "e:" carry no space, so the error number follows directly: "e:" with 111 gives
// "e:111".
constexpr const char* SYS_PARSE_IP_PORT_ERROR_E = "sys_parse_ip_port() error, e:";
constexpr const char* ASSERTION_FAILED_IS_CLOSED = "Assertion Failed: is_closed()";
constexpr const char* HTTPCLIENT_SYS_TCP_CONNECT_FAILED_E =
    "HttpClient sys_tcp_connect() failed e:";
// A fragment joined after another text, ahead of the peer address.
constexpr const char* PEER_TAIL = ", peer:";
constexpr const char* SYS_SO_SET_BLOCKING_IN_HTTPCLIENT =
    "sys_so_set_blocking() in HttpClient connect e:";
// Assertion texts repeat the checked expression verbatim, so a log line shows which condition did
// not hold.
constexpr const char* ASSERTION_FAILED_M_PEER_ADDRESS_HOST =
    "Assertion Failed: m_peer_address.host().empty()";
constexpr const char* ASSERTION_FAILED_M_PEER_ADDRESS_IP =
    "Assertion Failed: m_peer_address.ip().addr == 0";
constexpr const char* ASSERTION_FAILED_M_PEER_ADDRESS_IP_2 =
    "Assertion Failed: m_peer_address.ip().port == 0";
constexpr const char* ASSERTION_FAILED_ERR_0_NWRITTEN_SIZE =
    "Assertion Failed: err != 0 || nwritten == size";
constexpr const char* HTTPCLIENT_SYS_POLL_FOR_READ_E = "HttpClient sys_poll() for read e:";
// This one ends in "peer=" while PEER_TAIL uses "peer:". Each is kept as it stands, because greps
// match exact text.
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
// COMMA_E, and SPACE_E below, are joiners placed between a value and an error number.
constexpr const char* COMMA_E = ", e:";
constexpr const char* HTTPCLIENT_TIMEOUT_ON_READ_E = "HttpClient timeout on read() e:";
constexpr const char* HTTPCLIENT_ERROR_ON_READ_E = "HttpClient error on read() e:";
constexpr const char* HTTPCLIENT_READ_E = "HttpClient read() e:";
constexpr const char* HTTPCLIENT_DESERIALIZATION_RTN = "HttpClient deserialization rtn: ";
constexpr const char* SPACE_E = " e:";
constexpr const char* MALLOC_FAILURE_IN_BIO_NEW_MEM = "malloc failure in BIO_NEW_MEM";
// The two key texts end with a space so the key's name follows.
constexpr const char* UNABLE_TO_READ_PEM_ENCODING_FOR = "unable to read pem encoding for tiko key ";
constexpr const char* UNABLE_TO_ALLOCATE_DSA_FOR_TIKO = "unable to allocate dsa for tiko key ";
constexpr const char* HTTPCLIENT_GET_FAILED_FOR_URL = "HttpClient get failed for url: ";
constexpr const char* ERROR_IN_RSP_FROM = "Error in rsp from ";
// Separates two appended values, such as a peer and the text of its response.
constexpr const char* COLON_SEP = ": ";
constexpr const char* FAILED_TO_PARSE_TIKO_XML_ERR = "Failed to parse tiko xml err: ";
// Placed after an error value, ahead of the document's text.
constexpr const char* DOCUMENT_TAIL = " document: ";
constexpr const char* FAILED_TO_PARSE_TIKO_XML_DOCUMENT = "Failed to parse tiko xml document: ";
constexpr const char* MISSING_CONTENTS_TAG_IN_TIKO_XML =
    "Missing 'contents' tag in tiko xml document: ";
// The wording states the outcome, that keys already held are kept, so a log reader need not infer
// it.
constexpr const char* NO_KEYS_IN_TIKO_XML_DOCUMENT =
    "No keys in tiko xml document, keeping cached keys: ";

// Connection handling traces.
constexpr const char* FORCE_CLOSE_RESPONSE =
    "Forcefully closing server connection because response contained the Connection: "
    "close header and we did not detect a close during normal processing, probably "
    "because the server set the Content-Length header. peer:";
// Same wording as FORCE_CLOSE_RESPONSE except for "request". Both end in "peer:" so the address
// follows.
constexpr const char* FORCE_CLOSE_REQUEST =
    "Forcefully closing server connection because request contained the Connection: "
    "close header and we did not detect a close during normal processing, probably "
    "because the server set the Content-Length header. peer:";
// Prefix for the error text of a failed transfer.
constexpr const char* ERROR_DURING_TRANSFER = "Error during HTTP transfer: ";

}  // namespace HttpClientText
}  // namespace vorn
