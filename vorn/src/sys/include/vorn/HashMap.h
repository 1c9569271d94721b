// The framework's hash map: the standard unordered map with a default bucket
// hint, used by the logger's statement counts and other framework tables.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>

namespace vorn {

template <class Key, class Value, class Hash = std::hash<Key>, class Eq = std::equal_to<Key>>
class HashMap : public std::unordered_map<Key, Value, Hash, Eq> {
 public:
  static constexpr size_t N0 = 100;  // default bucket hint

  explicit HashMap(size_t buckets = N0) : std::unordered_map<Key, Value, Hash, Eq>(buckets) {}
};

}  // namespace vorn
