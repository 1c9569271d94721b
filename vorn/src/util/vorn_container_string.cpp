/*
 * Escapes and parses bracketed container text. On output, a backslash goes before each structural
 * character: parentheses, brackets, braces, bar and backslash. The parsers read "(first|second)"
 * pairs and "[{item}{item}]" vectors from a stream, tracking nesting depth and a pending escape.
 * The DynBuffer reader turns whitespace-separated hex tokens into bytes, one line at a time.
 */
#include <vorn/utils/container_string.h>

#include <vorn/DynBuffer.h>
#include <vorn/utils/string_utils.h>

#include <cctype>
#include <sstream>

namespace vorn {

namespace {

inline bool is_structural(char c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

inline int hex_value(char c) {
  // A negative table entry marks a character that is not a hex digit; token_byte rejects it.
  return g_private_hex_translate_buffer[static_cast<unsigned char>(c)];
}

// One byte from a token of the forms "hh", "0xhh" or "0xh"; false otherwise.
bool token_byte(const std::string& t, unsigned char* byte) {
  const bool prefixed = t.size() >= 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const size_t digits = prefixed ? t.size() - 2 : t.size();
  // For example, "0x5" gives 5 and "3f" gives 63, but "5", "0x123" and "abc" are rejected.
  if (digits < 1 || digits > 2 || (!prefixed && digits != 2)) return false;
  int value = 0;
  for (size_t i = t.size() - digits; i < t.size(); ++i) {
    const int v = hex_value(t[i]);
    if (v < 0) return false;
    value = value * 16 + v;
  }
  *byte = static_cast<unsigned char>(value);
  return true;
}

}  // namespace

std::ostream& escape_container_string(std::ostream& os, const std::string& val) {
  for (char c : val) {
    if (is_structural(c)) os.put('\\');
    os.put(c);
  }
  return os;
}

std::wostream& escape_container_string(std::wostream& os, const std::string& val) {
  for (char c : val) {
    if (is_structural(c)) os.put(os.widen('\\'));
    os.put(os.widen(c));
  }
  return os;
}

std::string unescape_container_string(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops each escaping backslash and keeps the character after it; a lone backslash at the end
    // is kept as is.
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out.push_back(s[i]);
  }
  return out;
}

void parse_pair(std::istream& is, std::string* first, std::string* second) {
  std::string* current = nullptr;
  int depth = 0;
  bool escaped = false;
  char c;
  auto keep = [&](char ch) {
    if (current) current->push_back(ch);
  };
  while (is.get(c)) {
    if (escaped) {
      escaped = false;
      // Inside the pair, the escape and its character are both kept, so the fields still need
      // unescape_container_string; text before the first '(' is ignored.
      if (depth > 0) keep(c);
      continue;
    }
    if (c == '\\') {
      escaped = true;
      if (depth > 0) keep(c);
      continue;
    }
    if (depth == 0) {
      if (c == '(') {
        depth = 1;
        current = first;
      }
      continue;
    }
    if (c == '(') {
      ++depth;
      keep(c);
    } else if (c == '|' && depth == 1) {
      // Only a bar at depth 1 separates the fields; bars in nested parentheses stay in the text.
      current = second;
    } else if (c == ')') {
      // Stops right after the matching ')'; at end of stream the fields keep whatever was read.
      if (--depth == 0) return;
      keep(c);
    } else {
      keep(c);
    }
  }
}

void parse_vector(std::istream& is, std::vector<std::string>* dest) {
  std::string item;
  bool in_item = false;
  int depth = 0;
  bool escaped = false;
  char c;
  auto keep = [&](char ch) {
    if (in_item) item.push_back(ch);
  };
  while (is.get(c)) {
    if (escaped) {
      escaped = false;
      keep(c);
      continue;
    }
    if (c == '\\') {
      escaped = true;
      keep(c);
      continue;
    }
    if (depth == 0) {
      if (c == '[') depth = 1;
      continue;
    }
    if (c == '[') {
      ++depth;
      keep(c);
    } else if (c == ']') {
      if (--depth == 0) return;
      keep(c);
    } else if (c == '{' && depth == 1) {
      // Braces do not nest: a second '{' inside an item is dropped.
      in_item = true;
    } else if (c == '}' && depth == 1) {
      if (in_item) {
        // With a null dest, items are still consumed but discarded.
        if (dest) dest->push_back(item);
        item.clear();
        in_item = false;
      }
    } else {
      keep(c);
    }
  }
}

std::istream& operator>>(std::istream& is, DynBuffer& buf) {
  std::string line;
  bool first_line = true;
  while (std::getline(is, line, is.widen('\n'))) {
    size_t b = 0, e = line.size();
    while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
    if (b == e) {
      // A blank line ends the buffer, except a leading one, which is skipped; so "\n01 0x2\n\nff"
      // appends 0x01 and 0x02 only.
      if (!first_line) break;
      first_line = false;
      continue;
    }
    first_line = false;
    std::istringstream tokens(line.substr(b, e - b));
    std::string token;
    unsigned char byte;
    // Tokens that are not one byte of hex are skipped without error.
    while (tokens >> token)
      if (token_byte(token, &byte)) buf.append(&byte, 1);
  }
  return is;
}

}  // namespace vorn
