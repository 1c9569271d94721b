// A real HTTP service (httpservice_child) on a loopback port chosen by the
// kernel, driven by a raw-socket client.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vorn/utils/base64.h>

#include "capture_server.h"
#include "raw_client.h"
#include "run_loop.h"
#include "service_process.h"
#include "temp_dir.h"

namespace {

using qrvqd_test::deadline;
using svctest::RawClient;
using svctest::Response;
using svctest::ServiceProcess;

std::string b64(const std::string& s) {
  std::string out(vorn::base64_encode_size(s.size(), false), '\0');
  out.resize(vorn::base64_encode(&out[0], s.data(), s.size(), false));
  return out;
}

std::string basic(const std::string& user_colon_password) {
  return "Authorization: Basic " + b64(user_colon_password) + "\r\n";
}

// --- ticket keys --------------------------------------------------------------------

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

Key make_dsa_key() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY_paramgen_init(pctx);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
  EVP_PKEY_paramgen(pctx, &params);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return Key(key);
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// The ticket headers signed the way the ticket service signs them.
std::string ticket_headers(EVP_PKEY* key, const std::string& user, const std::string& serial) {
  std::map<std::string, std::string> t{
      {"x-tiko-username", user},
      {"x-tiko-serial", serial},
      {"x-tiko-expiration", std::to_string(static_cast<long>(::time(nullptr)) + 600)}};
  std::string text;
  for (const auto& kv : t) text += kv.first + ":" + kv.second + "\r\n";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned dlen = 0;
  EVP_Digest(text.data(), text.size(), digest, &dlen, EVP_sha1(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  size_t siglen = 0;
  EVP_PKEY_sign(ctx, nullptr, &siglen, digest, dlen);
  std::string sig(siglen, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &siglen, digest, dlen);
  EVP_PKEY_CTX_free(ctx);
  sig.resize(siglen);
  return "X-Tiko-UserName: " + user + "\r\nX-Tiko-Serial: " + serial +
         "\r\nX-Tiko-Expiration: " + t["x-tiko-expiration"] + "\r\nX-TikoSig-Dsa1024: " + b64(sig) +
         "\r\n";
}

const char* const kConfig =
    "USERS = \"(alice|wonder)\", \"( bob | pw:with:colons )\", \"(alice|second)\", "
    "\"(nopw|)\"\n"
    "REALMS = \"(ops|[{alice}{ bob}])\", \"(r|[{alice}])\"\n";

// --- the shared service -------------------------------------------------------------

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new qrvqd_test::TempDir();
    s_key = make_dsa_key().release();
    write(s_dir->path().string() + "/svc.cfg", kConfig, 0600);
    write(s_dir->path().string() + "/tiko.pem", pem_of(s_key), 0600);
    s_svc = new ServiceProcess({"--tiko-key", s_dir->path().string() + "/tiko.pem", "--config",
                                s_dir->path().string() + "/svc.cfg", "--threads", "4"},
                               {}, s_dir->path().string() + "/svc.log", s_dir->path().string());
  }
  static void TearDownTestSuite() {
    delete s_svc;
    EVP_PKEY_free(s_key);
    delete s_dir;
  }
  static void write(const std::string& path, const std::string& text, mode_t mode) {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    chmod(path.c_str(), mode);
  }
  void SetUp() override { ASSERT_GT(s_svc->port(), 0) << s_svc->log(); }

  static Response ask(const std::string& bytes) {
    RawClient c(s_svc->port());
    return c.request(bytes);
  }

  static qrvqd_test::TempDir* s_dir;
  static EVP_PKEY* s_key;
  static ServiceProcess* s_svc;
};
qrvqd_test::TempDir* ServiceTest::s_dir = nullptr;
EVP_PKEY* ServiceTest::s_key = nullptr;
ServiceProcess* ServiceTest::s_svc = nullptr;

// Exact beats "*", no backtracking into the wildcard sibling, a route
// serves the longer paths below it, segments compare without case.
TEST_F(ServiceTest, RoutingTable) {
  const struct {
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"/hello", 200, "hello\n"},
      {"/HELLO", 200, "hello\n"},
      {"/hello/deeper/path", 200, "hello\n"},
      {"/a/list", 200, "route /a/list id=<none>"},
      {"/a/list/x", 200, "route /a/list/x id=<none>"},
      {"/a/7/x", 200, "route /a/7/x id=7"},
      {"/a/7", 404, ""},
      {"/files/report", 200, "route /files/report id=<none>"},
      {"//hello//", 200, "hello\n"},
      {"/nothing/here", 404, ""},
  };
  RawClient c(s_svc->port());
  for (const auto& k : cases) {
    Response r = c.request(svctest::get(k.path));
    ASSERT_TRUE(r.ok) << k.path;
    EXPECT_EQ(r.status, k.status) << k.path;
    if (k.body != nullptr) {
      EXPECT_EQ(r.body, k.body) << k.path;
    }
  }
}

TEST_F(ServiceTest, UnmatchedPathIs404WithPlainTextHeadersAndRunsEveryHook) {
  RawClient c(s_svc->port());
  Response before = c.request(svctest::get("/counts"));
  Response r = c.request(svctest::get("/no/such/route"));
  Response after = c.request(svctest::get("/counts"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "NOT FOUND");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  EXPECT_EQ(r.header("expires"), "0");
  EXPECT_EQ(r.body, "");
  // Each of the four hooks ran once more for the 404 (and once for the
  // first /counts, which had not ended its response when it counted).
  auto number = [](const std::string& text, const std::string& name) {
    const size_t at = text.find(name + "=");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 1);
  };
  for (const char* hook : {"begin_request", "begin_response", "end_response", "end_request"})
    EXPECT_EQ(number(after.body, hook) - number(before.body, hook), 2) << hook << after.body;
}

TEST_F(ServiceTest, FallbackAnswersCarryTheirExactReasons) {
  const std::string body500 =
      "The handler did not respond to the request, and failed to store a reference to the "
      "context, so it will be impossible to respond later.  The framework sends an error "
      "response on behalf of the service to prevent the client from hanging.";
  ASSERT_EQ(body500.size(), 234u);
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* reason;
    std::string body;
  } cases[] = {
      {"PUT to a GET handler", "PUT /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405,
       "METHOD NOT ALLOWED", ""},
      {"DELETE to a GET handler", "DELETE /hello HTTP/1.1\r\nHost: t\r\n\r\n", 405,
       "METHOD NOT ALLOWED", ""},
      {"OPTIONS to a GET handler", "OPTIONS /hello HTTP/1.1\r\nHost: t\r\n\r\n", 405,
       "METHOD NOT ALLOWED", ""},
      {"unknown command", svctest::get("/_/Status"), 400, "uknown command", ""},
      {"missing command", svctest::get("/checkstatus/more"), 400, "missing command", ""},
      {"handler kept nothing, no body", svctest::get("/raw/noanswer"), 500, "Service can't respond",
       body500},
      {"handler kept nothing, after the body",
       "POST /raw/noanswer HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", 500,
       "Service can't respond", body500},
      {"HTTP/1.0 POST with a negative length", "POST /echo HTTP/1.0\r\nContent-Length: -1\r\n\r\n",
       400, nullptr, ""},
  };
  for (const auto& k : cases) {
    RawClient c(s_svc->port());
    Response r = c.request(k.request);
    ASSERT_TRUE(r.ok) << k.name;
    EXPECT_EQ(r.status, k.status) << k.name;
    if (k.reason != nullptr) {
      EXPECT_EQ(r.reason, k.reason) << k.name;
    }
    if (k.reason != nullptr) {
      EXPECT_EQ(r.body, k.body) << k.name;
    }
  }
}

TEST_F(ServiceTest, UnansweredRequestGetsExactlyOne500AndTheConnectionGoesOn) {
  RawClient c(s_svc->port());
  Response r = c.request(svctest::get("/raw/noanswer"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "text/plain");
  // The next request on the same connection is served normally: no second
  // response for the first request is waiting in front of it.
  Response next = c.request(svctest::get("/hello"));
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.body, "hello\n");
  EXPECT_TRUE(c.pending().empty());
  EXPECT_NE(s_svc->log().find("User deferred but did not store reference to context"),
            std::string::npos);
}

TEST_F(ServiceTest, RequestKeysAreGivenKeptAndShareTheProcessPrefix) {
  RawClient c(s_svc->port());
  Response a = c.request(svctest::get("/hello"));
  Response b = c.request(svctest::get("/hello"));
  Response kept = c.request(svctest::get("/hello", "X-Qrva-Request-Key: k1\r\n"));
  const std::string ka = a.header("x-qrva-request-key");
  const std::string kb = b.header("x-qrva-request-key");
  ASSERT_EQ(ka.size(), 16u);
  ASSERT_EQ(kb.size(), 16u);
  EXPECT_EQ(ka.find_first_not_of("0123456789ABCDEF"), std::string::npos) << ka;
  EXPECT_EQ(ka.substr(0, 4), kb.substr(0, 4));
  EXPECT_NE(ka.substr(4), kb.substr(4));
  EXPECT_EQ(kept.header("x-qrva-request-key"), "k1");
}

TEST_F(ServiceTest, AsynchronousHandlerHooks) {
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"query hook serves GET", svctest::get("/query?a=1"), 200, "query a=1"},
      {"query hook serves a form POST",
       "POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=2",
       200, "query a=2"},
      {"a form type with parameters is not a form",
       "POST /query HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded; "
       "charset=utf-8\r\nContent-Length: 3\r\n\r\na=2",
       405, ""},
      {"PUT has no hook", "PUT /query HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, ""},
      {"POST body echoed", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200,
       "hello"},
      {"chunked POST body echoed",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde"
       "\r\n0\r\n\r\n",
       200, "abcde"},
      {"header then two body parts", svctest::get("/twopart"), 200, "part1,part2"},
  };
  for (const auto& k : cases) {
    RawClient c(s_svc->port());
    Response r = c.request(k.request);
    ASSERT_TRUE(r.ok) << k.name;
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body, k.body) << k.name;
  }
}

