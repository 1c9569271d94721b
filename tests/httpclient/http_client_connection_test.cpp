// The non-blocking client connection against a scripted loopback peer:
// framing of every kind split at many places, keep-alive and close rules,
// interim responses, retries on a kept connection the peer closed, protocol
// errors, time-outs, deferred start errors and callback re-entrancy.
#include <vorn/HttpClientConnection.h>
#include <vorn/Selector2.h>

#include <gtest/gtest.h>

#include "hostile_replies.h"
#include "log_capture.h"
#include "loop_peer.h"
#include "socket_queues.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorn {
namespace {

using loop_peer::Conn;
using loop_peer::Gate;
using loop_peer::Request;
using loop_peer::Server;

// One delegate callback as the recorder saw it, copied at the moment of the call so that later
// changes on the connection cannot alter what a test checks.
struct Event {
  std::string kind;  // "header", "body", "close"
  int status = 0;
  // Left at UNDEFINED for a close event, since on_close never sets it; finished() skips close
  // events by their kind, not by this value.
  HttpContentStatus body_status = HTTPCONTENTSTATUS_UNDEFINED;
  std::string data;
  std::string reason;
  int err = 0;
};

// Delegate that appends one Event per callback. The hook runs after the event is stored, so a test
// can act on the connection (cancel it, delete it, read its response) from inside the callback
// itself.
class Recorder : public HttpClientConnection::Delegate {
 public:
  void on_header(HttpClientConnection& c, const HttpResponse2& rsp) override {
    Event e;
    e.kind = "header";
    e.status = rsp.status();
    e.body_status = rsp.body().status();
    // Whatever content the response already holds when the header callback fires is copied too, so
    // body() counts bytes that arrive together with the header.
    e.data.assign(reinterpret_cast<const char*>(rsp.content()), rsp.content_size());
    e.reason = rsp.reason();
    e.err = c.get_error();
    // Overwritten on every header and body callback, so once the request ends it holds the value
    // seen at the final one; the tests expect false there.
    outstanding_at_final = c.request_outstanding();
    events.push_back(e);
    // The hook is called last and gets the stored event; if it deletes the connection, nothing in
    // this method touches `c` afterwards.
    if (hook) hook(c, events.back());
  }
  void on_body(HttpClientConnection& c, const char* data, size_t n,
               HttpContentStatus status) override {
    Event e;
    e.kind = "body";
    e.body_status = status;
    // An error callback may pass a null pointer; the event's data then stays empty.
    if (data) e.data.assign(data, n);
    // Status and reason are read from the connection's current response, since this callback
    // carries only the bytes and their status.
    e.status = c.response()->status();
    e.reason = c.response()->reason();
    e.err = c.get_error();
    outstanding_at_final = c.request_outstanding();
    events.push_back(e);
    if (hook) hook(c, events.back());
  }
  // The hook is not run for a close, and a close carries no status or reason.
  void on_close(HttpClientConnection&, int err) override {
    Event e;
    e.kind = "close";
    e.err = err;
    events.push_back(e);
  }

  // The request has ended (a final header or body callback arrived).
  bool finished() const {
    // Any header or body event whose status is not CONTINUE ends the request: a header with
    // COMPLETE, or a body with COMPLETE or ERROR. A header with CONTINUE followed by body pieces
    // does not.
    for (const Event& e : events)
      if (e.kind != "close" && e.body_status != HTTPCONTENTSTATUS_CONTINUE) return true;
    return false;
  }
  std::string body() const {
    std::string b;
    // The data of header and body events in arrival order, so a body split over several callbacks
    // reads as one string.
    for (const Event& e : events)
      if (e.kind != "close") b += e.data;
    return b;
  }
  int headers() const {
    int n = 0;
    // The comparison adds 1 or 0.
    for (const Event& e : events) n += e.kind == "header";
    return n;
  }
  // Only meaningful once at least one event exists; callers use it after finished() or after
  // checking the event count.
  const Event& final_event() const { return events.back(); }
  void clear() { events.clear(); }

