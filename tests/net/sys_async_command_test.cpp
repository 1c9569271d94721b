#include <vorn/Selector2.h>
#include <vorn/SysAsyncCommand.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_start.h"
#include "log_capture.h"
#include "run_loop.h"
#include "sys_async_probe.h"
#include "temp_dir.h"
#include "thread_time.h"

namespace {

using vorn::Selector2;
using vorn::SysAsyncCommand;
using sys_async_probe::ChildState;
using sys_async_probe::child_state;
using sys_async_probe::clean_up;
using sys_async_probe::CommandProbe;
using sys_async_probe::dispatch_for;
using sys_async_probe::holds_no_socket;
using sys_async_probe::kFillsItsOutput;
using sys_async_probe::other_threads_rest;
using sys_async_probe::tell_reader;
using sys_async_probe::thread_count;
using sys_async_probe::wait_for_state;
using sys_async_probe::wait_or_kill;

bool run_until(Selector2& sel, bool& flag, int seconds = 10) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!flag && std::chrono::steady_clock::now() < until) sel.dispatch(50, nullptr);
  return flag;
}

int open_fds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST(SysAsyncCommand, ChildOutputArrivesAndTheEndReportsTheExitStatus) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  c.consume = 0;  // keep everything: the last call holds all output
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "printf 'hello '; printf world; exit 3"}, true));
  ASSERT_TRUE(run_until(sel, c.done));
  EXPECT_EQ("hello world", c.offered.back());
  EXPECT_EQ(3, c.exit_code);
  EXPECT_EQ(0, c.crash);
  EXPECT_TRUE(sel.is_empty());
}

TEST(SysAsyncCommand, InputLargerThanTheSocketBufferIsDeliveredInOrder) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  c.consume = 0;
  // The child's stdin must be blocking: head and wc read it normally.
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "head -c 300000 | cksum"}, true));
  std::string input;
  for (int i = 0; i < 300000; ++i) input.push_back(static_cast<char>('a' + i % 26));
  c.write(input.data(), 150000);
  c.write(input.data() + 150000, 150000);
  ASSERT_TRUE(run_until(sel, c.done));
  // cksum of the same bytes computed independently by the shell.
  CommandProbe ref(&sel);
  ref.consume = 0;
  ASSERT_EQ(
      0,
      ref.start("/bin/sh",
                {"-c", "awk 'BEGIN{for(i=0;i<300000;i++) printf \"%c\", 97+i%26}' | cksum"}, true));
  ASSERT_TRUE(run_until(sel, ref.done));
  EXPECT_EQ(ref.offered.back(), c.offered.back());
  EXPECT_EQ(0, c.exit_code);
}

TEST(SysAsyncCommand, PartlyConsumedOutputIsOfferedAgain) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  c.consume = 4;
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "printf 0123456789"}, true));
  ASSERT_TRUE(run_until(sel, c.done));
  ASSERT_GE(c.offered.size(), 2u);
  // Every call starts where the consumer stopped.
  for (size_t i = 1; i < c.offered.size(); ++i) {
    const std::string& prev = c.offered[i - 1];
    const size_t kept = prev.size() > 4 ? prev.size() - 4 : 0;
    EXPECT_EQ(prev.substr(prev.size() - kept), c.offered[i].substr(0, kept));
  }
}

TEST(SysAsyncCommand, FailedStartLeavesNoDescriptorOpen) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  const int before = open_fds();
  EXPECT_NE(0, c.start("", {}, true));
  EXPECT_EQ(before, open_fds());
  EXPECT_TRUE(sel.is_empty());
}

// Another connection of the same loop, served by a read handler.
class Peer {
 public:
  explicit Peer(Selector2* sel) : m_sock(this, vorn::SYS_INVALID_SOCKET, sel) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      m_sock.attach(fds[0]);
      m_other = fds[1];
      m_sock.set_read(&Peer::on_read, nullptr);
    }
  }
  ~Peer() {
    m_sock.close();
    if (m_other >= 0) ::close(m_other);
  }
  void poke() { EXPECT_EQ(1, ::write(m_other, "x", 1)); }
  void on_read(vorn::sys_time_t, void*) {
    char c;
    while (::read(m_sock, &c, 1) == 1) served = true;
  }
  bool served = false;

 private:
  Selector2::Socket<Peer> m_sock;
  int m_other = -1;
};

std::string proc_comm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// A child handed to the reaper for the length of a test, so that the reaper's
// thread runs throughout: a destructor timed meanwhile hands its child over
// without starting a thread, and a thread's start is the scheduler's affair
// (a sanitizer's runtime waits until the new thread has run).
class ReaperAtWork {
 public:
  ReaperAtWork() {
    const std::vector<pid_t> before = qrvqd_test::thread_ids();
    {
      Selector2 sel(false);
      CommandProbe c(&sel);
      if (c.start("/bin/sh", {"-c", "exec sleep 60"}, true) == 0) m_pid = c.pid();
    }
    EXPECT_GT(m_pid, 0);
    // The reaper's is the new thread that comes to wait in poll (a
    // sanitizer's runtime may start one of its own beside the first).
    const std::vector<pid_t> fresh = qrvqd_test::new_threads(before, qrvqd_test::thread_ids());
    const auto until = qrvqd_test::deadline();
    while (m_thread == 0 && !fresh.empty() && qrvqd_test::before(until)) {
      for (pid_t tid : fresh)
        if (waits_in_poll(tid)) m_thread = tid;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ReaperAtWork() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    EXPECT_TRUE(wait_for_state(m_pid, ChildState::Gone)) << "the reaper's child is left behind";
    clean_up(m_pid);
  }
  ReaperAtWork(const ReaperAtWork&) = delete;
  ReaperAtWork& operator=(const ReaperAtWork&) = delete;

  // Waits until the reaper's thread sleeps in its wait for its children, where
  // it holds none of its state: a child handed over then waits for no lock
  // that the reaper holds while a loaded machine leaves it without a
  // processor. (A reaper that ran before this one's child came, its thread
  // not known here, is not waited for.)
  void wait_until_it_rests() const {
    if (m_thread == 0) return;
    const auto until = qrvqd_test::deadline();
    while (!waits_in_poll(m_thread) && qrvqd_test::before(until))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waits_in_poll(m_thread)) << "the reaper's thread does not rest";
  }

