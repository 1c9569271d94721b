// The first-generation client calls of vorn::HttpClient: each converts its
// input into a second-generation request, runs it on a fresh blocking
// HttpClient3 on the calling thread and copies status, reason and body back
// into the caller's first-generation response. They share nothing with the
// client object they are called on, nor with each other.
#include <vorn/HttpClient.h>

#include <vorn/HttpClient3.h>
#include <vorn/HttpRequest.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse.h>
#include <vorn/HttpResponse2.h>
#include <vorn/utils/url.h>

#include "http/http_internal.h"
#include "httpserver/http1_internal.h"

#include <iterator>
#include <string>
#include <vector>

namespace vorn {

namespace {

HttpMethod method_of(HttpRequest::Method::MethodCode code) {
  switch (code) {
    case HttpRequest::Method::GET:
      return HTTPMETHOD_GET;
    case HttpRequest::Method::POST:
      return HTTPMETHOD_POST;
    case HttpRequest::Method::HEAD:
      return HTTPMETHOD_HEAD;
    case HttpRequest::Method::CONNECT:
      return HTTPMETHOD_CONNECT;
    case HttpRequest::Method::fixmeDELETE:
      return HTTPMETHOD_DELETE;
    case HttpRequest::Method::OPTIONS:
      return HTTPMETHOD_OPTIONS;
    case HttpRequest::Method::PUT:
      return HTTPMETHOD_PUT;
    case HttpRequest::Method::fixmeTRACE:
      return HTTPMETHOD_TRACE;
    default:
      return HTTPMETHOD_GET;
  }
}

int exchange(HttpRequest2& req, HttpResponse& response, int timeout_seconds) {
  HttpClient3 client;
  HttpResponse2 rsp;
  const int result = client.send_request(rsp, req, timeout_seconds);
  response.status(static_cast<HttpResponse::Status::StatusCode>(rsp.status()), rsp.reason());
  // The received body replaces the caller's content; its old bytes go.
  response.content().swap(rsp.content_buffer());
  rsp.content_buffer().clear();
  return result;
}

}  // namespace

int HttpClient::send_request(const std::string& escaped_url, HttpResponse& response,
                             int timeout_seconds) {
  HttpRequest2 req;
  req.method(HTTPMETHOD_GET);
  req.version(HTTPVERSION_10);
  req.url().reset(escaped_url);
  req.header().set_connection_type(HTTPCONNECTIONTYPE_CLOSE);
  req.header().set_helper("Connection", "close");
  return exchange(req, response, timeout_seconds);
}

int HttpClient::send_request(HttpRequest& request, HttpResponse& response, int timeout_seconds) {
  HttpRequest2 req;
  req.method(method_of(request.method().code()));
  std::string path = request.path();
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  req.url().path(path);
  req.url().fragment(request.fragment());
  const std::string query = http1_framing::query_text(request);
  req.append_content(request.content());
  if (req.method() == HTTPMETHOD_POST && request.content().empty())
    req.append_content(query);
  else
    req.url().query(query);
  // The body's framing is the new request's own: a length left on the
  // caller's request (writing it sets one) may no longer match its content,
  // and the client refuses to send such a request.
  for (const auto& line : request) {
    if (http_detail::equals_ci(line.first, "content-length") ||
        http_detail::equals_ci(line.first, "transfer-encoding"))
      continue;
    req.header().set_helper(line.first, line.second);
  }
  req.header().set_connection_type(HTTPCONNECTIONTYPE_CLOSE);
  req.header().set_helper("Connection", "close");
  return exchange(req, response, timeout_seconds);
}

}  // namespace vorn
