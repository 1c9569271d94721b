// One request/response exchange of the HTTP service: a copy of the request,
// the response being prepared, the URL parameters bound by routing, the
// request key and chain id, the client address, time stamps, the structured
// log record and the link to the server connection that carries it.
//
// HttpContext is a small handle over shared, reference-counted state. The
// service connection creates it and holds one handle; every handler holds
// another; application code may copy one to answer later. All sending goes
// through the context: to the handler's send hooks when a handler is bound
// (a pooled handler's hooks carry the send to the event-loop thread),
// otherwise to the connection. Once the connection has let the exchange go
// every send fails with 32 while the data stays readable.
//
// Threads: handles may be copied and dropped on any thread; the flags the
// workers read (header sent, cancelled, complete, bound handler) are atomic;
// every send executes on the event-loop thread.
#pragma once

#include <vorn/Export.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/UrlMap.h>
#include <vorn/sys/clock.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vorn {

class HttpLogEvent;
class HttpUrlHandler;
class QRVA_HttpServerConnection;

typedef std::map<std::string, std::string> log_message;

class QRVQD_API HttpContext {
 public:
  typedef HttpRequest2 Request;
  typedef HttpResponse2 Response;
  class Impl;

  // Used by the service connection only.
  HttpContext(QRVA_HttpServerConnection* conn, HttpUrlHandler* handler, const Request& req,
              const std::string& key);
  HttpContext(const HttpContext& other);
  HttpContext& operator=(const HttpContext& other);
  ~HttpContext();
  bool operator==(const HttpContext& other) const { return m_impl == other.m_impl; }
  bool operator!=(const HttpContext& other) const { return m_impl != other.m_impl; }

  Request& request();
  const Request& request() const;
  Response& response();
  const Response& response() const;

  HttpVersion request_version() const;
  const std::string& client_ip() const;
  const std::string& request_key() const;
  const std::string& chain_id() const;
  unsigned short server_port() const;
  sys_time_t request_tstamp() const;
  uint32_t request_tstamp_us() const;
  bool is_cancelled() const;
  bool is_complete() const;
  bool header_sent() const;

  HttpUrlHandler* handler() const;
  void handler(HttpUrlHandler* h);
  void set_client_ip(const std::string& ip);
  void set_server_port(unsigned short port);

  size_t refcount() const;
  const void* impl_address() const { return m_impl; }
  Impl* impl() const { return m_impl; }
  void increment_reference();
  void decrement_reference();

  // 0 on success, 22 for a second response header, 32 once the connection
  // has let the exchange go, otherwise the connection's error.
  int send_header(const Response& rsp, HttpContentStatus status);
  int send_body(const void* data, size_t size, HttpContentStatus status);
  int send_response();
  int send_response(const Response& rsp);
  int send_error(HttpStatus status, const char* reason);
  int send_error(HttpStatus status, const std::string& reason);

  bool get_peer_addr(std::string* out) const;

  template <typename T>
  bool get_url_param(const std::string& name, T* value) const;
  void swap_url_param_map(HttpUrlParamMap& params);

  log_message& log();
  // The structured record of this request, created on first use.
  HttpLogEvent& event_log();
  // Takes the record out (null when there is none); the caller owns it.
  HttpLogEvent* release_log();

 private:
  Impl* m_impl;
};

class QRVQD_API HttpContext::Impl {
 public:
  Impl(QRVA_HttpServerConnection* conn, HttpUrlHandler* handler, const Request& req,
       const std::string& key);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Impl* acquire();
  void release();
  size_t refcount() const {
    return static_cast<size_t>(m_ref_count.load(std::memory_order_acquire));
  }
  const void* impl_address() const { return this; }

  // Executes on the event-loop thread.
  int send_header(const Response& rsp, const void* body, size_t size, HttpContentStatus status);
  int send_body(const void* body, size_t size, HttpContentStatus status);

  const std::string* find_url_param(const std::string& name) const;
  HttpLogEvent* create_log();

  std::atomic<QRVA_HttpServerConnection*> m_conn;
  std::atomic<HttpUrlHandler*> m_handler;
  HttpLogEvent* m_log_message;
  Request m_req;
  Response m_rsp;
  HttpUrlParamMap m_url_param_map;
  log_message m_log;
  std::string m_req_key;
  std::string m_chain_id;
  std::string m_client_ip;
  sys_time_t m_req_tstamp;
  std::atomic<int64_t> m_ref_count;
  HttpVersion m_request_version;
  uint32_t m_req_tstamp_us;
  unsigned short m_server_port;
  std::atomic<bool> m_header_sent;
  std::atomic<bool> m_is_cancelled;
  std::atomic<bool> m_is_complete;
  // The connection's peer, taken on the loop thread at creation: a worker
  // asking for it must not read a connection the loop may be deleting.
  std::string m_peer_name;
};

template <>
inline bool HttpContext::get_url_param<std::string>(const std::string& name,
                                                    std::string* value) const {
  const std::string* v = m_impl->find_url_param(name);
  if (v == nullptr) return false;
  *value = *v;
  return true;
}

}  // namespace vorn