 private:
  static bool waits_in_poll(pid_t tid) {
    const long call = qrvqd_test::blocked_in_call(tid);
    return call == SYS_poll || call == SYS_ppoll;
  }

  pid_t m_pid = -1;
  pid_t m_thread = 0;
};

// Destroys `c` and checks that the destructor neither waited for its child
// `pid` to end nor slept on its account (a grace period, after a signal or
// none): it returns while a child that does not end by itself (`runs_on`)
// still runs, and should it sleep at all, it spends well under 100 ms of its
// own, the time its thread waited for a processor left out, where handing
// the child over takes microseconds.
void expect_destroyed_without_waiting(std::unique_ptr<CommandProbe>& c, pid_t pid, bool runs_on,
                                      const ReaperAtWork& reaper) {
  reaper.wait_until_it_rests();
  const qrvqd_test::OwnTime own;
  c.reset();
  const long long took_ms = own.elapsed().count();
  const bool slept = own.slept();
  if (runs_on) {
    EXPECT_TRUE(child_state(pid) == ChildState::Running)
        << "the child did not outlive the destructor: waited for, or signalled";
  }
  if (own.known() && slept) {
    EXPECT_LT(took_ms, 100) << "the destructor slept";
  }
}

// A child that closes its streams and runs on must not freeze the loop:
// the other connections of the loop are served while it runs, and the end
// state still arrives once it ends.
TEST(SysAsyncCommand, ChildThatClosesItsStreamsDoesNotHoldTheLoop) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exec 0<&- 1>&- 2>&-; exec sleep 60"}, true));
  const pid_t pid = c.pid();
  ASSERT_GT(pid, 0);
  // Ends the child should the loop stay stuck, so that the test ends too.
  std::atomic<bool> stop_guard{false};
  std::thread guard([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_guard && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stop_guard) ::kill(pid, SIGKILL);
  });
  // The streams are closed once the shell has become the sleep; the peer is
  // poked only after that.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proc_comm(pid) != "sleep" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ("sleep", proc_comm(pid));
  std::unique_ptr<Peer> peer(new Peer(&sel));
  peer->poke();
  ASSERT_TRUE(run_until(sel, peer->served));
  EXPECT_FALSE(c.done) << "the peer was served only after the child had ended";
  EXPECT_EQ(0, ::kill(pid, SIGTERM));
  ASSERT_TRUE(run_until(sel, c.done));
  stop_guard = true;
  guard.join();
  EXPECT_EQ(SIGTERM, c.crash);
  peer.reset();
  EXPECT_TRUE(sel.is_empty());  // the child's watch is gone too
}

// Calls the default on_data and remembers what it kept.
class DefaultKeeper : public SysAsyncCommand {
 public:
  explicit DefaultKeeper(Selector2* sel) : SysAsyncCommand(sel) {}
  void on_data(const void* data, size_t size, size_t* bytes_read,
               const CompletionInfo* completion) override {
    SysAsyncCommand::on_data(data, size, bytes_read, completion);
    most_kept = std::max(most_kept, size - *bytes_read);
    if (completion) {
      kept_at_end.assign(static_cast<const char*>(data) + *bytes_read, size - *bytes_read);
      done = true;
    }
  }
  size_t buffer_capacity() const { return m_from_child.capacity(); }
  size_t most_kept = 0;
  std::string kept_at_end;
  bool done = false;
};

size_t total_size(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.size();
  return n;
}

// A child that floods its output must cost neither memory nor log space in
// proportion: the default keeps the latest bytes and logs those, plus a
// count of the rest.
TEST(SysAsyncCommand, DefaultOnDataKeepsAndLogsABoundedTailOfAFlood) {
  const size_t flood = size_t{64} << 20;
  qrvqd_test::LogCapture log(vorn::VORN_LOG_INFO);
  Selector2 sel(false);
  DefaultKeeper c(&sel);
  const size_t limit = SysAsyncCommand::DEFAULT_OUTPUT_LIMIT;
  ASSERT_EQ(limit, c.output_limit());
  ASSERT_EQ(
      0, c.start("/bin/sh", {"-c", "exec head -c " + std::to_string(flood) + " /dev/zero"}, true));
  ASSERT_TRUE(run_until(sel, c.done, 60));
  EXPECT_LE(c.most_kept, limit);
  EXPECT_LE(c.buffer_capacity(), 4 * (limit + 512));
  // Compared without printing: a failure must not dump the whole flood.
  EXPECT_EQ(limit, c.kept_at_end.size());
  EXPECT_EQ(std::string::npos, c.kept_at_end.find_first_not_of('\0'));
  const std::vector<std::string> lines = log.lines();
  EXPECT_LT(total_size(lines), size_t{64} << 10);
  EXPECT_EQ(1u, log.count_containing("DynBuff cap:"));
  EXPECT_TRUE(log.contains(" sz:" + std::to_string(limit) +
                           " earlier bytes left out:" + std::to_string(flood - limit)))
      << (lines.empty() ? std::string() : lines.front().substr(0, 200));
}

