// The RT consumer against the local record server: logins, alternatives,
// subscriptions and tags, merging and splitting of shared subscriptions,
// stale notices, line control, framing variants and dispatch rules.
#include <gtest/gtest.h>

#include <vorn/RT_Consumer.h>
#include <vorn/rt_fields.h>

#include "record_server/record_server.h"
#include "rt/RT_ConsumerImpl.h"
#include "rt_consumer_fixture.h"
#include "rt_log_capture.h"
#include "test_peer.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vorn;
using rtserver::int_field;
using rtserver::is_event;
using rtserver::RecordServer;
using rtserver::str_field;

namespace {

using namespace rtcons;

// ---------------------------------------------------------------------------
// Logins
// ---------------------------------------------------------------------------

TEST_F(ConsumerTest, KeyExchangeLoginCarriesCredentialsOnlyTheServerCanRead) {
  connect_sync();
  // The event was consumed by connect_sync; log in again to read it.
  consumer->disconnect(false);
  // connect(false, ...) is the synchronous form: the checks straight after it read is_connected
  // and the login event without any dispatch, so it returns only once the login has been answered.
  ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
  const std::string login = server.wait_event("login");
  ASSERT_FALSE(login.empty());
  // Tag 2 marks a key-exchange login in the server's report; the token login further down reports
  // tag 3, and the password fallback after a failed token goes back to tag 2.
  EXPECT_EQ(2, int_field(login, "tag"));
  EXPECT_EQ("LOGIN", str_field(login, "service"));
  EXPECT_EQ("alice-77", str_field(login, "user"));
  EXPECT_EQ("pw", str_field(login, "password"));
  // Both checks come from the server's side of the decryption, so together they show that the
  // server decrypted the credentials and did not merely receive bytes.
  EXPECT_NE(std::string::npos, login.find("\"padding_ok\": true"));
  EXPECT_EQ(std::string::npos, login.find("decrypt_error"));
  EXPECT_TRUE(consumer->is_connected());
  RT_Message services;
  // get_services returns the number of services and fills the message with one entry each; the
  // index lookups below depend on BETA coming before QRV1.
  ASSERT_EQ(2u, consumer->get_services(&services));
  EXPECT_EQ("BETA", std::string(services.get_by_idx(0).data.ptr, 4));
  EXPECT_EQ("QRV1", std::string(services.get_by_idx(1).data.ptr, 4));
}

TEST_F(ConsumerTest, KeyExchangeKeySizeFollowsThePrimeLength) {
  // 128, 192 and 256 bytes of modulus give AES-128, -192 and -256; the
  // server side decrypts with the key length it expects.
  for (int bytes : {128, 192, 256}) {
    SCOPED_TRACE(bytes);
    // The prime is written as hex, two digits per byte: for 128 bytes it is F, then 254 sevens,
    // then B, which is 256 digits or 128 bytes of modulus.
    server.config("\"dh_prime\": \"F" + std::string(2 * bytes - 2, '7') + "B\"");
    ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(
                               ("k-1:pw" + std::to_string(bytes) + "@" + server.host()).c_str()));
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    const std::string login = server.wait_event("login");
    EXPECT_EQ("k-1", str_field(login, "user"));
    EXPECT_EQ("pw" + std::to_string(bytes), str_field(login, "password"));
    EXPECT_NE(std::string::npos, login.find("\"padding_ok\": true"));
  }
}

// One malformed key-exchange setup: config is what the server is told to put in its init message,
// and expected is the error the synchronous connect must return for it.
struct BadInitCase {
  const char* name;
  std::string config;
  rt_errno expected;
};

TEST_F(ConsumerTest, KeyExchangeRefusesInitMessagesItCannotUseSafely) {
  // init_omit lists field ids that the server leaves out of its init message. In the last case the
  // list is empty, so every field is present and the 64-byte prime (F plus 127 sevens, 128 hex
  // digits) is the only flaw.
  const BadInitCase cases[] = {
      {"no salt", "\"init_omit\": [9009]", RT_E_PROTOCOL},
      {"no generator", "\"init_omit\": [9008]", RT_E_PROTOCOL},
      // 64 bytes of prime would ask for a 64-bit AES key, which does not exist.
      {"prime of 64 bytes", "\"init_omit\": [], \"dh_prime\": \"F" + std::string(127, '7') + "\"",
       RT_E_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.config(c.config);
    ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(("u:p@" + server.host()).c_str()));
    rttest::LogCapture logs;
    EXPECT_EQ(c.expected, consumer->connect(false, kVersion, kPlatform));
    EXPECT_FALSE(consumer->is_connected());
    // The attempt ended at the client: the server never saw a login frame
    // (its connection closes without one).
    const std::string closed = server.wait_event("closed");
    ASSERT_FALSE(closed.empty());
    // The zero argument makes the check look only at events already recorded, which is enough here
    // because the closed event has already been seen.
    EXPECT_TRUE(server.wait_event("login", 0).empty());  // it would precede "closed"
  }
}

// Runs the record server with token login, using a server certificate issued for localhost by the
// process-wide test authority. The suite's connection string puts a serial after the dash in the
// user name, and the first test checks that it is split out for the token request.
class TokenLoginTest : public ::testing::Test {
 protected:
  // The certificate is made once for the whole suite, before any test constructs a server, and the
  // constructor below reads it back by the name "token".
  static void SetUpTestSuite() {
    auto& pki = testpeer::process_pki();
    pki.make_server_cert("token", "DNS:localhost,IP:127.0.0.1");
  }
  TokenLoginTest()
      : server(testpeer::process_pki().cert("token"), testpeer::process_pki().key("token")) {}
  void SetUp() override {
    // token_host points the login at this server's own token port under the name localhost, which
    // the certificate carries among its names.
    server.config("\"login\": \"token\", \"token_host\": \"localhost:" +
                  std::to_string(server.token_port()) + "\"");
    // The first timer is the retry delay in seconds, as the 30-second case further down shows;
    // keeping it small ends failed attempts quickly.
    consumer.impl->connection.set_timers(1, 2, 5);
    ASSERT_EQ(RT_NO_ERROR,
              consumer.set_connection_info(("bob-S9:se+cret@" + server.host()).c_str()));
  }
  RecordServer server;
  RT_Consumer consumer;
};

