// The first-generation connection, its inactivity monitor, the client and
// server connections and the TcpServer<T> listener, on real loopback sockets.
#include <vorn/Selector.h>
#include <vorn/TcpClientConnection.h>
#include <vorn/TcpConnection.h>
#include <vorn/TcpServer.h>
#include <vorn/TcpServerConnection.h>
#include <vorn/sys/networking.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "run_loop.h"

namespace {

using vorn::InactivityMonitor;
using vorn::Selector;
using vorn::TcpConnection;

using qrvqd_test::run_until;

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

struct Listener {
  int fd = -1;
  unsigned short port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    EXPECT_EQ(0, ::listen(fd, backlog));
    unsigned ip;
    EXPECT_EQ(0, vorn::sys_getsockname(fd, &ip, &port));
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int accept_one() { return ::accept(fd, nullptr, nullptr); }
};

// A listener whose accept queue is full: further connection attempts stay
// unanswered.
struct FullListener : Listener {
  std::vector<int> fillers;
  FullListener() : Listener(0) {
    for (int i = 0; i < 8; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a = loopback(port);
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers.push_back(s);
    }
  }
  ~FullListener() {
    for (int s : fillers) ::close(s);
  }
};

// Reads whatever the peer has sent within a short while.
std::string drain(int fd, size_t want) {
  std::string out;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else {
      ::usleep(1000);
    }
  }
  return out;
}

// Reads what is there now, without waiting.
std::string read_available(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Every hook call in the order it came.
struct Events {
  std::vector<std::string> calls;
  std::string data;
  bool terminated = true;
  int count(const std::string& what) const {
    int n = 0;
    for (const auto& c : calls) n += c == what ? 1 : 0;
    return n;
  }
};

void record_closer(unsigned id, void* closure) {
  static_cast<Events*>(closure)->calls.push_back("closer:" + std::to_string(id));
}

// A client whose hooks record into Events; `data_hook` runs after on_data
// took its bytes and may close or delete the connection.
class Client : public vorn::TcpClientConnection {
 public:
  Client(Selector* sel, Events* ev) : TcpClientConnection(sel), m_ev(ev) {
    set_func(&record_closer, 7, ev);
  }
  size_t consume = static_cast<size_t>(-1);
  std::function<void(Client*)> data_hook;
  std::function<void(Client*)> close_hook;
  using TcpConnection::abort_drain;
  using TcpConnection::begin_setup;
  using TcpConnection::connect_async_helper;
  using TcpConnection::get_selector;
  using TcpConnection::on_connect;
  using TcpConnection::on_read;
  using TcpConnection::set_func;

 protected:
  void on_open() override { m_ev->calls.push_back("open"); }
  void on_close(int err) override {
    m_ev->calls.push_back("close:" + std::to_string(err));
    if (close_hook) close_hook(this);
  }
  void on_inactivity(time_t) override { m_ev->calls.push_back("inactivity"); }
  void on_data(void* data, size_t len, size_t* consumed) override {
    if (static_cast<char*>(data)[len] != 0) m_ev->terminated = false;
    m_ev->calls.push_back("data:" + std::to_string(len));
    const size_t take = std::min(len, consume);
    m_ev->data.append(static_cast<char*>(data), take);
    *consumed = consume == static_cast<size_t>(-2) ? len + 10 : take;
    if (data_hook) data_hook(this);
  }

 private:
  Events* m_ev;
};

class TcpConnectionTest : public ::testing::Test {
 protected:
  // Connects `c` to the listener and returns the accepted peer.
  int open_client(Client& c) {
    EXPECT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
    const int peer = listener.accept_one();
    EXPECT_TRUE(run_until(sel, [&] { return ev.count("open") == 1; }));
    return peer;
  }
  Selector sel{false};
  Listener listener;
  Events ev;
};

TEST_F(TcpConnectionTest, ConnectsSendsWhatWasWrittenWhileConnectingAndReceives) {
  Client c(&sel, &ev);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  EXPECT_EQ(TcpConnection::PEND_OPEN, c.state());
  ASSERT_EQ(0, c.write("hello", 5));
  EXPECT_EQ(5u, c.write_buffer_size());
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.count("open") == 1; }));
  EXPECT_EQ(TcpConnection::OPEN, c.state());
  EXPECT_EQ("hello", drain(peer, 5));
  EXPECT_NE(0, c.last_write());
  ASSERT_EQ(3, ::send(peer, "abc", 3, MSG_NOSIGNAL));
  ASSERT_TRUE(run_until(sel, [&] { return ev.data == "abc"; }));
  EXPECT_TRUE(ev.terminated);
  EXPECT_NE(0, c.last_read());
  unsigned ip = 0;
  unsigned short port = 0;
  ASSERT_EQ(0, vorn::sys_getsockname(peer, &ip, &port));
  EXPECT_EQ("127.0.0.1:" + std::to_string(port), c.peer_name());
  ::close(peer);
}

