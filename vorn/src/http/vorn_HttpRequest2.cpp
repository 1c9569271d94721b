// HttpRequest2: defaults, query binding, writers, printer and parser.
#include <vorn/HttpRequest2.h>

#include <vorn/Logger.h>
#include <vorn/tiko_utils.h>
#include <vorn/utils/string_utils.h>

#include "http/http_internal.h"
#include "http/HttpTexts.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ostream>

namespace vorn {

namespace {

using http_detail::put;
using http_detail::put_lit;
// Advances the write pointer by the digit count itoa reports, so callers can chain writes the same
// way as with put and put_lit.
char* put_number(char* w, uint64_t n) { return w + itoa(w, n); }

// A method outside the enum's range writes an empty method token instead of reading past the end
// of g_http_method_names.
const char* method_text(HttpMethod m) {
  return (m >= HTTPMETHOD_UNDEFINED && m <= HTTPMETHOD_TRACE) ? g_http_method_names[m] : "";
}
// An out-of-range version falls back to the table's first entry, so the request line always gets
// some version token.
const char* version_text(HttpVersion v) {
  return (v >= HTTPVERSION_UNDEFINED && v <= HTTPVERSION_11) ? g_http_version_names[v]
                                                             : g_http_version_names[0];
}

// isspace() of the "C" locale without a library call per byte.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A version token that is a beginning of "HTTP/1.0" shorter than it, such as
// "HTTP/1.": a version cut short, read as HTTP/1.0.
bool cut_short_http10(const char* p, const char* end) {
  // Example: "HTTP/1." gives n = 7 and matches the first seven bytes, so it counts. The full
  // "HTTP/1.0" (n = 8) is excluded here; the request-line parser already accepts it.
  const size_t n = static_cast<size_t>(end - p);
  return n > 0 && n < 8 && std::memcmp(p, "HTTP/1.0", n) == 0;
}

}  // namespace

// m_principal is bound to this object's own m_header. A default request is given the "http"
// protocol; the URL constructor takes whatever the string carries.
HttpRequest2::HttpRequest2() : m_principal(m_header) {
  init();
  m_url.protocol("http");
}

HttpRequest2::HttpRequest2(const std::string& url) : m_principal(m_header) {
  init();
  m_url.reset(url);
}

// m_principal is built on this object's m_header, not on other's. Only after that are other's
// principal values assigned in the body, so the copy never stays tied to the source's header.
HttpRequest2::HttpRequest2(const HttpRequest2& other)
    : m_proxy(other.m_proxy),
      m_url(other.m_url),
      m_query_map(other.m_query_map),
      m_header(other.m_header),
      m_principal(m_header),
      m_body(other.m_body),
      m_method(other.m_method),
      m_version(other.m_version),
      m_max_header_len(other.m_max_header_len),
      m_connect_timeout(other.m_connect_timeout),
      m_request_timeout(other.m_request_timeout),
      m_retry_count(other.m_retry_count),
      m_query_value_delim(other.m_query_value_delim),
      m_header_deserialized(other.m_header_deserialized),
      m_expect_continue(other.m_expect_continue),
      m_compress(other.m_compress),
      m_refusal(other.m_refusal) {
  m_principal = other.m_principal;
}

// The members are assigned in the constructor's order. m_principal is assigned, not rebuilt, so it
// stays on this object's m_header. The self check avoids copying a member onto itself.
HttpRequest2& HttpRequest2::operator=(const HttpRequest2& other) {
  if (this == &other) return *this;
  m_proxy = other.m_proxy;
  m_url = other.m_url;
  m_query_map = other.m_query_map;
  m_header = other.m_header;
  m_principal = other.m_principal;
  m_body = other.m_body;
  m_method = other.m_method;
  m_version = other.m_version;
  m_max_header_len = other.m_max_header_len;
  m_connect_timeout = other.m_connect_timeout;
  m_request_timeout = other.m_request_timeout;
  m_retry_count = other.m_retry_count;
  m_query_value_delim = other.m_query_value_delim;
  m_header_deserialized = other.m_header_deserialized;
  m_expect_continue = other.m_expect_continue;
  m_compress = other.m_compress;
  m_refusal = other.m_refusal;
  return *this;
}

HttpRequest2::~HttpRequest2() = default;

// Holds the scalar defaults shared by both constructors and clear(). The 8192-byte header limit
// bounds deserialize. m_refusal at UNDEFINED means no request has been refused yet.
void HttpRequest2::init() {
  m_method = HTTPMETHOD_GET;
  m_version = HTTPVERSION_11;
  m_max_header_len = 8192;
  m_connect_timeout = 5;
  m_request_timeout = 600;
  m_retry_count = 1;
  m_query_value_delim = '\0';
  m_header_deserialized = false;
  m_expect_continue = false;
  m_compress = false;
  m_refusal = HTTPSTATUS_UNDEFINED;
}

// The map is reset to UNINITIALIZED, so the next query_map() parses the (now empty) URL query
// again instead of keeping old pairs. init() runs last and restores every scalar default.
void HttpRequest2::clear() {
  m_principal.clear();
  m_proxy.clear();
  m_url.clear();
  m_header.clear();
  m_body.clear();
  m_query_map.clear();
  m_query_map.state(HttpQueryMap::QUERY_MAP_UNINITIALIZED);
  init();
}

// The map is filled lazily from the URL's query on first use. After that the map is the source: an
// edit marks it DIRTY, and sync_query copies it back into the URL.
HttpQueryMap& HttpRequest2::query_map() {
  if (m_query_map.state() == HttpQueryMap::QUERY_MAP_UNINITIALIZED)
    m_query_map.deserialize(m_url.query().data(), m_url.query().size(), m_query_value_delim, false);
  return m_query_map;
}

// Shares the lazy parse with the non-const overload, so a const request still returns pairs that
// match its URL.
const HttpQueryMap& HttpRequest2::query_map() const {
  return const_cast<HttpRequest2*>(this)->query_map();
}

// Only a DIRTY map is written back, and it is then marked INITIALIZED so repeated calls do not
// serialize it again. Every writer and the printer call this first, so the output reflects edits
// made through query_map().
void HttpRequest2::sync_query() const {
  if (m_query_map.state() != HttpQueryMap::QUERY_MAP_DIRTY) return;
  std::string q;
  m_query_map.serialize(q, m_query_value_delim);
  m_url.query(q);
  m_query_map.state(HttpQueryMap::QUERY_MAP_INITIALIZED);
}

// Size a destination buffer with this before serialize or qrva_serialize. It syncs the query
// first, so the URL length counted is the one that will be written.
size_t HttpRequest2::approx_serialize_size() const {
  sync_query();
  // The spare room covers the request line, the framing lines the writers
  // add (Host, Content-Length or chunking, Connection, Expect,
  // Accept-Encoding) and the chunk framing of qrva_serialize.
  return m_url.to_string().size() + m_header.serialize_size() + m_body.size() +
         m_url.host().size() + 256;
}

// Returns -1 in three cases: there is no method, a proxy write lacks an absolute URL, or a Host
// line is needed but the URL has no host. On success *add_host says whether the writer must append
// Host itself.
int HttpRequest2::check_writable(bool needs_full_url, bool* add_host) const {
  if (m_method == HTTPMETHOD_UNDEFINED) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::REQ_NO_METHOD);
    return -1;
  }
  if (needs_full_url && !m_url.absolute()) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::REQ_PROXY_NO_URL);
    return -1;
  }
  // HTTP/1.0 never gets a Host line added.
  *add_host = m_version != HTTPVERSION_10 && !m_header.exists("Host");
  if (*add_host && m_url.host().empty()) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::REQ_NO_HOST);
    return -1;
  }
  return 0;
}

