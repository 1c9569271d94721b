// Command-line word list with flag/option lookup, validation and file names.
#include <vorn/ArgumentParser.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include <vorn/utils/dump.h>
#include <vorn/utils/istream.h>
#include <vorn/utils/string_utils.h>

namespace vorn {

namespace {

// Casts to unsigned char first because std::isspace is undefined for negative values other than
// EOF, which bytes above 127 give where char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Cut at every ',', trim blanks at both ends, drop empty pieces.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // For " a, ,b ," each piece is cut at the comma, trimmed, and empties dropped, giving
    // {"a","b"}; a text without commas yields one trimmed piece or none.
    const size_t comma = text.find(',', start);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    size_t b = start, e = end;
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    if (e > b) out.push_back(text.substr(b, e - b));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Exact, case-sensitive match of whole words.
bool listed(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

template <typename T>
T convert(const std::string& text) {
  return from_string<T>(text);
}

template <>
std::string convert<std::string>(const std::string& text) {
  return text;
}

template <>
bool convert<bool>(const std::string& text) {
  // Words compare without case: "No" gives false, "YES" true; anything else goes through strtol,
  // so "2" is true and "0", "abc" or "" are false.
  if (vorn::strcasecmp(text.c_str(), "false") == 0 || vorn::strcasecmp(text.c_str(), "no") == 0)
    return false;
  if (vorn::strcasecmp(text.c_str(), "true") == 0 || vorn::strcasecmp(text.c_str(), "yes") == 0)
    return true;
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)) != 0;
}

// A named empty string, since app_name() returns a reference that must outlive the call when no
// words exist.
const std::string k_empty;

}  // namespace

// num_filenames of -1 means not yet counted; m_dirty starts true so the first get_argv builds the
// C-style array.
ArgumentParser::ArgumentParser() : m_argc(0), m_argv(nullptr), m_dirty(true), num_filenames(-1) {}

ArgumentParser::ArgumentParser(int argc, char** argv, bool single_char_args_only)
    : ArgumentParser() {
  // A negative argc is treated as no words.
  fill_args(argc > 0 ? static_cast<size_t>(argc) : 0, argv, single_char_args_only, false);
}

ArgumentParser::ArgumentParser(const std::vector<std::string>& a) : ArgumentParser() { args = a; }

// Only the words are copied; the argv array is owned per object, so the copy builds its own on
// first use and the two never free the same memory.
ArgumentParser::ArgumentParser(const ArgumentParser& other) : ArgumentParser() {
  args = other.args;
}

ArgumentParser& ArgumentParser::operator=(const ArgumentParser& other) {
  if (this != &other) args = other.args;
  m_dirty = true;
  num_filenames = -1;
  return *this;
}

ArgumentParser::~ArgumentParser() { free_cache(); }

void ArgumentParser::set_args(int arg_cnt, char** arg_vals, bool single_char_args_only) {
  fill_args(arg_cnt > 0 ? static_cast<size_t>(arg_cnt) : 0, arg_vals, single_char_args_only, false);
}

void ArgumentParser::set_args(const std::string& arg_str, bool single_char_args_only, bool append) {
  if (!append) args.clear();
  size_t i = 0;
  // Splits on whitespace only, with no quoting: "a 'b c'" gives "a", "'b", "c'".
  while (i < arg_str.size()) {
    while (i < arg_str.size() && is_space(arg_str[i])) ++i;
    const size_t start = i;
    while (i < arg_str.size() && !is_space(arg_str[i])) ++i;
    if (i > start) add_word(arg_str.substr(start, i - start), single_char_args_only);
  }
  m_dirty = true;
}

void ArgumentParser::fill_args(size_t argc, char** argv, bool single_char_args_only, bool append) {
  if (!append) args.clear();
  for (size_t i = 0; i < argc; ++i)
    add_word(argv[i] != nullptr ? argv[i] : "", single_char_args_only);
  m_dirty = true;
}

void ArgumentParser::add_word(const std::string& word, bool single_char_args_only) {
  // With single_char_args_only, "-p8080" becomes "-p" and "8080"; "-p", "--x" and "-5x" stay whole
  // since the second character must be a letter and the word longer than two.
  if (single_char_args_only && word.size() > 2 && word[0] == '-' &&
      std::isalpha(static_cast<unsigned char>(word[1]))) {
    args.push_back(word.substr(0, 2));
    args.push_back(word.substr(2));
    return;
  }
  args.push_back(word);
}

ArgumentParser& ArgumentParser::app_name(const std::string& name) {
  if (args.empty())
    args.push_back(name);
  else
    args[0] = name;
  m_dirty = true;
  return *this;
}

