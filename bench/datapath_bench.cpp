// The market-data path end to end against raw ZeroMQ, side by side on the
// same transport (TCP on 127.0.0.1) and the same frames: a 30-field quote
// in MsgT with its topic and header frames. Ours: feed XPUB -> Subscriber ->
// N workers (decode, topic fields) -> collector -> dispatch -> callback.
// Anchor: PUB -> SUB, the receiver reads the same frames and the header's
// time stamp. Both report messages/s, the p50/p99 of send-to-callback
// latency (measured under the flood, so it includes queueing and the notify
// queue's batching), and how many messages did not arrive.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_Message.h>
#include <vorn/Logger.h>

#include "SocketMonitor.h"
#include "ZmqSocketAdapter.h"
#include "private/Collector.h"
#include "private/Subscriber.h"
#include "private/Worker.h"
#include "quote_feed.h"

namespace {

using namespace Quorvel::Datafeed;

const int kMessages = 200000;
const int kInstruments = 64;
const quote_feed::Run kFlood{0, kMessages};

// ---- raw ZeroMQ ------------------------------------------------------------------

void BM_RawZmqPubSub(benchmark::State& state) {
  quote_feed::load_dictionary("dp_bench", false);
  quote_feed::raw_pub_sub(state, kFlood, quote_feed::topics(kInstruments));
}
BENCHMARK(BM_RawZmqPubSub)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- the data path --------------------------------------------------------------

void BM_DataPath(benchmark::State& state) {
  quote_feed::load_dictionary("dp_bench", false);
  const size_t worker_count = static_cast<size_t>(state.range(0));
  const std::string data = quote_feed::quote();
  const std::vector<std::string> names = quote_feed::topics(kInstruments);
  const std::string ott = "0000bench-0000-4000-8000-000000000001";

  quote_feed::Figures figures;
  int64_t undecoded = 0;
  uint64_t dropped_in_path = 0;
  for (auto _ : state) {
    zmq::context_t feed_ctx(1);
    zmq::socket_t feed = quote_feed::bound_pub(feed_ctx, zmq::socket_type::xpub);
    const uint16_t port = quote_feed::port_of(feed);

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
    quote_feed::grant_after_one_time_topic(feed);
    quote_feed::Counts counts;
    vorn::sys_socket_t fd = -1;
    collector.register_callback("", &quote_feed::on_quote, &counts, MARKET, fd);
    const auto dispatch = [&collector](int ms) { collector.dispatch(ms); };
    quote_feed::prime(feed, names, data, counts.received, dispatch);
    counts = quote_feed::Counts();
    counts.latencies.reserve(kMessages);

    const double seconds =
        quote_feed::publish_and_receive(feed, names, data, kFlood, counts.received, dispatch);
    figures.add(state, counts.latencies, counts.received, seconds, kMessages);
    undecoded += counts.undecoded;
    uint64_t dropped = subscriber->dropped() + collector.dropped();
    for (auto& w : workers) dropped += w->dropped();
    dropped_in_path += dropped;

    sender->close();
    subscriber.reset();
  }
  figures.report(state);
  state.counters["undecoded"] = static_cast<double>(undecoded);
  state.counters["dropped_in_path"] = static_cast<double>(dropped_in_path);
}
BENCHMARK(BM_DataPath)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
