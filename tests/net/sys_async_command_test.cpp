#include <vorn/Selector2.h>
#include <vorn/SysAsyncCommand.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::Selector2;
using vorn::SysAsyncCommand;

class Collector : public SysAsyncCommand {
 public:
  explicit Collector(Selector2* sel) : SysAsyncCommand(sel) {}
  void on_data(const void* data, size_t size, size_t* bytes_read,
               const CompletionInfo* completion) override {
    offered.emplace_back(static_cast<const char*>(data), size);
    *bytes_read = std::min(size, consume);
    if (completion) {
      done = true;
      exit_code = completion->exit_code();
      crash = completion->crashed();
    }
  }
  std::vector<std::string> offered;
  size_t consume = static_cast<size_t>(-1);
  bool done = false;
  int exit_code = -1, crash = -1;
};

bool run_until(Selector2& sel, bool& flag) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
  Collector c(&sel);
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
  Collector c(&sel);
  c.consume = 0;
  // The child's stdin must be blocking: head and wc read it normally.
  ASSERT_EQ(0, c.start("/bin/sh", {"-c", "head -c 300000 | cksum"}, true));
  std::string input;
  for (int i = 0; i < 300000; ++i) input.push_back(static_cast<char>('a' + i % 26));
  c.write(input.data(), 150000);
  c.write(input.data() + 150000, 150000);
  ASSERT_TRUE(run_until(sel, c.done));
  // cksum of the same bytes computed independently by the shell.
  Collector ref(&sel);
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
  Collector c(&sel);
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
  Collector c(&sel);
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

// A child that closes its streams and runs on must not freeze the loop:
// the other connections of the loop are served while it runs, and the end
// state still arrives once it ends.
TEST(SysAsyncCommand, ChildThatClosesItsStreamsDoesNotHoldTheLoop) {
  Selector2 sel(false);
  struct Probe : Collector {
    using Collector::Collector;
    int pid() const { return m_c_pid; }
  } c(&sel);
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
  // poked after that, so the loop sees the end of the child's output first.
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

}  // namespace
