// The feed simulator (tests/common/feed_simulator/) as a child process of a
// test: started with its start line parsed, commanded over its stdin with
// each command's acknowledgement awaited, stopped by closing stdin (and
// SIGKILL if it does not end). See feed_simulator/README.md for commands.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

namespace testpeer {

class FeedSimulator {
 public:
  // How long the start line may take. A start costs the simulator about
  // 0.15 s of processor time (the interpreter and its modules, the test CA's
  // keys and certificates); on a loaded two-core machine, with other suites
  // starting simulators at the same time, it has taken over 20 s. A
  // simulator that ends before its start line ends the wait at once.
  static constexpr int START_DEADLINE_MS = 120000;

  explicit FeedSimulator(std::vector<std::string> extra_args = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script =
        std::string(QRVQD_TEST_COMMON_DIR) + "/feed_simulator/feed_simulator.py";
    // The interpreter finds its library from argv[0]: named "python3", it
    // looks it up on PATH and takes the library of whatever python3 comes
    // first there (a virtual environment's, a version manager's), which
    // lacks the simulator's modules or belongs to another build.
    std::vector<std::string> args = {"/usr/bin/python3", script, "--max-seconds", "300"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Made before the fork: the forked copy of a threaded test calls only
    // what is safe there (no allocation) until it runs the simulator.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv("/usr/bin/python3", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    const std::string start = read_line(START_DEADLINE_MS);
    if (m_start.Parse(start.c_str()).HasParseError() || !m_start.IsObject()) {
      stop();
      throw std::runtime_error("feed simulator did not start: " + start);
    }
  }
  ~FeedSimulator() { stop(); }
  FeedSimulator(const FeedSimulator&) = delete;
  FeedSimulator& operator=(const FeedSimulator&) = delete;

  // A text member of the start line ("auth", "ca", "user", "key", ...).
  std::string info(const char* key) const { return m_start[key].GetString(); }
  std::string endpoint(const char* key) const { return m_start["endpoints"][key].GetString(); }
  int data_port(size_t index) const {
    return m_start["data_ports"][static_cast<unsigned>(index)].GetInt();
  }

  // Sends one command and waits for its acknowledgement; false when the
  // simulator refused it or did not answer in time.
  bool command(const std::string& line, std::string* output = nullptr) {
    const std::string text = line + "\n";
    if (write(m_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    for (;;) {
      const std::string reply = read_line(10000);
      if (reply.empty()) return false;
      rapidjson::Document doc;
      if (doc.Parse(reply.c_str()).HasParseError() || !doc.IsObject()) continue;
      if (doc.HasMember("ack") && line == doc["ack"].GetString()) return true;
      if (doc.HasMember("error") && line == doc["error"].GetString()) return false;
      if (output) *output += reply + "\n";
    }
  }

  // What a command printed before its acknowledgement ("stats", "secrets").
  std::string output_of(const std::string& line) {
    std::string output;
    command(line, &output);
    return output;
  }

  void stop() {
    if (m_pid <= 0) return;
    close(m_stdin);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
      // Killed, it could not remove its working directory (its CA, its
      // dictionary) itself.
      if (m_start.IsObject() && m_start.HasMember("workdir") && m_start["workdir"].IsString()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_start["workdir"].GetString(), ignored);
      }
    }
    close(m_stdout);
  }

 private:
  std::string read_line(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      pollfd p{m_stdout, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(m_stdout, buf, sizeof buf);
      if (n <= 0) return std::string();
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  std::string m_buffer;
  rapidjson::Document m_start;
};

}  // namespace testpeer
