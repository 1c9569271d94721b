// A connected consumer's data path end to end against raw ZeroMQ, in one
// run, on the same transport (TCP on 127.0.0.1) and the same bytes: a
// 30-field quote in MsgT behind its topic and header frames, sent as fast as
// a C++ publisher can, stamped with its send time.
//
// Ours: a real QDConsumer (its workers, collector, notify queues and
// dispatch on the application's thread into a callback registered through
// the public interface), fed by a subscriber wired to its workers exactly as
// the consumer wires one when a subscription is granted. The control plane
// (authentication, control channel, the grant itself) is left out: it plays
// no part per message. Anchor: PUB -> SUB, the receiver reads the same
// frames and the header's time stamp.
//
// Each runs as a flood (rate 0) and paced at 20,000 messages/s. Both
// report messages/s, the p50/p99 of publish-to-callback latency under
// the flood (so including queueing and the notify queues' batching: a
// message passes two of them, the worker's and its registration's, each
// bounded by the time limit, notify_ms; 10 is the default), and how many
// messages did not arrive. Goal: at least half the raw throughput, and a p99 within the
// notify limit plus twice the raw p99.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_FieldMap.h>
#include <MD/MD_Message.h>

#include "QDConsumer.h"
#include "private/Collector.h"
#include "private/QDConsumerImpl.h"
#include "private/Subscriber.h"
#include "private/Worker.h"

namespace {

using namespace Quorvel::Datafeed;

const int kMessages = 200000;
const int kPacedMessages = 20000;
const int kInstruments = 64;
const char kPrefix[] = "1|EQ|";
const char kOneTimeTopic[] = "0000bench-0000-4000-8000-000000000e2e";

int64_t now_ns() { return static_cast<int64_t>(LatencyTracker::now_ns()); }

// The dictionary the quote is encoded with, where the consumer looks for it.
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
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("e2e_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "etc");
  std::ofstream((dir / "field_map.txt").string()) << text;
  std::ofstream((dir / "etc" / "field_map.txt").string()) << text;
  std::filesystem::current_path(dir);
  MD::MD_FieldMap::reload_text((dir / "field_map.txt").string());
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
    out.push_back(std::string(kPrefix) + "US|SYM" + std::to_string(i) + "|");
  return out;
}

// Version 1, streaming update, big-endian time stamp.
void header(char* h, int64_t stamp) {
  h[0] = 0x10;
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

void send_one(zmq::socket_t& pub, const std::string& topic, const std::string& data) {
  char h[9];
  header(h, now_ns());
  pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
  pub.send(zmq::buffer(h, sizeof(h)), zmq::send_flags::sndmore);
  pub.send(zmq::buffer(data), zmq::send_flags::none);
}

// Run settings: 0 messages/s is a flood of kMessages (throughput, latency
// under queueing); a rate paces kPacedMessages (latency of the path itself).
struct Run {
  int rate;
  int messages;
  explicit Run(int64_t r)
      : rate(static_cast<int>(r)), messages(r == 0 ? kMessages : kPacedMessages) {}
};

void flood(zmq::socket_t& pub, const std::vector<std::string>& names, const std::string& data,
           const Run& run) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < run.messages; ++i) {
    if (run.rate > 0)
      std::this_thread::sleep_until(start +
                                    std::chrono::nanoseconds(int64_t(1000000000) * i / run.rate));
    send_one(pub, names[i % names.size()], data);
  }
}

void report(benchmark::State& state, std::vector<int64_t>& latencies, int64_t received,
            double seconds, const Run& run) {
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) {
    return latencies.empty() ? 0.0
                             : latencies[static_cast<size_t>(p * (latencies.size() - 1))] / 1000.0;
  };
  state.SetIterationTime(seconds);
  state.counters["msgs_per_s"] = received / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["not_arrived"] = static_cast<double>(run.messages - received);
}

// The feed's side: a plain PUB for the anchor; for the consumer an XPUB
// that, as the feed does, opens the real topics to whoever subscribes to the
// one-time topic it granted.
zmq::socket_t bound_pub(zmq::context_t& ctx, zmq::socket_type type = zmq::socket_type::pub) {
  zmq::socket_t pub(ctx, type);
  if (type == zmq::socket_type::xpub) pub.set(zmq::sockopt::xpub_manual, 1);
  pub.set(zmq::sockopt::sndhwm, 0);
  pub.set(zmq::sockopt::linger, 0);
  pub.bind("tcp://127.0.0.1:0");
  return pub;
}

