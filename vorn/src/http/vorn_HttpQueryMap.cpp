// Query text parsing and writing for HttpQueryMap.
#include <vorn/HttpQueryMap.h>

#include <vorn/utils/url.h>

#include <cstdlib>
#include <strings.h>

namespace vorn {

namespace {
const size_t k_min_buckets = 100;

// The buckets are made when the first parameter goes in, not for every
// request that never looks at its query: the same buckets the map was
// always given, so parameters come out in the same order.
void make_buckets(HttpQueryMap::ParamMap& m) {
  // This only ever grows the table to 100 buckets; a map that already has at least that many is
  // left alone.
  if (m.bucket_count() < k_min_buckets) m.rehash(k_min_buckets);
}

std::string decoded(const char* b, const char* e) {
  std::string s(b, e);
  unescape_url(s);
  return s;
}

// Text that needs no escaping is appended as it is. Otherwise escape_url works on a copy, so the
// stored name or value is not handed to it.
void write_escaped(std::string& out, const std::string& text) {
  if (!url_needs_escape(text)) {
    out.append(text);
    return;
  }
  std::string copy(text);
  out.append(escape_url(copy));
}
}  // namespace

// The map starts with a bucket hint of 0, and make_buckets raises it on first insertion.
HttpQueryMap::HttpQueryMap() : m_params(0), m_state(QUERY_MAP_UNINITIALIZED) {
  m_params.max_load_factor(1.0f);
}

// Unless append is set, earlier parameters are dropped first. A repeated name adds to the same
// value list. With delim set, each value is split at every delim before unescaping: "a=1,,2" with
// ',' gives "1", "" and "2", while an escaped delimiter stays inside its value.
void HttpQueryMap::deserialize(const char* p, size_t size, char delim, bool append) {
  if (!append) {
    m_state = QUERY_MAP_DIRTY;
    m_params.clear();
  }
  const char* end = p + size;
  const char* cur = size > 0 ? p : nullptr;
  while (cur != nullptr && cur < end) {
    const char *nb, *ne, *vb, *ve;
    const char* next = parse_query_variable(cur, end, &nb, &ne, &vb, &ve);
    std::string name(nb, ne);
    unescape_url(name, true);
    make_buckets(m_params);
    Values& values = m_params[name];
    if (delim == '\0') {
      values.push_back(decoded(vb, ve));
    } else {
      const char* piece = vb;
      for (const char* c = vb; c < ve; ++c) {
        if (*c == delim) {
          values.push_back(decoded(piece, c));
          piece = c + 1;
        }
      }
      values.push_back(decoded(piece, ve));
    }
    // Stops when parse_query_variable reports no next position or makes no progress, so the loop
    // cannot spin on the same text.
    if (next == nullptr || next == cur) break;
    cur = next;
  }
  // Also reached for empty input, which leaves the map cleared but marked initialized.
  m_state = QUERY_MAP_INITIALIZED;
}

// Appends to query without clearing it. With delim '\0', a name with values 1 and 2 is written as
// "a=1&a=2"; otherwise it is written as "a=1,2". A name with no values is written as "a=".
// Parameters come out in hash-table order.
void HttpQueryMap::serialize(std::string& query, char delim) const {
  query.reserve(query.size() + 32 * m_params.size());
  bool first = true;
  for (const auto& kv : m_params) {
    if (!first) query.append(1, '&');
    first = false;
    write_escaped(query, kv.first);
    query.append(1, '=');
    for (size_t i = 0; i < kv.second.size(); ++i) {
      if (i > 0) {
        if (delim == '\0') {
          query.append(1, '&');
          write_escaped(query, kv.first);
          query.append(1, '=');
        } else {
          query.append(1, delim);
        }
      }
      write_escaped(query, kv.second[i]);
    }
  }
}

// Reads only the first value. false/no and true/yes are matched ignoring case; anything else is
// read as a base-10 integer, so "2" is true and "abc" is false. When the name is absent or has no
// values, it returns false and leaves *value alone.
template <>
bool HttpQueryMap::get<bool>(const std::string& name, bool* value) const {
  auto it = m_params.find(name);
  if (it == m_params.end() || it->second.empty()) return false;
  const std::string& v = it->second.front();
  if (::strcasecmp(v.c_str(), "false") == 0 || ::strcasecmp(v.c_str(), "no") == 0)
    *value = false;
  else if (::strcasecmp(v.c_str(), "true") == 0 || ::strcasecmp(v.c_str(), "yes") == 0)
    *value = true;
  else
    *value = static_cast<int>(std::strtol(v.c_str(), nullptr, 10)) != 0;
  return true;
}

template <>
bool HttpQueryMap::get<std::string>(const std::string& name, std::string* value) const {
  auto it = m_params.find(name);
  if (it == m_params.end() || it->second.empty()) return false;
  *value = it->second.front();
  return true;
}

// Replaces every value of the name with this one text.
void HttpQueryMap::set_text(const std::string& name, const std::string& text) {
  m_state = QUERY_MAP_DIRTY;
  make_buckets(m_params);
  Values& v = m_params[name];
  v.assign(1, text);
}

}  // namespace vorn
