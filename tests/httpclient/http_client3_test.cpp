#include <vorn/HttpClient3.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>

#include "httpclient/HttpClient3_detail.h"
#include "hostile_replies.h"
#include "log_capture.h"
#include "loop_peer.h"
#include "run_loop.h"
#include "scripted_server.h"
#include "socket_queues.h"

#include <gtest/gtest.h>

#include <dump_text.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {
namespace {

using loop_peer::Gate;
using testing_http::ScriptedServer;

const std::string k_ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Answers every request on the connection with `reply` until the peer closes.
ScriptedServer::Handler answer_all(const std::string& reply) {
  return [reply](int, int fd, ScriptedServer& s) {
    while (!s.read_request(fd).empty()) ScriptedServer::send_all(fd, reply);
  };
}

// Answers one request per connection, then closes.
ScriptedServer::Handler answer_once(const std::string& reply) {
  return [reply](int, int fd, ScriptedServer& s) {
    if (!s.read_request(fd).empty()) ScriptedServer::send_all(fd, reply);
  };
}

HttpRequest2 get(const ScriptedServer& s, const std::string& path = "/p") {
  return HttpRequest2("http://" + s.host() + path);
}

std::string body(const HttpResponse2& r) {
  return std::string(reinterpret_cast<const char*>(r.body().data()), r.body().size());
}

TEST(HttpClient3, ReusesOneConnectionForTheSameHost) {
  ScriptedServer server(answer_all(k_ok));
  HttpClient3 client;
  HttpResponse2 rsp;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(client.send_request(rsp, get(server), 5), 0);
    EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
    EXPECT_EQ(body(rsp), "hello");
  }
  EXPECT_EQ(server.accepted(), 1);
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].find("GET /p HTTP/1.1\r\n"), 0u);
}

TEST(HttpClient3, Http10RequestWithoutCloseIsRefusedBeforeSending) {
  ScriptedServer server(answer_all(k_ok));
  struct Case {
    const char* connection;
    int result;
  } cases[] = {{nullptr, -1}, {"Close", -1}, {"keep-alive, close", 0}};
  for (const auto& c : cases) {
    HttpClient3 client;
    HttpRequest2 req = get(server);
    req.version(HTTPVERSION_10);
    if (c.connection) req.header().set_helper("Connection", c.connection);
    HttpResponse2 rsp;
    EXPECT_EQ(client.send_request(rsp, req, 5), c.result);
    if (c.result != 0) {
      EXPECT_EQ(rsp.status(), HTTPSTATUS_BAD_REQUEST);
      EXPECT_EQ(rsp.reason(), "Connection close header not set in HTTP 1.0 request");
    }
  }
  EXPECT_EQ(server.accepted(), 1);
}

struct ReplyCase {
  const char* name;
  std::string reply;
  HttpMethod method;
  int result;
  int status;
  std::string body;
};

// Every reply is sent on a fresh connection that the server closes after it.
TEST(HttpClient3, ResponseFramingAgainstARealServer) {
  const ReplyCase cases[] = {
      {"close-delimited 1.1 body", "HTTP/1.1 200 OK\r\n\r\nall of it", HTTPMETHOD_GET, 0, 200,
       "all of it"},
      {"close-delimited 1.0 body", "HTTP/1.0 200 OK\r\n\r\nold", HTTPMETHOD_GET, 0, 200, "old"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       HTTPMETHOD_GET, 0, 200, "abc"},
      {"truncated length body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       HTTPMETHOD_GET, 32, 408, "short"},
      {"truncated chunked body",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       HTTPMETHOD_GET, 32, 408, ""},
      {"truncated header", "HTTP/1.1 200 OK\r\nContent-", HTTPMETHOD_GET, 32, 408, ""},
      {"protocol error", "SPDY/3 200 OK\r\n\r\n", HTTPMETHOD_GET, -1, 500, ""},
      {"head ignores length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", HTTPMETHOD_HEAD, 0,
       200, ""},
      // A chunk size skips leading blanks and ends at the first byte that is
      // no hex digit.
      {"chunk size after blanks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 2\r\nab\r\n\t1\r\nc\r\n 0\r\n\r\n",
       HTTPMETHOD_GET, 0, 200, "abc"},
      {"junk after the chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2xyz\r\nab\r\n1 z\r\nc\r\n0\r\n\r\n",
       HTTPMETHOD_GET, 0, 200, "abc"},
      {"server status kept", "HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n", HTTPMETHOD_GET, 0,
       404, ""},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answer_once(c.reply));
    HttpClient3 client;
    HttpRequest2 req = get(server);
    req.method(c.method);
    HttpResponse2 rsp;
    EXPECT_EQ(client.send_request(rsp, req, 5), c.result) << c.name;
    EXPECT_EQ(static_cast<int>(rsp.status()), c.status) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(body(rsp), c.body) << c.name;
    }
  }
}

