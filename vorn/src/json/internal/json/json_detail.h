// Internals shared by the JSON reader, writer, value tree and binding: the
// context masks beyond the public token kinds, the message texts (JsonTexts.h)
// and the number helpers both directions use.
#pragma once

#include <vorn/JsonReader.h>

#include "json/JsonTexts.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {
namespace json_detail {

enum JsonTokenTypeInternal : uint32_t {
  json_token_any_number = 0x10300,
  json_token_any_string = 0xC00,
  json_token_begin = 0x157C0,
  json_token_object_item = 0x100000,
  json_token_object_val = 0x1157C0,
  json_token_array_item = 0x200000,
  json_token_array_val = 0x2157C0
};

constexpr uint32_t k_eof = JsonToken::json_token_eof;
constexpr uint32_t k_comma = JsonToken::json_token_comma;
constexpr uint32_t k_colon = JsonToken::json_token_colon;
constexpr uint32_t k_key = JsonToken::json_token_object_key;
constexpr uint32_t k_obj_begin = JsonToken::json_token_object_begin;
constexpr uint32_t k_obj_end = JsonToken::json_token_object_end;
constexpr uint32_t k_arr_begin = JsonToken::json_token_array_begin;
constexpr uint32_t k_arr_end = JsonToken::json_token_array_end;
constexpr uint32_t k_string = JsonToken::json_token_string;
constexpr uint32_t k_any_value = JsonToken::json_token_any_value;
constexpr uint32_t k_object_context = k_key | k_obj_end;                // 0x2800
constexpr uint32_t k_array_context = json_token_array_val | k_arr_end;  // 0x21D7C0

// A value has been completed in the innermost context of a reader's or a
// writer's stack: the document ends, or a comma or the closing bracket may
// follow.
inline void complete_value(std::vector<uint32_t>& stack) {
  uint32_t& top = stack.back();
  if (stack.size() == 1) {
    top = k_eof;
  } else if (top & json_token_object_item) {
    top = k_obj_end | k_comma;
  } else if (top & json_token_array_item) {
    top = k_arr_end | k_comma;
  }
}

// A text read as a boolean: false and no, true and yes (any case), otherwise
// its decimal value taken as a 32-bit int.
bool text_to_boolean(const char* s);

// A double truncated toward zero into int64 without undefined behaviour:
// out-of-range values saturate and NaN gives 0.
int64_t saturating_int64(double d);

// The writer's text for a double (also the value tree's to_string): the
// general form of printf's %.16g, with the shortest digits that read back as
// the same double (17 where 16 cannot hold it), ".0" appended to a bare
// integer; null for NaN and infinities, which JSON cannot carry. Writes at
// most 32 bytes; returns the length.
size_t format_double(char* out, double d);

// Locale-independent reading of a decimal token's text.
double parse_double(const char* s, size_t n);

}  // namespace json_detail
}  // namespace vorn