TEST_F(TokenLoginTest, TokenFromTheServiceIsTheLoginToken) {
  // The body holds a control byte as a JSON escape, and the login must carry it byte for byte, so
  // nothing on the way may treat the token as printable text.
  server.config("\"token_body\": \"opaque-token-\\u0001-bytes\"");
  ASSERT_EQ(RT_NO_ERROR, consumer.connect(false, kVersion, kPlatform));
  const std::string treq = server.wait_event("token_req");
  EXPECT_EQ("/DataFeedTokenAuth/getToken", str_field(treq, "path"));
  EXPECT_EQ("bob", str_field(treq, "user"));
  EXPECT_EQ("S9", str_field(treq, "serial"));
  EXPECT_EQ("se+cret", str_field(treq, "password"));
  const std::string login = server.wait_event("login");
  // A token login reports tag 3 and an empty key field, which sets it apart from the tag-2 login
  // that carries a user and a password.
  EXPECT_EQ(3, int_field(login, "tag"));
  EXPECT_EQ("opaque-token-\x01-bytes", str_field(login, "token"));
  EXPECT_EQ("", str_field(login, "key"));
  EXPECT_TRUE(consumer.is_connected());
}

// The token travels in the login frame; the socket trace must not copy it
// into the log.
TEST_F(TokenLoginTest, SocketTraceNeverShowsTheLoginToken) {
  // Long enough that a whole dump row would hold a run of it.
  const std::string token(40, 'q');
  server.config("\"token_body\": \"" + token + "\"");
  rttest::LogCapture logs;
  // DEB_SOCKET_OUT turns on the trace of outgoing socket bytes, the only trace that could hold the
  // login frame. It is cleared before the checks so that later output cannot add lines to them.
  vorn::Logger::set_debug(vorn::DEB_SOCKET_OUT);
  const rt_errno r = consumer.connect(false, kVersion, kPlatform);
  ASSERT_EQ(RT_NO_ERROR, r);
  ASSERT_EQ(token, str_field(server.wait_event("login"), "token"));
  // The login's own trace line is the sentinel: it is written before the
  // server can answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rttest::LogCapture::any("wrote: ") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  vorn::Logger::clear_debug();
  EXPECT_GT(rttest::LogCapture::any("wrote: "), 0);
  // The first pattern catches the token as text. The second catches a row of the hex dump showing
  // the same bytes, since the token is long enough to fill a whole row.
  EXPECT_EQ(0, rttest::LogCapture::any("qqqqqqqq"));
  EXPECT_EQ(0, rttest::LogCapture::any("71 71 71 71"));
}

TEST_F(TokenLoginTest, FailedTokenDoesNotFallBackUnlessAllowed) {
  // A 401 from the token service makes connect return RT_E_ACCESS, and no key-exchange login
  // follows because fallback is off by default.
  server.config("\"token_status\": 401, \"token_reason\": \"Bad Password\"");
  EXPECT_EQ(RT_E_ACCESS, consumer.connect(false, kVersion, kPlatform));
  EXPECT_FALSE(server.wait_event("token_req").empty());
  EXPECT_FALSE(consumer.is_connected());

  // With fallback allowed, the same failed token reply leads to the tag-2 login. It carries the
  // whole user string, dash and serial included, together with the password.
  consumer.impl->connection.set_login_fallback(true);
  ASSERT_EQ(RT_NO_ERROR, consumer.connect(false, kVersion, kPlatform));
  const std::string login = server.wait_event("login");
  EXPECT_EQ(2, int_field(login, "tag"));
  EXPECT_EQ("bob-S9", str_field(login, "user"));
  EXPECT_EQ("se+cret", str_field(login, "password"));
}

// The token service's reason phrase is its own text: the log shows it as one
// bounded, printable line.
TEST_F(TokenLoginTest, RefusalReasonIsLoggedBoundedAndPrintable) {
  rttest::LogCapture logs;
  // The reason starts with an escape sequence and carries 3000 bytes of filler, so the printable
  // rewrite and the length bound are tested in one line.
  server.config("\"token_status\": 401, \"token_reason\": \"Bad\\u001b[2J" +
                std::string(3000, 'r') + "\"");
  EXPECT_EQ(RT_E_ACCESS, consumer.connect(false, kVersion, kPlatform));
  // The reason is 3 + 1 + 3 + 3000 = 3007 bytes long. The first 128 are shown (Bad, the escape
  // byte as the four characters \x1B, [2J and 121 r), and 3007 - 128 = 2879 are counted as not
  // shown.
  const std::string shown = "Error authenticating: Bad\\x1B[2J" + std::string(121, 'r') +
                            " ... (2879 more bytes not shown)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rttest::LogCapture::any(shown) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, rttest::LogCapture::any(shown));
  EXPECT_EQ(0, rttest::LogCapture::any("\x1b"));
  // Finding no run of 200 r anywhere shows that the bound holds in every captured line, not only
  // in the one matched above.
  EXPECT_EQ(0, rttest::LogCapture::any(std::string(200, 'r')));
}

TEST_F(TokenLoginTest, TokenServiceWithAnUntrustedCertificateIsRefused) {
  // Made with the extra false argument, unlike the other certificates, this one leads the consumer
  // to refuse the token service.
  testpeer::process_pki().make_server_cert("rogue", "DNS:localhost,IP:127.0.0.1", false);
  RecordServer rogue(testpeer::process_pki().cert("rogue"), testpeer::process_pki().key("rogue"));
  rogue.config("\"login\": \"token\", \"token_host\": \"localhost:" +
               std::to_string(rogue.token_port()) + "\"");
  RT_Consumer c;
  c.impl->connection.set_timers(1, 2, 5);
  ASSERT_EQ(RT_NO_ERROR, c.set_connection_info(("bob:pw@" + rogue.host()).c_str()));
  // The refusal comes back as RT_E_NO_CONN and not RT_E_ACCESS: no token reply was ever read,
  // unlike the 401 case above.
  EXPECT_EQ(RT_E_NO_CONN, c.connect(false, kVersion, kPlatform));
  EXPECT_FALSE(c.is_connected());
}

