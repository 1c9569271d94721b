/*
 * Tests the second-generation TCP connection classes on real loopback sockets driven by a
 * Selector2 loop. Each test builds a TestClient or an EchoServerConn whose overridden hooks count
 * calls into an Events record, then steps the loop with run_until until a condition holds or five
 * seconds pass. Listener gives each test a loopback listening socket, whose accepted end the test
 * uses to read, send, reset or hang up. The closer registered through set_func and the on_close
 * hook are counted apart, so a test can tell which end-of-connection paths ran.
 */
#include <vorn/Selector2.h>
#include <vorn/TcpConnection2.h>
#include <vorn/sys/networking.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using vorn::Selector2;
using vorn::TcpConnection2;

// Runs the loop until `done` holds; false after 5 s.
bool run_until(Selector2& sel, const std::function<bool()>& done) {
  // The deadline is fixed once, so the total wait is bounded no matter how many dispatch rounds
  // run.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is checked before any dispatch, so one that already holds returns true without
  // touching the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    sel.dispatch(20, nullptr);
  }
  return true;
}

// Binds to port 0 so the kernel picks a free port, then reads it back into `port`; the address
// written to `ip` is not used.
struct Listener {
  vorn::sys_socket_t fd = -1;
  unsigned short port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    EXPECT_EQ(0, ::listen(fd, backlog));
    unsigned ip;
    EXPECT_EQ(0, vorn::sys_getsockname(fd, &ip, &port));
  }
  // Closes whatever `fd` holds at the end, so a test that closes the listener itself must put
  // another descriptor there.
  ~Listener() { ::close(fd); }
  int accept_one() { return ::accept(fd, nullptr, nullptr); }
};

// `close_err` starts at -100 so a test can see whether on_close ran at all; `terminated` stays
// true only while every buffer given to on_data had a zero byte just past its end.
struct Events {
  int opens = 0, closes = 0, closers = 0, inactivity = 0;
  int close_err = -100;
  std::string data;
  bool terminated = true;
};

class TestClient : public vorn::TcpClientConnection2 {
 public:
  TestClient(Selector2* sel, Events* ev) : TcpClientConnection2(sel), m_ev(ev) {
    // Registers the static closer with id 7 and the Events record as its closure; `closer` checks
    // that the id comes back unchanged.
    set_func(&TestClient::closer, 7, ev);
  }
  std::function<void(TestClient*)> data_hook;
  // The largest size_t means on_data takes every byte it is offered.
  size_t consume_limit = static_cast<size_t>(-1);
  using TcpConnection2::close;
  void disable_sync() { disable_synchronous_callbacks(); }

 protected:
  void on_open() override { ++m_ev->opens; }
  void on_close(int err) override {
    ++m_ev->closes;
    m_ev->close_err = err;
  }
  void on_inactivity(time_t) override { ++m_ev->inactivity; }
  void on_data(void* data, size_t len, size_t* consumed) override {
    // Reads one byte past the offered data, which the connection is expected to keep readable and
    // zero.
    if (static_cast<char*>(data)[len] != 0) m_ev->terminated = false;
    const size_t take = std::min(len, consume_limit);
    m_ev->data.append(static_cast<char*>(data), take);
    *consumed = take;
    if (data_hook) data_hook(this);  // may delete this
  }

 private:
  static void closer(unsigned id, void* c) {
    EXPECT_EQ(7u, id);
    ++static_cast<Events*>(c)->closers;
  }
  Events* m_ev;
};

class TcpConnection2Test : public ::testing::Test {
 protected:
  Selector2 sel{false};
  Listener listener;
  Events ev;
};

TEST_F(TcpConnection2Test, ConnectsWritesAndReceivesTerminatedInput) {
  TestClient c(&sel, &ev);
  // A batch size of 0 means writes are not held back waiting for more output.
  ASSERT_EQ(0, c.write_batch_size(0));
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  EXPECT_EQ(TcpConnection2::PEND_OPEN, c.state());
  // Written while connecting: buffered and sent right after on_open.
  ASSERT_EQ(0, c.write("hello", 5));
  // The kernel completes the handshake by itself; accept only hands the test the peer's end.
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 1; }));
  char buf[16];
  ASSERT_EQ(5, ::read(peer, buf, sizeof(buf)));
  EXPECT_EQ("hello", std::string(buf, 5));
  ASSERT_EQ(3, ::send(peer, "abc", 3, MSG_NOSIGNAL));
  ASSERT_TRUE(run_until(sel, [&] { return ev.data == "abc"; }));
  EXPECT_TRUE(ev.terminated);
  EXPECT_EQ("127.0.0.1:" + std::to_string(c.peer_port()), c.peer_name());
  // Hang-up by the peer: closer first, then on_close with 32.
  ::close(peer);
  ASSERT_TRUE(run_until(sel, [&] { return ev.closes == 1; }));
  EXPECT_EQ(1, ev.closers);
  EXPECT_EQ(32, ev.close_err);
  EXPECT_TRUE(sel.is_empty());
}

