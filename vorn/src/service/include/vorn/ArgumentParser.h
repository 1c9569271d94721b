// vorn::ArgumentParser: a command line as a list of words, program name first.
//
// Answers whether flags ("-v") and options with a value ("--config f") are
// present, reads option values as text, numbers and booleans, checks a command
// line against the flags and options a program allows, extracts the file
// names that follow them, and hands the list back as an argc/argv pair. The
// service frame reads its options through it; the command-line utility base
// validates its arguments and finds its input files with it.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include <vorn/Export.h>

namespace vorn {

class QRVQD_API ArgumentParser {
 public:
  ArgumentParser();
  // With single_char_args_only, "-fout.txt" becomes "-f" "out.txt".
  ArgumentParser(int argc, char** argv, bool single_char_args_only);
  explicit ArgumentParser(const std::vector<std::string>& a);
  ArgumentParser(const ArgumentParser& other);
  ArgumentParser& operator=(const ArgumentParser& other);
  ~ArgumentParser();

  void set_args(int arg_cnt, char** arg_vals, bool single_char_args_only);
  // Words are the runs of non-blank characters; there is no quoting.
  void set_args(const std::string& arg_str, bool single_char_args_only, bool append);
  void fill_args(size_t argc, char** argv, bool single_char_args_only, bool append);

  // Replaces word 0 (or adds it to an empty list).
  ArgumentParser& app_name(const std::string& name);
  // Adds the word unless it is already present.
  void set(const std::string& argument);
  // Sets the value following arg, adding "arg val" at the end when arg has none.
  void set(const std::string& arg, const std::string& val);
  void erase(const std::string& argument, bool with_value);

  size_t size() const { return args.size(); }
  const std::string& operator[](size_t idx) const { return args[idx]; }
  std::string at(size_t idx, const std::string& def_val) const;
  // Word 0; an empty string for an empty list.
  const std::string& app_name() const;
  // All words joined by single blanks.
  std::string get_args() const;
  // argc/argv view of the words, owned by the parser and valid until the
  // list changes and is asked for again, or the parser is destroyed.
  int get_argc() const;
  char** get_argv() const;

  // Index of the word after the first occurrence of argument at or after
  // start, or -1 when there is none (or argument is the last word).
  int find_val(int start, const std::string& argument) const;
  bool exists(const std::string& argument, bool needs_val) const;
  bool exists(const std::vector<std::string>& args_flags,
              const std::vector<std::string>& args_w_values) const;
  // The same with comma-separated lists.
  bool exists(const std::string& args_flags, const std::string& args_w_values) const;
  // Two literals would otherwise pick exists(argument, needs_val).
  bool exists(const char* args_flags, const char* args_w_values) const {
    return exists(std::string(args_flags), std::string(args_w_values));
  }

  // Value of arg converted to T; false (val untouched) when arg has none.
  // T is std::string, int, bool, unsigned short or unsigned long.
  template <typename T>
  bool get(const std::string& arg, T* val) const;
  template <typename T>
  T get(const std::string& arg, T def_val) const;
  // Every value of arg, in order (T is std::vector<std::string>).
  template <typename T>
  bool get_all(const std::string& arg, T* dest, bool append) const;

  // True when every word after the program name is a listed flag, or a
  // listed option followed by its value, up to the first other word; with
  // allow_filenames that word and all after it must be file names (not
  // empty, not starting with '-').
  bool validate(const std::vector<std::string>& args_flags,
                const std::vector<std::string>& args_w_values, bool allow_filenames) const;
  bool validate(const std::string& args_flags, const std::string& args_w_values,
                bool allow_filenames) const;
  // Appends the trailing file names to *filenames; true when it is non-empty.
  bool fill_filenames(const std::vector<std::string>& args_flags,
                      const std::vector<std::string>& args_w_values,
                      std::vector<std::string>* filenames) const;
  bool fill_filenames(const std::string& args_flags, const std::string& args_w_values,
                      std::vector<std::string>* filenames) const;

  // " argc:<n> { {word}, ... }" from the argv view.
  friend QRVQD_API std::ostream& operator<<(std::ostream& os, const ArgumentParser& parser);

 private:
  void add_word(const std::string& word, bool single_char_args_only);
  void free_cache() const;
  void rebuild_cache() const;
  int count_filenames(const std::vector<std::string>& args_flags,
                      const std::vector<std::string>& args_w_values) const;

  mutable int m_argc;
  mutable char** m_argv;
  mutable bool m_dirty;
  mutable int num_filenames;
  std::vector<std::string> args;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const ArgumentParser& parser);

}  // namespace vorn
