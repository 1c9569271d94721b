#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "child_start.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace vorn;

namespace {

const std::string PROBE = SYS_CHILD_PROBE;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  int n = 0;
  while (sys_read(fd, buf, sizeof(buf), &n) == 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Outcome {
  int rc = -100;
  int pid = -100;
  int status = -1;  // exit status, or -1 when not exited normally
  std::vector<std::string> lines;

  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t count_prefix(const std::string& prefix) const {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.compare(0, prefix.size(), prefix) == 0;
    }));
  }
};

int wait_status(int pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// Starts the options with the child's descriptor 1 on a pipe we read.
Outcome run(CreateProcessOptions& opts) {
  Outcome o;
  int r = -1, w = -1;
  if (sys_pipe_open(&r, &w, false, true) != 0) return o;
  opts.fd_dup(1, w);
  o.rc = sys_create_process(opts, &o.pid);
  sys_close_socket(w);
  std::string out = read_all(r);
  sys_close_socket(r);
  if (o.rc == 0) o.status = wait_status(o.pid);
  std::istringstream is(out);
  std::string line;
  while (std::getline(is, line)) o.lines.push_back(line);
  return o;
}

// What the tests of the framework's own child start start: the probe, which
// each test asks to exit with 7, and a program that does not exist, which the
// child reports in the log before it exits with 2.
struct StartCase {
  const char* program;
  int status;
  const char* log;  // null: nothing to look for in the log
};
const StartCase kStartCases[] = {
    {SYS_CHILD_PROBE, 7, nullptr},
    {"/nonexistent/program", 2,
     "\"/nonexistent/program\" failed to start, err[2] No such file or directory"},
};

// A temp dir named by its text path, as these tests build paths by hand.
struct TempDir : qrvqd_test::TempDir {
  TempDir() : qrvqd_test::TempDir("sys_test"), path(qrvqd_test::TempDir::path().string()) {}
  std::string path;
};

}  // namespace

TEST(SysProcess, ArgumentsEnvironmentAndDirectoryReachTheProgram) {
  TempDir dir;
  setenv("SYS_TEST_INHERITED", "kept", 1);
  setenv("SYS_TEST_OVERRIDE", "old", 1);
  CreateProcessOptions opts;
  opts.path(PROBE)
      .name("probe-name")
      .arg("one")
      .arg("--two", "2")
      .env("SYS_TEST_OVERRIDE", "new")
      .env("SYS_TEST_A=x=y")
      .env("SYS_TEST_EMPTY")
      .env("SYS_TEST_GONE", "1")
      .unsetenv("SYS_TEST_GONE")
      .unsetenv("SYS_TEST_INHERITED")
      .cwd(dir.path);
  Outcome o = run(opts);
  unsetenv("SYS_TEST_INHERITED");
  unsetenv("SYS_TEST_OVERRIDE");
  ASSERT_EQ(0, o.rc);
  EXPECT_GT(o.pid, 0);
  EXPECT_EQ(0, o.status);
  EXPECT_TRUE(o.has("arg0=probe-name"));
  EXPECT_EQ(3u, o.count_prefix("arg="));
  EXPECT_TRUE(o.has("arg=one"));
  EXPECT_TRUE(o.has("arg=--two"));
  EXPECT_TRUE(o.has("arg=2"));
  EXPECT_TRUE(o.has("cwd=" + std::filesystem::canonical(dir.path).string()));
  EXPECT_TRUE(o.has("env=SYS_TEST_INHERITED=kept"));
  EXPECT_TRUE(o.has("env=SYS_TEST_OVERRIDE=new"));
  EXPECT_EQ(1u, o.count_prefix("env=SYS_TEST_OVERRIDE="));
  EXPECT_TRUE(o.has("env=SYS_TEST_A=x=y"));
  EXPECT_TRUE(o.has("env=SYS_TEST_EMPTY="));
  EXPECT_EQ(0u, o.count_prefix("env=SYS_TEST_GONE="));
}

