// The decoded view of a query string or a form-encoded body: parameter
// names, compared without regard to case, each with its list of values, and
// a state that tells the owning request whether the map must still be
// parsed from the URL or written back into it.
#pragma once

#include <vorn/Export.h>
#include <vorn/HashMap.h>
#include <vorn/detail/hash_ci.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vorn {

class QRVQD_API HttpQueryMap {
 public:
  typedef std::vector<std::string> Values;
  typedef HashMap<std::string, Values, hash_ci<std::string>, equal_ci<std::string>> ParamMap;
  typedef ParamMap::iterator iterator;
  typedef ParamMap::const_iterator const_iterator;

  enum State { QUERY_MAP_UNINITIALIZED = -1, QUERY_MAP_INITIALIZED = 0, QUERY_MAP_DIRTY = 1 };

  HttpQueryMap();

  // Parses `size` bytes of query text; names are unescaped and folded to
  // lower case, values unescaped. With a delimiter, a value is split at it.
  void deserialize(const char* p, size_t size, char delim, bool append);
  // Appends the query text of the map to `query` (escaping where needed).
  void serialize(std::string& query, char delim) const;

  template <typename T>
  bool get(const std::string& name, T* value) const;

  template <typename T>
  void set(const std::string& name, const T& value) {
    set_text(name, to_text(value));
  }

  void clear() {
    m_params.clear();
    m_state = QUERY_MAP_DIRTY;
  }
  iterator find(const std::string& name) { return m_params.find(name); }
  const_iterator find(const std::string& name) const { return m_params.find(name); }
  iterator begin() { return m_params.begin(); }
  iterator end() { return m_params.end(); }
  const_iterator begin() const { return m_params.begin(); }
  const_iterator end() const { return m_params.end(); }
  bool exists(const std::string& name) const { return m_params.count(name) != 0; }
  bool empty() const { return m_params.empty(); }
  size_t size() const { return m_params.size(); }
  void erase(const std::string& name) {
    m_params.erase(name);
    m_state = QUERY_MAP_DIRTY;
  }
  State state() const { return m_state; }
  void state(State s) { m_state = s; }

 private:
  void set_text(const std::string& name, const std::string& text);
  static std::string to_text(const std::string& v) { return v; }
  static std::string to_text(const char* v) { return v ? std::string(v) : std::string(); }
  template <size_t N>
  static std::string to_text(const char (&v)[N]) {
    return std::string(v);
  }
  template <typename I>
  static std::string to_text(const I& v) {
    return std::to_string(v);
  }

  ParamMap m_params;
  State m_state;
};

template <>
QRVQD_API bool HttpQueryMap::get<bool>(const std::string& name, bool* value) const;
template <>
QRVQD_API bool HttpQueryMap::get<std::string>(const std::string& name, std::string* value) const;

}  // namespace vorn
