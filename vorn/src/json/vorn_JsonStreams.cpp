// Stream and memory ends of the JSON reader and writer.
#include <vorn/JsonStreams.h>

#include <istream>
#include <ostream>

namespace vorn {

namespace {
const size_t k_block_size = 262144;
}

JsonStreamReader::JsonStreamReader(std::istream& is) : m_is(is) {
  reset();
  m_buff.resize(k_block_size);
}

JsonStreamReader::~JsonStreamReader() = default;

void JsonStreamReader::underflow() {
  m_is.read(&m_buff[0], static_cast<std::streamsize>(m_buff.size()));
  const size_t n = static_cast<size_t>(m_is.gcount());
  // A stream that fails without reaching its end would otherwise be polled
  // forever: no bytes from it count as the end of the input.
  const bool eos = m_is.eof() || n == 0;
  set_buffer(m_buff.data(), m_buff.data() + n, eos);
}

JsonMemoryReader::JsonMemoryReader(const void* data, size_t size) {
  reset();
  const char* b = static_cast<const char*>(data);
  set_buffer(b, size == 0 ? b : b + size, true);
}

JsonMemoryReader::JsonMemoryReader(const void* begin, const void* end) {
  reset();
  set_buffer(begin, end, true);
}

JsonMemoryReader::~JsonMemoryReader() = default;

JsonStreamWriter::JsonStreamWriter(std::ostream& os) : m_os(os) {
  reset();
  m_buff.resize(k_block_size);
  m_begin = m_dest = &m_buff[0];
  m_dest_end = m_begin + m_buff.size();
}

JsonStreamWriter::~JsonStreamWriter() {
  hand_on();
  m_os.flush();
}

void JsonStreamWriter::hand_on() {
  if (m_dest != m_begin) m_os.write(m_begin, static_cast<std::streamsize>(m_dest - m_begin));
  m_begin = m_dest = &m_buff[0];
  m_dest_end = m_begin + m_buff.size();
}

void JsonStreamWriter::overflow() { hand_on(); }

void JsonStreamWriter::do_flush() {
  hand_on();
  m_os.flush();
}

JsonWriter& operator<<(JsonWriter& w, const JsonObject& members) {
  w.object_begin();
  for (const auto& m : members) w.key(m.first) << m.second;
  w.object_end();
  return w;
}

}  // namespace vorn
