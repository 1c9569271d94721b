// Shared fixture pieces for the message-model tests: a temporary directory,
// the small field dictionary every encoding test runs against, and helpers
// to build byte vectors and capture standard error.
#pragma once

#include <MD/MD_FieldMap.h>
#include <MD/MD_Message.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace mdtest {

namespace fs = std::filesystem;

using TempDir = qrvqd_test::TempDir;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had)
      ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }

 private:
  std::string m_name;
  std::string m_old;
  bool m_had;
};

// The dictionary the encoding tests use.
inline const char* standard_dictionary_text() {
  return "INT_10 10 INT\n"
         "STRING_20 20 STRING\n"
         "DOUBLE_30 30 DOUBLE\n"
         "BUFFER_40 40 BUFFER\n"
         "EPOCH_41 41 EPOCH_NSEC\n"
         "CHAR_50 50 CHAR\n"
         "FLOAT_60 60 FLOAT\n"
         "INT64_70 70 INT64\n"
         "DATETIME_80 80 DATETIME\n"
         "SHORT_90 90 SHORT\n"
         "BID_WHOLE 100 INT\n"
         "BID_NUM 101 INT\n"
         "BID_DENOM 102 INT\n"
         "ASK_WHOLE 103 INT\n"
         "LAST_DPRICE 104 DOUBLE\n"
         "UINT_110 110 UINT\n";
}

// Loads the standard dictionary in place (no message may be alive).
inline void use_standard_dictionary() {
  // Read whole by the load: the file goes right after it.
  const TempDir dir;
  MD::MD_FieldMap::reload_text(dir.write("field_map.txt", standard_dictionary_text()));
}

typedef std::vector<uint8_t> Bytes;

inline Bytes bytes_of(const MD::MD_Message& m) {
  return Bytes(m.getBinary(), m.getBinary() + m.getSize());
}

// "01 0A 00" -> bytes
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

class StandardDictionary : public ::testing::Test {
 protected:
  void SetUp() override { use_standard_dictionary(); }
};

// Collects what a block writes to standard error.
struct Stderr {
  Stderr() { ::testing::internal::CaptureStderr(); }
  std::string take() { return ::testing::internal::GetCapturedStderr(); }
};

// Runs `body` in a child process. Decoding many bad messages uses up the
// process-wide budget of bad-field reports (and may fix process-wide
// choices such as the preferred protocol), which other tests still need.
// The child's diagnostics are discarded; its test failures reach stdout.
template <class F>
void in_child_process(F body) {
  EXPECT_EXIT(
      {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace mdtest
