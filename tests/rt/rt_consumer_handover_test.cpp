// How decoded messages reach the application: the reader hands them to the
// message queue in runs, and these tests hold it to what handing them over
// one by one guarantees - the queue's bounds, the order against line-control
// messages of the same read, one wake-up per empty queue, and quiet extra
// reads of a socket that turned out to be empty.
#include <gtest/gtest.h>

#include <vorn/RT_Message.h>

#include "rt/ConsumerConnection.h"
#include "rt_consumer_fixture.h"
#include "rt_log_capture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtcons {
namespace {

// The frames of `msgs` (each with its letter) cut into blocks of at most
// 2047 bytes, as hex for the server's "raw" command.
std::string blocks_hex(const std::vector<std::pair<char, RT_Message>>& msgs) {
  std::string frames;
  for (const auto& lm : msgs) {
    std::string body(lm.second.size(), '\0');
    unsigned n = 0;
    EXPECT_EQ(RT_NO_ERROR, lm.second.serialize(&body[0], &n));
    body.resize(n);
    frames += lm.first;
    frames += static_cast<char>(n >> 16);
    frames += static_cast<char>(n >> 8);
    frames += static_cast<char>(n);
    frames += body;
  }
  std::string wire;
  for (size_t i = 0; i < frames.size(); i += 2047) {
    const size_t n = std::min<size_t>(2047, frames.size() - i);
    wire += static_cast<char>(n >> 8);
    wire += static_cast<char>(n & 0xFF);
    wire.append(frames, i, n);
  }
  std::string hex;
  char two[3];
  for (unsigned char c : wire) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

RT_Message data_msg(int tag, const std::string& v1) {
  RT_Message m;
  m.set_tag(tag);
  m.append(1, v1.c_str());
  return m;
}

std::string updates_json(int count) {
  std::string msgs;
  for (int i = 0; i < count; ++i) {
    char v[16];
    std::snprintf(v, sizeof v, "v%04d", i);
    msgs += (i ? ", " : "") + update(1, v);
  }
  return msgs;
}

// Deliveries and control messages in the one order the application saw them.
struct Journal {
  std::vector<std::string> seen;
};

void journal_msg(int, const RT_Message* msg, const RT_Record*, void* closure) {
  const RT_Field f = msg->get(1);
  static_cast<Journal*>(closure)->seen.push_back("data " + std::string(f.ptr, f.size));
}

void journal_ctrl(bool, const RT_Message* msg, void* closure) {
  int kl = 0;
  const char* k = msg->get_key(&kl);
  static_cast<Journal*>(closure)->seen.push_back("ctrl " + std::string(k ? k : "", kl));
}

using HandOverTest = ConsumerTest;

struct BoundCase {
  const char* name;
  size_t max_msgs;       // 0: not set
  double bytes_in_msgs;  // 0: not set; else the byte bound, in messages
};

// A burst far larger than the queue may hold, all in one read: the reading
// stops at the message that reaches the bound, exactly where it stops when
// messages go over one at a time, and nothing is lost.
TEST_F(HandOverTest, QueueBoundsHoldExactlyForABurstInOneRead) {
  const BoundCase cases[] = {
      {"five messages", 5, 0},
      {"one message", 1, 0},
      {"seven and a half messages of bytes", 0, 7.5},
      {"two messages of bytes", 0, 2},
  };
  ConsumerConnection& conn = consumer->impl->connection;
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  const int n = 30;
  // What one message of the burst is reckoned to hold (all are alike),
  // learnt from the first case.
  size_t one = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t got_before = sink.got.size();
    const uint64_t pauses_before = conn.read_pauses();
    const size_t byte_bound = static_cast<size_t>(c.bytes_in_msgs * static_cast<double>(one));
    ASSERT_TRUE(c.bytes_in_msgs == 0 || one != 0);
    conn.set_max_queued_messages(c.max_msgs ? c.max_msgs : 1u << 20);
    conn.set_max_queued_bytes(byte_bound ? byte_bound : size_t(256) << 20);
    server.command("\"cmd\": \"send\", \"msgs\": [" + updates_json(n) + "]");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (conn.read_pauses() == pauses_before && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
    ASSERT_GT(conn.read_pauses(), pauses_before);
    const size_t queued = conn.get_num_messages();
    const size_t bytes = conn.get_queued_bytes();
    if (one == 0) one = bytes / queued;
    const size_t want = c.max_msgs ? c.max_msgs : (byte_bound + one - 1) / one;
    EXPECT_EQ(want, queued);
    EXPECT_EQ(want * one, bytes);
    ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == got_before + n; }))
        << sink.got.size() - got_before;
    for (int i = 0; i < n; ++i) {
      char v[16];
      std::snprintf(v, sizeof v, "v%04d", i);
      ASSERT_EQ(v, sink.got[got_before + i].field1);
    }
  }
  EXPECT_TRUE(sink.ctrl.empty());
}

