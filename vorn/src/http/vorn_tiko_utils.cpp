// Credential censoring for log output.
#include <vorn/tiko_utils.h>

#include <vorn/HttpHeader2.h>

#include "http/http_internal.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <ostream>

namespace vorn {

namespace {
// Matched without regard to case and only at the start of a name, so "x-tikosig-abc" counts as a
// signature header. A name equal to the prefix alone also counts.
const char k_sig_prefix[] = "X-TikoSig-";
const size_t k_sig_prefix_len = sizeof(k_sig_prefix) - 1;

bool is_signature(const std::string& name) {
  return name.size() >= k_sig_prefix_len &&
         ::strncasecmp(name.c_str(), k_sig_prefix, k_sig_prefix_len) == 0;
}

// Works on a copy. Each char goes through unsigned char before std::tolower because passing a
// negative char value to tolower is undefined.
std::string lower(const std::string& s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return l;
}
}  // namespace

// Keeps the first five characters and appends "...". A shorter value is kept whole, so "abc"
// becomes "abc...".
std::string censor_tiko_signature(const std::string& signature) {
  return signature.substr(0, 5) + "...";
}

// The checks run in a fixed order: the signature prefix, then exact lowercased names, then
// substrings anywhere in the lowercased name. For example, "X-Auth-Token" lowers to
// "x-auth-token", which contains "token", so it counts.
bool is_credential_header(const std::string& name) {
  if (is_signature(name)) return true;
  const std::string l = lower(name);
  static const char* const exact[] = {"authorization", "proxy-authorization", "cookie",
                                      "set-cookie", "set-cookie2"};
  for (const char* e : exact)
    if (l == e) return true;
  // "sessionid": the login service's session id opens the session like a token.
  static const char* const parts[] = {"password", "passwd", "token",    "secret",
                                      "api-key",  "apikey", "sessionid"};
  for (const char* p : parts)
    if (l.find(p) != std::string::npos) return true;
  return false;
}

std::string censor_header_value(const std::string& name, const std::string& value) {
  // Signatures also pass is_credential_header, so they must be tested first to get the
  // five-character form instead of "[censored]".
  if (is_signature(name)) return censor_tiko_signature(value);
  if (is_credential_header(name)) return "[censored]";
  return value;
}

void print_censored(std::ostream& os, const HttpHeader2& hdr) {
  for (const auto& l : hdr) os << l.first << ": " << censor_header_value(l.first, l.second) << "\n";
}

namespace http_detail {

// Copies the buffer line by line, leaving a line unchanged when it has no colon or starts with
// one. A credential line is rebuilt as name, colon, one space, censored value, and the original
// line ending. "Cookie:  a=b\r\n" becomes "Cookie: [censored]\r\n". A last line without LF is
// handled too.
std::string censor_header_lines(const char* p, size_t n) {
  std::string out;
  out.reserve(n);
  size_t b = 0;
  while (b < n) {
    const char* nl = static_cast<const char*>(std::memchr(p + b, '\n', n - b));
    const size_t e = nl ? static_cast<size_t>(nl - p) : n;  // line end, without its LF
    size_t ce = e;                                          // content end, without a CR
    // A CR before the LF stays out of the value and is copied back after it.
    if (ce > b && p[ce - 1] == '\r') --ce;
    // The search stops at the content end, so a colon on a later line is never taken for this
    // line's separator.
    const char* colon = static_cast<const char*>(std::memchr(p + b, ':', ce - b));
    bool censored = false;
    if (colon != nullptr && colon != p + b) {
      const std::string name(p + b, colon);
      if (is_credential_header(name)) {
        size_t v = static_cast<size_t>(colon - p) + 1;
        while (v < ce && (p[v] == ' ' || p[v] == '\t')) ++v;
        out.append(p + b, static_cast<size_t>(colon - (p + b)) + 1);
        out += ' ';
        out += censor_header_value(name, std::string(p + v, ce - v));
        // Appends the stripped CR, if any, and the LF when one was found.
        out.append(p + ce, (nl ? e + 1 : e) - ce);
        censored = true;
      }
    }
    if (!censored) out.append(p + b, (nl ? e + 1 : e) - b);
    b = nl ? e + 1 : n;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const CensoredDump& d) {
  // Writes the stored text through dump.
  dump(os, d.m_text.data(), d.m_text.size());
  return os;
}

}  // namespace http_detail

}  // namespace vorn
