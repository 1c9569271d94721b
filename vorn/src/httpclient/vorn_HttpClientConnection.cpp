// Non-blocking HTTP/1.x client connection: request writing, incremental
// response parsing, keep-alive, retry of requests that meet a connection the
// peer closed, and deferred error reports.
//
// Callback contract: before every final callback (header or body with a
// status other than CONTINUE) the request has ended, and after it no member
// is touched again, so the delegate may start the next request, switch the
// delegate or destroy the connection from inside it. After a CONTINUE
// callback the same holds once the delegate has called cancel().
#include <vorn/HttpClientConnection.h>

#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/sys/networking.h>
#include <vorn/tiko_utils.h>

#include "http/http_internal.h"
#include "http/status_line.h"
#include "httpclient/HttpClientTexts.h"
#include "httpclient/http_client_detail.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#define CC_TRACE(...) VORN_DEBUG_SUBJ(::vorn::DEB_TRACE, HttpClientText::CC_SUBJECT, __VA_ARGS__)

namespace vorn {

namespace {

const size_t k_max_header_bytes = 1048576;
const size_t k_dump_bytes = 500;
const uint64_t k_unknown_length = 2147483647;
// A chunk-size line, extensions included, is never longer than this; the
// trailers after the last chunk are held to the header block's limit.
const size_t k_max_chunk_line = 4096;

// For a chunk head the parser found incomplete: -1 when its size line has
// run past the limit without ending, -2 when the trailers have, 0 while more
// bytes may still complete it. Without the check a peer that never ends the
// line keeps the read buffer growing.
int overlong_chunk_head(const char* p, size_t left) {
  const size_t line_cap = k_max_chunk_line + 2;
  if (http_detail::find(p, std::min(left, line_cap), "\r\n", 2) == nullptr)
    return left >= line_cap ? -1 : 0;
  // Past a complete size line only the last chunk's trailers are lines; the
  // data of a longer chunk may be a byte short of its end.
  http_detail::ChunkHead head;
  if (left <= k_max_header_bytes ||
      http_detail::parse_chunk_head(p, left, &head, http_detail::ChunkSize::LEADING_HEX) < 0)
    return 0;
  return head.size == 0 ? -2 : 0;
}

// Runs a delegate callback that may cancel or destroy the connection; false
// when it did, and the caller must not touch the object again.
class CallbackGuard {
 public:
  explicit CallbackGuard(int** slot) : m_slot(slot), m_flag(0) { *m_slot = &m_flag; }
  bool released() {
    if (m_flag != 0) return false;
    *m_slot = nullptr;
    return true;
  }

