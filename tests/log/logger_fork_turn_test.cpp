// The turns a family of processes forked without exec takes on the log's
// outputs: processes wait for each other only on an output they share, a
// regular file takes no turn, every process of the family waits for a turn a
// bounded time and then drops at once on that output until the turn is free,
// the count of what a process dropped is reported on the output it dropped
// it on, and the mark that starts a new line after a cut belongs to the
// output that was cut.
//
// Each case runs in a process of its own, started by exec: the turns of the
// outputs a family wrote outlive the outputs until they pass on, so a case
// must not find those of outputs that earlier cases in the same process
// wrote.
#include "child_wait.h"
#include "log_fixture.h"
#include "log_pipes.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using logtest::LoggerTest;
using qrvqd_test::wait_or_kill;
using vorn::Logger;

namespace {

using logtest::reported_drops;
using logtest::StderrOnto;
using logtest::thread_named;
using logtest::wait_until;

using Clock = std::chrono::steady_clock;

// How long a process of the family waits for a turn.
const double kTurnWaitMs = 1000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A pipe whose ends close with the object.
struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // Writes what the pipe takes without waiting: a write into it then waits.
  void fill() {
    const int flags = ::fcntl(w, F_GETFL);
    ::fcntl(w, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '.');
    while (::write(w, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(w, ".", 1) > 0) {
    }
    ::fcntl(w, F_SETFL, flags);
  }
  // Bytes waiting to be read.
  size_t queued() const {
    int n = 0;
    return ::ioctl(r, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }
};

// One byte from the test to a forked process or back.
bool send_byte(int fd, char b = 'g') { return ::write(fd, &b, 1) == 1; }

// The next byte, or 0 when none came within the time or the other end closed.
char receive_byte(int fd, int seconds = 60) {
  pollfd p = {fd, POLLIN, 0};
  char b = 0;
  if (::poll(&p, 1, seconds * 1000) != 1 || ::read(fd, &b, 1) != 1) return 0;
  return b;
}

// Reads a descriptor on a thread of its own until its end: as fast as it
// can, or `chunk` bytes every `pause_ms`.
class Collector {
 public:
  explicit Collector(int fd, size_t chunk = 65536, int pause_ms = 0)
      : m_fd(fd), m_chunk(chunk), m_pause_ms(pause_ms), m_thread([this] { run(); }) {}
  ~Collector() { join(); }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text.size();
  }
  bool has(const std::string& what, int seconds = 20) {
    return wait_until([&] { return text().find(what) != std::string::npos; }, seconds);
  }

 private:
  void run() {
    std::vector<char> buf(m_chunk);
    for (;;) {
      const ssize_t n = ::read(m_fd, buf.data(), buf.size());
      if (n > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
      if (m_pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_pause_ms));
    }
  }
  int m_fd;
  size_t m_chunk;
  int m_pause_ms;
  std::mutex m_mutex;
  std::string m_text;
  std::thread m_thread;
};

// The system call a process (or a thread of this one, by "self/task/<id>")
// is in, and its arguments: empty while it runs.
std::vector<long> syscall_of(const std::string& proc) {
  std::ifstream in("/proc/" + proc + "/syscall");
  std::vector<long> out;
  std::string word;
  while (in >> word) {
    if (word == "running") return {};
    out.push_back(std::strtol(word.c_str(), nullptr, 0));
  }
  return out;
}

// The state of a process (or of a thread of it, by "<pid>/task/<id>").
char state_of(const std::string& proc) {
  std::ifstream in("/proc/" + proc + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

char state_of(pid_t pid) { return state_of(std::to_string(pid)); }

// The log's writer thread waits in the system call `nr`: in a write (stuck
// on the output), or in a futex (idle). A fork made then finds no step of
// it half done, in the allocator nor in a sanitizer's own state.
bool writer_waits_in(long nr) {
  return wait_until([nr] {
    const pid_t writer = thread_named("vorn_Logger");
    if (writer == 0) return false;
    const std::vector<long> call = syscall_of("self/task/" + std::to_string(writer));
    return !call.empty() && call[0] == nr;
  });
}

// Reads the pipe `fd` until the writer's first line is in: what it writes
// later then waits for the pipe alone.
bool writer_started_on(int fd) {
  std::string start;
  return wait_until([&] {
    char buf[4096];
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n > 0) start.append(buf, static_cast<size_t>(n));
    }
    return start.find("Starting logging thread.") != std::string::npos;
  });
}

// How many lines hold `tag` followed by the number n, for each n below
// `count`; a number outside that counts in the last place.
std::vector<int> numbered(const std::string& text, const std::string& tag, long count) {
  std::vector<int> seen(static_cast<size_t>(count) + 1, 0);
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    char* end = nullptr;
    const long n = std::strtol(text.c_str() + at + tag.size(), &end, 10);
    if (end == text.c_str() + at + tag.size()) continue;
    ++seen[n >= 0 && n < count ? static_cast<size_t>(n) : static_cast<size_t>(count)];
  }
  return seen;
}

// How many times each of the numbered lines is in the text: "" when each is
// there once, else the first few that are not.
std::string each_once(const std::string& text, const std::string& tag, long count) {
  const std::vector<int> seen = numbered(text, tag, count);
  std::ostringstream bad;
  long wrong = 0;
  for (long n = 0; n < count; ++n) {
    if (seen[static_cast<size_t>(n)] == 1) continue;
    if (++wrong <= 5) bad << tag << n << " is there " << seen[static_cast<size_t>(n)] << " times; ";
  }
  if (wrong > 5) bad << "and " << wrong - 5 << " more; ";
  if (seen.back() != 0) bad << seen.back() << " lines " << tag << "with a number never logged";
  return bad.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Lines that are empty where the logger leaves none: after a line of the
// writer thread's own, whose text ends in a line end, an empty line is its.
long stray_empty_lines(const std::string& text) {
  long stray = 0;
  std::string before;
  for (const std::string& line : logtest::split_lines(text)) {
    if (line.empty() && before.find("logging thread.") == std::string::npos) ++stray;
    before = line;
  }
  return stray;
}

// A wait for the output to have room, bounded: the statement's wait for a
// stalled output to get room again takes no time.
bool in_bounded_poll(const std::vector<long>& call) {
  return call.size() >= 4 &&
         ((call[0] == SYS_poll && call[3] != 0) || (call[0] == SYS_ppoll && call[3] != 0));
}

// The log's writer thread waits for statements with no time limit: it went
// through every one queued before, and waits for no turn (a timed wait).
bool writer_idle() {
  return wait_until([] {
    const pid_t writer = thread_named("vorn_Logger");
    if (writer == 0) return false;
    const std::vector<long> call = syscall_of("self/task/" + std::to_string(writer));
    return call.size() >= 5 && call[0] == SYS_futex && call[4] == 0;
  });
}

// Wakes the stopped holder of a turn if the test's own steps have not ended
// by the deadline: a step that waits for it would otherwise wait for good.
class Watchdog {
 public:
  Watchdog(pid_t pid, int seconds)
      : m_thread([this, pid, seconds] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; })) {
            m_fired = true;
            ::kill(pid, SIGCONT);
          }
        }) {}
  ~Watchdog() { done(); }
  // Whether it had to wake the holder.
  bool done() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
    return m_fired;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  bool m_fired = false;
  std::thread m_thread;
};

