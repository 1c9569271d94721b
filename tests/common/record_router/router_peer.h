// The local record-protocol message router (router.py) as a child process,
// for the publisher tests. Commands go to its standard input as lines of
// "name=value" tokens; what it sees on the wire comes back as event lines,
// which the test waits for by content. Every wait is bounded by a clock
// deadline (generous: machines running tests are often loaded) and calls a
// pump between polls, so a single thread can drive both the publisher and
// the router.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace recordrouter {

struct Event {
  std::string kind;  // ACCEPT, MSG, CLOSED, SYNC, BADBLOCK
  std::map<std::string, std::string> args;
  const std::string& operator[](const std::string& k) const {
    static const std::string none;
    auto it = args.find(k);
    return it == args.end() ? none : it->second;
  }
  int num(const std::string& k) const { return std::stoi((*this)[k]); }
  // fid -> value of a MSG event.
  std::map<int, std::string> fields() const {
    std::map<int, std::string> f;
    const std::string& s = (*this)["fields"];
    if (s == "-" || s.empty()) return f;
    size_t p = 0;
    while (p < s.size()) {
      size_t e = s.find(';', p);
      if (e == std::string::npos) e = s.size();
      const std::string item = s.substr(p, e - p);
      const size_t c = item.find(':');
      f[std::stoi(item.substr(0, c))] = unquote(item.substr(c + 1));
      p = e + 1;
    }
    return f;
  }
  static std::string unquote(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  }
};

inline std::string quote(const std::string& s) {
  static const char hexd[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '_' || c == '.' || c == '-') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += hexd[c >> 4];
      r += hexd[c & 15];
    }
  }
  return r;
}

// How long a wait gives the router and the code under test by default.
constexpr int kWaitMs = 20000;

class Router {
 public:
  Router() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(QRVQD_TEST_COMMON_DIR) + "/record_router/router.py";
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    std::string line;
    if (!read_line(&line, 10000) || line.compare(0, 5, "PORT ") != 0)
      throw std::runtime_error("router did not start");
    m_port = std::stoi(line.substr(5));
  }
  // The router reports the connection it closes on the way out, so its
  // output is read to its end before the pipe closes: closed first, the
  // router would die on a broken pipe. Bounded: a router that does not end
  // in time is killed.
  ~Router() {
    command("QUIT");
    close(m_in);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[4096];
      if (read(m_out, b, sizeof b) <= 0) break;
    }
    close(m_out);
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
      poll(nullptr, 0, 10);
    if (r == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  int port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

  void command(const std::string& line) {
    const std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
      const ssize_t n = write(m_in, l.data() + done, l.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void request(int type, int tag, const std::string& key, const std::string& service = "SVC",
               const std::string& extra = "") {
    command("REQ type=" + std::to_string(type) + " tag=" + std::to_string(tag) + " service=" +
            quote(service) + " key=" + quote(key) + (extra.empty() ? "" : " ") + extra);
  }

  // Waits up to timeout_ms for the first unconsumed event that matches, calling
  // pump between polls; the event is consumed. False on time-out.
  bool wait_for(const std::function<bool(const Event&)>& match, Event* found,
                const std::function<void()>& pump = nullptr, int timeout_ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      for (size_t i = 0; i < m_events.size(); ++i) {
        if (!m_taken[i] && match(m_events[i])) {
          m_taken[i] = true;
          if (found) *found = m_events[i];
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      if (pump) pump();
      std::string line;
      while (read_line(&line, pump ? 2 : 20)) add(line);
    }
  }
  // A MSG event with this key (and frame letter).
  bool wait_msg(const std::string& key, Event* found, const std::function<void()>& pump = nullptr,
                const std::string& frame = "R", int timeout_ms = kWaitMs) {
    return wait_for(
        [&](const Event& e) { return e.kind == "MSG" && e["frame"] == frame && e["key"] == key; },
        found, pump, timeout_ms);
  }
  bool wait_kind(const std::string& kind, const std::function<void()>& pump = nullptr,
                 int timeout_ms = kWaitMs) {
    return wait_for([&](const Event& e) { return e.kind == kind; }, nullptr, pump, timeout_ms);
  }
  // Round trip through the router's command queue: every command written
  // before has been carried out when this returns true.
  bool sync(const std::function<void()>& pump = nullptr) {
    const std::string id = std::to_string(++m_sync);
    command("SYNC id=" + id);
    return wait_for([&](const Event& e) { return e.kind == "SYNC" && e["id"] == id; }, nullptr,
                    pump);
  }
  // Every MSG event seen so far, consumed or not.
  std::vector<Event> messages() const {
    std::vector<Event> r;
    for (const Event& e : m_events)
      if (e.kind == "MSG") r.push_back(e);
    return r;
  }

 private:
  void add(const std::string& line) {
    Event e;
    size_t p = line.find(' ');
    e.kind = line.substr(0, p);
    while (p != std::string::npos) {
      const size_t s = p + 1;
      p = line.find(' ', s);
      const std::string tok = line.substr(s, p == std::string::npos ? std::string::npos : p - s);
      const size_t eq = tok.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = tok.substr(0, eq);
      // fields keep their own encoding: each value is decoded by fields().
      e.args[name] = name == "fields" ? tok.substr(eq + 1) : Event::unquote(tok.substr(eq + 1));
    }
    m_events.push_back(e);
    m_taken.push_back(false);
  }

  bool read_line(std::string* line, int timeout_ms) {
    for (;;) {
      const size_t nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        *line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return true;
      }
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char b[4096];
      const ssize_t n = read(m_out, b, sizeof b);
      if (n <= 0) return false;
      m_buf.append(b, static_cast<size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_port = 0;
  int m_sync = 0;
  std::string m_buf;
  std::vector<Event> m_events;
  std::vector<bool> m_taken;
};

}  // namespace recordrouter
