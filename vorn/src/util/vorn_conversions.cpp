// Length-bounded number parsers, digit writers, hex conversions and the thin
// string forwarders declared in <vorn/utils/string_utils.h>.
#include <vorn/utils/string_utils.h>

#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr uint64_t k_zeros = 0x3030303030303030ULL;  // eight '0' characters
constexpr uint64_t k_high_nibbles = 0xF0F0F0F0F0F0F0F0ULL;

// The bytes of w that are not digit characters, marked in their high nibble.
// A byte's check cannot be spoilt by the carry of the bytes after it in
// memory, so the lowest marked byte is always the first non-digit.
inline uint64_t non_digits(uint64_t w) {
  // A digit's high nibble is 3, and stays 3 when 6 is added.
  return ((w & k_high_nibbles) ^ k_zeros) |
         (((w + 0x0606060606060606ULL) & k_high_nibbles) ^ k_zeros);
}

// Eight digit values (0..9, the first in the lowest byte) as one number.
inline uint64_t combine_eight(uint64_t d) {
  d = (d * 10) + (d >> 8);  // pairs of digits in every other byte
  return (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

// Eight digit characters read as one 64-bit word: true when all are digits.
inline bool eight_digits(const char* c, uint64_t& out) {
  uint64_t w;
  std::memcpy(&w, c, 8);
  if (non_digits(w) != 0) return false;
  out = combine_eight(w - k_zeros);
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

// The eight decimal digits of x (below 10^8, leading zeros included) as
// values 0..9, the first in the lowest byte: halves of four digits, then
// pairs, then single digits, each split by a multiplication that stands for
// the division within every lane at once.
inline uint64_t eight_digit_values(uint32_t x) {
  uint64_t v = (x / 10000) | (uint64_t{x % 10000} << 32);
  uint64_t q = ((v * 10486) >> 20) & 0x0000007F0000007FULL;  // n / 100 for n below 10^4
  v = q | ((v - q * 100) << 16);
  q = ((v * 103) >> 10) & 0x000F000F000F000FULL;  // n / 10 for n below 100
  return q | ((v - q * 10) << 8);
}

inline void store_eight(char* dest, uint32_t x) {
  const uint64_t chars = eight_digit_values(x) + k_zeros;
  std::memcpy(dest, &chars, 8);
}

// The library's digit writer for up to eight digits. Longer numbers are
// written as a leading group and eight-digit groups; the leading group is
// stored as a whole word whose spare bytes the next group overwrites, so
// nothing lands beyond the digits and their NUL.
size_t write_decimal(char* dest, uint64_t num) {
  if (num < 100000000) {
    const std::to_chars_result r = std::to_chars(dest, dest + 8, num);
    *r.ptr = 0;
    return static_cast<size_t>(r.ptr - dest);
  }
  const bool huge = num >= 10000000000000000ULL;
  const uint64_t lead = huge ? num / 10000000000000000ULL : num / 100000000;
  const uint64_t rest = huge ? num % 10000000000000000ULL : num % 100000000;
  const uint64_t values = eight_digit_values(static_cast<uint32_t>(lead));  // lead >= 1
  const unsigned zeros = static_cast<unsigned>(__builtin_ctzll(values)) >> 3;
  const uint64_t chars = (values >> (8 * zeros)) + k_zeros;
  std::memcpy(dest, &chars, 8);
  char* w = dest + (8 - zeros);
  if (huge) {
    store_eight(w, static_cast<uint32_t>(rest / 100000000));
    w += 8;
  }
  store_eight(w, static_cast<uint32_t>(rest % 100000000));
  w += 8;
  *w = 0;
  return static_cast<size_t>(w - dest);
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
    if (digits >= 14 && digits <= 19 && long_digits(d, digits, fast)) {
      // Nineteen digits may pass the signed range: saturate as strtoll does.
      const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
      if (fast > limit)
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      return negative ? static_cast<int64_t>(0 - fast) : static_cast<int64_t>(fast);
    }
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

// Appends the digits that start at c (up to e) to v one character at a
// time; returns where the run ends. v wraps past 20 digits, so the caller
// bounds the count.
inline const char* append_digits(const char* c, const char* e, uint64_t& v) {
  while (c < e && is_digit(*c)) {
    v = v * 10 + static_cast<uint64_t>(*c - '0');
    ++c;
  }
  return c;
}

// Powers of ten as integers, 10^0 to 10^19.
const uint64_t k_pow10_u64[20] = {1ULL,
                                  10ULL,
                                  100ULL,
                                  1000ULL,
                                  10000ULL,
                                  100000ULL,
                                  1000000ULL,
                                  10000000ULL,
                                  100000000ULL,
                                  1000000000ULL,
                                  10000000000ULL,
                                  100000000000ULL,
                                  1000000000000ULL,
                                  10000000000000ULL,
                                  100000000000000ULL,
                                  1000000000000000ULL,
                                  10000000000000000ULL,
                                  100000000000000000ULL,
                                  1000000000000000000ULL,
                                  10000000000000000000ULL};

// A text of 17 to 20 characters, digits with a point among the first 16:
// its digits as one number m, and the count f of those after the point;
// false for any other text. The first 16 digits are gathered without the
// point in one vector (each byte from its own place before the point, from
// the next place after it), checked and combined there, so that neither
// the work nor a branch depends on where the point stands.
inline bool long_decimal(const char* p, const char* e, uint64_t& m, size_t& f) {
#if defined(__SSE2__)
  const size_t len = static_cast<size_t>(e - p);
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  // A byte is a digit when it minus '0' is below 10 unsigned: signed after
  // a shift by 128.
  const __m128i shift = _mm_set1_epi8(static_cast<char>('0' + 128));
  const __m128i ten = _mm_set1_epi8(static_cast<char>(10 - 128));
  const unsigned text_digits =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(_mm_sub_epi8(text, shift), ten)));
  const size_t k = static_cast<size_t>(__builtin_ctz(~text_digits));  // bit 16 up is set
  if (k >= 16 || p[k] != '.') return false;
  const __m128i place = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i before = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(k)), place);
  const __m128i digits = _mm_or_si128(_mm_and_si128(before, text), _mm_andnot_si128(before, next));
  if (_mm_movemask_epi8(_mm_cmplt_epi8(_mm_sub_epi8(digits, shift), ten)) != 0xFFFF) return false;
  // Pairs, fours and eights of digits by multiply-add in 16-bit lanes.
  const __m128i values = _mm_sub_epi8(digits, _mm_set1_epi8('0'));
  const __m128i zero = _mm_setzero_si128();
  const __m128i by10 = _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1);
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(values, zero), by10),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(values, zero), by10));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours),
                                        _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  uint64_t v =
      static_cast<uint64_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(eights))) * 100000000ULL +
      static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
  // The digits past the first 16 (0 to 3) end the text.
  for (const char* c = p + 17; c < e; ++c) {
    if (!is_digit(*c)) return false;
    v = v * 10 + static_cast<uint64_t>(*c - '0');
  }
  m = v;
  f = len - 1 - k;
  return true;
