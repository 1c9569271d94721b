// Blocking HTTP client over framework sockets: request flow, connection
// reuse, response reading and statistics.
#include <vorn/HttpClient3.h>

#include <vorn/DynBuffer.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>
#include <vorn/sys/networking.h>
#include <vorn/tiko_utils.h>

#include "httpclient/HttpClient3_detail.h"
#include "http/http_internal.h"
#include "httpclient/HttpClientTexts.h"
#include "util/printable_excerpt.h"

#include <chrono>
#include <climits>
#include <ostream>
#include <sstream>

// Every client trace goes through this macro at trace level, so the stream expression in its
// arguments is passed as written to the logger, and the subject string selects which trace output
// it belongs to.
#define HTTP_TRACE(subject, ...) VORN_DEBUG_SUBJ(::vorn::DEB_TRACE, subject, __VA_ARGS__)

namespace vorn {

namespace detail {

namespace {
const char* const k_trace = "HTTP.TRACE";
}

// Parses `host` as an address with an optional port, falling back to `default_port`, and fills
// `out` only on success. On a nonzero error `out` is left untouched and the error code is returned
// as is.
int PeerAddress::sys_parse_ip_port(PeerAddress* out, const std::string& host,
                                   unsigned short default_port) {
  unsigned ip = 0;
  unsigned short port = 0;
  const int e = vorn::sys_parse_ip_port(host.c_str(), &ip, &port, default_port);
  if (e != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::SYS_PARSE_IP_PORT_ERROR_E << e);
    return e;
  }
  out->m_host = host;
  out->m_ip = ip_address(ip, port);
  return 0;
}

std::ostream& operator<<(std::ostream& os, const PeerAddress& p) {
  return os << "{hostname:" << p.host() << ", ip address:" << p.ip() << "}";
}

// Prints the counter name and then its success, failure and total counts, one per line, for the
// statistics traces.
std::ostream& operator<<(std::ostream& os, const SuccessFailureCounter& c) {
  return os << c.get_name() << "\n     success: " << c.get_success_count()
            << "\n      failed: " << c.get_failure_count()
            << "\n       total: " << c.get_total_count();
}

// Starts with no socket (-1), so is_closed() holds until a connect succeeds.
HttpClientSocket::HttpClientSocket() : m_sock(-1), m_connect_counter("connect calls") {}

HttpClientSocket::~HttpClientSocket() {
  HTTP_TRACE("HTTP.STATS.CLIENT.SOCKET", "\nHTTP client socket statistics"
                                             << "\n-----------------------------"
                                             << "\n"
                                             << m_connect_counter << "\n");
  close();
}

// Every connect attempt is counted as either a success or a failure, and the destructor's trace
// reports the counts.
int HttpClientSocket::connect(const PeerAddress& peer, int max_inactivity_ms) {
  const int e = connect_impl(peer, max_inactivity_ms);
  if (e == 0)
    m_connect_counter.increment_success_count();
  else
    m_connect_counter.increment_failure_count();
  return e;
}

// Any earlier connection is closed first, which also clears the peer address. The new peer is
// recorded only after the TCP connect succeeds, so a failed connect leaves the socket closed with
// an empty address.
int HttpClientSocket::connect_impl(const PeerAddress& peer, int max_inactivity_ms) {
  close();
  if (!is_closed()) VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_IS_CLOSED);
  VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, m_peer_address.host(),
                  "(" << peer.host() << ") HttpClient sys_tcp_connect() to peer:" << peer);
  const int e = sys_tcp_connect(&m_sock, peer.ip().addr, peer.ip().port, max_inactivity_ms, 0, 0);
  if (e != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_SYS_TCP_CONNECT_FAILED_E
                                 << e << HttpClientText::PEER_TAIL << peer);
    // Releases a descriptor the failed connect may still have handed back, so that close() below
    // finds nothing open and only checks the cleared address.
    if (m_sock != -1) {
      sys_close_socket(m_sock);
      m_sock = -1;
    }
    close();
    return e;
  }
  m_peer_address = peer;
  VORN_DEBUG_SUBJ(
      DEB_SOCKET_OUT, m_peer_address.host(),
      "(" << m_peer_address.host() << ") HttpClient connected to peer " << m_peer_address);
  // The socket is switched to non-blocking because the reads further down rely on poll_for_read()
  // plus non-blocking reads. A failure here is only a warning and the connection is kept.
  const int s = sys_so_set_blocking(m_sock, false);
  if (s != 0) {
    VORN_LOG(VORN_LOG_WARN, HttpClientText::SYS_SO_SET_BLOCKING_IN_HTTPCLIENT
                                << s << HttpClientText::PEER_TAIL << m_peer_address);
  } else {
    VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, m_peer_address.host(),
                    "(" << m_peer_address.host() << ") set socket to non-blocking");
  }
  return 0;
}