 private:
  int** m_slot;
  int m_flag;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

HttpClientConnection::Delegate::~Delegate() {}
void HttpClientConnection::Delegate::on_header(HttpClientConnection&, const HttpResponse2&) {}
void HttpClientConnection::Delegate::on_body(HttpClientConnection&, const char*, size_t,
                                             HttpContentStatus) {}
void HttpClientConnection::Delegate::on_close(HttpClientConnection&, int) {}

HttpClientConnection::HttpClientConnection(Delegate* delegate, Selector2* selector)
    : TcpClientConnection2(selector),
      m_delegate(delegate),
      m_cb_guard(nullptr),
      m_dpc_context(nullptr),
      m_req_content_written(0),
      m_rsp_bytes_needed(0),
      m_request_count(0),
      m_error_code(0),
      m_request_outstanding(false),
      m_request_body_complete(false),
      m_header_deserialized(false),
      m_close_pending(false) {
  // Closes this class makes itself must never call back into on_close: only
  // closes the TCP layer starts (errors, end of stream, connect failures)
  // are reported there.
  disable_synchronous_callbacks();
  CC_TRACE(this << " construct req= " << &m_req << " m_rsp = " << &m_rsp);
}

HttpClientConnection::~HttpClientConnection() {
  CC_TRACE(this << " destruct req= " << &m_req << " m_rsp = " << &m_rsp);
  cancel();
}

// --- starting a request ------------------------------------------------------

int HttpClientConnection::send_header(const std::string& host, const HttpRequest2& req,
                                      HttpContentStatus status) {
  CC_TRACE(this << " host: " << host << " request: " << req.url().to_string());
  if (m_request_outstanding) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_BUSY);
    return SYS_ERROR_EINVAL;
  }
  init_request(req, status == HTTPCONTENTSTATUS_COMPLETE);
  if (!host.empty()) {
    if (m_req.url().host().empty() && !m_req.header().exists_lower("host"))
      m_req.header().set("Host", host);
    if (host != m_host || dead())
      http_connect(host);
    else
      send_request();
  } else if (!m_host.empty()) {
    m_req.header().set("Host", m_host);
    if (dead())
      http_connect(m_host);
    else
      send_request();
  } else {
    defer_error(HttpClientText::CC_HOST_MISSING, HTTPSTATUS_INVALID_URL, SYS_ERROR_EINVAL);
  }
  return 0;
}

int HttpClientConnection::send_header(const HttpRequest2& req, HttpContentStatus status) {
  return send_header(req.proxy().empty() ? req.url().host() : req.proxy(), req, status);
}

void HttpClientConnection::init_request(const HttpRequest2& req, bool complete) {
  m_header_deserialized = false;
  m_request_outstanding = true;
  m_request_body_complete = complete;
  m_req_content_written = 0;
  m_rsp_bytes_needed = 0;
  // A close during the new request must never be taken for the end of an
  // earlier read-to-close response.
  m_rsp.clear();
  m_rsp.body().status(HTTPCONTENTSTATUS_UNDEFINED);
  CC_TRACE("********** assign req = [" << &req << "] " << HttpRequestPrinter(req, true, false)
                                       << " to m_req = [" << &m_req << "]"
                                       << HttpRequestPrinter(m_req, true, false));
  m_req = req;
  // The request itself decides whether the connection outlives it: one that
  // asks for close (or an HTTP/1.0 one that does not ask for keep-alive)
  // must not leave a connection the server is about to drop in the pool. The
  // response can only add to that.
  const HttpConnectionType ct = m_req.header().get_connection_type();
  m_close_pending = ct == HTTPCONNECTIONTYPE_CLOSE ||
                    (ct == HTTPCONNECTIONTYPE_UNDEFINED && m_req.version() == HTTPVERSION_10);
  ++m_request_count;
}

void HttpClientConnection::http_connect(const std::string& host) {
  if (!dead()) {
    CC_TRACE(this << " close h: " << m_host);
    close_noflush(0);
  }
  m_host = host;
  unsigned ip = 0;
  unsigned short port = 0;
  int err = sys_parse_ip_port(host.c_str(), &ip, &port, 80);
  if (err != 0) {
    defer_error(HttpClientText::CC_UNABLE_TO_RESOLVE, HTTPSTATUS_RESOLVE_ERROR, err);
    return;
  }
  // While connecting, the TCP layer applies the inactivity limit as the
  // connect timeout.
  max_inactivity(m_req.connect_timeout());
  err = connect(ip, port);
  if (err != 0) {
    defer_error(HttpClientText::CC_UNABLE_TO_CONNECT, HTTPSTATUS_SOCKET_ERROR, err);
    return;
  }
  CC_TRACE(this << " connect: " << host);
}

void HttpClientConnection::on_open() {
  CC_TRACE(this << " on_open() h: " << m_host << " " << (m_request_outstanding ? 1 : 0)
                << " url: " << m_req.url().to_string());
  if (m_request_outstanding) send_request();
}

void HttpClientConnection::send_request() {
  const size_t room = m_req.approx_serialize_size() + 32;
  void* buf = reserve_write(room);
  size_t len = 0;
  size_t written = 0;
  if (buf == nullptr || m_req.qrva_serialize(buf, &len, &written, m_request_body_complete) != 0) {
    defer_error(HttpClientText::CC_SERIALIZATION, HTTPSTATUS_INVALID_REQUEST, SYS_ERROR_EINVAL);
    return;
  }
  m_req_content_written = written;
  const int err = commit_write(len);
  // A write failure reaches this connection through the TCP layer's close.
  if (err != 0)
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_WRITING_REQUEST << m_req.url().to_string()
                                                                << HttpClientText::CC_E << err);
  // From now on the limit is the read timeout; it stays in force on the idle
  // connection afterwards.
  max_inactivity(m_req.request_timeout());
}

