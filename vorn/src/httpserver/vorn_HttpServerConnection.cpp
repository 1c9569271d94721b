// The streaming HTTP/1.x server connection: request parsing on the TCP base's
// input buffer (in place, no copies), response framing and keep-alive, and
// the reset between requests. See HttpServerConnection.h for the contract.
#include <vorn/HttpServerConnection.h>

#include <vorn/Logger.h>
#include <vorn/tiko_utils.h>
#include <vorn/utils/dump.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "http/http_internal.h"
#include "httpserver/HttpServerTexts.h"
#include "httpserver/once_a_second.h"
#include "httpserver/request_timer.h"
#include "httpserver/simple_connection.h"
#include "net/hook_guard.h"
#include "util/printable_excerpt.h"

namespace vorn {

namespace T = HttpServerText;

namespace {

constexpr size_t DUMP_LIMIT = 500;
constexpr uint64_t NO_LENGTH = ~static_cast<uint64_t>(0);
// A response announced with this length may end early: its sender did not
// know the length and the connection closes after it instead.
constexpr uint64_t UNKNOWN_LENGTH_MARK = 2147483647;
constexpr int ERR_PROTO = 71;
constexpr int ERR_PIPE = 32;
constexpr int ERR_INVAL = 22;
constexpr int ERR_TIMEDOUT = 110;

using http_server_detail::Wait;

// The times of the last line of each kind of limit reached.
using http_server_detail::once_a_second;
std::atomic<uint64_t> g_budget_logged{0};
std::atomic<uint64_t> g_timeout_logged{0};
std::atomic<uint64_t> g_stall_logged{0};
std::atomic<uint64_t> g_body_logged{0};
// And of the dumps of refused requests: a client can send such requests
// one after the other, each up to the header or body limit.
std::atomic<uint64_t> g_refused_body_logged{0};
std::atomic<uint64_t> g_bad_header_logged{0};

const char* wait_text(int w) {
  switch (w) {
    case http_server_detail::WAIT_HEADER:
      return HttpServerText::WAIT_HEADER_TEXT;
    case http_server_detail::WAIT_IDLE:
      return HttpServerText::WAIT_IDLE_TEXT;
    default:
      return HttpServerText::WAIT_BODY_TEXT;
  }
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

size_t skip_space(const char* p, size_t len) {
  size_t i = 0;
  while (i < len && is_space(p[i])) ++i;
  return i;
}

bool level_allows(LogLevel level) { return Logger::pass_minimum_log_setting_p(level); }

// Dumps of input that may hold a request header show credentials censored.
struct SafeDump {
  SafeDump(const char* p, size_t n) : m_text(http_detail::censor_header_lines(p, n)) {}
  std::string m_text;
};
std::ostream& operator<<(std::ostream& os, const SafeDump& d) {
  return os << hex_dump(d.m_text.data(), d.m_text.size());
}

// A request as a log record shows it: the request line and the header
// lines, credentials censored, with every byte a client chose escaped (a
// header value may hold any byte but CR, LF and NUL) and at most
// DUMP_LIMIT of them in all; then a dump of the body's first DUMP_LIMIT
// bytes at most.
struct RequestExcerpt {
  const HttpRequest2& req;
};
std::ostream& operator<<(std::ostream& os, const RequestExcerpt& r) {
  std::ostringstream printed;
  printed << HttpRequestPrinter(r.req, true, false, true);
  const std::string text = printed.str();
  size_t left = DUMP_LIMIT;
  size_t b = 0;
  for (;;) {
    const size_t nl = text.find('\n', b);
    const size_t e = nl == std::string::npos ? text.size() : nl;
    if (e - b > left) {
      // Cut inside this line, so the printer's own line ends stay as they are.
      os << PrintableExcerpt{text.data() + b, text.size() - b, left};
      break;
    }
    os << PrintableExcerpt{text.data() + b, e - b, e - b};
    left -= e - b;
    if (nl == std::string::npos) break;
    os << '\n';
    b = nl + 1;
  }
  const HttpBody& body = r.req.body();
  return os << hex_dump(body.data(), std::min(body.size(), DUMP_LIMIT));
}

// The request's URL in a log line, bounded as any text a client chose.
PrintableExcerpt url_text(const HttpRequest2& req) {
  return printable_excerpt(req.url().to_string());
}

// The method token runs to the first blank, and only the eight methods,
// written as they are, are methods: one with any other byte in it, or in
// another case, is none.
bool is_method_token(const char* p, const char* end) {
  static const char* const methods[] = {"GET",   "PUT",    "POST",    "HEAD",
                                        "TRACE", "DELETE", "CONNECT", "OPTIONS"};
  const char* e = p;
  while (e < end && !is_space(*e)) ++e;
  const size_t len = static_cast<size_t>(e - p);
  for (const char* m : methods)
    if (std::strlen(m) == len && std::memcmp(p, m, len) == 0) return true;
  return false;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

// The deferred call of a resume: the token outlives a connection deleted
// in the meantime, whose destructor unhooks it.
struct HttpServerConnection::Resume {
  HttpServerConnection* conn;
};

// The connection's time limits, driven by one loop timer.
class HttpServerConnection::Watch : public http_server_detail::TimeoutOwner {
 public:
  explicit Watch(HttpServerConnection* c) : m_conn(c), timer(this) {}
  void on_wait_expired(Wait w) override { m_conn->on_wait_expired(w); }
  void on_write_stalled() override { m_conn->on_write_stalled(); }
  void on_pause_poll() override { m_conn->on_pause_poll(); }
  size_t output_queued() const override { return m_conn->write_buffer_size(); }
  uint64_t output_progress() const override { return m_conn->get_bytes_written(); }
  int output_socket() const override { return m_conn->sock(); }

 private:
  HttpServerConnection* m_conn;

 public:
  http_server_detail::RequestTimer<Selector2> timer;
};

HttpServerConnection::HttpServerConnection()
    : m_rsp_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED),
      m_req_connection_type(HTTPCONNECTIONTYPE_UNDEFINED),
      m_req_version(HTTPVERSION_UNDEFINED),
      m_req_bytes_needed(0),
      m_rsp_content_length(0),
      m_rsp_content_written(0),
      m_error_code(0),
      m_header_deserialized(false),
      m_close_pending(false),
      m_request_outstanding(false),
      m_request_body_complete(false),
      m_shutdown(false),
      m_compress_rsp(false),
      m_header_scan_from(0),
      m_in_on_data(false),
      m_gone_flag(nullptr),
      m_resume(nullptr),
      m_watch(new Watch(this)),
      m_body_budget_spent(false),
      m_body_received(0),
      m_chunk_left(0),
      m_chunk_crlf(false),
      m_body_paused(false) {
  disable_synchronous_callbacks();
  linger_on_close(m_watch->timer.limits().linger_ms);
}

HttpServerConnection::~HttpServerConnection() {
  if (m_gone_flag != nullptr) *m_gone_flag = true;
  if (m_resume != nullptr) m_resume->conn = nullptr;
  m_header_share.release();
  m_body_share.release();
  m_watch->timer.stop();
}

void HttpServerConnection::set_limits(const HttpServerLimits& limits) {
  m_watch->timer.limits(limits);
  linger_on_close(limits.linger_ms);
}

const HttpServerLimits& HttpServerConnection::limits() const { return m_watch->timer.limits(); }

uint64_t HttpServerConnection::wait_started_ms() const { return m_watch->timer.wait_start(); }

uint64_t HttpServerConnection::body_rate() const { return m_watch->timer.body_rate(); }

bool HttpServerConnection::body_below_min_rate() const {
  return reading_body() && m_watch->timer.body_below_min_rate();
}

void HttpServerConnection::drop(int err) {
  if (dead()) return;
  const bool tell = m_request_outstanding;
  close_noflush(err);
  if (tell) on_close(err);
}

void HttpServerConnection::on_open() {
  m_watch->timer.bind(get_selector());
  m_watch->timer.wait_for(http_server_detail::WAIT_HEADER);
}

void HttpServerConnection::after_write() { m_watch->timer.watch_output(); }

// ---- limits -----------------------------------------------------------------

bool HttpServerConnection::ByteShare::allows(uint64_t held, size_t free, size_t limit) const {
  if (total == nullptr) return true;
  const uint64_t over = held > free ? held - free : 0;
  if (over <= counted) return true;
  return over - counted <= limit - std::min(*total, limit);
}

void HttpServerConnection::ByteShare::count(uint64_t held, size_t free) {
  if (total == nullptr) return;
  const uint64_t over = held > free ? held - free : 0;
  if (over <= counted) return;
  *total += static_cast<size_t>(over - counted);
  counted = static_cast<size_t>(over);
}

void HttpServerConnection::ByteShare::release() {
  if (total != nullptr) *total -= std::min(*total, counted);
  counted = 0;
}

// The size is taken literally: a limit of 0 refuses every body byte.
bool HttpServerConnection::over_body_limit(uint64_t more) const {
  const uint64_t max = limits().max_body_size;
  return more > max || m_body_received > max - more;
}

void HttpServerConnection::refuse_body() {
  HttpResponse2 rsp;
  // A refusal, like those of handle_bad_request.
  rsp.version(HTTPVERSION_10);
  if (m_body_budget_spent) {
    rsp.status(HTTPSTATUS_SERVICE_UNAVAILABLE);
    rsp.reason(T::HEADER_BUDGET);
  } else {
    rsp.status(HTTPSTATUS_REQUEST_ENTITY_TOO_LARGE);
    rsp.reason(T::BODY_TOO_LARGE);
  }
  rsp.header().set_connection_close();
  send(rsp, nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
}

void HttpServerConnection::on_wait_expired(int wait) {
  // A closed connection kept by its owner has nothing left to wait for: its
  // handler already heard how it ended.
  if (dead()) return;
  if (once_a_second(g_timeout_logged))
    VORN_LOG(VORN_LOG_INFO, T::TIMED_OUT << wait_text(wait) << T::FROM << peer_name());
  if (wait == http_server_detail::WAIT_HEADER &&
      skip_space(reinterpret_cast<const char*>(read_buffer()), read_buffer_size()) <
          read_buffer_size()) {
    m_header_share.release();
    handle_bad_request(reinterpret_cast<const char*>(read_buffer()), read_buffer_size(),
                       HTTPSTATUS_REQUEST_TIMEOUT, T::REQUEST_TIMEOUT);
    return;
  }
  if (wait == http_server_detail::WAIT_BODY) {
    const bool tell = m_request_outstanding;
    close_noflush(ERR_TIMEDOUT);
    if (tell) on_close(ERR_TIMEDOUT);
    return;
  }
  // Nothing owed and nothing unread: no need to linger over the close.
  if (write_buffer_size() == 0)
    close_noflush(ERR_TIMEDOUT);
  else
    close(ERR_TIMEDOUT);
}

void HttpServerConnection::on_write_stalled() {
  if (once_a_second(g_stall_logged)) VORN_LOG(VORN_LOG_INFO, T::WRITE_STALLED << peer_name());
  if (state() == PEND_CLOSE) {
    abort_drain();
    return;
  }
  const bool tell = m_request_outstanding && !dead();
  close_noflush(ERR_TIMEDOUT);
  if (tell) on_close(ERR_TIMEDOUT);
}

void HttpServerConnection::on_pause_poll() {
  if (!m_body_paused) {
    m_watch->timer.pause_polling(false);
    return;
  }
  // Paused inside a body: until the handler has taken it; paused between
  // requests: until the client has taken enough of the output.
  const bool waiting = m_header_deserialized ? m_request_outstanding && body_lagging()
                                             : write_buffer_size() > MAX_QUEUED_OUTPUT;
  if (!dead() && waiting) {
    m_watch->timer.rearm();
    return;
  }
  m_body_paused = false;
  m_watch->timer.pause_polling(false);
  if (dead()) return;
  // A failure to read again closes the connection, and on_close's hooks
  // may delete it.
  HookGuard alive(&m_gone_flag);
  pause_reading(false);
  if (alive.destroyed()) return;
  if (read_buffer_size() != 0) trigger_on_data();
}

void HttpServerConnection::set_request_key(const std::string& key) {
  m_req.header().set_helper("X-Qrva-Request-Key", key);
}

void HttpServerConnection::on_request(const HttpRequest2&) {}

void HttpServerConnection::on_cancel(int) {}

void HttpServerConnection::on_header(const HttpRequest2& req, HttpContentStatus status) {
  if (status == HTTPCONTENTSTATUS_COMPLETE) on_request(req);
}

void HttpServerConnection::on_body(const char* data, size_t n, HttpContentStatus status) {
  m_req.body().append(data, n, status);
  if (status == HTTPCONTENTSTATUS_COMPLETE) on_request(m_req);
}

// ---- reading ----------------------------------------------------------------

void HttpServerConnection::on_data(void* data, size_t len, size_t* consumed) {
  *consumed = 0;
  char* p = static_cast<char*>(data);
  VORN_DEBUG_SUBJ(DEB_TRACE, T::SUBJECT_DUMP,
                  T::ON_DATA << len << T::NEED << m_req_bytes_needed << T::RCVD
                             << (m_header_deserialized ? 1 : 0) << " / "
                             << (m_request_body_complete ? 1 : 0) << T::DUMP
                             << SafeDump(p, std::min(len, DUMP_LIMIT)));
  if (m_body_paused) return;
  if (m_header_deserialized && !m_request_body_complete) m_watch->timer.touch();
  if (len < m_req_bytes_needed) return;

  HookGuard presence(&m_gone_flag);
  const bool outer = !m_in_on_data;
  m_in_on_data = true;
  struct Reset {
    HookGuard& presence;
    bool& flag;
    bool outer;
    ~Reset() {
      if (outer && !presence.destroyed()) flag = false;
    }
  } reset{presence, m_in_on_data, outer};

  auto advance = [&](size_t used) {
    *consumed += used;
    p += used;
    len -= used;
  };

  for (;;) {
    bool header_pending = false;
    bool need_body = true;
    if (!m_header_deserialized) {
      if (len != 0 && write_buffer_size() > MAX_QUEUED_OUTPUT) {
        // A request sent ahead waits until the client takes its answers.
        m_body_paused = true;
        pause_reading(true);
        m_watch->timer.pause_polling(true);
        return;
      }
      if (len != 0 && m_watch->timer.waiting() == http_server_detail::WAIT_IDLE)
        m_watch->timer.wait_for(http_server_detail::WAIT_HEADER);
      size_t used = 0;
      const int r = deserialize_header(p, len, &used);
      if (r < 0 || presence.destroyed()) return;
      advance(used);
      m_req_bytes_needed = static_cast<size_t>(r) + len;
      if (r == 1) {
        if (m_header_share.allows(len, FREE_HEADER_BYTES, limits().max_header_bytes)) {
          m_header_share.count(len, FREE_HEADER_BYTES);
        } else {
          if (once_a_second(g_budget_logged))
            VORN_LOG(VORN_LOG_WARN, T::HEADER_BUDGET_REACHED << peer_name());
          m_header_share.release();
          handle_bad_request(p, len, HTTPSTATUS_SERVICE_UNAVAILABLE, T::HEADER_BUDGET);
        }
        return;
      }
      m_header_share.release();
      m_header_deserialized = true;
      m_request_outstanding = true;
      m_body_received = 0;
      m_chunk_left = 0;
      m_chunk_crlf = false;
      VORN_DEBUG_SUBJ(DEB_TRACE, T::SUBJECT, T::REQUEST_HEADER << RequestExcerpt{m_req});
      const HttpHeader2& h = m_req.header();
      const bool with_length =
          h.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
      if (with_length && h.get_content_length() == 0) {
        m_request_body_complete = true;
        need_body = false;
        m_watch->timer.wait_for(http_server_detail::WAIT_NONE);
        deliver_header(HTTPCONTENTSTATUS_COMPLETE);
        if (presence.destroyed() || dead()) return;
      } else if (with_length && over_body_limit(h.get_content_length())) {
        // Announced beyond the limit: the header alone goes first, so that
        // a route streaming its body can take it, and any other is refused
        // before a byte of the body is held.
        m_watch->timer.wait_for(http_server_detail::WAIT_BODY);
        deliver_header(HTTPCONTENTSTATUS_CONTINUE);
        if (presence.destroyed() || dead()) return;
        if (body_limited()) {
          end_with_refusal();
          return;
        }
        if (m_req.get_expect_continue()) send_100_continue();
        if (len == 0) return;
      } else {
        m_watch->timer.wait_for(http_server_detail::WAIT_BODY);
        if (m_req.get_expect_continue()) send_100_continue();
        if (len == 0) {
          deliver_header(HTTPCONTENTSTATUS_CONTINUE);
          return;
        }
        header_pending = true;
      }
    } else if (m_request_body_complete) {
      report_unread(p, len, true);
      const size_t ws = skip_space(p, len);
      advance(ws);
      // Requests sent ahead wait in the buffer; the socket waits too.
      if (len != 0) pause_reading(true);
      return;
    } else if (len == 0) {
      return;
    }

    // The body, piece by piece, unless the request had none. A hook may
    // complete the response and so reset the flags: the loop follows the
    // framing's own end instead.
    while (need_body) {
      const char* piece = nullptr;
      size_t n = 0;
      size_t used = 0;
      bool complete = false;
      const int r = next_piece(p, len, &used, &piece, &n, &complete);
      const char* reason = r == -1 ? T::MALFORMED_CHUNK_HEADER : T::MALFORMED_CHUNK_TRAILER;
      if (r < 0) {
        if (m_request_outstanding && header_pending) {
          handle_bad_request(p, len, HTTPSTATUS_BAD_REQUEST, reason);
        } else if (m_request_outstanding) {
          // The handler has the header already: it learns that the body
          // failed, and the client only sees the connection end.
          log_bad_request(p, len, reason);
          close_noflush(ERR_PROTO);
          on_close(ERR_PROTO);
        } else {
          log_bad_request(p, len, reason);
          close_noflush(ERR_PROTO);
          complete_response(ERR_PROTO);
        }
        return;
      }
      advance(used);
      m_req_bytes_needed = static_cast<size_t>(r) + len;
      if (r != 0) {
        if (header_pending) deliver_header(HTTPCONTENTSTATUS_CONTINUE);
        return;
      }
      const bool over_size = over_body_limit(n);
      // Bodies held whole by their handlers share one budget; whether this
      // one is held whole is known once its header has been handed over.
      const bool over_budget =
          !over_size && m_request_outstanding && n != 0 && (header_pending || body_limited()) &&
          !m_body_share.allows(m_body_received + n, FREE_BODY_BYTES, limits().max_body_bytes);
      if (over_size || over_budget) {
        if (!m_request_outstanding) {
          // A refused or early-answered request's body is not read for
          // ever either.
          close(ERR_PROTO);
          return;
        }
        if (header_pending) {
          header_pending = false;
          deliver_header(HTTPCONTENTSTATUS_CONTINUE);
          if (presence.destroyed() || dead()) return;
        }
        if (body_limited()) {
          m_body_budget_spent = !over_size;
          end_with_refusal();
          return;
        }
      }
      m_body_received += n;
      m_watch->timer.body_progress(m_body_received);
      m_request_body_complete = complete;
      if (complete) m_watch->timer.wait_for(http_server_detail::WAIT_NONE);
      const HttpContentStatus status =
          complete ? HTTPCONTENTSTATUS_COMPLETE : HTTPCONTENTSTATUS_CONTINUE;
      if (header_pending) {
        header_pending = false;
        m_req.body().append(piece, n, status);
        on_header(m_req, status);
      } else if (m_request_outstanding) {
        on_body(piece, n, status);
      } else if (complete) {
        // The response went out before the body was read: this piece only
        // ends the request, which lets the connection go on.
        complete_response(0);
      }
      if (presence.destroyed() || dead()) return;
      if (m_request_outstanding && body_limited())
        m_body_share.count(m_body_received, FREE_BODY_BYTES);
      if (complete) break;
      if (m_request_outstanding && body_lagging()) {
        // The handler has not taken what it was given: no more is read
        // until it has, so a slow handler bounds what is held.
        m_body_paused = true;
        pause_reading(true);
        m_watch->timer.pause_polling(true);
        return;
      }
      if (len == 0) return;
    }

    // The request is whole. When its response is already complete, go on
    // with a request that was sent behind it; otherwise it waits unread.
    if (len == 0) return;
    if (m_header_deserialized) {
      report_unread(p, len, false);
      advance(skip_space(p, len));
      if (len != 0) pause_reading(true);
      return;
    }
    m_req_bytes_needed = 0;
  }
}

void HttpServerConnection::end_with_refusal() {
  HookGuard presence(&m_gone_flag);
  m_request_body_complete = true;
  m_close_pending = true;
  if (m_request_outstanding && m_rsp_transfer_encoding == HTTPTRANSFERENCODING_UNDEFINED) {
    if (once_a_second(g_body_logged)) {
      if (m_body_budget_spent)
        VORN_LOG(VORN_LOG_WARN, T::BODY_BUDGET_REACHED << peer_name());
      else
        VORN_LOG(VORN_LOG_WARN,
                 T::BODY_REFUSED << limits().max_body_size << T::BODY_REFUSED_FROM << peer_name());
    }
    refuse_body();
    if (presence.destroyed()) return;
    // A derived class that did not answer is answered for.
    if (m_request_outstanding && m_rsp_transfer_encoding == HTTPTRANSFERENCODING_UNDEFINED)
      HttpServerConnection::refuse_body();
    if (presence.destroyed()) return;
  }
  if (!dead()) close(ERR_PROTO);
}

// The next body piece: Content-Length framing through the header's own
// reader; chunk data as it arrives, so that no chunk is ever held whole.
int HttpServerConnection::next_piece(const char* p, size_t len, size_t* used, const char** piece,
                                     size_t* n, bool* complete) {
  if (!m_req.header().is_chunked())
    return m_req.header().deserialize_body(p, len, used, piece, n, complete);
  *used = 0;
  *piece = nullptr;
  *n = 0;
  *complete = false;
  if (m_chunk_left == 0 && m_chunk_crlf) {
    if (len < 2) return static_cast<int>(2 - len);
    if (p[0] != '\r' || p[1] != '\n') return -2;
    m_chunk_crlf = false;
    *used = 2;
    p += 2;
    len -= 2;
  }
  if (m_chunk_left == 0) {
    http_detail::ChunkHead head;
    const int r = http_detail::parse_chunk_head(p, len, &head);
    const bool have_head = r == 0 || r > 1 || (r == 1 && head.line_len != 0 && head.size != 0);
    if (r < 0) return r;
    if (!have_head) {
      if (head.line_len == 0 && len >= MAX_CHUNK_LINE &&
          http_detail::find(p, MAX_CHUNK_LINE, "\r\n", 2) == nullptr)
        return -1;
      if (head.line_len != 0 && len > MAX_TRAILERS) return -2;
      return 1;
    }
    if (head.size == 0) {
      *used += head.last_chunk_end;
      *complete = true;
      return 0;
    }
    *used += head.line_len;
    p += head.line_len;
    len -= head.line_len;
    m_chunk_left = head.size;
  }
  const size_t take = static_cast<size_t>(std::min<uint64_t>(len, m_chunk_left));
  if (take == 0) return 1;
  *piece = p;
  *n = take;
  *used += take;
  m_chunk_left -= take;
  if (m_chunk_left != 0) return 0;
  m_chunk_crlf = true;
  // The last chunk right behind this one ends the body with this piece.
  const char* rest = p + take;
  const size_t rest_len = len - take;
  if (rest_len >= 7 && std::memcmp(rest, "\r\n0\r\n\r\n", 7) == 0) {
    *used += 7;
    m_chunk_crlf = false;
    *complete = true;
  }
  return 0;
}

void HttpServerConnection::report_unread(const char* data, size_t len, bool awaiting_response) {
  const size_t ws = skip_space(data, len);
  if (ws == len) return;
  // Early requests are legal and served once the response is out; one
  // warning now and then is enough to see a client doing it.
  if (awaiting_response || m_request_outstanding) {
    VORN_LOG_LIMITED(VORN_LOG_WARN, 20, T::PIPELINING_1 << peer_name() << T::PIPELINING_2);
  } else if (level_allows(VORN_LOG_WARN)) {
    VORN_LOG_LIMITED(VORN_LOG_WARN, 20,
                     T::EXTRA_DATA << SafeDump(data + ws, std::min(len - ws, DUMP_LIMIT)));
  }
}

void HttpServerConnection::deliver_header(HttpContentStatus status) {
  HttpBody& body = m_req.body();
  if (body.get_lock() != nullptr) body.wait();
  body.status(status);
  on_header(m_req, status);
}

int HttpServerConnection::deserialize_header(char* src, size_t len, size_t* consumed) {
  *consumed = 0;
  // Blank lines before the request line are taken as they are skipped, so
  // none is held, and they do not count against the limit: the header's
  // time limit bounds how long a client may send them. The rest is not
  // consumed until the header is whole, so the limit holds the same
  // whichever way the bytes were split.
  const size_t max = limits().max_header_size;
  const size_t ws = skip_space(src, len);
  char* start = src + ws;
  const size_t avail = len - ws;
  size_t from = std::min(m_header_scan_from, avail);
  // A resumed scan never starts between the CR and LF of a line end.
  if (from != 0 && start[from - 1] == '\r') --from;
  const char* end4 = http_detail::find(start + from, avail - from, "\r\n\r\n", 4);
  // A bare CR or LF, or a NUL, makes the header malformed already; waiting
  // for a blank line that such a client may never send would only hold the
  // connection. Only the bytes within the limit are looked at, so that the
  // reason too is the same however the bytes arrived.
  const char* scan_end = end4 != nullptr ? end4 + 4 : start + avail;
  if (http_detail::bad_line_end(
          start + from, std::min<const char*>(scan_end, start + std::min(avail, max))) != nullptr) {
    m_header_scan_from = 0;
    handle_bad_request(src, len, HTTPSTATUS_BAD_REQUEST, T::MALFORMED_LINE);
    return -1;
  }
  if (end4 == nullptr && avail > max) {
    m_header_scan_from = 0;
    handle_bad_request(src, len, HTTPSTATUS_BAD_REQUEST, T::HEADER_TOO_LARGE);
    return -1;
  }
  if (end4 == nullptr) {
    // The next search starts where a split "\r\n\r\n" could begin.
    m_header_scan_from = avail >= 3 ? avail - 3 : 0;
    *consumed = ws;
    return 1;
  }
  m_header_scan_from = 0;
  const size_t block = static_cast<size_t>(end4 - start) + 4;
  if (block > max) {
    handle_bad_request(src, len, HTTPSTATUS_BAD_REQUEST, T::HEADER_TOO_LARGE);
    return -1;
  }
  m_req.clear();
  const char* line_end = http_detail::find(start, block, "\r\n", 2);

  // Any token but the eight methods is refused as a method, whatever
  // else the line holds.
  if (!is_method_token(start, line_end)) {
    handle_bad_request(src, len, HTTPSTATUS_METHOD_NOT_ALLOWED, T::BAD_METHOD);
    return -1;
  }
  const http_detail::RequestLine line = http_detail::parse_request_line(start, line_end);
  if (line.fault != http_detail::RequestLine::NONE) {
    // Any version but HTTP/1.0 and HTTP/1.1, another major one included,
    // is a bad one.
    const char* reason = T::BAD_VERSION;
    if (line.fault == http_detail::RequestLine::BAD_TARGET)
      reason = line.target == line.target_end ? T::NO_URL : T::BAD_URL;
    else if (line.target_end == line_end)
      // A method and a target with nothing behind them: no version, and
      // read as a line without its URL.
      reason = T::NO_URL;
    handle_bad_request(src, len, HTTPSTATUS_BAD_REQUEST, reason);
    return -1;
  }
  const HttpMethod method = line.method;
  const HttpVersion version = line.version;

  // Header lines, bounded to the block: the byte after it is the start of
  // the body, so it is set to NUL for the parse and put back.
  char* after = start + block;
  const char saved = *after;
  *after = '\0';
  size_t hdr_used = 0;
  const int hr = m_req.header().deserialize(line_end + 2, &hdr_used);
  *after = saved;
  // A request with both a length and chunked framing is read one way here
  // and may be read the other way by a front end: what one takes for body
  // the other takes for a request of its own. No sender may write both.
  const bool two_framings = hr == 0 && m_req.header().exists_lower("transfer-encoding") &&
                            m_req.header().exists_lower("content-length");
  const HttpStatus header_status =
      hr == 0 ? http_detail::request_header_status(m_req.header(), version) : HTTPSTATUS_UNDEFINED;
  // A coding before the final chunked is framing this connection does not
  // read, as a coding without chunked is: the body would be handed on still
  // coded, and a front end may find its end elsewhere.
  const bool coded_chunks = header_status == HTTPSTATUS_NOT_IMPLEMENTED;
  if (hr != 0 || two_framings || coded_chunks) {
    if (level_allows(VORN_LOG_ERROR) && once_a_second(g_bad_header_logged)) {
      VORN_LOG(VORN_LOG_ERROR, T::BAD_HEADER << SafeDump(start, std::min(block, DUMP_LIMIT)));
    }
    handle_bad_request(src, len, HTTPSTATUS_BAD_REQUEST, T::BAD_CONTENT_LENGTH);
    return -1;
  }
  HttpHeader2& h = m_req.header();
  // A transfer coding on HTTP/1.0 (which has none) and HTTP/1.1 without
  // the Host line it must carry are refused.
  if (header_status != HTTPSTATUS_UNDEFINED) {
    handle_bad_request(src, len, header_status,
                       version == HTTPVERSION_10 ? T::CODING_ON_10 : T::NO_HOST);
    return -1;
  }
  // Host names one authority: a list or two words in one line are refused
  // as two Host lines are, never taken by one reader as the first name and
  // by another as the second.
  std::string host;
  if (h.get_lower("host", &host) && !simple_connection::host_value_ok(host)) {
    handle_bad_request(src, len, HTTPSTATUS_BAD_REQUEST, T::BAD_HOST);
    return -1;
  }
  if (h.get_transfer_encoding() == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH ||
      h.get_transfer_encoding() == HTTPTRANSFERENCODING_UNDEFINED) {
    if (method == HTTPMETHOD_POST) {
      handle_bad_request(src, len, HTTPSTATUS_LENGTH_REQUIRED, T::MISSING_CONTENT_LENGTH);
      return -1;
    }
    h.set_content_length(0);
  }

  m_req.version(HTTPVERSION_UNDEFINED);
  m_req.method(method);
  m_req.set_expect_continue(version != HTTPVERSION_10 &&
                            h.has_value_lower("expect", "100-continue"));
  m_req.url().reset(std::string(line.target, line.target_end));

  m_req_connection_type = h.get_connection_type();
  h.set_connection_type(HTTPCONNECTIONTYPE_UNDEFINED);
  if (m_req_connection_type == HTTPCONNECTIONTYPE_CLOSE) {
    m_close_pending = true;
  } else if (m_req_connection_type == HTTPCONNECTIONTYPE_UNDEFINED) {
    std::string value;
    if (h.get_helper("connection", value)) {
      std::istringstream in(value);
      std::string token;
      while (std::getline(in, token, ',')) {
        token = trim(token);
        if (token.empty()) continue;
        if (http_detail::equals_ci(token, "keep-alive")) {
          m_req_connection_type = HTTPCONNECTIONTYPE_KEEP_ALIVE;
        } else if (http_detail::equals_ci(token, "close")) {
          m_req_connection_type = HTTPCONNECTIONTYPE_CLOSE;
          m_close_pending = true;
        }
        h.erase(token);
      }
    }
    if (m_req_connection_type == HTTPCONNECTIONTYPE_UNDEFINED) {
      if (version == HTTPVERSION_10) {
        m_req_connection_type = HTTPCONNECTIONTYPE_CLOSE;
        m_close_pending = true;
      } else {
        m_req_connection_type = HTTPCONNECTIONTYPE_KEEP_ALIVE;
      }
    }
  }
  h.erase_lower("connection");
  h.erase_lower("keep-alive");
  h.erase_lower("upgrade");
  // Responses are not compressed (see send); the flag stays off.
  m_compress_rsp = false;
  m_req_version = version;
  *consumed = ws + block;
  return 0;
}

int HttpServerConnection::send_100_continue() {
  const char* refusal = nullptr;
  if (!m_request_outstanding)
    refusal = T::CONTINUE_NO_REQUEST;
  else if (m_request_body_complete)
    refusal = T::CONTINUE_BODY_COMPLETE;
  else if (m_rsp_transfer_encoding != HTTPTRANSFERENCODING_UNDEFINED)
    refusal = T::CONTINUE_AFTER_RESPONSE;
  else if (!m_req.get_expect_continue())
    refusal = T::CONTINUE_SPURIOUS;
  if (refusal != nullptr) {
    VORN_LOG(VORN_LOG_ERROR, refusal);
    return ERR_INVAL;
  }
  const int err = write(T::CONTINUE_RESPONSE, std::strlen(T::CONTINUE_RESPONSE));
  if (err != 0) VORN_LOG(VORN_LOG_ERROR, T::CONTINUE_WRITE_ERROR << err);
  return err;
}

void HttpServerConnection::handle_bad_request(const char* data, size_t len, HttpStatus status,
                                              const char* reason) {
  log_bad_request(data, len, reason);
  // A refused header leaves nothing of an earlier request behind to shape
  // the refusal (a HEAD would drop its Content-Length).
  if (!m_header_deserialized) m_req.clear();
  HttpResponse2 rsp;
  // HTTP/1.0 with a close is read alike by every HTTP/1.x client, whatever
  // version the refused request claimed or whether it named one at all.
  rsp.version(HTTPVERSION_10);
  rsp.status(status);
  rsp.reason(reason);
  rsp.header().set_connection_close();
  m_request_outstanding = true;
  m_header_deserialized = true;
  m_request_body_complete = true;
  m_close_pending = true;
  if (m_rsp_transfer_encoding == HTTPTRANSFERENCODING_UNDEFINED)
    send(rsp, nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
  close(ERR_PROTO);
  after_write();
}

void HttpServerConnection::log_bad_request(const char* data, size_t len, const char* reason) {
  VORN_LOG(VORN_LOG_ERROR, reason << T::FROM << peer_name());
  if (!m_header_deserialized) {
    if (level_allows(VORN_LOG_ALL))
      VORN_LOG(VORN_LOG_ALL, SafeDump(data, std::min(len, DUMP_LIMIT)));
    return;
  }
  if (!once_a_second(g_refused_body_logged)) return;
  VORN_LOG(VORN_LOG_ERROR, T::REQ << RequestExcerpt{m_req});
  if (level_allows(VORN_LOG_ALL)) {
    VORN_LOG(VORN_LOG_ALL, hex_dump(data, std::min<size_t>(len, 96)));
    if (len > 96) VORN_LOG(VORN_LOG_ALL, "...\n" << hex_dump(data + len - 64, 64));
  }
}

// ---- writing ----------------------------------------------------------------

int HttpServerConnection::send(const HttpResponse2& rsp, const void* body, size_t size,
                               HttpContentStatus status) {
  VORN_DEBUG_SUBJ(DEB_TRACE, T::SUBJECT,
                  T::SEND_HEADER_TO
                      << peer_name() << " content_status: " << status << " url: " << url_text(m_req)
                      << " ver: " << rsp.version() << " status: " << rsp.status()
                      << " enc: " << rsp.header().get_transfer_encoding()
                      << " len: " << rsp.header().get_content_length()
                      << " size: " << rsp.content_size() << " bsize: " << size << " headers:\n"
                      << rsp.header());
  if (!m_request_outstanding) {
    VORN_LOG(VORN_LOG_ERROR, T::SEND_NO_REQUEST << url_text(m_req));
    return ERR_INVAL;
  }
  if (m_rsp_transfer_encoding != HTTPTRANSFERENCODING_UNDEFINED) {
    VORN_LOG(VORN_LOG_ERROR, T::SEND_TWICE << url_text(m_req));
    return ERR_INVAL;
  }
  const bool no_body = m_req.method() == HTTPMETHOD_HEAD || rsp.status() == HTTPSTATUS_NO_CONTENT ||
                       rsp.status() == HTTPSTATUS_NOT_MODIFIED;
  if (no_body) status = HTTPCONTENTSTATUS_COMPLETE;
  const bool last = status == HTTPCONTENTSTATUS_COMPLETE;

  const HttpConnectionType rsp_conn = rsp.header().get_connection_type();
  const bool rsp_close = rsp_conn == HTTPCONNECTIONTYPE_CLOSE;
  if (rsp.version() == HTTPVERSION_10) {
    m_req_version = HTTPVERSION_10;
    if (rsp_conn == HTTPCONNECTIONTYPE_UNDEFINED) m_close_pending = true;
  }
  m_rsp_transfer_encoding = rsp.header().get_transfer_encoding();
  HttpTransferEncoding& enc = m_rsp_transfer_encoding;
  if (m_req_version == HTTPVERSION_10 && enc == HTTPTRANSFERENCODING_CHUNK) {
    enc = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
    m_close_pending = true;
  } else if (m_req_version == HTTPVERSION_10 && enc == HTTPTRANSFERENCODING_UNDEFINED &&
             status == HTTPCONTENTSTATUS_CONTINUE) {
    enc = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
    m_close_pending = true;
  } else if (m_shutdown || rsp_close || enc == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH) {
    m_close_pending = true;
  }

  if (rsp.body().get_lock() != nullptr) rsp.body().wait();
  const uint64_t content = rsp.content_size() + size;
  m_rsp_content_written = content;
  m_compress_rsp = false;

  char* w = static_cast<char*>(reserve_write(rsp.approx_serialize_size() + 80 + size));
  size_t n = rsp.qrva_serialize(w, content, no_body, m_close_pending, last, enc,
                                m_rsp_content_length, m_req_version);
  if (enc == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
      m_rsp_content_written > m_rsp_content_length)
    m_rsp_content_written = m_rsp_content_length;
  if (size != 0 && !no_body) {
    if (enc == HTTPTRANSFERENCODING_CHUNK) {
      n += HttpHeader2::serialize_chunk(w + n, body, size, last);
    } else {
      std::memcpy(w + n, body, size);
      n += size;
    }
  }
  const int err = commit_write(n);
  if (err != 0 && level_allows(VORN_LOG_WARN))
    VORN_LOG(VORN_LOG_WARN, T::SEND_NETWORK_ERROR << err);
  after_write();

  if (status != HTTPCONTENTSTATUS_COMPLETE && !no_body &&
      (enc != HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH ||
       m_rsp_content_written < m_rsp_content_length)) {
    if (status == HTTPCONTENTSTATUS_ERROR) {
      m_request_body_complete = true;
      m_close_pending = true;
      return complete_response(ERR_PIPE);
    }
    return err;
  }
  return complete_response(err);
}

int HttpServerConnection::send_body(const void* body, size_t size, HttpContentStatus status) {
  if (!m_request_outstanding) {
    VORN_LOG(VORN_LOG_ERROR, T::BODY_NO_REQUEST << url_text(m_req));
    return ERR_INVAL;
  }
  if (m_rsp_transfer_encoding == HTTPTRANSFERENCODING_UNDEFINED) {
    VORN_LOG(VORN_LOG_ERROR, T::BODY_NO_HEADER << url_text(m_req));
    return ERR_INVAL;
  }
  if (dead()) VORN_LOG(VORN_LOG_WARN, T::BODY_DEAD);
  if (status == HTTPCONTENTSTATUS_ERROR) {
    m_request_body_complete = true;
    m_close_pending = true;
    return complete_response(ERR_PIPE);
  }
  return send_content(body, size, status != HTTPCONTENTSTATUS_CONTINUE);
}

int HttpServerConnection::send_content(const void* body, size_t size, bool last) {
  bool complete = false;
  int err = 0;
  switch (m_rsp_transfer_encoding) {
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
      const uint64_t announced = m_rsp_content_length;
      size_t take = size;
      if (m_rsp_content_written + size > announced) {
        VORN_LOG(VORN_LOG_ERROR, T::EXCEEDED_LENGTH << announced << " written: "
                                                    << m_rsp_content_written << " size: " << size);
        // Bytes beyond the announced length would be read as the start of
        // the next response: they are dropped.
        take = static_cast<size_t>(announced - m_rsp_content_written);
        m_rsp_content_written = announced;
      } else {
        m_rsp_content_written += size;
      }
      if (take != 0) err = write(body, take);
      complete = m_rsp_content_written == announced;
      if (complete != last) {
        if (last) {
          // The sender has no more, yet the peer still waits for bytes:
          // only closing the connection tells it the response ended.
          if (announced != UNKNOWN_LENGTH_MARK)
            VORN_LOG(VORN_LOG_ERROR, T::IMPROPER_COMPLETE
                                         << announced << " wrote: " << m_rsp_content_written
                                         << " encoding: " << m_rsp_transfer_encoding
                                         << " size: " << size << " complete: 1");
          m_close_pending = true;
          complete = true;
        } else {
          VORN_LOG(VORN_LOG_ERROR, T::IMPROPER_COMPLETE << announced
                                                        << " wrote: " << m_rsp_content_written
                                                        << " encoding: " << m_rsp_transfer_encoding
                                                        << " size: " << size << " complete: 0");
        }
      }
      break;
    }
    case HTTPTRANSFERENCODING_CHUNK: {
      char* w = static_cast<char*>(reserve_write(size + 64));
      const size_t n = HttpHeader2::serialize_chunk(w, body, size, last);
      err = commit_write(n);
      m_rsp_content_written += size;
      complete = last || size == 0;
      break;
    }
    case HTTPTRANSFERENCODING_NO_CONTENT_LENGTH:
      if (size != 0) err = write(body, size);
      m_rsp_content_written += size;
      complete = last || size == 0;
      break;
    default:
      VORN_LOG(VORN_LOG_PANIC, T::INVARIANT << m_rsp_transfer_encoding);
      return ERR_INVAL;
  }
  after_write();
  VORN_DEBUG_SUBJ(
      DEB_TRACE, T::SUBJECT,
      T::SEND_CONTENT << size << " complete: " << (complete ? 1 : 0) << " err: " << err);
  return complete ? complete_response(err) : err;
}

int HttpServerConnection::complete_response(int err) {
  VORN_DEBUG_SUBJ(DEB_TRACE, T::SUBJECT,
                  T::COMPLETE_RESPONSE
                      << err << " req_outstanding: " << (m_request_outstanding ? 1 : 0)
                      << " req_body_complete: " << (m_request_body_complete ? 1 : 0));
  m_request_outstanding = false;
  // The answered request's body is no longer held for its handler.
  m_body_share.release();
  m_body_budget_spent = false;
  if (!m_request_body_complete && !dead()) {
    // The rest of the body is read and dropped, unless it is beyond what
    // any request may send: then the connection closes instead.
    const HttpHeader2& h = m_req.header();
    if (h.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
        over_body_limit(h.get_content_length() -
                        std::min(h.get_content_length(), m_body_received))) {
      m_request_body_complete = true;
      m_close_pending = true;
    } else {
      return err;
    }
  }
  m_header_deserialized = false;
  m_request_body_complete = false;
  m_rsp_transfer_encoding = HTTPTRANSFERENCODING_UNDEFINED;
  m_req_connection_type = HTTPCONNECTIONTYPE_UNDEFINED;
  m_req_bytes_needed = 0;
  m_header_scan_from = 0;
  if (m_close_pending) {
    close(err);
    return err;
  }
  if (dead()) return err;
  if (!m_body_paused) {
    HookGuard alive(&m_gone_flag);
    pause_reading(false);
    if (alive.destroyed()) return err;
  }
  // Inside on_data the input still holds what it has used; on_data itself
  // starts the header wait when more follows.
  const bool more = !m_in_on_data && read_buffer_size() != 0;
  m_watch->timer.wait_for(more ? http_server_detail::WAIT_HEADER : http_server_detail::WAIT_IDLE);
  if (!m_in_on_data && read_buffer_size() != 0) {
    // A request that arrived before this response was complete. Its turn
    // comes from the loop once whoever completed this response (a derived
    // class's bookkeeping, a worker's send) has returned: parsing it here
    // would hand the next request over while the last one is still being
    // finished.
    schedule_resume();
  }
  return err;
}

void HttpServerConnection::schedule_resume() {
  if (m_resume != nullptr) return;
  m_resume = new Resume{this};
  get_selector()->add_deferred_call(&HttpServerConnection::on_resume, m_resume);
}

void HttpServerConnection::on_resume(Selector2*, void* closure) {
  std::unique_ptr<Resume> token(static_cast<Resume*>(closure));
  HttpServerConnection* c = token->conn;
  if (c == nullptr) return;
  c->m_resume = nullptr;
  if (!c->dead() && !c->m_header_deserialized && c->read_buffer_size() != 0) c->trigger_on_data();
}

void HttpServerConnection::on_close(int err) {
  VORN_DEBUG_SUBJ(DEB_TRACE, T::SUBJECT,
                  T::CLOSE_FROM << peer_name() << " e: " << err << " last_url:" << url_text(m_req)
                                << " req_outstanding: " << (m_request_outstanding ? 1 : 0)
                                << " body_complete: " << (m_request_body_complete ? 1 : 0));
  const int code = err != 0 ? err : ERR_PIPE;
  m_error_code = code;
  if (!m_request_outstanding) return;
  if (m_request_body_complete)
    on_cancel(code);
  else
    on_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
}

}  // namespace vorn
