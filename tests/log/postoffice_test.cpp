// The host-local bus: datagram codec, addressing, deliveries, automatic
// answers, internal subjects, dispatch with the notification socket, the
// logger's "LOGGER." commands, and interworking with another process.
//
// Every process on the host shares the bus group and port by default, and
// several test runs may be on the host at once: each run moves its bus to a
// group and port of its own (and still addresses this process by its id and
// uses subjects unique to the run). Where multicast on loopback does not work,
// the tests that need the bus are skipped with the reason.
#include "log_fixture.h"

#include "log/vorn_LoggerInternal.h"
#include "log/vorn_PostOfficeMessage.h"

#include <vorn/PostOffice.h>
#include <vorn/sys/networking.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using vorn::PostOffice;
using vorn::po::Message;

namespace {

// The process id and a counter shared by all threads keep subjects apart between parallel runs and
// between calls in one run. For example, the first call with "STATS" in process 812 gives
// "STATSQ812N0".
std::string unique_subject(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "Q" + std::to_string(getpid()) + "N" + std::to_string(n++);
}

std::string my_pid() { return std::to_string(getpid()); }

struct Received {
  // sid is the subscription id the delivery came through. from is the sender as "pid:application".
  unsigned sid;
  std::string from, subj, body;
};

// Collects deliveries of one or more subscriptions.
struct Inbox {
  // mu guards got. cv wakes wait_for after each delivery.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> got;

  // Deliveries may come from the bus worker or, for subscriptions that are not thread-safe, from
  // dispatch on the test thread. Either way the lock serialises the append. closure must be the
  // Inbox given at subscribe time.
  static void cb(unsigned sid, const std::string& from, const std::string& subj,
                 const std::string& body, void* closure) {
    Inbox* self = static_cast<Inbox*>(closure);
    std::lock_guard<std::mutex> lk(self->mu);
    self->got.push_back(Received{sid, from, subj, body});
    self->cv.notify_all();
  }

  bool wait_for(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate asks for at least n deliveries, not exactly n. Exact counts are checked after
    // settle() through snapshot().
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
  }