// --- request body --------------------------------------------------------------

int HttpClientConnection::send_body(const void* data, size_t n, HttpContentStatus status) {
  if (!m_request_outstanding) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_BODY_NO_REQUEST);
    return SYS_ERROR_EINVAL;
  }
  if (m_request_body_complete) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_BODY_COMPLETE);
    return SYS_ERROR_EINVAL;
  }
  if (dead()) {
    if (status != HTTPCONTENTSTATUS_ERROR) VORN_LOG(VORN_LOG_WARN, HttpClientText::CC_BODY_DEAD);
    return SYS_ERROR_ECLOSED;
  }
  if (status == HTTPCONTENTSTATUS_ERROR) {
    m_error_code = SYS_ERROR_ECLOSED;
    m_host.clear();
    m_request_outstanding = false;
    close_noflush(SYS_ERROR_ECLOSED);
    return SYS_ERROR_ECLOSED;
  }
  const bool complete = status == HTTPCONTENTSTATUS_COMPLETE;
  if (!pending() && (m_req_content_written > 0 || m_req.content_size() == 0)) {
    const int err = send_content(data, n, complete);
    if (err != 0)
      VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_SENDING_CONTENT << m_req.url().to_string()
                                                                  << HttpClientText::CC_E << err);
    return err;
  }
  // Still connecting, or the body given with the header has not gone out yet
  // (as while waiting for the interim 100): hold the piece with it.
  HttpHeader2& hdr = m_req.header();
  if (hdr.get_transfer_encoding() != HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
    m_req.body().append(data, n, status);
    m_request_body_complete = complete || n == 0;
    return 0;
  }
  const uint64_t declared = hdr.get_content_length();
  const uint64_t held = m_req.content_size();
  size_t take = n;
  if (held + take > declared) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_REQUEST_PREFIX
                                 << m_req.url().to_string() << HttpClientText::CC_SIZE << n << " + "
                                 << held << HttpClientText::CC_GT_LENGTH << declared);
    take = static_cast<size_t>(declared > held ? declared - held : 0);
  }
  m_req.body().append(data, take, m_req.body().status());
  if (!complete && take > 0) {
    m_request_body_complete = m_req.content_size() == declared;
    return 0;
  }
  if (m_req.content_size() != declared) {
    std::ostringstream st;
    st << status;
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_REQUEST_PREFIX
                                 << m_req.url().to_string() << HttpClientText::CC_SIZE
                                 << m_req.content_size() << HttpClientText::CC_NE_LENGTH << declared
                                 << HttpClientText::CC_STATUS << st.str());
    hdr.set_content_length(m_req.content_size());
    hdr.set_transfer_encoding(HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH);
  }
  m_request_body_complete = true;
  return 0;
}

