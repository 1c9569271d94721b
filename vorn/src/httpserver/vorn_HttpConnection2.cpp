// The simple whole-request server connection on the first-generation loop.
#include <vorn/HttpConnection2.h>

#include <vorn/Logger.h>

#include "httpserver/HttpServerTexts.h"
#include "httpserver/request_timer.h"
#include "httpserver/simple_connection.h"
#include "net/hook_guard.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace vorn {

namespace {

using http_server_detail::Wait;

// Every refusal speaks HTTP/1.0, as the malformed-request one does.
HttpResponse2 closing_error(HttpStatus status, const char* reason) {
  HttpResponse2 rsp;
  rsp.version(HTTPVERSION_10);
  rsp.status(status);
  rsp.reason(reason);
  rsp.header().set_helper("Connection", "close");
  return rsp;
}

// HTTP/1.0 keeps a connection only when the request asks for it.
bool keeps_alive_10(const HttpRequest2& req) {
  std::string value;
  if (!req.header().get_helper("Connection", value)) return false;
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value.find("keep-alive") != std::string::npos;
}

}  // namespace

class HttpConnection2::Watch : public http_server_detail::TimeoutOwner {
 public:
  explicit Watch(HttpConnection2* c) : m_conn(c), timer(this) {}
  void on_wait_expired(Wait w) override { m_conn->on_wait_expired(w); }
  void on_write_stalled() override { m_conn->on_write_stalled(); }
  void on_pause_poll() override { m_conn->on_pause_poll(); }
  size_t output_queued() const override { return m_conn->write_buffer_size(); }
  uint64_t output_progress() const override {
    return m_conn->m_bytes_queued - m_conn->write_buffer_size();
  }
  int output_socket() const override { return m_conn->sock(); }
  void on_linger_end(sys_time_t, int, void*) {
    linger->clear();
    m_conn->close(false, 0);
  }

 private:
  HttpConnection2* m_conn;

 public:
  http_server_detail::RequestTimer<Selector> timer;
  // The connection closes once its last response has left: input is only
  // drained from then on.
  bool closing = false;
  bool lingering = false;
  std::unique_ptr<detail::LoopTimer<Selector, Watch>> linger;
};

HttpConnection2::HttpConnection2()
    : m_bytes_needed(0),
      m_close_pending(false),
      m_gone_flag(nullptr),
      m_watch(new Watch(this)),
      m_bytes_queued(0),
      m_out_paused(false) {}

HttpConnection2::~HttpConnection2() {
  if (m_gone_flag != nullptr) *m_gone_flag = true;
  m_watch->timer.stop();
}

void HttpConnection2::set_limits(const HttpServerLimits& limits) { m_watch->timer.limits(limits); }

const HttpServerLimits& HttpConnection2::limits() const { return m_watch->timer.limits(); }

void HttpConnection2::on_open() {
  m_watch->timer.bind(get_selector());
  m_watch->timer.wait_for(http_server_detail::WAIT_HEADER);
}

void HttpConnection2::refuse(const HttpResponse2& rsp) {
  m_bytes_needed = 0;
  m_cur_request.clear();
  m_watch->timer.wait_for(http_server_detail::WAIT_NONE);
  send_response(rsp);
}

void HttpConnection2::on_wait_expired(int wait) {
  if (wait == http_server_detail::WAIT_HEADER) {
    // A header under way is answered; a connection that sent nothing just
    // closes.
    if (read_buffer_size() != 0 || m_cur_request.header_deserialized()) {
      refuse(closing_error(HTTPSTATUS_REQUEST_TIMEOUT, HttpServerText::REQUEST_TIMEOUT));
      return;
    }
  }
  close(wait != http_server_detail::WAIT_BODY, 110);
}

// Also while a close flushes the output: only this ends such a close. The
// closer may delete the connection, which is not touched after it.
void HttpConnection2::on_write_stalled() {
  if (state() == PEND_CLOSE)
    abort_drain();
  else
    close(false, 110);
}

void HttpConnection2::on_pause_poll() {
  if (dead()) {
    m_watch->timer.pause_polling(false);
    return;
  }
  if (m_watch->closing) {
    if (write_buffer_size() != 0) {
      m_watch->timer.rearm();
      return;
    }
    m_watch->timer.pause_polling(false);
    start_linger();
    return;
  }
  if (write_buffer_size() != 0) {
    m_watch->timer.rearm();
    return;
  }
  m_out_paused = false;
  m_watch->timer.pause_polling(false);
  m_watch->timer.wait_for(read_buffer_size() != 0 ? http_server_detail::WAIT_HEADER
                                                  : http_server_detail::WAIT_IDLE);
  HookGuard alive(&m_gone_flag);
  pause_reading(false);
  if (alive.destroyed()) return;
  // The requests already read wait in the buffer: hand them over now.
  if (read_buffer_size() != 0) on_read(0, nullptr);
}

