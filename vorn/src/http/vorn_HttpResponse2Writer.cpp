// HttpResponse2 writers: whole responses, chunked pieces, and the server
// writer that verifies (and, when needed, repairs) the framing headers.
#include <vorn/HttpResponse2.h>

#include <vorn/Logger.h>
#include <vorn/tiko_utils.h>
#include <vorn/utils/string_utils.h>

#include "http/http_internal.h"
#include "http/HttpTexts.h"

#include <cstring>
#include <sstream>

namespace vorn {

namespace {

using http_detail::put;
using http_detail::put_lit;

// UNDEFINED and out-of-range versions both write version_names[0], which is "HTTP/1.1".
const char* version_text(HttpVersion v) {
  return (v >= HTTPVERSION_UNDEFINED && v <= HTTPVERSION_11) ? HttpResponse2::version_names[v]
                                                             : HttpResponse2::version_names[0];
}

// All-ones marker reported in content_length when the framing has no fixed length, that is chunked
// or read until close.
const uint64_t k_no_length = ~static_cast<uint64_t>(0);

}  // namespace

// The 512 spare bytes cover the status line and the framing lines the writers may add, such as
// Content-Length, Transfer-Encoding and Connection.
size_t HttpResponse2::approx_serialize_size() const {
  return m_reason.size() + m_header.serialize_size() + m_body.size() + 512;
}

// Used by serialize and serialize_chunk. qrva_serialize does not call it and writes "UNKNOWN" for
// an empty reason instead.
int HttpResponse2::serialize_error_check() const {
  if (m_status == 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_NO_STATUS);
    return -1;
  }
  if (m_reason.empty()) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_NO_REASON);
    return -1;
  }
  return 0;
}

// With chunk set, the body is written as one chunk with a hex size. Example: a 26-byte body gives
// "1a\r\n", the data, then "\r\n". add_len adds Content-Length from the body size. The NUL is not
// counted.
int HttpResponse2::serialize_helper(void* dest, size_t* nwritten, bool chunk, bool add_len) const {
  char* w = static_cast<char*>(dest);
  w = put_lit(w, version_text(m_version));
  *w++ = ' ';
  w += itoa(w, static_cast<uint32_t>(m_status));
  *w++ = ' ';
  w = put(w, m_reason);
  w = put_lit(w, "\r\n");
  size_t hn = 0;
  m_header.serialize(w, &hn);
  w += hn;
  const size_t size = m_body.size();
  if (add_len) {
    w = put_lit(w, "Content-Length: ");
    w += itoa(w, static_cast<uint64_t>(size));
    w = put_lit(w, "\r\n");
  }
  w = put_lit(w, "\r\n");
  if (chunk) {
    w += itoa_base16(w, static_cast<uint64_t>(size));
    w = put_lit(w, "\r\n");
  }
  if (size > 0) w = put(w, reinterpret_cast<const char*>(m_body.data()), size);
  if (chunk) w = put_lit(w, "\r\n");
  *w = '\0';
  *nwritten = static_cast<size_t>(w - static_cast<char*>(dest));
  return 0;
}

// A caller-set Content-Length must parse and equal the body size. Otherwise one is added unless
// Connection is exactly "close" (compared case-sensitively) or the status is 100 Continue.
int HttpResponse2::serialize(void* dest, size_t* nwritten) const {
  *nwritten = 0;
  if (serialize_error_check() != 0) return -1;
  const size_t size = m_body.size();
  bool add_len;
  std::string given;
  if (m_header.get_helper("Content-Length", given)) {
    uint64_t n = 0;
    if (!http_detail::parse_content_length(given, &n) || n != size) {
      VORN_LOG(VORN_LOG_ERROR,
               HttpText::RSP_LENGTH_MISMATCH << given << HttpText::REQ_GIVEN_SIZE << size);
      return -1;
    }
    add_len = false;
  } else {
    std::string conn;
    const bool close = m_header.get_helper("Connection", conn) && conn == "close";
    add_len = !close && m_status != HTTPSTATUS_CONTINUE;
  }
  return serialize_helper(dest, nwritten, false, add_len);
}

