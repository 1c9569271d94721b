// The first-generation listener TcpServer<T>: accepting, the client cap,
// removal and the pause on a descriptor shortage, on loopback TCP.
#include <vorn/Selector.h>
#include <vorn/TcpServer.h>
#include <vorn/TcpServerConnection.h>
#include <vorn/sys/networking.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "descriptor_limit.h"
#include "log_capture.h"
#include "run_loop.h"

namespace {

using vorn::Selector;

using qrvqd_test::run_until;

// Blocking connect; completes once the kernel has queued the connection,
// whether or not the listener has accepted it yet.
int connect_to(unsigned short port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The client type the listener creates: records its life in statics.
class Peer {
 public:
  Peer(vorn::TcpServer<Peer>* server, int sock, const std::string& description)
      : m_server(server), m_sock(sock), m_description(description) {
    live().push_back(this);
  }
  virtual ~Peer() {
    ::close(m_sock);
    ++destroyed();
    auto& l = live();
    for (auto it = l.begin(); it != l.end(); ++it)
      if (*it == this) {
        l.erase(it);
        break;
      }
  }
  void setup() { ++setups(); }
  const std::string& description() const { return m_description; }
  void finish() { m_server->remove_client(this); }

  static std::vector<Peer*>& live() {
    static std::vector<Peer*> v;
    return v;
  }
  static int& destroyed() {
    static int n = 0;
    return n;
  }
  static int& setups() {
    static int n = 0;
    return n;
  }
  static void reset() {
    live().clear();
    destroyed() = 0;
    setups() = 0;
  }

 private:
  vorn::TcpServer<Peer>* m_server;
  int m_sock;
  std::string m_description;
};

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Peer::reset(); }
  void TearDown() override {
    for (int fd : clients) ::close(fd);
  }
  void connect_clients(unsigned short port, int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      clients.push_back(fd);
    }
  }
  Selector sel{false};
  std::vector<int> clients;
};

TEST_F(TcpServerTest, CapPausesAcceptingAndRemovalResumesIt) {
  qrvqd_test::LogCapture log(vorn::VORN_LOG_INFO);
  vorn::TcpServer<Peer> srv(&sel, 3);
  ASSERT_EQ(0, srv.open(0, vorn::SYS_LOCALHOST));
  ASSERT_NE(0, srv.local_port());
  EXPECT_TRUE(srv.accepting());
  connect_clients(srv.local_port(), 4);
  ASSERT_TRUE(run_until(sel, [&] { return srv.client_count() == 3; }));
  // The third accept reached the cap: the fourth waits in the kernel's queue.
  EXPECT_FALSE(srv.accepting());
  EXPECT_EQ(1u, log.count_containing("Reached client capacity. Queueing connections..."));
  EXPECT_EQ(1u, log.count_containing("Disabling on_connect"));
  EXPECT_EQ(3, Peer::setups());
  const std::string first = Peer::live().front()->description();
  EXPECT_EQ(0u, first.find("127.0.0.1:"));
  EXPECT_TRUE(log.contains("Connection accepted from " + first + " on FD "));

  Peer::live().front()->finish();
  EXPECT_EQ(1, Peer::destroyed());
  EXPECT_TRUE(log.contains("Removing client: " + first));
  EXPECT_EQ(1u, log.count_containing("Enabling on_connect"));
  EXPECT_TRUE(srv.accepting());
  ASSERT_TRUE(run_until(sel, [&] { return Peer::setups() == 4; }));
  EXPECT_EQ(3u, srv.client_count());
  EXPECT_FALSE(srv.accepting());
}

TEST_F(TcpServerTest, RemovingAStrangerDeletesNothingButResumesAccepting) {
  vorn::TcpServer<Peer> srv(&sel, 1);
  ASSERT_EQ(0, srv.open(0, vorn::SYS_LOCALHOST));
  connect_clients(srv.local_port(), 1);
  ASSERT_TRUE(run_until(sel, [&] { return srv.client_count() == 1; }));
  EXPECT_FALSE(srv.accepting());
  int fd = ::dup(clients[0]);
  Peer* stranger = new Peer(&srv, fd, "stranger");
  stranger->finish();
  EXPECT_EQ(0, Peer::destroyed());
  EXPECT_EQ(1u, srv.client_count());
  EXPECT_TRUE(srv.accepting());
  delete stranger;
}