// dest must hold approx_serialize_size() bytes. A NUL is written after the message but is not
// counted in *nwritten. A Content-Length header the caller set must parse and equal the body size
// exactly; otherwise nothing is written.
int HttpRequest2::serialize(void* dest, size_t* nwritten, bool for_proxy) const {
  sync_query();
  *nwritten = 0;
  bool add_host = false;
  if (check_writable(for_proxy, &add_host) != 0) return -1;
  const size_t n = m_body.size();
  bool add_length = true;
  std::string given;
  if (m_header.get_helper("Content-Length", given)) {
    uint64_t len = 0;
    if (!http_detail::parse_content_length(given, &len) || len != n) {
      VORN_LOG(VORN_LOG_ERROR,
               HttpText::REQ_LENGTH_MISMATCH << given << HttpText::REQ_GIVEN_SIZE << n);
      return -1;
    }
    add_length = false;
  }
  const std::string& query = m_url.query();
  // A POST with an empty body and no caller Content-Length sends its query as the body. Example:
  // POST /f?a=1 writes "POST /f HTTP/1.1", then "Content-Length: 3", then the body "a=1".
  const bool query_in_body = add_length && m_method == HTTPMETHOD_POST && n == 0 && !query.empty();

  char* w = static_cast<char*>(dest);
  w = put_lit(w, method_text(m_method));
  *w++ = ' ';
  if (for_proxy) {
    w = put(w, m_url.protocol());
    w = put_lit(w, "://");
    w = put(w, m_url.host());
  }
  w = put(w, m_url.path());
  if (!query.empty() && !query_in_body) {
    *w++ = '?';
    w = put(w, query);
  }
  if (!m_url.fragment().empty()) {
    *w++ = '#';
    w = put(w, m_url.fragment());
  }
  *w++ = ' ';
  w = put_lit(w, version_text(m_version));
  w = put_lit(w, "\r\n");
  size_t hn = 0;
  // The caller's header lines come first; Host and Content-Length are appended after them, and the
  // blank line follows.
  m_header.serialize(w, &hn);
  w += hn;
  if (add_host) {
    w = put_lit(w, "Host: ");
    w = put(w, m_url.host());
    w = put_lit(w, "\r\n");
  }
  if (add_length) {
    w = put_lit(w, "Content-Length: ");
    w = put_number(w, query_in_body ? query.size() : n);
    w = put_lit(w, "\r\n");
  }
  w = put_lit(w, "\r\n");
  if (query_in_body)
    w = put(w, query);
  else if (n > 0)
    w = put(w, reinterpret_cast<const char*>(m_body.data()), n);
  *w = '\0';
  *nwritten = static_cast<size_t>(w - static_cast<char*>(dest));
  return 0;
}

