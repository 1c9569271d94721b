/*
 * Percent-encodes and decodes URL text and splits URLs and URIs into scheme, user, password,
 * host:port, path, query and fragment, writing only through output pointers that are non-null.
 * Decoding works in place and shrinks the string. Splitting walks the input once, using small
 * scanners for where the scheme and authority end and handing the authority to split_hostname.
 * Query text stays encoded for parse_query_variable to step through pair by pair.
 */
#include <vorn/utils/url.h>

#include <vorn/utils/string_utils.h>

#include <cctype>
#include <cstring>

namespace vorn {

namespace {

// A '%' is decoded only when two hex digits follow. Decoding arbitrary
// characters as digits would let an escape such as "%3z" turn into a '/'
// that a caller's check for "%2F" never saw.
inline bool decode_escape(char hi, char lo, char* out) {
  // A negative table entry marks a character that is not a hex digit, which is what makes the
  // check below reject it.
  int h = g_private_hex_translate_buffer[static_cast<unsigned char>(hi)];
  int l = g_private_hex_translate_buffer[static_cast<unsigned char>(lo)];
  if (h < 0 || l < 0) return false;
  *out = static_cast<char>(h * 16 + l);
  return true;
}

// Applied to every output character, decoded ones included; NoFold keeps case as it is.
struct NoFold {
  char operator()(char c) const { return c; }
};
struct FoldLower {
  char operator()(char c) const {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
};
struct FoldUpper {
  char operator()(char c) const {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
};

// Returns the new length. The read index never falls behind the write index, so one buffer holds
// both: "a%41+b" becomes "aA b" and returns 4, and a '%' without two hex digits is copied
// literally.
template <class Fold>
size_t unescape_string(std::string& str, Fold fold) {
  const size_t len = str.size();
  if (len == 0) return 0;
  size_t i = 0;
  // No byte is removed before the first '%', so this part is rewritten where it stands; a string
  // without '%' keeps its length.
  for (; i < len && str[i] != '%'; ++i) str[i] = str[i] == '+' ? ' ' : fold(str[i]);
  if (i == len) return len;

  size_t w = i;
  while (i < len) {
    char c = str[i];
    char decoded;
    if (c == '+') {
      str[w++] = ' ';
      ++i;
    } else if (c == '%' && i + 2 < len && decode_escape(str[i + 1], str[i + 2], &decoded)) {
      str[w++] = fold(decoded);
      i += 3;
    } else {
      str[w++] = fold(c);
      ++i;
    }
  }
  str.resize(w);
  return w;
}

// Copies the range without decoding; a null destination is skipped.
inline void assign_if(std::string* dest, const char* b, const char* e) {
  if (dest) dest->assign(b, e);
}

// Unlike assign_if, this decodes escapes and '+' after copying the range.
inline void assign_unescaped(std::string* dest, const char* b, const char* e) {
  if (!dest) return;
  dest->assign(b, e);
  unescape_url(*dest);
}

inline void clear_if(std::string* dest) {
  if (dest) dest->clear();
}

inline void clear_authority(std::string* host_port, std::string* user, std::string* passwd) {
  clear_if(host_port);
  clear_if(user);
  clear_if(passwd);
}

// Splits an authority [host_s, host_e) into user information and host:port.
void split_hostname(const char* host_s, const char* host_e, std::string* host_port,
                    std::string* user, std::string* pwd) {
  // The first '@' ends the user information, and the first ':' before it splits user from
  // password: "bob:pw@h:80" gives user "bob", password "pw", host_port "h:80". Each part is
  // decoded only after splitting, so "%40" stays inside its part.
  const char* at = static_cast<const char*>(std::memchr(host_s, '@', host_e - host_s));
  if (!at) {
    assign_unescaped(host_port, host_s, host_e);
    clear_if(user);
    clear_if(pwd);
    return;
  }
  assign_unescaped(host_port, at + 1, host_e);
  const char* colon = static_cast<const char*>(std::memchr(host_s, ':', at - host_s));
  if (colon) {
    assign_unescaped(user, host_s, colon);
    assign_unescaped(pwd, colon + 1, at);
  } else {
    assign_unescaped(user, host_s, at);
    clear_if(pwd);
  }
}

// The authority starts at p (behind "//") and ends at NUL, '#', '/' or '?'.
const char* end_of_authority(const char* p) {
  while (*p && *p != '#' && *p != '/' && *p != '?') ++p;
  return p;
}

// First NUL, ':' or '/' of the text.
const char* end_of_scheme(const char* p) {
  while (*p && *p != ':' && *p != '/') ++p;
  return p;
}

}  // namespace

// Letters, digits and - _ . ! ~ * ( ).
const unsigned char unreserved_chars[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 0,  // 0x20
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1,  // 0x50
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x60
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xD0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xE0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xF0
};

// An empty string needs no escaping.
bool url_needs_escape(const std::string& url) {
  for (unsigned char c : url)
    if (!unreserved_chars[c]) return true;
  return false;
}

// Returns the string untouched when nothing needs escaping; otherwise each byte outside the table
// becomes '%' and hex_digits of its high and low nibble, built in a new buffer and swapped in.
std::string& escape_url(std::string& url) {
  if (!url_needs_escape(url)) return url;
  std::string out;
  out.reserve(url.size() + 80);
  for (unsigned char c : url) {
    if (unreserved_chars[c]) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex_digits[c >> 4]);
      out.push_back(hex_digits[c & 15]);
    }
  }
  url.swap(out);
  return url;
}

// Decodes with case left as it is.
size_t unescape_url(std::string& str) { return unescape_string(str, NoFold()); }

// false means folding to upper case, not leaving case alone.
size_t unescape_url(std::string& str, bool to_lower) {
  return to_lower ? unescape_string(str, FoldLower()) : unescape_string(str, FoldUpper());
}

// Decodes a NUL-terminated buffer in place with no case folding; testing r[1] and r[2] first keeps
// a trailing "%4" from reading past the terminator. Null or empty input returns 0.
size_t unescape_url(char* str) {
  if (!str || !*str) return 0;
  char* w = str;
  const char* r = str;
  while (*r) {
    char decoded;
    if (*r == '+') {
      *w++ = ' ';
      ++r;
    } else if (*r == '%' && r[1] && r[2] && decode_escape(r[1], r[2], &decoded)) {
      *w++ = decoded;
      r += 3;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
  return static_cast<size_t>(w - str);
}

void split_url(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path, std::string* query, std::string* fragment) {
  if (!url) url = "";
  const char* p = end_of_scheme(url);
  const char* rest = url;
  if (*p == ':' && p[1] == '/') {
    assign_unescaped(protocol, url, p);
    if (p[2] == '/') {
      const char* auth_e = end_of_authority(p + 3);
      split_hostname(p + 3, auth_e, host_port, user, passwd);
      rest = auth_e;
    } else {
      clear_authority(host_port, user, passwd);
      rest = p + 1;
    }
  } else {
    clear_if(protocol);
    clear_authority(host_port, user, passwd);
  }

  const char* path_e = rest;
  while (*path_e && *path_e != '#' && *path_e != '?') ++path_e;
  assign_if(path, rest, path_e);

  const char* q_e = path_e;
  if (*path_e == '?') {
    q_e = path_e + 1;
    while (*q_e && *q_e != '#') ++q_e;
    assign_if(query, path_e + 1, q_e);
  } else {
    clear_if(query);
  }

  if (*q_e == '#')
    assign_unescaped(fragment, q_e + 1, q_e + 1 + std::strlen(q_e + 1));
  else
    clear_if(fragment);
}

// Any ':' before the first '/' ends the scheme, so "mailto:x@y" gives "mailto" and path "x@y".
// Authority is parsed only after "//", and the path is the raw remainder, query and fragment
// included.
void split_uri(const char* url, std::string* protocol, std::string* host_port, std::string* user,
               std::string* passwd, std::string* path) {
  if (!url) url = "";
  const char* p = end_of_scheme(url);
  const char* rest = url;
  if (*p == ':') {
    assign_unescaped(protocol, url, p);
    rest = p + 1;
  } else {
    clear_if(protocol);
  }
  if (rest[0] == '/' && rest[1] == '/') {
    const char* auth_e = end_of_authority(rest + 2);
    split_hostname(rest + 2, auth_e, host_port, user, passwd);
    rest = auth_e;
  } else {
    clear_authority(host_port, user, passwd);
  }
  if (path) path->assign(rest);
}

// "a%20b/c" puts "a b" in dest and returns "c"; the last segment returns its terminator, and the
// call after that returns nullptr.
const char* parse_path_variable(const char* ptr, std::string* dest) {
  if (!ptr || !*ptr) return nullptr;
  const char* e = ptr;
  while (*e && *e != '/') ++e;
  assign_unescaped(dest, ptr, e);
  return *e == '/' ? e + 1 : e;
}

// Sets four pointers into the input without decoding and returns where the next pair starts.
// "a=b=c" gives name "a" and value "b=c", a pair without '=' has an empty value, and the last pair
// returns end, so only the following call returns nullptr.
const char* parse_query_variable(const char* start, const char* end, const char** name_beg,
                                 const char** name_end, const char** val_beg,
                                 const char** val_end) {
  if (!(start < end)) {
    *name_beg = *name_end = *val_beg = *val_end = start;
    return nullptr;
  }
  // An empty pair, as in "&&", comes back with all four pointers equal and is stepped over.
  if (*start == '&') {
    *name_beg = *name_end = *val_beg = *val_end = start;
    return start + 1;
  }
  const char* amp = static_cast<const char*>(std::memchr(start, '&', end - start));
  const char* pair_e = amp ? amp : end;
  const char* eq = static_cast<const char*>(std::memchr(start, '=', pair_e - start));
  *name_beg = start;
  if (eq) {
    *name_end = eq;
    *val_beg = eq + 1;
  } else {
    *name_end = pair_e;
    *val_beg = pair_e;
  }
  *val_end = pair_e;
  return amp ? amp + 1 : end;
}

// Returns the new list size, or 0 when nothing is appended, including for a null list or an empty
// element; the first element goes in without a delimiter.
size_t append_to_list(std::string* list, const std::string& element,
                      const AppendToListConfig& config) {
  if (!list || element.empty()) return 0;
  if (list->empty()) {
    *list = element;
    return list->size();
  }
  // Only a match with the whole list or with its last element is rejected: with ',' and "a,b", "b"
  // returns 0 but "a" gives "a,b,a" and returns 5.
  if (!config.allow_repeat) {
    if (*list == element) return 0;
    const size_t n = element.size();
    if (list->size() > n && (*list)[list->size() - n - 1] == config.delimiter &&
        list->compare(list->size() - n, n, element) == 0)
      return 0;
  }
  list->push_back(config.delimiter);
  list->append(element);
  return list->size();
}

}  // namespace vorn
