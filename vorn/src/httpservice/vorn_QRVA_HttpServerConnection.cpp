// The service's request pipeline on one accepted connection.
#include <vorn/HttpLogEvent.h>
#include <vorn/HttpService.h>
#include <vorn/JsonStreams.h>
#include <vorn/Logger.h>
#include <vorn/QRVA_HttpServerConnection.h>
#include <vorn/VlkLogger.h>
#include <vorn/tiko_utils.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "httpservice/HttpServiceTexts.h"
#include "httpservice/unanswered.h"

namespace vorn {

namespace {

// Logs at panic level at once through log_now_p instead of the normal VORN_LOG path.
void panic_now(const std::string& text) {
  Logger::log_now_p(Logger::Message(text, VORN_LOG_PANIC, __FILE__, __LINE__));
}

// Gives the text for the rspHttpVer log field; any version other than 1.0 or 1.1 reads "NO
// VERSION".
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

// Streaming this wrapper writes the connection's request key and a space, or nothing when no
// request is in progress.
struct ConnPrefix {
  const QRVA_HttpServerConnection* c;
};
std::ostream& operator<<(std::ostream& os, const ConnPrefix& p) {
  return p.c->_vorn_log_context(os);
}

// Header lines for the trace, credentials censored: trace files are read by
// many who must not see them.
struct CensoredHeader {
  const HttpHeader2& h;
};
std::ostream& operator<<(std::ostream& os, const CensoredHeader& c) {
  print_censored(os, c.h);
  return os;
}

}  // namespace

// Every line of this connection starts with the key of the request it serves.
#define CONN_LOG(level, ...) VORN_LOG(level, ConnPrefix{this} << __VA_ARGS__)
// Debug trace under the connection subject, with the same request-key prefix as CONN_LOG.
#define CONN_TRACE(...) \
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::CONN_SUBJECT, ConnPrefix{this} << __VA_ARGS__)

// m_send_header_called starts true, meaning no answer is pending, so the first header is not taken
// for a pipelined request.
QRVA_HttpServerConnection::QRVA_HttpServerConnection(HttpService* service, HttpUrlHandlerMap* map,
                                                     unsigned short port)
    : HttpUrlHandler(HttpServiceText::CONN_HANDLER_NAME),
      m_service(service),
      m_handler_map(map),
      m_server_port(port),
      m_context(nullptr),
      m_send_header_called(true),
      m_log_to_vlk(false),
      m_streaming(false) {
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::CONN_SUBJECT,
                  "create: " << static_cast<const void*>(this));
}

QRVA_HttpServerConnection::~QRVA_HttpServerConnection() {
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::CONN_SUBJECT,
                  "destroy: " << static_cast<const void*>(this));
  // A request still waiting for its answer when the connection goes (a
  // forced close at shutdown) is cancelled, so a handler holding the context
  // lets go of it instead of waiting for ever.
  if (m_context != nullptr && !m_context->is_complete()) {
    // The copy holds its own reference, so the context stays valid while the handler cancels. The
    // connection itself is not asked, as its own handle_cancel is the empty default.
    HttpContext keep_context_alive(*m_context);
    keep_context_alive.impl()->m_is_cancelled.store(true);
    HttpUrlHandler* handler = keep_context_alive.handler();
    if (handler != nullptr && handler != this) handler->handle_cancel(keep_context_alive);
  }
  disassociate_context();
}

std::ostream& QRVA_HttpServerConnection::_vorn_log_context(std::ostream& os) const {
  if (m_context != nullptr) os << m_context->request_key() << ' ';
  return os;
}

