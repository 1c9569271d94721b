// The header block of one HTTP/1.x message: ordered header lines with
// case-insensitive lookup, their text parser and writers, and the framing
// state that tells a connection how the body is delimited (length, chunked
// or until close). Requests, responses, the clients, the server connections,
// the principal and the ticket verifier read and write headers through it.
#pragma once

#include <vorn/Export.h>
#include <vorn/detail/hash_ci.h>
#include <vorn/detail/http_constants.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

namespace http_detail {
struct HeaderAccess;
}

class QRVQD_API HttpHeader2 {
 public:
  typedef std::pair<std::string, std::string> Line;
  typedef std::vector<Line> Lines;
  typedef Lines::const_iterator const_iterator;

  // Largest chunk a chunked body may announce; larger sizes are refused.
  static const uint64_t MAX_CHUNK_SIZE = 0x7FFFFFF0ULL;

  HttpHeader2();
  HttpHeader2(const HttpHeader2& other);
  HttpHeader2& operator=(const HttpHeader2& other);
  ~HttpHeader2();

  // --- lookup (names compare without regard to case) ----------------------
  bool exists(const std::string& name) const;
  bool exists_lower(const char* lower) const;
  bool get_helper(const std::string& name, std::string& value) const;
  bool get_lower(const std::string& name_lower, std::string* value) const;
  const std::string& get_lower(const std::string& name_lower, const std::string& def_value) const;
  // True when the line is present and its whole value equals `value`
  // without regard to case.
  bool has_value_lower(const char* lower, const char* value) const;

  template <typename T>
  T get(const std::string& name) const;
  template <typename T>
  bool get(const std::string& name, T* value) const;
  template <typename T>
  T get(const std::string& name, const T& def_val) const;

  template <typename T>
  HttpHeader2& set(const std::string& name, const T& value);
  template <size_t N>
  HttpHeader2& set(const std::string& name, const char (&value)[N]) {
    set_helper(name, std::string(value));
    return *this;
  }

  size_t count() const { return m_count; }
  size_t serialize_size() const { return m_len; }
  const_iterator begin() const { return m_headers.begin(); }
  const_iterator end() const { return m_headers.begin() + static_cast<std::ptrdiff_t>(m_count); }

  // --- framing state ------------------------------------------------------
  uint64_t get_content_length() const { return m_content_length; }
  HttpTransferEncoding get_transfer_encoding() const { return m_transfer_encoding; }
  HttpConnectionType get_connection_type() const { return m_connection_type; }
  bool is_chunked() const { return m_transfer_encoding == HTTPTRANSFERENCODING_CHUNK; }
  uint64_t body_bytes_read() const { return m_body_bytes_read; }
  void set_content_length(uint64_t content_length) {
    m_content_length = content_length;
    m_transfer_encoding = HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH;
  }
  void set_transfer_encoding(HttpTransferEncoding e) { m_transfer_encoding = e; }
  void set_connection_type(HttpConnectionType c) { m_connection_type = c; }
  void set_connection_close() { m_connection_type = HTTPCONNECTIONTYPE_CLOSE; }
  void set_chunked() { m_transfer_encoding = HTTPTRANSFERENCODING_CHUNK; }

  // --- modification -------------------------------------------------------
  void set_helper(const std::string& name, const std::string& value);
  // A repeated name extends the existing line with "," and the value.
  void append_helper(const std::string& name, const std::string& value);
  void erase(const std::string& name);
  void erase_lower(const char* lower);
  void clear();

  // --- writing ------------------------------------------------------------
  // Writes every line as "name: value\r\n" and a NUL; `dest` must hold
  // serialize_size() bytes. *bytes_written excludes the NUL. Returns 0.
  int serialize(char* dest, size_t* bytes_written) const;
  size_t qrva_serialize(char* buff) const;
  // One chunk of chunked transfer coding (with the last chunk after it when
  // `complete` and len > 0; len 0 writes the last chunk alone). No NUL.
  static size_t serialize_chunk(void* dest, const void* chunk, size_t len, bool complete);

