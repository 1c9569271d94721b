// The framework's HTTP/1.1 request and response parsers against Boost.Beast's
// http::parser, side by side on the same bytes: a GET with ten header lines,
// a POST with a 256-byte form body and a response with a 512-byte body.
//
// Two ways of using each parser:
// - Fresh: a new message (and for Beast a new parser) per message, built and
//   destroyed inside the timed loop, as a caller that keeps nothing does.
// - Reuse: storage kept from one message to the next. Ours clears one
//   request or response per message, as a server connection does. A Beast
//   parser cannot be reset, so a new one is built per message around the
//   message released by the last one (its body keeps its capacity), with
//   header fields taken from an arena that is rewound per message: no heap
//   allocation in steady state on either side.
//
// Every iteration reads the results a caller would (method or status, target,
// one header looked up by name, the body) and checks them against the input;
// "dropped" counts messages that were not parsed whole or read back wrongly
// and must stay 0. Throughput is bytes of message text per second.
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>

#include <benchmark/benchmark.h>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

namespace http = boost::beast::http;

// --- inputs ------------------------------------------------------------------

std::string filler(size_t n, char first) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + static_cast<char>(i % 26));
  return s;
}

struct Input {
  std::string text;
  std::string target;       // request target, empty for a response
  std::string probe_name;   // a header read back after the parse
  std::string probe_value;  // its value
  std::string body;
};

const Input& get_input() {
  static const Input in = [] {
    Input i;
    i.target = "/api/v2/quotes/AAPL?fields=bid,ask,last&depth=5";
    i.probe_name = "x-request-id";
    i.probe_value = "5b0e1c9e-7a43-4bd2-9a4e-2f3d7c1b9e10";
    i.text = "GET " + i.target +
             " HTTP/1.1\r\n"
             "Host: md-gateway.example.internal:8443\r\n"
             "User-Agent: qrvqd-consumer/1.0.11 (linux x86_64)\r\n"
             "Accept: application/json, text/plain;q=0.9, */*;q=0.8\r\n"
             "Accept-Encoding: gzip, deflate\r\n"
             "Accept-Language: en-US,en;q=0.5\r\n"
             "Cookie: session=0123456789abcdef0123456789abcdef; region=eu-west\r\n"
             "X-Request-Id: " +
             i.probe_value +
             "\r\n"
             "Cache-Control: no-cache\r\n"
             "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.ZRrHA1JJJW8opsbCGfG_HA\r\n"
             "Connection: keep-alive\r\n"
             "\r\n";
    return i;
  }();
  return in;
}

const Input& post_input() {
  static const Input in = [] {
    Input i;
    i.target = "/api/v2/subscriptions/quotes?session=8c1f2a&format=json";
    i.probe_name = "content-type";
    i.probe_value = "application/x-www-form-urlencoded";
    i.body = "symbols=" + filler(248, 'A');
    i.text = "POST " + i.target +
             " HTTP/1.1\r\n"
             "Host: md-gateway.example.internal:8443\r\n"
             "User-Agent: qrvqd-consumer/1.0.11 (linux x86_64)\r\n"
             "Accept: application/json\r\n"
             "Content-Type: " +
             i.probe_value +
             "\r\n"
             "X-Request-Id: 5b0e1c9e-7a43-4bd2-9a4e-2f3d7c1b9e10\r\n"
             "Connection: keep-alive\r\n"
             "Content-Length: " +
             std::to_string(i.body.size()) + "\r\n\r\n" + i.body;
    return i;
  }();
  return in;
}

const Input& response_input() {
  static const Input in = [] {
    Input i;
    i.probe_name = "content-type";
    i.probe_value = "application/json; charset=utf-8";
    i.body = "{\"data\":\"" + filler(500, 'a') + "\"}";
    i.text =
        "HTTP/1.1 200 OK\r\n"
        "Date: Sat, 12 Dec 2026 18:00:00 GMT\r\n"
        "Server: md-gateway/4.2\r\n"
        "Content-Type: " +
        i.probe_value +
        "\r\n"
        "Cache-Control: no-store, no-cache, must-revalidate\r\n"
        "Pragma: no-cache\r\n"
        "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
        "X-Request-Id: 5b0e1c9e-7a43-4bd2-9a4e-2f3d7c1b9e10\r\n"
        "Strict-Transport-Security: max-age=31536000\r\n"
        "Vary: Accept-Encoding\r\n"
        "Connection: keep-alive\r\n"
        "Content-Length: " +
        std::to_string(i.body.size()) + "\r\n\r\n" + i.body;
    return i;
  }();
  return in;
}

