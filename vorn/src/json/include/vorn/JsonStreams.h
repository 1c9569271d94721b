// The concrete ends of the JSON reader and writer for streams and memory:
// JsonStreamReader / JsonMemoryReader feed a JsonReader, JsonStreamWriter /
// JsonMemoryWriter take a JsonWriter's output, and to_json_string writes one
// value into a string. Configuration files, log events, the value printer and
// the HTTP timing archive go through these. (HTTP bodies: JsonHttp.h.)
#pragma once

#include <vorn/Export.h>
#include <vorn/JsonReader.h>
#include <vorn/JsonValue.h>
#include <vorn/JsonWriter.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>

namespace vorn {

class QRVQD_API JsonStreamReader : public JsonReader {
 public:
  explicit JsonStreamReader(std::istream& is);
  ~JsonStreamReader() override;

 protected:
  void underflow() override;

 private:
  std::istream& m_is;
  std::string m_buff;
};

// Reads one memory range, which must stay valid while the reader is used.
class QRVQD_API JsonMemoryReader : public JsonReader {
 public:
  JsonMemoryReader(const void* data, size_t size);
  JsonMemoryReader(const void* begin, const void* end);
  ~JsonMemoryReader() override;
};

// Formats into a 256 KiB window and writes to the stream when it is full, on
// flush and on destruction.
class QRVQD_API JsonStreamWriter : public JsonWriter {
 public:
  explicit JsonStreamWriter(std::ostream& os);
  ~JsonStreamWriter() override;

 protected:
  void overflow() override;
  void do_flush() override;

 private:
  void hand_on();

  std::ostream& m_os;
  std::string m_buff;
};

inline char* json_buffer_data(std::string& s) { return &s[0]; }

// Writes into a growing buffer (std::string, or HttpBody with JsonHttp.h).
// Windows start small and double, so tiny texts stay cheap and a text of n
// bytes needs about log2(n) resizes. The text is taken with json().
template <class Buffer>
class JsonMemoryWriter : public JsonWriter {
 public:
  static constexpr size_t JSON_WRITER_BUFFER_SIZE = 4;

  JsonMemoryWriter() : JsonMemoryWriter(JSON_WRITER_BUFFER_SIZE) {}
  explicit JsonMemoryWriter(size_t increment)
      : m_resize_increment(increment == 0 ? 1 : increment), m_current_cap(0) {
    reset();
    m_current_cap = m_resize_increment;
    m_buff.resize(m_current_cap);
    m_begin = m_dest = json_buffer_data(m_buff);
    m_dest_end = m_begin + m_current_cap;
  }
  ~JsonMemoryWriter() override {}

  // Exactly the text written so far; writing may go on afterwards.
  Buffer& json() {
    do_flush();
    return m_buff;
  }

 protected:
  void overflow() override {
    const size_t written = written_size();
    if (m_current_cap != 0) m_resize_increment *= 2;
    m_current_cap = m_resize_increment;
    m_buff.resize(written + m_current_cap);
    // The storage may have moved: the window is always taken afresh.
    m_begin = m_dest = json_buffer_data(m_buff) + written;
    m_dest_end = m_begin + m_current_cap;
  }

  void do_flush() override {
    const size_t written = written_size();
    m_buff.resize(written);
    m_current_cap = 0;
    m_begin = m_dest = m_dest_end = nullptr;
  }

 private:
  size_t written_size() const {
    return m_buff.size() - m_current_cap + static_cast<size_t>(m_dest - m_begin);
  }

  Buffer m_buff;
  size_t m_resize_increment;
  size_t m_current_cap;
};

// An object's members in key order (the HTTP service's maps of values).
QRVQD_API JsonWriter& operator<<(JsonWriter& w, const JsonObject& members);

// The JSON text of one value; close() is not called, so an incomplete text
// comes back as written.
template <class T>
std::string to_json_string(const T& obj) {
  JsonMemoryWriter<std::string> w;
  w << obj;
  return std::move(w.json());
}

}  // namespace vorn