// The framework's own child start: whichever way the child is made (clone3,
// clone where clone3 is refused, fork where neither gives a process
// descriptor), the child is the one sys_create_process makes, and the
// descriptor, where there is one, waits for and reaps exactly that child.
TEST(SysProcess, ChildStartWithAProcessDescriptorRunsTheSameChild) {
  for (const qrvqd_test::ChildStartWay& way : qrvqd_test::kEveryChildStart) {
    SCOPED_TRACE(way.name);
    qrvqd_test::ChildStartGuard guard(way.start);
    for (const StartCase& k : kStartCases) {
      SCOPED_TRACE(k.program);
      qrvqd_test::LogCapture log;
      TempDir dir;
      int r = -1, w = -1;
      ASSERT_EQ(0, sys_pipe_open(&r, &w, false, true));
      CreateProcessOptions opts;
      opts.path(k.program)
          .name("probe-name")
          .arg("--exit", "7")
          .env("SYS_TEST_SET", "v")
          .cwd(dir.path)
          .fd_dup(1, w);
      int pid = -1, pidfd = -2;
      ASSERT_EQ(0, sys_detail::create_process_with_descriptor(opts, &pid, &pidfd));
      sys_close_socket(w);
      std::istringstream out(read_all(r));
      sys_close_socket(r);
      ASSERT_GT(pid, 0);
      siginfo_t info{};
      if (way.start == sys_detail::ChildStart::fork) {
        EXPECT_EQ(-1, pidfd);
        EXPECT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED));
      } else {
        ASSERT_GE(pidfd, 0);
        EXPECT_EQ(0, waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED));
        // Reaped through it: no child is left for the id.
        siginfo_t none{};
        EXPECT_NE(0, waitid(P_PID, static_cast<id_t>(pid), &none, WEXITED | WNOHANG));
        close(pidfd);
      }
      EXPECT_EQ(pid, info.si_pid);
      EXPECT_EQ(CLD_EXITED, info.si_code);
      EXPECT_EQ(k.status, info.si_status);
      std::vector<std::string> lines;
      for (std::string line; std::getline(out, line);) lines.push_back(line);
      if (k.log != nullptr) {
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(log.contains(k.log));
        continue;
      }
      const std::vector<std::string> wanted = {
          "arg0=probe-name", "arg=--exit", "arg=7", "env=SYS_TEST_SET=v",
          "cwd=" + std::filesystem::canonical(dir.path).string()};
      for (const std::string& want : wanted)
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), want)) << want;
    }
  }
}

// A process that inherited the write end of the pipe on which a child
// reports its failures to start (one forked without exec by another thread
// at that moment) does not hold up a start with a process descriptor: once
// the clone returns, the child has run its program or ended, and its reports
// are read as far as they are there. The holder is made deterministic here:
// the child's fork callback forks it, and it waits much longer than the start
// may take. A failure to start the program is still reported.
TEST(SysProcess, StartWithADescriptorDoesNotWaitForAnotherHolderOfTheReportPipe) {
  for (const qrvqd_test::ChildStartWay& way : qrvqd_test::kChildStartsWithADescriptor) {
    SCOPED_TRACE(way.name);
    qrvqd_test::ChildStartGuard guard(way.start);
    for (const StartCase& k : kStartCases) {
      SCOPED_TRACE(k.program);
      qrvqd_test::LogCapture log;
      int ready[2], release[2];
      ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
      ASSERT_EQ(0, ::pipe2(release, O_CLOEXEC));
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(quiet, 0);
      CreateProcessOptions opts;
      opts.path(k.program)
          .arg("--exit", "7")
          .fd_dup(1, quiet)
          .fork_cb([&](sys_pid_t pid, CreateProcessOptions&) {
            if (pid != 0) return 0;
            // Raw system calls only: this runs between the clone and the exec.
            if (::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) == 0) {
              ::syscall(SYS_close, release[1]);
              ::syscall(SYS_write, ready[1], "h", 1);
              pollfd until_released{release[0], POLLIN, 0};
              timespec hold{15, 0};
              ::syscall(SYS_ppoll, &until_released, 1, &hold, nullptr, 8);
              ::syscall(SYS_exit_group, 0);
            }
            return 0;
          });
      int pid = -1, pidfd = -1;
      const auto before = std::chrono::steady_clock::now();
      ASSERT_EQ(0, sys_detail::create_process_with_descriptor(opts, &pid, &pidfd));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - before)
                            .count();
      ::close(quiet);
      ::close(ready[1]);
      char byte = 0;
      const ssize_t held = ::read(ready[0], &byte, 1);
      ::close(ready[0]);
      ::close(release[1]);
      ::close(release[0]);
      ASSERT_EQ(1, held) << "no process held the report pipe";
      EXPECT_LT(took, 5000) << "ms: the start waited for the other holder";
      ASSERT_GE(pidfd, 0);
      siginfo_t info{};
      EXPECT_EQ(0, waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED));
      close(pidfd);
      EXPECT_EQ(CLD_EXITED, info.si_code);
      EXPECT_EQ(k.status, info.si_status);
      if (k.log != nullptr) {
        EXPECT_TRUE(log.contains(k.log));
      }
    }
  }
}

