// Per-request handlers on the loop thread and on the worker pool, the
// registration entry that creates them, and the framework URLs.
#include <vorn/HttpHandler.h>
#include <vorn/HttpService.h>
#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/tiko_utils.h>
#include <vorn/utils/dump.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <typeinfo>

#include "httpservice/HttpServiceTexts.h"
#include "httpservice/unanswered.h"

namespace vorn {

namespace {

struct HandlerPrefix {
  const HttpAsyncHandler* h;
};
std::ostream& operator<<(std::ostream& os, const HandlerPrefix& p) {
  return p.h->_vorn_log_context(os);
}

// The service of the request's connection, found without the process-wide
// lock that Service2::get_default() takes: this runs once per request.
HttpService* service_of(const HttpContext& ctx) {
  const QRVA_HttpServerConnection* conn = ctx.impl()->m_conn.load();
  HttpService* s = conn != nullptr ? conn->service() : nullptr;
  return s != nullptr ? s : HttpAsyncHandler::service();
}

Selector2* loop_of(HttpService* s) {
  return s != nullptr ? &s->get_selector() : Selector2::get_default();
}

}  // namespace

#define HANDLER_LOG(level, ...) VORN_LOG(level, HandlerPrefix{this} << __VA_ARGS__)

// --- asynchronous handler ----------------------------------------------------

HttpAsyncHandler::HttpAsyncHandler(const HttpContext& ctx)
    : HttpUrlHandler(HttpServiceText::HANDLER_NAME),
      m_context(ctx),
      m_deferred_delete_scheduled(false),
      m_service(service_of(ctx)),
      m_loop(loop_of(m_service)) {}

HttpAsyncHandler::~HttpAsyncHandler() {
  // A response left unfinished is ended with an error so the client learns
  // of it instead of waiting.
  if (!m_context.is_complete() && !m_context.is_cancelled())
    m_context.impl()->send_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
  if (m_context.handler() == this) m_context.handler(nullptr);
}

HttpService* HttpAsyncHandler::service() {
  return dynamic_cast<HttpService*>(Service2::get_default());
}

std::ostream& HttpAsyncHandler::_vorn_log_context(std::ostream& os) const {
  return os << m_context.request_key() << ' ';
}

void HttpAsyncHandler::handle_cancel(HttpContext&) { on_cancel(); }
void HttpAsyncHandler::handle_request_header(HttpContext&) { on_request_header(); }
void HttpAsyncHandler::handle_request_body(HttpContext&) { on_request_body(); }

void HttpAsyncHandler::on_request_header() {
  HttpBody& body = m_context.request().body();
  if (body.get_lock() != nullptr) body.wait();
  if (body.status() == HTTPCONTENTSTATUS_COMPLETE) on_request();
}

void HttpAsyncHandler::on_request_body() {
  HttpBody& body = m_context.request().body();
  if (body.get_lock() != nullptr) body.wait();
  if (body.status() == HTTPCONTENTSTATUS_COMPLETE)
    on_request();
  else if (body.status() == HTTPCONTENTSTATUS_ERROR)
    deferred_delete();
}

void HttpAsyncHandler::on_request() {
  switch (m_context.request().method()) {
    case HTTPMETHOD_GET:
      on_get();
      break;
    case HTTPMETHOD_POST:
      on_post();
      break;
    case HTTPMETHOD_HEAD:
      on_head();
      break;
    case HTTPMETHOD_DELETE:
      on_delete();
      break;
    case HTTPMETHOD_OPTIONS:
      on_options();
      break;
    case HTTPMETHOD_PUT:
      on_put();
      break;
    case HTTPMETHOD_TRACE:
      on_trace();
      break;
    default:
      answer_405();
      break;
  }
}

void HttpAsyncHandler::answer_405() {
  m_context.response()
      .status(HTTPSTATUS_METHOD_NOT_ALLOWED)
      .reason(HttpServiceText::METHOD_NOT_ALLOWED);
  m_context.send_response();
}

void HttpAsyncHandler::on_cancel() { deferred_delete(); }

// The default query hook answers 405, so a GET reaches 405 through it
// unless a subclass takes queries.
void HttpAsyncHandler::on_get() { on_query(); }

void HttpAsyncHandler::on_post() {
  HttpRequest2& req = m_context.request();
  if (req.header().has_value_lower("content-type", HttpServiceText::FORM_CONTENT_TYPE)) {
    req.process_body_into_query_map();
    on_query();
    return;
  }
  answer_405();
}

void HttpAsyncHandler::on_put() { answer_405(); }
void HttpAsyncHandler::on_delete() { answer_405(); }
void HttpAsyncHandler::on_head() { answer_405(); }
void HttpAsyncHandler::on_options() { answer_405(); }
void HttpAsyncHandler::on_trace() { answer_405(); }
void HttpAsyncHandler::on_query() { answer_405(); }

const char* HttpAsyncHandler::name() const {
  const char* n = typeid(*this).name();
  return *n == '*' ? n + 1 : n;
}

void HttpAsyncHandler::deferred_delete() {
  if (m_deferred_delete_scheduled) {
    HANDLER_LOG(VORN_LOG_WARN, HttpServiceText::DEFERRED_DELETE_1
                                   << HttpServiceText::DEFERRED_DELETE_2
                                   << static_cast<const void*>(this)
                                   << HttpServiceText::DEFERRED_DELETE_3);
    return;
  }
  m_deferred_delete_scheduled = true;
  m_loop->deferred_delete(this, HttpServiceText::DEFERRED_DELETE_NAME, __FILE__, __LINE__);
}

void HttpAsyncHandler::deletion_rule(HttpContentStatus status) {
  if (status != HTTPCONTENTSTATUS_CONTINUE) {
    deferred_delete();
  } else if (m_context.is_complete()) {
    HANDLER_LOG(VORN_LOG_ERROR, HttpServiceText::INVALID_COMPLETE);
    deferred_delete();
  }
}

int HttpAsyncHandler::send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                                           HttpContext&) {
  const int rc = m_context.impl()->send_header(rsp, nullptr, 0, status);
  deletion_rule(status);
  return rc;
}

