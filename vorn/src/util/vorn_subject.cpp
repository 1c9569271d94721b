// Dotted-subject matching for the local message bus and the logger's debug
// filters.
#include <vorn/utils/string_utils.h>

#include <cstring>

namespace vorn {

namespace {

inline bool is_tail_wildcard(char p) { return p == '+' || p == '>'; }

// The pattern is [P, pend): bounded so that the alternatives of a '|' list can
// be matched in place without copying them.
bool subjcmp_bounded(const char* s, const char* p, const char* pend) {
  for (;;) {
    const char pc = p < pend ? *p : 0;
    if (*s == 0 && p == pend) return true;
    const char* sdot = std::strchr(s, '.');
    const char* pdot = static_cast<const char*>(std::memchr(p, '.', static_cast<size_t>(pend - p)));
    if (sdot != nullptr) {
      if (pdot == nullptr) return is_tail_wildcard(pc);
      if (is_tail_wildcard(pc)) return true;
      if (pc != '*') {
        const size_t slen = static_cast<size_t>(sdot - s);
        const size_t plen = static_cast<size_t>(pdot - p);
        if (slen != plen || std::memcmp(s, p, slen) != 0) return false;
      }
      s = sdot + 1;
      p = pdot + 1;
      continue;
    }
    const size_t slen = std::strlen(s);
    if (pdot != nullptr) {
      // The subject's last token: only a following '+' (which may match
      // nothing) lets a longer pattern match.
      if (pdot + 1 >= pend || pdot[1] != '+') return false;
      if (pc == '*') return true;
      const size_t plen = static_cast<size_t>(pdot - p);
      return slen == plen && std::memcmp(s, p, slen) == 0;
    }
    if (pc == '*' || is_tail_wildcard(pc)) return true;
    return slen == static_cast<size_t>(pend - p) && std::memcmp(s, p, slen) == 0;
  }
}

}  // namespace

bool subjcmp(const char* actual_subj, const char* register_subj) {
  return subjcmp_bounded(actual_subj, register_subj, register_subj + std::strlen(register_subj));
}

bool multisubjcmp(const char* actual_subj, const char* registered_subjects) {
  const char* p = registered_subjects;
  for (;;) {
    const char* bar = std::strchr(p, '|');
    if (bar == nullptr) return subjcmp_bounded(actual_subj, p, p + std::strlen(p));
    if (subjcmp_bounded(actual_subj, p, bar)) return true;
    p = bar + 1;
  }
}

}  // namespace vorn