// The text of the line a holder of the turn writes: longer than a pipe
// takes at once.
std::string holder_text() { return "holder's line " + std::string(8 * 4096, 'z'); }

// A forked process stopped while it holds the turn of standard error, a
// full pipe: given room for a piece of its long line, it writes that piece
// and waits in the system for room for the rest, with the turn held, when
// it is stopped. A holder that got past that wait before the stop is let
// go on and replaced; the lines the holders logged count among what the
// output must show or report.
class StoppedHolder {
 public:
  ~StoppedHolder() { end(); }

  bool stop_holding_the_turn(Pipe& pipe) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
      // Room for a piece.
      char buf[4096];
      if (::read(pipe.r, buf, sizeof(buf)) <= 0) return false;
      const size_t before = pipe.queued();
      if (!start()) return false;
      ++m_lines;
      send_byte(m_cmd.w, 'l');
      const bool waits = wait_until([&] {
        return (pipe.queued() > before && in_bounded_poll(syscall_of(std::to_string(m_pid)))) ||
               m_done.queued() > 0;
      });
      if (!waits) return false;
      ::kill(m_pid, SIGSTOP);
      if (!wait_until([&] { return state_of(m_pid) == 'T'; })) return false;
      if (in_bounded_poll(syscall_of(std::to_string(m_pid)))) return true;
      // Stopped after its wait ended: let it finish and try again.
      if (!go_on()) return false;
      end();
    }
    return false;
  }

  // Lets it go on; true once its statement has returned.
  bool go_on() {
    ::kill(m_pid, SIGCONT);
    return receive_byte(m_done.r) == 'd';
  }

  void end() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGCONT);
    send_byte(m_cmd.w, 'x');
    wait_or_kill(m_pid, 60);
    m_pid = -1;
  }

  pid_t pid() const { return m_pid; }
  // How many lines the holders logged.
  long lines() const { return m_lines; }

 private:
  bool start() {
    m_pid = ::fork();
    if (m_pid == 0) {
      const std::string text = holder_text();
      for (;;) {
        char b = 0;
        if (::read(m_cmd.r, &b, 1) != 1 || b == 'x') ::_exit(0);
        VORN_LOG(vorn::VORN_LOG_ERROR, text);
        if (!send_byte(m_done.w, 'd')) ::_exit(2);
      }
    }
    return m_pid > 0;
  }

  Pipe m_cmd;
  Pipe m_done;
  pid_t m_pid = -1;
  long m_lines = 0;
};

// Stops the forked process once it waits, bounded, for its output to have
// room, and kills it there: true then. False when it got past that wait
// before it was stopped; it was let go on, to end its statement.
bool kill_while_it_waits_for_room(pid_t pid) {
  const std::string proc = std::to_string(pid);
  if (!wait_until([&] { return in_bounded_poll(syscall_of(proc)); })) return false;
  ::kill(pid, SIGSTOP);
  if (!wait_until([&] { return state_of(pid) == 'T'; })) return false;
  if (in_bounded_poll(syscall_of(proc))) {
    ::kill(pid, SIGKILL);
    return true;
  }
  ::kill(pid, SIGCONT);
  return false;
}

// The id of process `pid`'s thread named `name`, or 0.
pid_t task_named(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(dir)) {
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string n;
    if (comm >> n && n == name) found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  ::closedir(dir);
  return found;
}

// Stops the forked process once its writer thread waits, bounded, for its
// output to have room, and, if it still waits there, has the process's main
// thread end it with exit() (told by a byte on `cmd`) as it goes on: true
// then. False when the writer got past that wait before the stop; the
// process was let go on.
bool exit_while_its_writer_waits_for_room(pid_t pid, int cmd) {
  pid_t writer = 0;
  auto task = [&] { return std::to_string(pid) + "/task/" + std::to_string(writer); };
  auto waits = [&] {
    if (writer == 0) writer = task_named(pid, "vorn_Logger");
    return writer != 0 && in_bounded_poll(syscall_of(task()));
  };
  if (!wait_until(waits)) return false;
  ::kill(pid, SIGSTOP);
  // Each thread stops on its own: the writer's wait is looked at once it has.
  if (!wait_until([&] { return state_of(task()) == 't' || state_of(task()) == 'T'; })) return false;
  const bool still = waits();
  if (still) send_byte(cmd, 'x');
  ::kill(pid, SIGCONT);
  return still;
}

// More outputs than a family keeps turns for at once.
const int kManyOutputs = 1200;

// Writes a line to each of `count` pipes of their own, one after another,
// with the direct writer, and closes each: "" when each pipe got its line
// alone and whole, on a line of its own (no report, no end of another
// output's cut line), else what one got.
std::string one_line_each(int count, const std::string& tag) {
  for (int k = 0; k < count; ++k) {
    Pipe out;
    {
      StderrOnto onto(out.w);
      Logger::log(vorn::VORN_LOG_ERROR, "%s %d", tag.c_str(), k);
    }
    out.close_write();
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out.r, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    const std::string want = "] " + tag + " " + std::to_string(k) + "\n";
    if (text.compare(0, 6, "ERROR[") != 0 || text.size() < want.size() ||
        text.compare(text.size() - want.size(), want.size(), want) != 0 ||
        std::count(text.begin(), text.end(), '\n') != 1)
      return "output " + std::to_string(k) + " got \"" + text + "\"";
  }
  return "";
}

const char kPad[] =
    " .........................................................................."
    "..........................................................................";

}  // namespace

class LoggerTurnTest : public LoggerTest {
 protected:
  // Runs `body` in a process of its own, started by exec (a death test in
  // the "threadsafe" style); that process ends with 0 when nothing failed,
  // and no sanitizer reported anything there.
  void in_own_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_and_end(body), testing::ExitedWithCode(0),
                testing::Not(testing::HasSubstr("Sanitizer")));
  }

 private:
  void run_and_end(const std::function<void()>& body) {
    body();
    const int code = HasFailure() ? 1 : 0;
    // The death test shows what this process wrote to standard error.
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (part.failed())
        fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
                part.line_number(), part.message());
    }
    reset();
    m_tmp.reset();
    std::_Exit(code);
  }
};

