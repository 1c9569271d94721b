// The framework's HTTP/1.0 and HTTP/1.1 response: status line, header, body
// and the framing state an incremental parser needs. The blocking client
// parses whole responses with deserialize; the asynchronous client connection
// uses deserialize_header and then deserialize_body per piece; server
// connections write responses with serialize, serialize_chunk or
// qrva_serialize (which verifies and repairs the framing headers).
#pragma once

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/HttpBody.h>
#include <vorn/HttpHeader2.h>
#include <vorn/detail/http_constants.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorn {

class QRVQD_API HttpResponse2 {
 public:
  // Version texts written on the wire, indexed by HttpVersion.
  static const char* const version_names[3];

  HttpResponse2();

  void clear();

  HttpVersion version() const { return m_version; }
  void version(HttpVersion v) { m_version = v; }
  HttpStatus status() const { return m_status; }
  HttpResponse2& status(HttpStatus s) {
    m_status = s;
    return *this;
  }
  HttpResponse2& status(int s) { return status(static_cast<HttpStatus>(s)); }
  const std::string& reason() const { return m_reason; }
  HttpResponse2& reason(const char* r) {
    m_reason.assign(r ? r : "");
    return *this;
  }
  HttpResponse2& reason(const std::string& r) {
    m_reason = r;
    return *this;
  }
  HttpHeader2& header() { return m_header; }
  const HttpHeader2& header() const { return m_header; }
  HttpBody& body() { return m_body; }
  const HttpBody& body() const { return m_body; }
  bool header_deserialized() const { return m_header_deserialized; }

  size_t content_size() const { return m_body.size(); }
  const unsigned char* content() const { return m_body.data(); }
  DynBuffer& content_buffer() { return m_body.buffer(); }
  unsigned char* reserve_content(size_t n) { return m_body.reserve(n); }
  size_t commit_content(size_t n) { return m_body.commit(n); }
  void set_content(const void* d, size_t n) { m_body.assign(d, n); }
  void set_content(const std::string& s) { m_body.assign(s.data(), s.size()); }
  void append_content(const void* d, size_t n) { m_body.append(d, n); }
  void append_content(const std::string& s) { m_body.append(s); }
  void clear_content() { m_body.clear(); }
  void erase_content(size_t n) { m_body.erase(n); }
  void swap_content(DynBuffer& b) { m_body.swap(b); }

  bool is_chunked() const { return m_transfer_encoding == HTTPTRANSFERENCODING_CHUNK; }
  HttpTransferEncoding get_transfer_encoding() const { return m_transfer_encoding; }
  size_t current_chunk_size() const { return m_cur_chunk_size; }

  // --- parsing: 0 done, n > 0 more bytes wanted, -1 refused (logged). Each
  // needs a NUL after the len bytes.
  int deserialize_header(const char* src, size_t len, size_t* consumed);
  int deserialize_body(const char* src, DynBuffer* dest, size_t len, size_t* consumed);
  int deserialize(const char* src, size_t len, size_t* consumed, bool parse_body);
  // For parsers that read the status line and header lines themselves: marks
  // the header as parsed and takes the body framing from the header lines.
  void take_framing_from_header();

  // --- writing: every writer needs approx_serialize_size() bytes ---------
  size_t approx_serialize_size() const;
  int serialize(void* dest, size_t* nwritten) const;
  int serialize_chunk(void* dest, size_t* nwritten, bool first_chunk) const;
  size_t qrva_serialize(void* dest, uint64_t content_size, bool entity_body_forbidden,
                        bool set_connection_close, bool complete,
                        HttpTransferEncoding& transfer_encoding, uint64_t& content_length,
                        HttpVersion version) const;
  bool is_serializable_status() const { return m_status >= 100 && m_status <= 599; }
  HttpStatus status_serialized() const {
    return is_serializable_status() ? m_status : HTTPSTATUS_BAD_STATUS;
  }

 private:
  int parse_head(const char* src, size_t len, size_t* consumed);
  int take_length(const char* src, size_t len, uint64_t want, size_t* used);
  int take_chunk(const char* src, size_t len, DynBuffer* dest, size_t* used);
  int serialize_error_check() const;
  int serialize_helper(void* dest, size_t* nwritten, bool chunk, bool add_len) const;
  char* verify_and_serialize_headers(char* write, uint64_t content_size, bool entity_body_forbidden,
                                     bool conn_close, bool complete,
                                     HttpTransferEncoding& transfer_encoding,
                                     uint64_t& content_length) const;
  char* fix_and_serialize_headers(char* write, uint64_t content_size, bool entity_body_forbidden,
                                  bool connection_close, bool complete,
                                  HttpTransferEncoding& transfer_encoding, uint64_t& content_length,
                                  int where) const;

  HttpVersion m_version;
  HttpStatus m_status;
  std::string m_reason;
  HttpHeader2 m_header;
  HttpBody m_body;
  bool m_header_deserialized;
  HttpTransferEncoding m_transfer_encoding;
  size_t m_content_size;
  size_t m_cur_chunk_size;
};

// Prints status line, header lines and a dump of the body.
QRVQD_API std::ostream& operator<<(std::ostream& os, const HttpResponse2& rsp);

}  // namespace vorn
