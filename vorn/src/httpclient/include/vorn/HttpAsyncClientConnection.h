// Base for an application class that sends one HTTP request at a time over
// one TCP connection on a Selector2 loop and hears the answer through hooks:
// on_header when the header is in, on_chunk per chunk of a chunked body, and
// on_response when the response is complete or the request failed. The
// connection is kept for the next request to the same address and port.
// Interim 1xx responses are skipped; a request has a read time-out by
// default; a peer that closes before a length-framed response is complete
// is reported as a failure. Errors found while starting a request are
// reported from within request(). Loop thread only; a hook may delete the
// object.
#pragma once

#include <vorn/Export.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/TcpConnection2.h>

#include <cstddef>

namespace vorn {

class Selector2;

class QRVQD_API HttpAsyncClientConnection : public TcpClientConnection2 {
 public:
  static constexpr unsigned DEFAULT_CONNECT_TIMEOUT = 5;
  // Seconds without a byte from the server, once the request is written.
  static constexpr unsigned DEFAULT_READ_TIMEOUT = 600;

  explicit HttpAsyncClientConnection(Selector2* selector);
  ~HttpAsyncClientConnection() override;
  HttpAsyncClientConnection(const HttpAsyncClientConnection&) = delete;
  HttpAsyncClientConnection& operator=(const HttpAsyncClientConnection&) = delete;

  // -1 while a request is in progress (nothing else happens), else 0.
  int request(const HttpRequest2& req);
  // Forgets request, response and error; closes without any hook when a
  // request is in progress.
  void clear();

  unsigned connect_timeout() const { return m_con_timeout; }
  void connect_timeout(unsigned s) { m_con_timeout = s; }
  // 0 switches the read time-out off.
  unsigned max_inactivity() const { return m_max_inactive; }
  void max_inactivity(unsigned s) { m_max_inactive = s; }
  bool handling_request() const { return m_handling_req; }

 protected:
  virtual void on_header(HttpRequest2& req, HttpResponse2& rsp);
  // One chunk of a chunked body; size 0 for the last. The default collects
  // the chunks in the response body and calls on_response after the last.
  virtual void on_chunk(int err, HttpRequest2& req, const void* data, size_t size);
  // err 0: complete response; otherwise the failure, described by the reason.
  virtual void on_response(int err, HttpRequest2& req, HttpResponse2& rsp) = 0;

  void on_open() override;
  void on_close(int err) override;
  void on_data(void* data, size_t len, size_t* consumed) override;
  void on_inactivity(time_t now) override;

  HttpRequest2 m_req;
  HttpResponse2 m_rsp;
  int m_err;

 private:
  void do_connect();
  void send_request();
  void fail_now(const char* reason, int err);
  bool execute_on_header();
  bool execute_on_response();
  bool execute_on_chunk(const DynBuffer& buf);
  bool finish_request();
  void drop_if_bytes_left(bool left);

  int* m_cb_guard;
  unsigned m_con_timeout;
  unsigned m_max_inactive;
  size_t m_bytes_needed;
  bool m_header_deserialized;
  bool m_clearing;
  bool m_handling_req;
  unsigned m_cur_ip;
  unsigned short m_cur_port;
};

}  // namespace vorn
