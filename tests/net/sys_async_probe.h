// What the SysAsyncCommand tests share: a command that records what it is
// offered, looks at children that do not reap them (so that a look cannot do
// the reaping the code under test owes), and waits that end at a deadline.
#pragma once

#include <vorn/Selector2.h>
#include <vorn/SysAsyncCommand.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "run_loop.h"
#include "temp_dir.h"
#include "thread_time.h"

namespace sys_async_probe {

// Records every call of on_data, consumes at most `consume` bytes of each
// (all by default), keeps the end state the last call hands over, and counts
// the write handler's calls.
class CommandProbe : public vorn::SysAsyncCommand {
 public:
  explicit CommandProbe(vorn::Selector2* sel) : SysAsyncCommand(sel) {}
  void on_data(const void* data, size_t size, size_t* bytes_read,
               const CompletionInfo* completion) override {
    offered.emplace_back(static_cast<const char*>(data), size);
    *bytes_read = std::min(size, consume);
    if (completion != nullptr) {
      done = true;
      exit_code = completion->exit_code();
      crash = completion->crashed();
    }
  }
  void write_ready(vorn::sys_time_t now, void* closure) override {
    ++write_ready_calls;
    SysAsyncCommand::write_ready(now, closure);
  }
  int pid() const { return m_c_pid; }
  int descriptor() const { return m_socket; }
  bool reading() const { return m_socket.is_read_set(); }
  bool writing() const { return m_socket.is_write_set(); }
  // Everything offered, each call's bytes one after the other.
  std::string output() const {
    std::string all;
    for (const std::string& piece : offered) all += piece;
    return all;
  }
  std::vector<std::string> offered;
  size_t consume = static_cast<size_t>(-1);
  bool done = false;
  int exit_code = -1, crash = -1;
  long write_ready_calls = 0;
};

enum class ChildState { Running, Ended, Gone };

// Looks at child `pid` without reaping it.
inline ChildState child_state(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return ChildState::Gone;  // ECHILD: reaped
  return info.si_pid == pid ? ChildState::Ended : ChildState::Running;
}

inline bool wait_for_state(pid_t pid, ChildState want, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (child_state(pid) != want && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return child_state(pid) == want;
}

// Ends and reaps a child the code under test left behind, once the test has
// seen that it did.
inline void clean_up(pid_t pid) {
  if (pid <= 0 || child_state(pid) == ChildState::Gone) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

using qrvqd_test::wait_or_kill;

// Whether `pid` has let go of every socket it held, its standard streams
// among them: how a child that closed its streams and runs on is told apart,
// since the command sees the end of its output only once it has ended.
inline bool holds_no_socket(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool none = true;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target).compare(0, 7, "socket:") == 0)
      none = false;
  }
  ::closedir(d);
  return none;
}

// A command line for `sh -c` that becomes a Python program which shuts the
// `how` side of its standard streams down (SHUT_WR or SHUT_RDWR), closes
// them and runs the Python statements `then` ($1 is sys.argv[1] there). The
// command sees the end of its output while such a child runs on; closing the
// streams alone does not end it, since the command keeps its own copy of the
// child's end until the child has ended.
inline std::string shut_streams_down(const std::string& how, const std::string& then) {
  return "exec /usr/bin/python3 -c 'import os, socket, sys, time; s = socket.socket(fileno=0); "
         "s.shutdown(socket." +
         how + "); s.detach(); [os.close(fd) for fd in (0, 1, 2)]; " + then + "' \"$1\"";
}

// Once its input has come, reads one byte of it and writes to its standard
// output, made non-blocking, until that takes no more, so that its end of
// the pair holds input it has not read and output the command has not;
// records the count in the file $1, then ends or (with a fifo as $2) closes
// its streams and waits for a line there. Byte i of its output is i % 256.
inline const char* const kFillsItsOutput = R"(
import fcntl, os, sys
os.read(0, 1)
fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)
block = bytes(range(256)) * 256
total = 0
try:
    while True:
        total += os.write(1, block[total % len(block):])
except BlockingIOError:
    pass
