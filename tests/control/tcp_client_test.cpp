// The blocking TCP client against a scripted loopback peer: time limits,
// closes, split and merged segments, and the string-aware reply framing.
#include "private/BlockingTcpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "child_wait.h"
#include "own_namespaces.h"
#include "scripted_tcp_server.h"
#include "temp_dir.h"

using namespace Quorvel::Datafeed;
using controltest::ScriptedTcpServer;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;

namespace {

using Clock = std::chrono::steady_clock;
// The limit of a step that the peer answers: what a loaded machine under a
// sanitizer may take, since it ends only a step that failed. The tests of
// the limits themselves set short ones.
const boost::posix_time::time_duration kPatient = seconds(60);
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(JsonReplyFramer, Table) {
  const struct {
    const char* name;
    std::string text;
    JsonReplyFramer::State state;
    size_t end;
  } cases[] = {
      {"flat object", "{\"a\":\"b\"}", JsonReplyFramer::COMPLETE, 9},
      {"brace inside a string", "{\"a\":\"}\"}", JsonReplyFramer::COMPLETE, 9},
      {"escaped quote before a brace", "{\"a\":\"\\\"}\"}", JsonReplyFramer::COMPLETE, 11},
      {"escaped backslash ends the string", "{\"a\":\"\\\\\"}", JsonReplyFramer::COMPLETE, 10},
      {"nested object", "{\"a\":{\"b\":[1,{}]}}", JsonReplyFramer::COMPLETE, 18},
      {"leading and trailing blanks", " \r\n{} \n", JsonReplyFramer::COMPLETE, 5},
      {"incomplete", "{\"a\":\"}", JsonReplyFramer::NEED_MORE, 0},
      {"two objects", "{}{}", JsonReplyFramer::TRAILING_BYTES, 2},
      {"garbage after the object", "{} x", JsonReplyFramer::TRAILING_BYTES, 2},
      {"not an object", "  [1]", JsonReplyFramer::NOT_OBJECT, 3},
      {"plain text", "oops}", JsonReplyFramer::NOT_OBJECT, 1},
      {"outermost level closed by a bracket", "{\"a\":1]}", JsonReplyFramer::NOT_OBJECT, 7},
      {"too large", "{\"" + std::string(40, 'x') + "\"}", JsonReplyFramer::TOO_LARGE, 0},
  };
  for (const auto& c : cases) {
    // Whole, then byte by byte: the split must not matter.
    JsonReplyFramer whole(32);
    whole.feed(c.text.data(), c.text.size());
    JsonReplyFramer bytewise(32);
    for (char ch : c.text) bytewise.feed(&ch, 1);
    EXPECT_EQ(whole.state(), c.state) << c.name;
    EXPECT_EQ(bytewise.state(), c.state) << c.name;
    EXPECT_EQ(whole.end(), c.end) << c.name;
    EXPECT_EQ(bytewise.end(), c.end) << c.name;
  }
}

TEST(BlockingTcpClient, HostWithoutPortIsRefusedBeforeAnyTraffic) {
  BlockingTcpClient client;
  Error e = client.connect("localhost", seconds(1));
  EXPECT_EQ(e.code(), Error::QD_E_INVAL);
  EXPECT_EQ(e.description(), "No port found in host localhost");
}

TEST(BlockingTcpClient, RefusedAndUnresolvableHosts) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  BlockingTcpClient client;
  Error e = client.connect(host, seconds(2));
  close(fd);
  EXPECT_EQ(e.code(), Error::QD_E_NO_CONN);
  EXPECT_EQ(e.description(), "Unable to connect to " + host + ": Connection refused");

  BlockingTcpClient other;
  Error bad = other.connect("no-such-host.invalid:80", seconds(2));
  EXPECT_EQ(bad.code(), Error::QD_E_NO_CONN);
  EXPECT_EQ(bad.description().rfind("Unable to connect to no-such-host.invalid:80: ", 0), 0u)
      << bad.description();
}

// A listener on an IPv4 address whose backlog is full never completes a
// handshake: connects to it hang until their limit. Port 0 takes one from
// the kernel.
struct FullBacklog {
  FullBacklog(const char* address, int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, 0) != 0)
      return;
    this->port = ntohs(a.sin_port);
    // The first filler takes the one place of the accept queue; the SYNs of
    // every later connect are dropped, as the others' are.
    for (int i = 0; i < 3; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    pollfd first{fillers[0], POLLOUT, 0};
    int error = -1;
    socklen_t error_len = sizeof error;
    ok = poll(&first, 1, 20000) == 1 &&
         getsockopt(fillers[0], SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error == 0;
  }
  ~FullBacklog() {
    for (int c : fillers) close(c);
    close(fd);
  }
  int fd = -1;
  int port = 0;
  bool ok = false;
  std::vector<int> fillers;
};