// A certificate from the trusted authority that names another host is as
// good as none: the token request, which carries the password, is not sent.
TEST_F(TokenLoginTest, TokenServiceCertificateMustNameTheHost) {
  // The only name in this certificate is a host other than localhost, while token_host below uses
  // localhost, so the host-name check cannot match.
  testpeer::process_pki().make_server_cert("elsewhere", "DNS:elsewhere.invalid");
  RecordServer other(testpeer::process_pki().cert("elsewhere"),
                     testpeer::process_pki().key("elsewhere"));
  other.config("\"login\": \"token\", \"token_host\": \"localhost:" +
               std::to_string(other.token_port()) + "\"");
  RT_Consumer c;
  c.impl->connection.set_timers(1, 2, 5);
  ASSERT_EQ(RT_NO_ERROR, c.set_connection_info(("bob:pw@" + other.host()).c_str()));
  EXPECT_EQ(RT_E_NO_CONN, c.connect(false, kVersion, kPlatform));
  EXPECT_FALSE(c.is_connected());
  // The stub reports every request it reads; the refused handshake gives none
  // before the connection is closed.
  EXPECT_FALSE(other.wait_event("closed").empty());
  EXPECT_TRUE(other.wait_event("token_req", 0).empty());
}

// The server's refusal of a login is its own text: the line that shows it is
// bounded and printable, so the reply can neither rewrite the reader's screen
// nor put a line of its own into the log.
TEST_F(ConsumerTest, RefusedLoginReplyIsLoggedBoundedAndPrintable) {
  rttest::LogCapture logs;
  const std::string forged = "ERROR [01/01 00:00:00.000] login.cpp:1 FORGED";
  // The refusal text holds an escape sequence, then a newline followed by a line shaped like a log
  // entry, then 3000 bytes of d filler.
  server.config("\"refuse\": \"Denied\\u001b[2J\\n" + forged + std::string(3000, 'd') + "\"");
  ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(("u:p@" + server.host()).c_str()));
  EXPECT_EQ(RT_E_ACCESS, consumer->connect(false, kVersion, kPlatform));
  EXPECT_FALSE(consumer->is_connected());
  // Each pattern appears exactly once at error level. The newline is rewritten as \x0A, so the
  // text that looks like an entry stays inside the refusal's line instead of starting a line of
  // its own.
  EXPECT_EQ(1, rttest::LogCapture::count(VORN_LOG_ERROR, "RT: authentication failure "));
  EXPECT_EQ(1, rttest::LogCapture::count(VORN_LOG_ERROR, "Denied\\x1B[2J\\x0A" + forged));
  EXPECT_EQ(0, rttest::LogCapture::any("\x1b"));
  EXPECT_EQ(0, rttest::LogCapture::any("\n" + forged));
  EXPECT_EQ(0, rttest::LogCapture::any(std::string(1000, 'd')));
  // Every captured line stays under 1500 bytes, far below the 3000 bytes of filler the reply
  // carried.
  EXPECT_LT(rttest::LogCapture::longest(), 1500u);
}

// ---------------------------------------------------------------------------
// Alternatives, versions, attach
// ---------------------------------------------------------------------------

TEST_F(ConsumerTest, AlternativesAreTriedInOrderUntilOneLogsIn) {
  // The first alternative points at a local port that refuses connections, so it fails at once and
  // the one after the '|' is tried next.
  testpeer::RefusedPort refused;
  const std::string uri =
      "carol:pw@127.0.0.1:" + std::to_string(refused.port()) + "|" + server.host();
  connect_sync(uri);
  ASSERT_NE(nullptr, consumer->get_connected_host());
  EXPECT_EQ(server.host(), consumer->get_connected_host());
  size_t n = 0;
  // get_connection_info rebuilds the whole list with each password masked and sets n to its
  // length. The user and password are also copied onto the second alternative, which was given as
  // a bare host.
  const std::string info = consumer->get_connection_info(&n);
  EXPECT_EQ(info.size(), n);
  EXPECT_EQ(std::string::npos, info.find("pw"));
  EXPECT_EQ(
      "carol:****@127.0.0.1:" + std::to_string(refused.port()) + "|carol:****@" + server.host(),
      info);
}

// A second connect while a synchronous one is still logging in must not run
// a login of its own on the same connection, nor disturb the first.
TEST_F(ConsumerTest, ConnectWhileASynchronousConnectRunsIsRefused) {
  // With silent_login the server reads the login and does not answer, so the first connect stays
  // blocked in its login until the send below.
  server.config("\"silent_login\": true");
  ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(("u:p@" + server.host()).c_str()));
  std::atomic<int> first{-100};
  // The start value -100 is no rt_errno the test expects, so a result that was never stored cannot
  // pass as RT_NO_ERROR.
  std::thread t([&] { first = consumer->connect(false, kVersion, kPlatform); });
  ASSERT_FALSE(server.wait_event("login").empty());
  EXPECT_NE(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
  // Now the first login is answered.
  server.send("{\"tag\": 0, \"key\": \"CONNECTED\", \"fields\": [[9000, \"QRV1\"]]}", "\"cid\": 0");
  t.join();
  EXPECT_EQ(RT_NO_ERROR, first.load());
  EXPECT_TRUE(consumer->is_connected());
  // Only the first call reached the server: the next connection is its second.
  server.config("\"silent_login\": false");
  ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
  const std::string next = server.wait(
      [](const std::string& l) { return is_event(l, "conn") && int_field(l, "cid") > 0; });
  EXPECT_EQ(1, int_field(next, "cid"));
}