// Short limits: exactly the last `limit` bytes are kept, and the record
// counts the ones before them; output within the limit is logged as before.
TEST(SysAsyncCommand, DefaultOnDataKeepsTheLatestBytesUpToTheLimit) {
  std::string payload;
  for (int i = 0; i < 1000; ++i) payload.push_back(static_cast<char>('a' + (i * 7) % 26));
  struct Case {
    size_t limit;
    size_t length;
  };
  const Case cases[] = {{0, 1000},    {10, 1000},   {100, 1000}, {999, 1000},
                        {1000, 1000}, {5000, 1000}, {100, 100},  {100, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE("limit " + std::to_string(k.limit) + ", length " + std::to_string(k.length));
    qrvqd_test::LogCapture log(vorn::VORN_LOG_INFO);
    Selector2 sel(false);
    DefaultKeeper c(&sel);
    c.set_output_limit(k.limit);
    const std::string out = payload.substr(0, k.length);
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "printf %s \"$1\"", "sh", out}, true));
    ASSERT_TRUE(run_until(sel, c.done));
    const size_t kept = std::min(k.limit, k.length);
    EXPECT_EQ(out.substr(k.length - kept), c.kept_at_end);
    const std::string head = "DynBuff cap:";
    ASSERT_EQ(1u, log.count_containing(head));
    const std::string sz = " sz:" + std::to_string(kept);
    if (kept < k.length) {
      EXPECT_TRUE(log.contains(sz + " earlier bytes left out:" + std::to_string(k.length - kept)));
    } else {
      EXPECT_EQ(0u, log.count_containing("left out"));
    }
    EXPECT_TRUE(log.contains(sz));
  }
}

// An override that keeps everything still gets everything: the limit is the
// default's, not the command's.
TEST(SysAsyncCommand, OverridingOnDataStillSeesAllUnconsumedOutput) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  c.consume = 0;
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exec head -c 100000 /dev/zero"}, true));
  ASSERT_TRUE(run_until(sel, c.done));
  EXPECT_EQ(std::string(100000, '\0'), c.offered.back());
}

// Destroying a command leaves no zombie behind, whatever the child was
// doing: a child that has ended is reaped at once, one that runs on is
// reaped once it ends (here the test ends it; one that writes to its closed
// streams ends by itself), and the loop's thread never waits for it.
TEST(SysAsyncCommand, DestroyingTheCommandReapsItsChildOnceItEnds) {
  enum Phase { kRunning, kExited, kWatched, kOutputEnded };
  struct Case {
    const char* name;
    std::string script;
    const char* program;  // the child's name once it runs its final program
    Phase phase;
    const char* ends_by_itself;  // why, or null when the test has to end it
  };
  const Case cases[] = {
      {"running and silent", "exec sleep 60", "sleep", kRunning, nullptr},
      {"running and flooding", "exec yes", "yes", kRunning, "its output has nowhere to go"},
      {"already exited", "exit 0", nullptr, kExited, "it has"},
      {"watched after closing its streams", "exec 0<&- 1>&- 2>&-; exec sleep 60", "sleep", kWatched,
       nullptr},
      {"watched after the end of its output",
       sys_async_probe::shut_streams_down("SHUT_WR", "time.sleep(60)"), "python3", kOutputEnded,
       nullptr},
  };
  const ReaperAtWork reaper;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Selector2 sel(false);
    std::unique_ptr<CommandProbe> c(new CommandProbe(&sel));
    ASSERT_EQ(0, c->start("/bin/sh", {"-c", k.script}, true));
    const pid_t pid = c->pid();
    ASSERT_GT(pid, 0);
    if (k.program != nullptr) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (proc_comm(pid) != k.program && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(k.program, proc_comm(pid));
    }
    if (k.phase == kExited) {
      EXPECT_TRUE(wait_for_state(pid, ChildState::Ended));
    }
    if (k.phase == kWatched || k.phase == kOutputEnded) {
      // The child has let go of its streams, or the loop has seen the end of
      // its output and watches the child alone.
      EXPECT_TRUE(qrvqd_test::run_until(
          sel, [&] { return k.phase == kWatched ? holds_no_socket(pid) : !c->reading(); }));
      EXPECT_FALSE(c->done);
      EXPECT_FALSE(sel.is_empty());
    }
    expect_destroyed_without_waiting(c, pid, k.ends_by_itself == nullptr, reaper);
    EXPECT_TRUE(sel.is_empty());
    if (k.ends_by_itself == nullptr) ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_for_state(pid, ChildState::Gone)) << "the child is left behind";
    clean_up(pid);
  }
}

// A new start while the previous child has not been reaped: the previous
// one is reaped all the same, once it ends.
TEST(SysAsyncCommand, RestartingReapsThePreviousChild) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exit 0"}, true));
  const pid_t first = c.pid();
  ASSERT_TRUE(wait_for_state(first, ChildState::Ended));
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exit 4"}, true));
  const pid_t second = c.pid();
  EXPECT_TRUE(wait_for_state(first, ChildState::Gone)) << "the first child is left behind";
  clean_up(first);
  ASSERT_TRUE(run_until(sel, c.done));
  EXPECT_EQ(4, c.exit_code);
  EXPECT_EQ(ChildState::Gone, child_state(second));
}

