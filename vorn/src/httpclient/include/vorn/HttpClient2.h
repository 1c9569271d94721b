// The framework's blocking HTTP and HTTPS client over a libcurl easy handle.
//
// One object runs one request at a time on the calling thread; the one-time-
// password login and the datafeed token request each use one per request.
// Peers are verified (certificate chain and host name) against the system's
// CA bundle, or the bundle named by the environment variable CURLOPT_CAINFO.
// Every transfer has a finite connect and total time limit.
#pragma once

#include <memory>
#include <string>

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

  // 0: a response with a status code was read completely (whatever the
  // status); > 0: libcurl's error code; -1: failure found by the client.
  // max_inactivity_sec > 0 bounds the whole transfer; otherwise the
  // request's own request time-out does.
  int send_request(HttpResponse2& response, const HttpRequest2& request, int max_inactivity_sec);
  int get(const std::string& url, HttpResponse2* response, int max_inactivity_sec);

  void set_proxy(const std::string& host, const std::string& user, const std::string& pass);
  void clear_proxy();

 private:
  std::unique_ptr<HttpClient2Impl> m_impl;
};

}  // namespace vorn
