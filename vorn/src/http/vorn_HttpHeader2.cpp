// Header lines, their parser and writers, and body framing.
#include <vorn/HttpHeader2.h>

#include <vorn/Logger.h>
#include <vorn/detail/hash_ci.h>

#include "http/http_internal.h"
#include "http/HttpTexts.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <tuple>

namespace vorn {

namespace {
// Up to k_linear_lines lines a name is found by walking the lines' tags:
// cheaper than any map for the dozen lines of a usual message, and no memory
// beyond the lines themselves. Past it a sorted index keeps lookups
// logarithmic, so a header of many short lines cannot make parsing quadratic.
// Lines kept back by clear() for reuse: more than a usual message has,
// few enough that one huge header leaves little memory behind; and a kept
// line whose strings grew past k_max_kept_bytes gives that storage back.
const size_t k_max_spare = 64;
const size_t k_max_kept_bytes = 512;

bool same_ci(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i] && detail::lower_ascii(static_cast<unsigned char>(a[i])) !=
                            detail::lower_ascii(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The order of the index: bytes compared without regard to case, then length.
int compare_ci(const std::string& a, const char* b, size_t bn) {
  const size_t n = a.size() < bn ? a.size() : bn;
  for (size_t i = 0; i < n; ++i) {
    const int x = detail::lower_ascii(static_cast<unsigned char>(a[i]));
    const int y = detail::lower_ascii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < bn ? -1 : (a.size() > bn ? 1 : 0);
}

uint32_t name_tag(const char* name, size_t len) {
  if (len == 0) return 0;
  const uint32_t n = len < 0xFFFF ? static_cast<uint32_t>(len) : 0xFFFFu;
  return n | static_cast<uint32_t>(detail::lower_ascii(static_cast<unsigned char>(name[0]))) << 16 |
         static_cast<uint32_t>(detail::lower_ascii(static_cast<unsigned char>(name[len - 1])))
             << 24;
}

void release(std::string& s) {
  if (s.capacity() > k_max_kept_bytes) std::string().swap(s);
}
}  // namespace

HttpHeader2::HttpHeader2()
    : m_count(0),
      m_tags(),
      m_content_length(0),
      m_body_bytes_read(0),
      m_len(1),
      m_transfer_encoding(HTTPTRANSFERENCODING_UNDEFINED),
      m_connection_type(HTTPCONNECTIONTYPE_UNDEFINED) {}

HttpHeader2::HttpHeader2(const HttpHeader2& other)
    : m_headers(other.begin(), other.end()),
      m_count(other.m_count),
      m_index(other.m_index),
      m_tags(),
      m_content_length(other.m_content_length),
      m_body_bytes_read(other.m_body_bytes_read),
      m_len(other.m_len),
      m_transfer_encoding(other.m_transfer_encoding),
      m_connection_type(other.m_connection_type) {
  std::copy(other.m_tags, other.m_tags + k_linear_lines, m_tags);
}

HttpHeader2& HttpHeader2::operator=(const HttpHeader2& other) {
  if (this == &other) return *this;
  // Reuse the existing line storage where there is some.
  size_t i = 0;
  for (; i < other.m_count && i < m_headers.size(); ++i) m_headers[i] = other.m_headers[i];
  m_headers.insert(m_headers.end(), other.begin() + static_cast<std::ptrdiff_t>(i), other.end());
  if (m_headers.size() > k_max_spare && m_headers.size() > other.m_count)
    m_headers.resize(other.m_count > k_max_spare ? other.m_count : k_max_spare);
  m_count = other.m_count;
  m_index = other.m_index;
  std::copy(other.m_tags, other.m_tags + k_linear_lines, m_tags);
  m_len = other.m_len;
  m_content_length = other.m_content_length;
  m_body_bytes_read = other.m_body_bytes_read;
  m_transfer_encoding = other.m_transfer_encoding;
  m_connection_type = other.m_connection_type;
  return *this;
}

HttpHeader2::~HttpHeader2() = default;

size_t HttpHeader2::find(const char* name, size_t len, size_t* slot) const {
  if (m_index.empty()) {
    const uint32_t tag = name_tag(name, len);
    for (size_t i = 0; i < m_count; ++i) {
      if (m_tags[i] != tag) continue;
      const std::string& n = m_headers[i].first;
      if (n.size() == len && same_ci(n.data(), name, len)) return i;
    }
    return npos;
  }
  size_t lo = 0, hi = m_index.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (compare_ci(m_headers[m_index[mid]].first, name, len) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (slot) *slot = lo;
  if (lo < m_index.size() && compare_ci(m_headers[m_index[lo]].first, name, len) == 0)
    return m_index[lo];
  return npos;
}

const std::string* HttpHeader2::find_value(const char* name, size_t len) const {
  const size_t i = find(name, len);
  return i == npos ? nullptr : &m_headers[i].second;
}

void HttpHeader2::rebuild_index() {
  m_index.clear();
  if (m_count <= k_linear_lines) return;
  m_index.reserve(m_count);
  for (size_t i = 0; i < m_count; ++i) m_index.push_back(static_cast<uint32_t>(i));
  std::sort(m_index.begin(), m_index.end(), [this](uint32_t a, uint32_t b) {
    const std::string& nb = m_headers[b].first;
    return compare_ci(m_headers[a].first, nb.data(), nb.size()) < 0;
  });
}

void HttpHeader2::add_line(const char* name, size_t name_len, const char* value, size_t value_len,
                           size_t slot) {
  if (m_count < m_headers.size()) {
    Line& l = m_headers[m_count];
    l.first.assign(name, name_len);
    l.second.assign(value, value_len);
  } else {
    // Room for the lines of a usual message at once, rather than growing
    // (and moving every line) several times on the way there.
    if (m_headers.capacity() == 0) m_headers.reserve(k_linear_lines);
    m_headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(name, name_len),
                           std::forward_as_tuple(value, value_len));
  }
  if (m_count < k_linear_lines) m_tags[m_count] = name_tag(name, name_len);
  ++m_count;
  m_len += name_len + value_len + 4;
  if (!m_index.empty())
    m_index.insert(m_index.begin() + static_cast<std::ptrdiff_t>(slot),
                   static_cast<uint32_t>(m_count - 1));
  else if (m_count > k_linear_lines)
    rebuild_index();
}

void HttpHeader2::append_value(size_t pos, const char* value, size_t value_len) {
  m_headers[pos].second.append(1, ',').append(value, value_len);
  m_len += value_len + 1;
}

void HttpHeader2::erase_at(size_t pos) {
  m_len -= m_headers[pos].first.size() + m_headers[pos].second.size() + 4;
  // The erased line moves behind the others and stays as a spare.
  std::rotate(m_headers.begin() + static_cast<std::ptrdiff_t>(pos),
              m_headers.begin() + static_cast<std::ptrdiff_t>(pos) + 1,
              m_headers.begin() + static_cast<std::ptrdiff_t>(m_count));
  --m_count;
  for (size_t i = pos; i < m_count && i < k_linear_lines; ++i) {
    const std::string& n = m_headers[i].first;
    m_tags[i] = name_tag(n.data(), n.size());
  }
  if (m_index.empty()) return;
  if (m_count <= k_linear_lines) {
    m_index.clear();
    return;
  }
  size_t out = 0;
  for (uint32_t i : m_index) {
    if (i == pos) continue;
    m_index[out++] = i > pos ? i - 1 : i;
  }
  m_index.resize(out);
}

bool HttpHeader2::exists(const std::string& name) const {
  return find(name.data(), name.size()) != npos;
}

bool HttpHeader2::exists_lower(const char* lower) const {
  return find(lower, std::strlen(lower)) != npos;
}

bool HttpHeader2::get_helper(const std::string& name, std::string& value) const {
  const std::string* v = find_value(name.data(), name.size());
  if (v == nullptr) return false;
  value = *v;
  return true;
}

bool HttpHeader2::get_lower(const std::string& name_lower, std::string* value) const {
  return get_helper(name_lower, *value);
}

const std::string& HttpHeader2::get_lower(const std::string& name_lower,
                                          const std::string& def_value) const {
  const std::string* v = find_value(name_lower.data(), name_lower.size());
  return v == nullptr ? def_value : *v;
}

bool HttpHeader2::has_value_lower(const char* lower, const char* value) const {
  const std::string* v = find_value(lower, std::strlen(lower));
  return v != nullptr && http_detail::equals_ci(*v, value);
}

template <>
bool HttpHeader2::get<unsigned long>(const std::string& name, unsigned long* value) const {
  const std::string* v = find_value(name.data(), name.size());
  if (v == nullptr) return false;
  *value = std::strtoul(v->c_str(), nullptr, 10);
  return true;
}

template <>
int HttpHeader2::get<int>(const std::string& name, const int& def_val) const {
  const std::string* v = find_value(name.data(), name.size());
  if (v == nullptr) return def_val;
  return static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
}

void HttpHeader2::set_helper(const std::string& name, const std::string& value) {
  size_t slot = 0;
  const size_t i = find(name.data(), name.size(), &slot);
  if (i == npos) {
    add_line(name.data(), name.size(), value.data(), value.size(), slot);
    return;
  }
  Line& l = m_headers[i];
  m_len -= l.first.size() + l.second.size() + 4;
  m_len += name.size() + value.size() + 4;
  l.second = value;
}

void HttpHeader2::append_helper(const std::string& name, const std::string& value) {
  size_t slot = 0;
  const size_t i = find(name.data(), name.size(), &slot);
  if (i == npos)
    add_line(name.data(), name.size(), value.data(), value.size(), slot);
  else
    append_value(i, value.data(), value.size());
}

void HttpHeader2::erase(const std::string& name) {
  const size_t i = find(name.data(), name.size());
  if (i != npos) erase_at(i);
}

void HttpHeader2::erase_lower(const char* lower) {
  const size_t i = find(lower, std::strlen(lower));
  if (i != npos) erase_at(i);
}

void HttpHeader2::clear() {
  if (m_headers.size() > k_max_spare) m_headers.resize(k_max_spare);
  for (Line& l : m_headers) {
    release(l.first);
    release(l.second);
  }
  m_count = 0;
  m_index.clear();
  m_content_length = 0;
  m_body_bytes_read = 0;
  m_len = 1;
  m_transfer_encoding = HTTPTRANSFERENCODING_UNDEFINED;
  m_connection_type = HTTPCONNECTIONTYPE_UNDEFINED;
}

int HttpHeader2::serialize(char* dest, size_t* bytes_written) const {
  char* w = dest;
  for (const Line& l : *this) {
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
  for (const Line& l : *this) {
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
        add_parsed_line(pos, f.name_end, f.value, f.value_end);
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

void HttpHeader2::add_parsed_line(const char* name, const char* name_end, const char* value,
                                  const char* value_end) {
  const size_t name_len = static_cast<size_t>(name_end - name);
  const size_t value_len = static_cast<size_t>(value_end - value);
  size_t slot = 0;
  const size_t i = find(name, name_len, &slot);
  // A repeated name joins the earlier line. Two Host lines become one Host
  // naming two hosts, which a server reading requests refuses as it refuses
  // any Host that is not one authority.
  if (i == npos)
    add_line(name, name_len, value, value_len, slot);
  else
    append_value(i, value, value_len);
}

int HttpHeader2::malformed(const char* begin, const char* line, size_t* consumed) {
  VORN_LOG(VORN_LOG_ERROR, HttpText::HDR_MALFORMED);
  *consumed = static_cast<size_t>(line - begin);
  return -1;
}

void HttpHeader2::find_framing_lines(const std::string** te, const std::string** cl,
                                     const std::string** conn) const {
  static const char k_te[] = "transfer-encoding";
  static const char k_cl[] = "content-length";
  static const char k_conn[] = "connection";
  if (!m_index.empty()) {
    *te = find_value(k_te, sizeof k_te - 1);
    *cl = find_value(k_cl, sizeof k_cl - 1);
    *conn = find_value(k_conn, sizeof k_conn - 1);
    return;
  }
  // One walk for the three names instead of one each.
  const uint32_t te_tag = name_tag(k_te, sizeof k_te - 1);
  const uint32_t cl_tag = name_tag(k_cl, sizeof k_cl - 1);
  const uint32_t conn_tag = name_tag(k_conn, sizeof k_conn - 1);
  for (size_t i = 0; i < m_count; ++i) {
    const std::string& n = m_headers[i].first;
    const std::string* v = &m_headers[i].second;
    if (m_tags[i] == te_tag && same_ci(n.data(), k_te, n.size()))
      *te = v;
    else if (m_tags[i] == cl_tag && same_ci(n.data(), k_cl, n.size()))
      *cl = v;
    else if (m_tags[i] == conn_tag && same_ci(n.data(), k_conn, n.size()))
      *conn = v;
  }
}

int HttpHeader2::apply_special_headers() {
  m_body_bytes_read = 0;
  const std::string* te = nullptr;
  const std::string* cl = nullptr;
  const std::string* conn = nullptr;
  find_framing_lines(&te, &cl, &conn);
  if (te != nullptr) {
    // Chunked framing wins over any Content-Length; a coding list that does
    // not end in chunked cannot be framed reliably and is refused, so two
    // parties can never disagree on where this message ends. Chunked named
    // twice is refused too: unwrapping it once would hand on a body that is
    // still chunked, unwrapping it twice is a framing no sender may use.
    if (!http_detail::chunked_once_and_last(*te)) {
      VORN_LOG(VORN_LOG_ERROR, HttpText::HDR_BAD_TRANSFER_ENCODING << *te);
      return -1;
    }
    m_transfer_encoding = HTTPTRANSFERENCODING_CHUNK;
  } else if (cl != nullptr) {
    uint64_t n = 0;
    if (!http_detail::parse_content_length(*cl, &n)) {
      VORN_LOG(VORN_LOG_ERROR, HttpText::HDR_BAD_LENGTH << *cl);
      return -1;
    }
    m_transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
    m_content_length = n;
  } else {
    m_transfer_encoding = HTTPTRANSFERENCODING_NO_CONTENT_LENGTH;
  }
  m_connection_type = HTTPCONNECTIONTYPE_UNDEFINED;
  if (conn != nullptr) {
    if (http_detail::equals_ci(*conn, "keep-alive"))
      m_connection_type = HTTPCONNECTIONTYPE_KEEP_ALIVE;
    else if (http_detail::equals_ci(*conn, "close"))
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
      // Leading blanks and an "0x" are skipped and the size ends at the
      // first byte that is no hex digit; a server reading a request checks
      // the size line more strictly before it frames the body here.
      http_detail::ChunkHead head;
      const int r =
          http_detail::parse_chunk_head(src, src_len, &head, http_detail::ChunkSize::LEADING_HEX);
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
