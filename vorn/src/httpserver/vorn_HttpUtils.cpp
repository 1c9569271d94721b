// The first-generation response parser and request writer.
#include <vorn/HttpUtils.h>

#include <vorn/Logger.h>
#include <vorn/tiko_utils.h>
#include <vorn/utils/dump.h>
#include <vorn/utils/url.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <sstream>
#include <vector>

#include "http/http_internal.h"
#include "httpserver/HttpServerTexts.h"
#include "httpserver/http1_internal.h"
#include "util/printable_excerpt.h"

namespace vorn {

namespace T = HttpServerText;

namespace {

constexpr size_t MAX_RESPONSE_HEADER = 4096;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The buffer's state for debug lines; header bytes are shown with any
// credentials censored.
std::string buffer_state(const DynBuffer& b) {
  // The censored text differs in length from the buffer.
  const std::string text = http_detail::censor_header_lines(b.c_str(), b.size());
  std::ostringstream os;
  os << T::DYNBUFF_CAP << b.capacity() << T::DYNBUFF_SZ << b.size()
     << hex_dump(text.data(), text.size()) << "\n";
  return os.str();
}

}  // namespace

size_t ResponseParser::operator()(HttpResponse& response, DynBuffer& buffer,
                                  bool& skip_header) const {
  const char* text = buffer.c_str_nc();
  const size_t size = buffer.size();
  const char* end4 = http_detail::find(text, size, "\r\n\r\n", 4);
  if (!skip_header) {
    if (end4 == nullptr) {
      if (size > MAX_RESPONSE_HEADER) {
        VORN_LOG(VORN_LOG_ERROR, T::HEADER_IS_TOO_LARGE << size);
        response.clear();
        response.status(HttpResponse::Status::REQUEST_ENTITY_TOO_LARGE,
                        T::HEADER_IS_TOO_LARGE_REASON);
        return size;
      }
      // Raw header bytes may carry credentials: only a censored dump, and
      // only when input debugging is on.
      VORN_DEBUG(DEB_INPUT, T::WAITING_FOR_HEADER << buffer_state(buffer));
      return 0;
    }
    // Status line: protocol, code, reason up to the line's CR LF.
    const char* line_end = http_detail::find(text, size, "\r\n", 2);
    const char* p = text;
    while (p < line_end && is_blank(*p)) ++p;
    const char* b = p;
    while (p < line_end && !is_blank(*p)) ++p;
    response.protocol(std::string(b, p));
    while (p < line_end && is_blank(*p)) ++p;
    b = p;
    while (p < line_end && !is_blank(*p)) ++p;
    int code = 0;
    http1_detail::from_text(std::string(b, p), code);
    while (p < line_end && is_blank(*p)) ++p;
    response.status(static_cast<HttpResponse::Status::StatusCode>(code), std::string(p, line_end));
    VORN_DEBUG(DEB_INPUT, T::RESPONSE_HEADERS);
    while (line_end < end4) {
      const char* ls = line_end + 2;
      const char* le = http_detail::find(ls, static_cast<size_t>(end4 + 2 - ls), "\r\n", 2);
      const char* colon = http_detail::find(ls, static_cast<size_t>(le - ls), ": ", 2);
      if (colon == nullptr) {
        // A line without a name cannot be stored; it is reported and left.
        // Like every text the peer chose, it may hold any byte but CR LF.
        VORN_LOG(VORN_LOG_WARN,
                 T::BAD_RESPONSE_LINE << printable_excerpt(
                     http_detail::censor_header_lines(ls, static_cast<size_t>(le - ls))));
      } else {
        const std::string name(ls, colon);
        const std::string value(colon + 2, le);
        VORN_DEBUG(DEB_INPUT, printable_excerpt(name)
                                  << ": " << printable_excerpt(censor_header_value(name, value)));
        response.append_header(name, value);
      }
      line_end = le;
    }
    skip_header = true;
  }
  if (end4 == nullptr) return 0;
  const size_t body_start = static_cast<size_t>(end4 - text) + 4;
  uint64_t n = 0;
  switch (http1_framing::content_length(response, static_cast<uint64_t>(INT_MAX), &n)) {
    case http1_framing::LENGTH_ABSENT:
      return body_start;
    case http1_framing::LENGTH_BAD:
      // A length that is negative or no number must not be used as a byte
      // count: the response ends with its header.
      VORN_LOG(VORN_LOG_ERROR, T::BAD_RESPONSE_LENGTH << printable_excerpt(
                                   *http1_framing::find_nocase(response, "content-length")));
      return body_start;
    case http1_framing::LENGTH_OK:
      break;
  }
  if (size - body_start >= n) {
    response.content().append(text + body_start, static_cast<size_t>(n));
    return body_start + static_cast<size_t>(n);
  }
  VORN_DEBUG(DEB_INPUT, T::RECEIVED << (size - body_start) << T::OF << n << T::EXPECTED_CONTENT
                                    << buffer_state(buffer));
  return 0;
}

std::string serialize_request(HttpRequest& request) {
  const std::string query = http1_framing::query_text(request);
  const HttpRequest::Method::MethodCode m = request.method().code();
  std::string out = request.method().name();
  out += ' ';
  out += request.path();
  if (m == HttpRequest::Method::GET && !query.empty()) {
    out += '?';
    out += query;
  }
  if (!request.fragment().empty()) {
    out += '#';
    out += request.fragment();
  }
  out += ' ';
  out += request.protocol();
  out += "\r\n";
  const std::string body =
      m == HttpRequest::Method::POST && request.content().empty() ? query : request.content();
  request.set_header<unsigned long>("Content-Length", body.size());
  for (const auto& line : request) {
    out += line.first;
    out += ": ";
    out += line.second;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace vorn
