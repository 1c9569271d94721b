#include "httpserver/simple_connection.h"

#include "httpserver/HttpServerTexts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstring>

namespace vorn {
namespace simple_connection {

HttpResponse2 malformed_request() {
  HttpResponse2 rsp;
  rsp.version(HTTPVERSION_10);
  rsp.status(HTTPSTATUS_BAD_REQUEST);
  rsp.reason(HttpServerText::MALFORMED_REQUEST);
  rsp.header().set_helper("Connection", "close");
  return rsp;
}

bool two_framings(const HttpRequest2& req) {
  return req.header_deserialized() && req.header().exists_lower("transfer-encoding") &&
         req.header().exists_lower("content-length");
}

HttpResponse2 continue_response() {
  HttpResponse2 rsp;
  rsp.version(HTTPVERSION_11);
  rsp.status(HTTPSTATUS_CONTINUE);
  rsp.reason(HttpServerText::CONTINUE_REASON);
  return rsp;
}

bool asks_close(const HttpRequest2& req) {
  std::string value;
  if (!req.header().get_helper("Connection", value)) return false;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string::npos) comma = value.size();
    size_t b = pos, e = comma;
    while (b < e && (value[b] == ' ' || value[b] == '\t')) ++b;
    while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) --e;
    if (value.compare(b, e - b, "close") == 0 && e - b == 5) return true;
    pos = comma + 1;
  }
  return false;
}

namespace {

bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A percent sign starts a whole escape, two hexadecimal digits: a reader
// that decodes a stray one and a reader that does not would see two hosts.
bool escape_ok(const std::string& v, size_t i, size_t e) {
  return e - i >= 3 && hex(v[i + 1]) && hex(v[i + 2]);
}

// Brackets around anything the system does not read as an IPv6 address
// name no host that every reader finds.
bool ipv6_ok(const std::string& v, size_t b, size_t e) {
  char text[INET6_ADDRSTRLEN + 1];
  if (e - b >= sizeof text) return false;
  std::memcpy(text, v.data() + b, e - b);
  text[e - b] = '\0';
  in6_addr addr;
  return inet_pton(AF_INET6, text, &addr) == 1;
}

// What lies between the brackets of an IP literal: an IPv6 address,
// optionally with a zone ("%25" and the zone's name), or an IPvFuture ("v",
// hexadecimal digits, "." and the address).
bool ip_literal_ok(const std::string& v, size_t b, size_t e) {
  if (b < e && (v[b] == 'v' || v[b] == 'V')) {
    size_t i = b + 1;
    while (i < e && hex(v[i])) ++i;
    if (i == b + 1 || i == e || v[i] != '.' || ++i == e) return false;
    // Sub-delimiters but the comma, as in a name: a front end may read a
    // comma as a list.
    for (; i < e; ++i)
      if (!unreserved(v[i]) && v[i] != ':' &&
          (v[i] == '\0' || std::strchr("!$&'()*+;=", v[i]) == nullptr))
        return false;
    return true;
  }
  size_t i = b;
  while (i < e && v[i] != '%') ++i;
  if (!ipv6_ok(v, b, i)) return false;
  if (i == e) return true;
  if (e - i < 4 || v.compare(i, 3, "%25") != 0) return false;
  for (i += 3; i < e; ++i) {
    if (unreserved(v[i])) continue;
    if (v[i] != '%' || !escape_ok(v, i, e)) return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool host_value_ok(const std::string& value) {
  size_t b = 0, e = value.size();
  while (b < e && (value[b] == ' ' || value[b] == '\t')) ++b;
  while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) --e;
  if (b == e) return true;
  size_t i = b;
  if (value[i] == '[') {
    const size_t close = value.find(']', i);
    if (close >= e || !ip_literal_ok(value, i + 1, close)) return false;
    i = close + 1;
  } else {
    // Unreserved characters, percent escapes and the sub-delimiters but the
    // comma.
    static const char extra[] = "-._~!$&'()*+;=";
    for (; i < e && value[i] != ':'; ++i) {
      if (value[i] == '%') {
        if (!escape_ok(value, i, e)) return false;
        i += 2;
      } else if (!std::isalnum(static_cast<unsigned char>(value[i])) &&
                 (value[i] == '\0' || std::strchr(extra, value[i]) == nullptr)) {
        return false;
      }
    }
    // A port alone names no host.
    if (i == b) return false;
  }
  if (i == e) return true;
  if (value[i] != ':') return false;
  // The port may be empty ("h:" is h on the default port); leading zeros
  // are digits like any other, only the value is bounded.
  unsigned long port = 0;
  for (++i; i < e; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return false;
    port = port * 10 + static_cast<unsigned long>(value[i] - '0');
    if (port > 65535) return false;
  }
  return true;
}

bool bad_host(const HttpRequest2& req) {
  std::string host;
  return req.header_deserialized() && req.header().get_lower("host", &host) && !host_value_ok(host);
}

bool is_last_request(const HttpRequest2& req) {
  if (asks_close(req)) return true;
  if (req.version() != HTTPVERSION_10) return false;
  std::string value;
  if (!req.header().get_helper("Connection", value)) return true;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string::npos) comma = value.size();
    size_t b = pos, e = comma;
    while (b < e && (value[b] == ' ' || value[b] == '\t')) ++b;
    while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) --e;
    if (e - b == 10 && strncasecmp(value.c_str() + b, "keep-alive", 10) == 0) return false;
    pos = comma + 1;
  }
  return true;
}

bool response_closes(const HttpResponse2& rsp) {
  if (rsp.version() == HTTPVERSION_10) return true;
  std::string value;
  return rsp.header().get_helper("Connection", value) && value == "close";
}

}  // namespace simple_connection
}  // namespace vorn
