// Hostile and careless uses of SysAsyncCommand: children that end while
// something else holds their streams, very large input, forked processes,
// descriptor accounting and children started while other threads allocate.
#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/SysAsyncCommand.h>
#include <vorn/sys/mutex.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_start.h"
#include "descriptor_limit.h"
#include "log_capture.h"
#include "run_loop.h"
#include "sys/sys_internal.h"
#include "sys_async_probe.h"
#include "temp_dir.h"

namespace sys_async_hostile {
namespace {

using vorn::Selector2;
using vorn::SysAsyncCommand;

using sys_async_probe::ChildState;
using sys_async_probe::CommandProbe;
using sys_async_probe::child_state;
using sys_async_probe::clean_up;
using sys_async_probe::dispatch_for;
using sys_async_probe::holds_no_socket;
using sys_async_probe::shut_streams_down;
using sys_async_probe::tell_reader;
using sys_async_probe::thread_count;
using sys_async_probe::wait_for_state;
using sys_async_probe::wait_or_kill;

bool done_within(Selector2& sel, CommandProbe& c) {
  return qrvqd_test::run_until(sel, [&] { return c.done; });
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Each open descriptor with what it refers to.
std::string describe_descriptors() {
  std::string out;
  for (int fd : open_descriptors()) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    out += std::to_string(fd) + " -> " + (n > 0 ? std::string(target, n) : "?") + "\n";
  }
  return out;
}

// A child that has ended is no zombie for longer than the loop needs to
// notice, even while another process (here its own background job) still
// holds its standard streams, so that the command has not seen the end of its
// output yet. Its end state still arrives once the output ends.
TEST(SysAsyncCommandHostile, ChildThatEndsIsReapedWhileAnotherProcessHoldsItsStreams) {
  sys_async_probe::expect_child_reaped_while_its_streams_are_held();
}

uint64_t available_memory() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (f >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib << 10;
  return 0;
}

// Input of 2 GiB and more (written at once, or pending after many writes)
// still goes out, and the loop does not spin on it meanwhile.
TEST(SysAsyncCommandHostile, InputOfTwoGibibytesAndMoreIsDeliveredWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a 2 GiB copy under a sanitizer costs several times that in shadow memory";
#endif
  const size_t size = (size_t{1} << 31) + 16;
  if (available_memory() < (size_t{6} << 30))
    GTEST_SKIP() << "needs 6 GiB of free memory for a 2 GiB buffer";
  // Zero pages: reading them costs no memory; the command's copy does.
  void* input =
      ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(MAP_FAILED, input);
  {
    Selector2 sel(false);
    CommandProbe c(&sel);
    c.consume = 0;
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "head -c 16 | wc -c"}, true));
    c.write(input, size);
    const bool finished = done_within(sel, c);
    EXPECT_TRUE(finished) << "the child never got its 16 bytes; write_ready ran "
                          << c.write_ready_calls << " times";
    if (finished) {
      EXPECT_EQ("16\n", c.offered.back());
    }
    EXPECT_LT(c.write_ready_calls, 100000) << "the loop spun on the write handler";
    clean_up(c.pid());
  }
  ::munmap(input, size);
}

// A process forked without exec that destroys its copy of a command (or ends
// through its destructors) must leave the parent's command working: the
// loop's epoll set is shared with the parent, so removing a registration
// there removes it for the parent too.
TEST(SysAsyncCommandHostile, ForkedProcessDestroyingItsCopyLeavesTheParentsCommandWorking) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork without exec in a threaded process";
#endif
  Selector2 sel(false);
  std::unique_ptr<CommandProbe> c(new CommandProbe(&sel));
  c->consume = 0;
  ASSERT_EQ(0, c->start("/bin/sh", {"-c", "printf ready; read x; printf got; exit 0"}, true));
  ASSERT_TRUE(qrvqd_test::run_until(
      sel, [&] { return !c->offered.empty() && c->offered.back() == "ready"; }));
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    c.reset();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(forked, ::waitpid(forked, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, c->write("x\n", 2));
  const bool finished = done_within(sel, *c);
  EXPECT_TRUE(finished) << "the parent's command no longer hears its child";
  EXPECT_EQ("readygot", c->offered.back());
  const pid_t pid = c->pid();
  c.reset();
  clean_up(pid);
}