// Calling this when already closed does nothing but check the state. Each check below logs if the
// peer address was not cleared, because a stale address would let send_request_impl() reuse a
// connection that no longer exists.
void HttpClientSocket::close() {
  if (m_sock != -1) {
    VORN_DEBUG_SUBJ(
        DEB_SOCKET_OUT, m_peer_address.host(),
        "(" << m_peer_address.host() << ") closing connection to peer:" << m_peer_address);
    sys_close_socket(m_sock);
    m_sock = -1;
    m_peer_address.clear();
  }
  if (!m_peer_address.host().empty())
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_M_PEER_ADDRESS_HOST);
  if (m_peer_address.ip().addr != 0)
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_M_PEER_ADDRESS_IP);
  if (m_peer_address.ip().port != 0)
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_M_PEER_ADDRESS_IP_2);
}

// Writes the whole buffer within the inactivity limit. A zero return with fewer than `size` bytes
// written is logged but still returned as success.
int HttpClientSocket::write_complete(const void* buf, int size, int max_inactivity_ms) {
  const std::string& host = m_peer_address.host();
  VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, host,
                  "(" << host << "): Attempting write of " << size << " bytes"
                      << ", max_inactivity_ms:" << max_inactivity_ms
                      << ", peer:" << m_peer_address);
  int nwritten = 0;
  const int e = sys_write_complete(m_sock, buf, size, &nwritten, max_inactivity_ms);
  if (e == 0 && nwritten != size)
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_ERR_0_NWRITTEN_SIZE);
  VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, host,
                  "(" << host << "): Wrote the following " << nwritten
                      << " bytes to peer:" << m_peer_address << " with e:" << e << " -"
                      << http_detail::CensoredDump(buf, static_cast<size_t>(nwritten)));
  return e;
}

// Waits for readability. Bit 1 of `ready` means readable, so a zero-error poll with that bit clear
// means the wait ran out and is turned into SYS_ERROR_ETIMEDOUT.
int HttpClientSocket::poll_for_read(int max_inactivity_ms) {
  const std::string& host = m_peer_address.host();
  VORN_DEBUG_SUBJ(DEB_SOCKET_IN, host,
                  "(" << host << "): Attemping poll for read, peer:" << m_peer_address
                      << ", max_inactivity_ms:" << max_inactivity_ms);
  int ready = 0;
  const int e = sys_poll1_complete(m_sock, 1, &ready, max_inactivity_ms);
  VORN_DEBUG_SUBJ(
      DEB_SOCKET_IN, host,
      "(" << host << "): Poll for read returned e:" << e << ", peer:" << m_peer_address);
  if (e != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_SYS_POLL_FOR_READ_E
                                 << e << HttpClientText::PEER_TAIL << m_peer_address);
    return e;
  }
  if ((ready & 1) == 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_TIMEOUT_ON_POLL_FOR_READ << m_peer_address);
    return SYS_ERROR_ETIMEDOUT;
  }
  return 0;
}

// `*nread` is zeroed first so that the caller adds 0 to its byte count when sys_read reports an
// error without setting it.
int HttpClientSocket::read(void* buf, int size, int* nread) {
  const std::string& host = m_peer_address.host();
  VORN_DEBUG_SUBJ(DEB_SOCKET_IN, host,
                  "(" << host << "): Attempting read of " << size << " bytes"
                      << " from peer:" << m_peer_address);
  *nread = 0;
  const int e = sys_read(m_sock, buf, size, nread);
  VORN_DEBUG_SUBJ(DEB_SOCKET_IN, host,
                  "(" << host << "): Read the following " << *nread
                      << " bytes from peer:" << m_peer_address << " with e:" << e << " -"
                      << http_detail::CensoredDump(buf, static_cast<size_t>(*nread)));
  return e;
}

int HttpClientSocket::get_so_error(int* so_error) {
  const int e = sys_so_get_so_error(m_sock, so_error);
  HTTP_TRACE(k_trace, "sys_so_get_so_error() e:" << e << ", so_error:" << *so_error);
  if (e != 0) VORN_LOG(VORN_LOG_ERROR, HttpClientText::SYS_SO_GET_SO_ERROR_ERROR << e);
  return e;
}

