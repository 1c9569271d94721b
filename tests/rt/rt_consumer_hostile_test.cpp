// The RT consumer against a hostile record server and a multi-threaded
// application: a bounded queue, bounded logs, a deadline for frames that
// never complete, and a dispatch that another thread's disconnect wakes.
#include <gtest/gtest.h>

#include <vorn/RT_Consumer.h>

#include "rt/RT_ConsumerImpl.h"
#include "rt_consumer_fixture.h"
#include "rt_log_capture.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace rtcons;

class HostileServerTest : public ConsumerTest {};

// ---------------------------------------------------------------------------
// A dispatch waiting on another thread while the application disconnects
// ---------------------------------------------------------------------------

// The usual shutdown: the main thread disconnects, then joins the thread
// that dispatches. That dispatch must come back, with RT_E_NO_CONN, whatever
// its time limit.
TEST_F(HostileServerTest, DisconnectFromAnotherThreadEndsAWaitingDispatch) {
  for (int wait_ms : {-1, 5000}) {
    SCOPED_TRACE(wait_ms);
    connect_sync();
    std::promise<rt_errno> result;
    std::future<rt_errno> done = result.get_future();
    std::thread dispatcher([&] { result.set_value(consumer->dispatch(wait_ms)); });
    // Once this thread holds the lock while in_dispatch is set, the
    // dispatcher has let go of it: it waits on the notify socket.
    for (;;) {
      consumer->lock();
      const bool waiting = consumer->impl->in_dispatch;
      consumer->unlock();
      if (waiting) break;
      std::this_thread::yield();
    }
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(RT_NO_ERROR, consumer->disconnect(false));
    const bool returned = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) consumer->impl->connection.wake_application();  // let the thread end
    dispatcher.join();
    EXPECT_TRUE(returned) << "dispatch still waiting after the disconnect";
    EXPECT_EQ(RT_E_NO_CONN, done.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_FALSE(consumer->is_connected());
  }
}

// ---------------------------------------------------------------------------
// Memory and time a server can make the consumer spend
// ---------------------------------------------------------------------------

// Messages of `fields` fields of 250 bytes each, field 1 numbering them.
std::string flood_json(int tag, int count, int fields) {
  const std::string filler(250, 'x');
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += std::string(i ? ", " : "") + "{\"tag\": " + std::to_string(tag) +
           ", \"fields\": [[1, \"f" + std::to_string(i) + "\"]";
    for (int f = 2; f <= fields; ++f) out += ", [" + std::to_string(f) + ", \"" + filler + "\"]";
    out += "]}";
  }
  return out;
}

