/*
 * Exercises the TCP connect, listen and accept calls, Unix-domain listeners and the connected
 * socket pair (sys_tcp_pipe_open) against real loopback sockets. Small helpers build listeners on
 * ephemeral ports, read TCP_NODELAY and count the process's open descriptors. The pipe tests set
 * sys_detail::pipe_listening_hook through HookScope, so a foreign connection can reach the pair's
 * listener before the real peer does, and they share results with the hook through globals. The
 * descriptor test runs in a forked child with a lowered descriptor limit, so the parent's limit
 * stays unchanged.
 */
#include <vorn/sys/networking.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "descriptor_limit.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "sys/sys_internal.h"

using namespace vorn;

namespace {

// A listener on 127.0.0.1 with an ephemeral port.
struct Listener {
  int sock = -1;
  unsigned short port = 0;
  // sock stays -1 and port 0 when opening fails, so tests check sock before use.
  explicit Listener(bool reuse = false) {
    if (sys_tcp_server_open(&sock, 0, reuse, SYS_LOCALHOST, 0, 0) == 0) {
      unsigned ip = 0;
      sys_getsockname(sock, &ip, &port);
    }
  }
  ~Listener() { sys_close_socket(sock); }
};

// Returns the TCP_NODELAY value, or -1 when getsockopt fails and leaves v untouched.
int nodelay(int s) {
  int v = -1;
  socklen_t len = sizeof(v);
  getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v;
}

int open_descriptor_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  // "." and ".." are skipped; the subtraction removes the descriptor opendir itself holds.
  return n - 1;  // the listing's own descriptor
}

// A temp dir named by its text path, as these tests build paths by hand.
struct TempDir : qrvqd_test::TempDir {
  TempDir() : qrvqd_test::TempDir("sys_test"), path(qrvqd_test::TempDir::path().string()) {}
  std::string path;
};

}  // namespace

TEST(SysTcp, ConnectToClosedPortIsRefusedWithAndWithoutLimit) {
  unsigned short port = 0;
  // The allocated port is released again, so nothing listens there and each limit value, -1, 0 and
  // 1000, must see a refusal.
  ASSERT_EQ(0, allocate_ephemeral_port(&port));
  for (int limit : {-1, 0, 1000}) {
    int s = 1234;
    EXPECT_EQ(SYS_ERROR_ECONNREFUSED, sys_tcp_connect(&s, SYS_LOCALHOST, port, limit, 0, 0))
        << limit;
    EXPECT_EQ(-1, s) << limit;
  }
}