// A zero-timeout poll. A poll error counts as input too, so the caller drops a connection it
// cannot check instead of reusing it.
bool HttpClientSocket::has_input() {
  int ready = 0;
  return sys_poll1_complete(m_sock, 1, &ready, 0) != 0 || (ready & 1) != 0;
}

// Output looks like "[ {(200|3)}, {(404|1)} ]": status and count pairs taken in the map's
// iteration order.
std::string RequestStats::to_string() const {
  std::ostringstream os;
  os << "\nHTTP Request Statistics"
     << "\n-----------------------"
     << "\n"
     << m_requests << "\nresponse counts: ";
  if (m_status_counts.empty()) {
    os << "[  ]";
  } else {
    os << "[ ";
    bool first = true;
    for (const auto& kv : m_status_counts) {
      os << (first ? "{" : ", {") << "(" << static_cast<int>(kv.first) << "|" << kv.second << ")}";
      first = false;
    }
    os << " ]";
  }
  os << "\n";
  return os.str();
}

void RequestStats::print() const { HTTP_TRACE("HTTP.STATS.CLIENT.REQUESTS", to_string()); }

namespace {

// The URL's host takes precedence over a Host header. With neither present, the response is set to
// 400 and -1 is returned before anything is sent.
int get_host(std::string* host, HttpResponse2* response, const HttpRequest2& request) {
  if (!request.url().host().empty()) {
    *host = request.url().host();
    return 0;
  }
  if (request.header().get_helper("Host", *host)) return 0;
  response->status(HTTPSTATUS_BAD_REQUEST).reason("No host header or URL");
  VORN_LOG(VORN_LOG_ERROR, HttpClientText::CANNOT_SEND_HTTPRESPONSE_2_NO_HOST_INFO);
  return -1;
}

// The buffer is sized by the request's own estimate. The bytes written are committed only when
// serialization succeeds, so on failure the buffer holds nothing and the response carries a 400.
int serialize_request(DynBuffer* buf, HttpResponse2* response, const HttpRequest2& request) {
  HTTP_TRACE(k_trace, "serializing request");
  unsigned char* w = buf->reserve_write(request.approx_serialize_size());
  size_t n = 0;
  const int e = request.serialize(w, &n, false);
  if (e != 0) {
    response->status(HTTPSTATUS_BAD_REQUEST).reason("failed to seralize request");
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPREQUEST_SERIALIZE_ERR << e);
    return e;
  }
  buf->commit_write(n);
  return 0;
}

// A case-sensitive substring test, so "keep-alive, close" counts as close while "Close" does not.
bool header_has_close(const HttpHeader2& h) {
  std::string v;
  return h.get_helper("Connection", v) && v.find("close") != std::string::npos;
}

// Methods that may be sent twice without changing their outcome.
bool idempotent(HttpMethod m) {
  return m == HTTPMETHOD_GET || m == HTTPMETHOD_HEAD || m == HTTPMETHOD_PUT ||
         m == HTTPMETHOD_DELETE || m == HTTPMETHOD_OPTIONS || m == HTTPMETHOD_TRACE;
}

// Seconds to milliseconds without wrapping: a negative limit stays "no
// limit", a huge one becomes the longest wait that fits.
int to_ms(int seconds) {
  if (seconds < 0) return -1;
  if (seconds > INT_MAX / 1000) return INT_MAX;
  return seconds * 1000;
}

}  // namespace
}  // namespace detail

// Holds the one connection shared by successive requests and the per-request deadline.
// send_request() sets m_timed and m_deadline before any socket call reads them through expired(),
// step_ms() and cut_by_deadline().
class HttpClient3Impl {
 public:
  HttpClient3Impl() = default;
  // Dumps the request statistics at destruction.
  ~HttpClient3Impl() {
    m_stats.print();
    // m_sock prints its statistics and closes in its own destructor.
  }
  HttpClient3Impl(const HttpClient3Impl&) = delete;
  HttpClient3Impl& operator=(const HttpClient3Impl&) = delete;

