// Number helpers shared by the JSON reader, writer and
// value tree.
#include "json/json_detail.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vorn/utils/string_utils.h>

namespace vorn {
namespace json_detail {

bool text_to_boolean(const char* s) {
  if (vorn::strcasecmp(s, "false") == 0 || vorn::strcasecmp(s, "no") == 0) return false;
  if (vorn::strcasecmp(s, "true") == 0 || vorn::strcasecmp(s, "yes") == 0) return true;
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtol(s, nullptr, 10))) != 0;
}

int64_t saturating_int64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

size_t format_double(char* out, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  // The shortest digits that read back as d, laid out as printf's %.16g
  // would (%.17g when 16 digits cannot hold the value).
  char sci[40];
  const std::to_chars_result r =
      std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int nd = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  bool exp_negative = false;
  if (p < r.ptr) {
    ++p;
    if (*p == '-' || *p == '+') exp_negative = *p++ == '-';
    for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
  }
  if (exp_negative) exp = -exp;
  const int precision = nd > 16 ? 17 : 16;
  bool has_point = false;
  if (exp < -4 || exp >= precision) {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(nd - 1));
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    const int ae = exp < 0 ? -exp : exp;
    if (ae >= 100) *o++ = static_cast<char>('0' + ae / 100);
    *o++ = static_cast<char>('0' + ae / 10 % 10);
    *o++ = static_cast<char>('0' + ae % 10);
    has_point = true;
  } else if (exp >= 0) {
    for (int i = 0; i <= exp; ++i) *o++ = i < nd ? digits[i] : '0';
    if (nd > exp + 1) {
      *o++ = '.';
      std::memcpy(o, digits + exp + 1, static_cast<size_t>(nd - exp - 1));
      o += nd - exp - 1;
      has_point = true;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<size_t>(nd));
    o += nd;
    has_point = true;
  }
  if (!has_point) {
    *o++ = '.';
    *o++ = '0';
  }
  return static_cast<size_t>(o - out);
}

double parse_double(const char* s, size_t n) {
  const char* b = s;
  const char* e = s + n;
  if (b != e && *b == '+') ++b;
  double d = 0;
  std::from_chars_result r = std::from_chars(b, e, d);
  if (r.ec == std::errc()) return d;
  // Out of range and odd texts ("-", ".e"): strtod saturates to infinity or
  // underflows to zero, and gives 0 where nothing can be read.
  std::string copy(s, n);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace json_detail
}  // namespace vorn
