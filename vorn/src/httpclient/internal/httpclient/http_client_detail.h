// Small rules the event-loop HTTP clients share: when byte dumps may be
// written, which methods may be sent twice, and the PANIC line written at once.
#pragma once

#include <vorn/Logger.h>
#include <vorn/detail/http_constants.h>

#include <string>

namespace vorn {
namespace detail {

// Dumps of received bytes can carry credentials and personal data: they are
// written only when the operator turned the dump trace subject on.
inline bool client_dumps_on() {
  return Logger::is_debug() != 0 && Logger::is_debug(DEB_TRACE, "HttpClientConnectionDump") != 0;
}

// Methods whose repetition has the same effect as one request; only these
// are sent again after a kept connection turned out to be closed, since the
// server may already have acted on the first copy.
inline bool is_idempotent(HttpMethod m) {
  switch (m) {
    case HTTPMETHOD_GET:
    case HTTPMETHOD_HEAD:
    case HTTPMETHOD_PUT:
    case HTTPMETHOD_DELETE:
    case HTTPMETHOD_OPTIONS:
    case HTTPMETHOD_TRACE:
      return true;
    default:
      return false;
  }
}

inline void panic_now(const std::string& text, const char* file, int line) {
  Logger::log_now_p(Logger::Message(text, VORN_LOG_PANIC, file, line));
}

}  // namespace detail
}  // namespace vorn
