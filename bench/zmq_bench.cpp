// Socket adapter against raw ZeroMQ calls on the same sockets, and the
// proxy's batch compression against raw zlib on the same bytes.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <ctime>

#include <vorn/Logger.h>

#include "CompressingProxyCore.h"
#include "ZmqSocketAdapter.h"

namespace {

struct Pair {
  pxn::ZmqSocketAdapterFactory factory{1, 1023};
  pxn::ISocket::ptr tx = factory.create_shared(ZMQ_PAIR);
  pxn::ISocket::ptr rx = factory.create_shared(ZMQ_PAIR);
  Pair() {
    tx->bind("inproc://bench");
    rx->connect("inproc://bench");
  }
  void* raw_tx() { return static_cast<void*>(*static_cast<pxn::ZmqSocketAdapter*>(tx.get())); }
  void* raw_rx() { return static_cast<void*>(*static_cast<pxn::ZmqSocketAdapter*>(rx.get())); }
};

const size_t kPayload = 64;

void BM_AdapterSendRecvFrame(benchmark::State& state) {
  Pair p;
  char payload[kPayload] = {};
  zmq::message_t in;
  for (auto _ : state) {
    zmq::message_t out(payload, sizeof(payload));
    p.tx->send(out, 0);
    p.rx->recv(in, 0);
    benchmark::DoNotOptimize(in.data());
  }
}
BENCHMARK(BM_AdapterSendRecvFrame);

void BM_RawZmqSendRecvFrame(benchmark::State& state) {
  Pair p;
  void* tx = p.raw_tx();
  void* rx = p.raw_rx();
  char payload[kPayload] = {};
  zmq_msg_t in;
  zmq_msg_init(&in);
  for (auto _ : state) {
    zmq_msg_t out;
    zmq_msg_init_size(&out, sizeof(payload));
    std::memcpy(zmq_msg_data(&out), payload, sizeof(payload));
    zmq_msg_send(&out, tx, 0);
    zmq_msg_recv(&in, rx, 0);
    benchmark::DoNotOptimize(zmq_msg_data(&in));
  }
  zmq_msg_close(&in);
}
BENCHMARK(BM_RawZmqSendRecvFrame);

void BM_AdapterSendRecvMultipart3(benchmark::State& state) {
  Pair p;
  char payload[kPayload] = {};
  zmq::multipart_t in;
  for (auto _ : state) {
    zmq::multipart_t out;
    for (int i = 0; i < 3; ++i) out.addmem(payload, sizeof(payload));
    p.tx->send(out, 0);
    p.rx->recv(in, 0);
    benchmark::DoNotOptimize(in.size());
  }
}
BENCHMARK(BM_AdapterSendRecvMultipart3);

// As above with the sending message kept by the caller from message to
// message, as the raw calls below keep their frames on the stack: the
// container's own allocations (cppzmq's, two per fresh message) drop out.
void BM_AdapterSendRecvMultipart3Reused(benchmark::State& state) {
  Pair p;
  char payload[kPayload] = {};
  zmq::multipart_t in, out;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) out.addmem(payload, sizeof(payload));
    p.tx->send(out, 0);
    p.rx->recv(in, 0);
    benchmark::DoNotOptimize(in.size());
  }
}
BENCHMARK(BM_AdapterSendRecvMultipart3Reused);

void BM_RawZmqSendRecvMultipart3(benchmark::State& state) {
  Pair p;
  void* tx = p.raw_tx();
  void* rx = p.raw_rx();
  char payload[kPayload] = {};
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      zmq_msg_t out;
      zmq_msg_init_size(&out, sizeof(payload));
      std::memcpy(zmq_msg_data(&out), payload, sizeof(payload));
      zmq_msg_send(&out, tx, i < 2 ? ZMQ_SNDMORE : 0);
    }
    int more = 1;
    while (more) {
      zmq_msg_t in;
      zmq_msg_init(&in);
      zmq_msg_recv(&in, rx, 0);
      more = zmq_msg_more(&in);
      benchmark::DoNotOptimize(zmq_msg_data(&in));
      zmq_msg_close(&in);
    }
  }
}
BENCHMARK(BM_RawZmqSendRecvMultipart3);

// The same three-frame exchange through cppzmq's own multipart calls on the
// adapter's sockets: what the adapter adds over the library it wraps.
void BM_CppzmqSendRecvMultipart3(benchmark::State& state) {
  Pair p;
  zmq::socket_ref tx(zmq::from_handle, p.raw_tx());
  zmq::socket_ref rx(zmq::from_handle, p.raw_rx());
  char payload[kPayload] = {};
  zmq::multipart_t in;
  for (auto _ : state) {
    zmq::multipart_t out;
    for (int i = 0; i < 3; ++i) out.addmem(payload, sizeof(payload));
    out.send(tx, 0);
    in.recv(rx, 0);
    benchmark::DoNotOptimize(in.size());
  }
}
BENCHMARK(BM_CppzmqSendRecvMultipart3);

