// The HTTP service: settings, listeners, handler registration, request ids,
// per-thread request context, authentication, graceful shutdown, v1
// directory registration and the central request log.
#include <vorn/HttpClient3.h>
#include <vorn/HttpConnectionPool.h>
#include <vorn/HttpService.h>
#include <vorn/Logger.h>
#include <vorn/TikoVerifier.h>
#include <vorn/VlkLogger.h>
#include <vorn/private/qrv_crypt_hash.h>
#include <vorn/sys/clock.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/process.h>
#include <vorn/utils/base64.h>
#include <vorn/utils/container_string.h>
#include <vorn/utils/os_utils.h>
#include <vorn/utils/string_utils.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "httpserver/once_a_second.h"
#include "httpservice/HttpServiceTexts.h"

namespace vorn {

namespace {

// Per-thread slot holding the HttpContext of the request a thread is serving. It is created once
// in init and deleted in the destructor, and every use checks g_tls_key_initialized first, so
// calls made before init or after destruction do nothing.
pthread_key_t g_key_tls_context;
bool g_tls_key_initialized = false;

// Writes text at panic level, stamped with this file and line, through Logger::log_now_p. It is
// used at thread exit and when the key cannot be created.
void panic_now(const std::string& text) {
  Logger::log_now_p(Logger::Message(text, VORN_LOG_PANIC, __FILE__, __LINE__));
}

// Destructor registered with the thread key. pthreads calls it at thread exit only while the slot
// still holds a non-null context, that is, when a context was set and never removed. The panic
// message ends with that request's URL.
void remove_context(void* value) {
  const HttpContext* ctx = static_cast<const HttpContext*>(value);
  if (ctx == nullptr) return;
  panic_now(std::string(HttpServiceText::CONTEXT_AT_EXIT) + ctx->request().url().to_string());
  pthread_setspecific(g_key_tls_context, nullptr);
}

// Returns s without leading and trailing whitespace: " a b " gives "a b", and all-blank text gives
// "". The casts to unsigned char keep isspace defined for bytes above 127.
std::string strip(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Compares without an early exit, so the time taken does not tell an
// attacker how much of a guessed password was right.
bool equal_constant_time(const std::string& a, const std::string& b) {
  // A length mismatch seeds diff with 1, so a prefix never matches. For "ab" against "abc", diff
  // stays 1 even though the first two bytes agree.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The loop always runs to the longer length, reading zero for the shorter string's missing
  // bytes. The work done does not depend on where the first difference lies.
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Each byte's XOR is ORed in, so a single nonzero difference anywhere keeps diff nonzero until
    // the end.
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

// Cluster numbers 1 to 4 become the letters a to d. Any other number, including 0 and negatives,
// is written in decimal, so case 9 yields the same text the default would.
std::string cluster_text(long n) {
  switch (n) {
    case 1:
      return "a";
    case 2:
      return "b";
    case 3:
      return "c";
    case 4:
      return "d";
    case 9:
      return "9";
    default:
      return std::to_string(n);
  }
}

// Looks the option up with find_val from position 0. *found reports whether it was present; an
// absent option returns an empty string, the same as a present one with an empty value.
std::string arg_after(const ArgumentParser& args, const char* option, bool* found) {
  const int i = args.find_val(0, option);
  *found = i >= 0;
  return i >= 0 ? args[static_cast<size_t>(i)] : std::string();
}

// Decimal text to a port number, without error checks. Text without leading digits gives 0, and
// the cast keeps only the low 16 bits of the parsed value.
unsigned short read_u16(const std::string& s) {
  return static_cast<unsigned short>(std::strtoul(s.c_str(), nullptr, 10));
}

}  // namespace

// --- v1 directory registration -------------------------------------------------

int register_v1(const std::string& service, const std::string& hostname, const std::string& table,
                int cluster, unsigned short port, bool active) {
  // Sends one registration as query parameters on a request to the directory edit URL. It returns
  // 0 on success, the client's error code when the send fails, or the HTTP status when the reply
  // is not OK.
  HttpRequest2 req;
  HttpResponse2 rsp;
  // For table "t1" and service "cart" the path is "/t1/service/cart".
  const std::string path = "/" + table + "/service/" + service;
  HttpQueryMap& q = req.query_map();
  q.set<std::string>("URL", path);
  q.set<int>("AUTH", 0);
  q.set<int>("CLUSTERAFFINITY", 2);
  q.set<std::string>("HOSTNAME", hostname);
  q.set<std::string>("REWRITETOURL", "/");
  q.set<int>("PORT", port);
  // The same call both registers and deregisters: STATUS 2 when active, 3 when not.
  q.set<int>("STATUS", active ? 2 : 3);
  q.set<int>("CLUSTER", cluster);
  // Seconds since the epoch, narrowed to int.
  q.set<int>("TIMESTAMP", static_cast<int>(time(nullptr)));
  q.set<int>("CTIMEOUT", 5000);
  q.set<int>("RTIMEOUT", 60000);
  q.set<std::string>("OWNER", "qrva");
  // The bracketed placeholders are sent as literal text.
  q.set<std::string>("TESTURL", "http://[hostname]:[port]/checkstatus");
  q.set<int>("TESTTIMEOUT", 5000);
  q.set<int>("NOUSERSERIALPREF", 0);
  q.set<int>("HTTPRESPONSECACHING", 0);
  q.set<std::string>("PLATFORM", "PELTA");
  // Edit URL precedence: the QRVA_DIRECTORY_EDIT_URL environment variable wins; otherwise the
  // production or staging URL is chosen by system type.
  const char* env = std::getenv("QRVA_DIRECTORY_EDIT_URL");
  std::string url = env != nullptr                          ? env
                    : get_system_type() == SYSTEM_TYPE_PROD ? HttpServiceText::PROD_EDIT_URL
                                                            : HttpServiceText::STAGE_EDIT_URL;
  req.url().reset(url.c_str());
  HttpClient3 client;
  const int err = client.send_request(rsp, req, 15);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpServiceText::REG_ERROR << service << HttpServiceText::ERR << err);
    return err;
  }
  if (rsp.status() != HTTPSTATUS_OK) {
    VORN_LOG(VORN_LOG_ERROR, HttpServiceText::REG_STATUS << service << "status: " << rsp.status());
    // A non-OK status is itself the return value, so callers treat it as a nonzero error, just
    // like a failed send.
    return rsp.status();
  }
  VORN_LOG(VORN_LOG_INFO, "v1 " << (active ? "" : "de") << "registration for service: " << service
                                << " url: " << path << " table: " << table << " port: " << port);
  return 0;
}

// --- connection creator ---------------------------------------------------------------

HttpServerConnCreator::HttpServerConnCreator(HttpService* service, HttpUrlHandlerMap* map,
                                             unsigned short port, EmptyCB empty_cb)
    : m_service(service),
      m_handler_map(map),
      m_server_port(port),
      m_num_outstanding_connections(0),
      m_empty_cb(empty_cb) {}

// The count is raised before the connection is built. A value below 1 after the increment means
// destroy calls have outnumbered creates; this is logged and otherwise ignored.
std::unique_ptr<QRVA_HttpServerConnection> HttpServerConnCreator::create() {
  if (++m_num_outstanding_connections < 1)
    VORN_LOG(VORN_LOG_ERROR,
             HttpServiceText::ASSERTION_FAILED << "m_num_outstanding_connections >= 1");
  std::unique_ptr<QRVA_HttpServerConnection> conn(
      new QRVA_HttpServerConnection(m_service, m_handler_map, m_server_port));
  // With a service, each connection takes the service's limits and shares its header and body byte
  // counters, so the totals cover every connection. A null service leaves the connection's own
  // settings.
  if (m_service != nullptr) {
    conn->set_limits(m_service->server_limits());
    conn->share_header_bytes(m_service->header_bytes_counter());
    conn->share_body_bytes(m_service->body_bytes_counter());
  }
  return conn;
}

// The connection is deleted before the count drops. The empty callback fires with this creator
// only when the count returns to exactly zero.
void HttpServerConnCreator::destroy(QRVA_HttpServerConnection* conn) {
  delete conn;
  if (--m_num_outstanding_connections < 0)
    VORN_LOG(VORN_LOG_ERROR,
             HttpServiceText::ASSERTION_FAILED << "m_num_outstanding_connections >= 0");
  if (m_num_outstanding_connections == 0 && m_empty_cb != nullptr) m_empty_cb(this);
}

// --- connection cap ---------------------------------------------------------------------

namespace {

// Three quarters of the soft open-file limit, divided first and then multiplied, with a floor of
// 16; the rest of the descriptors stay free for other use. A limit of 1024 gives 768, and a limit
// of 10 gives 6, raised to 16. An unreadable or unlimited limit gives 65536.
size_t default_connection_cap() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  const size_t cap = static_cast<size_t>(rl.rlim_cur) / 4 * 3;
  return cap < 16 ? 16 : cap;
}

// Services may run on more than one loop thread.
std::atomic<uint64_t> g_cap_logged_ms{0};

// Output the kernel still holds for the client: not sent, or not yet
// acknowledged. Closing over it leaves it exposed to a reset, should the
// client send anything more, which is what the linger is there to absorb.
// A segment or two sent once, none of it lost, whose acknowledgement the
// client merely holds back (as an interactive client does for a while
// after each answer) is the client's already, not the kernel's.
bool kernel_still_sending(sys_socket_t s) {
  int queued = 0;
  int unsent = 0;
  // SIOCOUTQ reports bytes still in the send queue, whether unsent or unacknowledged. A failed
  // ioctl or an empty queue means the kernel holds nothing.
  if (ioctl(s, SIOCOUTQ, &queued) != 0 || queued <= 0) return false;
  // SIOCOUTQNSD reports bytes not yet sent. Any such bytes, or a failure to ask, counts as still
  // sending.
  if (ioctl(s, SIOCOUTQNSD, &unsent) != 0 || unsent > 0) return true;
  tcp_info info{};
  socklen_t len = sizeof info;
  // Without TCP_INFO the answer leans toward still sending.
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  // Only sent but unacknowledged data remains at this point. One unacknowledged segment with no
  // retransmission, loss or probe counts as taken; three unacknowledged segments do not.
  return info.tcpi_unacked > 2 || info.tcpi_retrans != 0 || info.tcpi_lost != 0 ||
         info.tcpi_retransmits != 0 || info.tcpi_probes != 0;
}

// Whether the client has taken every byte of the connection's output. The
// kernel is asked last, and only by the few callers that act on the answer.
bool output_all_taken(QRVA_HttpServerConnection* c) {
  // The connection's own buffer is checked first, so the ioctls run only when it is already empty.
  return c->write_buffer_size() == 0 && !kernel_still_sending(c->sock());
}

// An idle connection, the one whose wait began first (the first one listed
// among equals) being the one to go first.
struct IdleConnection {
  // wait_started_ms of the connection, the key for choosing which idle one goes first.
  uint64_t since;
  // Position in the scan, the tie-break between equal start times.
  size_t order;
  QRVA_HttpServerConnection* conn;
};
// Comparator for the heap: a ranks below b when a's wait began later, or at the same time but a
// was listed later. std::make_heap therefore puts the earliest start, then the smallest order, on
// top; an entry with since 100 beats one with since 200.
bool waited_less(const IdleConnection& a, const IdleConnection& b) {
  return a.since != b.since ? a.since > b.since : a.order > b.order;
}

}  // namespace

