// One HTTP service in a process of its own, driven by the service tests over
// loopback. Prints "PORT <n>" once listening, runs the main loop, then
// prints "EXIT <code>" and ends with that code.
//
//   httpservice_child [--tiko-key <pem file>] [--drain-ms <ms>] [--add-server] [--trace]
//                     <service options>
#include <vorn/HttpHandler.h>
#include <vorn/HttpLogEvent.h>
#include <vorn/HttpService.h>
#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/TikoVerifier.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_begin_request{0};
std::atomic<int> g_begin_response{0};
std::atomic<int> g_end_response{0};
std::atomic<int> g_end_request{0};
std::atomic<int> g_cancelled{0};
std::atomic<int> g_stuck{0};
std::atomic<int> g_late_started{0};
std::atomic<int> g_late_rc{-100};
std::string g_unregister;

void answer(vorn::HttpContext& ctx, const std::string& body, int status = 200,
            const char* reason = "OK") {
  ctx.response().status(status).reason(reason);
  ctx.send_body(body.data(), body.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
}

class Hello : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override { answer(context(), "hello\n"); }
};

class ParamEcho : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override {
    std::string id = "<none>";
    context().get_url_param("id", &id);
    answer(context(), "route " + context().request().url().path() + " id=" + id);
  }
};

class QueryOnly : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_query() override {
    std::string a;
    context().request().query_map().get<std::string>("a", &a);
    answer(context(), "query a=" + a);
  }
};

class Echo : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_post() override {
    const vorn::HttpBody& b = context().request().body();
    answer(context(), std::string(b.c_str(), b.size()));
  }
};

// Sends the header first and the body later: deleted after the body only.
class TwoPart : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override {
    context().response().header().set_chunked();
    context().send_header(context().response(), vorn::HTTPCONTENTSTATUS_CONTINUE);
    context().send_body("part1,", 6, vorn::HTTPCONTENTSTATUS_CONTINUE);
    context().send_body("part2", 5, vorn::HTTPCONTENTSTATUS_COMPLETE);
  }
};

// Keeps its context and never answers: only a shutdown ends the request.
class Stuck : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override { ++g_stuck; }
  void on_cancel() override {
    ++g_cancelled;
    HttpAsyncHandler::on_cancel();
  }
};

// Registered straight into the URL map: returns without answering and
// without keeping the context.
class NoAnswer : public vorn::HttpUrlHandler {
 public:
  NoAnswer() : HttpUrlHandler("NoAnswer") {}
  void handle_request(vorn::HttpContext&) override {}
  void cleanup() override { delete this; }
};

class Pooled : public vorn::HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  void on_get() override {
    // The worker serves this request: its log context is this request.
    const vorn::HttpContext* tc = vorn::HttpService::get_thread_context();
    const bool own = tc != nullptr && tc->request_key() == context().request_key();
    answer(context(), std::string("pooled own-context=") + (own ? "1" : "0"));
  }
  void on_post() override {
    // The body streams in under the handler's lock; read until it ends.
    std::string all;
    char buf[4096];
    for (;;) {
      const int n = context().request().body().read(buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    answer(context(), "pooled got " + std::to_string(all.size()));
  }
};

// Answers only once its client has gone: the send must fail, not hang.
class PooledLate : public vorn::HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  void on_get() override {
    ++g_late_started;
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!context().is_cancelled() && std::chrono::steady_clock::now() < by)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string body = "too late";
    g_late_rc = context().send_body(body.data(), body.size(), vorn::HTTPCONTENTSTATUS_COMPLETE);
  }
};

// Asks a worker-side question about the connection until the client has
// gone: the answer must stay safe while the loop tears the connection down.
std::atomic<int> g_peer_started{0};
std::atomic<int> g_peer_gone{0};
class PooledPeer : public vorn::HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  void on_get() override {
    ++g_peer_started;
    // The worker reads its own request while the loop may list it.
    std::string tag;
    context().request().query_map().get<std::string>("tag", &tag);
    std::string peer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (context().get_peer_addr(&peer) && std::chrono::steady_clock::now() < end) {
    }
    if (!context().get_peer_addr(&peer)) ++g_peer_gone;
  }
};

