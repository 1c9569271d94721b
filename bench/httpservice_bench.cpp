// The HTTP service against a Boost.Beast server giving the same response:
// keep-alive "GET /checkstatus" (answered by the framework's asynchronous
// handler on the loop thread) and "GET /pooledcheck" (a pooled handler on a
// worker) at 1 and 100 connections. Each server runs single-threaded in a
// process of its own (a service is once per process), started once and
// shared by the benchmarks. The client is one thread keeping every
// connection busy with one request at a time; it reports requests per
// second and the 99th percentile latency, and counts responses it could not
// read as "dropped" (must stay 0), and the server's context switches per
// request (every thread of its process).
#include <vorn/HttpHandler.h>
#include <vorn/HttpService.h>
#include <vorn/Logger.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class PooledCheck : public vorn::HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  void on_get() override {
    context().response().header().set_helper("Content-Type", "text/plain");
    context().send_body("OK\n", 3, vorn::HTTPCONTENTSTATUS_COMPLETE);
  }
};

class BenchService : public vorn::HttpService {
 public:
  explicit BenchService(const Options& o) : HttpService(o) {}
  int initialize() override {
    return register_handler(vorn::HttpHandlerRegistration("/pooledcheck")
                                .factory(&vorn::qrva_handler_factory<PooledCheck>))
               ? 0
               : 1;
  }
};

// Runs fn in a child process that writes its port to the pipe.
pid_t spawn(int* port, void (*fn)(int)) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    fn(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], port, sizeof *port) != static_cast<ssize_t>(sizeof *port)) *port = 0;
  close(fds[0]);
  return pid;
}

