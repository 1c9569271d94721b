// The event loop and both connection generations beside Boost.Asio on the
// same work:
// loop callbacks per second, cross-thread deferred-call latency, 10k timers,
// and a loopback echo of the same message size and pattern.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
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
BENCHMARK(BM_TimersDueDispatch)->Arg(1000)->Arg(10000);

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
