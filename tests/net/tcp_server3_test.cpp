/*
 * Tests IDList id reuse and TcpServer3 connection handling: accepting, echoing, deferred and
 * immediate deletion, teardown, and behaviour when descriptors run out. run_until pumps the
 * Selector2 until a test's condition holds, and connect_to opens loopback clients against the
 * server's bound port. Conn echoes input and closes on a leading 'q', while Creator counts
 * creations and destructions into a Stats object that tests poll as their completion signal.
 */
#include <vorn/Selector2.h>
#include <vorn/TcpServer3.h>
#include <vorn/detail/IDList.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "descriptor_limit.h"

namespace {

using vorn::Selector2;

// Dispatches in slices of 20 until done() holds, giving up after 5 seconds of steady time so a
// failed wait ends in a false result for ASSERT_TRUE instead of a hang.
bool run_until(Selector2& sel, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    sel.dispatch(20, nullptr);
  }
  return true;
}

// The connect is blocking; a failure is only recorded by EXPECT_EQ, and the socket is still
// returned.
int connect_to(unsigned short port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(0, ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  return s;
}

struct Stats {
  int created = 0, destroyed = 0;
  bool close_in_open = false;
};

class Conn : public vorn::TcpServerConnection2 {
 public:
  explicit Conn(Stats* s) : m_stats(s) {}
  void on_open() override {
    if (m_stats->close_in_open) close(0);
  }
  // Input starting with 'q' closes the connection without echoing; any other input is written back
  // in full and reported as consumed.
  void on_data(void* data, size_t len, size_t* consumed) override {
    if (len > 0 && static_cast<char*>(data)[0] == 'q') {
      close(0);
      return;
    }
    write(data, len);
    *consumed = len;
  }
  Stats* m_stats;
};

// The destroyed counter is how tests see that the server has actually released a connection.
struct Creator : vorn::TcpConnectionCreator<Conn> {
  explicit Creator(Stats* s) : stats(s) {}
  std::unique_ptr<Conn> create() {
    ++stats->created;
    return std::unique_ptr<Conn>(new Conn(stats));
  }
  void destroy(Conn* c) {
    ++stats->destroyed;
    delete c;
  }
  Stats* stats;
};

typedef vorn::TcpServer3<Conn, Creator> Server;

// Collects ids in the server's iteration order, so tests can check both reuse and placement.
std::vector<unsigned> ids(Server& s) {
  std::vector<unsigned> out;
  for (Conn* c : s) out.push_back(c->get_id());
  return out;
}

TEST(IDList, IdsStartAtOneAndFreedOnesComeBackOldestFirst) {
  vorn::IDList<int> l;
  unsigned a, b, c, d, e;
  l.push_back(10, &a);
  l.push_back(20, &b);
  l.push_back(30, &c);
  EXPECT_EQ((std::vector<unsigned>{1, 2, 3}), (std::vector<unsigned>{a, b, c}));
  // Only ids 1 to 3 are held, so erasing 0 and 99 must leave the list unchanged.
  l.erase(2);
  l.erase(1);
  l.erase(0);
  l.erase(99);
  // Ids were freed as 2 then 1, so the next two pushes get 2 and then 1, whichever end they are
  // added at.
  l.push_back(40, &d);
  l.push_front(50, &e);
  EXPECT_EQ(2u, d);
  EXPECT_EQ(1u, e);
  EXPECT_EQ(50, *l.begin());
  EXPECT_EQ(l.end(), l.find(7));
  EXPECT_EQ(40, *l.find(2));
}

TEST(TcpServer3, AcceptsNumbersAndDeletesClosedConnectionsOnTheNextTimerPass) {
  Selector2 sel(false);
  Stats stats;
  Server server(std::unique_ptr<Creator>(new Creator(&stats)), &sel);
  server.set_multiple_accept();
  ASSERT_EQ(0, server.open(0, vorn::SYS_LOCALHOST));
  ASSERT_NE(0, server.local_port());
  EXPECT_EQ(server.local_port(), server.get_port());
  int c1 = connect_to(server.local_port());
  int c2 = connect_to(server.local_port());
  int c3 = connect_to(server.local_port());
  ASSERT_TRUE(run_until(sel, [&] { return server.size() == 3; }));
  EXPECT_EQ((std::vector<unsigned>{1, 2, 3}), ids(server));
  // The second closes itself; it stays listed until the delete timer runs.
  ASSERT_EQ(1, ::send(c2, "q", 1, MSG_NOSIGNAL));
  // Waiting on the destroy count rather than size confirms the close was acted on.
  ASSERT_TRUE(run_until(sel, [&] { return stats.destroyed == 1; }));
  EXPECT_EQ(2u, server.size());
  int c4 = connect_to(server.local_port());
  int c5 = connect_to(server.local_port());
  ASSERT_TRUE(run_until(sel, [&] { return server.size() == 4; }));
  // Connection 2 left the order as 1,3; c4 reuses the freed id 2 at the tail and c5 gets the new
  // id 4.
  EXPECT_EQ((std::vector<unsigned>{1, 3, 2, 4}), ids(server));
  // Echo still works on an accepted connection.
  ASSERT_EQ(2, ::send(c1, "hi", 2, MSG_NOSIGNAL));
  char buf[4];
  // The non-blocking recv sits inside the predicate so the selector keeps running until the echoed
  // 2 bytes arrive.
  ASSERT_TRUE(run_until(sel, [&] { return ::recv(c1, buf, sizeof(buf), MSG_DONTWAIT) == 2; }));
  for (int fd : {c1, c2, c3, c4, c5}) ::close(fd);
}

TEST(TcpServer3, ConnectionClosedInOnOpenIsDestroyedAtOnce) {
  Selector2 sel(false);
  Stats stats;
  stats.close_in_open = true;
  Server server(std::unique_ptr<Creator>(new Creator(&stats)), &sel);
  ASSERT_EQ(0, server.open(0, vorn::SYS_LOCALHOST));
  int c = connect_to(server.local_port());
  ASSERT_TRUE(run_until(sel, [&] { return stats.destroyed == 1; }));
  EXPECT_EQ(0u, server.size());
  char b;
  // A read of 0 is end-of-file.
  EXPECT_EQ(0, ::read(c, &b, 1));  // the peer sees its socket closed
  ::close(c);
}

TEST(TcpServer3, DestroyingTheListenerClosesAndDestroysEveryConnection) {
  Selector2 sel(false);
  Stats stats;
  int c1, c2;
  {
    Server server(std::unique_ptr<Creator>(new Creator(&stats)), &sel);
    server.set_multiple_accept();
    ASSERT_EQ(0, server.open(0, vorn::SYS_LOCALHOST));
    c1 = connect_to(server.local_port());
    c2 = connect_to(server.local_port());
    ASSERT_TRUE(run_until(sel, [&] { return server.size() == 2; }));
  }
  // Leaving the scope above destroyed the server, which must have destroyed both connections and
  // unregistered everything from the selector.
  EXPECT_EQ(2, stats.destroyed);
  EXPECT_TRUE(sel.is_empty());
  ::close(c1);
  ::close(c2);
}

TEST(TcpServer3, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
  QRVQD_SKIP_AT_DESCRIPTOR_LIMIT();
  Selector2 sel(false);
  Stats stats;
  Server server(std::unique_ptr<Creator>(new Creator(&stats)), &sel);
  ASSERT_EQ(0, server.open(0, vorn::SYS_LOCALHOST));
  int c = connect_to(server.local_port());
  // Use up every descriptor below a lowered limit.
  rlimit old;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &old));
  std::vector<int> hogs;
  for (;;) {
    // Duplicates stdin until allocation fails, capped at 100000, to fill the descriptor table.
    int fd = ::dup(0);
    if (fd < 0) break;
    hogs.push_back(fd);
    if (hogs.size() > 100000) break;
  }
  rlimit lowered = old;
  // Setting the limit to one above the highest held descriptor leaves no free slot for accept; 16
  // is used if nothing was duplicated.
  lowered.rlim_cur = static_cast<rlim_t>(hogs.empty() ? 16 : hogs.back() + 1);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
  int cycles = 0;
  sel.dispatch(0, nullptr);  // the accept fails with EMFILE and pauses
  // While paused, a readable listener must not wake the loop: a spin would
  // run many quick cycles here.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) {
    sel.dispatch(10, nullptr);
    ++cycles;
  }
  // With 10-unit waits over 50 ms, a paused listener yields about five cycles; a spinning one
  // would run far more.
  EXPECT_LE(cycles, 10);
  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &old));
  // With descriptors freed and the limit restored, the pending client must now be accepted,
  // showing the pause ends.
  ASSERT_TRUE(run_until(sel, [&] { return server.size() == 1; }));
  ::close(c);
}

}  // namespace
