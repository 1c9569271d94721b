// An application's own JSON ends, built against the shared library only:
// deriving from the exported reader and writer needs their vtables and
// typeinfo exported, which a static test link would never notice.
#include <vorn/JsonReader.h>
#include <vorn/JsonValue.h>
#include <vorn/JsonWriter.h>

#include <cstdio>
#include <string>

namespace {

class StringEnd : public vorn::JsonWriter {
 public:
  StringEnd() { reset(); }
  std::string out;

 protected:
  void overflow() override {
    if (m_begin) out.append(m_begin, static_cast<size_t>(m_dest - m_begin));
    m_begin = m_dest = m_window;
    m_dest_end = m_window + sizeof m_window;
  }
  void do_flush() override { overflow(); }

 private:
  char m_window[8];
};

class TextSource : public vorn::JsonReader {
 public:
  explicit TextSource(const std::string& text) : m_text(text) { reset(); }

 protected:
  void underflow() override {
    if (m_given) return vorn::JsonReader::underflow();
    m_given = true;
    set_buffer(m_text.data(), m_text.data() + m_text.size(), true);
  }

 private:
  std::string m_text;
  bool m_given = false;
};

}  // namespace

int main() {
  TextSource in("{\"a\":[1,\"x\",null]}");
  vorn::JsonValue v;
  in >> v;
  StringEnd out;
  out << v;
  out.close();
  const bool ok = !in.error() && !out.error() && out.out == "{\"a\":[1,\"x\",null]}";
  if (!ok) std::fprintf(stderr, "got %s\n", out.out.c_str());
  return ok ? 0 : 1;
}
