/*
 * Pops the earliest error from OpenSSL's per-thread error queue into text_out and returns its
 * code; with an empty queue it reports the caller's fallback text and code instead.
 */
#include <vorn/private/openssl_error.h>

#include <openssl/err.h>

namespace vorn {

unsigned long take_openssl_error(std::string& text_out, const char* if_none,
                                 unsigned long if_none_code) {
  unsigned long code = ERR_get_error();
  if (code == 0) {
    text_out = if_none;
    return if_none_code;
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  text_out = buf;
  return code;
}

}  // namespace vorn
