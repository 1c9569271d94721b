// vorn::to_string: the text a standard output stream writes for a value.
//
// Used wherever the framework turns a number or an enumeration with a stream
// printer into a string (configuration values, log texts, HTTP constants).
#pragma once

#include <sstream>
#include <string>

#include <vorn/Export.h>

namespace vorn {

template <typename T>
std::string to_string(const T& val) {
  std::ostringstream os;
  os << val;
  return os.str();
}

// A null pointer gives the empty string rather than undefined behaviour.
template <>
inline std::string to_string<const char*>(const char* const& val) {
  return val != nullptr ? std::string(val) : std::string();
}
template <>
inline std::string to_string<char*>(char* const& val) {
  return val != nullptr ? std::string(val) : std::string();
}

}  // namespace vorn