#else
  (void)p;
  (void)e;
  (void)m;
  (void)f;
  return false;
#endif
}

// Doubles 10^0..10^22 are exact.
const double k_pow10_exact[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

using u128 = unsigned __int128;

// The sign of m / p - x * 2^g, exactly. The callers pass x * 2^g within a
// few units of m / p, so neither side leaves 128 bits.
inline int compare_quotient(uint64_t m, uint64_t p, uint64_t x, int g) {
  u128 lhs = m;
  u128 rhs = static_cast<u128>(x) * p;
  if (g <= 0)
    lhs <<= -g;
  else
    rhs <<= g;
  return (lhs > rhs) - (lhs < rhs);
}

// The double nearest to m / p, from a first guess within a few units: the
// guess is stepped while the exact quotient lies beyond a midpoint next to
// it (a tie goes to the even significand). Slow, and seldom needed.
double step_to_nearest(uint64_t m, uint64_t p, double guess) {
  constexpr uint64_t hidden = uint64_t{1} << 52;
  uint64_t bits;
  std::memcpy(&bits, &guess, sizeof bits);
  for (;;) {
    const uint64_t s = (bits & (hidden - 1)) | hidden;
    const int e = static_cast<int>(bits >> 52) - 1075;  // guess = s * 2^e
    const int up = compare_quotient(m, p, 2 * s + 1, e - 1);
    if (up > 0 || (up == 0 && (s & 1) != 0)) {
      ++bits;
      continue;
    }
    // At the bottom of a binade the double below is half a unit away.
    const int down = s == hidden ? compare_quotient(m, p, 4 * s - 1, e - 2)
                                 : compare_quotient(m, p, 2 * s - 1, e - 1);
    if (down < 0 || (down == 0 && (s & 1) != 0)) {
      --bits;
      continue;
    }
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
}

const long double k_pow10_extended[20] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,
                                          1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
                                          1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L};

// m / 10^f rounded to the nearest double (ties to even), m and f from at
// most 19 digits. Below 2^53 both operands are exact doubles and one
// division rounds correctly (every price of up to 15 digits). Above, the
// 64-bit significand of the extended format holds m and 10^f exactly, and
// its quotient, rounded once to 64 bits, narrows to the nearest double
// unless it lies exactly halfway between two doubles (its eleven extra bits
// 10000000000): only then can the true quotient lie on the other side, and
// the exact comparison decides.
inline double nearest_quotient(uint64_t m, size_t f) {
  if (m <= k_exact_mantissa) return static_cast<double>(m) / k_pow10_exact[f];
  static_assert(std::numeric_limits<long double>::digits == 64,
                "the extended format's 64-bit significand");
  const long double q = static_cast<long double>(m) / k_pow10_extended[f];
  uint64_t significand;
  std::memcpy(&significand, &q, sizeof significand);
  const double v = static_cast<double>(q);
  if ((significand & 0x7FF) != 0x400) return v;
  return step_to_nearest(m, k_pow10_u64[f], v);
}

// The common shapes, read in one pass: an optional sign, then digits with
// one point (at most 19 digits), or at most 16 digits without one. The
// result is what the general reading below gives for the same text: the
// nearest double for a text with a point, the exact 64-bit integer
// otherwise. False for any other text, which the general reading takes.
inline bool plain_decimal(const char* ptr, size_t size, double& out) {
  const char* e = ptr + size;
  const bool negative = ptr[0] == '-';
  const char* p = (negative || ptr[0] == '+') ? ptr + 1 : ptr;
  const size_t len = static_cast<size_t>(e - p);
  uint64_t m = 0;
  size_t f;
  if (len > 16) {
    if (len > 20 || !long_decimal(p, e, m, f)) return false;
  } else {
    const char* q = append_digits(p, e, m);
    if (q == e) {
      if (q == p) return false;
      out = static_cast<double>(negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m));
      return true;
    }
    if (*q != '.' || append_digits(q + 1, e, m) != e) return false;
    f = static_cast<size_t>(e - q - 1);
  }
  const double v = nearest_quotient(m, f);
  out = negative ? -v : v;
  return true;
}

}  // namespace

double fast_atof(const char* ptr, size_t size) {
  if (size == 0) return 0.0;
  double plain;
  if (plain_decimal(ptr, size, plain)) return plain;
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