uint16_t port_of(zmq::socket_t& sock) {
  const std::string endpoint = sock.get(zmq::sockopt::last_endpoint);
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// ---- raw ZeroMQ ------------------------------------------------------------------

void BM_RawZmq(benchmark::State& state) {
  load_dictionary();
  const Run run(state.range(0));
  const std::string data = quote();
  const std::vector<std::string> names = topics();
  zmq::context_t ctx(1);
  for (auto _ : state) {
    zmq::socket_t pub = bound_pub(ctx);
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    sub.set(zmq::sockopt::rcvhwm, 0);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, kPrefix);
    sub.connect(pub.get(zmq::sockopt::last_endpoint));
    // Until the subscription is in place, a message may be lost: prime.
    sub.set(zmq::sockopt::rcvtimeo, 10);
    for (;;) {
      send_one(pub, names[0], data);
      zmq::multipart_t m;
      if (m.recv(sub)) break;
    }
    for (zmq::multipart_t m; m.recv(sub, ZMQ_DONTWAIT);) m.clear();
    sub.set(zmq::sockopt::rcvtimeo, 5000);

    std::vector<int64_t> latencies;
    latencies.reserve(run.messages);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { flood(pub, names, data, run); });
    int64_t received = 0;
    zmq::message_t topic, head, body;
    while (received < run.messages) {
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
    report(state, latencies, received, seconds, run);
  }
}
BENCHMARK(BM_RawZmq)->Arg(0)->Arg(20000)->UseManualTime()->Iterations(3)->Unit(
    benchmark::kMillisecond);

// ---- a connected consumer -----------------------------------------------------------

struct Counts {
  std::vector<int64_t> latencies;
  int64_t received = 0;
  int64_t undecoded = 0;
};

void on_quote(const std::string&, MD::MD_Message& message, void* closure) {
  Counts* c = static_cast<Counts*>(closure);
  int64_t genesis = 0;
  int32_t field = 0;
  if (!message.getInt64(MD::FIELDS::MSG_GENESIS, genesis) || !message.getInt(600, field))
    ++c->undecoded;
  c->latencies.push_back(now_ns() - genesis);
  ++c->received;
}

void BM_ConnectedConsumer(benchmark::State& state) {
  load_dictionary();
  const int worker_count = static_cast<int>(state.range(0));
  const Run run(state.range(1));
  const int notify_limit_ms = static_cast<int>(state.range(2));
  const std::string data = quote();
  const std::vector<std::string> names = topics();
  zmq::context_t ctx(1);

  for (auto _ : state) {
    zmq::socket_t pub = bound_pub(ctx, zmq::socket_type::xpub);
    const uint16_t port = port_of(pub);

    QDConsumer consumer(0, worker_count);
    const int saved_limit_ms = consumer.get_notify_queue_time_limit_ms();
    consumer.set_notify_queue_time_limit_ms(notify_limit_ms);
    QDConsumerImpl& impl = *QDConsumerImpl::get_impl(consumer);
    // What a granted subscription sets up on the data side: a subscriber
    // for the data port, every worker connected to it, the subscription
    // sent to the feed. Its own sender socket keeps the command thread's
    // socket on that thread.
    pxn::ISocket::ptr sender = impl.m_factories.socket->create_shared(ZMQ_DEALER);
    auto subscriber = std::make_shared<Subscriber>(nullptr, 100, port, impl.m_workers.size(),
                                                   impl.m_high_watermark, impl.m_factories,
                                                   impl.m_latency_tracker);
    subscriber->start();
    for (const auto& worker : impl.m_workers) worker->connect(sender, subscriber->pub_address());
    subscriber->connect(sender, "tcp://127.0.0.1");
    subscriber->subscribe(sender, kOneTimeTopic);
    {
      zmq::message_t m;
      (void)pub.recv(m);  // 0x01 + the one-time topic
      pub.set(zmq::sockopt::subscribe, kPrefix);
    }

    Counts counts;
    int fd = -1;
    consumer.register_callback(kPrefix, &on_quote, &counts, fd);
    // Until every worker's subscription is in place, a message may be lost:
    // prime each instrument until it arrives, then let the rest drain.
    for (const std::string& topic : names) {
      const int64_t before = counts.received;
      while (counts.received == before) {
        send_one(pub, topic, data);
        consumer.dispatch(20);
      }
    }
    for (int idle = 0; idle < 3;) {
      const int64_t before = counts.received;
      consumer.dispatch(50);
      idle = counts.received == before ? idle + 1 : 0;
    }
    counts = Counts();
    counts.latencies.reserve(run.messages);

    const auto start = std::chrono::steady_clock::now();
    std::thread publisher([&] { flood(pub, names, data, run); });
    auto last_progress = std::chrono::steady_clock::now();
    int64_t seen = 0;
    while (counts.received < run.messages) {
      consumer.dispatch(100);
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
    report(state, counts.latencies, counts.received, seconds, run);
    state.counters["undecoded"] = static_cast<double>(counts.undecoded);
    uint64_t dropped = subscriber->dropped() + impl.m_collector->dropped();
    for (const auto& worker : impl.m_workers) dropped += worker->dropped();
    state.counters["dropped_in_path"] = static_cast<double>(dropped);
    consumer.set_notify_queue_time_limit_ms(saved_limit_ms);

    for (const auto& worker : impl.m_workers) worker->disconnect(sender, subscriber->pub_address());
    sender->close();
    subscriber.reset();
  }
}
BENCHMARK(BM_ConnectedConsumer)
    ->ArgNames({"workers", "rate", "notify_ms"})
    ->Args({1, 0, 10})
    ->Args({2, 0, 10})
    ->Args({4, 0, 10})
    ->Args({2, 20000, 10})
    ->Args({2, 20000, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
