// Header lines, their parser and writers, and body framing.
#include <vorn/HttpHeader2.h>

#include <vorn/Logger.h>

#include "http/http_internal.h"
#include "http/HttpTexts.h"

#include <cstring>
#include <ostream>

namespace vorn {

namespace {
const size_t k_min_buckets = 100;
// Lines kept back by clear() for reuse: more than a usual message has,
// few enough that one huge header leaves little memory behind.
const size_t k_max_spare = 64;
}  // namespace

HttpHeader2::HttpHeader2()
    : m_searcher(k_min_buckets),
      m_content_length(0),
      m_body_bytes_read(0),
      m_len(1),
      m_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED),
      m_connection_type(HTTPCONNECTIONTYPE_UNDEFINED) {
  m_searcher.max_load_factor(1.0f);
}

HttpHeader2::HttpHeader2(const HttpHeader2& other)
    : m_headers(other.m_headers),
      m_searcher(k_min_buckets),
      m_content_length(other.m_content_length),
      m_body_bytes_read(other.m_body_bytes_read),
      m_len(other.m_len),
      m_transfer_encoding(other.m_transfer_encoding),
      m_connection_type(other.m_connection_type) {
  m_searcher.max_load_factor(1.0f);
  rebuild_index();
}

HttpHeader2& HttpHeader2::operator=(const HttpHeader2& other) {
  if (this == &other) return *this;
  // Reuse the existing line storage where there is some.
  auto dst = m_headers.begin();
  auto src = other.m_headers.begin();
  for (; dst != m_headers.end() && src != other.m_headers.end(); ++dst, ++src) *dst = *src;
  if (dst != m_headers.end())
    m_headers.erase(dst, m_headers.end());
  else
    m_headers.insert(m_headers.end(), src, other.m_headers.end());
  rebuild_index();
  m_len = other.m_len;
  m_content_length = other.m_content_length;
  m_body_bytes_read = other.m_body_bytes_read;
  m_transfer_encoding = other.m_transfer_encoding;
  m_connection_type = other.m_connection_type;
  return *this;
}

HttpHeader2::~HttpHeader2() = default;

void HttpHeader2::rebuild_index() {
  m_searcher.clear();
  for (auto it = m_headers.begin(); it != m_headers.end(); ++it) m_searcher.emplace(it->first, it);
}

HttpHeader2::Lines::iterator HttpHeader2::find_line(const std::string& name) {
  auto it = m_searcher.find(name);
  return it == m_searcher.end() ? m_headers.end() : it->second;
}

HttpHeader2::Lines::const_iterator HttpHeader2::find_line(const std::string& name) const {
  auto it = m_searcher.find(name);
  return it == m_searcher.end() ? m_headers.end() : Lines::const_iterator(it->second);
}

bool HttpHeader2::exists(const std::string& name) const { return m_searcher.count(name) != 0; }

bool HttpHeader2::exists_lower(const char* lower) const { return exists(std::string(lower)); }

bool HttpHeader2::get_helper(const std::string& name, std::string& value) const {
  auto it = find_line(name);
  if (it == m_headers.end()) return false;
  value = it->second;
  return true;
}

bool HttpHeader2::get_lower(const std::string& name_lower, std::string* value) const {
  return get_helper(name_lower, *value);
}

const std::string& HttpHeader2::get_lower(const std::string& name_lower,
                                          const std::string& def_value) const {
  auto it = find_line(name_lower);
  return it == m_headers.end() ? def_value : it->second;
}

bool HttpHeader2::has_value_lower(const char* lower, const char* value) const {
  auto it = find_line(std::string(lower));
  return it != m_headers.end() && http_detail::equals_ci(it->second, value);
}

template <>
bool HttpHeader2::get<unsigned long>(const std::string& name, unsigned long* value) const {
  auto it = find_line(name);
  if (it == m_headers.end()) return false;
  *value = std::strtoul(it->second.c_str(), nullptr, 10);
  return true;
}

template <>
int HttpHeader2::get<int>(const std::string& name, const int& def_val) const {
  auto it = find_line(name);
  if (it == m_headers.end()) return def_val;
  return static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}

void HttpHeader2::set_helper(const std::string& name, const std::string& value) {
  auto it = find_line(name);
  if (it != m_headers.end()) {
    m_len -= it->first.size() + it->second.size() + 4;
    m_len += name.size() + value.size() + 4;
    it->second = value;
    return;
  }
  m_headers.emplace_back(name, value);
  m_searcher.emplace(name, std::prev(m_headers.end()));
  m_len += name.size() + value.size() + 4;
}

void HttpHeader2::append_helper(const std::string& name, const std::string& value) {
  auto it = find_line(name);
  if (it == m_headers.end()) {
    set_helper(name, value);
    return;
  }
  it->second.append(1, ',').append(value);
  m_len += value.size() + 1;
}