// A disconnect while a synchronous connect is still logging in ends that
// login: the consumer is not left connected behind the application's back.
TEST_F(ConsumerTest, DisconnectDuringASynchronousConnectEndsIt) {
  server.config("\"silent_login\": true");
  ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(("u:p@" + server.host()).c_str()));
  std::atomic<int> first{-100};
  std::thread t([&] { first = consumer->connect(false, kVersion, kPlatform); });
  ASSERT_FALSE(server.wait_event("login").empty());
  // disconnect returns without waiting for the pending login; the blocked connect then ends with
  // RT_E_SHUTDOWN even though a CONNECTED answer follows.
  EXPECT_EQ(RT_NO_ERROR, consumer->disconnect(false));
  // An answer that comes after the disconnect must not log the consumer in.
  server.send("{\"tag\": 0, \"key\": \"CONNECTED\", \"fields\": [[9000, \"QRV1\"]]}", "\"cid\": 0");
  t.join();
  EXPECT_EQ(RT_E_SHUTDOWN, first.load());
  EXPECT_FALSE(consumer->is_connected());
  EXPECT_FALSE(server.wait_event("closed").empty());
}

TEST_F(ConsumerTest, VersionAndPlatformMustMatch) {
  ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(server.host().c_str()));
  // Only the exact version and platform strings are accepted. A different minor, a bare major,
  // another platform and null strings all give RT_E_VERSION, and no connection is opened.
  EXPECT_EQ(RT_E_VERSION, consumer->connect(false, "2.10", kPlatform));
  EXPECT_EQ(RT_E_VERSION, consumer->connect(false, "2", kPlatform));
  EXPECT_EQ(RT_E_VERSION, consumer->connect(false, kVersion, "gcc7_x86_linux"));
  EXPECT_EQ(RT_E_VERSION, consumer->connect(false, nullptr, nullptr));
  int fd = 0;
  // With no connection, the notify socket is reported as -1 together with RT_E_NO_CONN.
  EXPECT_EQ(RT_E_NO_CONN, consumer->get_notify_socket(&fd));
  EXPECT_EQ(-1, fd);
}

TEST_F(ConsumerTest, AttachedSocketMustBeAStreamSocketAndIsUsedOnce) {
  int pipefd[2];
  ASSERT_EQ(0, pipe(pipefd));
  // A pipe end is not a stream socket, so attach_socket refuses it before any connect.
  EXPECT_EQ(RT_E_INVAL, consumer->attach_socket(pipefd[0]));
  close(pipefd[0]);
  close(pipefd[1]);
  // The marker that the consumer shows as its host for an attached socket cannot be turned into a
  // connection on its own.
  EXPECT_EQ(nullptr, RT_ConnectionProtocol::create("&attach_socket&", nullptr));

  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  ASSERT_EQ(RT_NO_ERROR, consumer->attach_socket(sv[0]));
  // Over the socketpair end, connect returns RT_NO_ERROR and the consumer counts as connected,
  // although nothing answers on the other end.
  ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
  EXPECT_TRUE(consumer->is_connected());
  EXPECT_STREQ("&attach_socket&", consumer->get_connected_host());
  consumer->disconnect(false);
  close(sv[1]);
  // A second open finds the socket spent.
  EXPECT_EQ(RT_E_INVAL, consumer->connect(false, kVersion, kPlatform));
}

// ---------------------------------------------------------------------------
// Subscriptions
// ---------------------------------------------------------------------------

TEST_F(ConsumerTest, SubscribeDeliversOnTheDispatchThreadAndCancelFreesTheTag) {
  connect_sync();
  const int tag = subscribe("IBM");
  // On a fresh consumer tags start at 1, and the request sent to the server carries the same
  // number as its server tag.
  EXPECT_EQ(1, tag);
  const std::string req = wait_req("IBM");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(1, int_field(req, "tag"));
  EXPECT_EQ("QRV1", str_field(req, "service"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return !sink.got.empty(); }));
  EXPECT_EQ(1, sink.got[0].tag);
  EXPECT_EQ("img-IBM", sink.got[0].field1);
  // The callback runs on the thread that calls dispatch, which here is the test thread.
  EXPECT_EQ(std::this_thread::get_id(), sink.got[0].thread);
  const RT_Record* rec = nullptr;
  void* closure = nullptr;
  ASSERT_EQ(RT_NO_ERROR, consumer->get_record(tag, &rec, &closure));
  EXPECT_EQ(&sink, closure);
  EXPECT_EQ(2, rec->count());

  server.send(update(1, "upd-1"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
  EXPECT_EQ("upd-1", sink.got[1].field1);
  EXPECT_EQ("IBM", sink.got[1].key);  // an update without key gets the subscription's

  ASSERT_EQ(RT_NO_ERROR, consumer->cancel(tag, &closure));
  EXPECT_EQ(&sink, closure);
  EXPECT_FALSE(wait_req("", 3).empty());  // the CANCEL with server tag 1
  unsigned srv = 9;
  EXPECT_EQ(0u, consumer->num_tags(&srv));
  // After a cancel the client tag is gone at once (0 client tags), but the server tag stays
  // counted until the server's closing message is dispatched.
  EXPECT_EQ(1u, srv);  // waits for its closing message
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    consumer->num_tags(&srv);
    return srv == 0;
  }));
  EXPECT_EQ(1, subscribe("MSFT"));  // tag reused
  // The list is 0, -1, 99 and 1 (1 + 0 * 1). The 1 is skipped because it is the live MSFT tag, so
  // each tag tested is one that was never issued. Each refusal also clears the closure to null.
  for (int bad : {0, -1, 99, 1 + 0 * 1}) {
    if (bad == 1) continue;
    void* cl = &sink;
    EXPECT_EQ(RT_E_INVAL, consumer->cancel(bad, &cl));
    EXPECT_EQ(nullptr, cl);
  }
}