// Whole frames the reader left behind when the queue filled up are handed
// over as soon as the application makes room, not when the server next
// sends something or the idle period runs out - also when the frames come
// cut into small blocks over many writes while the queue is full.
TEST_F(HandOverTest, FramesLeftBehindByAFullQueueDoNotWaitForMoreInput) {
  struct Case {
    const char* name;
    const char* how;  // extra fields of the server's send command
  };
  const Case cases[] = {
      {"one write", ""},
      {"7-byte blocks over 40 writes", ", \"block\": 7, \"pieces\": 40"},
  };
  ConsumerConnection& conn = consumer->impl->connection;
  // An idle period far beyond the deadline below: a frame that waits for it
  // cannot arrive in time.
  conn.set_timers_ms(200, 60000, 5000);
  conn.set_max_queued_messages(1);
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  const int n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = sink.got.size();
    server.command("\"cmd\": \"send\", \"msgs\": [" + updates_json(n) + "]" + c.how);
    ASSERT_TRUE(dispatch_until(
        *consumer, [&] { return sink.got.size() == before + n; }, 20000))
        << sink.got.size() - before;
    for (int i = 0; i < n; ++i) {
      char v[16];
      std::snprintf(v, sizeof v, "v%04d", i);
      ASSERT_EQ(v, sink.got[before + i].field1);
    }
  }
}

// An application woken by the notify hook alone: messages handed over from
// frames a full queue left behind reach it through the hook at once, not
// when the server next sends something.
TEST_F(HandOverTest, FramesLeftBehindByAFullQueueCallTheNotifyHook) {
  struct Woken {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
  } woken;
  ConsumerConnection& conn = consumer->impl->connection;
  conn.set_timers_ms(200, 60000, 5000);
  conn.set_max_queued_messages(2);
  consumer->set_notify_function(
      [](void* c) {
        auto* w = static_cast<Woken*>(c);
        std::lock_guard<std::mutex> lk(w->mu);
        ++w->calls;
        w->cv.notify_all();
      },
      &woken, nullptr, nullptr, nullptr);
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  int seen = 0;
  {
    std::lock_guard<std::mutex> lk(woken.mu);
    seen = woken.calls;
  }
  const int n = 7;
  server.command("\"cmd\": \"send\", \"msgs\": [" + updates_json(n) + "]");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.got.size() < 1u + n) {
    // Only the hook tells this application that something is waiting.
    std::unique_lock<std::mutex> lk(woken.mu);
    ASSERT_TRUE(woken.cv.wait_until(lk, end, [&] { return woken.calls > seen; }))
        << sink.got.size() - 1;
    seen = woken.calls;
    lk.unlock();
    consumer->dispatch(0);
  }
  for (int i = 0; i < n; ++i) {
    char v[16];
    std::snprintf(v, sizeof v, "v%04d", i);
    ASSERT_EQ(v, sink.got[1 + i].field1);
  }
}

