/*
 * Exercises the sys_ descriptor helpers on real socket pairs, pipes and loopback TCP sockets,
 * checking both the return code and the count written through the out-parameter. The "complete"
 * variants keep transferring until the request is met, the stream ends or an optional limit
 * passes. Plain calls give a single result. Other tests cover passing descriptors over Unix
 * sockets, socket names, option setters and their bounds, and single and array polls. The signal
 * tests install a SIGUSR1 handler without restart and fire it at a worker thread. This interrupts
 * a blocking call: complete calls must carry on, while plain poll must report it.
 */
#include <vorn/sys/networking.h>
#include <vorn/sys/threading.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <chrono>

using namespace vorn;

namespace {

// A connected AF_UNIX stream pair; both ends stay -1 when socketpair fails.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    // Closing -1 returns 0 without a call (see the close test below), so ends already dropped by
    // close_b are harmless here.
    sys_close_socket(a);
    sys_close_socket(b);
  }
  void close_b() {
    sys_close_socket(b);
    b = -1;
  }
};

// The handler only has to exist: with SIGUSR1 caught rather than at its default, the signal
// interrupts a blocking call instead of ending the process.
void on_signal(int) {}

// Installs a SIGUSR1 handler without SA_RESTART for the scope.
struct InterruptingSignal {
  struct sigaction old;
  InterruptingSignal() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // The zeroed sa_flags is what leaves SA_RESTART out; the previous disposition goes into old so
    // the destructor can put it back.
    sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

}  // namespace

// Once the peer has closed, a read reports SYS_ERROR_ECLOSED rather than success with zero bytes,
// and n is reset from 99 to 0. A zero-length request on the same socket still succeeds.
TEST(SysIo, ReadAfterPeerClosedIs32AndEmptyRequestIsSuccess) {
  SocketPair p;
  p.close_b();
  char buf[10];
  int n = 99;
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read(p.a, buf, 10, &n));
  EXPECT_EQ(0, n);
  n = 99;
  EXPECT_EQ(0, sys_read(p.a, buf, 0, &n));
  EXPECT_EQ(0, n);
}

TEST(SysIo, EmptyNonBlockingReadIs11) {
  SocketPair p;
  ASSERT_EQ(0, sys_so_set_blocking(p.a, false));
  char buf[4];
  int n = 99;
  // With no data on a non-blocking socket the call returns EWOULDBLOCK, and n is written as 0
  // rather than left at 99.
  EXPECT_EQ(SYS_ERROR_EWOULDBLOCK, sys_read(p.a, buf, 4, &n));
  EXPECT_EQ(0, n);
}

TEST(SysIo, SocketWriteToVanishedPeerIs32WithoutSignal) {
  // SIGPIPE at its default action would end this test program.
  SocketPair p;
  p.close_b();
  int n = 99;
  // Reaching this check at all shows no SIGPIPE was raised; the broken connection surfaces as
  // SYS_ERROR_ECLOSED with n 0.
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_write_socket(p.a, "hello", 5, &n));
  EXPECT_EQ(0, n);
}

TEST(SysIo, ReadWriteMoveBytesAndReportCounts) {
  SocketPair p;
  int n = 0;
  ASSERT_EQ(0, sys_write(p.a, "abcde", 5, &n));
  EXPECT_EQ(5, n);
  // Zero-filled so the five bytes read form a terminated string for EXPECT_STREQ.
  char buf[16] = {};
  ASSERT_EQ(0, sys_read(p.b, buf, sizeof(buf), &n));
  EXPECT_EQ(5, n);
  EXPECT_STREQ("abcde", buf);
}

TEST(SysIo, CompleteReadReportsBytesBeforeEndOfStream) {
  SocketPair p;
  char data[40];
  std::memset(data, 'x', sizeof(data));
  int n = 0;
  ASSERT_EQ(0, sys_write_complete(p.b, data, 40, &n));
  p.close_b();
  char buf[100];
  // Asked for 100, the complete read gathers all 40 bytes, then meets end of stream. It returns
  // ECLOSED, yet n is 40, so callers must look at n even on an error.
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read_complete(p.a, buf, 100, &n));
  EXPECT_EQ(40, n);
}