// Called for each newly accepted conn. The first count comes from the creators, so it covers every
// connection created and not yet destroyed, dead ones included. It costs no scan and returns at
// once when within the cap.
void HttpService::admit(QRVA_HttpServerConnection* conn) {
  // max_connections of 0 selects the cap derived from the open-file limit.
  const size_t cap = m_server_limits.max_connections != 0 ? m_server_limits.max_connections
                                                          : default_connection_cap();
  size_t open = 0;
  for (HttpServer* server : m_servers)
    open += static_cast<size_t>(server->get_creator()->outstanding());
  // Reaching the cap is allowed: with a cap of 768, a count of 768 returns here.
  if (open <= cap) return;
  // Past the cap: only now are the connections looked at one by one. A
  // connection that is done but lingers over a client that does not close
  // still holds its socket, so it counts, and it is the first to go. One
  // still delivering its last answer, from its own buffer or the kernel's,
  // counts too, but is never cut: that would lose the rest of the answer
  // (the write time limit ends one whose client takes nothing). It keeps
  // its place until its socket is closed, so a newcomer is let in only
  // once a socket has actually gone for it.
  open = 0;
  std::vector<QRVA_HttpServerConnection*> lingering;
  std::vector<IdleConnection> idle;
  // Without an idle one, a client trickling its body below the minimum
  // rate makes room, the slowest first, so that trickling clients cannot
  // hold every place and lock new clients out. A body that keeps the rate
  // is never cut for a newcomer: the newcomer is refused instead.
  QRVA_HttpServerConnection* slowest = nullptr;
  uint64_t slowest_rate = 0;
  for (HttpServer* server : m_servers) {
    for (auto it = server->begin(); it != server->end(); ++it) {
      QRVA_HttpServerConnection* c = *it;
      // A dead connection is still listed but holds no place.
      if (c->state() == TcpConnection2::DEAD) continue;
      ++open;
      // The newcomer is counted but is never a candidate for eviction.
      if (c == conn) continue;
      if (c->state() == TcpConnection2::PEND_CLOSE) {
        // A closing connection with output still in its own buffer is counted but not listed, so
        // it is never cut here.
        if (c->write_buffer_size() == 0) lingering.push_back(c);
      } else if (c->idle_or_in_header()) {
        // idle.size() before the push equals this entry's position in the scan.
        idle.push_back(IdleConnection{c->wait_started_ms(), idle.size(), c});
      } else if (c->body_below_min_rate()) {
        const uint64_t rate = c->body_rate();
        if (slowest == nullptr || rate < slowest_rate) {
          slowest = c;
          slowest_rate = rate;
        }
      }
    }
  }

  // Leaving dead connections out may already bring the count within the cap.
  if (open <= cap) return;
  // Decided once per call, so all of this call's warnings follow one throttle decision, shared
  // across threads through the atomic.
  const bool log = http_server_detail::once_a_second(g_cap_logged_ms);
  if (!lingering.empty()) {
    for (QRVA_HttpServerConnection* c : lingering) {
      if (open <= cap) break;
      // A lingering connection whose output the client has not fully taken is skipped, not cut.
      if (!output_all_taken(c)) continue;
      c->abort_drain();
      // The place is counted free right after abort_drain, unlike the idle path below, which
      // checks the resulting state.
      --open;
    }
    // This warning appears only when lingering connections alone made enough room.
    if (open <= cap) {
      if (log)
        VORN_LOG(VORN_LOG_WARN, HttpServiceText::CONNECTION_CAP_1
                                    << cap << HttpServiceText::CONNECTION_CAP_LINGER);
      return;
    }
  }
  if (!idle.empty()) {
    if (log)
      VORN_LOG(VORN_LOG_WARN,
               HttpServiceText::CONNECTION_CAP_1 << cap << HttpServiceText::CONNECTION_CAP_2);
    // Longest idle on top; usually the first one makes the room.
    std::make_heap(idle.begin(), idle.end(), waited_less);
    // Each pop shrinks the heap by one. The loop ends when the count is within the cap or every
    // idle connection has been tried.
    for (auto end = idle.end(); open > cap && end != idle.begin(); --end) {
      std::pop_heap(idle.begin(), end, waited_less);
      QRVA_HttpServerConnection* c = (end - 1)->conn;
      // Output still queued, here or in the kernel, is delivered, the
      // connection lingering meanwhile and still counted, so the one idle
      // next longest goes too; with none, the socket goes now, as the cap
      // asks. (Closed connections are deleted only on a later pass.)
      if (output_all_taken(c))
        c->close_noflush(110);
      else
        c->close(110);
      // A close that leaves output to deliver keeps the connection counted, so the loop moves on
      // to the next longest idle one.
      if (c->state() == TcpConnection2::DEAD) --open;
    }
    if (open <= cap) return;
  }
  if (slowest != nullptr) {
    if (log)
      VORN_LOG(VORN_LOG_WARN, HttpServiceText::CONNECTION_CAP_1
                                  << cap << HttpServiceText::CONNECTION_CAP_SLOWEST
                                  << slowest->peer_name());
    // At most one slow body is dropped per admitted connection, freeing a single place.
    slowest->drop(110);
    // Still over the cap after that single drop, the newcomer is refused below.
    if (--open <= cap) return;
  }
  // This breakdown is built only when logging is due, since it needs a second full scan.
  if (log) {
    // What holds the places now: those still owed an answer, and those
    // closed already whose sockets stay until their clients have taken the
    // rest or the write limit drops them.
    size_t under_way = 0;
    size_t closing = 0;
    size_t lingering_now = 0;
    for (HttpServer* server : m_servers) {
      for (auto it = server->begin(); it != server->end(); ++it) {
        const QRVA_HttpServerConnection* c = *it;
        if (c == conn || c->state() == TcpConnection2::DEAD) continue;
        // Places still held fall into three groups: not yet closing, closing with its own buffer
        // not empty, and closing with only kernel output or a client that has not closed.
        if (c->state() != TcpConnection2::PEND_CLOSE)
          ++under_way;
        else if (c->write_buffer_size() != 0)
          ++closing;
        else
          ++lingering_now;
      }
    }
    VORN_LOG(VORN_LOG_WARN, HttpServiceText::CONNECTION_CAP_1
                                << cap << HttpServiceText::CONNECTION_CAP_HELD << under_way
                                << HttpServiceText::CONNECTION_CAP_UNDER_WAY << closing
                                << HttpServiceText::CONNECTION_CAP_CLOSING << lingering_now
                                << HttpServiceText::CONNECTION_CAP_LINGERING
                                << HttpServiceText::CONNECTION_CAP_REFUSED << conn->peer_name()
                                << HttpServiceText::CONNECTION_CAP_REFUSED_2);
  }
  // Every attempt to make room failed, so the newcomer is closed without flushing, whether or not
  // a warning was logged.
  conn->close_noflush(110);
}