// A flood the application does not keep up with: the connection stops
// reading once the queue holds the bytes it may hold, and everything still
// arrives, in order, once the application dispatches again.
TEST_F(HostileServerTest, QueueBoundedByBytesPausesReadingAndLosesNothing) {
  const size_t limit = 128 * 1024;
  consumer->impl->connection.set_max_queued_bytes(limit);
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  // 200 messages of 10 KB: 2 MB, sixteen times the bound.
  const int n = 200;
  server.command("\"cmd\": \"send\", \"background\": true, \"msgs\": [" + flood_json(1, n, 40) +
                 "]");
  ConsumerConnection& conn = consumer->impl->connection;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (conn.read_pauses() < 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_GE(conn.read_pauses(), 3u) << "queued " << conn.get_queued_bytes() << " bytes";
  // Over the bound by at most the message that filled it.
  EXPECT_GE(conn.get_queued_bytes(), limit);
  EXPECT_LE(conn.get_queued_bytes(), limit + 16 * 1024);
  EXPECT_LT(conn.get_num_messages(), static_cast<size_t>(n));
  ASSERT_TRUE(dispatch_until(
      *consumer, [&] { return sink.got.size() == 1u + n; }, 20000));
  for (int i = 0; i < n; ++i) ASSERT_EQ("f" + std::to_string(i), sink.got[1 + i].field1);
  EXPECT_TRUE(sink.ctrl.empty());  // the connection stayed up throughout
}

// 1 MiB of a frame announced as 16 MiB, then one byte at a time: every byte
// is a read, but the frame never completes. The connection is dropped
// within four idle periods of the frame's first byte.
TEST_F(HostileServerTest, FrameThatNeverCompletesTimesOutAlthoughBytesKeepComing) {
  consumer->impl->connection.set_timers_ms(200, 250, 5000);
  connect_sync();
  const auto t0 = std::chrono::steady_clock::now();
  server.command(
      "\"cmd\": \"drip\", \"declared\": 16777215, \"first\": 1048576, "
      "\"interval_ms\": 50, \"count\": 600");
  ASSERT_TRUE(dispatch_until(
      *consumer, [&] { return !sink.ctrl.empty(); }, 15000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ("DISCONNECTED", sink.ctrl[0]);
  EXPECT_EQ(110, sink.ctrl_err[0]);
  EXPECT_EQ("Frame Assembly Timeout", sink.ctrl_desc[0]);
  EXPECT_FALSE(server.wait_event("closed").empty());
}

// ---------------------------------------------------------------------------
// Log output a server can cause
// ---------------------------------------------------------------------------

struct LogFloodCase {
  const char* name;
  std::string command;  // sent to the record server
  const char* needle;   // the line the flood repeats
  int max_lines;        // at most this many of them are written
  bool drops;           // the connection ends on it
};

// Compressed, each of these costs the server a few KB at most; the log
// stays small whatever they unpack to.
TEST_F(HostileServerTest, FloodsAndHugeFramesGiveBoundedLogs) {
  std::string unknown_tag, unknown_ctrl, enable, withdraw;
  for (int i = 0; i < 300; ++i) {
    const std::string sep = i ? ", " : "";
    unknown_tag += sep + update(77, "stray");
    unknown_ctrl += sep + "{\"tag\": 0, \"key\": \"NOISE\"}";
    enable += sep + "{\"tag\": 0, \"key\": \"SERVICE_ENABLE\", \"fields\": [[9000, \"QRV1\"]]}";
    withdraw +=
        sep + "{\"tag\": 0, \"key\": \"SERVICE_DISCONNECT\", \"fields\": [[9000, \"GAMMA\"]]}";
  }
  const LogFloodCase cases[] = {
      {"frames of type zero",
       "\"cmd\": \"frames\", \"letter\": \"\\u0000\", \"count\": 100000, \"compress\": true",
       "RT: Bad Protocol; Dropping Msg. mtype: \\x00", 10, false},
      {"messages for a tag never handed out",
       "\"cmd\": \"send\", \"compress\": true, \"msgs\": [" + unknown_tag + "]",
       "NOT_POSSIBLE, investigate bad tag ASAP M:", 10, false},
      {"control messages of no known kind",
       "\"cmd\": \"send\", \"compress\": true, \"msgs\": [" + unknown_ctrl + "]",
       "CTRL message: ", 100, false},
      {"line control of no known kind",
       "\"cmd\": \"send\", \"letter\": \"C\", \"compress\": true, \"msgs\": [" + unknown_ctrl + "]",
       "Unknown control message type: NOISE", 10, false},
      {"a service enabled again and again",
       "\"cmd\": \"send\", \"compress\": true, \"msgs\": [" + enable + "]",
       "CTRL message:   T:0 K:SERVICE_ENABLE ", 100, false},
      {"a service withdrawn again and again",
       "\"cmd\": \"send\", \"compress\": true, \"msgs\": [" + withdraw + "]",
       "CTRL message:   T:0 K:SERVICE_DISCONNECT ", 100, false},
      {"a 16 MiB frame that is not a message",
       "\"cmd\": \"frames\", \"zeros\": 16777215, \"compress\": true",
       "RT: Msg Deserialization e:", 1, true},
  };
  // Loaded machines and sanitizer builds take a while to unpack 16 MiB: the
  // frame deadline (four idle periods) must not be what ends it.
  consumer->impl->connection.set_timers_ms(200, 10000, 5000);
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rttest::LogCapture logs;
    sink.got.clear();
    sink.ctrl.clear();
    sink.ctrl_err.clear();
    server.command(c.command);
    if (c.drops) {
      ASSERT_TRUE(dispatch_until(
          *consumer, [&] { return !sink.ctrl.empty(); }, 30000));
      EXPECT_EQ("DISCONNECTED", sink.ctrl[0]);
      EXPECT_EQ(RT_E_PROTOCOL, sink.ctrl_err[0]);
    } else {
      // The update behind the flood arrives: nothing was lost or stalled.
      const std::string sentinel = std::string("after ") + c.name;
      server.send(update(1, sentinel));
      ASSERT_TRUE(dispatch_until(
          *consumer, [&] { return !sink.got.empty() && sink.got.back().field1 == sentinel; }));
    }
    EXPECT_GE(logs.any(c.needle), 1);
    EXPECT_LE(logs.any(c.needle), c.max_lines);
    EXPECT_LT(logs.longest(), 8000u);
    // A service message brings two limits' worth of traffic lines (its own
    // line, and those about the services it names), each at most 100 per
    // window, and a window may turn during a case.
    EXPECT_LT(logs.total(), 400u);
  }
}

// Control messages are a server's ordinary traffic: each is logged up to a
// burst of 100 lines per kind in a window, and a kind that passes its burst
// does not silence another.
TEST_F(HostileServerTest, ControlMessagesAreLoggedEachUpToABurstPerKind) {
  struct Case {
    const char* key;
    int sent;    // in one burst
    int logged;  // "CTRL message: " lines for them
  };
  const Case cases[] = {
      {"SERVICE_ENABLE", 20, 20},
      {"SERVICE_DISABLE", 150, 100},
      {"SERVICE_DISCONNECT", 20, 20},
  };
  connect_sync();
  rttest::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string msgs;
    for (int i = 0; i < c.sent; ++i)
      msgs += std::string(i ? ", " : "") + "{\"tag\": 0, \"key\": \"" + c.key +
              "\", \"fields\": [[9000, \"GAMMA\"]]}";
    sink.ctrl.clear();
    server.command("\"cmd\": \"send\", \"msgs\": [" + msgs + "]");
    // Each line is written before the control callback sees its message.
    ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.ctrl.size() >= size_t(c.sent); }));
    EXPECT_EQ(std::vector<std::string>(size_t(c.sent), c.key), sink.ctrl);
    EXPECT_EQ(c.logged,
              logs.count(vorn::VORN_LOG_INFO, std::string("CTRL message:   T:0 K:") + c.key + " "));
  }
}