// A forked process is stopped while it holds the turn of a pipe of its own
// (which a reader takes from slowly, or nobody reads), while the parent logs
// to a file of its own: the parent's file gets every line the parent logged,
// with no drop reported, with a writer thread or without, and every direct
// line. Neither its statements nor its direct writes wait on the forked
// process's output: a write that did would wait the bound for that turn and
// then lose its line, and every later one until the holder goes on.
TEST_F(LoggerTurnTest, ParentKeepsEveryLineOfItsFileBesideAForkedProcessOnASlowPipeOfItsOwn) {
  struct Case {
    const char* name;
    bool reader;
    const char* parent_async;
  };
  const Case cases[] = {
      {"a reader takes 4 KiB every 50 ms", true, "yes"},
      {"nobody reads the pipe", false, "yes"},
      {"the parent's statements are written at once", true, "no"},
  };
  const int kBursts = 20;
  const int kPerBurst = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      // Made first, so that it is joined last: once the holder has ended and
      // the pipe is closed, whatever ends the case.
      std::unique_ptr<Collector> reader;
      Pipe out;
      out.fill();
      StoppedHolder holder;
      {
        // The holder writes to standard error, the pipe; the parent's own
        // log is not open yet.
        StderrOnto onto(out.w);
        ASSERT_TRUE(holder.stop_holding_the_turn(out))
            << "no forked process could be stopped holding the turn";
      }
      if (c.reader) reader = std::make_unique<Collector>(out.r, 4096, 50);
      const std::string file = path("parent.log");
      Logger::set_max_size(size_t{1} << 40);
      setenv("LOGGER_ASYNC", c.parent_async, 1);
      const int opened = Logger::open(file, false);
      unsetenv("LOGGER_ASYNC");
      ASSERT_EQ(0, opened);

      long logged = 0;
      int direct = 0;
      bool woken = false;
      {
        Watchdog watchdog(holder.pid(), 120);
        for (int burst = 0; burst < kBursts; ++burst) {
          for (int k = 0; k < kPerBurst; ++k)
            VORN_LOG(vorn::VORN_LOG_ERROR, "parent's line " << logged++);
          Logger::log(vorn::VORN_LOG_ERROR, "parent's direct line %d", direct++);
          // The burst is in before the next is made: no statement finds the
          // writer's queue full.
          ASSERT_TRUE(
              logtest::file_gets(file, "parent's line " + std::to_string(logged - 1) + "\n"))
              << "burst " << burst;
        }
        woken = watchdog.done();
      }
      EXPECT_TRUE(holder.go_on());
      holder.end();
      out.close_write();
      reader.reset();
      Logger::close();

      EXPECT_FALSE(woken) << "a write of the parent's waited until the holder went on";
      const std::string text = logtest::read_file(file);
      EXPECT_EQ("", each_once(text, "parent's line ", logged));
      EXPECT_EQ("", each_once(text, "parent's direct line ", direct));
      EXPECT_EQ(0, reported_drops(text)) << "the parent dropped lines of its own file";
    });
  }
}

// The parent's writer is stuck on standard error, a pipe nobody reads, with
// that output's turn held for good. A forked process whose output is a
// regular file (one it opens, or the parent's, opened before the fork)
// writes every line there and gets through its close() at once: a
// statement that waited for the held turn would wait the bound and then
// lose its line, and every later one; a close that waited would sleep. (The
// close is judged by the time it slept or ran, not by the time a loaded
// machine kept it waiting for a processor.)
TEST_F(LoggerTurnTest, ForkedProcessWritesAFileOfItsOwnWhileTheParentIsStuckOnStandardError) {
  struct Case {
    const char* name;
    bool opens_its_own;
  };
  const Case cases[] = {
      {"a file the forked process opens", true},
      {"the parent's file, opened before the fork", false},
  };
  const int kLines = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      // The process is one of a family from its first fork on: its writes
      // take turns from then on.
      const pid_t first = ::fork();
      if (first == 0) ::_exit(0);
      ASSERT_GT(first, 0);
      wait_or_kill(first, 60);

      const std::string parent_file = path("parent.log");
      const std::string child_file = path("child.log");
      Pipe stalled, go, result;
      stalled.fill();
      std::unique_ptr<StderrOnto> onto;
      if (c.opens_its_own) {
        onto = std::make_unique<StderrOnto>(stalled.w);
        ASSERT_EQ(0, Logger::open("stderr", false));
        EXPECT_TRUE(writer_waits_in(SYS_write)) << "the parent's writer did not get stuck";
      } else {
        ASSERT_EQ(0, Logger::open(parent_file, false));
        ASSERT_TRUE(logtest::file_gets(parent_file, "@(#) release vorn library"));
        ASSERT_TRUE(writer_waits_in(SYS_futex));
      }
      const pid_t child = ::fork();
      if (child == 0) {
        if (receive_byte(go.r) != 'g') ::_exit(2);
        if (c.opens_its_own) {
          setenv("LOGGER_ASYNC", "no", 1);
          if (Logger::open(child_file, false) != 0) ::_exit(3);
        }
        for (int n = 0; n < kLines; ++n)
          VORN_LOG(vorn::VORN_LOG_ERROR, "forked process's line " << n);
        const logtest::SleepWatch watch;
        Logger::close();
        const double closing_ms = watch.slept_ms() + watch.ran_ms();
        if (::write(result.w, &closing_ms, sizeof(closing_ms)) != sizeof(closing_ms)) ::_exit(4);
        ::_exit(0);
      }
      ASSERT_GT(child, 0);
      if (!c.opens_its_own) {
        onto = std::make_unique<StderrOnto>(stalled.w);
        ASSERT_EQ(0, Logger::open("stderr", false));
        VORN_LOG(vorn::VORN_LOG_ERROR, "the parent's line on the stalled output");
        EXPECT_TRUE(writer_waits_in(SYS_write)) << "the parent's writer did not get stuck";
      }
      send_byte(go.w);
      double closing_ms = -1;
      pollfd p = {result.r, POLLIN, 0};
      const bool reported = ::poll(&p, 1, 60000) == 1 &&
                            ::read(result.r, &closing_ms, sizeof(closing_ms)) == sizeof(closing_ms);
      const int status = wait_or_kill(child, 60);
      // Reading the pipe lets the parent's writer go on.
      Collector drain(stalled.r);
      Logger::close();
      onto.reset();
      stalled.close_write();
      drain.join();

      EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      ASSERT_TRUE(reported) << "the forked process did not get through its statements";
      // A close that waited the bound for the held turn would sleep a second.
      EXPECT_LT(closing_ms, kTurnWaitMs / 2) << "the forked process's close() waited";
      const std::string text = logtest::read_file(c.opens_its_own ? child_file : parent_file);
      EXPECT_EQ("", each_once(text, "forked process's line ", kLines));
      EXPECT_EQ(0, reported_drops(text));
    });
  }
}

