// Outputs of the logger tests that stall or are watched: a pipe nobody
// reads, a reader that keeps all it reads, standard error moved onto a
// descriptor, a look at what a thread of this process waits in, and the
// drops an output's text reports.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace logtest {

inline pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The system call thread `tid` of this process is blocked in (-1: running
// or unknown).
inline long blocked_in(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  return std::strtol(first.c_str(), nullptr, 10);
}

// The id of this process's thread named `name`, or 0.
inline pid_t thread_named(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (comm >> n && n == name) found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return found;
}

inline bool wait_until(const std::function<bool()>& done, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the calling thread did since the object was made, told apart from
// the time a loaded machine kept it waiting for a processor, which counts
// in neither: how long it slept in the system (for a lock, a turn, a
// time-out) and how long it ran. Exact to a few milliseconds (the system
// counts run time at its clock ticks).
class SleepWatch {
 public:
  SleepWatch() : m_start(now()) {}
  double slept_ms() const {
    const Reading end = now();
    return ms((end.wall - m_start.wall) - (end.run - m_start.run) - (end.queued - m_start.queued));
  }
  double ran_ms() const { return ms(now().run - m_start.run); }

 private:
  struct Reading {
    long long wall = 0;
    long long run = 0;
    long long queued = 0;
  };
  static double ms(long long ns) { return static_cast<double>(ns) / 1e6; }
  // Read without allocating: what it costs lies outside the thread's sleeps.
  static Reading now() {
    Reading r;
    char buf[128];
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0) ::close(fd);
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    r.wall = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    if (n > 0) {
      buf[n] = '\0';
      char* end = nullptr;
      r.run = std::strtoll(buf, &end, 10);
      r.queued = std::strtoll(end, nullptr, 10);
    }
    return r;
  }
  Reading m_start;
};

// Standard error turned into `fd` for the life of the object (the log
// opened on "stderr", and the sink before any open, write there), then
// given back.
class StderrOnto {
 public:
  explicit StderrOnto(int fd) : m_saved(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrOnto() {
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
  }
  StderrOnto(const StderrOnto&) = delete;
  StderrOnto& operator=(const StderrOnto&) = delete;

 private:
  int m_saved;
};

// A pipe that nobody reads, full from the start: every write into it waits.
struct FullPipe {
  int fds[2] = {-1, -1};
  size_t filled = 0;
  FullPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '.');
    ssize_t n;
    while ((n = ::write(fds[1], chunk.data(), chunk.size())) > 0) filled += static_cast<size_t>(n);
    // Single bytes fill what a page could not.
    while (::write(fds[1], ".", 1) > 0) ++filled;
    ::fcntl(fds[1], F_SETFL, flags);
  }
  ~FullPipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_write_end() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
};

// Reads a descriptor on a thread of its own until its end, keeping all.
class Drain {
 public:
  explicit Drain(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
  ~Drain() { join(); }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  // Everything read, once the descriptor has ended.
  std::string text() {
    join();
    return m_text;
  }
  size_t size() const { return m_size.load(); }
  // Whether `what` was read within `seconds`, while the reading goes on.
  bool has(const std::string& what, int seconds = 20) {
    return wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(m_mutex);
          return m_text.find(what) != std::string::npos;
        },
        seconds);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

 private:
  void run() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(m_fd, buf, sizeof(buf));
      if (n > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(buf, static_cast<size_t>(n));
        m_size += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  int m_fd;
  std::mutex m_mutex;
  std::string m_text;
  std::atomic<size_t> m_size{0};
  std::thread m_thread;
};

// The records the text reports as dropped.
inline long reported_drops(const std::string& text) {
  const std::string tag = "Log messages have been dropped. count=";
  long n = 0;
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
    n += std::strtol(text.c_str() + at + tag.size(), nullptr, 10);
  return n;
}

}  // namespace logtest
