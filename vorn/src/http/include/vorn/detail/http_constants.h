// The enumerations every HTTP type of the framework shares: request methods,
// protocol versions, body streaming state, body framing, connection
// disposition, response status codes (with client-side pseudo-codes) and the
// authentication type of a principal. The numeric values are stored, compared
// and printed by the HTTP messages, clients and servers, so they are fixed.
#pragma once

#include <vorn/Export.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorn {

enum HttpMethod : int32_t {
  HTTPMETHOD_UNDEFINED = 0,
  HTTPMETHOD_GET = 1,
  HTTPMETHOD_POST = 2,
  HTTPMETHOD_HEAD = 3,
  HTTPMETHOD_CONNECT = 4,
  HTTPMETHOD_DELETE = 5,
  HTTPMETHOD_OPTIONS = 6,
  HTTPMETHOD_PUT = 7,
  HTTPMETHOD_TRACE = 8
};

enum HttpVersion : int32_t { HTTPVERSION_UNDEFINED = 0, HTTPVERSION_10 = 1, HTTPVERSION_11 = 2 };

// A body is still streaming exactly while its status is CONTINUE.
enum HttpContentStatus : int32_t {
  HTTPCONTENTSTATUS_UNDEFINED = -2,
  HTTPCONTENTSTATUS_ERROR = -1,
  HTTPCONTENTSTATUS_CONTINUE = 0,
  HTTPCONTENTSTATUS_COMPLETE = 1
};

enum HttpTransferEncoding : int32_t {
  HTTPTRANSFERENCODING_UNDEFINED = 0,
  HTTPTRANSFERENCODING_NO_CONTENT_LENGTH = 1,
  HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH = 2,
  HTTPTRANSFERENCODING_CHUNK = 3
};

enum HttpConnectionType : int32_t {
  HTTPCONNECTIONTYPE_UNDEFINED = 0,
  HTTPCONNECTIONTYPE_KEEP_ALIVE = 1,
  HTTPCONNECTIONTYPE_CLOSE = 2
};

enum HttpAuthType : int32_t {
  HTTPAUTHTYPE_UNDEFINED = 0,
  HTTPAUTHTYPE_ANONYMOUS = 1,
  HTTPAUTHTYPE_BASIC = 2,
  HTTPAUTHTYPE_QUORVEL_TICKET = 32,
  HTTPAUTHTYPE_QUORVEL_TICKET_OPTIONAL = 33
};

// 11..23 are reported by the framework's clients for failures below HTTP and
// never appear on the wire; 357, 451 and 599 carry meanings of our own.
enum HttpStatus : int32_t {
  HTTPSTATUS_UNDEFINED = 0,
  HTTPSTATUS_RESOLVE_ERROR = 11,
  HTTPSTATUS_SOCKET_ERROR = 12,
  HTTPSTATUS_CONNECT_TIMEOUT = 13,
  HTTPSTATUS_READ_TIMEOUT = 14,
  HTTPSTATUS_PROTOCOL_ERROR = 15,
  HTTPSTATUS_INVALID_REQUEST = 22,
  HTTPSTATUS_INVALID_URL = 23,
  HTTPSTATUS_CONTINUE = 100,
  HTTPSTATUS_SWITCHING_PROTOCOLS = 101,
  HTTPSTATUS_OK = 200,
  HTTPSTATUS_CREATED = 201,
  HTTPSTATUS_ACCEPTED = 202,
  HTTPSTATUS_NON_AUTHORITATIVE_INFORMATION = 203,
  HTTPSTATUS_NO_CONTENT = 204,
  HTTPSTATUS_RESET_CONTENT = 205,
  HTTPSTATUS_PARTIAL_CONTENT = 206,
  HTTPSTATUS_MULTIPLE_CHOICES = 300,
  HTTPSTATUS_MOVED_PERMANENTLY = 301,
  HTTPSTATUS_MOVED_TEMPORARILY = 302,
  HTTPSTATUS_SEE_OTHER = 303,
  HTTPSTATUS_NOT_MODIFIED = 304,
  HTTPSTATUS_USE_PROXY = 305,
  HTTPSTATUS_TEMPORARY_REDIRECT = 307,
  HTTPSTATUS_PROXY_REDIRECT = 357,
  HTTPSTATUS_BAD_REQUEST = 400,
  HTTPSTATUS_UNAUTHORIZED = 401,
  HTTPSTATUS_PAYMENT_REQUIRED = 402,
  HTTPSTATUS_FORBIDDEN = 403,
  HTTPSTATUS_NOT_FOUND = 404,
  HTTPSTATUS_METHOD_NOT_ALLOWED = 405,
  HTTPSTATUS_NOT_ACCEPTABLE = 406,
  HTTPSTATUS_PROXY_AUTHENTICATION_REQUIRED = 407,
  HTTPSTATUS_REQUEST_TIMEOUT = 408,
  HTTPSTATUS_CONFLICT = 409,
  HTTPSTATUS_GONE = 410,
  HTTPSTATUS_LENGTH_REQUIRED = 411,
  HTTPSTATUS_PRECONDITION_FAILED = 412,
  HTTPSTATUS_REQUEST_ENTITY_TOO_LARGE = 413,
  HTTPSTATUS_REQUEST_URI_TOO_LONG = 414,
  HTTPSTATUS_UNSUPPORTED_MEDIA_TYPE = 415,
  HTTPSTATUS_REQUESTED_RANGE_NOT_SATISFIABLE = 416,
  HTTPSTATUS_EXPECTATION_FAILED = 417,
  HTTPSTATUS_UNPROCESSABLE_ENTITY = 422,
  HTTPSTATUS_INVALID_HOMECLUSTER = 451,
  HTTPSTATUS_INTERNAL_SERVER_ERROR = 500,
  HTTPSTATUS_NOT_IMPLEMENTED = 501,
  HTTPSTATUS_BAD_GATEWAY = 502,
  HTTPSTATUS_SERVICE_UNAVAILABLE = 503,
  HTTPSTATUS_GATEWAY_TIMEOUT = 504,
  HTTPSTATUS_VERSION_NOT_SUPPORTED = 505,
  HTTPSTATUS_BAD_STATUS = 599
};

// Wire texts of the methods, indexed by HttpMethod, with their lengths.
QRVQD_API extern const char* const g_http_method_names[9];
QRVQD_API extern const size_t g_http_method_name_lengths[9];
// Version texts written on the wire, indexed by HttpVersion (an undefined
// version goes out as HTTP/1.1).
QRVQD_API extern const char* const g_http_version_names[3];

QRVQD_API std::ostream& operator<<(std::ostream& os, HttpMethod m);
QRVQD_API std::ostream& operator<<(std::ostream& os, HttpVersion v);
QRVQD_API std::ostream& operator<<(std::ostream& os, HttpContentStatus s);
QRVQD_API std::ostream& operator<<(std::ostream& os, HttpTransferEncoding e);
QRVQD_API std::ostream& operator<<(std::ostream& os, HttpConnectionType c);

}  // namespace vorn