  std::vector<Event> events;
  // Starts true, so a false value can only come from a callback that saw no outstanding request.
  bool outstanding_at_final = true;
  std::function<void(HttpClientConnection&, const Event&)> hook;
};

// Fixture on the loopback test base; the helper below runs one exchange with the connection's hex
// dumps switched on.
class ConnectionTest : public loop_peer::LoopTest {
 protected:
  // The log of one request that the server answers with `reply` before it
  // waits for the close, with the connection's dumps on; `rec` gets the
  // events.
  std::vector<std::string> dumped_exchange(const std::string& reply, Recorder* rec) {
    // The server answers one request with the given bytes and then waits, so the close comes from
    // the client side and never cuts the reply short.
    Server s([&](int, Conn& c) {
      if (!c.read_request().ok) return;
      c.send(reply);
      c.wait_peer_close();
    });
    // The capture is set up before debug output is turned on, so every dump line of the exchange
    // is caught.
    qrvqd_test::LogCapture logs(VORN_LOG_DEBUG);
    Logger::set_debug(DEB_TRACE, "HttpClientConnectionDump");
    HttpClientConnection conn(rec, &sel);
    EXPECT_EQ(0, conn.send_request(get(s)));
    // EXPECT rather than ASSERT, so the debug flags are cleared and the log is returned even when
    // the exchange fails.
    EXPECT_TRUE(pump_until([&] { return rec->finished(); }));
    Logger::clear_debug();
    return logs.lines();
  }
};

// --- response framing ----------------------------------------------------------------

struct FramingCase {
  // Label printed in the trace of a failing case.
  const char* name;
  const char* response;
  // Needed for a body framed by the close: the client can only see its end when the peer hangs up.
  bool close_after;  // the peer closes right after sending
  int status;
  const char* body;
  // Checked as both a non-empty host and a live connection after the response.
  bool kept;  // the connection stays open for the next request
};

// Each row gives the status and body the client must report and whether it may keep the
// connection. For 204 and 304 a Content-Length of 9 still yields an empty body; HTTP/1.0 and a 5xx
// status close unless Keep-Alive is named; "foo, close" closes because close is one token of the
// list.
const FramingCase kFraming[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
    {"chunked",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false,
     200, "abcde", true},
    // A chunk size skips leading blanks and ends at the first byte that is
    // no hex digit.
    {"chunk_size_after_blanks",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 3\r\nabc\r\n\t2\r\nde\r\n 0\r\n\r\n",
     false, 200, "abcde", true},
    {"junk_after_chunk_size",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3xyz\r\nabc\r\n2 z\r\nde\r\n0\r\n\r\n",
     false, 200, "abcde", true},
    {"chunked_trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
     false, 200, "abc", true},
    {"read_to_close", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, 200, "until close", false},
    {"interim_100",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false, 201,
     "ok", true},
    {"interim_102",
     "HTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
     false, 200, "z", true},
    {"no_content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", false, 204, "", true},
    {"not_modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, 304, "",
     true},
    {"zero_length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 200, "", true},
    {"http10_closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
    {"http10_keep_alive",
     "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
     true},
    {"server_error_closes", "HTTP/1.1 503 Busy\r\nContent-Length: 1\r\n\r\nx", false, 503, "x",
     false},
    {"server_error_keep_alive",
     "HTTP/1.1 500 Oops\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false, 500, "x",
     true},
    {"connection_close", "HTTP/1.1 200 OK\r\nConnection: foo, close\r\nContent-Length: 1\r\n\r\nx",
     false, 200, "x", false},
};

TEST_F(ConnectionTest, EveryFramingArrivesWholeWhereverTheResponseIsSplit) {
  for (const FramingCase& fc : kFraming) {
    // Every response is sent under three split settings, so the parser meets it cut into
    // differently sized reads.
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
      SCOPED_TRACE(std::string(fc.name) + " piece " + std::to_string(piece));
      Server s([&](int, Conn& c) {
        if (!c.read_request().ok) return;
        c.send_split(fc.response, piece);
        // A peer that closes would make every connection look dropped, so only the read-to-close
        // case closes; the others wait for the client.
        if (!fc.close_after) c.wait_peer_close();
      });
      Recorder rec;
      HttpClientConnection conn(&rec, &sel);
      ASSERT_EQ(0, conn.send_request(get(s)));
      ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
      EXPECT_EQ(1, rec.headers());
      EXPECT_EQ(fc.status, rec.events.front().status);
      EXPECT_EQ(fc.body, rec.body());
      // Whatever the framing, the last callback must report COMPLETE, and by then the request must
      // no longer count as outstanding.
      EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, rec.final_event().body_status);
      EXPECT_FALSE(rec.outstanding_at_final);
      EXPECT_EQ(fc.kept, !conn.host().empty());
      EXPECT_EQ(fc.kept, !conn.dead());
    }
  }
}

// A HEAD response has no body: the Content-Length of 100 must not make the client wait for bytes.
TEST_F(ConnectionTest, HeadResponseCompletesWithTheHeaderDespiteItsLength) {
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    const Request r2 = c.read_request();
    // The second answer only goes out if the client really sent a second request on this same
    // connection.
    if (r2.ok) c.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  HttpRequest2 head = get(s);
  head.method(HTTPMETHOD_HEAD);
  ASSERT_EQ(0, conn.send_request(head));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, rec.final_event().body_status);
  EXPECT_EQ("", rec.body());
  // The same connection carries the next request: no body bytes were waited for.
  rec.clear();
  ASSERT_EQ(0, conn.send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ("abc", rec.body());
  // One accepted connection shows that both requests shared it.
  EXPECT_EQ(1, s.accepted());
}

// --- keep-alive and retry ----------------------------------------------------------------

TEST_F(ConnectionTest, KeptConnectionCarriesTheNextRequestToTheSameHost) {
  // The same reply to every request on each connection.
  Server s([](int, Conn& c) {
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  for (int i = 0; i < 3; ++i) {
    rec.clear();
    ASSERT_EQ(0, conn.send_request(get(s)));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    EXPECT_EQ("ok", rec.body());
  }
  // Three requests, one accept: the connection was kept and reused each time, and request_count
  // counts all three.
  EXPECT_EQ(1, s.accepted());
  EXPECT_EQ(3u, conn.request_count());
}

TEST_F(ConnectionTest, RequestToAnotherHostClosesTheOldConnectionFirst) {
  // Opened only when server A sees the client close its connection.
  Gate closed_a;
  Server a([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    if (c.wait_peer_close()) closed_a.open();
  });
  Server b([](int, Conn& c) {
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb");
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(a)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  rec.clear();
  ASSERT_EQ(0, conn.send_request(get(b)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ("b", rec.body());
  // Proves the first connection was closed once the request for the other host began.
  EXPECT_TRUE(closed_a.wait());
  EXPECT_EQ(b.host(), conn.host());
}

TEST_F(ConnectionTest, SendHeaderWhileARequestIsOutstandingIsRefused) {
  Gate answer;
  Server s([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    // Holding the answer keeps the first request outstanding while the second is tried.
    answer.wait();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s, "/first")));
  // The refused call returns 22 and leaves the first request in place: its response still arrives,
  // and request() still names it.
  EXPECT_EQ(22, conn.send_request(get(s, "/second")));
  answer.open();
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ("first", rec.body());
  EXPECT_EQ("/first", conn.request()->url().path());
}

// The peer closes an idle kept connection just as the next request reaches
// it: an idempotent request goes out again once on a new connection without
// any callback; one that may have had an effect is reported instead.
struct RetryCase {
  HttpMethod method;
  bool retried;
};

// GET and PUT are retried on a new connection; POST fails. Each request carries a body, so only
// the method differs.
TEST_F(ConnectionTest, ClosedKeptConnectionIsRetriedOnlyForIdempotentMethods) {
  for (const RetryCase rc : {RetryCase{HTTPMETHOD_GET, true}, RetryCase{HTTPMETHOD_PUT, true},
                             RetryCase{HTTPMETHOD_POST, false}}) {
    SCOPED_TRACE(static_cast<int>(rc.method));
    // `index` numbers the accepted connections: the first answers once, then reads the second
    // request and returns without answering. Later connections answer "2".
    Server s([](int index, Conn& c) {
      if (index == 0) {
        if (!c.read_request().ok) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
        c.read_request();  // the second request arrives, and the peer hangs up
        return;
      }
      loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2");
    });
    Recorder rec;
    HttpClientConnection conn(&rec, &sel);
    ASSERT_EQ(0, conn.send_request(get(s)));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    rec.clear();
    HttpRequest2 second = get(s);
    second.method(rc.method);
    second.set_content("x");
    ASSERT_EQ(0, conn.send_request(second));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    // A single event either way: the failed attempt produces no callback of its own.
    ASSERT_EQ(1u, rec.events.size());
    if (rc.retried) {
      EXPECT_EQ(200, rec.final_event().status);
      EXPECT_EQ("2", rec.body());
      EXPECT_EQ(2, s.accepted());
    } else {
      // Without a retry the lost connection becomes a socket error carrying error code 32 and an
      // ERROR body, and no second connection is opened.
      EXPECT_EQ(HTTPSTATUS_SOCKET_ERROR, rec.final_event().status);
      EXPECT_EQ(32, rec.final_event().err);
      EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, rec.final_event().body_status);
      EXPECT_EQ(1, s.accepted());
    }
  }
}

TEST_F(ConnectionTest, SecondCloseBeforeAnyResponseIsASocketError) {
  // The client retries only once: after the second unanswered close it reports the error.
  Server s([](int, Conn& c) { c.read_request(); });  // every connection hangs up unanswered
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  ASSERT_EQ(1u, rec.events.size());
  EXPECT_EQ(HTTPSTATUS_SOCKET_ERROR, rec.final_event().status);
  EXPECT_EQ(32, rec.final_event().err);
  EXPECT_EQ(2, s.accepted());  // the first attempt and its one retry
}

TEST_F(ConnectionTest, IdleCloseByThePeerReachesOnCloseOnly) {
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    // Returning right after the answer closes an otherwise idle kept connection.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s)));
  // The header event already ends the request, since the one-byte body comes with it; the peer's
  // close then reaches on_close as a second event.
  ASSERT_TRUE(pump_until([&] { return rec.events.size() == 2; }));
  EXPECT_EQ("header", rec.events[0].kind);
  EXPECT_EQ("close", rec.events[1].kind);
  EXPECT_EQ(32, rec.events[1].err);
  // A connection the peer closed no longer counts as held for any host.
  EXPECT_TRUE(conn.host().empty());
}

// Bytes arriving while no request is outstanding answer nothing: the client drops the connection
// and calls no delegate method.
TEST_F(ConnectionTest, DataOnAnIdleConnectionClosesItWithoutCallback) {
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    c.read_bytes(1, 300);  // a pause, so the junk arrives as a read of its own
    c.send("junk");
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  // finished() already holds after the answer, so the test keeps pumping until the junk has been
  // read and the connection died.
  ASSERT_TRUE(pump_until([&] { return conn.dead(); }));
  EXPECT_EQ(1u, rec.events.size());
  EXPECT_TRUE(conn.host().empty());
}

// Bytes behind a complete response answer no request: a connection that
// carried them must not be kept, or they would be read as the answer to the
// next request on it.
TEST_F(ConnectionTest, BytesBehindACompleteResponseAreNeverTheNextAnswer) {
  // Each complete response is followed by stale bytes; the second request must get "fresh" on a
  // new connection, hence two accepts.
  for (const char* first : loop_peer::kCompleteResponses) {
    SCOPED_TRACE(first);
    Server s(loop_peer::stale_bytes_behind(first));
    Recorder rec;
    HttpClientConnection conn(&rec, &sel);
    ASSERT_EQ(0, conn.send_request(get(s)));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    rec.clear();
    ASSERT_EQ(0, conn.send_request(get(s)));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    EXPECT_EQ("fresh", rec.body());
    EXPECT_EQ(2, s.accepted());
  }
}

// --- failures -------------------------------------------------------------------------

TEST_F(ConnectionTest, MalformedStatusLinesAreProtocolErrors) {
  // Version 2.0, codes of two or four digits, a foreign protocol name, a missing code, a code
  // below 100, a header line without a colon, a list in Content-Length, a bare line feed, a NUL, a
  // lone carriage return and version 1.10 must each be refused.
  const std::string lines[] = {
      "HTTP/2.0 200 OK\r\n\r\n",
      "HTTP/1.1 20 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "ICY 200 OK\r\n\r\n",
      "HTTP/1.1 abc\r\n\r\n",
      "HTTP/1.1 099 Low\r\n\r\n",
      "HTTP/1.1 200 OK\r\nBad Line\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\n",
      // Lines a proxy in front could read another way.
      "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n",
      std::string("HTTP/1.1 200 O") + '\0' + "K\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 O\rK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.10 200 OK\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Server s([&](int, Conn& c) {
      if (!c.read_request().ok) return;
      c.send(line);
      c.wait_peer_close();
    });
    Recorder rec;
    HttpClientConnection conn(&rec, &sel);
    ASSERT_EQ(0, conn.send_request(get(s)));
    // Every refused line gives one event: a protocol error with error code 71 and an ERROR body,
    // and the connection dies.
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    ASSERT_EQ(1u, rec.events.size());
    EXPECT_EQ(HTTPSTATUS_PROTOCOL_ERROR, rec.final_event().status);
    EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, rec.final_event().body_status);
    EXPECT_EQ(71, rec.final_event().err);
    // find returns 0 only when the reason begins with the prefix; the port changes from run to
    // run, so only the prefix is compared.
    EXPECT_EQ(0u, rec.final_event().reason.find("malformed http header from host 127.0.0.1:"));
    EXPECT_TRUE(conn.dead());
  }
}

// Beyond its three digits and its line ends the status line is read as it
// comes: a version token cut short is the version it begins, and the reason
// is the text from the first non-blank byte after the code, control bytes
// and all.
TEST_F(ConnectionTest, StatusLineReasonStartsAtTheFirstNonBlankAfterTheCode) {
  // Each line gets the same line end, length header and two-byte body, so only the status line
  // differs between cases.
  const struct {
    const char* name;
    std::string line;
    int status;
    std::string reason;
  } cases[] = {
      {"two blanks before the code", "HTTP/1.1  202 Taken", 202, "Taken"},
      {"tab before the code", "HTTP/1.1\t203 Other", 203, "Other"},
      {"tab before the reason", "HTTP/1.1 200\tFine ", 200, "Fine "},
      {"reason glued to the code", "HTTP/1.1 200OK", 200, "OK"},
      {"control bytes in the reason", "HTTP/1.1 404 No\x1b[2J\x01\x7f", 404, "No\x1b[2J\x01\x7f"},
      {"blanks only after the code", "HTTP/1.1 201 \t", 201, "OK"},
      // A version cut short reads as the version it begins.
      {"version cut short", "HTTP/1. 200 Short", 200, "Short"},
      {"version cut shorter", "HTTP/1 200 Shorter", 200, "Shorter"},
  };
  // A reason made only of blanks comes out as "OK"; every other reason keeps its trailing blanks
  // and control bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s([&](int, Conn& conn) {
      if (!conn.read_request().ok) return;
      conn.send(c.line + "\r\nContent-Length: 2\r\n\r\nok");
      conn.wait_peer_close();
    });
    Recorder rec;
    HttpClientConnection conn(&rec, &sel);
    ASSERT_EQ(0, conn.send_request(get(s)));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    EXPECT_EQ(c.status, rec.final_event().status);
    EXPECT_EQ(c.reason, rec.final_event().reason);
    EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, rec.final_event().body_status);
    EXPECT_EQ("ok", rec.body());
  }
}

