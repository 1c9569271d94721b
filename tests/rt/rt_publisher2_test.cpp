// The callback-based record publisher and its reconnecting client against the
// local message router: login and service enabling, requests routed to
// services with per-tag closures, tags closed by messages, keepalive and KILL,
// and reconnection with a fresh engine after a reader error.
#include <vorn/RT_Publisher2.h>
#include <vorn/Selector.h>
#include <vorn/TcpClient.h>
#include <vorn/rt_fields.h>
#include <vorn/sys/networking.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "record_router/router_peer.h"
#include "rt_log_capture.h"
#include "test_peer.h"

using recordrouter::Event;
using recordrouter::Router;
using rttest::LogCapture;
using vorn::RT_Message;
using vorn::RT_Publisher2;
using vorn::RT_Request;

namespace {

constexpr int WATCH = RT_Request::REQUEST_TYPE_WATCH;
constexpr int CANCEL = RT_Request::REQUEST_TYPE_CANCEL;

struct Seen {
  int tag;
  int type;
  std::string key;
  void* closure;
  void* tag_closure;  // what the slot held when the callback ran
};

struct Recorder {
  std::vector<Seen> requests;
  std::vector<std::pair<bool, std::string>> notes;
  int next_tag_value = 100;
  std::vector<int> tag_values;  // storage for the per-tag closures

  static void on_request(int tag, const RT_Request* req, void* closure, void** tag_closure) {
    Recorder* self = static_cast<Recorder*>(closure);
    int n = 0;
    const char* k = req->get_key(&n);
    self->requests.push_back(
        Seen{tag, req->get_type(), std::string(k, static_cast<size_t>(n)), closure, *tag_closure});
    if (*tag_closure == nullptr) *tag_closure = reinterpret_cast<void*>(intptr_t(tag) * 1000 + 1);
  }
  static void on_ctrl(bool connected, const RT_Message* msg, void* closure) {
    int n = 0;
    const char* k = msg->get_key(&n);
    static_cast<Recorder*>(closure)->notes.emplace_back(connected,
                                                        std::string(k, static_cast<size_t>(n)));
  }
  int count_notes(const std::string& key) const {
    int c = 0;
    for (const auto& n : notes) c += n.second == key;
    return c;
  }
};

class Publisher2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(router.address().c_str()));
    pub.set_connection_ctrl_cb(&Recorder::on_ctrl, &rec);
  }
  void pump() {
    bool did_work = false;
    const vorn::rt_errno e = pub.dispatch_requests(&did_work);
    if (e != vorn::RT_NO_ERROR) results.push_back(e);
  }
  // Pumps until cond holds, up to a clock deadline; between passes it waits
  // a moment for the connection to become readable, as an application does.
  bool pump_until(const std::function<bool()>& cond, int timeout_ms = recordrouter::kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      pump();
      if (cond()) return true;
      int fd = -1;
      pub.get_notify_socket(&fd);
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 2);
    }
  }
  std::function<void()> pumper() {
    return [this] { pump(); };
  }
  void start(std::initializer_list<const char*> services) {
    for (const char* s : services) pub.connect_service(s, &Recorder::on_request, &rec);
    ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
    ASSERT_TRUE(router.wait_msg("LOGIN", nullptr, pumper()));
    for (size_t i = 0; i < services.size(); ++i)
      ASSERT_TRUE(router.wait_msg("SERVICE_ENABLE", nullptr, pumper()));
    ASSERT_TRUE(pub.is_connected());
  }
  bool await_requests(size_t n) {
    return pump_until([&] { return rec.requests.size() >= n; });
  }
  // Waits for a pass to return e; the result is consumed.
  bool await_result(vorn::rt_errno e) {
    return pump_until([&] {
      for (size_t k = 0; k < results.size(); ++k) {
        if (results[k] == e) {
          results.erase(results.begin() + static_cast<long>(k));
          return true;
        }
      }
      return false;
    });
  }
  // A message sent through the publisher that the router must see.
  bool sentinel(const std::string& key) {
    RT_Message m;
    m.set_key(key.c_str());
    pub.send_message(0, m);
    return router.wait_msg(key, nullptr, pumper());
  }

  LogCapture logs;
  Router router;
  RT_Publisher2 pub;
  Recorder rec;
  std::vector<vorn::rt_errno> results;
};