TEST(HttpClient3, IdempotentRequestIsResentAfterAnIdleCloseOthersAreNot) {
  // The first connection answers one request and then closes without
  // saying so; the second answers one and closes on the next unanswered.
  ScriptedServer server([](int index, int fd, ScriptedServer& s) {
    if (!s.read_request(fd).empty()) ScriptedServer::send_all(fd, k_ok);
    if (index > 0) s.read_request(fd);
  });
  HttpClient3 client;
  HttpResponse2 rsp;
  ASSERT_EQ(client.send_request(rsp, get(server), 5), 0);
  usleep(50 * 1000);  // let the server's close arrive
  ASSERT_EQ(client.send_request(rsp, get(server), 5), 0);
  EXPECT_EQ(body(rsp), "hello");
  EXPECT_EQ(server.accepted(), 2);

  HttpRequest2 post = get(server);
  post.method(HTTPMETHOD_POST);
  post.set_content("x=1");
  EXPECT_NE(client.send_request(rsp, post, 5), 0);
  EXPECT_EQ(server.accepted(), 2);  // the POST was not sent a second time
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].find("POST /p HTTP/1.1\r\n"), 0u);
}

// Bytes a server sends on a kept connection outside any answer (a second
// response after the first, or one sent while the client was idle) answer
// no request: the next request must get its own answer, never them.
TEST(HttpClient3, UnaskedBytesOnAKeptConnectionAreNeverTheNextAnswer) {
  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil";
  const std::string real = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal";
  for (bool while_idle : {false, true}) {
    SCOPED_TRACE(while_idle ? "sent while idle" : "sent behind the answer");
    loop_peer::Gate first_done, evil_queued;
    ScriptedServer server([&](int index, int fd, ScriptedServer& s) {
      if (s.read_request(fd).empty()) return;
      if (index > 0) {
        ScriptedServer::send_all(fd, real);
        while (!s.read_request(fd).empty()) ScriptedServer::send_all(fd, real);
        return;
      }
      if (!while_idle) {
        ScriptedServer::send_all(fd, k_ok + evil);
      } else {
        ScriptedServer::send_all(fd, k_ok);
        if (!first_done.wait()) return;
        ScriptedServer::send_all(fd, evil);
      }
      // Acknowledged bytes sit in the client's receive queue.
      qrvqd_test::wait_delivered(fd);
      evil_queued.open();
      while (!s.read_request(fd).empty()) ScriptedServer::send_all(fd, real);
    });
    HttpClient3 client;
    HttpResponse2 rsp;
    ASSERT_EQ(client.send_request(rsp, get(server), 5), 0);
    EXPECT_EQ(body(rsp), "hello");
    first_done.open();
    ASSERT_TRUE(evil_queued.wait());
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(client.send_request(rsp, get(server), 5), 0);
      EXPECT_EQ(body(rsp), "real");
    }
  }
}

TEST(HttpClient3, FailuresBecomeStatusAndReason) {
  // A port with nothing listening: bind, note it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const unsigned short dead_port = ntohs(a.sin_port);
  ::close(fd);

  HttpClient3 client;
  HttpResponse2 rsp;
  EXPECT_NE(client.send_request(
                rsp, HttpRequest2("http://127.0.0.1:" + std::to_string(dead_port) + "/"), 5),
            0);
  EXPECT_EQ(rsp.status(), HTTPSTATUS_SERVICE_UNAVAILABLE);
  EXPECT_EQ(rsp.reason(), "Host Unreachable");

  EXPECT_EQ(client.send_request(rsp, HttpRequest2("/nohost"), 5), -1);
  EXPECT_EQ(rsp.reason(), "No host header or URL");

  HttpRequest2 nomethod("http://127.0.0.1:1/");
  nomethod.method(HTTPMETHOD_UNDEFINED);
  EXPECT_NE(client.send_request(rsp, nomethod, 5), 0);
  EXPECT_EQ(rsp.reason(), "failed to seralize request");

  ScriptedServer silent([](int, int fd2, ScriptedServer& s) {
    s.read_request(fd2);
    usleep(300 * 1000);
  });
  EXPECT_EQ(client.send_request(rsp, get(silent), 0), 110);
  EXPECT_EQ(rsp.status(), HTTPSTATUS_REQUEST_TIMEOUT);
  EXPECT_EQ(rsp.reason(), "Timeout on Read");
}

TEST(HttpClient3, HugeInactivityLimitDoesNotWrapToNoWait) {
  ScriptedServer server([](int, int fd, ScriptedServer& s) {
    s.read_request(fd);
    usleep(100 * 1000);  // a zero or wrapped limit would time out here
    ScriptedServer::send_all(fd, k_ok);
  });
  HttpClient3 client;
  HttpResponse2 rsp;
  EXPECT_EQ(client.send_request(rsp, get(server), 2147484), 0);
  EXPECT_EQ(body(rsp), "hello");
}

