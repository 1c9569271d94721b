// The event-loop client connection's response parsing: the input (after a
// first byte that picks the read size) is handed to the connection the way
// the TCP layer does, the unconsumed bytes again with each new read, each
// time followed by a NUL. Whatever arrives, the delegate sees at most one
// final callback, nothing after it, and never more body bytes than were
// received.
#include <vorn/HttpClientConnection.h>
#include <vorn/Logger.h>
#include <vorn/Selector2.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class Feeder : public vorn::HttpClientConnection {
 public:
  explicit Feeder(Delegate* d, vorn::Selector2* s) : vorn::HttpClientConnection(d, s) {}
  using vorn::HttpClientConnection::on_data;
};

class Checker : public vorn::HttpClientConnection::Delegate {
 public:
  void on_header(vorn::HttpClientConnection&, const vorn::HttpResponse2& rsp) override {
    if (finals != 0 || headers != 0) std::abort();
    ++headers;
    bytes += rsp.content_size();
    if (rsp.body().status() != vorn::HTTPCONTENTSTATUS_CONTINUE) ++finals;
  }
  void on_body(vorn::HttpClientConnection&, const char*, size_t n,
               vorn::HttpContentStatus status) override {
    if (finals != 0 || headers == 0) std::abort();
    bytes += n;
    if (status != vorn::HTTPCONTENTSTATUS_CONTINUE) ++finals;
  }
  int headers = 0;
  int finals = 0;
  size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  static vorn::Selector2 loop(false);
  (void)quiet;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  Checker checker;
  Feeder conn(&checker, &loop);
  vorn::HttpRequest2 req("http://127.0.0.1:9/fuzz");
  req.method(vorn::HTTPMETHOD_GET);
  if (conn.send_request(req) != 0) std::abort();

  std::string buffered;
  for (size_t off = 0; off < input.size() && conn.request_outstanding() && !conn.dead();
       off += piece) {
    buffered.append(input, off, piece);
    std::string with_nul = buffered + '\0';
    size_t consumed = 0;
    conn.on_data(&with_nul[0], buffered.size(), &consumed);
    if (consumed > buffered.size()) std::abort();
    buffered.erase(0, consumed);
  }
  if (checker.finals > 1 || checker.bytes > input.size()) std::abort();
  return 0;
}
