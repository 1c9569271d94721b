// One diagnostic of the message model, written to standard error as a whole.
// The text is composed aside and written unformatted in one call, so reports
// of concurrent threads do not interleave line by line and the shared
// stream's formatting state (width, adjustment) is never touched.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace MD {

class Diagnostic {
 public:
  Diagnostic() = default;
  Diagnostic(const Diagnostic&) = delete;
  Diagnostic& operator=(const Diagnostic&) = delete;
  ~Diagnostic() {
    const std::string text = m_text.str();
    std::cerr.write(text.data(), std::streamsize(text.size()));
    std::cerr.flush();
  }

  template <class T>
  Diagnostic& operator<<(const T& value) {
    m_text << value;
    return *this;
  }
  // std::endl and friends end a line of the composed text.
  Diagnostic& operator<<(std::ostream& (*manip)(std::ostream&)) {
    m_text << manip;
    return *this;
  }

 private:
  std::ostringstream m_text;
};

}  // namespace MD
