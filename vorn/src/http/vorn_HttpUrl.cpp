// URL parts with their assembled full and relative forms.
#include <vorn/detail/HttpUrl.h>

#include <vorn/utils/url.h>

#include <functional>
#include <ostream>

namespace vorn {

namespace {
void set_path(std::string& dst, const char* p) {
  if (p == nullptr || *p != '/') {
    dst.assign(1, '/');
    if (p != nullptr) dst.append(p);
  } else {
    dst.assign(p);
  }
}
}  // namespace

HttpUrl::HttpUrl() : m_url_escaped("/"), m_path("/") {}

HttpUrl::HttpUrl(const char* escaped_url) : HttpUrl() { reset(escaped_url); }

HttpUrl::HttpUrl(const std::string& escaped_url) : HttpUrl() { reset(escaped_url.c_str()); }

HttpUrl& HttpUrl::reset(const char* escaped_url) {
  const char* url = escaped_url ? escaped_url : "";
  // The path is split straight into its place, unless the text being split
  // is that very path.
  const std::less<const char*> before;
  const bool own_path = !before(url, m_path.data()) && before(url, m_path.data() + m_path.size());
  if (own_path) {
    std::string path;
    split_url(url, &m_protocol, &m_host_port, nullptr, nullptr, &path, &m_query, &m_fragment);
    set_path(m_path, path.c_str());
  } else {
    split_url(url, &m_protocol, &m_host_port, nullptr, nullptr, &m_path, &m_query, &m_fragment);
    if (m_path.empty() || m_path[0] != '/') m_path.insert(0, 1, '/');
  }
  update();
  return *this;
}

HttpUrl& HttpUrl::reset(const char* begin, const char* end) {
  // The full form is rebuilt from the parts anyway, so its storage holds
  // the text while it is split. The parts never add up to more than the
  // text and the separators update() puts back, so it is allocated once.
  const size_t n = static_cast<size_t>(end - begin);
  m_url_escaped.reserve(n + 8);
  m_url_escaped.assign(begin, n);
  return reset(m_url_escaped.c_str());
}

HttpUrl& HttpUrl::path(const char* escaped_path) {
  set_path(m_path, escaped_path);
  update();
  return *this;
}

HttpUrl& HttpUrl::query(const char* escaped_query) {
  m_query.assign(escaped_query ? escaped_query : "");
  update();
  return *this;
}

HttpUrl& HttpUrl::protocol(const char* unescaped_protocol) {
  m_protocol.assign(unescaped_protocol ? unescaped_protocol : "");
  update();
  return *this;
}

HttpUrl& HttpUrl::host(const char* unescaped_host_port) {
  m_host_port.assign(unescaped_host_port ? unescaped_host_port : "");
  update();
  return *this;
}

HttpUrl& HttpUrl::fragment(const char* unescaped_frag) {
  m_fragment.assign(unescaped_frag ? unescaped_frag : "");
  update();
  return *this;
}

void HttpUrl::clear() {
  m_url_escaped.assign(1, '/');
  m_relative_path.clear();
  m_path.assign(1, '/');
  m_query.clear();
  m_protocol.clear();
  m_host_port.clear();
  m_fragment.clear();
}

void HttpUrl::update() {
  // Exact sizes, so that short forms stay within the strings themselves.
  const size_t relative = m_path.size() + (m_query.empty() ? 0 : 1 + m_query.size()) +
                          (m_fragment.empty() ? 0 : 1 + m_fragment.size());
  // Without a host the full form is the relative one: it is built once, and
  // relative_path() returns it (every request target is such a URL).
  std::string& rel = absolute() ? m_relative_path : m_url_escaped;
  m_url_escaped.clear();
  m_relative_path.clear();
  rel.reserve(relative);
  rel.append(m_path);
  if (!m_query.empty()) rel.append(1, '?').append(m_query);
  if (!m_fragment.empty()) rel.append(1, '#').append(m_fragment);
  if (!absolute()) return;
  m_url_escaped.reserve((m_protocol.empty() ? 4 : m_protocol.size()) + 3 + m_host_port.size() +
                        relative);
  if (m_protocol.empty())
    m_url_escaped.append("http", 4);
  else
    m_url_escaped.append(m_protocol);
  m_url_escaped.append("://").append(m_host_port).append(m_relative_path);
}

std::ostream& operator<<(std::ostream& os, const HttpUrl& url) { return os << url.to_string(); }

}  // namespace vorn