TEST_F(TcpServerTest, WithoutACapAcceptingNeverPauses) {
  qrvqd_test::LogCapture log(vorn::VORN_LOG_INFO);
  vorn::TcpServer<Peer> srv(&sel);
  ASSERT_EQ(0, srv.open(0, vorn::SYS_LOCALHOST));
  connect_clients(srv.local_port(), 5);
  ASSERT_TRUE(run_until(sel, [&] { return srv.client_count() == 5; }));
  EXPECT_TRUE(srv.accepting());
  EXPECT_FALSE(log.contains("Reached client capacity"));
}

TEST_F(TcpServerTest, AcceptThatWouldBlockOnlySaysAClientConnected) {
  vorn::TcpServer<Peer> srv(&sel);
  ASSERT_EQ(0, srv.open(0, vorn::SYS_LOCALHOST));
  qrvqd_test::LogCapture log(vorn::VORN_LOG_DEBUG);
  srv.on_connect(0, nullptr);
  EXPECT_EQ((std::vector<std::string>{"Client connected"}), log.lines());
  EXPECT_EQ(0u, srv.client_count());
  EXPECT_TRUE(srv.accepting());
}

TEST_F(TcpServerTest, DestroyingTheListenerDeletesItsClients) {
  {
    vorn::TcpServer<Peer> srv(&sel);
    ASSERT_EQ(0, srv.open(0, vorn::SYS_LOCALHOST));
    connect_clients(srv.local_port(), 2);
    ASSERT_TRUE(run_until(sel, [&] { return srv.client_count() == 2; }));
  }
  EXPECT_EQ(2, Peer::destroyed());
  EXPECT_TRUE(sel.is_empty());
}

// Real connections as clients: each echoes what it reads and, once closed
// (peer hang-up, its own close from a hook), asks the listener to delete it
// from inside its closer.
class Echo : public vorn::TcpServerConnection {
 public:
  Echo(vorn::TcpServer<Echo>* server, int sock, const std::string& description)
      : m_server(server), m_sock(sock), m_description(description) {}
  // The base closes what is still open after this part is gone: the closer
  // must not reach it then.
  ~Echo() override {
    set_func(nullptr, 0, nullptr);
    ++destroyed();
  }
  void setup() {
    if (server_setup(m_server->get_selector(), m_sock, &Echo::closer, 0, this) != 0)
      close(false, 0);
  }
  const std::string& description() const { return m_description; }
  static int& destroyed() {
    static int n = 0;
    return n;
  }

 protected:
  void on_data(void* data, size_t len, size_t* consumed) override {
    *consumed = len;
    const std::string text(static_cast<char*>(data), len);
    if (text == "bye") {
      close(false, 0);
      return;
    }
    write(data, len);
  }

 private:
  static void closer(unsigned, void* self) {
    Echo* e = static_cast<Echo*>(self);
    e->m_server->remove_client(e);
  }
  vorn::TcpServer<Echo>* m_server;
  int m_sock;
  std::string m_description;
};