TEST_F(TcpConnection2Test, RefusedConnectReportsTheSocketErrorWithoutOpen) {
  unsigned short dead_port = listener.port;
  ::close(listener.fd);
  // A fresh unbound socket keeps the fixture's destructor from closing the descriptor already
  // closed above, while the old port stays unused so the connect is refused.
  listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  TestClient c(&sel, &ev);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, dead_port));
  ASSERT_TRUE(run_until(sel, [&] { return ev.closes == 1; }));
  EXPECT_EQ(0, ev.opens);
  EXPECT_EQ(1, ev.closers);
  EXPECT_EQ(111, ev.close_err);
  EXPECT_TRUE(sel.is_empty());
}

TEST_F(TcpConnection2Test, HostTextWithoutPortIsRefused) {
  TestClient c(&sel, &ev);
  // Host text with no port part fails at parsing and returns -1 at once.
  EXPECT_EQ(-1, c.connect("127.0.0.1"));
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  // A second connect while the first is still pending is refused with 22.
  EXPECT_EQ(22, c.connect(vorn::SYS_LOCALHOST, listener.port));
}

TEST_F(TcpConnection2Test, ConsumedBytesAreDroppedAndTheRestKept) {
  TestClient c(&sel, &ev);
  c.consume_limit = 2;
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 1; }));
  ASSERT_EQ(5, ::send(peer, "abcde", 5, MSG_NOSIGNAL));
  // With a limit of 2, only "ab" of "abcde" is taken and 3 bytes stay buffered.
  ASSERT_TRUE(run_until(sel, [&] { return ev.data.size() >= 2; }));
  EXPECT_EQ("ab", ev.data);
  EXPECT_EQ(3u, c.read_buffer_size());
  c.consume_limit = 100;
  // Re-offers the buffered bytes straight away, with no loop round and no new read from the
  // socket.
  c.trigger_on_data();
  EXPECT_EQ("abcde", ev.data);
  EXPECT_EQ(0u, c.read_buffer_size());
  ::close(peer);
}

TEST_F(TcpConnection2Test, DataHookMayDeleteItsConnection) {
  // On the heap so the data hook can delete it from inside on_data.
  auto* c = new TestClient(&sel, &ev);
  c->data_hook = [](TestClient* self) { delete self; };
  ASSERT_EQ(0, c->connect(vorn::SYS_LOCALHOST, listener.port));
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 1; }));
  ASSERT_EQ(1, ::send(peer, "x", 1, MSG_NOSIGNAL));
  // After the delete only the closer can still be observed, so that is what the loop waits for.
  ASSERT_TRUE(run_until(sel, [&] { return ev.closers == 1; }));
  EXPECT_EQ(0, ev.closes);  // the destructor does not reach the subclass's on_close
  EXPECT_TRUE(sel.is_empty());
  ::close(peer);
}

TEST_F(TcpConnection2Test, DrainingCloseReportsAtOnceAndClosesAfterTheLastByte) {
  TestClient c(&sel, &ev);
  // A small send buffer makes the 2 MiB write below leave most of its bytes queued.
  c.set_so_send_size(65536);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 1; }));
  // The peer does not read: the send buffer fills and the rest waits.
  const std::string big(2 << 20, 'z');
  ASSERT_EQ(0, c.write(big.data(), big.size()));
  EXPECT_GT(c.write_buffer_size(), 0u);
  EXPECT_TRUE(c.write_set());
  // A flushing close: on_close runs at once with 9, while the closer waits until the queued output
  // has gone.
  c.close(true, 9, true);
  EXPECT_EQ(1, ev.closes);
  EXPECT_EQ(9, ev.close_err);
  EXPECT_EQ(0, ev.closers);
  EXPECT_EQ(TcpConnection2::PEND_CLOSE, c.state());
  c.close(false, 1, true);  // ignored while draining
  EXPECT_EQ(1, ev.closes);
  size_t got = 0;
  std::vector<char> buf(1 << 16);
  // The peer is read inside the condition, otherwise the queued output could never leave and the
  // closer would not run.
  ASSERT_TRUE(run_until(sel,
                        [&] {
                          ssize_t n;
                          while ((n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT)) > 0)
                            got += static_cast<size_t>(n);
                          return ev.closers == 1;
                        }))
      << got << " " << c.write_buffer_size() << " " << c.write_set() << " " << c.state()
      << " bw=" << c.get_bytes_written();
  ssize_t n;
  while ((n = ::recv(peer, buf.data(), buf.size(), 0)) > 0) got += static_cast<size_t>(n);
  EXPECT_EQ(big.size(), got);
  EXPECT_EQ(1, ev.closes);
  ::close(peer);
}

