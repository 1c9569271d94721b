// Runs the test service (httpservice_child) in a process of its own: a
// service is once per process. The child's standard output carries "PORT n"
// and "EXIT n"; its log (standard error) goes to a file the test can read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "off_host.h"

namespace svctest {

class ServiceProcess {
 public:
  // args: the child's options; env: NAME=value pairs added to its
  // environment; log_path: where its standard error goes; off_host: the
  // namespace it runs in, null for this host's own.
  ServiceProcess(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& log_path, const std::string& cwd,
                 const OffHost* off_host = nullptr)
      : m_log_path(log_path) {
    int out[2];
    if (pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      const int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      close(out[0]);
      close(out[1]);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      std::vector<char*> argv;
      std::string prog = HTTPSERVICE_CHILD;
      argv.push_back(&prog[0]);
      std::vector<std::string> copy(args);
      for (std::string& a : copy) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      if (off_host != nullptr && !off_host->enter()) _exit(125);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    m_out = out[0];
    const std::string line = read_line(10000);
    if (line.compare(0, 5, "PORT ") == 0) {
      char* rest = nullptr;
      m_port = static_cast<int>(std::strtol(line.c_str() + 5, &rest, 10));
      m_port2 = static_cast<int>(std::strtol(rest, nullptr, 10));
    }
  }
  ~ServiceProcess() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
    // A sanitizer in the child reports into its log and may go on running,
    // so the test that drove it would pass unaware.
    const std::string text = log();
    for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "WARNING: ThreadSanitizer", "runtime error:"})
      if (text.find(marker) != std::string::npos)
        ADD_FAILURE() << "the service reported \"" << marker << "\":\n" << text;
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return m_port; }
  // The second listener's port, 0 without one.
  int port2() const { return m_port2; }
  pid_t pid() const { return m_pid; }

  // The exit status (or 128 + signal), -1 when the child is still running
  // after the time limit.
  int wait_exit(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string log() const {
    std::ifstream in(m_log_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Rest of the child's standard output (after "PORT n"), up to its end.
  std::string output(int timeout_ms = 5000) {
    std::string all, line;
    while (!(line = read_line(timeout_ms)).empty()) all += line + "\n";
    return all;
  }

 private:
  std::string read_line(int timeout_ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return line;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return line;
      char c;
      if (read(m_out, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  std::string m_log_path;
  pid_t m_pid = -1;
  int m_out = -1;
  int m_port = 0;
  int m_port2 = 0;
  bool m_reaped = false;
};

}  // namespace svctest