int HttpClientConnection::send_content(const void* data, size_t n, bool complete) {
  CC_TRACE(this << " send body sz: " << n);
  HttpHeader2& hdr = m_req.header();
  if (hdr.is_chunked()) {
    void* dest = reserve_write(n + 64);
    const size_t len = HttpHeader2::serialize_chunk(dest, data, n, complete);
    m_req_content_written += n;
    m_request_body_complete = complete || n == 0;
    return commit_write(len);
  }
  const uint64_t declared = hdr.get_content_length();
  if (m_req_content_written + n > declared) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_EXCEEDED_LENGTH
                                 << declared << HttpClientText::CC_WRITTEN << m_req_content_written
                                 << HttpClientText::CC_SIZE << n);
    n = static_cast<size_t>(declared - std::min(declared, m_req_content_written));
  }
  if (n > 0) std::memcpy(reserve_write(n), data, n);
  m_req_content_written += n;
  m_request_body_complete = m_req_content_written == declared;
  if (m_request_body_complete != complete)
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_MISMATCH
                                 << declared << HttpClientText::CC_WROTE << m_req_content_written
                                 << HttpClientText::CC_SIZE << n << HttpClientText::CC_COMPLETE
                                 << (complete ? 1 : 0));
  return n > 0 ? commit_write(n) : 0;
}

// --- response ------------------------------------------------------------------

int HttpClientConnection::deserialize_header(const char* src, size_t len, size_t* consumed) {
  size_t skip = 0;
  while (skip < len && is_space(src[skip])) ++skip;
  // White space before the status line is taken as it is skipped: a peer
  // that sends nothing else must not make it pile up in the read buffer.
  *consumed = skip;
  if (skip == len) return 1;
  const char* text = src + skip;
  const size_t rem = len - skip;
  const char* end = http_detail::find_block_end(text, std::min(rem, k_max_header_bytes + 4));
  if (end == nullptr) {
    if (rem <= k_max_header_bytes) return 1;
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_TOO_LONG);
    if (detail::client_dumps_on())
      VORN_LOG(VORN_LOG_ERROR,
               HttpClientText::CC_TOO_LONG << http_detail::CensoredDump(text, k_dump_bytes));
    return -1;
  }
  m_rsp.clear();
  m_error_code = 0;
  const char* line_end = http_detail::find(text, static_cast<size_t>(end - text) + 2, "\r\n", 2);
  const size_t line_len = static_cast<size_t>(line_end - text);

  const http_detail::StatusLine sl = http_detail::parse_status_line(text, line_end);
  if (sl.result != http_detail::StatusLine::OK) {
    const char* what = sl.result == http_detail::StatusLine::BAD_VERSION
                           ? HttpClientText::CC_BAD_VERSION
                           : HttpClientText::CC_BAD_STATUS;
    // The line is the peer's text: dumped, never copied, it can neither
    // forge a log line nor drive a terminal.
    if (detail::client_dumps_on())
      VORN_LOG(VORN_LOG_ERROR, what << http_detail::CensoredDump(text, line_len));
    else
      VORN_LOG(VORN_LOG_ERROR, what);
    return -1;
  }
  const HttpVersion version = sl.version;
  const int status = sl.status;

  // The header parser reads up to the NUL the TCP layer puts behind the
  // data; a NUL inside the block makes it stop early, which is malformed.
  size_t used = 0;
  int r = m_rsp.header().deserialize(line_end + 2, &used);
  if (r == 0 && line_end + 2 + used != end + 4) r = -1;
  if (r != 0) {
    if (r > 0) r = -1;
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_BAD_HEADER << r);
    return r;
  }

  HttpHeader2& hdr = m_rsp.header();
  switch (hdr.get_connection_type()) {
    case HTTPCONNECTIONTYPE_KEEP_ALIVE:
      break;
    case HTTPCONNECTIONTYPE_CLOSE:
      m_close_pending = true;
      break;
    default: {
      bool explicit_choice = false;
      std::string value;
      if (hdr.get_lower("connection", &value)) {
        size_t b = 0;
        while (b <= value.size()) {
          size_t c = value.find(',', b);
          if (c == std::string::npos) c = value.size();
          const std::string t = trim(value.substr(b, c - b));
          b = c + 1;
          if (t.empty()) continue;
          if (::strcasecmp(t.c_str(), "close") == 0) {
            m_close_pending = true;
            explicit_choice = true;
          } else if (::strcasecmp(t.c_str(), "keep-alive") == 0) {
            explicit_choice = true;
          }
          // Hop-by-hop fields named here are dropped, but never the framing
          // fields the body was already framed by.
          if (::strcasecmp(t.c_str(), "content-length") != 0 &&
              ::strcasecmp(t.c_str(), "transfer-encoding") != 0)
            hdr.erase(t);
        }
      }
      if (!explicit_choice && (status >= 500 || version == HTTPVERSION_10)) m_close_pending = true;
      break;
    }
  }
  hdr.erase_lower("connection");
  hdr.erase_lower("keep-alive");
  hdr.erase_lower("upgrade");
  hdr.set_connection_type(HTTPCONNECTIONTYPE_UNDEFINED);
  m_rsp.version(version);
  m_rsp.status(status);
  if (sl.reason < sl.reason_end) m_rsp.reason(std::string(sl.reason, sl.reason_end));
  m_rsp.take_framing_from_header();
  *consumed = skip + line_len + 2 + used;
  return 0;
}

