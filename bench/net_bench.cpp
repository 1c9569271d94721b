// The event loop and both connection generations beside Boost.Asio on the
// same work:
// loop callbacks per second, cross-thread deferred-call latency, 10k timers,
// and a loopback echo of the same message size and pattern.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vorn/Selector2.h>
#include <vorn/TcpClientConnection.h>
#include <vorn/TcpConnection2.h>
#include <vorn/TcpServerConnection.h>
#include <vorn/TimerManager.h>

namespace {

using vorn::Selector2;
namespace asio = boost::asio;

// ---- loop callbacks ---------------------------------------------------------------
// Each iteration makes a pipe readable with one byte; one loop pass runs the
// readiness callback, which reads the byte back.

struct PipeCount {
  int fd;
  long calls = 0;
};

void read_cb(vorn::sys_socket_t fd, vorn::sys_time_t, void* c) {
  char b;
  if (::read(fd, &b, 1) == 1) ++static_cast<PipeCount*>(c)->calls;
}

void BM_LoopCallbacks_Selector2(benchmark::State& state) {
  Selector2 sel(false);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK) != 0) state.SkipWithError("pipe");
  PipeCount pc{fds[0]};
  sel.add_read_notify(fds[0], read_cb, &pc);
  for (auto _ : state) {
    (void)::write(fds[1], "x", 1);
    sel.dispatch(-1, nullptr);
  }
  sel.remove(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  state.counters["callbacks/s"] =
      benchmark::Counter(static_cast<double>(pc.calls), benchmark::Counter::kIsRate);
  if (pc.calls != static_cast<long>(state.iterations())) state.SkipWithError("lost callbacks");
}
BENCHMARK(BM_LoopCallbacks_Selector2);

void BM_LoopCallbacks_Asio(benchmark::State& state) {
  asio::io_context io;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK) != 0) state.SkipWithError("pipe");
  asio::posix::stream_descriptor d(io, fds[0]);
  long calls = 0;
  for (auto _ : state) {
    (void)::write(fds[1], "x", 1);
    d.async_wait(asio::posix::stream_descriptor::wait_read,
                 [&](const boost::system::error_code& ec) {
                   char b;
                   if (!ec && ::read(fds[0], &b, 1) == 1) ++calls;
                 });
    const long target = calls + 1;
    io.restart();  // the context stops whenever it runs out of work
    while (calls < target && io.run_one() > 0) {
    }
  }
  d.close();
  ::close(fds[1]);
  state.counters["callbacks/s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  if (calls != static_cast<long>(state.iterations())) state.SkipWithError("lost callbacks");
}
BENCHMARK(BM_LoopCallbacks_Asio);

// ---- cross-thread deferred call --------------------------------------------------

void set_flag(Selector2*, void* c) {
  static_cast<std::atomic<long>*>(c)->fetch_add(1, std::memory_order_release);
}
void stop_loop(Selector2* s, void*) { s->exit(0); }

void BM_DeferredCallLatency_Selector2(benchmark::State& state) {
  Selector2 sel(false);
  std::thread loop([&] {
    int code;
    sel.main_loop(&code);
  });
  std::atomic<long> done{0};
  long expected = 0;
  for (auto _ : state) {
    sel.add_deferred_call(set_flag, &done);
    ++expected;
    while (done.load(std::memory_order_acquire) != expected) {
    }
  }
  sel.add_deferred_call(stop_loop, nullptr);
  loop.join();
  if (done.load() != expected) state.SkipWithError("lost calls");
}
BENCHMARK(BM_DeferredCallLatency_Selector2)->UseRealTime();

void BM_DeferredCallLatency_Asio(benchmark::State& state) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::atomic<long> done{0};
  long expected = 0;
  for (auto _ : state) {
    asio::post(io, [&] { done.fetch_add(1, std::memory_order_release); });
    ++expected;
    while (done.load(std::memory_order_acquire) != expected) {
    }
  }
  guard.reset();
  io.stop();
  loop.join();
}
BENCHMARK(BM_DeferredCallLatency_Asio)->UseRealTime();