// The reader blocks in a complete read of 6 bytes. It receives "abc", is interrupted five times,
// 10 ms apart, and must then take "def" and return 0 with all six bytes in order.
TEST(SysIo, CompleteReadGathersPortionsAcrossSignals) {
  InterruptingSignal sig;
  SocketPair p;
  char buf[6] = {};
  int n = 0;
  std::atomic<int> rc{-100};
  pthread_t reader_id;
  std::atomic<bool> started{false};
  std::thread reader([&] {
    // The id is stored before the atomic started flag is set, so once the main thread sees started
    // it can signal this thread.
    reader_id = pthread_self();
    started = true;
    rc = sys_read_complete(p.a, buf, 6, &n);
  });
  while (!started) sys_thread_sleep(1);
  int w = 0;
  sys_write(p.b, "abc", 3, &w);
  for (int i = 0; i < 5; ++i) {
    pthread_kill(reader_id, SIGUSR1);
    sys_thread_sleep(10);
  }
  sys_write(p.b, "def", 3, &w);
  reader.join();
  EXPECT_EQ(0, rc.load());
  EXPECT_EQ(6, n);
  EXPECT_EQ(0, std::memcmp(buf, "abcdef", 6));
}

// With 0 and then 30 bytes waiting, a read of 100 under a 200 limit times out and reports exactly
// the bytes received. n is preset to -1 to show it is written.
TEST(SysIo, LimitedReadTimesOutWithTheCountSoFar) {
  struct Case {
    int sent;
  } cases[] = {{0}, {30}};
  for (const Case& c : cases) {
    SocketPair p;
    char data[30];
    std::memset(data, 'y', sizeof(data));
    int n = 0;
    if (c.sent) {
      ASSERT_EQ(0, sys_write_complete(p.b, data, c.sent, &n));
    }
    char buf[100];
    n = -1;
    EXPECT_EQ(SYS_ERROR_ETIMEDOUT, sys_read_complete(p.a, buf, 100, &n, 200));
    EXPECT_EQ(c.sent, n);
  }
}

TEST(SysIo, LimitedTransfersOfNothingMakeNoCall) {
  // An invalid descriptor would fail any real call.
  int n = 99;
  // Zero-length requests, limited or not, return 0 and set n to 0, even with a null buffer.
  EXPECT_EQ(0, sys_write_complete(-1, "x", 0, &n, 100));
  EXPECT_EQ(0, n);
  n = 99;
  EXPECT_EQ(0, sys_read_complete(-1, nullptr, 0, &n, 100));
  EXPECT_EQ(0, n);
  n = 99;
  EXPECT_EQ(0, sys_read_complete(-1, nullptr, 0, &n));
  EXPECT_EQ(0, n);
}

TEST(SysIo, LimitedReadOfPipeWithClosedWriterIsEndOfStreamNotTimeout) {
  int r = -1, w = -1;
  ASSERT_EQ(0, sys_pipe_open(&r, &w, false, true));
  int n = 0;
  ASSERT_EQ(0, sys_write(w, "ab", 2, &n));
  sys_close_socket(w);
  char buf[10];
  // The writer is closed after 2 bytes, so the read ends on end of stream as ECLOSED with n 2 and
  // does not wait out the 5000 limit.
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_read_complete(r, buf, 10, &n, 5000));
  EXPECT_EQ(2, n);
  sys_close_socket(r);
}

TEST(SysIo, LimitedSocketWriteToVanishedPeerIs32) {
  SocketPair p;
  p.close_b();
  int n = 99;
  // The limited socket write also turns a closed peer into ECLOSED with n 0, without SIGPIPE.
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_write_socket_complete(p.a, "abc", 3, &n, 1000));
  EXPECT_EQ(0, n);
}

TEST(SysIo, LimitedWriteFillsANonBlockingSocketThenTimesOut) {
  SocketPair p;
  ASSERT_EQ(0, sys_so_set_blocking(p.a, false));
  // 8 << 20 = 8388608 bytes, with nobody reading the other end. The write fills what the socket
  // takes and then times out after the 50 limit with a partial count.
  std::vector<char> big(8 << 20, 'z');
  int n = 0;
  EXPECT_EQ(SYS_ERROR_ETIMEDOUT,
            sys_write_complete(p.a, big.data(), static_cast<int>(big.size()), &n, 50));
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(big.size()));
}

TEST(SysDescriptors, CloseIgnoresInvalidAndReportsDoubleClose) {
  // -1 returns 0. A real descriptor from dup(0) closes once with 0, and closing it a second time
  // gives EBADF.
  EXPECT_EQ(0, sys_close_socket(-1));
  int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, sys_close_socket(fd));
  EXPECT_EQ(SYS_ERROR_EBADF, sys_close_socket(fd));
}

