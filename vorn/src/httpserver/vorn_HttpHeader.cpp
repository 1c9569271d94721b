/*
 * Keeps header values in a map keyed by name, next to a list of the names in the order they were
 * first added; each insert and erase below updates both, so the two always hold the same names.
 */
#include <vorn/HttpHeader.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

namespace vorn {

namespace http1_detail {

// Skips leading whitespace, takes one optional sign, then reads digits up to the first non-digit;
// no digits gives 0, and the value is capped while reading and then clamped, so "-2147483649"
// gives INT_MIN and "+99999999999" gives INT_MAX.
void from_text(const std::string& s, int& out) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) v = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  out = static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, v)));
}

}  // namespace http1_detail

void HttpHeader::clear() {
  m_headers.clear();
  m_header_names.clear();
}

void HttpHeader::erase_header(const std::string& name) {
  if (m_headers.erase(name) == 0) return;
  m_header_names.remove(name);
}

// A name already present keeps its place in the order and only has its value replaced.
void HttpHeader::set_text(const std::string& name, const std::string& text) {
  const auto r = m_headers.insert(HeaderCollection::value_type(name, text));
  if (r.second)
    m_header_names.push_back(name);
  else
    r.first->second = text;
}

void HttpHeader::append_text(const std::string& name, const std::string& text) {
  const auto r = m_headers.insert(HeaderCollection::value_type(name, text));
  if (r.second) {
    m_header_names.push_back(name);
  } else {
    // A repeated name has its values joined with a comma: "a" then "b" gives "a,b".
    r.first->second += ',';
    r.first->second += text;
  }
}

}  // namespace vorn