// A header name is everything before the colon: a response is refused only
// for a name holding white space or a control byte.
TEST_F(ConnectionTest, HeaderNamesAreEverythingBeforeTheColon) {
  // Only the tab and the DEL byte make a name be refused; an empty name and bytes above 127 are
  // accepted.
  const struct {
    const char* name;
    std::string line;
    bool accepted;
  } cases[] = {
      {"at sign", "X@Y: 1", true},
      {"slash", "a/b: 1", true},
      {"empty", ": 1", true},
      {"high bytes", "X-\xc3\xa9: 1", true},
      {"tab before the colon", "X-A\t: 1", false},
      {"DEL", "X\x7f: 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s([&](int, Conn& conn) {
      if (!conn.read_request().ok) return;
      conn.send("HTTP/1.1 200 OK\r\n" + c.line + "\r\nContent-Length: 2\r\n\r\nok");
      conn.wait_peer_close();
    });
    std::string field = "(none)";
    Recorder rec;
    // The hook notes the first header field at each callback; `field` stays "(none)" when the
    // response holds no header.
    rec.hook = [&](HttpClientConnection& hc, const Event&) {
      const HttpHeader2& h = hc.response()->header();
      if (h.count() > 0) field = h.begin()->first + "=" + h.begin()->second;
    };
    HttpClientConnection conn(&rec, &sel);
    ASSERT_EQ(0, conn.send_request(get(s)));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    if (c.accepted) {
      EXPECT_EQ(200, rec.final_event().status);
      EXPECT_EQ("ok", rec.body());
      // The first field must be this line's name with the value "1": the name is everything before
      // the first colon, and the blank after the colon is not part of the value.
      EXPECT_EQ(c.line.substr(0, c.line.find(':')) + "=1", field);
    } else {
      EXPECT_EQ(HTTPSTATUS_PROTOCOL_ERROR, rec.final_event().status);
    }
  }
}