// Unlike serialize, this rewrites m_header and may clear m_expect_continue, so the framing it
// decides on stays recorded in the request. When a proxy is set, the full URL is the target and an
// absolute URL is required.
int HttpRequest2::qrva_serialize(void* dest, size_t* nwritten, size_t* content_written,
                                 bool complete) {
  sync_query();
  *nwritten = 0;
  *content_written = 0;
  bool add_host = false;
  if (check_writable(!m_proxy.empty(), &add_host) != 0) return -1;
  char* w = static_cast<char*>(dest);
  w = put_lit(w, method_text(m_method));
  *w++ = ' ';
  w = put(w, m_proxy.empty() ? m_url.relative_path() : m_url.to_string());
  *w++ = ' ';
  w = put_lit(w, version_text(m_version));
  w = put_lit(w, "\r\n");

  const size_t n = m_body.size();
  // An Expect: 100-continue with nothing to send would leave the peer waiting for a body that
  // never comes, so it is turned off when the length is zero.
  auto expect_rule = [&](uint64_t len) {
    if (len == 0 && m_expect_continue) {
      VORN_LOG(VORN_LOG_WARN, HttpText::REQ_EXPECT_NO_CONTENT << m_url.to_string());
      m_expect_continue = false;
    }
  };
  switch (m_header.get_transfer_encoding()) {
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
      uint64_t len = m_header.get_content_length();
      // Example: header length 10 and a 4-byte body with complete false gives Content-Length: 10,
      // with 4 bytes sent now. With complete true it becomes 4. A body of 12 raises it to 12.
      if (len < n) {
        VORN_LOG(VORN_LOG_WARN, HttpText::REQ_PREFIX << m_url.to_string()
                                                     << HttpText::REQ_BODY_EXCEEDS << n
                                                     << HttpText::REQ_EXCEEDS_LENGTH << len);
        len = n;
      }
      if (complete) len = n;
      m_header.set_content_length(len);
      m_header.erase_lower("transfer-encoding");
      m_header.set_helper("Content-Length", std::to_string(len));
      expect_rule(len);
      break;
    }
    case HTTPTRANSFERENCODING_CHUNK:
      m_header.erase_lower("content-length");
      m_header.set_helper("Transfer-Encoding", "chunked");
      break;
    // Without chosen framing the whole current body is the content, declared by Content-Length.
    default:
      m_header.erase_lower("transfer-encoding");
      m_header.set_helper("Content-Length", std::to_string(n));
      expect_rule(n);
      m_header.set_content_length(n);
      break;
  }
  switch (m_header.get_connection_type()) {
    case HTTPCONNECTIONTYPE_KEEP_ALIVE:
      m_header.set_helper("Connection", "keep-alive");
      break;
    case HTTPCONNECTIONTYPE_CLOSE:
      m_header.set_helper("Connection", "close");
      break;
    // No connection type set: HTTP/1.0 defaults to close and later versions to keep-alive. The
    // choice is also stored in the header, so later calls see it as set.
    default:
      if (m_version == HTTPVERSION_10) {
        m_header.set_connection_type(HTTPCONNECTIONTYPE_CLOSE);
        m_header.set_helper("Connection", "close");
      } else {
        m_header.set_connection_type(HTTPCONNECTIONTYPE_KEEP_ALIVE);
        m_header.set_helper("Connection", "keep-alive");
      }
      break;
  }
  // HTTP/1.0 cannot carry Expect, so the flag and any Expect line are dropped. When the flag is
  // off, a leftover Expect line is removed as well.
  if (m_expect_continue && m_version == HTTPVERSION_10) {
    VORN_LOG(VORN_LOG_WARN, HttpText::REQ_EXPECT_HTTP_10 << m_url.to_string());
    m_expect_continue = false;
    m_header.erase_lower("expect");
  } else if (m_expect_continue) {
    m_header.set_helper("Expect", "100-continue");
  } else {
    m_header.erase_lower("expect");
  }
  if (m_compress) m_header.set_helper("Accept-Encoding", "gzip");

  w += m_header.qrva_serialize(w);
  if (add_host) {
    w = put_lit(w, "Host: ");
    w = put(w, m_url.host());
    w = put_lit(w, "\r\n");
  }
  w = put_lit(w, "\r\n");
  // While waiting for 100-continue the body is held back and *content_written stays 0. With
  // chunking, complete tells serialize_chunk whether the message ends with this piece.
  if ((n > 0 || complete) && !m_expect_continue) {
    if (m_header.is_chunked())
      w += HttpHeader2::serialize_chunk(w, m_body.data(), n, complete);
    else if (n > 0)
      w = put(w, reinterpret_cast<const char*>(m_body.data()), n);
    *content_written = n;
  }
  *w = '\0';
  *nwritten = static_cast<size_t>(w - static_cast<char*>(dest));
  return 0;
}