// sys_pipe_close returns both close results packed into one int, one per 16-bit half. Closing
// already-closed ends gives the same error for both, (9 << 16) | 9 = 589824 + 9 = 589833,
// whichever the third argument.
TEST(SysDescriptors, PipeCloseCombinesBothResults) {
  int r = -1, w = -1;
  ASSERT_EQ(0, sys_pipe_open(&r, &w, true, true));
  EXPECT_EQ(0, sys_pipe_close(r, w, true));
  EXPECT_EQ((9 << 16) | 9, sys_pipe_close(r, w, true));
  EXPECT_EQ(589833, sys_pipe_close(r, w, false));
}

TEST(SysDescriptors, PipeOpenSetsTheRequestedMode) {
  // mode is preset to the opposite value each time, so a match proves sys_so_get_blocking wrote
  // it.
  for (bool block : {true, false}) {
    int r = -1, w = -1;
    ASSERT_EQ(0, sys_pipe_open(&r, &w, false, block));
    bool mode = !block;
    ASSERT_EQ(0, sys_so_get_blocking(r, &mode));
    EXPECT_EQ(block, mode);
    mode = !block;
    ASSERT_EQ(0, sys_so_get_blocking(w, &mode));
    EXPECT_EQ(block, mode);
    int n = 0;
    ASSERT_EQ(0, sys_write(w, "q", 1, &n));
    char c = 0;
    ASSERT_EQ(0, sys_read(r, &c, 1, &n));
    EXPECT_EQ('q', c);
    sys_pipe_close(r, w, false);
  }
}

TEST(SysDescriptors, PassedDescriptorWorksAndIsCloseOnExec) {
  SocketPair carrier;
  int r = -1, w = -1;
  ASSERT_EQ(0, sys_pipe_open(&r, &w, false, true));
  // The write end travels over the carrier. The receiver gets a different number with
  // close-on-exec set, and a byte written into it arrives at r, showing it is the same pipe.
  ASSERT_EQ(0, sys_unix_send_socket(carrier.a, w));
  int received = -1;
  ASSERT_EQ(0, sys_unix_recv_socket(carrier.b, &received));
  ASSERT_GE(received, 0);
  EXPECT_NE(w, received);
  bool cloexec = false;
  ASSERT_EQ(0, sys_so_get_close_on_exec(received, &cloexec));
  EXPECT_TRUE(cloexec);
  int n = 0;
  ASSERT_EQ(0, sys_write(received, "k", 1, &n));
  char c = 0;
  ASSERT_EQ(0, sys_read(r, &c, 1, &n));
  EXPECT_EQ('k', c);
  sys_close_socket(received);
  sys_pipe_close(r, w, false);
}

TEST(SysDescriptors, MessageWithoutDescriptorIs22) {
  SocketPair carrier;
  int n = 0;
  // "" sends its single terminating byte with no descriptor attached. The receive then fails with
  // EINVAL and sets the output to -1.
  ASSERT_EQ(0, sys_write(carrier.a, "", 1, &n));
  int received = 1234;
  EXPECT_EQ(SYS_ERROR_EINVAL, sys_unix_recv_socket(carrier.b, &received));
  EXPECT_EQ(-1, received);
}

TEST(SysDescriptors, ReceiveFromClosedCarrierIs32AndLeavesOutputAlone) {
  SocketPair carrier;
  carrier.close_b();
  int received = 1234;
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_unix_recv_socket(carrier.a, &received));
  // Unlike the EINVAL case, a closed carrier leaves the output at 1234; sending descriptor 0 fails
  // the same way.
  EXPECT_EQ(1234, received);
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_unix_send_socket(carrier.a, 0));
}

TEST(SysDescriptors, PeerNameOfUnconnectedSocketIs107AndOutputsUntouched) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  unsigned ip = 5;
  unsigned short port = 6;
  // Both overloads return 107 for the unconnected socket and leave ip, port and the host string as
  // they were.
  EXPECT_EQ(107, sys_getpeername(s, &ip, &port));
  EXPECT_EQ(5u, ip);
  EXPECT_EQ(6, port);
  std::string host = "unchanged";
  EXPECT_EQ(107, sys_getpeername(s, &host, &port));
  EXPECT_EQ("unchanged", host);
  EXPECT_EQ(6, port);
  sys_close_socket(s);
}

TEST(SysDescriptors, NamesOfALoopbackPairMatchAcrossEnds) {
  int a = -1, b = -1;
  // A connected pair of loopback TCP sockets: a's local name must equal b's peer name, with
  // SYS_LOCALHOST as the address.
  ASSERT_EQ(0, sys_tcp_pipe_open(&a, &b, true));
  unsigned ip_a = 0, ip_b = 0;
  unsigned short port_a = 0, port_b = 0;
  ASSERT_EQ(0, sys_getsockname(a, &ip_a, &port_a));
  ASSERT_EQ(0, sys_getpeername(b, &ip_b, &port_b));
  EXPECT_EQ(SYS_LOCALHOST, ip_a);
  EXPECT_EQ(ip_a, ip_b);
  EXPECT_EQ(port_a, port_b);
  std::string host;
  unsigned short port = 0;
  ASSERT_EQ(0, sys_getpeername(b, &host, &port));
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(port_a, port);
  sys_close_socket(a);
  sys_close_socket(b);
}

TEST(SysOptions, BufferSizesAreClampedBeforeTheyReachTheKernel) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // Each lambda sets the size and returns what the socket reports back, so equal read-backs show
  // two requests were treated alike.
  auto send_size = [&](int requested) {
    EXPECT_EQ(0, sys_so_set_send_size(s, requested));
    int v = 0;
    EXPECT_EQ(0, sys_so_get_send_size(s, &v));
    return v;
  };
  auto recv_size = [&](int requested) {
    EXPECT_EQ(0, sys_so_set_recv_size(s, requested));
    int v = 0;
    EXPECT_EQ(0, sys_so_get_recv_size(s, &v));
    return v;
  };
  // Requests of 0 and -7 read back like 1, and 1000000 like 262142, so out-of-range sizes are
  // brought to those bounds before the kernel sees them.
  EXPECT_EQ(send_size(1), send_size(0));
  EXPECT_EQ(send_size(1), send_size(-7));
  EXPECT_EQ(send_size(262142), send_size(1000000));
  EXPECT_EQ(recv_size(1), recv_size(-5));
  EXPECT_EQ(recv_size(1), recv_size(0));
  sys_close_socket(s);
}

TEST(SysOptions, MaxSegmentBelow32IsRaisedTo32) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // The kernel refuses 32 as too small; 10 and -3 must be refused the same way.
  int at32 = sys_so_set_tcp_maxseg(s, 32);
  EXPECT_EQ(at32, sys_so_set_tcp_maxseg(s, 10));
  EXPECT_EQ(at32, sys_so_set_tcp_maxseg(s, -3));
  // A normal size is accepted and read back unchanged.
  EXPECT_EQ(0, sys_so_set_tcp_maxseg(s, 1400));
  int mss = 0;
  ASSERT_EQ(0, sys_so_get_tcp_maxseg(s, &mss));
  EXPECT_EQ(1400, mss);
  sys_close_socket(s);
}

TEST(SysOptions, FlagsAndSmallOptionsRoundTrip) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  // 257 is accepted yet reads back as 1, while 200 survives the round trip unchanged.
  ASSERT_EQ(0, sys_so_set_ttl(s, 257));
  int ttl = 0;
  ASSERT_EQ(0, sys_so_get_ttl(s, &ttl));
  EXPECT_EQ(1, ttl);
  ASSERT_EQ(0, sys_so_set_ttl(s, 200));
  ASSERT_EQ(0, sys_so_get_ttl(s, &ttl));
  EXPECT_EQ(200, ttl);

  ASSERT_EQ(0, sys_so_set_mcast_if(s, SYS_LOCALHOST));
  unsigned iface = 0;
  ASSERT_EQ(0, sys_so_get_mcast_if(s, &iface));
  EXPECT_EQ(SYS_LOCALHOST, iface);

  // Going true, false, true checks both transitions; v is preset to the opposite value before each
  // getter.
  for (bool on : {true, false, true}) {
    bool v = !on;
    ASSERT_EQ(0, sys_so_set_blocking(s, on));
    ASSERT_EQ(0, sys_so_get_blocking(s, &v));
    EXPECT_EQ(on, v);
    v = !on;
    ASSERT_EQ(0, sys_so_set_close_on_exec(s, on));
    ASSERT_EQ(0, sys_so_get_close_on_exec(s, &v));
    EXPECT_EQ(on, v);
    v = !on;
    ASSERT_EQ(0, sys_so_set_keepalive(s, on));
    ASSERT_EQ(0, sys_so_get_keepalive(s, &v));
    EXPECT_EQ(on, v);
  }
  EXPECT_EQ(0, sys_so_set_timestamp(s));
  int err = -1;
  // A fresh socket has no pending error, so SO_ERROR reads 0.
  EXPECT_EQ(0, sys_so_get_so_error(s, &err));
  EXPECT_EQ(0, err);
  sys_close_socket(s);

  bool v = true;
  // After the close the getter fails with EBADF and leaves v untouched.
  EXPECT_EQ(SYS_ERROR_EBADF, sys_so_get_blocking(s, &v));
  EXPECT_TRUE(v);
}