int64_t thread_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One frame through the adapter and through raw C calls on one socket pair,
// in alternating batches (thread CPU time, so preemption on a shared machine
// does not count). Both sides build the frame from the same bytes and keep
// their receiving frame from message to message. x_raw_c is the raw calls'
// time over the adapter's (1.0 = as fast); lost frames are counted.
void BM_FrameRatios(benchmark::State& state) {
  Pair p;
  void* tx = p.raw_tx();
  void* rx = p.raw_rx();
  char payload[kPayload] = {};
  const int kBatch = 256;
  int64_t adapter = 0, raw = 0, lost = 0;
  zmq::message_t in_adapter;
  zmq_msg_t in_raw;
  zmq_msg_init(&in_raw);
  auto adapter_batch = [&] {
    const int64_t t0 = thread_ns();
    for (int k = 0; k < kBatch; ++k) {
      zmq::message_t out(payload, sizeof(payload));
      p.tx->send(out, 0);
      if (!p.rx->recv(in_adapter, 0)) ++lost;
      benchmark::DoNotOptimize(in_adapter.data());
    }
    adapter += thread_ns() - t0;
  };
  auto raw_batch = [&] {
    const int64_t t0 = thread_ns();
    for (int k = 0; k < kBatch; ++k) {
      zmq_msg_t out;
      zmq_msg_init_size(&out, sizeof(payload));
      std::memcpy(zmq_msg_data(&out), payload, sizeof(payload));
      zmq_msg_send(&out, tx, 0);
      if (zmq_msg_recv(&in_raw, rx, 0) < 0) ++lost;
      benchmark::DoNotOptimize(zmq_msg_data(&in_raw));
    }
    raw += thread_ns() - t0;
  };
  // Which side goes first alternates, so neither inherits the other's caches.
  bool adapter_first = true;
  for (auto _ : state) {
    if (adapter_first) {
      adapter_batch();
      raw_batch();
    } else {
      raw_batch();
      adapter_batch();
    }
    adapter_first = !adapter_first;
  }
  zmq_msg_close(&in_raw);
  const double n = double(state.iterations()) * kBatch;
  state.counters["adapter_ns"] = double(adapter) / n;
  state.counters["raw_c_ns"] = double(raw) / n;
  state.counters["x_raw_c"] = adapter > 0 ? double(raw) / double(adapter) : 0;
  state.counters["lost"] = double(lost);
}
BENCHMARK(BM_FrameRatios);

// Adapter, cppzmq and raw C calls on one socket pair, in alternating
// batches of one loop (thread CPU time, so preemption on a shared machine
// does not count): ns per three-frame message and each anchor's time over
// the adapter's (1.0 = as fast as the anchor). x_raw_c_reused: the adapter
// with the caller's sending message kept from message to message, as the raw
// calls keep their frames on the stack; x_raw_c: a fresh multipart each
// message, whose container allocates twice (cppzmq's deque). Received frames
// are checked and the losses counted.
void BM_Multipart3Ratios(benchmark::State& state) {
  Pair p;
  void* tx = p.raw_tx();
  void* rx = p.raw_rx();
  zmq::socket_ref tx_ref(zmq::from_handle, tx);
  zmq::socket_ref rx_ref(zmq::from_handle, rx);
  char payload[kPayload] = {};
  const int kBatch = 256;
  int64_t adapter = 0, adapter_reused = 0, cppzmq = 0, raw = 0, lost = 0;
  zmq::multipart_t in_adapter, in_cppzmq, out_reused;
  auto timed = [](int64_t& total, auto&& batch) {
    const int64_t t0 = thread_ns();
    batch();
    total += thread_ns() - t0;
  };
  auto adapter_reused_batch = [&] {
    for (int k = 0; k < kBatch; ++k) {
      for (int i = 0; i < 3; ++i) out_reused.addmem(payload, sizeof(payload));
      p.tx->send(out_reused, 0);
      if (!p.rx->recv(in_adapter, 0) || in_adapter.size() != 3) ++lost;
    }
  };
  auto adapter_batch = [&] {
    for (int k = 0; k < kBatch; ++k) {
      zmq::multipart_t out;
      for (int i = 0; i < 3; ++i) out.addmem(payload, sizeof(payload));
      p.tx->send(out, 0);
      if (!p.rx->recv(in_adapter, 0) || in_adapter.size() != 3) ++lost;
    }
  };
  auto cppzmq_batch = [&] {
    for (int k = 0; k < kBatch; ++k) {
      zmq::multipart_t out;
      for (int i = 0; i < 3; ++i) out.addmem(payload, sizeof(payload));
      out.send(tx_ref, 0);
      if (!in_cppzmq.recv(rx_ref, 0) || in_cppzmq.size() != 3) ++lost;
    }
  };
  auto raw_batch = [&] {
    for (int k = 0; k < kBatch; ++k) {
      for (int i = 0; i < 3; ++i) {
        zmq_msg_t out;
        zmq_msg_init_size(&out, sizeof(payload));
        std::memcpy(zmq_msg_data(&out), payload, sizeof(payload));
        zmq_msg_send(&out, tx, i < 2 ? ZMQ_SNDMORE : 0);
      }
      int frames = 0;
      for (int more = 1; more;) {
        zmq_msg_t in;
        zmq_msg_init(&in);
        if (zmq_msg_recv(&in, rx, 0) >= 0) ++frames;
        more = zmq_msg_more(&in);
        benchmark::DoNotOptimize(zmq_msg_data(&in));
        zmq_msg_close(&in);
      }
      if (frames != 3) ++lost;
    }
  };
  // The order turns round from one pass to the next, so that no side always
  // follows the same other side.
  int first = 0;
  for (auto _ : state) {
    for (int j = 0; j < 4; ++j) {
      switch ((first + j) % 4) {
        case 0:
          timed(adapter_reused, adapter_reused_batch);
          break;
        case 1:
          timed(adapter, adapter_batch);
          break;
        case 2:
          timed(cppzmq, cppzmq_batch);
          break;
        default:
          timed(raw, raw_batch);
          break;
      }
    }
    first = (first + 1) % 4;
  }
  const double n = double(state.iterations()) * kBatch;
  state.counters["adapter_ns"] = double(adapter) / n;
  state.counters["cppzmq_ns"] = double(cppzmq) / n;
  state.counters["raw_c_ns"] = double(raw) / n;
  state.counters["x_cppzmq"] = adapter > 0 ? double(cppzmq) / double(adapter) : 0;
  state.counters["x_raw_c"] = adapter > 0 ? double(raw) / double(adapter) : 0;
  state.counters["adapter_reused_ns"] = double(adapter_reused) / n;
  state.counters["x_raw_c_reused"] = adapter_reused > 0 ? double(raw) / double(adapter_reused) : 0;
  state.counters["lost"] = double(lost);
}
BENCHMARK(BM_Multipart3Ratios);