// --- log context ------------------------------------------------------------------------

std::ostream& http_handler_log_context(std::ostream& os) {
  // Hook that prefixes each log line written on a thread serving a request with that request's key
  // and a space. Threads without a context get no prefix.
  const HttpContext* ctx = HttpService::get_thread_context();
  if (ctx != nullptr) os << ctx->request_key() << ' ';
  return os;
}

// --- options and construction -----------------------------------------------------------

HttpService::Options::Options(int argc, char** argv)
    : Service2::Options(argc, argv), m_open_port(true), m_log_everything(false) {
  command_line_start(true);
  default_logname("stderr");
}

HttpService::HttpService(const Options& options)
    : Service2(options), m_graceful_shutdown_timer(this, nullptr) {
  // init runs after Service2 is built, because it reads the arguments and configuration from the
  // base.
  init(options);
}

HttpService::HttpService(const std::string& name, int argc, char** argv, bool handle_waitpid)
    : Service2(Options(argc, argv).appname(name).handle_waitpid(handle_waitpid)),
      m_graceful_shutdown_timer(this, nullptr) {
  // A second Options is parsed from the same argv, with the name set again, so that init sees the
  // application name.
  Options opts(argc, argv);
  opts.appname(name);
  init(opts);
}

void HttpService::init(const Options& options) {
  // Accounts, realms and trusted proxies come from the configuration alone, so they are loaded
  // before anything else.
  load_users();
  load_realms();
  load_trusted_proxies();
  m_logger = nullptr;
  m_next_object_id = 0;
  m_graceful_shutdown = false;
  m_loop_running = true;
  m_shutdown_context = nullptr;
  m_shutdown_deadline_ms = 30000;
  m_header_bytes = 0;
  m_body_bytes = 0;
  m_shutdown_started_ms = 0;
  // An all-zero hash marks the id seed as not yet made; seed_nrand checks for it.
  std::memset(m_service_hash, 0, sizeof m_service_hash);
  std::memset(m_seed, 0, sizeof m_seed);

  const ArgumentParser& args = get_arguments();
  bool found = false;
  long threads = 20;
  // Thread count precedence: 20 by default, then QRVA_THREADS, then --threads. With QRVA_THREADS=8
  // and --threads 4 the result is 4. Non-numeric text gives 0.
  if (const char* env = std::getenv("QRVA_THREADS")) threads = std::strtol(env, nullptr, 10);
  std::string v = arg_after(args, "--threads", &found);
  if (found) threads = static_cast<long>(std::strtoul(v.c_str(), nullptr, 10));
  Selector2* loop = &get_selector();
  m_graceful_shutdown_timer.set_selector(loop);
  m_connection_pool.reset(new HttpConnectionPool(loop));
  loop->get_apc_scheduler()->set_max_threads(static_cast<size_t>(threads));

  m_open_port = options.open_port_during_init();
  // Stored before enable_vlk_logging below, which copies it into the logger configuration.
  m_log_everything = options.log_everything();

  std::string port_text;
  // Port precedence: the QRVA_PORT config entry, then the QRVA_PORT environment variable, else
  // PORT, then --port. With none of them the port is 0, and listen binds an ephemeral one.
  m_default_port = get_config().get<std::string>("QRVA_PORT", &port_text) ? read_u16(port_text) : 0;
  if (const char* env = std::getenv("QRVA_PORT"))
    m_default_port = static_cast<unsigned short>(std::strtol(env, nullptr, 10));
  else if (const char* env2 = std::getenv("PORT"))
    m_default_port = static_cast<unsigned short>(std::strtol(env2, nullptr, 10));
  v = arg_after(args, "--port", &found);
  if (found) m_default_port = read_u16(v);
  // The default port's handler map exists from here on, so handlers can be registered before
  // listen. Under port 0 it is filed at key 0 until listen moves it to the bound port.
  m_default_handler = handler_map(m_default_port);

  set_stat_timer_interval(0);

  std::ostringstream loc;
  loc << get_system_location();
  m_location = loc.str();
  m_hostname = sys_gethostname();
  m_hostport = m_hostname;
  // Both host strings get ":port" appended in listen once the default port is bound.
  m_hostport_fully_qualified = m_hostport + HttpServiceText::DEFAULT_DOMAIN;
  const char* user = std::getenv("USER");
  // USER from the environment wins over the system's user name.
  m_username = user != nullptr ? user : sys_getusername();
  m_pid = std::to_string(sys_getpid());

  // The key is created only while none exists. A failure is fatal and ends the process with status
  // 1.
  if (!g_tls_key_initialized) {
    const int err = pthread_key_create(&g_key_tls_context, &remove_context);
    if (err != 0) {
      panic_now(HttpServiceText::TLS_KEY_CREATE + std::to_string(err));
      std::exit(1);
    }
    g_tls_key_initialized = true;
  }
  // Installs the log prefix hook for every log line in the process.
  Detail::VornOStream::set_log_context_cb(&http_handler_log_context);

  std::string vlk;
  if (const char* env = std::getenv("QRVA_VLK_URL")) vlk = env;
  v = arg_after(args, "--vlk", &found);
  if (found) vlk = v;
  // An empty URL leaves central logging off. --vlk overrides QRVA_VLK_URL.
  enable_vlk_logging(vlk);

  m_service_name = arg_after(args, "--service", &found);
  // Without a --service value, the name is the application's base name, with "_service" removed
  // when the name is longer than 8 characters: "cart_service" becomes "cart", while "_service"
  // alone stays as it is.
  if (m_service_name.empty()) {
    const std::string app = options.appname();
    m_service_name = get_basename(app.c_str());
    const std::string suffix = "_service";
    if (m_service_name.size() > 8 && m_service_name.size() >= suffix.size() &&
        m_service_name.compare(m_service_name.size() - suffix.size(), suffix.size(), suffix) == 0)
      m_service_name.resize(m_service_name.size() - suffix.size());
  }
  m_registration_type = arg_after(args, "--register", &found);
  // Registration defaults to "none". The table defaults to the user name only when some
  // registration is requested.
  if (!found) m_registration_type = "none";
  m_table = arg_after(args, "--table", &found);
  if (m_table.empty() && m_registration_type != "none") m_table = m_username;

  m_cluster = cluster_text(static_cast<long>(get_system_cluster()));
  v = arg_after(args, "--cluster", &found);
  if (found) m_cluster = v;
  // Numeric text is normalized: "2" gives num 2 and text "b", and "9" stays "9". A single letter
  // "C" gives num 3 but keeps its text "C". Any other string gives num 0 and keeps its text.
  const long n = std::strtol(m_cluster.c_str(), nullptr, 10);
  m_cluster_num = static_cast<uint32_t>(n);
  if (n != 0) {
    m_cluster = cluster_text(n);
  } else if (m_cluster.size() == 1) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(m_cluster[0])));
    if (c >= 'a' && c <= 'd') m_cluster_num = static_cast<uint32_t>(c - 'a' + 1);
  }
  // Seeded last, because the hostname, default port and pid feed the hash.
  seed_nrand();
}

