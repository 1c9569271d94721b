// A text a peer chose, as one log line may show it. Header values and lines
// of an answer reach the log in full otherwise: a line break or a bare CR in
// them forges or hides log lines, a terminal escape rewrites the screen of
// whoever reads the log, and one long value per answer fills the log. The
// excerpt shows at most `cap` bytes of the text with every byte that is not
// printable ASCII, and the backslash, written as \xHH, then how many bytes
// were left out.
//
//   VORN_LOG(VORN_LOG_ERROR, "Bad header: " << printable_excerpt(line));
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

namespace vorn {

// Bytes of a peer's text shown in one log line by default.
constexpr size_t kPrintableExcerptBytes = 128;

struct PrintableExcerpt {
  const char* data;
  size_t size;
  size_t cap;
};

inline PrintableExcerpt printable_excerpt(const std::string& text,
                                          size_t cap = kPrintableExcerptBytes) {
  return PrintableExcerpt{text.data(), text.size(), cap};
}

std::ostream& operator<<(std::ostream& os, const PrintableExcerpt& e);

}  // namespace vorn