// A forked process is killed while it writes a line longer than a pipe
// takes at once, leaving the pipe's text mid-line. The family then writes
// another output (a file or a FIFO) and then the pipe again: the pipe's next
// line starts on a line of its own, and the other output has no empty line
// it was not given.
TEST_F(LoggerTurnTest, ALineCutByAKillIsEndedOnItsOwnOutputOnlyWhateverTheFamilyWritesMeanwhile) {
  struct Case {
    const char* name;
    bool fifo;
  };
  const Case cases[] = {{"the other output is a file", false}, {"it is a FIFO", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      Pipe pipe, parked;
      std::unique_ptr<StderrOnto> onto = std::make_unique<StderrOnto>(pipe.w);
      ASSERT_EQ(0, Logger::open("stderr", false));
      // The writer's first line is in: nothing but the cut line is written
      // until the kill.
      ASSERT_TRUE(wait_until([&] { return pipe.queued() > 0; }));
      ASSERT_TRUE(writer_waits_in(SYS_futex));
      const pid_t cut = ::fork();
      if (cut == 0) {
        VORN_LOG(vorn::VORN_LOG_ERROR, "the cut line " << std::string(200000, 'x'));
        // Killed here, or ended with the test.
        ::close(parked.w);
        char b;
        while (::read(parked.r, &b, 1) != 0) {
        }
        ::_exit(0);
      }
      ASSERT_GT(cut, 0);
      // Part of its line is in the pipe, the rest waits for room.
      EXPECT_TRUE(wait_until([&] { return pipe.queued() >= 32768; }));
      ::kill(cut, SIGKILL);
      wait_or_kill(cut, 60);

      const std::string other = path("other.log");
      std::unique_ptr<Collector> fifo_reader;
      int fifo_fd = -1;
      if (c.fifo) {
        ASSERT_EQ(0, ::mkfifo(other.c_str(), 0600));
        fifo_fd = ::open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_fd, 0);
        ::fcntl(fifo_fd, F_SETFL, ::fcntl(fifo_fd, F_GETFL) & ~O_NONBLOCK);
      }
      ASSERT_EQ(0, Logger::open(other, true));
      // Read once it has a writer: until then a read finds its end.
      if (c.fifo) fifo_reader = std::make_unique<Collector>(fifo_fd);
      VORN_LOG(vorn::VORN_LOG_ERROR, "the line on the other output");
      if (c.fifo)
        EXPECT_TRUE(fifo_reader->has("the line on the other output"));
      else
        EXPECT_TRUE(logtest::file_gets(other, "the line on the other output"));

      Collector drain(pipe.r);
      ASSERT_EQ(0, Logger::open("stderr", false));
      VORN_LOG(vorn::VORN_LOG_ERROR, "the next line on the pipe");
      EXPECT_TRUE(drain.has("the next line on the pipe"));
      Logger::close();
      onto.reset();
      pipe.close_write();
      drain.join();
      std::string other_text;
      if (c.fifo) {
        fifo_reader->join();
        other_text = fifo_reader->text();
        ::close(fifo_fd);
      } else {
        other_text = logtest::read_file(other);
      }

      const std::vector<std::string> lines = logtest::split_lines(drain.text());
      bool found = false;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("the next line on the pipe") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(std::string::npos, lines[i].find("the cut line"))
            << "glued to the cut line: " << lines[i].substr(0, 60) << "..."
            << lines[i].substr(lines[i].size() - 100);
        EXPECT_EQ(0u, lines[i].rfind("ERROR[", 0)) << lines[i];
        ASSERT_GT(i, 0u);
        EXPECT_NE(std::string::npos, lines[i - 1].find("the cut line x"))
            << "the line before is " << lines[i - 1].substr(0, 100);
      }
      EXPECT_TRUE(found);
      EXPECT_EQ(0, stray_empty_lines(other_text)) << other_text;
      EXPECT_NE(std::string::npos, other_text.find("the line on the other output"));
    });
  }
}