HttpService::~HttpService() {
  m_loop_running = false;
  // Workers still in a pooled handler use this service (a send waiting for
  // the stopped loop polls it, the task's end clears its thread context):
  // they are waited for here, not after the service is gone. A waiting send
  // gives up at its next poll, now that the loop is marked stopped.
  get_selector().get_apc_scheduler()->shutdown();
  finish_shutdown(nullptr);
  // Servers go before the handler maps, because each server's creator holds a pointer to its map.
  for (HttpServer* s : m_servers) delete s;
  m_servers.clear();
  for (auto& e : m_all_handlers) delete e.second;
  m_all_handlers.clear();
  m_default_handler = nullptr;
  m_default_port = 0;
  // The central logger is deleted only after the servers and handlers are gone.
  delete m_logger;
  m_logger = nullptr;
  if (g_tls_key_initialized) {
    const int err = pthread_key_delete(g_key_tls_context);
    if (err != 0) VORN_LOG(VORN_LOG_ERROR, HttpServiceText::TLS_KEY_DESTROY << err);
    g_tls_key_initialized = false;
  }
  // The log prefix hook is removed along with the key.
  Detail::VornOStream::set_log_context_cb(nullptr);
}

void HttpService::print_usage(std::ostream& os) {
  // The base options are printed first; this service's options follow.
  Service2::print_usage(os);
  os << "    --port     [port]      Http Server port, defaults to ephemeral\n"
     << "    --register [v1|v2|all] Registers service to v1/v2 framework\n"
     << "    --table    [table]     Table for registration, defaults to $USER\n"
     << "    --cluster  [cluster]   A or 1, B or 2, C or 3, or any string\n"
     << "    --threads  [count]     Maximum number of worker threads to use\n"
     << "    --vlk      [url]       vlk logging url http://[host]/[idx]/[type]\n"
     << "                           e.g. http://vlk.qrv.internal/services/request\n"
     << "                           Supported Query Args\n"
     << "                             latency - max seconds that msgs spend in a queue\n"
     << "                             everything - set to true to log all messages\n"
     << "\n"
     << "    Test logs can be browsed at http://vlk.qrv.internal/portal\n";
}

