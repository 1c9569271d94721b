// Default request events of a routed handler: one handle_request() once the
// whole request is present, a validity check, and 405 for every method a
// subclass does not take.
#include <vorn/HttpContext.h>
#include <vorn/HttpUrlHandler.h>
#include <vorn/utils/istream.h>

#include "httpservice/HttpServiceTexts.h"

namespace vorn {

HttpUrlHandler::HttpUrlHandler(const char* name) : m_name(name ? name : "") {}

HttpUrlHandler::~HttpUrlHandler() {}

// Sends only a header marked complete, so the error answer has a status and reason but no body;
// validation and every default method handler answer through it.
void HttpUrlHandler::answer_error(HttpContext& ctx, HttpStatus status, const char* reason) {
  ctx.response().status(status).reason(reason);
  ctx.send_header(ctx.response(), HTTPCONTENTSTATUS_COMPLETE);
}

// Only an HTTP/1.0 POST is checked; any other method or version passes. Such a POST with no
// content-length header is refused, as is one whose length parses below zero (a value of "-5" is
// refused, "120" passes).
bool HttpUrlHandler::validate_request(HttpContext& ctx) {
  const HttpRequest2& req = ctx.request();
  if (req.method() != HTTPMETHOD_POST || req.version() != HTTPVERSION_10) return true;
  std::string length;
  if (!req.header().get_lower("content-length", &length)) {
    answer_error(ctx, HTTPSTATUS_LENGTH_REQUIRED, HttpServiceText::LENGTH_REQUIRED);
    return false;
  }
  if (from_string<int>(length) < 0) {
    answer_error(ctx, HTTPSTATUS_LENGTH_REQUIRED, HttpServiceText::VALID_LENGTH_REQUIRED);
    return false;
  }
  return true;
}

// A request that fails validation has already been answered, so nothing is dispatched. Any method
// outside the seven cases gets 405 here without reaching a handler.
void HttpUrlHandler::handle_request(HttpContext& ctx) {
  if (!validate_request(ctx)) return;
  switch (ctx.request().method()) {
    case HTTPMETHOD_GET:
      handle_get(ctx);
      break;
    case HTTPMETHOD_POST:
      handle_post(ctx);
      break;
    case HTTPMETHOD_PUT:
      handle_put(ctx);
      break;
    case HTTPMETHOD_DELETE:
      handle_delete(ctx);
      break;
    case HTTPMETHOD_HEAD:
      handle_head(ctx);
      break;
    case HTTPMETHOD_OPTIONS:
      handle_options(ctx);
      break;
    case HTTPMETHOD_TRACE:
      handle_trace(ctx);
      break;
    default:
      answer_error(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, HttpServiceText::METHOD_NOT_ALLOWED);
      break;
  }
}

// Every default method handler answers 405, so a subclass overrides only the methods it accepts.
void HttpUrlHandler::handle_get(HttpContext& ctx) {
  answer_error(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, HttpServiceText::METHOD_NOT_ALLOWED);
}
void HttpUrlHandler::handle_post(HttpContext& ctx) {
  answer_error(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, HttpServiceText::METHOD_NOT_ALLOWED);
}
void HttpUrlHandler::handle_put(HttpContext& ctx) {
  answer_error(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, HttpServiceText::METHOD_NOT_ALLOWED);
}
void HttpUrlHandler::handle_delete(HttpContext& ctx) {
  answer_error(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, HttpServiceText::METHOD_NOT_ALLOWED);
}
void HttpUrlHandler::handle_head(HttpContext& ctx) {
  answer_error(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, HttpServiceText::METHOD_NOT_ALLOWED);
}
void HttpUrlHandler::handle_options(HttpContext& ctx) {
  answer_error(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, HttpServiceText::METHOD_NOT_ALLOWED);
}
void HttpUrlHandler::handle_trace(HttpContext& ctx) {
  answer_error(ctx, HTTPSTATUS_METHOD_NOT_ALLOWED, HttpServiceText::METHOD_NOT_ALLOWED);
}

void HttpUrlHandler::handle_cancel(HttpContext&) {}

// If the body has a lock, the wait runs before its status is read. The handler's handle_request
// runs only once the body status is complete, so a header arriving with more body to come does
// nothing here.
void HttpUrlHandler::handle_request_header(HttpContext& ctx) {
  HttpBody& body = ctx.request().body();
  if (body.get_lock() != nullptr) body.wait();
  if (body.status() == HTTPCONTENTSTATUS_COMPLETE) handle_request(ctx);
}

// Each body chunk repeats the header check, so handle_request fires on the chunk that completes
// the body.
void HttpUrlHandler::handle_request_body(HttpContext& ctx) { handle_request_header(ctx); }

void HttpUrlHandler::cleanup() {}

// The status code from the context's implementation is returned unchanged.
int HttpUrlHandler::send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                                         HttpContext& ctx) {
  return ctx.impl()->send_header(rsp, nullptr, 0, status);
}

int HttpUrlHandler::send_response_body(const void* data, std::size_t size, HttpContentStatus status,
                                       HttpContext& ctx) {
  return ctx.impl()->send_body(data, size, status);
}

}  // namespace vorn
