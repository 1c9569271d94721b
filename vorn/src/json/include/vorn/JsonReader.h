// The framework's pull JSON tokenizer: JsonToken and the abstract JsonReader,
// which concrete readers (JsonStreams.h, JsonHttp.h) feed in chunks through
// underflow(). The value tree, the object binding and the service framework's
// directory records read through it. Also the string escaping helpers and the
// token printer. Bad input never throws: the reader keeps its first error.
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace vorn {

typedef std::string JsonString;

class JsonValue;
class JsonSerializable;

class QRVQD_API JsonToken {
 public:
  // Each kind is one bit so that sets of kinds can be kept as masks.
  enum Type : int32_t {
    json_token_error = -1,
    json_token_continue = 0x1,
    json_token_eof = 0x2,
    json_token_whitespace = 0x4,
    json_token_comment = 0x8,
    json_token_comma = 0x10,
    json_token_colon = 0x20,
    json_token_null = 0x40,
    json_token_bool = 0x80,
    json_token_integer = 0x100,
    json_token_decimal = 0x200,
    json_token_string = 0x400,
    json_token_object_key = 0x800,
    json_token_object_begin = 0x1000,
    json_token_object_end = 0x2000,
    json_token_array_begin = 0x4000,
    json_token_array_end = 0x8000,
    json_token_uinteger = 0x10000,
    json_token_any_value = 0x107C0
  };

  JsonToken();
  JsonToken(Type type, const char* data, size_t size);

  Type type() const { return m_type; }
  Type continuation_type() const { return m_partial_token_type; }
  const char* data() const { return m_token_data; }
  size_t size() const { return m_token_size; }

  // The token text; the buffer is filled from the chunk on first use.
  const JsonString& string() const;
  int64_t integer() const;
  uint64_t uinteger() const;
  double decimal() const;
  bool boolean() const;

 private:
  friend class JsonReader;
  friend QRVQD_API std::ostream& operator<<(std::ostream& os, const JsonToken& t);

  Type m_type;
  Type m_partial_token_type;
  mutable JsonString m_tbuff;
  int64_t m_integer;
  uint64_t m_uinteger;
  double m_decimal;
  const char* m_token_data;
  size_t m_token_size;
};

class QRVQD_API JsonReader {
 public:
  // Deepest nesting of arrays and objects a document may have. Readers of
  // outside text recurse per level (the value tree, the record binding), so
  // a bound keeps hostile input from exhausting the stack.
  static const size_t max_depth = 512;

  JsonReader();
  virtual ~JsonReader();

  bool next_token();
  const JsonToken* current_token() const { return &m_token; }
  size_t parse(const char* pp, const char* pe, bool eof);
  size_t line_number() const { return m_line_number; }

  JsonReader& reset();
  JsonReader& reset2();
  JsonReader& comment_tokens(bool on) {
    m_comments = on;
    return *this;
  }

  void set_error(const char* message);
  bool error() const { return m_token.m_type == JsonToken::json_token_error; }
  const JsonString& error_description() const { return m_token.string(); }

  JsonToken::Type peek_token();
  bool seek_to_next_array_element();

  JsonReader& operator>>(unsigned char& v);
  JsonReader& operator>>(unsigned short& v);
  JsonReader& operator>>(unsigned int& v);
  JsonReader& operator>>(char& v);
  JsonReader& operator>>(short& v);
  JsonReader& operator>>(int& v);
  JsonReader& operator>>(int64_t& v);
  JsonReader& operator>>(uint64_t& v);
  JsonReader& operator>>(double& v);
  JsonReader& operator>>(float& v);
  JsonReader& operator>>(bool& v);
  JsonReader& operator>>(JsonString& v);
  JsonReader& operator>>(JsonSerializable& v);
  JsonReader& operator>>(JsonValue& v);
  JsonReader& operator>>(std::vector<JsonString>& v);

 protected:
  virtual void underflow();
  void set_buffer(const void* begin, const void* end, bool eos);

  size_t parse_error(const char* message, const char* pp, size_t size);
  size_t parse_continue(const char* pp, size_t size, bool eos);
  size_t parse_number(const char* pp, size_t size, bool decimal, bool is_unsigned, bool eos);
  size_t parse_token(const char* pp, size_t size, const char* literal, size_t length,
                     JsonToken::Type kind, uint32_t allowed, bool eos);
  size_t parse_comment(const char* pp, size_t size, bool eos);
  size_t parse_string(const char* pp, size_t size, bool continued, bool eos);
  void update_context();

 private:
  // Shared by the scalar extraction operators: one value token or an error.
  bool next_scalar();
  void refill();
  bool skip_to_significant(const char* eof_message, bool* at_end);
  void read_value(JsonValue& v, std::vector<JsonValue*>& scratch);
  size_t partial_token_error(const char* pp, size_t size);
  size_t finish_string(const char* text, size_t len, size_t consumed);
  size_t parse_chunk(const char* pp, const char* pe, bool eof);
  size_t plain_number(const char* pp, size_t size, bool eos);
  void finish_literal(JsonToken::Type kind, const char* text, size_t len, bool is_true);

  JsonToken m_token;
  std::vector<uint32_t> m_allowed_tokens;
  size_t m_line_number;
  const char* m_pp;
  const char* m_pe;
  bool m_comments;
  bool m_eos;
};

QRVQD_API int json_unescape_string(JsonString& s);
QRVQD_API void json_escape_string(JsonString& s);
QRVQD_API std::ostream& operator<<(std::ostream& os, const JsonToken& t);

}  // namespace vorn