// Repeated names join into one comma-separated line, Host among them.
TEST_F(ConnectionTest, RepeatedHeaderNamesJoinIntoOneLine) {
  // Names match regardless of case: the first spelling and position are kept, and later values
  // join after a comma, giving "a,b" and "1,2".
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send(
        "HTTP/1.1 200 OK\r\nHost: a\r\nX-A: 1\r\nhost: b\r\nx-a: 2\r\nContent-Length: 2\r\n\r\nok");
    c.wait_peer_close();
  });
  std::vector<std::pair<std::string, std::string>> lines;
  Recorder rec;
  rec.hook = [&](HttpClientConnection& hc, const Event&) {
    lines = hostile::lines_of(hc.response()->header());
  };
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(200, rec.final_event().status);
  EXPECT_EQ("ok", rec.body());
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"Host", "a,b"}, {"X-A", "1,2"}, {"Content-Length", "2"}}));
}

// White space before the status line is dropped as it is read: a server
// sending nothing else never makes it pile up in the read buffer, and a
// response behind it is still read.
TEST_F(ConnectionTest, BlankLinesBeforeTheStatusLineNeverPileUp) {
  // `delivered` is set by the server once its blank lines are sent; `answer` holds back the real
  // response until the test has measured the buffer.
  std::atomic<bool> delivered{false};
  Gate answer;
  Server s(loop_peer::blank_lines_then(&delivered, &answer,
                                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s)));
  // Every blank line has been read by the client.
  ASSERT_TRUE(pump_until([&] {
    // Every blank byte has been taken in once the server reports them sent and the client socket's
    // receive queue is empty; an early finish also ends the wait, and is then caught below.
    return rec.finished() || (delivered && qrvqd_test::receive_queue_empty(conn.sock()));
  }));
  // Both values are taken before the gate opens, so the response cannot arrive in between.
  const bool waiting = !rec.finished();
  const size_t held = conn.read_buffer_size();
  // The gate opens before any ASSERT, so a failing check cannot leave the server thread blocked on
  // it.
  answer.open();
  ASSERT_TRUE(waiting) << rec.final_event().reason;
  // A buffer well under 64 KiB shows the blank lines were dropped as they were read, not held.
  EXPECT_LT(held, 64u * 1024);
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(200, rec.final_event().status);
  EXPECT_EQ("ok", rec.body());
}

