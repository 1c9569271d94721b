// Ordered map whose every operation runs under the map's own mutex and never
// calls out while holding it. The consumer keeps its pending commands in one
// (request id to command) and the connection state its component-connected
// flags in another (component id to flag).
#pragma once

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

namespace Quorvel {
namespace Datafeed {

template <class K, class V>
class LockingMap {
 public:
  LockingMap() = default;
  LockingMap(const LockingMap&) = delete;
  LockingMap& operator=(const LockingMap&) = delete;

  // Inserts when the key is absent; a present key keeps its value (false).
  bool add(const K& key, const V& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_map.emplace(key, value).second;
  }

  void add_or_set(const K& key, const V& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_map[key] = value;
  }

  // Overwrites a present value; an absent key is left absent (false).
  bool set(const K& key, const V& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_map.find(key);
    if (it == m_map.end()) return false;
    it->second = value;
    return true;
  }

  boost::optional<V> get(const K& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_map.find(key);
    if (it == m_map.end()) return boost::none;
    return it->second;
  }

  bool remove(const K& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_map.erase(key) != 0;
  }

  // Removes the entry and hands its value back in one step, so that of two
  // threads racing for one entry exactly one gets it.
  boost::optional<V> take(const K& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_map.find(key);
    if (it == m_map.end()) return boost::none;
    V value = std::move(it->second);
    m_map.erase(it);
    return value;
  }

  // A copy of every entry in key order.
  std::vector<std::pair<K, V>> values() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::vector<std::pair<K, V>>(m_map.begin(), m_map.end());
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_map.size();
  }

  void clear() {
    std::map<K, V> dropped;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      dropped.swap(m_map);
    }
  }

 private:
  std::map<K, V> m_map;
  mutable std::mutex m_lock;
};

}  // namespace Datafeed
}  // namespace Quorvel