// The same round trip, ours and Asio's side by side in one run: a caller
// thread and one thread per loop, pinned to different cores when the process
// may use two (the caller spins; sharing a core with the loop it waits for
// would measure the scheduler's time slice instead), the loops taking turns
// in batches whose order turns round from pass to pass. Figures are medians
// over the batches, so a burst of load on the shared machine moves one batch,
// not the result. Asio is measured twice: an io_context that only runs
// posted work (its thread sleeps on a condition variable) and one whose
// reactor is in use, as in a loop that also serves descriptors (its thread
// sleeps in epoll and a post wakes it through an eventfd), which is the work
// our loop does. x_asio* = Asio's median over ours (1.0 = as fast).
bool pin_to(int cpu) {
  if (cpu < 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// The first two cores this process may use, or -1.
std::pair<int, int> two_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::pair<int, int> cores(-1, -1);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (cores.first < 0) {
      cores.first = c;
    } else {
      cores.second = c;
      break;
    }
  }
  if (cores.second < 0) cores.first = -1;
  return cores;
}

// Voluntary context switches of thread `tid` so far: how often it slept.
long voluntary_switches(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long n = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DeferredCallRatios(benchmark::State& state) {
  const int kBatch = 100;
  const auto cores = two_cores();
  cpu_set_t caller_before;
  pthread_getaffinity_np(pthread_self(), sizeof(caller_before), &caller_before);
  const bool pinned = pin_to(cores.first);

  std::atomic<pid_t> sel_tid{0}, plain_tid{0}, reactor_tid{0};
  Selector2 sel(false);
  std::thread sel_thread([&] {
    sel_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    pin_to(cores.second);
    int code;
    sel.main_loop(&code);
  });
  asio::io_context plain;
  auto plain_guard = asio::make_work_guard(plain);
  std::thread plain_thread([&] {
    plain_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    pin_to(cores.second);
    plain.run();
  });
  asio::io_context reactor;
  auto reactor_guard = asio::make_work_guard(reactor);
  // A timer far ahead puts the reactor to work, as any socket would.
  asio::steady_timer far(reactor, std::chrono::hours(1));
  far.async_wait([](const boost::system::error_code&) {});
  std::thread reactor_thread([&] {
    reactor_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    pin_to(cores.second);
    reactor.run();
  });

  std::atomic<long> done{0};
  long expected = 0;
  auto wait_for = [&](long target) {
    while (done.load(std::memory_order_acquire) != target) {
    }
  };
  auto now_ns = [] {
    return std::chrono::duration<double, std::nano>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // Argument: microseconds the caller lets pass between round trips. 0 posts
  // the next call at once, often before the loop has gone back to sleep; 50
  // lets every loop fall asleep first, so each round trip includes waking it.
  const double gap_ns = static_cast<double>(state.range(0)) * 1000;
  std::vector<double> ours, asio_plain, asio_reactor;
  while (sel_tid == 0 || plain_tid == 0 || reactor_tid == 0) std::this_thread::yield();
  long sleeps[3] = {0, 0, 0};
  long trips[3] = {0, 0, 0};
  auto batch = [&](int side, pid_t tid, std::vector<double>& out, auto&& post_one) {
    const long switches = voluntary_switches(tid);
    double total = 0;
    for (int k = 0; k < kBatch; ++k) {
      const double t0 = now_ns();
      post_one();
      wait_for(++expected);
      const double t1 = now_ns();
      total += t1 - t0;
      if (gap_ns > 0) {
        while (now_ns() - t1 < gap_ns) {
        }
      }
    }
    out.push_back(total / kBatch);
    sleeps[side] += voluntary_switches(tid) - switches;
    trips[side] += kBatch;
  };
  auto bump = [&] { done.fetch_add(1, std::memory_order_release); };
  int first = 0;
  for (auto _ : state) {
    for (int j = 0; j < 3; ++j) {
      switch ((first + j) % 3) {
        case 0:
          batch(0, sel_tid, ours, [&] { sel.add_deferred_call(set_flag, &done); });
          break;
        case 1:
          batch(1, plain_tid, asio_plain, [&] { asio::post(plain, bump); });
          break;
        default:
          batch(2, reactor_tid, asio_reactor, [&] { asio::post(reactor, bump); });
          break;
      }
    }
    first = (first + 1) % 3;
  }
  sel.add_deferred_call(stop_loop, nullptr);
  sel_thread.join();
  plain_guard.reset();
  plain.stop();
  plain_thread.join();
  far.cancel();
  reactor_guard.reset();
  reactor.stop();
  reactor_thread.join();
  pthread_setaffinity_np(pthread_self(), sizeof(caller_before), &caller_before);

  const double m_ours = median_of(ours);
  const double m_plain = median_of(asio_plain);
  const double m_reactor = median_of(asio_reactor);
  state.counters["ours_ns"] = m_ours;
  state.counters["asio_ns"] = m_plain;
  state.counters["asio_reactor_ns"] = m_reactor;
  state.counters["x_asio"] = m_ours > 0 ? m_plain / m_ours : 0;
  state.counters["x_asio_reactor"] = m_ours > 0 ? m_reactor / m_ours : 0;
  state.counters["pinned"] = pinned ? 1 : 0;
  // How often each loop thread went to sleep per round trip.
  state.counters["ours_sleeps"] = trips[0] > 0 ? double(sleeps[0]) / double(trips[0]) : 0;
  state.counters["asio_sleeps"] = trips[1] > 0 ? double(sleeps[1]) / double(trips[1]) : 0;
  state.counters["asio_reactor_sleeps"] = trips[2] > 0 ? double(sleeps[2]) / double(trips[2]) : 0;
  if (done.load() != expected) state.SkipWithError("lost calls");
}
BENCHMARK(BM_DeferredCallRatios)->Arg(0)->Arg(50)->UseRealTime();

// ---- 10k timers -----------------------------------------------------------------------

void noop_timer(unsigned, void*, vorn::sys_time_t, int) {}

void BM_Timers10k_Selector2(benchmark::State& state) {
  Selector2 sel(false);
  std::vector<unsigned> ids(10000);
  for (auto _ : state) {
    for (unsigned i = 0; i < ids.size(); ++i)
      sel.add_timer(1000 + (i * 7919u) % 60000u, noop_timer, nullptr, &ids[i]);
    sel.dispatch(0, nullptr);
    for (unsigned id : ids) sel.remove_timer(id);
  }
  if (!sel.is_empty()) state.SkipWithError("timers left");
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Timers10k_Selector2);

void BM_Timers10k_Asio(benchmark::State& state) {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  for (int i = 0; i < 10000; ++i) timers.emplace_back(new asio::steady_timer(io));
  long cancelled = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < timers.size(); ++i) {
      timers[i]->expires_after(std::chrono::milliseconds(1000 + (i * 7919u) % 60000u));
      timers[i]->async_wait([&](const boost::system::error_code&) { ++cancelled; });
    }
    io.poll();
    for (auto& t : timers) t->cancel();
    io.poll();
    io.restart();
  }
  if (cancelled != static_cast<long>(state.iterations()) * 10000)
    state.SkipWithError("lost handlers");
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Timers10k_Asio);

