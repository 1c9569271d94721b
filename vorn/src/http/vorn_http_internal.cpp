// Framing rules shared by the header, request and response parsers.
#include "http/http_internal.h"

#include <vorn/HttpHeader2.h>
#include <vorn/utils/dump.h>

#include <cctype>
#include <cstring>
#include <limits>

namespace vorn {
namespace http_detail {

const char* find(const char* hay, size_t len, const char* needle, size_t nlen) {
  if (hay == nullptr || len < nlen) return nullptr;
  return static_cast<const char*>(::memmem(hay, len, needle, nlen));
}

bool equals_ci(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }

void trim(const char*& b, const char*& e) {
  while (b < e && is_blank(*b)) ++b;
  while (e > b && is_blank(e[-1])) --e;
}
}  // namespace

bool last_token_is_chunked(const std::string& value) {
  const char* b = value.data();
  const char* e = b + value.size();
  const char* comma = static_cast<const char*>(std::memchr(b, ',', value.size()));
  while (comma != nullptr) {
    b = comma + 1;
    comma = static_cast<const char*>(std::memchr(b, ',', static_cast<size_t>(e - b)));
  }
  trim(b, e);
  return equals_ci(std::string(b, e), "chunked");
}

bool parse_content_length(const std::string& value, uint64_t* out) {
  const char* p = value.data();
  const char* end = p + value.size();
  bool have = false;
  uint64_t first = 0;
  for (;;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char* b = p;
    const char* e = comma ? comma : end;
    trim(b, e);
    if (b == e) return false;
    uint64_t n = 0;
    for (const char* c = b; c < e; ++c) {
      if (*c < '0' || *c > '9') return false;
      const uint64_t digit = static_cast<uint64_t>(*c - '0');
      if (n > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (have && n != first) return false;
    first = n;
    have = true;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  *out = first;
  return true;
}

int parse_chunk_head(const char* src, size_t src_len, ChunkHead* head) {
  const char* crlf = find(src, src_len, "\r\n", 2);
  if (crlf == nullptr) return 1;
  const char* p = src;
  while (p < crlf && is_blank(*p)) ++p;
  uint64_t size = 0;
  int digits = 0;
  for (; p < crlf && std::isxdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
    const char c = *p;
    const uint64_t d = c <= '9' ? static_cast<uint64_t>(c - '0')
                                : static_cast<uint64_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    size = size * 16 + d;
    if (size > HttpHeader2::MAX_CHUNK_SIZE) return -2;
  }
  // A size line without digits is malformed, never the last chunk.
  if (digits == 0) return -2;
  while (p < crlf && is_blank(*p)) ++p;
  if (p < crlf && *p != ';') return -2;
  head->size = size;
  head->line_len = static_cast<size_t>(crlf - src) + 2;
  if (size == 0) {
    const char* end = find(crlf, src_len - static_cast<size_t>(crlf - src), "\r\n\r\n", 4);
    if (end == nullptr) return 1;
    head->last_chunk_end = static_cast<size_t>(end - src) + 4;
    return 0;
  }
  const size_t avail = src_len - head->line_len;
  if (avail < size + 2) return static_cast<int>(size + 2 - avail);
  const char* after = src + head->line_len + size;
  if (after[0] != '\r' || after[1] != '\n') return -2;
  return 0;
}

void dump(std::ostream& os, const void* p, size_t n) { os << hex_dump(p, n); }

}  // namespace http_detail
}  // namespace vorn
