// A JsonReader fed from a list of chunks, one per underflow(), each copied
// into its own buffer that is overwritten by the next one, so a token that
// keeps pointing into an old chunk shows up as a wrong result.
#pragma once

#include <vorn/JsonReader.h>

#include <sstream>
#include <string>
#include <vector>

namespace vorn_test {

class ChunkReader : public vorn::JsonReader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks) : m_chunks(std::move(chunks)) { reset(); }

  // The text split after every byte.
  static std::vector<std::string> bytes(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
  }

 protected:
  void underflow() override {
    if (m_next >= m_chunks.size()) {
      set_buffer(nullptr, nullptr, true);
      return;
    }
    m_current = m_chunks[m_next++];
    // Scribble over the previous chunk's storage first.
    m_current.reserve(m_current.size() + 1);
    set_buffer(m_current.data(), m_current.data() + m_current.size(), false);
  }

 private:
  std::vector<std::string> m_chunks;
  std::string m_current;
  size_t m_next = 0;
};

// Every token of a document as the token printer writes it, then the final
// state ("EOF" or "ERROR[...]").
inline std::string token_trace(vorn::JsonReader& r) {
  std::ostringstream os;
  while (r.next_token()) os << *r.current_token() << " ";
  os << *r.current_token();
  return os.str();
}

}  // namespace vorn_test