// One dispatch that finds n periodic timers due at once: its cost should grow
// with n, not with n squared. Every timer must run once per dispatch.
void count_timer(unsigned, void* closure, vorn::sys_time_t, int) { ++*static_cast<long*>(closure); }

void BM_TimersDueDispatch(benchmark::State& state) {
  vorn::TimerManager tm;
  const auto n = static_cast<unsigned>(state.range(0));
  long runs = 0;
  unsigned id;
  for (unsigned i = 0; i < n; ++i) tm.add_timer(10, count_timer, &runs, &id);
  long expected = 0;
  for (auto _ : state) {
    tm.dispatch(10);
    expected += n;
  }
  if (runs != expected) state.SkipWithError("timers did not all run");
  state.SetItemsProcessed(runs);
}
BENCHMARK(BM_TimersDueDispatch)->Arg(1000)->Arg(10000)->Arg(100000);

// ---- loopback echo ----------------------------------------------------------------------
// One loop carries both ends: the client sends one message of `size` bytes,
// the server echoes it, the client sends the next once the whole echo is in.

// The echo ends, for either connection generation: `Server` and `Client`
// are that generation's accepted and outgoing connection bases.
template <class Server>
class EchoServer : public Server {
 protected:
  void on_data(void* data, size_t len, size_t* consumed) override {
    if (len == 0) return;
    this->write(data, len);
    *consumed = len;
  }
};