TEST_F(ConnectionTest, HeaderThatNeverEndsIsRefusedPastTheLimit) {
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nX-Big: ");
    // A single value of 1100 KiB without a line end, so the header never finishes and the limit
    // must be reached.
    c.send(std::string(1100 * 1024, 'a'));
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(HTTPSTATUS_PROTOCOL_ERROR, rec.final_event().status);
}

// A chunk head that never ends must not keep the read buffer growing: the
// size line is refused past 4 KiB, the trailers past the header limit.
TEST_F(ConnectionTest, ChunkHeadThatNeverEndsIsRefusedPastTheLimit) {
  // An endless chunk extension, an endless run of zero digits in the size, and after the last
  // chunk an endless series of trailer lines, each line short but their total growing.
  const struct {
    const char* name;
    std::string start;
    std::string filler;
  } cases[] = {
      {"size line", "1;ext=", std::string(1024, 'a')},
      {"size line of digits", "", std::string(1024, '0')},
      {"trailers", "0\r\n",
       "X-Trailer: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s([&](int, Conn& conn) {
      if (!conn.read_request().ok) return;
      conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start);
      // Until the client goes, or 32 MiB: a client that never refuses fails
      // the test by its deadline instead of filling the memory.
      for (size_t sent = 0; sent < (32u << 20); sent += c.filler.size()) {
        if (::send(conn.fd(), c.filler.data(), c.filler.size(), MSG_NOSIGNAL) <= 0) return;
      }
      conn.wait_peer_close();
    });
    Recorder rec;
    HttpClientConnection conn(&rec, &sel);
    ASSERT_EQ(0, conn.send_request(get(s)));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    EXPECT_EQ(HTTPSTATUS_PROTOCOL_ERROR, rec.final_event().status);
    EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, rec.final_event().body_status);
    EXPECT_EQ(71, rec.final_event().err);
    EXPECT_TRUE(conn.dead());
  }
}

// Hands bytes to the connection as its read side does, without a socket.
class Fed : public HttpClientConnection {
 public:
  Fed(Delegate* d, Selector2* s) : HttpClientConnection(d, s) {}
  using HttpClientConnection::on_data;
};

// A chunk longer than the header limit that one read brings whole but for
// its final line feed is data still to come, not a line that never ends.
TEST_F(ConnectionTest, LongChunkOneByteShortWaitsForTheRest) {
  // 1536 KiB is 1572864 bytes, which is 0x180000: exactly the chunk size written in hex below.
  const std::string data(1536 * 1024, 'd');
  Recorder rec;
  Fed conn(&rec, &sel);
  HttpRequest2 req("http://127.0.0.1:9/");
  req.method(HTTPMETHOD_GET);
  // send_request gives the connection a request to answer; the response bytes come only from
  // on_data.
  ASSERT_EQ(0, conn.send_request(req));
  // The chunk data is followed by its carriage return but not its line feed, so the chunk is still
  // incomplete.
  std::string in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n180000\r\n" + data + "\r";
  size_t consumed = 0;
  // `consumed` reports how many bytes the connection took; the rest are kept and handed in again
  // with the next bytes, as a read side would.
  conn.on_data(&in[0], in.size(), &consumed);
  ASSERT_FALSE(rec.finished()) << rec.final_event().reason;
  in.erase(0, consumed);
  in += "\n0\r\n\r\n";
  conn.on_data(&in[0], in.size(), &consumed);
  ASSERT_TRUE(rec.finished());
  EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, rec.final_event().body_status);
  EXPECT_EQ(200, rec.final_event().status);
  // Compared with == so that a failure prints only the size, not 1.5 MiB of body.
  EXPECT_TRUE(rec.body() == data) << rec.body().size();
}

