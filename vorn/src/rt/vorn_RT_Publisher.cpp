// vorn::RT_Publisher: construction, connection set-up and tear-down, and the
// service messages that log the publisher in and out and enable, disable and
// withdraw its service.
#include <vorn/ConfigFile.h>
#include <vorn/Logger.h>
#include <vorn/RT_Publisher.h>
#include <vorn/Service.h>
#include <vorn/rt_fields.h>

#include "rt/RtTexts.h"
#include "rt/rt_publisher_impl.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace vorn {

namespace {
constexpr size_t kBufferStart = 512;
constexpr unsigned short kDefaultPort = 4064;
constexpr int kSocketBufferSize = 65536;
// A field value holds at most 255 bytes; longer names are cut there.
constexpr size_t kMaxValue = 255;

int append_capped(RT_Message& m, int fid, const std::string& value) {
  return m.append(fid, value.data(), static_cast<int>(std::min(value.size(), kMaxValue)));
}

// A process that runs as a service sets the path cost in its configuration;
// false when there is no service, and the cost stays as the application set it.
bool base_cost_from_service(uint32_t* cost) {
  Service* service = Service::get_default();
  if (service == nullptr) return false;
  int value = 0;
  *cost = service->get_config().get<int>("Publisher::BASE_COST", &value)
              ? static_cast<uint32_t>(value)
              : 0;
  return true;
}
}  // namespace

RT_PublisherImpl::RT_PublisherImpl(RT_Publisher* o)
    : owner(o),
      sock(SYS_INVALID_SOCKET),
      type(RT_Publisher::UNKNOWN),
      pending_req(0),
      max_pend_req(0),
      read_buff(kBufferStart),
      sock_in_buff(kBufferStart),
      write_buff(kBufferStart),
      sock_out_buff(kBufferStart),
      base_cost(0) {}

int RT_PublisherImpl::send_service_message(const char* word, const char* max_req, bool* complete) {
  RT_Message m;
  m.set_tag(0).set_key(word);
  append_capped(m, FIDS::SERVICE_NAME, service_name);
  const char letter = static_cast<char>(type);
  m.append(FIDS::SERVICE_TYPE, &letter, 1);
  if (max_req != nullptr) m.append(FIDS::SERVICE_MAX_REQ, max_req);
  return send_message(m, complete);
}

void RT_PublisherImpl::drop_connection() {
  sys_close_socket(sock);
  sock = SYS_INVALID_SOCKET;
  read_buff.clear();
  sock_in_buff.clear();
  write_buff.clear();
  sock_out_buff.clear();
  wl.clear();
  // pending_req keeps its value, as max_pend_req and base_cost do: only a
  // final reply takes a request off the count.
}

// ---------------------------------------------------------------------------

RT_Publisher::RT_Publisher() : impl(new RT_PublisherImpl(this)) {}

RT_Publisher::~RT_Publisher() {
  PublisherLock guard;
  // The descriptor is the publisher's own: leaving it open would leak it and
  // keep the router believing the service is there.
  sys_close_socket(impl->sock);
  impl->sock = SYS_INVALID_SOCKET;
  delete impl;
  impl = nullptr;
}

void RT_Publisher::on_cancel(const RT_Request&) {}

int RT_Publisher::set_connection_info(const char* conn_str, const char* service_name,
                                      Type serv_type) {
  PublisherLock guard;
  impl->connection_string = conn_str != nullptr ? conn_str : "";
  impl->service_name = service_name != nullptr ? service_name : "";
  impl->type = serv_type;
  return RT_NO_ERROR;
}

int RT_Publisher::set_connection_info(const std::string& conn_str, const std::string& service_name,
                                      Type serv_type) {
  return set_connection_info(conn_str.c_str(), service_name.c_str(), serv_type);
}

int RT_Publisher::connect() {
  std::string conn_str;
  {
    PublisherLock guard;
    if (impl->sock != SYS_INVALID_SOCKET) return RT_NO_ERROR;
    conn_str = impl->connection_string;
  }
  // Name resolution and the TCP connect may block for long: they run without
  // the process-wide lock, which every other framework part shares, and the
  // connect has a time limit.
  unsigned ip = 0;
  unsigned short port = 0;
  int rc = sys_parse_ip_port(conn_str.c_str(), &ip, &port, kDefaultPort);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB_GET_IP_PORT << conn_str << RtText::PUB_E << rc);
    return rc;
  }
  sys_socket_t s = SYS_INVALID_SOCKET;
  rc = sys_tcp_connect(&s, ip, port, kConnectTimeoutMs, 0, 0);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB_CONNECT << conn_str << "["
                                                 << sys_ip_port_to_string(ip, port) << "]"
                                                 << RtText::PUB_E << rc);
    return rc;
  }
  rc = sys_so_set_blocking(s, false);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB_NONBLOCK_FAILED << rc);
    sys_close_socket(s);
    return rc;
  }
  if ((rc = sys_so_set_send_size(s, kSocketBufferSize)) != 0)
    VORN_LOG(VORN_LOG_WARN, RtText::PUB_SNDBUF_FAILED << rc);
  if ((rc = sys_so_set_recv_size(s, kSocketBufferSize)) != 0)
    VORN_LOG(VORN_LOG_WARN, RtText::PUB_RCVBUF_FAILED << rc);

  PublisherLock guard;
  if (impl->sock != SYS_INVALID_SOCKET) {
    // Another thread connected while this one waited.
    sys_close_socket(s);
    return RT_NO_ERROR;
  }
  // What was queued without a connection belongs to no session the router
  // knows; sent ahead of the LOGIN it would be taken as this session's.
  impl->drop_connection();
  impl->sock = s;
  // The failure of a new connection is news, whatever the last one logged.
  impl->log_limits.read_failed.reset();
  bool complete = false;
  int result = impl->send_service_message(RtText::LOGIN, nullptr, &complete);
  if (result == 0 && complete) return RT_NO_ERROR;
  if (result == 0) result = -1;
  VORN_LOG(VORN_LOG_ERROR,
           RtText::PUB_LOGIN_FAILED << result << RtText::PUB_COMPLETE << (complete ? 1 : 0));
  impl->drop_connection();
  return result;
}