// A process forked (without exec) while the reaper is busy with a child of
// its parent has no reaper thread of its own: the children of the commands
// it destroys must still be reaped there once they end.
TEST(SysAsyncCommand, ForkedProcessStillReapsTheChildrenOfItsCommands) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "threads started after a fork are not supported under TSan";
#endif
  Selector2 sel(false);
  CommandProbe c(&sel);
  // The running first child goes to the reaper unsignalled, which keeps the
  // reaper busy until the test ends that child.
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exec sleep 60"}, true));
  const pid_t busy = c.pid();
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exit 0"}, true));
  ASSERT_EQ(ChildState::Running, child_state(busy));
  // The forked process allocates: no other thread may be inside the
  // allocator at the fork (the reaper's has only just started).
  ASSERT_TRUE(other_threads_rest()) << "another thread of this process never rests";
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    ::alarm(30);  // a hang ends the forked process, and so fails the test
    int result = 0;
    {
      Selector2 sel2(false);
      std::unique_ptr<CommandProbe> d(new CommandProbe(&sel2));
      if (d->start("/bin/sh", {"-c", "exec sleep 60"}, true) != 0) ::_exit(2);
      const pid_t pid = d->pid();
      d.reset();
      // The child runs on after its command; once it ends, it is reaped.
      ::kill(pid, SIGKILL);
      if (!wait_for_state(pid, ChildState::Gone, 10)) result = 3;
      clean_up(pid);
    }
    ::_exit(result);
  }
  int status = 0;
  ASSERT_EQ(forked, ::waitpid(forked, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "the forked process hung or crashed";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "3: its command's child was left behind";
  ::kill(busy, SIGKILL);
  EXPECT_TRUE(wait_for_state(busy, ChildState::Gone));
  clean_up(busy);
  ASSERT_TRUE(run_until(sel, c.done));
}

// A process forked without exec may carry the process id of the one whose
// reaper it inherited (the first process of a new pid namespace is always 1,
// and ids are reused): the reaper it inherited, busy with a child that is not
// its own and with no thread running here, must still not be taken for its
// own. Each process below is the first of a namespace of its own, so has id 1.
TEST(SysAsyncCommand, ForkedProcessWithItsParentsIdStillReapsTheChildrenOfItsCommands) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "threads started after a fork are not supported under TSan";
#endif
  const int kNoNamespaces = 77;
  // The forked processes allocate: no other thread may be inside the
  // allocator at the fork.
  ASSERT_TRUE(other_threads_rest()) << "another thread of this process never rests";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(kNoNamespaces);
    const pid_t first = ::fork();
    if (first < 0) ::_exit(10);
    if (first == 0) {
      // Id 1: its reaper is made busy with a child that runs on.
      Selector2 sel(false);
      CommandProbe c(&sel);
      if (c.start("/bin/sh", {"-c", "exec sleep 60"}, true) != 0) ::_exit(11);
      if (c.start("/bin/sh", {"-c", "exit 0"}, true) != 0) ::_exit(11);
      if (!other_threads_rest()) ::_exit(8);
      if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoNamespaces);
      const pid_t second = ::fork();
      if (second < 0) ::_exit(12);
      if (second == 0) {
        // Id 1 again, in a namespace nested in the first.
        if (::getpid() != 1) ::_exit(13);
        int result = 0;
        {
          Selector2 sel2(false);
          std::unique_ptr<CommandProbe> d(new CommandProbe(&sel2));
          if (d->start("/bin/sh", {"-c", "exec sleep 60"}, true) != 0) ::_exit(14);
          const pid_t pid = d->pid();
          d.reset();
          ::kill(pid, SIGKILL);
          if (!wait_for_state(pid, ChildState::Gone, 10)) result = 3;
        }
        ::_exit(result);
      }
      // A hang is ended from here: the first process of a namespace ignores
      // signals it has no handler for, an alarm among them.
      const int status = wait_or_kill(second, 25);
      ::_exit(status < 0 ? 4 : WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    const int status = wait_or_kill(first, 40);
    ::_exit(status < 0 ? 6 : WIFEXITED(status) ? WEXITSTATUS(status) : 7);
  }
  const int status = wait_or_kill(outer, 50);
  ASSERT_GE(status, 0) << "the forked processes hung";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespaces) GTEST_SKIP() << "no user and pid namespaces here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "3: its command's child was left behind; 4: it hung; 8: a "
                                       "thread of the first process never rested";
}

// An application that ignores SIGCHLD has its children reaped by the system:
// the end still arrives (its state unknown), and the children of destroyed
// commands leave nothing waiting once they end.
TEST(SysAsyncCommand, IgnoredSigchldNeitherHangsNorLeavesChildren) {
  const ReaperAtWork reaper;
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(0, ::sigaction(SIGCHLD, &ign, &old));
  {
    Selector2 sel(false);
    CommandProbe c(&sel);
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "printf done; exit 5"}, true));
    EXPECT_TRUE(run_until(sel, c.done, 20));
    std::vector<pid_t> pids;
    for (const char* script : {"exec sleep 60", "trap '' TERM; exec sleep 60"}) {
      std::unique_ptr<CommandProbe> d(new CommandProbe(&sel));
      ASSERT_EQ(0, d->start("/bin/sh", {"-c", script}, true));
      pids.push_back(d->pid());
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (proc_comm(pids.back()) != "sleep" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      expect_destroyed_without_waiting(d, pids.back(), true, reaper);
    }
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(wait_for_state(pid, ChildState::Gone)) << "a child is left behind";
      clean_up(pid);
    }
    EXPECT_TRUE(sel.is_empty());
  }
  ASSERT_EQ(0, ::sigaction(SIGCHLD, &old, nullptr));
}

// True once at most `n` threads are left: a joined thread can still be
// listed for a moment while the system tears it down.
bool threads_settle_at(int n) {
  const auto until = qrvqd_test::deadline();
  while (thread_count() > n && qrvqd_test::before(until))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread_count() <= n;
}