// Blocks until the writing end of `hold` is closed, then ends the process:
// for a process forked without exec that must outlive the check.
[[noreturn]] void live_until_released(const int hold[2]) {
  ::close(hold[1]);
  char byte;
  while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// The command's output ends (with `text` and exit code 5) while `forked`
// still lives; then `release` lets that process go, and it ends.
void expect_output_ends_while_forked_lives(Selector2& sel, CommandProbe& c, pid_t forked,
                                           int release, const char* text) {
  const bool finished = done_within(sel, c);
  const ChildState forked_state = child_state(forked);
  ::close(release);
  EXPECT_TRUE(finished) << "the output did not end while the forked process lived";
  EXPECT_EQ(ChildState::Running, forked_state);
  if (finished) {
    EXPECT_EQ(text, c.offered.back());
    EXPECT_EQ(5, c.exit_code);
  }
  EXPECT_EQ(0, wait_or_kill(forked, 20)) << "the forked process hung or failed";
}

// A process forked without exec right after a command started (its child
// still running, or ended and not yet reaped) holds nothing that keeps the
// command's output open: the output ends with the child, while the forked
// process, blocked on a pipe the test holds, still lives.
TEST(SysAsyncCommandHostile, ForkedProcessDoesNotHoldACommandsOutputOpen) {
  const bool kChildEndedFirst = true;
  for (const bool ended_first : {false, kChildEndedFirst}) {
    SCOPED_TRACE(ended_first ? "forked once the child has ended" : "forked while the child runs");
    Selector2 sel(false);
    CommandProbe c(&sel);
    c.consume = 0;
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "read x; printf %s \"$x\"; exit 5"}, true));
    const pid_t pid = c.pid();
    if (ended_first) {
      c.write("ok\n", 3);
      ASSERT_TRUE(wait_for_state(pid, ChildState::Ended));
    }
    int hold[2];
    ASSERT_EQ(0, ::pipe2(hold, O_CLOEXEC));
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) live_until_released(hold);
    ::close(hold[0]);
    if (!ended_first) c.write("ok\n", 3);
    expect_output_ends_while_forked_lives(sel, c, forked, hold[1], "ok");
    clean_up(pid);
  }
}

// The process forked while a command's pair was being made; it lives until
// the test closes the pipe's writing end.
struct ForkAtPairMade {
  static int hold[2];
  static pid_t forked;
  static void hook(int, int) {
    if (forked != 0) return;
    forked = ::fork();
    if (forked == 0) live_until_released(hold);
  }
};
int ForkAtPairMade::hold[2] = {-1, -1};
pid_t ForkAtPairMade::forked = 0;

// A process forked (by another thread, played here by the hook) just as the
// pair for a command's child is made, before the command could take note of
// the child's end, does not hold the output open either.
TEST(SysAsyncCommandHostile, ProcessForkedAsThePairIsMadeDoesNotHoldTheOutputOpen) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  c.consume = 0;
  ASSERT_EQ(0, ::pipe2(ForkAtPairMade::hold, O_CLOEXEC));
  ForkAtPairMade::forked = 0;
  vorn::sys_detail::pipe_made_hook = &ForkAtPairMade::hook;
  const int started = c.start("/bin/sh", {"-c", "printf hi; exit 5"}, true);
  vorn::sys_detail::pipe_made_hook = nullptr;
  const pid_t forked = ForkAtPairMade::forked;
  ::close(ForkAtPairMade::hold[0]);
  ASSERT_GT(forked, 0);
  ASSERT_EQ(0, started);
  const pid_t pid = c.pid();
  expect_output_ends_while_forked_lives(sel, c, forked, ForkAtPairMade::hold[1], "hi");
  clean_up(pid);
}

// The descriptors that refer to a socket.
std::vector<int> open_sockets() {
  std::vector<int> sockets;
  for (int fd : open_descriptors()) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target).compare(0, 7, "socket:") == 0)
      sockets.push_back(fd);
  }
  return sockets;
}

// A process forked without exec does not own the command's copy of its
// child's end: once something else has taken that descriptor number there,
// destroying the command, or starting it again, leaves that descriptor
// open. The parent's command goes on undisturbed.
TEST(SysAsyncCommandHostile, ForkedProcessLeavesADescriptorThatTookTheNumberOfACommandsCopyOpen) {
  enum { kOpenAfterRelease = 0, kNoStart = 2, kNoEnd = 3, kClosedByStart = 4, kClosedByEnd = 5 };
  const bool kRestarts = true;
  for (const bool restarts : {false, kRestarts}) {
    SCOPED_TRACE(restarts ? "the forked process starts the command again"
                          : "the forked process destroys the command");
    Selector2 sel(false);
    std::unique_ptr<CommandProbe> c(new CommandProbe(&sel));
    c->consume = 0;
    const std::vector<int> before = open_sockets();
    ASSERT_EQ(0, c->start("/bin/sh", {"-c", "read x; printf %s \"$x\"; exit 5"}, true));
    const pid_t pid = c->pid();
    // The sockets start opened: the command's own end and its copy of the
    // child's.
    std::vector<int> opened;
    for (int fd : open_sockets())
      if (std::find(before.begin(), before.end(), fd) == before.end() && fd != c->descriptor())
        opened.push_back(fd);
    ASSERT_EQ(1u, opened.size());
    const int copy = opened[0];
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
      // The number goes to a pipe of this process's own.
      int p[2];
      if (::pipe(p) != 0 || ::dup2(p[0], copy) != copy) ::_exit(1);
      struct stat taken {};
      ::fstat(p[1], &taken);
      const auto still_the_pipe = [&] {
        struct stat now {};
        return ::fcntl(copy, F_GETFD) != -1 && ::fstat(copy, &now) == 0 &&
               now.st_ino == taken.st_ino && now.st_dev == taken.st_dev;
      };
      if (restarts) {
        c->done = false;
        if (c->start("/bin/sh", {"-c", "exit 0"}, true) != 0) ::_exit(kNoStart);
        if (!still_the_pipe()) ::_exit(kClosedByStart);
        if (!qrvqd_test::run_until(sel, [&] { return c->done; })) ::_exit(kNoEnd);
      }
      c.reset();
      ::_exit(still_the_pipe() ? kOpenAfterRelease : kClosedByEnd);
    }
    const int status = wait_or_kill(forked, 20);
    ASSERT_GE(status, 0) << "the forked process hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(kOpenAfterRelease, WEXITSTATUS(status))
        << "2: no start; 3: no end; 4: start closed the descriptor; 5: the end or the "
           "destructor did";
    c->write("ok\n", 3);
    ASSERT_TRUE(done_within(sel, *c)) << "the parent's command no longer hears its child";
    EXPECT_EQ("ok", c->offered.back());
    EXPECT_EQ(5, c->exit_code);
    clean_up(pid);
  }
}