void report(benchmark::State& state, const Input& in, int64_t dropped) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text.size()));
  state.counters["dropped"] = static_cast<double>(dropped);
}

// --- ours --------------------------------------------------------------------

bool body_is(const unsigned char* p, size_t n, const std::string& want) {
  return n == want.size() && std::memcmp(p, want.data(), n) == 0;
}

// Parses one request into req and reads it back; false when anything differs.
bool ours_request(vorn::HttpRequest2& req, const Input& in) {
  size_t consumed = 0;
  if (req.deserialize(in.text.c_str(), in.text.size(), &consumed) != 0) return false;
  static const std::string none;
  const std::string& v = req.header().get_lower(in.probe_name, none);
  benchmark::DoNotOptimize(req.method());
  return consumed == in.text.size() && req.url().relative_path() == in.target &&
         v == in.probe_value && body_is(req.body().data(), req.body().size(), in.body);
}

bool ours_response(vorn::HttpResponse2& rsp, const Input& in) {
  size_t consumed = 0;
  if (rsp.deserialize(in.text.c_str(), in.text.size(), &consumed, true) != 0) return false;
  static const std::string none;
  const std::string& v = rsp.header().get_lower(in.probe_name, none);
  return consumed == in.text.size() && rsp.status() == 200 && v == in.probe_value &&
         body_is(rsp.body().data(), rsp.body().size(), in.body);
}

bool ours_read(vorn::HttpRequest2& req, const Input& in) { return ours_request(req, in); }
bool ours_read(vorn::HttpResponse2& rsp, const Input& in) { return ours_response(rsp, in); }

template <typename Message>
void ours_reuse(benchmark::State& state, const Input& in) {
  Message msg;
  int64_t dropped = 0;
  for (auto _ : state) {
    msg.clear();
    if (!ours_read(msg, in)) ++dropped;
  }
  report(state, in, dropped);
}

template <typename Message>
void ours_fresh(benchmark::State& state, const Input& in) {
  int64_t dropped = 0;
  for (auto _ : state) {
    Message msg;
    if (!ours_read(msg, in)) ++dropped;
  }
  report(state, in, dropped);
}

// --- Beast -------------------------------------------------------------------

// Bump storage rewound once per message; frees are no-ops. Large enough for
// the header fields of every input here; past its end it falls back to the
// heap (and counts that, so a too small arena shows).
struct Arena {
  alignas(std::max_align_t) unsigned char buf[16384];
  size_t used = 0;
  int64_t overflow = 0;
  void* take(size_t n) {
    const size_t a = alignof(std::max_align_t);
    const size_t at = (used + a - 1) / a * a;
    if (at + n > sizeof buf) {
      ++overflow;
      return nullptr;
    }
    used = at + n;
    return buf + at;
  }
  bool owns(const void* p) const { return p >= buf && p < buf + sizeof buf; }
};