// What a process that connected to a name of many hanging addresses saw.
struct HangingNameConnect {
  // The step that failed, with its error; empty when every step worked.
  char failed[160];
  // How many addresses the name had there.
  int resolved;
  int code;
  long took_ms;
  char description[256];
};

// In a forked process: namespaces of its own, in which the hosts file is
// `hosts`, which gives `name` the `addresses` (each a full backlog on one
// port of the namespace's own loopback), and a connect to it with `limit`.
HangingNameConnect connect_to_hanging_name(const std::string& hosts, const std::string& name,
                                           const std::vector<std::string>& addresses,
                                           boost::posix_time::time_duration limit) {
  HangingNameConnect out{};
  const auto failed = [&out](const char* step) {
    std::snprintf(out.failed, sizeof out.failed, "%s%s", step, std::strerror(errno));
    return out;
  };
  bool user_made = false;
  if (const char* step = qrvqd_test::unshare_as_own_root(CLONE_NEWNS | CLONE_NEWNET, &user_made))
    return failed(step);
  // Private first, so that the hosts file of the machine stays as it is.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("private mounts: ");
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return failed("hosts file: ");
  if (const char* step = qrvqd_test::bring_loopback_up()) return failed(step);
  std::vector<std::unique_ptr<FullBacklog>> listeners;
  int port = 0;
  for (const std::string& address : addresses) {
    listeners.emplace_back(new FullBacklog(address.c_str(), port));
    if (!listeners.back()->ok) return failed(("full backlog on " + address + ": ").c_str());
    port = listeners.back()->port;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) ++out.resolved;
    freeaddrinfo(found);
  }
  BlockingTcpClient client;
  const auto start = Clock::now();
  const Error e = client.connect(name + ":" + std::to_string(port), limit);
  out.took_ms = elapsed_ms(start);
  out.code = e.code();
  std::snprintf(out.description, sizeof out.description, "%s", e.description().c_str());
  return out;
}