  int send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec);
  void close_connection() { m_sock.close(); }
  void max_body_size(size_t bytes) { m_max_body = bytes; }
  // Marks the limit as caller-set, which lets it bound waits even when the inactivity limit is
  // negative.
  void max_request_ms(int ms) {
    m_max_request_ms = ms;
    m_max_request_ms_set = true;
  }

 private:
  typedef std::chrono::steady_clock Clock;
  int send_request_impl(HttpResponse2& rsp, const HttpRequest2& req, int max_inactivity_sec);
  int send_request_impl_persistent(const std::string& host, HttpResponse2& rsp,
                                   const HttpRequest2& req, const DynBuffer& serialized,
                                   int max_inactivity_ms);
  int send_request_impl_newconn(const std::string& host, HttpResponse2& rsp,
                                const HttpRequest2& req, const DynBuffer& serialized,
                                int max_inactivity_ms);
  int read_response(const HttpRequest2& req, HttpResponse2& rsp, int& bytes_read,
                    int max_inactivity_ms);
  // `by_deadline`: the write's wait was cut to the request's time left.
  int write_failed(HttpResponse2& rsp, int e, bool by_deadline);
  // The limit for the next wait: the inactivity limit, cut to what is left
  // of the request's time.
  int step_ms(int max_inactivity_ms) const;
  // Checked before each connect, write and poll, so that a spent deadline fails the request
  // without starting another wait.
  bool expired() const { return m_timed && Clock::now() >= m_deadline; }
  // A wait of `wait` ms that timed out ended the request's time when the
  // deadline, not the inactivity limit, chose its length.
  bool cut_by_deadline(int max_inactivity_ms, int wait) const {
    // Example: with a 1000 ms inactivity limit and a wait of 400, the timeout was the deadline's
    // doing. A wait of 1000 means the inactivity limit ran out instead.
    return m_timed && (max_inactivity_ms < 0 || wait < max_inactivity_ms);
  }
  int time_limit_failed(HttpResponse2& rsp);
  bool body_too_large(const HttpResponse2& rsp, size_t held, int wanted) const;
  int body_too_large_failed(HttpResponse2& rsp);

  detail::HttpClientSocket m_sock;
  detail::RequestStats m_stats;
  // Caps the parsed body, and for chunked or unframed bodies also caps the bytes buffered toward
  // it.
  size_t m_max_body = HttpClient3::kDefaultMaxBodySize;
  int m_max_request_ms = HttpClient3::kDefaultMaxRequestMs;
  // Distinguishes a limit set through max_request_ms() from the default, which send_request()
  // treats differently.
  bool m_max_request_ms_set = false;
  // True only while a request runs under a deadline; send_request() recomputes it for every
  // request.
  bool m_timed = false;
  Clock::time_point m_deadline;
};

// Example: 2500.3 ms left is 2500300 µs; adding 999 and dividing by 1000 gives 2501. With a 1000
// ms inactivity limit the result is 1000, and with 400 ms left it would be 400. A deadline already
// past gives 0.
int HttpClient3Impl::step_ms(int max_inactivity_ms) const {
  if (!m_timed) return max_inactivity_ms;
  // Rounded up: a wait must never end just short of the deadline.
  const auto left =
      (std::chrono::duration_cast<std::chrono::microseconds>(m_deadline - Clock::now()).count() +
       999) /
      1000;
  const int left_ms = left <= 0 ? 0 : left >= INT_MAX ? INT_MAX : static_cast<int>(left);
  return max_inactivity_ms < 0 || left_ms < max_inactivity_ms ? left_ms : max_inactivity_ms;
}

// Reports 408 and closes the socket, because a partly read response would otherwise be taken as
// the answer to the next request on that connection.
int HttpClient3Impl::time_limit_failed(HttpResponse2& rsp) {
  VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_TIME_LIMIT
                               << m_max_request_ms << HttpClientText::MS_EXCEEDED_PEER_TAIL
                               << m_sock.peer_address());
  rsp.status(HTTPSTATUS_REQUEST_TIMEOUT).reason(HttpClientText::REASON_TIME_LIMIT);
  m_sock.close();
  return SYS_ERROR_ETIMEDOUT;
}

// `held` bytes are buffered unparsed and the parser wants `wanted` more
// before it can go on. Chunked framing keeps a whole chunk buffered before it
// becomes body, so the buffer is held to the limit too, with room for the
// chunk-size lines and trailers around it.
bool HttpClient3Impl::body_too_large(const HttpResponse2& rsp, size_t held, int wanted) const {
  // Room for chunk-size lines and trailers that sit in the buffer without counting as body.
  const size_t k_framing_room = 8192;
  const size_t body = rsp.body().size();
  // Body already parsed beyond the limit.
  if (body > m_max_body) return true;
  // A declared Content-Length beyond the limit fails as soon as the header is parsed, before any
  // of the body is read.
  if (rsp.header().get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
      rsp.header().get_content_length() > m_max_body)
    return true;
  // Example: with a 10000-byte limit, 2000 bytes of body, 9000 held and 4000 wanted, pending is
  // 13000. After the 8192 bytes of room, 4808 bytes remain, which fits within the 8000 left, so
  // reading goes on. Since body does not exceed m_max_body at this point, the subtraction on the
  // right does not wrap.
  const size_t pending = held + (wanted > 0 ? static_cast<size_t>(wanted) : 0);
  return pending > k_framing_room && pending - k_framing_room > m_max_body - body;
}

