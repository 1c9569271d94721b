// Regular-expression support of the hex dump: compiled expressions cached by
// pattern text, and the match ranges of one dump.
#pragma once

#include <regex.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace vorn {
namespace detail {

// A POSIX basic expression, compiled without flags (case-sensitive).
struct CompiledRegex {
  regex_t re;
  int rc;  // regcomp's result; 0 when re holds an expression

  explicit CompiledRegex(const char* pattern) : rc(regcomp(&re, pattern, 0)) {}
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  ~CompiledRegex() {
    if (rc == 0) regfree(&re);
  }
};

// At most this many patterns stay compiled; the oldest goes first.
constexpr size_t kRegexCacheMax = 64;

// The compiled form of a POSIX basic expression, from the cache or freshly
// compiled (and cached); null, with the error on standard error, when it
// does not compile.
std::shared_ptr<const CompiledRegex> compile_regex(const char* regex_str);

size_t regex_cache_size();

// Appends [start, end) offsets of the matches in the first buffer_size bytes
// (up to a NUL), merging touching or overlapping ones. False when the
// pattern does not compile or matches an empty string.
bool get_match_positions(const char* buffer, int buffer_size, const char* regex_str,
                         std::vector<int>& match_positions);

}  // namespace detail
}  // namespace vorn
