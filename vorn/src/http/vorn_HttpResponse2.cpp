// HttpResponse2: reset, the three incremental parsers and the printer.
#include <vorn/HttpResponse2.h>

#include <vorn/Logger.h>

#include "http/http_internal.h"
#include "http/http_texts.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace vorn {

namespace {
const size_t k_max_head = 4096;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int capped(uint64_t n) { return n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }
}  // namespace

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
  size_t skip = 0;
  while (skip < len && is_space(src[skip])) ++skip;
  const char* text = src + skip;
  const size_t rem = len - skip;
  const char* end = http_detail::find(text, rem, "\r\n\r\n", 4);
  if (end == nullptr && rem <= k_max_head) return 1;
  if (end == nullptr || static_cast<size_t>(end - text) > k_max_head) {
    VORN_LOG(VORN_LOG_ERROR, http_text::RSP_TOO_LONG << http_detail::CensoredDump(text, rem < k_max_head ? rem : k_max_head));
    return -1;
  }
  const char* line_end = http_detail::find(text, static_cast<size_t>(end - text) + 2, "\r\n", 2);
  const std::string line(text, line_end);

  size_t tok = 0;
  while (tok < line.size() && !is_space(line[tok]) && line[tok] != '\0') ++tok;
  const size_t n = tok < 9 ? tok : 9;
  HttpVersion version;
  if (std::strncmp(line.c_str(), "HTTP/1.1", n) == 0) {
    version = HTTPVERSION_11;
  } else if (std::strncmp(line.c_str(), "HTTP/1.0", n) == 0) {
    version = HTTPVERSION_10;
  } else {
    VORN_LOG(VORN_LOG_ERROR, http_text::RSP_VERSION << http_detail::Dump(line.data(), line.size()));
    return -1;
  }
  const int32_t status = static_cast<int32_t>(std::strtol(line.c_str() + tok, nullptr, 10));
  if (status < 100 || status > 999) {
    VORN_LOG(VORN_LOG_ERROR, http_text::RSP_STATUS << http_detail::Dump(line.data(), line.size()));
    return -1;
  }
  size_t p = tok;
  while (p < line.size() && is_space(line[p])) ++p;
  p = p + 3 < line.size() ? p + 3 : line.size();
  while (p < line.size() && is_space(line[p])) ++p;

  // The header parser needs a NUL-terminated copy of exactly the block.
  const std::string block(line_end + 2, end + 4);
  size_t used = 0;
  if (m_header.deserialize(block.c_str(), &used) != 0) {
    VORN_LOG(VORN_LOG_ERROR, http_text::RSP_BAD_HEADER << http_detail::CensoredDump(text, static_cast<size_t>(end - text)));
    return -1;
  }
  m_header_deserialized = true;
  m_version = version;
  m_status = static_cast<HttpStatus>(status);
  if (p < line.size()) m_reason.assign(line, p, std::string::npos);
  *consumed = skip + static_cast<size_t>(end - text) + 4;
  return 0;
}

int HttpResponse2::deserialize_header(const char* src, size_t len, size_t* consumed) {
  *consumed = 0;
  const int r = parse_head(src, len, consumed);
  if (r != 0) return r;
  // The header has already refused framing that could be read two ways.
  switch (m_header.get_transfer_encoding()) {
    case HTTPTRANSFERENCODING_CHUNK: m_transfer_encoding = HTTPTRANSFERENCODING_CHUNK; break;
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH:
      m_transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
      m_content_size = static_cast<size_t>(m_header.get_content_length());
      break;
    default: m_transfer_encoding = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH; break;
  }
  return 0;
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
  http_detail::ChunkHead head;
  const int r = http_detail::parse_chunk_head(src, len, &head);
  if (r < 0) {
    VORN_LOG(VORN_LOG_ERROR, http_text::RSP_BAD_CHUNK);
    return -1;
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

int HttpResponse2::deserialize_body(const char* src, DynBuffer* dest, size_t len, size_t* consumed) {
  *consumed = 0;
  switch (m_transfer_encoding) {
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: return take_length(src, len, m_content_size, consumed);
    case HTTPTRANSFERENCODING_CHUNK: return take_chunk(src, len, dest, consumed);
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
    if (m_status == 100 || m_status == 101 || m_status == 204 || m_status == 304 || !parse_body) return 0;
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
  os << rsp.version() << ' ' << static_cast<int>(rsp.status()) << ' ' << rsp.reason() << "\n" << rsp.header();
  http_detail::dump(os, rsp.body().data(), rsp.body().size());
  return os;
}

}  // namespace vorn