// A process forked without exec while the command waits for its reaped
// child's end to hand over the output still held there: the wait is the
// parent's (it holds that end), and the copy of the command there ends it
// at once, leaving nothing on its loop once the output has ended.
TEST(SysAsyncCommandHostile, ForkedProcessDoesNotGoOnWaitingForTheParentsCopyToDrain) {
  enum { kEmpty = 0, kNoEnd = 2, kStillArmed = 3 };
  qrvqd_test::TempDir dir;
  Selector2 sel(false);
  std::unique_ptr<CommandProbe> c(new CommandProbe(&sel));
  const std::vector<int> before = open_sockets();
  ASSERT_EQ(
      0, c->start("/usr/bin/python3",
                  {"-c", sys_async_probe::kFillsItsOutput, (dir.path() / "count").string()}, true));
  const pid_t pid = c->pid();
  int copy = -1;
  for (int fd : open_sockets())
    if (std::find(before.begin(), before.end(), fd) == before.end() && fd != c->descriptor())
      copy = fd;
  ASSERT_GE(copy, 0);
  c->write("i", 1);
  // Reaped by the loop, which has read far too little by then for the
  // child's end to have handed over what it holds.
  ASSERT_TRUE(wait_for_state(pid, ChildState::Ended));
  ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return child_state(pid) == ChildState::Gone; }));
  int held = 0;
  ASSERT_EQ(0, ::ioctl(copy, SIOCOUTQ, &held));
  ASSERT_GT(held, 0);
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    // The output ends here once the parent has let its command go.
    if (!qrvqd_test::run_until(sel, [&] { return c->done; })) ::_exit(kNoEnd);
    ::_exit(qrvqd_test::run_until(sel, [&] { return sel.is_empty(); }) ? kEmpty : kStillArmed);
  }
  c.reset();
  const int status = wait_or_kill(forked, 60);
  ASSERT_GE(status, 0) << "the forked process hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(kEmpty, WEXITSTATUS(status))
      << "2: the output did not end there; 3: something stayed armed on its loop";
  clean_up(pid);
}