TEST_F(Publisher2Test, ServicesRegisteredBeforeConnectAreEnabledAfterLogin) {
  start({"S1", "S2", "S3"});
  std::vector<Event> msgs = router.messages();
  ASSERT_EQ(4u, msgs.size());
  EXPECT_EQ("LOGIN", msgs[0]["key"]);
  EXPECT_EQ("-", msgs[0]["fields"]);
  std::vector<std::string> names;
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ("SERVICE_ENABLE", msgs[i]["key"]);
    EXPECT_EQ("i", msgs[i].fields().at(vorn::FIDS::SERVICE_TYPE));
    names.push_back(msgs[i].fields().at(vorn::FIDS::SERVICE_NAME));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"S1", "S2", "S3"}), names);
  EXPECT_EQ(3, rec.count_notes("CONNECTED"));
}

TEST_F(Publisher2Test, ServiceRegisteredWhileConnectedIsEnabledAtOnce) {
  start({});
  EXPECT_TRUE(rec.notes.empty());
  pub.connect_service("LATE", &Recorder::on_request, &rec);
  Recorder other;
  pub.connect_service("LATE", &Recorder::on_request, &other);  // keeps the first callback
  EXPECT_EQ(2, rec.count_notes("CONNECTED"));
  for (int i = 0; i < 2; ++i) {
    Event e;
    ASSERT_TRUE(router.wait_msg("SERVICE_ENABLE", &e, pumper()));
    EXPECT_EQ("LATE", e.fields().at(vorn::FIDS::SERVICE_NAME));
  }
  router.request(WATCH, 3, "AAA", "LATE");
  ASSERT_TRUE(await_requests(1));
  EXPECT_EQ(&rec, rec.requests[0].closure);
  EXPECT_TRUE(other.requests.empty());
}

TEST_F(Publisher2Test, RequestsReachTheirServiceWithPerTagClosure) {
  start({"SVC"});
  router.request(WATCH, 7, "AAA");
  ASSERT_TRUE(await_requests(1));
  EXPECT_EQ(7, rec.requests[0].tag);
  EXPECT_EQ("AAA", rec.requests[0].key);
  EXPECT_EQ(nullptr, rec.requests[0].tag_closure);
  // The cancel sees what the application stored at the first call.
  router.request(CANCEL, 7, "AAA");
  ASSERT_TRUE(await_requests(2));
  EXPECT_EQ(CANCEL, rec.requests[1].type);
  EXPECT_EQ(reinterpret_cast<void*>(7001), rec.requests[1].tag_closure);

  struct Case {
    int type;
    int tag;
    const char* service;
    const char* log;
  };
  const Case refused[] = {
      {WATCH, 7, "SVC", "tag 7 already exists, ignoreing"},
      {WATCH, 8, "NOPE", "service NOPE not found, ignoreing"},
      {CANCEL, 9, "SVC", "tag 9 not found"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.log);
    router.request(c.type, c.tag, "K", c.service);
    ASSERT_TRUE(await_result(vorn::RT_E_NOT_FOUND));
    EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_INFO, c.log));
  }
  EXPECT_EQ(2u, rec.requests.size());
}