// How the peer goes away decides the code; the closer always comes before
// on_close, and nothing is left on the loop.
TEST_F(TcpConnectionTest, PeerHangUpAndResetCloseWithTheirCodes) {
  struct Case {
    bool reset;
    int code;
    bool logged;
  };
  for (const Case& k : {Case{false, 32, false}, Case{true, 104, true}}) {
    SCOPED_TRACE(k.code);
    ev = Events();
    qrvqd_test::LogCapture log;
    Client c(&sel, &ev);
    const int peer = open_client(c);
    if (k.reset) {
      linger l{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    }
    ::close(peer);
    ASSERT_TRUE(run_until(sel, [&] { return ev.count("close:" + std::to_string(k.code)) == 1; }));
    EXPECT_EQ((std::vector<std::string>{"open", "closer:7", "close:" + std::to_string(k.code)}),
              ev.calls);
    EXPECT_EQ(k.logged, log.contains(") - sys_read err: 104"));
    EXPECT_EQ(TcpConnection::DEAD, c.state());
    EXPECT_EQ(-1, c.sock());
    EXPECT_TRUE(sel.is_empty());
  }
}

// Socket traces go out at DEBUG when the subject filter matches the
// connection's peer name, with a hex dump of exactly the bytes moved.
TEST_F(TcpConnectionTest, SocketTracesNameThePeerAndDumpTheBytes) {
  qrvqd_test::LogCapture log(vorn::VORN_LOG_DEBUG);
  Client c(&sel, &ev);
  const int peer = open_client(c);
  const auto both = static_cast<vorn::DebugCategory>(vorn::DEB_SOCKET_IN | vorn::DEB_SOCKET_OUT);
  struct Case {
    std::string filter;
    bool traced;
  };
  for (const Case& k : {Case{c.peer_name(), true}, Case{"elsewhere", false}}) {
    SCOPED_TRACE(k.filter);
    vorn::Logger::set_debug(both, k.filter);
    log.clear();
    ev.data.clear();
    ASSERT_EQ(3, ::send(peer, "abc", 3, MSG_NOSIGNAL));
    ASSERT_TRUE(run_until(sel, [&] { return ev.data == "abc"; }));
    ASSERT_EQ(0, c.write("xy", 2));
    const std::string who = "(" + c.peer_name() + ")";
    EXPECT_EQ(k.traced, log.contains(who + ": Read the following 3 bytes"));
    EXPECT_EQ(k.traced, log.contains(who + ": Attempting write of 2 bytes"));
    EXPECT_EQ(k.traced, log.contains(who + ": Wrote the following 2 bytes"));
    bool dumped = false;
    for (const std::string& line : log.lines())
      if (line.find("Read the following") != std::string::npos)
        dumped = line.find("61 62 63") != std::string::npos;
    EXPECT_EQ(k.traced, dumped);
    EXPECT_EQ("xy", drain(peer, 2));
  }
  vorn::Logger::clear_debug();
  ::close(peer);
}

TEST_F(TcpConnectionTest, SendErrorClosesAndIsReturned) {
  Client c(&sel, &ev);
  const int peer = open_client(c);
  linger l{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  ::close(peer);
  int err = 0;
  for (const auto by = qrvqd_test::deadline(); err == 0 && qrvqd_test::before(by);) {
    err = c.write("x", 1);
    ::usleep(1000);
  }
  ASSERT_TRUE(err == 104 || err == 32) << err;
  EXPECT_EQ(TcpConnection::DEAD, c.state());
  EXPECT_EQ((std::vector<std::string>{"open", "closer:7", "close:" + std::to_string(err)}),
            ev.calls);
  EXPECT_EQ(32, c.write("y", 1));
  EXPECT_TRUE(sel.is_empty());
}

TEST_F(TcpConnectionTest, RefusedConnectReportsTheSocketErrorWithoutOpen) {
  const unsigned short dead_port = listener.port;
  ::close(listener.fd);
  listener.fd = -1;
  Client c(&sel, &ev);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, dead_port));
  ASSERT_TRUE(run_until(sel, [&] { return !ev.calls.empty(); }));
  EXPECT_EQ((std::vector<std::string>{"closer:7", "close:111"}), ev.calls);
  EXPECT_TRUE(sel.is_empty());
  // A closed connection may connect again.
  Listener again;
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, again.port));
  const int peer = again.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.count("open") == 1; }));
  ::close(peer);
}

TEST_F(TcpConnectionTest, HostPortTextsAndRepeatedConnects) {
  qrvqd_test::LogCapture log;
  Client c(&sel, &ev);
  EXPECT_EQ(-1, c.connect("127.0.0.1"));
  EXPECT_TRUE(log.contains("sys_parse_ip_port() err = -1 on 127.0.0.1"));
  EXPECT_EQ(22, c.connect(static_cast<const char*>(nullptr)));
  EXPECT_EQ(TcpConnection::DEAD, c.state());
  // By name: the host part is resolved, the port part read as a number.
  ASSERT_EQ(0, c.connect(("localhost:" + std::to_string(listener.port)).c_str()));
  EXPECT_EQ(22, c.connect(vorn::SYS_LOCALHOST, listener.port));
  EXPECT_TRUE(log.contains("Cannot make a connection when one is already established."));
  const int peer = listener.accept_one();
  ASSERT_TRUE(run_until(sel, [&] { return ev.count("open") == 1; }));
  ::close(peer);
}

TEST(TcpClientConnectionDefaults, NullSelectorMeansTheDefaultLoop) {
  Events ev;
  Client c(nullptr, &ev);
  EXPECT_EQ(Selector::get_default(), c.get_selector());
}