TEST_F(TcpServerTest, ConnectionClientsDeleteThemselvesAndGoWithTheListener) {
  Echo::destroyed() = 0;
  {
    vorn::TcpServer<Echo> srv(&sel, 3);
    ASSERT_EQ(0, srv.open(0, vorn::SYS_LOCALHOST));
    connect_clients(srv.local_port(), 4);
    ASSERT_TRUE(run_until(sel, [&] { return srv.client_count() == 3; }));
    EXPECT_FALSE(srv.accepting());
    // Echoed data proves the clients are served; "bye" makes one close
    // itself from its data hook, a hang-up removes another.
    ASSERT_EQ(4, ::send(clients[0], "ping", 4, MSG_NOSIGNAL));
    char buf[8];
    ASSERT_TRUE(run_until(sel, [&] { return ::recv(clients[0], buf, 4, MSG_DONTWAIT) == 4; }));
    EXPECT_EQ("ping", std::string(buf, 4));
    ASSERT_EQ(3, ::send(clients[0], "bye", 3, MSG_NOSIGNAL));
    ASSERT_TRUE(run_until(sel, [&] { return Echo::destroyed() == 1; }));
    ::close(clients[1]);
    clients[1] = -1;
    // The fourth connection was queued by the cap and is accepted now.
    ASSERT_TRUE(run_until(sel, [&] { return Echo::destroyed() == 2 && srv.client_count() == 2; }));
    ASSERT_EQ(4, ::send(clients[3], "pong", 4, MSG_NOSIGNAL));
    ASSERT_TRUE(run_until(sel, [&] { return ::recv(clients[3], buf, 4, MSG_DONTWAIT) == 4; }));
    EXPECT_EQ("pong", std::string(buf, 4));
  }
  // The listener took its two live clients with it, closing their sockets.
  EXPECT_EQ(4, Echo::destroyed());
  EXPECT_TRUE(sel.is_empty());
  char b;
  EXPECT_EQ(0, ::recv(clients[2], &b, 1, 0));
  EXPECT_EQ(0, ::recv(clients[3], &b, 1, 0));
}

// Runs in a child whose descriptor limit is lowered: returns 0 or the number
// of the check that failed.
int descriptor_shortage_child() {
  qrvqd_test::LogCapture log(vorn::VORN_LOG_INFO);
  // The loop's clock starts no earlier than this.
  const auto start = std::chrono::steady_clock::now();
  Selector sel(false);
  vorn::TcpServer<Peer> srv(&sel);
  if (srv.open(0, vorn::SYS_LOCALHOST) != 0) return 1;
  const int client = connect_to(srv.local_port());
  if (client < 0) return 2;
  // Lower the limit and take every descriptor still free under it.
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 3;
  // A few descriptors above the lowest free one, however many are open.
  const int probe = ::dup(0);
  if (probe < 0) return 12;
  ::close(probe);
  rl.rlim_cur = static_cast<rlim_t>(probe) + 4;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 4;
  std::vector<int> fillers;
  int f;
  while ((f = ::dup(0)) >= 0) fillers.push_back(f);
  if (errno != EMFILE || fillers.empty()) return 5;

  if (!run_until(sel, [&] { return !srv.accepting(); })) return 6;
  if (!log.contains("TCP accept failed: 24")) return 7;
  // Every accept attempt says so: the first one and each retry.
  const auto attempts = [&] { return log.count_containing("Client connected"); };
  // Paused, it retries on its timer: two retries come, however late a loaded
  // machine runs the loop.
  if (!run_until(sel, [&] { return attempts() >= 3; })) return 8;
  // The still-readable listening socket must not spin the loop. Over a further
  // stretch only the retries try again, ACCEPT_RETRY_MS apart on the loop's
  // clock: besides the first attempt, at most one per 100 ms since the loop
  // was made (the bound allows twice that). A slow loop can only lower the
  // count; a spinning one makes an attempt on every pass.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) sel.dispatch(10, nullptr);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (attempts() > static_cast<size_t>(2 + ms / 50)) return 13;
  if (log.count_containing("TCP accept failed: 24") > 10) return 9;
  // A descriptor comes free: the next retry accepts the waiting client.
  ::close(fillers.back());
  fillers.pop_back();
  if (!run_until(sel, [&] { return srv.client_count() == 1; })) return 10;
  if (!srv.accepting()) return 11;
  return 0;
}

TEST(TcpServerShortage, DescriptorShortagePausesAcceptingAndRetriesOnATimer) {
  QRVQD_SKIP_AT_DESCRIPTOR_LIMIT();
  Peer::reset();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(descriptor_shortage_child());
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "failed check number";
}

}  // namespace