// --- configuration: accounts and proxies ---------------------------------------------

namespace {
// Returns a pointer to the named parameter's values inside cfg, or null when the name is absent.
const std::vector<std::string>* config_values(const ConfigFile& cfg, const char* name) {
  auto it = cfg.params.find(name);
  return it == cfg.params.end() ? nullptr : &it->second;
}
}  // namespace

void HttpService::load_users() {
  m_user_map.clear();
  const std::vector<std::string>* values = config_values(get_config(), "USERS");
  if (values == nullptr) return;
  // Each USERS value is one user and password pair, unescaped and then stripped of surrounding
  // whitespace.
  for (const std::string& text : *values) {
    std::istringstream is(text);
    std::string user, password;
    parse_pair(is, &user, &password);
    user = strip(unescape_container_string(user));
    password = strip(unescape_container_string(password));
    m_user_map.emplace(user, password);
  }
  // The file permission check runs after every load, even one that found no USERS entry.
  warn_readable_accounts();
}

// Passwords are kept in the clear in the configuration, so its files must
// be readable by their owner only.
void HttpService::warn_readable_accounts() const {
  const ArgumentParser& args = get_arguments();
  std::vector<std::string> files;
  // Collects each --config value. The i + 1 bound ignores a trailing --config that has no value.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--config") files.push_back(args[i + 1]);
  if (files.empty()) {
    // Without --config, both default paths are checked relative to the working directory. A
    // missing file fails stat and is passed over silently.
    files.push_back("etc/" + app_name() + ".cfg");
    files.push_back("cfg/" + app_name() + ".cfg");
  }
  for (const std::string& f : files) {
    struct stat st;
    // 077 masks the group and other permission bits: mode 0640 warns, mode 0600 does not.
    if (::stat(f.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      VORN_LOG(VORN_LOG_WARN, HttpServiceText::USERS_FILE_MODE << f);
  }
}

void HttpService::load_realms() {
  m_realm_map.clear();
  const std::vector<std::string>* values = config_values(get_config(), "REALMS");
  if (values == nullptr) return;
  for (const std::string& text : *values) {
    std::istringstream is(text);
    std::string realm, list;
    parse_pair(is, &realm, &list);
    // The realm name is unescaped and stripped. The member names below are only unescaped.
    realm = strip(unescape_container_string(realm));
    std::istringstream ls(list);
    std::vector<std::string> users;
    parse_vector(ls, &users);
    std::set<std::string> names;
    for (const std::string& u : users) names.insert(unescape_container_string(u));
    m_realm_map.emplace(realm, names);
  }
}

void HttpService::load_trusted_proxies() {
  m_trusted_proxies.clear();
  const std::vector<std::string>* values = config_values(get_config(), "TRUSTED_PROXIES");
  if (values == nullptr) return;
  for (const std::string& text : *values) {
    std::istringstream is(text);
    std::string addr;
    // Each value may list several whitespace-separated addresses.
    while (is >> addr) {
      unsigned a, b, c, d;
      char tail;
      if (std::sscanf(addr.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 &&
          b < 256 && c < 256 && d < 256)
        m_trusted_proxies.insert((a << 24) | (b << 16) | (c << 8) | d);
    }
  }
}

bool HttpService::is_trusted_proxy(const QRVA_HttpServerConnection* conn) const {
  // A null connection is never trusted. Otherwise its peer_ip must equal one packed address
  // exactly.
  return conn != nullptr && m_trusted_proxies.count(conn->peer_ip()) != 0;
}

// --- request ids ---------------------------------------------------------------------------

void HttpService::seed_nrand() {
  // Any nonzero hash byte means seeding already happened, so seeding runs only once per service.
  for (char c : m_service_hash)
    if (c != 0) return;
  // MD5 over the hostname, default port, pid and current time, so that services on one host get
  // different sequences.
  MD5_CTX md5;
  MD5_Init(&md5);
  MD5_Update(&md5, m_hostname.data(), m_hostname.size());
  const std::string port = std::to_string(m_default_port);
  MD5_Update(&md5, port.data(), port.size());
  MD5_Update(&md5, m_pid.data(), m_pid.size());
  const std::string now = std::to_string(static_cast<long long>(time(nullptr)));
  MD5_Update(&md5, now.data(), now.size());
  unsigned char d[16];
  MD5_Final(d, &md5);
  // The first six digest bytes become the three 16-bit nrand48 state words, each from a high and
  // low byte pair.
  m_seed[0] = static_cast<unsigned short>(d[0] * 256 + d[1]);
  m_seed[1] = static_cast<unsigned short>(d[2] * 256 + d[3]);
  m_seed[2] = static_cast<unsigned short>(d[4] * 256 + d[5]);
  // Bytes 6 and 7 become the four characters of the hash prefix: d[6]=0xA3 gives hex_digits[10]
  // then hex_digits[3].
  m_service_hash[0] = hex_digits[d[6] >> 4];
  m_service_hash[1] = hex_digits[d[6] & 15];
  m_service_hash[2] = hex_digits[d[7] >> 4];
  m_service_hash[3] = hex_digits[d[7] & 15];
}

std::string HttpService::allocate_request_id() {
  // nrand48 advances m_seed in place; its return value is discarded, and the id is read from the
  // new state.
  nrand48(m_seed);
  // The id is 16 characters: 4 of hash prefix, then 4 per state word, with each word's low byte
  // written first.
  std::string id(16, '0');
  std::memcpy(&id[0], m_service_hash, 4);
  for (int w = 0; w < 3; ++w) {
    const unsigned char lo = static_cast<unsigned char>(m_seed[w] & 0xFF);
    const unsigned char hi = static_cast<unsigned char>(m_seed[w] >> 8);
    const unsigned char bytes[2] = {lo, hi};
    for (int b = 0; b < 2; ++b) {
      // Offset of each byte's two digits: word 1, byte 1 starts at 4 + 4 + 2 = 10. With m_seed[0]
      // = 0x1234, characters 4 to 7 read "3412".
      const size_t at = 4 + static_cast<size_t>(w * 4 + b * 2);
      id[at] = hex_digits[bytes[b] >> 4];
      id[at + 1] = hex_digits[bytes[b] & 15];
    }
  }
  return id;
}

void HttpService::set_thread_context(const HttpContext* ctx) const {
  // The context is stored as a bare pointer; the caller keeps ownership and must remove it before
  // the context goes away.
  if (g_tls_key_initialized) pthread_setspecific(g_key_tls_context, ctx);
}

void HttpService::remove_thread_context(const HttpContext*) const {
  // The argument is ignored; the slot is simply cleared.
  if (g_tls_key_initialized) pthread_setspecific(g_key_tls_context, nullptr);
}

const HttpContext* HttpService::get_thread_context() {
  // Null before the key exists, or when this thread has no context.
  if (!g_tls_key_initialized) return nullptr;
  return static_cast<const HttpContext*>(pthread_getspecific(g_key_tls_context));
}

// --- listening --------------------------------------------------------------------------------

HttpUrlHandlerMap* HttpService::handler_map(unsigned short port) {
  // operator[] makes an empty slot for an unknown port. The map is created on first use and
  // belongs to m_all_handlers.
  HttpUrlHandlerMap*& map = m_all_handlers[port];
  if (map == nullptr) map = new HttpUrlHandlerMap();
  return map;
}

int HttpService::listen() { return listen(m_default_port); }

int HttpService::add_server(unsigned short port) {
  // A copy, so listen's write-back of the bound port does not reach the caller.
  unsigned short p = port;
  return listen(p);
}

unsigned short HttpService::port(size_t index) const {
  // Servers are indexed in listen order; an index out of range gives 0.
  return index < m_servers.size() ? m_servers[index]->local_port() : 0;
}

int HttpService::listen(unsigned short& port) {
  // port is in and out: a request for 0 binds an ephemeral port and writes it back.
  const unsigned short requested = port;
  // Decided before the bind, so with a default port of 0 the ephemeral port bound here becomes the
  // default.
  const bool is_default = requested == m_default_port;
  HttpUrlHandlerMap* map = handler_map(requested);
  std::unique_ptr<HttpServer> server(
      new HttpServer(std::unique_ptr<HttpServerConnCreator>(
                         new HttpServerConnCreator(this, map, requested, nullptr)),
                     Selector2::get_default()));
  server->set_multiple_accept();
  const int err = server->open(requested, 0);
  // On failure the unique_ptr deletes the server, while the handler map stays in m_all_handlers.
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR,
             HttpServiceText::UNABLE_TO_LISTEN << requested << HttpServiceText::ERR << err);
    return err;
  }
  const unsigned short bound = server->local_port();
  // The creator learns the actual port, which it passes to every connection it makes.
  server->get_creator()->set_port(bound);
  // After an ephemeral bind, the map filed under 0 moves to the bound port, replacing and deleting
  // any other map already filed there.
  if (requested == 0 && bound != 0) {
    m_all_handlers.erase(0);
    HttpUrlHandlerMap*& slot = m_all_handlers[bound];
    if (slot != nullptr && slot != map) delete slot;
    slot = map;
    if (m_default_handler == nullptr || is_default) m_default_handler = map;
  }
  port = bound;
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::LISTENING << bound);
  bool registered = false;
  if (is_default) {
    m_default_port = bound;
    m_hostport += ":" + std::to_string(bound);
    m_hostport_fully_qualified += ":" + std::to_string(bound);
    // v1 registration happens only for the default port. A failure returns its code before the
    // server is kept, so the server is deleted.
    if (m_registration_type == "v1" || m_registration_type == "all") {
      const int rc = register_v1(m_service_name, m_hostname, m_table,
                                 static_cast<int>(m_cluster_num), bound, true);
      if (rc != 0) return rc;
      registered = true;
    }
    VORN_LOG(VORN_LOG_INFO, HttpServiceText::TEST_URLS);
    // The test URLs are printed only at log level 0.
    if (g_currloglevel.load() == 0) {
      std::ostringstream os;
      os << "    http://localhost:" << bound << "/\n"
         << "    http://" << m_hostname << ":" << bound << "/\n";
      if (registered) {
        const char* base = std::getenv("QRVA_SERVICES_V1_URL");
        os << "    "
           << (base != nullptr                         ? base
               : get_system_type() == SYSTEM_TYPE_PROD ? HttpServiceText::PROD_SERVICES_URL
                                                       : HttpServiceText::STAGE_SERVICES_URL)
           << m_table << "/service/" << m_service_name << "?homecluster=" << m_cluster_num << "\n";
      }
      const std::string text = os.str();
      Logger::log(text.data(), text.size());
    }
  }
  // The service takes ownership of the server only after every step that can fail has passed.
  m_servers.push_back(server.release());
  // Every listening port gets the framework routes for commands and status checks.
  for (const char* route : {"/_/:command", "/checkstatus"}) {
    HttpHandlerRegistration reg(route);
    reg.port(bound).factory(&qrva_handler_factory<FrameworkHandler>);
    register_handler(reg);
  }
  return 0;
}