int HttpAsyncHandler::send_response_body(const void* data, std::size_t size,
                                         HttpContentStatus status, HttpContext&) {
  const int rc = m_context.impl()->send_body(data, size, status);
  deletion_rule(status);
  return rc;
}

// --- pooled handler ------------------------------------------------------------

// One send carried to the loop thread. Owned jointly by the worker and the
// loop's deferred call (one allocation, counted references), so a worker
// that gives up (loop stopped) leaves nothing dangling behind, and the loop
// may signal after letting go of the lock.
struct HttpHandler::DPC {
  HttpHandler* handler = nullptr;
  const HttpResponse2* rsp = nullptr;
  const void* data = nullptr;
  HttpContentStatus status = HTTPCONTENTSTATUS_UNDEFINED;
  std::size_t size = 0;
  bool complete = false;
  bool abandoned = false;
  int rtn_code = -1;
  std::atomic<int> refs{1};
  std::mutex mutex;
  std::condition_variable cv;
};

namespace {

struct DpcRef {
  explicit DpcRef(HttpHandler::DPC* d) : p(d) {}
  DpcRef(const DpcRef&) = delete;
  DpcRef& operator=(const DpcRef&) = delete;
  ~DpcRef() {
    if (p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
  }
  HttpHandler::DPC* share() const {
    p->refs.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  HttpHandler::DPC* p;
};

// The loop's half of a send: performs it unless the worker gave up, then
// hands the result over. The lock is held across the check and the send, so
// a worker cannot give up (and free what it sends) while the loop still
// reads it. The signal comes after the lock is let go: a worker woken while
// the lock is still held would only sleep again on it.
void run_dpc(void* closure, int (*send)(HttpHandler::DPC&)) {
  const DpcRef ref(static_cast<HttpHandler::DPC*>(closure));
  HttpHandler::DPC& d = *ref.p;
  {
    std::lock_guard<std::mutex> g(d.mutex);
    if (d.abandoned) return;
    d.rtn_code = send(d);
    d.complete = true;
  }
  d.cv.notify_one();
}

}  // namespace

HttpHandler::HttpHandler(const HttpContext& ctx)
    : HttpAsyncHandler(ctx), apc(loop_of(service_of(ctx))->get_apc_scheduler()) {
  m_context.request().body().set_lock(&m_lock);
}

HttpHandler::~HttpHandler() { m_context.request().body().set_lock(nullptr); }

void HttpHandler::on_request_header() { on_request(); }

void HttpHandler::on_cancel() { apc::destroy(); }

void HttpHandler::execute() {
  HttpService* s = m_service;
  if (s != nullptr) s->set_thread_context(&m_context);
  on_request_header();
  if (s != nullptr) s->remove_thread_context(&m_context);
}

void HttpHandler::complete() {
  // The task is over, so an answer not sent by now never will be: a 200
  // made up here would report a failure as success.
  if (!m_context.header_sent() && !m_context.is_cancelled()) {
    Logger::log_now_p(Logger::Message(m_context.request_key() + HttpServiceText::POOLED_NO_ANSWER,
                                      VORN_LOG_PANIC, __FILE__, __LINE__));
    httpservice_detail::prepare_unanswered(m_context.response());
    m_context.impl()->send_header(m_context.response(), nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
  }
  apc::destroy();
}

void HttpHandler::destruct() { delete this; }

std::string HttpHandler::grouping() const {
  const HttpRequest2& req = m_context.request();
  std::string key = req.principal().user();
  if (key.empty()) {
    req.header().get_lower("x-tiko-username", &key);
    std::string serial;
    if (req.header().get_lower("x-tiko-serial", &serial) && !serial.empty()) key += "-" + serial;
  }
  if (key.empty()) key = req.url().path();
  return key;
}

void HttpHandler::send_header_dpc(Selector2*, void* closure) {
  run_dpc(closure, [](DPC& d) {
    return d.handler->HttpAsyncHandler::send_response_header(*d.rsp, d.status,
                                                             d.handler->m_context);
  });
}

void HttpHandler::send_body_dpc(Selector2*, void* closure) {
  run_dpc(closure, [](DPC& d) {
    return d.handler->HttpAsyncHandler::send_response_body(d.data, d.size, d.status,
                                                           d.handler->m_context);
  });
}

int HttpHandler::run_on_loop(DPC& proto, void (*fn)(Selector2*, void*)) {
  HttpService* s = m_service;
  if (s != nullptr && !s->loop_running()) {
    HANDLER_LOG(VORN_LOG_WARN, HttpServiceText::LOOP_STOPPED);
    return 32;
  }
  const DpcRef dpc(new DPC);
  DPC& d = *dpc.p;
  d.handler = this;
  d.rsp = proto.rsp;
  d.data = proto.data;
  d.size = proto.size;
  d.status = proto.status;
  // Reached on the loop's own thread (a send made from a loop callback),
  // waiting for the loop would wait for ever: the send runs here.
  const sys_thread_id_t owner = m_loop->get_thread_owner();
  if (owner != 0 && pthread_equal(owner, pthread_self())) {
    fn(m_loop, dpc.share());
    return d.rtn_code;
  }
  m_loop->add_deferred_call(fn, dpc.share());
  std::unique_lock<std::mutex> g(d.mutex);
  while (!d.complete) {
    // Poll the loop's state so a stopped service cannot hold a worker for
    // ever; a send still queued then is dropped by the loop.
    d.cv.wait_for(g, std::chrono::milliseconds(100));
    if (!d.complete && s != nullptr && !s->loop_running()) {
      d.abandoned = true;
      HANDLER_LOG(VORN_LOG_WARN, HttpServiceText::LOOP_STOPPED);
      return 32;
    }
  }
  return d.rtn_code;
}

int HttpHandler::send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                                      HttpContext&) {
  DPC d;
  d.rsp = &rsp;
  d.status = status;
  return run_on_loop(d, &HttpHandler::send_header_dpc);
}

int HttpHandler::send_response_body(const void* data, std::size_t size, HttpContentStatus status,
                                    HttpContext&) {
  DPC d;
  d.data = data;
  d.size = size;
  d.status = status;
  return run_on_loop(d, &HttpHandler::send_body_dpc);
}

// --- registration entry ----------------------------------------------------------

FactoryHandler::FactoryHandler(const char* name, HttpService* service,
                               const HttpHandlerRegistration& reg)
    : HttpUrlHandler(name), m_service(service), m_reg(reg) {}

FactoryHandler::~FactoryHandler() {}

void FactoryHandler::handle_request_header(HttpContext& ctx) {
  if (m_reg.auth() != HTTPAUTHTYPE_UNDEFINED &&
      ctx.request().principal().auth_type() == HTTPAUTHTYPE_UNDEFINED) {
    if (!m_service->set_principal(m_reg, ctx)) return;
  }
  HttpAsyncHandler* handler = m_reg.factory() ? m_reg.factory()(ctx, m_reg.route()) : nullptr;
  if (handler == nullptr) {
    ctx.send_error(HTTPSTATUS_INTERNAL_SERVER_ERROR, HttpServiceText::CANT_RESPOND);
    return;
  }
  if (ctx.impl()->m_conn.load() == nullptr) {
    delete handler;
    return;
  }
  ctx.handler(handler);
  if (ctx.request().body().get_lock() != nullptr) {
    HttpHandler* pooled = dynamic_cast<HttpHandler*>(handler);
    if (pooled != nullptr) {
      pooled->schedule();
      return;
    }
  }
  handler->handle_request_header(ctx);
}

void FactoryHandler::cleanup() { delete this; }

// --- framework URLs ---------------------------------------------------------------

void FrameworkHandler::send_status(HttpStatus status, const char* reason) {
  m_context.response().status(status).reason(reason);
  m_context.send_header(m_context.response(), HTTPCONTENTSTATUS_COMPLETE);
}

void FrameworkHandler::send_text(const std::string& body) {
  m_context.response().status(HTTPSTATUS_OK).reason("OK");
  m_context.send_body(body.data(), body.size(), HTTPCONTENTSTATUS_COMPLETE);
}

bool FrameworkHandler::admin_allowed() {
  const QRVA_HttpServerConnection* conn = m_context.impl()->m_conn.load();
  HttpService* s = m_service;
  // A proxy on this host relays outside clients over loopback; a request it
  // forwards for one of them is not local.
  const HttpHeader2& hdr = m_context.request().header();
  const bool relayed =
      s != nullptr && s->is_trusted_proxy(conn) &&
      (hdr.exists_lower("x-forwarded-for") || hdr.exists_lower("orig-client-addr") ||
       hdr.exists_lower("x-orig-client-addr"));
  if (conn != nullptr && (conn->peer_ip() >> 24) == 127 && !relayed) return true;
  if (s != nullptr && s->has_accounts()) {
    HttpHandlerRegistration reg("/_/:command");
    reg.auth(HTTPAUTHTYPE_BASIC);
    return s->set_principal(reg, m_context);  // a 401 has been sent when false
  }
  VORN_LOG(VORN_LOG_WARN, HandlerPrefix{this}
                              << HttpServiceText::ADMIN_OFF_HOST
                              << (conn != nullptr ? conn->peer_name() : std::string()));
  send_status(HTTPSTATUS_FORBIDDEN, HttpServiceText::ADMIN_REFUSED);
  return false;
}

void FrameworkHandler::on_get() {
  HttpHeader2& hdr = m_context.response().header();
  hdr.append_helper(HttpServiceText::HDR_CONTENT_TYPE, HttpServiceText::TEXT_PLAIN);
  hdr.append_helper(HttpServiceText::HDR_EXPIRES, "0");
  std::string command;
  if (m_context.get_url_param("command", &command)) {
    if (command == "checkstatus" || command == "status") {
      on_status();
    } else if (command == "connections") {
      if (admin_allowed()) on_connections();
    } else if (command == "shutdown") {
      if (admin_allowed()) on_shutdown();
    } else if (command == "stats") {
      on_stats();
    } else {
      send_status(HTTPSTATUS_BAD_REQUEST, HttpServiceText::UNKNOWN_COMMAND);
    }
    return;
  }
  if (strcasecmp(m_context.request().url().path().c_str(), "/checkstatus") == 0)
    on_status();
  else
    send_status(HTTPSTATUS_BAD_REQUEST, HttpServiceText::MISSING_COMMAND);
}

void FrameworkHandler::on_status() {
  bool close = false;
  m_context.request().query_map().get<bool>("close", &close);
  if (close) m_context.response().header().set_connection_close();
  send_text("OK\n");
}

void FrameworkHandler::on_connections() {
  bool detail = false, header = false, body = false;
  HttpQueryMap& q = m_context.request().query_map();
  q.get<bool>("detail", &detail);
  q.get<bool>("header", &header);
  q.get<bool>("body", &body);
  std::ostringstream os;
  HttpService* s = m_service;
  size_t n = 0;
  if (s != nullptr) {
    for (HttpService::HttpServer* server : s->servers()) {
      for (auto it = server->begin(); it != server->end(); ++it) {
        const QRVA_HttpServerConnection* c = *it;
        os << "req #" << ++n << " id:" << c->get_id() << " peer_name:" << c->peer_name()
           << " request_outstanding:" << (c->request_outstanding() ? 1 : 0);
        if (detail) {
          os << " server_local_addr_port:" << server->local_address() << ":" << server->local_port()
             << " last_read:" << c->last_read() << " last_write: " << c->last_write()
             << " last_read_activity:" << c->last_read_activity()
             << " last_write_activity:" << c->last_write_activity()
             << " dead:" << (c->dead() ? 1 : 0) << " pending:" << (c->pending() ? 1 : 0)
             << " read_set:" << (c->read_set() ? 1 : 0)
             << " write_set:" << (c->write_set() ? 1 : 0);
        }
        const HttpContext* ctx = c->current_request();
        if (ctx != nullptr) {
          // A pooled handler's request belongs to its worker: reading it here
          // races with the worker, and its streaming body would make the
          // loop wait for bytes only the loop can deliver. The connection's
          // own copy, parsed on the loop, is shown instead.
          const bool on_worker = dynamic_cast<HttpHandler*>(ctx->handler()) != nullptr;
          os << " timestamp:"
             << print_time(ctx->request_tstamp(), static_cast<int>(ctx->request_tstamp_us() / 1000))
             << " reqkey:" << ctx->request_key() << " clientip:" << ctx->client_ip()
             << " serverport:" << ctx->server_port()
             << " cancelled:" << (ctx->is_cancelled() ? 1 : 0) << ' '
             << HttpRequestPrinter(on_worker ? c->request() : ctx->request(), header, body, true);
        } else {
          os << " NULL CONTEXT, last request: "
             << HttpRequestPrinter(c->request(), header, body, true);
        }
        os << '\n';
      }
    }
  }
  send_text(os.str());
}

void FrameworkHandler::on_stats() {
  size_t n = 0;
  HttpService* s = m_service;
  if (s != nullptr)
    for (HttpService::HttpServer* server : s->servers()) n += server->size();
  std::ostringstream os;
  os << HttpServiceText::STATS_PREFIX << n << '\n';
  send_text(os.str());
}

void FrameworkHandler::on_shutdown() {
  VORN_LOG(VORN_LOG_INFO, m_context.request_key()
                              << ' ' << HttpServiceText::SHUTDOWN_COMMAND << '\n');
  if (g_currloglevel.load() == 0) {
    // The operator's credentials came with the command: never into the log.
    std::ostringstream headers;
    print_censored(headers, m_context.request().header());
    VORN_LOG(VORN_LOG_ALL, m_context.request_key()
                               << ' ' << m_context.request().url().to_string() << '\n'
                               << headers.str());
  }
  HttpService* s = m_service;
  if (s != nullptr) s->on_terminate(std::string(), "TERMINATE.HANDLER", std::string());
  m_context.send_header(m_context.response(), HTTPCONTENTSTATUS_COMPLETE);
}

}  // namespace vorn