// A forked process is stopped while it holds the turn of standard error (a
// pipe), inside a long line, and the pipe is then read, so the output has
// room and only the turn is held. Another forked process sharing that output waits the bound once
// and then drops each statement at once; the parent, with a writer thread
// or writing its statements at once, never waits on it longer than the
// bound, nor do its direct writes. Once the holder goes on, lines go
// through again and what was dropped is reported on that output. (How long
// a write waited is told by the time it slept, not by the time it took: a
// loaded machine may keep a thread from running for seconds after any
// wait, and that is no sleep.)
TEST_F(LoggerTurnTest, AStoppedHolderOfATurnCostsTheOthersOnItsOutputTheBoundOnceThenLines) {
  enum class Actor { forked, parent_writer, parent_at_once };
  struct Case {
    const char* name;
    Actor actor;
  };
  const Case cases[] = {
      {"another forked process", Actor::forked},
      {"the parent's writer thread and a direct write", Actor::parent_writer},
      {"the parent's statements written at once and a direct write", Actor::parent_at_once},
  };
  const int kAtOnce = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      Pipe pipe;
      std::unique_ptr<StderrOnto> onto = std::make_unique<StderrOnto>(pipe.w);
      if (c.actor == Actor::parent_writer) {
        // The writer's first line is in before the pipe fills.
        ASSERT_EQ(0, Logger::open("stderr", false));
        ASSERT_TRUE(writer_started_on(pipe.r));
        ASSERT_TRUE(writer_waits_in(SYS_futex));
      }
      pipe.fill();
      StoppedHolder holder;
      ASSERT_TRUE(holder.stop_holding_the_turn(pipe))
          << "no forked process could be stopped holding the turn";
      Pipe other_cmd, other_result;
      pid_t other = -1;
      if (c.actor == Actor::forked) {
        other = ::fork();
        if (other == 0) {
          if (receive_byte(other_cmd.r) != 'g') ::_exit(2);
          double took[2 * (kAtOnce + 1)];
          for (int n = 0; n <= kAtOnce; ++n) {
            const auto t0 = Clock::now();
            const logtest::SleepWatch watch;
            VORN_LOG(vorn::VORN_LOG_ERROR, "the other process's line " << n);
            took[kAtOnce + 1 + n] = watch.slept_ms();
            took[n] = ms_since(t0);
          }
          if (::write(other_result.w, took, sizeof(took)) != sizeof(took)) ::_exit(3);
          if (receive_byte(other_cmd.r) != 'g') ::_exit(4);
          VORN_LOG(vorn::VORN_LOG_ERROR, "the other process's line after");
          ::_exit(0);
        }
        ASSERT_GT(other, 0);
      }
      // Room in the output; the turn stays held. The pipe is read empty
      // before anyone writes: a write that found no room would drop for
      // that, not for the turn.
      Collector drain(pipe.r);
      ASSERT_TRUE(wait_until([&] { return pipe.queued() == 0; }));

      // The first write waits for the turn (a direct write of the parent's
      // may wait for the writer thread's wait instead); each after it drops
      // at once, with no wait in the system.
      std::vector<double> took;
      std::vector<double> slept;
      bool woken = false;
      {
        Watchdog watchdog(holder.pid(), 15);
        if (c.actor == Actor::forked) {
          send_byte(other_cmd.w);
          double got[2 * (kAtOnce + 1)];
          pollfd p = {other_result.r, POLLIN, 0};
          if (::poll(&p, 1, 60000) == 1 &&
              ::read(other_result.r, got, sizeof(got)) == sizeof(got)) {
            took.assign(got, got + kAtOnce + 1);
            slept.assign(got + kAtOnce + 1, got + 2 * (kAtOnce + 1));
          }
        } else {
          for (int n = 0; n <= kAtOnce; ++n) {
            const auto t0 = Clock::now();
            const logtest::SleepWatch watch;
            VORN_LOG(vorn::VORN_LOG_ERROR, "the parent's line " << n);
            if (c.actor == Actor::parent_at_once) {
              slept.push_back(watch.slept_ms());
              took.push_back(ms_since(t0));
            }
          }
          for (int n = 0; n <= kAtOnce; ++n) {
            // The writer thread has gone through the statements: a later
            // direct write would wait for its output lock, not a turn.
            if (n == 1 && c.actor == Actor::parent_writer) {
              EXPECT_TRUE(writer_idle());
            }
            const auto t0 = Clock::now();
            const logtest::SleepWatch watch;
            Logger::log(vorn::VORN_LOG_ERROR, "the parent's direct line %d", n);
            slept.push_back(watch.slept_ms());
            took.push_back(ms_since(t0));
          }
        }
        woken = watchdog.done();
      }
      EXPECT_TRUE(holder.go_on());
      const std::string after =
          c.actor == Actor::forked ? "the other process's line after" : "the parent's line after";
      if (c.actor == Actor::forked) {
        send_byte(other_cmd.w);
        const int status = wait_or_kill(other, 60);
        EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else {
        VORN_LOG(vorn::VORN_LOG_ERROR, after);
      }
      EXPECT_TRUE(drain.has(after));
      holder.end();
      Logger::close();
      onto.reset();
      pipe.close_write();
      drain.join();

      EXPECT_FALSE(woken) << "a write waited until the holder went on";
      ASSERT_FALSE(took.empty()) << "the other process did not get through its statements";
      if (c.actor == Actor::forked) {
        EXPECT_GE(took[0], kTurnWaitMs * 0.9) << "the first statement did not wait for the turn";
      }
      // The bound, checked at three times its length; a write that waited
      // for the turn again would sleep the bound again.
      EXPECT_LT(slept[0], 3 * kTurnWaitMs) << "the first write waited past the bound";
      for (size_t i = 1; i < slept.size(); ++i) {
        EXPECT_LT(slept[i], kTurnWaitMs / 2)
            << "write " << i << " waited for the turn again (" << took[i] << " ms)";
      }

      // Every line is there or reported dropped, on this output.
      const std::string text = drain.text();
      const std::string tag =
          c.actor == Actor::forked ? "the other process's line " : "the parent's line ";
      long logged = holder.lines() + (kAtOnce + 1) + 1;
      long there = static_cast<long>(count_of(text, holder_text() + "\n") + count_of(text, after));
      const std::vector<int> lines = numbered(text, tag, kAtOnce + 1);
      for (int n : lines) there += n;
      if (c.actor != Actor::forked) {
        logged += kAtOnce + 1;
        for (int n : numbered(text, "the parent's direct line ", kAtOnce + 1)) there += n;
      }
      EXPECT_EQ(logged - there, reported_drops(text)) << text;
      if (c.actor == Actor::forked) {
        EXPECT_EQ(0, std::count(lines.begin(), lines.end(), 1))
            << "a line went through the held turn";
      }
    });
  }
}

// A forked process whose own output (a pipe nobody reads yet) dropped its
// lines reports the count there once its output takes lines again, not in
// the parent's file, whose lines go through meanwhile.
TEST_F(LoggerTurnTest, ARunningForkedProcessReportsWhatItDroppedOnItsOwnOutput) {
  in_own_process([&] {
    const std::string file = path("parent.log");
    ASSERT_EQ(0, Logger::open(file, false));
    // The writer is idle at the fork.
    ASSERT_TRUE(logtest::file_gets(file, "@(#) release vorn library"));
    ASSERT_TRUE(writer_waits_in(SYS_futex));
    const int kDropped = 5;
    Pipe stalled, cmd, ready;
    stalled.fill();
    const size_t filled = stalled.queued();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(stalled.w, STDERR_FILENO);
      setenv("LOGGER_ASYNC", "no", 1);
      if (Logger::open("stderr", false) != 0) ::_exit(2);
      for (int n = 0; n < kDropped; ++n)
        VORN_LOG(vorn::VORN_LOG_ERROR, "the forked process's dropped line " << n);
      if (!send_byte(ready.w)) ::_exit(3);
      if (receive_byte(cmd.r) != 'g') ::_exit(4);
      VORN_LOG(vorn::VORN_LOG_ERROR, "the forked process's line after");
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ('g', receive_byte(ready.r)) << "the forked process did not get through";
    for (int n = 0; n < 3; ++n) VORN_LOG(vorn::VORN_LOG_ERROR, "the parent's line " << n);
    EXPECT_TRUE(logtest::file_gets(file, "the parent's line 2"));
    Collector drain(stalled.r);
    EXPECT_TRUE(wait_until([&] { return drain.size() >= filled; }));
    send_byte(cmd.w);
    const int status = wait_or_kill(child, 60);
    Logger::close();
    stalled.close_write();
    drain.join();

    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string file_text = logtest::read_file(file);
    EXPECT_EQ(0, reported_drops(file_text)) << "reported in the parent's file";
    EXPECT_NE(std::string::npos, file_text.find("the parent's line 2"));
    const std::string text = drain.text();
    EXPECT_NE(std::string::npos, text.find("the forked process's line after"));
    EXPECT_EQ(0u, count_of(text, "dropped line "));
    EXPECT_EQ(kDropped, reported_drops(text)) << text.substr(filled);
  });
}