TEST_F(ConsumerTest, DuplicateSubscriptionsMergeIntoOneServerSubscription) {
  connect_sync();
  const int a = subscribe("IBM");
  const int b = subscribe("IBM");
  // Each subscribe still sends its own request. Only after both images have been delivered is the
  // second server tag cancelled.
  ASSERT_FALSE(wait_req("IBM").empty());
  ASSERT_FALSE(wait_req("IBM").empty());
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
  // The second server tag is cancelled and freed when its closing arrives.
  const std::string cancel = wait_req("", 3);
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(2, int_field(cancel, "tag"));
  unsigned srv = 0;
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    consumer->num_tags(&srv);
    return srv == 1;
  }));
  // num_tags returns the client tags (2) and reports the server tags through its argument (1):
  // both clients now share one server subscription.
  EXPECT_EQ(2u, consumer->num_tags(nullptr));
  server.send(update(1, "both"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 4; }));
  // Clients are called in the reverse of the order they joined.
  EXPECT_EQ(b, sink.got[2].tag);
  EXPECT_EQ(a, sink.got[3].tag);
  // Cancelling one of two sharers sends nothing; the other still gets data.
  ASSERT_EQ(RT_NO_ERROR, consumer->cancel(a, nullptr));
  server.send(update(1, "one"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 5; }));
  EXPECT_EQ(b, sink.got[4].tag);
}

TEST_F(ConsumerTest, ConnectionLossMarksStaleAndRecoveryGivesEachClientItsOwnRequest) {
  consumer->set_connection_info(("alice:pw@" + server.host()).c_str());
  // connect(true) returns before the login is answered, so the loop dispatches until is_connected
  // turns true.
  ASSERT_EQ(RT_NO_ERROR, consumer->connect(true, kVersion, kPlatform));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return consumer->is_connected(); }));
  subscribe("IBM");
  subscribe("IBM");
  subscribe("MSFT");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 3; }));
  unsigned srv = 0;
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    consumer->num_tags(&srv);
    return srv == 2;
  }));
  sink.got.clear();
  // drop closes the server's side of the connection. Each of the three clients, two of which share
  // one server tag, gets its own stale notice carrying the cached two-field image.
  server.drop();
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 3; }));
  for (const auto& d : sink.got) {
    EXPECT_TRUE(d.flags & RT_Message::MSG_STALE);
    EXPECT_EQ("Server Closed Connection", d.stale);
    EXPECT_EQ(2, d.rec_count);  // the cached image, now stale
  }
  EXPECT_EQ("DISCONNECTED", sink.ctrl.back());
  EXPECT_FALSE(sink.ctrl_connected.back());
  // The connection comes back by itself; every client asks on its own.
  int ibm = 0, msft = 0;
  // On the new connection (cid 1) every client sends its own subscribe request (type 1), so 2 + 1
  // = 3 requests arrive. The duplicate is then merged again, which brings the server tags back to
  // 2.
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    const std::string r = server.wait(
        [](const std::string& l) {
          return is_event(l, "req") && int_field(l, "cid") == 1 && int_field(l, "type") == 1;
        },
        0);
    if (!r.empty()) (str_field(r, "key") == "IBM" ? ibm : msft)++;
    return ibm + msft == 3;
  }));
  EXPECT_EQ(2, ibm);
  EXPECT_EQ(1, msft);
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    consumer->num_tags(&srv);
    return sink.got.size() >= 6 && srv == 2;
  }));
  EXPECT_EQ(3u, consumer->num_tags(nullptr));
}

TEST_F(ConsumerTest, HeldRequestIsSentWhenItsServiceAppears) {
  connect_sync();
  RT_Request req("GAMMA", "G1", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  int tag = 0;
  rttest::LogCapture logs;
  EXPECT_EQ(RT_E_NO_SERV, consumer->request(req, on_msg, &sink, &tag));
  // A held request still gets a client tag, and the call reports RT_E_NO_SERV instead of failing
  // outright.
  EXPECT_EQ(1, tag);
  EXPECT_EQ(1, logs.count(VORN_LOG_WARN, "RT: No service, queuing req:"));
  server.send("{\"tag\": 0, \"key\": \"SERVICE_ENABLE\", \"fields\": [[9000, \"GAMMA\"]]}");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return !sink.got.empty(); }));
  EXPECT_EQ("img-G1", sink.got[0].field1);
  EXPECT_FALSE(wait_req("G1").empty());
  EXPECT_EQ(1, logs.count(VORN_LOG_INFO, "DEBUG: send held request S:GAMMA"));
  EXPECT_EQ("SERVICE_ENABLE", sink.ctrl.back());
}

TEST_F(ConsumerTest, BatchedRequestSendsWhatItAcceptedBeforeAFailure) {
  connect_sync();
  RT_Request a("QRV1", "A", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  RT_Request held("NOPE", "H", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  RT_Request c("QRV1", "C", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  RT_Request* reqs[] = {&a, &held, &c};
  int ta = 0, th = 0, tc = -7;
  int* tags[] = {&ta, &th, &tc};
  void* closures[] = {&sink, &sink, &sink};
  // impl->request works through the batch in order and stops at its first failure. A is sent, the
  // held request takes tag 2 and the error, and C is never reached, so its tag keeps the -7 it
  // started with.
  EXPECT_EQ(RT_E_NO_SERV, consumer->impl->request(reqs, on_msg, closures, tags, 3));
  EXPECT_EQ(1, ta);
  EXPECT_EQ(2, th);
  EXPECT_EQ(-7, tc);  // never looked at
  EXPECT_FALSE(wait_req("A").empty());
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return !sink.got.empty(); }));
  EXPECT_EQ("img-A", sink.got[0].field1);
}

// ---------------------------------------------------------------------------
// Dispatch rules
// ---------------------------------------------------------------------------

TEST_F(ConsumerTest, DestroyingTheConsumerInsideACallbackEndsDispatch) {
  connect_sync();
  subscribe("IBM");
  // From here on, the fixture's sink destroys the consumer from inside the first callback it
  // receives.
  sink.destroy_in_cb = consumer;
  rt_errno r = RT_NO_ERROR;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.got.empty() && std::chrono::steady_clock::now() < end) r = consumer->dispatch(50);
  ASSERT_EQ(1u, sink.got.size());
  EXPECT_EQ(RT_E_SHUTDOWN, r);
  consumer = nullptr;  // already gone
}