// Many commands destroyed at once, from several threads each with its own
// loop: every child is reaped once it ends, by one reaper thread at most.
TEST(SysAsyncCommand, ManyCommandsDestroyedAtOnceShareOneReaper) {
  const int threads = 4, per_thread = 8;
  const int baseline = thread_count();
  std::vector<std::vector<pid_t>> pids(threads);
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Selector2 sel(false);
      std::vector<std::unique_ptr<CommandProbe>> cmds;
      for (int i = 0; i < per_thread; ++i) {
        cmds.emplace_back(new CommandProbe(&sel));
        if (cmds.back()->start("/bin/sh", {"-c", "exec sleep 60"}, true) == 0)
          pids[t].push_back(cmds.back()->pid());
      }
      for (pid_t pid : pids[t]) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (proc_comm(pid) != "sleep" && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // All threads destroy their commands together.
      ++ready;
      while (ready < threads) std::this_thread::yield();
      cmds.clear();
    });
  }
  for (std::thread& w : workers) w.join();
  // The children run on, so the reaper stays: one, not one per thread.
  EXPECT_TRUE(threads_settle_at(baseline + 1)) << thread_count() - baseline << " more threads";
  for (const std::vector<pid_t>& list : pids) {
    EXPECT_EQ(static_cast<size_t>(per_thread), list.size());
    for (pid_t pid : list) ::kill(pid, SIGKILL);
  }
  for (const std::vector<pid_t>& list : pids) {
    for (pid_t pid : list) {
      EXPECT_TRUE(wait_for_state(pid, ChildState::Gone)) << "a child is left behind";
      clean_up(pid);
    }
  }
}

// The value of line `key` of /proc/self/task/<tid>/status, empty when the
// thread has gone.
std::string thread_status(pid_t tid, const std::string& key) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      const size_t v = line.find_first_not_of(" \t", key.size() + 1);
      return v == std::string::npos ? std::string() : line.substr(v);
    }
  }
  return std::string();
}

// Destroys `count` commands whose children run on, so that the reaper
// thread starts with them; their ids go to `pids`. The reaper's thread id,
// or 0 when no single new thread came (a reaper already running).
pid_t orphan_children(int count, std::vector<pid_t>* pids) {
  const std::vector<pid_t> before = qrvqd_test::thread_ids();
  Selector2 sel(false);
  for (int i = 0; i < count; ++i) {
    CommandProbe c(&sel);
    if (c.start("/bin/sh", {"-c", "exec sleep 60"}, true) == 0) pids->push_back(c.pid());
  }
  const std::vector<pid_t> fresh = qrvqd_test::new_threads(before, qrvqd_test::thread_ids());
  return fresh.size() == 1 ? fresh.front() : 0;
}

void end_children(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) {
    EXPECT_TRUE(wait_for_state(pid, ChildState::Gone)) << "a child is left behind";
    clean_up(pid);
  }
}

// The reaper waits for its orphans without running: while they run on, its
// thread is not woken at all (its voluntary context switches stay the same
// for a whole second), however many there are; one that ends is still
// reaped at once, and the thread goes once the last has been reaped.
TEST(SysAsyncCommand, ReaperSleepsWhileItsOrphansRunAndReapsEachOnceItEnds) {
  const int baseline = thread_count();
  std::vector<pid_t> pids;
  const pid_t reaper = orphan_children(16, &pids);
  ASSERT_EQ(16u, pids.size());
  ASSERT_NE(0, reaper) << "no reaper thread of its own for this test";
  // A window of one second in which the reaper did not wake; looked for
  // until the shared deadline, since the reaper first takes the orphans in.
  bool still = false;
  const auto until = qrvqd_test::deadline();
  while (!still && qrvqd_test::before(until)) {
    const std::string at_start = thread_status(reaper, "voluntary_ctxt_switches");
    ASSERT_FALSE(at_start.empty()) << "the reaper thread has gone";
    const auto window_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < window_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    still = thread_status(reaper, "voluntary_ctxt_switches") == at_start;
  }
  EXPECT_TRUE(still) << "the reaper wakes while its orphans run on";
  const auto killed = std::chrono::steady_clock::now();
  ::kill(pids.front(), SIGKILL);
  EXPECT_TRUE(wait_for_state(pids.front(), ChildState::Gone)) << "the ended orphan is left";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(5));
  end_children(pids);
  EXPECT_TRUE(threads_settle_at(baseline)) << "the reaper stays without orphans";
}

// The reaper's thread takes none of the application's signals: every one an
// application can handle is blocked there, so its handlers run on its own
// threads only.
TEST(SysAsyncCommand, ReaperThreadLeavesEverySignalToTheApplication) {
  std::vector<pid_t> pids;
  const pid_t reaper = orphan_children(1, &pids);
  ASSERT_EQ(1u, pids.size());
  ASSERT_NE(0, reaper) << "no reaper thread of its own for this test";
  const std::string blocked = thread_status(reaper, "SigBlk");
  ASSERT_FALSE(blocked.empty());
  const unsigned long long mask = std::stoull(blocked, nullptr, 16);
  std::string reaching;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    // Neither of the first two can be blocked; the C library keeps the ones
    // below SIGRTMIN for itself.
    if (sig == SIGKILL || sig == SIGSTOP || (sig > 31 && sig < SIGRTMIN)) continue;
    if (((mask >> (sig - 1)) & 1u) == 0) reaching += std::to_string(sig) + " ";
  }
  EXPECT_EQ("", reaching) << "signals that reach the reaper thread";
  end_children(pids);
}

