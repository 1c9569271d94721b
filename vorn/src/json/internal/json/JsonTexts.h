// Every fixed text of the JSON reader, writer and value tree, in one place.
// The texts are part of the observable behaviour (callers show and compare
// parse errors), so they are kept exactly as they stand.
//
// Texts header convention: every fixed text of a component (log lines, error
// strings) lives in <Component>Texts.h in the component's source folder, in
// namespace TEXT inside the component's own namespace, or <Component>Text where
// components share a namespace (vorn, pxn), as constexpr const char* UPPER_SNAKE.
#pragma once

namespace vorn {
namespace JsonText {

// Tokenizer.
constexpr const char* UNEXPECTED_QUOTE = "unexpected quote";
constexpr const char* UNEXPECTED_BACKSLASH = "unexpected backslash";
constexpr const char* UNEXPECTED_PLUS_MINUS = "unexpected plus/minus";
constexpr const char* UNEXPECTED_DIGITS = "unexpected digits";
constexpr const char* UNEXPECTED_COMMA = "unexpected comma";
constexpr const char* UNEXPECTED_COLON = "unexpected colon";
constexpr const char* UNEXPECTED_OBJ_START = "unexpected obj start";
constexpr const char* UNEXPECTED_ARRAY_START = "unexpected array start";
constexpr const char* UNEXPECTED_OBJ_END = "unexpected obj end";
constexpr const char* UNEXPECTED_ARRAY_END = "unexpected array end";
constexpr const char* UNEXPECTED_CHARACTER = "unexpected character";
constexpr const char* UNEXPECTED_EOF = "unexpected EOF/EOS";
constexpr const char* BOOL_CONTINUE = "bool continue";
constexpr const char* UNEXPECTED_TOKEN = "unexpected token";
constexpr const char* INVARIANT_LITERAL = "invariant violated parsing null|true|false";
constexpr const char* PARSE_ERROR_LITERAL = "parse error null|true|false";
constexpr const char* PARSING_COMMENT = "parsing comment";
constexpr const char* PARTIAL_TOKEN = "unexpected EOF/EOS partial token[";
constexpr const char* NESTING_TOO_DEEP = "nesting too deep";
constexpr const char* EOF_IN_PEEK = "unexpected EOF in peek token";
constexpr const char* EOF_IN_ARRAY = "unexpected EOF when parsing array";
constexpr const char* EXPECTED_VALUE = "Expected value[int,string,bool,decimal,null]";

// Value tree and binding.
constexpr const char* EXPECTED_OBJECT_END_OR_KEY = "Expected object end or object key";
constexpr const char* UNEXPECTED_TOKEN_TYPE = "Unexpected token type";
constexpr const char* EXPECTED_OBJECT_BEGIN = "Expected object begin";
constexpr const char* EXPECTED_OBJECT_END_OR_KEY_RECORD =
    "Expected object end or object key for JsonSerializable";
constexpr const char* EXPECTED_OBJECT_END_OR_KEY_MAP = "Expected object end or object key for map";
constexpr const char* EXPECTED_ARRAY_BEGIN = "Expected array begin";

// Streams.
constexpr const char* CONTENT_CLOSED = "content stream closed prematurely";

// Writer.
constexpr const char* W_OBJECT_BEGIN = "unexpected object begin";
constexpr const char* W_ARRAY_BEGIN = "unexpected array begin";
constexpr const char* W_OBJECT_END = "unexpected object end";
constexpr const char* W_ARRAY_END = "unexpected array end";
constexpr const char* W_ARRAY_OBJECT_END = "unexpected array/object not allowed";
constexpr const char* W_OBJECT_KEY = "unexpected object key";
constexpr const char* W_STRING = "unexpected string";
constexpr const char* W_VALUE = "unexpected value token";
constexpr const char* W_EOF = "unexpected eof/eos";
constexpr const char* W_BAD_TOKEN = "bad token type";
constexpr const char* W_NESTING_TOO_DEEP = "nesting too deep";

}  // namespace JsonText
}  // namespace vorn
