// The base class of every framework daemon that answers HTTP: a Service2
// that listens on a default port and any added ports, each with its own URL
// map of registered handlers; makes one QRVA_HttpServerConnection per
// accepted socket; authenticates requests for routes that ask for it;
// serves the framework URLs; hands out request ids; optionally logs every
// request to the central log service and registers with the v1 directory;
// and shuts down gracefully (listeners drained one after another, with a
// deadline after which remaining connections are closed).
//
// Threads: listening, routing, authentication, the framework URLs and
// shutdown run on the service's event-loop thread and take no lock. Pooled
// handlers run on that loop's worker pool.
//
// Safety: "/_/connections" and "/_/shutdown" (a GET) answer only callers on
// this host unless accounts are configured (USERS), and then only
// authenticated ones; "/checkstatus", "/_/status", "/_/checkstatus" and
// "/_/stats" answer anyone. Forwarding headers (client address) and a
// forwarded request key are trusted only from the proxies named by
// TRUSTED_PROXIES.
#pragma once

#include <vorn/HashMap.h>
#include <vorn/HttpContext.h>
#include <vorn/HttpHandler.h>
#include <vorn/HttpServerLimits.h>
#include <vorn/HttpUrlHandler.h>
#include <vorn/QRVA_HttpServerConnection.h>
#include <vorn/Selector2.h>
#include <vorn/ConfigFile.h>
#include <vorn/Service2.h>
#include <vorn/TcpServer3.h>
#include <vorn/UrlMap.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vorn {

class VlkLogger;
class HttpService;
class HttpConnectionPool;

// Makes the connections of one listening port and counts the live ones.
class QRVQD_API HttpServerConnCreator : public TcpConnectionCreator<QRVA_HttpServerConnection> {
 public:
  typedef void (*EmptyCB)(HttpServerConnCreator*);
  HttpServerConnCreator(HttpService* service, HttpUrlHandlerMap* map, unsigned short port,
                        EmptyCB empty_cb);
  std::unique_ptr<QRVA_HttpServerConnection> create();
  void destroy(QRVA_HttpServerConnection* conn);
  void set_port(unsigned short port) { m_server_port = port; }
  unsigned short get_port() const { return m_server_port; }
  int64_t outstanding() const { return m_num_outstanding_connections; }

 private:
  HttpService* m_service;
  HttpUrlHandlerMap* m_handler_map;
  unsigned short m_server_port;
  int64_t m_num_outstanding_connections;
  const EmptyCB m_empty_cb;
};

QRVQD_API std::ostream& http_handler_log_context(std::ostream& os);

class QRVQD_API HttpService : public Service2 {
 public:
  typedef TcpServer3<QRVA_HttpServerConnection, HttpServerConnCreator> HttpServer;
  typedef std::vector<HttpServer*> ServerContainer;

  class QRVQD_API Options : public Service2::Options {
   public:
    Options(int argc, char** argv);
    Options& open_port_during_init(bool b) {
      m_open_port = b;
      return *this;
    }
    Options& log_everything(bool b) {
      m_log_everything = b;
      return *this;
    }
    bool open_port_during_init() const { return m_open_port; }
    bool log_everything() const { return m_log_everything; }

   private:
    bool m_open_port;
    bool m_log_everything;
  };

  class ShutdownContext;

  explicit HttpService(const Options& options);
  HttpService(const std::string& name, int argc, char** argv, bool handle_waitpid);
  ~HttpService() override;

  void print_usage(std::ostream& os) override;
  void on_terminate(const std::string& from, const std::string& subject,
                    const std::string& body) override;

  // --- listening ------------------------------------------------------------
  int listen();
  int listen(unsigned short& port);
  int add_server(unsigned short port);
  unsigned short port(size_t index) const;
  const ServerContainer& servers() const { return m_servers; }
  HttpUrlHandlerMap* handler_map() { return m_default_handler; }
  HttpUrlHandlerMap* handler_map(unsigned short port);

  // --- handlers ---------------------------------------------------------------
  bool register_handler(const HttpHandlerRegistration& reg);
  bool unregister_handler(const std::string& route, int port = -1);
  // True when the request may be served for the route; false after a 401.
  bool set_principal(const HttpHandlerRegistration& reg, HttpContext& ctx);
  bool has_accounts() const { return !m_user_map.empty(); }

  // --- request ids and thread context -------------------------------------------
  std::string allocate_request_id();
  void set_thread_context(const HttpContext* ctx) const;
  void remove_thread_context(const HttpContext* ctx) const;
  static const HttpContext* get_thread_context();

  // --- request hooks ------------------------------------------------------------
  virtual void on_begin_request(HttpContext&) {}
  virtual void on_begin_response(HttpContext&, HttpResponse2&) {}
  virtual void on_end_response(HttpContext&) {}
  virtual void on_end_request(HttpContext&) {}