// A child that ends without reading all its input: what is still queued for
// it cannot be delivered to it. No SIGPIPE ends the application, the loop
// does not spin on the dead descriptor, and the end is still reported.
TEST(SysAsyncCommand, ChildThatEndsWithoutReadingItsInputDoesNotEndTheApplication) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  c.consume = 0;
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "head -c 1 >/dev/null; printf bye"}, true));
  const std::string input(size_t{8} << 20, 'a');
  c.write(input.data(), input.size());
  ASSERT_TRUE(run_until(sel, c.done, 20));
  EXPECT_EQ("bye", c.offered.back());
  // A further write fails at once; nothing waits on the loop to write it.
  EXPECT_NE(0, c.write("x", 1));
  EXPECT_TRUE(sel.is_empty());
}

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a child that outlives its command: once the command's end of the pair
// has gone, the child waits for a line on a fifo and writes it to a file, so
// that only a child still running after the destructor returned can answer.
// Checks that it answers and that it is reaped once it has ended.
void expect_child_outlives_its_command() {
  qrvqd_test::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  const std::string answer = (dir.path() / "answer").string();
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  Selector2 sel(false);
  std::unique_ptr<CommandProbe> c(new CommandProbe(&sel));
  c->consume = 0;
  ASSERT_EQ(0, c->start("/bin/sh",
                        {"-c", "printf ready; read x; read y < \"$1\"; printf %s \"$y\" > \"$2\"",
                         "sh", fifo, answer},
                        true));
  const pid_t pid = c->pid();
  ASSERT_TRUE(qrvqd_test::run_until(
      sel, [&] { return !c->offered.empty() && c->offered.back() == "ready"; }));
  c.reset();
  EXPECT_TRUE(sel.is_empty());
  ASSERT_TRUE(tell_reader(fifo, "after the destructor\n")) << "the child did not outlive it";
  EXPECT_TRUE(wait_for_state(pid, ChildState::Gone)) << "the child is left behind";
  EXPECT_EQ("after the destructor", file_text(answer));
  clean_up(pid);
}

// Destroying a command neither signals its child nor waits for it: the child
// runs on, and is reaped whenever it ends.
TEST(SysAsyncCommand, ChildOutlivesItsDestroyedCommandAndIsReapedOnceItEnds) {
  expect_child_outlives_its_command();
}

// Every way a child can be started, with a process descriptor (clone3, or
// clone where clone3 is refused) or without one (fork): the end state
// arrives, both through the loop's watch on a child that closed its streams
// and at once for one that simply ends, and a child outliving its command is
// reaped once it ends.
TEST(SysAsyncCommand, EveryWayOfStartingAChildReportsItsEndAndReapsIt) {
  for (const qrvqd_test::ChildStartWay& way : qrvqd_test::kEveryChildStart) {
    SCOPED_TRACE(way.name);
    qrvqd_test::ChildStartGuard guard(way.start);
    Selector2 sel(false);
    CommandProbe c(&sel);
    c.consume = 0;
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "printf out; exit 3"}, true));
    ASSERT_TRUE(run_until(sel, c.done, 20));
    EXPECT_EQ("out", c.offered.back());
    EXPECT_EQ(3, c.exit_code);
    // Still running once it has closed its streams, so the loop has to
    // watch for its end.
    qrvqd_test::TempDir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    c.done = false;
    ASSERT_EQ(0, c.start("/bin/sh",
                         {"-c", "exec 0<&- 1>&- 2>&-; read x < \"$1\"; kill -KILL $$", "sh", fifo},
                         true));
    const pid_t pid = c.pid();
    ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return holds_no_socket(pid); }));
    EXPECT_FALSE(c.done);
    ASSERT_TRUE(tell_reader(fifo, "go\n"));
    ASSERT_TRUE(run_until(sel, c.done, 20));
    EXPECT_EQ(SIGKILL, c.crash);
    EXPECT_TRUE(sel.is_empty());
    expect_child_outlives_its_command();
  }
}

// However the child was started (with a process descriptor or, where the
// system gives none, without one), it is reaped once it ends, even while a
// background job it left still holds its streams; its end state arrives once
// that job lets the output end.
TEST(SysAsyncCommand, ChildThatEndsIsReapedWhileItsStreamsAreHeldHoweverItWasStarted) {
  for (const qrvqd_test::ChildStartWay& way : qrvqd_test::kEveryChildStart) {
    SCOPED_TRACE(way.name);
    qrvqd_test::ChildStartGuard guard(way.start);
    ASSERT_NO_FATAL_FAILURE(sys_async_probe::expect_child_reaped_while_its_streams_are_held());
  }
}

// What the application's own SIGCHLD handler reaped, written by the handler.
struct AppReaped {
  std::atomic<pid_t> pid{0};
  std::atomic<int> status{0};
};
AppReaped g_app_reaped[64];
std::atomic<int> g_app_reaped_count{0};

void app_reaps_its_children(int) {
  const int saved = errno;
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    const int slot = g_app_reaped_count.fetch_add(1);
    if (slot < 64) {
      g_app_reaped[slot].status = status;
      g_app_reaped[slot].pid = pid;
    }
  }
  errno = saved;
}

// The wait status the application's handler reaped `pid` with, once it has,
// looking at the records from `first` on (an id is used again).
bool app_reaped(pid_t pid, int first, int* status) {
  const int n = std::min(g_app_reaped_count.load(), 64);
  for (int i = first; i < n; ++i) {
    if (g_app_reaped[i].pid == pid) {
      *status = g_app_reaped[i].status;
      return true;
    }
  }
  return false;
}

// The next process this pid namespace makes gets id `pid`: ids are handed
// out from the last one given, which the namespace's owner may set.
bool next_pid_will_be(pid_t pid) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string last = std::to_string(pid - 1);
  const bool ok = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  ::close(fd);
  return ok;
}

