// Every fixed text of the configuration file reader. Operators grep logs for
// them, so they are kept exactly as they stand, spelling included.
#pragma once

namespace vorn {
namespace ConfigText {

// Opens each message of the reader. The texts below that begin with a blank are meant to follow
// it, or another piece, directly, with no separator of their own.
constexpr const char* PREFIX = "ConfigFile:";
constexpr const char* LINE = " line: ";
// Same as LINE without the leading blank, for a message that starts with the line number.
constexpr const char* LINE_NO_BLANK = "line: ";
constexpr const char* ONE_EQUALS = " Only one '=' permitted per line";
constexpr const char* EMPTY_PARAM = " Empty parameter name:";
constexpr const char* DUPLICATE_PARAM = " Duplicate paramater name ";
constexpr const char* EXPECTED_EQUALS = " expected an '='";
constexpr const char* UNTERMINATED_STRING = " multi-line string literals not allowed value: ";
// Same words as DUPLICATE_PARAM but with no leading blank, so it can open a message instead of
// following a prefix.
constexpr const char* MERGE_DUPLICATE = "Duplicate paramater name ";

// Ends in ": " and URI starts with a blank, so two values put after each of them read as "...: x
// uri:y".
constexpr const char* UNKNOWN_PROTOCOL = "Config file does not know how to handle this protcol: ";
constexpr const char* URI = " uri:";

constexpr const char* UNKNOWN_VARIABLE = "Unknown variable: ";
constexpr const char* CYCLE_VISITED = "Cycle detected. Visited ";
constexpr const char* CYCLE_TWICE = " twice in call stack.";
constexpr const char* UNTERMINATED_VARIABLE = "Unterminated variable in ";
constexpr const char* NESTING_TOO_DEEP = "Variable nesting too deep in ";
constexpr const char* EXPANSION_TOO_LONG = "Expanded value too long in ";

constexpr const char* UNABLE_TO_OPEN = "Unable to open ";
constexpr const char* UNABLE_TO_WRITE = "Unable to write ";
constexpr const char* ERR = " err:";
constexpr const char* UNWRITABLE_VALUE = ": a quote or line break in the value of ";

// Unlike PREFIX, this ends in a line break, so whatever follows starts on its own line.
constexpr const char* DUMP_HEADER = "ConfigFile:\n";
constexpr const char* HIDDEN = "*****";

constexpr const char* SCHEME_FILE = "file";
constexpr const char* SCHEME_REG = "reg";
constexpr const char* SCHEME_HTTP = "http";
constexpr const char* STREAM_SOURCE = "stream";

}  // namespace ConfigText
}  // namespace vorn
