// Feeds arbitrary bytes to the HTTP server connection's reading side, cut
// into pieces at positions the input chooses, the way the TCP base hands
// over data as it arrives: the unconsumed rest stays and the next piece is
// appended to it. The handler answers whole requests at once, some of them
// in two pieces, so completion and the reset between requests run too.
#include <vorn/HttpServerConnection.h>
#include <vorn/Logger.h>
#include <vorn/Selector2.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class FuzzConn : public vorn::HttpServerConnection {
 public:
  using vorn::HttpServerConnection::on_data;
  size_t requests = 0;

 protected:
  void on_request(const vorn::HttpRequest2& req) override {
    ++requests;
    vorn::HttpResponse2 rsp;
    rsp.status(vorn::HTTPSTATUS_OK).reason("OK");
    if (req.body().size() % 2 == 0) {
      send(rsp, req.body().data(), req.body().size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    } else {
      send(rsp, "a", 1, vorn::HTTPCONTENTSTATUS_CONTINUE);
      send_body("b", 1, vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
  }
};

void noop_closer(unsigned int, void*) {}

void run(const uint8_t* data, size_t size) {
  static vorn::Selector2 loop(false);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  FuzzConn* conn = new FuzzConn();
  if (conn->server_setup(&loop, fds[0], &noop_closer, 1, nullptr) != 0) {
    delete conn;
    ::close(fds[1]);
    return;
  }
  // The first byte picks the cut step; pieces of 1 to 16 bytes.
  const size_t step = 1 + (data[0] % 16);
  std::string pending;
  size_t pos = 1;
  while (pos < size && !conn->dead()) {
    const size_t n = std::min(step + (data[pos] % 3), size - pos);
    pending.append(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
    size_t consumed = 0;
    // The connection relies on a NUL after the bytes it is given.
    conn->on_data(&pending[0], pending.size(), &consumed);
    if (consumed > pending.size()) std::abort();
    if (conn->dead()) break;
    pending.erase(0, consumed);
  }
  delete conn;
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size < 2) return 0;
  run(data, size);
  return 0;
}
