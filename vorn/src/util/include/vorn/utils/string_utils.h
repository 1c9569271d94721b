// String and number helpers of the framework's parsers and printers.
//
// Length-bounded decimal parsers that never need a terminating NUL, digit
// writers into caller buffers, hex conversions, thin forwarders to the system
// library's string functions, and dotted-subject matching. The HTTP, JSON,
// ticket and record-protocol code call these on hot paths: nothing here locks
// and only the functions that return a std::string allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vorn/Export.h>

namespace vorn {

// Byte -> hex digit value ('0'..'9', 'A'..'F', 'a'..'f'), -1 for any other byte.
QRVQD_API extern const int32_t g_private_hex_translate_buffer[256];
// For every byte value in order its two lower-case hex digits, then a NUL.
QRVQD_API extern const char g_private_hex_lower_table[513];
QRVQD_API extern const char hex_digits[17];
QRVQD_API extern const char hex_digits_lower[17];
// 10 to the powers 0 to 9.
QRVQD_API extern const double _denom[10];

// Decimal parsers over exactly `size` characters. Leading '0's and white space
// are skipped; short inputs are converted without validating the characters,
// so the caller passes the digits only. A value beyond the result type gives
// the type's limit.
QRVQD_API uint32_t fast_atoui32(const char* c, size_t size);
QRVQD_API uint64_t fast_atoui64(const char* c, size_t size);
QRVQD_API int32_t fast_atoi32(const char* c, size_t size);
QRVQD_API int64_t fast_atoi64(const char* c, size_t size);
// Decimal with an optional fraction; no exponent syntax on the short path.
QRVQD_API double fast_atof(const char* ptr, size_t size);

// Decimal digits and a NUL; dest holds 21 (64-bit) or 11 (32-bit) bytes.
// Returns the digit count.
QRVQD_API size_t itoa(char* dest, uint64_t num);
QRVQD_API size_t itoa(char* dest, uint32_t num);
// Hex digits without leading zeros and a NUL; dest holds 17 bytes.
QRVQD_API size_t itoa_base16(char* dest, uint64_t num);
QRVQD_API size_t itoa_base16_lower(char* dest, uint64_t num);

// Decodes input_size / 2 bytes from pairs of hex digits (either case). False
// for an odd size (nothing written) or at the first non-hex character (the
// pairs before it are written).
QRVQD_API bool hex_to_binary(void* dest_buf, const char* input, size_t input_size);
// input_length / 2, or -1 when input_length is odd.
QRVQD_API int hex_to_binary_buffer_size(size_t input_length);
QRVQD_API std::string to_hex_lower(const void* buff, size_t size);

QRVQD_API int strcasecmp(const char* s1, const char* s2);
QRVQD_API int strncasecmp(const char* s1, const char* s2, size_t n);
// 1-based position of the lowest set bit, 0 for 0.
QRVQD_API int ffs(int i);

// The last component of path, after leading '.'s are skipped; '/', ':' and
// '\' all separate components.
QRVQD_API const char* get_basename(const char* path);

// Appends the tokens with delim between them; *dest is not cleared first.
QRVQD_API void join(std::string* dest, const std::vector<std::string>& tokens, char delim);
QRVQD_API std::string join(const std::vector<std::string>& tokens, char delim);

// Dotted-subject matching for the local message bus and debug filters. In a
// pattern a token starting with '*' matches one subject token, '>' one or more
// remaining tokens, '+' the remaining tokens or none; other tokens match
// byte for byte.
QRVQD_API bool subjcmp(const char* actual_subj, const char* register_subj);
// True when the subject matches one of the '|'-separated patterns.
QRVQD_API bool multisubjcmp(const char* actual_subj, const char* registered_subjects);

}  // namespace vorn
