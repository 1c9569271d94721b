// Subscribes to one topic with a snapshot and prints every message it gets.
//
// The shortest complete consumer: authenticate, connect, log in (fetching the
// field dictionary), subscribe, then run the data callback on this thread
// through dispatch() until the time is up. With --quiet it prints only the
// summary line: messages, rate and the library's own latency figures.
//
//   subscribe_print <common options> [--seconds N] [--quiet]
//   (common options: example_session.h)
#include "example_session.h"

#include <QDConsumer.h>
#include <MD/MD_Message.h>
#include <MD/MD_MsgPrinter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

using Quorvel::Datafeed::LogMessage;
using Quorvel::Datafeed::QDConsumer;

namespace {

struct Counts {
  bool quiet = false;
  long messages = 0;
};

void on_message(const std::string& topic, MD::MD_Message& message, void* closure) {
  auto* counts = static_cast<Counts*>(closure);
  ++counts->messages;
  if (!counts->quiet)
    std::cout << topic << '\n'
              << MD::MD_MsgPrinter(message, MD::MD_MsgPrinter::PRICE, true) << '\n';
}

// The library logs its latency maxima once a second ("Latencies (ms): ...
// Dispatch [  12 (  3)] ..."); keep the real latency of the dispatch stage.
std::mutex g_latency_lock;
std::vector<long> g_dispatch_ms;

void on_log(const LogMessage* records, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string& text = records[i].get_text();
    const size_t at = text.find("Dispatch [");
    if (text.compare(0, 15, "Latencies (ms):") != 0 || at == std::string::npos) {
      if (records[i].get_level() >= LogMessage::LOG_WARN) std::cerr << text << '\n';
      continue;
    }
    std::lock_guard<std::mutex> guard(g_latency_lock);
    g_dispatch_ms.push_back(std::strtol(text.c_str() + at + 10, nullptr, 10));
  }
}

long percentile(std::vector<long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  example::Options opt = example::parse(argc, argv, {{"--seconds", "5"}});
  Counts counts;
  counts.quiet = !opt["--quiet"].empty();

  QDConsumer::set_logging_callback(&on_log);
  QDConsumer consumer(0, 2);
  consumer.enable_latency_tracking(1);

  int fd = -1;
  if (example::failed("register_callback",
                      consumer.register_callback(opt["--topic"], &on_message, &counts, fd)) ||
      !example::log_in(consumer, opt) ||
      example::failed("subscribe", consumer.subscribe(opt["--topic"], QDConsumer::REQUIRE_SNAPSHOT,
                                                      QDConsumer::LIVE)))
    return 1;

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(std::atol(opt["--seconds"].c_str()));
  while (std::chrono::steady_clock::now() < end) consumer.dispatch(100);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  consumer.unsubscribe(opt["--topic"]);
  consumer.disconnect();

  std::lock_guard<std::mutex> guard(g_latency_lock);
  std::printf(
      "summary: %ld messages in %.1f s (%.0f/s); dispatch latency per second, "
      "largest: p50 %ld ms, p99 %ld ms over %zu seconds\n",
      counts.messages, seconds, static_cast<double>(counts.messages) / seconds,
      percentile(g_dispatch_ms, 0.50), percentile(g_dispatch_ms, 0.99), g_dispatch_ms.size());
  return counts.messages > 0 ? 0 : 1;
}
