// URL text functions: percent-encoding and decoding, splitting whole URLs,
// URIs, authorities, path segments and query pairs, and a delimited-list
// builder for header values. The HTTP URL and query map, the server-side
// HTTP stack, services and the record-protocol connection strings build on
// them. Every function is stateless and reports nothing: malformed input
// gives a best-effort result, never an error.
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <string>

namespace vorn {

// 1 for the bytes that travel unescaped in a URL (letters, digits and
// - _ . ! ~ * ( )), 0 for all others.
QRVQD_API extern const unsigned char unreserved_chars[256];

// Options of append_to_list; the setters return the config so that one can
// be built in a single expression.
struct QRVQD_API AppendToListConfig {
  char delimiter = ',';
  bool allow_repeat = true;

  AppendToListConfig& Delimiter(char d) {
    delimiter = d;
    return *this;
  }
  AppendToListConfig& AllowRepeat(bool allow) {
    allow_repeat = allow;
    return *this;
  }
};

// True when some byte of url is not unreserved.
QRVQD_API bool url_needs_escape(const std::string& url);

// Percent-encodes every byte that is not unreserved (blanks become %20).
QRVQD_API std::string& escape_url(std::string& url);

// Decodes '+' and %XX in place and returns the new length. A '%' that is not
// followed by two hex digits is kept as it stands.
QRVQD_API size_t unescape_url(std::string& str);
// The same, folding every resulting character to lower (true) or upper case.
QRVQD_API size_t unescape_url(std::string& str, bool to_lower);
// The same on a NUL-terminated buffer, which is re-terminated.
QRVQD_API size_t unescape_url(char* str);

// Splits scheme://user:passwd@host:port/path?query#fragment. Any output may
// be null. The scheme, user information, host and fragment are unescaped;
// path and query are returned as they stand.
QRVQD_API void split_url(const char* url, std::string* protocol, std::string* host_port,
                         std::string* user, std::string* passwd, std::string* path,
                         std::string* query, std::string* fragment);

// Like split_url, but a scheme is any text before the first ':' and the
// query and fragment stay part of the path.
QRVQD_API void split_uri(const char* url, std::string* protocol, std::string* host_port,
                         std::string* user, std::string* passwd, std::string* path);

// Reads one path segment (up to '/' or the NUL) into dest, unescaped, and
// returns the position behind its '/' (or at the NUL); null at the NUL.
QRVQD_API const char* parse_path_variable(const char* ptr, std::string* dest);

// Finds the next name=value pair of a query in [start, end). Nothing is
// unescaped. Returns the position behind the pair's '&' (or end), null once
// start reaches end.
QRVQD_API const char* parse_query_variable(const char* start, const char* end,
                                           const char** name_beg, const char** name_end,
                                           const char** val_beg, const char** val_end);

// Appends element to a delimited list; without allow_repeat an element equal
// to the whole list or to its last item is not appended. Returns the new
// length, or 0 when nothing was appended.
QRVQD_API size_t append_to_list(std::string* list, const std::string& element,
                                const AppendToListConfig& config);

}  // namespace vorn