// What the router sends is shown at INFO with its text: requests, and the
// messages and control messages the publisher has no use for. The text is
// cut, and a flood gives a bounded number of lines.
TEST_F(Publisher2Test, RouterTrafficIsLoggedAtInfoBounded) {
  start({"SVC"});
  router.request(WATCH, 7, "AAA");
  router.command("FRAME letter=R key=STRAY");
  router.command("CTRL key=NOTE");
  router.request(WATCH, 8, std::string(3000, 'k'));
  ASSERT_TRUE(await_requests(2));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_INFO, "new reqREQ(T:7 K:AAA S:SVC snap:0)"));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_INFO, "new message  T:0 K:STRAY E:0"));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_INFO, "new ctrl message  T:0 K:NOTE E:0"));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_INFO, "new reqREQ(T:8 K:kkkk"));
  EXPECT_LT(LogCapture::longest(), 1500u);

  // Each request of the flood is a tag already open, which ends a pass.
  results.clear();
  router.command("ZREQ type=1 tag=7 service=SVC key=AAA count=1000");
  ASSERT_TRUE(pump_until(
      [&] { return std::count(results.begin(), results.end(), vorn::RT_E_NOT_FOUND) >= 1000; }));
  EXPECT_GE(LogCapture::count(vorn::VORN_LOG_INFO, "new reqREQ(T:7 "), 2);
  EXPECT_LE(LogCapture::count(vorn::VORN_LOG_INFO, "new reqREQ(T:7 "), 300);
}

// Keys, descriptions, permissions and service names are the router's to
// choose. Every line that shows one shows it escaped and cut, so no router
// can forge log lines, drive the reader's terminal or write lines of any
// length.
TEST_F(Publisher2Test, RouterTextsReachTheLogEscapedAndCut) {
  using recordrouter::quote;
  using vorn::VORN_LOG_DEBUG;
  using vorn::VORN_LOG_ERROR;
  using vorn::VORN_LOG_INFO;
  start({"SVC"});
  const std::string text = rttest::hostile_text(3000);
  auto ctrl = [&](const std::string& args) { router.command("CTRL " + args); };
  const std::vector<rttest::PeerTextCase> cases = {
      {"request", [&] { router.request(WATCH, 7, text); }, {{VORN_LOG_INFO, "new reqREQ(T:7 "}}},
      {"request for a service not served",
       [&] { router.request(WATCH, 8, "AAA", text); },
       {{VORN_LOG_INFO, "service " + rttest::hostile_text_shown()}}},
      {"message",
       [&] { router.command("FRAME letter=R key=" + quote(text)); },
       {{VORN_LOG_INFO, "new message"}}},
      {"control message",
       [&] { ctrl("key=" + quote(text)); },
       {{VORN_LOG_INFO, "new ctrl message"}}},
  };
  rttest::expect_router_texts_shown_safely(
      cases, [&](const std::function<bool()>& cond) { return pump_until(cond); }, ctrl,
      quote(text));
}

// Open tags are kept up to a limit per connection: a request beyond it is
// not handed on, the router gets an error reply closing its tag, and a
// flood of such requests gives a bounded number of lines.
TEST_F(Publisher2Test, TagsBeyondTheLimitAreRefusedWithAnErrorReply) {
  pub.set_max_tags(3);
  start({"SVC"});
  for (int tag = 1; tag <= 6; ++tag)
    router.request(WATCH, tag, "K" + std::to_string(tag), "SVC", "hold=1");
  router.command("RELEASE");
  for (int tag = 4; tag <= 6; ++tag) {
    SCOPED_TRACE(tag);
    Event e;
    ASSERT_TRUE(router.wait_for(
        [&](const Event& ev) {
          return ev.kind == "MSG" && ev["frame"] == "R" && ev.num("tag") == tag;
        },
        &e, pumper()));
    EXPECT_EQ(std::to_string(vorn::RT_E_RESOURCE), e["err"]);
    EXPECT_EQ("K" + std::to_string(tag), e["key"]);
    EXPECT_EQ("ok", e["check"]);  // closes the tag
  }
  ASSERT_TRUE(await_requests(3));
  EXPECT_EQ(3u, rec.requests.size());
  // Shown as they arrived, the refused ones too.
  EXPECT_EQ(6, LogCapture::count(vorn::VORN_LOG_INFO, "new req"));

  // Every refused request ends a pass; the lines stay few.
  results.clear();
  router.command("ZREQ type=1 tag=100 service=SVC key=F count=1000");
  ASSERT_TRUE(pump_until(
      [&] { return std::count(results.begin(), results.end(), vorn::RT_E_RESOURCE) >= 1000; }));
  EXPECT_LE(LogCapture::count(vorn::VORN_LOG_WARN, "open tags at their limit of 3"), 10);
  // The router's report of the 1,000 error replies is read before it is
  // given more to do.
  ASSERT_TRUE(router.sync(pumper()));

  // A closed tag makes room.
  RT_Message m;
  m.set_key("K1").set_close(true);
  ASSERT_EQ(vorn::RT_NO_ERROR, pub.send_message(1, m));
  router.request(WATCH, 7, "K7");
  ASSERT_TRUE(await_requests(4));
  EXPECT_EQ(7, rec.requests[3].tag);
}