void HttpConnection2::on_data(void* data, size_t len, size_t* consumed) {
  *consumed = 0;
  if (m_watch->closing) {
    // Nothing after the last response is served: it is only drained.
    *consumed = len;
    return;
  }
  if (m_out_paused) return;
  HookGuard alive(&m_gone_flag);
  const char* p = static_cast<const char*>(data);
  if (len != 0) {
    if (m_watch->timer.waiting() == http_server_detail::WAIT_IDLE)
      m_watch->timer.wait_for(http_server_detail::WAIT_HEADER);
    else
      m_watch->timer.touch();
    // A body is parsed only once it is all in: until then what has arrived
    // waits unread, and it counts towards the minimum rate all the same.
    if (m_cur_request.header_deserialized())
      m_watch->timer.body_progress(m_cur_request.body().size() + len);
  }
  // Requests sent together are served in turn.
  while (len != 0 && (m_bytes_needed <= 0 || len >= static_cast<size_t>(m_bytes_needed))) {
    if (m_watch->timer.waiting() == http_server_detail::WAIT_IDLE)
      m_watch->timer.wait_for(http_server_detail::WAIT_HEADER);
    const bool had_header = m_cur_request.header_deserialized();
    size_t used = 0;
    const int r = m_cur_request.deserialize(p, len, &used);
    m_bytes_needed = r;
    // HTTP/1.0 has no transfer codings: what a coded body leaves behind
    // must never be read as a request of its own.
    const bool coded_10 = r >= 0 && m_cur_request.header_deserialized() &&
                          m_cur_request.version() == HTTPVERSION_10 &&
                          m_cur_request.header().exists_lower("transfer-encoding");
    if (r < 0 || coded_10 || simple_connection::bad_host(m_cur_request) ||
        simple_connection::two_framings(m_cur_request)) {
      *consumed += len;
      refuse(simple_connection::malformed_request());
      return;
    }
    if (m_cur_request.header_deserialized()) {
      const HttpHeader2& h = m_cur_request.header();
      // Taken literally: a limit of 0 refuses every body byte.
      const uint64_t max = m_watch->timer.limits().max_body_size;
      const uint64_t held = m_cur_request.body().size() + (len - used);
      const bool over = (h.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
                         h.get_content_length() > max) ||
                        (h.is_chunked() && held > max);
      if (over) {
        *consumed += len;
        refuse(closing_error(HTTPSTATUS_REQUEST_ENTITY_TOO_LARGE, HttpServerText::BODY_TOO_LARGE));
        return;
      }
      if (!had_header) m_watch->timer.wait_for(http_server_detail::WAIT_BODY);
      m_watch->timer.body_progress(m_cur_request.body().size() + (len - used));
    }
    *consumed += used;
    p += used;
    len -= used;
    if (r != 0) return;
    if (simple_connection::asks_close(m_cur_request) ||
        (m_cur_request.version() == HTTPVERSION_10 && !keeps_alive_10(m_cur_request)))
      m_close_pending = true;
    m_watch->timer.wait_for(http_server_detail::WAIT_NONE);
    on_request(m_cur_request);
    if (alive.destroyed()) return;
    m_cur_request.clear();
    if (dead()) return;
    if (m_watch->closing) {
      *consumed += len;
      return;
    }
    if (write_buffer_size() != 0) {
      // The client is not taking its responses: read no further requests
      // until they have left.
      m_out_paused = true;
      pause_reading(true);
      m_watch->timer.pause_polling(true);
      return;
    }
    m_watch->timer.wait_for(len != 0 ? http_server_detail::WAIT_HEADER
                                     : http_server_detail::WAIT_IDLE);
  }
}

int HttpConnection2::send_response(const HttpResponse2& rsp) {
  void* w = reserve_write(rsp.approx_serialize_size());
  size_t n = 0;
  if (w == nullptr || rsp.serialize(w, &n) != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpServerText::NOT_SENT);
    close(true, 0);
    return -1;
  }
  m_bytes_queued += n;
  // A send that fails closes the connection, and its closer may delete it.
  HookGuard alive(&m_gone_flag);
  int err = commit_write(n);
  if (err == 0) err = flush();
  if (alive.destroyed()) return err;
  m_watch->timer.watch_output();
  if (m_close_pending || simple_connection::response_closes(rsp)) close_gracefully();
  return err;
}

// Closing a socket with input still unread makes the kernel reset the
// connection, and the client may lose the end of the response. So the
// sending side is shut once the last byte has left, and what the client
// still sends is read and dropped until it closes or the linger time ends.
void HttpConnection2::close_gracefully() {
  if (m_watch->closing || dead()) return;
  m_watch->closing = true;
  m_watch->timer.wait_for(http_server_detail::WAIT_NONE);
  m_out_paused = false;
  HookGuard alive(&m_gone_flag);
  pause_reading(false);
  if (alive.destroyed()) return;
  if (write_buffer_size() == 0)
    start_linger();
  else
    m_watch->timer.pause_polling(true);  // looks when the output has left
}

void HttpConnection2::start_linger() {
  if (m_watch->lingering || dead()) return;
  m_watch->lingering = true;
  const unsigned ms = limits().linger_ms;
  Selector* loop = get_selector();
  if (ms != 0 && loop != nullptr && ::shutdown(sock(), SHUT_WR) == 0) {
    m_watch->linger.reset(new detail::LoopTimer<Selector, Watch>(m_watch.get(), loop));
    if (m_watch->linger->set(static_cast<int>(ms), &Watch::on_linger_end, nullptr) == 0) return;
  }
  close(true, 0);
}

}  // namespace vorn