// Answers from a loop timer, after the request's own callbacks returned.
class Later : public vorn::HttpAsyncHandler {
 public:
  explicit Later(const vorn::HttpContext& ctx) : HttpAsyncHandler(ctx), m_timer(this, m_loop) {}
  void on_get() override { m_timer.set(20, &Later::fire, nullptr); }
  void fire(vorn::sys_time_t, int, void*) {
    m_timer.clear();
    answer(context(), "later");
  }

 private:
  vorn::Selector2::Timer<Later> m_timer;
};

// Asks for its deletion a second time after answering.
class DeleteTwice : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override {
    answer(context(), "answered");
    deferred_delete();
  }
};

// Streams small chunks from a worker, each a round trip to the loop, until
// many are sent or a send fails (client gone, service stopping).
std::atomic<int> g_stream_started{0};
std::atomic<int> g_stream_done{0};
std::atomic<int> g_stream_failed{0};

class PooledStream : public vorn::HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  void on_get() override {
    ++g_stream_started;
    const int n = 100000;
    context().response().status(200).reason("OK");
    context().response().header().set_chunked();
    int rc = context().send_header(context().response(), vorn::HTTPCONTENTSTATUS_CONTINUE);
    static const char chunk[] = "0123456789abcdef";
    for (int i = 0; i < n && rc == 0; ++i)
      rc = context().send_body(chunk, sizeof chunk - 1, vorn::HTTPCONTENTSTATUS_CONTINUE);
    if (rc == 0) rc = context().send_body(nullptr, 0, vorn::HTTPCONTENTSTATUS_COMPLETE);
    if (rc != 0) ++g_stream_failed;
    ++g_stream_done;
  }
};

// Holds its answer until the service's loop has ended, so that the send
// waits on a loop that will not run again while the service stops.
std::mutex g_loop_end_lock;
std::condition_variable g_loop_end_cv;
bool g_loop_ended = false;
std::atomic<int> g_after_loop_rc{-100};

class PooledAfterLoop : public vorn::HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  void on_get() override {
    ++g_stream_started;
    {
      std::unique_lock<std::mutex> g(g_loop_end_lock);
      g_loop_end_cv.wait_for(g, std::chrono::seconds(20), [] { return g_loop_ended; });
    }
    g_after_loop_rc = context().send_body("late", 4, vorn::HTTPCONTENTSTATUS_COMPLETE);
    ++g_stream_done;
  }
};

class PooledSilent : public vorn::HttpHandler {
 public:
  using HttpHandler::HttpHandler;
  void on_get() override {}
};

class Whoami : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override {
    const vorn::HttpPrincipal& p = context().request().principal();
    answer(context(), "user=" + p.user() + " auth=" + std::to_string(p.auth_type()));
  }
};

class LogFields : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override {
    context().event_log()["internal"] = vorn::JsonValue("secret-detail");
    std::string note;
    if (context().request().query_map().get<std::string>("note", &note))
      context().event_log()["note"] = vorn::JsonValue(note);
    answer(context(), "logged client=" + context().client_ip());
  }
};

class Counts : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override {
    std::ostringstream os;
    os << "begin_request=" << g_begin_request << " begin_response=" << g_begin_response
       << " end_response=" << g_end_response << " end_request=" << g_end_request
       << " cancelled=" << g_cancelled << " stuck=" << g_stuck << " late_started=" << g_late_started
       << " late_rc=" << g_late_rc << " peer_started=" << g_peer_started
       << " peer_gone=" << g_peer_gone << " stream_started=" << g_stream_started
       << " stream_done=" << g_stream_done << " stream_failed=" << g_stream_failed;
    answer(context(), os.str());
  }
};

// A worker that ends while it still has the request set as its context.
class ThreadExit : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override {
    vorn::HttpService* s = service();
    const vorn::HttpContext* ctx = &context();
    std::thread([s, ctx] { s->set_thread_context(ctx); }).join();
    answer(context(), "joined");
  }
};

// The body bytes the service holds for handlers, by its own count.
class BodyBytes : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override { answer(context(), std::to_string(service()->body_bytes_held())); }
};

