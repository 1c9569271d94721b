// Case-insensitive string hash and equality for the framework's hash maps
// keyed by names that compare without regard to letter case (HTTP header
// names, query parameter names, URL segments).
#pragma once

#include <cctype>
#include <cstdint>
#include <string>

namespace vorn {

template <typename T>
struct hash_ci;

template <>
struct hash_ci<std::string> {
  size_t operator()(const std::string& s) const noexcept {
    uint64_t h = 0;
    for (unsigned char c : s) h = 5 * h + static_cast<uint64_t>(std::tolower(c));
    return static_cast<size_t>(h);
  }
};

template <typename T>
struct equal_ci;

template <>
struct equal_ci<std::string> {
  bool operator()(const std::string& a, const std::string& b) const noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

}  // namespace vorn