// A text of the server's own as a JSON string of the record server.
std::string json_text(const std::string& t) {
  std::string r = "\"";
  for (unsigned char c : t) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      r += u;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

// Keys, descriptions, permissions, field values and service names are the
// server's to choose. Every line that shows one shows it escaped and cut,
// so no server can forge log lines, drive the reader's terminal or write
// lines of any length.
TEST_F(HostileServerTest, ServerTextsReachTheLogEscapedAndCut) {
  using vorn::VORN_LOG_DEBUG;
  using vorn::VORN_LOG_ERROR;
  using vorn::VORN_LOG_INFO;
  using vorn::VORN_LOG_WARN;
  const std::string text = json_text(rttest::hostile_text(3000));
  const std::string value = json_text(rttest::hostile_text(200));  // fits a field
  const std::string shown = rttest::hostile_text_shown();
  std::string values, services;
  for (int f = 1; f <= 6; ++f) {
    values += std::string(f > 1 ? ", " : "") + "[" + std::to_string(f) + ", " + value + "]";
    services += std::string(f > 1 ? ", " : "") + value;
  }
  // Connects, then has the server send each message in a frame of the
  // letter given. `config` sets the server up first: where the server's
  // answer to what the consumer writes would bring a line of the case's kind
  // without the text, the case turns that answer off.
  auto connected = [this](std::vector<std::pair<const char*, std::string>> msgs,
                          const std::string& config = "") {
    return [this, msgs, config] {
      if (!config.empty()) server.config(config);
      connect_sync();
      for (const auto& m : msgs)
        server.send(m.second, std::string("\"letter\": \"") + m.first + "\"");
    };
  };
  auto outage = [&] {
    server.send("{\"tag\": 0, \"key\": \"SERVICE_DISCONNECT\", \"fields\": [[9000, \"QRV1\"]]}");
    server.send("{\"tag\": 0, \"key\": \"SERVICE_ENABLE\", \"fields\": [[9000, \"QRV1\"]]}");
  };
  // Answers the next request for IBM with `reply` (members after the tag).
  auto answer_ibm = [&](const std::string& reply) {
    std::string req;
    ASSERT_TRUE(dispatch_until(*consumer, [&] {
      req = server.wait(
          [](const std::string& l) { return is_event(l, "req") && str_field(l, "key") == "IBM"; },
          0);
      return !req.empty();
    }));
    server.send("{\"tag\": " + std::to_string(int_field(req, "tag")) + ", " + reply + "}");
  };
  const std::vector<rttest::PeerTextCase> cases = {
      {"login reply",
       [&] {
         server.config("\"services\": [" + services + "]");
         connect_sync();
       },
       {{VORN_LOG_INFO, "RT: connected to server "}, {VORN_LOG_INFO, "Service: " + shown}}},
      {"control message of no known kind",
       connected({{"R", "{\"tag\": 0, \"key\": " + text + "}"}}),
       {{VORN_LOG_INFO, "CTRL message: "}}},
      // The consumer cancels the stray tag; the server's close for it would
      // be a second stray message, with an empty key.
      {"message for a tag never handed out",
       connected({{"R", "{\"tag\": 77, \"key\": " + text + "}"}}, "\"auto_close\": false"),
       {{VORN_LOG_ERROR, "NOT_POSSIBLE, investigate bad tag ASAP M:"}}},
      {"KILL",
       connected({{"C", "{\"tag\": 0, \"key\": \"KILL\", \"error\": [-63, " + text + "]}"}}),
       {{VORN_LOG_ERROR, "KILL reason: "}}},
      {"TERMINATE",
       connected({{"R", "{\"tag\": 0, \"key\": \"TERMINATE\", \"error\": [-63, " + text + "]}"}}),
       {{VORN_LOG_ERROR, "TERMINATE reason: "}}},
      {"line control of no known kind",
       connected({{"C", "{\"tag\": 0, \"key\": " + text + "}"}}),
       {{VORN_LOG_WARN, "Unknown control message type: "}}},
      // An idle consumer asks for a keepalive of its own; the server's answer
      // would carry the consumer's permissions, not the server's text.
      {"keepalives",
       connected({{"C", "{\"tag\": 0, \"key\": \"KA_REQ\", \"perms\": " + text + "}"},
                  {"C", "{\"tag\": 0, \"key\": \"KA_RESP\", \"perms\": " + text + "}"}},
                 "\"answer_ka\": false"),
       {{VORN_LOG_DEBUG, "Received a Keepalive request:"},
        {VORN_LOG_DEBUG, "Received a Keepalive response:"}}},
      {"RECONNECT",
       connected({{"C", "{\"tag\": 0, \"key\": \"RECONNECT\", \"perms\": " + text + "}"}}),
       {{VORN_LOG_DEBUG, "Received a Reconnect request:"}}},
      {"service names of an outage",
       connected({{"R", "{\"tag\": 0, \"key\": \"SERVICE_DISCONNECT\", \"fields\": [[9000, " +
                            value + "]]}"},
                  {"R", "{\"tag\": 0, \"key\": \"SERVICE_ENABLE\", \"fields\": [[9000, " + value +
                            "]]}"}}),
       {{VORN_LOG_ERROR, "Service: " + shown},
        {VORN_LOG_INFO, "DEBUG: server reconnect: " + shown},
        {VORN_LOG_INFO, "Service: " + shown}}},
      {"complete reply without a key",
       [&] {
         server.config("\"auto_reply\": false");
         connect_sync();
         subscribe("IBM");
         answer_ibm("\"key\": \"\", \"complete\": true, \"response\": true, \"fields\": [" +
                    values + "]");
       },
       {{VORN_LOG_ERROR, "empty key in message: "}}},
      {"keys of a record asked for again",
       [&] {
         server.config("\"auto_reply\": false");
         connect_sync();
         subscribe("IBM", "QRV1");
         const std::string fields = "\"fields\": [[1, \"v\"]]";
         answer_ibm("\"key\": " + json_text(rttest::hostile_text(100) + "1") +
                    ", \"complete\": true, \"response\": true, " + fields);
         ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
         outage();
         answer_ibm("\"key\": " + json_text(rttest::hostile_text(100) + "2") +
                    ", \"complete\": true, \"response\": true, " + fields);
         ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 3; }));
         outage();
         answer_ibm("\"key\": " + json_text(rttest::hostile_text(100) + "3") +
                    ", \"closed\": true, " + fields);
       },
       {{VORN_LOG_DEBUG, "DEBUG: recover S:"},
        {VORN_LOG_WARN, "Key changed on re-request from "},
        {VORN_LOG_WARN, "Closing stream for a once valid record: "},
        {VORN_LOG_WARN, "reset msg key: "}}},
      {"record that cannot take another field",
       [&] {
         std::string full;
         for (int f = 1; f <= 254; ++f)
           full += std::string(f > 1 ? ", " : "") + "[" + std::to_string(f) + ", " + value + "]";
         server.config("\"auto_reply\": false");
         connect_sync();
         subscribe("IBM");
         answer_ibm("\"key\": \"IBM\", \"complete\": true, \"response\": true, \"fields\": [" +
                    full + "]");
         server.send(update(1, "x", ", \"key\": \"IBM\", \"fields\": [[300, " + value + "]]"));
       },
       {{VORN_LOG_WARN, "Can not expand record"}}},
      {"init message the login cannot use",
       [&] {
         server.config("\"init_omit\": [9008], \"init_extra\": [[7, " + value + "]]");
         ASSERT_EQ(RT_NO_ERROR,
                   consumer->set_connection_info(("alice-77:pw@" + server.host()).c_str()));
         EXPECT_NE(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
       },
       {{VORN_LOG_ERROR, "Invalid params in init_msg ->"}}},
  };
  rttest::expect_peer_texts_shown_safely(
      cases, [&](const std::function<bool()>& cond) { return dispatch_until(*consumer, cond); },
      [&] {
        delete consumer;
        consumer = new RT_Consumer;
        consumer->impl->connection.set_timers_ms(200, 2000, 5000);
        consumer->set_connection_ctrl_cb(on_ctrl, &sink, nullptr);
        sink = Sink();
        sink.consumer = consumer;
        server.config(
            "\"services\": [\"QRV1\", \"BETA\"], \"auto_reply\": true, \"auto_close\": true, "
            "\"answer_ka\": true, \"init_omit\": [], \"init_extra\": []");
      });
}