// A forked process with a writer of its own floods its log while its own
// output (a pipe nobody reads yet) takes nothing: the writer's queue
// overflows, and the batch that carries the count of what the queue refused
// is dropped too. Once the output takes lines again, the count reported
// there is every record the process lost, not one for that batch's report.
TEST_F(LoggerTurnTest, ADroppedReportOfAFullQueueKeepsItsCountOnItsOutput) {
  in_own_process([&] {
    const int kFlood = 5000;
    Pipe stalled, cmd, ready;
    stalled.fill();
    const size_t filled = stalled.queued();
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(stalled.w, STDERR_FILENO);
      if (Logger::open("stderr", false) != 0) ::_exit(2);
      // The writer waits its bound for room while the queue fills past full.
      for (int n = 0; n < kFlood; ++n) VORN_LOG(vorn::VORN_LOG_ERROR, "flooded line " << n);
      // Every batch has been given up once the writer has ended.
      Logger::close();
      if (!send_byte(ready.w)) ::_exit(3);
      if (receive_byte(cmd.r) != 'g') ::_exit(4);
      VORN_LOG(vorn::VORN_LOG_ERROR, "the forked process's line after");
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ('g', receive_byte(ready.r)) << "the forked process did not get through";
    Collector drain(stalled.r);
    EXPECT_TRUE(wait_until([&] { return drain.size() >= filled; }));
    send_byte(cmd.w);
    const int status = wait_or_kill(child, 60);
    stalled.close_write();
    drain.join();

    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = drain.text().substr(filled);
    EXPECT_NE(std::string::npos, text.find("the forked process's line after")) << text;
    long there = 0;
    for (int n : numbered(text, "flooded line ", kFlood)) there += n;
    // The writer's own first and last lines are records too.
    const long logged = kFlood + 2;
    there += static_cast<long>(count_of(text, "logging thread."));
    EXPECT_EQ(logged - there, reported_drops(text)) << text;
  });
}

// The parent's writer is in the middle of a long write to standard error, a
// pipe a reader takes from slowly, when the process first forks. The forked
// process logs lines to the same pipe meanwhile: none of them is cut into a
// line of the write that was under way at the fork, nor cuts one.
TEST_F(LoggerTurnTest, AWriteUnderWayAtTheFirstForkIsNotCutByTheForkedProcesssLines) {
  in_own_process([&] {
    const int kParent = 200;
    const int kForked = 200;
    Pipe pipe, cmd, ready;
    std::unique_ptr<StderrOnto> onto = std::make_unique<StderrOnto>(pipe.w);
    ASSERT_EQ(0, Logger::open("stderr", false));
    ASSERT_TRUE(writer_started_on(pipe.r));
    ASSERT_TRUE(writer_waits_in(SYS_futex));
    pipe.fill();
    const size_t filled = pipe.queued();
    // One batch of about 40 KiB, which the writer writes in one call.
    for (int n = 0; n < kParent; ++n) VORN_LOG(vorn::VORN_LOG_ERROR, "parent's line " << n << kPad);
    ASSERT_TRUE(writer_waits_in(SYS_write));
    const pid_t child = ::fork();
    if (child == 0) {
      if (!send_byte(ready.w)) ::_exit(2);
      for (int n = 0; n < kForked; ++n) {
        VORN_LOG(vorn::VORN_LOG_ERROR, "forked process's line " << n << kPad);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ('g', receive_byte(ready.r));
    Collector drain(pipe.r, 4096, 5);
    const int status = wait_or_kill(child, 60);
    VORN_LOG(vorn::VORN_LOG_ERROR, "the parent's line after");
    EXPECT_TRUE(drain.has("the parent's line after"));
    Logger::close();
    onto.reset();
    pipe.close_write();
    drain.join();
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = drain.text().substr(filled);
    long torn = 0;
    std::string example;
    for (const std::string& line : logtest::split_lines(text)) {
      if (line.empty() || line.find("logging thread.") != std::string::npos ||
          line.find("Log messages have been dropped. count=") != std::string::npos ||
          line.find("the parent's line after") != std::string::npos)
        continue;
      const size_t at = line.find("line ");
      const size_t pad = line.find(kPad);
      if (at == std::string::npos || pad == std::string::npos ||
          pad + strlen(kPad) != line.size() || line.find("line ", at + 1) != std::string::npos) {
        if (++torn == 1) example = line.substr(0, 300);
      }
    }
    EXPECT_EQ(0, torn) << "a line was cut, e.g.: " << example;
  });
}

// The family writes more outputs than it keeps turns for at once, one after
// another: each gets its line whole and alone. Then several processes that
// each look that output up for the first time write long lines at once to
// one more output, which must be given a turn that an earlier output held:
// the lines stay whole. A process that gives up inside a line (its second
// ran out while others held the turn and the reader was slow) leaves the
// head it wrote, which the next line ends, and counts the line as dropped.
TEST_F(LoggerTurnTest, LinesStayWholeOnMoreOutputsThanTheFamilyKeepsTurnsFor) {
  in_own_process([&] {
    const pid_t first = ::fork();
    if (first == 0) ::_exit(0);
    ASSERT_GT(first, 0);
    wait_or_kill(first, 60);

    EXPECT_EQ("", one_line_each(kManyOutputs, "the line on output"));

    // Several processes write long lines to one output.
    const int kForks = 4;
    const int kLines = 30;
    const std::string kLong(6000, 'y');
    Pipe shared, go;
    ::fcntl(shared.w, F_SETPIPE_SZ, 4096);
    std::vector<pid_t> forked;
    {
      StderrOnto onto(shared.w);
      for (int k = 0; k < kForks; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          if (receive_byte(go.r) != 'g') ::_exit(2);
          for (int n = 0; n < kLines; ++n)
            VORN_LOG(vorn::VORN_LOG_ERROR, "forked " << k << " line " << n << " " << kLong);
          ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        forked.push_back(pid);
      }
    }
    Collector drain(shared.r);
    for (int k = 0; k < kForks; ++k) send_byte(go.w);
    int stuck = 0;
    for (pid_t pid : forked) {
      const int status = wait_or_kill(pid, 60);
      if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck;
    }
    {
      // What was dropped, if anything, is reported with this line.
      StderrOnto onto(shared.w);
      VORN_LOG(vorn::VORN_LOG_ERROR, "the last line");
    }
    shared.close_write();
    drain.join();
    EXPECT_EQ(0, stuck);

    const std::string text = drain.text();
    long torn = 0, there = 0, given_up = 0;
    std::string example;
    std::string before;
    for (const std::string& line : logtest::split_lines(text)) {
      const std::string previous = before;
      before = line;
      if (line.find("the last line") != std::string::npos ||
          line.find("Log messages have been dropped. count=") != std::string::npos)
        continue;
      const size_t at = line.find("] ");
      const size_t tag = line.find(" forked ");
      const size_t pad =
          line.find(' ', line.find(" line ", tag == std::string::npos ? 0 : tag) + 6);
      const bool headed = line.compare(0, 6, "ERROR[") == 0 && at != std::string::npos &&
                          tag != std::string::npos && pad != std::string::npos;
      const std::string rest = headed ? line.substr(pad + 1) : std::string();
      if (headed && rest == kLong) {
        ++there;
      } else if (headed && rest.size() < kLong.size() &&
                 rest.find_first_not_of('y') == std::string::npos) {
        ++given_up;
      } else {
        // Each with the line before it, which says whether it follows a cut.
        if (++torn <= 3)
          example += "\n[" + line.substr(0, 120) + "] after [" + previous.substr(0, 120) + "]";
      }
    }
    EXPECT_EQ(0, torn) << "lines not whole, e.g." << example;
    EXPECT_EQ(kForks * kLines - there, reported_drops(text)) << given_up << " lines given up";
    EXPECT_NE(std::string::npos, text.find("the last line"));
  });
}

// A forked process drops lines on a pipe nobody reads yet; once the pipe is
// read, the next lines a process of the family writes there carry the count.
// The report is a line of its own with no empty line after it, whoever
// writes it: the process that dropped, another forked one, the parent at
// once or the parent's writer.
TEST_F(LoggerTurnTest, AFamilysDropReportLeavesNoEmptyLineBehindIt) {
  enum class Reporter { itself, other_forked, parent_at_once, parent_writer };
  struct Case {
    const char* name;
    Reporter reporter;
  };
  const Case cases[] = {
      {"the process that dropped", Reporter::itself},
      {"another forked process", Reporter::other_forked},
      {"the parent, at once", Reporter::parent_at_once},
      {"the parent's writer", Reporter::parent_writer},
  };
  const int kDropped = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      Pipe pipe, cmd, ready;
      std::unique_ptr<StderrOnto> onto = std::make_unique<StderrOnto>(pipe.w);
      if (c.reporter == Reporter::parent_writer) {
        // The writer's first line is in before the pipe fills.
        ASSERT_EQ(0, Logger::open("stderr", false));
        ASSERT_TRUE(writer_started_on(pipe.r));
        ASSERT_TRUE(writer_waits_in(SYS_futex));
      }
      pipe.fill();
      const size_t filled = pipe.queued();
      const pid_t dropper = ::fork();
      if (dropper == 0) {
        for (int n = 0; n < kDropped; ++n) VORN_LOG(vorn::VORN_LOG_ERROR, "the dropped line " << n);
        if (!send_byte(ready.w)) ::_exit(2);
        if (receive_byte(cmd.r) == 'g') VORN_LOG(vorn::VORN_LOG_ERROR, "the reporting line");
        ::_exit(0);
      }
      ASSERT_GT(dropper, 0);
      EXPECT_EQ('g', receive_byte(ready.r)) << "the forked process did not get through";
      Collector drain(pipe.r);
      EXPECT_TRUE(wait_until([&] { return drain.size() >= filled; }));
      pid_t other = -1;
      switch (c.reporter) {
        case Reporter::itself:
          send_byte(cmd.w, 'g');
          break;
        case Reporter::other_forked:
          other = ::fork();
          if (other == 0) {
            VORN_LOG(vorn::VORN_LOG_ERROR, "the reporting line");
            ::_exit(0);
          }
          ASSERT_GT(other, 0);
          break;
        case Reporter::parent_at_once:
        case Reporter::parent_writer:
          VORN_LOG(vorn::VORN_LOG_ERROR, "the reporting line");
          break;
      }
      EXPECT_TRUE(drain.has("the reporting line"));
      send_byte(cmd.w, 'x');
      const int status = wait_or_kill(dropper, 60);
      if (other > 0) wait_or_kill(other, 60);
      Logger::close();
      onto.reset();
      pipe.close_write();
      drain.join();

      EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      const std::string text = drain.text().substr(filled);
      EXPECT_EQ(kDropped, reported_drops(text)) << text;
      EXPECT_EQ(0u, count_of(text, "the dropped line ")) << text;
      EXPECT_EQ(0, stray_empty_lines(text)) << text;
    });
  }
}