// --- handlers ----------------------------------------------------------------------------------

bool HttpService::register_handler(const HttpHandlerRegistration& reg) {
  // An empty factory, so the registration's own factory is used.
  return register_handler(reg, HttpHandlerFactory());
}

bool HttpService::register_handler(const HttpHandlerRegistration& reg,
                                   const HttpHandlerFactory& factory) {
  HttpUrlHandlerMap* map = reg.use_default_port()
                               ? m_default_handler
                               : handler_map(static_cast<unsigned short>(reg.port()));
  HttpHandlerRegistration copy(reg);
  // The passed factory applies only when the registration carries none.
  if (!copy.factory()) copy.factory(factory);
  FactoryHandler* handler = new FactoryHandler(HttpServiceText::FACTORY_HANDLER_NAME, this, copy);
  std::pair<HttpUrlHandlerMap::iterator, bool> r = map->insert(reg.route(), handler);
  VORN_DEBUG_SUBJ(
      DEB_TRACE, HttpServiceText::SERVICE_SUBJECT,
      "register_handler() route=" << reg.route() << " port=" << reg.port() << " auth=" << reg.auth()
                                  << " success=" << (r.second ? 1 : 0) << " path=" << r.first.path()
                                  << " new_contoller_addr=" << static_cast<const void*>(handler)
                                  << " name=" << handler->name());
  // A route already in the map keeps its existing handler; the new handler is deleted and false
  // returned.
  if (!r.second) {
    VORN_LOG(VORN_LOG_ERROR, HttpServiceText::ALREADY_LOCATED << reg.route());
    delete handler;
    return false;
  }
  return true;
}