void HttpHeader2::erase(const std::string& name) {
  auto it = m_searcher.find(name);
  if (it == m_searcher.end()) return;
  m_len -= it->second->first.size() + it->second->second.size() + 4;
  m_headers.erase(it->second);
  m_searcher.erase(it);
}

void HttpHeader2::erase_lower(const char* lower) { erase(std::string(lower)); }

void HttpHeader2::clear() {
  m_spare_lines.splice(m_spare_lines.end(), m_headers);
  if (m_spare_lines.size() > k_max_spare) m_spare_lines.resize(k_max_spare);
  m_searcher.clear();
  m_content_length = 0;
  m_body_bytes_read = 0;
  m_len = 1;
  m_transfer_encoding = HTTPTRANSFERENCODING_UNDEFINED;
  m_connection_type = HTTPCONNECTIONTYPE_UNDEFINED;
}

int HttpHeader2::serialize(char* dest, size_t* bytes_written) const {
  char* w = dest;
  for (const Line& l : m_headers) {
    // Names and values end at their first NUL byte.
    size_t n = std::strlen(l.first.c_str());
    std::memcpy(w, l.first.data(), n);
    w += n;
    *w++ = ':';
    *w++ = ' ';
    n = std::strlen(l.second.c_str());
    std::memcpy(w, l.second.data(), n);
    w += n;
    *w++ = '\r';
    *w++ = '\n';
  }
  *w = '\0';
  if (bytes_written) *bytes_written = static_cast<size_t>(w - dest);
  return 0;
}

size_t HttpHeader2::qrva_serialize(char* buff) const {
  char* w = buff;
  for (const Line& l : m_headers) {
    std::memcpy(w, l.first.data(), l.first.size());
    w += l.first.size();
    *w++ = ':';
    *w++ = ' ';
    std::memcpy(w, l.second.data(), l.second.size());
    w += l.second.size();
    *w++ = '\r';
    *w++ = '\n';
  }
  *w = '\0';
  return static_cast<size_t>(w - buff);
}

size_t HttpHeader2::serialize_chunk(void* dest, const void* chunk, size_t len, bool complete) {
  char* w = static_cast<char*>(dest);
  if (len == 0) {
    std::memcpy(w, "0\r\n\r\n", 5);
    return 5;
  }
  w += itoa_base16_lower(w, static_cast<uint64_t>(len));
  *w++ = '\r';
  *w++ = '\n';
  std::memcpy(w, chunk, len);
  w += len;
  *w++ = '\r';
  *w++ = '\n';
  if (complete) {
    std::memcpy(w, "0\r\n\r\n", 5);
    w += 5;
  }
  return static_cast<size_t>(w - static_cast<char*>(dest));
}

std::ostream& operator<<(std::ostream& os, const HttpHeader2& hdr) {
  for (const auto& l : hdr) os << l.first << ": " << l.second << "\n";
  return os;
}

int HttpHeader2::deserialize(const char* src, size_t* consumed) {
  *consumed = 0;
  if (src == nullptr || *src == '\0') return 1;
  return parse_lines(src, src + std::strlen(src), consumed);
}

int HttpHeader2::parse_lines(const char* begin, const char* end, size_t* consumed) {
  const char* pos = begin;
  *consumed = 0;
  for (;;) {
    const http_detail::FieldLine f = http_detail::read_field_line(pos, end);
    switch (f.kind) {
      case http_detail::FieldLine::FIELD:
        if (add_parsed_line(pos, f.name_end, f.value, f.value_end) == m_headers.end())
          return malformed(begin, pos, consumed);
        pos = f.next;
        break;
      case http_detail::FieldLine::BLANK:
        *consumed = static_cast<size_t>(f.next - begin);
        return apply_special_headers();
      case http_detail::FieldLine::BAD:
        // A bare LF is a line end to some readers and not to others, so a
        // line holding one is refused rather than read either way; but text
        // with no CR LF at all yet is only incomplete, as it always was.
        if (http_detail::find(pos, static_cast<size_t>(end - pos), "\r\n", 2) != nullptr)
          return malformed(begin, pos, consumed);
        *consumed = static_cast<size_t>(pos - begin);
        return 1;
      case http_detail::FieldLine::INCOMPLETE:
        *consumed = static_cast<size_t>(pos - begin);
        return 1;
    }
  }
}

