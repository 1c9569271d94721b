// The RT consumer's per-service outages, caching switched off, callbacks
// replaced, records copied out, and a disconnect from inside a callback.
#include <gtest/gtest.h>

#include <vorn/RT_Consumer.h>

#include "rt_consumer_fixture.h"

#include <string>

namespace {

using namespace rtcons;

class ConsumerServicesTest : public ConsumerTest {
 protected:
  std::string services() {
    RT_Message m;
    consumer->get_services(&m);
    std::string out;
    for (auto it = m.begin(); it != m.end(); ++it)
      out += (out.empty() ? "" : ",") + std::string(it->data.ptr, it->data.size);
    return out;
  }
  std::string field(const RT_Record& r, int fid) {
    int n = 0;
    const char* p = r.get(fid, &n);
    return p ? std::string(p, static_cast<size_t>(n)) : "<absent>";
  }
};

struct OutageCase {
  const char* key;
  bool marks_stale;  // the service's subscriptions are told and asked again
};

// SERVICE_DISCONNECT takes a service's records down: its clients get a stale
// notice and their subscriptions are asked again when the service returns.
// SERVICE_DISABLE only withdraws the service from new requests. In both, a
// new request for it is held until SERVICE_ENABLE, and other services go on.
TEST_F(ConsumerServicesTest, ServiceOutagesTouchOnlyTheirServiceAndEndWithItsReturn) {
  const OutageCase cases[] = {{"SERVICE_DISCONNECT", true}, {"SERVICE_DISABLE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    connect_sync();
    sink.got.clear();
    const int ibm = subscribe("IBM", "QRV1");
    const int beta = subscribe("XB", "BETA");
    ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
    sink.got.clear();
    server.send(std::string("{\"tag\": 0, \"key\": \"") + c.key +
                "\", \"fields\": [[9000, \"QRV1\"]]}");
    ASSERT_TRUE(dispatch_until(*consumer, [&] { return services() == "BETA"; }));
    if (c.marks_stale) {
      ASSERT_TRUE(dispatch_until(*consumer, [&] { return !sink.got.empty(); }));
      ASSERT_EQ(1u, sink.got.size());
      EXPECT_EQ(ibm, sink.got[0].tag);
      EXPECT_EQ("IBM", sink.got[0].key);
      EXPECT_TRUE(sink.got[0].flags & RT_Message::MSG_STALE);
      EXPECT_EQ("Service Closed Connection", sink.got[0].stale);
    }
    // The record of the other service still updates.
    server.send(update(2, "beta-on"));
    ASSERT_TRUE(dispatch_until(
        *consumer, [&] { return !sink.got.empty() && sink.got.back().field1 == "beta-on"; }));
    EXPECT_EQ(beta, sink.got.back().tag);
    // A new request for the missing service is held, not sent.
    RT_Request req("QRV1", "MSFT", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
    int held = 0;
    EXPECT_EQ(RT_E_NO_SERV, consumer->request(req, on_msg, &sink, &held));
    EXPECT_GT(held, 0);
    sink.got.clear();
    server.send("{\"tag\": 0, \"key\": \"SERVICE_ENABLE\", \"fields\": [[9000, \"QRV1\"]]}");
    ASSERT_TRUE(dispatch_until(*consumer, [&] {
      for (const auto& d : sink.got)
        if (d.tag == held) return true;
      return false;
    }));
    EXPECT_FALSE(wait_req("MSFT").empty());
    EXPECT_EQ("BETA,QRV1", services());
    // IBM is asked again only when the outage marked it down; the server's
    // answer then reaches its client.
    if (c.marks_stale) {
      EXPECT_FALSE(wait_req("IBM").empty());
      ASSERT_TRUE(dispatch_until(*consumer, [&] {
        for (const auto& d : sink.got)
          if (d.tag == ibm && d.field1 == "img-IBM") return true;
        return false;
      }));
    } else {
      server.send(update(1, "ibm-on"));
      ASSERT_TRUE(dispatch_until(
          *consumer, [&] { return !sink.got.empty() && sink.got.back().field1 == "ibm-on"; }));
      EXPECT_EQ(ibm, sink.got.back().tag);
    }
    consumer->disconnect(false);
  }
}

// With caching off the callbacks see every message but no record is kept:
// both forms of get_record refuse, and still name the closure.
TEST_F(ConsumerServicesTest, CachingOffKeepsNoRecord) {
  consumer->enable_caching(false);
  connect_sync();
  const int tag = subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  EXPECT_EQ("img-IBM", sink.got[0].field1);
  EXPECT_EQ(0, sink.got[0].rec_count);
  server.send(update(1, "u1"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
  EXPECT_EQ("u1", sink.got[1].field1);
  EXPECT_EQ(0, sink.got[1].rec_count);
  const RT_Record* p = reinterpret_cast<const RT_Record*>(&sink);
  void* closure = nullptr;
  EXPECT_EQ(RT_E_INVAL, consumer->get_record(tag, &p, &closure));
  EXPECT_EQ(nullptr, p);
  EXPECT_EQ(&sink, closure);
  RT_Record copy;
  EXPECT_EQ(RT_E_INVAL, consumer->get_record(tag, copy, nullptr));
}

// The record-copy form gives a private copy of the cached image: later
// updates change the cache but not the copy. Before the image, and for a
// refusal that carries no fields, there is nothing to copy.
TEST_F(ConsumerServicesTest, RecordCopyIsPrivateAndNeedsFields) {
  server.config("\"auto_reply\": false");
  connect_sync();
  const int tag = subscribe("IBM");
  const int bad = subscribe("NOPE");
  ASSERT_FALSE(wait_req("NOPE").empty());
  RT_Record copy;
  void* closure = nullptr;
  EXPECT_EQ(RT_E_NOT_FOUND, consumer->get_record(tag, copy, &closure));
  EXPECT_EQ(&sink, closure);
  server.send(
      "{\"tag\": 1, \"key\": \"IBM\", \"complete\": true, \"fields\": [[1, \"img\"], [2, \"x\"]]}");
  server.send("{\"tag\": 2, \"key\": \"NOPE\", \"error\": [-53, \"Symbol not found\"]}");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
  ASSERT_EQ(RT_NO_ERROR, consumer->get_record(tag, copy, nullptr));
  EXPECT_EQ("img", field(copy, 1));
  EXPECT_EQ(2, copy.count());
  server.send(update(1, "changed"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 3; }));
  const RT_Record* cached = nullptr;
  ASSERT_EQ(RT_NO_ERROR, consumer->get_record(tag, &cached, nullptr));
  EXPECT_EQ("changed", field(*cached, 1));
  EXPECT_EQ("img", field(copy, 1));
  // The refusal: the pointer form shows the message, the copy form refuses.
  const RT_Record* refused = nullptr;
  ASSERT_EQ(RT_NO_ERROR, consumer->get_record(bad, &refused, nullptr));
  ASSERT_NE(nullptr, refused);
  EXPECT_EQ(0, refused->count());
  RT_Record none;
  EXPECT_EQ(RT_E_NOT_FOUND, consumer->get_record(bad, none, nullptr));
  EXPECT_EQ(RT_E_INVAL, consumer->get_record(99, none, nullptr));
}

// update_cb hands the next deliveries to the new callback and closure and
// returns the old closure; an unknown tag is refused.
TEST_F(ConsumerServicesTest, UpdateCbRedirectsLaterDeliveries) {
  connect_sync();
  const int tag = subscribe("IBM");
  subscribe("MSFT");  // its updates mark how far dispatch has got
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
  sink.got.clear();
  Sink other;
  void* old = nullptr;
  ASSERT_EQ(RT_NO_ERROR, consumer->update_cb(tag, on_msg, &other, &old));
  EXPECT_EQ(&sink, old);
  server.send(update(1, "to-other"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return other.got.size() == 1; }));
  EXPECT_EQ("to-other", other.got[0].field1);
  EXPECT_TRUE(sink.got.empty());
  // A null callback silences the subscription without ending it.
  ASSERT_EQ(RT_NO_ERROR, consumer->update_cb(tag, nullptr, nullptr, &old));
  EXPECT_EQ(&other, old);
  server.send(update(1, "silent"));
  server.send(update(2, "mark"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  EXPECT_EQ("mark", sink.got[0].field1);
  ASSERT_EQ(RT_NO_ERROR, consumer->update_cb(tag, on_msg, &sink, nullptr));
  server.send(update(1, "back"));
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 2; }));
  EXPECT_EQ("back", sink.got[1].field1);
  EXPECT_EQ(tag, sink.got[1].tag);
  EXPECT_EQ(1u, other.got.size());
  old = &sink;
  EXPECT_EQ(RT_E_INVAL, consumer->update_cb(42, on_msg, &sink, &old));
  EXPECT_EQ(nullptr, old);
}

// A callback that disconnects without keeping registrations ends the
// dispatch with RT_E_NO_CONN: nothing more is delivered from that take, the
// tables are empty, and the consumer is closed.
TEST_F(ConsumerServicesTest, DisconnectInsideACallbackEndsTheDispatch) {
  connect_sync();
  subscribe("IBM");
  ASSERT_TRUE(dispatch_until(*consumer, [&] { return sink.got.size() == 1; }));
  struct Ctx {
    RT_Consumer* c;
    int calls = 0;
  } ctx{consumer};
  int tag = 0;
  RT_Request req("", "IBM", false, RT_Request::SYMBOL_TYPE_NATIVE, "", "");
  ASSERT_EQ(RT_NO_ERROR, consumer->request(
                             req,
                             [](int, const RT_Message*, const RT_Record*, void* cl) {
                               auto* x = static_cast<Ctx*>(cl);
                               ++x->calls;
                               x->c->disconnect(false);
                             },
                             &ctx, &tag));
  // The second client's image, then two updates in one batch for both.
  server.command("\"cmd\": \"send\", \"msgs\": [" + update(1, "a") + ", " + update(1, "b") + "]");
  rt_errno r = RT_NO_ERROR;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ctx.calls == 0 && std::chrono::steady_clock::now() < end) r = consumer->dispatch(50);
  EXPECT_EQ(RT_E_NO_CONN, r);
  EXPECT_EQ(1, ctx.calls);
  EXPECT_FALSE(consumer->is_connected());
  unsigned srv = 9;
  EXPECT_EQ(0u, consumer->num_tags(&srv));
  EXPECT_EQ(0u, srv);
  EXPECT_EQ(RT_E_SHUTDOWN, consumer->dispatch(0));
  EXPECT_EQ(1, ctx.calls);
}

}  // namespace
