// Application handlers of the HTTP service, created per request by a
// registration's factory:
//  - HttpAsyncHandler runs on the service's event-loop thread, turns the
//    request events into per-method hooks (405 for every method not taken),
//    sends through its own copy of the context and deletes itself through
//    the loop once its response is finished;
//  - HttpHandler (pooled) runs its hooks on a worker of the loop's APC
//    scheduler; every send is carried to the loop thread as a deferred call
//    while the worker waits; the scheduler deletes it after completion. A
//    send made once the loop has stopped fails instead of waiting for ever,
//    and a task that ends without having answered is answered with 500.
// FactoryHandler is what a registration stores in a URL map; it
// authenticates and creates the handler. FrameworkHandler answers the
// framework URLs ("/checkstatus", "/_/:command").
#pragma once

#include <vorn/APCScheduler.h>
#include <vorn/HttpContext.h>
#include <vorn/HttpUrlHandler.h>
#include <vorn/detail/Lock.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

namespace vorn {

class HttpService;
class Selector2;

class QRVQD_API HttpAsyncHandler : public HttpUrlHandler {
 public:
  explicit HttpAsyncHandler(const HttpContext& ctx);
  ~HttpAsyncHandler() override;

  void handle_cancel(HttpContext& ctx) override;
  void handle_request_header(HttpContext& ctx) override;
  void handle_request_body(HttpContext& ctx) override;

  virtual void on_request_header();
  virtual void on_request_body();
  virtual void on_request();
  virtual void on_cancel();
  virtual void on_get();
  virtual void on_post();
  virtual void on_put();
  virtual void on_delete();
  virtual void on_head();
  virtual void on_options();
  virtual void on_trace();
  virtual void on_query();
  virtual const char* name() const;
  virtual bool is_async() const { return true; }
  virtual void deferred_delete();

  HttpContext& context() { return m_context; }
  const HttpContext& context() const { return m_context; }
  // The process's service when it is an HTTP service, else null.
  static HttpService* service();
  std::ostream& _vorn_log_context(std::ostream& os) const;

 protected:
  // True when the subclass overrides on_query().
  bool has_query_hook() const;
  void answer_405();
  int send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                           HttpContext& ctx) override;
  int send_response_body(const void* data, std::size_t size, HttpContentStatus status,
                         HttpContext& ctx) override;

  HttpContext m_context;
  bool m_deferred_delete_scheduled;
  HttpService* m_service;
  Selector2* m_loop;

 private:
  void deletion_rule(HttpContentStatus status);
};

class QRVQD_API HttpHandler : public HttpAsyncHandler, public apc {
 public:
  explicit HttpHandler(const HttpContext& ctx);
  ~HttpHandler() override;

  void on_request_header() override;
  void on_cancel() override;
  bool is_async() const override { return false; }
  void deferred_delete() override {}
  const char* name() const override { return HttpAsyncHandler::name(); }

  void execute() override;
  void complete() override;
  void destruct() override;
  std::string grouping() const override;

  // One send carried from the worker to the loop thread.
  struct DPC;
  static void send_header_dpc(Selector2* sel, void* dpc);
  static void send_body_dpc(Selector2* sel, void* dpc);

 protected:
  int send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                           HttpContext& ctx) override;
  int send_response_body(const void* data, std::size_t size, HttpContentStatus status,
                         HttpContext& ctx) override;

 private:
  int run_on_loop(DPC& dpc, void (*fn)(Selector2*, void*));

  ConditionLock m_lock;
};

typedef std::function<HttpAsyncHandler*(const HttpContext&, const std::string&)> HttpHandlerFactory;

template <class T>
HttpAsyncHandler* qrva_handler_factory(const HttpContext& ctx, const std::string&) {
  return new T(ctx);
}

// What a route demands and how its handlers are made.
class QRVQD_API HttpHandlerRegistration {
 public:
  HttpHandlerRegistration(const std::string& route)  // NOLINT: built from a route
      : m_route(route), m_auth(HTTPAUTHTYPE_UNDEFINED), m_port(-1) {}
  HttpHandlerRegistration(const char* route)  // NOLINT
      : m_route(route ? route : ""), m_auth(HTTPAUTHTYPE_UNDEFINED), m_port(-1) {}

  HttpHandlerRegistration& auth(HttpAuthType a) {
    m_auth = a;
    return *this;
  }
  HttpHandlerRegistration& realm(const std::string& r) {
    m_realm = r;
    return *this;
  }
  HttpHandlerRegistration& port(unsigned short p) {
    m_port = p;
    return *this;
  }
  HttpHandlerRegistration& factory(const HttpHandlerFactory& f) {
    m_factory = f;
    return *this;
  }
  const std::string& route() const { return m_route; }
  const std::string& realm() const { return m_realm; }
  const HttpHandlerFactory& factory() const { return m_factory; }
  HttpAuthType auth() const { return m_auth; }
  int port() const { return m_port; }
  bool use_default_port() const { return m_port == -1; }

 private:
  std::string m_route;
  std::string m_realm;
  HttpHandlerFactory m_factory;
  HttpAuthType m_auth;
  int m_port;
};

class QRVQD_API FactoryHandler : public HttpUrlHandler {
 public:
  FactoryHandler(const char* name, HttpService* service, const HttpHandlerRegistration& reg);
  ~FactoryHandler() override;
  void handle_request_header(HttpContext& ctx) override;
  void cleanup() override;
  const HttpHandlerRegistration& registration() const { return m_reg; }

 private:
  HttpService* m_service;
  HttpHandlerRegistration m_reg;
};

class QRVQD_API FrameworkHandler : public HttpAsyncHandler {
 public:
  explicit FrameworkHandler(const HttpContext& ctx) : HttpAsyncHandler(ctx) {}
  void on_get() override;

  void on_status();
  void on_connections();
  void on_shutdown();
  void on_stats();

 private:
  void send_text(const std::string& body);
  void send_status(HttpStatus status, const char* reason);
  // The connection list (it shows requests) and the shutdown are for
  // operators on this host, or for authenticated callers once the service
  // has accounts configured; the health and count URLs answer anyone.
  bool admin_allowed();
};

}  // namespace vorn
