// The server connection of the HTTP service: one per accepted socket of a
// listening port. On top of the HTTP/1.x server connection it gives every
// request its key, routes the path through the port's URL map, creates the
// request context, runs the service's request hooks and the handler, keeps
// the context alive while the handler works, answers on the handler's
// behalf when it neither answered nor kept the context, and ends every
// request with the end hooks and the optional central request log. It is
// also the handler of requests that match no route (404). Everything runs on
// the service's event-loop thread.
#pragma once

#include <vorn/HttpContext.h>
#include <vorn/HttpServerConnection.h>
#include <vorn/HttpUrlHandler.h>
#include <vorn/UrlMap.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace vorn {

class HttpService;
typedef HttpResponse2 QRVA_HttpResponse;

class QRVQD_API QRVA_HttpServerConnection : public HttpServerConnection, public HttpUrlHandler {
 public:
  QRVA_HttpServerConnection(HttpService* service, HttpUrlHandlerMap* map, unsigned short port);
  ~QRVA_HttpServerConnection() override;

  // Called by the request context while it is associated with this
  // connection: 0, 22 when refused, otherwise an error number.
  int send_header(const QRVA_HttpResponse& rsp, const void* body, std::size_t len,
                  HttpContentStatus status, void* ctx);
  int send_body(const void* data, std::size_t len, HttpContentStatus status);

  const HttpContext* current_request() const { return m_context; }
  HttpService* service() const { return m_service; }
  unsigned short server_port() const { return m_server_port; }

  void handle_request_header(HttpContext& ctx) override;
  std::ostream& _vorn_log_context(std::ostream& os) const;

 protected:
  void on_open() override;
  bool body_limited() const override { return !m_streaming; }
  bool body_lagging() const override;
  void refuse_body() override;
  void on_cancel(int err) override;
  void on_header(const HttpRequest2& req, HttpContentStatus status) override;
  void on_body(const char* data, std::size_t len, HttpContentStatus status) override;

 private:
  void setup_context(HttpUrlHandler* handler, const HttpRequest2& req, const std::string& key,
                     HttpUrlParamMap& params);
  void disassociate_context();
  void answer_pipelined(const std::string& new_key);
  void answer_unanswered(const char* panic_text);
  // After a handler call: a complete request whose handler neither answered
  // nor kept the context would otherwise hang the client.
  void check_unanswered(const char* panic_text);

  HttpService* m_service;
  HttpUrlHandlerMap* m_handler_map;
  unsigned short m_server_port;
  HttpContext* m_context;
  bool m_send_header_called;
  bool m_log_to_vlk;
  // The current request's handler takes its body as it arrives.
  bool m_streaming;
  std::vector<std::string> m_segments;
};

}  // namespace vorn
