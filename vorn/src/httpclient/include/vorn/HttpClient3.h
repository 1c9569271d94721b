// Blocking HTTP/1.x client over plain framework sockets: sends one request
// at a time and reads the whole response on the calling thread. It keeps at
// most one connection open between requests and reuses it while requests go
// to the same host text. Failures are reported both as the result and as a
// status and reason in the caller's response. Used by the configuration
// reader, directory registration, the ticket verifier's key fetch and the
// synchronous client adapters; no TLS (HTTPS goes through HttpClient2).
#pragma once

#include <vorn/Export.h>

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

  // 0 when a complete response was read; otherwise non-zero with a status
  // and reason in `response` saying why. `max_inactivity_sec` bounds every
  // single wait (connect, write, read); negative waits without limit.
  int send_request(Response& response, const Request& request, int max_inactivity_sec);
  void close_connection();

 private:
  HttpClient3Impl* pimpl;
};

}  // namespace vorn
