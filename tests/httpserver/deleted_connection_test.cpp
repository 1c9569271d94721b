// Server connections deleted by their owner from inside their own calls: a
// closer (first-generation loop) or a hook (second-generation loop) that
// deletes the connection while a client resets under its answer, or while a
// refusal is under way. Nothing of the deleted connection may be touched
// afterwards, and the server goes on serving.
#include <vorn/HttpConnection2.h>
#include <vorn/HttpConnection3.h>
#include <vorn/HttpServerConnection.h>
#include <vorn/Selector.h>
#include <vorn/Selector2.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "run_loop.h"

namespace vorn {
namespace {

using qrvqd_test::RawClient;

const char k_get[] = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// A 200 answer of `size` body bytes.
HttpResponse2 answer_of(size_t size) {
  HttpResponse2 r;
  r.version(HTTPVERSION_11);
  r.status(HTTPSTATUS_OK).reason("OK");
  r.set_content(std::string(size, 'z'));
  return r;
}

std::string answer_bytes(size_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
         std::string(size, 'z');
}

// What the connections of one test did; only the loop's thread touches it.
struct Tally {
  explicit Tally(size_t answer_size) : answer(answer_of(answer_size)) {}
  const HttpResponse2 answer;
  int accepted = 0;
  int live = 0;          // connections not yet deleted
  int requests = 0;      // handed to the connections' owners
  int failed_sends = 0;  // answers whose send reported an error
};

// A non-blocking listener on a loopback port the kernel chose, with room
// for a whole storm of clients in its queue.
struct StormListener {
  StormListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 1024) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~StormListener() { ::close(fd); }
  StormListener(const StormListener&) = delete;
  StormListener& operator=(const StormListener&) = delete;
  // The next waiting connection, or -1.
  int accept_next(int sndbuf = 0) const {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (c >= 0 && sndbuf != 0) ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    return c;
  }
  int fd;
  unsigned short port = 0;
};

// The socket's close then resets the connection (SO_LINGER 0) rather than
// ending the stream.
void reset_on_close(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

// One client: connects, sends one GET and resets at once.
void reset_client(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
    ::send(fd, k_get, sizeof(k_get) - 1, MSG_NOSIGNAL);
  reset_on_close(fd);
  ::close(fd);
}

// First generation: the closer deletes the connection.
class Answer2 : public HttpConnection2 {
 public:
  explicit Answer2(Tally* t) : m_tally(t) { ++t->live; }
  ~Answer2() override { --m_tally->live; }
  void on_request(HttpRequest2&) override {
    // The connection may be gone once the send returns.
    Tally* t = m_tally;
    ++t->requests;
    if (send_response(t->answer) != 0) ++t->failed_sends;
  }

 private:
  Tally* m_tally;
};

void delete_answer2(unsigned int, void* conn) { delete static_cast<Answer2*>(conn); }

// Second generation: the closer only runs first; on_close deletes.
class Answer3 : public HttpConnection3 {
 public:
  explicit Answer3(Tally* t) : m_tally(t) { ++t->live; }
  ~Answer3() override { --m_tally->live; }
  void on_request(HttpRequest2&) override {
    Tally* t = m_tally;
    ++t->requests;
    if (send_response(t->answer) != 0) ++t->failed_sends;
  }

 protected:
  void on_close(int) override { delete this; }

 private:
  Tally* m_tally;
};

// The streaming connection: the refusal of a body beyond the limit deletes
// the connection once it has answered.
class Refuser : public HttpServerConnection {
 public:
  explicit Refuser(Tally* t) : m_tally(t) { ++t->live; }
  ~Refuser() override { --m_tally->live; }

 protected:
  void refuse_body() override {
    ++m_tally->requests;
    HttpServerConnection::refuse_body();
    delete this;
  }

 private:
  Tally* m_tally;
};

struct Side2 {
  typedef Selector Loop;
  static Answer2* adopt(Loop& loop, int fd, Tally* t) {
    Answer2* c = new Answer2(t);
    HttpServerLimits limits;
    limits.header_timeout_ms = limits.idle_timeout_ms = limits.write_timeout_ms = 3000;
    c->set_limits(limits);
    ++t->accepted;
    EXPECT_EQ(0, c->server_setup(&loop, fd, &delete_answer2, 1, c));
    return c;
  }
};

struct Side3 {
  typedef Selector2 Loop;
  static Answer3* adopt(Loop& loop, int fd, Tally* t) {
    Answer3* c = new Answer3(t);
    c->write_timeout_ms(3000);
    ++t->accepted;
    EXPECT_EQ(0, c->server_setup(&loop, fd, nullptr, 1, nullptr));
    return c;
  }
};

// 400 clients in 4 threads each ask for an answer and reset at once;
// every connection is deleted from inside its failed answer or its read,
// and afterwards a well-behaved client gets its whole answer.
template <class Side>
void serve_through_a_storm_of_resets() {
  const int threads = 4;
  const int per_thread = 100;
  const int total = threads * per_thread;
  // A quarter of the answer that backs up below, only to keep the run
  // short under the thread sanitizer.
  const size_t answer_size = 256 << 10;
  typename Side::Loop loop(false);
  StormListener listener;
  ASSERT_NE(0, listener.port);
  Tally tally(answer_size);
  auto pump = [&] {
    for (int fd; (fd = listener.accept_next()) >= 0;) Side::adopt(loop, fd, &tally);
    loop.dispatch(10, nullptr);
  };
  std::atomic<int> clients_done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < threads; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < per_thread; ++k) {
        reset_client(listener.port);
        ++clients_done;
      }
    });
  }
  // The storm is work to get through, not one event to wait for: under the
  // thread sanitizer on a busy machine its 400 answers took longer than the
  // usual deadline, so it has a deadline of its own.
  for (const auto by = qrvqd_test::deadline(120);
       qrvqd_test::before(by) &&
       !(clients_done == total && tally.accepted == total && tally.live == 0);)
    pump();
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(total, tally.accepted);
  EXPECT_EQ(0, tally.live);
  // The storm did reach answers written to reset sockets.
  EXPECT_GT(tally.failed_sends, 0) << tally.requests << " requests";

  RawClient good(listener.port, pump);
  good.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(good.wait_closed());
  EXPECT_TRUE(good.received() == answer_bytes(answer_size)) << good.received().size() << " bytes";
  good.close();
  EXPECT_TRUE(qrvqd_test::run_until(loop, [&] {
    pump();
    return tally.live == 0;
  }));
}