void HttpClientConnection::header_failure(const char* src, size_t len) {
  const std::string reason = HttpClientText::CC_MALFORMED_HEADER + m_host;
  VORN_LOG(VORN_LOG_ERROR, this << " " << reason);
  if (detail::client_dumps_on())
    VORN_LOG(VORN_LOG_ERROR,
             this << " " << http_detail::CensoredDump(src, std::min(len, k_dump_bytes)));
  m_rsp.clear();
  m_rsp.body().status(HTTPCONTENTSTATUS_ERROR);
  m_rsp.status(HTTPSTATUS_PROTOCOL_ERROR).reason(reason);
  m_rsp.header().set_content_length(0);
  m_host.clear();
  m_request_outstanding = false;
  m_error_code = SYS_ERROR_EPROTO;
  close_noflush(SYS_ERROR_EPROTO);
  if (m_delegate) m_delegate->on_header(*this, m_rsp);
}

void HttpClientConnection::chunk_failure(int ret, const char* at, size_t left) {
  const std::string reason = std::string(HttpClientText::CC_MALFORMED) +
                             (ret == -1 ? "header" : "trailer") + HttpClientText::CC_IN_CHUNK +
                             m_host;
  VORN_LOG(VORN_LOG_ERROR, reason);
  if (detail::client_dumps_on()) {
    VORN_LOG(VORN_LOG_ERROR, http_detail::CensoredDump(at, std::min<size_t>(left, 96)));
    if (left > 96)
      VORN_LOG(VORN_LOG_ERROR, "...\n" << http_detail::CensoredDump(at + left - 64, 64));
  }
  m_rsp.status(HTTPSTATUS_PROTOCOL_ERROR).reason(reason);
  m_rsp.body().status(HTTPCONTENTSTATUS_ERROR);
  m_host.clear();
  m_request_outstanding = false;
  m_error_code = SYS_ERROR_EPROTO;
  close_noflush(SYS_ERROR_EPROTO);
}

