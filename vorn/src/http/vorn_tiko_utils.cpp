// Credential censoring for log output.
#include <vorn/tiko_utils.h>

#include <vorn/HttpHeader2.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <ostream>

namespace vorn {

namespace {
const char k_sig_prefix[] = "X-TikoSig-";
const size_t k_sig_prefix_len = sizeof(k_sig_prefix) - 1;

bool is_signature(const std::string& name) {
  return name.size() >= k_sig_prefix_len && ::strncasecmp(name.c_str(), k_sig_prefix, k_sig_prefix_len) == 0;
}

std::string lower(const std::string& s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return l;
}
}  // namespace

std::string censor_tiko_signature(const std::string& signature) { return signature.substr(0, 5) + "..."; }

bool is_credential_header(const std::string& name) {
  if (is_signature(name)) return true;
  const std::string l = lower(name);
  static const char* const exact[] = {"authorization", "proxy-authorization", "cookie", "set-cookie",
                                      "set-cookie2"};
  for (const char* e : exact)
    if (l == e) return true;
  static const char* const parts[] = {"password", "passwd", "token", "secret", "api-key", "apikey"};
  for (const char* p : parts)
    if (l.find(p) != std::string::npos) return true;
  return false;
}

std::string censor_header_value(const std::string& name, const std::string& value) {
  if (is_signature(name)) return censor_tiko_signature(value);
  if (is_credential_header(name)) return "[censored]";
  return value;
}

void print_censored(std::ostream& os, const HttpHeader2& hdr) {
  for (const auto& l : hdr) os << l.first << ": " << censor_header_value(l.first, l.second) << "\n";
}

}  // namespace vorn