TEST_F(ConsumerTest, CallbackCancellingItselfOnClosingUpdateIsSafe) {
  connect_sync();
  const int tag = subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return !sink.got.empty(); }));
  // The sink cancels this tag from inside the callback that carries the closing update. Afterwards
  // neither table may keep an entry for it, and no later delivery may touch it.
  sink.cancel_in_cb = tag;
  server.send("{\"tag\": 1, \"key\": \"IBM\", \"closed\": true}");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
  unsigned srv = 9;
  EXPECT_EQ(0u, consumer->num_tags(&srv));
  EXPECT_EQ(0u, srv);
}

TEST_F(ConsumerTest, DispatchLimitLeavesTheRestQueuedAndTheSocketReadable) {
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  std::string msgs;
  for (int i = 0; i < 20; ++i) msgs += (i ? ", " : "") + update(1, "u" + std::to_string(i));
  server.command("\"cmd\": \"send\", \"msgs\": [" + msgs + "]");
  // Wait until all have been queued (the last one is the sentinel).
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    // The condition is also met once some updates have already been delivered. For that reason the
    // check below bounds what one limited call hands over, and does not count exactly five.
    return consumer->impl->connection.get_num_messages() >= 20 || sink.got.size() > 1;
  }));
  const size_t before = sink.got.size();
  // The zero wait means dispatch only takes what is already queued, and the second argument caps
  // the call at five deliveries.
  consumer->dispatch(0, 5);
  EXPECT_LE(sink.got.size() - before, 5u);
  int fd = -1;
  ASSERT_EQ(RT_NO_ERROR, consumer->get_notify_socket(&fd));
  // Later dispatch calls take the rest, and the loop after this checks that every update arrives
  // once and in the order it was sent.
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 21; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ("u" + std::to_string(i), sink.got[1 + i].field1);
}

TEST_F(ConsumerTest, BoundedQueueDeliversEverythingInOrder) {
  // A bound of 3 against 200 messages makes the communication thread wait for room many times;
  // every message must still arrive, in order.
  consumer->impl->connection.set_max_queued_messages(3);
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  std::string msgs;
  for (int i = 0; i < 200; ++i) msgs += (i ? ", " : "") + update(1, "q" + std::to_string(i));
  server.command("\"cmd\": \"send\", \"msgs\": [" + msgs + "]");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 201; }));
  for (int i = 0; i < 200; ++i) ASSERT_EQ("q" + std::to_string(i), sink.got[1 + i].field1);
}

TEST_F(ConsumerTest, RecursiveDispatchIsRefused) {
  connect_sync();
  struct Ctx {
    RT_Consumer* c;
    rt_errno inner = RT_NO_ERROR;
  } ctx{consumer};
  RT_Request req("", "IBM", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  int tag = 0;
  consumer->request(
      req,
      [](int, const RT_Message*, const RT_Record*, void* cl) {
        auto* x = static_cast<Ctx*>(cl);
        // A dispatch called from inside a callback is refused with RT_E_INVAL, and the outer
        // dispatch carries on.
        x->inner = x->c->dispatch(0);
      },
      &ctx, &tag);
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return ctx.inner != RT_NO_ERROR; }));
  EXPECT_EQ(RT_E_INVAL, ctx.inner);
}

TEST_F(ConsumerTest, KeptRegistrationsDoNotMarkTheNextConnectionDown) {
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  // disconnect(true) keeps the registrations, and dispatch then reports RT_E_SHUTDOWN until the
  // next connect.
  ASSERT_EQ(RT_NO_ERROR, consumer->disconnect(true));
  EXPECT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));
  ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
  ASSERT_TRUE(consumer->is_connected());
  // The old DISCONNECTED notice is taken now: clients hear of the outage,
  // but the live connection stays up and the subscription is asked again.
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() >= 2; }));
  EXPECT_TRUE(sink.got[1].flags & RT_Message::MSG_STALE);
  EXPECT_TRUE(consumer->is_connected());
  const std::string again = server.wait([](const std::string& l) {
    return is_event(l, "req") && int_field(l, "cid") == 1 && str_field(l, "key") == "IBM";
  });
  EXPECT_FALSE(again.empty());
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 3; }));
  EXPECT_EQ("img-IBM", sink.got[2].field1);
}

// ---------------------------------------------------------------------------
// Line control and framing
// ---------------------------------------------------------------------------

TEST_F(ConsumerTest, KillIsReportedAndClosesTheConnectionWithoutEndingTheProcess) {
  connect_sync();
  server.send("{\"tag\": 0, \"key\": \"KILL\", \"error\": [-63, \"maintenance\"]}",
              "\"letter\": \"C\"");
  rt_errno r = RT_NO_ERROR;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r != RT_E_SHUTDOWN && std::chrono::steady_clock::now() < end) r = consumer->dispatch(50);
  EXPECT_EQ(RT_E_SHUTDOWN, r);
  ASSERT_FALSE(sink.ctrl.empty());
  EXPECT_EQ("KILL", sink.ctrl.front());
  EXPECT_FALSE(consumer->is_connected());
  EXPECT_FALSE(server.wait_event("closed").empty());
}

TEST_F(ConsumerTest, NegativeReconnectDelayReconnectsAtOnce) {
  // The retry timer is set to 30 seconds, and the server then asks for a reconnect with a delay of
  // -5.
  consumer->impl->connection.set_timers(30, 2, 5);
  connect_sync();
  server.send("{\"tag\": 0, \"key\": \"RECONNECT\", \"error\": [-5, \"soon\"]}",
              "\"letter\": \"C\"");
  // With the delay clamped to 0 the next connection comes well before the
  // 30-second retry timer.
  const std::string conn2 = server.wait(
      [](const std::string& l) { return is_event(l, "conn") && int_field(l, "cid") == 1; }, 5000);
  EXPECT_FALSE(conn2.empty());
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.ctrl.size() >= 3; }));
  // The control callback sees the whole cycle, in order: the reconnect request, the loss of the
  // old connection, then the new login.
  EXPECT_EQ("RECONNECTING", sink.ctrl[0]);
  EXPECT_EQ("DISCONNECTED", sink.ctrl[1]);
  EXPECT_EQ("CONNECTED", sink.ctrl[2]);
  EXPECT_TRUE(sink.ctrl_connected[2]);
}