TEST(SysTcp, TimedConnectToListenerWithFullBacklogTimesOut) {
  // A listener whose accept queue is full drops further handshakes, so a
  // connect to it neither succeeds nor fails until the limit.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  sockaddr_in at;
  std::memset(&at, 0, sizeof(at));
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(SYS_LOCALHOST);
  ASSERT_EQ(0, ::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
  // A zero backlog lets the accept queue fill after very few connections.
  ASSERT_EQ(0, ::listen(l, 0));
  unsigned ip = 0;
  unsigned short port = 0;
  ASSERT_EQ(0, sys_getsockname(l, &ip, &port));

  std::vector<int> fillers;
  bool full = false;
  // At most 16 asynchronous connects; the first one not writable within 200 ms shows the queue is
  // full and handshakes are being dropped.
  for (int i = 0; i < 16 && !full; ++i) {
    int f = -1;
    ASSERT_EQ(0, sys_tcp_connect_async(&f, SYS_LOCALHOST, port, 0, 0));
    fillers.push_back(f);
    int ready = 0;
    sys_poll1(f, POLLOUT, &ready, 200);
    full = (ready & POLLOUT) == 0;
  }
  ASSERT_TRUE(full) << "backlog never filled";

  qrvqd_test::LogCapture log;
  int s = 1234;
  EXPECT_EQ(SYS_ERROR_ETIMEDOUT, sys_tcp_connect(&s, SYS_LOCALHOST, port, 200, 0, 0));
  EXPECT_EQ(-1, s);
  // take() drains the captured log, so an empty result means the time-out wrote nothing.
  EXPECT_TRUE(log.take().empty()) << "a time-out is not logged";
  for (int f : fillers) sys_close_socket(f);
  sys_close_socket(l);
}

TEST(SysTcp, TimedConnectGivesABlockingNoDelaySocketWithClampedBuffers) {
  Listener l;
  ASSERT_GE(l.sock, 0);
  int s = -1;
  ASSERT_EQ(0, sys_tcp_connect(&s, SYS_LOCALHOST, l.port, 1000, 1000000, 0));
  bool blocking = false;
  ASSERT_EQ(0, sys_so_get_blocking(s, &blocking));
  EXPECT_TRUE(blocking);
  EXPECT_EQ(1, nodelay(s));

  // The reference socket shows what the kernel grants for the same requests, a 262142-byte send
  // buffer and SYS_MAX_SOCKET_BUFFER_SIZE for receive, so the comparison does not depend on how
  // the kernel rounds sizes.
  int reference = ::socket(AF_INET, SOCK_STREAM, 0);
  sys_so_set_send_size(reference, 262142);
  sys_so_set_recv_size(reference, SYS_MAX_SOCKET_BUFFER_SIZE);
  int want_send = 0, want_recv = 0, got_send = 0, got_recv = 0;
  sys_so_get_send_size(reference, &want_send);
  sys_so_get_recv_size(reference, &want_recv);
  sys_so_get_send_size(s, &got_send);
  sys_so_get_recv_size(s, &got_recv);
  EXPECT_EQ(want_send, got_send);
  EXPECT_EQ(want_recv, got_recv);

  int peer = -1;
  unsigned peer_ip = 0;
  unsigned short peer_port = 0;
  ASSERT_EQ(0, sys_tcp_accept(l.sock, &peer, &peer_ip, &peer_port));
  unsigned own_ip = 0;
  unsigned short own_port = 0;
  ASSERT_EQ(0, sys_getsockname(s, &own_ip, &own_port));
  // The accepted peer's address must equal the connector's own name, proving the accept reports
  // the right endpoint.
  EXPECT_EQ(own_ip, peer_ip);
  EXPECT_EQ(own_port, peer_port);
  // The accepted socket is expected to have TCP_NODELAY set as well.
  EXPECT_EQ(1, nodelay(peer));
  int n = 0;
  ASSERT_EQ(0, sys_write_socket(s, "ping", 4, &n));
  char buf[4];
  ASSERT_EQ(0, sys_read_complete(peer, buf, 4, &n, 1000));
  sys_close_socket(reference);
  sys_close_socket(peer);
  sys_close_socket(s);
}

TEST(SysTcp, AsyncConnectReturnsANonBlockingSocketThatCompletes) {
  Listener l;
  int s = -1;
  ASSERT_EQ(0, sys_tcp_connect_async(&s, SYS_LOCALHOST, l.port, 0, 0));
  bool blocking = true;
  ASSERT_EQ(0, sys_so_get_blocking(s, &blocking));
  EXPECT_FALSE(blocking);
  int ready = 0;
  ASSERT_EQ(0, sys_poll1(s, POLLOUT, &ready, 5000));
  EXPECT_TRUE(ready & POLLOUT);
  int err = -1;
  ASSERT_EQ(0, sys_so_get_so_error(s, &err));
  EXPECT_EQ(0, err);
  sys_close_socket(s);
}

TEST(SysTcp, ListenerOnAPortInUseFailsWith98AndSaysWhere) {
  Listener l;
  qrvqd_test::LogCapture log;
  int s = 1234;
  // 98 is the bind error for a port already in use, and the log must name the address tried.
  EXPECT_EQ(98, sys_tcp_server_open(&s, l.port, false, SYS_LOCALHOST, 0, 0));
  EXPECT_EQ(-1, s);
  EXPECT_TRUE(
      log.contains("sys_tcp_server_open bind(127.0.0.1:" + std::to_string(l.port) + ") errno:98"));

  int any = -1;
  // An address of 0 binds every local interface, so getsockname reports ip 0 with a chosen port.
  ASSERT_EQ(0, sys_tcp_server_open(&any, 0, false, 0, 0, 0));
  unsigned ip = 1;
  unsigned short port = 0;
  ASSERT_EQ(0, sys_getsockname(any, &ip, &port));
  EXPECT_EQ(0u, ip);
  EXPECT_NE(0, port);
  sys_close_socket(any);
}

TEST(SysTcp, AcceptWithNothingPendingIs11) {
  Listener l;
  // With the listener non-blocking, an empty queue yields SYS_ERROR_EWOULDBLOCK instead of
  // waiting.
  ASSERT_EQ(0, sys_so_set_blocking(l.sock, false));
  int s = 1234;
  EXPECT_EQ(SYS_ERROR_EWOULDBLOCK, sys_tcp_accept(l.sock, &s, nullptr, nullptr));
  EXPECT_EQ(-1, s);

  int c = -1;
  ASSERT_EQ(0, sys_tcp_connect(&c, SYS_LOCALHOST, l.port, 1000, 0, 0));
  int ready = 0;
  // Waiting for POLLIN ensures the connection is queued before the non-blocking accept.
  sys_poll1(l.sock, POLLIN, &ready, 5000);
  EXPECT_EQ(0, sys_tcp_accept(l.sock, &s, nullptr, nullptr));
  EXPECT_GE(s, 0);
  sys_close_socket(s);
  sys_close_socket(c);
}

TEST(SysTcp, EphemeralPortIsFreeAfterwards) {
  unsigned short port = 0;
  ASSERT_EQ(0, allocate_ephemeral_port(&port));
  EXPECT_NE(0, port);
  int s = -1;
  // Opening with reuse true on the port allocate_ephemeral_port just returned must succeed.
  EXPECT_EQ(0, sys_tcp_server_open(&s, port, true, SYS_LOCALHOST, 0, 0));
  sys_close_socket(s);
}

TEST(SysUnixListener, StaleSocketFileIsReplacedAndClientsConnect) {
  TempDir dir;
  std::string path = dir.path + "/svc.sock";
  int first = -1;
  ASSERT_EQ(0, sys_unix_server_open(&first, path, false));
  sys_close_socket(first);  // leaves the socket file behind

  int s = -1;
  // Passing true lets the open replace the socket file the first listener left behind.
  ASSERT_EQ(0, sys_unix_server_open(&s, path, true));
  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(0, ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  sys_close_socket(c);
  sys_close_socket(s);
}

TEST(SysUnixListener, OtherFilesAtThePathAreLeftAlone) {
  TempDir dir;
  std::string path = dir.path + "/data.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("keep me", f);
  fclose(f);
  qrvqd_test::LogCapture log;
  int s = 1234;
  // A regular file at the path is not removed, so bind fails with 98 and the file keeps its 7
  // bytes, "keep me".
  EXPECT_EQ(98, sys_unix_server_open(&s, path, false));
  EXPECT_EQ(-1, s);
  EXPECT_TRUE(log.contains("sys_unix_server_open bind(" + path + ") errno:98"));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(7, st.st_size);
}

TEST(SysUnixListener, PathTooLongForTheAddressIsRefused) {
  TempDir dir;
  std::string path = dir.path + "/" + std::string(120 - dir.path.size() - 1, 'p');
  ASSERT_EQ(120u, path.size());
  int s = 1234;
  // The path is 120 characters long, too long for the address, and the call must fail without
  // binding a truncated name.
  EXPECT_EQ(ENAMETOOLONG, sys_unix_server_open(&s, path, false));
  EXPECT_EQ(-1, s);
  // Nothing was bound under a shortened name.
  DIR* d = opendir(dir.path.c_str());
  int entries = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++entries;
  closedir(d);
  EXPECT_EQ(0, entries);

  // The expectations fit a 108-byte sun_path with room for the terminator: 107 characters bind,
  // 108 fail.
  std::string longest = dir.path + "/" + std::string(107 - dir.path.size() - 1, 'q');
  EXPECT_EQ(0, sys_unix_server_open(&s, longest, false));
  sys_close_socket(s);
  EXPECT_EQ(ENAMETOOLONG, sys_unix_server_open(&s, longest + "q", false));
}

TEST(SysTcpPipe, NonBlockingPairCarriesBytesBothWaysUntilClosed) {
  int a = -1, b = -1;
  // false requests a non-blocking pair, checked on both ends below.
  ASSERT_EQ(0, sys_tcp_pipe_open(&a, &b, false));
  for (int s : {a, b}) {
    bool blocking = true;
    ASSERT_EQ(0, sys_so_get_blocking(s, &blocking));
    EXPECT_FALSE(blocking);
  }
  int n = 0;
  char buf[16] = {};
  ASSERT_EQ(0, sys_write(a, "hello", 5, &n));
  ASSERT_EQ(0, sys_read_complete(b, buf, 5, &n, 1000));
  EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
  ASSERT_EQ(0, sys_write(b, "world", 5, &n));
  ASSERT_EQ(0, sys_read_complete(a, buf, 5, &n, 1000));
  EXPECT_EQ(0, std::memcmp(buf, "world", 5));
  sys_close_socket(a);
  // Once a is closed, reading b reports end of stream as SYS_ERROR_ECLOSED.
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read_complete(b, buf, 1, &n, 1000));
  sys_close_socket(b);
}

namespace {
// Globals carry results out of the hook, which is a plain function pointer given only the port.
int g_foreign = -1;
bool g_listener_loopback_only = false;

void connect_foreign(unsigned short port) {
  // A process on another local address could take the same port only if
  // the listener were bound to 127.0.0.1 alone.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at;
  std::memset(&at, 0, sizeof(at));
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x7F000002);
  at.sin_port = htons(port);
  g_listener_loopback_only = ::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
  ::close(probe);
  sys_tcp_connect(&g_foreign, SYS_LOCALHOST, port, 1000, 0, 0);
}

struct HookScope {
  // The destructor clears the hook even when an assertion leaves the scope early, so later pipe
  // opens run unhooked.
  explicit HookScope(void (*hook)(unsigned short)) { sys_detail::pipe_listening_hook = hook; }
  ~HookScope() { sys_detail::pipe_listening_hook = nullptr; }
};
}  // namespace

