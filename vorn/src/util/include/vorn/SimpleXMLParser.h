// A small, flat, line-oriented reader of XML-like configuration files. It
// builds no tree and checks no nesting: each call hands over one tag (its
// name, attributes and the character data that follows it) and the caller
// picks the tags it knows. The record protocol's product, field, user and
// feature maps are read with it, from files or from text in memory.
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// One tag. A closing tag's name begins with '/', a declaration's with '?'.
// Entities and character references are not decoded.
struct QRVQD_API SimpleXMLElement {
  std::string name;
  // Character data from the end of this tag to the start of the next one,
  // with the line breaks removed.
  std::string text;
  // In the order read, duplicates kept.
  std::vector<std::pair<std::string, std::string>> attributes;

  // Value of the first attribute named exactly attr_name, or null.
  const std::string* find_attribute(const char* attr_name) const;
  void clear();
  // Appends the name=value pairs found in e (values quoted with " or ', or
  // unquoted up to white space).
  void load_attributes(const char* e);
};

// Writes "<name attr="value"...>", a line feed and the text.
QRVQD_API std::ostream& operator<<(std::ostream& os, const SimpleXMLElement& elem);

class QRVQD_API SimpleXMLParser {
 public:
  SimpleXMLParser();
  ~SimpleXMLParser();
  SimpleXMLParser(const SimpleXMLParser&) = delete;
  SimpleXMLParser& operator=(const SimpleXMLParser&) = delete;

  // Each open replaces the previous source and restarts reading.
  // Returns 0, or -1 when the file cannot be opened.
  int open(const char* filename);
  int open_string(const std::string& input);
  int open_c_str(const char* input, size_t input_size);

  // Resets the reading state without moving the stream; -1 without a
  // usable stream.
  int init();

  // Fills elem with the next tag; false at the end of the input. Empty lines
  // and lines beginning with '#' are skipped; lines are joined without a
  // separator, so a tag may span lines. An unterminated last tag is dropped.
  bool get_next_element(SimpleXMLElement& elem);

 private:
  bool read_line();
  void finish_element(SimpleXMLElement& elem);

  std::unique_ptr<std::istream> m_infile;
  std::string m_buff;     // current line
  std::string m_element;  // text between '<' and '>' collected so far
  int m_parse_state;      // 1 seek '<', 2 in tag, 3 text after tag, 4 tag done
  size_t m_r_pos;         // reading position in m_buff
  bool m_need_line;
};

}  // namespace vorn
