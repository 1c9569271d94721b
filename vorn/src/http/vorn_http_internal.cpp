// Framing rules shared by the header, request and response parsers.
#include "http/http_internal.h"

#include <vorn/HttpHeader2.h>
#include <vorn/utils/dump.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace vorn {
namespace http_detail {

namespace {
// The first CR LF: line ends are searched far more often than anything
// else, and a jump from line feed to line feed beats a general search.
const char* find_crlf(const char* hay, size_t len) {
  const char* const end = hay + len;
  const char* q = hay + 1;
  while (q < end) {
    const char* lf = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
    if (lf == nullptr) return nullptr;
    if (lf[-1] == '\r') return lf - 1;
    q = lf + 1;
  }
  return nullptr;
}
}  // namespace

const char* find(const char* hay, size_t len, const char* needle, size_t nlen) {
  if (hay == nullptr || len < nlen) return nullptr;
  if (nlen == 2 && needle[0] == '\r' && needle[1] == '\n') return find_crlf(hay, len);
  return static_cast<const char*>(::memmem(hay, len, needle, nlen));
}

const char* find_block_end(const char* p, size_t len) {
  // Jumps from line feed to line feed: header blocks are a dozen lines.
  const char* const end = p + len;
  const char* q = p + 1;
  while (q + 2 < end) {
    const char* lf =
        static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - 2 - q)));
    if (lf == nullptr) return nullptr;
    if (lf[-1] == '\r' && lf[1] == '\r' && lf[2] == '\n') return lf - 1;
    q = lf + 1;
  }
  return nullptr;
}

