// Keep-alive GET requests per second and p99 latency on loopback, with 1 and
// 100 connections: the framework's HTTP server connection on its event loop
// against a Boost.Beast server on one Boost.Asio thread, both answering the
// same trivial 200 "ok" response, driven by the same load generator.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <future>
#include <memory>
#include <thread>

#include <vorn/HttpServerConnection.h>
#include <vorn/Selector2.h>
#include <vorn/TcpServer3.h>

#include "http_load.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr long REQUESTS_PER_ITERATION = 2000;

// ---- our server ---------------------------------------------------------------

class OkConn : public vorn::HttpServerConnection {
 protected:
  void on_request(const vorn::HttpRequest2&) override {
    static const vorn::HttpResponse2 rsp = [] {
      vorn::HttpResponse2 r;
      r.status(vorn::HTTPSTATUS_OK).reason("OK");
      r.set_content("ok", 2);
      return r;
    }();
    send_response(rsp);
  }
};

struct OkCreator : vorn::TcpConnectionCreator<OkConn> {
  std::unique_ptr<OkConn> create() { return std::unique_ptr<OkConn>(new OkConn()); }
  void destroy(OkConn* c) { delete c; }
};

class VornServer {
 public:
  // The constructor returns only once the loop thread has opened the listening socket on port 0
  // (any free port) and published that port through the promise, so port() is valid as soon as
  // construction ends.
  VornServer() {
    std::promise<unsigned short> port;
    std::future<unsigned short> got = port.get_future();
    // The lambda uses the local promise only up to set_value, and the constructor waits on
    // got.get() before its frame ends, so the reference stays valid for as long as it is used.
    m_thread = std::thread([this, &port] {
      vorn::Selector2 sel(false);
      // m_sel points at a selector on the loop thread's stack; it stays valid while main_loop
      // runs, which the destructor relies on.
      m_sel = &sel;
      vorn::TcpServer3<OkConn, OkCreator> server(std::unique_ptr<OkCreator>(new OkCreator()), &sel);
      server.set_multiple_accept();
      server.open(0, vorn::SYS_LOCALHOST);
      port.set_value(server.local_port());
      int code = 0;
      sel.main_loop(&code);
    });
    m_port = got.get();
  }
  ~VornServer() {
    // The exit is queued as a deferred call instead of being made from this thread; join then
    // waits for main_loop to return and the server and selector to be destroyed.
    m_sel->add_deferred_call([](vorn::Selector2* s, void*) { s->exit(0); }, nullptr);
    m_thread.join();
  }
  unsigned short port() const { return m_port; }

 private:
  std::thread m_thread;
  vorn::Selector2* m_sel = nullptr;
  unsigned short m_port = 0;
};

// ---- Beast server -------------------------------------------------------------

class BeastSession : public std::enable_shared_from_this<BeastSession> {
 public:
  explicit BeastSession(asio::ip::tcp::socket s) : m_socket(std::move(s)) {}
  void start() { read(); }

 private:
  void read() {
    // Resetting the request clears the previous message before the next keep-alive read, while
    // m_buffer keeps any bytes already read past it.
    m_req = {};
    // Each pending handler holds a shared_ptr that keeps the session alive; on an error the
    // handler returns without re-arming, so the last reference drops and the session is freed.
    auto self = shared_from_this();
    http::async_read(m_socket, m_buffer, m_req, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->answer();
    });
  }
  void answer() {
    m_rsp = {};
    m_rsp.version(11);
    m_rsp.result(http::status::ok);
    m_rsp.reason("OK");
    m_rsp.keep_alive(m_req.keep_alive());
    m_rsp.body() = "ok";
    // Sets Content-Length from the body, 2 bytes here.
    m_rsp.prepare_payload();
    auto self = shared_from_this();
    http::async_write(m_socket, m_rsp, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->read();
    });
  }

  asio::ip::tcp::socket m_socket;
  beast::flat_buffer m_buffer;
  http::request<http::string_body> m_req;
  http::response<http::string_body> m_rsp;
};

class BeastServer {
 public:
  BeastServer() : m_acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0}) {
    m_acceptor.set_option(asio::ip::tcp::no_delay(true));
    accept();
    // The accept is armed before run starts, so run has pending work and does not return at once.
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~BeastServer() {
    // stop makes run return even with an accept still pending, so join does not block.
    m_io.stop();
    m_thread.join();
  }
  unsigned short port() const { return m_acceptor.local_endpoint().port(); }

 private:
  void accept() {
    m_acceptor.async_accept([this](beast::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) {
        s.set_option(asio::ip::tcp::no_delay(true));
        std::make_shared<BeastSession>(std::move(s))->start();
      }
      // Re-arms after every completion, failed ones included, so the server keeps accepting.
      accept();
    });
  }

  asio::io_context m_io{1};
  asio::ip::tcp::acceptor m_acceptor;
  std::thread m_thread;
};

// ---- the runs -----------------------------------------------------------------

template <class Server>
void run_load(benchmark::State& state) {
  Server server;
  bench_http::LoadGenerator load(server.port(), static_cast<int>(state.range(0)));
  load.run(200);  // warm-up: connections accepted, buffers grown
  // Dropping the warm-up samples makes the percentiles cover only the timed iterations.
  load.latencies().clear();
  long answered = 0;
  for (auto _ : state) answered += load.run(REQUESTS_PER_ITERATION);
  // kIsRate divides the summed results of run by the elapsed time, which is wall-clock time
  // because of UseRealTime.
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = bench_http::LoadGenerator::percentile(load.latencies(), 0.99) / 1000.0;
  state.counters["p50_us"] = bench_http::LoadGenerator::percentile(load.latencies(), 0.50) / 1000.0;
  state.counters["dropped"] = static_cast<double>(load.failed());
  // A single failed request marks the whole run as an error.
  if (load.failed() != 0) state.SkipWithError("requests failed");
}

void BM_KeepAliveGet_Vorn(benchmark::State& state) { run_load<VornServer>(state); }
void BM_KeepAliveGet_Beast(benchmark::State& state) { run_load<BeastServer>(state); }

// The argument is the connection count; real time is used because the server threads do the work
// that the benchmark thread's CPU time would miss.
BENCHMARK(BM_KeepAliveGet_Vorn)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAliveGet_Beast)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