int RT_Publisher::disconnect() {
  PublisherLock guard;
  if (impl->sock == SYS_INVALID_SOCKET) return RT_NO_ERROR;
  bool complete = false;
  const int rc = impl->send_service_message(RtText::LOGOUT, nullptr, &complete);
  if (rc != 0 || !complete)
    VORN_LOG(VORN_LOG_ERROR,
             RtText::PUB_LOGOUT_FAILED << rc << RtText::PUB_COMPLETE << (complete ? 1 : 0));
  impl->drop_connection();
  return RT_NO_ERROR;
}

int RT_Publisher::listen(int max_pend_requests, bool* complete) {
  PublisherLock guard;
  impl->max_pend_req = max_pend_requests;
  char limit[16];
  std::snprintf(limit, sizeof limit, "%i", max_pend_requests);
  const int rc = impl->send_service_message(
      max_pend_requests != 0 ? RtText::SERVICE_ENABLE : RtText::SERVICE_DISABLE, limit, complete);
  if (rc != 0) return rc;
  uint32_t cost = 0;
  if (base_cost_from_service(&cost)) impl->base_cost = cost;
  if (max_pend_requests == 0 || impl->base_cost == 0) return RT_NO_ERROR;
  RT_Message m;
  m.set_tag(0).set_key(RtText::PATH_COST);
  append_capped(m, FIDS::DEFAULT_SERVICE,
                impl->service_name + " " + std::to_string(impl->base_cost));
  return impl->send_message(m, complete);
}

int RT_Publisher::service_disconnect(bool* complete) {
  PublisherLock guard;
  impl->wl.clear();
  return impl->send_service_message(RtText::SERVICE_DISCONNECT, nullptr, complete);
}

int RT_Publisher::getFD(int* read_socket, bool* write_flag) {
  PublisherLock guard;
  *read_socket = impl->sock;
  *write_flag = !impl->sock_out_buff.empty();
  return impl->sock == SYS_INVALID_SOCKET ? RT_E_NO_CONN : RT_NO_ERROR;
}

int RT_Publisher::dispatch_requests(bool* complete) {
  PublisherLock guard;
  return impl->dispatch_requests(complete);
}

int RT_Publisher::flush(bool* complete) {
  PublisherLock guard;
  return impl->flush(complete);
}

int RT_Publisher::send_update(const RT_Message& msg, bool* complete, bool* on_watch) {
  PublisherLock guard;
  return impl->send_update(msg, complete, on_watch);
}

int RT_Publisher::send_reply(const RT_Request& req, const RT_Message& msg, bool* complete) {
  PublisherLock guard;
  return impl->send_reply(req, msg, complete);
}

int RT_Publisher::reply_cancel(const char* key, int key_sz, int tag, bool* complete) {
  PublisherLock guard;
  // The tag is closed at the router: nothing may follow on it, so it leaves
  // the watch list (or the pending requests) here too.
  if (!impl->wl.remove_wl(tag) && impl->wl.remove_req(tag))
    impl->pending_req = impl->pending_req > 0 ? impl->pending_req - 1 : 0;
  return impl->reply_cancel(key, key_sz, tag, complete);
}

int RT_Publisher::reply_cancel(std::string key, int tag, bool* complete) {
  return reply_cancel(key.data(), static_cast<int>(key.size()), tag, complete);
}

bool RT_Publisher::is_connected() const {
  PublisherLock guard;
  return impl->sock != SYS_INVALID_SOCKET;
}

bool RT_Publisher::on_watch(const char* key, int key_sz) const {
  PublisherLock guard;
  int n = 0;
  return impl->wl.lookup(key, key_sz, &n) != nullptr;
}

bool RT_Publisher::on_watch(const std::string& key) const {
  return on_watch(key.data(), static_cast<int>(key.size()));
}

rt_errno RT_Publisher::lock() const {
  pthread_mutex_lock(&vorn_global_lock_r);
  return RT_NO_ERROR;
}

rt_errno RT_Publisher::unlock() const {
  pthread_mutex_unlock(&vorn_global_lock_r);
  return RT_NO_ERROR;
}

void RT_Publisher::dump_wl(std::ostream& os) const {
  PublisherLock guard;
  os << impl->wl;
}

void RT_Publisher::set_base_cost(uint32_t cost) {
  PublisherLock guard;
  impl->base_cost = cost;
}

}  // namespace vorn
