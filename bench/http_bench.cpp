// The framework's HTTP/1.1 request and response parsers against Boost.Beast's
// http::request_parser / http::response_parser, side by side on the same
// bytes: a browser-like request with a small form body, and a response with a
// dozen header lines and a Content-Length body. Our request is parsed into one
// reused HttpRequest2 (cleared per message, as a server connection does);
// Beast's parsers cannot be reset and are built per message, as Beast
// requires. Throughput is bytes of message text per second; "dropped" counts
// messages a parser did not accept (must stay 0).
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>

#include <benchmark/benchmark.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace {

namespace http = boost::beast::http;

const std::string& request_text() {
  static const std::string s =
      "POST /api/v2/subscriptions/quotes?session=8c1f2a&format=json "
      "HTTP/1.1\r\n"
      "Host: md-gateway.example.internal:8443\r\n"
      "User-Agent: qrvqd-consumer/1.0.11 (linux x86_64)\r\n"
      "Accept: application/json, text/plain;q=0.9, */*;q=0.8\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Cookie: session=0123456789abcdef0123456789abcdef; region=eu-west\r\n"
      "X-Request-Id: 5b0e1c9e-7a43-4bd2-9a4e-2f3d7c1b9e10\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n"
      "Content-Length: 26\r\n"
      "\r\n"
      "symbols=AAPL,MSFT&depth=10";
  return s;
}

const std::string& response_text() {
  static const std::string s =
      "HTTP/1.1 200 OK\r\n"
      "Date: Sat, 12 Dec 2026 18:00:00 GMT\r\n"
      "Server: md-gateway/4.2\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Cache-Control: no-store, no-cache, must-revalidate\r\n"
      "Pragma: no-cache\r\n"
      "Expires: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
      "X-Request-Id: 5b0e1c9e-7a43-4bd2-9a4e-2f3d7c1b9e10\r\n"
      "Set-Cookie: session=0123456789abcdef0123456789abcdef; Path=/; Secure; "
      "HttpOnly\r\n"
      "Strict-Transport-Security: max-age=31536000\r\n"
      "Vary: Accept-Encoding\r\n"
      "Connection: keep-alive\r\n"
      "Content-Length: 63\r\n"
      "\r\n"
      "{\"status\":\"ok\",\"subscribed\":[\"AAPL\",\"MSFT\"],\"depth\":10,"
      "\"seq\":1}";
  return s;
}

void report(benchmark::State& state, size_t bytes, int64_t dropped) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_Request_Ours(benchmark::State& state) {
  const std::string& text = request_text();
  vorn::HttpRequest2 req;
  int64_t dropped = 0;
  for (auto _ : state) {
    req.clear();
    size_t consumed = 0;
    const int r = req.deserialize(text.c_str(), text.size(), &consumed);
    if (r != 0 || consumed != text.size()) ++dropped;
    benchmark::DoNotOptimize(req.header().count());
    benchmark::DoNotOptimize(req.body().size());
  }
  report(state, text.size(), dropped);
}
BENCHMARK(BM_Request_Ours);

void BM_Response_Ours(benchmark::State& state) {
  const std::string& text = response_text();
  vorn::HttpResponse2 rsp;
  int64_t dropped = 0;
  for (auto _ : state) {
    rsp.clear();
    size_t consumed = 0;
    const int r = rsp.deserialize(text.c_str(), text.size(), &consumed, true);
    if (r != 0 || consumed != text.size()) ++dropped;
    benchmark::DoNotOptimize(rsp.header().count());
    benchmark::DoNotOptimize(rsp.body().size());
  }
  report(state, text.size(), dropped);
}
BENCHMARK(BM_Response_Ours);

template <bool isRequest>
void beast_parse(benchmark::State& state, const std::string& text) {
  int64_t dropped = 0;
  for (auto _ : state) {
    http::parser<isRequest, http::string_body> p;
    p.eager(true);
    boost::beast::error_code ec;
    const size_t used = p.put(boost::asio::buffer(text.data(), text.size()), ec);
    if (ec || used != text.size() || !p.is_done()) ++dropped;
    benchmark::DoNotOptimize(p.get().body().size());
  }
  report(state, text.size(), dropped);
}

void BM_Request_Beast(benchmark::State& state) { beast_parse<true>(state, request_text()); }
BENCHMARK(BM_Request_Beast);

void BM_Response_Beast(benchmark::State& state) { beast_parse<false>(state, response_text()); }
BENCHMARK(BM_Response_Beast);

}  // namespace