void ArgumentParser::set(const std::string& argument) {
  // Adds a flag only once; an existing equal word anywhere, even as a value, leaves the list as
  // is.
  if (listed(args, argument)) return;
  args.push_back(argument);
  m_dirty = true;
}

void ArgumentParser::set(const std::string& arg, const std::string& val) {
  // If the first "arg" has a word after it, that word is replaced; if "arg" is the last word it is
  // removed and the pair appended, so "x -o" then set("-o","v") gives "x -o v".
  const int idx = find_val(0, arg);
  if (idx != -1) {
    args[static_cast<size_t>(idx)] = val;
  } else {
    auto it = std::find(args.begin(), args.end(), arg);
    if (it != args.end()) args.erase(it);
    args.push_back(arg);
    args.push_back(val);
  }
  m_dirty = true;
}

void ArgumentParser::erase(const std::string& argument, bool with_value) {
  // Only the first occurrence is removed; with_value also removes the next word when there is one.
  auto it = std::find(args.begin(), args.end(), argument);
  if (it == args.end()) return;
  auto last = it + 1;
  if (with_value && last != args.end()) ++last;
  args.erase(it, last);
  m_dirty = true;
}

std::string ArgumentParser::at(size_t idx, const std::string& def_val) const {
  return idx < args.size() ? args[idx] : def_val;
}

const std::string& ArgumentParser::app_name() const { return args.empty() ? k_empty : args[0]; }

std::string ArgumentParser::get_args() const { return join(args, ' '); }

void ArgumentParser::free_cache() const {
  if (m_argv == nullptr) return;
  // Each string and the array were allocated with new[] by rebuild_cache and are owned by this
  // object.
  for (int i = 0; i < m_argc; ++i) delete[] m_argv[i];
  delete[] m_argv;
  m_argv = nullptr;
  m_argc = 0;
}

// Every rebuild after a change frees the previous array, so a pointer from get_argv goes bad on
// the next get_argv, get_argc or stream output after the words change.
void ArgumentParser::rebuild_cache() const {
  if (!m_dirty) return;
  free_cache();
  char** argv = new char*[args.size() + 1];
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = new char[args[i].size() + 1];
    std::memcpy(argv[i], args[i].c_str(), args[i].size() + 1);
  }
  // Null-terminated like the argv that main receives.
  argv[args.size()] = nullptr;
  m_argv = argv;
  m_argc = static_cast<int>(args.size());
  m_dirty = false;
}

int ArgumentParser::get_argc() const {
  rebuild_cache();
  return m_argc;
}

char** ArgumentParser::get_argv() const {
  rebuild_cache();
  return m_argv;
}

// Returns the index of the word after the first match from start on, or -1 when there is no match
// or that match is the last word; later matches are not tried then.
int ArgumentParser::find_val(int start, const std::string& argument) const {
  for (size_t i = start > 0 ? static_cast<size_t>(start) : 0; i < args.size(); ++i) {
    if (args[i] == argument) return i + 1 < args.size() ? static_cast<int>(i + 1) : -1;
  }
  return -1;
}

bool ArgumentParser::exists(const std::string& argument, bool needs_val) const {
  auto it = std::find(args.begin(), args.end(), argument);
  if (it == args.end()) return false;
  // With needs_val, a match must have some word after it, whatever that word is.
  return !needs_val || it + 1 != args.end();
}

bool ArgumentParser::exists(const std::vector<std::string>& args_flags,
                            const std::vector<std::string>& args_w_values) const {
  for (const auto& f : args_flags)
    if (!exists(f, false)) return false;
  for (const auto& o : args_w_values)
    if (!exists(o, true)) return false;
  return true;
}

bool ArgumentParser::exists(const std::string& args_flags, const std::string& args_w_values) const {
  return exists(comma_list(args_flags), comma_list(args_w_values));
}

template <typename T>
bool ArgumentParser::get(const std::string& arg, T* val) const {
  // Reads the value after the first occurrence only; *val is left untouched when none exists.
  const int idx = find_val(0, arg);
  if (idx == -1) return false;
  *val = convert<T>(args[static_cast<size_t>(idx)]);
  return true;
}

template <typename T>
T ArgumentParser::get(const std::string& arg, T def_val) const {
  const int idx = find_val(0, arg);
  if (idx == -1) return def_val;
  return convert<T>(args[static_cast<size_t>(idx)]);
}

