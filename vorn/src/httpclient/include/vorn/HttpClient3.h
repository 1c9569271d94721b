// Blocking HTTP/1.x client over plain framework sockets: sends one request
// at a time and reads the whole response on the calling thread. It keeps at
// most one connection open between requests and reuses it while requests go
// to the same host text. Failures are reported both as the result and as a
// status and reason in the caller's response. Used by the configuration
// reader, directory registration, the ticket verifier's key fetch and the
// synchronous client adapters; no TLS (HTTPS goes through HttpClient2).
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <type_traits>

namespace vorn {

class HttpRequest2;
class HttpResponse2;
class HttpClient3Impl;

class QRVQD_API HttpClient3 {
 public:
  typedef HttpRequest2 Request;
  typedef HttpResponse2 Response;

  HttpClient3();
  // Prints the request and socket statistics, then closes the connection.
  ~HttpClient3();
  HttpClient3(const HttpClient3&) = delete;
  HttpClient3& operator=(const HttpClient3&) = delete;

  // Largest response body accepted, in bytes. A response announcing or
  // sending more fails with status 500, reason "Response Body Too Large" and
  // result 7 (E2BIG) as soon as that is known; the connection is closed and
  // the rest is never read. The count is taken literally and never means
  // "no limit": 0 takes no body byte (any non-empty body fails, an empty one
  // passes), and a negative count given as a signed number does the same.
  static constexpr size_t kDefaultMaxBodySize = 64 * 1024 * 1024;
  // Longest a whole request may take, from connect to the last byte of the
  // response, in milliseconds, however steadily the server trickles bytes.
  // Past it the request fails with status 408, reason "Request Time Limit
  // Exceeded" and result 110. Negative: only the inactivity limit applies.
  // The default holds for requests whose inactivity limit is 0 or more; a
  // limit set with max_request_ms() holds for every request.
  static constexpr int kDefaultMaxRequestMs = 300 * 1000;

  // 0 when a complete response was read; otherwise non-zero with a status
  // and reason in `response` saying why. `max_inactivity_sec` bounds every
  // single wait (connect, write, read); negative waits without limit (and
  // without the default time limit above).
  // Interim (1xx) responses are skipped: the response is the final one.
  int send_request(Response& response, const Request& request, int max_inactivity_sec);
  void close_connection();

  // Both hold for every later request of this client.
  void max_body_size(size_t bytes);
  template <typename T, typename std::enable_if<
                            std::is_integral<T>::value && std::is_signed<T>::value, int>::type = 0>
  void max_body_size(T bytes) {
    max_body_size(bytes < 0 ? size_t{0} : static_cast<size_t>(bytes));
  }
  void max_request_ms(int ms);

 private:
  HttpClient3Impl* pimpl;
};

}  // namespace vorn
