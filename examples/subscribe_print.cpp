// Subscribes to one topic with a snapshot and prints every message it gets.
//
// The shortest complete consumer: authenticate, connect, log in (fetching the
// field dictionary), subscribe, then run the data callback on this thread
// through dispatch() until the time is up. With --quiet it prints only the
// summary line: messages, rate and the latency from publisher to callback.
//
// --notify-ms N sets the process-wide notify time limit (default 10 ms): how
// long a message may wait in the library's queues for more to batch with
// before the dispatching thread is woken. Lower trades batching (fewer
// wake-ups per message) for latency.
//
//   subscribe_print <common options> [--seconds N] [--quiet] [--notify-ms N]
//   (common options: example_session.h)
#include "example_session.h"

#include <QDConsumer.h>
#include <MD/MD_FieldIDs.h>
#include <MD/MD_Message.h>
#include <MD/MD_MsgPrinter.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using Quorvel::Datafeed::LogMessage;
using Quorvel::Datafeed::QDConsumer;

namespace {

// Enough for hours at the simulator's rate; later samples are not kept, so
// memory stays bounded however long the run.
constexpr size_t kMaxSamples = 1000000;

struct Counts {
  bool quiet = false;
  long messages = 0;
  std::vector<int64_t> latency_us;
};

// MSG_GENESIS carries the publisher's send time (ns since the epoch), so on
// one host (or with synchronised clocks) now - genesis is the whole way from
// publisher to this callback. The first message is the topic's snapshot,
// whose genesis is the time of the last update before it: not a latency.
void on_message(const std::string& topic, MD::MD_Message& message, void* closure) {
  auto* counts = static_cast<Counts*>(closure);
  int64_t genesis = 0;
  if (counts->messages++ > 0 && counts->latency_us.size() < kMaxSamples &&
      message.getInt64(MD::FIELDS::MSG_GENESIS, genesis)) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    counts->latency_us.push_back((now - genesis) / 1000);
  }
  if (!counts->quiet)
    std::cout << topic << '\n'
              << MD::MD_MsgPrinter(message, MD::MD_MsgPrinter::PRICE, true) << '\n';
}

const example::Program kProgram = {
    "subscribe_print",
    "Subscribes to one topic with a snapshot, prints every message it gets, then a summary.",
    // At least a second: with none it would unsubscribe before anything could
    // arrive, and end with 1 whatever the service did.
    {{"--seconds", example::Option::NUMBER, "N", "how long to receive, in seconds", false,
      example::kMaxSeconds, "5", 1},
     {"--quiet", example::Option::FLAG, nullptr, "print the summary line only", false, 0, nullptr},
     {"--notify-ms", example::Option::NUMBER, "N", "the notify time limit in ms, 10 when not given",
      false, INT_MAX, nullptr}},
    "messages arrived",
    "a call failed, an option it needs is missing, or no message arrived"};

void on_log(const LogMessage* records, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (records[i].get_level() >= LogMessage::LOG_WARN) example::say(records[i].get_text());
}

double percentile_ms(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return static_cast<double>(
             sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5)]) /
         1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  example::Options opt = example::parse(argc, argv, kProgram);
  const unsigned long long run_seconds = example::number(opt, "--seconds");
  const bool notify_given = opt.count("--notify-ms") != 0;
  const unsigned long long notify_ms = example::number(opt, "--notify-ms");
  Counts counts;
  counts.quiet = opt.count("--quiet") != 0;

  QDConsumer::set_logging_callback(&on_log);
  const std::unique_ptr<QDConsumer> made = example::make_consumer(2);
  QDConsumer& consumer = *made;
  if (notify_given) consumer.set_notify_queue_time_limit_ms(static_cast<int>(notify_ms));

  int fd = -1;
  if (example::failed("register_callback",
                      consumer.register_callback(opt["--topic"], &on_message, &counts, fd)) ||
      !example::log_in(consumer, opt) ||
      example::failed("subscribe", consumer.subscribe(opt["--topic"], QDConsumer::REQUIRE_SNAPSHOT,
                                                      QDConsumer::LIVE)))
    return 1;

  const auto start = std::chrono::steady_clock::now();
  const std::chrono::seconds run_for(run_seconds);
  while (std::chrono::steady_clock::now() - start < run_for) consumer.dispatch(100);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  consumer.unsubscribe(opt["--topic"]);
  consumer.disconnect();

  std::vector<int64_t>& lat = counts.latency_us;
  std::sort(lat.begin(), lat.end());
  std::printf(
      "summary: %ld messages in %.1f s (%.0f/s); notify limit %d ms; latency publisher to "
      "callback over %zu updates: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      counts.messages, seconds, static_cast<double>(counts.messages) / seconds,
      consumer.get_notify_queue_time_limit_ms(), lat.size(), percentile_ms(lat, 0.50),
      percentile_ms(lat, 0.99), percentile_ms(lat, 1.0));
  return counts.messages > 0 ? 0 : 1;
}