// An application that reaps its own children (waitpid(-1) in a SIGCHLD
// handler) may reap a command's child first, and its next child may then get
// the same id at once. The command must never signal or reap that other
// child, whether it learns of the end in its destructor or through the
// reaper. Runs in a pid namespace of its own, where ids can be reused at once.
TEST(SysAsyncCommand, ApplicationReapingItsOwnChildrenNeverLosesAnotherChildToTheCommand) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "threads started after a fork are not supported under TSan";
#endif
  enum Result {
    kOk = 0,
    kStartFailed = 20,
    kNotReaped,
    kIdNotReused,
    kReaperStays,
    kOtherChildNotReaped,
    kOtherChildSignalled,
    kOtherChildWrongStatus,
    kForkFailed,
    kNoNamespaces = 77
  };
  // The application allocates: no other thread may be inside the allocator
  // at the fork. (The reaper's thread of an earlier test may still be ending.)
  ASSERT_TRUE(other_threads_rest()) << "another thread of this process never rests";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(kNoNamespaces);
    const pid_t app = ::fork();
    if (app < 0) ::_exit(kForkFailed);
    if (app == 0) {
      // The application: the first process of the namespace.
      struct sigaction sa {};
      sa.sa_handler = &app_reaps_its_children;
      sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(SIGCHLD, &sa, nullptr);
      for (int trial = 0; trial < 6; ++trial) {
        const bool ended_before_destroy = trial % 2 == 0;
        Selector2 sel(false);
        std::unique_ptr<CommandProbe> c(new CommandProbe(&sel));
        // The first child has ended by the time its command goes; the second
        // ends right after, as its input reaches its end.
        const char* script = ended_before_destroy ? "exit 0" : "printf ready; exec head -c 1";
        if (c->start("/bin/sh", {"-c", script}, true) != 0) ::_exit(kStartFailed);
        const pid_t pid = c->pid();
        if (!ended_before_destroy && !qrvqd_test::run_until(sel, [&] {
              return !c->offered.empty() && c->offered.back() == "ready";
            }))
          ::_exit(kStartFailed);
        auto until = qrvqd_test::deadline();
        // Threads besides the reaper, which runs only while it has children.
        const int baseline = thread_count();
        if (!ended_before_destroy) c.reset();
        // Spun, not slept: the application forks its next child the moment
        // the id is free, as one that forks often would.
        while (child_state(pid) != ChildState::Gone && qrvqd_test::before(until)) {
        }
        if (child_state(pid) != ChildState::Gone) ::_exit(kNotReaped);
        if (!next_pid_will_be(pid)) ::_exit(kNoNamespaces);
        int release[2];
        if (::pipe2(release, O_CLOEXEC) != 0) ::_exit(kForkFailed);
        const int records = g_app_reaped_count.load();
        const pid_t other = ::fork();
        if (other < 0) ::_exit(kForkFailed);
        if (other == 0) {
          ::close(release[1]);
          char byte;
          while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
          }
          ::_exit(42);
        }
        ::close(release[0]);
        if (other != pid) ::_exit(kIdNotReused);
        if (ended_before_destroy) c.reset();
        // The command is done with its child once its reaper has nothing left.
        until = qrvqd_test::deadline();
        while (thread_count() > baseline && qrvqd_test::before(until))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (thread_count() > baseline) ::_exit(kReaperStays);
        ::close(release[1]);
        int status = 0;
        until = qrvqd_test::deadline();
        while (!app_reaped(other, records, &status) && qrvqd_test::before(until))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!app_reaped(other, records, &status)) ::_exit(kOtherChildNotReaped);
        if (WIFSIGNALED(status)) ::_exit(kOtherChildSignalled);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 42) ::_exit(kOtherChildWrongStatus);
      }
      ::_exit(kOk);
    }
    const int status = wait_or_kill(app, 100);
    ::_exit(status < 0 ? 6 : WIFEXITED(status) ? WEXITSTATUS(status) : 7);
  }
  const int status = wait_or_kill(outer, 110);
  ASSERT_GE(status, 0) << "the forked processes hung";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespaces)
    GTEST_SKIP() << "no user and pid namespaces, or their ids cannot be set, here";
  EXPECT_EQ(0, WEXITSTATUS(status))
      << "21: the command's child was never reaped; 22: its id was not reused; 23: the reaper "
         "stayed; 24: the application's other child was taken from it; 25: that child was "
         "signalled; 26: it ended otherwise";
}

// `size` bytes that tell one position from another, so that what arrives can
// be matched against the input.
std::string positional_bytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (char& ch : bytes) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return bytes;
}

// start keeps both buffers: input still pending for the previous child goes
// to the new one, and output left unconsumed is offered ahead of the new
// child's.
TEST(SysAsyncCommand, RestartSendsPendingInputToTheNewChildAndKeepsUnconsumedOutput) {
  Selector2 sel(false);
  CommandProbe c(&sel);
  c.consume = 0;
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "printf old; exec sleep 60"}, true));
  const pid_t first = c.pid();
  ASSERT_TRUE(
      qrvqd_test::run_until(sel, [&] { return !c.offered.empty() && c.offered.back() == "old"; }));
  // More than the socket buffers hold: the child never reads, so most of it
  // stays pending in the command.
  const std::string input(size_t{16} << 20, 'a');
  c.write(input.data(), input.size());
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "head -c 100000 | wc -c"}, true));
  c.write(nullptr, 0);
  ASSERT_TRUE(run_until(sel, c.done, 20));
  EXPECT_EQ("old100000\n", c.offered.back());
  EXPECT_EQ(0, c.exit_code);
  ::kill(first, SIGKILL);
  EXPECT_TRUE(wait_for_state(first, ChildState::Gone));
  clean_up(first);
}

// A child that ends with input still unread (here more is pending from the
// previous child than the new one takes): the last close of its end of the
// pair resets that end, dropping whatever of its output the end still held;
// everything it printed must arrive all the same. Repeated, since whether
// anything is still held then depends on timing.
TEST(SysAsyncCommand, ChildEndingWithInputUnreadHandsOverAllItsOutput) {
  const std::string input = positional_bytes(size_t{4} << 20);
  const size_t printed = 100000;
  const int runs = 30;
  int short_runs = 0;
  std::string shortfalls;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Selector2 sel(false);
    CommandProbe c(&sel);
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exec sleep 60"}, true));
    const pid_t first = c.pid();
    c.write(input.data(), input.size());
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exec head -c " + std::to_string(printed)}, true));
    c.write(nullptr, 0);
    ASSERT_TRUE(run_until(sel, c.done, 20));
    EXPECT_EQ(0, c.exit_code);
    const std::string out = c.output();
    if (out.size() != printed) {
      ++short_runs;
      shortfalls += " " + std::to_string(out.size());
    }
    EXPECT_NE(std::string::npos, input.find(out)) << "what arrived is not a piece of the input";
    ::kill(first, SIGKILL);
    EXPECT_TRUE(wait_for_state(first, ChildState::Gone));
    clean_up(first);
  }
  EXPECT_EQ(0, short_runs) << short_runs << " of " << runs << " runs handed over fewer than "
                           << printed << " bytes:" << shortfalls;
}

