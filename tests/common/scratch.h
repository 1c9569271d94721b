// Scratch state for one test: a fresh directory under $TMPDIR (/tmp when unset), removed with
// everything in it afterwards; an environment variable that is unset for the
// test and put back as it was; the log records made meanwhile.
#pragma once

#include <stdlib.h>

#include <string>

#include "log_capture.h"
#include "temp_dir.h"

namespace qrvqd_test {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : m_name(name) {
    if (const char* old = ::getenv(name)) {
      m_had = true;
      m_old = old;
    }
    ::unsetenv(name);
  }
  ~EnvGuard() {
    if (m_had)
      ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string m_name;
  bool m_had = false;
  std::string m_old;
};

}  // namespace qrvqd_test
