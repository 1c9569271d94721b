// Reading back what a log record's hex dump shows: the text columns of its
// lines, joined, for tests that check which bytes were dumped.
#pragma once

#include <sstream>
#include <string>

namespace testdump {

// The bytes dumped in `record`, unprintable ones shown as dots.
inline std::string dumped_text(const std::string& record) {
  std::string out;
  std::istringstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find("  |");
    const size_t b = line.rfind('|');
    if (a != std::string::npos && b > a + 3) out += line.substr(a + 3, b - a - 3);
  }
  return out;
}

}  // namespace testdump