// A burst through a one-message queue, dispatched by two threads at once
// (only one may be inside dispatch at a time) and cut short by a disconnect
// from a third: what arrives is the start of what was sent, in order, each
// once.
TEST_F(HandOverTest, BurstDispatchedFromTwoThreadsAndCutShortArrivesInOrder) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> values;
  } seen;
  ConsumerConnection& conn = consumer->impl->connection;
  conn.set_max_queued_messages(1);
  connect_sync();
  RT_Request req("", "IBM", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  int tag = 0;
  auto record = [](int, const RT_Message* msg, const RT_Record*, void* closure) {
    auto* s = static_cast<Seen*>(closure);
    const RT_Field f = msg->get(1);
    std::lock_guard<std::mutex> lk(s->mu);
    s->values.emplace_back(f.ptr, f.size);
  };
  ASSERT_EQ(RT_NO_ERROR, consumer->request(req, record, &seen, &tag));
  auto count = [&] {
    std::lock_guard<std::mutex> lk(seen.mu);
    return seen.values.size();
  };
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return count() == 1; }));
  std::atomic<bool> stop{false};
  std::vector<std::thread> dispatchers;
  for (int t = 0; t < 2; ++t)
    dispatchers.emplace_back([&] {
      while (!stop)
        if (consumer->dispatch(5) == RT_E_INVAL)  // the other thread is inside
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  const int n = 60;
  server.command("\"cmd\": \"send\", \"msgs\": [" + updates_json(n) + "]");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count() < 1u + n / 4 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(RT_NO_ERROR, consumer->disconnect(false));
  stop = true;
  for (std::thread& t : dispatchers) t.join();
  std::lock_guard<std::mutex> lk(seen.mu);
  ASSERT_GE(seen.values.size(), 1u + n / 4);
  ASSERT_LE(seen.values.size(), 1u + n);
  for (size_t i = 1; i < seen.values.size(); ++i) {
    char v[32];
    std::snprintf(v, sizeof v, "v%04zu", i - 1);
    ASSERT_EQ(v, seen.values[i]) << i;
  }
}

struct LineControlCase {
  const char* key;
  const char* notice;  // the first control message it queues
  size_t max_queued;   // 0: not set
};

class LineControlBehindData : public ConsumerTest,
                              public ::testing::WithParamInterface<LineControlCase> {};

// Data and a line-control message that queues a notice of its own, in one
// read: the application sees the data first, as it was sent, and nothing
// of what followed the line-control message - also when the queue holds
// a single message and the rest waits in the read buffer.
TEST_P(LineControlBehindData, DataOfTheSameReadComesFirst) {
  const LineControlCase& c = GetParam();
  Journal j;
  consumer->set_connection_ctrl_cb(journal_ctrl, &j, nullptr);
  if (c.max_queued) consumer->impl->connection.set_max_queued_messages(c.max_queued);
  connect_sync();
  RT_Request req("", "IBM", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  int tag = 0;
  ASSERT_EQ(RT_NO_ERROR, consumer->request(req, journal_msg, &j, &tag));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return j.seen.size() == 1; }));
  j.seen.clear();
  std::vector<std::pair<char, RT_Message>> frames;
  for (int i = 0; i < 5; ++i) frames.emplace_back('R', data_msg(1, "d" + std::to_string(i)));
  RT_Message ctrl;
  ctrl.set_tag(0);
  ctrl.set_key(c.key);
  frames.emplace_back('C', ctrl);
  frames.emplace_back('R', data_msg(1, "after"));
  server.command("\"cmd\": \"raw\", \"hex\": \"" + blocks_hex(frames) + "\"");
  const std::string notice = std::string("ctrl ") + c.notice;
  ASSERT_TRUE(dispatch_until(*consumer, [&] {
    return std::find(j.seen.begin(), j.seen.end(), notice) != j.seen.end();
  })) << testing::PrintToString(j.seen);
  const std::vector<std::string> want = {"data d0", "data d1", "data d2",
                                         "data d3", "data d4", notice};
  ASSERT_LE(want.size(), j.seen.size());
  EXPECT_EQ(want, std::vector<std::string>(j.seen.begin(), j.seen.begin() + 6));
  EXPECT_EQ(0, std::count(j.seen.begin(), j.seen.end(), "data after"));
}

INSTANTIATE_TEST_SUITE_P(HandOver, LineControlBehindData,
                         ::testing::Values(LineControlCase{"KILL", "KILL", 0},
                                           LineControlCase{"KILL", "KILL", 1},
                                           LineControlCase{"RECONNECT", "RECONNECTING", 0},
                                           LineControlCase{"RECONNECT", "RECONNECTING", 1}));

// Messages that arrive while the application takes none: one wake-up byte,
// of value 1, written when the first of them is decoded, and one take
// returns them all.
TEST_F(HandOverTest, OneWakeUpByteForMessagesQueuedWhileTheApplicationSleeps) {
  ConsumerConnection& conn = consumer->impl->connection;
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  const int n = 40;
  server.command("\"cmd\": \"send\", \"msgs\": [" + updates_json(n) + "]");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (conn.get_num_messages() < static_cast<size_t>(n) && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_EQ(static_cast<size_t>(n), conn.get_num_messages());
  int fd = -1;
  ASSERT_EQ(RT_NO_ERROR, consumer->get_notify_socket(&fd));
  const std::pair<size_t, size_t> drained = drain_notify_sock(fd);
  EXPECT_EQ(1u, drained.second);
  EXPECT_EQ(1u, drained.first);
  std::list<RT_Message*> all;
  conn.get_messages(all);
  EXPECT_EQ(static_cast<size_t>(n), all.size());
  conn.recycle(all);
}

}  // namespace
}  // namespace rtcons
