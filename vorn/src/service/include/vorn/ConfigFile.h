// vorn::ConfigFile: named configuration parameters, each with an ordered list
// of text values, read from files, "http" resources or streams, with
// %NAME% references between parameters expanded on request.
//
// The service frames keep their process configuration in one, the RT
// properties store is one, and services read USERS/REALMS and their port
// from it. A line of the file format is `name = "v1", "v2"`; values are
// kept exactly as written (no trimming, no escapes, no types). Syntax faults
// never stop a read: each is logged as a warning and the parser goes on.
//
// Reads from a file or an HTTP resource fetch the whole source before they
// touch the object, so a source that cannot be read leaves the parameters as
// they were, also in "replace" mode. The dump (operator<<) hides the values
// of parameters that carry credentials, because services log it at INFO.
//
// One thread at a time per object; a holder that shares one wraps every
// access in its own lock.
#pragma once

#include <vorn/Export.h>
#include <vorn/utils/istream.h>
#include <vorn/utils/string.h>

#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn {

class QRVQD_API ConfigFile {
 public:
  typedef std::vector<std::string> ValueList;
  typedef std::map<std::string, ValueList> ParamMap;
  typedef std::vector<std::string> NameList;
  typedef NameList::const_iterator key_iterator;

  ConfigFile();
  ConfigFile(const ConfigFile& other);
  ConfigFile& operator=(const ConfigFile& other);
  ~ConfigFile();

  // Reads the source named by uri: a plain path or "file" URI, an "http"
  // URL, or "reg" (not supported: 22). Another scheme, "https" and
  // upper-case spellings included, is refused with 22 and an ERROR line.
  // With append false the parameters are replaced by the source's; with
  // append true later names replace earlier ones of the same name. With
  // expand, expand_variables() runs after a successful read. Returns 0, the
  // errno of an unreadable file (-1 without one), the HTTP client's error
  // code, or the HTTP status of an answer other than 200.
  int read(const std::string& uri, bool append, bool expand);
  int read(const char* uri, bool append, bool expand);
  // Parses the stream with the source name "stream"; always 0.
  int read(std::istream& in, bool append, bool expand);

  // Writes every parameter, in name order, as `name = "v1", "v2"` lines.
  // 0, or the errno (-1 without one) of a file that cannot be opened or
  // written. Values holding a double quote do not read back.
  int write(const std::string& file, bool append) const;

  // Replaces each %NAME% in every value by the first value of parameter
  // NAME (or the environment variable NAME), and "%%" by "%". Unknown
  // names, cycles and unterminated references are logged at ERROR and
  // leave the empty text or the rest of the value as it stands.
  void expand_variables();

  bool exists(const std::string& name) const;
  bool empty() const;
  // The names in the order in which they were first added.
  key_iterator keys_begin() const { return m_param_names.begin(); }
  key_iterator keys_end() const { return m_param_names.end(); }
  void clear();

  // Merges other's parameters into this object; values of a name present
  // in both are replaced by other's (with a WARN line).
  ConfigFile& append(const ConfigFile& other, bool expand);

  // The parameter gets exactly one value: the text `value` prints as. A new
  // name goes to the end of the name order.
  template <typename T>
  void set(const std::string& name, const T& value) {
    set_value(name, vorn::to_string(value));
  }
  // Reads the first value as T; false (value untouched) when the name is
  // absent or has no value. Numbers that do not read give 0.
  template <typename T>
  bool get(const std::string& name, T* value) const {
    const std::string* first = first_value(name);
    if (first == nullptr) return false;
    *value = vorn::from_string<T>(*first);
    return true;
  }

  // The first value of a parameter, or null.
  const std::string* first_value(const std::string& name) const;

  ParamMap params;
  NameList m_param_names;

 private:
  int read_file(const std::string& path, bool append);
  int read_http(const std::string& url, bool append);
  int read_registry(const std::string& key, bool append);
  int read_stream(std::istream& in, const std::string& source, bool append);
  void set_value(const std::string& name, const std::string& value);
  struct ExpandState;
  std::string expand_name(const std::string& name, ExpandState* state,
                          std::set<std::string>* in_progress);
};

// Text values are copied whole (stream extraction would stop at a blank).
template <>
inline bool ConfigFile::get<std::string>(const std::string& name, std::string* value) const {
  const std::string* first = first_value(name);
  if (first == nullptr) return false;
  *value = *first;
  return true;
}

// "ConfigFile:\n" and one line per parameter in name order:
// "  name = v1,v2\n"; values of credential parameters are shown as "*****".
QRVQD_API std::ostream& operator<<(std::ostream& os, const ConfigFile& cfg);

}  // namespace vorn