// Processes forked while another thread starts and ends commands (and lets
// some go with their children running): each finds the list of held copies
// whole and free, so it can start and end a command of its own; and a
// command whose copy was held before the forks still ends while all of them
// live.
TEST(SysAsyncCommandHostile, ForksRacingCommandsOnAnotherThreadHoldNoOutputOpen) {
  const int forks = 24;
  Selector2 sel(false);
  CommandProbe held(&sel);
  held.consume = 0;
  ASSERT_EQ(0, held.start("/bin/sh", {"-c", "read x; printf %s \"$x\"; exit 5"}, true));
  const pid_t held_pid = held.pid();
  int hold[2], ready[2];
  ASSERT_EQ(0, ::pipe2(hold, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  // Every other command goes once its child has ended, the rest at once.
  // Neither waits for the end of the output: a process forked while the
  // pair is being made may still hold that open.
  std::thread churn([&] {
    Selector2 own(false);
    while (!stop) {
      CommandProbe c(&own);
      if (c.start("/bin/sh", {"-c", "exit 0"}, true) == 0 && churned % 2 == 0)
        wait_for_state(c.pid(), ChildState::Ended);
      ++churned;
    }
  });
  // Whatever happens below, the thread stops and the forked processes go.
  struct Cleanup {
    std::atomic<bool>& stop;
    std::thread& churn;
    int& release;
    std::vector<pid_t> forked;
    ~Cleanup() {
      stop = true;
      if (churn.joinable()) churn.join();
      if (release >= 0) ::close(release);
      for (pid_t pid : forked) clean_up(pid);
    }
  } cleanup{stop, churn, hold[1], {}};
  Selector2 own(false);
  for (int i = 0; i < forks; ++i) {
    // One fork per start or end at most, so that they spread over many.
    const int seen = churned;
    const auto until = qrvqd_test::deadline();
    while (churned == seen && qrvqd_test::before(until)) std::this_thread::yield();
    // Made before the fork: making a command takes the process-wide lock,
    // which the other thread may hold at the fork.
    std::unique_ptr<CommandProbe> mine(new CommandProbe(&own));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(hold[1]);
      // Nothing here may log, for the same reason with the logger's lock:
      // the child's end is awaited by a look, not through the loop (whose
      // end of the output is logged).
      char result = 0;
#if !defined(__SANITIZE_ADDRESS__)
      // (AddressSanitizer's allocator, unlike the C library's, may stay
      // locked at the fork by the other thread: there this process does not
      // allocate.)
      if (mine->start("/bin/sh", {"-c", "exit 0"}, true) != 0)
        result = 2;
      else if (!wait_for_state(mine->pid(), ChildState::Ended, 20))
        result = 3;
      mine.reset();
#endif
      if (::write(ready[1], &result, 1) != 1) ::_exit(4);
      char byte;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(result);
    }
    cleanup.forked.push_back(pid);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  // Every forked process has ended its own command.
  int answered = 0;
  const auto until = qrvqd_test::deadline();
  while (answered < forks && qrvqd_test::before(until)) {
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char result;
    if (::read(ready[0], &result, 1) != 1) break;
    EXPECT_EQ(0, result) << "2: no start; 3: no end";
    ++answered;
  }
  ::close(ready[0]);
  ASSERT_EQ(forks, answered) << "a forked process hung on its own command";
  stop = true;
  churn.join();
  held.write("ok\n", 3);
  EXPECT_TRUE(done_within(sel, held)) << "the output did not end while the forked processes lived";
  for (pid_t pid : cleanup.forked) EXPECT_EQ(ChildState::Running, child_state(pid));
  ::close(hold[1]);
  hold[1] = -1;
  for (pid_t pid : cleanup.forked) EXPECT_EQ(0, wait_or_kill(pid, 20));
  cleanup.forked.clear();
  if (held.done) {
    EXPECT_EQ("ok", held.offered.back());
    EXPECT_EQ(5, held.exit_code);
  }
  clean_up(held_pid);
}

// What the parent's other thread works on while the forks are made.
struct OtherThread {
  // Deferred calls waiting at most: enough for the queue to outlast a fork.
  static const long kMaxQueued = 1 << 16;
  explicit OtherThread(Selector2& loop) : sel(loop) {}
  Selector2& sel;
  std::atomic<long> queued{0}, ran{0};
};

void count_run(Selector2*, void* ran) { static_cast<std::atomic<long>*>(ran)->fetch_add(1); }

// A process forked without exec that runs a command of its own (whose end
// logs an ERROR line) on its copy of the parent's loop, while another thread
// of the parent logs, holds the framework's lock or queues deferred calls on
// that loop: each finishes its command and ends by itself, whatever the
// other thread held at the fork.
TEST(SysAsyncCommandHostile, ForkedProcessRunsACommandWhileAnotherThreadOfTheParentWorks) {
  enum { kFinished = 0, kNoStart = 2, kNoEnd = 3, kWrongEnd = 4 };
  struct Case {
    const char* name;
    const char* async;           // LOGGER_ASYNC when the log is opened
    bool (*step)(OtherThread&);  // one piece of its work; false when it had none
    long warm_up;                // pieces of work before the first fork
    bool allocates;              // in every piece of work
  };
  const Case cases[] = {
      {"another thread logs, each line written at once", "no",
       [](OtherThread&) {
         VORN_LOG(vorn::VORN_LOG_ERROR, "the other thread's line");
         return true;
       },
       32, true},
      {"another thread logs into the writer thread's queue", "yes",
       [](OtherThread&) {
         VORN_LOG(vorn::VORN_LOG_ERROR, "the other thread's line");
         return true;
       },
       32, false},
      {"another thread takes the framework's lock", "yes",
       [](OtherThread&) {
         ::pthread_mutex_lock(&vorn::vorn_global_lock_r);
         std::this_thread::yield();
         ::pthread_mutex_unlock(&vorn::vorn_global_lock_r);
         return true;
       },
       32, false},
      // Run by the loop's owner (the main thread) before each fork; once
      // the queue has grown to its most, the other thread allocates nothing.
      {"another thread queues deferred calls on the loop", "yes",
       [](OtherThread& o) {
         if (o.queued - o.ran >= OtherThread::kMaxQueued) return false;
         o.sel.add_deferred_call(&count_run, &o.ran);
         ++o.queued;
         return true;
       },
       OtherThread::kMaxQueued, false},
  };
  const int kForks = 12;
  qrvqd_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator, unlike the C library's, is not held
    // across a fork: a thread allocating at that moment can leave it locked
    // in the forked process, which then waits on it in its first allocation.
    if (c.allocates) continue;
#endif
    setenv("LOGGER_ASYNC", c.async, 1);
    const int opened = vorn::Logger::open((dir.path() / "fork.log").string(), false);
    unsetenv("LOGGER_ASYNC");
    ASSERT_EQ(0, opened);
    Selector2 sel(false);
    OtherThread o(sel);
    std::atomic<long> steps{0};
    std::atomic<bool> stop{false};
    std::thread other([&] {
      while (!stop)
        if (c.step(o)) ++steps;
    });
    // Each fork comes while the other thread is at work, never at one moment
    // of its work only; the first rounds let its memory grow.
    const auto at_work = [&](long pieces) {
      sel.dispatch(0, nullptr);
      const long seen = steps;
      while (steps < seen + pieces && o.queued - o.ran < OtherThread::kMaxQueued)
        std::this_thread::yield();
    };
    for (int i = 0; i < 3; ++i) at_work(c.warm_up);
    std::vector<pid_t> forked;
    for (int i = 0; i < kForks; ++i) {
      at_work(2);
      const pid_t pid = ::fork();
      if (pid == 0) {
        int result = kFinished;
        {
          CommandProbe cmd(&sel);
          if (cmd.start("/bin/sh", {"-c", "printf hi; exit 5"}, true) != 0)
            result = kNoStart;
          else if (!qrvqd_test::run_until(sel, [&] { return cmd.done; }))
            result = kNoEnd;
          else if (cmd.output() != "hi" || cmd.exit_code != 5)
            result = kWrongEnd;
        }
        ::_exit(result);
      }
      if (pid < 0) break;
      forked.push_back(pid);
    }
    stop = true;
    other.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int stuck = 0;
    for (pid_t pid : forked) {
      const int status = qrvqd_test::wait_or_kill_by(pid, until);
      if (status < 0) {
        ++stuck;
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kFinished)
          << "status " << status << "; 2: no start; 3: no end; 4: wrong output or end state";
    }
    sel.dispatch_deferred_calls();
    vorn::Logger::close();
    ASSERT_EQ(kForks, static_cast<int>(forked.size())) << "fork failed";
    EXPECT_EQ(0, stuck) << stuck << " of " << kForks << " forked processes hung";
  }
}

// Every way through start, restart, a failed start and destruction leaves no
// descriptor behind once the children have ended and the reaper is idle,
// and no child sees a descriptor of the parent besides its streams.
TEST(SysAsyncCommandHostile, NoDescriptorOutlivesItsUse) {
  // The process's default loop (every command's idle timer names it) is
  // made once and kept.
  Selector2::get_default();
  const int threads_before = thread_count();
  const std::vector<int> before = open_descriptors();
  std::vector<pid_t> pids;
  {
    Selector2 sel(false);
    // A command whose child runs throughout, so that a descriptor of its
    // own exists while the others start.
    CommandProbe holder(&sel);
    ASSERT_EQ(0, holder.start("/bin/sh", {"-c", "exec sleep 60"}, true));
    pids.push_back(holder.pid());
    CommandProbe c(&sel);
    c.consume = 0;
    // What the child sees: its streams and the listing's own descriptor.
    ASSERT_EQ(0, c.start("/bin/ls", {"/proc/self/fd"}, true));
    ASSERT_TRUE(done_within(sel, c));
    EXPECT_EQ("0\n1\n2\n3\n", c.offered.back());
    // A program that cannot be started, a failed start, restarts while the
    // previous child runs, and a restart after its end.
    c.done = false;
    ASSERT_EQ(0, c.start("/nonexistent/program", {}, true));
    ASSERT_TRUE(done_within(sel, c));
    EXPECT_EQ(2, c.exit_code);
    EXPECT_NE(0, c.start("", {}, true));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exec sleep 60"}, true));
      pids.push_back(c.pid());
    }
    c.done = false;
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exit 0"}, true));
    ASSERT_TRUE(done_within(sel, c));
    std::unique_ptr<CommandProbe> gone(new CommandProbe(&sel));
    ASSERT_EQ(0, gone->start("/bin/sh", {"-c", "exec sleep 60"}, true));
    pids.push_back(gone->pid());
    gone.reset();
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) {
    EXPECT_TRUE(wait_for_state(pid, ChildState::Gone)) << "child " << pid << " left behind";
    clean_up(pid);
  }
  const auto until = qrvqd_test::deadline();
  while ((thread_count() > threads_before || open_descriptors() != before) &&
         qrvqd_test::before(until))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(before, open_descriptors()) << describe_descriptors();
}

