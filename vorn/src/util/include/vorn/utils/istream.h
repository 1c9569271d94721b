// vorn::from_string: a value read from text by formatted stream extraction.
//
// Leading white space is skipped and a sign accepted; text that does not start
// with a number gives the value-initialised T (0), trailing text is ignored and
// an out-of-range number gives the nearest limit. Used by the argument parser
// and the configuration file for their numeric lookups.
#pragma once

#include <sstream>
#include <string>

namespace vorn {

template <typename T>
T from_string(const std::string& s) {
  T val{};
  std::istringstream is(s);
  is >> val;
  return val;
}

}  // namespace vorn
