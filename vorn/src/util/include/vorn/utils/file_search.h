// Finding a configuration file along a colon-separated list of directories.
//
// The list comes from an environment variable when it is set, otherwise from a
// default list; FileSearchParameter names both. CONFIG_PATH is the framework's
// standard parameter for its configuration files.
#pragma once

#include <string>

#include <vorn/Export.h>

namespace vorn {

class QRVQD_API FileSearchParameter {
 public:
  struct literal_t {
    const char* env_variable;
    const char* default_path;
  };

  FileSearchParameter(const char* env_variable) : m_env_variable(env_variable) {}
  FileSearchParameter(const std::string& env_variable) : m_env_variable(env_variable) {}
  FileSearchParameter(const literal_t& literal)
      : m_env_variable(literal.env_variable), m_default_path(literal.default_path) {}

  FileSearchParameter& default_path(const std::string& default_path) {
    m_default_path = default_path;
    return *this;
  }

  const std::string& env_variable() const { return m_env_variable; }
  const std::string& default_path() const { return m_default_path; }

 private:
  std::string m_env_variable;
  std::string m_default_path;
};

// "CONFIG_PATH", default "./etc:.:/home/qrv/config/QRVconfig:./Config:./cfg".
QRVQD_API extern const FileSearchParameter::literal_t CONFIG_PATH;

// The first existing "<dir>/<target>" along the search list (an empty entry
// stands for the root directory), or an empty string. productName and
// companyName are not used. target must not be null.
QRVQD_API std::string file_search(const char* target, const FileSearchParameter& parameter,
                                  const char* productName = nullptr,
                                  const char* companyName = nullptr);

}  // namespace vorn