// An application that has closed some of its standard streams: the pair
// may take their numbers, and the child still gets the pair as 0, 1 and 2.
TEST(SysAsyncCommandHostile, ChildGetsItsStreamsWhenTheApplicationClosedSomeOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork without exec in a threaded process";
#endif
  const std::vector<std::vector<int>> closed = {{0}, {1}, {0, 1}, {0, 1, 2}, {2}};
  for (const std::vector<int>& fds : closed) {
    std::string name;
    for (int fd : fds) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
      for (int fd : fds) ::close(fd);
      int result = 0;
      {
        Selector2 sel(false);
        CommandProbe c(&sel);
        c.consume = 0;
        if (c.start("/bin/sh", {"-c", "read x; printf \"%s\" \"$x\" >&2; exit 4"}, true) != 0)
          ::_exit(10);
        c.write("abc\n", 4);
        if (!qrvqd_test::run_until(sel, [&] { return c.done; })) ::_exit(11);
        if (c.offered.back() != "abc") result = 12;
        if (c.exit_code != 4) result = 13;
      }
      ::_exit(result);
    }
    const int status = wait_or_kill(forked, 20);
    ASSERT_GE(status, 0) << "the forked process hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no start; 11: no end; 12: wrong output; 13: status";
  }
}

// What start_near_the_descriptor_limit saw.
enum NearLimit { RAN_RIGHT = 0, REFUSED = 1 };