void HttpClientConnection::on_data(void* vdata, size_t len, size_t* consumed) {
  const char* data = static_cast<const char*>(vdata);
  *consumed = 0;
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpClientText::CC_DUMP_SUBJECT,
                  this << " on_data() len: " << len << " need: " << m_rsp_bytes_needed
                       << " hdr_rcvd: " << (m_header_deserialized ? 1 : 0) << " dump: "
                       << http_detail::CensoredDump(data, std::min(len, k_dump_bytes)));
  if (len < m_rsp_bytes_needed) return;
  if (!m_request_outstanding || m_dpc_context != nullptr) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_NO_REQUEST_DATA << m_host);
    if (detail::client_dumps_on())
      VORN_LOG(VORN_LOG_ERROR, http_detail::CensoredDump(data, std::min(len, k_dump_bytes)));
    m_host.clear();
    close_noflush(SYS_ERROR_EINVAL);
    return;
  }
  const char* p = data;
  size_t left = len;
  bool header_pending = false;
  while (!m_header_deserialized) {
    size_t n = 0;
    const int r = deserialize_header(p, left, &n);
    if (r < 0) {
      header_failure(p, left);
      return;
    }
    if (r > 0) {
      // Nothing new can be parsed before at least one more byte arrives.
      *consumed += n;
      m_rsp_bytes_needed = left - n + 1;
      return;
    }
    *consumed += n;
    p += n;
    left -= n;
    m_rsp_bytes_needed = 0;
    const int st = m_rsp.status();
    if (st >= 100 && st < 200) {
      // Interim responses are never shown to the delegate.
      m_rsp.header().set_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED);
      if (st == 100 && m_req.get_expect_continue() && m_req.content_size() > 0 &&
          m_req_content_written == 0) {
        CC_TRACE(this << " expect_continue rcvd");
        const int e = send_content(m_req.content(), m_req.content_size(), m_request_body_complete);
        if (e != 0) {
          close_noflush(e);
          process_close(e, true);
          return;
        }
      }
      continue;
    }
    m_header_deserialized = true;
    const HttpHeader2& hdr = m_rsp.header();
    if ((hdr.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
         hdr.get_content_length() == 0) ||
        st == 204 || st == 304 || m_req.method() == HTTPMETHOD_HEAD) {
      // Bytes behind a complete response answer no request: kept, they
      // would be read as the answer to the next one.
      if (left > 0) m_close_pending = true;
      complete_request();
      m_rsp.body().status(HTTPCONTENTSTATUS_COMPLETE);
      if (m_delegate) m_delegate->on_header(*this, m_rsp);
      return;
    }
    if (left == 0) {
      m_rsp.body().status(HTTPCONTENTSTATUS_CONTINUE);
      CallbackGuard g(&m_cb_guard);
      if (m_delegate) m_delegate->on_header(*this, m_rsp);
      g.released();
      return;
    }
    header_pending = true;
  }

  while (left > 0) {
    const char* piece = nullptr;
    size_t plen = 0;
    size_t n = 0;
    bool complete = false;
    int ret = m_rsp.header().deserialize_body(p, left, &n, &piece, &plen, &complete);
    if (ret == 1 && m_rsp.header().is_chunked()) {
      const int overlong = overlong_chunk_head(p, left);
      if (overlong != 0) ret = overlong;
    }
    if (ret < 0) {
      chunk_failure(ret, p, left);
      if (m_delegate) {
        if (header_pending)
          m_delegate->on_header(*this, m_rsp);
        else
          m_delegate->on_body(*this, nullptr, 0, HTTPCONTENTSTATUS_ERROR);
      }
      return;
    }
    *consumed += n;
    p += n;
    left -= n;
    m_rsp_bytes_needed = ret > 0 ? left + static_cast<size_t>(ret) : 0;
    if (ret > 0) {
      if (header_pending) {
        m_rsp.body().status(HTTPCONTENTSTATUS_CONTINUE);
        CallbackGuard g(&m_cb_guard);
        if (m_delegate) m_delegate->on_header(*this, m_rsp);
        g.released();
      }
      return;
    }
    if (complete && left > 0) m_close_pending = true;
    if (!deliver(header_pending, piece, plen, complete)) return;
    header_pending = false;
  }
}

