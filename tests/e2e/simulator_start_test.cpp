// The feed simulator starts with the system's interpreter whatever PATH
// holds: a developer's own python3 first on PATH (a virtual environment, a
// version manager's) must not lend the interpreter its library, which lacks
// the simulator's modules or belongs to another build.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "feed_simulator_process.h"
#include "scratch.h"
#include "temp_dir.h"

namespace {

// The system interpreter's "3.N", as its library directory is named.
std::string system_python_version() {
  FILE* p =
      ::popen("/usr/bin/python3 -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'", "r");
  if (p == nullptr) return std::string();
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  std::string version = read ? buf : "";
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  return version;
}

// Another installation's python3 first on PATH: a prefix with the landmark
// by which the interpreter knows its library, and nothing else of it.
TEST(FeedSimulatorStart, StartsWithAnotherPython3FirstOnThePath) {
  const std::string version = system_python_version();
  ASSERT_FALSE(version.empty());
  qrvqd_test::TempDir other("qrvqd_other_python");
  const std::string bin = (other.path() / "bin").string();
  const std::string python = other.write("bin/python3", "#!/bin/sh\nexit 97\n");
  ASSERT_EQ(0, ::chmod(python.c_str(), 0755));
  other.write("lib/python" + version + "/os.py", "");
  const char* const old_path = ::getenv("PATH");
  const std::string rest = old_path != nullptr ? std::string(":") + old_path : std::string();
  qrvqd_test::EnvGuard path("PATH");
  ::setenv("PATH", (bin + rest).c_str(), 1);
  testpeer::FeedSimulator sim;
  EXPECT_FALSE(sim.info("auth").empty());
  std::string output;
  EXPECT_TRUE(sim.command("stats", &output));
  EXPECT_NE(std::string::npos, output.find("otp_counter")) << output;
}

}  // namespace
