// The central log client against a local collector that answers 200, 500
// or nothing: configuration from one URL, batching by count and bytes, the
// bounded queue, retries, shutdown flush, and an idle sender that sleeps.
#include <vorn/JsonStreams.h>
#include <vorn/VlkLogger.h>
#include <vorn/private/NetThreadManager.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "run_loop.h"
#include "test_peer.h"
#include "thread_time.h"
#include "loop_peer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {
namespace {

using loop_peer::Conn;
using loop_peer::Gate;
using loop_peer::Server;

struct NetThreadReset {
  ~NetThreadReset() { NetThreadManager::cleanup(); }
};

// Records every POST body and answers with the status of the moment.
class Collector {
 public:
  explicit Collector(int status = 200, std::string reason = "X", std::string body = "body")
      : m_status(status),
        m_reason(std::move(reason)),
        m_body(std::move(body)),
        m_server([this](int, Conn& c) { serve(c); }) {}

  std::string url(const std::string& query = "") const { return m_server.url("/idx/type") + query; }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> g(m_m);
    return m_bodies;
  }
  size_t events() {
    size_t n = 0;
    for (const std::string& b : bodies()) n += split(b).size();
    return n;
  }
  static std::vector<std::string> split(const std::string& body) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
      const size_t e = body.find("\r\n", b);
      out.push_back(body.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) return out;
      b = e + 2;
    }
  }
  std::atomic<int> status_to_send{0};
  Gate* hold_first = nullptr;
  std::atomic<int> posts{0};

 private:
  void serve(Conn& c) {
    for (;;) {
      const loop_peer::Request r = c.read_request(20000);
      if (!r.ok) return;
      const int n = posts++;
      if (n == 0 && hold_first) hold_first->wait(20000);
      {
        std::lock_guard<std::mutex> g(m_m);
        m_bodies.push_back(r.body);
      }
      const int st = status_to_send ? status_to_send.load() : m_status;
      if (st == 0) return;  // hang up without an answer
      c.send("HTTP/1.1 " + std::to_string(st) + " " + m_reason +
             "\r\nContent-Length: " + std::to_string(m_body.size()) + "\r\n\r\n" + m_body);
    }
  }

  int m_status;
  const std::string m_reason;
  const std::string m_body;
  std::mutex m_m;
  std::vector<std::string> m_bodies;
  Server m_server;
};

std::unique_ptr<LogEvent> event(const std::string& msg) {
  std::unique_ptr<LogEvent> e = LogEvent::create_event();
  e->message(msg).source("test");
  return e;
}

