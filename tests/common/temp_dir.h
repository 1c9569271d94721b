// A fresh directory under $TMPDIR (/tmp when unset) for one test, removed with
// everything in it afterwards, by the process that made it: a forked process
// that runs its destructors (exit() runs those of statics) leaves it alone.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qrvqd_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qrvqd_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << tmpl;
      return;
    }
    m_path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty() && m_owner == ::getpid()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // Writes `content` to `rel` under the directory (making its parents) and
  // returns the file's path.
  std::string write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = m_path / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p.string();
  }

 private:
  std::filesystem::path m_path;
  pid_t m_owner = ::getpid();
};

// A death-test child that runs this program afresh ends without running
// destructors, so the directories it made would stay. It makes them with
// ChildDirs::prefix(), named after its parent, and the parent's ChildDirs
// removes them when it goes, however the child ended.
class ChildDirs {
 public:
  ChildDirs() : m_prefix(name_for(::getpid()) + "_") {}
  ~ChildDirs() {
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().rfind(m_prefix, 0) == 0) {
        std::error_code gone;
        std::filesystem::remove_all(it->path(), gone);
      }
    }
  }
  ChildDirs(const ChildDirs&) = delete;
  ChildDirs& operator=(const ChildDirs&) = delete;

  // The TempDir prefix for a directory made in a child.
  static std::string prefix() { return name_for(::getppid()); }

 private:
  static std::string name_for(pid_t pid) { return "qrvqd_child_of_" + std::to_string(pid); }
  std::string m_prefix;
};

}  // namespace qrvqd_test
