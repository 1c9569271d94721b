// The framework's HTTP/1.0 and HTTP/1.1 request: URL, query parameters,
// header, principal, body and the transfer settings a client needs (proxy,
// timeouts, retries, compression, "Expect: 100-continue"). Written as text by
// the blocking clients (serialize), the asynchronous client connection
// (qrva_serialize) and log lines (HttpRequestPrinter); parsed incrementally by
// server connections (deserialize).
#pragma once

#include <vorn/Export.h>
#include <vorn/HttpBody.h>
#include <vorn/HttpHeader2.h>
#include <vorn/HttpPrincipal.h>
#include <vorn/HttpQueryMap.h>
#include <vorn/detail/HttpUrl.h>
#include <vorn/detail/http_constants.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorn {

class QRVQD_API HttpRequest2 {
 public:
  HttpRequest2();
  explicit HttpRequest2(const std::string& url);
  HttpRequest2(const HttpRequest2& other);
  HttpRequest2& operator=(const HttpRequest2& other);
  ~HttpRequest2();

  void clear();

  HttpMethod method() const { return m_method; }
  void method(HttpMethod m) { m_method = m; }
  HttpVersion version() const { return m_version; }
  void version(HttpVersion v) { m_version = v; }
  HttpUrl& url() { return m_url; }
  const HttpUrl& url() const { return m_url; }
  HttpHeader2& header() { return m_header; }
  const HttpHeader2& header() const { return m_header; }
  HttpBody& body() { return m_body; }
  const HttpBody& body() const { return m_body; }
  HttpPrincipal& principal() { return m_principal; }
  const HttpPrincipal& principal() const { return m_principal; }
  const std::string& proxy() const { return m_proxy; }
  void proxy(const std::string& p) { m_proxy = p; }
  uint32_t retry_count() const { return m_retry_count; }
  void retry_count(uint32_t n) { m_retry_count = n; }
  uint32_t connect_timeout() const { return m_connect_timeout; }
  void connect_timeout(uint32_t s) { m_connect_timeout = s; }
  uint32_t request_timeout() const { return m_request_timeout; }
  void request_timeout(uint32_t s) { m_request_timeout = s; }
  bool compression() const { return m_compress; }
  void compression(bool c) { m_compress = c; }
  bool get_expect_continue() const { return m_expect_continue; }
  void set_expect_continue(bool e) { m_expect_continue = e; }
  bool header_deserialized() const { return m_header_deserialized; }
  size_t max_header_len() const { return m_max_header_len; }
  void max_header_len(size_t n) { m_max_header_len = n; }
  char query_value_delim() const { return m_query_value_delim; }
  void query_value_delim(char d) { m_query_value_delim = d; }
  // Marks the principal as authenticated by a ticket with the given values.
  void set_quorvel_auth(const std::string& client, const std::string& serial) {
    m_principal.quorvel_auth(client, serial, std::string(), std::string(), std::string(),
                             std::string());
  }

  void append_content(const void* d, size_t n) { m_body.append(d, n); }
  void append_content(const std::string& s) { m_body.append(s); }
  void clear_content() { m_body.clear(); }
  unsigned char* reserve_content(size_t n) { return m_body.reserve(n); }
  size_t commit_content(size_t n) { return m_body.commit(n); }
  void swap_content(DynBuffer& b) { m_body.swap(b); }
  size_t content_size() const { return m_body.size(); }
  const unsigned char* content() const { return m_body.data(); }
  void set_content(const void* d, size_t n) { m_body.assign(d, n); }
  void set_content(const std::string& s) { m_body.assign(s.data(), s.size()); }

  // The query parameters, parsed from the URL on first use. Changes are
  // written back into the URL before the request is next written.
  HttpQueryMap& query_map();
  const HttpQueryMap& query_map() const;

  size_t approx_serialize_size() const;
  // The whole request; 0, or -1 (logged) for a request that cannot be written.
  int serialize(void* dest, size_t* nwritten, bool for_proxy) const;
  // Repairs the framing headers, then writes request line, header and the
  // part of the body that is due now; 0 or -1.
  int qrva_serialize(void* dest, size_t* nwritten, size_t* content_written, bool complete);

  // Incremental server-side parser. 1: header incomplete; n > 0: body bytes
  // still needed; 0: complete; -1: refused (logged).
  int deserialize(const char* src, size_t len, size_t* consumed);
  // After deserialize refused a request: the status to answer it with,
  // HTTPSTATUS_BAD_REQUEST, HTTPSTATUS_NOT_IMPLEMENTED (a method or transfer
  // coding this parser does not know) or HTTPSTATUS_VERSION_NOT_SUPPORTED
  // (a major version other than 1). HTTPSTATUS_UNDEFINED before any refusal
  // and after clear().
  HttpStatus refusal_status() const { return m_refusal; }
  HttpRequest2& process_body_into_query_map();

 private:
  friend QRVQD_API std::ostream& operator<<(std::ostream& os, const struct HttpRequestPrinter& p);
  void init();
  void sync_query() const;
  int check_writable(bool needs_full_url, bool* add_host) const;
  int body_step(const char* src, size_t len, size_t* consumed);
  int refuse(HttpStatus status);

  std::string m_proxy;
  mutable HttpUrl m_url;
  mutable HttpQueryMap m_query_map;
  HttpHeader2 m_header;
  HttpPrincipal m_principal;
  HttpBody m_body;
  HttpMethod m_method;
  HttpVersion m_version;
  size_t m_max_header_len;
  uint32_t m_connect_timeout;
  uint32_t m_request_timeout;
  uint32_t m_retry_count;
  char m_query_value_delim;
  bool m_header_deserialized;
  bool m_expect_continue;
  bool m_compress;
  HttpStatus m_refusal;
};

// Prints a request for logs: request line and, as asked, the header (with
// credentials censored when censoring is on) and a dump of the body.
struct QRVQD_API HttpRequestPrinter {
  explicit HttpRequestPrinter(const HttpRequest2& r, bool print_header = true,
                              bool print_body = true, bool censor = true)
      : m_request(r),
        m_print_header(print_header),
        m_print_body(print_body),
        m_censor_tiko_ticket(censor) {}
  HttpRequestPrinter& header(bool b) {
    m_print_header = b;
    return *this;
  }
  HttpRequestPrinter& body(bool b) {
    m_print_body = b;
    return *this;
  }
  HttpRequestPrinter& censor_tiko_ticket(bool b) {
    m_censor_tiko_ticket = b;
    return *this;
  }

  const HttpRequest2& m_request;
  bool m_print_header;
  bool m_print_body;
  bool m_censor_tiko_ticket;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const HttpRequestPrinter& p);

}  // namespace vorn