void run_service(int fd) {
  char a0[] = "httpservice_bench", a1[] = "--threads", a2[] = "8";
  char* argv[] = {a0, a1, a2, nullptr};
  vorn::HttpService::Options opts(3, argv);
  BenchService svc(opts);
  // Warnings about a busy worker pool would be measured along with the
  // requests; the anchor writes no log either.
  vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
  if (svc.start() != 0) return;
  int port = svc.port(0);
  if (write(fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return;
  close(fd);
  int code = 0;
  svc.main_loop(&code);
  svc.stop();
}

// The anchor: Beast's synchronous-per-request parsing on an asio reactor,
// one thread, the same status line, headers and body.
class BeastSession : public std::enable_shared_from_this<BeastSession> {
 public:
  explicit BeastSession(tcp::socket s) : m_socket(std::move(s)) {}
  void start() { do_read(); }

 private:
  void do_read() {
    m_req = {};
    auto self = shared_from_this();
    http::async_read(m_socket, m_buffer, m_req, [self](beast::error_code ec, std::size_t) {
      if (!ec) self->do_write();
    });
  }
  void do_write() {
    m_rsp = {};
    m_rsp.version(m_req.version());
    m_rsp.result(http::status::ok);
    m_rsp.set(http::field::content_type, "text/plain");
    m_rsp.set(http::field::expires, "0");
    m_rsp.set("X-Qrva-Request-Key", "0000000000000000");
    m_rsp.keep_alive(m_req.keep_alive());
    m_rsp.body() = "OK\n";
    m_rsp.prepare_payload();
    auto self = shared_from_this();
    http::async_write(m_socket, m_rsp, [self](beast::error_code ec, std::size_t) {
      if (!ec) self->do_read();
    });
  }
  tcp::socket m_socket;
  beast::flat_buffer m_buffer;
  http::request<http::string_body> m_req;
  http::response<http::string_body> m_rsp;
};

void accept_loop(tcp::acceptor& acc) {
  acc.async_accept([&acc](beast::error_code ec, tcp::socket s) {
    if (!ec) {
      s.set_option(tcp::no_delay(true));
      std::make_shared<BeastSession>(std::move(s))->start();
    }
    accept_loop(acc);
  });
}

void run_beast(int fd) {
  asio::io_context io(1);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = acc.local_endpoint().port();
  if (write(fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return;
  close(fd);
  accept_loop(acc);
  io.run();
}

struct Servers {
  Servers() {
    signal(SIGPIPE, SIG_IGN);
    service_pid = spawn(&service_port, &run_service);
    beast_pid = spawn(&beast_port, &run_beast);
  }
  ~Servers() {
    for (pid_t p : {service_pid, beast_pid}) {
      if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  }
  pid_t service_pid = -1, beast_pid = -1;
  int service_port = 0, beast_port = 0;
};

Servers& servers() {
  static Servers s;
  return s;
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Context switches (voluntary and forced) of every thread of a server
// process so far, from /proc: the hand-offs a request costs show here.
long long context_switches(pid_t pid) {
  long long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0)
        total += std::atoll(line.c_str() + 24);
      else if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
        total += std::atoll(line.c_str() + 27);
    }
  }
  closedir(d);
  return total;
}

// One response is complete when its header end has arrived and the body of
// Content-Length bytes after it.
bool response_complete(const std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const char* cl = strcasestr(buf.c_str(), "content-length:");
  const size_t len =
      cl != nullptr && cl < buf.c_str() + end ? std::strtoul(cl + 15, nullptr, 10) : 0;
  return buf.size() >= end + 4 + len;
}

void run_clients(benchmark::State& state, int port, pid_t server, const char* path) {
  const int nconn = static_cast<int>(state.range(0));
  const std::string req =
      std::string("GET ") + path + " HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < nconn; ++i) fds.push_back(connect_to(port));
  std::vector<std::string> bufs(static_cast<size_t>(nconn));
  std::vector<std::chrono::steady_clock::time_point> sent(static_cast<size_t>(nconn));
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  int64_t done = 0, dropped = 0;
  std::vector<pollfd> pfds(static_cast<size_t>(nconn));
  const long long switches_before = context_switches(server);
  for (auto _ : state) {
    // One round: every connection sends one request and reads its response.
    for (int i = 0; i < nconn; ++i) {
      bufs[i].clear();
      sent[i] = std::chrono::steady_clock::now();
      if (fds[i] < 0 ||
          send(fds[i], req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        ++dropped;
    }
    int pending = nconn;
    std::vector<bool> finished(static_cast<size_t>(nconn), false);
    while (pending > 0) {
      for (int i = 0; i < nconn; ++i)
        pfds[i] = {fds[i], static_cast<short>(finished[i] ? 0 : POLLIN), 0};
      if (poll(pfds.data(), pfds.size(), 5000) <= 0) {
        dropped += pending;
        break;
      }
      for (int i = 0; i < nconn; ++i) {
        if (finished[i] || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char tmp[4096];
        const ssize_t n = recv(fds[i], tmp, sizeof tmp, 0);
        if (n <= 0) {
          finished[i] = true;
          --pending;
          ++dropped;
          continue;
        }
        bufs[i].append(tmp, static_cast<size_t>(n));
        if (response_complete(bufs[i])) {
          finished[i] = true;
          --pending;
          ++done;
          latencies.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent[i])
                  .count());
        }
      }
    }
  }
  const long long switches = context_switches(server) - switches_before;
  for (int fd : fds)
    if (fd >= 0) close(fd);
  std::sort(latencies.begin(), latencies.end());
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["p99_us"] =
      latencies.empty() ? 0.0 : latencies[static_cast<size_t>(latencies.size() * 0.99)];
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["server_switches_per_req"] =
      done > 0 ? static_cast<double>(switches) / static_cast<double>(done) : 0.0;
  benchmark::DoNotOptimize(done);
}

void BM_ServiceAsyncCheckstatus(benchmark::State& state) {
  run_clients(state, servers().service_port, servers().service_pid, "/checkstatus");
}
void BM_ServicePooledCheckstatus(benchmark::State& state) {
  run_clients(state, servers().service_port, servers().service_pid, "/pooledcheck");
}
void BM_BeastCheckstatus(benchmark::State& state) {
  run_clients(state, servers().beast_port, servers().beast_pid, "/checkstatus");
}

BENCHMARK(BM_ServiceAsyncCheckstatus)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_ServicePooledCheckstatus)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_BeastCheckstatus)->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
