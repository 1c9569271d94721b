// The status line of a response as both client parsers read it: one
// strictly formed line, so that a client never reads a reply differently
// from a proxy or cache in front of it.
#pragma once

#include <vorn/detail/http_constants.h>

namespace vorn {
namespace http_detail {

struct StatusLine {
  enum Result { OK, BAD_VERSION, BAD_STATUS } result = BAD_VERSION;
  HttpVersion version = HTTPVERSION_UNDEFINED;
  int status = 0;
  const char* reason = nullptr;  // [reason, reason_end): may be empty
  const char* reason_end = nullptr;
};

// Reads [text, line_end), the line without its CR LF: "HTTP/1.1" or
// "HTTP/1.0", one space, three digits (100 or more), and either the end of the
// line or one space and a reason phrase. Refused: any other version text,
// more than one blank before the code, a code of other than three digits, and
// a control byte other than a tab anywhere in the line (a NUL, or a CR or LF
// that would make a bare line end).
StatusLine parse_status_line(const char* text, const char* line_end);

}  // namespace http_detail
}  // namespace vorn