  std::vector<Received> snapshot() {
    // The copy is made under the lock, so callers can read it while deliveries keep arriving.
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
};

// Unsubscribes on scope exit.
struct Sub {
  // If subscribe fails, id stays INVALID_SUBSCRIPTION_ID. The destructor then gets 22 back from
  // unsubscribe, and that result is ignored.
  unsigned id = PostOffice::INVALID_SUBSCRIPTION_ID;
  Sub(const std::string& subj, Inbox* box, bool sends_reply = true, bool mtsafe = true) {
    // The help text "help of <subject>" is what the _HELP answer lists under the subscription.
    EXPECT_EQ(
        PostOffice::subscribe(subj, "help of " + subj, &Inbox::cb, box, &id, sends_reply, mtsafe),
        0);
  }
  ~Sub() { PostOffice::unsubscribe(id); }
};

std::vector<unsigned char> encode(const Message& m) {
  // The buffer starts at the largest datagram size and is cut to the n bytes written. A failed
  // encode leaves n at 0, so the result is empty.
  std::vector<unsigned char> b(Message::MAX_SIZE);
  int n = 0;
  EXPECT_EQ(m.encode(b.data(), static_cast<int>(b.size()), &n), 0);
  b.resize(static_cast<size_t>(n));
  return b;
}

std::string to_hex(const std::vector<unsigned char>& b) {
  std::string s;
  char buf[3];
  for (unsigned char c : b) {
    // sizeof(buf) is 3: two lowercase hex digits and the terminator, so {0x00, 0x2a} becomes
    // "002a".
    snprintf(buf, sizeof(buf), "%02x", c);
    s += buf;
  }
  return s;
}

// Runs the python bus peer and returns its output lines.
std::vector<std::string> run_peer(const std::string& args) {
  // The command goes through the shell, so arguments with spaces or quotes must be wrapped with
  // quote(). All output is read before pclose, whose status must be 0. A failed popen yields no
  // lines.
  const std::string cmd =
      std::string("/usr/bin/python3 ") + QRVQD_TEST_SOURCE_DIR + "/bus_peer.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p != nullptr) {
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  return logtest::split_lines(out);
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A file descriptor closed on scope exit.
struct Fd {
  // A negative descriptor is not closed, so the result of a failed socket() can be wrapped
  // directly.
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// ip and port are taken in host order and stored in network order.
sockaddr_in inet(unsigned ip, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  return a;
}

// Sends one datagram to the group from `source` (port 0), out of the
// loopback interface; "" or the reason it could not be sent.
std::string send_to_group(unsigned source, unsigned group, unsigned short port,
                          const std::vector<unsigned char>& bytes) {
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in from = inet(source, 0), to = inet(group, port);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char ttl = 0, loop = 1;
  // Binding to source with port 0 fixes the sender address the receiver sees. A failed socket() is
  // also reported under "bind".
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    return std::string("bind: ") + strerror(errno);
  // The datagram leaves through loopback. A TTL of 0 keeps it on this host, and loopback on lets
  // members on this host, this process included, receive it.
  if (setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) != 0 ||
      setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return std::string("setsockopt: ") + strerror(errno);
  if (sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(bytes.size()))
    return std::string("sendto: ") + strerror(errno);
  return "";
}

// The bus address of this run, chosen before any test opens the bus: an
// administratively scoped group made from the process id and a port the
// kernel handed out, so parallel runs never hear each other.
struct BusAddress : testing::Environment {
  // default_group and default_port hold the bus address from before this run moved it. group and
  // port are the address of this run.
  static unsigned default_group;
  static unsigned short default_port;
  static unsigned group;
  static unsigned short port;
  static std::string unavailable;  // why multicast cannot be used; "" when it can

  void SetUp() override {
    // These are read before set_listen_address changes them, so ListenAddressIsTheBusGroupAndPort
    // can still check the shared defaults.
    default_group = static_cast<unsigned>(PostOffice::listen_mcast_ip);
    default_port = static_cast<unsigned short>(PostOffice::listen_port);
    const unsigned pid = static_cast<unsigned>(getpid());
    // The low 16 bits of the process id make the last two parts of the group. For pid 0x1234AB
    // that is 0xEFFF34AB.
    group = 0xEFFF0000u | ((pid >> 8) & 0xFF) << 8 | (pid & 0xFF);  // 239.255.x.y
    // A pid whose low 16 bits are all zero would give a group ending in 0.0, so it is moved to 1.
    if (group == 0xEFFF0000u) group = 0xEFFF0001u;
    // probe() also picks port and sends on group, so both must be set before it runs.
    // set_listen_address needs port, so it must come after.
    unavailable = probe();
    // When probe fails, the bus stays on its default address and every BusTest skips with the
    // reason.
    if (!unavailable.empty()) return;
    ASSERT_EQ(0, PostOffice::set_listen_address(group, port));
    // Child processes started later, such as the Python peer, inherit these variables.
    setenv("QRVQD_BUS_GROUP", std::to_string(group).c_str(), 1);
    setenv("QRVQD_BUS_PORT", std::to_string(port).c_str(), 1);
  }

  // Takes a free port, joins the group on loopback and sees one datagram
  // come back through it.
  static std::string probe() {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back and which
    // becomes the bus port. The socket is closed when probe returns.
    Fd s(socket(AF_INET, SOCK_DGRAM, 0));
    if (s.fd < 0) return std::string("socket: ") + strerror(errno);
    sockaddr_in any = inet(INADDR_ANY, 0);
    socklen_t len = sizeof any;
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&any), &len) != 0)
      return std::string("no free UDP port: ") + strerror(errno);
    port = ntohs(any.sin_port);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(group);
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
      return std::string("cannot join a multicast group on loopback: ") + strerror(errno);
    // A one-byte datagram sent from loopback must reach the joined socket within 1000 ms.
    // Otherwise the reason is returned and the bus tests are skipped.
    const std::string sent = send_to_group(INADDR_LOOPBACK, group, port, {'p'});
    if (!sent.empty()) return "cannot send to a multicast group on loopback: " + sent;
    pollfd p{s.fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1)
      return "a datagram sent to a multicast group on loopback never came back";
    return "";
  }
};
unsigned BusAddress::default_group = 0;
unsigned short BusAddress::default_port = 0;
unsigned BusAddress::group = 0;
unsigned short BusAddress::port = 0;
std::string BusAddress::unavailable;
// Registration at namespace scope happens during static initialisation, so gtest runs SetUp before
// any test. gtest takes ownership of the object.
testing::Environment* const g_bus_address = testing::AddGlobalTestEnvironment(new BusAddress);

// The codec tests use this fixture, since they only encode and decode and need no multicast.
class PostOfficeTest : public logtest::LoggerTest {};

// Tests that need the bus itself.
class BusTest : public PostOfficeTest {
 protected:
  void SetUp() override {
    PostOfficeTest::SetUp();
    // GTEST_SKIP here ends the test before its body runs.
    if (!BusAddress::unavailable.empty())
      GTEST_SKIP() << "multicast unavailable: " << BusAddress::unavailable;
  }
};

// Deliveries to thread-safe subscriptions run on one worker, in the order the
// reader took the datagrams: once a message posted now has been delivered,
// everything posted before it has been delivered too, and so have the answers
// the bus sent while reading those (the second round covers them).
void settle() {
  for (int round = 0; round < 2; ++round) {
    // Each round uses a fresh subject whose Sub unsubscribes at the end of the round. A failed
    // ASSERT returns from settle early and marks the test failed.
    const std::string subj = unique_subject("SETTLE");
    Inbox box;
    Sub sub(subj, &box);
    ASSERT_EQ(PostOffice::post("", subj, ""), 0);
    ASSERT_TRUE(box.wait_for(1));
  }
}

}  // namespace

// --- codec ------------------------------------------------------------------

TEST_F(PostOfficeTest, CodecEncodesTheDocumentedExample) {
  // The fixed bytes in want must come out of encode exactly, and decoding them must give back
  // every field, with the unset body as "".
  Message m;
  m.dest_app = "*";
  m.dest_pid = "*";
  m.src_app = "app";
  m.src_pid = "4321";
  m.subject = "_HELP";
  const std::vector<unsigned char> want = {0x00, 0x01, 0x2A, 0x00, 0x01, 0x2A, 0x00, 0x03, 0x61,
                                           0x70, 0x70, 0x00, 0x04, 0x34, 0x33, 0x32, 0x31, 0x00,
                                           0x05, 0x5F, 0x48, 0x45, 0x4C, 0x50, 0x00, 0x00};
  EXPECT_EQ(encode(m), want);
  Message d;
  ASSERT_EQ(d.decode(want.data(), static_cast<int>(want.size())), 0);
  EXPECT_EQ(d.dest_app, "*");
  EXPECT_EQ(d.dest_pid, "*");
  EXPECT_EQ(d.src_app, "app");
  EXPECT_EQ(d.src_pid, "4321");
  EXPECT_EQ(d.subject, "_HELP");
  EXPECT_EQ(d.body, "");
}

