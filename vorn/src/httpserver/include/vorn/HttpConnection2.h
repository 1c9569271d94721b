// vorn::HttpConnection2: the simple whole-request HTTP/1.x server connection
// on the first-generation loop, twin of HttpConnection3: each request with
// its Content-Length body goes to on_request, answered with send_response; a
// malformed request gets 400 "Malformed Request" and the connection closes.
#pragma once

#include <cstddef>

#include <vorn/Export.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/TcpServerConnection.h>

namespace vorn {

class QRVQD_API HttpConnection2 : public TcpServerConnection {
 public:
  HttpConnection2();
  ~HttpConnection2() override;

  // One whole request; cleared when the call returns.
  virtual void on_request(HttpRequest2& req) = 0;
  // Writes the whole response, then closes when the request asked for it,
  // the response is HTTP/1.0 or carries "Connection: close".
  int send_response(const HttpResponse2& rsp);

  void max_header_len(size_t n) { m_cur_request.max_header_len(n); }
  size_t max_header_len() const { return m_cur_request.max_header_len(); }

 protected:
  void on_data(void* data, size_t len, size_t* consumed) override;

 private:
  class Presence;

  HttpRequest2 m_cur_request;
  int m_bytes_needed;
  bool m_close_pending;
  bool* m_gone_flag;
};

}  // namespace vorn