template <class Client, class Loop>
class EchoClient : public Client {
 public:
  EchoClient(Loop* sel, size_t size) : Client(sel), msg(size, 'e') {}
  void send() { this->write(msg.data(), msg.size()); }
  std::string msg;
  size_t received = 0;
  bool open = false;

 protected:
  void on_open() override { open = true; }
  void on_data(void*, size_t len, size_t* consumed) override {
    received += len;
    *consumed = len;
  }
};

int listen_loopback(unsigned short* port) {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(l, 4);
  socklen_t len = sizeof(a);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return l;
}

// `read_size` 0 keeps each connection's default. The server socket gets
// TCP_NODELAY, as the listeners' accept gives it: an echo that leaves in
// several pieces (the first generation reads 2048 bytes per call by default)
// would otherwise wait for the peer's delayed acknowledgement.
template <class Loop, class Server, class Client>
void run_echo(benchmark::State& state, size_t size, size_t read_size) {
  Loop sel(false);
  unsigned short port;
  const int l = listen_loopback(&port);
  EchoClient<Client, Loop> client(&sel, size);
  if (read_size != 0) client.read_size(read_size);
  client.connect(vorn::SYS_LOCALHOST, port);
  EchoServer<Server> server;
  if (read_size != 0) server.read_size(read_size);
  const int accepted = ::accept(l, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  server.server_setup(&sel, accepted, nullptr, 1, nullptr);
  while (!client.open) sel.dispatch(10, nullptr);
  size_t target = 0;
  for (auto _ : state) {
    client.send();
    target += size;
    while (client.received < target) sel.dispatch(-1, nullptr);
  }
  ::close(l);
  if (client.received != target) state.SkipWithError("lost bytes");
  state.SetBytesProcessed(static_cast<int64_t>(target));
}

void BM_Echo_TcpConnection2(benchmark::State& state) {
  run_echo<Selector2, vorn::TcpServerConnection2, vorn::TcpClientConnection2>(
      state, static_cast<size_t>(state.range(0)), 0);
}
BENCHMARK(BM_Echo_TcpConnection2)->Arg(64)->Arg(4096)->Arg(65536);

// The first generation with its default read size (second argument 0) and
// with 65536 bytes per read.
void BM_Echo_TcpConnection(benchmark::State& state) {
  run_echo<vorn::Selector, vorn::TcpServerConnection, vorn::TcpClientConnection>(
      state, static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
}
BENCHMARK(BM_Echo_TcpConnection)
    ->Args({64, 0})
    ->Args({4096, 0})
    ->Args({65536, 0})
    ->Args({4096, 65536})
    ->Args({65536, 65536});

void BM_Echo_Asio(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> sbuf(65536), cbuf(65536);
  const std::string msg(size, 'e');
  size_t received = 0;
  std::function<void()> serve = [&] {
    server.async_read_some(asio::buffer(sbuf), [&](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      asio::async_write(server, asio::buffer(sbuf.data(), n),
                        [&](const boost::system::error_code& wec, size_t) {
                          if (!wec) serve();
                        });
    });
  };
  std::function<void()> read_back = [&] {
    client.async_read_some(asio::buffer(cbuf), [&](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      received += n;
      read_back();
    });
  };
  serve();
  read_back();
  size_t target = 0;
  for (auto _ : state) {
    asio::async_write(client, asio::buffer(msg), [](const boost::system::error_code&, size_t) {});
    target += size;
    while (received < target) io.run_one();
  }
  client.close();
  server.close();
  io.poll();
  if (received != target) state.SkipWithError("lost bytes");
  state.SetBytesProcessed(static_cast<int64_t>(target));
}
BENCHMARK(BM_Echo_Asio)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace
