/*
 * Tests file lookup along a colon-separated search path, taken from an environment variable or,
 * when that is unset, from a default list whose entries here are relative to the working
 * directory. The fixture makes a temp directory the working directory, unsets CONFIG_PATH, and
 * lets make_file plant files under that directory. SetUp must chdir before any relative entry is
 * tried. TearDown returns to the saved directory before the temp directory is removed.
 */
#include <vorn/utils/file_search.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// Runs each test inside a fresh temp directory with CONFIG_PATH unset, and
// puts the working directory and the variable back afterwards.
class FileSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    m_old_cwd = cwd;
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(m_old_cwd.c_str()), 0); }
  void make_file(const fs::path& rel) {
    fs::create_directories((m_dir / rel).parent_path());
    std::ofstream(m_dir / rel) << "x";
  }

  qrvqd_test::TempDir m_tmp{"qrvqd_search"};
  // Bound after m_tmp because members initialise in declaration order; swapping the two lines
  // would bind to a path not yet built.
  const fs::path& m_dir = m_tmp.path();
  std::string m_old_cwd;
  qrvqd_test::EnvGuard m_env{"CONFIG_PATH"};
};

TEST_F(FileSearch, DefaultListPrefersEtcOverCurrentDirectory) {
  make_file("etc/app.cfg");
  make_file("app.cfg");
  // Both ./etc/app.cfg and ./app.cfg exist, and the default list tries ./etc first. The two
  // trailing arguments leave these results unchanged whether they are strings, nulls or omitted.
  EXPECT_EQ(vorn::file_search("app.cfg", vorn::CONFIG_PATH, "p", "c"), "./etc/app.cfg");
  fs::remove(m_dir / "etc/app.cfg");
  EXPECT_EQ(vorn::file_search("app.cfg", vorn::CONFIG_PATH, nullptr, nullptr), "./app.cfg");
  make_file("cfg/other.cfg");
  EXPECT_EQ(vorn::file_search("other.cfg", vorn::CONFIG_PATH), "./cfg/other.cfg");
}

TEST_F(FileSearch, VariableReplacesDefaultList) {
  make_file("one/x.cfg");
  make_file("two/y.cfg");
  const std::string a = (m_dir / "one").string(), b = (m_dir / "two").string();
  setenv("CONFIG_PATH", (a + ":" + b).c_str(), 1);
  // Once the variable is set, the default list is ignored and entries are tried left to right:
  // y.cfg exists only under b, and x.cfg only under a.
  EXPECT_EQ(vorn::file_search("y.cfg", vorn::CONFIG_PATH), b + "/y.cfg");
  EXPECT_EQ(vorn::file_search("x.cfg", vorn::CONFIG_PATH), a + "/x.cfg");
  // An entry ending in '/' doubles the slash and is still found.
  setenv("CONFIG_PATH", (b + "/").c_str(), 1);
  EXPECT_EQ(vorn::file_search("y.cfg", vorn::CONFIG_PATH), b + "//y.cfg");
  // A directory counts as found.
  EXPECT_EQ(vorn::file_search("two", vorn::FileSearchParameter("CONFIG_PATH").default_path("")),
            "");
  setenv("CONFIG_PATH", m_dir.c_str(), 1);
  // With the variable pointing at the temp directory, the subdirectory two itself is returned.
  EXPECT_EQ(vorn::file_search("two", vorn::CONFIG_PATH), m_dir.string() + "/two");
}

TEST_F(FileSearch, EmptyEntriesStandForTheRootDirectory) {
  make_file("etc/tmp");  // would match "./etc/tmp" through the default list
  setenv("CONFIG_PATH", "", 1);
  // An empty variable still counts as set, so the default list and ./etc/tmp are never tried; the
  // empty entry yields the path /tmp.
  EXPECT_EQ(vorn::file_search("tmp", vorn::CONFIG_PATH), "/tmp");
  setenv("CONFIG_PATH", "/nonexistent_dir_qrvqd:", 1);
  EXPECT_EQ(vorn::file_search("tmp", vorn::CONFIG_PATH), "/tmp");
}

TEST_F(FileSearch, OwnParameterAndMissingFile) {
  make_file("d1/f.txt");
  vorn::FileSearchParameter param("QRVQD_TEST_SEARCH_UNSET");
  // The variable is unset and the default list is empty, so only the root is tried, and /f.txt is
  // not there.
  EXPECT_EQ(vorn::file_search("f.txt", param), "");  // empty default list: root only
  param.default_path("./d0:./d1");
  EXPECT_EQ(vorn::file_search("f.txt", param), "./d1/f.txt");
  {
    // The miss is traced only for the DEB_APP debug category at debug level.
    qrvqd_test::LogCapture log;
    EXPECT_EQ(vorn::file_search("missing.txt", param), "");
    EXPECT_FALSE(log.contains("not found in path"));
    // The miss is logged only when both the debug level and the DEB_APP category are on; each is
    // put back before the capture ends.
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    vorn::Logger::set_debug(vorn::DEB_APP);
    EXPECT_EQ(vorn::file_search("missing.txt", param), "");
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(old_level);
    EXPECT_TRUE(log.contains("missing.txt not found in path ./d0:./d1"));
  }
  const vorn::FileSearchParameter::literal_t lit = {"QRVQD_TEST_SEARCH_UNSET", "d1"};
  // The literal pair gives the variable name and the default list; the relative entry d1 is joined
  // as d1/f.txt, with no ./ added.
  EXPECT_EQ(vorn::file_search("f.txt", lit), "d1/f.txt");
}

}  // namespace