// Sends `s` until done or the client has gone; false when the client went.
bool send_or_gone(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

long ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

// The status line keeps its three digits and never holds a NUL, CR or LF
// (what ends a line for one reader and not another); everything else is
// read: the version may be cut short, and the reason starts after the white
// space behind the version, the code and the white space behind that, and
// may hold any other byte.
TEST(HttpClient3, StatusLinesKeepThreeDigitsAndCleanLineEndsAndTakeAnyReason) {
  const struct {
    const char* name;
    std::string reply;
    int result;
    int status;
    std::string reason;
    HttpVersion version = HTTPVERSION_11;
  } cases[] = {
      {"bare LF ends the status line", "HTTP/1.1 200 OK\nContent-Length: 2\r\n\r\nok", -1, 500,
       "HTTP Protocol Error"},
      {"NUL in the reason",
       std::string("HTTP/1.1 200 O") + '\0' + "K\r\nContent-Length: 2\r\n\r\nok", -1, 500,
       "HTTP Protocol Error"},
      {"bare CR in the reason", "HTTP/1.1 200 O\rK\r\nContent-Length: 2\r\n\r\nok", -1, 500,
       "HTTP Protocol Error"},
      {"version of another protocol", "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nok", -1, 500,
       "HTTP Protocol Error"},
      {"version with a digit more", "HTTP/1.10 200 OK\r\nContent-Length: 2\r\n\r\nok", -1, 500,
       "HTTP Protocol Error"},
      {"four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", -1, 500,
       "HTTP Protocol Error"},
      {"two digits", "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", -1, 500,
       "HTTP Protocol Error"},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 0, 200, "OK"},
      {"reason with tab and high bytes",
       "HTTP/1.1 201 Cr\teated \xe9\r\nContent-Length: 2\r\n\r\nok", 0, 201, "Cr\teated \xe9"},
      {"two blanks before the code", "HTTP/1.1  202 Taken\r\nContent-Length: 2\r\n\r\nok", 0, 202,
       "Taken"},
      {"tab before the code", "HTTP/1.1\t203 Other\r\nContent-Length: 2\r\n\r\nok", 0, 203,
       "Other"},
      {"tab before the reason", "HTTP/1.1 200\tFine\r\nContent-Length: 2\r\n\r\nok", 0, 200,
       "Fine"},
      {"reason glued to the code", "HTTP/1.1 200OK\r\nContent-Length: 2\r\n\r\nok", 0, 200, "OK"},
      {"control bytes in the reason",
       "HTTP/1.1 404 No\x1b]0;pwned\x07\x01\r\nContent-Length: 2\r\n\r\nok", 0, 404,
       "No\x1b]0;pwned\x07\x01"},
      // A version cut short reads as the version it begins, HTTP/1.1 first.
      {"version cut short", "HTTP/1. 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 200, "OK"},
      {"version cut shorter", "HTTP/1 203 None\r\nContent-Length: 2\r\n\r\nok", 0, 203, "None"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 0, 200, "OK", HTTPVERSION_10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(answer_once(c.reply));
    HttpClient3 client;
    HttpResponse2 rsp;
    EXPECT_EQ(client.send_request(rsp, get(server), 5), c.result);
    EXPECT_EQ(static_cast<int>(rsp.status()), c.status);
    EXPECT_EQ(rsp.reason(), c.reason);
    if (c.result == 0) {
      EXPECT_EQ(body(rsp), "ok");
      EXPECT_EQ(rsp.version(), c.version);
    }
  }
}

// A header name is everything before the colon: a response is refused only
// for a name holding white space or a control byte.
TEST(HttpClient3, HeaderNamesAreEverythingBeforeTheColon) {
  const struct {
    const char* name;
    std::string line;
    int result;
    std::string field;  // the name as read, when accepted
  } cases[] = {
      {"at sign", "X@Y: 1", 0, "X@Y"},
      {"slash", "a/b: 1", 0, "a/b"},
      {"empty", ": 1", 0, ""},
      {"high bytes", "X-\xc3\xa9: 1", 0, "X-\xc3\xa9"},
      {"blank before the colon", "X-A : 1", -1, ""},
      {"control byte", "X\x01A: 1", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        answer_once("HTTP/1.1 200 OK\r\n" + c.line + "\r\nContent-Length: 2\r\n\r\nok"));
    HttpClient3 client;
    HttpResponse2 rsp;
    EXPECT_EQ(client.send_request(rsp, get(server), 5), c.result);
    if (c.result == 0) {
      EXPECT_EQ(body(rsp), "ok");
      ASSERT_EQ(rsp.header().count(), 2u);
      EXPECT_EQ(rsp.header().begin()->first, c.field);
      EXPECT_EQ(rsp.header().begin()->second, "1");
    } else {
      EXPECT_EQ(static_cast<int>(rsp.status()), 500);
    }
  }
}

// Repeated names join into one comma-separated line, Host among them.
TEST(HttpClient3, RepeatedHeaderNamesJoinIntoOneLine) {
  ScriptedServer server(answer_once(
      "HTTP/1.1 200 OK\r\nHost: a\r\nX-A: 1\r\nhost: b\r\nx-a: 2\r\nContent-Length: 2\r\n\r\nok"));
  HttpClient3 client;
  HttpResponse2 rsp;
  ASSERT_EQ(client.send_request(rsp, get(server), 5), 0);
  EXPECT_EQ(body(rsp), "ok");
  EXPECT_EQ(hostile::lines_of(rsp.header()),
            (std::vector<std::pair<std::string, std::string>>{
                {"Host", "a,b"}, {"X-A", "1,2"}, {"Content-Length", "2"}}));
}

TEST(HttpClient3, InterimResponsesAreSkipped) {
  const struct {
    const char* name;
    std::string reply;
    HttpMethod method;
    int status;
    std::string body;
  } cases[] = {
      {"100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       HTTPMETHOD_GET, 200, "ok"},
      {"103 with fields and no length",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 404 Not Here\r\nContent-Length: 3\r\n\r\nno!",
       HTTPMETHOD_GET, 404, "no!"},
      {"several in a row",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       HTTPMETHOD_GET, 200, "ab"},
      {"to a HEAD request", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 None\r\n\r\n",
       HTTPMETHOD_HEAD, 204, ""},
  };
  for (const auto& c : cases) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? " byte by byte" : ""));
      ScriptedServer server([&](int, int fd, ScriptedServer& s) {
        if (s.read_request(fd).empty()) return;
        if (!split) {
          send_or_gone(fd, c.reply);
        } else {
          for (char ch : c.reply) {
            if (!send_or_gone(fd, std::string(1, ch))) return;
            usleep(200);
          }
        }
        s.read_request(fd);  // hold the connection until the client goes
      });
      HttpClient3 client;
      HttpRequest2 req = get(server);
      req.method(c.method);
      HttpResponse2 rsp;
      EXPECT_EQ(client.send_request(rsp, req, 5), 0);
      EXPECT_EQ(static_cast<int>(rsp.status()), c.status);
      EXPECT_EQ(body(rsp), c.body);
    }
  }
  // The interim answer alone, then the close: no response arrived.
  ScriptedServer early_close(answer_once("HTTP/1.1 100 Continue\r\n\r\n"));
  HttpClient3 client;
  HttpResponse2 rsp;
  EXPECT_EQ(client.send_request(rsp, get(early_close), 5), SYS_ERROR_ECLOSED);
  EXPECT_EQ(rsp.status(), HTTPSTATUS_REQUEST_TIMEOUT);
}