TEST_F(TcpConnectionTest, UnconsumedInputStaysAndIsOfferedAgainAfterAnEmptyRead) {
  Client c(&sel, &ev);
  c.consume = 2;
  const int peer = open_client(c);
  ASSERT_EQ(5, ::send(peer, "abcde", 5, MSG_NOSIGNAL));
  ASSERT_TRUE(run_until(sel, [&] { return ev.count("data:5") == 1; }));
  EXPECT_EQ("ab", ev.data);
  EXPECT_EQ(3u, c.read_buffer_size());
  // A read that would block still hands the leftover bytes to on_data.
  c.consume = 0;
  c.on_read(0, nullptr);
  EXPECT_EQ(1, ev.count("data:3"));
  EXPECT_EQ(3u, c.read_buffer_size());
  // Consuming more than was offered empties the buffer.
  c.consume = static_cast<size_t>(-2);
  c.on_read(0, nullptr);
  EXPECT_EQ(2, ev.count("data:3"));
  EXPECT_EQ(0u, c.read_buffer_size());
  c.on_read(0, nullptr);
  EXPECT_EQ(1, ev.count("data:0"));
  EXPECT_TRUE(ev.terminated);
  ::close(peer);
}

TEST_F(TcpConnectionTest, DataHookThatClosesStopsDelivery) {
  Client c(&sel, &ev);
  c.data_hook = [](Client* self) { self->close(false, 5); };
  c.consume = 0;
  const int peer = open_client(c);
  ASSERT_EQ(2, ::send(peer, "xy", 2, MSG_NOSIGNAL));
  ASSERT_TRUE(run_until(sel, [&] { return ev.count("close:5") == 1; }));
  EXPECT_EQ((std::vector<std::string>{"open", "data:2", "closer:7", "close:5"}), ev.calls);
  EXPECT_EQ(0u, c.read_buffer_size());
  EXPECT_TRUE(sel.is_empty());
  ::close(peer);
}

TEST_F(TcpConnectionTest, HooksAndClosersMayDeleteTheirConnection) {
  // on_data deletes: the destructor closes (closer, not the subclass's
  // on_close) and the read callback does not touch the object again.
  {
    auto* c = new Client(&sel, &ev);
    c->data_hook = [](Client* self) { delete self; };
    const int peer = open_client(*c);
    ASSERT_EQ(1, ::send(peer, "x", 1, MSG_NOSIGNAL));
    ASSERT_TRUE(run_until(sel, [&] { return ev.count("closer:7") == 1; }));
    EXPECT_EQ((std::vector<std::string>{"open", "data:1", "closer:7"}), ev.calls);
    EXPECT_TRUE(sel.is_empty());
    ::close(peer);
  }
  // The closer deletes: on_close is then not called on the dead object.
  {
    ev = Events();
    struct Owner {
      Client* c;
      Events* ev;
    };
    Owner owner{new Client(&sel, &ev), &ev};
    const int peer = open_client(*owner.c);
    struct Del {
      static void closer(unsigned, void* o) {
        Owner* ow = static_cast<Owner*>(o);
        ow->ev->calls.push_back("deleting");
        Client* c = ow->c;
        ow->c = nullptr;
        delete c;
      }
    };
    owner.c->set_func(&Del::closer, 1, &owner);
    ::close(peer);
    ASSERT_TRUE(run_until(sel, [&] { return owner.c == nullptr; }));
    EXPECT_EQ((std::vector<std::string>{"open", "deleting"}), ev.calls);
    EXPECT_TRUE(sel.is_empty());
  }
}

TEST_F(TcpConnectionTest, HandshakeRunsUntilDoneThenTheRestGoesToOnData) {
  class Greeter : public Client {
   public:
    using Client::Client;
    std::string greeting;

   protected:
    bool on_handshake_data(void* data, size_t len, size_t* nread) override {
      const std::string in(static_cast<char*>(data), len);
      const size_t nl = in.find('\n');
      if (nl == std::string::npos) return false;
      greeting = in.substr(0, nl);
      *nread = nl + 1;
      return true;
    }
  };
  Greeter c(&sel, &ev);
  const int peer = open_client(c);
  ASSERT_EQ(3, ::send(peer, "HEL", 3, MSG_NOSIGNAL));
  ASSERT_TRUE(run_until(sel, [&] { return c.read_buffer_size() == 3; }));
  EXPECT_EQ(0, ev.count("data:3"));
  ASSERT_EQ(7, ::send(peer, "LO\nrest", 7, MSG_NOSIGNAL));
  ASSERT_TRUE(run_until(sel, [&] { return ev.data == "rest"; }));
  EXPECT_EQ("HELLO", c.greeting);
  ASSERT_EQ(4, ::send(peer, "more", 4, MSG_NOSIGNAL));
  ASSERT_TRUE(run_until(sel, [&] { return ev.data == "restmore"; }));
  ::close(peer);
}

TEST_F(TcpConnectionTest, BatchSizeHoldsSmallWritesUntilEnoughIsBuffered) {
  Client c(&sel, &ev);
  const int peer = open_client(c);
  ASSERT_EQ(0, c.write_batch_size(100));
  const std::string forty(40, 'a');
  ASSERT_EQ(0, c.write(forty.data(), 40));
  ASSERT_EQ(0, c.write(forty.data(), 40));
  EXPECT_EQ(80u, c.write_buffer_size());
  ASSERT_EQ(0, c.write(forty.data(), 40));
  EXPECT_EQ(0u, c.write_buffer_size());
  EXPECT_EQ(120u, drain(peer, 120).size());
  // Formatted in place, then released by lowering the batch size.
  char* room = c.reserve_write(10);
  std::memcpy(room, "0123456789", 10);
  ASSERT_EQ(0, c.commit_write(10));
  EXPECT_EQ(10u, c.write_buffer_size());
  ASSERT_EQ(0, c.write_batch_size(0));
  EXPECT_EQ(0u, c.write_buffer_size());
  EXPECT_EQ("0123456789", drain(peer, 10));
  ::close(peer);
}

