// A fake SOCKS proxy on 127.0.0.1 plays the server side of the handshakes.
#include <vorn/sys/networking.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

using namespace vorn;

namespace {

typedef std::vector<unsigned char> Bytes;

// A destination name that the local resolver refuses without sending any
// query (a label longer than 63 characters cannot be encoded), so the proxy
// is asked to resolve it.
const std::string UNRESOLVABLE = std::string(70, 'u') + ".test";

// Copies the characters without a terminator, so a host name can be appended to an expected
// request and its terminator pushed separately.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Accepts a single client on a worker thread, records the greeting, authentication and request
// bytes the client sends, and answers from the public scripted fields. Those fields must be set
// before serve4 or serve5, because the thread reads them without locking. The recorded vectors are
// safe to inspect only after finish() has joined the thread.
class FakeProxy {
 public:
  // Scripted answers.
  Bytes reply4 = {0, 90, 0, 0, 0, 0, 0, 0};
  // SOCKS5 method the proxy selects: 2 demands username/password, 255 means no offered method is
  // acceptable, 0 means no authentication.
  unsigned char method = 0;
  // Status byte of the username/password reply; any nonzero value refuses the credentials.
  unsigned char auth_status = 0;
  Bytes connect_reply = {5, 0, 0, 1, 1, 2, 3, 4, 0x04, 0x38};
  // The proxy reads the client's opening bytes but never answers, so the client reaches its own
  // time limit.
  bool silent = false;
  // The proxy closes the connection right after writing connect_reply.
  bool hang_up = false;

  // What the client sent.
  Bytes greeting, auth, request;