namespace {
bool equals_ci(const char* a, size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (detail::lower_ascii(static_cast<unsigned char>(a[i])) !=
        detail::lower_ascii(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Token characters are the only ones a method may hold; a value runs to the
// first CR, LF or NUL.
enum : unsigned char { k_token = 1, k_stop = 2 };
struct ByteClasses {
  unsigned char v[256];
  constexpr ByteClasses() : v() {
    for (int c = '0'; c <= '9'; ++c) v[c] = k_token;
    for (int c = 'a'; c <= 'z'; ++c) v[c] = k_token;
    for (int c = 'A'; c <= 'Z'; ++c) v[c] = k_token;
    const char extra[] = "!#$%&'*+-.^_`|~";
    for (size_t i = 0; i + 1 < sizeof extra; ++i) v[static_cast<unsigned char>(extra[i])] = k_token;
    v['\r'] = v['\n'] = v[0] = k_stop;
  }
};
constexpr ByteClasses k_classes{};
unsigned char byte_class(char c) { return k_classes.v[static_cast<unsigned char>(c)]; }
}  // namespace

bool equals_ci(const std::string& a, const char* b) { return equals_ci(a.data(), a.size(), b); }

namespace {
// The first CR, LF or NUL in [p, end), or end. Eight bytes at a time: a
// word without any byte below 0x20 holds none of them, and values are
// mostly such words; a word with one (a tab, say) is looked at bytewise.
const char* value_end(const char* p, const char* end) {
  const uint64_t ones = 0x0101010101010101ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (((w - 0x20 * ones) & ~w & 0x80 * ones) != 0) {
      for (int i = 0; i < 8; ++i)
        if (byte_class(p[i]) == k_stop) return p + i;
    }
    p += 8;
  }
  while (p < end && byte_class(*p) != k_stop) ++p;
  return p;
}
}  // namespace

FieldLine read_field_line(const char* line, const char* end) {
  FieldLine f;
  const char* p = line;
  if (p < end && *p == '\r') {
    if (p + 1 == end) return f;
    f.kind = p[1] == '\n' ? FieldLine::BLANK : FieldLine::BAD;
    f.next = p + 2;
    return f;
  }
  // The name is everything up to the colon, and may be empty; only white
  // space or a control byte in it is refused: a reader that trims or folds
  // such a name may take it for one that frames the body.
  while (p < end && *p != ':' && static_cast<unsigned char>(*p) > 0x20 && *p != 0x7f) ++p;
  if (p == end) return f;
  if (*p != ':') {
    f.kind = FieldLine::BAD;
    return f;
  }
  f.name_end = p;
  ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  f.value = p;
  p = value_end(p, end);
  if (p == end || (*p == '\r' && p + 1 == end)) return f;
  if (*p != '\r' || p[1] != '\n') {
    f.kind = FieldLine::BAD;
    return f;
  }
  f.kind = FieldLine::FIELD;
  f.value_end = p;
  f.next = p + 2;
  return f;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }

void trim(const char*& b, const char*& e) {
  while (b < e && is_blank(*b)) ++b;
  while (e > b && is_blank(e[-1])) --e;
}
}  // namespace

namespace {
// Calls f(begin, end, last) for every comma-separated element of a list
// value, blanks around it trimmed, until f returns false; returns whether
// every call returned true.
template <typename F>
bool each_element(const std::string& value, F f) {
  const char* p = value.data();
  const char* const end = p + value.size();
  for (;;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char* b = p;
    const char* e = comma ? comma : end;
    trim(b, e);
    if (!f(b, e, comma == nullptr)) return false;
    if (comma == nullptr) return true;
    p = comma + 1;
  }
}
}  // namespace

bool chunked_once_and_last(const std::string& value) {
  return each_element(value, [](const char* b, const char* e, bool last) {
    return equals_ci(b, static_cast<size_t>(e - b), "chunked") == last;
  });
}

bool parse_content_length(const std::string& value, uint64_t* out) {
  bool have = false;
  uint64_t first = 0;
  const bool ok = each_element(value, [&](const char* b, const char* e, bool) {
    if (b == e) return false;
    uint64_t n = 0;
    for (const char* c = b; c < e; ++c) {
      if (*c < '0' || *c > '9') return false;
      const uint64_t digit = static_cast<uint64_t>(*c - '0');
      if (n > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10)
        return false;
      n = n * 10 + digit;
    }
    if (have && n != first) return false;
    first = n;
    have = true;
    return true;
  });
  if (ok) *out = first;
  return ok;
}

int parse_chunk_head(const char* src, size_t src_len, ChunkHead* head, ChunkSize rule) {
  // The size line and the trailers are lines like those of the header: a
  // bare CR or LF, or a NUL, would end a line for some readers and not for
  // others, and what follows could pass for a request of its own. Lines
  // that never end are refused at the size of a header.
  const char* crlf = find(src, src_len, "\r\n", 2);
  if (crlf == nullptr) {
    if (bad_line_end(src, src + src_len) != nullptr || src_len > MAX_CHUNK_LINES) return -2;
    return 1;
  }
  if (std::find_if(src, crlf, [](char c) { return byte_class(c) == k_stop; }) != crlf) return -2;
  const char* p = src;
  if (rule == ChunkSize::LEADING_HEX) {
    while (p < crlf && is_blank(*p)) ++p;
    // A base-16 number may carry a plus sign (a minus would be no size).
    if (p < crlf && *p == '+') ++p;
    // A base-16 number may say so with 0x; read as the size 0, its data
    // would pass for trailers and what follows for the next message.
    if (crlf - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(p[2])))
      p += 2;
  }
  uint64_t size = 0;
  int digits = 0;
  for (; p < crlf && std::isxdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
    const char c = *p;
    const uint64_t d =
        c <= '9' ? static_cast<uint64_t>(c - '0')
                 : static_cast<uint64_t>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    size = size * 16 + d;
    if (size > HttpHeader2::MAX_CHUNK_SIZE) return -2;
  }
  // A size line without digits is malformed, never the last chunk.
  if (digits == 0) return -2;
  if (rule == ChunkSize::EXACT) {
    while (p < crlf && is_blank(*p)) ++p;
    if (p < crlf && *p != ';') return -2;
  }
  head->size = size;
  head->line_len = static_cast<size_t>(crlf - src) + 2;
  if (size == 0) {
    const char* end = find(crlf, src_len - static_cast<size_t>(crlf - src), "\r\n\r\n", 4);
    const char* seen = end != nullptr ? end + 4 : src + src_len;
    if (bad_line_end(crlf, seen) != nullptr) return -2;
    if (end == nullptr) return src_len > MAX_CHUNK_LINES ? -2 : 1;
    head->last_chunk_end = static_cast<size_t>(end - src) + 4;
    return 0;
  }
  const size_t avail = src_len - head->line_len;
  if (avail < size + 2) return static_cast<int>(size + 2 - avail);
  const char* after = src + head->line_len + size;
  if (after[0] != '\r' || after[1] != '\n') return -2;
  return 0;
}

HttpStatus RequestLine::status() const {
  switch (fault) {
    case NONE:
      return HTTPSTATUS_UNDEFINED;
    case UNKNOWN_METHOD:
      return HTTPSTATUS_NOT_IMPLEMENTED;
    case UNSUPPORTED_VERSION:
      return HTTPSTATUS_VERSION_NOT_SUPPORTED;
    default:
      return HTTPSTATUS_BAD_REQUEST;
  }
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_visible(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

// The first byte in [p, end) that is not visible (a blank, a control byte,
// DEL), or end. Eight bytes at a time while a word has neither a byte
// below 0x21 nor a DEL.
const char* visible_end(const char* p, const char* end) {
  const uint64_t ones = 0x0101010101010101ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t del = w ^ (0x7f * ones);
    if ((((w - 0x21 * ones) & ~w) | ((del - ones) & ~del)) & (0x80 * ones)) break;
    p += 8;
  }
  while (p < end && is_visible(*p)) ++p;
  return p;
}

// A run of digits from p; returns its end.
const char* digits(const char* p, const char* end) {
  while (p < end && is_digit(*p)) ++p;
  return p;
}

HttpVersion read_version(const char* p, const char* end, RequestLine::Fault* fault) {
  *fault = RequestLine::BAD_VERSION;
  if (end - p < 8 || std::memcmp(p, "HTTP/", 5) != 0) return HTTPVERSION_UNDEFINED;
  const char* major = p + 5;
  const char* dot = digits(major, end);
  if (dot == major || dot == end || *dot != '.') return HTTPVERSION_UNDEFINED;
  const char* minor = dot + 1;
  const char* minor_end = digits(minor, end);
  if (minor_end == minor || minor_end != end) return HTTPVERSION_UNDEFINED;
  // Another major version is a protocol this server does not speak; a
  // minor version other than the two it knows is refused as malformed.
  if (dot - major != 1 || *major != '1') {
    *fault = RequestLine::UNSUPPORTED_VERSION;
    return HTTPVERSION_UNDEFINED;
  }
  if (end - minor != 1 || (*minor != '0' && *minor != '1')) return HTTPVERSION_UNDEFINED;
  *fault = RequestLine::NONE;
  return *minor == '0' ? HTTPVERSION_10 : HTTPVERSION_11;
}
}  // namespace

