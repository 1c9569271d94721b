// Container strings: how the framework writes a pair or a list of strings as
// one line of configuration text, (first|second) and [{item}{item}...], with
// a backslash before each of ( ) [ \ ] { | }. Services print option values
// with escape_container_string; the HTTP service reads them back with
// parse_pair / parse_vector followed by unescape_container_string.
// Also: reading a DynBuffer from lines of hex byte tokens.
#pragma once

#include <vorn/Export.h>

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace vorn {

class DynBuffer;

// Writes val with the structural characters escaped.
QRVQD_API std::ostream& escape_container_string(std::ostream& os, const std::string& val);
// The same on a wide stream, each character widened by the stream's locale.
QRVQD_API std::wostream& escape_container_string(std::wostream& os, const std::string& val);

// Removes the escapes: a backslash followed by a character gives that
// character; a backslash at the very end stays.
QRVQD_API std::string unescape_container_string(const std::string& s);

// Reads one (first|second) from is, appending to *first and *second. Escapes
// are kept in the outputs (apply unescape_container_string afterwards).
// Characters before the opening '(' are skipped; an unclosed pair leaves what
// was read.
QRVQD_API void parse_pair(std::istream& is, std::string* first, std::string* second);

// Reads one [{item}{item}...] from is, appending every item (escapes kept) to
// *dest. An unclosed list leaves what was read.
QRVQD_API void parse_vector(std::istream& is, std::vector<std::string>* dest);

// Appends bytes written as hex tokens ("de", "0xBE", "0x5"), any number per
// line, until an empty line (other than the first) or the end of the stream.
// Tokens of any other form are ignored.
QRVQD_API std::istream& operator>>(std::istream& is, DynBuffer& buf);

}  // namespace vorn
