// The RT consumer against a hostile record server and a multi-threaded
// application: a bounded queue, bounded logs, a deadline for frames that
// never complete, and a dispatch that another thread's disconnect wakes.
#include <gtest/gtest.h>

#include <vorn/RT_Consumer.h>

#include "rt/RT_ConsumerImpl.h"
#include "rt_consumer_fixture.h"
#include "rt_log_capture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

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
  std::string unknown_tag, unknown_ctrl;
  for (int i = 0; i < 300; ++i) {
    unknown_tag += std::string(i ? ", " : "") + update(77, "stray");
    unknown_ctrl += std::string(i ? ", " : "") + "{\"tag\": 0, \"key\": \"NOISE\"}";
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
       "CTRL message: ", 10, false},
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
    EXPECT_LT(logs.total(), 200u);
  }
}

}  // namespace