template <typename T>
struct ArenaAlloc {
  using value_type = T;
  Arena* arena;
  explicit ArenaAlloc(Arena* a) : arena(a) {}
  template <typename U>
  ArenaAlloc(const ArenaAlloc<U>& o) : arena(o.arena) {}
  T* allocate(size_t n) {
    if (void* p = arena->take(n * sizeof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (!arena->owns(p)) std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const ArenaAlloc<U>& o) const {
    return arena == o.arena;
  }
  template <typename U>
  bool operator!=(const ArenaAlloc<U>& o) const {
    return arena != o.arena;
  }
};

template <bool isRequest, typename Fields>
bool beast_read(const http::message<isRequest, http::string_body, Fields>& m, const Input& in) {
  const auto it = m.find(boost::beast::string_view(in.probe_name));
  if (it == m.end() || it->value() != boost::beast::string_view(in.probe_value)) return false;
  if (m.body() != in.body) return false;
  if constexpr (isRequest) {
    benchmark::DoNotOptimize(m.method());
    return m.target() == boost::beast::string_view(in.target);
  } else {
    return m.result_int() == 200;
  }
}

template <bool isRequest, typename Parser>
bool beast_put(Parser& p, const Input& in) {
  p.eager(true);
  boost::beast::error_code ec;
  const size_t used = p.put(boost::asio::buffer(in.text.data(), in.text.size()), ec);
  return !ec && used == in.text.size() && p.is_done() && beast_read<isRequest>(p.get(), in);
}

template <bool isRequest>
void beast_fresh(benchmark::State& state, const Input& in) {
  int64_t dropped = 0;
  for (auto _ : state) {
    http::parser<isRequest, http::string_body> p;
    if (!beast_put<isRequest>(p, in)) ++dropped;
  }
  report(state, in, dropped);
}

template <bool isRequest>
void beast_reuse(benchmark::State& state, const Input& in) {
  using Alloc = ArenaAlloc<char>;
  using Fields = http::basic_fields<Alloc>;
  using Message = http::message<isRequest, http::string_body, Fields>;
  using Parser = http::parser<isRequest, http::string_body, Alloc>;
  std::unique_ptr<Arena> arena(new Arena);
  Message msg{typename Message::header_type(Fields(Alloc(arena.get())))};
  int64_t dropped = 0;
  for (auto _ : state) {
    {
      Parser p(std::move(msg));
      if (!beast_put<isRequest>(p, in)) ++dropped;
      msg = p.release();
    }
    msg.clear();
    msg.body().clear();
    arena->used = 0;
  }
  report(state, in, dropped);
  state.counters["heap_fallbacks"] = static_cast<double>(arena->overflow);
}

// --- the cases ---------------------------------------------------------------

void BM_Get10_Fresh_Ours(benchmark::State& s) { ours_fresh<vorn::HttpRequest2>(s, get_input()); }
void BM_Get10_Fresh_Beast(benchmark::State& s) { beast_fresh<true>(s, get_input()); }
void BM_Get10_Reuse_Ours(benchmark::State& s) { ours_reuse<vorn::HttpRequest2>(s, get_input()); }
void BM_Get10_Reuse_Beast(benchmark::State& s) { beast_reuse<true>(s, get_input()); }
void BM_Post256_Fresh_Ours(benchmark::State& s) { ours_fresh<vorn::HttpRequest2>(s, post_input()); }
void BM_Post256_Fresh_Beast(benchmark::State& s) { beast_fresh<true>(s, post_input()); }
void BM_Post256_Reuse_Ours(benchmark::State& s) { ours_reuse<vorn::HttpRequest2>(s, post_input()); }
void BM_Post256_Reuse_Beast(benchmark::State& s) { beast_reuse<true>(s, post_input()); }
void BM_Rsp512_Fresh_Ours(benchmark::State& s) {
  ours_fresh<vorn::HttpResponse2>(s, response_input());
}
void BM_Rsp512_Fresh_Beast(benchmark::State& s) { beast_fresh<false>(s, response_input()); }
void BM_Rsp512_Reuse_Ours(benchmark::State& s) {
  ours_reuse<vorn::HttpResponse2>(s, response_input());
}
void BM_Rsp512_Reuse_Beast(benchmark::State& s) { beast_reuse<false>(s, response_input()); }

BENCHMARK(BM_Get10_Fresh_Ours);
BENCHMARK(BM_Get10_Fresh_Beast);
BENCHMARK(BM_Get10_Reuse_Ours);
BENCHMARK(BM_Get10_Reuse_Beast);
BENCHMARK(BM_Post256_Fresh_Ours);
BENCHMARK(BM_Post256_Fresh_Beast);
BENCHMARK(BM_Post256_Reuse_Ours);
BENCHMARK(BM_Post256_Reuse_Beast);
BENCHMARK(BM_Rsp512_Fresh_Ours);
BENCHMARK(BM_Rsp512_Fresh_Beast);
BENCHMARK(BM_Rsp512_Reuse_Ours);
BENCHMARK(BM_Rsp512_Reuse_Beast);

}  // namespace
