// The market-data path end to end against raw ZeroMQ, side by side on the
// same transport (TCP on 127.0.0.1) and the same frames: a 30-field quote
// in MsgT with its topic and header frames. Ours: feed XPUB -> Subscriber ->
// N workers (decode, topic fields) -> collector -> dispatch -> callback.
// Anchor: PUB -> SUB, the receiver reads the same frames and the header's
// time stamp. Both report messages/s, the p50/p99 of send-to-callback
// latency (measured under the flood, so it includes queueing and the notify
// queue's batching), and how many messages did not arrive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_FieldMap.h>
#include <MD/MD_Message.h>
#include <vorn/Logger.h>

#include "SocketMonitor.h"
#include "ZmqSocketAdapter.h"
#include "private/Collector.h"
#include "private/Subscriber.h"
#include "private/Worker.h"

namespace {

using namespace Quorvel::Datafeed;

const int kMessages = 200000;
const int kInstruments = 64;
const char kGrantPrefix[] = "1|EQ|";

int64_t now_ns() { return static_cast<int64_t>(LatencyTracker::now_ns()); }

void load_dictionary() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  std::string text =
      "QRV_PRODUCT_CODE 4 INT\nISO_CODE 17 STRING\nVENDOR_SYMBOL 1010 STRING\n"
      "MSG_GENESIS 1409 INT64\nSECURITY_TYPE 13129 STRING\n";
  for (int i = 0; i < 30; ++i)
    text += "QUOTE_" + std::to_string(i) + " " + std::to_string(600 + i) +
            (i % 3 == 0 ? " INT\n" : (i % 3 == 1 ? " DOUBLE\n" : " INT64\n"));
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("dp_bench_" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/field_map.txt") << text;
  MD::MD_FieldMap::reload_text(dir + "/field_map.txt");
}

std::string quote() {
  std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(70);
  for (int i = 0; i < 30; ++i) {
    if (i % 3 == 0)
      m->addInt(600 + i, i * 7);
    else if (i % 3 == 1)
      m->addDouble(600 + i, 100.25 + i);
    else
      m->addInt64(600 + i, int64_t(1) << (i + 20));
  }
  return std::string(reinterpret_cast<const char*>(m->getBinary()), m->getSize());
}

std::vector<std::string> topics() {
  std::vector<std::string> out;
  for (int i = 0; i < kInstruments; ++i)
    out.push_back(std::string(kGrantPrefix) + "US|SYM" + std::to_string(i) + "|");
  return out;
}

void header(char* h, int64_t stamp) {
  h[0] = 0x10;  // version 1, streaming update
  uint64_t v = static_cast<uint64_t>(stamp);
  for (int i = 8; i >= 1; --i) {
    h[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

int64_t stamp_of(const void* h) {
  const unsigned char* b = static_cast<const unsigned char*>(h);
  uint64_t v = 0;
  for (int i = 1; i <= 8; ++i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

// Sends kMessages over the instruments, each stamped with its send time.
void flood(zmq::socket_t& pub, const std::vector<std::string>& names, const std::string& data) {
  char h[9];
  for (int i = 0; i < kMessages; ++i) {
    const std::string& topic = names[i % names.size()];
    header(h, now_ns());
    pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
    pub.send(zmq::buffer(h, sizeof(h)), zmq::send_flags::sndmore);
    pub.send(zmq::buffer(data), zmq::send_flags::none);
  }
}

void report(benchmark::State& state, std::vector<int64_t>& latencies, int64_t received,
            double seconds) {
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) {
    return latencies.empty() ? 0.0
                             : latencies[static_cast<size_t>(p * (latencies.size() - 1))] / 1000.0;
  };
  state.SetIterationTime(seconds);
  state.counters["msgs_per_s"] = received / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["not_arrived"] = static_cast<double>(kMessages - received);
}

// ---- raw ZeroMQ ------------------------------------------------------------------

void BM_RawZmqPubSub(benchmark::State& state) {
  load_dictionary();
  const std::string data = quote();
  const std::vector<std::string> names = topics();
  zmq::context_t ctx(1);
  for (auto _ : state) {
    zmq::socket_t pub(ctx, zmq::socket_type::pub);
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    pub.set(zmq::sockopt::sndhwm, 0);
    sub.set(zmq::sockopt::rcvhwm, 0);
    pub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::linger, 0);
    pub.bind("tcp://127.0.0.1:0");
    sub.set(zmq::sockopt::subscribe, kGrantPrefix);
    sub.connect(pub.get(zmq::sockopt::last_endpoint));
    // Wait until the subscription is in place.
    sub.set(zmq::sockopt::rcvtimeo, 10);
    for (;;) {
      char h[9];
      header(h, 0);
      pub.send(zmq::buffer(names[0]), zmq::send_flags::sndmore);
      pub.send(zmq::buffer(h, 9), zmq::send_flags::sndmore);
      pub.send(zmq::str_buffer("prime"), zmq::send_flags::none);
      zmq::multipart_t m;
      if (m.recv(sub)) break;
    }
    for (zmq::multipart_t m; m.recv(sub, ZMQ_DONTWAIT);) m.clear();
    sub.set(zmq::sockopt::rcvtimeo, 5000);

    std::vector<int64_t> latencies;
    latencies.reserve(kMessages);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { flood(pub, names, data); });
    int64_t received = 0;
    zmq::message_t topic, head, body;
    while (received < kMessages) {
      if (!sub.recv(topic)) break;
      (void)sub.recv(head);
      (void)sub.recv(body);
      benchmark::DoNotOptimize(body.data());
      latencies.push_back(now_ns() - stamp_of(head.data()));
      ++received;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sender.join();
    report(state, latencies, received, seconds);
  }
}
BENCHMARK(BM_RawZmqPubSub)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- the data path --------------------------------------------------------------

struct Counts {
  std::vector<int64_t> latencies;
  int64_t received = 0;
  int64_t bad = 0;
};

void on_quote(const std::string&, MD::MD_Message& message, void* closure) {
  Counts* c = static_cast<Counts*>(closure);
  int64_t genesis = 0;
  int32_t field = 0;
  if (!message.getInt64(MD::FIELDS::MSG_GENESIS, genesis) || !message.getInt(600, field)) ++c->bad;
  c->latencies.push_back(now_ns() - genesis);
  ++c->received;
}

void BM_DataPath(benchmark::State& state) {
  load_dictionary();
  const size_t worker_count = static_cast<size_t>(state.range(0));
  const std::string data = quote();
  const std::vector<std::string> names = topics();
  const std::string ott = "0000bench-0000-4000-8000-000000000001";

  for (auto _ : state) {
    zmq::context_t feed_ctx(1);
    zmq::socket_t feed(feed_ctx, zmq::socket_type::xpub);
    feed.set(zmq::sockopt::xpub_manual, 1);
    feed.set(zmq::sockopt::sndhwm, 0);
    feed.set(zmq::sockopt::linger, 0);
    feed.bind("tcp://127.0.0.1:0");
    const std::string endpoint = feed.get(zmq::sockopt::last_endpoint);
    const uint16_t port =
        static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));

    SocketFactorySet factories;
    factories.socket = std::make_shared<pxn::ZmqSocketAdapterFactory>(1, 1023);
    factories.poll = std::make_shared<pxn::ZmqPollFactory>();
    factories.monitor = std::make_shared<pxn::ZmqMonitorFactory>();
    auto timers = std::make_shared<TimerManager>();
    auto tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), timers);
    pxn::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);