// A download of ?bytes=n bytes, a pattern the client can check, queued
// whole in one send.
class Download : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override {
    std::string n = "0";
    context().request().query_map().get<std::string>("bytes", &n);
    std::string body(std::strtoul(n.c_str(), nullptr, 10), '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    answer(context(), body);
  }
};

class Unregistered : public vorn::HttpAsyncHandler {
 public:
  using HttpAsyncHandler::HttpAsyncHandler;
  void on_get() override { answer(context(), g_unregister); }
};

class TestService : public vorn::HttpService {
 public:
  explicit TestService(const Options& o) : HttpService(o) {}
  void on_begin_request(vorn::HttpContext&) override { ++g_begin_request; }
  void on_begin_response(vorn::HttpContext&, vorn::HttpResponse2&) override { ++g_begin_response; }
  void on_end_response(vorn::HttpContext&) override { ++g_end_response; }
  void on_end_request(vorn::HttpContext&) override { ++g_end_request; }

  int initialize() override {
    using vorn::qrva_handler_factory;
    typedef vorn::HttpHandlerRegistration R;
    bool ok = true;
    ok &= register_handler(R("/hello").factory(&qrva_handler_factory<Hello>));
    ok &= register_handler(R("/a/list").factory(&qrva_handler_factory<ParamEcho>));
    ok &= register_handler(R("/a/:id/x").factory(&qrva_handler_factory<ParamEcho>));
    ok &= register_handler(R("/files/*").factory(&qrva_handler_factory<ParamEcho>));
    ok &= register_handler(R("/query").factory(&qrva_handler_factory<QueryOnly>));
    ok &= register_handler(R("/echo").factory(&qrva_handler_factory<Echo>));
    ok &= register_handler(R("/twopart").factory(&qrva_handler_factory<TwoPart>));
    ok &= register_handler(R("/stuck").factory(&qrva_handler_factory<Stuck>));
    ok &= register_handler(R("/pooled").factory(&qrva_handler_factory<Pooled>));
    ok &= register_handler(R("/pooled/silent").factory(&qrva_handler_factory<PooledSilent>));
    ok &= register_handler(R("/log").factory(&qrva_handler_factory<LogFields>));
    ok &= register_handler(R("/counts").factory(&qrva_handler_factory<Counts>));
    ok &= register_handler(R("/threadexit").factory(&qrva_handler_factory<ThreadExit>));
    ok &= register_handler(R("/pooled/late").factory(&qrva_handler_factory<PooledLate>));
    ok &= register_handler(R("/pooled/peer").factory(&qrva_handler_factory<PooledPeer>));
    ok &= register_handler(R("/pooled/stream").factory(&qrva_handler_factory<PooledStream>));
    ok &= register_handler(R("/pooled/afterloop").factory(&qrva_handler_factory<PooledAfterLoop>));
    ok &= register_handler(R("/deletetwice").factory(&qrva_handler_factory<DeleteTwice>));
    ok &= register_handler(R("/later").factory(&qrva_handler_factory<Later>));
    ok &= register_handler(R("/bodybytes").factory(&qrva_handler_factory<BodyBytes>));
    ok &= register_handler(R("/download").factory(&qrva_handler_factory<Download>));
    const struct {
      const char* route;
      vorn::HttpAuthType auth;
      const char* realm;
    } secured[] = {
        {"/basic", vorn::HTTPAUTHTYPE_BASIC, ""},
        {"/basic/ops", vorn::HTTPAUTHTYPE_BASIC, "ops"},
        {"/basic/ghost", vorn::HTTPAUTHTYPE_BASIC, "ghost"},
        {"/ticket", vorn::HTTPAUTHTYPE_QUORVEL_TICKET, ""},
        {"/ticketopt", vorn::HTTPAUTHTYPE_QUORVEL_TICKET_OPTIONAL, ""},
        {"/both", static_cast<vorn::HttpAuthType>(34), "r"},
        {"/basicanon", static_cast<vorn::HttpAuthType>(3), ""},
        {"/anon", vorn::HTTPAUTHTYPE_ANONYMOUS, ""},
    };
    for (const auto& s : secured)
      ok &= register_handler(
          R(s.route).auth(s.auth).realm(s.realm).factory(&qrva_handler_factory<Whoami>));
    // Taken routes are refused and leave the first handler in place.
    ok &= !register_handler(R("/hello").factory(&qrva_handler_factory<Whoami>));
    handler_map()->insert("/raw/noanswer", new NoAnswer());
    // Unregistering removes only the route registered under exactly that
    // path: /u/a/b is served by /u/a but is no route of its own.
    ok &= register_handler(R("/u").factory(&qrva_handler_factory<ParamEcho>));
    ok &= register_handler(R("/u/a").factory(&qrva_handler_factory<Hello>));
    ok &= register_handler(R("/unregistered").factory(&qrva_handler_factory<Unregistered>));
    std::ostringstream os;
    os << "longer=" << unregister_handler("/u/a/b") << " exact=" << unregister_handler("/u/a")
       << " again=" << unregister_handler("/u/a") << " noport=" << unregister_handler("/u", 1);
    g_unregister = os.str();
    return ok ? 0 : 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  unsigned drain_ms = 0;
  bool add_server = false;
  bool trace = false;
  vorn::HttpServerLimits limits;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiko-key") == 0 && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::set<std::string> keys{std::string(std::istreambuf_iterator<char>(in), {})};
      vorn::TikoVerifier::swap_keys(keys);
    } else if (std::strcmp(argv[i], "--trace") == 0) {
      trace = true;
    } else if (std::strcmp(argv[i], "--add-server") == 0) {
      add_server = true;
    } else if (std::strcmp(argv[i], "--limit") == 0 && i + 2 < argc) {
      // --limit <name> <value>: one of the client limits, short for tests.
      const std::string name = argv[++i];
      const unsigned long long value = std::strtoull(argv[++i], nullptr, 10);
      if (name == "header") limits.header_timeout_ms = static_cast<unsigned>(value);
      if (name == "idle") limits.idle_timeout_ms = static_cast<unsigned>(value);
      if (name == "body") limits.body_timeout_ms = static_cast<unsigned>(value);
      if (name == "write") limits.write_timeout_ms = static_cast<unsigned>(value);
      if (name == "linger") limits.linger_ms = static_cast<unsigned>(value);
      if (name == "max-body") limits.max_body_size = value;
      if (name == "max-connections") limits.max_connections = static_cast<size_t>(value);
      if (name == "max-header-bytes") limits.max_header_bytes = static_cast<size_t>(value);
      if (name == "max-body-bytes") limits.max_body_bytes = static_cast<size_t>(value);
      if (name == "min-body-rate") limits.min_body_rate = static_cast<unsigned>(value);
    } else if (std::strcmp(argv[i], "--drain-ms") == 0 && i + 1 < argc) {
      drain_ms = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      args.push_back(argv[i]);
    }
  }
  args.push_back(nullptr);
  vorn::HttpService::Options opts(static_cast<int>(args.size()) - 1, args.data());
  opts.appname("svctest");
  std::unique_ptr<TestService> owned(new TestService(opts));
  TestService& svc = *owned;
  // After the service: it set its logger up afresh.
  if (trace) vorn::Logger::set_debug(vorn::DEB_TRACE, "QrvaHttpServerConnection");
  if (drain_ms != 0) svc.set_shutdown_deadline_ms(drain_ms);
  svc.set_server_limits(limits);
  const int rc = svc.start();
  if (rc != 0) {
    std::printf("START %d\n", rc);
    return 3;
  }
  if (add_server && svc.add_server(0) != 0) return 4;
  std::printf("PORT %u %u\n", static_cast<unsigned>(svc.port(0)),
              static_cast<unsigned>(svc.port(1)));
  std::fflush(stdout);
  int code = -1;
  svc.main_loop(&code);
  {
    std::lock_guard<std::mutex> g(g_loop_end_lock);
    g_loop_ended = true;
  }
  g_loop_end_cv.notify_all();
  svc.stop();
  std::printf("STREAMS %d %d\n", g_stream_started.load(), g_stream_done.load());
  std::printf("EXIT %d\n", code);
  std::fflush(stdout);
  owned.reset();
  std::printf("AFTER LOOP %d\n", g_after_loop_rc.load());
  std::fflush(stdout);
  return code;
}