struct FramingCase {
  const char* name;
  const char* extra;
};

TEST_F(ConsumerTest, CompressedSplitAndCoalescedBlocksAllDeliver) {
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  // The extra settings change only how the server frames and writes these two updates. The labels
  // name what each setting does: compression, block size in bytes and the number of writes.
  const FramingCase cases[] = {
      {"compressed", "\"compress\": true"},
      {"compressed in 3-byte blocks", "\"compress\": true, \"block\": 3"},
      {"plain in 5-byte blocks over several writes", "\"block\": 5, \"pieces\": 6"},
      {"compressed over several writes", "\"compress\": true, \"block\": 7, \"pieces\": 4"},
  };
  // want counts the deliveries expected so far: 1 for the image, plus 2 for each case, which makes
  // 9 after the four cases.
  size_t want = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = std::string("v-") + c.name;
    std::string two = update(1, v + "-a") + ", " + update(1, v + "-b");
    server.command("\"cmd\": \"send\", \"msgs\": [" + two + "], " + c.extra);
    want += 2;
    ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == want; }));
    EXPECT_EQ(v + "-a", sink.got[want - 2].field1);
    EXPECT_EQ(v + "-b", sink.got[want - 1].field1);
  }
}

TEST_F(ConsumerTest, LoginReplyInTheSameBlockAsTheInitMessageDoesNotStall) {
  server.config("\"login_with_init\": true");
  ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(("u:p@" + server.host()).c_str()));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
  // The three-second bound fails an attempt that waits for more bytes before reading the login
  // reply from the block it already holds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(consumer->is_connected());
}

// Frames that came in the same read as the login reply are handed over at
// once, not when the next bytes (at the latest a keepalive) arrive.
TEST_F(ConsumerTest, FramesBehindTheLoginReplyAreNotLeftInTheBuffer) {
  server.config(
      "\"after_login\": [{\"tag\": 0, \"key\": \"SERVICE_ENABLE\", "
      "\"fields\": [[9000, \"LATE\"]]}]");
  // The middle timer is set to 60 seconds, so no further traffic can come within the 5-second wait
  // below to push the buffered frame through.
  consumer->impl->connection.set_timers(1, 60, 5);
  connect_sync();
  ASSERT_TRUE(dispatch_until(
      *consumer, [&] { return !sink.ctrl.empty() && sink.ctrl.back() == "SERVICE_ENABLE"; }, 5000));
}

TEST_F(ConsumerTest, SilentServerGetsKeepalivesThenTheIdleDrop) {
  server.config("\"answer_ka\": false");
  // Timers are given in milliseconds here. The test waits up to 15 seconds for the idle drop after
  // the server stops answering keepalives.
  consumer->impl->connection.set_timers_ms(200, 150, 5000);
  connect_sync();
  const std::string ka = server.wait(
      [](const std::string& l) { return is_event(l, "ctrl") && str_field(l, "key") == "KA_REQ"; });
  ASSERT_FALSE(ka.empty());
  // The keepalive's perms text is the user name, a colon and the connected host.
  EXPECT_EQ("alice:" + server.host(), str_field(ka, "perms"));
  ASSERT_TRUE(dispatch_until(
      *consumer, [&] { return !sink.ctrl.empty() && sink.ctrl[0] == "DISCONNECTED"; }, 15000));
}

TEST_F(ConsumerTest, KeepaliveRequestIsAnsweredWithItsOwnText) {
  connect_sync();
  struct Case {
    const char* key;
    const char* answer;
  } cases[] = {{"KA_REQ", "KA_RESP"}, {"KA", "KA_RESP"}, {"", "KA_RESP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string perms = std::string("probe-") + c.key;
    server.send(
        std::string("{\"tag\": 0, \"key\": \"") + c.key + "\", \"perms\": \"" + perms + "\"}",
        "\"letter\": \"C\"");
    // The predicate skips KA_REQ, so a keepalive the client sends on its own is not mistaken for
    // the answer.
    const std::string resp = server.wait([](const std::string& l) {
      return is_event(l, "ctrl") && str_field(l, "key") != "KA_REQ";
    });
    EXPECT_EQ(c.answer, str_field(resp, "key"));
    EXPECT_EQ(perms, str_field(resp, "perms"));
  }
}

TEST_F(ConsumerTest, MessagesForUnknownTagsAreCancelledAtTheServer) {
  connect_sync();
  rttest::LogCapture logs;
  server.send(update(77, "stray"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    return logs.count(VORN_LOG_WARN, "Sending a cancel for invalid tag: 77") == 1;
  }));
  const std::string cancel = wait_req("", 3);
  ASSERT_FALSE(cancel.empty());
  // The cancel reuses the stray tag as its server tag, so the server can close that subscription.
  EXPECT_EQ(77, int_field(cancel, "tag"));
  // The server's closing answer is only logged: no second CANCEL.
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    return logs.count(VORN_LOG_ERROR, "NOT_POSSIBLE, investigate bad tag ASAP M:") == 2;
  }));
  EXPECT_EQ(1, logs.count(VORN_LOG_WARN, "Sending a cancel for invalid tag: 77"));
}

TEST_F(ConsumerTest, UnhandledTerminateDisconnectsKeepingRegistrations) {
  connect_sync();
  const int tag = subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  server.send("{\"tag\": 0, \"key\": \"TERMINATE\", \"error\": [-63, \"bye\"]}");
  rt_errno r = RT_NO_ERROR;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r != RT_E_SHUTDOWN && std::chrono::steady_clock::now() < end) r = consumer->dispatch(50);
  EXPECT_EQ(RT_E_SHUTDOWN, r);
  EXPECT_FALSE(consumer->is_connected());
  // After a TERMINATE with no handler, the consumer disconnects but keeps the subscription: the
  // tag is still counted, and get_next_tag(0, ...) returns it as the first tag.
  EXPECT_EQ(1u, consumer->num_tags(nullptr));  // kept
  EXPECT_EQ(tag, consumer->get_next_tag(0, nullptr));
}