// The first call writes the status line and headers in front of its chunk; later calls write only
// the chunk. An empty body gives "0\r\n\r\n", the zero-size chunk.
int HttpResponse2::serialize_chunk(void* dest, size_t* nwritten, bool first_chunk) const {
  *nwritten = 0;
  const int e = serialize_error_check();
  if (e != 0) return e;
  if (first_chunk) return serialize_helper(dest, nwritten, true, false);
  char* w = static_cast<char*>(dest);
  const size_t size = m_body.size();
  w += itoa_base16(w, static_cast<uint64_t>(size));
  w = put_lit(w, "\r\n");
  if (size > 0) w = put(w, reinterpret_cast<const char*>(m_body.data()), size);
  w = put_lit(w, "\r\n");
  *w = '\0';
  *nwritten = static_cast<size_t>(w - static_cast<char*>(dest));
  return 0;
}

// The version parameter, not m_version, goes in the status line. An unserializable status is
// logged and replaced by HTTPSTATUS_BAD_STATUS. The body counts as whole only when complete and at
// least content_size bytes are held. Returns the byte count without the NUL.
size_t HttpResponse2::qrva_serialize(void* dest, uint64_t content_size, bool entity_body_forbidden,
                                     bool set_connection_close, bool complete,
                                     HttpTransferEncoding& transfer_encoding,
                                     uint64_t& content_length, HttpVersion version) const {
  char* w = static_cast<char*>(dest);
  w = put_lit(w, version_text(version));
  *w++ = ' ';
  uint32_t status = static_cast<uint32_t>(m_status);
  if (!is_serializable_status()) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_BAD_STATUS << static_cast<int>(m_status)
                                                      << HttpText::RSP_CONVERTING
                                                      << static_cast<int>(HTTPSTATUS_BAD_STATUS));
    status = HTTPSTATUS_BAD_STATUS;
  }
  w += itoa(w, status);
  *w++ = ' ';
  w = m_reason.empty() ? put_lit(w, "UNKNOWN") : put(w, m_reason);
  w = put_lit(w, "\r\n");
  w = verify_and_serialize_headers(w, content_size, entity_body_forbidden, set_connection_close,
                                   complete, transfer_encoding, content_length);
  const size_t size = m_body.size();
  const bool whole = complete && size >= content_size;
  if (!entity_body_forbidden && (whole || size != 0)) {
    if (transfer_encoding == HTTPTRANSFERENCODING_CHUNK)
      w += HttpHeader2::serialize_chunk(w, m_body.data(), size, whole);
    else if (size > 0)
      w = put(w, reinterpret_cast<const char*>(m_body.data()), size);
  }
  *w = '\0';
  return static_cast<size_t>(w - static_cast<char*>(dest));
}