TEST_F(PostOfficeTest, CodecSizeLimitIsFiveThousandBytes) {
  Message m;
  m.subject = "S";
  m.body = std::string(4987, 'b');  // 4988 bytes of fields
  std::vector<unsigned char> buf(Message::MAX_SIZE);
  int n = 0;
  EXPECT_EQ(m.encode(buf.data(), static_cast<int>(buf.size()), &n), 0);
  // 4988 bytes of field content plus 12 bytes of framing fill the 5000-byte limit exactly.
  EXPECT_EQ(n, 5000);
  Message d;
  EXPECT_EQ(d.decode(buf.data(), n), 0);
  EXPECT_EQ(d.body, m.body);

  // The logger is reset and its records cleared, so the only record is the one from the failing
  // encode below.
  logtest::LoggerTest::reset();
  vorn::Logger::set_log_sink(&logtest::capture_sink);
  logtest::clear_records();
  m.body += 'x';
  // n is preset to -7 to show that a failed encode leaves it untouched. The encode returns -1 and
  // logs a single line naming the size, 5001.
  n = -7;
  EXPECT_EQ(m.encode(buf.data(), static_cast<int>(buf.size()), &n), -1);
  EXPECT_EQ(n, -7);
  vorn::Logger::set_log_sink(nullptr);
  ASSERT_EQ(logtest::records().size(), 1u);
  EXPECT_EQ(logtest::records()[0].m_msg.rfind("Unable to write message of size:5001m: ", 0), 0u);
}

TEST_F(PostOfficeTest, CodecRefusesMalformedDatagrams) {
  Message m;
  m.dest_app = "a";
  m.subject = "S";
  m.body = "body";
  const std::vector<unsigned char> good = encode(m);
  std::vector<unsigned char> trailing = good;
  trailing.push_back(0);
  std::vector<unsigned char> long_len(40, 0);
  // The 0x10 in the first byte makes the first field's length run past the end of the 40 bytes.
  long_len[0] = 0x10;
  // Ends right after the fifth field.
  std::vector<unsigned char> five(good.begin(), good.end() - 6);
  std::vector<unsigned char> odd_tail(good.begin(), good.end() - 1);
  // 5001 bytes is over the size limit, whatever they hold.
  std::vector<unsigned char> huge(5001, 0);
  struct Case {
    const char* name;
    const std::vector<unsigned char>* bytes;
  } cases[] = {{"trailing byte", &trailing},
               {"length past end", &long_len},
               {"five fields", &five},
               {"cut body", &odd_tail},
               {"over 5000", &huge}};
  logtest::LoggerTest::reset();
  vorn::Logger::set_log_sink(&logtest::capture_sink);
  for (const Case& c : cases) {
    logtest::clear_records();
    Message d;
    EXPECT_EQ(d.decode(c.bytes->data(), static_cast<int>(c.bytes->size())), -1) << c.name;
    ASSERT_EQ(logtest::records().size(), 1u) << c.name;
    // Each refusal logs exactly one ERROR line that starts with this prefix.
    EXPECT_EQ(logtest::records()[0].m_msg.rfind("PostOfffice: decode msg: ", 0), 0u);
    EXPECT_EQ(logtest::records()[0].m_level, vorn::VORN_LOG_ERROR);
  }
  Message d;
  // A length of zero is refused before any field is read.
  EXPECT_EQ(d.decode(good.data(), 0), -1) << "empty datagram";
  vorn::Logger::set_log_sink(nullptr);
}

// --- subscriptions and deliveries in this process -----------------------------

TEST_F(BusTest, PostToSelfReachesMatchingThreadSafeSubscriptions) {
  // ".*" and ".+" both match base.write, but ".NOPE" does not. The subject is delivered in upper
  // case. from starts with this process id. Each matching subscription gets its own delivery, with
  // its own sid.
  const std::string base = unique_subject("STATS");
  Inbox box;
  Sub star(base + ".*", &box);
  Sub plus(base + ".+", &box);
  Sub other(base + ".NOPE", &box);
  ASSERT_EQ(PostOffice::post("", base + ".write", "payload"), 0);
  ASSERT_TRUE(box.wait_for(2));
  // settle() gives a third, wrong delivery the time to arrive before the exact count.
  settle();
  const auto got = box.snapshot();
  ASSERT_EQ(got.size(), 2u);
  for (const Received& r : got) {
    EXPECT_EQ(r.subj, base + ".WRITE");
    EXPECT_EQ(r.body, "payload");
    EXPECT_EQ(r.from.substr(0, r.from.find(':')), my_pid());
  }
  EXPECT_NE(got[0].sid, got[1].sid);
}

TEST_F(BusTest, PatternTokens) {
  // The counts show that ".+" matches the bare subject and subjects one or two tokens longer,
  // while ".*" matches only t.R, exactly one more token.
  const std::string t = unique_subject("TERMINATE");
  Inbox plus_box, star_box;
  Sub plus(t + ".+", &plus_box);
  Sub star(t + ".*", &star_box);
  ASSERT_EQ(PostOffice::post("", t, "a"), 0);
  ASSERT_EQ(PostOffice::post("", t + ".X.Y", "b"), 0);
  ASSERT_EQ(PostOffice::post("", t + ".R", "c"), 0);
  ASSERT_TRUE(plus_box.wait_for(3));
  ASSERT_TRUE(star_box.wait_for(1));
  settle();
  EXPECT_EQ(plus_box.snapshot().size(), 3u);
  ASSERT_EQ(star_box.snapshot().size(), 1u);
  EXPECT_EQ(star_box.snapshot()[0].body, "c");
}

