// Test fixtures shared by the HTTP client tests: a throw-away certificate
// authority with server certificates, and the scripted Python peer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace testpeer {

inline int run(const std::string& cmd) {
  const int rc = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A loopback port that refuses connections: bound, never listened on. Keep
// the returned socket open while the port must stay refused.
struct RefusedPort {
  RefusedPort() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    m_port = ntohs(a.sin_port);
  }
  ~RefusedPort() { close(m_fd); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A loopback port whose connections the kernel completes and nobody ever
// answers: a peer that has gone silent.
struct SilentPort {
  SilentPort() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_fd, 16) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    m_port = ntohs(a.sin_port);
  }
  ~SilentPort() { close(m_fd); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
  int port() const { return m_port; }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A CA and server certificates signed by it, in a fresh temp directory.
class TestPki {
 public:
  TestPki() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qrvqd-pki-XXXXXX").string();
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp");
    m_dir = tmpl;
    if (run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=qrvqd-test-ca"
            " -keyout " +
            m_dir + "/ca.key -out " + m_dir + "/ca.pem") != 0) {
      throw std::runtime_error("cannot make the test CA");
    }
  }
  ~TestPki() { std::filesystem::remove_all(m_dir); }

  // A server certificate for the given subjectAltName, signed by the CA
  // (or self-signed when `signed_by_ca` is false).
  void make_server_cert(const std::string& name, const std::string& san, bool signed_by_ca = true) {
    const std::string base = m_dir + "/" + name;
    const std::string ext = base + ".ext";
    FILE* f = std::fopen(ext.c_str(), "w");
    std::fprintf(f, "subjectAltName=%s\n", san.c_str());
    std::fclose(f);
    std::string cmd =
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
        " -keyout " + base + ".key -out " + base + ".csr && openssl x509 -req -days 2 -in " + base +
        ".csr -extfile " + ext + " -out " + base + ".pem";
    cmd += signed_by_ca ? " -CA " + m_dir + "/ca.pem -CAkey " + m_dir + "/ca.key -CAcreateserial"
                        : " -signkey " + base + ".key";
    if (run(cmd) != 0) throw std::runtime_error("cannot make server certificate " + name);
  }

  std::string ca() const { return m_dir + "/ca.pem"; }
  std::string cert(const std::string& name) const { return m_dir + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return m_dir + "/" + name + ".key"; }

 private:
  std::string m_dir;
};

// The HTTPS client reads its CA bundle (CURLOPT_CAINFO) once per process, at
// its first transfer, so a test executable keeps one CA for its whole life:
// made on first use, the variable set once, the files removed at exit. Test
// suites that run again (--gtest_repeat) share it instead of making their own.
inline TestPki& process_pki() {
  static TestPki pki;
  static const bool env_set = (setenv("CURLOPT_CAINFO", pki.ca().c_str(), 1), true);
  (void)env_set;
  return pki;
}

// The scripted peer (http_peer.py) running as a child process; it stops when
// its standard input is closed.
class HttpPeer {
 public:
  explicit HttpPeer(const std::string& cert = "", const std::string& key = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(QRVQD_TEST_COMMON_DIR) + "/http_peer.py";
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (cert.empty()) {
        execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), (char*)nullptr);
      } else {
        execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--tls", cert.c_str(),
              key.c_str(), (char*)nullptr);
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    FILE* f = fdopen(out[0], "r");
    if (!f || std::fscanf(f, "PORT %d", &m_port) != 1) {
      if (f) std::fclose(f);
      throw std::runtime_error("peer did not start");
    }
    std::fclose(f);
  }
  ~HttpPeer() {
    close(m_stdin);
    int status = 0;
    if (waitpid(m_pid, &status, 0) < 0) {
      kill(m_pid, SIGKILL);
    }
  }
  int port() const { return m_port; }
  std::string url(const std::string& scheme, const std::string& host,
                  const std::string& path) const {
    return scheme + "://" + host + ":" + std::to_string(m_port) + path;
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_port = 0;
};

}  // namespace testpeer