// Prints the request line, then the header lines (each value passed through censor_header_value
// when censoring is on), then a dump of the body.
std::ostream& operator<<(std::ostream& os, const HttpRequestPrinter& p) {
  const HttpRequest2& r = p.m_request;
  r.sync_query();
  os << r.method() << ' ' << r.url().to_string() << ' ' << r.version();
  if (p.m_print_header) {
    if (p.m_censor_tiko_ticket) {
      for (const auto& l : r.header())
        os << '\n' << l.first << ": " << censor_header_value(l.first, l.second);
    } else {
      os << r.header();
    }
  }
  if (p.m_print_body) http_detail::dump(os, r.body().data(), r.body().size());
  return os;
}

// --- server-side parser ------------------------------------------------------

int HttpRequest2::body_step(const char* src, size_t len, size_t* consumed) {
  // Called once the header is parsed. Returns 0 when the body is complete, a positive count while
  // more bytes are needed, or -1 on malformed framing. Adds to *consumed, which deserialize has
  // already set to the header bytes.
  if (m_header.is_chunked()) {
    // A chunked body is framed piece by piece until its last chunk; bytes
    // after it belong to the next request.
    for (;;) {
      // The size line of a request is read exactly: the size starts the
      // line and only an extension may follow. A chunked body is held to the
      // bound of a Content-Length body, as soon as a chunk announces a size
      // that would pass it.
      http_detail::ChunkHead head;
      // The head is read here only to check the announced size against the total bound before
      // deserialize_body takes the chunk.
      if (http_detail::parse_chunk_head(src, len, &head) < 0) {
        VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_BAD_CHUNK);
        return -1;
      }
      if (m_header.body_bytes_read() + head.size > static_cast<uint64_t>(INT_MAX)) {
        VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_BODY_TOO_LARGE);
        return -1;
      }
      const char* chunk = nullptr;
      size_t chunk_len = 0, used = 0;
      bool complete = false;
      const int r = m_header.deserialize_body(src, len, &used, &chunk, &chunk_len, &complete);
      if (r < 0) {
        VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_BAD_CHUNK);
        return -1;
      }
      // A partial chunk is left unconsumed. *consumed covers only the whole chunks taken so far,
      // so the caller must present those remaining bytes again with more data.
      if (r > 0) return r;
      if (chunk_len > 0) m_body.append(chunk, chunk_len, m_body.status());
      *consumed += used;
      src += used;
      len -= used;
      if (complete) return 0;
    }
  }
  uint64_t want = 0;
  // Without a Content-Length framing, want stays 0 and the request has no body.
  if (m_header.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH)
    want = m_header.get_content_length();
  const size_t have = m_body.size();
  const uint64_t missing = want > have ? want - have : 0;
  // Example: want 10, have 4, len 3 gives missing 6 and t 3, so 3 bytes are appended and 3 is
  // returned. Extra bytes past the body are left for the next request.
  const size_t t = missing < len ? static_cast<size_t>(missing) : len;
  if (t > 0) m_body.append(src, t, m_body.status());
  *consumed += t;
  const uint64_t left = missing - t;
  return left > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

