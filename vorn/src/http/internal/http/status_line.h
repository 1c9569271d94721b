// The status line of a response as both client parsers read it.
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

// Reads [text, line_end), the line without its CR LF: a version token that
// is a beginning of "HTTP/1.1" (HTTP/1.1; "HTTP/1." too) or "HTTP/1.0"
// (HTTP/1.0), white space, a code of three digits (100 or more), and the
// reason phrase: what follows the white space after the code, which may be
// none (as in "200OK"), up to the line end. Refused: any other version
// token, a code of other than three digits, and a NUL, CR or LF anywhere in
// the line (a bare line end to some readers). Other control bytes may stand
// in the reason; whoever logs it escapes them.
StatusLine parse_status_line(const char* text, const char* line_end);

}  // namespace http_detail
}  // namespace vorn
