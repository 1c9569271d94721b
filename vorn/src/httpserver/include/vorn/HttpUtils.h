// Text functions over the first-generation HTTP types: an incremental parser
// of HTTP/1.x responses received piece by piece into one buffer, and the
// writer of a request's text.
#pragma once

#include <cstddef>
#include <string>

#include <vorn/DynBuffer.h>
#include <vorn/Export.h>
#include <vorn/HttpRequest.h>
#include <vorn/HttpResponse.h>

namespace vorn {

// Call after each received piece appended to `buffer`, with `response`
// cleared and `skip_header` false before a response's first byte. Returns 0
// while more input is needed, else the bytes at the front of `buffer` that
// the response took (the whole buffer after a header that grew too large,
// answered with status 413). Writes a NUL after the buffer's last byte.
struct QRVQD_API ResponseParser {
  size_t operator()(HttpResponse& response, DynBuffer& buffer, bool& skip_header) const;
};

// The request's text: request line, headers in name order, blank line and
// body. Sets the request's "Content-Length" to the body length.
QRVQD_API std::string serialize_request(HttpRequest& request);

}  // namespace vorn