TEST_F(BusTest, SubscriptionIdsAreReusedLastInFirstOut) {
  Inbox box;
  const std::string s = unique_subject("IDS");
  unsigned a, b, c, d, e;
  // Freed ids are reused last freed first. After freeing b, the next id is b. After freeing a and
  // then c, the next is c and then a.
  ASSERT_EQ(PostOffice::subscribe(s, "", &Inbox::cb, &box, &a, true, true), 0);
  ASSERT_EQ(PostOffice::subscribe(s, "", &Inbox::cb, &box, &b, true, true), 0);
  ASSERT_EQ(PostOffice::subscribe(s, "", &Inbox::cb, &box, &c, true, true), 0);
  EXPECT_EQ(PostOffice::unsubscribe(b), 0);
  ASSERT_EQ(PostOffice::subscribe(s, "", &Inbox::cb, &box, &d, true, true), 0);
  EXPECT_EQ(d, b);
  EXPECT_EQ(PostOffice::unsubscribe(a), 0);
  EXPECT_EQ(PostOffice::unsubscribe(c), 0);
  ASSERT_EQ(PostOffice::subscribe(s, "", &Inbox::cb, &box, &e, true, true), 0);
  EXPECT_EQ(e, c);
  unsigned f;
  ASSERT_EQ(PostOffice::subscribe(s, "", &Inbox::cb, &box, &f, true, true), 0);
  EXPECT_EQ(f, a);

  vorn::Logger::set_log_sink(&logtest::capture_sink);
  EXPECT_EQ(PostOffice::unsubscribe(a), 0);
  // Freeing an id that is already free, the invalid id or one never handed out gives 22 and logs
  // nothing.
  EXPECT_EQ(PostOffice::unsubscribe(a), 22) << "given back already";
  EXPECT_EQ(PostOffice::unsubscribe(PostOffice::INVALID_SUBSCRIPTION_ID), 22);
  EXPECT_EQ(PostOffice::unsubscribe(100000), 22);
  EXPECT_TRUE(logtest::records().empty());
  PostOffice::unsubscribe(d);
  PostOffice::unsubscribe(e);
}

TEST_F(BusTest, AutomaticNaks) {
  const std::string s = unique_subject("NAKS");
  Inbox naks;
  // Answers come back as %REPLY.NAK. or %REPLY.ACK. followed by the upper-case subject. The ".>"
  // pattern catches every subject under s.
  Sub nak_sub("%REPLY.NAK." + s + ".>", &naks);

  // Two subscriptions that do not reply: two empty NAKs.
  Inbox quiet;
  // The third argument, false, means the subscription sends no reply, so the bus answers for each
  // of them with an empty NAK.
  Sub q1(s + ".TWO", &quiet, false);
  Sub q2(s + ".TWO", &quiet, false);
  ASSERT_EQ(PostOffice::post("", s + ".TWO", "x"), 0);
  ASSERT_TRUE(naks.wait_for(2));
  // No subscription for the subject.
  ASSERT_EQ(PostOffice::post("", s + ".NOBODY", "y"), 0);
  ASSERT_TRUE(naks.wait_for(3));
  // Answers never draw answers.
  Inbox acks;
  Sub ack_sub("%REPLY.ACK." + s + ".>", &acks, false);
  // reply() sends under %REPLY.ACK. If the answer drew a NAK, naks would end with four deliveries
  // instead of three.
  ASSERT_EQ(PostOffice::reply("", s + ".R", "r"), 0);
  ASSERT_TRUE(acks.wait_for(1));
  settle();

  const auto got = naks.snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].subj, "%REPLY.NAK." + s + ".TWO");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].subj, "%REPLY.NAK." + s + ".TWO");
  EXPECT_EQ(got[2].subj, "%REPLY.NAK." + s + ".NOBODY");
  EXPECT_EQ(got[2].body, "ERROR: No subscriptions for this subject");
  EXPECT_EQ(quiet.snapshot().size(), 2u);
  EXPECT_EQ(acks.snapshot().size(), 1u);
  EXPECT_EQ(acks.snapshot()[0].body, "r");
}

TEST_F(BusTest, PostRefusesDestinationWithoutColon) {
  vorn::Logger::set_log_sink(&logtest::capture_sink);
  // A destination that is not "pid:application" is refused with 22, and the arguments are logged.
  EXPECT_EQ(PostOffice::post("12345", "SUBJ", "body"), 22);
  ASSERT_EQ(logtest::records().size(), 1u);
  EXPECT_EQ(logtest::records()[0].m_msg, "PostOffice: Invalid argument in post: 12345, SUBJ, body");
}

TEST_F(BusTest, DispatchRunsQueuedDeliveriesAfterNotification) {
  int ns = -1;
  // Repeated calls give the same socket. dispatch(0) first runs anything already queued, so the
  // checks below see only this test's deliveries.
  ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
  ASSERT_GE(ns, 0);
  int again = -1;
  EXPECT_EQ(PostOffice::get_notify_socket(&again), 0);
  EXPECT_EQ(again, ns);
  EXPECT_EQ(PostOffice::dispatch(0), 0);

  const std::string s = unique_subject("SYNC");
  Inbox box;
  {
    // mtsafe false: deliveries are queued until dispatch is called on this thread, and the notify
    // socket becomes readable when one is waiting.
    Sub sync(s, &box, true, false);
    ASSERT_EQ(PostOffice::post("", s, "queued"), 0);
    int ready = 0;
    ASSERT_EQ(vorn::sys_poll1(ns, POLLIN, &ready, 5000), 0);
    ASSERT_NE(ready, 0) << "no notification";
    EXPECT_TRUE(box.snapshot().empty()) << "runs only inside dispatch";
    EXPECT_EQ(PostOffice::dispatch(100), 0);
    ASSERT_EQ(box.snapshot().size(), 1u);
    EXPECT_EQ(box.snapshot()[0].body, "queued");
    EXPECT_EQ(vorn::sys_poll1(ns, POLLIN, &ready, 0), 0);
    EXPECT_EQ(ready, 0) << "dispatch drains the notifications";

    // Unsubscribing drops deliveries still waiting.
    ASSERT_EQ(PostOffice::post("", s, "dropped"), 0);
    // The notification is awaited before the Sub leaves scope, so the delivery is already queued
    // when unsubscribing drops it.
    ASSERT_EQ(vorn::sys_poll1(ns, POLLIN, &ready, 5000), 0);
  }
  EXPECT_EQ(PostOffice::dispatch(0), 0);
  EXPECT_EQ(box.snapshot().size(), 1u);
}

