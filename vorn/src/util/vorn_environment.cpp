// Snapshot of the process environment with exact and case-insensitive lookup.
#include <vorn/utils/environment.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

// The process environment as an array of "NAME=value" strings ending in a null entry; both the
// snapshot builder and the live scan walk it.
extern char** environ;

namespace vorn {

namespace {

// Orders names byte by byte, so "Path" and "PATH" are distinct keys of the exact map.
struct CaseCompare {
  bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

// Orders names after folding each byte with toupper, so names that differ only in case are the
// same key of the case map.
struct iCaseCompare {
  bool operator()(const char* a, const char* b) const {
    for (;; ++a, ++b) {
      const int ca = std::toupper(static_cast<unsigned char>(*a));
      const int cb = std::toupper(static_cast<unsigned char>(*b));
      if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
      // Reached only when the folded characters are equal, so both strings end here together and
      // neither is less than the other.
      if (*a == 0) return false;
    }
  }
};

using ExactMap = std::map<const char*, std::string, CaseCompare>;
using CaseMap = std::map<const char*, std::string, iCaseCompare>;

// Its only job is its destructor, which runs at static destruction, frees the snapshot and
// switches later lookups to scanning environ directly.
class deleter {
 public:
  constexpr deleter() = default;
  ~deleter();
};

// Declared in this order so that the flag and the pointers are constant
// initialised before anything can run a lookup.
std::mutex g_mx;
// Once set it is never cleared, so every lookup after static destruction reads environ live.
bool g_deleted = false;
// Null until the first lookup; build_snapshot sets this and g_data together while g_mx is held.
CaseMap* g_idata = nullptr;
ExactMap* g_data = nullptr;
deleter g_deleter;

using Lock = std::lock_guard<std::mutex>;

// The case map only borrows the name pointers, so it goes first; the names are then freed through
// the exact map, which owns them.
void free_snapshot(ExactMap* data, CaseMap* idata) {
  delete idata;
  if (data != nullptr) {
    // Both maps point at the same name copies; the exact map holds each once.
    for (auto& entry : *data) std::free(const_cast<char*>(entry.first));
    delete data;
  }
}

// The pointers are detached and the flag set under the lock, and the freeing happens after it, so
// a concurrent lookup finds either a whole snapshot or the flag.
deleter::~deleter() {
  ExactMap* data;
  CaseMap* idata;
  {
    Lock lock(g_mx);
    g_deleted = true;
    data = g_data;
    idata = g_idata;
    g_data = nullptr;
    g_idata = nullptr;
  }
  free_snapshot(data, idata);
}

// The Lock parameter shows the caller holds g_mx. Entries without '=' and names whose copy cannot
// be allocated are skipped.
void build_snapshot(const Lock&) {
  auto data = new ExactMap;
  auto idata = new CaseMap;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    const size_t name_len = static_cast<size_t>(eq - *e);
    char* name = static_cast<char*>(std::malloc(name_len + 1));
    if (name == nullptr) continue;
    std::memcpy(name, *e, name_len);
    name[name_len] = 0;
    if (!data->emplace(name, std::string(eq + 1)).second) {
      std::free(name);  // the first occurrence wins
      continue;
    }
    // A name equal to an earlier one apart from case is already a key here, so this emplace leaves
    // the first value: with "Path=a" then "PATH=b", looking up "path" gives "a".
    idata->emplace(name, std::string(eq + 1));
  }
  g_data = data;
  g_idata = idata;
}

// Builds the snapshot on first use; an exact match wins over a case-insensitive one.
std::optional<std::string> getenv_impl(const Lock& lock, const char* key) {
  if (g_data == nullptr) build_snapshot(lock);
  auto exact = g_data->find(key);
  if (exact != g_data->end()) return exact->second;
  auto folded = g_idata->find(key);
  if (folded != g_idata->end()) return folded->second;
  return std::nullopt;
}

// Lengths are compared first, so the loop never reads past the end of key.
bool same_name_ignoring_case(const char* name, size_t name_len, const char* key) {
  if (std::strlen(key) != name_len) return false;
  for (size_t i = 0; i < name_len; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) !=
        std::toupper(static_cast<unsigned char>(key[i])))
      return false;
  }
  return true;
}

// Rescans environ on every call with the snapshot's priority: an exact match returns at once,
// otherwise the first case-insensitive match found is the answer.
std::optional<std::string> getenv_impl_deleted(const Lock&, const char* key) {
  const size_t key_len = std::strlen(key);
  const char* folded = nullptr;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    const size_t name_len = static_cast<size_t>(eq - *e);
    if (name_len == key_len && std::memcmp(*e, key, key_len) == 0) return std::string(eq + 1);
    if (folded == nullptr && same_name_ignoring_case(*e, name_len, key)) folded = eq + 1;
  }
  if (folded != nullptr) return std::string(folded);
  return std::nullopt;
}

// The lock covers the whole lookup, including a lazy snapshot build.
std::optional<std::string> lookup(const char* key) {
  Lock lock(g_mx);
  return g_deleted ? getenv_impl_deleted(lock, key) : getenv_impl(lock, key);
}

}  // namespace

// An unset name and a name set to an empty value both give an empty string.
std::string getenv(const char* key) { return lookup(key).value_or(std::string()); }

// A null default also gives an empty string.
std::string getenv(const char* key, const char* defval) {
  auto v = lookup(key);
  if (v) return *v;
  return defval != nullptr ? std::string(defval) : std::string();
}

std::string getenv(const char* key, const std::string& defval) {
  return lookup(key).value_or(defval);
}

// Only an unset name gives defval; strtol reads leading decimal digits, so "12abc" gives 12 and a
// set value with no digits gives 0.
int getenv_int(const char* key, int defval) {
  auto v = lookup(key);
  if (!v) return defval;
  return static_cast<int>(std::strtol(v->c_str(), nullptr, 10));
}

}  // namespace vorn
