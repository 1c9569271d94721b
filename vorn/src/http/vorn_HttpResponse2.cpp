// HttpResponse2: reset, the three incremental parsers and the printer.
#include <vorn/HttpResponse2.h>

#include <vorn/Logger.h>

#include "http/http_internal.h"
#include "http/HttpTexts.h"
#include "http/status_line.h"
#include "util/printable_excerpt.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace vorn {

namespace {
const size_t k_max_head = 4096;
// Longest chunk-size line (extensions included); the trailers after the last
// chunk are held to the header's limit. A head that never ends is refused
// rather than buffered without bound.
const size_t k_max_chunk_line = 4096;

// isspace() of the "C" locale without a library call per byte.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int capped(uint64_t n) {
  return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}
}  // namespace

namespace http_detail {

StatusLine parse_status_line(const char* text, const char* line_end) {
  StatusLine out;
  // The version token is a beginning of "HTTP/1.1" (tried first) or of
  // "HTTP/1.0": a token cut short reads as the version it begins.
  const char* p = text;
  while (p < line_end && !is_space(*p)) ++p;
  const size_t token = static_cast<size_t>(p - text);
  if (token == 0 || token > 8) return out;
  if (std::memcmp(text, "HTTP/1.1", token) == 0)
    out.version = HTTPVERSION_11;
  else if (std::memcmp(text, "HTTP/1.0", token) == 0)
    out.version = HTTPVERSION_10;
  else
    return out;
  out.result = StatusLine::BAD_STATUS;
  // A NUL, or a CR or LF that would make a bare line end, is refused
  // anywhere in the line: readers that end the line there and readers that
  // do not would see two different responses.
  for (const char* c = p; c < line_end; ++c)
    if (*c == '\0' || *c == '\r' || *c == '\n') return out;
  while (p < line_end && is_space(*p)) ++p;
  int status = 0;
  for (int i = 0; i < 3; ++i, ++p) {
    if (p == line_end || *p < '0' || *p > '9') return out;
    status = status * 10 + (*p - '0');
  }
  // Three digits and no more: a fourth would make another code.
  if (status < 100 || (p < line_end && *p >= '0' && *p <= '9')) return out;
  while (p < line_end && is_space(*p)) ++p;
  out.result = StatusLine::OK;
  out.status = status;
  out.reason = p;
  out.reason_end = line_end;
  return out;
}

}  // namespace http_detail

const char* const HttpResponse2::version_names[3] = {"HTTP/1.1", "HTTP/1.0", "HTTP/1.1"};

HttpResponse2::HttpResponse2()
    : m_version(HTTPVERSION_11),
      m_status(HTTPSTATUS_OK),
      m_reason("OK"),
      m_header_deserialized(false),
      m_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED),
      m_content_size(0),
      m_cur_chunk_size(0) {}

void HttpResponse2::clear() {
  m_version = HTTPVERSION_11;
  m_status = HTTPSTATUS_OK;
  m_reason = "OK";
  m_transfer_encoding = HTTPTRANSFERENCODING_UNDEFINED;
  m_header.clear();
  m_body.clear();
  m_header_deserialized = false;
  m_cur_chunk_size = 0;
  m_content_size = 0;
}

int HttpResponse2::parse_head(const char* src, size_t len, size_t* consumed) {
  // White space before the status line does not count against the limit;
  // it is taken as it is skipped, so it is never skipped twice and cannot
  // pile up in a caller's buffer.
  size_t skip = 0;
  while (skip < len && is_space(src[skip])) ++skip;
  const char* text = src + skip;
  const size_t rem = len - skip;
  const char* end = http_detail::find_block_end(text, rem);
  if (end == nullptr && rem <= k_max_head) {
    *consumed = skip;
    return 1;
  }
  if (end == nullptr || static_cast<size_t>(end - text) > k_max_head) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_TOO_LONG << http_detail::CensoredDump(
                                 text, rem < k_max_head ? rem : k_max_head));
    return -1;
  }
  const char* line_end = http_detail::find(text, static_cast<size_t>(end - text) + 2, "\r\n", 2);
  const http_detail::Dump line_dump(text, static_cast<size_t>(line_end - text));

  const http_detail::StatusLine sl = http_detail::parse_status_line(text, line_end);
  if (sl.result == http_detail::StatusLine::BAD_VERSION) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_VERSION << line_dump);
    return -1;
  }
  if (sl.result != http_detail::StatusLine::OK) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_STATUS << line_dump);
    return -1;
  }

  size_t used = 0;
  if (m_header.parse_lines(line_end + 2, end + 4, &used) != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_BAD_HEADER << http_detail::CensoredDump(
                                 text, static_cast<size_t>(end - text)));
    return -1;
  }
  m_header_deserialized = true;
  m_version = sl.version;
  m_status = static_cast<HttpStatus>(sl.status);
  if (sl.reason < sl.reason_end) m_reason.assign(sl.reason, sl.reason_end);
  *consumed = skip + static_cast<size_t>(end - text) + 4;
  return 0;
}

