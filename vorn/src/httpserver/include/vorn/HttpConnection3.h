// vorn::HttpConnection3: a small abstract HTTP/1.x server connection on the
// second-generation loop for servers that want each request whole (header
// and Content-Length body) and answer it with one complete response, or a
// response in chunked pieces. Parsing is the request's own; every request
// the parser refuses is answered with HTTP/1.0 400 "Malformed Request" with
// "Connection: close", and the connection closes. Requests received
// together are served one after the other. An HTTP/1.0 request without
// "Connection: keep-alive" is the connection's last.
//
// A connection that closes after a response closes gracefully: once the
// last byte is written it shuts down its sending side, then reads and
// discards what the client still sends until the client closes or the
// linger time passes. Closing at once with unread input would make the
// kernel reset the connection, and the client could lose the end of the
// response. A client that takes none of its queued output for the write
// limit loses the connection.
#pragma once

#include <cstddef>
#include <memory>

#include <vorn/Export.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/HttpServerLimits.h>
#include <vorn/TcpConnection2.h>

namespace vorn {

class QRVQD_API HttpConnection3 : public TcpServerConnection2 {
 public:
  HttpConnection3();
  ~HttpConnection3() override;

  // One whole request; it is cleared when the call returns, so answer
  // inside the call or copy what is needed.
  virtual void on_request(HttpRequest2& req) = 0;

  // Writes the whole response, then closes when the request asked for it,
  // the response is HTTP/1.0 or carries "Connection: close". 0 or an error.
  int send_response(const HttpResponse2& rsp);
  // Writes one piece; the first after construction or reset() also writes
  // the status line and headers. An empty piece ends the response, and a
  // connection that is to close closes after it.
  int send_chunk(const HttpResponse2& rsp);
  void reset() { m_first_chunk = true; }
  // Answers "Expect: 100-continue" of an HTTP/1.1 request.
  void on_header(HttpRequest2& req);

  void max_header_len(size_t n) { m_cur_request.max_header_len(n); }
  size_t max_header_len() const { return m_cur_request.max_header_len(); }

  // Longest time input is drained after the last response before the
  // socket is closed.
  static constexpr unsigned DEFAULT_LINGER_MS = 2000;
  void linger_ms(unsigned ms) { m_linger_ms = ms; }
  unsigned linger_ms() const { return m_linger_ms; }
  // Longest time queued response bytes may go without any being taken by
  // the client; then the connection is dropped. 0 turns it off.
  static constexpr unsigned DEFAULT_WRITE_TIMEOUT_MS = HttpServerLimits::DEFAULT_WRITE_TIMEOUT_MS;
  void write_timeout_ms(unsigned ms);
  unsigned write_timeout_ms() const;

 protected:
  void on_data(void* data, size_t len, size_t* consumed) override;
  void on_buffered_write() override;

 private:
  bool wants_close(const HttpResponse2& rsp) const;
  // Closes after the output written so far, lingering as described above.
  void close_gracefully();
  void start_linger();
  void on_linger_end(sys_time_t, int, void*);
  class Watch;
  void watch_output();

  HttpRequest2 m_cur_request;
  size_t m_bytes_needed;
  bool m_close_pending;
  bool m_first_chunk;
  bool m_on_header_complete;
  // The flag of the innermost running call that may lose the connection
  // (a send, a hook); the destructor sets it.
  bool* m_gone_flag;
  Selector2::Timer<HttpConnection3> m_linger_timer;
  unsigned m_linger_ms;
  bool m_closing;
  bool m_lingering;
  std::unique_ptr<Watch> m_watch;
};

}  // namespace vorn
