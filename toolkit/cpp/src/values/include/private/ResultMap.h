// Named result values a command collects and an Event exposes. Keys are
// stored upper-cased (global locale), so lookups ignore the case of letters.
#pragma once

#include <map>
#include <string>

namespace Quorvel {
namespace Datafeed {

class ResultMap {
 public:
  typedef std::map<std::string, std::string> Map;
  typedef Map::iterator iterator;
  typedef Map::const_iterator const_iterator;

  std::string& operator[](const std::string& key) { return m_map[format_key(key)]; }
  iterator find(const std::string& key) { return m_map.find(format_key(key)); }
  const_iterator find(const std::string& key) const { return m_map.find(format_key(key)); }
  iterator begin() { return m_map.begin(); }
  iterator end() { return m_map.end(); }
  const_iterator begin() const { return m_map.begin(); }
  const_iterator end() const { return m_map.end(); }
  bool empty() const { return m_map.empty(); }
  size_t size() const { return m_map.size(); }

  // The normalised form of a key: every character upper-cased through the
  // process's global locale.
  static std::string normalise(const std::string& key);

 private:
  std::string format_key(const std::string& key) const { return normalise(key); }

  Map m_map;
};

}  // namespace Datafeed
}  // namespace Quorvel
