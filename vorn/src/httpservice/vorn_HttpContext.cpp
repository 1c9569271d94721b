// The request context: shared state of one exchange and its handles.
#include <vorn/HttpContext.h>
#include <vorn/HttpLogEvent.h>
#include <vorn/HttpService.h>
#include <vorn/HttpUrlHandler.h>
#include <vorn/Logger.h>
#include <vorn/QRVA_HttpServerConnection.h>
#include <vorn/utils/url.h>

#include "httpservice/HttpServiceTexts.h"

namespace vorn {

namespace {

// Logs at panic level straight away, with this file and line as the origin; used only when a
// second header send is refused.
void panic_now(const std::string& text) {
  Logger::log_now_p(Logger::Message(text, VORN_LOG_PANIC, __FILE__, __LINE__));
}

}  // namespace

// --- shared state ----------------------------------------------------------

HttpContext::Impl::Impl(QRVA_HttpServerConnection* conn, HttpUrlHandler* handler,
                        const Request& req, const std::string& key)
    : m_conn(conn),
      m_handler(handler),
      m_log_message(nullptr),
      m_req(req),
      m_url_param_map(0),
      m_req_key(key),
      m_req_tstamp(0),
      m_ref_count(1),
      m_request_version(HTTPVERSION_UNDEFINED),
      m_req_tstamp_us(0),
      m_server_port(0),
      m_header_sent(false),
      m_is_cancelled(false),
      m_is_complete(false) {
  // The response always carries this context's key. The request gets the key only when the client
  // sent none, so a key supplied by the client stays on the request.
  m_rsp.header().set_helper(HttpServiceText::HDR_REQUEST_KEY, key);
  if (!req.header().exists_lower(HttpServiceText::HDR_REQUEST_KEY_LOWER))
    m_req.header().set_helper(HttpServiceText::HDR_REQUEST_KEY, key);

  // The key is added to the comma-delimited chain read from the incoming header, with repeats not
  // allowed. The copied request's header is rewritten only when append_to_list returns non-zero.
  req.header().get_lower("x-qrv-chain-id", &m_chain_id);
  if (append_to_list(&m_chain_id, key, AppendToListConfig().Delimiter(',').AllowRepeat(false)) != 0)
    m_req.header().set_helper(HttpServiceText::HDR_CHAIN_ID, m_chain_id);

  // Seconds and microseconds come from one call, so request_tstamp and request_tstamp_us describe
  // the same instant.
  unsigned us = 0;
  sys_gettimeofday(&m_req_tstamp, &us);
  m_req_tstamp_us = us;

  // A context may have no connection. Then the version stays HTTPVERSION_UNDEFINED, no log event
  // is made here, and event_log creates one later on demand.
  HttpService* service = conn != nullptr ? conn->service() : nullptr;
  if (conn != nullptr) m_request_version = conn->request_version();
  if (service != nullptr && service->logger() != nullptr) {
    create_log();
    m_log_message->source(service->hostname());
    m_log_message->source_host(service->hostport());
  }

  // Forwarding headers name the client only when a proxy we trust wrote
  // them; anyone else could put any address there.
  const bool trusted = conn != nullptr && service != nullptr && service->is_trusted_proxy(conn);
  // The names are tried in this order and the first header present wins. Without a connection they
  // are read whatever the trust, because no peer address exists to fall back on.
  static const char* const forwarded[] = {"x-forwarded-for", "orig-client-addr",
                                          "x-orig-client-addr"};
  bool found = false;
  if (trusted || conn == nullptr) {
    for (const char* name : forwarded)
      if (req.header().get_lower(name, &m_client_ip)) {
        found = true;
        break;
      }
  }
  if (conn != nullptr) m_peer_name = conn->peer_name();
  // The peer name is the fallback. With no connection and no forwarding header, the client address
  // stays empty.
  if (!found && conn != nullptr) m_client_ip = m_peer_name;

  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::CTX_SUBJECT, HttpServiceText::CTX_CREATING << key);
}

// The log event is deleted only if release_log has not already handed it to a caller.
HttpContext::Impl::~Impl() {
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::CTX_SUBJECT,
                  HttpServiceText::CTX_DESTROYING << m_req_key);
  delete m_log_message;
}

