// The flat XML reader over arbitrary bytes: must terminate, never read out
// of bounds, and return every element at most once per '<' of the input.
#include <vorn/SimpleXMLParser.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  vorn::SimpleXMLParser parser;
  parser.open_c_str(text, size);
  const size_t tags = static_cast<size_t>(std::count(text, text + size, '<'));
  vorn::SimpleXMLElement elem;
  size_t n = 0;
  std::ostringstream os;
  while (parser.get_next_element(elem)) {
    if (++n > tags) std::abort();
    for (const auto& a : elem.attributes) (void)elem.find_attribute(a.first.c_str());
    os << elem;
  }
  return 0;
}