TEST(TcpConnectionDead, RefusesOutputAndClampsSettings) {
  Events ev;
  qrvqd_test::LogCapture log;
  Client c(nullptr, &ev);
  EXPECT_EQ(32, c.write("x", 1));
  EXPECT_TRUE(log.contains("Called write() when there is no connection"));
  EXPECT_EQ(32, c.commit_write(0));
  EXPECT_TRUE(log.contains("Called commit_write() when there is no connection"));
  EXPECT_EQ(32, c.flush());
  EXPECT_EQ(0u, c.write_buffer_size());
  c.max_inactivity(5000000);
  EXPECT_EQ(2147483u, c.max_inactivity());
  c.read_size(0);
  EXPECT_EQ(2048u, c.read_size());
  c.close();
  EXPECT_TRUE(ev.calls.empty());
}

// A small send buffer fills quickly when the peer does not read. (The
// peer's receive buffer stays as it is: shrinking it on a live connection
// can stall the window for seconds.)
void shrink_send_buffer(int client_fd) {
  int small = 4096;
  ::setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
}

TEST_F(TcpConnectionTest, FullSendBufferWaitsForWritabilityAndDrainingCloseFinishesLater) {
  Client c(&sel, &ev);
  const int peer = open_client(c);
  shrink_send_buffer(c.sock());
  const std::string big(1 << 20, 'z');
  ASSERT_EQ(0, c.write(big.data(), big.size()));
  ASSERT_GT(c.write_buffer_size(), 0u);
  EXPECT_TRUE(c.write_set());
  // A send is already waiting: further output queues behind it.
  const size_t waiting = c.write_buffer_size();
  ASSERT_EQ(0, c.write("tail", 4));
  EXPECT_EQ(waiting + 4, c.write_buffer_size());
  c.close(true, 9);
  EXPECT_EQ((std::vector<std::string>{"open", "close:9"}), ev.calls);
  EXPECT_EQ(TcpConnection::PEND_CLOSE, c.state());
  EXPECT_EQ(32, c.write("x", 1));
  c.close(false, 1);  // ignored while draining
  EXPECT_EQ(1, ev.count("close:9"));
  EXPECT_EQ(0, ev.count("close:1"));
  std::string got;
  ASSERT_TRUE(run_until(sel,
                        [&] {
                          got += read_available(peer);
                          return ev.count("closer:7") == 1;
                        }))
      << got.size() << " " << c.write_buffer_size() << " " << c.write_set() << " " << c.state()
      << " loop:" << sel.is_write_notify_set(c.sock()) << sel.is_read_notify_set(c.sock());
  got += drain(peer, big.size() + 4 - got.size());
  EXPECT_EQ(big + "tail", got);
  EXPECT_EQ((std::vector<std::string>{"open", "close:9", "closer:7"}), ev.calls);
  EXPECT_TRUE(sel.is_empty());
  ::close(peer);
}

// The closer is called however a drain ends: by the last byte (above), by
// the destructor or by a new connect.
TEST_F(TcpConnectionTest, AbandonedDrainStillCallsTheCloser) {
  for (bool by_reconnect : {false, true}) {
    SCOPED_TRACE(by_reconnect);
    ev = Events();
    auto* c = new Client(&sel, &ev);
    const int peer = open_client(*c);
    shrink_send_buffer(c->sock());
    const std::string big(1 << 20, 'q');
    ASSERT_EQ(0, c->write(big.data(), big.size()));
    c->close();
    ASSERT_EQ(TcpConnection::PEND_CLOSE, c->state());
    EXPECT_EQ(0, ev.count("closer:7"));
    if (by_reconnect) {
      ASSERT_EQ(0, c->connect(vorn::SYS_LOCALHOST, listener.port));
      EXPECT_EQ(1, ev.count("closer:7"));
      ::close(listener.accept_one());
    }
    delete c;  // after a reconnect this also closes the new connection
    EXPECT_EQ(by_reconnect ? 2 : 1, ev.count("closer:7"));
    EXPECT_TRUE(sel.is_empty());
    ::close(peer);
  }
}