TEST_F(Publisher2Test, RefusedRequestLeavesTheNextForTheNextPass) {
  start({"SVC"});
  router.request(WATCH, 1, "K", "NOPE", "hold=1");
  router.request(WATCH, 2, "K2", "SVC", "hold=1");
  router.command("RELEASE");
  ASSERT_TRUE(await_result(vorn::RT_E_NOT_FOUND));
  ASSERT_TRUE(await_requests(1));
  EXPECT_EQ(2, rec.requests[0].tag);
}

TEST_F(Publisher2Test, ClosingMessageEndsTheTag) {
  start({"SVC"});
  router.request(WATCH, 4, "AAA");
  router.request(WATCH, 5, "BBB");
  ASSERT_TRUE(await_requests(2));
  RT_Message m;
  m.set_key("AAA").set_tag(4).set_complete(true);
  ASSERT_EQ(vorn::RT_NO_ERROR, pub.send_message(-1, m));
  m.set_close(true);
  m.set_tag(77);
  ASSERT_EQ(vorn::RT_NO_ERROR, pub.send_message(4, m));
  EXPECT_EQ(77, m.get_tag());  // the caller's message keeps its tag
  RT_Message b;
  b.set_key("BBB").set_complete(true);
  ASSERT_EQ(vorn::RT_NO_ERROR, pub.send_message(5, b));
  ASSERT_TRUE(sentinel("MARK"));
  int on4 = 0;
  for (const Event& e : router.messages()) {
    if (e["frame"] != "R" || e.num("tag") == 0) continue;
    EXPECT_EQ("ok", e["check"]) << e["key"];
    on4 += e.num("tag") == 4;
  }
  EXPECT_EQ(2, on4);
  router.request(CANCEL, 4, "AAA");
  ASSERT_TRUE(await_result(vorn::RT_E_NOT_FOUND));
  router.request(CANCEL, 5, "BBB");
  ASSERT_TRUE(await_requests(3));
}

TEST_F(Publisher2Test, NotificationsDoNotForgetOpenTags) {
  start({"SVC"});
  router.request(WATCH, 5, "AAA");
  ASSERT_TRUE(await_requests(1));
  pub.connect_service("OTHER", &Recorder::on_request, &rec);  // raises CONNECTED
  ASSERT_EQ(2, rec.count_notes("CONNECTED"));
  router.request(CANCEL, 5, "AAA");
  ASSERT_TRUE(await_requests(2));
  EXPECT_EQ(reinterpret_cast<void*>(5001), rec.requests[1].tag_closure);
}

TEST_F(Publisher2Test, KeepaliveIsAnsweredAndKillIsReported) {
  start({"SVC"});
  router.command("CTRL key=KA_REQ perms=u1%3AhostA");
  Event e;
  ASSERT_TRUE(router.wait_msg("KA_RESP", &e, pumper(), "C"));
  EXPECT_EQ("u1:hostA", e["perms"]);
  EXPECT_TRUE(results.empty());
  router.command("CTRL key=KILL err=-63 desc=bye");
  ASSERT_TRUE(await_result(vorn::RT_E_SHUTDOWN));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, "KILL reason: bye; err: -63"));
  // Still alive and connected: the application decides what a KILL means.
  router.request(WATCH, 1, "AFTER");
  ASSERT_TRUE(await_requests(1));
}

