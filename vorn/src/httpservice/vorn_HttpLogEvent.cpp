// A finished request's context becomes one complete record for the central
// log (the standard request fields added to the record the handlers filled)
// and is queued on the client. It lives with the request context because
// the client sits in a lower layer than the context it reads.
#include <vorn/HttpContext.h>
#include <vorn/HttpLogEvent.h>
#include <vorn/VlkLogger.h>
#include <vorn/sys/clock.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vorn {

namespace {

const char* method_text(HttpMethod m) {
  switch (m) {
    case HTTPMETHOD_GET:
      return "GET";
    case HTTPMETHOD_POST:
      return "POST";
    case HTTPMETHOD_HEAD:
      return "HEAD";
    case HTTPMETHOD_CONNECT:
      return "CONNECT";
    case HTTPMETHOD_DELETE:
      return "DELETE";
    case HTTPMETHOD_OPTIONS:
      return "OPTIONS";
    case HTTPMETHOD_PUT:
      return "PUT";
    case HTTPMETHOD_TRACE:
      return "TRACE";
    default:
      return "NO METHOD";
  }
}

const char* version_text(HttpVersion v) {
  switch (v) {
    case HTTPVERSION_10:
      return "HTTP/1.0";
    case HTTPVERSION_11:
      return "HTTP/1.1";
    default:
      return "NO VERSION";
  }
}

void add_standard_fields(const HttpContext& context, LogEvent* event) {
  LogEvent& ev = *event;
  if (context.is_cancelled()) ev["isCancelled"] = JsonValue(true);
  ev["requestKey"] = JsonValue(context.request_key());
  ev["chainId"] = JsonValue(context.chain_id());
  sys_time_t now = 0;
  unsigned now_us = 0;
  sys_gettimeofday(&now, &now_us);
  const int64_t duration =
      (static_cast<int64_t>(now) - static_cast<int64_t>(context.request_tstamp())) * 1000 +
      (static_cast<int64_t>(now_us) - static_cast<int64_t>(context.request_tstamp_us())) / 1000;
  ev["duration"] = JsonValue(duration);
  const HttpRequest2& req = context.request();
  ev["url"] = JsonValue(req.url().to_string());
  ev["method"] = JsonValue(method_text(req.method()));
  ev["httpVer"] = JsonValue(version_text(context.request_version()));
  ev["clientIp"] = JsonValue(context.client_ip());
  ev["contentLength"] = JsonValue(static_cast<uint64_t>(req.header().get_content_length()));
  static const char* const optional[][2] = {{"host", "hdrHost"},
                                            {"user-agent", "hdrUserAgent"},
                                            {"x-tiko-username", "user"},
                                            {"x-tiko-serial", "serial"},
                                            {"x-tiko-original-username", "originalUsername"},
                                            {"x-tiko-original-serial", "originalSerial"},
                                            {"x-tiko-userstate", "userState"}};
  std::string value;
  for (const auto& field : optional)
    if (req.header().get_lower(field[0], &value)) ev[field[1]] = JsonValue(value);
}

}  // namespace

void log_request(VlkLogger& logger, HttpContext& context) {
  HttpLogEvent* event = context.release_log();
  // The service gives every context a record while central logging is on;
  // a context without one has nothing the collector could use.
  if (event == nullptr) return;
  try {
    add_standard_fields(context, event);
  } catch (...) {
    delete event;
    return;
  }
  logger.log(std::unique_ptr<LogEvent>(event));
}

}  // namespace vorn
