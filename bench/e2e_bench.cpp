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
// Each runs as a flood (rate 0) over 64 instruments and paced at 20,000
// messages/s over 1, 100 and 10,000 instruments. Both report messages/s, the
// p50/p99 of publish-to-callback latency (so including queueing and the
// notify queues' batching: a message passes two of them, the worker's and
// its registration's, each bounded by the time limit, notify_ms; 10 is the
// default, 0 notifies at once), and how many messages did not arrive. Goal:
// at least half the raw throughput, and a p99 within the notify limit plus
// twice the raw p99. Each of the two queues starts its own time limit when a
// message enters it empty, so a paced batch that stays below the message
// limit (100) waits out both: about 2 x notify_ms for its first message, the
// floor of the p99 at 1 ms (20 messages per ms never fill a batch in time).
// Percentiles pool the messages of all iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_Message.h>

#include "QDConsumer.h"
#include "private/Collector.h"
#include "private/QDConsumerImpl.h"
#include "private/Subscriber.h"
#include "private/Worker.h"
#include "quote_feed.h"

namespace {

using namespace Quorvel::Datafeed;
using quote_feed::Run;

const int kMessages = 200000;
const int kPacedMessages = 10000;
const int kFloodInstruments = 64;
const char kOneTimeTopic[] = "0000bench-0000-4000-8000-000000000e2e";

Run run_of(int64_t rate) {
  return Run{static_cast<int>(rate), rate == 0 ? kMessages : kPacedMessages};
}

// Arguments: rate (0: flood), instruments.
void BM_RawZmq(benchmark::State& state) {
  quote_feed::load_dictionary("e2e_bench", true);
  quote_feed::raw_pub_sub(state, run_of(state.range(0)),
                          quote_feed::topics(static_cast<int>(state.range(1))));
}
BENCHMARK(BM_RawZmq)
    ->ArgNames({"rate", "topics"})
    ->Args({0, kFloodInstruments})
    ->Args({20000, 1})
    ->Args({20000, 100})
    ->Args({20000, 10000})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---- a connected consumer -----------------------------------------------------------

// Arguments: workers, rate (0: flood), notify limit in ms, instruments.
void BM_ConnectedConsumer(benchmark::State& state) {
  quote_feed::load_dictionary("e2e_bench", true);
  const int worker_count = static_cast<int>(state.range(0));
  const Run run = run_of(state.range(1));
  const int notify_limit_ms = static_cast<int>(state.range(2));
  const std::string data = quote_feed::quote();
  const std::vector<std::string> names = quote_feed::topics(static_cast<int>(state.range(3)));
  zmq::context_t ctx(1);

  quote_feed::Figures figures;
  int64_t undecoded = 0;
  uint64_t dropped_in_path = 0;
  for (auto _ : state) {
    zmq::socket_t pub = quote_feed::bound_pub(ctx, zmq::socket_type::xpub);
    const uint16_t port = quote_feed::port_of(pub);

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
    quote_feed::grant_after_one_time_topic(pub);

    quote_feed::Counts counts;
    int fd = -1;
    consumer.register_callback(quote_feed::kPrefix, &quote_feed::on_quote, &counts, fd);
    const auto dispatch = [&consumer](int ms) { consumer.dispatch(ms); };
    quote_feed::prime(pub, names, data, counts.received, dispatch);
    counts = quote_feed::Counts();
    counts.latencies.reserve(static_cast<size_t>(run.messages));

    const double seconds =
        quote_feed::publish_and_receive(pub, names, data, run, counts.received, dispatch);
    figures.add(state, counts.latencies, counts.received, seconds, run.messages);
    undecoded += counts.undecoded;
    uint64_t dropped = subscriber->dropped() + impl.m_collector->dropped();
    for (const auto& worker : impl.m_workers) dropped += worker->dropped();
    dropped_in_path += dropped;
    consumer.set_notify_queue_time_limit_ms(saved_limit_ms);

    for (const auto& worker : impl.m_workers) worker->disconnect(sender, subscriber->pub_address());
    sender->close();
    subscriber.reset();
  }
  figures.report(state);
  state.counters["undecoded"] = static_cast<double>(undecoded);
  state.counters["dropped_in_path"] = static_cast<double>(dropped_in_path);
}
BENCHMARK(BM_ConnectedConsumer)
    ->ArgNames({"workers", "rate", "notify_ms", "topics"})
    ->Args({1, 0, 10, kFloodInstruments})
    ->Args({2, 0, 10, kFloodInstruments})
    ->Args({4, 0, 10, kFloodInstruments})
    ->ArgsProduct({{2}, {20000}, {0, 1, 10}, {1, 100, 10000}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
