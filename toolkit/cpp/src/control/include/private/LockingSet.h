// Ordered set whose every operation runs under the set's own mutex. Holds the
// ids of the library's own threads, on which synchronous calls are refused.
#pragma once

#include <mutex>
#include <set>

namespace Quorvel {
namespace Datafeed {

template <class T>
class LockingSet {
 public:
  LockingSet() = default;
  LockingSet(const LockingSet&) = delete;
  LockingSet& operator=(const LockingSet&) = delete;

  void add(const T& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_set.insert(value);
  }

  void remove(const T& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_set.erase(value);
  }

  bool contains(const T& value) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_set.count(value) != 0;
  }

 private:
  std::set<T> m_set;
  mutable std::mutex m_lock;
};

}  // namespace Datafeed
}  // namespace Quorvel