with open(sys.argv[1], 'w') as f:
    f.write(str(total))
if len(sys.argv) > 2:
    os.close(0); os.close(1); os.close(2)
    open(sys.argv[2]).readline()
os._exit(0)
)";

// Opens `fifo` for writing once a reader has it open and writes `line`
// there; false when no reader came within the shared deadline.
inline bool tell_reader(const std::string& fifo, const std::string& line) {
  const auto until = qrvqd_test::deadline();
  for (;;) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      ::close(fd);
      return ok;
    }
    if (errno != ENXIO || !qrvqd_test::before(until)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Dispatches `sel` until a timer of `ms` has fired: a stretch of the loop's
// own time, ended by the loop rather than by a sleep.
inline void dispatch_for(vorn::Selector2& sel, unsigned ms) {
  bool fired = false;
  unsigned id = 0;
  ASSERT_EQ(
      0,
      sel.add_timer(
          ms, [](unsigned, void* flag, vorn::sys_time_t, int) { *static_cast<bool*>(flag) = true; },
          &fired, &id));
  EXPECT_TRUE(qrvqd_test::run_until(sel, [&] { return fired; }));
  sel.remove_timer(id);
}

// How many threads this process has.
inline int thread_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Waits, up to the shared deadline, until every other thread of this process
// sleeps in a system call other than one that maps memory; false when one
// never does. Called before a fork whose process allocates: the sanitizer's
// allocator, unlike the C library's, is not held across a fork, so a lock a
// thread holds in it at that moment stays held in the forked process, which
// then waits for it for good in its first allocation of that size. A thread
// can hold one only while it runs, maps memory, or waits for another such
// lock, which a thread that runs holds. The reaper's thread of an earlier
// test may still be ending when a test begins, and ending frees its memory.
inline bool other_threads_rest() {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const auto rests = [](pid_t tid) {
    const long call = qrvqd_test::blocked_in_call(tid);
    return call >= 0 && call != SYS_mmap && call != SYS_munmap && call != SYS_mremap &&
           call != SYS_mprotect && call != SYS_madvise && call != SYS_brk;
  };
  const auto until = qrvqd_test::deadline();
  for (;;) {
    const std::vector<pid_t> ids = qrvqd_test::thread_ids();
    if (std::all_of(ids.begin(), ids.end(), [&](pid_t tid) { return tid == self || rests(tid); }))
      return true;
    if (!qrvqd_test::before(until)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Starts a shell that ends at once with status 3, leaving a background job
// that inherits its streams and holds them until a line reaches it through a
// fifo. Checks that the ended child is reaped meanwhile, although the command
// has not seen the end of its output yet, and that its end state arrives once
// the job lets the output end.
inline void expect_child_reaped_while_its_streams_are_held() {
  qrvqd_test::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  vorn::Selector2 sel(false);
  CommandProbe c(&sel);
  c.consume = 0;
  // The background job inherits the streams and waits on the fifo; the shell
  // itself ends at once.
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "read x < \"$1\" & exit 3", "sh", fifo}, true));
  const pid_t pid = c.pid();
  ASSERT_GT(pid, 0);
  // Whatever happens below, the background job is let go at the end.
  struct Release {
    std::string fifo;
    bool done = false;
    ~Release() {
      if (!done) tell_reader(fifo, "x\n");
    }
  } release{fifo};
  const bool reaped =
      qrvqd_test::run_until(sel, [&] { return child_state(pid) == ChildState::Gone; });
  EXPECT_TRUE(reaped) << "the ended child stays a zombie while its streams are held elsewhere ("
                      << (child_state(pid) == ChildState::Ended ? "ended, not reaped"
                                                                : "still running")
                      << ")";
  EXPECT_FALSE(c.done);
  ASSERT_TRUE(tell_reader(fifo, "x\n"));
  release.done = true;
  ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return c.done; }));
  EXPECT_EQ(3, c.exit_code);
  EXPECT_EQ(0, c.crash);
  EXPECT_TRUE(sel.is_empty());
  clean_up(pid);
}

}  // namespace sys_async_probe
