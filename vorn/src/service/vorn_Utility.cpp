// Command-line filter skeleton: argument check and chained input files.
#include <vorn/Utility.h>

#include <fstream>
#include <iostream>

#include "service/ServiceTexts.h"

namespace vorn {

namespace {

// Cut at every ',' keeping empty pieces; the text ends at its first NUL.
std::vector<std::string> split_commas(const std::string& text) {
  // Cutting at the first NUL means "a\0b,c" yields only "a". An empty text yields one empty piece,
  // and "a,,b" yields "a", "", "b".
  const std::string t = text.substr(0, text.find('\0'));
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = t.find(',', start);
    out.push_back(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

Utility::Utility() : initialized(false), inputStream(nullptr), file_idx(0), m_no_input(nullptr) {}

Utility::Utility(int argc, char** argv)
    : argParser(argc, argv, false),
      initialized(false),
      inputStream(nullptr),
      file_idx(0),
      m_no_input(nullptr) {}

Utility::~Utility() = default;

bool Utility::initialize(const std::string& args_flags, const std::string& args_w_values) const {
  return initialize(split_commas(args_flags), split_commas(args_w_values));
}

bool Utility::initialize(const std::vector<std::string>& args_flags,
                         const std::vector<std::string>& args_w_values) const {
  if (!argParser.validate(args_flags, args_w_values, true)) return false;
  argParser.fill_filenames(args_flags, args_w_values, &filenames);
  // With no file names, input comes from std::cin. Otherwise the first file that opens becomes the
  // input, and initialize fails when none of them does.
  if (filenames.empty()) {
    inputStream = &std::cin;
  } else if (!read_next_file()) {
    return false;
  }
  initialized = true;
  return true;
}

bool Utility::read_next_file() const {
  // Each name is tried once, since file_idx moves on even when the open fails. Files that cannot
  // be opened are reported on standard output and skipped. On false, inputStream still points at
  // the last stream that failed.
  while (file_idx < filenames.size()) {
    const std::string& name = filenames[file_idx++];
    m_file.reset(new std::ifstream(name.c_str(), std::ios::in | std::ios::binary));
    inputStream = m_file.get();
    if (inputStream->good()) return true;
    std::cout << ServiceText::CANNOT_OPEN << name << std::endl;
  }
  return false;
}

std::istream& Utility::current() const {
  // Before initialize sets it, inputStream is null. m_no_input, built over no buffer, is returned
  // instead, so callers get a stream in a failed state.
  return inputStream != nullptr ? *inputStream : m_no_input;
}

std::istream& Utility::getline(char* s, std::streamsize n) const { return getline(s, n, '\n'); }

std::istream& Utility::getline(char* s, std::streamsize n, char delim) const {
  if (!initialized) return current();
  for (;;) {
    // A failed read moves on to the next file and retries there, so the files read as one chained
    // input. With std::cin there is no next file, and the failed stream is returned.
    inputStream->getline(s, n, delim);
    if (!inputStream->fail()) return *inputStream;
    if (!read_next_file()) return *inputStream;
  }
}

std::istream& Utility::read(char* s, std::streamsize n) const {
  if (!initialized) return current();
  for (;;) {
    inputStream->read(s, n);
    if (!inputStream->fail()) return *inputStream;
    if (!read_next_file()) return *inputStream;
  }
}

}  // namespace vorn
