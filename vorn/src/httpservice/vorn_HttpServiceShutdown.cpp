// Graceful shutdown: leave the directory, stop accepting on the first
// listener, close its idle connections and let busy ones finish their
// answer; once it is empty do the same for the other listeners; then end
// the main loop. Busy connections get until the drain deadline, after which
// they are closed, so a stuck handler cannot keep the process alive.
#include <vorn/HttpHandler.h>
#include <vorn/HttpService.h>
#include <vorn/Logger.h>
#include <vorn/sys/clock.h>

#include <algorithm>

#include "httpservice/HttpServiceTexts.h"

namespace vorn {

int register_v1(const std::string& service, const std::string& hostname, const std::string& table,
                int cluster, unsigned short port, bool active);

namespace {
uint64_t now_ms() {
  sys_time_t s = 0;
  unsigned us = 0;
  sys_gettimeofday(&s, &us);
  return static_cast<uint64_t>(s) * 1000 + us / 1000;
}
}  // namespace

class HttpService::ShutdownContext {
 public:
  ShutdownContext() : m_secondaries_shutdown(false) {}
  void add_primary(HttpServer* s) { m_primaries.push_back(s); }
  void add_secondary(HttpServer* s) { m_secondaries.push_back(s); }

  void shutdown_primaries() {
    VORN_LOG(VORN_LOG_INFO, HttpServiceText::SHUTTING_PRIMARIES);
    for (HttpServer* s : m_primaries) HttpService::shutdown_server(s);
  }
  void shutdown_secondaries() {
    if (m_secondaries_shutdown) return;
    m_secondaries_shutdown = true;
    VORN_LOG(VORN_LOG_INFO, HttpServiceText::SHUTTING_SECONDARIES);
    for (HttpServer* s : m_secondaries) HttpService::shutdown_server(s);
  }
  bool check_shutdown_complete() {
    VORN_LOG(VORN_LOG_INFO, "checking primaries");
    if (!check_servers_shutdown(&m_primaries)) return false;
    VORN_LOG(VORN_LOG_INFO, "primaries complete - checking secondaries");
    shutdown_secondaries();
    return check_servers_shutdown(&m_secondaries);
  }
  static bool check_servers_shutdown(ServerContainer* list) {
    for (auto it = list->begin(); it != list->end();) {
      HttpServer* s = *it;
      VORN_LOG(VORN_LOG_INFO, "server on port " << s->local_port() << " has " << s->size()
                                                << HttpServiceText::OUTSTANDING);
      if (s->size() == 0) {
        VORN_LOG(VORN_LOG_INFO, "before erase");
        it = list->erase(it);
        VORN_LOG(VORN_LOG_INFO, "after erase");
      } else {
        ++it;
      }
    }
    return list->empty();
  }
  // Closes every connection still open, dropping unsent output: the drain
  // deadline has passed or no poll can be armed.
  void force_close() {
    shutdown_secondaries();
    for (ServerContainer* list : {&m_primaries, &m_secondaries})
      for (HttpServer* s : *list)
        for (auto it = s->begin(); it != s->end(); ++it)
          if (!(*it)->dead()) (*it)->close_noflush(0);
  }

 private:
  ServerContainer m_primaries;
  ServerContainer m_secondaries;
  bool m_secondaries_shutdown;
};

void HttpService::on_terminate(const std::string& from, const std::string& subject,
                               const std::string& body) {
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::TERMINATE << from << HttpServiceText::TERMINATE_S
                                                     << subject << HttpServiceText::TERMINATE_B
                                                     << body);
  graceful_shutdown();
}

void HttpService::on_shutdown_complete() {
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::SHUTDOWN_COMPLETE);
  exit(0);
}

void HttpService::shutdown_server(HttpServer* server) {
  const unsigned short p = server->local_port();
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::SHUTTING_SERVER << p);
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::STEP1 << p << HttpServiceText::STEP1_A);
  server->close();
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::STEP1 << p << HttpServiceText::STEP1_B);
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::STEP2 << p << HttpServiceText::STEP2_A);
  drain_connections(server);
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::STEP2 << p << HttpServiceText::STEP2_B);
}