TEST_F(Publisher2Test, DisconnectRaisesNoNotification) {
  start({"SVC"});
  ASSERT_EQ(vorn::RT_NO_ERROR, pub.disconnect());
  EXPECT_FALSE(pub.is_connected());
  ASSERT_TRUE(router.wait_kind("CLOSED", pumper()));
  EXPECT_EQ(0, rec.count_notes("DISCONNECTED"));
  // A second connect while the first is open is refused without harm.
}

TEST(Publisher2Setup, AddressAndConnectPreconditions) {
  LogCapture logs;
  RT_Publisher2 pub;
  bool did_work = true;
  EXPECT_EQ(vorn::RT_NO_ERROR, pub.dispatch_requests(&did_work));
  EXPECT_FALSE(did_work);
  EXPECT_EQ(vorn::RT_E_INVAL, pub.connect());
  EXPECT_EQ(vorn::RT_E_PROTOCOL, pub.set_connection_info("no-such-host.invalid:7"));
  EXPECT_EQ(
      1, LogCapture::count(vorn::VORN_LOG_INFO, "get ip and port for no-such-host.invalid:7 e:"));
  int fd = 0;
  EXPECT_EQ(vorn::RT_NO_ERROR, pub.get_notify_socket(&fd));
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(vorn::RT_NO_ERROR, pub.disconnect_service("UNKNOWN"));
  EXPECT_EQ(1, LogCapture::count(vorn::VORN_LOG_ERROR, "service UNKNOWN not found"));
}

TEST_F(Publisher2Test, SecondConnectWhileOpenKeepsTheConnection) {
  start({"SVC"});
  EXPECT_EQ(vorn::RT_E_PROTOCOL, pub.connect());
  EXPECT_TRUE(pub.is_connected());
  router.request(WATCH, 1, "K");
  ASSERT_TRUE(await_requests(1));
}

// A router may pack a great many requests into a few compressed blocks; each
// refused request ends a pass, so unread input would pile up without limit.
TEST_F(Publisher2Test, InputInflatedBeyondTheLimitEndsTheConnection) {
  start({"SVC"});
  router.command("ZREQ type=1 tag=9 service=NOPE key=K count=2000000");
  ASSERT_TRUE(router.sync());
  ASSERT_TRUE(await_result(vorn::RT_E_PROTOCOL));
  // Looked at before any further pass: the client may try again at once
  // when its retry delay, counted from its construction, has already run.
  EXPECT_FALSE(pub.is_connected());
  EXPECT_EQ(1, rec.count_notes("DISCONNECTED"));
  ASSERT_TRUE(router.wait_kind("CLOSED", pumper()));
  EXPECT_TRUE(rec.requests.empty());
}

// Output the router does not take is kept up to a limit; beyond it sends are
// refused, and what was kept still arrives whole and in order.
TEST_F(Publisher2Test, OutputIsBoundedWhileTheRouterDoesNotRead) {
  start({"SVC"});
  router.command("STALL on");
  ASSERT_TRUE(router.sync());
  const std::string big(250, 'y');
  RT_Message m;
  m.set_key("AAA");
  for (int fid = 100; fid < 108; ++fid) m.append(fid, big.c_str());
  vorn::rt_errno e = vorn::RT_NO_ERROR;
  size_t sent = 0;
  while ((e = pub.send_message(0, m)) == vorn::RT_NO_ERROR && sent < 1000000) {
    ++sent;
    if (sent % 64 == 0) pump();
  }
  EXPECT_EQ(vorn::RT_E_RESOURCE, e);
  EXPECT_LE(sent * m.size(), RT_Publisher2::kMaxQueuedOutput + 8u * 1024 * 1024);
  EXPECT_GE(sent * m.size(), RT_Publisher2::kMaxQueuedOutput / 2);
  pump();
  EXPECT_EQ(vorn::RT_E_RESOURCE, pub.send_message(0, m));
  router.command("STALL off");
  // Taken again once the router has read enough of what was kept.
  RT_Message mark;
  mark.set_key("MARK");
  ASSERT_TRUE(pump_until([&] { return pub.send_message(0, mark) == vorn::RT_NO_ERROR; }));
  // Behind the mark the router reads and checks up to the whole kept output
  // (32 MiB): work to get through, which under the thread sanitizer on a busy
  // machine took longer than 30 s.
  ASSERT_TRUE(router.wait_msg("MARK", nullptr, pumper(), "R", 120000));
  size_t got = 0;
  for (const Event& e2 : router.messages()) {
    if (e2["key"] != "AAA") continue;
    ++got;
    EXPECT_EQ("ok", e2["check"]);
  }
  EXPECT_EQ(sent, got);
  EXPECT_TRUE(pub.is_connected());
}