TEST(SysPoll, TimeOutIsSuccessWithNoEvents) {
  SocketPair p;
  int ready = 99;
  // A timeout counts as success, with ready reset from 99 to 0, for both the plain and the
  // complete poll.
  EXPECT_EQ(0, sys_poll1(p.a, POLLIN, &ready, 10));
  EXPECT_EQ(0, ready);
  ready = 99;
  EXPECT_EQ(0, sys_poll1_complete(p.a, POLLIN, &ready, 10));
  EXPECT_EQ(0, ready);
}

TEST(SysPoll, SocketInErrorIsReadyForEverythingAsked) {
  unsigned short port = 0;
  ASSERT_EQ(0, allocate_ephemeral_port(&port));
  int s = -1;
  ASSERT_EQ(0, sys_tcp_connect_async(&s, SYS_LOCALHOST, port, 0, 0));
  int ready = 0;
  // Wait for the refusal to arrive, then ask only for writability.
  ASSERT_EQ(0, sys_poll1(s, POLLOUT, &ready, 5000));
  // The second poll, with no wait, asks for POLLOUT and POLLPRI on the refused socket. It expects
  // POLLERR plus both requested bits.
  ASSERT_EQ(0, sys_poll1(s, POLLOUT | POLLPRI, &ready, 0));
  EXPECT_TRUE(ready & POLLERR);
  EXPECT_TRUE(ready & POLLOUT);
  EXPECT_TRUE(ready & POLLPRI);

  // The entry with descriptor -1 is skipped and reports 0, so n counts only the one ready entry.
  sys_poll_sock_t entries[2] = {{s, POLLIN | POLLPRI, 0}, {-1, POLLIN, 0}};
  int n = 0;
  ASSERT_EQ(0, sys_poll(entries, 2, &n, 0));
  EXPECT_EQ(1, n);
  EXPECT_EQ(POLLIN | POLLPRI, entries[0].events_ready & (POLLIN | POLLPRI));
  EXPECT_EQ(0, entries[1].events_ready);
  sys_close_socket(s);
}

TEST(SysPoll, ArrayPollCountsReadyEntries) {
  SocketPair p1, p2;
  int n = 0;
  // Only p1 has data, so just its entry is ready and the count is 1.
  sys_write(p1.b, "x", 1, &n);
  sys_poll_sock_t entries[2] = {{p1.a, POLLIN, 0}, {p2.a, POLLIN, 0}};
  int ready = -1;
  ASSERT_EQ(0, sys_poll(entries, 2, &ready, 1000));
  EXPECT_EQ(1, ready);
  EXPECT_EQ(POLLIN, entries[0].events_ready);
  EXPECT_EQ(0, entries[1].events_ready);
}

TEST(SysPoll, CompletePollKeepsWaitingThroughSignals) {
  InterruptingSignal sig;
  SocketPair p;
  std::atomic<bool> started{false}, done{false};
  int rc = -100, ready = -1;
  pthread_t id;
  // t0 is taken before the thread starts, so elapsed covers the whole call despite the signals
  // every 30 ms.
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
  std::thread waiter([&] {
    id = pthread_self();
    started = true;
    rc = sys_poll1_complete(p.a, POLLIN, &ready, 300);
    elapsed = std::chrono::steady_clock::now() - t0;
    done = true;
  });
  while (!started) sys_thread_sleep(1);
  while (!done) {
    pthread_kill(id, SIGUSR1);
    sys_thread_sleep(30);
  }
  waiter.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0, ready);
  // A 300 limit must be waited out across the interruptions, ending with success and nothing
  // ready.
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
}

TEST(SysPoll, PlainPollReportsTheInterruption) {
  InterruptingSignal sig;
  SocketPair p;
  std::atomic<bool> started{false}, done{false};
  int rc = -100;
  pthread_t id;
  std::thread waiter([&] {
    id = pthread_self();
    started = true;
    int ready = 0;
    rc = sys_poll1(p.a, POLLIN, &ready, 20000);
    done = true;
  });
  while (!started) sys_thread_sleep(1);
  // Signals keep coming until the thread finishes, since one sent before it enters poll would only
  // run the handler.
  while (!done) {
    pthread_kill(id, SIGUSR1);
    sys_thread_sleep(20);
  }
  waiter.join();
  // The plain poll returns SYS_ERROR_EINTR long before its 20000 limit.
  EXPECT_EQ(SYS_ERROR_EINTR, rc);
}