// Sets the request key and logging choice, refuses pipelining, routes the path to a handler,
// builds the context, runs the service hook, calls the handler, and checks for a request left
// unanswered.
void QRVA_HttpServerConnection::on_header(const HttpRequest2& req, HttpContentStatus status) {
  std::string key;
  const bool trusted = m_service != nullptr && m_service->is_trusted_proxy(this);
  VlkLogger* vlk = m_service != nullptr ? m_service->logger() : nullptr;
  if (req.header().get_lower(HttpServiceText::HDR_REQUEST_KEY_LOWER, &key)) {
    // A key forwarded by another service skips the central log unless the
    // service logs everything; only a proxy we trust may ask for that.
    m_log_to_vlk = vlk != nullptr && (!trusted || m_service->log_everything());
  } else {
    // With no key header, a fresh id is taken from the service and set on the connection; without
    // a service the key stays empty.
    key = m_service != nullptr ? m_service->allocate_request_id() : std::string();
    set_request_key(key);
    m_log_to_vlk = vlk != nullptr;
  }
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::CONN_SUBJECT,
                  key << " on_header() url: " << req.url().to_string() << " headers:\n"
                      << CensoredHeader{req.header()});

  // The flag is false while the previous answer is unfinished, so a new header now is a pipelined
  // request. It is answered 400 with Connection: close on the request still in progress.
  if (!m_send_header_called) {
    answer_pipelined(key);
    return;
  }
  m_send_header_called = false;
  m_streaming = false;
  if (m_context != nullptr)
    CONN_LOG(VORN_LOG_ERROR, HttpServiceText::ASSERTION_FAILED << "m_context == NULL");

  HttpUrlParamMap params(0);  // no buckets until a parameter is bound
  detail::split_url_path(req.url().path(), m_segments);
  // With no map or no matching route, the connection itself handles the request, and its
  // handle_request_header answers 404.
  HttpUrlHandler* handler = this;
  if (m_handler_map != nullptr) {
    HttpUrlHandlerMap::iterator it = m_handler_map->find_segments(m_segments, &params);
    if (it != m_handler_map->end()) handler = *it;
  }
  setup_context(handler, req, key, params);
  if (m_service != nullptr) m_service->on_begin_request(*m_context);
  if (m_context == nullptr) return;  // answered inside the hook

  // The handler may answer completely, which deletes m_context through disassociate_context; this
  // copy keeps the context usable until the checks below.
  HttpContext keep_context_alive(*m_context);
  CONN_TRACE("call handler");
  handler->handle_request_header(keep_context_alive);
  CONN_TRACE("handler returned");
  // A pooled handler reads the body as it arrives, under its own lock.
  m_streaming = m_context != nullptr && status == HTTPCONTENTSTATUS_CONTINUE &&
                keep_context_alive.request().body().get_lock() != nullptr;

  // A complete answer has already set the flag and released the context, so what follows only logs
  // broken expectations.
  if (m_send_header_called) {
    if (m_context != nullptr)
      CONN_LOG(VORN_LOG_ERROR, HttpServiceText::ASSERTION_FAILED << "m_context == NULL");
    if (keep_context_alive.refcount() < 1)
      CONN_LOG(VORN_LOG_ERROR,
               HttpServiceText::ASSERTION_FAILED << "keep_context_alive.refcount() >= 1");
    return;
  }
  if (m_context == nullptr) {
    CONN_LOG(VORN_LOG_ERROR, HttpServiceText::ASSERTION_FAILED << "m_context != NULL");
    return;
  }
  // Body still coming: the unanswered check moves to on_body when the body completes.
  if (status == HTTPCONTENTSTATUS_CONTINUE) return;
  check_unanswered(HttpServiceText::DEFERRED_NO_REFERENCE);
}

void QRVA_HttpServerConnection::check_unanswered(const char* panic_text) {
  // Two references: this connection's and the caller's keep-alive copy.
  const size_t refs = m_context->refcount();
  // At exactly two references, no handler kept a copy and none can answer later, so a 500 is sent.
  // With three, for example a handler that kept the context for later, the connection waits.
  if (refs == 2 && !m_context->header_sent())
    answer_unanswered(panic_text);
  else if (refs < 2)
    CONN_LOG(VORN_LOG_ERROR, HttpServiceText::ASSERTION_FAILED << "m_context->refcount() > 2");
}

void QRVA_HttpServerConnection::answer_unanswered(const char* panic_text) {
  panic_now(panic_text);
  // The local copy adds a reference while the 500 is built and sent.
  HttpContext ctx(*m_context);
  httpservice_detail::prepare_unanswered(ctx.response());
  ctx.send_header(ctx.response(), HTTPCONTENTSTATUS_COMPLETE);
}

void httpservice_detail::prepare_unanswered(HttpResponse2& rsp) {
  rsp.status(HTTPSTATUS_INTERNAL_SERVER_ERROR).reason(HttpServiceText::CANT_RESPOND);
  rsp.header().append_helper(HttpServiceText::HDR_CONTENT_TYPE, HttpServiceText::TEXT_PLAIN);
  rsp.header().append_helper(HttpServiceText::HDR_EXPIRES, "0");
  // Waits on the body lock, if any, before the content is replaced.
  if (rsp.body().get_lock() != nullptr) rsp.body().wait();
  rsp.set_content(std::string(HttpServiceText::NO_RESPONSE_BODY));
}

