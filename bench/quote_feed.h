// The feed's side of the data-path benchmarks, shared so that ours and the
// raw ZeroMQ anchor see the same bytes: a 30-field quote in MsgT behind its
// topic and header frames, stamped with its send time, published over TCP
// on 127.0.0.1 to any number of instruments, flooded or paced; and the
// figures every run reports.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <MD/MD_FieldIDs.h>
#include <MD/MD_FieldMap.h>
#include <MD/MD_Message.h>

#include "private/LatencyTracker.h"

namespace quote_feed {

// What the feed grants: every instrument's topic starts with it.
const char kPrefix[] = "1|EQ|";

inline int64_t now_ns() {
  return static_cast<int64_t>(Quorvel::Datafeed::LatencyTracker::now_ns());
}

// Writes the dictionary the quote is encoded with into a temp directory of
// its own (also as etc/field_map.txt, where a consumer looks for it) and
// loads it; with enter, that directory becomes the current one.
inline void load_dictionary(const char* name, bool enter) {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  std::string text =
      "QRV_PRODUCT_CODE 4 INT\nISO_CODE 17 STRING\nVENDOR_SYMBOL 1010 STRING\n"
      "MSG_GENESIS 1409 INT64\nSECURITY_TYPE 13129 STRING\n";
  for (int i = 0; i < 30; ++i)
    text += "QUOTE_" + std::to_string(i) + " " + std::to_string(600 + i) +
            (i % 3 == 0 ? " INT\n" : (i % 3 == 1 ? " DOUBLE\n" : " INT64\n"));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    (std::string(name) + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "etc");
  std::ofstream((dir / "field_map.txt").string()) << text;
  std::ofstream((dir / "etc" / "field_map.txt").string()) << text;
  if (enter) std::filesystem::current_path(dir);
  MD::MD_FieldMap::reload_text((dir / "field_map.txt").string());
}

inline std::string quote() {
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

inline std::vector<std::string> topics(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(std::string(kPrefix) + "US|SYM" + std::to_string(i) + "|");
  return out;
}

// Version 1, streaming update, big-endian time stamp.
inline void header(char* h, int64_t stamp) {
  h[0] = 0x10;
  uint64_t v = static_cast<uint64_t>(stamp);
  for (int i = 8; i >= 1; --i) {
    h[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

inline int64_t stamp_of(const void* h) {
  const unsigned char* b = static_cast<const unsigned char*>(h);
  uint64_t v = 0;
  for (int i = 1; i <= 8; ++i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

inline void send_one(zmq::socket_t& pub, const std::string& topic, const std::string& data) {
  char h[9];
  header(h, now_ns());
  pub.send(zmq::buffer(topic), zmq::send_flags::sndmore);
  pub.send(zmq::buffer(h, sizeof(h)), zmq::send_flags::sndmore);
  pub.send(zmq::buffer(data), zmq::send_flags::none);
}

// Rate 0 floods `messages` (throughput, latency under queueing); a rate in
// messages per second paces them (latency of the path itself).
struct Run {
  int rate;
  int messages;
};

// Round robin over the instruments.
inline void flood(zmq::socket_t& pub, const std::vector<std::string>& names,
                  const std::string& data, const Run& run) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < run.messages; ++i) {
    if (run.rate > 0)
      std::this_thread::sleep_until(start +
                                    std::chrono::nanoseconds(int64_t(1000000000) * i / run.rate));
    send_one(pub, names[static_cast<size_t>(i) % names.size()], data);
  }
}

// What a consumer's callback records of each quote: its latency from the
// stamp, and whether its fields could be read back.
struct Counts {
  std::vector<int64_t> latencies;
  int64_t received = 0;
  int64_t undecoded = 0;
};

inline void on_quote(const std::string&, MD::MD_Message& message, void* closure) {
  Counts* c = static_cast<Counts*>(closure);
  int64_t genesis = 0;
  int32_t field = 0;
  if (!message.getInt64(MD::FIELDS::MSG_GENESIS, genesis) || !message.getInt(600, field))
    ++c->undecoded;
  c->latencies.push_back(now_ns() - genesis);
  ++c->received;
}

// The figures of a whole benchmark run: the latencies of every iteration
// pooled, so that the percentiles rest on all its messages and not on its
// last iteration alone (one stall of a few ms, common on a shared machine,
// moves the p99 of a single half-second iteration).
class Figures {
 public:
  // One iteration: `received` of `messages` arrived in `seconds`.
  void add(benchmark::State& state, const std::vector<int64_t>& latencies, int64_t received,
           double seconds, int messages) {
    state.SetIterationTime(seconds);
    m_latencies.insert(m_latencies.end(), latencies.begin(), latencies.end());
    m_received += received;
    m_missing += messages - received;
    m_seconds += seconds;
  }

  // Messages per second, p50 and p99 of all iterations, and how many did not
  // arrive in all.
  void report(benchmark::State& state) {
    std::sort(m_latencies.begin(), m_latencies.end());
    const auto pct = [&](double p) {
      return m_latencies.empty()
                 ? 0.0
                 : m_latencies[static_cast<size_t>(p * (m_latencies.size() - 1))] / 1000.0;
    };
    state.counters["msgs_per_s"] = m_seconds > 0 ? m_received / m_seconds : 0.0;
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["not_arrived"] = static_cast<double>(m_missing);
  }

 private:
  std::vector<int64_t> m_latencies;
  int64_t m_received = 0;
  int64_t m_missing = 0;
  double m_seconds = 0;
};

// The feed's socket: a plain PUB for the anchor; for our subscriber an XPUB
// that, as the feed does, opens the instruments to whoever subscribes to the
// one-time topic it granted (`grant_after_one_time_topic`).
inline zmq::socket_t bound_pub(zmq::context_t& ctx, zmq::socket_type type = zmq::socket_type::pub) {
  zmq::socket_t pub(ctx, type);
  if (type == zmq::socket_type::xpub) pub.set(zmq::sockopt::xpub_manual, 1);
  pub.set(zmq::sockopt::sndhwm, 0);
  pub.set(zmq::sockopt::linger, 0);
  pub.bind("tcp://127.0.0.1:0");
  return pub;
}

inline uint16_t port_of(zmq::socket_t& sock) {
  const std::string endpoint = sock.get(zmq::sockopt::last_endpoint);
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

inline void grant_after_one_time_topic(zmq::socket_t& xpub) {
  zmq::message_t m;
  (void)xpub.recv(m);  // 0x01 + the one-time topic
  xpub.set(zmq::sockopt::subscribe, kPrefix);
}

// Until every worker's subscription is in place a message may be lost:
// primes instruments one by one until each arrives (at most the first 64:
// enough to reach every worker), then lets what is still on its way arrive.
// `received` counts the callbacks; `dispatch(ms)` runs them.
template <class Dispatch>
void prime(zmq::socket_t& pub, const std::vector<std::string>& names, const std::string& data,
           const int64_t& received, Dispatch dispatch) {
  const size_t n = std::min<size_t>(names.size(), 64);
  for (size_t i = 0; i < n; ++i) {
    const int64_t before = received;
    while (received == before) {
      send_one(pub, names[i], data);
      dispatch(20);
    }
  }
  for (int idle = 0; idle < 3;) {
    const int64_t before = received;
    dispatch(50);
    idle = received == before ? idle + 1 : 0;
  }
}

// Publishes `run` on a thread of its own and dispatches until every message
// arrived or none did for 3 s; returns the seconds taken.
template <class Dispatch>
double publish_and_receive(zmq::socket_t& pub, const std::vector<std::string>& names,
                           const std::string& data, const Run& run, const int64_t& received,
                           Dispatch dispatch) {
  const auto start = std::chrono::steady_clock::now();
  std::thread publisher([&] { flood(pub, names, data, run); });
  auto last_progress = std::chrono::steady_clock::now();
  int64_t seen = 0;
  while (received < run.messages) {
    dispatch(100);
    if (received != seen) {
      seen = received;
      last_progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(3)) {
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  publisher.join();
  return seconds;
}

// The anchor: PUB -> SUB, the receiver reads the same frames and the
// header's time stamp.
inline void raw_pub_sub(benchmark::State& state, const Run& run,
                        const std::vector<std::string>& names) {
  const std::string data = quote();
  zmq::context_t ctx(1);
  Figures figures;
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
    latencies.reserve(static_cast<size_t>(run.messages));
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
    figures.add(state, latencies, received, seconds, run.messages);
  }
  figures.report(state);
}

}  // namespace quote_feed
