// RT consumer throughput: pre-encoded update frames written by this process
// into a loopback TCP connection, read by the consumer's communication
// thread and delivered to a data callback by dispatch() - messages per
// second end to end, plain and zlib-compressed, over 1 and 10000
// subscriptions. The anchor decodes the very same bytes with the framing
// engine (vorn::RT_Protocol) in one thread, without queue, thread hand-over
// or dispatch: the ratio is what the consumer's machinery costs. Every run
// consumes its results and counts what it drops ("dropped": messages
// written but not delivered or decoded within the batch).
#include <vorn/RT_Consumer.h>
#include <vorn/RT_Protocol.h>
#include <vorn/rt_fields.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 2000;

std::string frame(char letter, const vorn::RT_Message& m) {
  std::string body(m.size(), '\0');
  unsigned n = 0;
  m.serialize(&body[0], &n);
  body.resize(n);
  std::string f(4, '\0');
  f[0] = letter;
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + body;
}

std::string cut_blocks(const std::string& payload, bool compress) {
  std::string b;
  for (size_t i = 0; i < payload.size(); i += 2047) {
    const size_t n = std::min<size_t>(2047, payload.size() - i);
    const unsigned h = static_cast<unsigned>(n) | (compress ? 0x800u : 0u);
    b += static_cast<char>(h >> 8);
    b += static_cast<char>(h & 0xFF);
    b.append(payload, i, n);
  }
  return b;
}

std::string blocks(const std::string& frames, bool) { return cut_blocks(frames, false); }

// The same frames as blocks, twice: `first` opens the stream (for a
// compressed stream it carries the zlib header), `repeat` may then be sent
// any number of times. Compressed blocks are flushed with Z_FULL_FLUSH, so
// the deflate state after each copy is the same and so are the bytes.
struct Stream {
  std::string first, repeat;
};

Stream stream_of(const std::string& frames, bool compress) {
  if (!compress) return {cut_blocks(frames, false), cut_blocks(frames, false)};
  z_stream z{};
  deflateInit(&z, Z_DEFAULT_COMPRESSION);
  auto one = [&z, &frames]() {
    std::string out(frames.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frames.data()));
    z.avail_in = static_cast<uInt>(frames.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  Stream s;
  s.first = cut_blocks(one(), true);
  s.repeat = cut_blocks(one(), true);
  deflateEnd(&z);
  return s;
}

std::string update_frames(int num_subs) {
  std::string frames;
  for (int i = 0; i < kBatch; ++i) {
    vorn::RT_Message m;
    m.set_tag(1 + i % num_subs);
    for (int f = 0; f < 5; ++f) m.append(100 + f, ("1234." + std::to_string(i % 97 + f)).c_str());
    frames += frame('R', m);
  }
  return frames;
}

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

struct Loopback {
  int client = -1, server = -1;
  Loopback() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(l, nullptr, nullptr);
    close(l);
    const int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Loopback() { close(server); }
};

// Writes `bytes` to `fd` on its own thread once per go().
class Writer {
 public:
  Writer(int fd, const std::string& bytes)
      : m_thread([this, fd, &bytes] {
          std::unique_lock<std::mutex> lk(m_mu);
          for (;;) {
            m_cv.wait(lk, [this] { return m_pending || m_stop; });
            if (m_stop) return;
            lk.unlock();
            write_all(fd, bytes);
            lk.lock();
            m_pending = false;
            m_cv.notify_all();
          }
        }) {}
  ~Writer() {
    {
      std::lock_guard<std::mutex> lk(m_mu);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  void go() {
    std::lock_guard<std::mutex> lk(m_mu);
    m_pending = true;
    m_cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_mu);
    m_cv.wait(lk, [this] { return !m_pending; });
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_pending = false;
  bool m_stop = false;
  std::thread m_thread;
};

struct Counter {
  int64_t n = 0;
};

void count_cb(int, const vorn::RT_Message* msg, const vorn::RT_Record*, void* closure) {
  benchmark::DoNotOptimize(msg);
  ++static_cast<Counter*>(closure)->n;
}

// args: subscriptions, compressed
void BM_ConsumerDelivery(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const bool compress = state.range(1) != 0;
  Loopback lb;
  vorn::RT_Consumer consumer;
  consumer.attach_socket(lb.client);
  if (consumer.connect(false, "2.1", "gcc7_x86_linux64") != vorn::RT_NO_ERROR) {
    state.SkipWithError("connect failed");
    return;
  }
  // The server's side reads and discards the requests.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[65536];
    while (!stop && recv(lb.server, buf, sizeof buf, 0) > 0) {
    }
  });
  vorn::RT_Message enable;
  enable.set_key("SERVICE_ENABLE");
  enable.append(vorn::FIDS::SERVICE_NAME, "QRV1");
  write_all(lb.server, blocks(frame('R', enable), false));
  Counter counter;
  vorn::RT_Message services;
  while (consumer.get_services(&services) == 0) consumer.dispatch(10);
  for (int i = 0; i < subs; ++i) {
    vorn::RT_Request req("QRV1", ("K" + std::to_string(i)).c_str(), false,
                         vorn::RT_Request::SYMBOL_TYPE_NATIVE, "", "");
    int tag = 0;
    consumer.request(req, count_cb, &counter, &tag);
  }
  std::string images;
  for (int i = 0; i < subs; ++i) {
    vorn::RT_Message m;
    m.set_tag(i + 1).set_key(("K" + std::to_string(i)).c_str());
    m.set_complete(true);
    m.append(100, "0");
    images += frame('R', m);
  }
  write_all(lb.server, blocks(images, false));
  while (counter.n < subs) consumer.dispatch(10);

  const Stream st = stream_of(update_frames(subs), compress);
  const std::string& batch = st.repeat;
  write_all(lb.server, st.first);
  while (counter.n < subs + kBatch) consumer.dispatch(10);
  int64_t dropped = 0;
  // One writer for the whole run, told per batch: starting a thread per
  // batch would be the harness's cost, not the consumer's.
  Writer writer(lb.server, batch);
  for (auto _ : state) {
    const int64_t want = counter.n + kBatch;
    writer.go();
    int idle = 0;
    while (counter.n < want && idle < 200) {
      const int64_t before = counter.n;
      consumer.dispatch(20);
      idle = counter.n == before ? idle + 1 : 0;
    }
    writer.wait();
    if (counter.n < want) dropped += want - counter.n;
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["wire_bytes_per_msg"] = static_cast<double>(batch.size()) / kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
  consumer.disconnect(false);
  stop = true;
  shutdown(lb.server, SHUT_RDWR);
  drain.join();
}
BENCHMARK(BM_ConsumerDelivery)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->UseRealTime();

// Anchor: the framing engine decoding the same bytes on one thread.
void BM_ProtocolDecodeAnchor(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const bool compress = state.range(1) != 0;
  const Stream st = stream_of(update_frames(subs), compress);
  vorn::RT_Protocol proto(false);
  vorn::RT_Message msg;
  vorn::RT_Request req;
  int64_t dropped = 0;
  bool opened = false;
  for (auto _ : state) {
    const std::string& batch = opened ? st.repeat : st.first;
    opened = true;
    proto.recved_data(batch.data(), batch.size());
    int got = 0;
    for (;;) {
      vorn::RT_MSGS type;
      bool read = false;
      if (proto.read_next_message(&msg, &req, &type, &read) != vorn::RT_NO_ERROR || !read) break;
      benchmark::DoNotOptimize(msg.get_tag());
      ++got;
    }
    dropped += kBatch - got;
  }
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ProtocolDecodeAnchor)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->UseRealTime();

}  // namespace
