// Shortening and masking of credentials for log output: ticket signatures
// (the "X-TikoSig-" headers) and every other header that carries a password,
// token, cookie or authorization. Request printers, the blocking client's
// traces and the HTTP timing archive print header values through these.
#pragma once

#include <vorn/Export.h>

#include <iosfwd>
#include <string>

namespace vorn {

class HttpHeader2;

// The first five characters of a signature (all of it when shorter) and "...".
QRVQD_API std::string censor_tiko_signature(const std::string& signature);

// True for header names whose values are credentials: Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, ticket signatures and names that
// mention a password, token, secret or API key.
QRVQD_API bool is_credential_header(const std::string& name);

// The value as it may appear in a log: ticket signatures shortened, other
// credentials replaced by "[censored]", everything else unchanged.
QRVQD_API std::string censor_header_value(const std::string& name, const std::string& value);

// Prints every header line as "name: value\n" with credentials censored.
QRVQD_API void print_censored(std::ostream& os, const HttpHeader2& hdr);

}  // namespace vorn