// A name of five addresses, each of which would hang a connect for the whole
// limit: one deadline for all of them ends the connect after one limit, a
// limit for each address after five. The name resolves through the system's
// own resolver, from a hosts file that only a process in namespaces of its
// own sees.
TEST(BlockingTcpClient, ConnectLimitIsOneDeadlineForEveryAddress) {
  const std::string name = "five-hanging-addresses.test";
  const std::vector<std::string> addresses = {"127.0.0.11", "127.0.0.12", "127.0.0.13",
                                              "127.0.0.14", "127.0.0.15"};
  std::string table;
  for (const std::string& address : addresses) table += address + " " + name + "\n";
  qrvqd_test::TempDir dir;
  const std::string hosts = dir.write("hosts", table);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const HangingNameConnect out = connect_to_hanging_name(hosts, name, addresses, seconds(1));
    _exit(write(report[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  close(report[1]);
  // A limit for each address takes 5 s; no limit at all, the system's own
  // retries (two minutes).
  const int status = qrvqd_test::wait_or_kill(pid, 60);
  HangingNameConnect out{};
  const ssize_t got = read(report[0], &out, sizeof out);
  close(report[0]);
  ASSERT_GE(status, 0) << "the connect never ended";
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof out)) << "the forked process reported nothing";
  ASSERT_STREQ(out.failed, "") << "no namespaces in which a name has several addresses";
  ASSERT_EQ(out.resolved, static_cast<int>(addresses.size())) << "the hosts file was not read";
  EXPECT_EQ(out.code, Error::QD_E_NO_CONN) << out.description;
  EXPECT_EQ(std::string(out.description).rfind("Unable to connect to " + name + ":", 0), 0u)
      << out.description;
  EXPECT_GE(out.took_ms, 950) << "ended before its limit";
  EXPECT_LT(out.took_ms, 3000) << "the limit covers all addresses together (a limit each: 5 s)";
}

TEST(BlockingTcpClient, SilentPeerTimesOutTheReadAndTheSocketStaysClosed) {
  ScriptedTcpServer server({ScriptedTcpServer::wait_close()});
  BlockingTcpClient client;
  ASSERT_EQ(client.connect(server.address(), kPatient), Error::NoError);
  std::string out = "stale";
  const auto start = Clock::now();
  Error e = client.read_until('}', milliseconds(200), out);
  EXPECT_GE(elapsed_ms(start), 150);
  EXPECT_EQ(e.code(), Error::QD_E_NO_CONN);
  EXPECT_EQ(e.description().rfind("Unable to read from socket: ", 0), 0u) << e.description();
  EXPECT_TRUE(out.empty());
  Error w = client.write("{}", seconds(1));
  EXPECT_EQ(w.code(), Error::QD_E_NO_CONN);
  EXPECT_EQ(w.description().rfind("Unable to write to socket: ", 0), 0u) << w.description();
}

TEST(BlockingTcpClient, ReadUntilDeliversWhatArrived) {
  const struct {
    const char* name;
    std::vector<ScriptedTcpServer::Step> steps;
    std::string expected;
  } cases[] = {
      {"two objects in one segment",
       {ScriptedTcpServer::send("{\"a\":1}{\"b\":2}")},
       "{\"a\":1}{\"b\":2}"},
      {"reply in three segments",
       {ScriptedTcpServer::send("{\"a\":"), ScriptedTcpServer::pause(30),
        ScriptedTcpServer::send("\"x\""), ScriptedTcpServer::pause(30),
        ScriptedTcpServer::send("}")},
       "{\"a\":\"x\"}"},
      {"delimiter inside a string ends the plain read",
       {ScriptedTcpServer::send("{\"a\":\"}")},
       "{\"a\":\"}"},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server(c.steps);
    BlockingTcpClient client;
    ASSERT_EQ(client.connect(server.address(), kPatient), Error::NoError);
    std::string out;
    ASSERT_EQ(client.read_until('}', kPatient, out), Error::NoError) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(BlockingTcpClient, ReadUntilReportsAnEarlyClose) {
  ScriptedTcpServer server({ScriptedTcpServer::send("{\"a\":"), ScriptedTcpServer::close_now()});
  BlockingTcpClient client;
  ASSERT_EQ(client.connect(server.address(), kPatient), Error::NoError);
  std::string out;
  Error e = client.read_until('}', kPatient, out);
  EXPECT_EQ(e, Error(Error::QD_E_NO_CONN, "Unable to read from socket: End of file"));
  EXPECT_TRUE(out.empty());
}

TEST(BlockingTcpClient, JsonObjectReadsTable) {
  using S = ScriptedTcpServer;
  const std::string big = "{\"k\":\"" + std::string(BlockingTcpClient::kMaxReplyBytes, 'x') + "\"}";
  const struct {
    const char* name;
    std::vector<S::Step> steps;
    Error error;
    std::string expected;
  } cases[] = {
      {"brace inside a string",
       {S::send("{\"error\":\"a}b\",\"x\":\"\"}")},
       Error::NoError,
       "{\"error\":\"a}b\",\"x\":\"\"}"},
      {"split at every awkward place",
       {S::send("{\"a\":\"}"), S::pause(30), S::send("\\"), S::pause(30), S::send("\"\"}")},
       Error::NoError,
       "{\"a\":\"}\\\"\"}"},
      {"trailing line end is fine", {S::send("{}\r\n")}, Error::NoError, "{}\r\n"},
      {"merged second object",
       {S::send("{}{}")},
       Error(Error::QD_E_PROTOCOL, "Reply from the server has bytes after its end"),
       ""},
      {"oversized reply",
       {S::send(big)},
       Error(Error::QD_E_PROTOCOL, "Reply from the server is larger than 65536 bytes"),
       ""},
      {"not an object is handed to the parser", {S::send("nope}")}, Error::NoError, "nope}"},
      {"close inside the object",
       {S::send("{\"a\":\"}"), S::close_now()},
       Error(Error::QD_E_NO_CONN, "Unable to read from socket: End of file"),
       ""},
  };
  for (const auto& c : cases) {
    ScriptedTcpServer server(c.steps);
    BlockingTcpClient client;
    ASSERT_EQ(client.connect(server.address(), kPatient), Error::NoError);
    std::string out;
    Error e = client.read_json_object(kPatient, out);
    EXPECT_EQ(e, c.error) << c.name << ": " << e.description();
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(BlockingTcpClient, WriteSendsExactlyTheBytes) {
  ScriptedTcpServer server({ScriptedTcpServer::recv_until("}"), ScriptedTcpServer::send("{}")});
  BlockingTcpClient client;
  ASSERT_EQ(client.connect(server.address(), kPatient), Error::NoError);
  ASSERT_EQ(client.write("{\"m\":1}", kPatient), Error::NoError);
  std::string out;
  ASSERT_EQ(client.read_json_object(kPatient, out), Error::NoError);
  EXPECT_EQ(out, "{}");
  EXPECT_EQ(server.finish(), "{\"m\":1}");
}

}  // namespace
