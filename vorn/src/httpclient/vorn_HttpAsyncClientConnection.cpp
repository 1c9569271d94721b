// One-request asynchronous HTTP client connection: connect or reuse, write
// the whole request, parse the response, report through the hooks.
//
// Every hook may delete the object: each runs with m_cb_guard pointing at a
// flag on the caller's stack, which the destructor sets, and the caller then
// returns without touching a member.
#include <vorn/HttpAsyncClientConnection.h>

#include <vorn/DynBuffer.h>
#include <vorn/Logger.h>
#include <vorn/sys/networking.h>

#include "httpclient/HttpClientTexts.h"

#include <string>

namespace vorn {

namespace {

const size_t k_scratch_size = 512;

class HookGuard {
 public:
  explicit HookGuard(int** slot) : m_slot(slot), m_flag(0) { *m_slot = &m_flag; }
  // True when the object was destroyed during the hook.
  bool destroyed() {
    if (m_flag != 0) return true;
    *m_slot = nullptr;
    return false;
  }

 private:
  int** m_slot;
  int m_flag;
};

}  // namespace

HttpAsyncClientConnection::HttpAsyncClientConnection(Selector2* selector)
    : TcpClientConnection2(selector),
      m_err(0),
      m_cb_guard(nullptr),
      m_con_timeout(DEFAULT_CONNECT_TIMEOUT),
      m_max_inactive(DEFAULT_READ_TIMEOUT),
      m_bytes_needed(0),
      m_header_deserialized(false),
      m_clearing(false),
      m_handling_req(false),
      m_cur_ip(0),
      m_cur_port(0) {}

HttpAsyncClientConnection::~HttpAsyncClientConnection() {
  if (m_cb_guard != nullptr) *m_cb_guard = 1;
  // The base destructor closes the socket; no hook may run from there.
  m_clearing = true;
}

int HttpAsyncClientConnection::request(const HttpRequest2& req) {
  if (m_handling_req) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::AC_BUSY);
    return -1;
  }
  m_req = req;
  m_rsp.clear();
  m_rsp.body().status(HTTPCONTENTSTATUS_UNDEFINED);
  // Each request starts clean: an error of the previous one must not be
  // reported again by this one's hooks.
  m_err = 0;
  m_header_deserialized = false;
  m_bytes_needed = 0;
  do_connect();
  return 0;
}

void HttpAsyncClientConnection::fail_now(const char* reason, int err) {
  m_rsp.status(HTTPSTATUS_UNDEFINED).reason(reason);
  m_err = err;
  execute_on_response();
}

void HttpAsyncClientConnection::do_connect() {
  std::string host = m_req.url().host();
  if (host.empty() && !m_req.header().get_lower("host", &host)) host.clear();
  if (host.empty()) {
    fail_now(HttpClientText::AC_NO_HOST, SYS_ERROR_EINVAL);
    return;
  }
  unsigned ip = 0;
  unsigned short port = 0;
  int err = sys_parse_ip_port(host.c_str(), &ip, &port, 80);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR,
             HttpClientText::AC_RESOLVE_LOG << err << HttpClientText::AC_RESOLVE_LOG_TAIL << host);
    fail_now(HttpClientText::AC_NO_RESOLVE, err);
    return;
  }
  if (!dead() && ip == m_cur_ip && port == m_cur_port) {
    m_handling_req = true;
    send_request();
    return;
  }
  close(0);
  TcpConnection2::max_inactivity(m_con_timeout);
  err = connect(ip, port);
  if (err != 0) {
    fail_now(HttpClientText::AC_CONNECT, err);
    return;
  }
  m_handling_req = true;
  m_cur_ip = ip;
  m_cur_port = port;
}

void HttpAsyncClientConnection::on_open() { send_request(); }

void HttpAsyncClientConnection::send_request() {
  TcpConnection2::max_inactivity(m_max_inactive);
  m_header_deserialized = false;
  m_bytes_needed = 0;
  const size_t room = m_req.approx_serialize_size();
  void* buf = reserve_write(room);
  size_t len = 0;
  if (buf == nullptr || m_req.serialize(buf, &len, false) != 0) {
    m_rsp.status(HTTPSTATUS_UNDEFINED).reason(HttpClientText::AC_SERIALIZE);
    m_err = SYS_ERROR_EINVAL;
    close(0);
    return;
  }
  commit_write(len);
  flush();
}

// Called before the final hook: a hook may start the next request at once,
// and that one must find the object ready for it and keep it in progress.
bool HttpAsyncClientConnection::finish_request() {
  m_handling_req = false;
  // An idle kept connection has nothing to time out: the read limit would
  // otherwise fire later and report a failure for no request at all.
  TcpConnection2::max_inactivity(0);
  return false;
}

// Bytes behind a complete response answer no request: kept on the
// connection they would be read as the answer to the next one. Called after
// the request was finished, so the close reports nothing.
void HttpAsyncClientConnection::drop_if_bytes_left(bool left) {
  if (left) close(0);
}