// A server that does not stop sending: `head`, then `filler` again and again
// until the client goes (or 16 MiB or a minute have gone, so that a client
// that never stops reading still ends the test).
ScriptedServer::Handler endless(const std::string& head, const std::string& filler,
                                std::atomic<long>* sent) {
  return [head, filler, sent](int, int fd, ScriptedServer& s) {
    if (s.read_request(fd).empty() || !send_or_gone(fd, head)) return;
    const auto start = std::chrono::steady_clock::now();
    while (ms_since(start) < 60000 && *sent < (16 << 20) && send_or_gone(fd, filler))
      *sent += static_cast<long>(filler.size());
  };
}

TEST(HttpClient3, BodiesBeyondTheLimitAreRefusedEarly) {
  const std::string kib(1024, 'x');
  const std::string chunk_kib = "400\r\n" + kib + "\r\n";
  const struct {
    const char* name;
    std::string head;
    std::string filler;
  } cases[] = {
      {"announced length above the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
       kib},
      {"close-delimited body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", kib},
      {"many small chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk_kib},
      {"one huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n", kib},
      {"chunk-size line without end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=", kib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<long> sent{0};
    ScriptedServer server(endless(c.head, c.filler, &sent));
    HttpClient3 client;
    client.max_body_size(64 * 1024);
    HttpResponse2 rsp;
    const int rc = client.send_request(rsp, get(server), 10);
    EXPECT_TRUE(rc == SYS_ERROR_E2BIG || rc < 0) << rc;
    EXPECT_EQ(rsp.status(), HTTPSTATUS_INTERNAL_SERVER_ERROR);
    EXPECT_LE(rsp.body().size(), 64u * 1024);
  }
}

TEST(HttpClient3, BodyAtTheLimitIsKept) {
  const std::string body_text(20000, 'b');
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + body_text},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + body_text +
                      "\r\n0\r\n\r\n"},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\n" + body_text},
  };
  // The largest limit there is means no limit, never an overflow.
  for (const size_t limit : {size_t(20000), std::numeric_limits<size_t>::max()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit));
      ScriptedServer server(answer_once(c.reply));
      HttpClient3 client;
      client.max_body_size(limit);
      HttpResponse2 rsp;
      EXPECT_EQ(client.send_request(rsp, get(server), 5), 0);
      EXPECT_EQ(body(rsp), body_text);
    }
  }
  // One byte more is refused, with a line that says why.
  qrvqd_test::LogCapture log;
  ScriptedServer server(
      answer_once("HTTP/1.1 200 OK\r\nContent-Length: 20001\r\n\r\n" + body_text));
  HttpClient3 client;
  client.max_body_size(20000);
  HttpResponse2 rsp;
  EXPECT_EQ(client.send_request(rsp, get(server), 5), SYS_ERROR_E2BIG);
  EXPECT_EQ(rsp.reason(), "Response Body Too Large");
  EXPECT_TRUE(log.contains("HttpClient response body larger than the limit of 20000 bytes, peer:"));
}

