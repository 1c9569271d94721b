// The framework's compact JSON writer. Callers drive it with begin, key, value
// and end calls; it inserts the separators and checks every call against the
// same context masks the reader uses. A misplaced call records an error text
// (the last one is kept) and writing goes on; callers test error() after
// close(). Where the text goes is decided by a subclass (JsonStreams.h,
// JsonHttp.h) through overflow() and do_flush().
#pragma once

#include <vorn/Export.h>
#include <vorn/JsonReader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vorn {

class QRVQD_API JsonWriter {
 public:
  JsonWriter();
  virtual ~JsonWriter();

  JsonWriter& reset();
  JsonWriter& open() { return reset(); }

  JsonWriter& object_begin();
  JsonWriter& object_end();
  JsonWriter& array_begin();
  JsonWriter& array_end();
  JsonWriter& object_array_end();

  JsonWriter& key(const char* s, size_t n);
  JsonWriter& key(const JsonString& s) { return key(s.data(), s.size()); }

  JsonWriter& value(const char* s, size_t n);
  // A null pointer writes the literal null.
  JsonWriter& value(const char* s) { return s ? value(s, std::strlen(s)) : null(); }
  JsonWriter& value(const JsonString& s) { return value(s.data(), s.size()); }
  JsonWriter& value(bool v);
  JsonWriter& value(int v) { return value(static_cast<int64_t>(v)); }
  JsonWriter& value(unsigned int v) { return value(static_cast<uint64_t>(v)); }
  JsonWriter& value(int64_t v);
  JsonWriter& value(uint64_t v);
  JsonWriter& value(double v);
  JsonWriter& value() { return null(); }
  JsonWriter& null();

  JsonWriter& token(const JsonToken& t);

  JsonWriter& operator<<(int v) { return value(v); }
  JsonWriter& operator<<(unsigned int v) { return value(v); }
  JsonWriter& operator<<(int64_t v) { return value(v); }
  JsonWriter& operator<<(uint64_t v) { return value(v); }
  JsonWriter& operator<<(double v) { return value(v); }
  JsonWriter& operator<<(bool v) { return value(v); }
  JsonWriter& operator<<(const JsonString& v) { return value(v); }
  JsonWriter& operator<<(const JsonSerializable& v);
  JsonWriter& operator<<(const JsonValue& v);

  JsonWriter& flush() {
    do_flush();
    return *this;
  }
  JsonWriter& endl();
  JsonWriter& close();

  bool error() const { return !m_error.empty(); }
  const JsonString& error_description() const { return m_error; }
  void write_error(const JsonString& e) { m_error = e; }

 protected:
  virtual void overflow() = 0;
  virtual void do_flush() = 0;

  void write_complete(const char* s, size_t n);
  void write_encoded_string(const char* s, size_t n);
  void write_value_helper(const char* s, size_t n);

  void put(char c) {
    if (m_dest == m_dest_end) overflow();
    *m_dest++ = c;
  }
  void write(const char* s, size_t n) {
    if (n == 0) return;
    if (static_cast<size_t>(m_dest_end - m_dest) >= n) {
      std::memcpy(m_dest, s, n);
      m_dest += n;
    } else {
      write_complete(s, n);
    }
  }

  JsonString m_error;
  std::vector<uint32_t> m_allowed_tokens;
  char* m_begin;
  char* m_dest;
  char* m_dest_end;

 private:
  uint32_t separator();
  void complete_value();
  bool open_container(uint32_t required, uint32_t push, char c, const char* message);
  void close_container(uint32_t required, char c, const char* message);
  void write_value(const JsonValue& v, size_t depth);
};

}  // namespace vorn
