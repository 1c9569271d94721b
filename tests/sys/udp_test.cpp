/*
 * Exercises the UDP and multicast wrappers on loopback: binding with and without address reuse,
 * send and receive with the sender's address, zero-length and truncated datagrams, non-blocking
 * failure, receive timestamps, and joining and leaving a group. Ports are chosen by the system, by
 * binding to 0, and read back with sys_getsockname. Failures are checked both by return code and
 * by the line the wrapper writes to the captured log.
 */
#include <vorn/sys/networking.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/time.h>

#include "log_capture.h"

using namespace vorn;

namespace {

const unsigned BUS_GROUP = 0xE0004C1E;  // 224.0.76.30

// Binds to loopback and records the port it got. If the bind fails, sock stays -1 and port stays
// 0, so a test can detect a failed bind from sock.
struct Udp {
  int sock = -1;
  unsigned short port = 0;
  explicit Udp(bool reuse = false, unsigned short want_port = 0) {
    if (sys_udp_bind(&sock, SYS_LOCALHOST, want_port, reuse) == 0) {
      unsigned ip = 0;
      sys_getsockname(sock, &ip, &port);
    }
  }
  ~Udp() { sys_close_socket(sock); }
};

}  // namespace

TEST(SysUdp, SharedPortNeedsReuseOnBothSockets) {
  qrvqd_test::LogCapture log;
  int first = -1, second = -1;
  // sys_udp_open binds to every address, so the reported ip is 0. With reuse set, a second socket
  // may take the same port.
  ASSERT_EQ(0, sys_udp_open(&first, 0, true));
  unsigned ip = 0;
  unsigned short port = 0;
  ASSERT_EQ(0, sys_getsockname(first, &ip, &port));
  EXPECT_EQ(0u, ip);
  EXPECT_EQ(0, sys_udp_open(&second, port, true));
  sys_close_socket(second);

  int plain = -1;
  ASSERT_EQ(0, sys_udp_open(&plain, 0, false));
  ASSERT_EQ(0, sys_getsockname(plain, &ip, &port));
  int clash = 1234;
  // Without reuse on either socket the port clashes. The result is the errno 98 that the log line
  // also carries, and the out socket is set to -1 rather than left at its earlier value.
  EXPECT_EQ(98, sys_udp_open(&clash, port, false));
  EXPECT_EQ(-1, clash);
  EXPECT_TRUE(log.contains("sys_udp_open() bind(" + std::to_string(port) + ") errno:98"));

  clash = 1234;
  EXPECT_EQ(98, sys_udp_bind(&clash, SYS_LOCALHOST, port, false));
  EXPECT_EQ(-1, clash);
  EXPECT_TRUE(log.contains("sys_udp_open bind(" + std::to_string(port) + ") errno:98"));
  sys_close_socket(plain);
  sys_close_socket(first);
}

TEST(SysUdp, DatagramCarriesSenderAddressAndPort) {
  Udp rx, tx;
  ASSERT_GE(rx.sock, 0);
  ASSERT_GE(tx.sock, 0);
  int n = 0;
  ASSERT_EQ(0, sys_sendto(tx.sock, "0123456789", 10, &n, SYS_LOCALHOST, rx.port));
  EXPECT_EQ(10, n);
  char buf[64] = {};
  unsigned from = 0;
  unsigned short from_port = 0;
  ASSERT_EQ(0, sys_recvfrom(rx.sock, buf, sizeof(buf), &n, &from, &from_port));
  EXPECT_EQ(10, n);
  EXPECT_EQ(0, std::memcmp(buf, "0123456789", 10));
  EXPECT_EQ(SYS_LOCALHOST, from);
  EXPECT_EQ(tx.port, from_port);

  ASSERT_EQ(0, sys_sendto(tx.sock, "abc", 3, &n, SYS_LOCALHOST, rx.port));
  ASSERT_EQ(0, sys_recvfrom(rx.sock, buf, sizeof(buf), &n, nullptr, nullptr));
  EXPECT_EQ(3, n);
}

TEST(SysUdp, EmptyDatagramIsASuccessWithCountZero) {
  Udp rx, tx;
  int n = -1;
  ASSERT_EQ(0, sys_sendto(tx.sock, "", 0, &n, SYS_LOCALHOST, rx.port));
  EXPECT_EQ(0, n);
  char buf[8];
  n = -1;
  EXPECT_EQ(0, sys_recvfrom(rx.sock, buf, sizeof(buf), &n, nullptr, nullptr));
  // A zero-length datagram arrives as a message of its own and is reported as success with count
  // 0.
  EXPECT_EQ(0, n);
}

TEST(SysUdp, LongDatagramIsCutToTheBuffer) {
  Udp rx, tx;
  int n = 0;
  ASSERT_EQ(0, sys_sendto(tx.sock, "0123456789", 10, &n, SYS_LOCALHOST, rx.port));
  char buf[4];
  ASSERT_EQ(0, sys_recvfrom(rx.sock, buf, sizeof(buf), &n, nullptr, nullptr));
  // The datagram's other 6 bytes are dropped: the count is what fit in the buffer, not the length
  // that was sent.
  EXPECT_EQ(4, n);
}

