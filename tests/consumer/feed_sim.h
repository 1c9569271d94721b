// The feed simulator (tests/common/feed_simulator) as a child process of one
// test: started with Debian's python, its JSON start line read for the
// endpoints and credentials, commands written to its stdin and acknowledged.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace consumertest {

// Owns one simulator child and both pipe ends: the constructor starts it and reads its start line,
// command() and stats() talk to it, and the destructor stops and reaps it.
class FeedSim {
 public:
  explicit FeedSim(std::vector<std::string> extra = {}) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> args = {
        "/usr/bin/python3",
        std::string(QRVQD_TEST_COMMON_DIR) + "/feed_simulator/feed_simulator.py",
        "--max-seconds",
        "240",
        "--tick-ms",
        "20"};
    // Extra arguments go after the defaults, so the simulator reads them last.
    args.insert(args.end(), extra.begin(), extra.end());
    m_pid = fork();
    if (m_pid == 0) {
      // dup2 gives the copies on descriptors 0 and 1 no close-on-exec flag, so only these survive
      // execv; the O_CLOEXEC originals close in the child.
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv failed; the parent then reads end of file and the start line stays
      // empty.
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    m_in = to_child[1];
    m_out = fdopen(from_child[0], "r");
    // Blocks until the simulator prints its first line or its output closes.
    m_start = read_line();
    if (m_start.empty()) ADD_FAILURE() << "feed simulator did not start";
  }

  ~FeedSim() {
    // Writing quit and closing stdin ask the child to end. It then gets up to 500 polls 10 ms
    // apart, about 5 seconds, before SIGKILL, and it is reaped either way.
    if (m_in >= 0) {
      (void)!write(m_in, "quit\n", 5);
      close(m_in);
    }
    if (m_pid > 0) {
      for (int i = 0; i < 500; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
          m_pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    if (m_out != nullptr) fclose(m_out);
  }

  // A copy would close the same descriptors and reap the same child a second time.
  FeedSim(const FeedSim&) = delete;
  FeedSim& operator=(const FeedSim&) = delete;

  // A top-level text value of the start line ("auth", "ca", "user", ...).
  std::string field(const std::string& name) const {
    std::smatch match;
    // Matches only the form "name": "value" with one space after the colon; the first match wins,
    // and an absent name gives an empty string.
    const std::regex pattern("\"" + name + "\": \"([^\"]*)\"");
    if (std::regex_search(m_start, match, pattern)) return match[1];
    return std::string();
  }
  const std::string& start_line() const { return m_start; }

  // Sends one command; true once it was acknowledged.
  bool command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    // Lines that are neither the ack nor the error for this exact command are kept in
    // m_last_reply, which is how stats() gets its line. An empty line or end of file ends the wait
    // with false.
    for (;;) {
      const std::string reply = read_line();
      if (reply.empty()) return false;
      if (reply.find("\"ack\": \"" + line + "\"") != std::string::npos) return true;
      if (reply.find("\"error\": \"" + line + "\"") != std::string::npos) return false;
      m_last_reply = reply;
    }
  }
  // The stats line (request counts, OTP counter, sessions).
  std::string stats() {
    command("stats");
    return m_last_reply;
  }

 private:
  std::string read_line() {
    if (m_out == nullptr) return std::string();
    // An empty line and end of file give the same empty result, and callers read both as the
    // simulator having gone.
    std::string line;
    int c;
    while ((c = fgetc(m_out)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  pid_t m_pid = -1;
  int m_in = -1;
  FILE* m_out = nullptr;
  std::string m_start;
  std::string m_last_reply;
};

}  // namespace consumertest