// Takes the client's retry delay (a little over 10 s) once.
TEST_F(Publisher2Test, ReaderErrorReconnectsWithFreshEngineAndCleanTags) {
  start({"SVC"});
  router.request(WATCH, 5, "AAA");
  ASSERT_TRUE(await_requests(1));
  // A frame of unknown type, followed by the start of a frame that never ends,
  // in one command: the publisher may drop the connection as soon as it has
  // read the first frame, and a second command would then wait for the next
  // connection and open it with a half block that swallows the next request.
  router.command(
      "RAW hex=0006580000010000"
      "00035100");
  ASSERT_TRUE(await_result(vorn::RT_E_PROTOCOL));
  EXPECT_FALSE(pub.is_connected());
  EXPECT_EQ(1, rec.count_notes("DISCONNECTED"));
  // Queued while there is no connection: must not precede the next LOGIN.
  RT_Message stale;
  stale.set_key("STALE");
  pub.send_message(5, stale);
  ASSERT_TRUE(router.wait_kind("CLOSED", pumper()));

  Event accept;
  ASSERT_TRUE(router.wait_for([](const Event& e) { return e.kind == "ACCEPT" && e["conn"] == "2"; },
                              &accept, pumper(), 20000));
  Event login;
  ASSERT_TRUE(router.wait_msg("LOGIN", &login, pumper()));
  EXPECT_EQ("2", login["conn"]);
  Event enable;
  ASSERT_TRUE(router.wait_msg("SERVICE_ENABLE", &enable, pumper()));
  EXPECT_EQ("2", enable["conn"]);
  EXPECT_EQ(2, rec.count_notes("CONNECTED"));
  // The old tag is gone: the same number is a new request on this connection.
  router.request(WATCH, 5, "AAA");
  ASSERT_TRUE(await_requests(2));
  EXPECT_EQ(nullptr, rec.requests[1].tag_closure);
  ASSERT_TRUE(sentinel("MARK"));
  for (const Event& e : router.messages()) {
    EXPECT_NE("STALE", e["key"]);
    if (e["conn"] == "2") {
      EXPECT_EQ("ok", e["check"]) << e["key"];
    }
  }
}

// Output queued while the connection is still being opened belongs to no
// session: the router's first message on the new connection is the LOGIN.
TEST(Publisher2Setup, OutputQueuedWhileConnectingNeverPrecedesTheLogin) {
  LogCapture logs;
  // A listener whose accept queue is full keeps the connect pending.
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(lfd, 0));
  ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen));
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(c);
  }
  RT_Publisher2 pub;
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ASSERT_EQ(vorn::RT_NO_ERROR, pub.set_connection_info(addr.c_str()));
  ASSERT_EQ(vorn::RT_NO_ERROR, pub.connect());
  pub.enable_service("EARLY");
  bool did_work = false;
  for (int i = 0; i < 20; ++i) {
    pub.dispatch_requests(&did_work);
    usleep(10000);
  }
  EXPECT_FALSE(pub.is_connected());
  // Let the connection in; its first bytes must be a LOGIN message.
  std::string got;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(recordrouter::kWaitMs);
  while (got.size() < 16 && std::chrono::steady_clock::now() < end) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) fds.push_back(accept(lfd, nullptr, nullptr));
    pub.dispatch_requests(&did_work);
    for (int fd : fds) {
      char b[256];
      const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) got.append(b, static_cast<size_t>(n));
    }
  }
  for (int fd : fds) close(fd);
  close(lfd);
  // Block header (2), frame 'R' and length (4), tag (4), flags, 0x66, key length (2), key.
  ASSERT_GE(got.size(), 19u);
  EXPECT_EQ('R', got[2]);
  EXPECT_EQ(std::string("\x00\x05LOGIN", 7), got.substr(12, 7));
  EXPECT_EQ(std::string::npos, got.find("EARLY"));
}

