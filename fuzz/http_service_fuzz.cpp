// The HTTP service's request side over received bytes: one service (with
// accounts, realms and a trusted proxy configured) whose connection reads
// requests through its input hook in pieces of the chosen sizes. Requests
// are routed, authenticated (Basic and ticket), given their key, chain id
// and client address, and answered by handlers that show what they saw.
// The first byte picks the peer: bit 0 a loopback TCP peer the service
// trusts as a proxy (else a local socket pair it does not trust); the
// second byte is the cut step.
#include <vorn/HttpHandler.h>
#include <vorn/HttpService.h>
#include <vorn/Logger.h>
#include <vorn/QRVA_HttpServerConnection.h>
#include <vorn/Selector2.h>
#include <vorn/TikoVerifier.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Answers with one line of the principal's user, client address, chain id, request key, the
// route's id parameter and the body length, joined by "|", so each request shows what routing and
// authentication made of it.
class Whoami : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_query() override {
    vorn::HttpContext& ctx = context();
    std::string id = "-";
    // id starts as "-" so the line keeps its field on routes without an :id segment.
    ctx.get_url_param("id", &id);
    std::string text = ctx.request().principal().user() + "|" + ctx.client_ip() + "|" +
                       ctx.chain_id() + "|" + ctx.request_key() + "|" + id + "|" +
                       std::to_string(ctx.request().body().size());
    // The peer address and the event log are called for their effects only; neither goes into the
    // answer.
    std::string peer;
    ctx.get_peer_addr(&peer);
    ctx.event_log();
    ctx.response().status(vorn::HTTPSTATUS_OK).reason("OK");
    // An odd body length sends the answer as a one-byte CONTINUE piece and a COMPLETE rest, so the
    // streamed path runs too; text always holds five separators, so text.size() - 1 cannot wrap.
    if (ctx.request().body().size() % 2 == 0) {
      ctx.send_body(text.data(), text.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
    } else {
      ctx.send_body(text.data(), 1, vorn::HTTPCONTENTSTATUS_CONTINUE);
      ctx.send_body(text.data() + 1, text.size() - 1, vorn::HTTPCONTENTSTATUS_COMPLETE);
    }
  }
};

// Answers nothing: the connection answers on its behalf.
class Silent : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_query() override {}
};

// Constructs an HttpService from Options and adds nothing else.
class Service : public vorn::HttpService {
 public:
  explicit Service(const Options& o) : HttpService(o) {}
};

// mkstemp fills in the XXXXXX of path in place, so the returned string names the file it created;
// a failed create or short write aborts.
std::string write_config() {
  char path[] = "/tmp/http_service_fuzz_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  const std::string text =
      "USERS = \"(alice|secret)\", \"( bob | pw:with:colons )\", \"(nopw|)\"\n"
      "REALMS = \"(ops|[{alice}{ bob}])\"\n"
      "TRUSTED_PROXIES = \"127.0.0.1\"\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  return path;
}

// Built on first use and never deleted, so every input runs against the same service and handler
// map.
Service& service() {
  static Service* svc = [] {
    vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    vorn::TikoVerifier::set_key_service_host("127.0.0.1:1");
    // These are static because argv holds pointers into words and is passed to Options; the
    // trailing null ends the list as a C argv does.
    static std::string config = write_config();
    static std::vector<std::string> words{"http_service_fuzz", "--config", config};
    static std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    vorn::HttpService::Options opts(static_cast<int>(words.size()), argv.data());
    opts.appname("fuzzsvc");
    // No listening port is opened, because connections are built by hand from socket ends below.
    opts.open_port_during_init(false);
    Service* s = new Service(opts);
    // Set again after the constructor, so whatever level it left, runs stay quiet.
    vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    ::unlink(config.c_str());
    typedef vorn::HttpHandlerRegistration R;
    using vorn::qrva_handler_factory;
    const struct {
      const char* route;
      int auth;
      const char* realm;
    } routes[] = {
        {"/open", 0, ""},
        {"/a/:id/x", 0, ""},
        {"/files/*", 0, ""},
        {"/basic", vorn::HTTPAUTHTYPE_BASIC, ""},
        {"/basic/ops", vorn::HTTPAUTHTYPE_BASIC, "ops"},
        {"/ticket", vorn::HTTPAUTHTYPE_QUORVEL_TICKET, ""},
        {"/both", 34, "ops"},
        {"/basicanon", 3, ""},
    };
    // Every route in the table gets Whoami, and a refused registration aborts.
    for (const auto& r : routes)
      if (!s->register_handler(R(r.route)
                                   .auth(static_cast<vorn::HttpAuthType>(r.auth))
                                   .realm(r.realm)
                                   .factory(&qrva_handler_factory<Whoami>)))
        std::abort();
    // /checkstatus uses the library's FrameworkHandler rather than a handler defined here.
    if (!s->register_handler(R("/silent").factory(&qrva_handler_factory<Silent>)) ||
        !s->register_handler(
            R("/checkstatus").factory(&qrva_handler_factory<vorn::FrameworkHandler>)))
      std::abort();
    return s;
  }();
  return *svc;
}

// Makes on_data public so the fuzzer can push bytes directly instead of the loop reading the
// socket.
class Conn : public vorn::QRVA_HttpServerConnection {
 public:
  using QRVA_HttpServerConnection::QRVA_HttpServerConnection;
  using QRVA_HttpServerConnection::on_data;
};

// Closing callback that does nothing; the fuzzer deletes the connection itself.
void noop_closer(unsigned int, void*) {}

// A connected loopback TCP pair: the accepted end and the client end.
bool tcp_pair(int* server_end, int* client_end) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  // a is zero-initialized, so sin_port 0 lets the system pick a free port, which getsockname
  // writes back into a for the connect.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) ::close(l);
    return false;
  }
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  // A loopback connect completes against the listen backlog, so accept below does not wait.
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (c >= 0) ::close(c);
    ::close(l);
    return false;
  }
  *server_end = ::accept(l, nullptr, nullptr);
  ::close(l);
  *client_end = c;
  return *server_end >= 0;
}

// Discards, without blocking, what the connection wrote to the other end, so answers do not pile
// up in the socket buffer across pieces.
void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The service is built before the size check, so even short inputs construct it.
  Service& svc = service();
  if (size < 2) return 0;
  int fds[2];
  if ((data[0] & 1) != 0) {
    if (!tcp_pair(&fds[0], &fds[1])) return 0;
  } else if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return 0;
  }
  Conn* conn = new Conn(&svc, svc.handler_map(), 8080);
  if (conn->server_setup(&svc.get_selector(), fds[0], &noop_closer, 1, nullptr) != 0) {
    delete conn;
    ::close(fds[1]);
    return 0;
  }
  // Pieces are step plus 0 to 2 bytes, so 1 to 34; data[1] = 40 gives step 9 and pieces of 9 to 11
  // bytes.
  const size_t step = 1 + data[1] % 32;
  std::string pending;
  size_t pos = 2;
  while (pos < size && !conn->dead()) {
    const size_t n = std::min(step + (data[pos] % 3), size - pos);
    pending.append(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
    size_t consumed = 0;
    // std::string keeps a NUL after its last byte, so the connection sees terminated data.
    conn->on_data(&pending[0], pending.size(), &consumed);
    if (consumed > pending.size()) std::abort();
    // Unconsumed bytes stay at the front and the next piece is appended behind them, as the TCP
    // base does.
    pending.erase(0, consumed);
    drain(fds[1]);
  }
  delete conn;
  // Handlers delete themselves on the loop.
  svc.get_selector().dispatch_deferred_calls();
  ::close(fds[1]);
  return 0;
}