template <typename T>
bool ArgumentParser::get_all(const std::string& arg, T* dest, bool append) const {
  if (!append) dest->clear();
  // Collects the value after each occurrence; the next search starts at the value itself, so in
  // "-c -c x" the values are "-c" and "x".
  int idx = find_val(0, arg);
  if (idx == -1) return false;
  while (idx != -1) {
    dest->push_back(args[static_cast<size_t>(idx)]);
    idx = find_val(idx + 1, arg);
  }
  return true;
}

// Only these instantiations are built here, so get and get_all link for these types alone.
template QRVQD_API bool ArgumentParser::get<std::string>(const std::string&, std::string*) const;
template QRVQD_API bool ArgumentParser::get<int>(const std::string&, int*) const;
template QRVQD_API bool ArgumentParser::get<bool>(const std::string&, bool*) const;
template QRVQD_API bool ArgumentParser::get<unsigned short>(const std::string&,
                                                            unsigned short*) const;
template QRVQD_API bool ArgumentParser::get<unsigned long>(const std::string&,
                                                           unsigned long*) const;
template QRVQD_API std::string ArgumentParser::get<std::string>(const std::string&,
                                                                std::string) const;
template QRVQD_API int ArgumentParser::get<int>(const std::string&, int) const;
template QRVQD_API bool ArgumentParser::get<bool>(const std::string&, bool) const;
template QRVQD_API unsigned short ArgumentParser::get<unsigned short>(const std::string&,
                                                                      unsigned short) const;
template QRVQD_API unsigned long ArgumentParser::get<unsigned long>(const std::string&,
                                                                    unsigned long) const;
template QRVQD_API bool ArgumentParser::get_all<std::vector<std::string>>(const std::string&,
                                                                          std::vector<std::string>*,
                                                                          bool) const;

bool ArgumentParser::validate(const std::vector<std::string>& args_flags,
                              const std::vector<std::string>& args_w_values,
                              bool allow_filenames) const {
  // A list holding only the app name, or nothing, passes.
  if (args.size() < 2) return true;
  bool seen_filename = false;
  size_t i = 1;
  while (i < args.size()) {
    const std::string& word = args[i];
    if (listed(args_flags, word)) {
      if (seen_filename) return false;
      i += 1;
    } else if (listed(args_w_values, word)) {
      if (seen_filename || i + 1 >= args.size()) return false;
      i += 2;
    } else {
      // Any other word is a file name; once one is seen, a later flag or option fails, so files
      // must come last.
      if (!allow_filenames || word.empty() || word[0] == '-') return false;
      // Caches the count of trailing file names for fill_filenames.
      num_filenames = seen_filename ? num_filenames + 1 : 1;
      seen_filename = true;
      i += 1;
    }
  }
  return true;
}

bool ArgumentParser::validate(const std::string& args_flags, const std::string& args_w_values,
                              bool allow_filenames) const {
  return validate(comma_list(args_flags), comma_list(args_w_values), allow_filenames);
}

int ArgumentParser::count_filenames(const std::vector<std::string>& args_flags,
                                    const std::vector<std::string>& args_w_values) const {
  int count = 0;
  // Walks back from the last word to the first known flag or option; for "app -f x a b" with "-f"
  // taking a value it counts b, a, x, then drops x for 2.
  for (size_t i = args.size(); i-- > 1;) {
    if (listed(args_flags, args[i])) break;
    if (listed(args_w_values, args[i])) {
      --count;  // the word after it was its value, not a file name
      break;
    }
    ++count;
  }
  return count;
}

bool ArgumentParser::fill_filenames(const std::vector<std::string>& args_flags,
                                    const std::vector<std::string>& args_w_values,
                                    std::vector<std::string>* filenames) const {
  // Computed once and reused; validate or this call sets it, and only assignment resets it to -1.
  if (num_filenames <= -1) num_filenames = count_filenames(args_flags, args_w_values);
  if (num_filenames > 0 && static_cast<size_t>(num_filenames) <= args.size()) {
    for (size_t i = args.size() - static_cast<size_t>(num_filenames); i < args.size(); ++i)
      filenames->push_back(args[i]);
  }
  // True also when filenames already held entries, since it is appended to, not cleared.
  return !filenames->empty();
}

bool ArgumentParser::fill_filenames(const std::string& args_flags, const std::string& args_w_values,
                                    std::vector<std::string>* filenames) const {
  return fill_filenames(comma_list(args_flags), comma_list(args_w_values), filenames);
}

std::ostream& operator<<(std::ostream& os, const ArgumentParser& parser) {
  // Builds the array first so the dump sees the current words.
  parser.rebuild_cache();
  return os << args_dump(parser.m_argc, parser.m_argv);
}

}  // namespace vorn