TEST_F(BusTest, InternalSubjects) {
  const std::string s = unique_subject("HELPME");
  Inbox box;
  Sub listed(s + ".lower", &box);
  Inbox acks;
  Sub hb("%REPLY.ACK._HEARTBEAT", &acks);
  Sub help("%REPLY.ACK._HELP", &acks);
  // The bus answers _HEARTBEAT and _HELP itself. The lower-case "_help" works because subjects are
  // upper-cased.
  ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
  ASSERT_TRUE(acks.wait_for(1));
  ASSERT_EQ(PostOffice::post("", "_help", ""), 0);
  ASSERT_TRUE(acks.wait_for(2));
  const auto got = acks.snapshot();
  EXPECT_EQ(got[0].subj, "%REPLY.ACK._HEARTBEAT");
  EXPECT_EQ(got[0].body, "I am alive\n");
  EXPECT_EQ(got[1].subj, "%REPLY.ACK._HELP");
  EXPECT_EQ(got[1].body.rfind("Application [", 0), 0u);
  EXPECT_NE(got[1].body.find("] with pid [" + my_pid() + "] subscribed to subjects: \n"),
            std::string::npos);
  std::string line = s + ".LOWER";
  // Each subscription in the help text has its subject padded with spaces to at least 20 columns,
  // then its reply and thread-safe flags, a newline, and its help text.
  line.resize(std::max<size_t>(20, line.size()), ' ');
  EXPECT_NE(got[1].body.find(line + " <reply: true mt: true>\nhelp of " + s + ".lower\n"),
            std::string::npos)
      << got[1].body;

  // With internal handling off, _HEARTBEAT gets no answer, so acks stays at two.
  ASSERT_EQ(PostOffice::set_internal_message_handing(false), 0);
  ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
  // A later ordinary message shows that the reader went past the heartbeat.
  Inbox after;
  Sub marker(s + ".MARK", &after);
  ASSERT_EQ(PostOffice::post("", s + ".MARK", ""), 0);
  ASSERT_TRUE(after.wait_for(1));
  settle();
  EXPECT_EQ(acks.snapshot().size(), 2u);
  ASSERT_EQ(PostOffice::set_internal_message_handing(true), 0);
}

TEST_F(BusTest, ApplicationNameAddressing) {
  const std::string name = unique_subject("MyApp");
  ASSERT_EQ(PostOffice::set_application_name(name), 0);
  const std::string s = unique_subject("BYNAME");
  Inbox box;
  Sub sub(s, &box);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The application part matches case-insensitively, so the upper-case name reaches this process,
  // while "other" plus the name does not.
  ASSERT_EQ(PostOffice::post("*:" + upper, s, "by name"), 0);
  ASSERT_EQ(PostOffice::post("*:other" + name, s, "not me"), 0);
  ASSERT_EQ(PostOffice::post("*:*", s, "everyone"), 0);
  // When the pid part names this process, in hex with 0x, the application part "whatever" is not
  // checked.
  ASSERT_EQ(PostOffice::post(
                "0x" +
                    [] {
                      char b[32];
                      snprintf(b, sizeof(b), "%x", static_cast<unsigned>(getpid()));
                      return std::string(b);
                    }() +
                    ":whatever",
                s, "hex pid"),
            0);
  // The pid is still recognised when letters follow it, but an empty pid part matches nothing. The
  // bodies below come back in posting order.
  ASSERT_EQ(PostOffice::post(my_pid() + "abc:x", s, "pid with letters"), 0);
  ASSERT_EQ(PostOffice::post(":x", s, "empty pid"), 0);
  ASSERT_TRUE(box.wait_for(4));
  settle();
  std::vector<std::string> bodies;
  for (const auto& r : box.snapshot()) bodies.push_back(r.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"by name", "everyone", "hex pid", "pid with letters"}));
  for (const auto& r : box.snapshot())
    EXPECT_EQ(
        r.from, my_pid() + ":" + [&] {
          std::string l = name;
          for (char& c : l) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
          return l;
        }());
}

TEST_F(BusTest, ListenAddressIsTheBusGroupAndPort) {
  Inbox box;
  Sub sub(unique_subject("ADDR"), &box);
  // The Sub above opens the bus. Before that, the listen address reads back as 0 (see
  // listen_address_moves_the_bus).
  unsigned ip = 0;
  unsigned short port = 0;
  PostOffice::get_listen_address(&ip, &port);
  EXPECT_EQ(ip, BusAddress::group);
  EXPECT_EQ(port, BusAddress::port);
  // Before this run moved it: the bus group and port every process shares.
  EXPECT_EQ(BusAddress::default_group, 0xE0004C1Eu);
  EXPECT_EQ(BusAddress::default_port, 30256);
}

namespace {

struct Receiver {
  Inbox box;
  // This has the member-function form MailBox expects and forwards to Inbox::cb with sid 0.
  void on(const std::string& from, const std::string& subj, const std::string& body) {
    Inbox::cb(0, from, subj, body, &box);
  }
};

}  // namespace

