// The RT consumer test fixture: a consumer against the local record server,
// with a sink that records every delivery and control message.
#pragma once

#include <gtest/gtest.h>

#include <vorn/RT_Consumer.h>
#include <vorn/rt_fields.h>

#include "record_server/record_server.h"
#include "rt/RT_ConsumerImpl.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace rtcons {

using namespace vorn;
using rtserver::int_field;
using rtserver::is_event;
using rtserver::RecordServer;
using rtserver::str_field;

constexpr const char* kVersion = "2.1";
constexpr const char* kPlatform = "gcc7_x86_linux64";

// One delivery as on_msg saw it, copied out of the message; rec_count is -1 when no record came
// with it, and thread names the dispatching thread.
struct Delivery {
  int tag;
  std::string key;
  uint8_t flags;
  std::string stale;
  std::string field1;
  int rec_count;
  std::thread::id thread;
};

// got collects deliveries, and each ctrl vector takes one entry per control message, all indexed
// alike. A set destroy_in_cb is deleted, and a nonzero cancel_in_cb tag is cancelled through
// consumer, during the next delivery, each only once.
struct Sink {
  std::vector<Delivery> got;
  std::vector<std::string> ctrl;
  std::vector<bool> ctrl_connected;
  std::vector<int> ctrl_err;
  std::vector<std::string> ctrl_desc;
  RT_Consumer* destroy_in_cb = nullptr;
  int cancel_in_cb = 0;
  RT_Consumer* consumer = nullptr;
};

inline void on_msg(int tag, const RT_Message* msg, const RT_Record* rec, void* closure) {
  auto* s = static_cast<Sink*>(closure);
  int kl = 0, sl = 0;
  const char* k = msg->get_key(&kl);
  const char* st = msg->get_stale_reason(&sl);
  const RT_Field f = msg->get(1);
  // Key, stale reason and field 1 are copied with their given lengths, and a null pointer becomes
  // an empty string.
  s->got.push_back({tag, std::string(k ? k : "", kl), msg->get_flags(),
                    std::string(st ? st : "", sl), f.size > 0 ? std::string(f.ptr, f.size) : "",
                    rec ? rec->count() : -1, std::this_thread::get_id()});
  if (s->destroy_in_cb) {
    RT_Consumer* c = s->destroy_in_cb;
    // The field is cleared before the delete, so a delivery the delete itself causes cannot delete
    // it again.
    s->destroy_in_cb = nullptr;
    delete c;
  }
  if (s->cancel_in_cb && s->consumer) {
    s->consumer->cancel(s->cancel_in_cb, nullptr);
    s->cancel_in_cb = 0;
  }
}

inline void on_ctrl(bool connected, const RT_Message* msg, void* closure) {
  auto* s = static_cast<Sink*>(closure);
  int kl = 0;
  const char* k = msg->get_key(&kl);
  s->ctrl.push_back(std::string(k ? k : "", kl));
  s->ctrl_connected.push_back(connected);
  int dl = 0;
  const char* d = msg->get_error_description(&dl);
  s->ctrl_err.push_back(static_cast<int>(msg->get_error()));
  // The description length is used only when a description is present.
  s->ctrl_desc.push_back(std::string(d ? d : "", d ? static_cast<size_t>(dl) : 0));
}

// Dispatches until `done` holds or the deadline passes.
template <class Pred>
bool dispatch_until(RT_Consumer& c, Pred done, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The predicate is checked before each dispatch, so one that is already true returns at once
  // without dispatching; each dispatch is given 50 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    c.dispatch(50);
  }
  return true;
}

inline std::string update(int tag, const std::string& v1, const std::string& more = "") {
  // update(3, "x") gives {"tag": 3, "fields": [[1, "x"]]}; v1 is inserted as is, and more is
  // appended after the fields.
  return "{\"tag\": " + std::to_string(tag) + ", \"fields\": [[1, \"" + v1 + "\"]]" + more + "}";
}

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.config("\"login\": \"dh\", \"services\": [\"QRV1\", \"BETA\"]");
    consumer = new RT_Consumer;
    consumer->impl->connection.set_timers_ms(200, 2000, 5000);
    // The control callback is set before any connect, so every connection notice lands in the
    // sink.
    consumer->set_connection_ctrl_cb(on_ctrl, &sink, nullptr);
    sink.consumer = consumer;
  }
  void TearDown() override { delete consumer; }

  void connect_sync(const std::string& uri = "") {
    ASSERT_EQ(RT_NO_ERROR, consumer->set_connection_info(
                               (uri.empty() ? "alice-77:pw@" + server.host() : uri).c_str()));
    ASSERT_EQ(RT_NO_ERROR, consumer->connect(false, kVersion, kPlatform));
    ASSERT_FALSE(server.wait_event("login").empty());
  }

  int subscribe(const std::string& key, const std::string& service = "") {
    // An empty service string names no service; tag starts at 0 and holds the tag the request
    // assigns.
    RT_Request req(service.c_str(), key.c_str(), false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
    int tag = 0;
    EXPECT_EQ(RT_NO_ERROR, consumer->request(req, on_msg, &sink, &tag));
    return tag;
  }

  std::string wait_req(const std::string& key, int type = 1) {
    // Waits for the server's req event for this key and request type, 1 by default.
    return server.wait([&](const std::string& l) {
      return is_event(l, "req") && str_field(l, "key") == key && int_field(l, "type") == type;
    });
  }

  RecordServer server;
  RT_Consumer* consumer = nullptr;
  Sink sink;
};

}  // namespace rtcons