// However a drain ends, its closer runs once: by the last byte, by
// abort_drain (the peer takes nothing: the rest is dropped and the socket
// closes at once) or by the destructor. A drain that has ended is not ended
// again by abort_drain, the destructor or a new connect, and abort_drain
// leaves alone a connection that is not draining.
TEST_F(TcpConnectionTest, DrainEndsOnceWhateverEndsIt) {
  enum End { LAST_BYTE, ABORTED, DESTROYED };
  for (End end : {LAST_BYTE, ABORTED, DESTROYED}) {
    SCOPED_TRACE(end);
    ev = Events();
    auto* c = new Client(&sel, &ev);
    const int peer = open_client(*c);
    shrink_send_buffer(c->sock());
    c->abort_drain();
    EXPECT_EQ(TcpConnection::OPEN, c->state());
    const std::string big(1 << 20, 'd');
    ASSERT_EQ(0, c->write(big.data(), big.size()));
    c->close();
    ASSERT_EQ(TcpConnection::PEND_CLOSE, c->state());
    std::string got;
    if (end == LAST_BYTE) {
      ASSERT_TRUE(run_until(sel, [&] {
        got += read_available(peer);
        return ev.count("closer:7") == 1;
      }));
      got += drain(peer, big.size() - got.size());
      EXPECT_EQ(big, got);
    } else if (end == ABORTED) {
      c->abort_drain();
      EXPECT_EQ(1, ev.count("closer:7"));
      EXPECT_EQ(-1, c->sock());
      EXPECT_EQ(0u, c->write_buffer_size());
      // What the kernel had taken arrives, then the end: not the rest.
      got = drain(peer, big.size());
      EXPECT_LT(got.size(), big.size());
    }
    if (end != DESTROYED) {
      c->abort_drain();
      EXPECT_EQ(1, ev.count("closer:7"));
      // The same connection connects anew: only the new connection's end
      // (here, by the destructor) calls the closer again.
      ASSERT_EQ(0, c->connect(vorn::SYS_LOCALHOST, listener.port));
      EXPECT_EQ(1, ev.count("closer:7"));
      const int again = listener.accept_one();
      EXPECT_TRUE(run_until(sel, [&] { return ev.count("open") == 2; }));
      ::close(again);
    }
    delete c;
    EXPECT_EQ(end == DESTROYED ? 1 : 2, ev.count("closer:7"));
    EXPECT_TRUE(sel.is_empty());
    ::close(peer);
  }
}

// Output written while connecting and then closed with flush leaves once the
// connect completes; a connect that fails ends the drain with its closer.
TEST_F(TcpConnectionTest, DrainingCloseWhileConnectingSendsOnceConnected) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    ev = Events();
    Listener target;
    const unsigned short port = target.port;
    if (refused) {
      ::close(target.fd);
      target.fd = -1;
    }
    Client c(&sel, &ev);
    ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, port));
    ASSERT_EQ(0, c.write("bye", 3));
    c.close();
    EXPECT_EQ(TcpConnection::PEND_CLOSE, c.state());
    EXPECT_EQ((std::vector<std::string>{"close:0"}), ev.calls);
    const int peer = refused ? -1 : target.accept_one();
    ASSERT_TRUE(run_until(sel, [&] { return ev.count("closer:7") == 1; }));
    EXPECT_EQ((std::vector<std::string>{"close:0", "closer:7"}), ev.calls);
    EXPECT_EQ(-1, c.sock());
    EXPECT_TRUE(sel.is_empty());
    if (!refused) {
      EXPECT_EQ("bye", drain(peer, 3));
      char b;
      EXPECT_EQ(0, ::read(peer, &b, 1));  // then the end of the stream
      ::close(peer);
    }
  }
}

TEST_F(TcpConnectionTest, ImmediateCloseCallsTheCloserBeforeOnClose) {
  Client c(&sel, &ev);
  const int peer = open_client(c);
  c.close(false, 42);
  EXPECT_EQ((std::vector<std::string>{"open", "closer:7", "close:42"}), ev.calls);
  c.close(false, 43);
  EXPECT_EQ(3u, ev.calls.size());
  EXPECT_TRUE(sel.is_empty());
  char b;
  EXPECT_EQ(0, ::read(peer, &b, 1));
  ::close(peer);
}

// ---- inactivity -------------------------------------------------------------

// An accepted connection on one end of a loopback pair.
class Accepted : public vorn::TcpServerConnection {
 public:
  explicit Accepted(Events* ev) : m_ev(ev) {}
  using TcpConnection::on_read;

 protected:
  void on_open() override { m_ev->calls.push_back("open"); }
  void on_close(int err) override { m_ev->calls.push_back("close:" + std::to_string(err)); }
  void on_inactivity(time_t) override { m_ev->calls.push_back("inactivity"); }
  void on_data(void* data, size_t len, size_t* consumed) override {
    m_ev->data.append(static_cast<char*>(data), len);
    *consumed = len;
  }
  Events* m_ev;
};

struct Pair {
  vorn::sys_socket_t a = -1, b = -1;
  Pair() { EXPECT_EQ(0, vorn::sys_tcp_pipe_open(&a, &b, false)); }
  ~Pair() {
    if (b >= 0) ::close(b);
  }
};

TEST(InactivityMonitorTest, PeriodFollowsTheSmallestLimitUntilTheSetEmpties) {
  Selector sel(false);
  Events ev;
  Pair p1, p2;
  Accepted c10(&ev), c4(&ev);
  ASSERT_EQ(0, c10.server_setup(&sel, p1.a, &record_closer, 1, &ev));
  ASSERT_EQ(0, c4.server_setup(&sel, p2.a, &record_closer, 2, &ev));
  InactivityMonitor* m = InactivityMonitor::get_monitor(&sel);
  EXPECT_EQ(m, InactivityMonitor::get_monitor(&sel));
  EXPECT_EQ(InactivityMonitor::NO_PERIOD, m->period_ms());
  c10.max_inactivity(10);
  EXPECT_EQ(2500, m->period_ms());
  EXPECT_TRUE(m->timer_set());
  c4.max_inactivity(4);
  EXPECT_EQ(1000, m->period_ms());
  EXPECT_EQ(2u, m->size());
  c4.max_inactivity(0);
  EXPECT_EQ(1000, m->period_ms());
  EXPECT_EQ(1u, m->size());
  c10.close(false, 0);
  EXPECT_EQ(0u, m->size());
  EXPECT_EQ(InactivityMonitor::NO_PERIOD, m->period_ms());
  EXPECT_FALSE(m->timer_set());
  c4.close(false, 0);
  EXPECT_TRUE(sel.is_empty());
}