// A forked process drops lines on a pipe nobody reads, and ends. The next
// line of another forked process there would carry that count, but the
// process ends before the line is written: killed while it waits for room,
// killed inside the text that carries the count (after its first piece), or
// ending with exit() without close() while its writer waits for room. The
// count stays with the pipe: once the pipe is read, the next line written
// there reports it.
TEST_F(LoggerTurnTest, ADropCountStaysWithItsOutputWhenTheProcessThatWouldReportItEnds) {
  enum class End { killed_waiting_for_room, killed_inside_the_text, exits_while_its_writer_waits };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"killed while it waits for room", End::killed_waiting_for_room},
      {"killed inside the text that carries the count", End::killed_inside_the_text},
      {"exit() while its writer waits for room", End::exits_while_its_writer_waits},
  };
  const int kDropped = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      Pipe pipe;
      std::unique_ptr<StderrOnto> onto = std::make_unique<StderrOnto>(pipe.w);
      pipe.fill();
      const pid_t dropper = ::fork();
      if (dropper == 0) {
        for (int n = 0; n < kDropped; ++n) VORN_LOG(vorn::VORN_LOG_ERROR, "the dropped line " << n);
        ::_exit(0);
      }
      ASSERT_GT(dropper, 0);
      const int dropped = wait_or_kill(dropper, 60);
      EXPECT_TRUE(dropped >= 0 && WIFEXITED(dropped) && WEXITSTATUS(dropped) == 0) << dropped;

      // The lines of processes that got past their wait before they could be
      // killed there: dropped, and counted too.
      long own = 0;
      bool ended_inside = false;
      for (int attempt = 0; attempt < 5 && !ended_inside; ++attempt) {
        if (c.end == End::killed_inside_the_text) {
          // Room for the first piece of its text alone.
          char buf[4096];
          ASSERT_EQ(static_cast<ssize_t>(sizeof(buf)), ::read(pipe.r, buf, sizeof(buf)));
        }
        Pipe cmd;
        const pid_t ender = ::fork();
        if (ender == 0) {
          if (c.end == End::exits_while_its_writer_waits) {
            Logger::log_level(vorn::VORN_LOG_ERROR);
            if (Logger::open("stderr", false) != 0) ::_exit(2);
            VORN_LOG(vorn::VORN_LOG_ERROR, "the ending process's line");
            // Ends without close(), its writer still waiting (or, when the
            // test found it past its wait, once it is).
            if (receive_byte(cmd.r) == 'x') std::exit(0);
            Logger::close();
            ::_exit(0);
          }
          VORN_LOG(vorn::VORN_LOG_ERROR, (c.end == End::killed_inside_the_text
                                              ? holder_text()
                                              : std::string("the ending process's line")));
          ::_exit(0);
        }
        ASSERT_GT(ender, 0);
        if (c.end == End::exits_while_its_writer_waits) {
          ended_inside = exit_while_its_writer_waits_for_room(ender, cmd.w);
          if (!ended_inside) {
            ++own;
            send_byte(cmd.w, 'c');
          }
          const int status = wait_or_kill(ender, 60);
          EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
          ended_inside = kill_while_it_waits_for_room(ender);
          if (!ended_inside) ++own;
          wait_or_kill(ender, 60);
        }
      }
      ASSERT_TRUE(ended_inside) << "no process could be killed while it waited";

      Collector drain(pipe.r);
      VORN_LOG(vorn::VORN_LOG_ERROR, "the line after");
      EXPECT_TRUE(drain.has("the line after"));
      onto.reset();
      pipe.close_write();
      drain.join();
      const std::string text = drain.text();
      const std::string shown = text.substr(std::min(text.size(), text.find_first_not_of('.')));
      const long reported = reported_drops(text);
      if (c.end == End::exits_while_its_writer_waits) {
        // Its writer may have given up its line before the exit ended the
        // process (a loaded machine): then that line is counted too.
        EXPECT_TRUE(reported == kDropped + own || reported == kDropped + own + 1) << shown;
      } else {
        EXPECT_EQ(kDropped + own, reported) << shown;
      }
      EXPECT_EQ(0u, count_of(text, "the dropped line ")) << shown;
    });
  }
}