// A connection still draining or lingering after a flushing close may
// connect anew: the close under way is abandoned, its closer running then,
// once. The new peer gets only what is written to the new connection,
// never the rest of the old output, and the old linger's end does not end
// the new connection.
TEST_F(TcpConnection2Test, NewConnectAbandonsAFlushingCloseStillUnderWay) {
  const unsigned linger_ms = 200;
  for (const bool lingering : {false, true}) {
    SCOPED_TRACE(lingering ? "lingering" : "draining");
    ev = Events();
    TestClient c(&sel, &ev);
    c.set_so_send_size(65536);
    c.linger_on_close(linger_ms);
    ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
    const int peer = listener.accept_one();
    ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 1; }));
    // The old peer takes nothing: most of a large output stays queued, a
    // small one leaves at once and the connection lingers.
    const std::string old_output(lingering ? 3 : 2 << 20, 'o');
    ASSERT_EQ(0, c.write(old_output.data(), old_output.size()));
    c.close(true, 0, true);
    ASSERT_EQ(TcpConnection2::PEND_CLOSE, c.state());
    ASSERT_EQ(lingering, c.write_buffer_size() == 0);
    EXPECT_EQ(0, ev.closers);
    const auto connected = std::chrono::steady_clock::now();
    // The new connect ends the close under way, so its closer runs right here, before the loop
    // turns.
    ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
    EXPECT_EQ(1, ev.closers);
    const int peer2 = listener.accept_one();
    ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 2; }));
    ASSERT_EQ(0, c.write("new", 3));
    std::string got;
    ASSERT_TRUE(run_until(sel, [&] {
      char buf[4096];
      const ssize_t n = ::recv(peer2, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      // Waiting past twice the linger time gives the old linger's end the chance to wrongly hit
      // the new connection.
      return got.size() >= 3 && std::chrono::steady_clock::now() >
                                    connected + std::chrono::milliseconds(2 * linger_ms);
    }));
    EXPECT_EQ("new", got.substr(0, 3)) << got.size() << " bytes";
    // Past the old linger's end, the new connection still serves.
    ASSERT_EQ(4, ::send(peer2, "ping", 4, MSG_NOSIGNAL));
    EXPECT_TRUE(
        run_until(sel, [&] { return ev.data == "ping" || c.state() != TcpConnection2::OPEN; }));
    EXPECT_EQ("ping", ev.data);
    EXPECT_EQ(1, ev.closers);
    EXPECT_EQ(TcpConnection2::OPEN, c.state());
    ::close(peer);
    ::close(peer2);
  }
}

TEST_F(TcpConnection2Test, WithoutSynchronousCallbacksASendErrorIsSticky) {
  TestClient c(&sel, &ev);
  c.disable_sync();
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 1; }));
  // A reset from the peer makes the next sends fail.
  linger l{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(peer);
  int err = 0;
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (err == 0 && std::chrono::steady_clock::now() < by) {
    // The reset arrives some time later, so writes are retried until one returns an error.
    err = c.write("x", 1);
    ::usleep(1000);
  }
  ASSERT_NE(0, err);
  // With synchronous callbacks disabled, a failed send does not close the connection; the error is
  // kept and returned by later writes.
  EXPECT_EQ(TcpConnection2::OPEN, c.state());
  EXPECT_EQ(err, c.write("y", 1));
  c.close(true, 0, true);
  // The kept send error is what on_close reports, not the 0 passed to close.
  EXPECT_EQ(err, ev.close_err);
  EXPECT_EQ(1, ev.closers);
}