TEST(InactivityMonitorTest, QuietOpenConnectionIsReportedOncePerLimitAndStaysOpen) {
  Selector sel(false);
  Events ev;
  Pair p;
  Accepted c(&ev);
  ASSERT_EQ(0, c.server_setup(&sel, p.a, &record_closer, 1, &ev));
  const auto start = std::chrono::steady_clock::now();
  c.max_inactivity(1);
  ASSERT_TRUE(run_until(sel, [&] { return ev.count("inactivity") == 1; }));
  // Times are whole seconds, so a 1 s limit may pass at the first check,
  // one period (250 ms) after it was set, but not at once. The loop's timer
  // may fire a few milliseconds early by this clock: the bound leaves room.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(TcpConnection::OPEN, c.state());
  // The check reset the activity times: the next report needs another limit.
  InactivityMonitor* m = InactivityMonitor::get_monitor(&sel);
  m->check_inactivity(0, 0, nullptr);
  EXPECT_EQ(1, ev.count("inactivity"));
  EXPECT_EQ((std::vector<std::string>{"open", "inactivity"}), ev.calls);
  c.close(false, 0);
  EXPECT_TRUE(sel.is_empty());
}

// One pass finds several connections quiet; the first one's hook destroys
// the others and builds a fresh connection in the place of one of them. The
// destroyed ones are skipped, and the newcomer, busy a moment ago though it
// sits at an address collected as due, is not reported.
TEST(InactivityMonitorTest, HookThatReplacesOtherDueConnectionsIsSafe) {
  class Hooked : public Accepted {
   public:
    explicit Hooked(Events* ev) : Accepted(ev) {}
    std::function<void()> hook;

   protected:
    void on_inactivity(time_t now) override {
      Accepted::on_inactivity(now);
      if (hook) hook();
    }
  };
  Selector sel(false);
  Events ev[3], fresh_ev;
  Pair pairs[3], fresh_pair;
  alignas(Hooked) unsigned char slots[3][sizeof(Hooked)];
  Hooked* c[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = new (slots[i]) Hooked(&ev[i]);
    ASSERT_EQ(0, c[i]->server_setup(&sel, pairs[i].a, &record_closer, i, &ev[i]));
    c[i]->max_inactivity(1);
  }
  // The monitor walks its set in address order: the lowest goes first.
  Hooked* first = c[0];
  for (Hooked* k : c) first = std::min(first, k, std::less<Hooked*>());
  Hooked* fresh = nullptr;
  first->hook = [&] {
    for (Hooked* k : c) {
      if (k == first) continue;
      k->~Hooked();
      if (fresh == nullptr) {
        fresh = new (k) Hooked(&fresh_ev);
        EXPECT_EQ(0, fresh->server_setup(&sel, fresh_pair.a, &record_closer, 9, &fresh_ev));
        fresh->max_inactivity(1);
      }
    }
  };
  ASSERT_TRUE(run_until(sel, [&] { return fresh != nullptr; }));
  EXPECT_EQ((std::vector<std::string>{"open"}), fresh_ev.calls);
  EXPECT_EQ(TcpConnection::OPEN, fresh->state());
  EXPECT_EQ(1, ev[first == c[0] ? 0 : first == c[1] ? 1 : 2].count("inactivity"));
  for (int i = 0; i < 3; ++i) {
    if (c[i] != first) {
      EXPECT_EQ(0, ev[i].count("inactivity"));
    }
  }
  fresh->~Hooked();
  first->~Hooked();
  EXPECT_TRUE(sel.is_empty());
}

// The only watched connection closes from its report, which stops the
// monitor's timer inside its own run; a connection watched from that same
// hook starts a new timer, and is reported in its turn.
TEST(InactivityMonitorTest, WatchStartedWhileTheLastOneEndsKeepsChecking) {
  class Closing : public Accepted {
   public:
    explicit Closing(Events* ev) : Accepted(ev) {}
    std::function<void()> hook;

   protected:
    void on_inactivity(time_t now) override {
      Accepted::on_inactivity(now);
      if (hook) hook();
    }
  };
  Selector sel(false);
  Events ev1, ev2;
  Pair p1, p2;
  Closing c1(&ev1), c2(&ev2);
  ASSERT_EQ(0, c1.server_setup(&sel, p1.a, &record_closer, 1, &ev1));
  c1.max_inactivity(1);
  InactivityMonitor* m = InactivityMonitor::get_monitor(&sel);
  c1.hook = [&] {
    c1.close(false, 0);
    EXPECT_FALSE(m->timer_set());
    EXPECT_EQ(0, c2.server_setup(&sel, p2.a, &record_closer, 2, &ev2));
    c2.max_inactivity(1);
    EXPECT_TRUE(m->timer_set());
  };
  ASSERT_TRUE(run_until(sel, [&] { return ev2.count("inactivity") == 1; }));
  EXPECT_EQ((std::vector<std::string>{"open", "inactivity", "closer:1", "close:0"}), ev1.calls);
  EXPECT_EQ(1u, m->size());
  EXPECT_EQ(250, m->period_ms());
  c2.close(false, 0);
  EXPECT_FALSE(m->timer_set());
  EXPECT_TRUE(sel.is_empty());
}