bool HttpService::unregister_handler(const std::string& route, int port) {
  HttpUrlHandlerMap* map = nullptr;
  // Port -1 selects the default port's map.
  if (port == -1) {
    map = m_default_handler;
  } else {
    auto it = m_all_handlers.find(static_cast<unsigned short>(port));
    if (it != m_all_handlers.end()) map = it->second;
  }
  if (map == nullptr) {
    VORN_LOG(VORN_LOG_ERROR,
             HttpServiceText::NO_MAP_FOR_PATH << route << HttpServiceText::NO_MAP_PORT << port);
    return false;
  }
  // Only the entry registered under exactly this route is removed and
  // deleted; a shorter route that merely serves it stays in the map.
  HttpUrlHandlerMap::iterator it = map->find_exact(route);
  if (it == map->end()) {
    VORN_LOG(VORN_LOG_ERROR, HttpServiceText::NO_HANDLER_FOR << route);
    return false;
  }
  HttpUrlHandler* handler = *it;
  VORN_DEBUG_SUBJ(DEB_TRACE, HttpServiceText::SERVICE_SUBJECT,
                  "unregister_handler(): lookup_path='"
                      << route << "' path=" << it.path()
                      << " addr=" << static_cast<const void*>(handler));
  // The entry is erased before its handler is deleted, so the map never points to a deleted
  // handler.
  map->erase(route);
  delete handler;
  return true;
}