TEST_F(TcpConnection2Test, BatchSizeHoldsSmallWrites) {
  TestClient c(&sel, &ev);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 1; }));
  // With a batch size of 100, 40 + 40 = 80 bytes are held; the third write brings it to 120, which
  // reaches the limit and sends all 120.
  c.write_batch_size(100);
  const std::string forty(40, 'a');
  ASSERT_EQ(0, c.write(forty.data(), 40));
  ASSERT_EQ(0, c.write(forty.data(), 40));
  EXPECT_EQ(80u, c.write_buffer_size());
  EXPECT_EQ(0u, c.get_bytes_written());
  ASSERT_EQ(0, c.write(forty.data(), 40));
  EXPECT_EQ(120u, c.get_bytes_written());
  ASSERT_EQ(0, c.write(forty.data(), 40));
  EXPECT_EQ(40u, c.write_buffer_size());
  // Lowering the batch size to 0 sends the 40 held bytes, bringing the total to 160.
  ASSERT_EQ(0, c.write_batch_size(0));
  EXPECT_EQ(160u, c.get_bytes_written());
  ::close(peer);
}

TEST_F(TcpConnection2Test, DeadConnectionRefusesWritesAndDetach) {
  TestClient c(&sel, &ev);
  // A connection that never connected refuses output with 32 and detach with -1.
  EXPECT_EQ(32, c.write("x", 1));
  EXPECT_EQ(32, c.flush());
  EXPECT_EQ(32, c.commit_write(0));
  EXPECT_EQ(-1, c.detach());
  c.max_inactivity(5000000);
  // Out-of-range settings are clamped: 5000000 becomes 2147483 and a read size of 0 becomes 65536.
  EXPECT_EQ(2147483u, c.max_inactivity());
  c.read_size(0);
  EXPECT_EQ(65536u, c.read_size());
}

TEST_F(TcpConnection2Test, DetachHandsOutTheOpenSocket) {
  TestClient c(&sel, &ev);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.opens == 1; }));
  // Detach ends the connection's part (closer once, on_close with 0, loop empty) but leaves the
  // socket open for the caller.
  const int fd = c.detach();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, ev.closers);
  EXPECT_EQ(0, ev.close_err);
  EXPECT_TRUE(sel.is_empty());
  EXPECT_EQ(1, ::send(fd, "q", 1, MSG_NOSIGNAL));
  char b;
  EXPECT_EQ(1, ::read(peer, &b, 1));
  ::close(fd);
  ::close(peer);
}

TEST_F(TcpConnection2Test, ConnectThatNeverCompletesTimesOut) {
  // A listener whose accept queue is full drops further connection attempts.
  Listener full(0);
  // A backlog of 0 plus eight non-blocking connects fills the accept queue, so the client's
  // connect below gets no answer.
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(s);
  }
  ::usleep(50000);
  TestClient c(&sel, &ev);
  // A one-second inactivity limit is what ends the unanswered connect.
  c.max_inactivity(1);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, full.port));
  ASSERT_TRUE(run_until(sel, [&] { return ev.closes == 1; }));
  EXPECT_EQ(110, ev.close_err);
  EXPECT_EQ(0, ev.opens);
  EXPECT_TRUE(sel.is_empty());
  for (int s : fillers) ::close(s);
}

// Echoes every received byte back and consumes it all; it counts only opens, so its end is seen
// through the closer.
class EchoServerConn : public vorn::TcpServerConnection2 {
 public:
  explicit EchoServerConn(Events* ev) : m_ev(ev) {}

 protected:
  void on_open() override { ++m_ev->opens; }
  void on_data(void* data, size_t len, size_t* consumed) override {
    write(data, len);
    *consumed = len;
  }
  Events* m_ev;
};

void count_closer(unsigned, void* c) { ++static_cast<Events*>(c)->closers; }

TEST_F(TcpConnection2Test, ServerSetupOpensAtOnceAndEchoes) {
  Events sev;
  EchoServerConn server(&sev);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port);
  ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  // Takes over an already accepted socket; on_open runs inside this call, before the loop turns.
  ASSERT_EQ(0, server.server_setup(&sel, listener.accept_one(), count_closer, 3, &sev));
  EXPECT_EQ(1, sev.opens);
  EXPECT_EQ(TcpConnection2::OPEN, server.state());
  ASSERT_EQ(4, ::send(client, "ping", 4, MSG_NOSIGNAL));
  char buf[8];
  // Bytes written reaching 4 shows the echo has left the server.
  ASSERT_TRUE(run_until(sel, [&] { return server.get_bytes_written() == 4; }));
  ASSERT_EQ(4, ::read(client, buf, sizeof(buf)));
  ::close(client);
  // The client's hang-up ends the server connection, seen only through count_closer since
  // EchoServerConn does not override on_close.
  ASSERT_TRUE(run_until(sel, [&] { return sev.closers == 1; }));
}

}  // namespace