TEST(HttpClient3, TotalTimeLimitEndsATricklingOrSilentServer) {
  const struct {
    const char* name;
    std::string head;
    std::string filler;
    int pause_ms;
  } cases[] = {
      {"one body byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", "x", 20},
      {"one header byte at a time", "HTTP/1.1 200 OK\r\n", "X", 20},
      {"silent after the header", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](int, int fd, ScriptedServer& s) {
      if (s.read_request(fd).empty() || !send_or_gone(fd, c.head)) return;
      const auto start = std::chrono::steady_clock::now();
      while (ms_since(start) < 30000) {
        if (!c.filler.empty() && !send_or_gone(fd, c.filler)) return;
        pollfd p = {fd, POLLIN, 0};  // the client's close ends the wait
        if (::poll(&p, 1, c.pause_ms > 0 ? c.pause_ms : 100) > 0) return;
      }
    });
    HttpClient3 client;
    client.max_request_ms(300);
    HttpResponse2 rsp;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.send_request(rsp, get(server), 20), SYS_ERROR_ETIMEDOUT);
    const long took = ms_since(start);
    EXPECT_EQ(rsp.status(), HTTPSTATUS_REQUEST_TIMEOUT);
    EXPECT_EQ(rsp.reason(), "Request Time Limit Exceeded");
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 10000);
  }
}

TEST(HttpClient3Detail, CountersAndStatisticsPrintInTheirLayout) {
  detail::SuccessFailureCounter c("connect calls");
  c.increment_success_count();
  c.increment_success_count();
  c.increment_success_count();
  c.increment_failure_count();
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str(), "connect calls\n     success: 3\n      failed: 1\n       total: 4");
  detail::RequestStats stats;
  EXPECT_NE(stats.to_string().find("\nresponse counts: [  ]\n"), std::string::npos);
  stats.response_status(HTTPSTATUS_OK);
  stats.response_status(HTTPSTATUS_REQUEST_TIMEOUT);
  stats.response_status(HTTPSTATUS_OK);
  EXPECT_NE(stats.to_string().find("[ {(200|2)}, {(408|1)} ]"), std::string::npos);

  detail::PeerAddress empty;
  std::ostringstream pe;
  pe << empty;
  EXPECT_EQ(pe.str(), "{hostname:, ip address:0.0.0.0}");
  detail::HttpClientSocket sock;
  sock.close();  // closing a closed socket is harmless
  EXPECT_TRUE(sock.is_closed());
}

// --- the blocking socket on its own ---------------------------------------------

// A connected socket to a peer whose script runs on the server thread.
struct ConnectedSocket {
  explicit ConnectedSocket(ScriptedServer& server) {
    detail::PeerAddress peer;
    EXPECT_EQ(detail::PeerAddress::sys_parse_ip_port(&peer, server.host(), 80), 0);
    EXPECT_EQ(sock.connect(peer, 5000), 0);
  }
  detail::HttpClientSocket sock;
};

TEST(HttpClientSocket, WaitForReadTimesOutWithItsLine) {
  Gate done;
  ScriptedServer server([&](int, int, ScriptedServer&) { done.wait(); });
  ConnectedSocket c(server);
  qrvqd_test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.sock.poll_for_read(100), SYS_ERROR_ETIMEDOUT);
  EXPECT_GE(ms_since(start), 90);
  EXPECT_TRUE(
      log.contains("HttpClient: timeout on poll for read, peer={hostname:" + server.host()));
  EXPECT_FALSE(c.sock.is_closed());  // the caller decides what a time-out means
  done.open();
}