bool wait_for(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// --- configuration ---------------------------------------------------------------------

TEST(VlkConfigurationTest, UrlGivesHostPathSchemeAndOptions) {
  const struct {
    const char* url;
    const char* host;
    const char* path;
    const char* post_url;
    bool everything;
    size_t latency;
  } cases[] = {
      {"http://H:8080/idx/type?Everything=0&latency=5", "H:8080", "/idx/type",
       "http://H:8080/idx/type", true, 5},
      {"http://h/p?latency=abc", "h", "/p", "http://h/p", false, 0},
      {"http://h/p", "h", "/p", "http://h/p", false, 30},
      {"http://h/p?latency=", "h", "/p", "http://h/p", false, 30},
      {"http://h/p?latency=%2045s&latency=9", "h", "/p", "http://h/p", false, 45},
      {"http://h/p?%4C%41TENCY=7#frag", "h", "/p", "http://h/p", false, 7},
      {"https://user:pw@secure.example:8443/logs?x=1", "secure.example:8443", "/logs",
       "https://secure.example:8443/logs", false, 30},
      {"relative/path?everything", "", "relative/path", "http://relative/path", true, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    VlkLoggerConfiguration cfg;
    cfg.url(c.url);
    EXPECT_EQ(c.host, cfg.vlk_host());
    EXPECT_EQ(c.path, cfg.vlk_path());
    EXPECT_EQ(c.post_url, cfg.url());
    EXPECT_EQ(c.everything, cfg.log_everything());
    EXPECT_EQ(c.latency, cfg.max_latency_seconds());
  }
  VlkLoggerConfiguration d;
  EXPECT_EQ(200u, d.batch_send_size());
  EXPECT_EQ(1000u, d.max_send_size());
  EXPECT_EQ(1000000u, d.max_send_bytes());
  EXPECT_EQ(1000u, d.max_queue_size());
}

// --- posting ------------------------------------------------------------------------------

TEST(VlkLoggerTest, DestructorPostsEverythingStillQueued) {
  Collector col;
  {
    NetThreadReset reset;
    VlkLogger logger(VlkLoggerConfiguration().url(col.url("?latency=3600")));
    for (int i = 0; i < 300; ++i) logger.log(event("m" + std::to_string(i)));
  }
  EXPECT_EQ(300u, col.events());
  for (const std::string& b : col.bodies()) {
    ASSERT_FALSE(b.empty());
    EXPECT_NE("\r\n", b.substr(b.size() - 2));  // no separator after the last event
    for (const std::string& e : Collector::split(b)) {
      EXPECT_EQ('{', e.front());
      EXPECT_NE(std::string::npos, e.find("\"@source\":\"test\""));
    }
  }
}

TEST(VlkLoggerTest, BatchIsCutOnceItsBodyPassesTheByteLimit) {
  Gate gate;
  Collector col;
  col.hold_first = &gate;
  NetThreadReset reset;
  VlkLogger logger(VlkLoggerConfiguration().url(col.url("?latency=3600")));
  // The first 200 wake the sender, which then waits on the held first POST.
  for (int i = 0; i < 200; ++i) logger.log(event("x"));
  ASSERT_TRUE(wait_for([&] { return col.posts.load() == 1; }));
  // Events whose JSON form takes 1,500 bytes each, 800 of them.
  std::string filler;
  {
    std::unique_ptr<LogEvent> probe = event("");
    const size_t base = to_json_string(*probe).size();
    filler.assign(1500 - base - std::string("\"@message\":\"\",").size(), 'f');
    probe->message(filler);
    ASSERT_EQ(1500u, to_json_string(*probe).size());
  }
  for (int i = 0; i < 800; ++i) logger.log(event(filler));
  gate.open();
  ASSERT_TRUE(wait_for([&] { return col.events() == 1000; }));
  const std::vector<std::string> bodies = col.bodies();
  ASSERT_EQ(3u, bodies.size());
  EXPECT_EQ(200u, Collector::split(bodies[0]).size());
  // 666 x 1,500 + 665 x 2 = 1,000,330 bytes: past the limit with the 666th.
  EXPECT_EQ(666u, Collector::split(bodies[1]).size());
  EXPECT_EQ(1000330u, bodies[1].size());
  EXPECT_EQ(134u, Collector::split(bodies[2]).size());
}

TEST(VlkLoggerTest, FullQueueDropsAndCountsNewEvents) {
  Gate gate;
  Collector col;
  col.hold_first = &gate;
  NetThreadReset reset;
  qrvqd_test::LogCapture logs;
  {
    VlkLogger logger(VlkLoggerConfiguration().url(col.url("?latency=3600")));
    for (int i = 0; i < 200; ++i) logger.log(event("first"));
    ASSERT_TRUE(wait_for([&] { return col.posts.load() == 1 && logger.queued() == 0; }));
    for (int i = 0; i < 1001; ++i) logger.log(event("more"));
    EXPECT_EQ(1000u, logger.queued());
    EXPECT_EQ(1u, logger.dropped());
    EXPECT_TRUE(logs.contains("log queue exceeded limit: 1000 dropping message"));
    gate.open();
  }
  EXPECT_EQ(1200u, col.events());
}

struct FailureCase {
  const char* name;
  int status;  // 0: the collector hangs up without answering
  const char* line;
};

TEST(VlkLoggerTest, FailedBatchIsTriedThreeTimesThenDropped) {
  for (const FailureCase fc :
       {FailureCase{"500", 500, "unable to post to vlk retry: 3 500 X"},
        FailureCase{"nothing", 0, "unable to post to vlk retry: 3 no response"}}) {
    SCOPED_TRACE(fc.name);
    Collector col(fc.status);
    NetThreadReset reset;
    qrvqd_test::LogCapture logs;
    {
      VlkLogger logger(VlkLoggerConfiguration().url(col.url("?latency=3600")).retry_pause_ms(20));
      logger.log(event("only"));
    }
    EXPECT_EQ(3, col.posts.load());
    const std::vector<std::string> bodies = col.bodies();
    ASSERT_EQ(3u, bodies.size());
    EXPECT_EQ(bodies[0], bodies[2]);
    EXPECT_TRUE(logs.contains("unable to post to vlk retry: 1 "));
    EXPECT_TRUE(logs.contains(fc.line));
    EXPECT_EQ(0u, logs.count_containing("unable to post to vlk retry: 4"));
  }
}

// The collector's reason and body are its own text: the failure line shows
// their control bytes escaped and a long body cut short, never a forged
// line or a terminal sequence.
TEST(VlkLoggerTest, ReasonAndBodyOfAFailedPostAreLoggedEscaped) {
  const struct {
    const char* name;
    std::string reason;
    std::string body;
    std::string shown;
  } cases[] = {
      {"terminal sequence in the reason", "Busy\x1b[2J\x08now", "body",
       "unable to post to vlk retry: 3 503 Busy\\x1B[2J\\x08now\nbody\n"},
      {"forged line in the body", "Busy", "down\nFORGED line\r\x1b[2J",
       "unable to post to vlk retry: 3 503 Busy\ndown\\x0AFORGED line\\x0D\\x1B[2J\n"},
      {"long body", "Busy", std::string(100000, 'b'),
       "\n" + std::string(128, 'b') + " ... (99872 more bytes not shown)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collector col(503, c.reason, c.body);
    NetThreadReset reset;
    qrvqd_test::LogCapture logs;
    {
      VlkLogger logger(VlkLoggerConfiguration().url(col.url("?latency=3600")).retry_pause_ms(1));
      logger.log(event("only"));
    }
    EXPECT_EQ(3, col.posts.load());
    EXPECT_TRUE(logs.contains(c.shown));
    for (const std::string& l : logs.lines()) {
      EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
      EXPECT_EQ(l.find("\nFORGED"), std::string::npos) << l;
      EXPECT_LT(l.size(), 4096u);
    }
  }
}

TEST(VlkLoggerTest, UnreachableServiceLosesTheBatchButNotTheCaller) {
  unsigned short port;
  {
    Server gone([](int, Conn&) {});
    port = gone.port();
  }
  NetThreadReset reset;
  qrvqd_test::LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  {
    VlkLogger logger(VlkLoggerConfiguration()
                         .url("http://127.0.0.1:" + std::to_string(port) + "/x?latency=3600")
                         .retry_pause_ms(10));
    logger.log(event("lost"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(logs.contains("unable to post to vlk retry: 3 no response"));
}

TEST(VlkLoggerTest, ZeroLatencySendsAtOnceAndSleepsWhenIdle) {
  Collector col;
  NetThreadReset reset;
  const std::vector<pid_t> threads_before = qrvqd_test::thread_ids();
  VlkLogger logger(VlkLoggerConfiguration().url(col.url("?latency=0")));
  // The sender: the thread the logger started (the collector starts its own
  // only once a connection comes).
  const std::vector<pid_t> sender =
      qrvqd_test::new_threads(threads_before, qrvqd_test::thread_ids());
  ASSERT_FALSE(sender.empty());
  logger.log(event("now"));
  ASSERT_TRUE(wait_for([&] { return col.events() == 1; }));
  // An idle sender must not spin. Over a stretch of 300 ms its thread was
  // ready to run (running, or waiting for a processor) for less than a third
  // of it, where a spinning one is ready all along however loaded the machine
  // is. Looked for until the shared deadline, since the first stretch may
  // still hold the end of the post.
  const auto ready = [&] {
    std::chrono::nanoseconds sum{0};
    for (pid_t tid : sender) sum += qrvqd_test::thread_time(tid).ready();
    return sum;
  };
  bool idle = false;
  const auto until = qrvqd_test::deadline();
  while (!idle && qrvqd_test::before(until)) {
    const auto ready_at_start = ready();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idle = 3 * (ready() - ready_at_start) < std::chrono::steady_clock::now() - start;
  }
  EXPECT_TRUE(idle) << "the idle sender keeps running";
  logger.log(event("again"));
  ASSERT_TRUE(wait_for([&] { return col.events() == 2; }));
}

// A collector configured as https is reached over TLS, and only when its
// certificate can be verified: events are never handed to an unverified peer.
TEST(VlkLoggerTest, HttpsCollectorIsUsedOnlyWhenVerified) {
  testpeer::TestPki& pki = testpeer::process_pki();
  pki.make_server_cert("vlk_trusted", "DNS:localhost,IP:127.0.0.1");
  pki.make_server_cert("vlk_selfsigned", "DNS:localhost,IP:127.0.0.1", false);
  const struct {
    const char* cert;
    bool delivered;
  } cases[] = {{"vlk_trusted", true}, {"vlk_selfsigned", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    testpeer::HttpPeer peer(pki.cert(c.cert), pki.key(c.cert));
    qrvqd_test::LogCapture logs;
    {
      VlkLogger logger(VlkLoggerConfiguration()
                           .url(peer.url("https", "localhost", "/echo") + "?latency=3600")
                           .retry_pause_ms(10));
      logger.log(event("over tls"));
    }
    EXPECT_EQ(c.delivered ? 0u : 1u, logs.count_containing("unable to post to vlk retry: 3"));
    EXPECT_EQ(c.delivered ? 0u : 1u, logs.count_containing("unable to post to vlk retry: 1"));
  }
}

}  // namespace
}  // namespace vorn
