/*
 * Tests vorn::getenv and its default and integer forms by spawning a separate probe program with
 * exactly the given environment. Each argument names one operation, and the probe prints a line
 * for each lookup. Lookups read a snapshot of the environment, so later set and unset calls are
 * not seen until exit, when the live environment is read again.
 */
#include <vorn/utils/environment.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the probe with exactly `env` as its environment and returns its output lines.
std::vector<std::string> probe(const std::vector<std::string>& env,
                               const std::vector<std::string>& ops) {
  // argv[0] is the probe's path, and each following argument is one operation.
  std::vector<char*> argv{const_cast<char*>(QRVQD_UTIL_ENV_PROBE)};
  for (const auto& o : ops) argv.push_back(const_cast<char*>(o.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {"<pipe failed>"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output goes to the pipe's write end, and the child does not keep the read
  // end.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so that read reaches end of file once the child exits.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(fds[0]);
  std::vector<std::string> lines;
  size_t start = 0;
  // The output is split into lines, and trailing text without a line feed is dropped.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;
}

using Lines = std::vector<std::string>;

TEST(Environment, ExactNameWinsThenCaseInsensitiveMatch) {
  // "Path" is found for "PATH" only through the case-insensitive match.
  EXPECT_EQ(probe({"Path=/a"}, {"get:PATH"}), Lines{"/a"});
  // Exact match first; a name matching only without case takes the first
  // such variable in environment order.
  EXPECT_EQ(probe({"PATH=/x", "path=/y"}, {"get:path", "get:PATH", "get:Path"}),
            (Lines{"/y", "/x", "/x"}));
  EXPECT_EQ(probe({"path=/y", "PATH=/x"}, {"get:Path"}), Lines{"/y"});
}

TEST(Environment, FirstOfDuplicateNamesWins) {
  // The first DUP is kept. "BROKEN" has no '=', so looking it up gives an empty result.
  EXPECT_EQ(probe({"DUP=first", "DUP=second", "BROKEN"}, {"get:DUP", "get:BROKEN"}),
            (Lines{"first", ""}));
}

TEST(Environment, SnapshotIgnoresLaterChanges) {
  EXPECT_EQ(probe({"KEEP=1"}, {"get:KEEP", "set:NEW=2", "unset:KEEP", "def:NEW:none", "get:KEEP"}),
            (Lines{"1", "none", "1"}));
}

TEST(Environment, DefaultsAndIntegers) {
  const std::vector<std::string> env = {"EMPTY=", "NUM=12abc", "NEG= -5", "WORD=abc"};
  // "EMPTY=" counts as set, so both default forms return its empty value and the integer form
  // returns 0. Integers take a leading number, so "12abc" gives 12 and " -5" gives -5, while "abc"
  // gives 0. Only MISSING falls back to the defaults.
  EXPECT_EQ(probe(env, {"get:EMPTY", "def:EMPTY:d", "defs:EMPTY:d", "int:EMPTY:7", "def:MISSING:d",
                        "defs:MISSING:ds", "get:MISSING", "int:MISSING:7", "int:NUM:0", "int:NEG:0",
                        "int:WORD:9"}),
            (Lines{"", "", "", "0", "d", "ds", "", "7", "12", "-5", "0"}));
}

TEST(Environment, LookupDuringExitReadsLiveEnvironment) {
  // Set after the snapshot was taken: invisible before exit, found once the
  // snapshot is gone.
  EXPECT_EQ(probe({"A=1"}, {"get:A", "set:LATE=yes", "def:LATE:none", "atexit:late"}),
            (Lines{"1", "none", "exit:yes"}));
}

TEST(Environment, ConcurrentLookupsAgree) {
  // Whichever thread takes the snapshot, every thread sees the same answers.
  std::vector<std::string> first(8);
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < first.size(); ++t) {
    threads.emplace_back([&, t] {
      first[t] = vorn::getenv("PATH", "<none>");
      for (int i = 0; i < 500; ++i) {
        if (vorn::getenv("PATH", "<none>") != first[t]) ++mismatches[t];
        // A name that is not set must return the default, 3, every time.
        if (vorn::getenv_int("QRVQD_SURELY_UNSET_VARIABLE", 3) != 3) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < first.size(); ++t) {
    EXPECT_EQ(first[t], first[0]);
    EXPECT_EQ(mismatches[t], 0);
  }
}

}  // namespace