std::vector<zmq::multipart_t> sample_messages() {
  std::vector<zmq::multipart_t> messages;
  for (int i = 0; i < 100; ++i) {
    zmq::multipart_t m;
    m.addstr("MARKET.EQ.SYMBOL" + std::to_string(i % 10));
    std::string body;
    for (int f = 0; f < 12; ++f)
      body += "fld" + std::to_string(f) + "=" + std::to_string(i * f) + ";";
    m.addstr(body);
    messages.push_back(std::move(m));
  }
  return messages;
}

std::string raw_gzip(const void* data, size_t size) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, size), '\0');
  z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Like against like: our pack and compress against the same pack followed by
// plain zlib; our inflate and unpack against plain zlib inflate followed by
// the same unpack. Failed steps are counted, not hidden.
void BM_BatchPackCompress(benchmark::State& state) {
  const auto messages = sample_messages();
  int64_t failed = 0;
  for (auto _ : state) {
    vorn::DynBuffer packed(512), compressed(512);
    pxn::CompressingProxyCore::pack(messages, packed);
    failed += pxn::CompressingProxyCore::compress(packed, compressed) != 0;
    benchmark::DoNotOptimize(compressed.data());
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_BatchPackCompress);

void BM_BatchPackRawDeflate(benchmark::State& state) {
  const auto messages = sample_messages();
  int64_t failed = 0;
  for (auto _ : state) {
    vorn::DynBuffer packed(512);
    pxn::CompressingProxyCore::pack(messages, packed);
    std::string out = raw_gzip(packed.data(), packed.size());
    failed += out.empty();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_BatchPackRawDeflate);

void BM_BatchDecompressUnpack(benchmark::State& state) {
  const auto messages = sample_messages();
  vorn::DynBuffer packed(512), compressed(512);
  pxn::CompressingProxyCore::pack(messages, packed);
  pxn::CompressingProxyCore::compress(packed, compressed);
  zmq::message_t frame(compressed.data(), compressed.size());
  int64_t failed = 0;
  for (auto _ : state) {
    vorn::DynBuffer inflated(512);
    std::vector<zmq::multipart_t> out;
    failed += pxn::CompressingProxyCore::decompress(frame, inflated) != 0 ||
              !pxn::CompressingProxyCore::unpack(inflated, out) || out.size() != messages.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_BatchDecompressUnpack);

void BM_RawInflateSameUnpack(benchmark::State& state) {
  const auto messages = sample_messages();
  vorn::DynBuffer packed(512);
  pxn::CompressingProxyCore::pack(messages, packed);
  const std::string gz = raw_gzip(packed.data(), packed.size());
  int64_t failed = 0;
  for (auto _ : state) {
    // Plain zlib into a buffer grown the same way, its size not known ahead.
    vorn::DynBuffer inflated(512);
    z_stream z{};
    inflateInit2(&z, 47);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      const size_t room = 4096;
      z.next_out = inflated.reserve_write(room);
      z.avail_out = static_cast<uInt>(room);
      rc = inflate(&z, Z_NO_FLUSH);
      inflated.commit_write(room - z.avail_out);
    }
    inflateEnd(&z);
    std::vector<zmq::multipart_t> out;
    failed += rc != Z_STREAM_END || !pxn::CompressingProxyCore::unpack(inflated, out) ||
              out.size() != messages.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_RawInflateSameUnpack);

}  // namespace
