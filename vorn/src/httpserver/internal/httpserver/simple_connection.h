// What the two simple server connections share: the refusal they send for
// a malformed request and the reading of the request's close tokens.
#pragma once

#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>

#include <string>

namespace vorn {
namespace simple_connection {

// HTTP/1.0 400 "Malformed Request" with "Connection: close": a refusal
// speaks HTTP/1.0, which every HTTP/1.x client reads, whatever the request
// claimed to be.
HttpResponse2 malformed_request();
// HTTP/1.1 100 "Continue".
HttpResponse2 continue_response();
// True when the request's "Connection" header holds the token "close"
// (exactly, with case) among its comma-separated tokens.
bool asks_close(const HttpRequest2& req);
// True when the request's header carries both "Content-Length" and
// "Transfer-Encoding": a front end may frame it by the other one and take
// part of its body for a request of its own, so it is refused.
bool two_framings(const HttpRequest2& req);
// True when a "Host" value (blanks around it ignored) names one host: a
// non-empty name or IPv4 address of URI host characters (a percent sign
// only as a whole escape), or a bracketed IPv6 address the system can read
// (with or without a zone) or IPvFuture literal, with an optional decimal
// port up to 65535, which may be empty. A comma or a blank inside means two
// targets, which a front end and this server could each read their own
// way, so it is not taken; nor is a path, user info or a port without a
// name. An empty value (a target without authority) is.
bool host_value_ok(const std::string& value);
// True when the parsed header of `req` has a Host that fails host_value_ok.
bool bad_host(const HttpRequest2& req);
// True when the connection ends after this request: it asks to close, or
// it is HTTP/1.0 without a "keep-alive" token (any case) in "Connection".
bool is_last_request(const HttpRequest2& req);
// True when the response is HTTP/1.0 or its "Connection" is exactly "close".
bool response_closes(const HttpResponse2& rsp);

}  // namespace simple_connection
}  // namespace vorn
