// vorn::HttpConnection2: the simple whole-request HTTP/1.x server connection
// on the first-generation loop, twin of HttpConnection3: each request with
// its Content-Length body goes to on_request, answered with send_response; a
// malformed request gets HTTP/1.0 400 "Malformed Request" with "Connection:
// close" and the connection closes.
// The limits of HttpServerLimits.h hold here too: time limits on the
// header, the wait between requests, the body and the output; a header under
// way at its time limit gets 408 and a body beyond the limit 413, each
// HTTP/1.0 with "Connection: close", and the connection closes. Requests
// sent ahead are read only once the responses before them have left; an
// HTTP/1.0 request without a keep-alive token is answered and the
// connection closes. A connection that closes after a response shuts its
// sending side once the last byte has left and drains what the client still
// sends for at most limits().linger_ms, so that the client receives the
// whole response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <vorn/Export.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/HttpServerLimits.h>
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

  // The connection's limits; the defaults until set. The connection cap
  // and header budget are a service's and play no part here.
  void set_limits(const HttpServerLimits& limits);
  const HttpServerLimits& limits() const;

 protected:
  void on_open() override;
  void on_data(void* data, size_t len, size_t* consumed) override;

 private:
  class Watch;
  friend class Watch;

  void refuse(const HttpResponse2& rsp);
  void on_wait_expired(int wait);
  void on_write_stalled();
  void on_pause_poll();
  void close_gracefully();
  void start_linger();

  HttpRequest2 m_cur_request;
  int m_bytes_needed;
  bool m_close_pending;
  // The flag of the innermost running call that may lose the connection
  // (a send, a hook, the closer); the destructor sets it.
  bool* m_gone_flag;
  std::unique_ptr<Watch> m_watch;
  // Bytes ever queued for the peer: less what is still queued, what left.
  uint64_t m_bytes_queued;
  // Reading stopped until the responses already queued have left.
  bool m_out_paused;
};

}  // namespace vorn
