// The structured record the HTTP service keeps for one request: created with
// the request context (when central logging is on) with the request's
// arrival time, filled by handlers and by the connection ("rspCode" ...),
// and handed to the central log client when the request ends (log_request:
// the standard request fields are added to it and it is queued).
#pragma once

#include <vorn/Export.h>
#include <vorn/LogEvent.h>

namespace vorn {

class HttpContext;
class VlkLogger;

class QRVQD_API HttpLogEvent : public LogEvent {
 public:
  HttpLogEvent() {}
  ~HttpLogEvent() override {}
  HttpLogEvent(const HttpLogEvent&) = delete;
  HttpLogEvent& operator=(const HttpLogEvent&) = delete;
};

// Takes the context's record, adds the standard request fields and queues it
// on the central log client. A context without a record is left alone.
QRVQD_API void log_request(VlkLogger& logger, HttpContext& context);

}  // namespace vorn
