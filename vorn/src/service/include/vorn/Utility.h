// vorn::Utility: skeleton of a small command-line filter program.
//
// Checks the program's arguments against the flags and options it accepts,
// takes the arguments after them as input file names, and serves the
// program's reads as one input running through those files in order, or
// through standard input when no file is named.
#pragma once

#include <iosfwd>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <vorn/ArgumentParser.h>
#include <vorn/Export.h>

namespace vorn {

class QRVQD_API Utility {
 public:
  Utility();
  // Every argument is kept whole.
  Utility(int argc, char** argv);
  ~Utility();

  const std::string& app_name() const { return argParser.app_name(); }
  ArgumentParser& get_arguments() { return argParser; }

  // Comma-separated lists of the flags and of the options taking a value.
  bool initialize(const std::string& args_flags, const std::string& args_w_values) const;
  bool initialize(const std::vector<std::string>& args_flags,
                  const std::vector<std::string>& args_w_values) const;

  // Reads from the current file and moves on to the next one when a read
  // fails; the end of the input is a failed stream with no file left.
  // Before a successful initialize they return a failed stream unread.
  std::istream& getline(char* s, std::streamsize n) const;
  std::istream& getline(char* s, std::streamsize n, char delim) const;
  std::istream& read(char* s, std::streamsize n) const;

 private:
  Utility(const Utility&);
  Utility& operator=(const Utility&);

  bool read_next_file() const;
  std::istream& current() const;

  ArgumentParser argParser;
  mutable bool initialized;
  mutable std::istream* inputStream;
  mutable size_t file_idx;
  mutable std::vector<std::string> filenames;
  // The file stream opened last; standard input is never owned.
  mutable std::unique_ptr<std::ifstream> m_file;
  // Handed out before initialize: a stream with no buffer, always failed.
  mutable std::istream m_no_input;
};

}  // namespace vorn
