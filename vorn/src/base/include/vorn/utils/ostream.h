// The log-context hook: one process-wide callback through which the text
// stream of every log statement passes before the statement's own text, so a
// component (the HTTP service, for one) can prefix lines with its context.
// Also lets wide text be inserted into the narrow streams the logger uses.
#pragma once

#include <vorn/Export.h>

#include <ostream>
#include <string>

namespace vorn {
namespace Detail {
namespace VornOStream {

typedef std::ostream& (*log_context_cb)(std::ostream&);

// Installs cb as the process-wide context callback; a null cb removes it.
QRVQD_API void set_log_context_cb(log_context_cb cb);

// Returns cb(os) when a callback is installed, otherwise os.
QRVQD_API std::ostream& _vorn_log_context(std::ostream& os);

// Wide text into a narrow log stream, converted by the global locale.
QRVQD_API std::ostream& operator<<(std::ostream& os, const std::wstring& s);
QRVQD_API std::ostream& operator<<(std::ostream& os, const wchar_t* s);
QRVQD_API std::ostream& operator<<(std::ostream& os, wchar_t c);

}  // namespace VornOStream
}  // namespace Detail
}  // namespace vorn