// --- authentication
// -------------------------------------------------------------------------------

const std::string* HttpService::lookup_user(const std::string& realm,
                                            const std::string& user) const {
  // The user must exist. An empty realm accepts any known user; a named realm must exist and list
  // the user. The result points into m_user_map.
  auto u = m_user_map.find(user);
  if (u == m_user_map.end()) return nullptr;
  if (realm.empty()) return &u->second;
  auto r = m_realm_map.find(realm);
  if (r == m_realm_map.end() || r->second.count(user) == 0) return nullptr;
  return &u->second;
}

bool HttpService::set_principal(const HttpHandlerRegistration& reg, HttpContext& ctx) {
  // No auth bits means no check. Otherwise the allowed methods are tried in order, ticket, basic,
  // then anonymous, and the first that succeeds sets the principal.
  const int bits = reg.auth();
  if (bits == 0) return true;
  HttpRequest2& req = ctx.request();
  if (bits & HTTPAUTHTYPE_QUORVEL_TICKET) {
    std::string error;
    if (TikoVerifier::verify_tiko_ticket(req.header(), &error) == TikoVerifier::OK_TICKET) {
      req.principal().ticket_from_header();
      req.principal().auth_type(HTTPAUTHTYPE_QUORVEL_TICKET);
      return true;
    }
  }
  if (bits & HTTPAUTHTYPE_BASIC) {
    std::string value;
    if (req.header().get_lower("authorization", &value) && !value.empty()) {
      size_t i = 0;
      while (i < value.size() && !std::isspace(static_cast<unsigned char>(value[i]))) ++i;
      // The scheme token must be exactly five characters matching "Basic" in any case: "basic xyz"
      // passes, "Basics xyz" does not.
      if (i == 5 && strncasecmp(value.c_str(), "Basic", 5) == 0) {
        while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        size_t j = i;
        while (j < value.size() && !std::isspace(static_cast<unsigned char>(value[j]))) ++j;
        // Room for the decoded bytes: three per four characters, rounded up, plus one. An
        // 8-character token gets 7 bytes.
        std::string decoded(((j - i + 3) / 4) * 3 + 1, '\0');
        // An empty token skips decoding, leaving n at 0, and no user is looked up.
        const size_t n = j > i ? base64_decode(&decoded[0], value.data() + i, j - i) : 0;
        decoded.resize(n);
        const size_t colon = decoded.find(':');
        // Splits at the first colon, so "u:a:b" gives user "u" and password "a:b". With no colon,
        // the whole text is the user and the password is empty.
        const std::string user = decoded.substr(0, colon);
        const std::string password =
            colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
        const std::string* expected = n > 0 ? lookup_user(reg.realm(), user) : nullptr;
        if (expected != nullptr && equal_constant_time(*expected, password)) {
          req.principal().basic_auth(user);
          return true;
        }
      }
    }
  }
  // Anonymous is reached only after every allowed credential check has failed, so a valid
  // credential always wins over it.
  if (bits & HTTPAUTHTYPE_ANONYMOUS) {
    req.principal().auth_type(HTTPAUTHTYPE_ANONYMOUS);
    return true;
  }
  // A challenge header is added for each allowed scheme, and a 401 header goes out marked
  // complete; the reply is already sent when false returns.
  HttpResponse2& rsp = ctx.response();
  if (bits & HTTPAUTHTYPE_QUORVEL_TICKET)
    rsp.header().append_helper(HttpServiceText::HDR_WWW_AUTHENTICATE, "Quorvel-Ticket");
  if (bits & HTTPAUTHTYPE_BASIC)
    rsp.header().append_helper(HttpServiceText::HDR_WWW_AUTHENTICATE,
                               "Basic realm=\"" + reg.realm() + "\"");
  rsp.status(HTTPSTATUS_UNAUTHORIZED).reason(HttpServiceText::NOT_AUTHORIZED);
  ctx.send_header(rsp, HTTPCONTENTSTATUS_COMPLETE);
  return false;
}

// --- lifecycle -----------------------------------------------------------------------------------

int HttpService::_initialize() {
  m_loop_running = true;
  // Listens on the default port only when the port is opened during init.
  return m_open_port ? listen() : 0;
}

int HttpService::_cleanup() {
  for (auto& e : m_all_handlers) {
    HttpUrlHandlerMap* map = e.second;
    // The handlers are gathered first and the map is emptied before their cleanup runs.
    std::vector<HttpUrlHandler*> handlers;
    for (HttpUrlHandlerMap::iterator it = map->begin(); it != map->end(); ++it)
      handlers.push_back(*it);
    map->clear();
    for (HttpUrlHandler* h : handlers) h->cleanup();
  }
  // Servers are closed but kept; the destructor deletes them.
  for (HttpServer* s : m_servers) s->close();
  // Central logging stays off until enable_vlk_logging is called again.
  delete m_logger;
  m_logger = nullptr;
  m_log_everything = false;
  m_loop_running = false;
  return 0;
}

// --- central log
// -------------------------------------------------------------------------------------

void HttpService::enable_vlk_logging(const std::string& url) {
  // An empty URL leaves any current logger in place.
  if (url.empty()) return;
  // Enabling again replaces the current logger, with a warning.
  if (m_logger != nullptr) {
    VORN_LOG(VORN_LOG_WARN, HttpServiceText::VLK_REINIT);
    delete m_logger;
    m_logger = nullptr;
  }
  VlkLoggerConfiguration cfg;
  cfg.url(url);
  // Takes m_log_everything as set at this moment, which is why init stores it before calling here.
  cfg.log_everything(m_log_everything);
  VORN_LOG(VORN_LOG_INFO, "using vlk at: " << cfg.vlk_host() << " idx/type: " << cfg.vlk_path()
                                           << " log-everything: " << (cfg.log_everything() ? 1 : 0)
                                           << " max-latency: " << cfg.max_latency_seconds());
  m_logger = new VlkLogger(cfg);
}

}  // namespace vorn