    std::vector<std::shared_ptr<Worker>> workers;
    std::vector<SourcedDataQueue> queues;
    for (size_t i = 0; i < worker_count; ++i) {
      workers.push_back(
          std::make_shared<Worker>(nullptr, nullptr, static_cast<int>(i), 0, factories, tracker));
      workers.back()->start();
      queues.push_back(SourcedDataQueue(workers.back(), MARKET));
    }
    Collector collector(queues, tracker);
    collector.start();
    auto subscriber =
        std::make_shared<Subscriber>(nullptr, 100, port, worker_count, 0, factories, tracker);
    subscriber->start();
    for (auto& w : workers) w->connect(sender, subscriber->pub_address());
    subscriber->connect(sender, "tcp://127.0.0.1");
    subscriber->subscribe(sender, ott);
    {
      zmq::message_t m;
      (void)feed.recv(m);  // 0x01 + one-time topic: grant the instruments
      feed.set(zmq::sockopt::subscribe, kGrantPrefix);
    }
    Counts counts;
    vorn::sys_socket_t fd = -1;
    collector.register_callback("", &on_quote, &counts, MARKET, fd);
    // Until every worker's subscription is in place, a message may be lost:
    // prime each instrument until it arrives.
    for (const std::string& topic : names) {
      const int64_t before = counts.received;
      while (counts.received == before) {
        char h[9];
        header(h, now_ns());
        feed.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        feed.send(zmq::buffer(h, 9), zmq::send_flags::sndmore);
        feed.send(zmq::buffer(data), zmq::send_flags::none);
        collector.dispatch(20);
      }
    }
    // Let the primes still on their way arrive before counting starts.
    for (int idle = 0; idle < 3;) {
      const int64_t before = counts.received;
      collector.dispatch(50);
      idle = counts.received == before ? idle + 1 : 0;
    }
    counts = Counts();
    counts.latencies.reserve(kMessages);

    const auto start = std::chrono::steady_clock::now();
    std::thread publisher([&] { flood(feed, names, data); });
    auto last_progress = std::chrono::steady_clock::now();
    int64_t seen = 0;
    while (counts.received < kMessages) {
      collector.dispatch(100);
      if (counts.received != seen) {
        seen = counts.received;
        last_progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(3)) {
        break;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    publisher.join();
    report(state, counts.latencies, counts.received, seconds);
    state.counters["undecoded"] = static_cast<double>(counts.bad);
    uint64_t dropped = subscriber->dropped() + collector.dropped();
    for (auto& w : workers) dropped += w->dropped();
    state.counters["dropped_in_path"] = static_cast<double>(dropped);

    sender->close();
    subscriber.reset();
  }
}
BENCHMARK(BM_DataPath)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
