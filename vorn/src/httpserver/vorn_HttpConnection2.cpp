// The simple whole-request server connection on the first-generation loop.
#include <vorn/HttpConnection2.h>

#include <vorn/Logger.h>

#include "httpserver/HttpServerTexts.h"
#include "httpserver/simple_connection.h"

namespace vorn {

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
// Tells a running on_data whether a handler destroyed the connection; the
// flag lives on on_data's stack and is unhooked before it returns.
class HttpConnection2::Presence {
 public:
  explicit Presence(HttpConnection2* c) : m_conn(c), m_saved(c->m_gone_flag) {
    c->m_gone_flag = &m_gone;
  }
  ~Presence() {
    if (!m_gone) m_conn->m_gone_flag = m_saved;
  }
  bool gone() const { return m_gone; }

 private:
  HttpConnection2* m_conn;
  bool* m_saved;
  bool m_gone = false;
};
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

HttpConnection2::HttpConnection2()
    : m_bytes_needed(0), m_close_pending(false), m_gone_flag(nullptr) {}

HttpConnection2::~HttpConnection2() {
  if (m_gone_flag != nullptr) *m_gone_flag = true;
}

void HttpConnection2::on_data(void* data, size_t len, size_t* consumed) {
  *consumed = 0;
  Presence presence(this);
  const char* p = static_cast<const char*>(data);
  // Requests sent together are served in turn.
  while (len != 0 && (m_bytes_needed <= 0 || len >= static_cast<size_t>(m_bytes_needed))) {
    size_t used = 0;
    const int r = m_cur_request.deserialize(p, len, &used);
    m_bytes_needed = r;
    if (r < 0 || simple_connection::two_framings(m_cur_request)) {
      m_bytes_needed = 0;
      m_cur_request.clear();
      *consumed += len;
      send_response(simple_connection::malformed_request());
      return;
    }
    *consumed += used;
    p += used;
    len -= used;
    if (r != 0) return;
    if (simple_connection::asks_close(m_cur_request)) m_close_pending = true;
    on_request(m_cur_request);
    if (presence.gone()) return;
    m_cur_request.clear();
    if (dead()) return;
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
  int err = commit_write(n);
  if (err == 0) err = flush();
  if (m_close_pending || simple_connection::response_closes(rsp)) close(true, 0);
  return err;
}

}  // namespace vorn