int HttpResponse2::deserialize_header(const char* src, size_t len, size_t* consumed) {
  *consumed = 0;
  const int r = parse_head(src, len, consumed);
  if (r != 0) return r;
  take_framing_from_header();
  return 0;
}

void HttpResponse2::take_framing_from_header() {
  m_header_deserialized = true;
  // The header has already refused framing that could be read two ways.
  switch (m_header.get_transfer_encoding()) {
    case HTTPTRANSFERENCODING_CHUNK:
      m_transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
      break;
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH:
      m_transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
      m_content_size = static_cast<size_t>(m_header.get_content_length());
      break;
    default:
      m_transfer_encoding = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
      break;
  }
}

int HttpResponse2::take_length(const char* src, size_t len, uint64_t want, size_t* used) {
  const size_t have = m_body.size();
  const uint64_t missing = want > have ? want - have : 0;
  const size_t t = missing < len ? static_cast<size_t>(missing) : len;
  if (t > 0) m_body.append(src, t);
  *used = t;
  return capped(missing - t);
}

int HttpResponse2::take_chunk(const char* src, size_t len, DynBuffer* dest, size_t* used) {
  // Leading blanks and an "0x" skipped, the size ends at the first byte
  // that is no hex digit (so an extension after ';' is ignored).
  http_detail::ChunkHead head;
  const int r = http_detail::parse_chunk_head(src, len, &head, http_detail::ChunkSize::LEADING_HEX);
  if (r < 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_BAD_CHUNK);
    return -1;
  }
  if (r == 1) {
    const size_t line_cap = k_max_chunk_line + 2;
    const bool line_open = http_detail::find(src, std::min(len, line_cap), "\r\n", 2) == nullptr;
    // Past a complete size line only the last chunk's trailers are lines;
    // the data of a longer chunk may well be one byte short.
    if ((line_open && len >= line_cap) || (!line_open && head.size == 0 && len > k_max_head)) {
      VORN_LOG(VORN_LOG_ERROR, HttpText::RSP_BAD_CHUNK);
      return -1;
    }
  }
  if (r > 0) return r;
  m_cur_chunk_size = static_cast<size_t>(head.size);
  if (head.size == 0) {
    *used = head.last_chunk_end;
    return 0;
  }
  if (dest != nullptr)
    dest->append(src + head.line_len, m_cur_chunk_size);
  else
    m_body.append(src + head.line_len, m_cur_chunk_size);
  *used = head.line_len + m_cur_chunk_size + 2;
  return 0;
}

int HttpResponse2::deserialize_body(const char* src, DynBuffer* dest, size_t len,
                                    size_t* consumed) {
  *consumed = 0;
  switch (m_transfer_encoding) {
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH:
      return take_length(src, len, m_content_size, consumed);
    case HTTPTRANSFERENCODING_CHUNK:
      return take_chunk(src, len, dest, consumed);
    default:
      if (len > 0) m_body.append(src, len);
      *consumed = len;
      return 1;
  }
}

int HttpResponse2::deserialize(const char* src, size_t len, size_t* consumed, bool parse_body) {
  *consumed = 0;
  if (!m_header_deserialized) {
    const int r = parse_head(src, len, consumed);
    if (r != 0) return r;
    if ((m_status >= 100 && m_status < 200) || m_status == 204 || m_status == 304 || !parse_body)
      return 0;
    src += *consumed;
    len -= *consumed;
  }
  size_t used = 0;
  switch (m_header.get_transfer_encoding()) {
    case HTTPTRANSFERENCODING_CHUNK:
      for (;;) {
        if (len == 0) return 1;
        const int r = take_chunk(src, len, nullptr, &used);
        if (r != 0) return r;
        *consumed += used;
        if (m_cur_chunk_size == 0) return 0;
        src += used;
        len -= used;
      }
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
      const int r = take_length(src, len, m_header.get_content_length(), &used);
      *consumed += used;
      return r;
    }
    default:
      if (len > 0) m_body.append(src, len);
      *consumed += len;
      return 1;
  }
}

std::ostream& operator<<(std::ostream& os, const HttpResponse2& rsp) {
  // The reason is the peer's text, control bytes and all: printed escaped,
  // it can neither break the log line nor drive a terminal.
  os << rsp.version() << ' ' << static_cast<int>(rsp.status()) << ' '
     << printable_excerpt(rsp.reason()) << "\n"
     << rsp.header();
  http_detail::dump(os, rsp.body().data(), rsp.body().size());
  return os;
}

}  // namespace vorn
