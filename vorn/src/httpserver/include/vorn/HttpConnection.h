// vorn::HttpConnection: the first-generation HTTP server connection, one per
// socket accepted by a vorn::TcpServer<HttpConnection> on the default
// first-generation loop. It reads requests with Content-Length bodies (GET
// and POST are served), hands each to handle_request, writes the response
// and closes after a response that asks for it. Parse failures are answered
// with plain-text error pages through handle_error. Bodies are capped, and a
// request whose framing cannot be read is refused, never guessed at. Header
// lines are stored as they come, a repeated name joining its values with a
// comma; Host is one of them and is not checked (this connection does not
// route on it), and the host of a target in absolute form comes first in
// it. The protocol text is stored as it comes, whatever version it names;
// an "HTTP/1.0" request without "Connection: keep-alive" is the
// connection's last.
//
// Requests sent ahead are read one at a time: the next one only once the
// response to the one before has been sent and has left. A handler that
// returns false without sending owes that response and gives it later with
// send_response; until then the request object stays as it saw it, and the
// requests behind wait in the client's socket. A handler that never
// answers thus ends the exchange on its connection. (A handler that returns
// true owes nothing: its response is sent at once, or not at all when it is
// not a 200 and handle_error declines it, and the next request is read.)
// A client that leaves, or fails, is removed as soon as it is seen to,
// unless it only ended its input while an answer is owed: it still gets
// that answer if it comes within answer_wait_ms, and the connection closes
// behind it; otherwise the connection is removed then. While reading waits
// behind an owed answer, the client's end is looked for every end_check_ms.
//
// A connection that closes after a response closes gracefully: once the
// last byte is written it shuts down its sending side, then reads and
// discards what the client still sends until the client closes or the
// linger time passes, so the kernel never resets a connection whose client
// has not read the whole response yet.
#pragma once

#include <cstddef>
#include <string>

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/HttpRequest.h>
#include <vorn/HttpResponse.h>
#include <vorn/Selector.h>
#include <vorn/TcpServer.h>

namespace vorn {

class QRVQD_API HttpConnection {
 public:
  // Header blocks and bodies larger than these are refused (413).
  static constexpr size_t MAX_HEADER_SIZE = 4096;
  static constexpr size_t MAX_BODY_SIZE = 16 * 1024 * 1024;
  // Longest time input is drained after the last response before the
  // socket is closed.
  static constexpr unsigned DEFAULT_LINGER_MS = 2000;
  // Longest time a client that has ended its input is held for an answer it
  // is still owed; 0 removes it at once.
  static constexpr unsigned DEFAULT_ANSWER_WAIT_MS = 30000;
  // How often the socket is asked whether the client has ended its input
  // while reading waits behind an owed answer (0 is taken as 1).
  static constexpr unsigned DEFAULT_END_CHECK_MS = 1000;

  HttpConnection(TcpServer<HttpConnection>* server, int sock, const std::string& description);
  virtual ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Starts reading.
  void setup();
  void on_read(sys_time_t ctime, void* closure);
  void on_write(sys_time_t ctime, void* closure);
  const std::string& description() const { return m_description; }
  void linger_ms(unsigned ms) { m_linger_ms = ms; }
  unsigned linger_ms() const { return m_linger_ms; }
  // Both take effect from the next wait on.
  void answer_wait_ms(unsigned ms) { m_answer_wait_ms = ms; }
  unsigned answer_wait_ms() const { return m_answer_wait_ms; }
  void end_check_ms(unsigned ms) { m_end_check_ms = ms; }
  unsigned end_check_ms() const { return m_end_check_ms; }

  // Fills the response; true to send it. The default sends nothing.
  virtual bool handle_request(HttpRequest& request, HttpResponse& response);
  // Turns the response into a plain-text error page; true to send it.
  virtual bool handle_error(HttpRequest& request, HttpResponse& response);

 protected:
  // Writes a response (a handler that answers later calls it, once, on the
  // loop's thread). The answered request's close rules apply as they do to
  // a response returned by handle_request.
  void send_response(HttpResponse& response);

 private:
  class Presence;
  enum class Wait { NONE, END_CHECK, ANSWER };

  void serve();
  void update_read();
  void update_wait();
  void on_end_check(sys_time_t ctime, int msecs, void* closure);
  void on_answer_wait_end(sys_time_t ctime, int msecs, void* closure);
  int parse_request(HttpRequest& request, HttpResponse& response);
  int refuse(HttpResponse& response, int status, const std::string& reason);
  void remove();
  void start_linger();
  void on_linger_read(sys_time_t ctime, void* closure);
  void on_linger_end(sys_time_t ctime, int msecs, void* closure);

  TcpServer<HttpConnection>* m_server;
  Selector::Socket<HttpConnection> m_socket;
  const std::string m_description;
  bool m_skip_header;
  bool m_expire_after_write;
  DynBuffer m_read_buffer;
  DynBuffer m_write_buffer;
  HttpRequest m_request;
  HttpResponse m_response;
  // Offset of the body of a request whose header was parsed.
  size_t m_body_start;
  // Where the search for the header's end resumes, so a slow sender does
  // not make every read rescan the whole header.
  size_t m_scan_from;
  bool* m_gone_flag;
  // handle_request returned false (or is still running) and send_response
  // has not been called for its request yet.
  bool m_answer_owed;
  // serve() is running further up the stack.
  bool m_serving;
  // The client's end of input was read while an answer was owed: nothing
  // more comes.
  bool m_input_ended;
  // The client's end of input was seen behind requests not served yet.
  bool m_end_seen;
  Selector::Timer<HttpConnection> m_linger_timer;
  unsigned m_linger_ms;
  // Looks for the client's end while reading waits, then bounds the wait
  // for the owed answer.
  Selector::Timer<HttpConnection> m_wait_timer;
  Wait m_wait;
  unsigned m_answer_wait_ms;
  unsigned m_end_check_ms;
};

}  // namespace vorn
