// The scripted HTTP peer (scripted_http_peer.py) as a child process: a test
// tells it which status and body to give for a method and request target,
// and afterwards reads back every request line, header block and body it
// received. Each command is acknowledged, so a scripted answer is in place
// before the request that needs it is sent.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrvqd_test {

class ScriptedHttpPeer {
 public:
  struct Request {
    std::string line;     // "GET /x?y HTTP/1.1"
    std::string headers;  // header lines joined by CRLF
    std::string body;
    // The value of a header (name compared without case), or "" when absent.
    std::string header(const std::string& name) const {
      size_t pos = 0;
      while (pos <= headers.size()) {
        size_t end = headers.find("\r\n", pos);
        if (end == std::string::npos) end = headers.size();
        const std::string l = headers.substr(pos, end - pos);
        const size_t colon = l.find(':');
        if (colon != std::string::npos && colon == name.size() &&
            strncasecmp(l.c_str(), name.c_str(), colon) == 0) {
          size_t v = colon + 1;
          while (v < l.size() && l[v] == ' ') ++v;
          return l.substr(v);
        }
        pos = end + 2;
      }
      return std::string();
    }
  };

  ScriptedHttpPeer() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(QRVQD_TEST_COMMON_DIR) + "/scripted_http_peer.py";
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = fdopen(in[1], "w");
    m_out = fdopen(out[0], "r");
    if (m_in == nullptr || m_out == nullptr || std::fscanf(m_out, "PORT %d", &m_port) != 1)
      throw std::runtime_error("scripted peer did not start");
    next_line();  // the rest of the PORT line
  }
  ~ScriptedHttpPeer() {
    if (m_in != nullptr) std::fclose(m_in);
    if (m_out != nullptr) std::fclose(m_out);
    int status = 0;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, &status, 0);
  }
  ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
  ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

  int port() const { return m_port; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(m_port); }

  // mode: "answer", "silent" (never answers) or "close" (hangs up at once).
  // An empty reason stands for the usual one of the status.
  void set(const std::string& method, const std::string& target, int status,
           const std::string& body = "", const std::string& mode = "answer",
           const std::string& reason = "") {
    command("SET " + method + " " + target + " " + std::to_string(status) + " " + mode + " " +
            (body.empty() ? std::string("-") : hex(body)) +
            (reason.empty() ? std::string() : " " + hex(reason)));
    if (next_line() != "OK") throw std::runtime_error("scripted peer refused SET");
  }

  std::vector<Request> requests() {
    command("LOG");
    std::vector<Request> out;
    for (;;) {
      const std::string l = next_line();
      if (l == "END" || l.empty()) return out;
      std::vector<std::string> f;
      size_t pos = 0;
      while (pos < l.size()) {
        size_t end = l.find(' ', pos);
        if (end == std::string::npos) end = l.size();
        f.push_back(l.substr(pos, end - pos));
        pos = end + 1;
      }
      if (f.size() != 4 || f[0] != "REQ") return out;
      out.push_back(Request{unhex(f[1]), unhex(f[2]), unhex(f[3])});
    }
  }

 private:
  void command(const std::string& c) {
    std::fputs((c + "\n").c_str(), m_in);
    std::fflush(m_in);
  }
  std::string next_line() {
    std::string l;
    int ch;
    while ((ch = std::fgetc(m_out)) != EOF && ch != '\n') l.push_back(static_cast<char>(ch));
    return l;
  }
  static std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
      h.push_back(d[c >> 4]);
      h.push_back(d[c & 15]);
    }
    return h;
  }
  static std::string unhex(const std::string& h) {
    if (h == "-") return std::string();
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
  }

  pid_t m_pid = -1;
  FILE* m_in = nullptr;
  FILE* m_out = nullptr;
  int m_port = 0;
};

}  // namespace qrvqd_test