// ---- Reconnecting client ------------------------------------------------------

struct ClientListener : vorn::TcpClientListener {
  int connected = 0;
  int disconnected = 0;
  std::string data;
  void on_connected() override { ++connected; }
  void on_disconnected() override { ++disconnected; }
  void on_recv(const char* d, size_t n) override { data.append(d, n); }
};

// Runs the client until cond holds, up to a clock deadline.
bool iter_until(vorn::TcpClient& client, const std::function<bool()>& cond) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(recordrouter::kWaitMs);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    bool did_work = false;
    client.iter(&did_work);
    int fd = -1;
    client.get_notify_socket(&fd);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 2);
  }
}

TEST(TcpClient, ReportsWorkAndConsumesEveryByte) {
  LogCapture logs;
  Router router;
  vorn::Selector selector(true);
  vorn::TcpClient client(&selector);
  ClientListener listener;
  bool did_work = true;
  client.iter(&did_work);
  EXPECT_FALSE(did_work);
  ASSERT_EQ(vorn::RT_NO_ERROR,
            client.connect(static_cast<int>(vorn::SYS_LOCALHOST), router.port(), &listener));
  EXPECT_EQ(vorn::TCP_CLIENT_STATE_CONNECTING, client.get_state());
  ASSERT_TRUE(iter_until(client, [&] { return listener.connected != 0; }));
  ASSERT_EQ(1, listener.connected);
  EXPECT_TRUE(client.is_connected());
  ASSERT_TRUE(router.wait_kind("ACCEPT"));
  router.command("RAW hex=0102030405");
  int works = 0;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(recordrouter::kWaitMs);
  while (listener.data.size() < 5 && std::chrono::steady_clock::now() < end) {
    pollfd p{-1, POLLIN, 0};
    client.get_notify_socket(&p.fd);
    poll(&p, 1, 2);
    client.iter(&did_work);
    works += did_work;
  }
  EXPECT_EQ(std::string("\x01\x02\x03\x04\x05"), listener.data);
  EXPECT_GE(works, 1);
  client.disconnect();
  // Closing runs the close hook: the client is DISCONNECTED, yet the owner
  // hears of no loss, since it closed the connection itself.
  EXPECT_EQ(vorn::TCP_CLIENT_STATE_DISCONNECTED, client.get_state());
  EXPECT_EQ(0, listener.disconnected);
  EXPECT_EQ(
      1, LogCapture::count(vorn::VORN_LOG_INFO, "connection failed, will try again in 10 seconds"));
  EXPECT_EQ(vorn::RT_E_PROTOCOL, client.send("x", 1));
}

TEST(TcpClient, RefusedAttemptIsNotRetriedWithinTheDelay) {
  LogCapture logs;
  testpeer::RefusedPort refused;
  vorn::Selector selector(true);
  vorn::TcpClient client(&selector);
  ClientListener listener;
  ASSERT_EQ(vorn::RT_NO_ERROR,
            client.connect(static_cast<int>(vorn::SYS_LOCALHOST), refused.port(), &listener));
  bool did_work = false;
  iter_until(client, [&] { return client.get_state() == vorn::TCP_CLIENT_STATE_DISCONNECTED; });
  ASSERT_EQ(vorn::TCP_CLIENT_STATE_DISCONNECTED, client.get_state());
  EXPECT_EQ(0, listener.disconnected);
  // The delay runs from construction, moments ago: this iteration starts no
  // attempt, so the client still has no socket.
  client.iter(&did_work);
  int fd = 0;
  client.get_notify_socket(&fd);
  EXPECT_EQ(-1, fd);
  EXPECT_EQ(vorn::RT_E_PROTOCOL, client.send("x", 1));
}

}  // namespace