  // --- parsing ------------------------------------------------------------
  // `src` must be NUL-terminated. 1: more input needed; 0: the block ended
  // and the framing state was derived; -1: malformed line or framing. A
  // name is everything up to the colon and may be empty; lines are refused
  // when their name holds white space or a control byte (white space before
  // the colon, a line that begins with a blank as obsolete folding does),
  // and when they end in a bare LF or hold a bare CR or NUL. A repeated name
  // joins the earlier line with ",".
  int deserialize(const char* src, size_t* consumed);
  // Derives the framing state from the lines; 0 or -1 for framing that
  // cannot be trusted (bad or conflicting Content-Length, a
  // Transfer-Encoding that does not end in chunked).
  int apply_special_headers();
  // Frames the next body piece. 0: a piece (possibly empty) was framed;
  // n > 0: more input needed; -1: no framing derived; -2: bad chunk. A
  // chunk size skips leading blanks and an "0x" before its digits and ends
  // at the first byte that is no hex digit (an extension after ';' is
  // ignored); a size line without hex digits is a bad chunk.
  int deserialize_body(const char* src, size_t src_len, size_t* consumed, const char** chunk,
                       size_t* chunk_len, bool* complete);

 private:
  friend class HttpRequest2;
  friend class HttpResponse2;
  friend struct http_detail::HeaderAccess;
  static const size_t npos = static_cast<size_t>(-1);
  // Up to this many lines a name is found by walking the lines (see find).
  static const size_t k_linear_lines = 16;
  // The line parser behind deserialize, bounded by `end` instead of a NUL,
  // so the message parsers can run it in place on received bytes.
  int parse_lines(const char* begin, const char* end, size_t* consumed);
  static int malformed(const char* begin, const char* line, size_t* consumed);
  // Adds a parsed line; a repeated name extends the earlier line.
  void add_parsed_line(const char* name, const char* name_end, const char* value,
                       const char* value_end);
  // The position of the line named `name` (any case), or npos. With the
  // index in use, *slot receives the index position where that name sorts.
  size_t find(const char* name, size_t len, size_t* slot = nullptr) const;
  const std::string* find_value(const char* name, size_t len) const;
  // The values of the lines that frame the body, null where absent.
  void find_framing_lines(const std::string** te, const std::string** cl,
                          const std::string** conn) const;
  void add_line(const char* name, size_t name_len, const char* value, size_t value_len,
                size_t slot);
  void append_value(size_t pos, const char* value, size_t value_len);
  void erase_at(size_t pos);
  void rebuild_index();

  // Lines [0, m_count) are the header, in the order they were added. Lines
  // behind them are spare: kept by clear() and erase with their string
  // storage for the next lines (a bounded number, see clear()).
  Lines m_headers;
  size_t m_count;
  // Line positions sorted by name without regard to case, kept only while
  // the header has more lines than a linear search serves well; empty
  // otherwise.
  std::vector<uint32_t> m_index;
  // While there is no index: a tag of each line's name (its length and its
  // first and last letters without regard to case), so a search passes over
  // most other names without reading them.
  uint32_t m_tags[k_linear_lines];
  uint64_t m_content_length;
  uint64_t m_body_bytes_read;
  size_t m_len;
  HttpTransferEncoding m_transfer_encoding;
  HttpConnectionType m_connection_type;
};

template <>
inline std::string HttpHeader2::get<std::string>(const std::string& name) const {
  std::string v;
  get_helper(name, v);
  return v;
}

template <>
inline bool HttpHeader2::get<std::string>(const std::string& name, std::string* value) const {
  return get_helper(name, *value);
}

template <>
QRVQD_API bool HttpHeader2::get<unsigned long>(const std::string& name, unsigned long* value) const;

template <>
QRVQD_API int HttpHeader2::get<int>(const std::string& name, const int& def_val) const;

template <>
inline HttpHeader2& HttpHeader2::set<std::string>(const std::string& name,
                                                  const std::string& value) {
  set_helper(name, value);
  return *this;
}

template <>
inline HttpHeader2& HttpHeader2::set<const char*>(const std::string& name,
                                                  const char* const& value) {
  set_helper(name, value ? std::string(value) : std::string());
  return *this;
}

template <>
inline HttpHeader2& HttpHeader2::set<unsigned long>(const std::string& name,
                                                    const unsigned long& value) {
  set_helper(name, std::to_string(value));
  return *this;
}

// Prints every line as "name: value" followed by a line feed.
QRVQD_API std::ostream& operator<<(std::ostream& os, const HttpHeader2& hdr);

}  // namespace vorn