// Writes the framing lines and then the header lines, reporting the chosen framing through
// transfer_encoding and content_length. Any framing or Connection line that disagrees hands the
// whole job to fix_and_serialize_headers; the number passed only tags its log line.
char* HttpResponse2::verify_and_serialize_headers(char* write, uint64_t content_size,
                                                  bool entity_body_forbidden, bool conn_close,
                                                  bool complete,
                                                  HttpTransferEncoding& transfer_encoding,
                                                  uint64_t& content_length) const {
  bool close;
  // Precedence for close: the caller's flag first, then the header's connection type, then
  // HTTP/1.0 defaults to close.
  if (conn_close)
    close = true;
  else if (m_header.get_connection_type() != HTTPCONNECTIONTYPE_UNDEFINED)
    close = m_header.get_connection_type() == HTTPCONNECTIONTYPE_CLOSE;
  else
    close = m_version == HTTPVERSION_10;

  auto repair = [&](int where, bool ebf, bool comp) {
    return fix_and_serialize_headers(write, content_size, ebf, conn_close, comp, transfer_encoding,
                                     content_length, where);
  };
  // Gives cl_text something to refer to when there is no Content-Length line, so fast_atoi64
  // always gets a valid range.
  static const std::string none;
  const std::string* te_text = m_header.find_value("transfer-encoding", 17);
  const std::string* cl_found = m_header.find_value("content-length", 14);
  const bool has_te = te_text != nullptr;
  const bool has_cl = cl_found != nullptr;
  const std::string& cl_text = has_cl ? *cl_found : none;
  const int64_t cl_value = fast_atoi64(cl_text.data(), cl_text.size());
  const uint64_t recorded = m_header.get_content_length();
  char* w = write;

  if (entity_body_forbidden) {
    if (has_te || (has_cl && cl_text != "0")) return repair(250, true, complete);
  } else {
    switch (transfer_encoding) {
      case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH:
        if (has_te) return repair(290, false, complete);
        // When complete, the recorded length must match the content exactly. When not complete, it
        // may exceed the bytes seen so far but not fall short of them.
        if (complete && recorded != content_size) return repair(297, false, true);
        if (!complete && content_size > recorded) return repair(303, false, false);
        if (has_cl && static_cast<uint64_t>(cl_value) != recorded)
          return repair(312, false, complete);
        if (!has_cl) {
          w = put_lit(w, "Content-Length: ");
          w += itoa(w, recorded);
          w = put_lit(w, "\r\n");
        }
        content_length = recorded;
        break;
      case HTTPTRANSFERENCODING_CHUNK:
        if (has_cl) return repair(262, false, complete);
        if (has_te && *te_text != "chunked") return repair(272, false, complete);
        if (!has_te) w = put_lit(w, "Transfer-Encoding: chunked\r\n");
        content_length = k_no_length;
        break;
      case HTTPTRANSFERENCODING_NO_CONTENT_LENGTH:
        if (has_cl || has_te) return repair(336, false, complete);
        content_length = k_no_length;
        // A body without a length ends when the connection closes, so keep-alive is overruled.
        close = true;
        break;
      default:
        if (has_te) return repair(351, false, complete);
        // Example: no framing set and no header, with content_size 5 and complete true, writes
        // "Content-Length: 5". With complete false it writes chunked. An existing Content-Length
        // is adopted if it fits.
        if (has_cl) {
          const bool ok = complete
                              ? static_cast<uint64_t>(cl_value) == content_size
                              : cl_value >= 0 && static_cast<uint64_t>(cl_value) >= content_size;
          if (!ok) return repair(360, false, complete);
          transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
          content_length = static_cast<uint64_t>(cl_value);
        } else if (complete) {
          w = put_lit(w, "Content-Length: ");
          w += itoa(w, content_size);
          w = put_lit(w, "\r\n");
          transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
          content_length = content_size;
        } else {
          w = put_lit(w, "Transfer-Encoding: chunked\r\n");
          transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
          content_length = k_no_length;
        }
        break;
    }
  }
  const std::string* conn_found = m_header.find_value("connection", 10);
  const bool has_conn = conn_found != nullptr;
  const std::string& conn = has_conn ? *conn_found : none;
  // An existing Connection line must name the decided mode, compared case-insensitively; any other
  // value goes to repair.
  if (!close) {
    if (!has_conn)
      w = put_lit(w, "Connection: keep-alive\r\n");
    else if (!http_detail::equals_ci(conn, "keep-alive"))
      return repair(398, entity_body_forbidden, complete);
  } else {
    if (!has_conn)
      w = put_lit(w, "Connection: close\r\n");
    else if (!http_detail::equals_ci(conn, "close"))
      return repair(412, entity_body_forbidden, complete);
  }
  w += m_header.qrva_serialize(w);
  return put_lit(w, "\r\n");
}

