// Compact JSON writing with checked nesting.
#include <vorn/JsonWriter.h>

#include <vorn/JsonValue.h>
#include <vorn/utils/string_utils.h>

#include "json/json_detail.h"

namespace vorn {

using namespace json_detail;

namespace {

// Escape letter per byte; 0 for bytes copied as they are.
struct EscapeTable {
  char c[256];
  EscapeTable() : c() {
    for (int b = 0; b < 0x20; ++b) c[b] = 'u';
    c[0x08] = 'b';
    c[0x09] = 't';
    c[0x0A] = 'n';
    c[0x0C] = 'f';
    c[0x0D] = 'r';
    c[static_cast<unsigned char>('"')] = '"';
    c[static_cast<unsigned char>('\\')] = '\\';
  }
};
const EscapeTable s_escapes;

}  // namespace

JsonWriter::JsonWriter() : m_begin(nullptr), m_dest(nullptr), m_dest_end(nullptr) {
  m_allowed_tokens.push_back(json_token_begin);
}

JsonWriter::~JsonWriter() = default;

JsonWriter& JsonWriter::reset() {
  // Text of a previous document still in the window is handed on first, so a
  // writer reused for several documents loses nothing.
  if (m_dest != m_begin) do_flush();
  m_error.clear();
  m_begin = m_dest = m_dest_end = nullptr;
  m_allowed_tokens.clear();
  m_allowed_tokens.push_back(json_token_begin);
  return *this;
}

void JsonWriter::write_complete(const char* s, size_t n) {
  while (n != 0) {
    if (m_dest == m_dest_end) overflow();
    size_t room = static_cast<size_t>(m_dest_end - m_dest);
    size_t k = n < room ? n : room;
    std::memcpy(m_dest, s, k);
    m_dest += k;
    s += k;
    n -= k;
  }
}

void JsonWriter::write_encoded_string(const char* s, size_t n) {
  static const char hex[] = "0123456789ABCDEF";
  if (static_cast<size_t>(m_dest_end - m_dest) / 6 > n) {
    // Room for the worst case: encode straight into the window. Keys and
    // values are mostly short, where this beats copying runs.
    char* d = m_dest;
    *d++ = '"';
    for (const char *p = s, *end = s + n; p < end; ++p) {
      const unsigned char b = static_cast<unsigned char>(*p);
      const char e = s_escapes.c[b];
      if (e == 0) {
        *d++ = static_cast<char>(b);
      } else if (e == 'u') {
        d[0] = '\\';
        d[1] = 'u';
        d[2] = '0';
        d[3] = '0';
        d[4] = hex[b >> 4];
        d[5] = hex[b & 0xF];
        d += 6;
      } else {
        d[0] = '\\';
        d[1] = e;
        d += 2;
      }
    }
    *d++ = '"';
    m_dest = d;
    return;
  }
  put('"');
  const char* run = s;
  const char* end = s + n;
  for (const char* p = s; p < end; ++p) {
    const char e = s_escapes.c[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    write(run, static_cast<size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      const unsigned char b = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
      write(u, 6);
    } else {
      const char two[2] = {'\\', e};
      write(two, 2);
    }
  }
  write(run, static_cast<size_t>(end - run));
  put('"');
}

uint32_t JsonWriter::separator() {
  uint32_t& top = m_allowed_tokens.back();
  if (top & k_comma) {
    put(',');
    top = (top & k_obj_end) ? k_key : static_cast<uint32_t>(json_token_array_val);
  }
  return top;
}

void JsonWriter::complete_value() { json_detail::complete_value(m_allowed_tokens); }

void JsonWriter::write_value_helper(const char* s, size_t n) {
  if ((separator() & k_any_value) == 0) {
    m_error = JsonText::W_VALUE;
    return;
  }
  write(s, n);
  complete_value();
}

bool JsonWriter::open_container(uint32_t required, uint32_t push, char c, const char* message) {
  if ((separator() & required) == 0) {
    m_error = message;
    return true;
  }
  if (m_allowed_tokens.size() > JsonReader::max_depth) {
    m_error = JsonText::W_NESTING_TOO_DEEP;
    return false;
  }
  put(c);
  m_allowed_tokens.push_back(push);
  return true;
}

JsonWriter& JsonWriter::object_begin() {
  open_container(k_obj_begin, k_object_context, '{', JsonText::W_OBJECT_BEGIN);
  return *this;
}

JsonWriter& JsonWriter::array_begin() {
  open_container(k_arr_begin, k_array_context, '[', JsonText::W_ARRAY_BEGIN);
  return *this;
}

void JsonWriter::close_container(uint32_t required, char c, const char* message) {
  if ((m_allowed_tokens.back() & required) == 0) {
    m_error = message;
    return;
  }
  put(c);
  m_allowed_tokens.pop_back();
  complete_value();
}

JsonWriter& JsonWriter::object_end() {
  close_container(k_obj_end, '}', JsonText::W_OBJECT_END);
  return *this;
}

JsonWriter& JsonWriter::array_end() {
  close_container(k_arr_end, ']', JsonText::W_ARRAY_END);
  return *this;
}

JsonWriter& JsonWriter::object_array_end() {
  const uint32_t top = m_allowed_tokens.back();
  if (top & k_arr_end) return array_end();
  if (top & k_obj_end) return object_end();
  m_error = JsonText::W_ARRAY_OBJECT_END;
  return *this;
}

JsonWriter& JsonWriter::key(const char* s, size_t n) {
  uint32_t& top = m_allowed_tokens.back();
  if ((separator() & k_key) == 0) {
    m_error = JsonText::W_OBJECT_KEY;
    return *this;
  }
  write_encoded_string(s, n);
  put(':');
  top = json_token_object_val;
  return *this;
}

JsonWriter& JsonWriter::value(const char* s, size_t n) {
  if ((separator() & k_string) == 0) {
    m_error = JsonText::W_STRING;
    return *this;
  }
  write_encoded_string(s, n);
  complete_value();
  return *this;
}

JsonWriter& JsonWriter::value(bool v) {
  if (v) {
    write_value_helper("true", 4);
  } else {
    write_value_helper("false", 5);
  }
  return *this;
}

JsonWriter& JsonWriter::null() {
  write_value_helper("null", 4);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t v) {
  char buf[24];
  size_t n;
  if (v < 0) {
    buf[0] = '-';
    // The magnitude in unsigned arithmetic, so the minimum prints correctly.
    n = 1 + itoa(buf + 1, static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
  } else {
    n = itoa(buf, static_cast<uint64_t>(v));
  }
  write_value_helper(buf, n);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t v) {
  char buf[24];
  size_t n = itoa(buf, v);
  write_value_helper(buf, n);
  return *this;
}

JsonWriter& JsonWriter::value(double v) {
  char buf[40];
  size_t n = format_double(buf, v);
  write_value_helper(buf, n);
  return *this;
}

JsonWriter& JsonWriter::token(const JsonToken& t) {
  switch (t.type()) {
    case JsonToken::json_token_continue:
    case JsonToken::json_token_whitespace:
    case JsonToken::json_token_comment:
    case JsonToken::json_token_comma:
    case JsonToken::json_token_colon:
      return *this;
    case JsonToken::json_token_eof:
      return close();
    case JsonToken::json_token_null:
      return null();
    case JsonToken::json_token_bool:
      return value(t.integer() != 0);
    case JsonToken::json_token_integer:
      return value(t.integer());
    case JsonToken::json_token_decimal:
      return value(t.decimal());
    case JsonToken::json_token_uinteger:
      return value(t.uinteger());
    case JsonToken::json_token_string:
      return value(t.data(), t.size());
    case JsonToken::json_token_object_key:
      return key(t.data(), t.size());
    case JsonToken::json_token_object_begin:
      return object_begin();
    case JsonToken::json_token_object_end:
      return object_end();
    case JsonToken::json_token_array_begin:
      return array_begin();
    case JsonToken::json_token_array_end:
      return array_end();
    case JsonToken::json_token_error:
      write_error(t.string());
      return *this;
    default:
      write_error(JsonText::W_BAD_TOKEN);
      return *this;
  }
}

JsonWriter& JsonWriter::endl() {
  put('\n');
  return flush();
}

JsonWriter& JsonWriter::close() {
  if (m_allowed_tokens.back() != k_eof) m_error = JsonText::W_EOF;
  return flush();
}

void JsonWriter::write_value(const JsonValue& v, size_t depth) {
  switch (v.type()) {
    case JsonValue::type_null:
      null();
      break;
    case JsonValue::type_boolean:
      value(v.m_value.boolean);
      break;
    case JsonValue::type_integer:
      value(v.m_value.integer);
      break;
    case JsonValue::type_uinteger:
      value(v.m_value.uinteger);
      break;
    case JsonValue::type_decimal:
      value(v.m_value.decimal);
      break;
    case JsonValue::type_string:
      value(*v.m_value.string);
      break;
    case JsonValue::type_array:
      if (depth >= JsonReader::max_depth ||
          !open_container(k_arr_begin, k_array_context, '[', JsonText::W_ARRAY_BEGIN)) {
        m_error = JsonText::W_NESTING_TOO_DEEP;
        break;
      }
      for (const JsonValue* e : *v.m_value.array) {
        if (e) {
          write_value(*e, depth + 1);
        } else {
          null();
        }
      }
      array_end();
      break;
    case JsonValue::type_object:
      if (depth >= JsonReader::max_depth ||
          !open_container(k_obj_begin, k_object_context, '{', JsonText::W_OBJECT_BEGIN)) {
        m_error = JsonText::W_NESTING_TOO_DEEP;
        break;
      }
      for (const auto& m : *v.m_value.object) {
        key(m.first);
        write_value(m.second, depth + 1);
      }
      object_end();
      break;
  }
}

JsonWriter& JsonWriter::operator<<(const JsonValue& v) {
  write_value(v, 0);
  return *this;
}

}  // namespace vorn