bool HttpClientConnection::deliver(bool header_pending, const char* piece, size_t n,
                                   bool complete) {
  const HttpContentStatus st = complete ? HTTPCONTENTSTATUS_COMPLETE : HTTPCONTENTSTATUS_CONTINUE;
  if (complete) {
    // The piece lives in the read buffer, which a close keeps allocated
    // until this call returns.
    if (header_pending) m_rsp.body().append(piece, n, st);
    complete_request();
    m_rsp.body().status(st);
    if (m_delegate) {
      if (header_pending)
        m_delegate->on_header(*this, m_rsp);
      else
        m_delegate->on_body(*this, piece, n, st);
    }
    return false;
  }
  CallbackGuard g(&m_cb_guard);
  if (header_pending) {
    m_rsp.body().append(piece, n, st);
    if (m_delegate) m_delegate->on_header(*this, m_rsp);
  } else {
    m_rsp.body().status(st);
    if (m_delegate) m_delegate->on_body(*this, piece, n, st);
  }
  return g.released();
}

void HttpClientConnection::complete_request() {
  if (m_request_body_complete && !m_close_pending) {
    m_request_outstanding = false;
    return;
  }
  if (!m_request_body_complete) VORN_LOG(VORN_LOG_WARN, HttpClientText::CC_EARLY_COMPLETE);
  close_noflush(0);
  m_host.clear();
  m_request_outstanding = false;
}

// --- closes and failures ---------------------------------------------------------

void HttpClientConnection::on_close(int err) { process_close(err, true); }

void HttpClientConnection::on_inactivity(time_t) {
  if (dead()) return;
  close_noflush(SYS_ERROR_ETIMEDOUT);
  process_close(SYS_ERROR_ETIMEDOUT, false);
}

void HttpClientConnection::process_close(int err, bool from_onclose) {
  CC_TRACE(this << " Close rcvd h: " << m_host << " e: " << err
                << " last_url:" << m_req.url().to_string());
  const std::string host_saved = m_host;
  m_host.clear();
  if (!m_request_outstanding) {
    if (m_delegate) m_delegate->on_close(*this, err);
    return;
  }
  m_request_outstanding = false;
  if (err == SYS_ERROR_ECLOSED) {
    const HttpHeader2& hdr = m_rsp.header();
    if (m_header_deserialized &&
        (hdr.get_transfer_encoding() == HTTPTRANSFERENCODING_NO_CONTENT_LENGTH ||
         (hdr.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH &&
          hdr.get_content_length() == k_unknown_length))) {
      m_rsp.body().status(HTTPCONTENTSTATUS_COMPLETE);
      if (m_delegate) m_delegate->on_body(*this, nullptr, 0, HTTPCONTENTSTATUS_COMPLETE);
      return;
    }
    // A request the server may have seen must not be sent twice unless
    // repeating it is harmless.
    const bool idempotent = detail::is_idempotent(m_req.method());
    if (!m_header_deserialized && m_req.retry_count() > 0 && idempotent &&
        m_req_content_written <= m_req.content_size()) {
      if (host_saved.empty()) VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_ASSERT_HOST);
      VORN_LOG(VORN_LOG_WARN, HttpClientText::CC_RETRY << m_req.url().to_string()
                                                       << HttpClientText::CC_HOST << host_saved
                                                       << HttpClientText::CC_RETRY_COUNT
                                                       << m_req.retry_count());
      m_req.retry_count(m_req.retry_count() - 1);
      const HttpRequest2 again(m_req);
      send_header(
          host_saved, again,
          m_request_body_complete ? HTTPCONTENTSTATUS_COMPLETE : HTTPCONTENTSTATUS_CONTINUE);
      return;
    }
    VORN_LOG(VORN_LOG_ERROR,
             HttpClientText::CC_NO_RETRY
                 << m_req.url().to_string() << HttpClientText::CC_CONTENT_WRITTEN
                 << m_req_content_written << HttpClientText::CC_CONTENT_SIZE << m_req.content_size()
                 << HttpClientText::CC_COMPLETE << (m_request_body_complete ? 1 : 0)
                 << HttpClientText::CC_RETRY_COUNT << m_req.retry_count()
                 << HttpClientText::CC_HEADER_DESERIALIZED << (m_header_deserialized ? 1 : 0)
                 << (idempotent ? "" : HttpClientText::CC_NOT_IDEMPOTENT));
  }
  const bool header_delivered = m_header_deserialized;
  if (!header_delivered) m_rsp.clear();
  m_rsp.body().status(HTTPCONTENTSTATUS_ERROR);
  HttpStatus status = HTTPSTATUS_SOCKET_ERROR;
  const char* text = HttpClientText::CC_SOCKET_ERROR;
  if (err == SYS_ERROR_ETIMEDOUT) {
    status = from_onclose ? HTTPSTATUS_CONNECT_TIMEOUT : HTTPSTATUS_READ_TIMEOUT;
    text = from_onclose ? HttpClientText::CC_CONNECT_TIMEOUT : HttpClientText::CC_READ_TIMEOUT;
  }
  std::ostringstream reason;
  reason << text << HttpClientText::CC_HOST << host_saved << HttpClientText::CC_E << err;
  m_error_code = err;
  if (verbose())
    VORN_LOG(VORN_LOG_ERROR, reason.str() << HttpClientText::CC_URL << m_req.url().to_string());
  else
    CC_TRACE(reason.str() << HttpClientText::CC_URL << m_req.url().to_string());
  m_rsp.status(status).reason(reason.str());
  if (!m_delegate) return;
  if (header_delivered)
    m_delegate->on_body(*this, nullptr, 0, HTTPCONTENTSTATUS_ERROR);
  else
    m_delegate->on_header(*this, m_rsp);
}

