// The first-generation HTTP server connection: reading, parsing, the error
// pages and writing. See HttpConnection.h.
#include <vorn/HttpConnection.h>

#include <vorn/Logger.h>
#include <vorn/sys/networking.h>
#include <vorn/utils/dump.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/socket.h>

#include "http/http_internal.h"
#include "httpserver/HttpServerTexts.h"
#include "httpserver/http1_internal.h"
#include "httpserver/once_a_second.h"
#include "util/printable_excerpt.h"

namespace vorn {

namespace T = HttpServerText;

namespace {

constexpr size_t READ_CHUNK = 2048;
constexpr size_t READ_CAPACITY = 2048;
constexpr size_t WRITE_CAPACITY = 512;

// Refusals, and connections dropped for an answer that did not come, are
// logged one a second at most: a client that opens connection after
// connection must not flood the log as well.
std::atomic<uint64_t> g_refusal_logged{0};
std::atomic<uint64_t> g_no_answer_logged{0};
bool refusal_log_due() { return http_server_detail::once_a_second(g_refusal_logged); }

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A non-empty run of visible bytes: no blank, control byte or DEL.
bool visible_word(const char* p, const char* end) {
  if (p == end) return false;
  for (; p < end; ++p) {
    const unsigned char u = static_cast<unsigned char>(*p);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Buffer state for debug lines; header bytes are dumped with credentials
// censored.
std::string buffer_state(const DynBuffer& b) {
  const std::string text = http_detail::censor_header_lines(b.c_str(), b.size());
  std::ostringstream os;
  os << T::DYNBUFF_CAP << b.capacity() << T::DYNBUFF_SZ << b.size()
     << hex_dump(text.data(), text.size()) << "\n";
  return os.str();
}

}  // namespace

// See the server connection: the flag lives on on_read's stack.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
// Tells a running on_read whether the connection was removed (deleted).
class HttpConnection::Presence {
 public:
  explicit Presence(HttpConnection* c) : m_conn(c), m_saved(c->m_gone_flag) {
    c->m_gone_flag = &m_gone;
  }
  ~Presence() {
    if (!m_gone) m_conn->m_gone_flag = m_saved;
  }
  bool gone() const { return m_gone; }

 private:
  HttpConnection* m_conn;
  bool* m_saved;
  bool m_gone = false;
};
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

HttpConnection::HttpConnection(TcpServer<HttpConnection>* server, int sock,
                               const std::string& description)
    : m_server(server),
      m_socket(this, sock, Selector::get_default()),
      m_description(description),
      m_skip_header(false),
      m_expire_after_write(false),
      m_read_buffer(READ_CAPACITY),
      m_write_buffer(WRITE_CAPACITY),
      m_body_start(0),
      m_scan_from(0),
      m_gone_flag(nullptr),
      m_answer_owed(false),
      m_serving(false),
      m_input_ended(false),
      m_end_seen(false),
      m_linger_timer(this),
      m_linger_ms(DEFAULT_LINGER_MS),
      m_wait_timer(this),
      m_wait(Wait::NONE),
      m_answer_wait_ms(DEFAULT_ANSWER_WAIT_MS),
      m_end_check_ms(DEFAULT_END_CHECK_MS) {}

HttpConnection::~HttpConnection() {
  if (m_gone_flag != nullptr) *m_gone_flag = true;
  m_socket.close();
}

void HttpConnection::setup() {
  if (m_socket.empty()) return;
  // A blocking socket would stall the whole loop on a client that does not
  // read its response.
  sys_so_set_blocking(m_socket, false);
  m_socket.set_read(&HttpConnection::on_read, nullptr);
}

void HttpConnection::remove() {
  if (m_server != nullptr) {
    m_server->remove_client(this);
    return;
  }
  m_wait_timer.clear();
  m_wait = Wait::NONE;
  m_socket.close();
}

bool HttpConnection::handle_request(HttpRequest&, HttpResponse&) { return false; }

bool HttpConnection::handle_error(HttpRequest&, HttpResponse& response) {
  response.content().clear();
  response.set_header("Content-Type", "text/plain");
  std::ostringstream os;
  os << "HTTP " << static_cast<int>(response.status().code()) << ' ' << response.status().name()
     << " - " << response.reason() << '\n';
  response.content().append(os.str());
  return true;
}

void HttpConnection::on_read(sys_time_t, void*) {
  unsigned char* w = m_read_buffer.reserve_write(READ_CHUNK);
  int n = 0;
  const int err = sys_read(m_socket, w, static_cast<int>(READ_CHUNK), &n);
  // A read of nothing is the client's end of input.
  if ((err == 0 && n == 0) || err == SYS_ERROR_ECLOSED) {
    if (m_answer_owed && m_answer_wait_ms != 0) {
      // The client may only have stopped sending (nothing unread waits
      // here, or reading would be off): the answer it is owed still goes
      // out if it comes in time, and the connection closes behind it.
      m_input_ended = true;
      m_socket.clear_read();
      update_wait();
      return;
    }
    VORN_LOG(VORN_LOG_WARN, T::CLOSED_UNEXPECTEDLY);
    remove();
    return;
  }
  if (err != 0) {
    if (err == SYS_ERROR_EINTR || err == SYS_ERROR_EWOULDBLOCK) {
      VORN_LOG(VORN_LOG_WARN, T::READ_ACCEPTABLE << err);
      return;
    }
    VORN_LOG(VORN_LOG_ERROR, T::READ_FAILED << err);
    remove();
    return;
  }
  m_read_buffer.commit_write(static_cast<size_t>(n));
  VORN_DEBUG(DEB_INPUT, T::READ_FROM << m_description << ' ' << buffer_state(m_read_buffer));

  serve();
}

void HttpConnection::serve() {
  // A response sent from inside a handler comes back here through on_write:
  // the loop that called the handler goes on by itself.
  if (m_serving) return;
  m_serving = true;
  Presence presence(this);
  // Requests received together are served in order, each only once the
  // response to the one before has left: a handler that answers later
  // still holds the request, and its answer must come before the next one.
  // Once a response that closes the connection is queued, nothing more is
  // read.
  while (!m_expire_after_write && !m_answer_owed && m_write_buffer.empty() &&
         !m_read_buffer.empty()) {
    const int used = parse_request(m_request, m_response);
    if (used == 0) break;
    if (used < 0) {
      m_response.set_header("Connection", "close");
      // Whatever follows a refused request is not read: its framing is
      // unknown.
      m_socket.clear_read();
      // The refusal is the answer the request is owed.
      m_answer_owed = true;
      if (!handle_error(m_request, m_response)) {
        remove();  // nothing more can happen on it
        return;
      }
      send_response(m_response);
      if (!presence.gone()) m_serving = false;
      return;
    }
    m_skip_header = false;
    m_scan_from = 0;
    m_read_buffer.erase(static_cast<size_t>(used));
    // Owed while the handler runs, so that it may answer from inside; owed
    // later only when it returns false.
    m_answer_owed = true;
    const bool answer = handle_request(m_request, m_response);
    if (presence.gone()) return;
    // A handler that answered with send_response and still returns true
    // has nothing more to send: a second answer would be taken by the
    // client for the next request's.
    if (answer && m_answer_owed) {
      // Sent now, or never when handle_error declines the error page: the
      // next request is read either way.
      if (m_response.status().code() == HttpResponse::Status::OK ||
          handle_error(m_request, m_response))
        send_response(m_response);
      else if (!presence.gone())
        m_answer_owed = false;
    }
    if (presence.gone()) return;
  }
  m_serving = false;
  update_read();
}

void HttpConnection::update_read() {
  // A closing connection has stopped reading or only drains; a client that
  // stopped sending has nothing more to read.
  if (!m_expire_after_write && !m_input_ended) {
    // Requests behind one whose response has not left wait in the client's
    // socket, not here: a client that sends without reading its answers
    // grows nothing. While an answer is owed and nothing waits, reading
    // goes on so that a client that leaves is noticed.
    const bool want = m_write_buffer.empty() && (!m_answer_owed || m_read_buffer.empty());
    if (want != m_socket.is_read_set()) {
      if (!want) {
        m_socket.clear_read();
      } else if (m_socket.set_read(&HttpConnection::on_read, nullptr) != 0) {
        remove();
        return;
      }
    }
  }
  update_wait();
}

void HttpConnection::update_wait() {
  // While an answer is owed, a client that leaves must still free the
  // connection: reading sees it go, else the socket is looked at from time
  // to time; once it has ended its input, the answer has a bounded time to
  // come.
  Wait want = Wait::NONE;
  if (m_answer_owed && !m_expire_after_write) {
    if (m_input_ended || m_end_seen)
      want = Wait::ANSWER;
    else if (!m_socket.is_read_set())
      want = Wait::END_CHECK;
  }
  if (want == m_wait) return;
  m_wait = want;
  if (want == Wait::NONE) {
    m_wait_timer.clear();
    return;
  }
  if (want == Wait::ANSWER && m_answer_wait_ms == 0) {
    VORN_LOG(VORN_LOG_WARN, T::CLOSED_UNEXPECTEDLY);
    remove();
    return;
  }
  const unsigned ms = want == Wait::ANSWER ? m_answer_wait_ms : std::max(m_end_check_ms, 1u);
  const int err = m_wait_timer.set(
      static_cast<int>(std::min<unsigned>(ms, INT_MAX)),
      want == Wait::ANSWER ? &HttpConnection::on_answer_wait_end : &HttpConnection::on_end_check,
      nullptr);
  if (err != 0) remove();
}

void HttpConnection::on_end_check(sys_time_t, int, void*) {
  // Asks for the end of the client's input without taking the requests
  // queued before it.
  pollfd p{};
  p.fd = m_socket;
  p.events = POLLRDHUP;
  if (::poll(&p, 1, 0) != 1) return;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    // Reset: no answer can reach the client any more.
    VORN_LOG(VORN_LOG_WARN, T::CLOSED_UNEXPECTEDLY);
    remove();
    return;
  }
  if ((p.revents & POLLRDHUP) == 0) return;
  m_end_seen = true;
  update_wait();
}

void HttpConnection::on_answer_wait_end(sys_time_t, int, void*) {
  if (http_server_detail::once_a_second(g_no_answer_logged))
    VORN_LOG(VORN_LOG_WARN, T::NO_ANSWER_IN_TIME << m_answer_wait_ms);
  remove();
}

int HttpConnection::refuse(HttpResponse& response, int status, const std::string& reason) {
  response.status(static_cast<HttpResponse::Status::StatusCode>(status), reason);
  m_skip_header = false;
  m_scan_from = 0;
  return -1;
}

int HttpConnection::parse_request(HttpRequest& request, HttpResponse& response) {
  const char* text = m_read_buffer.c_str_nc();
  const size_t size = m_read_buffer.size();
  if (!m_skip_header) {
    // Blank lines before the request line are passed over; they stay in
    // the buffer and count against the header limit.
    size_t lead = 0;
    while (lead < size && is_blank(text[lead])) ++lead;
    const size_t from = std::max(lead, m_scan_from < size ? m_scan_from : size);
    const char* end4 = http_detail::find(text + from, size - from, "\r\n\r\n", 4);
    if (end4 == nullptr) {
      if (size > MAX_HEADER_SIZE) {
        if (refusal_log_due()) VORN_LOG(VORN_LOG_ERROR, T::HEADER_IS_TOO_LARGE << size);
        return refuse(response, HttpResponse::Status::REQUEST_ENTITY_TOO_LARGE,
                      T::HEADER_TOO_LARGE);
      }
      // A header that ends in bare line feeds would never be found: it is
      // refused now rather than held until the client leaves.
      if (http_detail::bad_line_end(text + lead, text + size) != nullptr) {
        if (refusal_log_due()) VORN_LOG(VORN_LOG_ERROR, T::MALFORMED_HEADER);
        return refuse(response, HttpResponse::Status::BAD_REQUEST, T::BAD_REQUEST_MALFORMED);
      }
      m_scan_from = size >= 3 ? size - 3 : 0;
      VORN_DEBUG(DEB_INPUT, T::WAITING_FOR_HEADER << buffer_state(m_read_buffer));
      return 0;
    }
    // A request starts from nothing: what a previous one left in the
    // objects (headers, parameters, method) must not leak into it.
    request.clear();
    response.clear();
    const char* limit = end4 + 4;
    const char* p = text + lead;
    // A line end other than CR LF, or a NUL, is a line end to some readers
    // and not to others: what follows it could be served as a request of
    // its own.
    if (http_detail::bad_line_end(p, limit) != nullptr) {
      if (refusal_log_due()) VORN_LOG(VORN_LOG_ERROR, T::MALFORMED_HEADER);
      return refuse(response, HttpResponse::Status::BAD_REQUEST, T::BAD_REQUEST_MALFORMED);
    }
    const char* crlf = http_detail::find(p, static_cast<size_t>(limit - p), "\r\n", 2);
    const char* b = p;
    while (b < crlf && !is_blank(*b)) ++b;
    const std::string method(p, b);
    request.method().name(method);
    if (request.method().code() == HttpRequest::Method::UNDEFINED) {
      // The method token may hold any byte but a blank, CR, LF and NUL.
      if (refusal_log_due())
        VORN_LOG(VORN_LOG_ERROR, T::INVALID_METHOD << printable_excerpt(method));
      return refuse(response, HttpResponse::Status::METHOD_NOT_ALLOWED, T::INVALID_METHOD + method);
    }
    const http_detail::RequestLine line = http_detail::parse_request_line(p, crlf);
    // The protocol text is stored as it is, whatever version it names; only
    // its bytes are held to what the rest of the line is held to.
    const bool any_protocol = (line.fault == http_detail::RequestLine::BAD_VERSION ||
                               line.fault == http_detail::RequestLine::UNSUPPORTED_VERSION) &&
                              line.target_end < crlf && visible_word(line.target_end + 1, crlf);
    if (line.fault != http_detail::RequestLine::NONE && !any_protocol) {
      if (refusal_log_due()) VORN_LOG(VORN_LOG_ERROR, T::MALFORMED_HEADER);
      return refuse(response, HttpResponse::Status::BAD_REQUEST, T::BAD_REQUEST_MALFORMED);
    }
    request.uri(std::string(line.target, line.target_end));
    request.protocol(std::string(line.target_end + 1, crlf));
    while (crlf < end4) {
      const char* ls = crlf + 2;
      const char* le = http_detail::find(ls, static_cast<size_t>(limit - ls), "\r\n", 2);
      const char* colon = http_detail::find(ls, static_cast<size_t>(le - ls), ": ", 2);
      // A name with blanks (a folded line among them) is no name this
      // connection frames by, while a front end may trim it and frame the
      // body by it: refused, like a line without a colon. So is a name with
      // a control byte.
      if (colon != nullptr && http_detail::read_field_line(ls, le + 2).name_end != colon)
        colon = nullptr;
      if (colon == nullptr) {
        if (refusal_log_due())
          VORN_LOG(VORN_LOG_ERROR,
                   T::MALFORMED_HEADER_NAME << printable_excerpt(
                       http_detail::censor_header_lines(ls, static_cast<size_t>(le - ls))));
        return refuse(response, HttpResponse::Status::BAD_REQUEST, T::BAD_REQUEST_MALFORMED);
      }
      const std::string name(ls, colon), value(colon + 2, le);
      VORN_DEBUG(DEB_APP, name << ": "
                               << printable_excerpt(http_detail::censor_header_lines(
                                      ls, static_cast<size_t>(le - ls))));
      request.append_header(name, value);
      crlf = le;
    }
    // The framing decides where the next request starts: anything that
    // cannot be read for certain is refused.
    if (http1_framing::find_nocase(request, "transfer-encoding") != nullptr) {
      // HTTP/1.0 has no chunked framing: a front end may take the body by
      // its length and this connection by the coding.
      if (line.version == HTTPVERSION_10)
        return refuse(response, HttpResponse::Status::BAD_REQUEST, T::BAD_REQUEST_ENCODING_10);
      return refuse(response, HttpResponse::Status::NOT_IMPLEMENTED, T::UNIMPLEMENTED_ENCODING);
    }
    uint64_t length = 0;
    const http1_framing::LengthResult lr =
        http1_framing::content_length(request, UINT64_MAX / 16, &length);
    if (lr == http1_framing::LENGTH_BAD)
      return refuse(response, HttpResponse::Status::BAD_REQUEST, T::BAD_REQUEST_LENGTH);
    if (lr == http1_framing::LENGTH_OK && length > MAX_BODY_SIZE)
      return refuse(response, HttpResponse::Status::REQUEST_ENTITY_TOO_LARGE, T::BODY_TOO_LARGE);
    m_skip_header = true;
    m_body_start = static_cast<size_t>(limit - text);
  }
  uint64_t length = 0;
  const bool has_length =
      http1_framing::content_length(request, MAX_BODY_SIZE, &length) == http1_framing::LENGTH_OK;
  const size_t body_start = m_body_start;
  if (has_length && size - body_start < length) {
    VORN_DEBUG(DEB_APP, T::RECEIVED << (size - body_start) << T::OF << length << T::EXPECTED_CONTENT
                                    << buffer_state(m_read_buffer));
    return 0;
  }
  const size_t body = has_length ? static_cast<size_t>(length) : 0;
  if (body != 0) request.content(std::string(text + body_start, body));
  switch (request.method().code()) {
    case HttpRequest::Method::GET:
      break;
    case HttpRequest::Method::POST:
      request.parse_query();
      break;
    default:
      return refuse(response, HttpResponse::Status::NOT_IMPLEMENTED, T::UNIMPLEMENTED_METHOD);
  }
  return static_cast<int>(body_start + body);
}

void HttpConnection::send_response(HttpResponse& response) {
  // An answer no request waits for would be taken by the client for the
  // next request's.
  if (!m_answer_owed) {
    VORN_LOG(VORN_LOG_ERROR, T::UNSOLICITED_RESPONSE);
    return;
  }
  // The answer to the request the handler holds, now or later: its close
  // rules hold either way.
  m_answer_owed = false;
  update_wait();
  std::string conn;
  if (m_request.get_header("Connection", conn) && conn == "close")
    response.set_header("Connection", conn);
  else if (m_input_ended ||
           (m_request.protocol() == "HTTP/1.0" && !http1_framing::asks_keep_alive(m_request)))
    response.set_header("Connection", "close");
  const size_t body = response.content().size();
  std::string given;
  if (!response.get_header("Content-Length", given)) {
    response.set_header<unsigned long>("Content-Length", body);
    if (body != 0 && !response.has_header("Content-Type"))
      VORN_LOG(VORN_LOG_WARN, T::NO_CONTENT_TYPE);
  } else if (given != std::to_string(body)) {
    // A length that disagrees with the body would make the client read
    // the next response as part of this one.
    VORN_LOG(VORN_LOG_WARN, T::LENGTH_CORRECTED << given << " / " << body);
    response.set_header<unsigned long>("Content-Length", body);
  }
  if (response.protocol() == "HTTP/1.0") response.set_header("Connection", "close");
  std::string out;
  out.reserve(256 + body);
  out += response.protocol();
  out += ' ';
  out += std::to_string(static_cast<int>(response.status().code()));
  out += ' ';
  out += response.reason();
  out += "\r\n";
  for (const auto& line : response) {
    out += line.first;
    out += ": ";
    out += line.second;
    out += "\r\n";
  }
  out += "\r\n";
  out.append(response.content().c_str(), body);
  if (response.get_header("Connection", conn) && conn == "close") {
    m_expire_after_write = true;
    // Nothing behind this response is parsed: reading on would only store
    // what a client that does not read its answer keeps sending.
    if (m_socket.is_read_set()) m_socket.clear_read();
  }
  m_write_buffer.append(out);
  m_request.clear();
  m_response.clear();
  on_write(0, nullptr);
}

void HttpConnection::on_write(sys_time_t, void*) {
  VORN_DEBUG(DEB_OUTPUT,
             T::ATTEMPTING_WRITE << m_description << ' ' << buffer_state(m_write_buffer));
  int err = 0;
  while (!m_write_buffer.empty()) {
    int n = 0;
    // send() rather than write(): a vanished peer must give an error, not
    // a SIGPIPE that ends the process.
    err = sys_write_socket(m_socket, m_write_buffer.data(), static_cast<int>(m_write_buffer.size()),
                           &n);
    if (err == SYS_ERROR_EINTR) continue;
    if (err != 0) break;
    m_write_buffer.erase(static_cast<size_t>(n));
  }
  if (err == 0) {
    if (m_socket.is_write_set()) m_socket.clear_write();
    if (m_expire_after_write)
      start_linger();
    else
      serve();  // the requests that waited for this response
    return;
  }
  if (err == SYS_ERROR_EWOULDBLOCK) {
    if (!m_socket.is_write_set()) m_socket.set_write(&HttpConnection::on_write, nullptr);
    return;
  }
  if (err == SYS_ERROR_ECLOSED) {
    VORN_LOG(VORN_LOG_WARN, T::CLOSED_UNEXPECTEDLY);
  } else {
    VORN_LOG(VORN_LOG_ERROR, T::WRITE_FAILED << err);
  }
  remove();
}

void HttpConnection::start_linger() {
  // Closing with unread input makes the kernel reset the connection, and a
  // client that has not read the whole response yet loses its end. So the
  // sending side is shut down after the last byte and what the client still
  // sends is read and dropped, until it closes or the linger time passes.
  if (m_linger_ms == 0 || ::shutdown(m_socket, SHUT_WR) != 0 ||
      m_socket.set_read(&HttpConnection::on_linger_read, nullptr) != 0 ||
      m_linger_timer.set(static_cast<int>(m_linger_ms), &HttpConnection::on_linger_end, nullptr) !=
          0) {
    remove();
  }
}

void HttpConnection::on_linger_read(sys_time_t, void*) {
  char discard[4096];
  int n = 0;
  const int err = sys_read(m_socket, discard, static_cast<int>(sizeof discard), &n);
  if (err == SYS_ERROR_EINTR || err == SYS_ERROR_EWOULDBLOCK) return;
  if (err != 0 || n == 0) remove();
}

void HttpConnection::on_linger_end(sys_time_t, int, void*) { remove(); }

}  // namespace vorn
