// Update fan-out of the record publisher: one update of a record watched by
// 1, 100 and 10000 router tags, sent through RT_Publisher::send_update to a
// loopback router that reads and discards. The anchor is the plain way of
// doing the same with the same message: per tag, copy the message, give it
// the tag, serialise it, frame it and cut it into blocks, into one buffer
// written whenever 64 KiB have gathered and at the end of the update (as a
// buffered writer would, so the anchor does not pay a system call per tag).
// Counters: updates/s (the benchmark's items), frames per second and frames
// refused (dropped) - a publisher that cannot keep up reports them.
#include <vorn/RT_Message.h>
#include <vorn/RT_Publisher.h>
#include <vorn/RT_Request.h>
#include <vorn/sys/networking.h>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::RT_Message;
using vorn::RT_Publisher;
using vorn::RT_Request;

void put_u16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Frames and blocks `body` of `type` onto `out`.
void frame_into(char type, const std::vector<unsigned char>& body,
                std::vector<unsigned char>* out) {
  std::vector<unsigned char> f(4 + body.size());
  f[0] = static_cast<unsigned char>(type);
  f[1] = static_cast<unsigned char>(body.size() >> 16);
  f[2] = static_cast<unsigned char>(body.size() >> 8);
  f[3] = static_cast<unsigned char>(body.size());
  std::copy(body.begin(), body.end(), f.begin() + 4);
  for (size_t at = 0; at < f.size(); at += 2047) {
    const size_t n = std::min<size_t>(2047, f.size() - at);
    unsigned char h[2];
    put_u16(h, static_cast<uint32_t>(n));
    out->insert(out->end(), h, h + 2);
    out->insert(out->end(), f.begin() + static_cast<long>(at),
                f.begin() + static_cast<long>(at + n));
  }
}

// Sends everything, waiting for room only when the socket has none.
bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd w{fd, POLLOUT, 0};
      poll(&w, 1, -1);
    } else if (k < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

class Answering : public RT_Publisher {
 public:
  int handle_request(const RT_Request& req, bool* complete) override {
    RT_Message m;
    m.set_key("IBM.N").set_complete(true);
    return send_reply(req, m, complete);
  }
};

// A loopback router: accepts one connection, can send it bytes, and drains
// everything it receives on a thread of its own.
class Sink {
 public:
  Sink() {
    vorn::sys_tcp_server_open(&m_listen, 0, true, vorn::SYS_LOCALHOST, 0, 0);
    vorn::sys_getsockname(m_listen, &m_ip, &m_port);
  }
  ~Sink() {
    m_stop = true;
    if (m_drain.joinable()) m_drain.join();
    vorn::sys_close_socket(m_conn);
    vorn::sys_close_socket(m_listen);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  void accept() {
    unsigned ip = 0;
    unsigned short port = 0;
    vorn::sys_tcp_accept(m_listen, &m_conn, &ip, &port);
    m_drain = std::thread([this] {
      std::vector<char> b(1 << 16);
      while (!m_stop) {
        pollfd p{m_conn, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int n = 0;
        if (vorn::sys_read(m_conn, b.data(), static_cast<int>(b.size()), &n) != 0) break;
        m_bytes += n;
      }
    });
  }
  int conn() const { return m_conn; }

 private:
  int m_listen = -1;
  int m_conn = -1;
  unsigned m_ip = 0;
  unsigned short m_port = 0;
  std::thread m_drain;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_bytes{0};
};

RT_Message update_message() {
  RT_Message m;
  m.set_key("IBM.N");
  m.append(22, "101.25");
  m.append(25, "101.27");
  m.append(30, "1200");
  m.append(31, "800");
  m.append(6, "101.26");
  return m;
}

// A connected publisher with `tags` active watches of "IBM.N".
struct Setup {
  Sink sink;
  Answering pub;
  explicit Setup(int tags) {
    pub.set_connection_info(sink.address(), "BENCH", RT_Publisher::INTERACTIVE);
    std::thread t([this] { sink.accept(); });
    pub.connect();
    t.join();
    std::vector<unsigned char> out;
    for (int tag = 1; tag <= tags; ++tag) {
      RT_Request r(RT_Request::REQUEST_TYPE_WATCH, "BENCH", "IBM.N", "", "");
      r.rep->tag = tag;
      std::vector<unsigned char> body(r.size());
      unsigned int n = 0;
      r.serialize(body.data(), &n);
      frame_into('Q', body, &out);
    }
    write_all(sink.conn(), out.data(), out.size());
    bool complete = false;
    while (!pub.on_watch("IBM.N") || watched() < tags) {
      pollfd p{sock(), POLLIN, 0};
      if (poll(&p, 1, 100) > 0)
        pub.dispatch_requests(&complete);
      else if (watched() >= tags)
        break;
    }
  }
  int sock() {
    int fd = -1;
    bool w = false;
    pub.getFD(&fd, &w);
    return fd;
  }
  int watched() {
    std::ostringstream os;
    pub.dump_wl(os);
    const std::string s = os.str();
    return static_cast<int>(std::count(s.begin(), s.end(), ',')) / 2;
  }
  // Waits until the socket took everything queued.
  void drain() {
    bool complete = false;
    pub.flush(&complete);
    while (!complete) {
      pollfd p{sock(), POLLOUT, 0};
      poll(&p, 1, 100);
      pub.flush(&complete);
    }
  }
};

void BM_PublisherFanOut(benchmark::State& state) {
  const int tags = static_cast<int>(state.range(0));
  Setup s(tags);
  const RT_Message m = update_message();
  int64_t dropped = 0;
  for (auto _ : state) {
    bool complete = false;
    bool on_watch = false;
    if (s.pub.send_update(m, &complete, &on_watch) != 0) dropped += tags;
    if (!complete) s.drain();
    benchmark::DoNotOptimize(on_watch);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()) * tags, benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["watching"] = s.watched();
}

// The anchor: the same update to the same number of tags on the same kind of
// connection, one copy, serialisation and framing per tag, the writes
// gathered.
void BM_NaiveFanOut(benchmark::State& state) {
  const int tags = static_cast<int>(state.range(0));
  Setup s(1);  // a router connection; the tags are just numbers here
  const RT_Message m = update_message();
  int64_t dropped = 0;
  const size_t kGather = 64 * 1024;
  std::vector<unsigned char> out;
  out.reserve(2 * kGather);
  const int fd = s.sock();
  for (auto _ : state) {
    int gathered = 0;
    for (int tag = 1; tag <= tags; ++tag) {
      RT_Message copy(m);
      copy.set_tag(tag);
      std::vector<unsigned char> body(copy.size());
      unsigned int n = 0;
      copy.serialize(body.data(), &n);
      frame_into('R', body, &out);
      ++gathered;
      if (out.size() >= kGather || tag == tags) {
        if (!write_all(fd, out.data(), out.size())) dropped += gathered;
        out.clear();
        gathered = 0;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()) * tags, benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
}

BENCHMARK(BM_PublisherFanOut)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_NaiveFanOut)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
