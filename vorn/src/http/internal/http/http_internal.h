// Helpers shared by the HTTP message types: bounded searches, the strict
// framing rules (Content-Length, Transfer-Encoding, chunk size lines) and
// credential censoring of header values for logs.
#pragma once

#include <vorn/DynBuffer.h>
#include <vorn/utils/string_utils.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace vorn {
namespace http_detail {

// First occurrence of the needle in [hay, hay + len), or null.
const char* find(const char* hay, size_t len, const char* needle, size_t nlen);

// First "\r\n\r\n" in [p, p + len), or null: the end of a header block.
const char* find_block_end(const char* p, size_t len);

// Whole text equal without regard to ASCII case.
bool equals_ci(const std::string& a, const char* b);

// True when the last comma-separated coding of a Transfer-Encoding value is
// "chunked" (any case, blanks around it ignored) and no earlier one is.
bool chunked_once_and_last(const std::string& value);

// One header line read from `line` within [line, end): a field with its
// name (a non-empty token directly followed by ':') and its value (leading
// blanks dropped), the blank line ending the block, a line not complete yet,
// or a line to refuse: a name that is empty or not a token (white space
// before the colon, the leading blank of an obsolete folded line), no colon,
// or a CR, LF or NUL byte inside the line.
struct FieldLine {
  enum Kind { INCOMPLETE, FIELD, BLANK, BAD } kind = INCOMPLETE;
  const char* name_end = nullptr;
  const char* value = nullptr;
  const char* value_end = nullptr;
  const char* next = nullptr;  // after the line's CR LF
};
FieldLine read_field_line(const char* line, const char* end);

// Content-Length: one or more comma-separated decimal numbers (blanks around
// each allowed) that must all be equal and fit a signed 64-bit value.
bool parse_content_length(const std::string& value, uint64_t* out);

struct ChunkHead {
  uint64_t size = 0;          // announced chunk size
  size_t line_len = 0;        // size line including its CR LF
  size_t last_chunk_end = 0;  // size 0: bytes through the blank line ending the trailers
};

// Reads one chunk head at src. 0: complete (for size > 0 the data and its
// CR LF are present and checked); 1: the size line or the trailers are
// incomplete; n > 1: n more bytes are needed for the data and its CR LF;
// -2: a size line without hex digits, with junk, or above the chunk limit,
// or data not followed by CR LF.
int parse_chunk_head(const char* src, size_t src_len, ChunkHead* head);

// Copy helpers of the writers: each returns the position after what it wrote.
inline char* put(char* w, const char* s, size_t n) {
  std::memcpy(w, s, n);
  return w + n;
}
inline char* put(char* w, const std::string& s) { return put(w, s.data(), s.size()); }
inline char* put_lit(char* w, const char* s) { return put(w, s, std::strlen(s)); }

// Dump of a byte range for log lines (offsets from 0, no size limit).
void dump(std::ostream& os, const void* p, size_t n);

// The bytes with the value of every header line ("name: value") whose name is
// a credential replaced as censor_header_value does; every other byte, line
// ends included, unchanged. For traces of raw requests and responses.
std::string censor_header_lines(const char* p, size_t n);

// A dump of bytes that may carry a request or response header, credentials
// censored first.
struct CensoredDump {
  CensoredDump(const void* p, size_t n)
      : m_text(censor_header_lines(static_cast<const char*>(p), n)) {}
  std::string m_text;
};
std::ostream& operator<<(std::ostream& os, const CensoredDump& d);

struct Dump {
  Dump(const void* p, size_t n) : m_p(p), m_n(n) {}
  const void* m_p;
  size_t m_n;
};
inline std::ostream& operator<<(std::ostream& os, const Dump& d) {
  dump(os, d.m_p, d.m_n);
  return os;
}

}  // namespace http_detail
}  // namespace vorn
