// Length-bounded number parsers, digit writers, hex conversions and the thin
// string forwarders declared in <vorn/utils/string_utils.h>.
#include <vorn/utils/string_utils.h>

#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vorn {

const int32_t g_private_hex_translate_buffer[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  -1, -1, -1, -1, -1, -1, -1, 10, 11, 12, 13, 14, 15, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

const char g_private_hex_lower_table[513] =
    "000102030405060708090a0b0c0d0e0f"
    "101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f"
    "303132333435363738393a3b3c3d3e3f"
    "404142434445464748494a4b4c4d4e4f"
    "505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f"
    "707172737475767778797a7b7c7d7e7f"
    "808182838485868788898a8b8c8d8e8f"
    "909192939495969798999a9b9c9d9e9f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
    "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
    "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeef"
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

const char hex_digits[17] = "0123456789ABCDEF";
const char hex_digits_lower[17] = "0123456789abcdef";

const double _denom[10] = {1.0,      10.0,      100.0,      1000.0,      10000.0,
                           100000.0, 1000000.0, 10000000.0, 100000000.0, 1000000000.0};

namespace {

// isspace of the default ("C") locale, without a call per character.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// True when c[0, n) is digits only.
inline bool all_digits(const char* c, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!is_digit(c[i])) return false;
  return true;
}

// Length of the run of digits at the front of c[0, n).
inline size_t digit_run(const char* c, size_t n) {
  size_t i = 0;
  while (i < n && is_digit(c[i])) ++i;
  return i;
}

// Straight-line conversion; the caller passes few enough characters that the
// value cannot overflow U.
template <typename U>
inline U direct_digits(const char* c, size_t n) {
  U v = 0;
  for (size_t i = 0; i < n; ++i) v = static_cast<U>(v * 10 + static_cast<U>(c[i] - '0'));
  return v;
}

// Eight digit characters read as one 64-bit word: true when all are digits.
inline bool eight_digits(const char* c, uint64_t& out) {
  uint64_t w;
  std::memcpy(&w, c, 8);
  // Each byte is '0'..'9' when its high nibble is 3 and adding 6 keeps it so.
  if ((w & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL ||
      ((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) != 0x3030303030303030ULL)
    return false;
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);  // pairs of digits in every other byte
  out = (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
  return true;
}

// A run of 14 to 19 digits, the first eight and the next eight a word at a
// time (19 digits cannot overflow 64 bits). False when any is not a digit.
inline bool long_digits(const char* c, size_t n, uint64_t& out) {
  uint64_t hi, lo;
  if (!eight_digits(c, hi)) return false;
  if (n >= 16) {
    if (!eight_digits(c + 8, lo)) return false;
    uint64_t v = hi * 100000000ULL + lo;
    for (size_t i = 16; i < n; ++i) {
      if (!is_digit(c[i])) return false;
      v = v * 10 + static_cast<uint64_t>(c[i] - '0');
    }
    out = v;
    return true;
  }
  uint64_t v = hi;
  for (size_t i = 8; i < n; ++i) {
    if (!is_digit(c[i])) return false;
    v = v * 10 + static_cast<uint64_t>(c[i] - '0');
  }
  out = v;
  return true;
}

// Copies at most cap - 1 characters into buf and terminates them, so the
// system library's parsers can run on text that has no NUL of its own.
inline void copy_bounded(char* buf, size_t cap, const char* c, size_t n) {
  if (n > cap - 1) n = cap - 1;
  std::memcpy(buf, c, n);
  buf[n] = 0;
}

// Skips leading '0's and white space; returns the number of characters left.
inline size_t skip_zeros_and_space(const char*& c, size_t size) {
  while (size != 0 && (*c == '0' || is_space(*c))) {
    ++c;
    --size;
  }
  return size;
}

inline size_t skip_space(const char*& c, size_t size) {
  while (size != 0 && is_space(*c)) {
    ++c;
    --size;
  }
  return size;
}

// The library's digit writer, terminated: at most 20 digits and the NUL.
size_t write_decimal(char* dest, uint64_t num) {
  const std::to_chars_result r = std::to_chars(dest, dest + 20, num);
  *r.ptr = 0;
  return static_cast<size_t>(r.ptr - dest);
}

size_t write_hex(char* dest, uint64_t num, const char* digits) {
  if (num == 0) {
    dest[0] = '0';
    dest[1] = 0;
    return 1;
  }
  char tmp[16];
  size_t n = 0;
  while (num != 0) {
    tmp[n++] = digits[num & 15];
    num >>= 4;
  }
  for (size_t i = 0; i < n; ++i) dest[i] = tmp[n - 1 - i];
  dest[n] = 0;
  return n;
}

}  // namespace

uint32_t fast_atoui32(const char* c, size_t size) {
  const size_t n = skip_zeros_and_space(c, size);
  if (n == 0) return 0;
  if (n <= 9) return direct_digits<uint32_t>(c, n);
  if (is_digit(c[0])) {
    // Digits up to the first non-digit, as strtoul reads them; too large
    // saturates, as strtoul's ULONG_MAX does below.
    uint32_t v = 0;
    const std::from_chars_result r = std::from_chars(c, c + n, v);
    return r.ec == std::errc() ? v : std::numeric_limits<uint32_t>::max();
  }
  char buf[32];
  copy_bounded(buf, sizeof buf, c, n);
  const unsigned long v = std::strtoul(buf, nullptr, 10);
  // Saturate rather than keep the low 32 bits: a wrapped length or count
  // would look valid to the caller.
  if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint64_t fast_atoui64(const char* c, size_t size) {
  const size_t n = skip_zeros_and_space(c, size);
  if (n == 0) return 0;
  if (n <= 13) return direct_digits<uint64_t>(c, n);
  uint64_t fast;
  if (n <= 19 && long_digits(c, n, fast)) return fast;
  if (is_digit(c[0])) {
    uint64_t v = 0;
    const std::from_chars_result r = std::from_chars(c, c + n, v);
    return r.ec == std::errc() ? v : std::numeric_limits<uint64_t>::max();
  }
  char buf[64];
  copy_bounded(buf, sizeof buf, c, n);
  return static_cast<uint64_t>(std::strtoull(buf, nullptr, 10));
}

int32_t fast_atoi32(const char* c, size_t size) {
  const size_t n = skip_space(c, size);
  if (n == 0) return 0;
  int64_t v;
  if (*c == '-')
    v = -static_cast<int64_t>(fast_atoui32(c + 1, n - 1));
  else if (*c == '+')
    v = static_cast<int64_t>(fast_atoui32(c + 1, n - 1));
  else
    v = static_cast<int64_t>(fast_atoui32(c, n));
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int64_t fast_atoi64(const char* c, size_t size) {
  const size_t n = skip_space(c, size);
  if (n == 0) return 0;
  if (n <= 13) {
    if (*c == '-') return -static_cast<int64_t>(fast_atoui64(c + 1, n - 1));
    if (*c == '+') return static_cast<int64_t>(fast_atoui64(c + 1, n - 1));
    return static_cast<int64_t>(fast_atoui64(c, n));
  }
  {
    // Sign and digits as strtoll reads them; out of range saturates as it does.
    const bool negative = *c == '-';
    const char* d = (*c == '-' || *c == '+') ? c + 1 : c;
    const char* e = c + n;
    uint64_t fast;
    const size_t digits = static_cast<size_t>(e - d);
    if (digits >= 14 && digits <= 18 && long_digits(d, digits, fast))
      return negative ? static_cast<int64_t>(0 - fast) : static_cast<int64_t>(fast);
    if (d < e && is_digit(*d)) {
      uint64_t u = 0;
      const std::from_chars_result r = std::from_chars(d, e, u);
      const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
      if (r.ec != std::errc() || u > limit)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      return negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    }
  }
  char buf[64];
  copy_bounded(buf, sizeof buf, c, n);
  return static_cast<int64_t>(std::strtoll(buf, nullptr, 10));
}

namespace {

double library_atof(const char* ptr, size_t size) {
  char buf[256];
  copy_bounded(buf, sizeof buf, ptr, size);
  return std::strtod(buf, nullptr);
}

// What strtod gives, for a text that is an optional sign, digits, a point
// and digits (at least one digit in all): both round correctly, and
// from_chars needs neither a copy nor a terminator. Anything else goes to
// the system library as it is.
double decimal_text(const char* ptr, size_t size) {
  const bool sign = size != 0 && (ptr[0] == '-' || ptr[0] == '+');
  const char* p = sign ? ptr + 1 : ptr;
  const char* e = ptr + size;
  const size_t whole = digit_run(p, static_cast<size_t>(e - p));
  const char* q = p + whole;
  bool plain = (whole != 0 || (q < e && *q == '.')) && size < 256;
  if (plain && q < e) {
    plain =
        *q == '.' && all_digits(q + 1, static_cast<size_t>(e - q - 1)) && (whole != 0 || e - q > 1);
  }
  if (!plain) return library_atof(ptr, size);
  double d = 0;
  const std::from_chars_result r = std::from_chars(p, e, d, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != e) return library_atof(ptr, size);
  return ptr[0] == '-' ? -d : d;
}

// Longest whole part (sign excluded) converted by integer arithmetic; longer
// ones go through the system library so that they are not truncated.
constexpr size_t k_max_direct_whole = 9;
constexpr size_t k_max_direct_integer = 18;

// Integers below 2^53 and powers of ten up to 10^22 are exact doubles, so one
// division of the two rounds correctly.
constexpr uint64_t k_exact_mantissa = uint64_t{1} << 53;
const uint64_t k_pow10[10] = {1,      10,      100,      1000,      10000,
                              100000, 1000000, 10000000, 100000000, 1000000000};

}  // namespace

double fast_atof(const char* ptr, size_t size) {
  if (size == 0) return 0.0;
  size_t k = 0;
  if (ptr[0] != '.') {
    const void* dot = std::memchr(ptr, '.', size);
    if (dot == nullptr) {
      // An integer text. Read in 64 bits (or by the system library when
      // longer) so that values beyond 32 bits keep their value.
      const char* c = ptr;
      const size_t n = skip_space(c, size);
      const size_t digits = (n != 0 && (*c == '-' || *c == '+')) ? n - 1 : n;
      if (digits <= k_max_direct_integer) return static_cast<double>(fast_atoi64(ptr, size));
      return library_atof(ptr, size);
    }
    k = static_cast<size_t>(static_cast<const char*>(dot) - ptr);
  }
  const size_t f = size - 1 - k;
  if (f > 9) return decimal_text(ptr, size);
  const char* frac_text = ptr + k + 1;
  const uint32_t frac = fast_atoui32(frac_text, f);
  const bool sign = k != 0 && (ptr[0] == '-' || ptr[0] == '+');
  const size_t whole_len = sign ? k - 1 : k;
  if (whole_len > k_max_direct_whole) return decimal_text(ptr, size);
  const char* whole_text = sign ? ptr + 1 : ptr;
  const uint32_t whole = fast_atoui32(whole_text, whole_len);
  // The sum of the whole part and the divided fraction rounds twice and can
  // miss the nearest double by one unit; digits-only texts are read in one
  // step instead. Other bytes keep the unvalidated reading below.
  const char* w = whole_text;
  const size_t wn = skip_zeros_and_space(w, whole_len);
  if (all_digits(w, wn) && all_digits(frac_text, f)) {
    const uint64_t mantissa = uint64_t{whole} * k_pow10[f] + frac;
    double v;
    if (mantissa <= k_exact_mantissa)
      v = static_cast<double>(mantissa) / _denom[f];
    else
      v = decimal_text(w, static_cast<size_t>(ptr + size - w));
    return sign && ptr[0] == '-' ? -v : v;
  }
  const double fraction = static_cast<double>(frac) / _denom[f];
  if (sign)
    return ptr[0] == '-' ? -static_cast<double>(whole) - fraction
                         : static_cast<double>(whole) + fraction;
  return static_cast<double>(whole) + fraction;
}

size_t itoa(char* dest, uint64_t num) { return write_decimal(dest, num); }

size_t itoa(char* dest, uint32_t num) { return write_decimal(dest, num); }

size_t itoa_base16(char* dest, uint64_t num) { return write_hex(dest, num, hex_digits); }

size_t itoa_base16_lower(char* dest, uint64_t num) {
  return write_hex(dest, num, hex_digits_lower);
}

bool hex_to_binary(void* dest_buf, const char* input, size_t input_size) {
  if ((input_size & 1) != 0) return false;
  unsigned char* dest = static_cast<unsigned char*>(dest_buf);
  for (size_t i = 0; i < input_size; i += 2) {
    const int32_t hi = g_private_hex_translate_buffer[static_cast<unsigned char>(input[i])];
    const int32_t lo = g_private_hex_translate_buffer[static_cast<unsigned char>(input[i + 1])];
    if (hi < 0 || lo < 0) return false;
    *dest++ = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

int hex_to_binary_buffer_size(size_t input_length) {
  if ((input_length & 1) != 0) return -1;
  return static_cast<int>(input_length / 2);
}

std::string to_hex_lower(const void* buff, size_t size) {
  std::string out;
  out.reserve(2 * size);
  const unsigned char* p = static_cast<const unsigned char*>(buff);
  for (size_t i = 0; i < size; ++i) out.append(g_private_hex_lower_table + 2 * p[i], 2);
  return out;
}

int strcasecmp(const char* s1, const char* s2) { return ::strcasecmp(s1, s2); }

int strncasecmp(const char* s1, const char* s2, size_t n) { return ::strncasecmp(s1, s2, n); }

int ffs(int i) { return ::ffs(i); }

const char* get_basename(const char* path) {
  while (*path == '.') ++path;
  const char* base = path;
  for (const char* p = path; *p != 0; ++p) {
    if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
  }
  return base;
}

void join(std::string* dest, const std::vector<std::string>& tokens, char delim) {
  if (tokens.empty()) return;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    dest->append(tokens[i]);
    dest->push_back(delim);
  }
  dest->append(tokens.back());
}

std::string join(const std::vector<std::string>& tokens, char delim) {
  std::string out;
  join(&out, tokens, delim);
  return out;
}

}  // namespace vorn