// The first chunk is delivered as a CONTINUE event before the bad size "zz" arrives; the body then
// ends in an ERROR event carrying a protocol error and error code 71.
TEST_F(ConnectionTest, MalformedChunkAfterTheHeaderFailsTheBody) {
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
    // A pause, so the bad chunk arrives after the good one has already been delivered.
    c.read_bytes(1, 200);
    c.send("zz\r\nxx\r\n");
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  ASSERT_EQ(2u, rec.events.size());
  EXPECT_EQ("abc", rec.events[0].data);
  EXPECT_EQ(HTTPCONTENTSTATUS_CONTINUE, rec.events[0].body_status);
  EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, rec.events[1].body_status);
  EXPECT_EQ(HTTPSTATUS_PROTOCOL_ERROR, rec.events[1].status);
  EXPECT_EQ(71, rec.events[1].err);
}

TEST_F(ConnectionTest, PeerCloseInsideALengthFramedBodyIsAFailure) {
  Server s([](int, Conn& c) {
    if (!c.read_request().ok) return;
    // Three of the ten promised bytes are sent, and then the server returns and closes.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  ASSERT_EQ(0, conn.send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, rec.final_event().body_status);
  // The early close is reported as a socket error, not as a short body that completed.
  EXPECT_EQ(HTTPSTATUS_SOCKET_ERROR, rec.final_event().status);
}

TEST_F(ConnectionTest, ServerThatNeverAnswersTimesOut) {
  Server s([](int, Conn& c) {
    c.read_request();
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  HttpRequest2 r = get(s);
  // The server reads the request and never answers, so this timeout is what ends the request.
  r.request_timeout(1);
  ASSERT_EQ(0, conn.send_request(r));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(HTTPSTATUS_READ_TIMEOUT, rec.final_event().status);
  // The reason must begin with the host and the error code 110; later text is not compared.
  EXPECT_EQ(0u, rec.final_event().reason.find("read timeout host: " + s.host() + " e: 110"));
}

TEST_F(ConnectionTest, RefusedConnectIsASocketError) {
  unsigned short port;
  {
    // The server exists only to obtain a port; once it has been destroyed, the connect to that
    // port is expected to be refused.
    Server gone([](int, Conn&) {});
    port = gone.port();
  }
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  HttpRequest2 r("http://127.0.0.1:" + std::to_string(port) + "/");
  r.method(HTTPMETHOD_GET);
  ASSERT_EQ(0, conn.send_request(r));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(HTTPSTATUS_SOCKET_ERROR, rec.final_event().status);
  // The connect failure arrives as a callback with socket error status and error code 111, not as
  // a failing call.
  EXPECT_EQ(111, rec.final_event().err);
}

TEST_F(ConnectionTest, StartErrorsAreReportedLaterAndOnlyTheFirst) {
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  HttpRequest2 r;
  r.method(HTTPMETHOD_GET);
  // A relative URL with no host, and send_header is given an empty host.
  r.url().reset("/relative");
  // The start still returns 0: the error is held and reported later.
  ASSERT_EQ(0, conn.send_header(std::string(), r, HTTPCONTENTSTATUS_COMPLETE));
  EXPECT_TRUE(rec.events.empty());  // never from inside the starting call
  // The error arrives on a later pass of the loop as exactly one event with status INVALID_URL.
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  ASSERT_EQ(1u, rec.events.size());
  EXPECT_EQ(HTTPSTATUS_INVALID_URL, rec.final_event().status);
  EXPECT_EQ("host header missing host:  e: 22", rec.final_event().reason);
  EXPECT_FALSE(rec.outstanding_at_final);

  rec.clear();
  // A host name that cannot be resolved fails the same deferred way, as a resolve error, and
  // leaves no host recorded.
  ASSERT_EQ(0, conn.send_header("no.such.host.invalid:80", r, HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(HTTPSTATUS_RESOLVE_ERROR, rec.final_event().status);
  EXPECT_TRUE(conn.host().empty());
}

// --- request bodies ---------------------------------------------------------------------

TEST_F(ConnectionTest, ExpectContinueHoldsTheBodyUntilTheInterimAnswer) {
  // Written by the server thread and read only after the exchange has ended.
  std::string seen_head, seen_body;
  Server s([&](int, Conn& c) {
    const Request r = c.read_request();
    if (!r.ok) return;
    seen_head = r.head;
    c.send("HTTP/1.1 100 Continue\r\n\r\n");
    c.expect_continue_sent();
    // Seven bytes, the length of "payload": the body must arrive only after the 100 Continue was
    // sent.
    seen_body = c.read_bytes(7);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  HttpRequest2 r = get(s, "/upload");
  r.method(HTTPMETHOD_POST);
  r.set_expect_continue(true);
  r.set_content("payload");
  ASSERT_EQ(0, conn.send_request(r));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ(200, rec.final_event().status);
  // The 100 Continue is not passed to the delegate; only the final 200 header is.
  EXPECT_EQ(1, rec.headers());  // the interim answer is not shown
  EXPECT_NE(std::string::npos, seen_head.find("Expect: 100-continue"));
  EXPECT_EQ("payload", seen_body);
}

TEST_F(ConnectionTest, StreamedChunkedBodyEndsWithAnEmptyPiece) {
  std::string seen_body;
  Server s([&](int, Conn& c) {
    const Request r = c.read_request();
    if (!r.ok) return;
    seen_body = r.body;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  HttpRequest2 r = get(s, "/stream");
  r.method(HTTPMETHOD_POST);
  r.header().set_chunked();
  // CONTINUE tells the connection that body pieces will follow through send_body; pumping until
  // nothing is pending lets the header go out first.
  ASSERT_EQ(0, conn.send_header(r, HTTPCONTENTSTATUS_CONTINUE));
  ASSERT_TRUE(pump_until([&] { return !conn.pending(); }));
  EXPECT_EQ(0, conn.send_body("part1-", 6, HTTPCONTENTSTATUS_CONTINUE));
  EXPECT_EQ(0, conn.send_body("part2", 5, HTTPCONTENTSTATUS_CONTINUE));
  // An empty piece ends the chunked body even though its status is CONTINUE, so the later piece is
  // refused with 22 and never sent.
  EXPECT_EQ(0, conn.send_body("", 0, HTTPCONTENTSTATUS_CONTINUE));
  EXPECT_EQ(22, conn.send_body("late", 4, HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  // The server sees the decoded body, eleven bytes without the chunk framing.
  EXPECT_EQ("part1-part2", seen_body);
}

TEST_F(ConnectionTest, LengthBodySuppliedTooLongIsCutToTheDeclaredLength) {
  std::string seen_body;
  Server s([&](int, Conn& c) {
    const Request r = c.read_request();
    if (!r.ok) return;
    seen_body = r.body;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.wait_peer_close();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  HttpRequest2 r = get(s, "/len");
  r.method(HTTPMETHOD_POST);
  // The declared length is 6 but eight bytes are supplied in two pieces of four; only the first
  // six go out.
  r.header().set_content_length(6);
  r.header().set_transfer_encoding(HTTPTRANSFERENCODING_WITH_CONTENT_LENGTH);
  ASSERT_EQ(0, conn.send_header(r, HTTPCONTENTSTATUS_CONTINUE));
  // Still connecting: the pieces are held and go out with the header.
  EXPECT_EQ(0, conn.send_body("abcd", 4, HTTPCONTENTSTATUS_CONTINUE));
  // Both pieces are accepted while the connect is still going on, and are held until the header is
  // written.
  EXPECT_EQ(0, conn.send_body("efgh", 4, HTTPCONTENTSTATUS_COMPLETE));
  ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
  EXPECT_EQ("abcdef", seen_body);
}

TEST_F(ConnectionTest, SendBodyWithErrorAbortsWithoutCallback) {
  Gate closed;
  Server s([&](int, Conn& c) {
    if (c.wait_peer_close()) closed.open();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  HttpRequest2 r = get(s, "/abort");
  r.method(HTTPMETHOD_POST);
  r.header().set_chunked();
  ASSERT_EQ(0, conn.send_header(r, HTTPCONTENTSTATUS_CONTINUE));
  ASSERT_TRUE(pump_until([&] { return !conn.pending(); }));
  // An ERROR piece aborts the request: the call returns 32, the request is no longer outstanding,
  // and the server sees the close.
  EXPECT_EQ(32, conn.send_body(nullptr, 0, HTTPCONTENTSTATUS_ERROR));
  EXPECT_FALSE(conn.request_outstanding());
  EXPECT_TRUE(closed.wait());
  // One more loop pass without waiting, so any callback left pending would appear before the check
  // below.
  sel.dispatch(0, nullptr);
  EXPECT_TRUE(rec.events.empty());
}

// --- re-entrancy --------------------------------------------------------------------------

TEST_F(ConnectionTest, CancelInsideAContinueCallbackStopsTheResponse) {
  Gate closed;
  Server s([&](int, Conn& c) {
    if (!c.read_request().ok) return;
    // Five of the hundred promised body bytes, so the first callback arrives with CONTINUE and
    // more data would follow.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    if (c.wait_peer_close()) closed.open();
  });
  Recorder rec;
  HttpClientConnection conn(&rec, &sel);
  // The hook cancels on the very first callback; the checks below then expect no further event and
  // no outstanding request.
  rec.hook = [](HttpClientConnection& c, const Event&) { c.cancel(); };
  ASSERT_EQ(0, conn.send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return !rec.events.empty(); }));
  EXPECT_TRUE(closed.wait());
  sel.dispatch(0, nullptr);
  EXPECT_EQ(1u, rec.events.size());
  EXPECT_FALSE(conn.request_outstanding());
}

TEST_F(ConnectionTest, DelegateMayDestroyTheConnectionInAFinalCallback) {
  Server s([](int, Conn& c) {
    loop_peer::serve_forever(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  Recorder rec;
  // On the heap, so the hook can delete it from inside the final callback; any use of itself by
  // the connection after that callback would touch freed memory.
  HttpClientConnection* conn = new HttpClientConnection(&rec, &sel);
  rec.hook = [&](HttpClientConnection& c, const Event& e) {
    if (e.body_status != HTTPCONTENTSTATUS_CONTINUE) {
      EXPECT_EQ(&c, conn);
      delete conn;
      conn = nullptr;
    }
  };
  ASSERT_EQ(0, conn->send_request(get(s)));
  ASSERT_TRUE(pump_until([&] { return conn == nullptr; }));
  EXPECT_EQ("hello", rec.body());
}

// --- credentials in traces -------------------------------------------------------------

// The printable column of every hex dump line, joined, so that a secret cut
// across two dump lines is still found.
std::string dump_text(const std::vector<std::string>& lines) {
  // Text between each pair of '|' bars on every line, joined across lines, then a newline and all
  // lines as they are. Parts "|Bearer Au|" and "|thSecret|" on two lines join into "Bearer
  // AuthSecret".
  std::string ascii, plain;
  for (const std::string& l : lines) {
    plain += l;
    size_t pos = 0;
    while ((pos = l.find('|', pos)) != std::string::npos) {
      // After a closing bar the search resumes past it, so "|a| |b|" gives "a" and "b" and never
      // the blank between them.
      const size_t end = l.find('|', pos + 1);
      if (end == std::string::npos) break;
      ascii += l.substr(pos + 1, end - pos - 1);
      pos = end + 1;
    }
  }
  // Both forms are searched, so a secret is caught whether it appears in the printable column or
  // anywhere in the raw text.
  return ascii + "\n" + plain;
}

TEST_F(ConnectionTest, TracesAndDumpsNeverShowCredentials) {
  Server s([](int, Conn& c) {
    loop_peer::serve_forever(c,
                             "HTTP/1.1 200 OK\r\nSet-Cookie: sess=SetCookieSecret\r\n"
                             "Content-Length: 2\r\n\r\nok");
  });
  HttpRequest2 r = get(s);
  r.header().set("Authorization", "Bearer AuthSecretValue");
  r.header().set("Cookie", "sid=CookieSecretValue");
  r.header().set("X-Visible", "shown-value");
  // Once with dump output on and once with traces only; the "on_data() len:" line must appear
  // exactly when dumps are on.
  for (const bool dumps : {true, false}) {
    SCOPED_TRACE(dumps ? "with dumps" : "traces only");
    qrvqd_test::LogCapture logs(VORN_LOG_DEBUG);
    Logger::set_debug(DEB_TRACE, dumps ? "HttpClientConnection|HttpClientConnectionDump"
                                       : "HttpClientConnection");
    Recorder rec;
    HttpClientConnection conn(&rec, &sel);
    ASSERT_EQ(0, conn.send_request(r));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    Logger::clear_debug();
    const std::vector<std::string> lines = logs.lines();
    const std::string all = dump_text(lines);
    EXPECT_TRUE(logs.contains("shown-value"));  // the request header is traced...
    EXPECT_TRUE(logs.contains("[censored]"));   // ...with its credentials replaced
    EXPECT_EQ(dumps, logs.contains("on_data() len:"));
    // None of the three secrets may appear, whether sent in the request or received in the
    // response.
    for (const char* secret : {"AuthSecretValue", "CookieSecretValue", "SetCookieSecret"})
      EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
    if (dumps) {
      // With dumps, the received Set-Cookie line is shown with its value replaced.
      EXPECT_NE(std::string::npos, all.find("Set-Cookie: [censored]"));
    }
  }
}

// A refused status line is the peer's text, line feeds and terminal
// sequences included: its dump shows it as hex, never copied into the log
// where it would forge a line or drive a terminal.
TEST_F(ConnectionTest, RefusedStatusLinesAreDumpedNotCopied) {
  // One line with a bare line feed and an escape sequence inside a header, and one with a foreign
  // protocol name; both must be refused and dumped.
  const std::string lines[] = {
      "HTTP/1.1 200 OK\nFORGED line\x1b[2J\r\nContent-Length: 0\r\n\r\n",
      "SPDY/3 200 \x1b[2J\nFORGED line\r\n\r\n",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Recorder rec;
    const std::vector<std::string> logged = dumped_exchange(line, &rec);
    EXPECT_EQ(HTTPSTATUS_PROTOCOL_ERROR, rec.final_event().status);
    bool refusal_logged = false;
    for (const std::string& l : logged) {
      refusal_logged |= l.find("Cannot deserialize HttpResponse2.") != std::string::npos;
      // No logged line may carry an escape byte, hold a line feed that starts a forged line, or
      // begin with "FORGED" as if it were a line of its own.
      EXPECT_EQ(std::string::npos, l.find('\x1b')) << l;
      EXPECT_EQ(std::string::npos, l.find("\nFORGED")) << l;
      EXPECT_NE(0u, l.find("FORGED")) << l;
    }
    EXPECT_TRUE(refusal_logged);
  }
}

// The dump of a malformed chunk shows its head and its tail: credentials in
// either (a trailer line, say) are censored like everywhere else.
TEST_F(ConnectionTest, MalformedChunkDumpCensorsCredentialLines) {
  Recorder rec;
  // The bad size "zz" and a hundred 'p' bytes, then a trailer line carrying a token, make one
  // malformed chunk whose dump shows its start and its end.
  const std::string all = dump_text(
      dumped_exchange("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz" +
                          std::string(100, 'p') + "\r\nX-Api-Token: TrailerSecretValue\r\n",
                      &rec));
  EXPECT_EQ(HTTPCONTENTSTATUS_ERROR, rec.final_event().body_status);
  // The 'p' bytes prove the chunk's tail made it into the dump, so the missing token was censored
  // and not simply left out.
  EXPECT_NE(std::string::npos, all.find("pppp"));  // the tail was dumped
  EXPECT_EQ(std::string::npos, all.find("TrailerSecret"));
}

TEST_F(ConnectionTest, TrailersNeverReplaceTheStatusReasonOrHeaderBlock) {
  // In every forged case the status, the reason "Fine", the body and the header block must stay
  // those of the real response, both in the final callback and in the connection's response
  // afterwards.
  for (const auto& c : hostile::forged_trailers()) {
    SCOPED_TRACE(c.name);
    const std::string reply = c.reply();
    Server s([&](int, Conn& conn) {
      if (!conn.read_request().ok) return;
      conn.send(reply);
      conn.wait_peer_close();
    });
    Recorder rec;
    HttpClientConnection conn(&rec, &sel);
    ASSERT_EQ(0, conn.send_request(get(s)));
    ASSERT_TRUE(pump_until([&] { return rec.finished(); }));
    EXPECT_EQ(HTTPCONTENTSTATUS_COMPLETE, rec.final_event().body_status);
    EXPECT_EQ(200, rec.final_event().status);
    EXPECT_EQ("Fine", rec.final_event().reason);
    EXPECT_EQ(c.body, rec.body());
    EXPECT_EQ(200, conn.response()->status());
    EXPECT_EQ(hostile::trailer_reply_header(), hostile::lines_of(conn.response()->header()));
  }
}

}  // namespace
}  // namespace vorn