TEST(HttpClientSocket, ReadAfterThePeerClosedReportsTheCloseEveryTime) {
  ScriptedServer server([](int, int fd, ScriptedServer&) {
    ScriptedServer::send_all(fd, "bye");
  });  // the server closes right after
  ConnectedSocket c(server);
  char buf[16];
  int n = 0;
  std::string got;
  int e = 0;
  for (const auto by = qrvqd_test::deadline(); e == 0 && qrvqd_test::before(by);) {
    ASSERT_EQ(c.sock.poll_for_read(10000), 0);
    e = c.sock.read(buf, sizeof buf, &n);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "bye");
  EXPECT_EQ(e, SYS_ERROR_ECLOSED);
  EXPECT_EQ(n, 0);
  // Still readable, still the close: never a wait, never stale bytes.
  EXPECT_EQ(c.sock.poll_for_read(10000), 0);
  EXPECT_EQ(c.sock.read(buf, sizeof buf, &n), SYS_ERROR_ECLOSED);
  EXPECT_EQ(n, 0);
}

TEST(HttpClientSocket, SoErrorShowsAResetAndAClosedSocketIsAnError) {
  ScriptedServer server([](int, int fd, ScriptedServer&) {
    char go = 0;  // the client has finished connecting
    if (::recv(fd, &go, 1, 0) != 1) return;
    linger l = {1, 0};  // the close becomes a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  ConnectedSocket c(server);
  ASSERT_EQ(c.sock.write_complete("g", 1, 5000), 0);
  int so_error = -1;
  ASSERT_EQ(c.sock.poll_for_read(10000), 0);  // the reset arrived
  EXPECT_EQ(c.sock.get_so_error(&so_error), 0);
  EXPECT_EQ(so_error, SYS_ERROR_ECONNRESET);
  so_error = -1;
  EXPECT_EQ(c.sock.get_so_error(&so_error), 0);
  EXPECT_EQ(so_error, 0);  // reading the error clears it

  c.sock.close();
  qrvqd_test::LogCapture log;
  EXPECT_NE(c.sock.get_so_error(&so_error), 0);
  EXPECT_TRUE(log.contains("sys_so_get_so_error() error e:"));
}

TEST(HttpClientSocket, UnresolvableHostLeavesThePeerAndLogsTheResolveError) {
  const char* const hosts[] = {"no-such-host.invalid:80", "127.0.0.1:no-such-service"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    qrvqd_test::LogCapture log;
    detail::PeerAddress peer;
    ASSERT_EQ(detail::PeerAddress::sys_parse_ip_port(&peer, "127.0.0.1:8080", 80), 0);
    const int e = detail::PeerAddress::sys_parse_ip_port(&peer, host, 80);
    EXPECT_NE(e, 0);
    EXPECT_EQ(peer.host(), "127.0.0.1:8080");  // unchanged
    EXPECT_TRUE(log.contains("sys_parse_ip_port() error, e:" + std::to_string(e)));

    // Through the client: the resolve line names the host, the response says why.
    log.clear();
    HttpClient3 client;
    HttpResponse2 rsp;
    EXPECT_EQ(client.send_request(rsp, HttpRequest2(std::string("http://") + host + "/"), 5), e);
    EXPECT_EQ(rsp.status(), HTTPSTATUS_SERVICE_UNAVAILABLE);
    EXPECT_EQ(rsp.reason(), "gethostbyname failure");
    EXPECT_TRUE(log.contains(std::string("Cannot send HttpResquest2. Could not resolve host:") +
                             host + ", e:" + std::to_string(e)));
  }
}

// Log records made while alive, with the debug categories given switched on.
class DebugCapture {
 public:
  explicit DebugCapture(unsigned categories) {
    {
      std::lock_guard<std::mutex> g(s_lock);
      s_lines.clear();
    }
    m_old_sink = Logger::set_log_sink(&DebugCapture::sink);
    m_old_level = Logger::log_level(VORN_LOG_DEBUG);
    Logger::set_debug(static_cast<DebugCategory>(categories), ">");
  }
  ~DebugCapture() {
    Logger::clear_debug();
    Logger::log_level(m_old_level);
    Logger::set_log_sink(m_old_sink);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(s_lock);
    return s_lines;
  }

 private:
  static void sink(const Logger::Message* batch, size_t n) {
    std::lock_guard<std::mutex> g(s_lock);
    for (size_t i = 0; i < n; ++i) s_lines.push_back(batch[i].m_msg);
  }
  static std::mutex s_lock;
  static std::vector<std::string> s_lines;
  Logger::LoggingFunction m_old_sink;
  LogLevel m_old_level;
};
std::mutex DebugCapture::s_lock;
std::vector<std::string> DebugCapture::s_lines;

using testdump::dumped_text;

TEST(HttpClient3, ByteDumpsCensorCredentialHeaders) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nSet-Cookie: QrvSessionId=s3cret-rsp-cookie\r\nX-Seen: visible-rsp\r\n"
      "Content-Length: 5\r\n\r\nhello";
  ScriptedServer server(answer_all(reply));
  std::vector<std::string> lines;
  {
    DebugCapture capture(DEB_SOCKET_OUT | DEB_SOCKET_IN);
    HttpClient3 client;
    HttpRequest2 req = get(server);
    req.header().set_helper("Authorization", "Bearer s3cret-authorization");
    req.header().set_helper("X-Qrv-QrvSessionId", "s3cret-session");
    req.header().set_helper("X-Seen", "visible-req");
    HttpResponse2 rsp;
    ASSERT_EQ(client.send_request(rsp, req, 5), 0);
    EXPECT_EQ(body(rsp), "hello");
    lines = capture.lines();
  }
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("Bearer s3cret-authorization"),
            std::string::npos);  // sent intact

  std::string written, read;
  for (const auto& l : lines) {
    if (l.find("Wrote the following") != std::string::npos) written += dumped_text(l);
    if (l.find("Read the following") != std::string::npos) read += dumped_text(l);
  }
  EXPECT_NE(written.find("X-Seen: visible-req"), std::string::npos) << written;
  EXPECT_NE(written.find("Authorization: [censored]"), std::string::npos) << written;
  EXPECT_NE(written.find("X-Qrv-QrvSessionId: [censored]"), std::string::npos) << written;
  EXPECT_NE(read.find("X-Seen: visible-rsp"), std::string::npos) << read;
  EXPECT_NE(read.find("Set-Cookie: [censored]"), std::string::npos) << read;
  for (const auto& l : lines) EXPECT_EQ(dumped_text(l).find("s3cret"), std::string::npos) << l;
}

