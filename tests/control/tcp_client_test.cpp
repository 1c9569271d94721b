// The blocking TCP client against a scripted loopback peer: time limits,
// closes, split and merged segments, and the string-aware reply framing.
#include "private/BlockingTcpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "scripted_tcp_server.h"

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

// A listener whose backlog is full never completes a handshake: connects to
// it hang until their limit. With `fill` false it takes connections at once.
struct FullBacklog {
  FullBacklog(int family, const char* address, int port, bool fill = true) {
    fd = socket(family, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, address, &a.sin6_addr);
      ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      this->port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, address, &a.sin_addr);
      ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      this->port = ntohs(a.sin_port);
    }
    if (!ok || listen(fd, fill ? 0 : 16) != 0) {
      ok = false;
      return;
    }
    if (!fill) return;
    // Fill the accept queue (and the SYN queue behind it).
    for (int i = 0; i < 3; ++i) {
      int c = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(this->port));
        inet_pton(AF_INET6, address, &a.sin6_addr);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(this->port));
        inet_pton(AF_INET, address, &a.sin_addr);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      fillers.push_back(c);
    }
    usleep(50 * 1000);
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

// The address families of "localhost" in the order the client tries them.
std::vector<int> localhost_families() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::vector<int> families;
  if (getaddrinfo("localhost", "1", &hints, &found) != 0) return families;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) families.push_back(a->ai_family);
  freeaddrinfo(found);
  return families;
}

TEST(BlockingTcpClient, ConnectLimitIsOneDeadlineForEveryAddress) {
  const std::vector<int> families = localhost_families();
  ASSERT_FALSE(families.empty());
  const auto loopback = [](int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; };
  FullBacklog first(families[0], loopback(families[0]), 0);
  ASSERT_TRUE(first.ok);
  // When localhost also names a second address, that one takes connections
  // at once on the same port: a fresh limit of its own would connect there,
  // where one deadline for all has nothing left for it.
  std::unique_ptr<FullBacklog> second;
  if (families.size() > 1) {
    second.reset(new FullBacklog(families[1], loopback(families[1]), first.port, false));
    ASSERT_TRUE(second->ok);
  }
  const std::string host = "localhost:" + std::to_string(first.port);
  BlockingTcpClient client;
  const auto start = Clock::now();
  Error e = client.connect(host, milliseconds(2000));
  const long took = elapsed_ms(start);
  EXPECT_EQ(e.code(), Error::QD_E_NO_CONN) << "the limit covers all addresses together";
  EXPECT_EQ(e.description().rfind("Unable to connect to " + host + ": ", 0), 0u) << e.description();
  EXPECT_GE(took, 1950);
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
