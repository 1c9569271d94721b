// The framework's blocking HTTP and HTTPS client over a libcurl easy handle.
//
// One object runs one request at a time on the calling thread; the one-time-
// password login and the datafeed token request each use one per request.
// Peers are verified (certificate chain and host name) against the system's
// CA bundle, or the bundle named by the environment variable CURLOPT_CAINFO.
// Every transfer has a finite connect and total time limit.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include <vorn/Export.h>

namespace vorn {

class HttpRequest2;
class HttpResponse2;
class HttpClient2Impl;

class QRVQD_API HttpClient2 {
 public:
  HttpClient2();
  ~HttpClient2();
  HttpClient2(const HttpClient2&) = delete;
  HttpClient2& operator=(const HttpClient2&) = delete;

  // Largest response body accepted, in bytes: a longer one ends the
  // transfer from the body callback (result CURLE_WRITE_ERROR) with an
  // ERROR line naming the limit. The login and token exchanges, whose
  // answers are a few header lines and a token, use the small one. The
  // count is taken literally and never means "no limit": 0 takes no body
  // byte (any non-empty body fails as too large, an empty one passes), and
  // a negative count given as a signed number does the same as 0.
  static constexpr size_t kDefaultMaxBodySize = 64 * 1024 * 1024;
  static constexpr size_t kCredentialMaxBodySize = 64 * 1024;

  // 0: a response with a status code was read completely (whatever the
  // status); > 0: libcurl's error code; -1: failure found by the client.
  // max_inactivity_sec > 0 bounds the whole transfer; otherwise the
  // request's own request time-out does. On any failure the response holds
  // no body and a status that is not a server's (HTTPSTATUS_READ_TIMEOUT,
  // _RESOLVE_ERROR, _SOCKET_ERROR, _PROTOCOL_ERROR or _INVALID_REQUEST) with
  // the reason, so a caller that looks only at the status never takes a
  // failure, or a part of a body, for an answer. The header also holds the
  // trailer fields of a chunked body, so a Content-Length or
  // Transfer-Encoding read from it need not describe the body as received.
  int send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec);
  int get(const std::string& url, HttpResponse2* response, int max_inactivity_sec);

  // Holds for every later request of this client.
  void max_body_size(size_t bytes);
  template <typename T, typename std::enable_if<
                            std::is_integral<T>::value && std::is_signed<T>::value, int>::type = 0>
  void max_body_size(T bytes) {
    max_body_size(bytes < 0 ? size_t{0} : static_cast<size_t>(bytes));
  }

  void set_proxy(const std::string& host, const std::string& user, const std::string& pass);
  void clear_proxy();

 private:
  std::unique_ptr<HttpClient2Impl> m_impl;
};

}  // namespace vorn