// The partial body is discarded so the caller never sees a truncated body under an error status.
// The socket is closed because the rest of the body is still on it.
int HttpClient3Impl::body_too_large_failed(HttpResponse2& rsp) {
  VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_BODY_TOO_LARGE
                               << m_max_body << HttpClientText::BYTES_PEER_TAIL
                               << m_sock.peer_address());
  rsp.clear_content();
  rsp.status(HTTPSTATUS_INTERNAL_SERVER_ERROR).reason(HttpClientText::REASON_BODY_TOO_LARGE);
  m_sock.close();
  return SYS_ERROR_E2BIG;
}

// The response is always cleared first, so every field the caller sees comes from this call. The
// statistics below count each call once, whether it succeeded or not.
int HttpClient3Impl::send_request(HttpResponse2& response, const HttpRequest2& request,
                                  int max_inactivity_sec) {
  HTTP_TRACE(detail::k_trace, "HttpClient3::send_request() called, max_inactivity_sec:"
                                  << max_inactivity_sec << ", request:\n"
                                  << HttpRequestPrinter(request, true, true, true));
  response.clear();
  // An HTTP/1.0 exchange ends with the server closing the connection, so a 1.0 request must say
  // "close" or it is refused with 400 before any network use.
  if (request.version() == HTTPVERSION_10) {
    std::string conn;
    if (!request.header().get_helper("Connection", conn) ||
        conn.find("close") == std::string::npos) {
      response.status(HTTPSTATUS_BAD_REQUEST)
          .reason("Connection close header not set in HTTP 1.0 request");
      VORN_LOG(VORN_LOG_ERROR, HttpClientText::CANNOT_SEND_HTTPREQUEST_2_CONNECTION_CLOSE_HEADER);
      return -1;
    }
  }
  // A negative inactivity limit asks to wait without limit: the default time
  // limit does not cut that short, only one the caller set.
  m_timed = m_max_request_ms >= 0 && (max_inactivity_sec >= 0 || m_max_request_ms_set);
  // The deadline is fixed once here and covers resolve, connect, any resend, the write and every
  // read.
  if (m_timed) m_deadline = Clock::now() + std::chrono::milliseconds(m_max_request_ms);
  const int e = send_request_impl(response, request, max_inactivity_sec);
  if (e == 0)
    m_stats.increment_success_count();
  else
    m_stats.increment_error_count();
  m_stats.response_status(response.status());
  HTTP_TRACE(detail::k_trace, "HttpClient3::send_request() returning, e:"
                                  << e << ", response: " << static_cast<int>(response.status())
                                  << " " << printable_excerpt(response.reason()));
  HTTP_TRACE("HTTP.RESPONSE.SUMMARY",
             "HttpClient3 delivering response:\n  request uri     : "
                 << request.url().to_string()
                 << "\n  response status : " << static_cast<int>(response.status()) << " "
                 << printable_excerpt(response.reason())
                 << "\n  response size   : " << response.body().size() << " bytes");
  HTTP_TRACE("HTTP.RESPONSE.BODY", "response body: " << http_detail::Dump(response.body().data(),
                                                                          response.body().size()));
  return e;
}

// The host and serialized bytes are obtained before the connection is touched, so a malformed
// request fails without closing a reusable connection. The serialized buffer is then shared by the
// first attempt and any resend.
int HttpClient3Impl::send_request_impl(HttpResponse2& rsp, const HttpRequest2& req,
                                       int max_inactivity_sec) {
  const int ms = detail::to_ms(max_inactivity_sec);
  std::string host;
  if (detail::get_host(&host, &rsp, req) != 0) return -1;
  DynBuffer serialized(512);
  const int e = detail::serialize_request(&serialized, &rsp, req);
  if (e != 0) return e;
  if (m_sock.is_closed()) {
    HTTP_TRACE(detail::k_trace, "not connected to anyone");
    return send_request_impl_newconn(host, rsp, req, serialized, ms);
  }
  // Anything the server sent while the connection was idle answers no
  // request: read now, it would pass for the answer to this one.
  if (m_sock.peer_address().host() == host && m_sock.has_input()) {
    HTTP_TRACE(detail::k_trace, "input waiting on idle connection to " << m_sock.peer_address());
    m_sock.close();
    return send_request_impl_newconn(host, rsp, req, serialized, ms);
  }
  // Reuse is decided by host name alone, as stored in the peer address.
  if (m_sock.peer_address().host() == host) {
    HTTP_TRACE(detail::k_trace, "already connected to peer " << m_sock.peer_address()
                                                             << ", attempting to reuse connection");
    return send_request_impl_persistent(host, rsp, req, serialized, ms);
  }
  HTTP_TRACE(detail::k_trace, "connected to a different host " << m_sock.peer_address());
  m_sock.close();
  return send_request_impl_newconn(host, rsp, req, serialized, ms);
}

