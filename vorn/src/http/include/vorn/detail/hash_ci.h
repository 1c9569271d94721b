// Case-insensitive string hash and equality for the framework's hash maps
// keyed by names that compare without regard to letter case (HTTP header
// names, query parameter names, URL segments).
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

namespace detail {
// ASCII lower-casing by table: the same mapping as tolower() in the "C"
// locale, without a locale lookup per byte on the header hot path.
struct LowerTable {
  unsigned char v[256];
  constexpr LowerTable() : v() {
    for (int i = 0; i < 256; ++i)
      v[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  }
};
inline constexpr LowerTable k_lower_table{};
inline unsigned char lower_ascii(unsigned char c) noexcept { return k_lower_table.v[c]; }
}  // namespace detail

template <typename T>
struct hash_ci;

template <>
struct hash_ci<std::string> {
  // Not noexcept on purpose: the standard library then keeps each node's
  // hash in the node, so lookups, inserts and clearing never hash a stored
  // name again.
  size_t operator()(const std::string& s) const {
    uint64_t h = 0;
    for (unsigned char c : s) h = 5 * h + detail::lower_ascii(c);
    return static_cast<size_t>(h);
  }
};

template <typename T>
struct equal_ci;

template <>
struct equal_ci<std::string> {
  bool operator()(const std::string& a, const std::string& b) const noexcept {
    if (a.size() != b.size()) return false;
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
    for (size_t i = 0; i < a.size(); ++i)
      if (x[i] != y[i] && detail::lower_ascii(x[i]) != detail::lower_ascii(y[i])) return false;
    return true;
  }
};

}  // namespace vorn
