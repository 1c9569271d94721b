// Shared pieces of the end-to-end suite: a scratch working directory laid
// out as an installation (field dictionary under etc/, one-time-password
// counter directory, the device key in a private file), the simulator's CA
// where the HTTPS client looks for it, and child processes run with their
// output captured and a hard time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "feed_simulator_process.h"

namespace e2e {

// The HTTPS client reads its CA setting once per process: one path for the
// whole executable, written with the CA of the simulator of the moment by
// each workspace and removed with it.
inline const std::string& ca_path() {
  static const std::string s_path = (std::filesystem::temp_directory_path() /
                                     ("qrvqd_e2e_ca_" + std::to_string(::getpid()) + ".pem"))
                                        .string();
  return s_path;
}

class Workspace {
 public:
  explicit Workspace(const testpeer::FeedSimulator& sim) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrvqd_e2e_XXXXXX").string();
    if (::mkdtemp(&tmpl[0]) == nullptr) ADD_FAILURE() << "mkdtemp";
    m_path = tmpl;
    ::mkdir((m_path + "/etc").c_str(), 0755);
    ::mkdir((m_path + "/otp").c_str(), 0700);
    copy(sim.info("field_map"), m_path + "/etc/field_map.txt");
    copy(sim.info("field_map"), m_path + "/field_map.txt");
    copy(sim.info("ca"), ca_path());
    ::setenv("CURLOPT_CAINFO", ca_path().c_str(), 1);
    const mode_t old = ::umask(077);
    std::ofstream(m_path + "/key") << sim.info("key") << '\n';
    ::umask(old);
    char buf[4096];
    m_old_cwd = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    if (::chdir(m_path.c_str()) != 0) ADD_FAILURE() << "chdir";
  }
  ~Workspace() {
    if (::chdir(m_old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    // Here rather than at the process's exit, which a child run in a fresh
    // process of its own reaches without running destructors.
    ::unlink(ca_path().c_str());
    const std::string cmd = "rm -rf '" + m_path + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& path() const { return m_path; }

 private:
  static void copy(const std::string& from, const std::string& to) {
    std::ifstream in(from);
    std::ofstream out(to);
    out << in.rdbuf();
  }
  std::string m_path;
  std::string m_old_cwd;
};

struct ChildResult {
  int exit_code = -1;  // -1: killed at the time limit or by a signal
  std::string output;  // standard output and standard error, interleaved
};

// Runs each command line's argv[0] with its arguments, its output captured,
// at most `at_once` of them at a time; each is killed when it outlives
// `limit_seconds` from its start. The results come in the order of `lines`.
inline std::vector<ChildResult> run_children(const std::vector<std::vector<std::string>>& lines,
                                             int limit_seconds, size_t at_once = 8) {
  struct Running {
    size_t index;
    pid_t pid;
    int out;
    std::chrono::steady_clock::time_point deadline;
    bool killed;
  };
  std::vector<ChildResult> results(lines.size());
  std::vector<Running> running;
  size_t next = 0;
  while (next < lines.size() || !running.empty()) {
    while (next < lines.size() && running.size() < std::max<size_t>(at_once, 1)) {
      const size_t index = next++;
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) continue;  // exit code -1
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // Nothing to read: a child that polls standard input sees end of file.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        std::vector<char*> argv;
        for (const auto& a : lines[index]) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
      }
      ::close(out[1]);
      if (pid < 0) {
        ::close(out[0]);
        continue;
      }
      running.push_back({index, pid, out[0],
                         std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds),
                         false});
    }
    std::vector<pollfd> polled;
    for (const Running& child : running) polled.push_back({child.out, POLLIN, 0});
    // An interrupted poll leaves every revents 0: the deadlines are looked at all the same.
    ::poll(polled.data(), polled.size(), 100);
    for (size_t i = running.size(); i-- > 0;) {
      Running& child = running[i];
      ChildResult& result = results[child.index];
      if (polled[i].revents != 0) {
        char buf[4096];
        const ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n <= 0) {
          // The output's end: every copy of its write end is closed.
          ::close(child.out);
          int status = 0;
          ::waitpid(child.pid, &status, 0);
          if (!child.killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
          running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        result.output.append(buf, static_cast<size_t>(n));
      }
      if (!child.killed && std::chrono::steady_clock::now() > child.deadline) {
        ::kill(child.pid, SIGKILL);
        child.killed = true;
      }
    }
  }
  return results;
}

// Runs argv[0] with the given arguments, its output captured; killed when it
// outlives `limit_seconds`.
inline ChildResult run_child(const std::vector<std::string>& args, int limit_seconds) {
  return run_children({args}, limit_seconds, 1).front();
}

}  // namespace e2e