void HttpAsyncClientConnection::on_data(void* vdata, size_t len, size_t* consumed) {
  const char* data = static_cast<const char*>(vdata);
  *consumed = 0;
  if (!m_handling_req) {
    // Nothing was asked: these bytes answer no request, and kept they would
    // be read as (part of) the answer to the next one.
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::AC_IDLE_DATA);
    close(0);
    return;
  }
  if (len < m_bytes_needed) return;
  while (!m_header_deserialized) {
    size_t n = 0;
    const int r = m_rsp.deserialize_header(data + *consumed, len - *consumed, &n);
    // While the header is incomplete the parser takes only the white space
    // it skipped; dropped, it cannot pile up in the read buffer.
    *consumed += n;
    m_bytes_needed = r > 0 ? (len - *consumed) + 1 : 0;
    if (r < 0) {
      m_rsp.status(HTTPSTATUS_UNDEFINED).reason(HttpClientText::AC_PARSE);
      m_err = -1;
      close(0);
      return;
    }
    if (r > 0) return;
    const int st = m_rsp.status();
    if (st >= 100 && st < 200 && st != 101) {
      // Interim answers are not the response: parse on behind them.
      m_rsp.clear();
      continue;
    }
    m_header_deserialized = true;
    if (execute_on_header()) return;
    if (st == 204 || st == 304 || st == 101 || m_req.method() == HTTPMETHOD_HEAD) {
      finish_request();
      drop_if_bytes_left(*consumed < len);
      execute_on_response();
      return;
    }
  }
  DynBuffer scratch(k_scratch_size);
  // Every pass either returns or consumes bytes: a framing that needs more
  // input answers with a positive count.
  for (;;) {
    scratch.clear();
    size_t n = 0;
    const int r = m_rsp.deserialize_body(data + *consumed, &scratch, len - *consumed, &n);
    if (r < 0) {
      m_rsp.status(HTTPSTATUS_UNDEFINED).reason(HttpClientText::AC_PARSE);
      m_err = -1;
      close(0);
      return;
    }
    *consumed += n;
    m_bytes_needed = r > 0 ? static_cast<size_t>(r) : 0;
    if (r > 0) return;
    if (m_rsp.is_chunked()) {
      const bool last = m_rsp.current_chunk_size() == 0;
      if (last) {
        finish_request();
        drop_if_bytes_left(*consumed < len);
      }
      if (execute_on_chunk(scratch)) return;
      if (last) return;
      continue;
    }
    m_rsp.body().status(HTTPCONTENTSTATUS_COMPLETE);
    finish_request();
    drop_if_bytes_left(*consumed < len);
    execute_on_response();
    return;
  }
}

void HttpAsyncClientConnection::on_close(int err) {
  const bool was_handling = m_handling_req;
  m_handling_req = false;
  m_cur_ip = 0;
  m_cur_port = 0;
  if (m_clearing || !was_handling) return;
  const bool read_to_close = m_header_deserialized && m_rsp.get_transfer_encoding() ==
                                                          HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
  if (err != 0 && err != SYS_ERROR_ECLOSED) {
    m_err = err;
    m_rsp.status(HTTPSTATUS_UNDEFINED);
    if (err == SYS_ERROR_ETIMEDOUT)
      m_rsp.reason(HttpClientText::AC_CONNECT_TIMEOUT);
    else
      m_rsp.reason(HttpClientText::AC_SOCKET_ERROR + std::to_string(err));
  } else if (m_err == 0 && !read_to_close) {
    // The peer went away before a length-framed (or any) response was
    // complete: that is a failure, never a silent end.
    m_err = SYS_ERROR_ECLOSED;
    m_rsp.status(HTTPSTATUS_UNDEFINED)
        .reason(HttpClientText::AC_SOCKET_ERROR + std::to_string(SYS_ERROR_ECLOSED));
  }
  if (read_to_close && m_err == 0) m_rsp.body().status(HTTPCONTENTSTATUS_COMPLETE);
  execute_on_response();
}

void HttpAsyncClientConnection::on_inactivity(time_t) {
  if (dead()) return;
  m_err = SYS_ERROR_ETIMEDOUT;
  m_rsp.status(HTTPSTATUS_UNDEFINED).reason(HttpClientText::AC_READ_TIMEOUT);
  close(0);
}

void HttpAsyncClientConnection::clear() {
  m_req.clear();
  m_rsp.clear();
  m_header_deserialized = false;
  m_bytes_needed = 0;
  m_err = 0;
  if (m_handling_req) {
    m_clearing = true;
    close(0);
    m_clearing = false;
  }
}

bool HttpAsyncClientConnection::execute_on_header() {
  HookGuard g(&m_cb_guard);
  on_header(m_req, m_rsp);
  return g.destroyed();
}

bool HttpAsyncClientConnection::execute_on_response() {
  HookGuard g(&m_cb_guard);
  on_response(m_err, m_req, m_rsp);
  return g.destroyed();
}

bool HttpAsyncClientConnection::execute_on_chunk(const DynBuffer& buf) {
  HookGuard g(&m_cb_guard);
  on_chunk(m_err, m_req, buf.data(), buf.size());
  return g.destroyed();
}

void HttpAsyncClientConnection::on_header(HttpRequest2&, HttpResponse2&) {}

void HttpAsyncClientConnection::on_chunk(int err, HttpRequest2& req, const void* data,
                                         size_t size) {
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::AC_DEFAULT_CHUNK_ERR << err);
    return;
  }
  if (size > 0) {
    m_rsp.body().append(data, size, m_rsp.body().status());
    return;
  }
  m_rsp.body().status(HTTPCONTENTSTATUS_COMPLETE);
  on_response(0, req, m_rsp);
}

}  // namespace vorn