// A timeout caused by the deadline is reported as the request's time limit. Any other timeout
// gives 408, and other errors give 503. The connection is closed in every case because part of the
// request may already be on it.
int HttpClient3Impl::write_failed(HttpResponse2& rsp, int e, bool by_deadline) {
  if (e == SYS_ERROR_ETIMEDOUT && by_deadline) return time_limit_failed(rsp);
  VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_WRITE_E << e << HttpClientText::PEER_TAIL
                                                              << m_sock.peer_address());
  if (e == SYS_ERROR_ETIMEDOUT)
    rsp.status(HTTPSTATUS_REQUEST_TIMEOUT).reason("Host Connection Timed Out on Write");
  else
    rsp.status(HTTPSTATUS_SERVICE_UNAVAILABLE).reason("Host Connection Terminated on Write");
  m_sock.close();
  return e;
}

// Called with the socket closed, either from the start or after send_request_impl() or the
// persistent path closed it. Any host without a port gets port 80.
int HttpClient3Impl::send_request_impl_newconn(const std::string& host, HttpResponse2& rsp,
                                               const HttpRequest2& req, const DynBuffer& serialized,
                                               int ms) {
  HTTP_TRACE(detail::k_trace, "send_request_impl_newconn");
  if (!m_sock.is_closed())
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_M_SOCK_IS_CLOSED);
  if (serialized.size() == 0)
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_SERIALIZED_REQUEST_SIZE_0);
  HTTP_TRACE(detail::k_trace, "Attempting to resolve host:" << host);
  detail::PeerAddress peer;
  int e = detail::PeerAddress::sys_parse_ip_port(&peer, host, 80);
  if (e != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CANNOT_SEND_HTTPRESQUEST_2_COULD_NOT_RESOLVE
                                 << host << HttpClientText::COMMA_E << e);
    rsp.status(HTTPSTATUS_SERVICE_UNAVAILABLE).reason("gethostbyname failure");
    return e;
  }
  HTTP_TRACE(detail::k_trace, "Resolved host:" << host << "to " << peer);
  HTTP_TRACE(detail::k_trace, "Connecting to " << peer);
  // Resolving can take time, so the deadline is checked again before connecting.
  if (expired()) return time_limit_failed(rsp);
  // `wait` is kept so that a connect timeout can be traced to the deadline or to the inactivity
  // limit.
  const int wait = step_ms(ms);
  e = m_sock.connect(peer, wait);
  if (e != 0) {
    if (e == SYS_ERROR_ETIMEDOUT && cut_by_deadline(ms, wait)) return time_limit_failed(rsp);
    rsp.status(HTTPSTATUS_SERVICE_UNAVAILABLE).reason("Host Unreachable");
    m_sock.close();
    return e;
  }
  HTTP_TRACE(detail::k_trace, "Writing request");
  // Recomputed because the connect has used up part of the remaining time.
  const int write_wait = step_ms(ms);
  e = m_sock.write_complete(serialized.data(), static_cast<int>(serialized.size()), write_wait);
  if (e != 0) return write_failed(rsp, e, cut_by_deadline(ms, write_wait));
  int bytes_read = 0;
  return read_response(req, rsp, bytes_read, ms);
}

