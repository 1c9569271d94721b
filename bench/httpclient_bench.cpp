// Pooled HTTP requests against a local keep-alive server: our connection
// pool on one event loop, and the synchronous HttpClient facade over the
// network thread, side by side with libcurl's multi interface doing the same
// requests (same server, same count in flight, connections kept alive) in
// the same run. Reported: requests per second, the 99th percentile latency
// in microseconds, and "dropped" (requests that did not end in 200; must
// stay 0).
#include <vorn/HttpClient.h>
#include <vorn/HttpConnectionPool.h>
#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/private/NetThreadManager.h>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

const int k_in_flight = 8;
const int k_requests = 4000;
const char k_response[] = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"status\":\"ok\"}\r\n";

// Answers every request on every connection at once, keeping connections.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 128);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/quote";
    m_accept = std::thread([this] { run(); });
  }
  ~KeepAliveServer() {
    m_stop = true;
    m_accept.join();
    for (std::thread& t : m_conns) t.join();
    ::close(m_listen);
  }
  const std::string& url() const { return m_url; }

 private:
  void run() {
    while (!m_stop) {
      pollfd p = {m_listen, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd >= 0) m_conns.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[16384];
    while (!m_stop) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end;
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        ::send(fd, k_response, sizeof k_response - 1, MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }

  int m_listen = -1;
  std::string m_url;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_conns;
  std::thread m_accept;
};

KeepAliveServer& server() {
  static KeepAliveServer s;
  return s;
}

void report(benchmark::State& state, std::vector<double>& lat_us, int64_t done, int64_t dropped,
            double seconds) {
  std::sort(lat_us.begin(), lat_us.end());
  const double p99 = lat_us.empty() ? 0 : lat_us[lat_us.size() * 99 / 100];
  state.counters["req_per_s"] = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  state.counters["p99_us"] = p99;
  state.counters["dropped"] = static_cast<double>(dropped);
}

// --- our pool on one loop --------------------------------------------------------------

struct PoolIssuer : vorn::HttpConnectionPool::Delegate {
  vorn::HttpConnectionPool::Client* client = nullptr;
  vorn::HttpRequest2* req = nullptr;
  Clock::time_point started;
  int* remaining = nullptr;
  int64_t* done = nullptr;
  int64_t* dropped = nullptr;
  std::vector<double>* lat = nullptr;
  int status = 0;
  size_t bytes = 0;

  void start() {
    started = Clock::now();
    if (client->send_header("", *req, vorn::HTTPCONTENTSTATUS_COMPLETE) != 0) ++*dropped;
  }
  void on_header(vorn::HttpConnectionPool::Client&, const vorn::HttpResponse2& rsp) override {
    status = rsp.status();
    bytes = rsp.content_size();
    if (rsp.body().status() != vorn::HTTPCONTENTSTATUS_CONTINUE) finish(rsp.body().status());
  }
  void on_body(vorn::HttpConnectionPool::Client&, const char*, size_t n,
               vorn::HttpContentStatus st) override {
    bytes += n;
    if (st != vorn::HTTPCONTENTSTATUS_CONTINUE) finish(st);
  }
  void finish(vorn::HttpContentStatus st) {
    lat->push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (status == 200 && st == vorn::HTTPCONTENTSTATUS_COMPLETE && bytes == 17)
      ++*done;
    else
      ++*dropped;
    if (--*remaining >= k_in_flight) start();
  }
};

void BM_OurPool(benchmark::State& state) {
  vorn::Logger::log_level(vorn::VORN_LOG_PANIC);
  const std::string url = server().url();
  vorn::Selector2 loop(false);
  vorn::HttpConnectionPool pool(&loop);
  vorn::HttpRequest2 req(url);
  req.method(vorn::HTTPMETHOD_GET);
  std::vector<double> lat;
  int64_t done = 0, dropped = 0;
  double seconds = 0;
  std::vector<PoolIssuer> issuers(k_in_flight);
  for (PoolIssuer& i : issuers) {
    i.client = pool.create_client(&i);
    i.req = &req;
    i.done = &done;
    i.dropped = &dropped;
    i.lat = &lat;
  }
  for (auto _ : state) {
    int remaining = k_requests;
    const Clock::time_point t0 = Clock::now();
    for (PoolIssuer& i : issuers) {
      i.remaining = &remaining;
      i.start();
    }
    while (remaining > 0) loop.dispatch(100, nullptr);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  for (PoolIssuer& i : issuers) i.client->decrement_reference();
  report(state, lat, done, dropped, seconds);
}
BENCHMARK(BM_OurPool)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- our synchronous facade from several threads ----------------------------------------

void BM_OurHttpClientThreads(benchmark::State& state) {
  vorn::Logger::log_level(vorn::VORN_LOG_PANIC);
  const std::string url = server().url();
  std::vector<double> lat;
  int64_t done = 0, dropped = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::vector<double>> per(k_in_flight);
    std::vector<int64_t> ok(k_in_flight, 0), bad(k_in_flight, 0);
    const Clock::time_point t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < k_in_flight; ++t) {
      threads.emplace_back([&, t] {
        vorn::HttpClient client;
        vorn::HttpRequest2 req(url);
        req.method(vorn::HTTPMETHOD_GET);
        while (next++ < k_requests) {
          const Clock::time_point s = Clock::now();
          vorn::HttpResponse2* rsp = nullptr;
          if (client.send_header(req, vorn::HTTPCONTENTSTATUS_COMPLETE) == 0)
            rsp = client.response();
          const bool good = rsp != nullptr && rsp->status() == 200 && rsp->content_size() == 17;
          per[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
          (good ? ok : bad)[t]++;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (int t = 0; t < k_in_flight; ++t) {
      lat.insert(lat.end(), per[t].begin(), per[t].end());
      done += ok[t];
      dropped += bad[t];
    }
  }
  vorn::NetThreadManager::cleanup();
  report(state, lat, done, dropped, seconds);
}
BENCHMARK(BM_OurHttpClientThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- libcurl multi -------------------------------------------------------------------------

struct CurlSlot {
  CURL* easy = nullptr;
  Clock::time_point started;
  size_t bytes = 0;
};

size_t curl_sink(char*, size_t size, size_t n, void* slot) {
  static_cast<CurlSlot*>(slot)->bytes += size * n;
  return size * n;
}

void BM_CurlMulti(benchmark::State& state) {
  const std::string url = server().url();
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(k_in_flight));
  std::vector<CurlSlot> slots(k_in_flight);
  for (CurlSlot& s : slots) {
    s.easy = curl_easy_init();
    curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &curl_sink);
    curl_easy_setopt(s.easy, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(s.easy, CURLOPT_PRIVATE, &s);
    curl_easy_setopt(s.easy, CURLOPT_TCP_NODELAY, 1L);
  }
  std::vector<double> lat;
  int64_t done = 0, dropped = 0;
  double seconds = 0;
  for (auto _ : state) {
    int started = 0, finished = 0;
    const Clock::time_point t0 = Clock::now();
    for (CurlSlot& s : slots) {
      s.bytes = 0;
      s.started = Clock::now();
      curl_multi_add_handle(multi, s.easy);
      ++started;
    }
    while (finished < k_requests) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CurlSlot* s = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
        long code = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &code);
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s->started).count());
        if (m->data.result == CURLE_OK && code == 200 && s->bytes == 17)
          ++done;
        else
          ++dropped;
        ++finished;
        curl_multi_remove_handle(multi, s->easy);
        if (started < k_requests) {
          s->bytes = 0;
          s->started = Clock::now();
          curl_multi_add_handle(multi, s->easy);
          ++started;
        }
      }
      if (finished < k_requests) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  for (CurlSlot& s : slots) curl_easy_cleanup(s.easy);
  curl_multi_cleanup(multi);
  report(state, lat, done, dropped, seconds);
}
BENCHMARK(BM_CurlMulti)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