void QRVA_HttpServerConnection::answer_pipelined(const std::string& new_key) {
  CONN_LOG(VORN_LOG_WARN, new_key << HttpServiceText::PIPELINED);
  if (m_context == nullptr) {
    CONN_LOG(VORN_LOG_ERROR, HttpServiceText::ASSERTION_FAILED << "m_context");
    return;
  }
  HttpContext ctx(*m_context);
  HttpResponse2& rsp = ctx.response();
  rsp.status(HTTPSTATUS_BAD_REQUEST).reason(HttpServiceText::PIPELINING);
  rsp.header().append_helper(HttpServiceText::HDR_CONNECTION, "close");
  rsp.header().append_helper(HttpServiceText::HDR_EXPIRES, "0");
  ctx.send_header(rsp, HTTPCONTENTSTATUS_COMPLETE);
}

void QRVA_HttpServerConnection::setup_context(HttpUrlHandler* handler, const HttpRequest2& req,
                                              const std::string& key, HttpUrlParamMap& params) {
  // The connection owns this context until disassociate_context deletes it. The swap leaves the
  // caller's parameter map empty.
  m_context = new HttpContext(this, handler, req, key);
  m_context->set_server_port(m_server_port);
  m_context->swap_url_param_map(params);
}

// Reached only as the fallback handler when no route matched the path.
void QRVA_HttpServerConnection::handle_request_header(HttpContext& ctx) {
  CONN_LOG(VORN_LOG_WARN, HttpServiceText::NO_HANDLER_ON_PORT
                              << m_server_port << HttpServiceText::NO_HANDLER_PATH
                              << ctx.request().url().path() << HttpServiceText::NO_HANDLER_404);
  HttpResponse2& rsp = ctx.response();
  rsp.status(HTTPSTATUS_NOT_FOUND).reason(HttpServiceText::NOT_FOUND);
  rsp.header().append_helper(HttpServiceText::HDR_CONTENT_TYPE, HttpServiceText::TEXT_PLAIN);
  rsp.header().append_helper(HttpServiceText::HDR_EXPIRES, "0");
  ctx.send_header(rsp, HTTPCONTENTSTATUS_COMPLETE);
}

void QRVA_HttpServerConnection::on_body(const char* data, std::size_t len,
                                        HttpContentStatus status) {
  if (m_context == nullptr) return;
  HttpContext keep_context_alive(*m_context);
  HttpContext::Impl* impl = keep_context_alive.impl();
  // A read error marks the request cancelled before the chunk is appended, so a handler sees the
  // cancellation along with the data.
  if (status == HTTPCONTENTSTATUS_ERROR) impl->m_is_cancelled.store(true);
  HttpBody& body = impl->m_req.body();
  const bool locked = body.get_lock() != nullptr;
  body.append(data, len, status);
  // A locked body belongs to a pooled worker that reads it itself, so no handler is called here.
  if (locked) return;
  HttpUrlHandler* handler = keep_context_alive.handler();
  if (handler == nullptr) handler = this;
  handler->handle_request_body(keep_context_alive);
  // The handler may have answered and released the context, so the check runs only when an answer
  // is still owed.
  if (status == HTTPCONTENTSTATUS_COMPLETE && !m_send_header_called && m_context != nullptr)
    check_unanswered(HttpServiceText::DEFERRED_AFTER_BODY);
}

void QRVA_HttpServerConnection::on_open() {
  HttpServerConnection::on_open();
  // The base open runs first, then the service is told about the connection.
  if (m_service != nullptr) m_service->admit(this);
}

bool QRVA_HttpServerConnection::body_lagging() const {
  // What a worker has not read yet: beyond this, reading waits for it.
  static constexpr size_t STREAM_HIGH_WATER = 1048576;
  // Only a streaming body counts: with 1048576 as the mark, 1048577 buffered bytes make it lag and
  // 1048576 do not.
  return m_streaming && m_context != nullptr &&
         m_context->request().body().buffered() > STREAM_HIGH_WATER;
}

void QRVA_HttpServerConnection::refuse_body() {
  // Nothing to refuse without a request, and no second header once one was sent.
  if (m_context == nullptr || m_context->header_sent()) return;
  HttpContext ctx(*m_context);
  HttpResponse2& rsp = ctx.response();
  // A refusal of the connection's, HTTP/1.0 as all of them are.
  rsp.version(HTTPVERSION_10);
  // A spent body budget is answered 503; otherwise the body is refused as too large with 413.
  if (body_budget_spent())
    rsp.status(HTTPSTATUS_SERVICE_UNAVAILABLE).reason(HttpServiceText::SERVER_BUSY);
  else
    rsp.status(HTTPSTATUS_REQUEST_ENTITY_TOO_LARGE).reason(HttpServiceText::BODY_TOO_LARGE);
  rsp.header().set_connection_close();
  rsp.header().append_helper(HttpServiceText::HDR_EXPIRES, "0");
  ctx.send_header(rsp, HTTPCONTENTSTATUS_COMPLETE);
}