// Records the status to answer with and returns -1, so error paths can write return refuse(...).
int HttpRequest2::refuse(HttpStatus status) {
  m_refusal = status;
  return -1;
}

// Returns -1 with m_refusal set, a positive value while more input is needed, or 0 once the
// request is complete. After the header is parsed, later calls feed body_step only, and *consumed
// counts just this call's bytes.
int HttpRequest2::deserialize(const char* src, size_t len, size_t* consumed) {
  *consumed = 0;
  if (m_header_deserialized) {
    const int r = body_step(src, len, consumed);
    return r < 0 ? refuse(HTTPSTATUS_BAD_REQUEST) : r;
  }

  // White space before the request line is skipped and does not count
  // against the header limit; it is taken as it is skipped, so empty lines
  // cannot pile up unconsumed and be skipped again on every call.
  size_t skip = 0;
  while (skip < len && is_space(src[skip])) ++skip;
  const char* start = src + skip;
  const size_t rem = len - skip;
  const char* block_end = http_detail::find_block_end(start, rem);
  // With no end of header yet, the call refuses input past the limit or a bad line end found
  // early. Otherwise it consumes only the skipped white space and asks for more.
  if (block_end == nullptr) {
    if (rem > m_max_header_len) {
      VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_TOO_LARGE << http_detail::CensoredDump(
                                   start, std::min(rem, m_max_header_len)));
      return refuse(HTTPSTATUS_BAD_REQUEST);
    }
    const char* bad = http_detail::bad_line_end(start, start + rem);
    if (bad != nullptr) {
      VORN_LOG(VORN_LOG_ERROR,
               HttpText::PRS_LINE_END << http_detail::CensoredDump(
                   start, std::min(static_cast<size_t>(bad - start) + 1, m_max_header_len)));
      return refuse(HTTPSTATUS_BAD_REQUEST);
    }
    *consumed = skip;
    return 1;
  }
  const size_t h = static_cast<size_t>(block_end - start);
  if (h > m_max_header_len) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_TOO_LONG << http_detail::CensoredDump(
                                 start, std::min(h, m_max_header_len)));
    return refuse(HTTPSTATUS_BAD_REQUEST);
  }
  // Searching h + 2 bytes reaches the CRLF at block_end, so a request with no header lines still
  // finds its request-line end.
  const char* line_end = http_detail::find(start, h + 2, "\r\n", 2);
  const http_detail::Dump line_dump(start, static_cast<size_t>(line_end - start));

  http_detail::RequestLine line = http_detail::parse_request_line(start, line_end);
  // Accepts a cut-short HTTP/1.0 token only when the method and target were read and a token
  // follows the target. Example: "GET / HTTP/1." is read as HTTP/1.0.
  if (line.fault == http_detail::RequestLine::BAD_VERSION && line.method != HTTPMETHOD_UNDEFINED &&
      line.target_end < line_end && cut_short_http10(line.target_end + 1, line_end)) {
    line.fault = http_detail::RequestLine::NONE;
    line.version = HTTPVERSION_10;
  }
  switch (line.fault) {
    case http_detail::RequestLine::NONE:
      break;
    case http_detail::RequestLine::BAD_METHOD:
    case http_detail::RequestLine::UNKNOWN_METHOD:
      VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_METHOD << line_dump);
      return refuse(line.status());
    case http_detail::RequestLine::BAD_TARGET:
      VORN_LOG(VORN_LOG_ERROR,
               (line.target == line.target_end ? HttpText::PRS_NO_URL : HttpText::PRS_BAD_URL)
                   << line_dump);
      return refuse(line.status());
    default:
      VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_VERSION << line_dump);
      return refuse(line.status());
  }

  // The header lines are parsed in place, bounded by the block: a NUL byte
  // inside is refused rather than allowed to hide the lines behind it.
  const char* block_limit = block_end + 4;
  size_t hdr_consumed = 0;
  if (m_header.parse_lines(line_end + 2, block_limit, &hdr_consumed) != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_BAD_HEADER << http_detail::CensoredDump(start, h));
    return refuse(HTTPSTATUS_BAD_REQUEST);
  }
  const HttpStatus header_status = http_detail::request_header_status(m_header, line.version);
  if (header_status != HTTPSTATUS_UNDEFINED) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_BAD_FRAMING << http_detail::CensoredDump(start, h));
    m_header.clear();
    return refuse(header_status);
  }
  if (m_header.get_transfer_encoding() == HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH) {
    const std::string* cl = m_header.find_value("content-length", 14);
    if (cl != nullptr) {
      const uint64_t n = m_header.get_content_length();
      // Refuses a length above INT_MAX, and also a length that parses to zero while its text is
      // not exactly "0".
      if (n > static_cast<uint64_t>(INT_MAX) || (n == 0 && *cl != "0")) {
        VORN_LOG(VORN_LOG_ERROR, HttpText::PRS_BAD_LENGTH << http_detail::CensoredDump(start, h));
        m_header.clear();
        return refuse(HTTPSTATUS_BAD_REQUEST);
      }
    }
  }
  // The request's fields change only after every check has passed, so a refused request keeps its
  // earlier method, version and URL. The map is reset so it will parse the new target's query.
  m_header_deserialized = true;
  m_method = line.method;
  m_version = line.version;
  m_url.reset(line.target, line.target_end);
  m_query_map.state(HttpQueryMap::QUERY_MAP_UNINITIALIZED);

  // skip + h + 4 covers the leading white space, the header block and its final CRLFCRLF.
  const size_t header_bytes = skip + h + 4;
  *consumed = header_bytes;
  const int r = body_step(src + header_bytes, len - header_bytes, consumed);
  return r < 0 ? refuse(HTTPSTATUS_BAD_REQUEST) : r;
}

// query_map() runs first so the URL's pairs are loaded before the body's pairs are parsed into the
// same map. m_body must be text, since c_str() is passed.
HttpRequest2& HttpRequest2::process_body_into_query_map() {
  query_map();
  const char* text = m_body.c_str();
  m_query_map.deserialize(text, m_body.size(), m_query_value_delim, true);
  return *this;
}

}  // namespace vorn
