// The local RT record server (record_server.py) as a child process: JSON
// commands go to its standard input, JSON events come back one per line and
// are collected by a reader thread. Tests wait for events with a deadline,
// so every wait is a synchronisation point rather than a sleep.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace rtserver {

// Naive readers for the flat JSON lines the server writes.
inline std::string str_field(const std::string& line, const std::string& key) {
  const std::string pat = "\"" + key + "\": \"";
  size_t p = line.find(pat);
  if (p == std::string::npos) return std::string();
  p += pat.size();
  std::string out;
  while (p < line.size() && line[p] != '"') {
    if (line[p] == '\\' && p + 1 < line.size()) {
      ++p;
      if (line[p] == 'u' && p + 4 < line.size()) {
        out += static_cast<char>(std::stoi(line.substr(p + 1, 4), nullptr, 16));
        p += 5;
        continue;
      }
    }
    out += line[p++];
  }
  return out;
}

inline long int_field(const std::string& line, const std::string& key) {
  const std::string pat = "\"" + key + "\": ";
  const size_t p = line.find(pat);
  if (p == std::string::npos) return -99999;
  return std::strtol(line.c_str() + p + pat.size(), nullptr, 10);
}

inline bool is_event(const std::string& line, const std::string& ev) {
  return line.find("\"ev\": \"" + ev + "\"") != std::string::npos;
}

class RecordServer {
 public:
  // With `token_cert`, the server also runs the HTTPS token stub with that
  // certificate and key.
  explicit RecordServer(const std::string& token_cert = "", const std::string& token_key = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script =
        std::string(QRVQD_TEST_COMMON_DIR) + "/record_server/record_server.py";
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (token_cert.empty())
        execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), (char*)nullptr);
      else
        execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--token-tls",
              token_cert.c_str(), token_key.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_out = fdopen(out[0], "r");
    char line[128];
    if (!m_out || !std::fgets(line, sizeof line, m_out) ||
        std::sscanf(line, "PORT %d", &m_port) != 1)
      throw std::runtime_error("record server did not start");
    if (!token_cert.empty() && (!std::fgets(line, sizeof line, m_out) ||
                                std::sscanf(line, "TOKEN_PORT %d", &m_token_port) != 1))
      throw std::runtime_error("token stub did not start");
    m_reader = std::thread([this] { read_loop(); });
  }

  ~RecordServer() {
    close(m_stdin);
    int status = 0;
    if (waitpid(m_pid, &status, 0) < 0) kill(m_pid, SIGKILL);
    m_reader.join();
    std::fclose(m_out);
  }
  RecordServer(const RecordServer&) = delete;
  RecordServer& operator=(const RecordServer&) = delete;

  int port() const { return m_port; }
  int token_port() const { return m_token_port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

  // Sends one command object (without the "seq" member) and waits until the
  // server has carried it out.
  void command(const std::string& json_body) {
    const int seq = ++m_seq;
    std::string line = "{\"seq\": " + std::to_string(seq) + ", " + json_body + "}\n";
    if (write(m_stdin, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("record server gone");
    const std::string ack = wait(
        [seq](const std::string& l) { return is_event(l, "ack") && int_field(l, "seq") == seq; });
    if (ack.empty()) throw std::runtime_error("record server did not acknowledge");
  }
  void config(const std::string& set_members) {
    command("\"cmd\": \"config\", \"set\": {" + set_members + "}");
  }
  void send(const std::string& msg_json, const std::string& extra = "") {
    command("\"cmd\": \"send\", \"msg\": " + msg_json + (extra.empty() ? "" : ", " + extra));
  }
  void drop() { command("\"cmd\": \"drop\""); }

  // Takes the first event matching `pred` (earlier ones stay queued); an
  // empty string when none arrives in time.
  std::string wait(const std::function<bool(const std::string&)>& pred, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lk(m_mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
        if (pred(*it)) {
          std::string l = *it;
          m_lines.erase(it);
          return l;
        }
      }
      if (m_eof || m_cv.wait_until(lk, deadline) == std::cv_status::timeout) {
        for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
          if (pred(*it)) {
            std::string l = *it;
            m_lines.erase(it);
            return l;
          }
        }
        return std::string();
      }
    }
  }
  std::string wait_event(const std::string& ev, int timeout_ms = 10000) {
    return wait([&ev](const std::string& l) { return is_event(l, ev); }, timeout_ms);
  }

 private:
  void read_loop() {
    char buf[65536];
    while (std::fgets(buf, sizeof buf, m_out)) {
      std::lock_guard<std::mutex> lk(m_mu);
      std::string l(buf);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      m_lines.push_back(l);
      m_cv.notify_all();
    }
    std::lock_guard<std::mutex> lk(m_mu);
    m_eof = true;
    m_cv.notify_all();
  }

  pid_t m_pid = -1;
  int m_stdin = -1;
  FILE* m_out = nullptr;
  int m_port = 0;
  int m_token_port = 0;
  int m_seq = 0;
  std::thread m_reader;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<std::string> m_lines;
  bool m_eof = false;
};

}  // namespace rtserver
