// Wire texts and stream printers of the shared HTTP enumerations.
#include <vorn/detail/http_constants.h>

#include <ostream>

namespace vorn {

// Indexed by HttpMethod value: slot 0, the undefined method, is empty, then GET through TRACE.
const char* const g_http_method_names[9] = {"",       "GET",     "POST", "HEAD", "CONNECT",
                                            "DELETE", "OPTIONS", "PUT",  "TRACE"};
// Lengths of the names above, index for index.
const size_t g_http_method_name_lengths[9] = {0, 3, 4, 4, 7, 6, 7, 3, 5};
// Index 0 and index 2 both give "HTTP/1.1".
const char* const g_http_version_names[3] = {"HTTP/1.1", "HTTP/1.0", "HTTP/1.1"};

std::ostream& operator<<(std::ostream& os, HttpMethod m) {
  // Values outside GET..TRACE print "NO METHOD" instead of indexing past the table.
  if (m > HTTPMETHOD_UNDEFINED && m <= HTTPMETHOD_TRACE) return os << g_http_method_names[m];
  return os << "NO METHOD";
}

// Unlike the name table, any version other than 1.0 or 1.1 prints "NO VERSION".
std::ostream& operator<<(std::ostream& os, HttpVersion v) {
  switch (v) {
    case HTTPVERSION_10:
      return os << "HTTP/1.0";
    case HTTPVERSION_11:
      return os << "HTTP/1.1";
    default:
      return os << "NO VERSION";
  }
}

std::ostream& operator<<(std::ostream& os, HttpContentStatus s) {
  switch (s) {
    case HTTPCONTENTSTATUS_CONTINUE:
      return os << "continue";
    case HTTPCONTENTSTATUS_COMPLETE:
      return os << "complete";
    case HTTPCONTENTSTATUS_ERROR:
      return os << "error";
    default:
      return os << "unknown";
  }
}

std::ostream& operator<<(std::ostream& os, HttpTransferEncoding e) {
  switch (e) {
    case HTTPTRANSFERENCODING_NO_CONTENT_LENGTH:
      return os << "no-length";
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH:
      return os << "length";
    case HTTPTRANSFERENCODING_CHUNK:
      return os << "chunk";
    default:
      return os << "unknown";
  }
}

std::ostream& operator<<(std::ostream& os, HttpConnectionType c) {
  switch (c) {
    case HTTPCONNECTIONTYPE_KEEP_ALIVE:
      return os << "keep-alive";
    case HTTPCONNECTIONTYPE_CLOSE:
      return os << "close";
    default:
      return os << "unknown";
  }
}

}  // namespace vorn