// Both resend paths below fall back to a fresh connection and reuse the same serialized bytes and
// the same deadline, so a resend does not extend the request's time.
int HttpClient3Impl::send_request_impl_persistent(const std::string& host, HttpResponse2& rsp,
                                                  const HttpRequest2& req,
                                                  const DynBuffer& serialized, int ms) {
  HTTP_TRACE(detail::k_trace, "send_request_impl_persistent");
  if (serialized.size() == 0)
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_SERIALIZED_REQUEST_SIZE_0);
  // Sending again is safe only for requests whose repetition changes
  // nothing; others report the failure instead.
  const bool may_resend = detail::idempotent(req.method());
  if (expired()) return time_limit_failed(rsp);
  const int wait = step_ms(ms);
  const int e = m_sock.write_complete(serialized.data(), static_cast<int>(serialized.size()), wait);
  // A reset or closed socket on write means the server dropped the idle connection. The request
  // can be resent on a new connection only if repeating it changes nothing.
  if ((e == SYS_ERROR_ECLOSED || e == SYS_ERROR_ECONNRESET) && may_resend) {
    HTTP_TRACE(detail::k_trace,
               "Detected that server closed persistent connection after writing request, e:"
                   << e << ", peer:" << m_sock.peer_address() << " Will reconnect and try again.");
    m_sock.close();
    return send_request_impl_newconn(host, rsp, req, serialized, ms);
  }
  if (e != 0) return write_failed(rsp, e, cut_by_deadline(ms, wait));
  int n = 0;
  const int r = read_response(req, rsp, n, ms);
  HTTP_TRACE(detail::k_trace, "read_response in send_request_impl_persistent returned, e:"
                                  << r << ", bytes_read:" << n);
  // The request is resent only if the server closed the connection before sending a single byte.
  // Once any bytes have arrived, the failure is returned. read_response() has already closed the
  // socket on these errors, and the response is cleared of any status it set.
  if ((r == SYS_ERROR_ECLOSED || r == SYS_ERROR_ECONNRESET) && n == 0 && may_resend) {
    HTTP_TRACE(detail::k_trace,
               "Detected that server closed connection while trying to read response from "
               "persistent connection, e:"
                   << r << ". Will reconnect and try again.");
    if (!m_sock.is_closed())
      VORN_LOG(VORN_LOG_ERROR, HttpClientText::ASSERTION_FAILED_M_SOCK_IS_CLOSED);
    rsp.clear();
    return send_request_impl_newconn(host, rsp, req, serialized, ms);
  }
  return r;
}