  // Port 0 makes the OS pick a free port, which getsockname then recovers for address().
  FakeProxy() {
    sys_tcp_server_open(&m_listener, 0, false, SYS_LOCALHOST, 0, 0);
    unsigned ip = 0;
    sys_getsockname(m_listener, &ip, &m_port);
  }
  // Joins before closing, so the thread never uses m_conn after it is closed; m_conn is -1 when
  // nothing was accepted or after hang_up already closed it.
  ~FakeProxy() {
    if (m_thread.joinable()) m_thread.join();
    sys_close_socket(m_conn);
    sys_close_socket(m_listener);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

  // Each proxy serves one handshake; calling serve4 and serve5 on the same object would overwrite
  // a joinable std::thread.
  void serve4() {
    m_thread = std::thread([this] { run4(); });
  }
  void serve5() {
    m_thread = std::thread([this] { run5(); });
  }
  // The thread ends only once the client closes or a 5000 ms read limit passes, so tests close
  // their socket before calling this.
  void finish() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  bool accept_one() { return sys_tcp_accept(m_listener, &m_conn, nullptr, nullptr) == 0; }

  // Appends n bytes to into; on failure it shrinks into to the bytes actually received, so the
  // recorded prefix can still be compared.
  bool read(Bytes& into, size_t n) {
    size_t at = into.size();
    into.resize(at + n);
    int got = 0;
    if (sys_read_complete(m_conn, into.data() + at, static_cast<int>(n), &got, 5000) != 0) {
      into.resize(at + static_cast<size_t>(got));
      return false;
    }
    return true;
  }
  // Reads one byte at a time through the zero terminator and keeps it, since SOCKS4 strings carry
  // no length prefix.
  bool read_text(Bytes& into) {
    do {
      if (!read(into, 1)) return false;
    } while (into.back() != 0);
    return true;
  }
  void write(const Bytes& b) {
    int n = 0;
    sys_write_socket_complete(m_conn, b.data(), static_cast<int>(b.size()), &n, 5000);
  }

  void run4() {
    if (!accept_one()) return;
    // The 8 fixed bytes are version, command, 2-byte port and 4-byte IPv4 address; the user id
    // string follows.
    if (!read(request, 8) || !read_text(request)) return;
    if (request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0 &&
        !read_text(request))
      return;
    if (!silent) write(reply4);
    wait_for_close();
  }

  void run5() {
    if (!accept_one()) return;
    // greeting[1] is the count of offered methods, e.g. {5, 2, 0, 2} reads two more bytes after
    // the first two.
    if (!read(greeting, 2) || !read(greeting, greeting[1])) return;
    if (silent) {
      wait_for_close();
      return;
    }
    write({5, method});
    // Sub-negotiation happens only when the client offered two methods (greeting of 4 bytes); a
    // demand for method 2 from a client that offered only no-auth, or a 255 answer, leaves the
    // proxy waiting for the client to hang up.
    if (method == 2 && greeting.size() == 4) {
      // Layout is version, user length, user, password length, password; each length byte is read
      // before its payload.
      if (!read(auth, 2) || !read(auth, auth[1]) || !read(auth, 1) || !read(auth, auth.back()))
        return;
      write({1, auth_status});
      if (auth_status != 0) {
        wait_for_close();
        return;
      }
    } else if (method == 2 || method == 255) {
      wait_for_close();
      return;
    }
    if (!read(request, 4)) return;
    // request[3] is the address type: 1 needs 4 address and 2 port bytes; 3 needs a length byte,
    // then the name and 2 port bytes, e.g. 75 characters for UNRESOLVABLE give 77; other types
    // read nothing more.
    size_t rest = request[3] == 1 ? 6 : 0;
    if (request[3] == 3) {
      if (!read(request, 1)) return;
      rest = request.back() + 2u;
    }
    if (!read(request, rest)) return;
    write(connect_reply);
    // Setting m_conn to -1 keeps the destructor from closing it twice; the client meets end of
    // stream partway through the reply.
    if (hang_up) {
      sys_close_socket(m_conn);
      m_conn = -1;
      return;
    }
    wait_for_close();
  }

  // Until the client hangs up (or a test-length limit passes).
  void wait_for_close() {
    unsigned char c;
    int n = 0;
    while (sys_read_complete(m_conn, &c, 1, &n, 5000) == 0) {
    }
  }

  int m_listener = -1;
  int m_conn = -1;
  unsigned short m_port = 0;
  std::thread m_thread;
};

// A zero poll timeout makes this an instant check that the client consumed the whole reply, bound
// address included, leaving no stray bytes for the caller.
bool nothing_to_read(int sock) {
  int ready = 0;
  sys_poll1(sock, POLLIN, &ready, 0);
  return (ready & POLLIN) == 0;
}

}  // namespace

TEST(Socks4, LocallyResolvedDestinationSendsAddressAndUserId) {
  FakeProxy proxy;
  // Nonzero filler in the port and address fields still carries code 90, which grants the request.
  proxy.reply4 = {0, 90, 9, 9, 9, 9, 9, 9};
  proxy.serve4();
  int s = -1;
  ASSERT_EQ(0, sys_tcp_connect_socks4(&s, proxy.address().c_str(), "10.1.2.3:8080", "joe", 2000));
  ASSERT_GE(s, 0);
  bool blocking = false;
  sys_so_get_blocking(s, &blocking);
  EXPECT_TRUE(blocking);
  sys_close_socket(s);
  proxy.finish();
  EXPECT_EQ((Bytes{4, 1, 0x1F, 0x90, 10, 1, 2, 3, 'j', 'o', 'e', 0}), proxy.request);
}

TEST(Socks4, UnresolvableDestinationIsLeftToTheProxy) {
  FakeProxy proxy;
  proxy.serve4();
  int s = -1;
  std::string dest = UNRESOLVABLE + ":80";
  // The general entry point with version 4 is expected to behave like sys_tcp_connect_socks4.
  ASSERT_EQ(0, sys_tcp_connect_socks(&s, proxy.address().c_str(), dest.c_str(), 4, "id", nullptr,
                                     2000, nullptr));
  sys_close_socket(s);
  proxy.finish();
  Bytes want = {4, 1, 0, 80, 0, 0, 0, 1, 'i', 'd', 0};
  Bytes name = bytes(UNRESOLVABLE);
  want.insert(want.end(), name.begin(), name.end());
  want.push_back(0);
  EXPECT_EQ(want, proxy.request);
}

TEST(Socks4, NullUserIdIsASingleZero) {
  FakeProxy proxy;
  proxy.serve4();
  int s = -1;
  ASSERT_EQ(0, sys_tcp_connect_socks4(&s, proxy.address().c_str(), "127.0.0.1:1", nullptr, 2000));
  sys_close_socket(s);
  proxy.finish();
  // A null user id still sends its terminator, so the request is the 8 fixed bytes plus one zero.
  EXPECT_EQ((Bytes{4, 1, 0, 1, 127, 0, 0, 1, 0}), proxy.request);
}

TEST(Socks4, RefusalsCloseTheSocket) {
  struct Case {
    unsigned char code;
    const char* log;
  } cases[] = {{91, "SOCKS request rejected"}, {92, "SOCKS gateway requires identd"}};
  for (const Case& c : cases) {
    qrvqd_test::LogCapture log;
    FakeProxy proxy;
    proxy.reply4 = {0, c.code, 0, 0, 0, 0, 0, 0};
    proxy.serve4();
    int s = 1234;
    EXPECT_EQ(-1, sys_tcp_connect_socks4(&s, proxy.address().c_str(), "10.1.2.3:80", "u", 2000));
    EXPECT_EQ(-1, s);
    EXPECT_TRUE(log.contains(c.log));
  }
}

TEST(Socks4, BadArgumentsFailBeforeAnyConnection) {
  struct Case {
    const char* proxy;
    const char* dest;
    int rc;
    const char* log;
  } cases[] = {
      {nullptr, "10.1.2.3:80", SYS_ERROR_EINVAL, "SOCKS proxy server address not specified"},
      {"127.0.0.1:1", nullptr, SYS_ERROR_EINVAL, "SOCKS destination address not specified"},
      {"127.0.0.1", "10.1.2.3:80", -1, "Could not determine SOCKS proxy server address"},
      {"127.0.0.1:1", "10.1.2.3", SYS_ERROR_EINVAL, "Destination port not specified"},
      {"127.0.0.1:1", "10.1.2.3:70000", SYS_ERROR_EINVAL, "Destination port out of range"},
  };
  for (const Case& c : cases) {
    qrvqd_test::LogCapture log;
    int s = 1234;
    EXPECT_EQ(c.rc, sys_tcp_connect_socks4(&s, c.proxy, c.dest, "u", 1000)) << c.log;
    // s left at 1234 shows no socket was ever handed back.
    EXPECT_EQ(1234, s) << c.log;
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
}

TEST(Socks4, SilentProxyTimesOut) {
  FakeProxy proxy;
  proxy.silent = true;
  proxy.serve4();
  int s = 1234;
  EXPECT_EQ(SYS_ERROR_ETIMEDOUT,
            sys_tcp_connect_socks4(&s, proxy.address().c_str(), "10.1.2.3:80", "u", 100));
  EXPECT_EQ(-1, s);
}

TEST(Socks5, NoCredentialsOffersOnlyNoAuthAndConnectsToAnAddress) {
  FakeProxy proxy;
  proxy.serve5();
  int s = -1;
  std::string bound;
  ASSERT_EQ(0, sys_tcp_connect_socks5(&s, proxy.address().c_str(), "10.1.2.3:80", nullptr, nullptr,
                                      2000, &bound));
  EXPECT_EQ("1.2.3.4:1080", bound);
  EXPECT_TRUE(nothing_to_read(s));
  sys_close_socket(s);
  proxy.finish();
  EXPECT_EQ((Bytes{5, 1, 0}), proxy.greeting);
  EXPECT_EQ((Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0, 80}), proxy.request);
}

TEST(Socks5, CredentialsAreOfferedAndSent) {
  FakeProxy proxy;
  proxy.method = 2;
  proxy.serve5();
  int s = -1;
  ASSERT_EQ(0, sys_tcp_connect_socks5(&s, proxy.address().c_str(), "10.1.2.3:80", "al", "pw1", 2000,
                                      nullptr));
  sys_close_socket(s);
  proxy.finish();
  // Both no-auth and username/password are offered; the auth bytes are version 1, then lengths 2
  // and 3 before "al" and "pw1".
  EXPECT_EQ((Bytes{5, 2, 0, 2}), proxy.greeting);
  EXPECT_EQ((Bytes{1, 2, 'a', 'l', 3, 'p', 'w', '1'}), proxy.auth);
}

TEST(Socks5, AuthenticationRefusalsAre13) {
  struct Case {
    unsigned char method, status;
    const char* user;
    const char* log;
  } cases[] = {
      {255, 0, "al", "Specified authentication method(s) unacceptable"},
      {2, 0, nullptr, "Server requires authentication but none supplied."},
      {2, 1, "al", nullptr},
  };
  for (const Case& c : cases) {
    qrvqd_test::LogCapture log;
    FakeProxy proxy;
    proxy.method = c.method;
    proxy.auth_status = c.status;
    proxy.serve5();
    int s = 1234;
    EXPECT_EQ(SYS_ERROR_EACCESS, sys_tcp_connect_socks5(&s, proxy.address().c_str(), "10.1.2.3:80",
                                                        c.user, "pw", 2000, nullptr));
    EXPECT_EQ(-1, s);
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
  }
}

TEST(Socks5, OversizedCredentialsFailBeforeConnecting) {
  qrvqd_test::LogCapture log;
  // 256 characters cannot fit the single length byte that carries a username.
  std::string user(256, 'u');
  int s = 1234;
  // Port 1 on loopback: a connection attempt would fail differently.
  EXPECT_EQ(SYS_ERROR_EINVAL, sys_tcp_connect_socks5(&s, "127.0.0.1:1", "10.1.2.3:80", user.c_str(),
                                                     "pw", 1000, nullptr));
  EXPECT_EQ(1234, s);
  EXPECT_TRUE(log.contains("SOCKS usernames/passwords cannot exceed 255 characters"));
}

TEST(Socks5, UnresolvableNameIsSentAsDomainName) {
  FakeProxy proxy;
  proxy.serve5();
  int s = -1;
  std::string dest = UNRESOLVABLE + ":443";
  ASSERT_EQ(
      0, sys_tcp_connect_socks5(&s, proxy.address().c_str(), dest.c_str(), "", "", 2000, nullptr));
  sys_close_socket(s);
  proxy.finish();
  // Address type 3, then the name's length byte 75.
  Bytes want = {5, 1, 0, 3, static_cast<unsigned char>(UNRESOLVABLE.size())};
  Bytes name = bytes(UNRESOLVABLE);
  want.insert(want.end(), name.begin(), name.end());
  // Port 443 = 0x01BB, high byte first.
  want.push_back(1);
  want.push_back(0xBB);
  EXPECT_EQ(want, proxy.request);
  // Empty strings count as no credentials, so only no-auth is offered.
  EXPECT_EQ((Bytes{5, 1, 0}), proxy.greeting) << "empty credentials are not offered";
}

TEST(Socks5, DestinationArgumentsAreChecked) {
  struct Case {
    std::string dest;
    const char* log;
  } cases[] = {
      {UNRESOLVABLE, "Cannot connect to SOCKS server without port specified"},
      {"10.1.2.3:70000", "Destination port out of range"},
      {std::string(256, 'h') + ":80", "SOCKS destination host names cannot exceed 255 characters"},
  };
  for (const Case& c : cases) {
    qrvqd_test::LogCapture log;
    FakeProxy proxy;
    proxy.serve5();
    int s = 1234;
    EXPECT_EQ(SYS_ERROR_EINVAL, sys_tcp_connect_socks5(&s, proxy.address().c_str(), c.dest.c_str(),
                                                       nullptr, nullptr, 2000, nullptr));
    EXPECT_EQ(-1, s);
    EXPECT_TRUE(log.contains(c.log)) << c.log;
  }
}

TEST(Socks5, ReplyCodesMapToErrorNumbers) {
  struct Case {
    unsigned char code;
    int rc;
  } cases[] = {
      {1, -1}, {2, SYS_ERROR_EACCESS}, {3, 101}, {4, 113}, {5, 111}, {6, 110}, {7, 95}, {8, 97},
      {9, -1}};
  for (const Case& c : cases) {
    FakeProxy proxy;
    // Only the first four reply bytes are sent, so the expected results must not depend on a bound
    // address after a failure code; codes 1 and 9 give -1.
    proxy.connect_reply = {5, c.code, 0, 1};
    proxy.serve5();
    int s = 1234;
    EXPECT_EQ(c.rc, sys_tcp_connect_socks5(&s, proxy.address().c_str(), "10.1.2.3:80", nullptr,
                                           nullptr, 2000, nullptr))
        << int(c.code);
    EXPECT_EQ(-1, s);
  }
}

TEST(Socks5, BoundAddressOfEachType) {
  // Address type 4 followed by 18 bytes of 7, 16 for the address and 2 for the port, reported as
  // "unknown".
  Bytes v6 = {5, 0, 0, 4};
  v6.insert(v6.end(), 18, 7);
  // Address type 3 with length 4, "prxy", then port 0x1F90 = 8080.
  Bytes name = {5, 0, 0, 3, 4, 'p', 'r', 'x', 'y', 0x1F, 0x90};
  struct Case {
    Bytes reply;
    const char* bound;
  } cases[] = {
      {{5, 0, 0, 1, 1, 2, 3, 4, 0x04, 0x38}, "1.2.3.4:1080"},
      {name, "prxy:8080"},
      {v6, "unknown"},
  };
  for (const Case& c : cases) {
    FakeProxy proxy;
    proxy.connect_reply = c.reply;
    proxy.serve5();
    int s = -1;
    std::string bound = "unset";
    ASSERT_EQ(0, sys_tcp_connect_socks5(&s, proxy.address().c_str(), "10.1.2.3:80", nullptr,
                                        nullptr, 2000, &bound));
    EXPECT_EQ(c.bound, bound);
    // Shows the client read every bound-address byte for each type, including all 18 of the IPv6
    // case.
    EXPECT_TRUE(nothing_to_read(s)) << c.bound;
    sys_close_socket(s);
  }
}

TEST(Socks5, ProxyThatHasNotAnsweredYieldsTimeoutWithZeroLimit) {
  FakeProxy proxy;
  proxy.silent = true;
  proxy.serve5();
  int s = 1234;
  // A zero limit with a silent proxy must give SYS_ERROR_ETIMEDOUT rather than block.
  EXPECT_EQ(SYS_ERROR_ETIMEDOUT, sys_tcp_connect_socks5(&s, proxy.address().c_str(), "10.1.2.3:80",
                                                        nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(-1, s);
}

TEST(Socks5, ProxyThatHangsUpIs32) {
  FakeProxy proxy;
  // One reply byte then a close, so the client meets end of stream and returns SYS_ERROR_ECLOSED.
  proxy.connect_reply = {5};
  proxy.hang_up = true;
  proxy.serve5();
  int s = 1234;
  EXPECT_EQ(SYS_ERROR_ECLOSED, sys_tcp_connect_socks5(&s, proxy.address().c_str(), "10.1.2.3:80",
                                                      nullptr, nullptr, 2000, nullptr));
  EXPECT_EQ(-1, s);
}
