/*
 * Header helpers for HTTP/1 framing, all built on a case-insensitive lookup that returns the first
 * matching header's value: reading Content-Length within a limit, spotting a keep-alive token in
 * Connection, and writing request parameters as a query string.
 */
#include "httpserver/http1_internal.h"

#include <vorn/utils/url.h>

#include <iterator>
#include <vector>

#include <cctype>
#include <strings.h>

namespace vorn {
namespace http1_framing {

const std::string* find_nocase(const HttpHeader& h, const char* lower) {
  for (const auto& line : h)
    if (strcasecmp(line.first.c_str(), lower) == 0) return &line.second;
  return nullptr;
}

LengthResult content_length(const HttpHeader& h, uint64_t limit, uint64_t* length) {
  const std::string* v = find_nocase(h, "content-length");
  if (v == nullptr) return LENGTH_ABSENT;
  // Two spellings of the name with different values cannot both be right.
  for (const auto& line : h)
    if (strcasecmp(line.first.c_str(), "content-length") == 0 && line.second != *v)
      return LENGTH_BAD;
  size_t i = 0;
  while (i < v->size() && ((*v)[i] == ' ' || (*v)[i] == '\t')) ++i;
  uint64_t n = 0;
  size_t digits = 0;
  for (; i < v->size() && std::isdigit(static_cast<unsigned char>((*v)[i])); ++i, ++digits) {
    n = n * 10 + static_cast<uint64_t>((*v)[i] - '0');
    if (n > limit) return LENGTH_BAD;
  }
  while (i < v->size() && ((*v)[i] == ' ' || (*v)[i] == '\t')) ++i;
  // Blanks around the digits are allowed, but no other byte: " 42 " gives 42, while "4 2" stops at
  // the inner space, so i stops short of the end and the value is bad; an empty value has no
  // digits.
  if (digits == 0 || i != v->size()) return LENGTH_BAD;
  *length = n;
  return LENGTH_OK;
}

bool asks_keep_alive(const HttpHeader& h) {
  const std::string* v = find_nocase(h, "connection");
  if (v == nullptr) return false;
  size_t pos = 0;
  // Splits Connection at commas and trims each token, so "Upgrade,  keep-alive" matches on its
  // second token.
  while (pos <= v->size()) {
    size_t comma = v->find(',', pos);
    if (comma == std::string::npos) comma = v->size();
    size_t b = pos, e = comma;
    while (b < e && ((*v)[b] == ' ' || (*v)[b] == '\t')) ++b;
    while (e > b && ((*v)[e - 1] == ' ' || (*v)[e - 1] == '\t')) --e;
    if (e - b == 10 && strncasecmp(v->c_str() + b, "keep-alive", 10) == 0) return true;
    pos = comma + 1;
  }
  return false;
}

std::string query_text(const HttpRequest& request) {
  std::string q;
  for (const std::string& name : request.parameter_names()) {
    std::vector<std::string> values;
    request.get_parameters(name, std::back_inserter(values));
    for (std::string v : values) {
      std::string n = name;
      q += escape_url(n);
      q += '=';
      q += escape_url(v);
      q += '&';
    }
  }
  // Each pair ends with '&'; the last is dropped, so a=1 and b=2 give "a=1&b=2".
  if (!q.empty()) q.pop_back();
  return q;
}

}  // namespace http1_framing
}  // namespace vorn