// ---------------------------------------------------------------------------
// A server that never reads
// ---------------------------------------------------------------------------

// Messages for tags the consumer never handed out are each answered with a
// cancel. A server that sends them and reads nothing made that output grow
// without end: now it stays within its bound (the thread stops reading the
// server meanwhile), and a server that takes none of it for four idle
// periods is dropped with a clear error.
TEST_F(HostileServerTest, ServerThatNeverReadsKeepsTheOutputBounded) {
  // The server is this test, on an attached socket pair whose kernel
  // buffers are small: it writes and never reads.
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  const int small = 4096;
  ASSERT_EQ(0, ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  const size_t limit = 4096;
  ConsumerConnection& conn = consumer->impl->connection;
  conn.set_max_pending_output(limit);
  // Idle periods long enough for a loaded host; once the output is at its
  // bound they are made short.
  conn.set_timers_ms(200, 10000, 5000);
  ASSERT_EQ(RT_NO_ERROR, consumer->attach_socket(fds[0]));
  ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
  // Updates for tags never handed out, written by hand: tag, no flags, the
  // marker, an empty key and no fields.
  std::string blocks;
  std::string payload;
  for (int i = 0; i < 40000; ++i) {
    const uint32_t tag = 1000 + static_cast<uint32_t>(i);
    const char body[11] = {static_cast<char>(tag >> 24),
                           static_cast<char>(tag >> 16),
                           static_cast<char>(tag >> 8),
                           static_cast<char>(tag),
                           0,
                           0x66,
                           0,
                           0,
                           0,
                           1,
                           0};
    payload += std::string("R\0\0\x0B", 4) + std::string(body, sizeof body);
    if (payload.size() > 2000 || i == 39999) {
      blocks += static_cast<char>(payload.size() >> 8);
      blocks += static_cast<char>(payload.size() & 0xFF);
      blocks += payload;
      payload.clear();
    }
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    size_t off = 0;
    while (!stop && off < blocks.size()) {
      const ssize_t n =
          ::send(fds[1], blocks.data() + off, blocks.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
        off += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  size_t most = 0;
  const bool dropped = dispatch_until(
      *consumer,
      [&] {
        const size_t now = conn.get_pending_output();
        if (now >= limit && most < limit) conn.set_timers_ms(200, 250, 5000);
        most = std::max(most, now);
        return !sink.ctrl.empty() && sink.ctrl.back() == "DISCONNECTED";
      },
      60000);
  stop = true;
  writer.join();
  ::close(fds[1]);
  ASSERT_TRUE(dropped) << "pending output " << conn.get_pending_output();
  EXPECT_GE(conn.read_pauses(), 1u);
  // The bound, overstepped by one request and its block headers at most.
  EXPECT_GE(most, limit);
  EXPECT_LE(most, limit + 64);
  EXPECT_EQ(RT_E_RESOURCE, sink.ctrl_err.back());
  EXPECT_EQ("Output Limit Timeout", sink.ctrl_desc.back());
}

// A connection whose reading is paused (here for a full queue) and whose
// server then resets it: the reset is reported by every poll at once, and
// the pause must still wait between its looks rather than spin.
TEST_F(HostileServerTest, PausedReadingWaitsAfterTheServerResets) {
  ConsumerConnection& conn = consumer->impl->connection;
  conn.set_max_queued_messages(1);
  connect_sync();
  subscribe("IBM");
  ASSERT_FALSE(wait_req("IBM").empty());
  server.send(update(1, "a"));
  server.send(update(1, "b"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (conn.read_pauses() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_GE(conn.read_pauses(), 2u);
  server.command("\"cmd\": \"reset\"");
  ASSERT_FALSE(server.wait_event("closed").empty());
  const uint64_t before = conn.read_pauses();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // One look per 50 ms pause; a spin makes tens of thousands.
  EXPECT_LE(conn.read_pauses() - before, static_cast<uint64_t>(waited / 50 + 20));
  // Once the application takes its messages, the reset is read and
  // reported. (What the reset found unread in the kernel is gone: that is
  // TCP's, not the consumer's.)
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return !sink.ctrl.empty(); }));
  EXPECT_EQ("DISCONNECTED", sink.ctrl[0]);
}

// ---------------------------------------------------------------------------
// Message storage reused from one message to the next
// ---------------------------------------------------------------------------

struct Seen {
  std::vector<const RT_Message*> addr;
  std::vector<int> count;
  std::vector<std::string> stale, perms, err, key;
  std::vector<uint8_t> flags;
};

void record_seen(int, const RT_Message* m, const RT_Record*, void* closure) {
  auto* s = static_cast<Seen*>(closure);
  auto text = [](const char* p, int n) { return std::string(p ? p : "", p ? size_t(n) : 0); };
  int n = 0;
  s->addr.push_back(m);
  s->count.push_back(m->count());
  const char* p = m->get_stale_reason(&n);
  s->stale.push_back(text(p, n));
  p = m->get_permissions(&n);
  s->perms.push_back(text(p, n));
  p = m->get_error_description(&n);
  s->err.push_back(text(p, n));
  p = m->get_key(&n);
  s->key.push_back(text(p, n));
  s->flags.push_back(m->get_flags());
}

// Each message is delivered and handled before the next arrives, so the
// next one is read into the storage of the one before: whatever the first
// carried (texts, many fields, flags) must not show through in the next.
TEST_F(HostileServerTest, ReusedMessagesCarryNothingOfTheirPredecessor) {
  connect_sync();
  Seen seen;
  RT_Request req("", "IBM", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  int tag = 0;
  ASSERT_EQ(RT_NO_ERROR, consumer->request(req, record_seen, &seen, &tag));
  ASSERT_FALSE(wait_req("IBM").empty());
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return seen.count.size() == 1; }));
  std::string many;
  for (int f = 2; f <= 60; ++f)
    many += ", [" + std::to_string(f) + ", \"v" + std::to_string(f) + "\"]";
  const std::string rich =
      "{\"tag\": 1, \"key\": \"IBM\", \"stale\": \"late feed\", \"perms\": "
      "\"grp-7\", \"fields\": [[1, \"rich\"]" +
      many + "]}";
  const std::string plain = "{\"tag\": 1, \"fields\": [[1, \"plain\"]]}";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const size_t at = seen.count.size();
    server.send(rich);
    ASSERT_TRUE(dispatch_until(*consumer, [&] { return seen.count.size() == at + 1; }));
    server.send(plain);
    ASSERT_TRUE(dispatch_until(*consumer, [&] { return seen.count.size() == at + 2; }));
    EXPECT_EQ(60, seen.count[at]);
    EXPECT_EQ("late feed", seen.stale[at]);
    EXPECT_EQ("grp-7", seen.perms[at]);
    EXPECT_EQ(1, seen.count[at + 1]);
    EXPECT_EQ("", seen.stale[at + 1]);
    EXPECT_EQ("", seen.perms[at + 1]);
    EXPECT_EQ("", seen.err[at + 1]);
    EXPECT_EQ(0, seen.flags[at + 1] & (RT_Message::MSG_STALE | RT_Message::MSG_PERMISSIONS_SET));
    // An update without a key gets the subscription's.
    EXPECT_EQ("IBM", seen.key[at + 1]);
  }
  // The storage was in fact reused: a handful of objects for seven messages.
  EXPECT_LT(std::set<const RT_Message*>(seen.addr.begin(), seen.addr.end()).size(), 4u);
}

// What the application hands back is filled again by the reader, and a
// message that grew large is not kept for that.
TEST(ConsumerConnectionSpare, RecycledMessagesAreFilledAgainButLargeOnesAreNot) {
  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  ConsumerConnection conn;
  conn.set_timers_ms(60000, 60000, 5000);
  ASSERT_EQ(RT_NO_ERROR, conn.set_attached_socket(fds[0]));
  ASSERT_EQ(RT_NO_ERROR, conn.open(false, nullptr));
  // Frames written here by hand: tag 9, key "K", one field 1 = "v".
  const std::string body("\0\0\0\x09\0\x66\0\x01K\0\x05\x01\x01\0\x01v", 16);
  std::string frame = std::string("R\0\0", 3) + static_cast<char>(body.size()) + body;
  const std::string block = std::string(1, '\0') + static_cast<char>(frame.size()) + frame;
  auto receive = [&](size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += block;
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              ::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL));
    std::list<RT_Message*> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      conn.get_messages(got);
      std::this_thread::yield();
    }
    return got;
  };
  std::list<RT_Message*> first = receive(3);
  ASSERT_EQ(3u, first.size());
  // One of them grows beyond what a spare may keep.
  RT_Message* big = first.back();
  for (int f = 2; f < 40; ++f)
    ASSERT_EQ(RT_NO_ERROR, big->append(f, std::string(255, 'z').c_str()));
  const std::set<RT_Message*> small(first.begin(), std::prev(first.end()));
  conn.recycle(first);
  EXPECT_TRUE(first.empty());
  std::list<RT_Message*> second = receive(3);
  ASSERT_EQ(3u, second.size());
  size_t reused = 0;
  for (RT_Message* m : second) {
    reused += small.count(m);
    EXPECT_EQ(9, m->get_tag());
    EXPECT_EQ(1, m->count());
    const RT_Field v = m->get(1);
    EXPECT_EQ("v", std::string(v.ptr ? v.ptr : "", static_cast<size_t>(v.size)));
  }
  EXPECT_EQ(2u, reused);
  for (RT_Message* m : second) delete m;
  conn.close(false);
  ::close(fds[1]);
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

void no_op(int) {}

// Applications run timers and child processes: a signal that interrupts
// the consumer's own set-up (the notify socket pair is a loopback
// connection) must not fail the open.
TEST(ConsumerUnderSignals, OpenSucceedsWhileSignalsInterruptIt) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = no_op;  // no SA_RESTART: every wait is cut short
  ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
  itimerval storm{{0, 50}, {0, 50}}, quiet{};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &storm, nullptr));
  int failed = 0, last = 0;
  for (int i = 0; i < 300; ++i) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) continue;
    {
      ConsumerConnection conn;
      conn.set_timers_ms(60000, 60000, 5000);
      conn.set_attached_socket(fds[0]);
      const rt_errno r = conn.open(false, nullptr);
      if (r != RT_NO_ERROR) {
        ++failed;
        last = r;
        ::close(fds[0]);
      }
    }
    ::close(fds[1]);
  }
  setitimer(ITIMER_REAL, &quiet, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(0, failed) << "last result " << last;
}

}  // namespace