  // --- shutdown -------------------------------------------------------------------
  void graceful_shutdown();
  virtual void on_shutdown_complete();
  // Longest wait for busy connections once a shutdown began; then they are
  // closed. 0 waits for ever.
  void set_shutdown_deadline_ms(unsigned ms) { m_shutdown_deadline_ms = ms; }
  bool shutting_down() const { return m_graceful_shutdown; }
  // False once the service stopped: pooled sends then fail instead of waiting.
  bool loop_running() const { return m_loop_running.load(); }

  // --- limits granted to clients -------------------------------------------------------
  // Time limits, body limit, connection cap, header and body budgets of the
  // service's connections (defaults and meaning in HttpServerLimits.h);
  // connections accepted afterwards take them.
  void set_server_limits(const HttpServerLimits& limits) { m_server_limits = limits; }
  const HttpServerLimits& server_limits() const { return m_server_limits; }
  // Incomplete-header bytes held by all connections now.
  size_t header_bytes_held() const { return m_header_bytes; }
  size_t* header_bytes_counter() { return &m_header_bytes; }
  // Body bytes held for handlers that take bodies whole, all connections.
  size_t body_bytes_held() const { return m_body_bytes; }
  size_t* body_bytes_counter() { return &m_body_bytes; }
  // A connection just opened: at the connection cap, connections already
  // closed with all their output taken by their clients but lingering
  // over them end (one still delivering its last answer, from its own
  // buffer or the kernel's, counts until its socket is closed but is never
  // cut), else those that have waited longest without a request under way
  // are closed, longest first, until one's socket goes (one still
  // delivering its last answer is closed after it), else the one whose
  // request body arrives slowest below the minimum rate makes room; when
  // no socket goes for it, the new one is closed itself, unanswered.
  void admit(QRVA_HttpServerConnection* conn);

  // --- central log and directory ---------------------------------------------------
  void enable_vlk_logging(const std::string& url);
  VlkLogger* logger() const { return m_logger; }
  bool log_everything() const { return m_log_everything; }
  bool is_trusted_proxy(const QRVA_HttpServerConnection* conn) const;

  // --- accessors --------------------------------------------------------------------
  const std::string& service_name() const { return m_service_name; }
  const std::string& hostname() const { return m_hostname; }
  // Outgoing HTTP connections on the service's loop, for handlers.
  HttpConnectionPool& connection_pool() { return *m_connection_pool; }
  const std::string& location() const { return m_location; }
  const std::string& cluster() const { return m_cluster; }
  uint32_t cluster_num() const { return m_cluster_num; }
  const std::string& username() const { return m_username; }
  const std::string& hostport() const { return m_hostport; }
  const std::string& hostport_fully_qualified() const { return m_hostport_fully_qualified; }
  const std::string& registration_type() const { return m_registration_type; }
  const std::string& table() const { return m_table; }
  unsigned short default_port() const { return m_default_port; }
  size_t allocate_object_id() { return ++m_next_object_id; }

 protected:
  int _initialize() override;
  int _cleanup() override;
  bool register_handler(const HttpHandlerRegistration& reg, const HttpHandlerFactory& factory);

 private:
  void init(const Options& options);
  void load_users();
  void load_realms();
  void load_trusted_proxies();
  void warn_readable_accounts() const;
  void seed_nrand();
  const std::string* lookup_user(const std::string& realm, const std::string& user) const;
  bool check_shutdown_complete(ShutdownContext* ctx);
  void on_shutdown_timer(sys_time_t now, int ms, void* closure);
  static void shutdown_server(HttpServer* server);
  static void drain_connections(HttpServer* server);
  void finish_shutdown(ShutdownContext* ctx);

  std::string m_service_name;
  std::string m_registration_type;
  std::string m_hostname;
  std::string m_hostport;
  std::string m_hostport_fully_qualified;
  std::string m_username;
  std::string m_pid;
  std::string m_table;
  std::string m_location;
  std::string m_cluster;
  uint32_t m_cluster_num;
  VlkLogger* m_logger;
  HttpUrlHandlerMap* m_default_handler;
  std::unique_ptr<HttpConnectionPool> m_connection_pool;
  ServerContainer m_servers;
  HashMap<unsigned short, HttpUrlHandlerMap*> m_all_handlers;
  HashMap<std::string, std::string> m_user_map;
  HashMap<std::string, std::set<std::string>> m_realm_map;
  std::set<unsigned int> m_trusted_proxies;
  size_t m_next_object_id;
  unsigned short m_default_port;
  bool m_open_port;
  bool m_graceful_shutdown;
  bool m_log_everything;
  std::atomic<bool> m_loop_running;
  Selector2::Timer<HttpService> m_graceful_shutdown_timer;
  ShutdownContext* m_shutdown_context;
  unsigned m_shutdown_deadline_ms;
  HttpServerLimits m_server_limits;
  size_t m_header_bytes;
  size_t m_body_bytes;
  uint64_t m_shutdown_started_ms;
  unsigned short m_seed[3];
  char m_service_hash[4];
};

}  // namespace vorn