// The family writes more outputs than it keeps turns for at once, one after
// another (a server that forks a worker per task with a pipe of its own).
// Then a forked process is stopped while it holds the turn of pipe A, and
// another writes pipe B: B's lines all go through at once.
TEST_F(LoggerTurnTest, AStoppedHolderOnOnePipeCostsAnotherPipeNothingAfterManyOutputs) {
  in_own_process([&] {
    const pid_t first = ::fork();
    if (first == 0) ::_exit(0);
    ASSERT_GT(first, 0);
    wait_or_kill(first, 60);
    EXPECT_EQ("", one_line_each(kManyOutputs, "the line on output"));

    Pipe a;
    StoppedHolder holder;
    {
      StderrOnto onto(a.w);
      a.fill();
      ASSERT_TRUE(holder.stop_holding_the_turn(a))
          << "no forked process could be stopped holding the turn";
    }
    // A line waiting for A's turn would wait its second and be dropped.
    const int kLines = 20;
    Pipe b;
    Collector drain_b(b.r);
    bool woken = false;
    int status = -1;
    {
      Watchdog watchdog(holder.pid(), 15);
      const pid_t other = ::fork();
      if (other == 0) {
        ::dup2(b.w, STDERR_FILENO);
        for (int n = 0; n < kLines; ++n) VORN_LOG(vorn::VORN_LOG_ERROR, "the line on pipe B " << n);
        ::_exit(0);
      }
      ASSERT_GT(other, 0);
      status = wait_or_kill(other, 60);
      woken = watchdog.done();
    }
    b.close_write();
    drain_b.join();
    Collector drain_a(a.r);
    EXPECT_TRUE(holder.go_on());
    holder.end();
    a.close_write();
    drain_a.join();

    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(woken) << "a write on B waited until the holder on A went on";
    const std::string text = drain_b.text();
    EXPECT_EQ("", each_once(text, "the line on pipe B ", kLines));
    EXPECT_EQ(0, reported_drops(text)) << text;
  });
}

// A count of dropped lines left on one pipe, and a line cut on another (a
// forked process gave up inside it), stay with their pipes while the family
// writes more outputs than it keeps turns for at once: none of those outputs
// reports the count or starts with the end of the cut line, and each pipe's
// next line, once it is read, ends the cut line there or reports the count.
TEST_F(LoggerTurnTest, WhatIsLeftOnAnOutputStaysWithItWhileTheFamilyWritesManyOutputs) {
  in_own_process([&] {
    const pid_t first = ::fork();
    if (first == 0) ::_exit(0);
    ASSERT_GT(first, 0);
    wait_or_kill(first, 60);
    // Every turn a family ever had is in use by now, had it no more.
    EXPECT_EQ("", one_line_each(100, "an earlier output's line"));

    const int kDropped = 5;
    Pipe counted, cut;
    counted.fill();
    cut.fill();
    // Room in the cut pipe for the first piece of a long line alone.
    char buf[4096];
    ASSERT_EQ(static_cast<ssize_t>(sizeof(buf)), ::read(cut.r, buf, sizeof(buf)));
    const size_t cut_filled = cut.queued();
    const pid_t dropper = ::fork();
    if (dropper == 0) {
      ::dup2(counted.w, STDERR_FILENO);
      for (int n = 0; n < kDropped; ++n) VORN_LOG(vorn::VORN_LOG_ERROR, "the dropped line " << n);
      ::dup2(cut.w, STDERR_FILENO);
      VORN_LOG(vorn::VORN_LOG_ERROR, holder_text());
      ::_exit(0);
    }
    ASSERT_GT(dropper, 0);
    const int status = wait_or_kill(dropper, 60);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(cut.queued(), cut_filled) << "the cut pipe took nothing of the long line";

    EXPECT_EQ("", one_line_each(kManyOutputs, "a later output's line"));

    for (Pipe* pipe : {&counted, &cut}) {
      Collector drain(pipe->r);
      {
        StderrOnto onto(pipe->w);
        VORN_LOG(vorn::VORN_LOG_ERROR, "the line after");
      }
      pipe->close_write();
      drain.join();
      const std::string text = drain.text();
      const std::string shown = text.substr(std::min(text.size(), text.find_first_not_of('.')));
      std::string line;
      for (const std::string& l : logtest::split_lines(shown))
        if (l.find("the line after") != std::string::npos) line = l;
      EXPECT_TRUE(line.compare(0, 6, "ERROR[") == 0 && count_of(line, "ERROR[") == 1)
          << "the line after is not a line of its own: " << line.substr(0, 200);
      if (pipe == &counted) {
        EXPECT_EQ(kDropped, reported_drops(text)) << shown;
      } else {
        // The line given up is counted there too.
        EXPECT_EQ(1, reported_drops(text)) << shown.substr(shown.size() - 300);
        EXPECT_EQ(0, stray_empty_lines(shown)) << "the cut line was ended twice";
      }
    }
  });
}