// Runs in a forked process whose standard output and error go to `app_out`
// (its log records do not): takes every free descriptor number below the
// soft limit but `spare`, then starts a child that prints to both streams.
// Returns RAN_RIGHT, REFUSED, or 10 and up for a check that failed.
int start_near_the_descriptor_limit(qrvqd_test::ChildStartWay way, int spare,
                                    const std::string& app_out) {
  qrvqd_test::LogCapture log;
  const int quiet = ::open("/dev/null", O_RDONLY);
  const int out = ::open(app_out.c_str(), O_WRONLY | O_TRUNC);
  if (quiet < 0 || out < 0 || ::dup2(quiet, 0) != 0 || ::dup2(out, 1) != 1 || ::dup2(out, 2) != 2)
    return 10;
  qrvqd_test::ChildStartGuard guard(way.start);
  Selector2 sel(false);
  CommandProbe c(&sel);
  // The free numbers below the limit are exactly the `spare` top ones.
  const std::vector<int> open_now = open_descriptors();
  const int limit = std::max(64, open_now.back() + 16);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 11;
  rl.rlim_cur = static_cast<rlim_t>(limit);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 12;
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(quiet)) >= 0 && fd < limit - spare;) fillers.push_back(fd);
  if (::dup(quiet) != limit - spare + 1) return 13;
  ::close(limit - spare);
  ::close(limit - spare + 1);
  const int rc = c.start("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, true);
  for (int fd : fillers) ::close(fd);
  if (rc != 0) return REFUSED;
  if (!qrvqd_test::run_until(sel, [&] { return c.done; })) return 14;
  if (c.output() != "outerr") return 15;
  if (c.exit_code != 3) return 16;
  return RAN_RIGHT;
}

// Near the descriptor limit the child gets the pair as its streams, or the
// start fails: it never runs with the application's own streams while start
// reports success. A start needs five free numbers at once (the pair with its
// short-lived listener, and the pipe on which the child reports its failures,
// kept clear of the numbers the child's streams take); with those it runs.
TEST(SysAsyncCommandHostile, ChildNearTheDescriptorLimitGetsThePairOrStartFails) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork without exec in a threaded process";
#endif
  QRVQD_SKIP_AT_DESCRIPTOR_LIMIT();
  qrvqd_test::TempDir dir;
  const std::string app_out = dir.write("app_out", "");
  for (const qrvqd_test::ChildStartWay& way : qrvqd_test::kEveryChildStart) {
    for (int spare = 2; spare <= 8; ++spare) {
      SCOPED_TRACE(std::string(way.name) + ", free numbers left: " + std::to_string(spare));
      const pid_t forked = ::fork();
      ASSERT_GE(forked, 0);
      if (forked == 0) ::_exit(start_near_the_descriptor_limit(way, spare, app_out));
      const int status = wait_or_kill(forked, 20);
      ASSERT_GE(status, 0) << "the forked process hung";
      ASSERT_TRUE(WIFEXITED(status));
      const int result = WEXITSTATUS(status);
      if (spare >= 5)
        EXPECT_EQ(RAN_RIGHT, result) << "1: start failed; 14: no end; 15: output; 16: status";
      else
        EXPECT_TRUE(result == RAN_RIGHT || result == REFUSED) << "failed check " << result;
      std::ifstream leaked(app_out);
      const std::string text((std::istreambuf_iterator<char>(leaked)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ("", text) << "the child wrote to the application's own streams";
    }
  }
}

double thread_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// While the child runs on with input still pending and its streams closed
// (the command keeps its own copy of the child's end, so its output has not
// ended) or shut down (the output has ended, and the input that reaches the
// child's end then resets it), the loop is idle: neither the write handler
// nor anything else fires, and later writes do not change that.
TEST(SysAsyncCommandHostile, LoopIsIdleAfterTheEndOfOutputWithInputPending) {
  struct Case {
    const char* name;
    std::string script;  // $1: a fifo the test writes a line to at the end
    bool shut_down;
  } const cases[] = {
      {"closed its streams", "read x; exec 0<&- 1>&- 2>&-; read y < \"$1\"", false},
      {"shut its streams down", shut_streams_down("SHUT_RDWR", "open(sys.argv[1]).readline()"),
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qrvqd_test::TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    Selector2 sel(false);
    CommandProbe c(&sel);
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", k.script, "sh", fifo}, true));
    const pid_t pid = c.pid();
    // The input reaches a child that shuts its streams down only after that.
    if (k.shut_down) {
      ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return !c.reading(); }));
    }
    const std::string input(size_t{8} << 20, 'a');
    c.write("x\n", 2);
    c.write(input.data(), input.size());
    if (k.shut_down) {
      // The end of the output is seen, and the write handler has gone with
      // the reset; the child still runs.
      ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return !c.writing() && !c.reading(); }));
    } else {
      // The child has closed its streams and runs on.
      ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return holds_no_socket(pid); }));
    }
    EXPECT_FALSE(c.done);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "after the end" : "after a further write");
      if (round == 1) c.write("more", 4);
      const long calls = c.write_ready_calls;
      const double cpu = thread_cpu_seconds();
      dispatch_for(sel, 500);
      EXPECT_LT(thread_cpu_seconds() - cpu, 0.2) << "the loop is busy";
      EXPECT_LE(c.write_ready_calls - calls, 1);
    }
    ASSERT_TRUE(tell_reader(fifo, "y\n"));
    ASSERT_TRUE(done_within(sel, c));
    clean_up(pid);
  }
}

