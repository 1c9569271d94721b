// The simple whole-request server connection on the second-generation loop.
#include <vorn/HttpConnection3.h>

#include <vorn/Logger.h>
#include <vorn/sys/networking.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "httpserver/HttpServerTexts.h"
#include "httpserver/request_timer.h"
#include "httpserver/simple_connection.h"
#include "net/hook_guard.h"

namespace vorn {

// Watches that queued output moves: a client that takes none of it for the
// write limit loses the connection. The connection keeps no other limit.
class HttpConnection3::Watch : public http_server_detail::TimeoutOwner {
 public:
  explicit Watch(HttpConnection3* c) : m_conn(c), timer(this) {
    HttpServerLimits none;
    none.header_timeout_ms = none.idle_timeout_ms = none.body_timeout_ms = 0;
    timer.limits(none);
  }
  void on_wait_expired(http_server_detail::Wait) override {}
  // Also while a close flushes the output: only this ends such a close.
  void on_write_stalled() override {
    if (m_conn->state() == TcpConnection2::PEND_CLOSE)
      m_conn->abort_drain();
    else
      m_conn->close_noflush(110);
  }
  void on_pause_poll() override { timer.pause_polling(false); }
  size_t output_queued() const override { return m_conn->write_buffer_size(); }
  uint64_t output_progress() const override { return m_conn->get_bytes_written(); }
  int output_socket() const override { return m_conn->sock(); }
  void write_timeout_ms(unsigned ms) {
    HttpServerLimits l = timer.limits();
    l.write_timeout_ms = ms;
    timer.limits(l);
  }

 private:
  HttpConnection3* m_conn;

 public:
  http_server_detail::RequestTimer<Selector2> timer;
};

HttpConnection3::HttpConnection3()
    : m_bytes_needed(0),
      m_close_pending(false),
      m_first_chunk(true),
      m_on_header_complete(false),
      m_gone_flag(nullptr),
      m_linger_timer(this),
      m_linger_ms(DEFAULT_LINGER_MS),
      m_closing(false),
      m_lingering(false),
      m_watch(new Watch(this)) {}

HttpConnection3::~HttpConnection3() {
  if (m_gone_flag != nullptr) *m_gone_flag = true;
  m_watch->timer.stop();
}

void HttpConnection3::write_timeout_ms(unsigned ms) { m_watch->write_timeout_ms(ms); }

unsigned HttpConnection3::write_timeout_ms() const {
  return m_watch->timer.limits().write_timeout_ms;
}

void HttpConnection3::watch_output() {
  if (dead()) return;
  m_watch->timer.bind(get_selector());
  m_watch->timer.watch_output();
}

void HttpConnection3::on_data(void* data, size_t len, size_t* consumed) {
  *consumed = 0;
  if (m_closing) {
    // Nothing after the last response is served: it is only drained.
    *consumed = len;
    return;
  }
  HookGuard alive(&m_gone_flag);
  const char* p = static_cast<const char*>(data);
  // Requests sent together are served in turn: the input stays in the
  // buffer and no further read would hand it over again.
  while (len != 0 && len >= m_bytes_needed) {
    size_t used = 0;
    const int r = m_cur_request.deserialize(p, len, &used);
    if (r < 0 || simple_connection::bad_host(m_cur_request) ||
        simple_connection::two_framings(m_cur_request)) {
      m_bytes_needed = 0;
      m_cur_request.clear();
      m_on_header_complete = false;
      // The refusal closes the connection; the rest of the input is moot.
      *consumed += len;
      send_response(simple_connection::malformed_request());
      return;
    }
    *consumed += used;
    p += used;
    len -= used;
    m_bytes_needed = static_cast<size_t>(r);
    if (!m_cur_request.header_deserialized()) return;
    if (!m_on_header_complete) {
      on_header(m_cur_request);
      if (alive.destroyed() || dead()) return;
      m_on_header_complete = true;
    }
    if (m_bytes_needed != 0) return;
    if (simple_connection::is_last_request(m_cur_request)) m_close_pending = true;
    on_request(m_cur_request);
    if (alive.destroyed()) return;
    m_cur_request.clear();
    m_on_header_complete = false;
    if (dead()) return;
    if (m_closing) {
      *consumed += len;
      return;
    }
  }
}

void HttpConnection3::on_header(HttpRequest2& req) {
  if (req.version() != HTTPVERSION_11) return;
  std::string expect;
  req.header().get_helper("Expect", expect);
  std::transform(expect.begin(), expect.end(), expect.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (expect == "100-continue") send_response(simple_connection::continue_response());
}

bool HttpConnection3::wants_close(const HttpResponse2& rsp) const {
  return m_close_pending || simple_connection::response_closes(rsp);
}

int HttpConnection3::send_response(const HttpResponse2& rsp) {
  if (m_closing) return SYS_ERROR_ECLOSED;
  void* w = reserve_write(rsp.approx_serialize_size());
  size_t n = 0;
  if (rsp.serialize(w, &n) != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpServerText::NOT_SENT);
    close(0);
    return -1;
  }
  // A send that fails closes the connection, and a hook may then delete it.
  HookGuard alive(&m_gone_flag);
  int err = commit_write(n);
  if (err == 0) err = flush();
  if (alive.destroyed()) return err;
  watch_output();
  if (wants_close(rsp)) close_gracefully();
  return err;
}

int HttpConnection3::send_chunk(const HttpResponse2& rsp) {
  if (m_closing) return SYS_ERROR_ECLOSED;
  if (rsp.body().get_lock() != nullptr) rsp.body().wait();
  void* w = reserve_write(rsp.approx_serialize_size());
  size_t n = 0;
  if (rsp.serialize_chunk(w, &n, m_first_chunk) != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpServerText::NOT_SENT);
    close(0);
    return -1;
  }
  // A send that fails closes the connection, and a hook may then delete it.
  HookGuard alive(&m_gone_flag);
  int err = commit_write(n);
  if (err == 0) err = flush();
  if (alive.destroyed()) return err;
  watch_output();
  m_first_chunk = false;
  // An empty piece is the chunked body's end: a connection that is to
  // close closes after it, never after an earlier piece.
  if (rsp.content_size() == 0 && wants_close(rsp)) close_gracefully();
  return err;
}

void HttpConnection3::close_gracefully() {
  if (m_closing || dead()) return;
  m_closing = true;
  if (write_buffer_size() == 0) start_linger();
}

void HttpConnection3::on_buffered_write() {
  if (m_closing && !m_lingering && write_buffer_size() == 0) start_linger();
}

void HttpConnection3::start_linger() {
  m_lingering = true;
  m_linger_timer.set_selector(get_selector());
  if (m_linger_ms == 0 || ::shutdown(sock(), SHUT_WR) != 0 ||
      m_linger_timer.set(static_cast<int>(m_linger_ms), &HttpConnection3::on_linger_end, nullptr) !=
          0) {
    close(0);
    return;
  }
  // The client's own close ends the wait early (the base class closes on
  // the end of the stream).
}

void HttpConnection3::on_linger_end(sys_time_t, int, void*) { close_noflush(0); }

}  // namespace vorn