TEST_F(BusTest, MailBoxDeliversToMemberFunctionAndReplaces) {
  Receiver r;
  const std::string s = unique_subject("MAILBOX");
  {
    // A second subscribe on the same MailBox replaces the first, so only the B subject is
    // delivered. Destroying mb at the end of the block unsubscribes it, and settle() inside the
    // block lets a stray "old" delivery arrive before the count.
    PostOffice::MailBox mb;
    ASSERT_EQ(mb.subscribe(s + ".A", "", &r, &Receiver::on, true, true), 0);
    ASSERT_EQ(mb.subscribe(s + ".B", "", &r, &Receiver::on, true, true), 0);
    ASSERT_EQ(PostOffice::post("", s + ".A", "old"), 0);
    ASSERT_EQ(PostOffice::post("", s + ".B", "new"), 0);
    ASSERT_TRUE(r.box.wait_for(1));
    settle();
  }
  ASSERT_EQ(r.box.snapshot().size(), 1u);
  EXPECT_EQ(r.box.snapshot()[0].body, "new");

  PostOffice::MsgMemberFunction<
      Receiver*, void (Receiver::*)(const std::string&, const std::string&, const std::string&)>
      null_target(nullptr, &Receiver::on);
  // The call does nothing when the target is null.
  null_target.onMessage("a", "b", "c");  // ignored, no crash
}

// --- what the bus lets in -------------------------------------------------------