// Every hook may delete its own connection: the loop callback that called
// it returns without touching the object, and the closer still runs once.
TEST(TcpConnectionLifetime, EveryHookMayDeleteItsConnection) {
  class Doomed : public vorn::TcpServerConnection {
   public:
    Doomed(const std::string& die_in, Events* ev, bool* gone)
        : m_die_in(die_in), m_ev(ev), m_gone(gone) {}
    ~Doomed() override { *m_gone = true; }

   protected:
    void hit(const std::string& hook) {
      m_ev->calls.push_back(hook);
      if (hook == m_die_in) delete this;
    }
    void on_open() override { hit("open"); }
    void on_close(int) override { hit("close"); }
    void on_inactivity(time_t) override { hit("inactivity"); }
    bool on_handshake_data(void*, size_t len, size_t* nread) override {
      *nread = len;
      hit("handshake");
      return true;
    }
    void on_data(void*, size_t len, size_t* consumed) override {
      *consumed = len;
      hit("data");
    }

   private:
    std::string m_die_in;
    Events* m_ev;
    bool* m_gone;
  };
  struct Case {
    const char* hook;
    // What the peer does once the connection is open: "" nothing (a quiet
    // connection with a 1 s limit), "x" sends two bytes in two steps, "hup"
    // hangs up.
    const char* peer;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"open", "", {"open", "closer:3"}},
      {"handshake", "x", {"open", "handshake", "closer:3"}},
      {"data", "x", {"open", "handshake", "data", "closer:3"}},
      {"close", "hup", {"open", "closer:3", "close"}},
      {"inactivity", "", {"open", "inactivity", "closer:3"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hook);
    Selector sel(false);
    Events ev;
    Pair p;
    bool gone = false;
    Doomed* c = new Doomed(k.hook, &ev, &gone);
    if (std::string(k.hook) == "inactivity") c->max_inactivity(1);
    EXPECT_EQ(0, c->server_setup(&sel, p.a, &record_closer, 3, &ev));
    if (std::string(k.peer) == "x") {
      ASSERT_EQ(1, ::send(p.b, "x", 1, MSG_NOSIGNAL));
      // The second byte goes to on_data once the handshake has taken the
      // first.
      ASSERT_TRUE(run_until(sel, [&] { return gone || ev.count("handshake") == 1; }));
      if (!gone) {
        ASSERT_EQ(1, ::send(p.b, "y", 1, MSG_NOSIGNAL));
      }
    } else if (std::string(k.peer) == "hup") {
      ::close(p.b);
      p.b = -1;
    }
    ASSERT_TRUE(run_until(sel, [&] { return gone; }));
    EXPECT_EQ(k.calls, ev.calls);
    EXPECT_TRUE(sel.is_empty());
  }
}

TEST_F(TcpConnectionTest, ConnectThatNeverCompletesIsClosedWithTimeoutThenReported) {
  FullListener full;
  Client c(&sel, &ev);
  c.max_inactivity(1);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, full.port));
  ASSERT_TRUE(run_until(sel, [&] { return ev.count("inactivity") == 1; }));
  EXPECT_EQ((std::vector<std::string>{"closer:7", "close:110", "inactivity"}), ev.calls);
  EXPECT_EQ(TcpConnection::DEAD, c.state());
  EXPECT_FALSE(InactivityMonitor::get_monitor(&sel)->timer_set());
  EXPECT_TRUE(sel.is_empty());
}

TEST_F(TcpConnectionTest, ConnectCompletionWithoutAnEventWatchesTheSocketAgain) {
  qrvqd_test::LogCapture log;
  FullListener full;
  Client c(&sel, &ev);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, full.port));
  // The connect is unanswered, so the socket shows no event at all.
  c.on_connect(0, nullptr);
  EXPECT_TRUE(log.contains("TcpConnection::on_connect triggered with no events!"));
  EXPECT_EQ(TcpConnection::PEND_OPEN, c.state());
  EXPECT_TRUE(c.read_set());
  EXPECT_TRUE(c.write_set());
  EXPECT_TRUE(ev.calls.empty());
  c.close(false, 3);
  EXPECT_EQ((std::vector<std::string>{"closer:7", "close:3"}), ev.calls);
  EXPECT_TRUE(sel.is_empty());
}

// Urgent data makes the connecting socket report an exceptional condition
// with no socket error: the failure is still reported with a non-zero code.
TEST_F(TcpConnectionTest, ConnectFailureWithoutASocketErrorIsNeverReportedAsZero) {
  Client c(&sel, &ev);
  ASSERT_EQ(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  const int peer = listener.accept_one();
  ASSERT_EQ(1, ::send(peer, "!", 1, MSG_OOB | MSG_NOSIGNAL));
  pollfd p{c.sock(), POLLPRI, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 5000));
  ASSERT_TRUE(run_until(sel, [&] { return !ev.calls.empty(); }));
  EXPECT_EQ((std::vector<std::string>{"closer:7", "close:-1"}), ev.calls);
  EXPECT_TRUE(sel.is_empty());
  ::close(peer);
}