TEST(SysTcpPipe, ForeignConnectorIsRefusedAndTheRealPeerAccepted) {
  qrvqd_test::LogCapture log;
  int a = -1, b = -1;
  {
    HookScope hook(connect_foreign);
    ASSERT_EQ(0, sys_tcp_pipe_open(&a, &b, true));
  }
  ASSERT_GE(g_foreign, 0);
  EXPECT_TRUE(g_listener_loopback_only);
  unsigned a_ip = 0, b_peer_ip = 0;
  unsigned short a_port = 0, b_peer_port = 0;
  ASSERT_EQ(0, sys_getsockname(a, &a_ip, &a_port));
  ASSERT_EQ(0, sys_getpeername(b, &b_peer_ip, &b_peer_port));
  // b's peer is a's own endpoint, so the foreign connection was not the one kept.
  EXPECT_EQ(a_ip, b_peer_ip);
  EXPECT_EQ(a_port, b_peer_port);
  EXPECT_TRUE(log.contains("sys_tcp_pipe_open refused a connection from 127.0.0.1:"));

  // The intruder was hung up on.
  char c;
  int n = 0;
  int rc = sys_read_complete(g_foreign, &c, 1, &n, 2000);
  // Either an orderly close or a reset shows the intruder was hung up on.
  EXPECT_TRUE(rc == SYS_ERROR_ECLOSED || rc == SYS_ERROR_ECONNRESET) << rc;
  sys_close_socket(g_foreign);
  g_foreign = -1;

  ASSERT_EQ(0, sys_write(a, "x", 1, &n));
  ASSERT_EQ(0, sys_read(b, &c, 1, &n));
  EXPECT_EQ('x', c);
  sys_close_socket(a);
  sys_close_socket(b);
}