// The limit of every wait as the socket traces show it ("max_inactivity_ms:"
// and the number), for the writes and the waits for input.
std::vector<long> traced_waits(const std::vector<std::string>& lines) {
  std::vector<long> waits;
  for (const auto& l : lines) {
    if (l.find("Attempting write of") == std::string::npos &&
        l.find("Attemping poll for read") == std::string::npos)
      continue;
    const size_t at = l.find("max_inactivity_ms:");
    if (at != std::string::npos) waits.push_back(std::stol(l.substr(at + 18)));
  }
  return waits;
}

// A negative inactivity limit means waiting without limit: the default time
// limit of the whole request does not cut the waits short then. A time limit
// the caller set holds whatever the inactivity limit, and with an inactivity
// limit of 0 or more the default holds too.
TEST(HttpClient3, NegativeInactivityLimitWaitsWithoutTheDefaultTimeLimit) {
  const int k_unset = -2;
  const struct {
    const char* name;
    int inactivity_sec;
    int request_ms;  // k_unset: the default
    long lowest;     // of the traced waits
    long highest;
  } cases[] = {
      {"negative, the default", -1, k_unset, -1, -1},
      {"negative, a limit set", -1, 60000, 1, 60000},
      {"negative, no limit set", -1, -1, -1, -1},
      {"above the default, the default", 400, k_unset, 1, HttpClient3::kDefaultMaxRequestMs},
      {"within the default, the default", 7, k_unset, 1, 7000},
  };
  ScriptedServer server(answer_all(k_ok));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    {
      DebugCapture capture(DEB_SOCKET_OUT | DEB_SOCKET_IN);
      HttpClient3 client;
      if (c.request_ms != k_unset) client.max_request_ms(c.request_ms);
      HttpResponse2 rsp;
      EXPECT_EQ(client.send_request(rsp, get(server), c.inactivity_sec), 0);
      EXPECT_EQ(body(rsp), "hello");
      lines = capture.lines();
    }
    const std::vector<long> waits = traced_waits(lines);
    ASSERT_GE(waits.size(), 2u);  // the write and at least one wait for input
    for (long w : waits) {
      EXPECT_GE(w, c.lowest);
      EXPECT_LE(w, c.highest);
    }
  }
}

// A time limit the caller set ends a request to a silent server even when
// the waits themselves are unlimited.
TEST(HttpClient3, TimeLimitSetByTheCallerHoldsForUnlimitedWaits) {
  ScriptedServer server([](int, int fd, ScriptedServer& s) {
    if (s.read_request(fd).empty()) return;
    pollfd p = {fd, POLLIN, 0};  // silent until the client closes
    ::poll(&p, 1, 30000);
  });
  HttpClient3 client;
  client.max_request_ms(300);
  HttpResponse2 rsp;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.send_request(rsp, get(server), -1), SYS_ERROR_ETIMEDOUT);
  EXPECT_EQ(rsp.status(), HTTPSTATUS_REQUEST_TIMEOUT);
  EXPECT_EQ(rsp.reason(), "Request Time Limit Exceeded");
  EXPECT_LT(ms_since(start), 10000);
}