// Reads until the parser reports a complete response. `bytes_read` counts every byte received,
// including those of dropped interim responses. The parser's result `d` is negative on a protocol
// error, 0 once the response is complete, or the number of further bytes it needs.
int HttpClient3Impl::read_response(const HttpRequest2& req, HttpResponse2& rsp, int& bytes_read,
                                   int ms) {
  HTTP_TRACE(detail::k_trace, "reading response");
  bytes_read = 0;
  DynBuffer buf(512);
  // Starts at 1 so that the first bytes to arrive are parsed right away.
  size_t wanted = 1;
  // A HEAD response has headers but no body, so the parser is told not to expect one.
  const bool parse_body = req.method() != HTTPMETHOD_HEAD;
  int r = 0;
  for (;;) {
    if (expired()) return time_limit_failed(rsp);
    const int wait = step_ms(ms);
    int e = m_sock.poll_for_read(wait);
    if (e != 0) {
      if (e == SYS_ERROR_ETIMEDOUT && cut_by_deadline(ms, wait)) return time_limit_failed(rsp);
      if (e == SYS_ERROR_ETIMEDOUT) {
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_TIMEOUT_ON_READ_E
                                     << e << HttpClientText::PEER_TAIL << m_sock.peer_address());
        rsp.status(HTTPSTATUS_REQUEST_TIMEOUT).reason("Timeout on Read");
      } else {
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_ERROR_ON_READ_E
                                     << e << HttpClientText::PEER_TAIL << m_sock.peer_address());
        rsp.status(HTTPSTATUS_REQUEST_TIMEOUT)
            .reason("Host Connection Terminated on poll for read");
      }
      m_sock.close();
      return e;
    }
    // Space for up to 2048 more bytes is reserved each pass, and only what was actually read is
    // committed.
    unsigned char* w = buf.reserve_write(2048);
    int n = 0;
    r = m_sock.read(w, 2048, &n);
    // EINTR and EWOULDBLOCK add no bytes, so the loop polls again. ECLOSED is end of input:
    // whatever is buffered is still parsed once before the error is judged.
    if (r != 0 && r != SYS_ERROR_EINTR && r != SYS_ERROR_EWOULDBLOCK && r != SYS_ERROR_ECLOSED) {
      rsp.status(HTTPSTATUS_REQUEST_TIMEOUT).reason("Host Connection Terminated on Read");
      VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_READ_E << r << HttpClientText::PEER_TAIL
                                                                 << m_sock.peer_address());
      m_sock.close();
      return r;
    }
    bytes_read += n;
    buf.commit_write(static_cast<size_t>(n));
    const bool eof = r == SYS_ERROR_ECLOSED;
    // Parsing is skipped until enough bytes have arrived to satisfy the parser's last request for
    // more. At end of input the bytes held are parsed regardless.
    if (buf.size() < wanted && !eof) continue;

    int d = 0;
    for (;;) {
      HTTP_TRACE(detail::k_trace, "calling"
                                      << " response.deserialize() with " << buf.size() << " bytes");
      size_t consumed = 0;
      d = rsp.deserialize(buf.c_str(), buf.size(), &consumed, parse_body);
      if (Logger::is_debug()) {
        std::ostringstream hdr;
        print_censored(hdr, rsp.header());
        HTTP_TRACE(detail::k_trace, "response.deserialize() "
                                        << "returned, consumed:" << consumed << ", result:" << d
                                        << ", headers:\n"
                                        << hdr.str());
      }
      if (d < 0) {
        rsp.status(HTTPSTATUS_INTERNAL_SERVER_ERROR).reason("HTTP Protocol Error");
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::HTTPCLIENT_DESERIALIZATION_RTN
                                     << d << HttpClientText::SPACE_E << r
                                     << HttpClientText::PEER_TAIL << m_sock.peer_address());
        m_sock.close();
        return d;
      }
      // Parsed bytes are dropped; whatever remains is either the start of something not yet
      // complete or data after the response.
      buf.erase(consumed);
      // An interim answer (100 Continue, 103 Early Hints, ...) is never the
      // response: it is dropped and the final one read behind it.
      if (d == 0 && rsp.header_deserialized() && rsp.status() >= 100 && rsp.status() < 200) {
        rsp.clear();
        // Setting d to 1 stops the parsed-response handling below and asks for at least one more
        // byte. Leftover bytes are parsed straight away as the next response.
        d = 1;
        if (buf.size() > 0) continue;
      }
      break;
    }
    // Once the response is complete, only its parsed body is compared with the limit. While it is
    // still in progress, the buffered and wanted bytes are counted too.
    if (parse_body && rsp.header_deserialized() &&
        (d == 0 ? rsp.body().size() > m_max_body : body_too_large(rsp, buf.size(), d)))
      return body_too_large_failed(rsp);
    // The response is complete. The connection is kept for reuse only if neither side asked to
    // close it, the server has not closed it, and no extra bytes followed the response.
    if (d == 0) {
      if (eof) {
        HTTP_TRACE(detail::k_trace,
                   "server-side closed the connection, so we need to close our socket");
        m_sock.close();
      } else if (detail::header_has_close(rsp.header())) {
        VORN_DEBUG(DEB_TRACE, HttpClientText::FORCE_CLOSE_RESPONSE << m_sock.peer_address());
        m_sock.close();
      } else if (detail::header_has_close(req.header())) {
        VORN_DEBUG(DEB_TRACE, HttpClientText::FORCE_CLOSE_REQUEST << m_sock.peer_address());
        m_sock.close();
      } else if (buf.size() > 0) {
        // Bytes behind a complete response answer no request.
        HTTP_TRACE(detail::k_trace,
                   "bytes left behind the response from " << m_sock.peer_address() << ", closing");
        m_sock.close();
      } else {
        HTTP_TRACE(detail::k_trace, "Connection to " << m_sock.peer_address() << " left intact");
      }
      return 0;
    }
    // The server closed before the parser had a complete response.
    if (eof) {
      // Only a body framed by the close itself ends here; a header or a
      // length-framed or chunked body cut short is an error, whatever the
      // version or Connection header says.
      if (rsp.header_deserialized() &&
          rsp.header().get_transfer_encoding() == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH) {
        HTTP_TRACE(detail::k_trace,
                   "server-side closed the connection, so we need to close our socket");
        m_sock.close();
        return 0;
      }
      rsp.status(HTTPSTATUS_REQUEST_TIMEOUT).reason("Server Terminated Connection on Read");
      m_sock.close();
      return SYS_ERROR_ECLOSED;
    }
    // Example: with 300 bytes held and the parser wanting 1200 more, the buffer is not parsed
    // again until it holds 1500 bytes.
    wanted = buf.size() + static_cast<size_t>(d);
  }
}

// The wrapper owns its implementation and deletes it in the destructor. The implementation's copy
// operations are deleted, and each public call forwards unchanged.
HttpClient3::HttpClient3() : pimpl(new HttpClient3Impl()) {}

HttpClient3::~HttpClient3() { delete pimpl; }

int HttpClient3::send_request(Response& response, const Request& request, int max_inactivity_sec) {
  return pimpl->send_request(response, request, max_inactivity_sec);
}

void HttpClient3::close_connection() { pimpl->close_connection(); }

void HttpClient3::max_body_size(size_t bytes) { pimpl->max_body_size(bytes); }

void HttpClient3::max_request_ms(int ms) { pimpl->max_request_ms(ms); }

}  // namespace vorn
