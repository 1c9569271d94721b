// vorn::HttpHeader: the first-generation header store. Names are unique and
// compared exactly, with case; iteration walks them in byte order while
// header_names() keeps the order in which they were first added. Base of the
// first-generation request and response; used by the legacy server
// connection, the response parser, the request writer and the legacy
// client calls. A plain value: no I/O, no locking.
#pragma once

#include <list>
#include <map>
#include <string>

#include <vorn/Export.h>

namespace vorn {

namespace http1_detail {

inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }
template <size_t N>
std::string to_text(const char (&s)[N]) {
  return std::string(s);
}
inline std::string to_text(unsigned long v) { return std::to_string(v); }
inline std::string to_text(unsigned int v) { return std::to_string(v); }
inline std::string to_text(long v) { return std::to_string(v); }
inline std::string to_text(int v) { return std::to_string(v); }

inline void from_text(const std::string& s, std::string& out) { out = s; }
// A signed 32-bit decimal: leading blanks, an optional sign, digits up to
// the first other character; 0 without digits; clamped to the 32-bit range.
QRVQD_API void from_text(const std::string& s, int& out);

}  // namespace http1_detail

class QRVQD_API HttpHeader {
 public:
  typedef std::map<std::string, std::string> HeaderCollection;
  typedef std::list<std::string> HeaderNames;
  typedef HeaderCollection::const_iterator const_iterator;

  void clear();
  const HeaderNames& header_names() const { return m_header_names; }
  bool has_header(const std::string& name) const { return m_headers.count(name) != 0; }
  void erase_header(const std::string& name);
  const_iterator begin() const { return m_headers.begin(); }
  const_iterator end() const { return m_headers.end(); }

  // Replaces the value of a present name (its place in header_names()
  // stays); otherwise adds the name at the end.
  template <typename T>
  void set_header(const std::string& name, const T& value) {
    set_text(name, http1_detail::to_text(value));
  }
  // A present name gets "," and the new text appended ('a' then 'b' gives
  // "a,b"); otherwise as set_header.
  template <typename T>
  void append_header(const std::string& name, const T& value) {
    append_text(name, http1_detail::to_text(value));
  }
  // False, leaving `out` untouched, when the name is absent.
  template <typename T>
  bool get_header(const std::string& name, T& out) const {
    const HeaderCollection::const_iterator it = m_headers.find(name);
    if (it == m_headers.end()) return false;
    http1_detail::from_text(it->second, out);
    return true;
  }

 private:
  void set_text(const std::string& name, const std::string& text);
  void append_text(const std::string& name, const std::string& text);

  HeaderCollection m_headers;
  HeaderNames m_header_names;
};

}  // namespace vorn