// Output partly consumed by the previous child's last call is offered ahead
// of the new child's; a restart from inside that last call works too.
TEST(SysAsyncCommandHostile, RestartFromTheLastCallKeepsTheUnconsumedOutputInFront) {
  Selector2 sel(false);
  struct Restarter : CommandProbe {
    using CommandProbe::CommandProbe;
    void on_data(const void* data, size_t size, size_t* bytes_read,
                 const CompletionInfo* completion) override {
      CommandProbe::on_data(data, size, bytes_read, completion);
      if (completion != nullptr && restarts-- > 0) {
        done = false;
        EXPECT_EQ(0, start("/bin/sh", {"-c", "printf new"}, true));
      }
    }
    int restarts = 1;
  } c(&sel);
  c.consume = 0;
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "printf 0123456789"}, true));
  ASSERT_TRUE(done_within(sel, c));
  EXPECT_EQ("0123456789new", c.offered.back());
}

// What a command that ended itself saw; it outlives the command.
struct EndRecord {
  std::string output;
  bool ended = false;
  bool last = false;
  int exit_code = -1;
};

// A command that deletes itself from on_data: in the last call, or in the
// first ordinary call with data. Its memory is made inaccessible when it is
// deleted (and given back only when the test ends), so that any later touch
// of the command stops the test at once, whatever the build.
class SelfEnding : public CommandProbe {
 public:
  SelfEnding(Selector2* sel, EndRecord* record, bool in_last_call)
      : CommandProbe(sel), m_record(record), m_in_last_call(in_last_call) {}