TEST(SysProcess, EmptyNameMakesThePathArgumentZero) {
  CreateProcessOptions opts;
  opts.path(PROBE);
  Outcome o = run(opts);
  ASSERT_EQ(0, o.rc);
  EXPECT_TRUE(o.has("arg0=" + PROBE));
  EXPECT_EQ(0u, o.count_prefix("arg="));
}

TEST(SysProcess, EmptyPathStartsNothing) {
  qrvqd_test::LogCapture log;
  CreateProcessOptions opts;
  int pid = 4321;
  EXPECT_EQ(22, sys_create_process(opts, &pid));
  EXPECT_EQ(4321, pid);
  EXPECT_TRUE(log.contains("no path given for create process"));
}

TEST(SysProcess, ChildFailuresShowInExitStatusAndLog) {
  struct Case {
    const char* what;
    int status;
    std::string log;
    void (*setup)(CreateProcessOptions&);
  } cases[] = {
      {"missing program", 2,
       "\"/nonexistent/program\" failed to start, err[2] No such file or directory",
       [](CreateProcessOptions& o) { o.path("/nonexistent/program"); }},
      {"fork callback", 3, "",
       [](CreateProcessOptions& o) {
         o.path(PROBE).fork_cb(
             [](sys_pid_t pid, CreateProcessOptions&) { return pid == 0 ? 3 : 0; });
       }},
      {"empty variable name", 255, "Error when assigning environment variables:  = v",
       [](CreateProcessOptions& o) { o.path(PROBE).env("=v"); }},
      {"exit code passes through", 7, "",
       [](CreateProcessOptions& o) { o.path(PROBE).arg("--exit", "7"); }},
  };
  for (const Case& c : cases) {
    qrvqd_test::LogCapture log;
    CreateProcessOptions opts;
    c.setup(opts);
    Outcome o = run(opts);
    EXPECT_EQ(0, o.rc) << c.what;
    EXPECT_GT(o.pid, 0) << c.what;
    EXPECT_EQ(c.status, o.status) << c.what;
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.what;
    }
  }
}

TEST(SysProcess, UnenterableDirectoryIsLoggedAndTheChildGoesOn) {
  qrvqd_test::LogCapture log;
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof(here)));
  CreateProcessOptions opts;
  opts.path(PROBE).cwd("/nonexistent/dir");
  Outcome o = run(opts);
  EXPECT_EQ(0, o.status);
  EXPECT_TRUE(o.has(std::string("cwd=") + here));
  EXPECT_TRUE(log.contains("chdir /nonexistent/dir err: 2"));
}

TEST(SysProcess, SwappedDescriptorsReachTheRightPipes) {
  int ar = -1, aw = -1, br = -1, bw = -1;
  ASSERT_EQ(0, sys_pipe_open(&ar, &aw, false, true));
  ASSERT_EQ(0, sys_pipe_open(&br, &bw, false, true));
  // Parent descriptors 40 (pipe A) and 41 (pipe B) appear swapped in the child.
  ASSERT_EQ(40, dup2(aw, 40));
  ASSERT_EQ(41, dup2(bw, 41));
  sys_close_socket(aw);
  sys_close_socket(bw);
  CreateProcessOptions opts;
  opts.path(PROBE).arg("--mark", "40,41").fd_dup(40, 41).fd_dup(41, 40);
  Outcome o = run(opts);
  sys_close_socket(40);
  sys_close_socket(41);
  EXPECT_EQ(0, o.status);
  EXPECT_EQ("mark 41\n", read_all(ar));
  EXPECT_EQ("mark 40\n", read_all(br));
  sys_close_socket(ar);
  sys_close_socket(br);
}