TEST(HttpClient3, StatisticsCountRequestsConnectsAndStatuses) {
  ScriptedServer server(answer_all(k_ok));
  ScriptedServer gone(answer_all("HTTP/1.1 404 Gone\r\nContent-Length: 0\r\n\r\n"));
  std::vector<std::string> lines;
  {
    DebugCapture capture(DEB_TRACE);
    {
      HttpClient3 client;
      HttpResponse2 rsp;
      EXPECT_EQ(client.send_request(rsp, get(server), 5), 0);
      EXPECT_EQ(client.send_request(rsp, get(server), 5), 0);
      EXPECT_EQ(client.send_request(rsp, get(gone), 5), 0);
      HttpRequest2 refused("http://127.0.0.1:1/p");
      EXPECT_NE(client.send_request(rsp, refused, 5), 0);
    }  // the statistics are printed when the client goes
    lines = capture.lines();
  }
  std::string requests, sockets;
  for (const auto& l : lines) {
    if (l.find("HTTP Request Statistics") != std::string::npos) requests = l;
    if (l.find("HTTP client socket statistics") != std::string::npos) sockets = l;
  }
  EXPECT_NE(requests.find("request counts\n     success: 3\n      failed: 1\n       total: 4"),
            std::string::npos)
      << requests;
  EXPECT_NE(requests.find("{(200|2)}"), std::string::npos) << requests;
  EXPECT_NE(requests.find("{(404|1)}"), std::string::npos) << requests;
  EXPECT_NE(requests.find("{(503|1)}"), std::string::npos) << requests;  // the refused connect
  // One connect per host: the second request to the first host reused its connection.
  EXPECT_NE(sockets.find("connect calls\n     success: 2\n      failed: 1\n       total: 3"),
            std::string::npos)
      << sockets;
}

// A reason is the server's text: control bytes in it reach the caller as they
// are, but the trace lines show them escaped.
TEST(HttpClient3, ReasonWithControlBytesIsTracedEscaped) {
  const std::string reason = "Gone\x1b]0;owned\x07\x1b[2J\x01";
  ScriptedServer server(answer_all("HTTP/1.1 410 " + reason + "\r\nContent-Length: 0\r\n\r\n"));
  std::vector<std::string> lines;
  {
    DebugCapture capture(DEB_TRACE);
    HttpClient3 client;
    HttpResponse2 rsp;
    EXPECT_EQ(client.send_request(rsp, get(server), 5), 0);
    EXPECT_EQ(rsp.reason(), reason);
    lines = capture.lines();
  }
  const std::string shown = "410 Gone\\x1B]0;owned\\x07\\x1B[2J\\x01";
  size_t traced = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_EQ(l.find('\x07'), std::string::npos) << l;
    if (l.find("returning, e:0, response: " + shown) != std::string::npos) ++traced;
    if (l.find("response status : " + shown + "\n") != std::string::npos) ++traced;
  }
  EXPECT_EQ(traced, 2u);
}

// Trailers are read and dropped: none may pass for a status line or add to
// the header block, whatever its shape.
TEST(HttpClient3, TrailersNeverReplaceTheStatusReasonOrHeaderBlock) {
  for (const auto& c : hostile::forged_trailers()) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(answer_once(c.reply()));
    HttpClient3 client;
    HttpResponse2 rsp;
    ASSERT_EQ(client.send_request(rsp, get(server), 10), 0);
    EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
    EXPECT_EQ(rsp.reason(), "Fine");
    EXPECT_EQ(rsp.version(), HTTPVERSION_11);
    EXPECT_EQ(hostile::lines_of(rsp.header()), hostile::trailer_reply_header());
    EXPECT_EQ(rsp.header().get_transfer_encoding(), HTTPTRANSFERENCODING_CHUNK);
    EXPECT_EQ(body(rsp), c.body);
  }
}

// A limit is a byte count taken literally: 0, and a negative count, take no
// body byte; an empty body always passes.
TEST(HttpClient3, BodyLimitIsALiteralByteCountNeverUnlimited) {
  qrvqd_test::LogCapture log;  // one refusal line per refused case
  for (const long long limit : hostile::body_limits()) {
    for (const auto& r : hostile::sized_replies()) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", " + r.framing + " body of " +
                   std::to_string(r.size));
      ScriptedServer server(answer_once(r.reply()));
      HttpClient3 client;
      client.max_body_size(limit);
      HttpResponse2 rsp;
      const int rc = client.send_request(rsp, get(server), 10);
      if (r.size <= hostile::effective_limit(limit)) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(rsp.status(), HTTPSTATUS_OK);
        EXPECT_EQ(rsp.body().size(), r.size);
        continue;
      }
      EXPECT_EQ(rc, SYS_ERROR_E2BIG);
      EXPECT_EQ(rsp.status(), HTTPSTATUS_INTERNAL_SERVER_ERROR);
      EXPECT_EQ(rsp.reason(), "Response Body Too Large");
      EXPECT_EQ(rsp.body().size(), 0u);
    }
  }
  ScriptedServer server(answer_once(hostile::SizedReply{"length", 1}.reply()));
  HttpClient3 client;
  client.max_body_size(size_t{0});
  HttpResponse2 rsp;
  EXPECT_EQ(client.send_request(rsp, get(server), 10), SYS_ERROR_E2BIG);
}

}  // namespace
}  // namespace vorn
