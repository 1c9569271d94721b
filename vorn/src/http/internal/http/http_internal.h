// Helpers shared by the HTTP message types: bounded searches, the strict
// framing rules (Content-Length, Transfer-Encoding, chunk size lines) and
// credential censoring of header values for logs.
#pragma once

#include <vorn/DynBuffer.h>
#include <vorn/detail/http_constants.h>
#include <vorn/utils/string_utils.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace vorn {
class HttpHeader2;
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
// name (everything up to the first ':', possibly empty) and its value
// (leading blanks dropped), the blank line ending the block, a line not
// complete yet, or a line to refuse: a name holding white space or a control
// byte (white space before the colon, the leading blank of an obsolete
// folded line), no colon, or a CR, LF or NUL byte inside the line.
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

// Longest chunk size line, and longest run of trailers, before the body is
// refused as malformed.
constexpr size_t MAX_CHUNK_LINES = 8192;

struct ChunkHead {
  uint64_t size = 0;          // announced chunk size
  size_t line_len = 0;        // size line including its CR LF
  size_t last_chunk_end = 0;  // size 0: bytes through the blank line ending the trailers
};

// How the size is read from a chunk-size line.
enum class ChunkSize {
  // A request's, as a server reads it: the size starts the line and only
  // blanks and a chunk extension (";...") may follow it. A reader that
  // skips a leading blank or stops at junk and one that does not would
  // frame the body differently, and what one takes for body the other
  // takes for a request of its own.
  EXACT,
  // A response's: leading blanks skipped, a "+" and an "0x" before the
  // digits allowed, the size ends at the first byte that is no hex digit, and the
  // rest of the line is ignored.
  LEADING_HEX
};

// Reads one chunk head at src. 0: complete (for size > 0 the data and its
// CR LF are present and checked); 1: the size line or the trailers are
// incomplete; n > 1: n more bytes are needed for the data and its CR LF;
// -2: a size line without hex digits, with what `rule` refuses, or above the
// chunk limit, or data not followed by CR LF; a bare CR or LF or a NUL in the
// size line or the trailers; either longer than MAX_CHUNK_LINES.
int parse_chunk_head(const char* src, size_t src_len, ChunkHead* head,
                     ChunkSize rule = ChunkSize::EXACT);

// A request line "method SP target SP version" read strictly, as the one
// reading a request must: a single blank between the three parts, a method
// that is a token, a target of visible characters (no blank, control or NUL
// byte) and a version of exactly the form "HTTP/" digits "." digits. Any
// laxness here is a place where two readers of the same bytes could see two
// different requests.
struct RequestLine {
  enum Fault { NONE, BAD_METHOD, UNKNOWN_METHOD, BAD_TARGET, BAD_VERSION, UNSUPPORTED_VERSION };
  Fault fault = NONE;
  HttpMethod method = HTTPMETHOD_UNDEFINED;
  const char* target = nullptr;
  const char* target_end = nullptr;
  HttpVersion version = HTTPVERSION_UNDEFINED;
  // The status that answers the fault: 400, 501 for a well-formed method
  // this server does not know, 505 for a major version other than 1.
  HttpStatus status() const;
};
// [line, line_end) is the line without its CR LF.
RequestLine parse_request_line(const char* line, const char* line_end);

// The first byte in [p, end) that makes an incomplete message head
// malformed already: a LF not preceded by CR, a CR followed by anything but
// LF, or a NUL. Null when there is none (a CR as the last byte is only
// incomplete). A head that ends in bare line feeds is refused at once
// instead of being waited on until the peer gives up.
const char* bad_line_end(const char* p, const char* end);

// 0 when the parsed header of a request with the given version may be
// served; otherwise the status to refuse it with. Refused: any
// Transfer-Encoding on HTTP/1.0 (400: that version has no chunked framing,
// so the sender and a front end may frame the body differently); a coding
// other than chunked before the final chunked (501: the body would be
// handed on still encoded); HTTP/1.1 without a Host line (400).
HttpStatus request_header_status(const HttpHeader2& h, HttpVersion version);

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
