/*
 * Maps method codes to names and back, and fills a request from a URI and query text: the path,
 * the fragment, a Host header when the URI names a host, and the parameters. Parameters are kept
 * as a map from each name to its values in arrival order, next to a list of the names in
 * first-seen order.
 */
#include <vorn/HttpRequest.h>

#include <vorn/Logger.h>
#include <vorn/utils/url.h>

#include <cstring>

#include "httpserver/HttpServerTexts.h"
#include "util/printable_excerpt.h"

namespace vorn {

namespace {

const char* const method_strings[] = {"UNDEFINED", "GET",     "POST", "HEAD", "CONNECT",
                                      "DELETE",    "OPTIONS", "PUT",  "TRACE"};
constexpr int METHOD_COUNT = 9;

std::string decoded(std::string s) {
  unescape_url(s);
  return s;
}

}  // namespace

std::string HttpRequest::Method::name() const {
  const int c = static_cast<int>(m_code);
  // A code outside the table gives an empty name rather than an out-of-range read.
  return c >= 0 && c < METHOD_COUNT ? method_strings[c] : std::string();
}

void HttpRequest::Method::name(const std::string& text) {
  // Starts at 1, so the text "UNDEFINED" never sets a code; the match is case-sensitive, and text
  // matching no name leaves the current code as it is.
  for (int c = 1; c < METHOD_COUNT; ++c) {
    if (text.size() == std::strlen(method_strings[c]) && text == method_strings[c]) {
      m_code = static_cast<MethodCode>(c);
      return;
    }
  }
}

// Appends the parameters of a query text, in the order of the text.
void parse_query_text(HttpRequest& request, const std::string& query) {
  size_t pos = 0;
  // Splits on '&' before any decoding, so only a literal '&' ends a pair. For "a=1&&b" it yields
  // a=1, an empty name with an empty value, and b with an empty value; a trailing '&' adds
  // nothing, because the loop stops at the end of the text.
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    const std::string name = eq == std::string::npos ? pair : pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    // A form body may hold any byte.
    VORN_DEBUG(DEB_APP, printable_excerpt(name) << ": " << printable_excerpt(value));
    request.append_parameter_text(decoded(name), decoded(value));
    pos = amp + 1;
  }
}

HttpRequest::HttpRequest() {}

void HttpRequest::clear() {
  m_method = Method::UNDEFINED;
  m_path.clear();
  m_fragment.clear();
  m_protocol.clear();
  m_content.clear();
  m_parameters.clear();
  m_parameter_names.clear();
  HttpHeader::clear();
}

void HttpRequest::uri(const std::string& uri) {
  std::string host, path, query, fragment;
  split_url(uri.c_str(), nullptr, &host, nullptr, nullptr, &path, &query, &fragment);
  // A URI without a host leaves any existing Host header untouched.
  if (!host.empty()) set_header("Host", host);
  m_path = path;
  m_fragment = fragment;
  parse_query_text(*this, query);
}

void HttpRequest::parse_query() {
  // Only a POST has its body read as query text; any other method is logged and left unparsed.
  if (m_method.code() != Method::POST) {
    VORN_LOG(VORN_LOG_WARN, HttpServerText::CANNOT_PARSE_QUERY << m_method.name());
    return;
  }
  parse_query_text(*this, m_content);
}

void HttpRequest::erase_parameter(const std::string& name) {
  if (m_parameters.erase(name) == 0) return;
  m_parameter_names.remove(name);
}

void HttpRequest::append_parameter_text(const std::string& name, const std::string& value) {
  auto it = m_parameters.find(name);
  // The first value for a name records the name in the order list; a later value for the same name
  // is appended to that name's list.
  if (it == m_parameters.end()) {
    m_parameter_names.push_back(name);
    it = m_parameters.insert(ParameterCollection::value_type(name, {})).first;
  }
  it->second.push_back(value);
}

}  // namespace vorn
