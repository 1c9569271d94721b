// Thread-safe environment lookups for framework code.
//
// The environment is copied once, at the first lookup, and later lookups are
// answered from that copy under one lock; names match exactly first and then
// without regard to letter case. Changes made to the process environment after
// the first lookup are not seen. During program exit, once the copy has been
// destroyed, lookups scan the live environment instead.
#pragma once

#include <string>

#include <vorn/Export.h>

namespace vorn {

// The value, or the empty string when the variable is not set.
QRVQD_API std::string getenv(const char* key);
// The value (even when empty), or defval when the variable is not set.
QRVQD_API std::string getenv(const char* key, const char* defval);
QRVQD_API std::string getenv(const char* key, const std::string& defval);
// The value read as a base-10 integer (0 when it does not start with one),
// or defval when the variable is not set.
QRVQD_API int getenv_int(const char* key, int defval);

}  // namespace vorn