// Works on a copy of the header, so the const response is left unchanged. The full censored header
// is logged only when WARN is enabled. For a forbidden body both framing lines are dropped and the
// out parameters are left as they came.
char* HttpResponse2::fix_and_serialize_headers(char* write, uint64_t content_size,
                                               bool entity_body_forbidden, bool connection_close,
                                               bool complete,
                                               HttpTransferEncoding& transfer_encoding,
                                               uint64_t& content_length, int where) const {
  if (Logger::pass_minimum_log_setting_p(VORN_LOG_WARN)) {
    VORN_LOG(VORN_LOG_WARN, HttpText::RSP_FIXING
                                << where << " hdr_encoding: " << m_header.get_transfer_encoding()
                                << " hdr_length: " << m_header.get_content_length()
                                << " encoding: " << transfer_encoding << " len: " << content_length
                                << " size: " << content_size << " headers:");
    std::ostringstream hdr;
    print_censored(hdr, m_header);
    VORN_LOG(VORN_LOG_RAW, hdr.str());
  }
  HttpHeader2 copy(m_header);
  if (connection_close) copy.set_connection_close();
  auto by_length = [&](uint64_t len) {
    content_length = len;
    copy.erase_lower("transfer-encoding");
    copy.set_helper("Content-Length", std::to_string(len));
    transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
  };
  auto chunked = [&]() {
    copy.erase_lower("content-length");
    copy.set_helper("Transfer-Encoding", "chunked");
    transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
    content_length = k_no_length;
  };
  if (entity_body_forbidden) {
    copy.erase_lower("content-length");
    copy.erase_lower("transfer-encoding");
  } else {
    switch (transfer_encoding) {
      case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
        const uint64_t recorded = copy.get_content_length();
        // Example: recorded 100 with content_size 40 and complete false keeps 100. With complete
        // true it becomes 40.
        by_length(complete ? content_size : (recorded > content_size ? recorded : content_size));
        break;
      }
      case HTTPTRANSFERENCODING_CHUNK:
        chunked();
        break;
      // An incomplete body without a length is sent until close, so the Connection line is forced
      // to close.
      case HTTPTRANSFERENCODING_NO_CONTENT_LENGTH:
        copy.erase_lower("transfer-encoding");
        if (complete) {
          by_length(content_size);
        } else {
          content_length = k_no_length;
          copy.erase_lower("content-length");
          copy.set_connection_close();
        }
        break;
      default:
        if (complete)
          by_length(content_size);
        else
          chunked();
        break;
    }
  }
  // Headers named by the Connection header are not passed on; the framing
  // lines just set are kept whatever it names.
  std::string options;
  if (m_header.get_helper("connection", options)) {
    std::istringstream in(options);
    std::string piece;
    while (std::getline(in, piece, ',')) {
      // Each comma piece is trimmed, and empty pieces are skipped. Example: " X-Foo , ,Bar"
      // removes the headers X-Foo and Bar.
      const size_t b = piece.find_first_not_of(" \t\r\n");
      const size_t e = piece.find_last_not_of(" \t\r\n");
      if (b == std::string::npos) continue;
      const std::string name = piece.substr(b, e - b + 1);
      if (http_detail::equals_ci(name, "content-length") ||
          http_detail::equals_ci(name, "transfer-encoding") ||
          http_detail::equals_ci(name, "connection"))
        continue;
      copy.erase(name);
    }
  }
  switch (copy.get_connection_type()) {
    case HTTPCONNECTIONTYPE_KEEP_ALIVE:
      copy.set_helper("Connection", "keep-alive");
      break;
    case HTTPCONNECTIONTYPE_CLOSE:
      copy.set_helper("Connection", "close");
      break;
    // An unset type falls back on the response's own m_version, not on the version passed to
    // qrva_serialize.
    default:
      copy.set_helper("Connection", m_version == HTTPVERSION_10 ? "close" : "keep-alive");
      break;
  }
  char* w = write + copy.qrva_serialize(write);
  return put_lit(w, "\r\n");
}

}  // namespace vorn