// Marks the request cancelled, tells its handler (or the connection), then releases the context.
void QRVA_HttpServerConnection::on_cancel(int) {
  CONN_TRACE("on_cancel()");
  if (m_context == nullptr) return;
  HttpContext keep_context_alive(*m_context);
  keep_context_alive.impl()->m_is_cancelled.store(true);
  HttpUrlHandler* handler = keep_context_alive.handler();
  if (handler == nullptr) handler = this;
  handler->handle_cancel(keep_context_alive);
  disassociate_context();
}

int QRVA_HttpServerConnection::send_header(const QRVA_HttpResponse& rsp_in, const void* body,
                                           std::size_t len, HttpContentStatus status, void*) {
  // The flag is true whenever no request awaits an answer, so a call then, such as a second
  // complete answer, is fatal.
  if (m_send_header_called) {
    panic_now(HttpServiceText::SEND_HEADER_TWICE);
    std::exit(1);
  }
  if (m_context == nullptr) return 32;
  HttpContext::Impl* impl = m_context->impl();
  QRVA_HttpResponse* rsp = const_cast<QRVA_HttpResponse*>(&rsp_in);
  if (!m_log_to_vlk) {
    // With no central log to take them, the fields handlers logged go to the
    // client; JSON escapes every control byte, so none can end the line.
    std::unique_ptr<HttpLogEvent> ev(m_context->release_log());
    // Only events with at least one field reach the client header.
    if (ev != nullptr && !ev->fields().empty())
      rsp->header().set_helper(HttpServiceText::HDR_LOG, to_json_string(ev->fields()));
  } else {
    HttpLogEvent& ev = m_context->event_log();
    const int code = rsp->status();
    // A status outside 100..599 is logged as 599; for example, 42 becomes 599.
    ev["rspCode"] = JsonValue(code >= 100 && code <= 599 ? code : 599);
    ev["rspReason"] = JsonValue(rsp->reason());
    if (rsp->body().get_lock() != nullptr) rsp->body().wait();
    // The body lock is waited on first so the content size is stable. The logged length adds the
    // inline bytes to the content already set.
    ev["rspContentLength"] = JsonValue(static_cast<uint64_t>(len + rsp->content_size()));
    const HttpVersion v =
        rsp->version() != HTTPVERSION_UNDEFINED ? rsp->version() : impl->m_request_version;
    ev["rspHttpVer"] = JsonValue(version_text(v));
  }
  if (m_service != nullptr) m_service->on_begin_response(*m_context, *rsp);
  const int rc = send(*rsp, body, len, status);
  // Any nonzero send code except 22 marks the request cancelled.
  if (rc != 0 && rc != 22) impl->m_is_cancelled.store(true);
  // While output is still owed, the context stays for send_body. Once nothing is outstanding, the
  // request is complete: the end hook runs, the context is released, and the flag resets for the
  // next header.
  if (!request_outstanding()) {
    impl->m_is_complete.store(true);
    if (m_service != nullptr) m_service->on_end_response(*m_context);
    disassociate_context();
    m_send_header_called = true;
  }
  return rc;
}

int QRVA_HttpServerConnection::send_body(const void* data, std::size_t len,
                                         HttpContentStatus status) {
  // The bytes go out first, so a context already released still gets its send result returned.
  const int rc = HttpServerConnection::send_body(data, len, status);
  if (m_context == nullptr) {
    CONN_LOG(VORN_LOG_ERROR, HttpServiceText::ASSERTION_FAILED << "m_context");
    return rc;
  }
  if (rc != 0 && rc != 22) m_context->impl()->m_is_cancelled.store(true);
  if (!request_outstanding()) {
    m_context->impl()->m_is_complete.store(true);
    if (m_service != nullptr) m_service->on_end_response(*m_context);
    disassociate_context();
    m_send_header_called = true;
  }
  return rc;
}

void QRVA_HttpServerConnection::disassociate_context() {
  if (m_context == nullptr) return;
  // The end-request hook and central log run before teardown, so both see the whole context.
  if (m_service != nullptr) m_service->on_end_request(*m_context);
  if (m_log_to_vlk && m_service != nullptr && m_service->logger() != nullptr)
    log_request(*m_service->logger(), *m_context);
  // Holders of other copies keep the shared implementation but find its connection pointer null
  // after this.
  m_context->impl()->m_conn.store(nullptr);
  HttpContext* ctx = m_context;
  m_context = nullptr;
  delete ctx;
}

}  // namespace vorn