// A descriptor of the map that cannot be set up in the child (here its
// source is not open): sys_create_process logs it and the child goes on,
// while the framework's own start does not run the program and fails, with
// no child left behind, so that no program runs on streams not its own.
TEST(SysProcess, DescriptorThatCannotBeSetUpFailsOnlyTheStartWithADescriptor) {
  const int not_open = 900;
  ASSERT_EQ(-1, ::fcntl(not_open, F_GETFD));
  for (const qrvqd_test::ChildStartWay& way : qrvqd_test::kEveryChildStart) {
    SCOPED_TRACE(way.name);
    qrvqd_test::ChildStartGuard guard(way.start);
    for (const bool with_descriptor : {false, true}) {
      SCOPED_TRACE(with_descriptor ? "with a descriptor" : "sys_create_process");
      qrvqd_test::LogCapture log;
      TempDir dir;
      const std::string marker = dir.path + "/ran";
      CreateProcessOptions opts;
      opts.path("/bin/sh").arg("-c", "echo > \"$0\"").arg(marker).fd_dup(1, not_open);
      int pid = -1, pidfd = -1;
      if (!with_descriptor) {
        ASSERT_EQ(0, sys_create_process(opts, &pid));
        EXPECT_EQ(0, wait_status(pid));
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_TRUE(log.contains("dup2 error Bad file descriptor"));
        continue;
      }
      EXPECT_EQ(EBADF, sys_detail::create_process_with_descriptor(opts, &pid, &pidfd));
      EXPECT_EQ(-1, pidfd);
      EXPECT_FALSE(std::filesystem::exists(marker)) << "the program ran";
      EXPECT_TRUE(log.contains("dup2 error Bad file descriptor"));
      siginfo_t info{};
      const int r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
      EXPECT_TRUE(r != 0 || info.si_pid == 0) << "child " << info.si_pid << " left unreaped";
      if (pidfd >= 0) ::close(pidfd);
    }
  }
}

TEST(SysProcess, FirstMappingOfADescriptorWins) {
  int ar = -1, aw = -1, br = -1, bw = -1;
  ASSERT_EQ(0, sys_pipe_open(&ar, &aw, false, true));
  ASSERT_EQ(0, sys_pipe_open(&br, &bw, false, true));
  CreateProcessOptions opts;
  opts.path(PROBE).fd_dup(1, aw).fd_dup(1, bw);
  EXPECT_EQ(aw, opts.fd_dup().at(1));
  int pid = -1;
  ASSERT_EQ(0, sys_create_process(opts, &pid));
  sys_close_socket(aw);
  sys_close_socket(bw);
  EXPECT_NE(std::string::npos, read_all(ar).find("arg0="));
  EXPECT_EQ("", read_all(br));
  EXPECT_EQ(0, wait_status(pid));
  sys_close_socket(ar);
  sys_close_socket(br);
}

TEST(SysProcess, OnlyMappedAndStandardDescriptorsReachTheProgram) {
  int r = -1, w = -1;
  ASSERT_EQ(0, sys_pipe_open(&r, &w, false, true));
  ASSERT_EQ(45, dup2(r, 45));
  ASSERT_EQ(46, dup2(w, 46));
  // Close-on-exec is set, yet the mapping onto itself keeps 45 open.
  ASSERT_EQ(0, sys_so_set_close_on_exec(45, true));
  ASSERT_EQ(0, sys_so_set_close_on_exec(46, false));
  CreateProcessOptions opts;
  opts.path(PROBE).fd_dup(45, 45);
  Outcome o = run(opts);
  EXPECT_EQ(0, o.status);
  EXPECT_TRUE(o.has("fd=45"));
  EXPECT_FALSE(o.has("fd=46"));
  for (const std::string& l : o.lines)
    if (l.compare(0, 3, "fd=") == 0) {
      EXPECT_TRUE(l == "fd=0" || l == "fd=1" || l == "fd=2" || l == "fd=45") << l;
    }
  bool cloexec = false;
  ASSERT_EQ(0, sys_so_get_close_on_exec(45, &cloexec));
  EXPECT_TRUE(cloexec) << "the parent's descriptor is not changed";
  sys_close_socket(45);
  sys_close_socket(46);
  sys_close_socket(r);
  sys_close_socket(w);
}