void HttpClientConnection::defer_error(const char* msg, HttpStatus status, int err) {
  std::ostringstream text;
  text << msg << HttpClientText::CC_HOST << m_host << HttpClientText::CC_E << err;
  VORN_LOG(VORN_LOG_ERROR, text.str() << HttpClientText::CC_URL << m_req.url().to_string());
  if (m_dpc_context != nullptr) {
    VORN_LOG(VORN_LOG_WARN, HttpClientText::CC_DPC_PENDING);
    return;
  }
  m_rsp.clear();
  m_rsp.status(status).reason(text.str());
  m_rsp.header().set_content_length(0);
  m_error_code = err;
  m_dpc_context = new DPC{this};
  get_selector()->add_deferred_call(&HttpClientConnection::deferred_cb, m_dpc_context);
}

void HttpClientConnection::deferred_cb(Selector2*, void* closure) {
  DPC* dpc = static_cast<DPC*>(closure);
  HttpClientConnection* conn = dpc->m_object;
  delete dpc;
  if (conn != nullptr) conn->execute_deferred_call();
}

void HttpClientConnection::execute_deferred_call() {
  m_request_outstanding = false;
  m_dpc_context = nullptr;
  if (dead()) m_host.clear();
  m_rsp.body().status(HTTPCONTENTSTATUS_ERROR);
  if (m_delegate) m_delegate->on_header(*this, m_rsp);
}

// --- cancel and reset --------------------------------------------------------------

void HttpClientConnection::cancel() {
  CC_TRACE(this << " cancel, m_request_outstanding = " << (m_request_outstanding ? 1 : 0));
  if (m_dpc_context != nullptr) {
    m_dpc_context->m_object = nullptr;
    m_dpc_context = nullptr;
    if (dead()) m_host.clear();
  }
  if (m_cb_guard != nullptr) {
    *m_cb_guard = 1;
    m_cb_guard = nullptr;
  }
  if (m_request_outstanding) {
    m_request_outstanding = false;
    close_noflush(0);
    m_host.clear();
  }
}

void HttpClientConnection::reset() {
  cancel();
  close_noflush(0);
  m_host.clear();
  m_req_content_written = 0;
  m_rsp_bytes_needed = 0;
  m_request_count = 0;
  m_error_code = 0;
  m_request_body_complete = false;
  m_header_deserialized = false;
  m_close_pending = false;
  m_rsp.clear();
  m_req.clear();
}

}  // namespace vorn