TEST_F(ServiceTest, BodyArrivingInPiecesReachesTheHandlerOnce) {
  RawClient c(s_svc->port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(c.send("def"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(c.send("ghi"));
  Response r = c.read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "abcdefghi");
  // Exactly one response: the next one on the connection is the next request's.
  Response next = c.request(svctest::get("/hello"));
  EXPECT_EQ(next.body, "hello\n");
}

TEST_F(ServiceTest, PooledHandlersRunOnWorkersAndAnswerThroughTheLoop) {
  RawClient c(s_svc->port());
  Response r = c.request(svctest::get("/pooled"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pooled own-context=1");
  // A pooled handler that returns without answering can never answer
  // later: the framework answers 500 for it.
  Response silent = c.request(svctest::get("/pooled/silent"));
  ASSERT_TRUE(silent.ok);
  EXPECT_EQ(silent.status, 500);
  EXPECT_EQ(silent.reason, "Service can't respond");
  EXPECT_EQ(silent.body.size(), 234u);
  // A body that streams in while the worker reads it.
  const std::string big(200000, 'z');
  ASSERT_TRUE(c.send("POST /pooled HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(big.size()) + "\r\n\r\n"));
  for (size_t off = 0; off < big.size(); off += 50000) {
    ASSERT_TRUE(c.send(big.substr(off, 50000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Response posted = c.read();
  ASSERT_TRUE(posted.ok);
  EXPECT_EQ(posted.body, "pooled got 200000");
}

TEST_F(ServiceTest, ManyPooledRequestsInParallel) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&good] {
      RawClient c(s_svc->port());
      for (int i = 0; i < 25; ++i) {
        Response r = c.request(svctest::get("/pooled"));
        if (r.ok && r.body == "pooled own-context=1") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(ServiceTest, BasicAuthenticationTable) {
  const struct {
    const char* name;
    const char* path;
    std::string headers;
    int status;
    const char* body;       // when 200
    const char* challenge;  // when 401
  } cases[] = {
      {"good user", "/basic", basic("alice:wonder"), 200, "user=alice auth=2", nullptr},
      {"scheme without case", "/basic", "Authorization: basic " + b64("alice:wonder") + "\r\n", 200,
       "user=alice auth=2", nullptr},
      {"first definition wins", "/basic", basic("alice:second"), 401, nullptr, "Basic realm=\"\""},
      {"blanks in the config are stripped", "/basic", basic("bob:pw:with:colons"), 200,
       "user=bob auth=2", nullptr},
      {"no colon is an empty password", "/basic", basic("nopw"), 200, "user=nopw auth=2", nullptr},
      {"wrong password", "/basic", basic("alice:WONDER"), 401, nullptr, "Basic realm=\"\""},
      {"unknown user", "/basic", basic("mallory:x"), 401, nullptr, "Basic realm=\"\""},
      {"scheme alone", "/basic", "Authorization: Basic\r\n", 401, nullptr, "Basic realm=\"\""},
      {"other scheme", "/basic", "Authorization: Bearer " + b64("alice:wonder") + "\r\n", 401,
       nullptr, "Basic realm=\"\""},
      {"no credentials", "/basic", "", 401, nullptr, "Basic realm=\"\""},
      {"realm member", "/basic/ops", basic("alice:wonder"), 200, "user=alice auth=2", nullptr},
      {"blank kept in realm list", "/basic/ops", basic("bob:pw:with:colons"), 401, nullptr,
       "Basic realm=\"ops\""},
      {"unconfigured realm admits nobody", "/basic/ghost", basic("alice:wonder"), 401, nullptr,
       "Basic realm=\"ghost\""},
      {"ticket and Basic, neither", "/both", "", 401, nullptr, "Quorvel-Ticket,Basic realm=\"r\""},
      {"ticket and Basic, Basic given", "/both", basic("alice:wonder"), 200, "user=alice auth=2",
       nullptr},
      {"Basic or anonymous, bad credentials", "/basicanon", basic("alice:bad"), 200, "user= auth=1",
       nullptr},
      {"anonymous", "/anon", "", 200, "user= auth=1", nullptr},
  };
  for (const auto& k : cases) {
    Response r = ask(svctest::get(k.path, k.headers));
    ASSERT_TRUE(r.ok) << k.name;
    EXPECT_EQ(r.status, k.status) << k.name;
    if (k.status == 200) {
      EXPECT_EQ(r.body, k.body) << k.name;
    }
    if (k.status == 401) {
      EXPECT_EQ(r.reason, "Not authorized") << k.name;
      EXPECT_EQ(r.header("www-authenticate"), k.challenge) << k.name;
    }
  }
}

TEST_F(ServiceTest, TicketAuthentication) {
  Key other = make_dsa_key();
  const std::string good = ticket_headers(s_key, "tess", "42");
  const std::string forged = ticket_headers(other.get(), "tess", "42");
  const struct {
    const char* name;
    const char* path;
    std::string headers;
    int status;
    const char* body;
  } cases[] = {
      {"valid ticket", "/ticket", good, 200, "user=tess-42 auth=32"},
      {"ticket signed by another key", "/ticket", forged, 401, nullptr},
      {"no ticket", "/ticket", "", 401, nullptr},
      {"optional ticket, valid", "/ticketopt", good, 200, "user=tess-42 auth=32"},
      {"optional ticket, broken", "/ticketopt", forged, 200, "user= auth=1"},
  };
  for (const auto& k : cases) {
    Response r = ask(svctest::get(k.path, k.headers));
    ASSERT_TRUE(r.ok) << k.name;
    EXPECT_EQ(r.status, k.status) << k.name;
    if (k.body != nullptr) {
      EXPECT_EQ(r.body, k.body) << k.name;
    }
    if (k.status == 401) {
      EXPECT_EQ(r.header("www-authenticate"), "Quorvel-Ticket") << k.name;
    }
  }
}

TEST_F(ServiceTest, FrameworkUrls) {
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* body;
  } cases[] = {
      {"checkstatus", svctest::get("/checkstatus"), 200, "OK\n"},
      {"checkstatus without case", svctest::get("/CHECKSTATUS"), 200, "OK\n"},
      {"status command", svctest::get("/_/status"), 200, "OK\n"},
      {"checkstatus command", svctest::get("/_/checkstatus"), 200, "OK\n"},
      {"commands compare with case", svctest::get("/_/Status"), 400, ""},
      {"POST is not a status request",
       "POST /_/status HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 405, ""},
  };
  for (const auto& k : cases) {
    Response r = ask(k.request);
    ASSERT_TRUE(r.ok) << k.name;
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body, k.body) << k.name;
  }
}

TEST_F(ServiceTest, CheckstatusCloseQueryClosesTheConnection) {
  RawClient keep(s_svc->port());
  Response r = keep.request(svctest::get("/checkstatus?close=0"));
  ASSERT_TRUE(r.ok);
  Response again = keep.request(svctest::get("/checkstatus"));
  EXPECT_TRUE(again.ok);
  RawClient closing(s_svc->port());
  Response c = closing.request(svctest::get("/checkstatus?close=yes"));
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.body, "OK\n");
  EXPECT_TRUE(closing.wait_closed(3000));
}

TEST_F(ServiceTest, StatsAndConnectionsListTheAskingConnection) {
  RawClient idle1(s_svc->port());
  RawClient idle2(s_svc->port());
  ASSERT_TRUE(idle1.request(svctest::get("/hello")).ok);
  ASSERT_TRUE(idle2.request(svctest::get("/hello")).ok);
  RawClient c(s_svc->port());
  Response stats = c.request(svctest::get("/_/stats"));
  ASSERT_TRUE(stats.ok);
  const int count = std::atoi(stats.body.c_str() + std::string("connection count : ").size());
  EXPECT_EQ(stats.body.compare(0, 19, "connection count : "), 0) << stats.body;
  EXPECT_GE(count, 3);
  Response list = c.request(
      svctest::get("/_/connections?header=1", basic("alice:wonder") + "Cookie: session=abc\r\n"));
  ASSERT_TRUE(list.ok);
  EXPECT_NE(list.body.find("request_outstanding:1"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("/_/connections"), std::string::npos) << list.body;
  // Credentials never leave the service in a dump.
  EXPECT_EQ(list.body.find(b64("alice:wonder")), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("session=abc"), std::string::npos) << list.body;
}

// Without central logging the fields a handler logs reach its client as
// one JSON object, keys in order, written so that no value can break the
// header line; an answer with no fields carries no such header.
TEST_F(ServiceTest, HandlerLogFieldsReachTheClientWhenCentralLoggingIsOff) {
  const struct {
    const char* name;
    std::string request;
    const char* log;  // nullptr: no header
  } cases[] = {
      {"one field", svctest::get("/log"), "{\"internal\":\"secret-detail\"}"},
      {"a value that tries to end the line", svctest::get("/log?note=a%0D%0AX-Injected:%201%22"),
       "{\"internal\":\"secret-detail\",\"note\":\"a\\r\\nX-Injected: 1\\\"\"}"},
      {"no fields", svctest::get("/hello"), nullptr},
  };
  for (const auto& k : cases) {
    Response r = ask(k.request);
    ASSERT_TRUE(r.ok) << k.name;
    EXPECT_EQ(r.status, 200) << k.name;
    if (k.log == nullptr) {
      EXPECT_FALSE(r.has("x-qrva-log")) << k.name;
    } else {
      EXPECT_EQ(r.header("x-qrva-log"), k.log) << k.name;
    }
    EXPECT_FALSE(r.has("x-injected")) << k.name;
  }
}

TEST_F(ServiceTest, ForwardingHeadersOfAnUntrustedPeerAreNotBelieved) {
  Response r = ask(svctest::get("/log", "X-Forwarded-For: 6.6.6.6\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body.find("6.6.6.6"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.compare(0, 24, "logged client=127.0.0.1:"), 0) << r.body;
}

TEST_F(ServiceTest, ClientGoneWhileHandlerHoldsTheContextCancelsIt) {
  auto counts = [] { return ask(svctest::get("/counts")).body; };
  auto number = [](const std::string& text, const std::string& name) {
    const size_t at = text.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 2);
  };
  const std::string before = counts();
  {
    RawClient c(s_svc->port());
    ASSERT_TRUE(c.send(svctest::get("/stuck")));
    // Close only once the handler holds the request.
    std::string now;
    for (const auto by = deadline(); (number(now, "stuck") <= number(before, "stuck")) &&
                                     std::chrono::steady_clock::now() < by;)
      now = counts();
    ASSERT_GT(number(now, "stuck"), number(before, "stuck")) << now;
  }
  std::string now;
  for (const auto by = deadline(); (number(now, "cancelled") <= number(before, "cancelled")) &&
                                   std::chrono::steady_clock::now() < by;) {
    now = counts();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(number(now, "cancelled"), number(before, "cancelled") + 1) << now;
  // The request ended without a response.
  EXPECT_EQ(number(now, "end_request") - number(before, "end_request"),
            number(now, "end_response") - number(before, "end_response") + 1)
      << before << "\n"
      << now;
}

TEST_F(ServiceTest, ThreadEndingWithARequestContextIsReported) {
  Response r = ask(svctest::get("/threadexit?x=1"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "joined");
  // Written at once, before the thread's end returned to the handler.
  EXPECT_NE(
      s_svc->log().find("context exists for a thread that is exiting ctx url: /threadexit?x=1"),
      std::string::npos)
      << s_svc->log();
}

TEST_F(ServiceTest, RequestsSentTogetherAreAnsweredInOrder) {
  RawClient c(s_svc->port());
  ASSERT_TRUE(c.send(svctest::get("/hello") + svctest::get("/a/7/x") + svctest::get("/nothing")));
  Response first = c.read();
  Response second = c.read();
  Response third = c.read();
  EXPECT_EQ(first.body, "hello\n");
  EXPECT_EQ(second.body, "route /a/7/x id=7");
  EXPECT_EQ(third.status, 404);
}

TEST_F(ServiceTest, PooledSendAfterTheClientLeftFailsWith32) {
  auto counts = [] { return ask(svctest::get("/counts")).body; };
  auto number = [](const std::string& text, const std::string& name) {
    const size_t at = text.find(" " + name + "=");
    return at == std::string::npos ? -1000 : std::atoi(text.c_str() + at + name.size() + 2);
  };
  const std::string before = counts();
  {
    RawClient c(s_svc->port());
    ASSERT_TRUE(c.send(svctest::get("/pooled/late")));
    std::string now;
    for (const auto by = deadline();
         (number(now, "late_started") <= number(before, "late_started")) &&
         std::chrono::steady_clock::now() < by;)
      now = counts();
    ASSERT_GT(number(now, "late_started"), number(before, "late_started")) << now;
  }
  std::string now;
  for (const auto by = deadline();
       (number(now, "late_rc") != 32) && std::chrono::steady_clock::now() < by;) {
    now = counts();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(number(now, "late_rc"), 32) << now;
}

// A worker asking for its peer while the client goes away: the loop tears
// the connection down meanwhile (a sanitizer in the service catches a read
// of the dead connection; see ServiceProcess).
TEST_F(ServiceTest, PeerAddressOnAWorkerWhileTheClientLeaves) {
  auto counts = [] { return ask(svctest::get("/counts")).body; };
  auto number = [](const std::string& text, const std::string& name) {
    const size_t at = text.find(" " + name + "=");
    return at == std::string::npos ? -1000 : std::atoi(text.c_str() + at + name.size() + 2);
  };
  for (int round = 0; round < 5; ++round) {
    const std::string before = counts();
    {
      RawClient c(s_svc->port());
      ASSERT_TRUE(c.send(svctest::get("/pooled/peer?tag=1")));
      std::string now;
      const auto started_by = deadline();
      while (number(now, "peer_started") <= number(before, "peer_started") &&
             std::chrono::steady_clock::now() < started_by)
        now = counts();
      ASSERT_GT(number(now, "peer_started"), number(before, "peer_started")) << now;
      // The list is made on the loop while the worker works on its request.
      Response list = ask(svctest::get("/_/connections?header=1"));
      ASSERT_TRUE(list.ok);
      EXPECT_NE(list.body.find("request_outstanding:1"), std::string::npos) << list.body;
    }
    std::string now;
    const auto gone_by = deadline();
    while (number(now, "peer_gone") <= number(before, "peer_gone") &&
           std::chrono::steady_clock::now() < gone_by) {
      now = counts();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(number(now, "peer_gone"), number(before, "peer_gone") + 1) << now;
  }
}

TEST_F(ServiceTest, SecondDeletionRequestIsOnlyWarnedAbout) {
  Response r = ask(svctest::get("/deletetwice"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "answered");
  const std::string key = r.header("x-qrva-request-key");
  // The warning is queued for the log writer; wait for it to be written.
  std::string log;
  for (const auto by = deadline();
       (log.find(key + " HttpAsyncHandler::deferred_delete(): handler ") == std::string::npos) &&
       std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = s_svc->log();
  }
  const size_t at = log.find(key + " HttpAsyncHandler::deferred_delete(): handler ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(" already scheduled for deferred delete", at), std::string::npos);
  EXPECT_EQ(log.find(key + " HttpAsyncHandler::deferred_delete()", at + 1), std::string::npos);
  // The service goes on serving.
  EXPECT_EQ(ask(svctest::get("/hello")).body, "hello\n");
}

TEST_F(ServiceTest, UnregisterRemovesOnlyTheExactRoute) {
  Response r = ask(svctest::get("/unregistered"));
  EXPECT_EQ(r.body, "longer=0 exact=1 again=0 noport=0");
  // /u/a is gone, so its paths fall back to /u.
  Response fallback = ask(svctest::get("/u/a/x"));
  EXPECT_EQ(fallback.body, "route /u/a/x id=<none>");
}

// --- services of their own -------------------------------------------------------------

class OwnServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir.reset(new qrvqd_test::TempDir()); }
  std::string path(const std::string& name) const { return m_dir->path().string() + "/" + name; }
  void write(const std::string& name, const std::string& text, mode_t mode) {
    FILE* f = std::fopen(path(name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    chmod(path(name).c_str(), mode);
  }
  std::unique_ptr<qrvqd_test::TempDir> m_dir;
};

TEST_F(OwnServiceTest, TrustedProxyForwardsTheClientAddress) {
  write("svc.cfg", "TRUSTED_PROXIES = \"127.0.0.1\"\n", 0600);
  ServiceProcess svc({"--config", path("svc.cfg")}, {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  RawClient c(svc.port());
  Response r = c.request(svctest::get("/log", "X-Forwarded-For: 10.1.2.3, 10.0.0.1\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "logged client=10.1.2.3, 10.0.0.1");
}

// A proxy on this host relays outside clients over loopback: what it relays
// for them is no operator's request, so the connection list and the
// shutdown stay closed to it; the health and count URLs answer anyone.
TEST_F(OwnServiceTest, AdminUrlsRelayedByALocalProxyAreRefused) {
  write("svc.cfg", "TRUSTED_PROXIES = \"127.0.0.1\"\n", 0600);
  ServiceProcess svc({"--config", path("svc.cfg")}, {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  const struct {
    const char* forwarded;
    int status;
  } cases[] = {
      {"X-Forwarded-For: 203.0.113.9\r\n", 403},
      {"Orig-Client-Addr: 203.0.113.9\r\n", 403},
      {"X-Orig-Client-Addr: 203.0.113.9\r\n", 403},
      {"", 200},  // the proxy host's own operator
  };
  for (const auto& k : cases) {
    RawClient c(svc.port());
    Response r = c.request(svctest::get("/_/connections", k.forwarded));
    ASSERT_TRUE(r.ok) << k.forwarded;
    EXPECT_EQ(r.status, k.status) << k.forwarded;
    Response stats = c.request(svctest::get("/_/stats", k.forwarded));
    ASSERT_TRUE(stats.ok) << k.forwarded;
    EXPECT_EQ(stats.status, 200) << k.forwarded;
  }
  RawClient c(svc.port());
  Response shutdown = c.request(svctest::get("/_/shutdown", "X-Forwarded-For: 203.0.113.9\r\n"));
  ASSERT_TRUE(shutdown.ok);
  EXPECT_EQ(shutdown.status, 403);
  // Still serving: the relayed shutdown was not carried out.
  EXPECT_EQ(c.request(svctest::get("/hello")).body, "hello\n");
}

// From another host the health and count URLs answer anyone, without
// credentials; the connection list (it shows requests) and the shutdown are
// for this host's operators, or for an account once USERS is configured.
// The other host is a namespace of the test's own, so this runs on a
// machine with no address besides loopback too.
TEST_F(OwnServiceTest, FrameworkUrlsOffTheHost) {
  const svctest::OffHost off;
  ASSERT_EQ(off.error(), "") << "no namespace for a client off the host";
  write("svc.cfg", kConfig, 0600);
  const struct {
    const char* name;
    std::string request;
    int status;         // without accounts
    int with_accounts;  // with USERS configured
    const char* body;   // the start of a 200 answer's body
    bool head = false;  // the answer has no body
  } cases[] = {
      {"status", svctest::get("/_/status"), 200, 200, "OK\n"},
      {"checkstatus command", svctest::get("/_/checkstatus"), 200, 200, "OK\n"},
      {"checkstatus", svctest::get("/checkstatus"), 200, 200, "OK\n"},
      {"stats", svctest::get("/_/stats"), 200, 200, "connection count : "},
      {"unknown command", svctest::get("/_/Status"), 400, 400, ""},
      {"connections", svctest::get("/_/connections"), 403, 401, ""},
      {"connections with an account", svctest::get("/_/connections", basic("alice:wonder")), 403,
       200, "req #"},
      {"connections with a wrong password", svctest::get("/_/connections", basic("alice:nope")),
       403, 401, ""},
      {"connections claiming a loopback client",
       svctest::get("/_/connections", "X-Forwarded-For: 127.0.0.1\r\n"), 403, 401, ""},
      {"shutdown", svctest::get("/_/shutdown"), 403, 401, ""},
      {"shutdown by empty segments", svctest::get("//_//shutdown"), 403, 401, ""},
      {"shutdown with a wrong password", svctest::get("/_/shutdown", basic("alice:nope")), 403, 401,
       ""},
      {"shutdown in capitals", svctest::get("/_/SHUTDOWN"), 400, 400, ""},
      {"shutdown by HEAD", "HEAD /_/shutdown HTTP/1.1\r\nHost: t\r\n\r\n", 405, 405, "", true},
  };
  for (const bool accounts : {false, true}) {
    ServiceProcess svc(accounts ? std::vector<std::string>{"--config", path("svc.cfg")}
                                : std::vector<std::string>{},
                       {}, path(accounts ? "accounts.log" : "plain.log"), m_dir->path().string(),
                       &off);
    ASSERT_GT(svc.port(), 0) << svc.log();
    for (const auto& k : cases) {
      RawClient c(RawClient::Connected{off.connect(svc.port())});
      ASSERT_TRUE(c.connected()) << k.name;
      ASSERT_TRUE(c.send(k.request)) << k.name;
      Response r = c.read(5000, k.head);
      ASSERT_TRUE(r.ok) << k.name << " accounts=" << accounts;
      const int status = accounts ? k.with_accounts : k.status;
      EXPECT_EQ(r.status, status) << k.name << " accounts=" << accounts;
      if (status == 200) {
        EXPECT_EQ(r.body.compare(0, std::strlen(k.body), k.body), 0)
            << k.name << " accounts=" << accounts << ": " << r.body;
      }
    }
    // The refused shutdowns were not carried out.
    RawClient c(RawClient::Connected{off.connect(svc.port())});
    EXPECT_EQ(c.request(svctest::get("/hello")).body, "hello\n");
  }
}

// Request tracing shows every header line but never a credential.
TEST_F(OwnServiceTest, TracedRequestsKeepTheirCredentialsOutOfTheLog) {
  ServiceProcess svc({"--trace"}, {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  RawClient c(svc.port());
  Response r = c.request(
      svctest::get("/hello", basic("alice:wonder") + "Proxy-Authorization: Basic cHJveHk6cHc=\r\n" +
                                 "Cookie: session=abc\r\nX-Trace-Marker: visible\r\n"));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
  ASSERT_EQ(svc.wait_exit(5000), 0);
  const std::string log = svc.log();
  const std::string key = r.header("x-qrva-request-key");
  ASSERT_NE(log.find(key + " on_header() url: /hello"), std::string::npos) << log;
  EXPECT_NE(log.find("X-Trace-Marker: visible"), std::string::npos);
  for (const std::string& secret :
       {b64("alice:wonder"), std::string("cHJveHk6cHc="), std::string("session=abc")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The shutdown is a GET: it answers 200 with no body, drains and ends the
// service with 0. Any other method gets the default answer of a handler
// and the service goes on.
TEST_F(OwnServiceTest, ShutdownByGetDrainsAndExitsWithZero) {
  ServiceProcess svc({}, {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  const struct {
    const char* name;
    std::string request;
  } others[] = {
      {"POST", "POST /_/shutdown HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"},
      {"POST of a form",
       "POST /_/shutdown HTTP/1.1\r\nHost: t\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", "PUT /_/shutdown HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE", "DELETE /_/shutdown HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const auto& o : others) {
    RawClient c(svc.port());
    Response r = c.request(o.request);
    ASSERT_TRUE(r.ok) << o.name << "\n" << svc.log();
    EXPECT_EQ(r.status, 405) << o.name;
    EXPECT_EQ(r.reason, "METHOD NOT ALLOWED") << o.name;
    EXPECT_EQ(c.request(svctest::get("/hello")).body, "hello\n") << o.name;
  }
  RawClient idle(svc.port());
  ASSERT_TRUE(idle.request(svctest::get("/hello")).ok);
  RawClient c(svc.port());
  Response r =
      c.request(svctest::get("/_/shutdown", basic("alice:wonder") + "Cookie: session=abc\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(c.wait_closed(3000));
  EXPECT_TRUE(idle.wait_closed(3000));
  EXPECT_EQ(svc.wait_exit(5000), 0) << svc.log();
  const std::string log = svc.log();
  EXPECT_NE(log.find("s: TERMINATE.HANDLER"), std::string::npos);
  // The shutdown request is logged with its headers, never its credentials.
  EXPECT_NE(log.find("recvd a shutdown command from the framework handler"), std::string::npos);
  EXPECT_EQ(log.find(b64("alice:wonder")), std::string::npos) << log;
  EXPECT_EQ(log.find("session=abc"), std::string::npos) << log;
}

// Workers in the middle of streaming sends (each a round trip to the loop)
// while their clients close or the service stops: every worker gets out of
// its send, the service keeps serving or ends with 0, and no sanitizer in
// the service reports.
TEST_F(OwnServiceTest, PooledSendsMidStreamWhenClientsCloseOrTheServiceStops) {
  enum class End { CLIENTS_CLOSE, SIGTERM_SIGNAL, SHUTDOWN_URL };
  const int kStreams = 6;
  const std::string all_ended = "STREAMS 6 6\n";
  const struct {
    const char* name;
    const char* url;
    End end;
    std::string output;  // a line the service writes as it ends
  } cases[] = {
      {"clients close", "/pooled/stream", End::CLIENTS_CLOSE, all_ended},
      {"SIGTERM", "/pooled/stream", End::SIGTERM_SIGNAL, all_ended},
      {"shutdown URL", "/pooled/stream", End::SHUTDOWN_URL, all_ended},
      // The send waits for a loop that has ended; the worker gives up
      // while the service stops, before the service is gone.
      {"a send after the loop ended", "/pooled/afterloop", End::SIGTERM_SIGNAL, "AFTER LOOP 32\n"}};
  auto number = [](const std::string& text, const std::string& name) {
    const size_t at = text.find(" " + name + "=");
    return at == std::string::npos ? -1000 : std::atoi(text.c_str() + at + name.size() + 2);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess svc({"--threads", "8", "--drain-ms", "300"}, {}, path("svc.log"),
                       m_dir->path().string());
    ASSERT_GT(svc.port(), 0) << svc.log();
    auto counts = [&svc] {
      RawClient q(svc.port());
      return q.request(svctest::get("/counts")).body;
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kStreams; ++i) {
      clients.emplace_back(new RawClient(svc.port()));
      ASSERT_TRUE(clients.back()->send(svctest::get(c.url)));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string now = counts();
    while (number(now, "stream_started") < kStreams && std::chrono::steady_clock::now() < deadline)
      now = counts();
    ASSERT_EQ(number(now, "stream_started"), kStreams) << now;
    ASSERT_EQ(number(now, "stream_done"), 0) << now << "\nthe streams end too soon to be hit";
    switch (c.end) {
      case End::CLIENTS_CLOSE:
        clients.clear();
        while (number(now, "stream_done") < kStreams && std::chrono::steady_clock::now() < deadline)
          now = counts();
        EXPECT_EQ(number(now, "stream_done"), kStreams) << now;
        EXPECT_EQ(number(now, "stream_failed"), kStreams) << now;
        {
          RawClient after(svc.port());
          EXPECT_EQ(after.request(svctest::get("/pooled")).body, "pooled own-context=1");
        }
        ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
        break;
      case End::SIGTERM_SIGNAL:
        ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
        break;
      case End::SHUTDOWN_URL: {
        RawClient admin(svc.port());
        EXPECT_EQ(admin.request(svctest::get("/_/shutdown")).status, 200);
        break;
      }
    }
    EXPECT_EQ(svc.wait_exit(20000), 0) << svc.log();
    const std::string out = svc.output();
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
  }
}

TEST_F(OwnServiceTest, StuckHandlerIsClosedAtTheDrainDeadline) {
  ServiceProcess svc({"--drain-ms", "1200"}, {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  RawClient stuck(svc.port());
  ASSERT_TRUE(stuck.send(svctest::get("/stuck")));
  // The stuck request is routed before the shutdown on the second connection.
  RawClient probe(svc.port());
  ASSERT_TRUE(probe.request(svctest::get("/hello")).ok);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
  EXPECT_EQ(svc.wait_exit(8000), 0) << svc.log();
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_TRUE(stuck.wait_closed(1000));
  const std::string log = svc.log();
  EXPECT_NE(log.find("s: TERMINATE.SIGNAL"), std::string::npos) << log;
  EXPECT_NE(log.find("graceful shutdown deadline passed"), std::string::npos) << log;
}

TEST_F(OwnServiceTest, SecondaryListenerServesWhileThePrimaryDrains) {
  ServiceProcess svc({"--drain-ms", "2500", "--add-server"}, {}, path("svc.log"),
                     m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  ASSERT_GT(svc.port2(), 0) << svc.log();
  RawClient stuck(svc.port());
  ASSERT_TRUE(stuck.send(svctest::get("/stuck")));
  RawClient probe(svc.port());
  ASSERT_TRUE(probe.request(svctest::get("/hello")).ok);
  ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
  // The primary stops accepting first ...
  bool refused = false;
  for (const auto by = deadline(); (!refused) && std::chrono::steady_clock::now() < by;) {
    RawClient c(svc.port());
    refused = !c.connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  // ... while the secondary still takes new connections and serves them
  // (with its own URL map: the framework routes only).
  RawClient late(svc.port2());
  ASSERT_TRUE(late.connected());
  Response r = late.request(svctest::get("/checkstatus"));
  EXPECT_EQ(r.body, "OK\n");
  EXPECT_EQ(late.request(svctest::get("/hello")).status, 404);
  EXPECT_EQ(svc.wait_exit(8000), 0) << svc.log();
}

TEST_F(OwnServiceTest, IdleServiceEndsAtOnceOnSigterm) {
  ServiceProcess svc({}, {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
  EXPECT_EQ(svc.wait_exit(5000), 0) << svc.log();
  EXPECT_NE(svc.output().find("EXIT 0"), std::string::npos);
}

TEST_F(OwnServiceTest, AccountsReadableByOthersAreWarnedAbout) {
  // The whole log is read once the service has ended.
  auto log_of = [this](const std::string& cfg) {
    ServiceProcess svc({"--config", path(cfg)}, {}, path(cfg + ".log"), m_dir->path().string());
    EXPECT_GT(svc.port(), 0) << svc.log();
    kill(svc.pid(), SIGTERM);
    EXPECT_EQ(svc.wait_exit(5000), 0);
    return svc.log();
  };
  write("open.cfg", kConfig, 0644);
  const std::string warned = log_of("open.cfg");
  EXPECT_NE(warned.find("restrict it to its owner (0600): " + path("open.cfg")), std::string::npos)
      << warned;
  write("private.cfg", kConfig, 0600);
  const std::string quiet = log_of("private.cfg");
  EXPECT_NE(quiet.find("HTTP Server listening at port"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("restrict it to its owner"), std::string::npos) << quiet;
}

TEST_F(OwnServiceTest, RegistersWithTheDirectoryAndLeavesItAtShutdown) {
  svctest::CaptureServer directory;
  ServiceProcess svc(
      {"--register", "v1", "--table", "tb l", "--service", "quote", "--cluster", "2"},
      {{"QRVA_DIRECTORY_EDIT_URL", directory.url("/config/editservice")}}, path("svc.log"),
      m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  std::vector<std::string> reqs = directory.wait_for(1);
  ASSERT_EQ(reqs.size(), 1u);
  const std::string port = "PORT=" + std::to_string(svc.port());
  EXPECT_EQ(reqs[0].compare(0, 24, "GET /config/editservice?"), 0) << reqs[0];
  for (const std::string& want :
       {std::string("STATUS=2"), port, std::string("CLUSTER=2"), std::string("OWNER=qrva"),
        std::string("PLATFORM=PELTA"), std::string("URL=%2Ftb%20l%2Fservice%2Fquote")})
    EXPECT_NE(reqs[0].find(want), std::string::npos) << want << "\n" << reqs[0];
  ASSERT_EQ(kill(svc.pid(), SIGTERM), 0);
  EXPECT_EQ(svc.wait_exit(5000), 0) << svc.log();
  reqs = directory.wait_for(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].find("STATUS=3"), std::string::npos) << reqs[1];
  EXPECT_NE(reqs[1].find(port), std::string::npos) << reqs[1];
}

// Service name and cluster as the registration reports them.
TEST_F(OwnServiceTest, ServiceNameAndClusterTable) {
  const struct {
    std::vector<std::string> args;
    const char* url;
    const char* cluster;
  } cases[] = {
      {{"--appname", "quote_service", "--cluster", "B"},
       "URL=%2Ft%2Fservice%2Fquote ",
       "CLUSTER=2&"},
      {{"--appname", "_service", "--cluster", "9"}, "URL=%2Ft%2Fservice%2F_service ", "CLUSTER=9&"},
      {{"--appname", "quote_service", "--service", "px", "--cluster", "east"},
       "URL=%2Ft%2Fservice%2Fpx ",
       "CLUSTER=0&"},
      {{"--cluster", "2"}, "URL=%2Ft%2Fservice%2Fsvctest ", "CLUSTER=2&"},
  };
  for (const auto& c : cases) {
    svctest::CaptureServer directory;
    std::vector<std::string> args{"--register", "v1", "--table", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServiceProcess svc(args, {{"QRVA_DIRECTORY_EDIT_URL", directory.url("/e")}}, path("svc.log"),
                       m_dir->path().string());
    ASSERT_GT(svc.port(), 0) << svc.log();
    std::vector<std::string> reqs = directory.wait_for(1);
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs[0].find(c.url), std::string::npos) << c.url << "\n" << reqs[0];
    EXPECT_NE(reqs[0].find(c.cluster), std::string::npos) << c.cluster << "\n" << reqs[0];
  }
}

TEST_F(OwnServiceTest, RefusedRegistrationFailsTheStart) {
  svctest::CaptureServer directory(404);
  ServiceProcess svc({"--register", "v1"},
                     {{"QRVA_DIRECTORY_EDIT_URL", directory.url("/config/editservice")}},
                     path("svc.log"), m_dir->path().string());
  EXPECT_EQ(svc.port(), 0);
  EXPECT_NE(svc.wait_exit(5000), 0);
  EXPECT_NE(svc.log().find("Error in de/registration service"), std::string::npos) << svc.log();
}

TEST_F(OwnServiceTest, RequestsReachTheCentralLogWithTheirFields) {
  svctest::CaptureServer collector;
  ServiceProcess svc({}, {{"QRVA_VLK_URL", collector.url("/idx/type?latency=1")}}, path("svc.log"),
                     m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  RawClient c(svc.port());
  Response r = c.request(svctest::get("/log", "User-Agent: probe\r\n"));
  ASSERT_TRUE(r.ok);
  // A key sent by a client that is no trusted proxy does not keep the
  // request out of the central log.
  Response keyed = c.request(svctest::get("/hello", "X-Qrva-Request-Key: untrusted-key\r\n"));
  ASSERT_TRUE(keyed.ok);
  // The log fields go to the central log, not to the client.
  EXPECT_FALSE(r.has("x-qrva-log"));
  std::string all;
  for (const auto by = deadline();
       ((all.find(r.header("x-qrva-request-key")) == std::string::npos ||
         all.find("untrusted-key") == std::string::npos)) &&
       std::chrono::steady_clock::now() < by;) {
    all.clear();
    for (const std::string& req : collector.wait_for(1, 100)) all += req;
  }
  EXPECT_EQ(all.compare(0, 19, "POST /idx/type HTTP"), 0) << all;
  for (const std::string& want :
       {"\"requestKey\":\"" + r.header("x-qrva-request-key") + "\"", std::string("\"rspCode\":200"),
        std::string("\"internal\":\"secret-detail\""), std::string("\"url\":\"/log\""),
        std::string("\"hdrUserAgent\":\"probe\""), std::string("\"method\":\"GET\""),
        std::string("\"requestKey\":\"untrusted-key\""), std::string("\"rspReason\":\"OK\""),
        std::string("\"rspHttpVer\":\"HTTP/1.1\""), std::string("\"httpVer\":\"HTTP/1.1\""),
        std::string("\"clientIp\":\"127.0.0.1:"), std::string("\"rspContentLength\":")})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
}

TEST_F(OwnServiceTest, KeyedRequestsFromTrustedProxiesSkipTheCentralLog) {
  write("svc.cfg", "TRUSTED_PROXIES = \"127.0.0.1\"\n", 0600);
  svctest::CaptureServer collector;
  ServiceProcess svc({"--config", path("svc.cfg")},
                     {{"QRVA_VLK_URL", collector.url("/idx/type?latency=1")}}, path("svc.log"),
                     m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  RawClient c(svc.port());
  ASSERT_TRUE(c.request(svctest::get("/hello", "X-Qrva-Request-Key: forwarded-key\r\n")).ok);
  Response sentinel = c.request(svctest::get("/hello"));
  ASSERT_TRUE(sentinel.ok);
  // Records are sent in order: once the later request is in, the earlier
  // one would be too.
  std::string all;
  for (const auto by = deadline();
       (all.find(sentinel.header("x-qrva-request-key")) == std::string::npos) &&
       std::chrono::steady_clock::now() < by;) {
    all.clear();
    for (const std::string& req : collector.wait_for(1, 100)) all += req;
  }
  ASSERT_NE(all.find(sentinel.header("x-qrva-request-key")), std::string::npos) << all;
  EXPECT_EQ(all.find("forwarded-key"), std::string::npos) << all;
}

}  // namespace

// The connection list runs on the event loop; a request body that a worker
// is still receiving must neither stall that loop nor be read under the
// worker's feet.
TEST_F(OwnServiceTest, ConnectionListWithBodiesServesWhileAWorkerAwaitsABody) {
  ServiceProcess svc({}, {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  RawClient streaming(svc.port());
  ASSERT_TRUE(streaming.send("POST /pooled HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  // Routed once the list shows the streaming request.
  RawClient admin(svc.port());
  std::string list;
  for (const auto by = deadline();
       (list.find("POST /pooled") == std::string::npos) && std::chrono::steady_clock::now() < by;)
    list = admin.request(svctest::get("/_/connections")).body;
  ASSERT_NE(list.find("POST /pooled"), std::string::npos) << list;
  Response with_bodies = admin.request(svctest::get("/_/connections?body=1"), 3000);
  ASSERT_TRUE(with_bodies.ok) << svc.log();
  EXPECT_NE(with_bodies.body.find("POST /pooled"), std::string::npos) << with_bodies.body;
  // The streamed request is unharmed and completes.
  ASSERT_TRUE(streaming.send("defghij"));
  Response done = streaming.read();
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.body, "pooled got 10");
}

// A request sent behind one whose answer comes from elsewhere than the
// request's own callbacks (a worker, a later loop callback) waits its turn
// and is answered; the service goes on serving everyone.
TEST_F(OwnServiceTest, RequestBehindAnAnswerFromAWorkerOrALaterCallbackIsServed) {
  ServiceProcess svc({"--threads", "2"}, {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  const struct {
    const char* name;
    std::string first;
    const char* first_body;
  } cases[] = {
      {"pooled GET", svctest::get("/pooled"), "pooled own-context=1"},
      {"pooled POST", "POST /pooled HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
       "pooled got 3"},
      {"later on the loop", svctest::get("/later"), "later"},
  };
  for (const auto& c : cases) {
    RawClient client(svc.port());
    ASSERT_TRUE(client.send(c.first + svctest::get("/hello") + svctest::get("/a/7/x")));
    Response first = client.read(20000);
    Response second = client.read(20000);
    Response third = client.read(20000);
    EXPECT_EQ(first.body, c.first_body) << c.name;
    EXPECT_EQ(second.body, "hello\n") << c.name;
    EXPECT_EQ(third.body, "route /a/7/x id=7") << c.name;
    // The connection and the service both go on.
    EXPECT_EQ(client.request(svctest::get("/hello"), 20000).body, "hello\n") << c.name;
    Response status = RawClient(svc.port()).request(svctest::get("/checkstatus"), 20000);
    EXPECT_EQ(status.body, "OK\n") << c.name << "\n" << svc.log();
  }
  kill(svc.pid(), SIGTERM);
  EXPECT_EQ(svc.wait_exit(20000), 0) << svc.log();
}

// A malformed chunk is refused the same way whether it arrives with the
// header or in a later read, after the handler already has the header; the
// interim 100 marks the point where the header alone has been read.
// A bad piece in the header's own read is refused with a 400; once the
// header was handed to the handler, the connection closes unanswered.
TEST_F(ServiceTest, MalformedChunkInALaterReadClosesUnansweredAndInTheHeadersReadIsRefused) {
  const std::string bad_chunk = "5\r\nhelloXX\r\n0\r\n\r\n" + svctest::get("/hello");
  for (const char* route : {"/echo", "/pooled"}) {
    const std::string head = std::string("POST ") + route +
                             " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                             "Expect: 100-continue\r\n\r\n";
    for (const bool later : {false, true}) {
      RawClient c(s_svc->port());
      if (later) {
        ASSERT_TRUE(c.send(head));
        EXPECT_EQ(c.read(20000).status, 100) << route;
        ASSERT_TRUE(c.send(bad_chunk));
        EXPECT_TRUE(c.wait_closed(20000)) << route;
        EXPECT_EQ(c.pending(), "") << route;
        continue;
      }
      // The interim response may come first.
      ASSERT_TRUE(c.send(head + bad_chunk));
      Response r = c.read(20000);
      if (r.status == 100) r = c.read(20000);
      EXPECT_EQ(r.status, 400) << route;
      EXPECT_EQ(r.version, "HTTP/1.0") << route;
      EXPECT_TRUE(c.wait_closed(20000)) << route;
      EXPECT_EQ(c.pending().find("HTTP/"), std::string::npos) << route;
    }
  }
  EXPECT_EQ(RawClient(s_svc->port()).request(svctest::get("/checkstatus"), 20000).body, "OK\n");
}

// The limits a service grants its clients, each with a short setting here.
TEST_F(OwnServiceTest, ClientLimitsTable) {
  ServiceProcess svc({"--threads", "2", "--limit", "header", "100", "--limit", "idle", "100",
                      "--limit", "body", "100", "--limit", "max-body", "1000"},
                     {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  const std::string big(5000, 'b');
  const struct {
    const char* name;
    std::string sent;
    int status;        // 0: no answer at all
    const char* body;  // of the answer
    bool closes;       // the server closes the connection after it
  } cases[] = {
      {"announced body over the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\n", 413, "", true},
      {"chunks over the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
           std::string(1000, 'c') + "\r\n1\r\nc\r\n",
       413, "", true},
      {"body at the limit",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'e'),
       200, nullptr, false},
      {"pooled route streams past the limit",
       "POST /pooled HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + big, 200,
       "pooled got 5000", false},
      {"half-sent header", "GET /hello HTTP/1.1\r\nHost: t\r\nX-A: a", 408, "", true},
      {"silent connection", "", 0, "", true},
      {"body that stops", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 0, "",
       true},
      {"HTTP/1.0 without keep-alive", "GET /hello HTTP/1.0\r\n\r\n", 200, "hello\n", true},
      {"transfer coding on HTTP/1.0",
       "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /hello "
       "HTTP/1.0\r\n\r\n",
       400, "", true},
  };
  for (const auto& c : cases) {
    RawClient client(svc.port());
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.send(c.sent)) << c.name;
    }
    if (c.status != 0) {
      Response r = client.read(20000);
      ASSERT_TRUE(r.ok) << c.name << "\n" << svc.log();
      EXPECT_EQ(r.status, c.status) << c.name;
      if (c.status >= 400) {
        EXPECT_EQ(r.version, "HTTP/1.0") << c.name;
      }
      if (c.body == nullptr) {
        EXPECT_EQ(r.body.size(), 1000u) << c.name;
      } else if (c.status == 200) {
        EXPECT_EQ(r.body, c.body) << c.name;
      }
    }
    if (c.closes) {
      EXPECT_TRUE(client.wait_closed(20000)) << c.name;
      // Nothing behind the answer: no later request was parsed out of it.
      EXPECT_EQ(client.pending(), "") << c.name;
    } else {
      // Kept open, the idle limit then closes it.
      EXPECT_EQ(client.request(svctest::get("/hello"), 20000).body, "hello\n") << c.name;
      EXPECT_TRUE(client.wait_closed(20000)) << c.name;
    }
  }
  EXPECT_EQ(RawClient(svc.port()).request(svctest::get("/checkstatus"), 20000).body, "OK\n");
}

// At the connection cap a new client takes the place of the one that has
// waited longest without a request.
TEST_F(OwnServiceTest, NewClientAtTheConnectionCapReplacesTheLongestIdle) {
  ServiceProcess svc({"--limit", "max-connections", "4"}, {}, path("svc.log"),
                     m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back(new RawClient(svc.port()));
    // Each is served once, so the order of their waits is known.
    ASSERT_EQ(idle.back()->request(svctest::get("/hello"), 20000).body, "hello\n") << i;
  }
  EXPECT_EQ(RawClient(svc.port()).request(svctest::get("/checkstatus"), 20000).body, "OK\n");
  EXPECT_TRUE(idle[0]->wait_closed(20000));
  EXPECT_EQ(idle[1]->request(svctest::get("/hello"), 20000).body, "hello\n");
}

namespace {

// The service's end of one loopback connection, as the kernel sees it.
struct ServerEnd {
  bool found = false;
  bool sending_shut = false;  // FIN_WAIT1: the service shut its sending side
  unsigned long unacked = 0;  // bytes (its FIN included) the client has not acknowledged
  bool held = false;          // the service has it open (not yet accepted, or closed: no inode)
};

// Looked up by its addresses through the kernel's socket diagnostics, one
// socket at a time: the text table in /proc lists every socket of the host.
ServerEnd server_end(int server_port, int client_port) {
  ServerEnd e;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return e;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = htons(static_cast<uint16_t>(server_port));
  req.r.id.idiag_dport = htons(static_cast<uint16_t>(client_port));
  req.r.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  req.r.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = -1;
  if (::send(fd, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req))
    n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) ||
      h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
    return e;
  const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  e.found = true;
  e.sending_shut = m->idiag_state == TCP_FIN_WAIT1;
  e.unacked = m->idiag_wqueue;
  e.held = m->idiag_inode != 0;
  return e;
}

// A slow reader of a long answer, which must leave the end of it in the
// kernel's hands when the service is done writing: it takes a little only
// while the kernel holds far more for it than one read can free, and
// otherwise gives the service time to get ahead. A service slowed by a busy
// machine, taking a while to write each piece, would else hand over its last
// bytes only as the client takes them. True unless nothing came for long.
bool take_behind(RawClient& client, const ServerEnd& end) {
  // A read frees at most the client's receive buffer (16 KiB asked, so
  // 32 KiB) for the kernel to send into.
  const unsigned long kAhead = 64 << 10;
  if (end.unacked < kAhead) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  return client.take(2048, 20000);
}

// Reads as take_behind does until the service has shut its sending side
// after the last byte of its answer; `end` then tells what the kernel still
// holds for the client.
::testing::AssertionResult take_until_sending_shut(RawClient& client, int port, ServerEnd* end) {
  for (const auto by = deadline();;) {
    *end = server_end(port, client.local_port());
    if (!end->found) return ::testing::AssertionFailure() << "the service's end is gone";
    if (end->sending_shut) return ::testing::AssertionSuccess();
    if (!qrvqd_test::before(by))
      return ::testing::AssertionFailure() << "the service never shut its sending side";
    if (!take_behind(client, *end))
      return ::testing::AssertionFailure()
             << "no more after " << client.pending().size() << " bytes";
  }
}

// What /download?bytes=n answers.
std::string download_body(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

}  // namespace

// A connection closed after its answer but still delivering it holds its
// socket, so it counts under the cap, but it is never cut for a newcomer,
// whether the service still queues the rest of the answer or has handed it
// all to the kernel, which still holds its last bytes for a slow client:
// the client gets the whole answer, whether an idle client makes room or
// the newcomer is refused. Until the client has taken it all, input it
// still sends is read and dropped; closing over such input would reset
// the connection under the rest of the answer.
TEST_F(OwnServiceTest, AnswerStillBeingSentIsNeverCutAtTheConnectionCap) {
  const size_t kBytes = 16 << 20;
  const std::string expected = download_body(kBytes);
  const struct {
    const char* name;
    size_t cap;
    bool idle;         // an idle client is connected before the newcomer
    bool kernel_only;  // the service has handed the whole answer to the kernel
  } cases[] = {
      {"an idle client makes room", 2, true, false},
      {"the newcomer is refused", 1, false, false},
      {"the kernel holds the rest, an idle client makes room", 2, true, true},
      {"the kernel holds the rest, the newcomer is refused", 1, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A linger far longer than the test: only the client's close, or a
    // cut, ends it.
    ServiceProcess svc(
        {"--limit", "max-connections", std::to_string(c.cap), "--limit", "linger", "600000"}, {},
        path("svc-" + std::to_string(++n) + ".log"), m_dir->path().string());
    ASSERT_GT(svc.port(), 0) << c.name << "\n" << svc.log();
    // HTTP/1.0: the connection closes once the answer is out. The answer is
    // queued whole before its first byte leaves, and most of it stays
    // queued while this client reads nothing more.
    RawClient download(svc.port(), "127.0.0.1", 16384);
    ASSERT_TRUE(
        download.send("GET /download?bytes=" + std::to_string(kBytes) + " HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(download.wait_for(1, 20000)) << c.name << "\n" << svc.log();
    if (c.kernel_only) {
      // Read on until the service has shut its sending side after its last
      // byte, most of what the kernel holds still on its way.
      ServerEnd end;
      ASSERT_TRUE(take_until_sending_shut(download, svc.port(), &end)) << c.name << "\n"
                                                                       << svc.log();
      ASSERT_GT(end.unacked, 1u) << c.name << ": the client took it all already";
    }
    std::unique_ptr<RawClient> idle;
    if (c.idle) idle.reset(new RawClient(svc.port()));
    RawClient newcomer(svc.port());
    Response r = newcomer.request(svctest::get("/checkstatus"), 20000);
    if (c.idle) {
      ASSERT_TRUE(r.ok) << c.name << "\n" << svc.log();
      EXPECT_EQ(r.body, "OK\n") << c.name;
      EXPECT_TRUE(idle->wait_closed(20000)) << c.name;
    } else {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_TRUE(newcomer.wait_closed(20000)) << c.name;
    }
    ASSERT_TRUE(download.send("\r\n")) << c.name;
    Response whole = download.read(60000);
    EXPECT_TRUE(whole.ok) << c.name << ": cut after " << download.pending().size() << " of "
                          << kBytes << " bytes\n"
                          << svc.log();
    EXPECT_TRUE(whole.body == expected) << c.name;
    EXPECT_TRUE(download.wait_closed(20000)) << c.name;
  }
}

// The client idle longest is closed for a newcomer at the cap even while
// the kernel still holds the end of its last answer for it (it reads
// slowly): the answer is not cut. Its connection closes after the answer,
// reading and dropping what the client sends meanwhile, here its next
// request sent at once; closing over that input would reset the connection
// under the rest of the answer. Till then it keeps its place, so the client
// idle next makes room: the lister, whose short answer it has taken though
// it holds back the acknowledgement for a while.
TEST_F(OwnServiceTest, IdleClientReplacedAtTheCapGetsTheRestOfItsLastAnswer) {
  const size_t kBytes = 1 << 20;
  ServiceProcess svc({"--limit", "max-connections", "2", "--limit", "linger", "600000"}, {},
                     path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  RawClient download(svc.port(), "127.0.0.1", 16384);
  ASSERT_TRUE(download.send(svctest::get("/download?bytes=" + std::to_string(kBytes))));
  // Read on until the service has handed the whole answer to the kernel
  // and waits for the next request, as its connection list shows.
  RawClient lister(svc.port());
  const std::string mine = ":" + std::to_string(download.local_port()) + " ";
  for (const auto by = deadline();;) {
    Response list = lister.request(svctest::get("/_/connections?detail=1"), 20000);
    ASSERT_TRUE(list.ok) << svc.log();
    std::istringstream lines(list.body);
    std::string line;
    while (std::getline(lines, line) && line.find(mine) == std::string::npos) {
    }
    if (line.find("request_outstanding:0") != std::string::npos &&
        line.find("write_set:0") != std::string::npos)
      break;
    ASSERT_TRUE(qrvqd_test::before(by)) << line;
    ASSERT_TRUE(take_behind(download, server_end(svc.port(), download.local_port())))
        << "no more after " << download.pending().size() << " bytes\n"
        << svc.log();
  }
  ASSERT_GT(server_end(svc.port(), download.local_port()).unacked, 0u)
      << "the client took the whole answer already";
  EXPECT_EQ(RawClient(svc.port()).request(svctest::get("/checkstatus"), 20000).body, "OK\n");
  ASSERT_TRUE(download.send(svctest::get("/hello")));
  Response whole = download.read(60000);
  EXPECT_TRUE(whole.ok) << "cut after " << download.pending().size() << " of " << kBytes
                        << " bytes\n"
                        << svc.log();
  EXPECT_TRUE(whole.body == download_body(kBytes));
  EXPECT_TRUE(download.wait_closed(20000));
  // The next request was not answered: the connection was closing.
  EXPECT_EQ(download.pending().size(), 0u);
}

namespace {

// Descriptors and resident memory of a process, from /proc.
size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}
// The count once it has stopped moving: connections the service is still
// letting go of are gone from it.
size_t settled_descriptors(pid_t pid) {
  size_t base = open_descriptors(pid);
  for (const auto by = deadline(); qrvqd_test::before(by);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = open_descriptors(pid);
    if (now == base) break;
    base = now;
  }
  return base;
}
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

// The cap bounds descriptors, not only the connections counted as open: a
// stream of clients that never close their end leaves the service holding
// no more sockets than the cap (and the one being admitted), whether each
// one sends nothing and is cut for the next (the one idle longest makes
// room) or is answered with a close (HTTP/1.0). A connection that is done
// but lingers over a client that never closes still holds its socket.
TEST_F(OwnServiceTest, ClientsThatNeverCloseHoldNoMoreSocketsThanTheCap) {
  const size_t cap = 4;
  const struct {
    const char* name;
    bool answered;  // sends a request answered with a close; else nothing
  } cases[] = {
      {"cut for the next", false},
      {"answered with a close", true},
  };
  for (const auto& c : cases) {
    ServiceProcess svc({"--limit", "max-connections", std::to_string(cap)}, {},
                       path(std::string("svc-") + (c.answered ? "answered" : "cut") + ".log"),
                       m_dir->path().string());
    ASSERT_GT(svc.port(), 0) << c.name << "\n" << svc.log();
    EXPECT_EQ(
        RawClient(svc.port()).request(svctest::get("/hello", "Connection: close\r\n"), 20000).body,
        "hello\n");
    // The answered client's connection is gone once the count settles.
    const size_t base = settled_descriptors(svc.pid());
    std::deque<std::unique_ptr<RawClient>> open;
    std::vector<std::unique_ptr<RawClient>> done;  // kept open, never closed
    size_t peak = 0;
    for (size_t i = 0; i < cap + 40; ++i) {
      open.emplace_back(new RawClient(svc.port()));
      if (c.answered) {
        open.back()->send("GET /hello HTTP/1.0\r\n\r\n");
      } else if (open.size() <= cap) {
        continue;
      }
      // The answer and its close, or the cut of the one idle longest.
      ASSERT_TRUE(open.front()->wait_closed(20000)) << c.name << " " << i << "\n" << svc.log();
      done.push_back(std::move(open.front()));
      open.pop_front();
      peak = std::max(peak, open_descriptors(svc.pid()));
    }
    EXPECT_LE(peak, base + cap + 1) << c.name << ": sockets held beyond the cap of " << cap;
  }
}

// A connection closed while it still delivers its last answer holds its
// socket until the client has taken the answer or gone, so it keeps its
// place under the cap until then: clients that asked for long answers and
// read nothing, cut for a stream of newcomers, leave each newcomer refused
// (closed unanswered) rather than admitted beside them, whether the service
// still queues the rest of their answers or has handed it all to the
// kernel. Once one of them takes its answer or leaves, a new client is
// served, and the others still get their answers whole.
TEST_F(OwnServiceTest, ClosingConnectionsStillDeliveringKeepTheirPlacesUnderTheCap) {
  const size_t cap = 4;
  const struct {
    const char* name;
    size_t bytes;
    bool kernel_only;  // the service hands the whole of each answer to the kernel
  } cases[] = {
      {"the service still queues the answers; one client takes its answer", 16 << 20, false},
      {"the kernel holds the rest of the answers; one client leaves", 256 << 10, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Only the clients end the lingering and the delivery, well within
    // time limits far longer than the test.
    ServiceProcess svc({"--limit", "max-connections", std::to_string(cap), "--limit", "linger",
                        "600000", "--limit", "write", "600000"},
                       {}, path("svc-" + std::to_string(++n) + ".log"), m_dir->path().string());
    ASSERT_GT(svc.port(), 0) << c.name << "\n" << svc.log();
    EXPECT_EQ(
        RawClient(svc.port()).request(svctest::get("/hello", "Connection: close\r\n"), 20000).body,
        "hello\n")
        << c.name;
    const size_t base = settled_descriptors(svc.pid());
    const std::string expected = download_body(c.bytes);
    // Keep-alive clients whose answers are queued whole at once: each is
    // idle as soon as its first byte arrives, the first one longest.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (size_t i = 0; i < cap; ++i) {
      slow.emplace_back(new RawClient(svc.port(), "127.0.0.1", 16384));
      ASSERT_TRUE(slow.back()->send(svctest::get("/download?bytes=" + std::to_string(c.bytes))));
      ASSERT_TRUE(slow.back()->wait_for(1, 20000)) << c.name << " " << i << "\n" << svc.log();
    }
    std::vector<std::unique_ptr<RawClient>> newcomers;  // kept open to the end
    size_t peak = 0;
    for (size_t i = 0; i < 20; ++i) {
      newcomers.emplace_back(new RawClient(svc.port()));
      RawClient& newcomer = *newcomers.back();
      Response r = newcomer.request(svctest::get("/hello"), 20000);
      ASSERT_FALSE(r.ok) << c.name << ": newcomer " << i << " was served beside " << cap
                         << " connections\n"
                         << svc.log();
      EXPECT_TRUE(newcomer.wait_closed(20000)) << c.name << " " << i;
      EXPECT_EQ(newcomer.pending(), "") << c.name << " " << i;
      peak = std::max(peak, open_descriptors(svc.pid()));
      if (i == 0) {
        // Every slow client was closed for the first newcomer, each after
        // its answer: still sending it, or, read on until the service has
        // shut its sending side after the last byte, lingering while the
        // kernel holds the rest.
        for (size_t k = 0; k < slow.size(); ++k) {
          ServerEnd end = server_end(svc.port(), slow[k]->local_port());
          ASSERT_TRUE(end.found) << c.name << " " << k;
          if (!c.kernel_only) {
            EXPECT_FALSE(end.sending_shut) << c.name << " " << k << ": the service sent it all";
            continue;
          }
          ASSERT_TRUE(take_until_sending_shut(*slow[k], svc.port(), &end))
              << c.name << " " << k << "\n"
              << svc.log();
          ASSERT_GT(end.unacked, 1u) << c.name << " " << k << ": the client took it all";
        }
      }
    }
    EXPECT_LE(peak, base + cap + 1) << c.name << ": sockets held beyond the cap of " << cap;
    // One slow client makes room: it takes its whole answer and closes
    // after the service's close, or leaves without reading it.
    if (c.kernel_only) {
      slow.front().reset();
    } else {
      Response whole = slow.front()->read(60000);
      ASSERT_TRUE(whole.ok) << c.name << "\n" << svc.log();
      EXPECT_TRUE(whole.body == expected) << c.name;
      EXPECT_TRUE(slow.front()->wait_closed(20000)) << c.name;
      slow.front().reset();
    }
    for (const auto by = deadline(); open_descriptors(svc.pid()) >= base + cap;) {
      ASSERT_TRUE(qrvqd_test::before(by)) << c.name << ": the socket was kept\n" << svc.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Response served = RawClient(svc.port()).request(svctest::get("/hello"), 20000);
    EXPECT_TRUE(served.ok) << c.name << "\n" << svc.log();
    EXPECT_EQ(served.body, "hello\n") << c.name;
    for (size_t k = 1; k < slow.size(); ++k) {
      Response whole = slow[k]->read(60000);
      EXPECT_TRUE(whole.ok) << c.name << " " << k << ": cut after " << slow[k]->pending().size()
                            << " of " << c.bytes << " bytes\n"
                            << svc.log();
      EXPECT_TRUE(whole.body == expected) << c.name << " " << k;
    }
  }
}

// Thousands of silent and half-sent connections: a well-behaved client is
// still answered long before the crowd's limits run out, and once they are gone the service is back
// to its descriptors and about its memory. The crowd's own time limits are far longer than the
// bound on an answer, so a service that answers only after cutting the crowd fails; the bound
// itself leaves room for a loaded machine.
TEST_F(OwnServiceTest, SoakOfIdleAndHalfSentConnections) {
  std::vector<std::pair<std::string, std::string>> env;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back (256 MiB by default) to catch
  // use after free: a small hold keeps the figure about the service.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS",
                   std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=16");
#endif
  // This process holds the crowd and the service (which inherits the limit)
  // holds up to its cap: both stay well below the descriptor limit, where
  // the service would only refuse and the sanitizers' own checks fail
  // (descriptor_limit.h).
  rlimit rl{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &rl));
  const size_t room =
      rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 100000 ? 100000 : rl.rlim_cur - 100;
  const int crowd_size = static_cast<int>(std::min<size_t>(3000, room));
  const size_t cap = std::min<size_t>(2500, room * 5 / 6);
  ServiceProcess svc({"--limit", "header", "30000", "--limit", "idle", "30000", "--limit",
                      "max-connections", std::to_string(cap)},
                     env, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  EXPECT_EQ(RawClient(svc.port()).request(svctest::get("/checkstatus"), 20000).body, "OK\n");
  const size_t fds_before = open_descriptors(svc.pid());
  [[maybe_unused]] const long rss_before = resident_kib(svc.pid());
  std::vector<std::unique_ptr<RawClient>> crowd;
  const std::string partial = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(60000, 'p');
  for (int i = 0; i < crowd_size; ++i) {
    crowd.emplace_back(new RawClient(svc.port()));
    if (i % 2 == 1) crowd.back()->send(partial);
    if (i % 300 == 0) {
      // Answered, and well before the crowd's own 30 s limits could have
      // cleared the way: the bound leaves a loaded machine room.
      const auto t0 = std::chrono::steady_clock::now();
      Response r = RawClient(svc.port()).request(svctest::get("/checkstatus"), 20000);
      EXPECT_EQ(r.body, "OK\n") << i;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15)) << i;
    }
  }
  crowd.clear();
  // The service lets go of every one of them. Thousands of closes take a
  // while under ThreadSanitizer on a loaded machine: the deadline is long,
  // and the wait ends as soon as they are all gone.
  size_t fds = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((fds = open_descriptors(svc.pid())) > fds_before &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(fds, fds_before);
  // Freed memory need not go back to the system at once; what matters is
  // that the crowd's headers were never held whole (that took gigabytes).
  // ThreadSanitizer's shadow memory and history grow with the connections
  // themselves, so the figure says nothing there.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(resident_kib(svc.pid()), rss_before + 200 * 1024) << rss_before;
#endif
  EXPECT_EQ(RawClient(svc.port()).request(svctest::get("/checkstatus"), 20000).body, "OK\n");
}

// Incomplete headers of all clients together stay within the service's
// budget; small headers are always granted.
TEST_F(OwnServiceTest, IncompleteHeadersBeyondTheSharedBudgetAreRefused) {
  ServiceProcess svc({"--limit", "max-header-bytes", "200000"}, {}, path("svc.log"),
                     m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  const std::string partial = "GET /hello HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(90000, 'p');
  std::vector<std::unique_ptr<RawClient>> holders;
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    holders.emplace_back(new RawClient(svc.port()));
    ASSERT_TRUE(holders.back()->send(partial));
    // Served in order: each header is in before the next client starts.
    EXPECT_EQ(RawClient(svc.port()).request(svctest::get("/hello"), 20000).body, "hello\n") << i;
  }
  for (auto& h : holders) {
    Response r = h->read(1000);
    if (r.ok && r.status == 503) {
      ++refused;
      EXPECT_EQ(r.version, "HTTP/1.0");
    }
  }
  // 2 x 82 KiB fit beside the free 8 KiB of each; the third and fourth do not.
  EXPECT_EQ(refused, 2) << svc.log();
  EXPECT_NE(svc.log().find("incomplete request headers reached the server's limit"),
            std::string::npos);
}

namespace {

// Opens a request whose body the client then trickles: the server's interim
// answer tells that the header is in and the body is being read.
std::unique_ptr<RawClient> start_body(int port, const std::string& path, size_t length) {
  std::unique_ptr<RawClient> c(new RawClient(port));
  c->send("POST " + path + " HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
          std::to_string(length) + "\r\n\r\n");
  return c;
}

std::string body_bytes(int port) {
  return RawClient(port).request(svctest::get("/bodybytes", "Connection: close\r\n"), 20000).body;
}

// The service's log is written by a thread of its own: a line may follow
// the answer it belongs to.
bool wait_log(const ServiceProcess& svc, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (svc.log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_body_bytes(int port, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (body_bytes(port) != want)
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

}  // namespace

// Clients that trickle their bodies below the minimum rate fill every place
// under the connection cap and never fall silent long enough for the body
// limit: a new client is still served, in the place of the slowest of them,
// and the others go on. With the rate turned off no body is too slow: the
// new client is refused (closed unanswered) and every body goes on.
TEST_F(OwnServiceTest, TricklingBodiesMakeRoomForNewClientsAtTheCap) {
  const struct {
    const char* name;
    const char* min_body_rate;
    bool room;
  } cases[] = {
      {"below the minimum rate", "10000", true},
      {"rate turned off", "0", false},
  };
  for (const auto& c : cases) {
    ServiceProcess svc({"--limit", "max-connections", "6", "--limit", "body", "60000", "--limit",
                        "min-body-rate", c.min_body_rate},
                       {}, path(std::string("svc-") + c.min_body_rate + ".log"),
                       m_dir->path().string());
    ASSERT_GT(svc.port(), 0) << c.name << "\n" << svc.log();
    std::vector<std::unique_ptr<RawClient>> tricklers;
    std::vector<size_t> sent;
    for (size_t i = 0; i < 6; ++i) {
      tricklers.push_back(start_body(svc.port(), "/echo", 100000));
      Response interim = tricklers.back()->read(20000);
      ASSERT_TRUE(interim.ok && interim.status == 100) << c.name << " " << i << "\n" << svc.log();
      // The later ones have sent more: the first is the slowest.
      sent.push_back(1 + 1000 * i);
      ASSERT_TRUE(tricklers.back()->send(std::string(sent.back(), 'x'))) << c.name << " " << i;
    }
    // A body is judged once it has had its first second; by then each of
    // these averages less than 5 KB/s, half the minimum asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int i = 0; i < 3; ++i) {
      RawClient newcomer(svc.port());
      newcomer.send(svctest::get("/hello", "Connection: close\r\n"));
      if (c.room) {
        Response r = newcomer.read(20000);
        ASSERT_TRUE(r.ok) << c.name << " " << i << "\n" << svc.log();
        EXPECT_EQ(r.body, "hello\n") << c.name << " " << i;
      } else {
        EXPECT_TRUE(newcomer.wait_closed(20000)) << c.name << " " << i;
        EXPECT_EQ(newcomer.pending(), "") << c.name << " " << i;
      }
    }
    if (c.room) {
      EXPECT_TRUE(tricklers[0]->wait_closed(20000)) << c.name;
      EXPECT_TRUE(wait_log(svc, "request body arrived slowest")) << c.name << "\n" << svc.log();
    } else {
      EXPECT_TRUE(wait_log(svc, "is refused")) << c.name << "\n" << svc.log();
    }
    // The bodies that kept their places are read to their ends.
    for (size_t i = c.room ? 1 : 0; i < tricklers.size(); ++i) {
      ASSERT_TRUE(tricklers[i]->send(std::string(100000 - sent[i], 'x'))) << c.name << " " << i;
      Response r = tricklers[i]->read(20000);
      ASSERT_TRUE(r.ok) << c.name << " " << i << "\n" << svc.log();
      EXPECT_EQ(r.body, std::string(100000, 'x')) << c.name << " " << i;
    }
  }
}

// Clients that send a header announcing a long body and then nothing
// more fill every place under the connection cap: a new client is served
// in the place of one of them, whether the body is still owed to its
// handler or its request was already answered (no route: 404 at once) and
// the rest of the body is only being read to be dropped. Neither kind sends
// anything a second, far below the minimum rate, and the body limit is
// longer than the test.
TEST_F(OwnServiceTest, SilentBodiesMakeRoomAtTheCapWhetherOrNotTheirRequestWasAnswered) {
  const struct {
    const char* name;
    const char* path;
    int answer;  // the status the holder gets at once after the 100, 0: none
  } cases[] = {
      {"body owed to its handler", "/echo", 0},
      {"request already answered", "/nowhere", 404},
  };
  for (const auto& c : cases) {
    ServiceProcess svc({"--limit", "max-connections", "4", "--limit", "body", "60000"}, {},
                       path(std::string("svc-") + (c.answer != 0 ? "answered" : "owed") + ".log"),
                       m_dir->path().string());
    ASSERT_GT(svc.port(), 0) << c.name << "\n" << svc.log();
    std::vector<std::unique_ptr<RawClient>> holders;
    for (size_t i = 0; i < 4; ++i) {
      holders.push_back(start_body(svc.port(), c.path, 100000));
      Response interim = holders.back()->read(20000);
      ASSERT_TRUE(interim.ok && interim.status == 100) << c.name << " " << i << "\n" << svc.log();
      if (c.answer != 0) {
        Response r = holders.back()->read(20000);
        ASSERT_TRUE(r.ok) << c.name << " " << i << "\n" << svc.log();
        EXPECT_EQ(r.status, c.answer) << c.name << " " << i;
      }
    }
    // Past every body's first second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    RawClient newcomer(svc.port());
    newcomer.send(svctest::get("/hello", "Connection: close\r\n"));
    Response r = newcomer.read(20000);
    EXPECT_TRUE(r.ok) << c.name << ": the new client was refused\n" << svc.log();
    EXPECT_EQ(r.body, "hello\n") << c.name;
  }
}

// Uploads at a healthy rate, far above the minimum, hold every place under
// the connection cap: a new client is refused (closed unanswered, as when
// every connection is being answered) instead of being served by cutting
// one of them, and every upload arrives whole. Once answered, their idle
// connections make room again.
TEST_F(OwnServiceTest, HealthyUploadsAtTheCapAreNotCutForANewClient) {
  ServiceProcess svc({"--limit", "max-connections", "4", "--limit", "min-body-rate", "1000",
                      "--limit", "body", "20000"},
                     {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  using Clock = std::chrono::steady_clock;
  struct Upload {
    std::unique_ptr<RawClient> client;
    std::string body;
    size_t rate = 0;  // bytes a second
    size_t sent = 0;
    bool failed = false;
    Clock::time_point start;
  };
  // 20 to 50 times the minimum rate, for three seconds each; the bytes tell
  // the uploads and their positions apart.
  std::vector<Upload> uploads(4);
  const size_t rates[] = {50000, 40000, 30000, 20000};
  for (size_t i = 0; i < uploads.size(); ++i) {
    Upload& u = uploads[i];
    u.rate = rates[i];
    u.body.resize(3 * u.rate);
    for (size_t p = 0; p < u.body.size(); ++p)
      u.body[p] = static_cast<char>('a' + (p / 1000 * 7 + p + i) % 26);
    u.client = start_body(svc.port(), "/echo", u.body.size());
    Response interim = u.client->read(20000);
    ASSERT_TRUE(interim.ok && interim.status == 100) << i << "\n" << svc.log();
    u.start = Clock::now();
  }
  // Each upload keeps to its schedule: what falls behind goes in the next
  // round, so a busy machine bunches the bytes but keeps the rate.
  std::thread pacer([&uploads] {
    for (bool more = true; more;) {
      more = false;
      const auto now = Clock::now();
      for (Upload& u : uploads) {
        if (u.failed || u.sent == u.body.size()) continue;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - u.start);
        const size_t due = std::min(u.body.size(), static_cast<size_t>(ms.count()) * u.rate / 1000);
        if (due > u.sent) {
          u.failed = !u.client->send(u.body.substr(u.sent, due - u.sent));
          u.sent = due;
        }
        more = more || (!u.failed && u.sent < u.body.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The new client comes once every body has had its first second, when
  // their rates are measured.
  std::this_thread::sleep_until(uploads.back().start + std::chrono::milliseconds(1500));
  RawClient newcomer(svc.port());
  newcomer.send(svctest::get("/hello", "Connection: close\r\n"));
  const bool refused = newcomer.wait_closed(20000);
  pacer.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(newcomer.pending(), "");
  for (size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_FALSE(uploads[i].failed) << i;
    Response r = uploads[i].client->read(20000);
    ASSERT_TRUE(r.ok) << i << "\n" << svc.log();
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body.size(), uploads[i].body.size()) << i;
    EXPECT_TRUE(r.body == uploads[i].body) << i;
  }
  EXPECT_TRUE(wait_log(svc, "is refused")) << svc.log();
  EXPECT_EQ(RawClient(svc.port()).request(svctest::get("/hello"), 20000).body, "hello\n");
}

// Bodies held whole for their handlers share the service's budget: beyond
// it a body gets 503 and a close, small bodies and streamed ones still
// pass, and a client that leaves gives its share back. Checked by the
// service's own count.
TEST_F(OwnServiceTest, BodiesHeldWholeShareTheServiceBudget) {
  ServiceProcess svc({"--threads", "2", "--limit", "max-body-bytes", "100000"}, {}, path("svc.log"),
                     m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  const size_t free_share = 8192;
  const std::string part(50000, 'p');
  const std::string one = std::to_string(part.size() - free_share);
  const std::string two = std::to_string(2 * (part.size() - free_share));
  std::vector<std::unique_ptr<RawClient>> holders;
  for (const std::string& held : {one, two}) {
    holders.push_back(start_body(svc.port(), "/echo", 60000));
    ASSERT_EQ(holders.back()->read(20000).status, 100);
    ASSERT_TRUE(holders.back()->send(part));
    ASSERT_TRUE(wait_body_bytes(svc.port(), held)) << body_bytes(svc.port());
  }
  auto refused = start_body(svc.port(), "/echo", 60000);
  ASSERT_EQ(refused->read(20000).status, 100);
  ASSERT_TRUE(refused->send(part));
  Response r = refused->read(20000);
  ASSERT_TRUE(r.ok) << svc.log();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_TRUE(refused->wait_closed(20000));
  EXPECT_EQ(body_bytes(svc.port()), two);
  // Small bodies are always granted; a pooled route streams and holds none.
  EXPECT_EQ(RawClient(svc.port())
                .request("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nsmall", 20000)
                .body,
            "small");
  const std::string big(300000, 'b');
  EXPECT_EQ(RawClient(svc.port())
                .request("POST /pooled HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" + big,
                         20000)
                .body,
            "pooled got 300000");
  EXPECT_EQ(body_bytes(svc.port()), two);
  holders.front().reset();
  EXPECT_TRUE(wait_body_bytes(svc.port(), one)) << body_bytes(svc.port());
  EXPECT_TRUE(wait_log(svc, "request bodies held reached the server's limit")) << svc.log();
}

// A body limit of 0 lets no body byte in (an empty body passes; a pooled
// route streams and is not limited); a connection that never sends a byte
// is closed at the header limit, not at the far longer idle limit; every
// refusal is HTTP/1.0, whatever version the request named or where it named
// none.
TEST_F(OwnServiceTest, ZeroBodyLimitSilentClientsAndRefusalVersions) {
  ServiceProcess svc({"--threads", "2", "--limit", "max-body", "0", "--limit", "header", "300",
                      "--limit", "idle", "60000"},
                     {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  const struct {
    const char* name;
    std::string sent;
    int status;
    const char* version;
    const char* body;  // null: not looked at
    bool closes;
  } cases[] = {
      {"one body byte", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\na", 413,
       "HTTP/1.0", nullptr, true},
      {"one chunked byte",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       413, "HTTP/1.0", nullptr, true},
      {"empty body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, "HTTP/1.1",
       "", false},
      {"pooled route", "POST /pooled HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200,
       "HTTP/1.1", "pooled got 5", false},
      {"Host list", "GET /hello HTTP/1.1\r\nHost: a, b\r\n\r\n", 400, "HTTP/1.0", nullptr, true},
      {"Host of two words", "GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "HTTP/1.0", nullptr,
       true},
      {"two Host lines", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "HTTP/1.0",
       nullptr, true},
      {"no Host on HTTP/1.1", "GET /hello HTTP/1.1\r\n\r\n", 400, "HTTP/1.0", nullptr, true},
      {"no length on HTTP/1.0", "POST /echo HTTP/1.0\r\n\r\n", 411, "HTTP/1.0", nullptr, true},
      {"unknown version", "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n", 400, "HTTP/1.0", nullptr, true},
      {"one word", "BLAH\r\n\r\n", 405, "HTTP/1.0", nullptr, true},
      {"no version", "GET /hello\r\nHost: t\r\n\r\n", 400, "HTTP/1.0", nullptr, true},
      {"unknown method", "BREW /hello HTTP/1.1\r\nHost: t\r\n\r\n", 405, "HTTP/1.0", nullptr, true},
      {"silent connection", "", 0, "", nullptr, true},
  };
  for (const auto& c : cases) {
    RawClient client(svc.port());
    const auto t0 = std::chrono::steady_clock::now();
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.send(c.sent)) << c.name;
    }
    if (c.status != 0) {
      Response r = client.read(20000);
      ASSERT_TRUE(r.ok) << c.name << "\n" << svc.log();
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.version, c.version) << c.name;
      if (c.body != nullptr) {
        EXPECT_EQ(r.body, c.body) << c.name;
      }
    }
    if (c.closes) {
      EXPECT_TRUE(client.wait_closed(20000)) << c.name;
      // Closed by a limit of 0.3 s, never by the one-minute idle limit.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.name;
    } else {
      EXPECT_EQ(client.request(svctest::get("/hello"), 20000).body, "hello\n") << c.name;
    }
  }
}

// Clients that ask for long answers and then take none of them fill every
// place under the connection cap, but only until the write limit. Closed for
// the first newcomer while they still owe output, they keep their places,
// and each newcomer meanwhile is refused with a line that tells what holds
// the places; once no byte has left for the write limit they are dropped,
// their sockets closed, and a new client is served in their place. The
// service never holds more sockets than the cap.
TEST_F(OwnServiceTest, ClientsThatStopReadingHoldTheirPlacesUnderTheCapOnlyUntilTheWriteLimit) {
  const size_t cap = 4;
  const int write_ms = 2000;
  // Far more than the kernels take for one client of the service: its send
  // buffer is fixed at 128 KiB, which the kernel doubles.
  const size_t kBytes = 1 << 20;
  // The wait for the next request ends first and closes each of them after
  // its answer, unless a newcomer's coming closed it already.
  ServiceProcess svc({"--limit", "max-connections", std::to_string(cap), "--limit", "write",
                      std::to_string(write_ms), "--limit", "idle", "1000"},
                     {}, path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  EXPECT_EQ(
      RawClient(svc.port()).request(svctest::get("/hello", "Connection: close\r\n"), 20000).body,
      "hello\n");
  const size_t base = settled_descriptors(svc.pid());
  // Keep-alive clients with small receive buffers: most of each answer
  // stays queued in the service.
  std::vector<std::unique_ptr<RawClient>> stopped;
  for (size_t i = 0; i < cap; ++i) {
    stopped.emplace_back(new RawClient(svc.port(), "127.0.0.1", 4096));
    ASSERT_TRUE(stopped.back()->send(svctest::get("/download?bytes=" + std::to_string(kBytes))));
    ASSERT_TRUE(stopped.back()->wait_for(1, 20000)) << i << "\n" << svc.log();
  }
  const auto start = std::chrono::steady_clock::now();
  // A newcomer every quarter second until one is served; the refused ones
  // stay connected.
  std::vector<std::unique_ptr<RawClient>> refused;
  size_t peak = 0;
  bool served = false;
  for (const auto by = deadline(); !served && qrvqd_test::before(by);) {
    std::unique_ptr<RawClient> newcomer(new RawClient(svc.port()));
    Response r = newcomer->request(svctest::get("/hello", "Connection: close\r\n"), 20000);
    peak = std::max(peak, open_descriptors(svc.pid()));
    if (r.ok) {
      EXPECT_EQ(r.body, "hello\n");
      served = true;
      break;
    }
    EXPECT_TRUE(newcomer->wait_closed(20000)) << refused.size();
    refused.push_back(std::move(newcomer));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(served) << refused.size() << " newcomers refused\n" << svc.log();
  // A client's last byte is noticed at the next look, at most a limit
  // later; beyond that, room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(2 * write_ms + 5000));
  EXPECT_LE(peak, base + cap + 1) << "sockets held beyond the cap of " << cap;
  ASSERT_FALSE(refused.empty()) << "the stopped clients were gone before the first newcomer";
  EXPECT_TRUE(wait_log(svc,
                       "open connections reached the limit of 4; held by 0 with a request "
                       "under way, 4 closing with output queued, 0 lingering; the new one "
                       "from 127.0.0.1:" +
                           std::to_string(refused.front()->local_port()) + " is refused"))
      << svc.log();
  // Each of them is dropped, one place being enough for the newcomer: the
  // service closes its end, and what the kernels hold arrives, then the end,
  // short of the whole answer.
  for (size_t k = 0; k < stopped.size(); ++k) {
    for (const auto by = deadline(); server_end(svc.port(), stopped[k]->local_port()).held;) {
      ASSERT_TRUE(qrvqd_test::before(by)) << k << ": the socket was kept\n" << svc.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped[k]->wait_closed(20000)) << k;
    EXPECT_LT(stopped[k]->pending().size(), kBytes) << k;
  }
}

// Output that no byte leaves for the write limit drops its connection and
// closes its socket in every state: kept alive after an answer of which
// the client took only the start (the wait for the next request ends first
// and closes the connection after its output), with the start of a second
// header behind an answer the client does not read (the header's wait ends
// first and queues a 408 behind the answer), and closing after an HTTP/1.0
// answer. A client that keeps taking bytes, however slowly, is not cut: it
// gets the whole answer, though that takes longer than the write limit and
// the wait for its next request ends meanwhile.
TEST_F(OwnServiceTest, OutputNobodyTakesIsDroppedAtTheWriteLimitInEveryState) {
  ServiceProcess svc(
      {"--limit", "header", "1000", "--limit", "idle", "1000", "--limit", "write", "2000"}, {},
      path("svc.log"), m_dir->path().string());
  ASSERT_GT(svc.port(), 0) << svc.log();
  const size_t kLong = 1 << 20;
  // Short enough that the header behind it is read, yet far more than the
  // kernels take (the service fixes its send buffer at 128 KiB, which the
  // kernel doubles).
  const size_t kShort = 768 << 10;
  const size_t kRound = 64 << 10;
  const std::string download = "/download?bytes=";
  const struct {
    const char* name;
    std::string sent;
    size_t bytes;          // of the answer's body
    size_t taken;          // by the client before it stops
    bool slow;             // takes kRound every quarter second to the end instead
    const char* wait_end;  // the wait that ends first, null: none
  } cases[] = {
      {"took the first 100,000 bytes", svctest::get(download + std::to_string(kLong)), kLong,
       100000, false, "its next request"},
      {"a header begun behind an unread answer",
       svctest::get(download + std::to_string(kShort)) + "GET /hello HTTP/1.1\r\nHost: t\r\n",
       kShort, 0, false, "a request header"},
      {"closing after an HTTP/1.0 answer",
       "GET " + download + std::to_string(kLong) + " HTTP/1.0\r\n\r\n", kLong, 0, false, nullptr},
      {"takes 64 KiB every quarter second", svctest::get(download + std::to_string(kLong)), kLong,
       0, true, nullptr},
  };
  for (const auto& c : cases) {
    // A small receive buffer: most of an answer the client does not take
    // stays queued in the service.
    RawClient client(svc.port(), "127.0.0.1", c.slow ? 16384 : 4096);
    const std::string peer = "127.0.0.1:" + std::to_string(client.local_port());
    ASSERT_TRUE(client.send(c.sent)) << c.name;
    if (c.slow) {
      for (bool closed = false; !closed;) {
        for (size_t round = 0; round < kRound && !closed;) {
          const size_t before = client.pending().size();
          closed = !client.take(kRound - round, 20000);
          round += client.pending().size() - before;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      Response whole = client.read(20000);
      EXPECT_TRUE(whole.ok) << c.name << ": cut after " << client.pending().size() << " bytes\n"
                            << svc.log();
      EXPECT_TRUE(whole.body == download_body(c.bytes)) << c.name;
      continue;
    }
    while (client.pending().size() < c.taken)
      ASSERT_TRUE(client.take(c.taken - client.pending().size(), 20000)) << c.name;
    // Then nothing more: the service, once it has taken the connection,
    // closes its end.
    for (const auto by = deadline(); !server_end(svc.port(), client.local_port()).held;) {
      ASSERT_TRUE(qrvqd_test::before(by)) << c.name << ": never accepted\n" << svc.log();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool kept = false;
    for (const auto by = deadline(); !kept && server_end(svc.port(), client.local_port()).held;) {
      kept = !qrvqd_test::before(by);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(kept) << c.name << ": the socket was kept\n" << svc.log();
    if (kept) continue;
    EXPECT_TRUE(wait_log(svc, "closing a connection that took none of its output in time: " + peer))
        << c.name << "\n"
        << svc.log();
    if (c.wait_end != nullptr) {
      EXPECT_TRUE(wait_log(svc, std::string("closing a connection that waited too long for ") +
                                    c.wait_end + " from " + peer))
          << c.name << "\n"
          << svc.log();
    }
    // Only the start of the answer ever left.
    EXPECT_TRUE(client.wait_closed(20000)) << c.name;
    EXPECT_LT(client.pending().size(), c.bytes) << c.name;
  }
}
