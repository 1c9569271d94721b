// Non-blocking HTTP/1.x client for one TCP connection on a Selector2 loop:
// one request at a time, a body that may be streamed in pieces, the response
// parsed incrementally and handed to a Delegate as one header callback and
// then body callbacks. The connection is kept open for the next request to
// the same host unless the response (or an unfinished request body) requires
// closing; a request that meets a kept connection the peer closed before any
// response arrived is sent again on a fresh one while its retry count allows
// and its method is idempotent. Errors found while a request is being started
// reach the delegate through a deferred call, never from inside the call
// that started it. Used by the connection pool; loop thread only.
#pragma once

#include <vorn/Export.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/TcpConnection2.h>

#include <cstdint>
#include <string>

namespace vorn {

class Selector2;

class QRVQD_API HttpClientConnection : public TcpClientConnection2 {
 public:
  class QRVQD_API Delegate {
   public:
    virtual ~Delegate();
    // The response header arrived, or the request failed before one did.
    virtual void on_header(HttpClientConnection& conn, const HttpResponse2& rsp);
    // A further body piece, the end (COMPLETE) or a failure (ERROR, no data).
    virtual void on_body(HttpClientConnection& conn, const char* data, size_t n,
                         HttpContentStatus status);
    // The connection closed while no request was outstanding.
    virtual void on_close(HttpClientConnection& conn, int err);
  };

  // The closure of a deferred error call; cancel() detaches it.
  struct DPC {
    HttpClientConnection* m_object;
  };

  HttpClientConnection(Delegate* delegate, Selector2* selector);
  ~HttpClientConnection() override;
  HttpClientConnection(const HttpClientConnection&) = delete;
  HttpClientConnection& operator=(const HttpClientConnection&) = delete;

  // 22 when a request is outstanding, else 0 (failures come later).
  int send_header(const std::string& host, const HttpRequest2& req, HttpContentStatus status);
  int send_header(const HttpRequest2& req, HttpContentStatus status);
  int send_request(const HttpRequest2& req) { return send_header(req, HTTPCONTENTSTATUS_COMPLETE); }
  // 0, 22 (misuse), 32 (connection gone or request aborted) or a write error.
  int send_body(const void* data, size_t n, HttpContentStatus status);
  // Drops the current request without any callback.
  void cancel();
  // cancel(), closes the connection and forgets all state.
  void reset();

  const HttpResponse2* response() const { return &m_rsp; }
  const HttpRequest2* request() const { return &m_req; }
  const DynBuffer* response_content() const { return &m_rsp.body().buffer(); }
  DynBuffer* response_content() { return &m_rsp.body().buffer(); }
  void append_response_content(const void* d, size_t n, HttpContentStatus s) {
    m_rsp.body().append(d, n, s);
  }
  int get_error() const { return m_error_code; }
  unsigned request_count() const { return m_request_count; }
  bool request_outstanding() const { return m_request_outstanding; }
  const std::string& host() const { return m_host; }
  Delegate* delegate() const { return m_delegate; }
  void delegate(Delegate* d) { m_delegate = d; }

 protected:
  void on_open() override;
  void on_close(int err) override;
  void on_data(void* data, size_t len, size_t* consumed) override;
  void on_inactivity(time_t now) override;

 private:
  void init_request(const HttpRequest2& req, bool complete);
  void http_connect(const std::string& host);
  void send_request();
  int send_content(const void* data, size_t n, bool complete);
  void complete_request();
  void process_close(int err, bool from_onclose);
  void defer_error(const char* msg, HttpStatus status, int err);
  void execute_deferred_call();
  static void deferred_cb(Selector2* selector, void* dpc);
  int deserialize_header(const char* src, size_t len, size_t* consumed);
  void header_failure(const char* src, size_t len);
  void chunk_failure(int ret, const char* at, size_t left);
  bool deliver(bool header_pending, const char* piece, size_t n, bool complete);

  Delegate* m_delegate;
  std::string m_host;
  HttpRequest2 m_req;
  HttpResponse2 m_rsp;
  int* m_cb_guard;
  DPC* m_dpc_context;
  uint64_t m_req_content_written;
  size_t m_rsp_bytes_needed;
  unsigned m_request_count;
  int m_error_code;
  bool m_request_outstanding;
  bool m_request_body_complete;
  bool m_header_deserialized;
  bool m_close_pending;
};

}  // namespace vorn