RequestLine parse_request_line(const char* line, const char* line_end) {
  RequestLine r;
  const char* p = line;
  while (p < line_end && byte_class(*p) == k_token) ++p;
  if (p == line) {
    r.fault = RequestLine::BAD_METHOD;
    return r;
  }
  static const struct {
    const char* text;
    size_t len;
    HttpMethod method;
  } methods[] = {{"GET", 3, HTTPMETHOD_GET},         {"PUT", 3, HTTPMETHOD_PUT},
                 {"POST", 4, HTTPMETHOD_POST},       {"HEAD", 4, HTTPMETHOD_HEAD},
                 {"TRACE", 5, HTTPMETHOD_TRACE},     {"DELETE", 6, HTTPMETHOD_DELETE},
                 {"CONNECT", 7, HTTPMETHOD_CONNECT}, {"OPTIONS", 7, HTTPMETHOD_OPTIONS}};
  const size_t mlen = static_cast<size_t>(p - line);
  for (const auto& m : methods)
    if (m.len == mlen && std::memcmp(m.text, line, mlen) == 0) r.method = m.method;
  if (p == line_end || *p != ' ') {
    // A known method without a single blank behind it has no target; any
    // other token there is no method at all.
    r.fault = r.method == HTTPMETHOD_UNDEFINED ? RequestLine::BAD_METHOD : RequestLine::BAD_TARGET;
    return r;
  }
  ++p;
  r.target = p;
  // Visible characters only; bytes above 0x7f are left to the URL reader.
  p = visible_end(p, line_end);
  r.target_end = p;
  if (p == r.target || p == line_end || *p != ' ') {
    // Say what is wrong first with the method, then with the target.
    r.fault =
        r.method == HTTPMETHOD_UNDEFINED ? RequestLine::UNKNOWN_METHOD : RequestLine::BAD_TARGET;
    if (r.method == HTTPMETHOD_UNDEFINED) return r;
    // A target followed by nothing is a request without a version.
    if (p == line_end && p != r.target) r.fault = RequestLine::BAD_VERSION;
    return r;
  }
  r.version = read_version(p + 1, line_end, &r.fault);
  if (r.fault == RequestLine::NONE && r.method == HTTPMETHOD_UNDEFINED)
    r.fault = RequestLine::UNKNOWN_METHOD;
  return r;
}

const char* bad_line_end(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (byte_class(*p) != k_stop) continue;
    if (*p == '\0') return p;
    if (*p == '\n') return p;  // a LF of a CR LF is passed over below
    if (p + 1 == end) return nullptr;
    if (p[1] != '\n') return p;
    ++p;
  }
  return nullptr;
}

// Lookups by names spelt here, without building a string for each.
struct HeaderAccess {
  static const std::string* value(const HttpHeader2& h, const char* lower, size_t len) {
    return h.find_value(lower, len);
  }
};

HttpStatus request_header_status(const HttpHeader2& h, HttpVersion version) {
  // A parsed header with a Transfer-Encoding line is chunked or was refused.
  const std::string* te =
      h.is_chunked() ? HeaderAccess::value(h, "transfer-encoding", 17) : nullptr;
  if (te != nullptr) {
    if (version == HTTPVERSION_10) return HTTPSTATUS_BAD_REQUEST;
    const char* b = te->data();
    const char* e = b + te->size();
    trim(b, e);
    if (!equals_ci(b, static_cast<size_t>(e - b), "chunked")) return HTTPSTATUS_NOT_IMPLEMENTED;
  }
  if (version == HTTPVERSION_11 && HeaderAccess::value(h, "host", 4) == nullptr)
    return HTTPSTATUS_BAD_REQUEST;
  return HTTPSTATUS_UNDEFINED;
}

void dump(std::ostream& os, const void* p, size_t n) { os << hex_dump(p, n); }

}  // namespace http_detail
}  // namespace vorn