void ignore_readable(vorn::sys_socket_t, vorn::sys_time_t, void*) {}

// A connect whose callbacks cannot be registered leaves nothing behind: no
// socket, no hook call and no entry in the loop's inactivity monitor.
TEST(TcpConnectionSetup, FailedRegistrationLeavesNoMonitorEntry) {
  Selector sel(false);
  Listener listener;
  Events ev;
  qrvqd_test::LogCapture log;
  // A registration the loop still holds for a descriptor number closed
  // behind its back: the connect's socket gets that number, and adding its
  // write callback then fails.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ASSERT_EQ(0, sel.add_read_notify(fds[0], &ignore_readable, nullptr));
  ::close(fds[0]);
  Client c(&sel, &ev);
  c.max_inactivity(5);
  EXPECT_NE(0, c.connect(vorn::SYS_LOCALHOST, listener.port));
  EXPECT_TRUE(log.contains("Selector::add_write_notify() err = "));
  EXPECT_EQ(TcpConnection::DEAD, c.state());
  EXPECT_EQ(-1, c.sock());
  EXPECT_TRUE(ev.calls.empty());
  InactivityMonitor* m = InactivityMonitor::get_monitor(&sel);
  EXPECT_EQ(0u, m->size());
  EXPECT_FALSE(m->timer_set());
  ::close(fds[1]);
}

// A loop destroyed with a monitor takes the monitor with it: a new loop at
// the same address starts with a fresh one, and the connection that was
// registered no longer points at the old one.
TEST(InactivityMonitorTest, MonitorGoesWithItsLoop) {
  alignas(Selector) unsigned char storage[sizeof(Selector)];
  Events ev;
  Selector* first = new (storage) Selector(false);
  {
    Client c(first, &ev);
    c.max_inactivity(4);
    InactivityMonitor* m = InactivityMonitor::get_monitor(first);
    m->add(&c);
    EXPECT_EQ(1u, m->size());
    EXPECT_TRUE(m->timer_set());
    first->~Selector();
    Selector* second = new (storage) Selector(false);
    InactivityMonitor* fresh = InactivityMonitor::get_monitor(second);
    EXPECT_EQ(0u, fresh->size());
    EXPECT_FALSE(fresh->timer_set());
    EXPECT_EQ(InactivityMonitor::NO_PERIOD, fresh->period_ms());
  }
  reinterpret_cast<Selector*>(storage)->~Selector();
}

// Looking a monitor up is safe from any thread: every thread gets the one
// monitor of the loop.
TEST(InactivityMonitorTest, ConcurrentLookupsShareOneMonitor) {
  Selector sel(true);
  std::vector<InactivityMonitor*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = InactivityMonitor::get_monitor(&sel); });
  for (auto& t : threads) t.join();
  sel.dispatch(0, nullptr);  // runs a registration a non-owner thread had to defer
  for (InactivityMonitor* m : seen) EXPECT_EQ(seen[0], m);
  EXPECT_EQ(&sel, seen[0]->get_selector());
}

// ---- accepted connections --------------------------------------------------

TEST(TcpServerConnectionTest, OpensAtOnceAndNamesItsPeer) {
  Selector sel(false);
  Events ev;
  struct Case {
    bool unix_pair;
    bool unknown;
  };
  for (const Case& k : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(k.unix_pair);
    qrvqd_test::LogCapture log;
    int fds[2];
    if (k.unix_pair) {
      ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    } else {
      ASSERT_EQ(0, vorn::sys_tcp_pipe_open(&fds[1], &fds[0], false));
    }
    ev = Events();
    Accepted c(&ev);
    ASSERT_EQ(0, c.server_setup(&sel, fds[0], &record_closer, 4, &ev));
    EXPECT_EQ(TcpConnection::OPEN, c.state());
    EXPECT_EQ((std::vector<std::string>{"open"}), ev.calls);
    if (k.unknown) {
      EXPECT_EQ("unknown peer", c.peer_name());
      EXPECT_TRUE(log.contains("sys_getpeername() err = "));
    } else {
      EXPECT_EQ(0u, c.peer_name().find("127.0.0.1:"));
    }
    ASSERT_EQ(4, ::send(fds[1], "ping", 4, MSG_NOSIGNAL));
    ASSERT_TRUE(run_until(sel, [&] { return ev.data == "ping"; }));
    ::close(fds[1]);
    ASSERT_TRUE(run_until(sel, [&] { return ev.count("close:32") == 1; }));
    EXPECT_EQ(1, ev.count("closer:4"));
  }
}

// Whether code outside the class may end a drain.
template <class T, class = void>
struct EndsDrainsFromOutside : std::false_type {};
template <class T>
struct EndsDrainsFromOutside<T, decltype(std::declval<T&>().abort_drain())> : std::true_type {};

// Ending a drain is the connection's own affair and that of the library's
// subclasses (a test subclass reaches it the same way, as Client does).
TEST(TcpConnectionSurface, EndingADrainIsNoPublicOperation) {
  EXPECT_FALSE(EndsDrainsFromOutside<TcpConnection>::value);
  EXPECT_TRUE(EndsDrainsFromOutside<Client>::value);
}

}  // namespace