TEST(DeletedConnection, FirstGenerationCloserDeletesUnderClientsThatReset) {
  ASSERT_NO_FATAL_FAILURE(serve_through_a_storm_of_resets<Side2>());
}

TEST(DeletedConnection, SecondGenerationOnCloseDeletesUnderClientsThatReset) {
  ASSERT_NO_FATAL_FAILURE(serve_through_a_storm_of_resets<Side3>());
}

// A request sent ahead waits while the answer before it backs up; the pause
// poll hands it over once that answer has left the server. The client has
// reset by then, its last bytes still waiting unread in the server's
// socket, so the second answer's send fails and the closer deletes the
// connection in the middle of that send.
TEST(DeletedConnection, RequestSentAheadAnsweredToAClientThatResetMeanwhile) {
  Selector loop(false);
  StormListener listener;
  ASSERT_NE(0, listener.port);
  Tally tally(1 << 20);
  RawClient c(
      listener.port, [&loop] { loop.dispatch(10, nullptr); }, 16384);
  int fd = -1;
  for (const auto by = qrvqd_test::deadline(); fd < 0 && qrvqd_test::before(by);)
    fd = listener.accept_next(65536);
  ASSERT_GE(fd, 0);
  const Answer2* conn = Side2::adopt(loop, fd, &tally);
  c.send(std::string(k_get) + k_get);
  ASSERT_TRUE(qrvqd_test::run_until(loop, [&] { return tally.requests == 1; }));
  ASSERT_TRUE(conn->reading_paused());
  // A third request stays in the server's socket, unread.
  c.send(k_get);
  // The client takes the first answer until the server holds none of it.
  // The loop runs its timers before its sockets, so the pause poll has not
  // looked since.
  bool drained = false;
  for (const auto by = qrvqd_test::deadline(); !drained && qrvqd_test::before(by);) {
    char buf[65536];
    while (::recv(c.fd(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    loop.dispatch(10, nullptr);
    ASSERT_EQ(1, tally.requests);
    drained = conn->write_buffer_size() == 0;
  }
  ASSERT_TRUE(drained);
  reset_on_close(c.fd());
  c.close();
  // The server's socket has taken the reset before the loop runs again.
  bool reset_seen = false;
  for (const auto by = qrvqd_test::deadline(); !reset_seen && qrvqd_test::before(by);) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    reset_seen = ::getsockopt(conn->sock(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                 info.tcpi_state == TCP_CLOSE;
  }
  ASSERT_TRUE(reset_seen);
  // The pause poll hands the request sent ahead over; its answer meets the
  // reset, and the connection is deleted inside that answer.
  ASSERT_TRUE(qrvqd_test::run_until(loop, [&] { return tally.live == 0; }));
  EXPECT_EQ(2, tally.requests);
  EXPECT_EQ(1, tally.failed_sends);
  EXPECT_TRUE(qrvqd_test::run_until(loop, [&loop] { return loop.is_empty(); }));
}

// The refusal runs inside the connection's own reading of the request; a
// hook that deletes the connection there ends that reading too.
TEST(DeletedConnection, RefusalThatDeletesItsConnectionEndsTheReading) {
  Selector2 loop(false);
  StormListener listener;
  ASSERT_NE(0, listener.port);
  Tally tally(0);
  RawClient c(listener.port, [&loop] { loop.dispatch(10, nullptr); });
  int fd = -1;
  for (const auto by = qrvqd_test::deadline(); fd < 0 && qrvqd_test::before(by);)
    fd = listener.accept_next();
  ASSERT_GE(fd, 0);
  Refuser* conn = new Refuser(&tally);
  HttpServerLimits limits;
  limits.max_body_size = 1000;
  conn->set_limits(limits);
  ASSERT_EQ(0, conn->server_setup(&loop, fd, nullptr, 1, nullptr));
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n");
  ASSERT_TRUE(c.wait_closed());
  EXPECT_EQ(0u, c.received().find("HTTP/1.0 413 ")) << c.received();
  EXPECT_EQ(1, tally.requests);
  EXPECT_EQ(0, tally.live);
  EXPECT_TRUE(qrvqd_test::run_until(loop, [&loop] { return loop.is_empty(); }));
}

}  // namespace
}  // namespace vorn