TEST(SysProcess, OptionSetters) {
  CreateProcessOptions o;
  o.path("/bin/x").arg("a").name("n");
  o.cmdline({});
  EXPECT_EQ("/bin/x", o.path());
  EXPECT_EQ(1u, o.args().size());
  o.cmdline({"/bin/only"});
  EXPECT_EQ("/bin/only", o.path());
  EXPECT_TRUE(o.args().empty());
  EXPECT_EQ("n", o.name());
  o.cmdline({"/bin/y", "p", "q"});
  EXPECT_EQ((CreateProcessOptions::Args{"p", "q"}), o.args());
  o.args(o.args());
  EXPECT_EQ((CreateProcessOptions::Args{"p", "q"}), o.args());

  struct Case {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {"K=V", "K", "V"}, {"K=a=b", "K", "a=b"}, {"K", "K", ""}, {"=v", "", "v"}, {"K=", "K", ""}};
  for (const Case& c : cases) {
    CreateProcessOptions e;
    e.env(c.text);
    ASSERT_EQ(1u, e.env().size()) << c.text;
    EXPECT_EQ(c.name, e.env().begin()->first) << c.text;
    EXPECT_EQ(c.value, e.env().begin()->second) << c.text;
  }
  CreateProcessOptions e;
  e.env("K", "1").env("K", "2");
  EXPECT_EQ("2", e.env().at("K"));
  e.fd_dup(3, 4);
  e.clear_fdmap();
  EXPECT_TRUE(e.fd_dup().empty());
  int token = 0;
  e.closure(&token);
  EXPECT_EQ(&token, e.closure());
  EXPECT_EQ(0, e.on_fork(0));
  e.fork_cb(
      [](sys_pid_t pid, CreateProcessOptions& self) { return self.closure() ? pid + 1 : -1; });
  EXPECT_EQ(6, e.on_fork(5));
}

TEST(SysProcess, CloseAllFilesKeepsOnlyTheAllowedDescriptors) {
  // In a child: closing everything would take the test runner's own descriptors.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int keep = dup(0);
    int drop1 = dup(0);
    int drop2 = dup(0);
    std::set<int> allowed = {0, 1, 2, keep};
    int rc = close_all_files(&allowed);
    bool ok = rc == 0 && fcntl(keep, F_GETFD) >= 0 && fcntl(drop1, F_GETFD) < 0 &&
              fcntl(drop2, F_GETFD) < 0 && fcntl(2, F_GETFD) >= 0;
    ok = ok && close_fd(keep) == 0 && close_fd(keep) == -1;
    sys_exit_no_cleanup(ok ? 0 : 1);
  }
  EXPECT_EQ(0, wait_status(pid));
}

TEST(SysProcess, ExitWithoutCleanupSkipsExitHandlers) {
  int r = -1, w = -1;
  ASSERT_EQ(0, sys_pipe_open(&r, &w, false, true));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static int s_fd;
    s_fd = w;
    atexit([] {
      int n = 0;
      sys_write(s_fd, "x", 1, &n);
    });
    sys_exit_no_cleanup(9);
  }
  sys_close_socket(w);
  EXPECT_EQ(9, wait_status(pid));
  EXPECT_EQ("", read_all(r));
  sys_close_socket(r);
}

TEST(SysProcess, UserAndExecutableNames) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(nullptr, pw);
  EXPECT_EQ(pw->pw_name, sys_getusername());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").string(), sys_getexename());
  EXPECT_GT(sys_getpid(), 0);
  EXPECT_EQ(getpid(), sys_getpid());
}

TEST(SysProcess, LongExecutablePathIsNotCut) {
  TempDir dir;
  std::string deep = dir.path;
  while (deep.size() < 620) deep += "/" + std::string(100, 'd');
  std::filesystem::create_directories(deep);
  std::string copy = deep + "/probe";
  std::filesystem::copy_file(PROBE, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  ASSERT_GT(copy.size(), 600u);
  CreateProcessOptions opts;
  opts.path(copy).arg("--exename");
  Outcome o = run(opts);
  EXPECT_EQ(0, o.status);
  EXPECT_TRUE(o.has("exename=" + copy));
}