TEST(SysUdp, FailedReceiveReportsErrnoAndZeroCount) {
  Udp rx;
  sys_so_set_blocking(rx.sock, false);
  char buf[4];
  int n = 5;
  // With nothing queued on a non-blocking socket, both forms of receive return
  // SYS_ERROR_EWOULDBLOCK and reset the count from 5 to 0.
  EXPECT_EQ(SYS_ERROR_EWOULDBLOCK, sys_recvfrom(rx.sock, buf, sizeof(buf), &n, nullptr, nullptr));
  EXPECT_EQ(0, n);
  long sec = 1;
  unsigned usec = 1;
  n = 5;
  EXPECT_EQ(SYS_ERROR_EWOULDBLOCK,
            sys_recvfrom(rx.sock, buf, sizeof(buf), &n, nullptr, nullptr, &sec, &usec));
  EXPECT_EQ(0, n);
}

TEST(SysUdp, ReceiveTimeComesFromKernelStampOrTheClock) {
  for (bool stamped : {true, false}) {
    Udp rx, tx;
    if (stamped) {
      ASSERT_EQ(0, sys_so_set_timestamp(rx.sock));
    }
    timeval before;
    gettimeofday(&before, nullptr);
    int n = 0;
    ASSERT_EQ(0, sys_sendto(tx.sock, "tick", 4, &n, SYS_LOCALHOST, rx.port));
    char buf[16];
    long sec = 0;
    unsigned usec = 0;
    unsigned from = 0;
    unsigned short from_port = 0;
    ASSERT_EQ(0, sys_recvfrom(rx.sock, buf, sizeof(buf), &n, &from, &from_port, &sec, &usec));
    timeval after;
    gettimeofday(&after, nullptr);
    EXPECT_EQ(4, n);
    EXPECT_EQ(SYS_LOCALHOST, from);
    EXPECT_EQ(tx.port, from_port);
    EXPECT_LT(usec, 1000000u);
    long long t = sec * 1000000LL + usec;
    // The reported time must lie between the clock readings taken around the exchange, though it
    // may fall up to 1000 microseconds before the first one.
    EXPECT_GE(t, before.tv_sec * 1000000LL + before.tv_usec - 1000) << stamped;
    EXPECT_LE(t, after.tv_sec * 1000000LL + after.tv_usec) << stamped;
  }
}

TEST(SysMulticast, BusGroupJoinsOnLoopbackOnceAndLeaves) {
  qrvqd_test::LogCapture log;
  int s = -1;
  ASSERT_EQ(0, sys_udp_open(&s, 0, true));
  ASSERT_EQ(0, sys_mcast_join(s, BUS_GROUP, SYS_LOCALHOST));
  // A second join of the same group on the same interface fails. Its log line names the group, the
  // interface and the descriptor, with no space before errno.
  EXPECT_EQ(98, sys_mcast_join(s, BUS_GROUP, SYS_LOCALHOST));
  EXPECT_TRUE(log.contains("sys_mcast_join() join 224.0.76.30-127.0.0.1 fd=" + std::to_string(s) +
                           "errno:98"));
  EXPECT_EQ(0, sys_mcast_unjoin(s, BUS_GROUP, SYS_LOCALHOST));
  EXPECT_NE(0, sys_mcast_unjoin(s, BUS_GROUP, SYS_LOCALHOST));
  EXPECT_TRUE(log.contains("sys_mcast_unjoin() unjoin 224.0.76.30-127.0.0.1 fd="));
  sys_close_socket(s);
}

TEST(SysMulticast, GroupDatagramReachesAMemberOnLoopback) {
  int rx = -1;
  ASSERT_EQ(0, sys_udp_open(&rx, 0, true));
  unsigned ip = 0;
  unsigned short port = 0;
  ASSERT_EQ(0, sys_getsockname(rx, &ip, &port));
  ASSERT_EQ(0, sys_mcast_join(rx, BUS_GROUP, SYS_LOCALHOST));
  int tx = -1;
  ASSERT_EQ(0, sys_udp_open(&tx, 0, false));
  ASSERT_EQ(0, sys_so_set_mcast_if(tx, SYS_LOCALHOST));
  // With TTL 0 the datagram does not leave the host, and loopback as the outgoing interface lets
  // the socket that joined there receive it.
  ASSERT_EQ(0, sys_so_set_ttl(tx, 0));
  int n = 0;
  ASSERT_EQ(0, sys_sendto(tx, "bus", 3, &n, BUS_GROUP, port));
  int ready = 0;
  // Polling for readability, bounded by the 5000 timeout, comes before the blocking receive so
  // that a lost datagram fails the test instead of hanging it.
  ASSERT_EQ(0, sys_poll1(rx, 1, &ready, 5000));
  ASSERT_EQ(1, ready & 1);
  char buf[8];
  ASSERT_EQ(0, sys_recvfrom(rx, buf, sizeof(buf), &n, nullptr, nullptr));
  EXPECT_EQ(3, n);
  sys_close_socket(tx);
  sys_close_socket(rx);
}