// The count starts at 1 for the creating handle. Returning this lets the copy constructor take a
// reference in its initializer.
HttpContext::Impl* HttpContext::Impl::acquire() {
  const int64_t old = m_ref_count.fetch_add(1, std::memory_order_acq_rel);
  VORN_DEBUG_SUBJ(
      DEB_TRACE, HttpServiceText::CTX_SUBJECT,
      m_req_key << HttpServiceText::CTX_ACQUIRE << old << HttpServiceText::CTX_REF << old + 1);
  return this;
}

// An old value of 1 means this was the last reference, so the shared state deletes itself. acq_rel
// ordering makes every holder's writes visible before the delete. A caller must not touch the
// pointer afterwards.
void HttpContext::Impl::release() {
  const int64_t old = m_ref_count.fetch_sub(1, std::memory_order_acq_rel);
  VORN_DEBUG_SUBJ(
      DEB_TRACE, HttpServiceText::CTX_SUBJECT,
      m_req_key << HttpServiceText::CTX_RELEASE << old << HttpServiceText::CTX_REF << old - 1);
  if (old == 1) delete this;
}

int HttpContext::Impl::send_header(const Response& rsp, const void* body, size_t size,
                                   HttpContentStatus status) {
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::CTX_SUBJECT,
                  m_req_key << HttpServiceText::CTX_SEND_HEADER);
  // exchange lets exactly one caller through, even across threads. A repeat logs a panic and
  // returns 22. The flag stays set even when the connection is already gone and 32 is returned.
  if (m_header_sent.exchange(true)) {
    panic_now(m_req_key + HttpServiceText::CTX_TWICE_1 + HttpServiceText::CTX_TWICE_2);
    return 22;
  }
  QRVA_HttpServerConnection* conn = m_conn.load();
  if (conn != nullptr) return conn->send_header(rsp, body, size, status, this);
  VORN_LOG(VORN_LOG_WARN, m_req_key << HttpServiceText::CTX_HEADER_CLOSED);
  return 32;
}

int HttpContext::Impl::send_body(const void* body, size_t size, HttpContentStatus status) {
  // A body sent before any header sends the stored response as the header, with this body
  // attached.
  if (!m_header_sent.load()) return send_header(m_rsp, body, size, status);
  QRVA_HttpServerConnection* conn = m_conn.load();
  if (conn != nullptr) return conn->send_body(body, size, status);
  VORN_LOG(VORN_LOG_WARN, m_req_key << HttpServiceText::CTX_BODY_CLOSED);
  return 32;
}

const std::string* HttpContext::Impl::find_url_param(const std::string& name) const {
  auto it = m_url_param_map.find(name);
  // The pointer refers into the map, so it is valid only until the map changes or is swapped.
  return it == m_url_param_map.end() ? nullptr : &it->second;
}

// Any earlier event is replaced. Each new event is stamped with the request time, not the creation
// time.
HttpLogEvent* HttpContext::Impl::create_log() {
  delete m_log_message;
  m_log_message = new HttpLogEvent();
  m_log_message->tstamp(m_req_tstamp, m_req_tstamp_us);
  return m_log_message;
}

// --- handle ------------------------------------------------------------------

HttpContext::HttpContext(QRVA_HttpServerConnection* conn, HttpUrlHandler* handler,
                         const Request& req, const std::string& key)
    : m_impl(new Impl(conn, handler, req, key)) {}

// Copies share one shared-state object, so a change through any handle is seen by all of them.
HttpContext::HttpContext(const HttpContext& other) : m_impl(other.m_impl->acquire()) {}

HttpContext& HttpContext::operator=(const HttpContext& other) {
  if (m_impl != other.m_impl) {
    // The new object is acquired before the old one is released. When both handles already share
    // an object, the count is left unchanged.
    Impl* keep = other.m_impl->acquire();
    m_impl->release();
    m_impl = keep;
  }
  return *this;
}

HttpContext::~HttpContext() {
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::CTX_HANDLE_SUBJECT,
                  HttpServiceText::CTX_HANDLE_DESTRUCTOR);
  // Dropping the last handle, with no extra references left, frees the shared state.
  m_impl->release();
}