  static void* operator new(size_t size) {
    void* p =
        ::mmap(nullptr, pages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p, size_t size) {
    ::mprotect(p, pages(size), PROT_NONE);
    gone().emplace_back(p, pages(size));
  }
  // Unmaps the memory of every command deleted so far.
  static void release_memory() {
    for (const auto& region : gone()) ::munmap(region.first, region.second);
    gone().clear();
  }

  void on_data(const void* data, size_t size, size_t* bytes_read,
               const CompletionInfo* completion) override {
    CommandProbe::on_data(data, size, bytes_read, completion);
    m_record->output.append(static_cast<const char*>(data), *bytes_read);
    if (completion != nullptr) m_record->exit_code = completion->exit_code();
    if (m_in_last_call ? completion == nullptr : (completion != nullptr || size == 0)) return;
    m_record->ended = true;
    m_record->last = completion != nullptr;
    delete this;
  }

 private:
  static size_t pages(size_t size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
  }
  static std::vector<std::pair<void*, size_t>>& gone() {
    static std::vector<std::pair<void*, size_t>> regions;
    return regions;
  }

  EndRecord* m_record;
  bool m_in_last_call;
};

// A one-shot command ends itself from on_data: in an ordinary call, or in
// its last call however that comes (the output ends after the child was
// reaped; the child ends after its output, seen by the watch on its process
// descriptor or, where there is none, by the timed look). Nothing touches
// the command afterwards, and it leaves nothing registered on the loop.
TEST(SysAsyncCommandHostile, CommandMayDeleteItselfFromOnData) {
  enum class Order { DataCall, ChildEndsFirst, OutputEndsFirst };
  struct Case {
    const char* name;
    Order order;
    std::string script;  // $1: a fifo the test writes a line to
  } const cases[] = {
      {"ordinary call", Order::DataCall, "printf abc; read x"},
      {"last call, child reaped before the output ends", Order::ChildEndsFirst,
       "printf abc; read x < \"$1\" & exit 3"},
      {"last call, output ended before the child", Order::OutputEndsFirst,
       "printf abc; " + shut_streams_down("SHUT_WR", "open(sys.argv[1]).readline(); sys.exit(3)")},
  };
  for (const qrvqd_test::ChildStartWay& way : qrvqd_test::kEveryChildStart) {
    qrvqd_test::ChildStartGuard guard(way.start);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(way.name) + ", " + k.name);
      qrvqd_test::TempDir dir;
      const std::string fifo = (dir.path() / "fifo").string();
      ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
      Selector2 sel(false);
      EndRecord record;
      SelfEnding* c = new SelfEnding(&sel, &record, k.order != Order::DataCall);
      ASSERT_EQ(0, c->start("/bin/sh", {"-c", k.script, "sh", fifo}, true));
      const pid_t pid = c->pid();
      if (k.order == Order::ChildEndsFirst) {
        ASSERT_TRUE(
            qrvqd_test::run_until(sel, [&] { return child_state(pid) == ChildState::Gone; }));
        EXPECT_FALSE(record.ended);
        ASSERT_TRUE(tell_reader(fifo, "x\n"));
      } else if (k.order == Order::OutputEndsFirst) {
        ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return !c->reading(); }));
        EXPECT_FALSE(record.ended);
        ASSERT_TRUE(tell_reader(fifo, "x\n"));
      }
      ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return record.ended; }));
      EXPECT_EQ("abc", record.output);
      EXPECT_EQ(k.order != Order::DataCall, record.last);
      if (record.last) {
        EXPECT_EQ(3, record.exit_code);
      }
      // The loop goes on without the command.
      dispatch_for(sel, 20);
      EXPECT_TRUE(sel.is_empty());
      clean_up(pid);
    }
  }
  SelfEnding::release_memory();
}

// Children started while other threads allocate and log: the cloned child
// makes no call that could wait for a lock another thread held at the
// clone. A child stuck before its exec is reported and ended by a watchdog.
TEST(SysAsyncCommandHostile, ChildrenStartWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t)
    busy.emplace_back([&] {
      std::vector<std::unique_ptr<std::string>> keep;
      unsigned n = 0;
      while (!stop) {
        keep.emplace_back(new std::string(64 + (n++ % 4096), 'x'));
        if (keep.size() > 256) keep.clear();
      }
    });
  // The watchdog: a child that has not become the new program within the
  // deadline is stuck between clone and exec.
  std::atomic<int> stuck{0};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    while (!finished) {
      std::ifstream self_comm("/proc/self/comm");
      std::string own;
      std::getline(self_comm, own);
      DIR* d = ::opendir("/proc/self/task");
      while (const dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream kids(std::string("/proc/self/task/") + e->d_name + "/children");
        pid_t kid;
        while (kids >> kid) {
          std::ifstream comm("/proc/" + std::to_string(kid) + "/comm");
          std::string name;
          std::getline(comm, name);
          struct stat st {};
          if (name != own || ::stat(("/proc/" + std::to_string(kid)).c_str(), &st) != 0) continue;
          // Still our own program: give it ten seconds from its start.
          std::ifstream stat_file("/proc/" + std::to_string(kid) + "/stat");
          std::string line;
          std::getline(stat_file, line);
          const size_t paren = line.rfind(')');
          if (paren == std::string::npos || paren + 2 > line.size()) continue;  // gone meanwhile
          std::istringstream fields(line.substr(paren + 2));
          std::string field;
          unsigned long long start_ticks = 0;
          for (int i = 3; i <= 22 && fields >> field; ++i)
            if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
          std::ifstream uptime_file("/proc/uptime");
          double uptime = 0;
          uptime_file >> uptime;
          const double age = uptime - static_cast<double>(start_ticks) /
                                          static_cast<double>(::sysconf(_SC_CLK_TCK));
          if (age > 10) {
            ++stuck;
            ::kill(kid, SIGKILL);
          }
        }
      }
      if (d) ::closedir(d);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  Selector2 sel(false);
  int started = 0;
  for (int i = 0; i < 150 && stuck == 0; ++i) {
    CommandProbe c(&sel);
    c.consume = 0;
    if (c.start("/bin/sh", {"-c", "exit 7"}, true) != 0) continue;
    ++started;
    EXPECT_TRUE(done_within(sel, c));
    if (c.exit_code != 7 || c.crash != 0) {
      ADD_FAILURE() << "child " << i << ": exit " << c.exit_code << ", signal " << c.crash;
      break;
    }
  }
  finished = true;
  watchdog.join();
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(0, stuck.load()) << "a child hung between clone and exec";
  EXPECT_EQ(150, started);
}

}  // namespace
}  // namespace sys_async_hostile