void HttpService::drain_connections(HttpServer* server) {
  size_t i = 0;
  // Closing an idle connection only queues it for erasing, so the walk
  // never loses its place.
  for (auto it = server->begin(); it != server->end(); ++it) {
    QRVA_HttpServerConnection* c = *it;
    const HttpContext* ctx = c->current_request();
    // A pooled handler's request belongs to its worker; the connection's
    // own copy names the same URL.
    const HttpRequest2* req = ctx == nullptr ? nullptr
                              : dynamic_cast<HttpHandler*>(ctx->handler()) != nullptr
                                  ? &c->request()
                                  : &ctx->request();
    VORN_LOG(VORN_LOG_INFO, "server port "
                                << server->local_port() << " connection #" << ++i
                                << " request outstanding? " << (c->request_outstanding() ? 1 : 0)
                                << " url: "
                                << (req != nullptr ? req->url().path() : std::string("<null>")));
    if (c->request_outstanding()) {
      VORN_LOG(VORN_LOG_INFO, HttpServiceText::MARK_CLOSE);
      c->set_shutdown();
    } else {
      VORN_LOG(VORN_LOG_INFO, HttpServiceText::CLOSE_IDLE);
      c->close(0);
    }
  }
}

void HttpService::graceful_shutdown() {
  if ((m_registration_type == "v1" || m_registration_type == "all") && !m_servers.empty())
    register_v1(m_service_name, m_hostname, m_table, static_cast<int>(m_cluster_num),
                m_servers.front()->local_port(), false);
  if (m_graceful_shutdown) {
    VORN_LOG(VORN_LOG_ERROR, HttpServiceText::SHUTDOWN_ONCE);
    return;
  }
  m_graceful_shutdown = true;
  // Nothing to drain: end at once rather than keep a service that can
  // never be reached running.
  if (m_servers.empty()) {
    on_shutdown_complete();
    return;
  }
  ShutdownContext* ctx = new ShutdownContext();
  for (size_t i = 0; i < m_servers.size(); ++i) {
    if (i == 0) {
      VORN_LOG(VORN_LOG_INFO, HttpServiceText::ADD_PRIMARY << m_servers[i]->local_port());
      ctx->add_primary(m_servers[i]);
    } else {
      VORN_LOG(VORN_LOG_INFO, HttpServiceText::ADD_SECONDARY << m_servers[i]->local_port());
      ctx->add_secondary(m_servers[i]);
    }
  }
  ctx->shutdown_primaries();
  if (check_shutdown_complete(ctx)) {
    delete ctx;
    return;
  }
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::WAITING_TIMER);
  m_shutdown_started_ms = now_ms();
  m_shutdown_context = ctx;
  m_graceful_shutdown_timer.clear();
  const int err = m_graceful_shutdown_timer.set(1000, &HttpService::on_shutdown_timer, ctx);
  if (err != 0) {
    // Without a poll nothing would ever finish the shutdown: close what is
    // left now and complete.
    VORN_LOG(VORN_LOG_ERROR, HttpServiceText::TIMER_FAILED << err);
    ctx->force_close();
    finish_shutdown(ctx);
    on_shutdown_complete();
  }
}

bool HttpService::check_shutdown_complete(ShutdownContext* ctx) {
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::CHECK_COMPLETE);
  if (ctx->check_shutdown_complete()) {
    VORN_LOG(VORN_LOG_INFO, HttpServiceText::COMPLETE_FIRING);
    on_shutdown_complete();
    return true;
  }
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::WAITING_DRAIN);
  return false;
}

void HttpService::on_shutdown_timer(sys_time_t, int, void* closure) {
  VORN_LOG(VORN_LOG_INFO, HttpServiceText::ON_TIMER);
  ShutdownContext* ctx = static_cast<ShutdownContext*>(closure);
  if (check_shutdown_complete(ctx)) {
    VORN_LOG(VORN_LOG_INFO, HttpServiceText::TIMER_CLEARED);
    finish_shutdown(ctx);
    return;
  }
  if (m_shutdown_deadline_ms != 0 && now_ms() - m_shutdown_started_ms >= m_shutdown_deadline_ms) {
    VORN_LOG(VORN_LOG_WARN, HttpServiceText::DEADLINE_PASSED);
    ctx->force_close();  // erased by the listeners; the next poll completes
  }
}

void HttpService::finish_shutdown(ShutdownContext* ctx) {
  m_graceful_shutdown_timer.clear();
  if (ctx == nullptr) ctx = m_shutdown_context;
  if (ctx == m_shutdown_context) m_shutdown_context = nullptr;
  delete ctx;
}

}  // namespace vorn