HttpContext::Request& HttpContext::request() { return m_impl->m_req; }
const HttpContext::Request& HttpContext::request() const { return m_impl->m_req; }
HttpContext::Response& HttpContext::response() { return m_impl->m_rsp; }
const HttpContext::Response& HttpContext::response() const { return m_impl->m_rsp; }
HttpVersion HttpContext::request_version() const { return m_impl->m_request_version; }
const std::string& HttpContext::client_ip() const { return m_impl->m_client_ip; }
const std::string& HttpContext::request_key() const { return m_impl->m_req_key; }
const std::string& HttpContext::chain_id() const { return m_impl->m_chain_id; }
unsigned short HttpContext::server_port() const { return m_impl->m_server_port; }
sys_time_t HttpContext::request_tstamp() const { return m_impl->m_req_tstamp; }
uint32_t HttpContext::request_tstamp_us() const { return m_impl->m_req_tstamp_us; }
bool HttpContext::is_cancelled() const { return m_impl->m_is_cancelled.load(); }
bool HttpContext::is_complete() const { return m_impl->m_is_complete.load(); }
bool HttpContext::header_sent() const { return m_impl->m_header_sent.load(); }
HttpUrlHandler* HttpContext::handler() const { return m_impl->m_handler.load(); }
void HttpContext::handler(HttpUrlHandler* h) { m_impl->m_handler.store(h); }
void HttpContext::set_client_ip(const std::string& ip) { m_impl->m_client_ip = ip; }
void HttpContext::set_server_port(unsigned short port) { m_impl->m_server_port = port; }
size_t HttpContext::refcount() const { return m_impl->refcount(); }
void HttpContext::increment_reference() { m_impl->acquire(); }
// For example, a count of 3 becomes 2, while a count of 1 is left untouched.
void HttpContext::decrement_reference() {
  // Never below the handle's own reference: the handle still points at it.
  if (m_impl->refcount() > 1) m_impl->release();
}

int HttpContext::send_header(const Response& rsp, HttpContentStatus status) {
  HttpUrlHandler* h = m_impl->m_handler.load();
  // When a handler is attached, it performs the send and applies its own rules for when it may be
  // deleted. Without one, the header goes straight out with no body.
  if (h != nullptr) return h->send_response_header(rsp, status, *this);
  return m_impl->send_header(rsp, nullptr, 0, status);
}

int HttpContext::send_body(const void* data, size_t size, HttpContentStatus status) {
  HttpUrlHandler* h = m_impl->m_handler.load();
  if (h != nullptr) return h->send_response_body(data, size, status, *this);
  return m_impl->send_body(data, size, status);
}

// The stored response is sent as one complete answer. Once a header has gone out, this is refused
// with 22.
int HttpContext::send_response() { return send_header(response(), HTTPCONTENTSTATUS_COMPLETE); }

int HttpContext::send_response(const Response& rsp) {
  return send_header(rsp, HTTPCONTENTSTATUS_COMPLETE);
}

int HttpContext::send_error(HttpStatus status, const char* reason) {
  // The status and reason go into the context's own response, so they replace whatever a handler
  // set earlier.
  response().status(status).reason(reason);
  return send_response();
}

int HttpContext::send_error(HttpStatus status, const std::string& reason) {
  response().status(status).reason(reason);
  return send_response();
}

bool HttpContext::get_peer_addr(std::string* out) const {
  // Returns false as soon as the connection is gone, even though the peer name is still stored.
  if (m_impl->m_conn.load() == nullptr) return false;
  *out = m_impl->m_peer_name;
  return true;
}

void HttpContext::swap_url_param_map(HttpUrlParamMap& params) {
  // The caller's map receives the previous parameters in exchange.
  m_impl->m_url_param_map.swap(params);
}

log_message& HttpContext::log() { return m_impl->m_log; }

HttpLogEvent& HttpContext::event_log() {
  // The event is created lazily, stamped with the request time, whenever the constructor found no
  // logger.
  if (m_impl->m_log_message == nullptr) m_impl->create_log();
  return *m_impl->m_log_message;
}

HttpLogEvent* HttpContext::release_log() {
  // Ownership passes to the caller. The destructor will no longer delete this event, and the next
  // event_log call starts a fresh one.
  HttpLogEvent* ev = m_impl->m_log_message;
  m_impl->m_log_message = nullptr;
  return ev;
}

}  // namespace vorn