TEST_F(ConsumerTest, ForeignFramesAreDroppedButBrokenFramesDropTheConnection) {
  connect_sync();
  // A frame of an unknown kind is skipped and the stream goes on. A frame of the message kind
  // whose body does not parse ends the connection.
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  // A 'Q' frame of two bytes inside a block of six, then a normal update.
  server.command("\"cmd\": \"raw\", \"hex\": \"000651000002abcd\"");
  server.send(update(1, "after"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
  EXPECT_EQ("after", sink.got[1].field1);
  // An 'R' frame whose body is not a message.
  server.command("\"cmd\": \"raw\", \"hex\": \"000652000002abcd\"");
  ASSERT_TRUE(dispatch_until(
      *consumer, [&] { return !sink.ctrl.empty() && sink.ctrl.back() == "DISCONNECTED"; }));
  EXPECT_FALSE(server.wait_event("closed").empty());
}

TEST_F(ConsumerTest, NotifyHooksRunOnTheCommunicationThread) {
  // The counters are static because the hooks are captureless static functions that are given a
  // null closure.
  static std::atomic<int> calls[3];
  for (auto& c : calls) c = 0;
  struct Hooks {
    static void notify(void*) { ++calls[0]; }
    static void created(void*) { ++calls[1]; }
    static void destroyed(void*) { ++calls[2]; }
  };
  void* old = &sink;
  // set_notify_function returns the previous notify function, null on a fresh consumer, and stores
  // the previous closure, also null here, through its last argument.
  EXPECT_EQ(nullptr, consumer->set_notify_function(Hooks::notify, nullptr, Hooks::created,
                                                   Hooks::destroyed, &old));
  EXPECT_EQ(nullptr, old);
  connect_sync();
  subscribe("IBM");
  // The hook follows the hand-over once the thread has let go of its lock,
  // so it may come after the message was taken.
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1 && calls[0] >= 1; }));
  EXPECT_EQ(1, calls[1].load());
  consumer->disconnect(false);
  // The destroyed hook has already run once by the time disconnect returns.
  EXPECT_EQ(1, calls[2].load());
}

// An application that waits on the hook rather than on the descriptor must
// hear of a lost or killed connection while the next attempt is still far off.
TEST_F(ConsumerTest, NotifyHookReportsTheEndOfAConnectionBeforeTheNextAttempt) {
  struct Case {
    const char* name;
    bool kill;
  } cases[] = {{"dropped", false}, {"killed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    static std::atomic<int> calls;
    calls = 0;
    RT_Consumer* cons = new RT_Consumer;
    // The retry delay is 60 seconds, so any call of the hook within the 10-second wait must come
    // from the end of the first connection, not from a new attempt.
    cons->impl->connection.set_timers_ms(60000, 2000, 5000);
    cons->set_notify_function([](void*) { ++calls; }, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(RT_NO_ERROR, cons->set_connection_info(("u:p@" + server.host()).c_str()));
    ASSERT_EQ(RT_NO_ERROR, cons->connect(false, kVersion, kPlatform));
    ASSERT_FALSE(server.wait_event("login").empty());
    if (c.kill)
      server.send("{\"tag\": 0, \"key\": \"KILL\", \"error\": [-63, \"bye\"]}",
                  "\"letter\": \"C\"");
    else
      server.drop();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(calls.load(), 1);
    int fd = -1;
    ASSERT_EQ(RT_NO_ERROR, cons->get_notify_socket(&fd));
    Sink s;
    // The control callback is registered only after the end of the connection; the notice still
    // reaches it because it waits in the queue until dispatch.
    cons->set_connection_ctrl_cb(on_ctrl, &s, nullptr);
    cons->dispatch(0);
    ASSERT_FALSE(s.ctrl.empty());
    EXPECT_EQ(c.kill ? "KILL" : "DISCONNECTED", s.ctrl.front());
    delete cons;
  }
}

// Shared with the notify hook through its closure: consumer is the one whose lock the hook takes,
// and entered tells the test thread that the hook has started.
struct LockingHook {
  RT_Consumer* consumer;
  std::atomic<bool> entered{false};
};

// A notify hook that takes the consumer's lock must not deadlock a
// disconnect that joins the thread, nor an application call.
TEST_F(ConsumerTest, DisconnectLetsGoOfTheLockBeforeJoiningTheThread) {
  LockingHook h{consumer};
  consumer->set_notify_function(
      [](void* cl) {
        auto* hk = static_cast<LockingHook*>(cl);
        hk->entered = true;
        hk->consumer->lock();
        hk->consumer->unlock();
      },
      &h, nullptr, nullptr, nullptr);
  connect_sync();
  // The test thread now holds the consumer's lock, so the hook started by the next message blocks
  // on it.
  consumer->lock();
  server.send("{\"tag\": 0, \"key\": \"SERVICE_ENABLE\", \"fields\": [[9000, \"X\"]]}");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!h.entered && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(h.entered);
  // The hook now waits for the lock this thread holds (twice, with the
  // disconnect's own level).
  std::atomic<bool> finished{false};
  // If disconnect has not returned within 20 seconds the watchdog aborts the process, so a
  // deadlock fails the run instead of hanging it.
  std::thread watchdog([&finished] {
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!finished && std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) {
      std::fprintf(stderr, "disconnect deadlocked with the communication thread\n");
      std::abort();
    }
  });
  EXPECT_EQ(RT_NO_ERROR, consumer->disconnect(false));
  finished = true;
  watchdog.join();
  // This releases the lock taken before the send, which matches the one lock call made on this
  // thread.
  consumer->unlock();
  EXPECT_FALSE(consumer->is_connected());
}

TEST_F(ConsumerTest, StatisticsLineSurvivesAZeroInterval) {
  connect_sync();
  std::ostringstream os;
  // With a zero interval the statistics still print the host, and the byte rates come out as 0/0.
  consumer->impl->on_print_stats(os, 0, 0);
  const std::string line = os.str();
  EXPECT_NE(std::string::npos, line.find("host=" + server.host()));
  EXPECT_NE(std::string::npos, line.find(" bps(R/W)= 0/0\n"));
}

}  // namespace