TEST(SysTcpPipe, FailedPairLeavesNoDescriptorBehind) {
  QRVQD_SKIP_AT_DESCRIPTOR_LIMIT();
  // In a child, so that the descriptor limit does not touch this process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exactly two free descriptor numbers: room for the listener and the
    // connecting socket, not for the accepted one.
    int highest = 0;
    // Finds the highest open descriptor below 1024.
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) highest = fd;
    for (;;) {
      // dup returns the lowest free number, so repeated dups fill every hole below highest; the
      // first result above highest, or a failure, ends the loop and is closed.
      int hole = dup(0);
      if (hole < 0 || hole > highest) {
        close(hole);
        break;
      }
    }
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // With no holes left, highest + 3 leaves exactly highest+1 and highest+2 free.
    rl.rlim_cur = static_cast<rlim_t>(highest + 3);
    setrlimit(RLIMIT_NOFILE, &rl);
    int before = open_descriptor_count();
    int a = 7, b = 7;
    int rc = sys_tcp_pipe_open(&a, &b, true);
    int after = open_descriptor_count();
    // _exit skips the child's copied gtest state and exit handlers; status 0 means the pair
    // failed, both outputs became -1 and the descriptor count is unchanged.
    _exit(rc != 0 && a == -1 && b == -1 && after == before ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}