// A child that lets go of its streams while input waits unread there and its
// end still holds output the command has not read: that output arrives in
// full, whether the child ends or runs on with its streams closed. The loop
// is not run until then, so that the output is still held.
TEST(SysAsyncCommand, OutputStillHeldWhenAChildLetsGoOfItsStreamsArrivesInFull) {
  const bool kRunsOn = true;
  for (const bool runs_on : {false, kRunsOn}) {
    SCOPED_TRACE(runs_on ? "closes its streams and runs on" : "ends");
    qrvqd_test::TempDir dir;
    const std::string count_file = (dir.path() / "count").string();
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::vector<std::string> args = {"-c", kFillsItsOutput, count_file};
    if (runs_on) args.push_back(fifo);
    Selector2 sel(false);
    CommandProbe c(&sel);
    ASSERT_EQ(0, c.start("/usr/bin/python3", args, true));
    const pid_t pid = c.pid();
    const std::string input(size_t{64} << 10, 'i');
    c.write(input.data(), input.size());
    if (runs_on) {
      const auto until = qrvqd_test::deadline();
      while (!holds_no_socket(pid) && qrvqd_test::before(until))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(holds_no_socket(pid));
      ASSERT_TRUE(tell_reader(fifo, "end\n"));
    }
    ASSERT_TRUE(wait_for_state(pid, ChildState::Ended));
    ASSERT_TRUE(run_until(sel, c.done, 20));
    EXPECT_EQ(0, c.exit_code);
    EXPECT_TRUE(sel.is_empty());
    const size_t written = std::stoul(file_text(count_file));
    const std::string out = c.output();
    EXPECT_EQ(written, out.size());
    size_t wrong = 0;
    while (wrong < out.size() && static_cast<unsigned char>(out[wrong]) == wrong % 256) ++wrong;
    EXPECT_EQ(out.size(), wrong) << "the output differs from what was written at byte " << wrong;
  }
}

// The command's copy of its child's end is never inherited by a child
// started later, by another command or by the application itself: that
// child would hold the output open after the command's child has ended.
TEST(SysAsyncCommand, LaterChildrenDoNotHoldACommandsOutputOpen) {
  const bool kByTheApplication = true;
  for (const bool by_application : {false, kByTheApplication}) {
    SCOPED_TRACE(by_application ? "started by the application" : "started by another command");
    Selector2 sel(false);
    CommandProbe c(&sel);
    c.consume = 0;
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "read x; printf %s \"$x\"; exit 5"}, true));
    const pid_t pid = c.pid();
    CommandProbe other(&sel);
    pid_t later = -1;
    if (by_application) {
      // Started the plain way, which keeps every descriptor not marked
      // close-on-exec.
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
      ASSERT_EQ(0, ::posix_spawn(&later, "/bin/sleep", nullptr, nullptr, argv, environ));
    } else {
      ASSERT_EQ(0, other.start("/bin/sh", {"-c", "exec sleep 60"}, true));
      later = other.pid();
    }
    c.write("ok\n", 3);
    EXPECT_TRUE(run_until(sel, c.done, 20)) << "the output did not end with the child";
    EXPECT_EQ("ok", c.offered.back());
    EXPECT_EQ(5, c.exit_code);
    clean_up(later);
    clean_up(pid);
  }
}

// Input that a child that has gone can no longer take (written after it went,
// or still pending when it went) stays pending, without a SIGPIPE ending the
// application and without a write handler firing on a descriptor that can
// take nothing; a new child started then gets it.
TEST(SysAsyncCommand, InputAChildThatHasGoneCannotTakeWaitsForTheNextChild) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &dfl, &old));
  struct Case {
    const char* name;
    const char* script;
    bool write_after_end;
    size_t size;
  };
  const Case cases[] = {
      {"written after the child has gone", "exit 0", true, size_t{1} << 20},
      {"pending when the child goes", "head -c 1 >/dev/null; exit 0", false, size_t{8} << 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string input = positional_bytes(k.size);
    Selector2 sel(false);
    CommandProbe c(&sel);
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", k.script}, true));
    if (k.write_after_end) {
      ASSERT_TRUE(run_until(sel, c.done, 20));
    }
    c.write(input.data(), input.size());
    ASSERT_TRUE(run_until(sel, c.done, 20));
    ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return !c.writing(); }));
    // Nothing fires on the dead descriptor any more.
    const long calls = c.write_ready_calls;
    dispatch_for(sel, 200);
    EXPECT_EQ(calls, c.write_ready_calls);
    EXPECT_FALSE(c.writing());
    // The next child echoes what it gets; once all pending input has gone
    // out, the end of input lets it finish.
    c.done = false;
    c.offered.clear();
    ASSERT_EQ(0, c.start("/bin/sh", {"-c", "exec cat"}, true));
    c.write(nullptr, 0);
    ASSERT_TRUE(qrvqd_test::run_until(sel, [&] { return !c.writing(); }));
    ASSERT_EQ(0, ::shutdown(c.descriptor(), SHUT_WR));
    ASSERT_TRUE(run_until(sel, c.done, 20));
    const std::string echoed = c.output();
    ASSERT_FALSE(echoed.empty()) << "the pending input was lost";
    ASSERT_LE(echoed.size(), input.size());
    EXPECT_TRUE(echoed == input.substr(input.size() - echoed.size()))
        << "what arrived is not the input's tail";
  }
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &old, nullptr));
}

}  // namespace
