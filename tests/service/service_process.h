// The service test program (service_child.cpp) as a child process: started
// in a directory of its own with its command line and environment, its
// standard output read line by line (each line a step it reached), its
// standard error kept in a file, its exit status collected. Also the bus
// address of the test run, shared with the children.
#pragma once

#include <gtest/gtest.h>

#include <vorn/PostOffice.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace svctest {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

class ServiceProcess {
 public:
  ServiceProcess(const std::string& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env)
      : m_err_path(dir + "/child.stderr") {
    int out[2];
    if (pipe(out) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    std::vector<std::string> words{QRVQD_SERVICE_CHILD};
    if (!args.empty()) words[0] = args[0] == "-" ? words[0] : args[0];
    for (size_t i = 1; i < args.size(); ++i) words.push_back(args[i]);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      const int err = open(m_err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(120);
      for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(&w[0]);
      argv.push_back(nullptr);
      execv(QRVQD_SERVICE_CHILD, argv.data());
      _exit(121);
    }
    close(out[1]);
    m_out = out[0];
  }
  ~ServiceProcess() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return m_pid; }

  // The first line starting with `prefix` (searched from the start of the
  // output); "" when none came within the time.
  std::string await(const std::string& prefix, int ms = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (const std::string& l : m_lines)
        if (l.compare(0, prefix.size(), prefix) == 0) return l;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !read_some(static_cast<int>(left))) return "";
    }
  }

  // The exit status (128 + signal for a killed child); -1 after a timeout.
  int wait_exit(int ms = 15000) {
    while (read_some(ms)) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    for (;;) {
      const pid_t r = waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) break;
      if (std::chrono::steady_clock::now() > until) return -1;
      usleep(5000);
    }
    m_reaped = true;
    // Sanitizer builds: what the child's checks found shows up here.
    const std::string err = err_text();
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    // The child's own checks of get_default().
    EXPECT_EQ(output().find("dangles"), std::string::npos);
    EXPECT_EQ(output().find("is wrong"), std::string::npos);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::vector<std::string>& lines() const { return m_lines; }
  std::string output() const {
    std::string all;
    for (const std::string& l : m_lines) all += l + "\n";
    return all;
  }
  std::string err_text() const { return read_file(m_err_path); }

 private:
  // Reads what is there (waiting up to ms); false at end of output or timeout.
  bool read_some(int ms) {
    if (m_out < 0) return false;
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char buf[4096];
    const ssize_t n = read(m_out, buf, sizeof buf);
    if (n <= 0) return false;
    m_partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = m_partial.find('\n')) != std::string::npos) {
      m_lines.push_back(m_partial.substr(0, nl));
      m_partial.erase(0, nl + 1);
    }
    return true;
  }

  std::string m_err_path;
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_reaped = false;
  std::string m_partial;
  std::vector<std::string> m_lines;
};

// The bus group and port of this run: made from the process id and a port
// the kernel handed out, so parallel runs never hear each other. Children
// get them through QRVQD_BUS_GROUP and QRVQD_BUS_PORT.
struct Bus {
  static Bus& get() {
    static Bus b;
    return b;
  }
  std::string unavailable;  // why the bus cannot be used; "" when it can
  unsigned group = 0;
  unsigned short port = 0;

  std::map<std::string, std::string> env() const {
    return {{"QRVQD_BUS_GROUP", std::to_string(group)}, {"QRVQD_BUS_PORT", std::to_string(port)}};
  }

 private:
  Bus() {
    const unsigned pid = static_cast<unsigned>(getpid());
    group = 0xEFFE0000u | (((pid >> 8) & 0xFF) << 8) | (pid & 0xFF);  // 239.254.x.y
    unavailable = probe();
    if (unavailable.empty()) vorn::PostOffice::set_listen_address(group, port);
  }
  std::string probe() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return std::string("socket: ") + strerror(errno);
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{s};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return std::string("no free UDP port: ") + strerror(errno);
    port = ntohs(a.sin_port);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(group);
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
      return std::string("cannot join a multicast group on loopback: ") + strerror(errno);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char ttl = 0, loop = 1;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(group);
    to.sin_port = htons(port);
    if (sendto(s, "p", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1)
      return std::string("cannot send to a multicast group on loopback: ") + strerror(errno);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
      return "a datagram sent to a multicast group on loopback never came back";
    return "";
  }
};

// Collects the answers services send to this test process. One for the
// whole run and never destroyed: a delivery may still be under way on the
// bus's worker when a test ends. Answers are told apart by their sender.
class Replies {
 public:
  static Replies& get() {
    static Replies* r = new Replies();
    return *r;
  }

  // The body of the first answer with this subject from process `pid`,
  // waiting for it; false when none came within the time.
  bool await(pid_t pid, const std::string& subj, std::string* body, int ms = 10000) {
    const std::string from = std::to_string(pid) + ":";
    std::unique_lock<std::mutex> lk(m_mu);
    return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      for (const Got& r : m_got)
        if (r.subj == subj && r.from.compare(0, from.size(), from) == 0) {
          *body = r.body;
          return true;
        }
      return false;
    });
  }

 private:
  struct Got {
    std::string from, subj, body;
  };
  Replies() {
    EXPECT_EQ(0, vorn::PostOffice::subscribe("%REPLY.+", "test replies", &Replies::cb, this, &m_id,
                                             true, true));
  }
  static void cb(unsigned, const std::string& from, const std::string& subj,
                 const std::string& body, void* closure) {
    Replies* self = static_cast<Replies*>(closure);
    std::lock_guard<std::mutex> g(self->m_mu);
    self->m_got.push_back(Got{from, subj, body});
    self->m_cv.notify_all();
  }
  unsigned m_id = vorn::PostOffice::INVALID_SUBSCRIPTION_ID;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<Got> m_got;
};

}  // namespace svctest