// A local address that is not a loopback one; 0 when the host has none.
unsigned non_loopback_address() {
  // The result is the first IPv4 interface address, in host order, whose top byte is not 127. It
  // is 0 when there is none or getifaddrs fails.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned found = 0;
  for (ifaddrs* i = list; i != nullptr && found == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const unsigned ip = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if ((ip >> 24) != 127) found = ip;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(BusTest, DatagramFromASenderNotOnLoopbackIsDropped) {
  const unsigned foreign = non_loopback_address();
  if (foreign == 0) GTEST_SKIP() << "this host has no IPv4 address outside loopback to send from";
  vorn::Logger::set_log_sink(&logtest::capture_sink);
  const std::string s = unique_subject("FOREIGN");
  Inbox box;
  Sub sub(s, &box);
  Message m;
  m.dest_app = "*";
  m.dest_pid = my_pid();
  m.src_app = "intruder";
  m.src_pid = "1";
  m.subject = s;
  m.body = "from outside";
  // src_app is "intruder" and the destination is this process id, so only the source address
  // decides whether the datagram is taken.
  const std::string sent = send_to_group(foreign, BusAddress::group, BusAddress::port, encode(m));
  if (!sent.empty()) GTEST_SKIP() << "cannot send from a non-loopback address: " << sent;
  // The same datagram from loopback is taken: only the source differs.
  m.body = "from this host";
  // The reader handles datagrams in order, so once the loopback copy is delivered, the earlier
  // foreign one has been dealt with. The foreign one is logged with its dotted address and port.
  ASSERT_EQ("", send_to_group(INADDR_LOOPBACK, BusAddress::group, BusAddress::port, encode(m)));
  ASSERT_TRUE(box.wait_for(1));
  settle();
  const auto got = box.snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "from this host");
  char dotted[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = htonl(foreign);
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  bool warned = false;
  for (const auto& r : logtest::records())
    warned |= r.m_msg.rfind(std::string("PO: Dropped datagram from a sender not on this host: ") +
                                dotted + ":",
                            0) == 0;
  EXPECT_TRUE(warned);
}

// Blocks its first delivery until released and counts them all.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, released = false;
  int runs = 0;
  static void cb(unsigned, const std::string&, const std::string&, const std::string&,
                 void* closure) {
    // The first run sets started and waits until released, holding the single worker. The wait
    // gives up mu, so count() and the release can lock it. Later runs, after the release, return
    // at once.
    Blocker* self = static_cast<Blocker*>(closure);
    std::unique_lock<std::mutex> lk(self->mu);
    ++self->runs;
    self->started = true;
    self->cv.notify_all();
    self->cv.wait(lk, [self] { return self->released; });
  }
  int count() {
    std::lock_guard<std::mutex> lk(mu);
    return runs;
  }
};

TEST_F(BusTest, DeliveriesWaitingForTheWorkerAreBounded) {
  const size_t kBound = 1024;  // deliveries that may wait behind a slow callback
  vorn::Logger::set_log_sink(&logtest::capture_sink);
  int ns = -1;
  ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
  // This drains what earlier tests left queued, so the pacing loop sees only this test's
  // notifications.
  PostOffice::dispatch(0);
  const std::string s = unique_subject("FLOOD");
  Blocker blocker;
  unsigned slow = 0;
  ASSERT_EQ(PostOffice::subscribe(s, "", &Blocker::cb, &blocker, &slow, true, true), 0);
  // A subscription run by dispatch() on this thread paces the posts: once it
  // ran for a message, the reader is done with that message.
  Inbox paced;
  Sub pacer(s, &paced, true, false);
  // The loop waits up to 5 s on the notify socket and dispatches until the pacer has seen message
  // i.
  auto post_and_wait = [&](size_t i) {
    ASSERT_EQ(PostOffice::post("", s, std::to_string(i)), 0);
    while (paced.snapshot().size() < i + 1) {
      int ready = 0;
      ASSERT_EQ(vorn::sys_poll1(ns, POLLIN, &ready, 5000), 0);
      ASSERT_NE(ready, 0) << "message " << i << " was not read";
      PostOffice::dispatch(0);
    }
  };
  // Message 0 is the one the Blocker holds the worker on. Every later post has to wait behind it.
  post_and_wait(0);
  {
    std::unique_lock<std::mutex> lk(blocker.mu);
    ASSERT_TRUE(blocker.cv.wait_for(lk, std::chrono::seconds(5), [&] { return blocker.started; }));
  }
  const size_t kPosts = kBound + 3;
  for (size_t i = 1; i < kPosts; ++i) post_and_wait(i);
  size_t refused = 0;
  for (const auto& r : logtest::records())
    refused +=
        r.m_level == vorn::VORN_LOG_ERROR && r.m_msg.find("[" + s + "] ") != std::string::npos;
  // kPosts is 1027. Posts 1 to 1026 wait behind message 0, kBound of them (1024) are kept, and the
  // other 2 are refused, each with an ERROR line naming the subject in brackets.
  EXPECT_EQ(refused, kPosts - 1 - kBound);

  {
    std::lock_guard<std::mutex> lk(blocker.mu);
    blocker.released = true;
    blocker.cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> lk(blocker.mu);
    EXPECT_TRUE(blocker.cv.wait_for(lk, std::chrono::seconds(5),
                                    [&] { return blocker.runs >= static_cast<int>(kBound + 1); }));
  }
  settle();  // and none runs beyond those
  // Counting message 0 plus the 1024 kept, 1025 runs are expected.
  EXPECT_EQ(blocker.count(), static_cast<int>(kBound + 1));
  PostOffice::unsubscribe(slow);
}

TEST_F(BusTest, DeliveriesWaitingForDispatchAreBoundedAndCounted) {
  const size_t kBound = 1024;  // deliveries that may wait for a loop that does not dispatch
  vorn::Logger::set_log_sink(&logtest::capture_sink);
  int ns = -1;
  ASSERT_EQ(PostOffice::get_notify_socket(&ns), 0);
  PostOffice::dispatch(0);
  const std::string s = unique_subject("UNDRAINED");
  Inbox queued;
  // This subscription is never dispatched while posting, so its queue fills. The thread-safe pacer
  // of the same subject shows the reader took each message.
  Sub waiting(s, &queued, true, false);
  // A thread-safe subscription of the same subject paces the posts: once it
  // ran for a message, the reader is done with that message.
  Inbox seen;
  Sub pacer(s, &seen, true, true);
  const size_t kPosts = kBound + 3;
  for (size_t i = 0; i < kPosts; ++i) {
    ASSERT_EQ(PostOffice::post("", s, std::to_string(i)), 0);
    ASSERT_TRUE(seen.wait_for(i + 1)) << "message " << i << " was not read";
  }
  std::vector<std::string> drops;
  for (const auto& r : logtest::records())
    if (r.m_level == vorn::VORN_LOG_ERROR && r.m_msg.find("[" + s + "]") != std::string::npos)
      drops.push_back(r.m_msg);
  // Of the 1027 posts, 1024 wait and 3 are dropped.
  ASSERT_EQ(drops.size(), kPosts - kBound);
  // The count in the line is the process's running total, so a repeated
  // run starts above zero: each drop adds one.
  auto count_in = [](const std::string& line) {
    const size_t at = line.find("dropped:");
    // The number starts 8 characters after "dropped:", the length of that word. A line without it
    // gives -1.
    return at == std::string::npos ? -1L : std::atol(line.c_str() + at + 8);
  };
  EXPECT_GT(count_in(drops.front()), 0L) << drops.front();
  // Three drops in a row span a difference of 2 in the running total.
  EXPECT_EQ(count_in(drops.back()) - count_in(drops.front()),
            static_cast<long>(kPosts - kBound - 1))
      << drops.back();

  EXPECT_EQ(PostOffice::dispatch(0), 0);
  const std::vector<Received> ran = queued.snapshot();
  // dispatch runs the 1024 kept deliveries, the oldest first: bodies "0" to "1023".
  ASSERT_EQ(ran.size(), kBound);
  EXPECT_EQ(ran.front().body, "0");
  EXPECT_EQ(ran.back().body, std::to_string(kBound - 1)) << "the oldest are kept, in order";

  // Room again once dispatch ran.
  ASSERT_EQ(PostOffice::post("", s, "after"), 0);
  ASSERT_TRUE(seen.wait_for(kPosts + 1));
  EXPECT_EQ(PostOffice::dispatch(0), 0);
  ASSERT_EQ(queued.snapshot().size(), kBound + 1);
  EXPECT_EQ(queued.snapshot().back().body, "after");
}

// --- the logger on the bus -------------------------------------------------------

TEST_F(BusTest, LoggerCommandsArriveFromAnotherProcessAndAreAnswered) {
  // Opening the logger subscribes its LOGGER. commands on the bus. Each line the peer prints is
  // one answer, as subject|'body'.
  ASSERT_EQ(vorn::Logger::open(path("bus.log"), false), 0);
  const auto lines = run_peer("send 1 " + my_pid() + " whatever logger.severity " + quote("warn"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "%REPLY.ACK.LOGGER.SEVERITY|'Log Severity changed to VORN_LOG_WARN'");
  // After the severity is set to warn, INFO messages no longer pass the minimum setting.
  EXPECT_FALSE(vorn::Logger::pass_minimum_log_setting_p(vorn::VORN_LOG_INFO));

  const auto help = run_peer("send 1 " + my_pid() + " x _HELP ''");
  ASSERT_EQ(help.size(), 1u);
  EXPECT_NE(help[0].find("LOGGER.*             <reply: true mt: true>\\nLOGGER.DEBUG         "
                         "[category] [filter]\\n"),
            std::string::npos)
      << help[0];

  vorn::Logger::close();
  // After close the logger's subscription is gone, so the bus answers for it with a NAK.
  const auto after_close = run_peer("send 1 " + my_pid() + " x LOGGER.SEVERITY all");
  ASSERT_EQ(after_close.size(), 1u);
  EXPECT_EQ(after_close[0],
            "%REPLY.NAK.LOGGER.SEVERITY|'ERROR: No subscriptions for this subject'");
}

TEST_F(BusTest, ReaderSurvivesBadPackets) {
  vorn::Logger::set_log_sink(&logtest::capture_sink);
  Inbox box;
  Sub keep(unique_subject("KEEP"), &box);  // the bus is open
  Message m;
  m.dest_pid = my_pid();
  m.subject = "X";
  std::vector<unsigned char> bad = encode(m);
  bad.push_back(0);
  const auto lines = run_peer("raw 1 " + to_hex(bad) + " " + my_pid());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "%REPLY.ACK._HEARTBEAT|'I am alive\\n'");
  bool warned = false;
  for (const auto& r : logtest::records())
    warned |=
        r.m_level == vorn::VORN_LOG_WARN && r.m_msg.rfind("PO: Bad packet from 127.0.0.1:", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST_F(BusTest, ConcurrentPostsAndSubscriptions) {
  const std::string s = unique_subject("BUSY");
  Inbox box;
  Sub sub(s, &box);
  std::vector<std::thread> threads;
  // Four threads each subscribe and unsubscribe 20 times while posting, so s receives 80 messages
  // in all.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s] {
      Inbox local;
      for (int i = 0; i < 20; ++i) {
        Sub extra(s + ".EXTRA", &local);
        PostOffice::post("", s, "m");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(box.wait_for(80));
}

// --- shutdown (each in a process of its own: the bus cannot restart) ----------

class PostOfficeShutdownTest : public testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, so the child starts with a
  // bus that has never been opened or shut down.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool shutdown_without_subscriptions() {
  vorn::Logger::set_log_sink(&logtest::capture_sink);
  // A second shutdown also returns 0. After it, subscribe, post, dispatch and unsubscribe return
  // -1, the listen address reads as 0 and 0, and exactly these four lines are logged, in this
  // order.
  bool ok = PostOffice::shutdown() == 0 && PostOffice::shutdown() == 0;
  unsigned id = 0;
  ok &= PostOffice::subscribe("X", "", &Inbox::cb, nullptr, &id, true, true) == -1;
  ok &= PostOffice::post("", "X", "") == -1;
  ok &= PostOffice::dispatch(0) == -1;
  ok &= PostOffice::unsubscribe(3) == -1;
  unsigned ip = 1;
  unsigned short port = 1;
  PostOffice::get_listen_address(&ip, &port);
  ok &= ip == 0 && port == 0;
  std::vector<std::string> t;
  for (const auto& r : logtest::records()) t.push_back(r.m_msg);
  ok &= t == std::vector<std::string>{"PostOffice: shutdown called, subscribe ignored",
                                      "PostOffice: shutdown called, post() ignored",
                                      "PostOffice: shutdown called, dispatch ignored",
                                      "PostOffice: cleaned up invalid subid:3"};
  return ok;
}

bool state_stays_until_last_subscription_goes() {
  bool ok = vorn::Logger::open("stderr", false) == 0;
  Inbox box;
  unsigned id = 0;
  // The subscription keeps the bus alive through shutdown, so set_application_name still works.
  // Opening the logger with "stderr" adds a subscription of its own.
  ok &= PostOffice::subscribe("MINE", "", &Inbox::cb, &box, &id, true, true) == 0;
  ok &= PostOffice::shutdown() == 0;
  ok &= PostOffice::set_application_name("still") == 0;
  ok &= PostOffice::unsubscribe(id) == 0;
  vorn::Logger::close();  // the logger's subscription was the last one
  // Once the logger's subscription, the last one, is gone, calls are refused with -1.
  ok &= PostOffice::unsubscribe(id) == -1;
  ok &= PostOffice::set_application_name("gone") == -1;
  return ok;
}

// Posts to this process on the current bus address and waits for it.
bool round_trip(const std::string& subject) {
  // Subscribing opens the bus if it is not open yet. The result is true only when the post comes
  // back within 5 s.
  Inbox box;
  unsigned id = 0;
  if (PostOffice::subscribe(subject, "", &Inbox::cb, &box, &id, true, true) != 0) return false;
  const bool ok = PostOffice::post("", subject, "x") == 0 && box.wait_for(1);
  PostOffice::unsubscribe(id);
  return ok;
}

bool listen_address_moves_the_bus() {
  // Ports unlikely to be in use; the bus is addressed by process id anyway.
  const unsigned short p1 = static_cast<unsigned short>(40000 + getpid() % 10000);
  const unsigned short p2 = static_cast<unsigned short>(p1 + 1);
  bool ok = PostOffice::set_listen_address(0xE0004C1Eu, p1) == 0;
  unsigned ip = 1;
  unsigned short port = 1;
  PostOffice::get_listen_address(&ip, &port);
  ok &= ip == 0 && port == 0;  // stored only: the bus is not open yet
  ok &= round_trip(unique_subject("MOVE"));
  PostOffice::get_listen_address(&ip, &port);
  ok &= ip == 0xE0004C1Eu && port == p1;
  // Reopened at once while the reader runs; the reader follows.
  ok &= PostOffice::set_listen_address(0xE0004C1Eu, p2) == 0;
  PostOffice::get_listen_address(&ip, &port);
  ok &= port == p2;
  ok &= round_trip(unique_subject("MOVED"));
  return ok;
}

TEST_F(PostOfficeShutdownTest, ListenAddressIsStoredThenAppliedToAnOpenBus) {
  // The child exits with 0 only when every check passed. Its standard error is not examined.
  EXPECT_EXIT(std::exit(listen_address_moves_the_bus() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(PostOfficeShutdownTest, ShutdownWithoutSubscriptionsRefusesLaterCalls) {
  EXPECT_EXIT(std::exit(shutdown_without_subscriptions() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(PostOfficeShutdownTest, StateStaysUntilLastSubscriptionGoes) {
  EXPECT_EXIT(std::exit(state_stays_until_last_subscription_goes() ? 0 : 1),
              testing::ExitedWithCode(0), "");
}
