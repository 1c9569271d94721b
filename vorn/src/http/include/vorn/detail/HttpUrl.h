// A URL kept split into its parts, in the escaped form in which they go on
// the wire, with the full and the relative form rebuilt after every change.
// The target of every HttpRequest2.
#pragma once

#include <vorn/Export.h>

#include <iosfwd>
#include <string>

namespace vorn {

class QRVQD_API HttpUrl {
 public:
  HttpUrl();
  explicit HttpUrl(const char* escaped_url);
  explicit HttpUrl(const std::string& escaped_url);

  // Splits a URL into scheme, host[:port], path, query and fragment; user
  // information is dropped.
  HttpUrl& reset(const char* escaped_url);
  HttpUrl& reset(const std::string& escaped_url) { return reset(escaped_url.c_str()); }

  // Setters take the parts as they go into the URL text (nothing is escaped).
  HttpUrl& path(const char* escaped_path);
  HttpUrl& path(const std::string& escaped_path) { return path(escaped_path.c_str()); }
  HttpUrl& query(const char* escaped_query);
  HttpUrl& query(const std::string& escaped_query) { return query(escaped_query.c_str()); }
  HttpUrl& protocol(const char* unescaped_protocol);
  HttpUrl& protocol(const std::string& p) { return protocol(p.c_str()); }
  HttpUrl& host(const char* unescaped_host_port);
  HttpUrl& host(const std::string& h) { return host(h.c_str()); }
  HttpUrl& fragment(const char* unescaped_frag);
  HttpUrl& fragment(const std::string& f) { return fragment(f.c_str()); }

  const std::string& path() const { return m_path; }
  const std::string& query() const { return m_query; }
  const std::string& protocol() const { return m_protocol; }
  const std::string& host() const { return m_host_port; }
  const std::string& fragment() const { return m_fragment; }
  const std::string& relative_path() const { return absolute() ? m_relative_path : m_url_escaped; }
  // The full URL text: scheme://host[:port] and the relative form when a host
  // is set, otherwise the relative form.
  const std::string& absolute_path() const { return m_url_escaped; }
  const std::string& to_string() const { return m_url_escaped; }
  bool absolute() const { return !m_host_port.empty(); }

  void clear();
  void update();

 private:
  friend class HttpRequest2;
  // reset() from text that is not NUL-terminated (a request target inside
  // received bytes), without a copy of its own.
  HttpUrl& reset(const char* begin, const char* end);

  std::string m_url_escaped;
  // Used only when a host is set; otherwise the full form is the relative one.
  std::string m_relative_path;
  std::string m_path;
  std::string m_query;
  std::string m_protocol;
  std::string m_host_port;
  std::string m_fragment;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const HttpUrl& url);

}  // namespace vorn