HttpHeader2::Lines::iterator HttpHeader2::add_parsed_line(const char* name, const char* name_end,
                                                          const char* value,
                                                          const char* value_end) {
  const size_t value_len = static_cast<size_t>(value_end - value);
  // Hashed once: an existing line is found by the same lookup that inserts
  // the new one.
  auto slot = m_searcher.try_emplace(std::string(name, name_end), m_headers.end());
  if (slot.second) {
    if (m_spare_lines.empty()) {
      m_headers.emplace_back(slot.first->first, std::string(value, value_end));
    } else {
      m_headers.splice(m_headers.end(), m_spare_lines, m_spare_lines.begin());
      m_headers.back().first.assign(name, name_end);
      m_headers.back().second.assign(value, value_end);
    }
    m_len += slot.first->first.size() + value_len + 4;
    return slot.first->second = std::prev(m_headers.end());
  }
  // Two Host lines name two different targets; merging them would let each
  // reader pick its own.
  if (http_detail::equals_ci(slot.first->first, "host")) return m_headers.end();
  Line& line = *slot.first->second;
  line.second.append(1, ',').append(value, value_end);
  m_len += value_len + 1;
  return slot.first->second;
}

int HttpHeader2::malformed(const char* begin, const char* line, size_t* consumed) {
  VORN_LOG(VORN_LOG_ERROR, HttpText::HDR_MALFORMED);
  *consumed = static_cast<size_t>(line - begin);
  return -1;
}

int HttpHeader2::apply_special_headers() {
  m_body_bytes_read = 0;
  auto te = find_line("transfer-encoding");
  auto cl = find_line("content-length");
  if (te != m_headers.end()) {
    // Chunked framing wins over any Content-Length; a coding list that does
    // not end in chunked cannot be framed reliably and is refused, so two
    // parties can never disagree on where this message ends. Chunked named
    // twice is refused too: unwrapping it once would hand on a body that is
    // still chunked, unwrapping it twice is a framing no sender may use.
    if (!http_detail::chunked_once_and_last(te->second)) {
      VORN_LOG(VORN_LOG_ERROR, HttpText::HDR_BAD_TRANSFER_ENCODING << te->second);
      return -1;
    }
    m_transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
  } else if (cl != m_headers.end()) {
    uint64_t n = 0;
    if (!http_detail::parse_content_length(cl->second, &n)) {
      VORN_LOG(VORN_LOG_ERROR, HttpText::HDR_BAD_LENGTH << cl->second);
      return -1;
    }
    m_transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
    m_content_length = n;
  } else {
    m_transfer_encoding = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
  }
  m_connection_type = HTTPCONNECTIONTYPE_UNDEFINED;
  auto conn = find_line("connection");
  if (conn != m_headers.end()) {
    if (http_detail::equals_ci(conn->second, "keep-alive"))
      m_connection_type = HTTPCONNECTIONTYPE_KEEP_ALIVE;
    else if (http_detail::equals_ci(conn->second, "close"))
      m_connection_type = HTTPCONNECTIONTYPE_CLOSE;
  }
  return 0;
}

int HttpHeader2::deserialize_body(const char* src, size_t src_len, size_t* consumed,
                                  const char** chunk, size_t* chunk_len, bool* complete) {
  switch (m_transfer_encoding) {
    case HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH: {
      const uint64_t left = m_content_length - m_body_bytes_read;
      const size_t n = left < src_len ? static_cast<size_t>(left) : src_len;
      m_body_bytes_read += n;
      *chunk = src;
      *consumed = *chunk_len = n;
      *complete = m_body_bytes_read == m_content_length;
      return 0;
    }
    case HTTPTRANSFERENCODING_NO_CONTENT_LENGTH:
      m_body_bytes_read += src_len;
      *chunk = src;
      *consumed = *chunk_len = src_len;
      *complete = false;
      return 0;
    case HTTPTRANSFERENCODING_CHUNK: {
      *complete = false;
      *consumed = 0;
      http_detail::ChunkHead head;
      const int r = http_detail::parse_chunk_head(src, src_len, &head);
      if (r != 0) return r;
      if (head.size == 0) {
        *chunk = nullptr;
        *chunk_len = 0;
        *consumed = head.last_chunk_end;
        *complete = true;
        return 0;
      }
      *chunk = src + head.line_len;
      *chunk_len = static_cast<size_t>(head.size);
      *consumed = head.line_len + static_cast<size_t>(head.size) + 2;
      m_body_bytes_read += head.size;
      // The last chunk directly behind this one ends the body in this call.
      const size_t r_avail = src_len - head.line_len;
      if (r_avail >= head.size + 7 && std::memcmp(src + *consumed, "0\r\n\r\n", 5) == 0) {
        *consumed += 5;
        *complete = true;
      }
      return 0;
    }
    default:
      *complete = false;
      *chunk = nullptr;
      *chunk_len = 0;
      *consumed = 0;
      VORN_LOG(VORN_LOG_ERROR, HttpText::HDR_UNKNOWN_ENCODING << m_transfer_encoding);
      return -1;
  }
}

}  // namespace vorn
