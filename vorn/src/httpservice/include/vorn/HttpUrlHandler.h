// The base of everything the HTTP service routes a request to: application
// handlers, the framework URLs, the asynchronous and pooled handlers and the
// service connection itself (the 404 answer for unmatched paths). The
// connection drives a handler through three events - header arrived, body
// piece arrived, client gone - and the defaults turn the first two into one
// handle_request() once the whole request is present, which validates it and
// dispatches on the method (405 for every method not overridden).
//
// Every answer leaves through the request context, which calls the two
// private send hooks below; a subclass overrides them to carry the send to
// the event-loop thread.
#pragma once

#include <vorn/Export.h>
#include <vorn/HttpResponse2.h>
#include <vorn/detail/http_constants.h>

#include <cstddef>
#include <string>

namespace vorn {

class HttpContext;

class QRVQD_API HttpUrlHandler {
 public:
  explicit HttpUrlHandler(const char* name);
  virtual ~HttpUrlHandler();
  HttpUrlHandler(const HttpUrlHandler&) = delete;
  HttpUrlHandler& operator=(const HttpUrlHandler&) = delete;

  const std::string& name() const { return m_name; }

  // True lets the request through; false means it has been answered (411
  // for an HTTP/1.0 POST without a usable Content-Length).
  virtual bool validate_request(HttpContext& ctx);
  virtual void handle_request(HttpContext& ctx);
  virtual void handle_get(HttpContext& ctx);
  virtual void handle_post(HttpContext& ctx);
  virtual void handle_put(HttpContext& ctx);
  virtual void handle_delete(HttpContext& ctx);
  virtual void handle_head(HttpContext& ctx);
  virtual void handle_options(HttpContext& ctx);
  virtual void handle_trace(HttpContext& ctx);
  virtual void handle_cancel(HttpContext& ctx);
  virtual void handle_request_header(HttpContext& ctx);
  virtual void handle_request_body(HttpContext& ctx);
  virtual void cleanup();

 protected:
  // Status and reason on the context's response, header sent as complete.
  static void answer_error(HttpContext& ctx, HttpStatus status, const char* reason);

 private:
  friend class HttpContext;
  virtual int send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                                   HttpContext& ctx);
  virtual int send_response_body(const void* data, std::size_t size, HttpContentStatus status,
                                 HttpContext& ctx);

  std::string m_name;
};

}  // namespace vorn
