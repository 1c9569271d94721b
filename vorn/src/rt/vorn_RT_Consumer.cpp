// vorn::RT_Consumer and its implementation: the handle, connecting and
// disconnecting, dispatch, services and recovery, subscriptions and tags.
#include <vorn/Logger.h>
#include <vorn/RT_Consumer.h>
#include <vorn/rt_fields.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/threading.h>

#include "rt/RT_ConsumerImpl.h"
#include "rt/RtConsumerTexts.h"
#include "rt/rt_log_limits.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace vorn {

namespace T = RtConsumerText;

namespace {

// Implements the consumer handle and the state behind it. A connection object carries requests out
// and messages in. Two tag tables map each caller subscription (client tag) onto a stream to the
// server (server tag), and a map from service and key finds the stream that already serves a
// record. Callers register with request(), are told through callbacks run inside dispatch(), and
// leave with cancel(). Control messages on tag 0 update the connected flag and the service set,
// and losing or regaining a service marks streams stale or asks for them again. One recursive lock
// guards all of this; it is let go around blocking connection calls, and the handle's dispatch()
// hands the held lock to the implementation, which releases it itself.
constexpr const char* kVersion = "2.1";
// connect() compares the caller's version and platform strings byte for byte with these two; any
// difference returns RT_E_VERSION before the lock is taken.
constexpr const char* kPlatform = "gcc7_x86_linux64";
// Stale reasons put on records and stale messages: kServerClosed when every service is lost,
// kServiceClosed when one service is lost, kReconnecting when a stream is asked for again.
constexpr const char* kServerClosed = "Server Closed Connection";
constexpr const char* kServiceClosed = "Service Closed Connection";
constexpr const char* kReconnecting = "Reconnecting";

// Lock guard over the implementation's lock.
class Guard {
 public:
  // Locks on construction; release() unlocks early and clears m_held, so the destructor unlocks
  // only if release() was not called.
  explicit Guard(ConsumerLock& l) : m_l(l) { m_l.lock(); }
  ~Guard() {
    if (m_held) m_l.unlock();
  }
  void release() {
    if (m_held) m_l.unlock();
    m_held = false;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  ConsumerLock& m_l;
  bool m_held = true;
};

// True when key is non-empty, no longer than name, and equal to the first len bytes of name; key
// need not be terminated, since only len bytes are read.
bool key_is(const char* key, int len, const char* name) {
  return len > 0 && static_cast<size_t>(len) <= std::strlen(name) &&
         std::memcmp(key, name, static_cast<size_t>(len)) == 0;
}

// Copies a length-counted key into a string; a null pointer or a length of zero or less gives an
// empty string, which callers read as "no key". req_service and req_key below work the same way on
// a request.
std::string msg_key(const RT_Message& m) {
  int n = 0;
  const char* k = m.get_key(&n);
  return k && n > 0 ? std::string(k, static_cast<size_t>(n)) : std::string();
}

std::string req_service(const RT_Request& r) {
  int n = 0;
  const char* s = r.get_service(&n);
  return s && n > 0 ? std::string(s, static_cast<size_t>(n)) : std::string();
}

std::string req_key(const RT_Request& r) {
  int n = 0;
  const char* s = r.get_key(&n);
  return s && n > 0 ? std::string(s, static_cast<size_t>(n)) : std::string();
}

// Created by the first get_default() under the global lock; nothing in this file deletes it.
RT_Consumer* default_consumer = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Implementation object
// ---------------------------------------------------------------------------

RT_ConsumerImpl::RT_ConsumerImpl() : StatsClient("RT_Consumer", true) {
  Guard g(mu);
  // Reserves room in the service/key map for 100 entries ahead of the first subscriptions.
  srv_sub_map.reserve(100);
  // reset_tables fills slot 0 of both tag tables, so live tags start at 1 and a server tag of 0 on
  // an incoming message can mean a control message.
  reset_tables();
}

RT_ConsumerImpl::~RT_ConsumerImpl() {
  // No statistics report may reach this object while it is torn down.
  statsclient_cb.clear();
  // Entered with the lock held once by the caller.
  connection_ctrl_cb = nullptr;
  conn_ctrl_closure = nullptr;
  // Registrations are dropped while the lock is still held; the flags and notify_fd are reset
  // before the connection thread is stopped.
  cb_tags.clear();
  clear_server_subs();
  clear_clnt_subs();
  is_connected = false;
  is_opened = false;
  num_disconnects = 0;
  notify_fd = -1;
  // The thread is joined with the lock let go: nothing it runs may then
  // wait for this lock in vain.
  const int depth = mu.depth();
  // Every recursion level is dropped (a depth of 2 means two unlocks) and none is taken back,
  // since the object ends here.
  for (int i = 0; i < depth; ++i) mu.unlock();
  connection.close(false);
}

void RT_ConsumerImpl::on_print_stats(std::ostream& os, sys_time_t ctime, int delta) {
  // Statistics are the connection's own; the consumer only forwards the print and clear calls.
  connection.on_print_stats(os, ctime, delta);
}

void RT_ConsumerImpl::on_clear_stats(sys_time_t ctime) { connection.on_clear_stats(ctime); }

// Puts one placeholder into each table as slot 0. Every caller clears the tables first, so the
// placeholder always lands at index 0.
void RT_ConsumerImpl::reset_tables() {
  auto* c = new ClntSubscription;
  clnt_subs.push_back(c);
  auto* s = new SrvSubscription;
  srv_subs.push_back(s);
}

// Drops every recursion level of the lock, closes, then takes back the same depth: for a depth of
// 2, two unlocks and two locks. Callers find the lock as they held it, but other threads may have
// changed state in between.
void RT_ConsumerImpl::close_connection_unlocked(bool wakeup_dispatch) {
  const int depth = mu.depth();
  for (int i = 0; i < depth; ++i) mu.unlock();
  connection.close(wakeup_dispatch);
  for (int i = 0; i < depth; ++i) mu.lock();
}

rt_errno RT_ConsumerImpl::connect(bool async_connect) {
  // Opening an already open consumer first disconnects without keeping registrations, so every
  // subscription, tag and known service is dropped before the new open.
  if (is_opened) disconnect(false);
  RT_Message msg;
  // A synchronous open runs the login on this thread; the consumer's lock
  // is let go meanwhile so that other threads are not held for the login.
  const int depth = mu.depth();
  for (int i = 0; i < depth; ++i) mu.unlock();
  const rt_errno r = connection.open(async_connect, &msg);
  for (int i = 0; i < depth; ++i) mu.lock();
  // On failure the flags stay as the disconnect above (or the previous state) left them, and
  // notify_fd is not updated.
  if (r != RT_NO_ERROR) return r;
  // An asynchronous open counts as connected only once dispatch sees the CONNECTED control
  // message.
  is_connected = !async_connect;
  notify_fd = connection.getFD();
  is_opened = true;
  if (!async_connect) {
    // The synchronous login reply lists the services; subscriptions held for those services are
    // sent now.
    insert_services(&msg);
    reconnect_services(&msg);
  }
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::disconnect(bool keep_registrations) {
  const bool was_opened = is_opened;
  // The consumer is closed before the lock is let go for the close: a
  // dispatch waiting on another thread that wakes up meanwhile (the close
  // writes its byte) must find it closed, or it eats the byte and waits on.
  is_connected = false;
  is_opened = false;
  close_connection_unlocked(in_dispatch);
  // An earlier notice no longer counts once the connection it described is closed again.
  local_disconnect_msg = nullptr;
  // dispatch compares this counter before and after the control callback to tell whether the
  // application disconnected on TERMINATE or KILL.
  ++num_disconnects;
  if (keep_registrations && was_opened) {
    RT_Message* m =
        connection.make_control_msg(T::DISCONNECTED, RT_E_SHUTDOWN, "disconnect() called");
    local_disconnect_msg = m;
    // Records which open the notice belongs to; dispatch compares it with the current open_count()
    // to recognise a notice about an older connection.
    local_disconnect_gen = connection.open_count();
    connection.post_control_msg(m);
  } else if (!keep_registrations) {
    cb_tags.clear();
    clear_server_subs();
    clear_clnt_subs();
    reset_tables();
    available_services.clear();
  }
  return RT_NO_ERROR;
}

// ---------------------------------------------------------------------------
// Services and recovery
// ---------------------------------------------------------------------------

void RT_ConsumerImpl::insert_services(const RT_Message* msg) {
  for (auto it = msg->begin(); it != msg->end(); ++it) {
    // Only SERVICE_NAME fields add services; every other field in the message is skipped.
    if (it->fid != FIDS::SERVICE_NAME) continue;
    const std::string name(it->data.ptr, static_cast<size_t>(it->data.size));
    RT_LOG_RATE(service_log, VORN_LOG_INFO,
                "Service: " << rt_log::bounded_text(name) << " connected and ready");
    available_services.insert(name);
  }
  const RT_Field d = msg->get(FIDS::DEFAULT_SERVICE);
  // The default service changes only when the message carries a non-empty DEFAULT_SERVICE field.
  if (d.size > 0) default_service.assign(d.ptr, static_cast<size_t>(d.size));
}

void RT_ConsumerImpl::remove_services(const RT_Message* msg) {
  for (auto it = msg->begin(); it != msg->end(); ++it)
    if (it->fid == FIDS::SERVICE_NAME)
      available_services.erase(std::string(it->data.ptr, static_cast<size_t>(it->data.size)));
}

void RT_ConsumerImpl::reconnect_services(const RT_Message* msg) {
  // Names are gathered first, and handle_server_reconnect then walks the whole client table once
  // per name.
  std::vector<std::string> names;
  for (auto it = msg->begin(); it != msg->end(); ++it)
    if (it->fid == FIDS::SERVICE_NAME)
      names.emplace_back(it->data.ptr, static_cast<size_t>(it->data.size));
  for (const auto& n : names) handle_server_reconnect(n);
}

rt_errno RT_ConsumerImpl::disconnect_services(const RT_Message* msg) {
  std::vector<std::string> names;
  for (auto it = msg->begin(); it != msg->end(); ++it)
    if (it->fid == FIDS::SERVICE_NAME)
      names.emplace_back(it->data.ptr, static_cast<size_t>(it->data.size));
  // Stops at the first callback error and returns it; services after that one are not processed.
  for (const auto& n : names) {
    const rt_errno r = handle_server_disconnect(n);
    if (r != RT_NO_ERROR) return r;
  }
  return RT_NO_ERROR;
}

size_t RT_ConsumerImpl::get_services(RT_Message* msg) const {
  // The message is cleared, then one SERVICE_NAME field is appended per service until an append
  // fails; the count returned is what the message holds.
  msg->clear();
  for (const auto& s : available_services)
    if (msg->append(FIDS::SERVICE_NAME, s.data(), static_cast<int>(s.size())) != RT_NO_ERROR) break;
  return static_cast<size_t>(msg->count());
}

void RT_ConsumerImpl::handle_server_reconnect(const std::string& serv_name) {
  int recovered = 0;
  // Each live client whose stream belongs to serv_name is examined; slot 0 and freed slots are
  // skipped.
  for (size_t c = 1; c < clnt_subs.size(); ++c) {
    ClntSubscription* cl = clnt_subs[c];
    if (cl->tag == -1) continue;
    SrvSubscription* s = srv_subs[static_cast<size_t>(cl->srv_tag)];
    if (s->service != serv_name) continue;
    // A request held because its service was missing was never sent; it goes out now under its
    // existing server tag.
    if (s->state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH) {
      s->state = SrvSubscription::STATE_PENDING_CONNECT;
      VORN_LOG(VORN_LOG_INFO, "DEBUG: send held request S:" << s->service
                                                            << " K:" << rt_log::bounded_text(s->key)
                                                            << " Req:" << cl->req);
      connection.add_request(cl->req.rep);
    } else if (s->state == SrvSubscription::STATE_STALE_DISCONNECTED) {
      // A stale stream shared by several clients is split so each client asks again on its own
      // stream. Example: stream 4 shared by clients 2 and 7; client 2 moves to a new stream with a
      // copy of the cached record, then client 7 finds stream 4 with one client and reuses it.
      if (s->clnt_tags.size() > 1) {
        const int nt = take_srv_tag();
        SrvSubscription* n = srv_subs[static_cast<size_t>(nt)];
        s->clnt_tags.erase(cl->tag_pointer);
        n->key = s->key;
        n->service = s->service;
        if (caching_enabled && s->has_content()) {
          *n->rec = *s->rec;
          n->rec_filled = true;
        }
        n->clnt_tags.push_back(cl->tag);
        cl->tag_pointer = std::prev(n->clnt_tags.end());
        cl->srv_tag = nt;
        cl->req.rep->tag = nt;
        s = n;
      }
      s->state = SrvSubscription::STATE_PENDING_CONNECT;
      VORN_DEBUG(DEB_APP, "DEBUG: recover S:" << s->service << " K:" << rt_log::bounded_text(s->key)
                                              << " Req:" << cl->req);
      ++recovered;
      // The cached record keeps its content but is marked stale with the kReconnecting reason
      // until the new reply arrives.
      if (caching_enabled && s->has_content())
        s->rec->set_stale(true, kReconnecting, static_cast<int>(std::strlen(kReconnecting)));
      connection.add_request(cl->req.rep);
    }
  }
  RT_LOG_RATE(service_log, VORN_LOG_INFO,
              "DEBUG: server reconnect: " << rt_log::bounded_text(serv_name)
                                          << ", recovered: " << recovered);
}

rt_errno RT_ConsumerImpl::handle_server_disconnect(const std::string& serv_name) {
  // An empty name means every service. The whole service/key map is then cleared at once instead
  // of entry by entry.
  const bool all = serv_name.empty();
  if (all) srv_sub_map.clear();
  RT_LOG_RATE(service_log, VORN_LOG_ERROR,
              "Service: " << (all ? "ALL" : rt_log::bounded_text(serv_name)) << " is disconnected");
  for (size_t t = 1; t < srv_subs.size(); ++t) {
    SrvSubscription* s = srv_subs[t];
    if (s->tag == -1 || (!all && s->service != serv_name)) continue;
    switch (s->state) {
      // Client tags are stacked on cb_tags so each gets a stale callback below. The stream keeps
      // its slot in STALE_DISCONNECTED until it is asked for again or cancelled.
      case SrvSubscription::STATE_PENDING_CONNECT:
        cb_tags.insert(cb_tags.end(), s->clnt_tags.begin(), s->clnt_tags.end());
        s->state = SrvSubscription::STATE_STALE_DISCONNECTED;
        break;
      case SrvSubscription::STATE_CONNECTED:
      case SrvSubscription::STATE_STALE_CONNECTED:
        cb_tags.insert(cb_tags.end(), s->clnt_tags.begin(), s->clnt_tags.end());
        if (caching_enabled && s->has_content())
          s->rec->set_stale(true, kServerClosed, static_cast<int>(std::strlen(kServerClosed)));
        s->state = SrvSubscription::STATE_STALE_DISCONNECTED;
        // With the whole map cleared above, per-entry erasing is only needed for a single service.
        if (!all && !s->key.empty()) srv_sub_map.erase(SrvKey(s->service, s->key));
        break;
      // A cancel already sent will get no closing reply, so the slot is closed and freed here.
      case SrvSubscription::STATE_PENDING_DISCONNECT:
        s->state = SrvSubscription::STATE_DISCONNECTED;
        cancel_server(static_cast<int>(t));
        break;
      default:
        break;
    }
  }
  RT_Message stale;
  const char* reason = all ? kServerClosed : kServiceClosed;
  // One stale message is reused for every callback; only its tag and key change per client.
  stale.set_stale(true, reason, static_cast<int>(std::strlen(reason)));
  rt_errno result = RT_NO_ERROR;
  while (!cb_tags.empty()) {
    const int c = cb_tags.back();
    cb_tags.pop_back();
    ClntSubscription* cl = clnt_subs[static_cast<size_t>(c)];
    SrvSubscription* s = srv_subs[static_cast<size_t>(cl->srv_tag)];
    stale.set_tag(c);
    // A stream that never connected has no key, so the client's own request key is used.
    const std::string key = s->key.empty() ? req_key(cl->req) : s->key;
    stale.set_key(key.c_str(), static_cast<int>(key.size()));
    RT_Record temp;
    RT_Record* rec = s->rec;
    // With caching on but nothing cached yet, the callback gets a temporary record built from the
    // stale message.
    if (caching_enabled && !s->has_content()) {
      temp = RT_Record(stale);
      rec = &temp;
    }
    result = invoke_cb(s, cl->cb, c, &stale, rec, cl->closure);
    // Stops at the first non-zero callback result and returns it to dispatch.
    if (result != RT_NO_ERROR) break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Subscriptions and tags
// ---------------------------------------------------------------------------

bool RT_ConsumerImpl::valid_clnt_tag(int tag) const {
  // Tag 0 (the placeholder), freed slots (tag -1) and tags past the table are all rejected.
  return tag > 0 && static_cast<size_t>(tag) < clnt_subs.size() &&
         clnt_subs[static_cast<size_t>(tag)]->tag != -1;
}

int RT_ConsumerImpl::take_srv_tag() {
  int t;
  // Freed tags are reused most recent first: with free list [3, 6], 6 is handed out next.
  if (!free_srv_tags.empty()) {
    t = free_srv_tags.back();
    free_srv_tags.pop_back();
  } else {
    t = static_cast<int>(srv_subs.size());
    srv_subs.push_back(new SrvSubscription);
  }
  srv_subs[static_cast<size_t>(t)]->tag = t;
  return t;
}

rt_errno RT_ConsumerImpl::request_internal(const RT_Request& req, RT_Consumer::MesgCB cb,
                                           void* closure, int* tag, RT_RequestRep*& tagged_req) {
  int c;
  // The client slot is taken from the free list or appended, the same way take_srv_tag does for
  // streams.
  if (!free_clnt_tags.empty()) {
    c = free_clnt_tags.back();
    free_clnt_tags.pop_back();
  } else {
    c = static_cast<int>(clnt_subs.size());
    clnt_subs.push_back(new ClntSubscription);
  }
  ClntSubscription* cl = clnt_subs[static_cast<size_t>(c)];
  cl->tag = c;
  cl->req = req;
  cl->cb = cb;
  cl->closure = closure;
  // A request without a service goes to the server's default service from the login reply.
  if (req_service(cl->req).empty()) cl->req.set_service(default_service.c_str());

  const int s = take_srv_tag();
  SrvSubscription* srv = srv_subs[static_cast<size_t>(s)];
  srv->state = SrvSubscription::STATE_PENDING_CONNECT;
  srv->clnt_tags.push_back(c);
  cl->tag_pointer = std::prev(srv->clnt_tags.end());
  cl->srv_tag = s;
  // The outgoing request carries the server tag, so replies come back under the stream's tag, not
  // the client's.
  cl->req.rep->tag = s;
  srv->service = req_service(cl->req);
  // The caller's tag is set even when an error is returned below.
  if (tag) *tag = c;
  if (available_services.count(srv->service) != 0) {
    tagged_req = cl->req.rep;
    return RT_NO_ERROR;
  }
  // Without the service, the subscription stays live and held; handle_server_reconnect sends it
  // when the service appears. The error only reports that it was not sent yet.
  srv->state = SrvSubscription::STATE_PENDING_SERVICE_ATTACH;
  if (is_connected) {
    VORN_LOG(VORN_LOG_WARN, "RT: No service, queuing req:" << cl->req);
    return RT_E_NO_SERV;
  }
  return RT_E_NO_CONN;
}

rt_errno RT_ConsumerImpl::request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure,
                                  int* tag) {
  Guard g(mu);
  RT_RequestRep* tagged = nullptr;
  const rt_errno r = request_internal(req, cb, closure, tag, tagged);
  // Only a request whose service is available goes out now; a held request keeps its tag and slot.
  if (r == RT_NO_ERROR) connection.add_request(tagged);
  return r;
}

rt_errno RT_ConsumerImpl::request(RT_Request* const* reqs, RT_Consumer::MesgCB cb,
                                  void* const* closures, int* const* tag_ptrs, size_t array_len) {
  Guard g(mu);
  std::list<RT_RequestRep*> batch;
  rt_errno result = RT_NO_ERROR;
  for (size_t i = 0; i < array_len; ++i) {
    RT_RequestRep* tagged = nullptr;
    // A null closures or tag_ptrs array stands for null in every position.
    const rt_errno r = request_internal(*reqs[i], cb, closures ? closures[i] : nullptr,
                                        tag_ptrs ? tag_ptrs[i] : nullptr, tagged);
    if (r != RT_NO_ERROR) {
      result = r;
      break;
    }
    // Each accepted request goes into the batch as a copy with next cleared.
    auto* copy = new RT_RequestRep(*tagged);
    copy->next = nullptr;
    batch.push_back(copy);
  }
  // Requests accepted before a failing one have their tags and are waiting
  // for a reply: they are sent, or they would wait for ever.
  connection.add_requests(batch);
  return result;
}

rt_errno RT_ConsumerImpl::cancel_internal(int tag, void** closure) {
  // An invalid tag still clears the caller's closure pointer, so a stale value is not read back.
  if (valid_clnt_tag(tag)) return cancel_client(*clnt_subs[static_cast<size_t>(tag)], closure);
  VORN_LOG(VORN_LOG_ERROR, "Invalid client tag: " << tag);
  if (closure) *closure = nullptr;
  return RT_E_INVAL;
}

rt_errno RT_ConsumerImpl::cancel(int tag, void** closure) {
  Guard g(mu);
  return cancel_internal(tag, closure);
}

rt_errno RT_ConsumerImpl::cancel(const int* tags, void*** closures, size_t array_len) {
  Guard g(mu);
  for (size_t i = 0; i < array_len; ++i) {
    // Stops at the first invalid tag; tags before it stay cancelled.
    const rt_errno r = cancel_internal(tags[i], closures ? closures[i] : nullptr);
    if (r != RT_NO_ERROR) return r;
  }
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::cancel_client(ClntSubscription& cl, void** closure) {
  SrvSubscription* s = srv_subs[static_cast<size_t>(cl.srv_tag)];
  // tag_pointer is the client's node in the stream's tag list, so it is removed without a search.
  s->clnt_tags.erase(cl.tag_pointer);
  // A callback round in dispatch or handle_server_disconnect may still hold this tag on cb_tags;
  // removing it keeps a cancelled client from being called back later in that round.
  cb_tags.erase(std::remove(cb_tags.begin(), cb_tags.end(), cl.tag), cb_tags.end());
  // The stream is cancelled only once its last client leaves; shared streams stay open for the
  // others.
  if (s->clnt_tags.empty()) cancel_server(cl.srv_tag);
  if (closure) *closure = cl.closure;
  free_clnt_tags.push_back(cl.tag);
  cl.tag = -1;
  cl.cb = nullptr;
  cl.closure = nullptr;
  return RT_NO_ERROR;
}

void RT_ConsumerImpl::release_srv_slot(int srv_tag) {
  SrvSubscription* s = srv_subs[static_cast<size_t>(srv_tag)];
  // The slot is emptied and put on the free list. The service/key map is not touched here.
  s->tag = -1;
  s->state = SrvSubscription::STATE_EMPTY;
  s->clnt_tags.clear();
  s->service.clear();
  s->key.clear();
  s->clear_record();
  free_srv_tags.push_back(srv_tag);
}

rt_errno RT_ConsumerImpl::cancel_server(int srv_tag) {
  SrvSubscription* s = srv_subs[static_cast<size_t>(srv_tag)];
  switch (s->state) {
    case SrvSubscription::STATE_EMPTY:
    case SrvSubscription::STATE_PENDING_DISCONNECT:
      VORN_LOG(VORN_LOG_ERROR, "cancel_server on empty, or cancelled already tag:" << srv_tag);
      return RT_E_INVAL;
    // Nothing is in flight on the server for these states, so the slot is freed at once.
    case SrvSubscription::STATE_PENDING_SERVICE_ATTACH:
    case SrvSubscription::STATE_STALE_DISCONNECTED:
      release_srv_slot(srv_tag);
      return RT_NO_ERROR;
    // A reply is still due: a cancel is sent, and the slot is freed when the closing message
    // arrives in PENDING_DISCONNECT.
    case SrvSubscription::STATE_PENDING_CONNECT:
      s->state = SrvSubscription::STATE_PENDING_DISCONNECT;
      connection.add_cancel(srv_tag);
      return RT_NO_ERROR;
    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED:
      // The map entry goes at once, so a new request for the same key opens its own stream instead
      // of joining one being cancelled.
      srv_sub_map.erase(SrvKey(s->service, s->key));
      s->state = SrvSubscription::STATE_PENDING_DISCONNECT;
      connection.add_cancel(srv_tag);
      return RT_NO_ERROR;
    case SrvSubscription::STATE_DISCONNECTED:
      // in_cb of 1 means this stream's callback is running; 3 asks invoke_cb to free the slot
      // after it returns, so the callback's stream stays intact.
      if (s->in_cb == 1) {
        s->in_cb = 3;
      } else {
        s->in_cb = 0;
        release_srv_slot(srv_tag);
      }
      return RT_NO_ERROR;
  }
  VORN_LOG(VORN_LOG_ERROR,
           "Unknown tag state: " << static_cast<int>(s->state) << " tag:" << srv_tag);
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::invoke_cb(SrvSubscription* s, RT_Consumer::MesgCB cb, int clnt_tag,
                                    RT_Message* msg, RT_Record* rec, void* closure) {
  if (cb == nullptr) return RT_NO_ERROR;
  // in_cb values: 0 idle, 1 callback running, 2 slot dropped by clear_server_subs meanwhile, 3
  // release deferred by cancel_server.
  s->in_cb = 1;
  cb(clnt_tag, msg, rec, closure);
  // The handle was destroyed during the callback; RT_E_SHUTDOWN tells dispatch to delete the
  // implementation.
  if (!in_dispatch) {
    s->in_cb = 0;
    return RT_E_SHUTDOWN;
  }
  if (s->in_cb == 0 || s->in_cb == 1) {
    s->in_cb = 0;
    return RT_NO_ERROR;
  }
  if (s->in_cb == 3) {
    s->in_cb = 0;
    cancel_server(s->tag);
    return RT_NO_ERROR;
  }
  // Value 2: the tables were cleared during the callback, as disconnect(false) does, so the
  // orphaned slot is deleted here and RT_E_NO_CONN ends the dispatch.
  delete s;
  return RT_E_NO_CONN;
}

void RT_ConsumerImpl::clear_server_subs() {
  for (SrvSubscription* s : srv_subs) {
    // A slot whose callback is still running cannot be deleted under it, so only its in_cb mark
    // changes.
    if (s->in_cb != 0)
      s->in_cb = 2;  // released by invoke_cb once its callback returns
    else
      delete s;
  }
  srv_subs.clear();
  free_srv_tags.clear();
  srv_sub_map.clear();
}

void RT_ConsumerImpl::clear_clnt_subs() {
  // Client slots hold no callback state, so they are deleted outright.
  for (ClntSubscription* c : clnt_subs) delete c;
  clnt_subs.clear();
  free_clnt_tags.clear();
}

rt_errno RT_ConsumerImpl::update_cb(int clnt_tag, RT_Consumer::MesgCB cb, void* closure,
                                    void** old_closure) {
  if (!valid_clnt_tag(clnt_tag)) {
    VORN_LOG(VORN_LOG_ERROR, "Invalid client tag: " << clnt_tag);
    if (old_closure) *old_closure = nullptr;
    return RT_E_INVAL;
  }
  ClntSubscription* c = clnt_subs[static_cast<size_t>(clnt_tag)];
  // The old closure is returned before it is replaced; the change takes effect from the next
  // callback.
  if (old_closure) *old_closure = c->closure;
  c->cb = cb;
  c->closure = closure;
  return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::get_record(int clnt_tag, const RT_Record** r, void** closure) const {
  if (!valid_clnt_tag(clnt_tag)) {
    VORN_LOG(VORN_LOG_ERROR, "Invalid client tag: " << clnt_tag);
    if (closure) *closure = nullptr;
    return RT_E_INVAL;
  }
  const ClntSubscription* c = clnt_subs[static_cast<size_t>(clnt_tag)];
  // The closure is reported even when no record can be returned.
  if (closure) *closure = c->closure;
  if (!caching_enabled) {
    *r = nullptr;
    return RT_E_INVAL;
  }
  const SrvSubscription* s = srv_subs[static_cast<size_t>(c->srv_tag)];
  if (s->has_content()) {
    *r = s->rec;
    return RT_NO_ERROR;
  }
  VORN_LOG(VORN_LOG_WARN, "Record for tag: " << clnt_tag << " has not arrived, return NULL");
  *r = nullptr;
  return RT_E_NOT_FOUND;
}

int RT_ConsumerImpl::get_next_tag(int tag_after, unsigned* srv_tag) const {
  // Searching starts after tag_after, but never below 1: tag_after of -5 starts at 1. Returns 0
  // when no live tag follows.
  for (size_t t = static_cast<size_t>(std::max(tag_after + 1, 1)); t < clnt_subs.size(); ++t) {
    if (clnt_subs[t]->tag != -1) {
      if (srv_tag) *srv_tag = static_cast<unsigned>(clnt_subs[t]->srv_tag);
      return static_cast<int>(t);
    }
  }
  return 0;
}

unsigned RT_ConsumerImpl::num_tags(unsigned* num_srv_subs) const {
  // Counts leave out slot 0 and freed slots: a table of 6 with 2 free gives 3.
  if (num_srv_subs)
    *num_srv_subs = static_cast<unsigned>(srv_subs.size() - 1 - free_srv_tags.size());
  return static_cast<unsigned>(clnt_subs.size() - 1 - free_clnt_tags.size());
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

rt_errno RT_ConsumerImpl::dispatch(int max_wait_time_in_ms, size_t max_messages) {
  // Entered with the lock held once (the handle's guard is released by the
  // caller only when this returns something other than a destruction).
  std::list<RT_Message*> local;
  // Messages handled, each still in its list node: they go back to the
  // connection to be filled again, which spares an allocation per message.
  std::list<RT_Message*> done;
  size_t taken = 0;
  // A max_messages of 0 means no limit.
  const size_t limit = max_messages == 0 ? static_cast<size_t>(-1) : max_messages;

  auto take = [&]() {
    std::list<RT_Message*> all;
    // Handled messages are always recycled; new ones are asked for only while below the limit.
    connection.recycle_and_take(done, taken < limit ? &all : nullptr);
    if (all.empty()) return;
    auto cut = all.begin();
    size_t n = 0;
    // Takes only what the limit allows: with a limit of 5, 3 taken and 4 offered, 2 are moved to
    // local and 2 are requeued.
    while (cut != all.end() && taken + n < limit) {
      ++cut;
      ++n;
    }
    local.splice(local.end(), all, all.begin(), cut);
    taken += n;
    // What this call may not take goes back to the head of the queue, which
    // makes the notify socket readable again for the next call.
    connection.requeue_front(all);
  };
  auto finish = [&](rt_errno r) {
    // A message dropped unread is filled again with other content: it must
    // not be taken for the notice it was.
    for (const RT_Message* m : local)
      if (m == local_disconnect_msg) local_disconnect_msg = nullptr;
    done.splice(done.end(), local);
    // Messages not yet handled are recycled too; a limited dispatch leaves nothing in local.
    connection.recycle(done);
    in_dispatch = false;
    // Releases the single lock level the handle's dispatch passed in.
    mu.unlock();
    return r;
  };
  // Destroys the implementation (and with it the messages still held); the
  // caller must not touch it again.
  auto destroy = [&]() -> rt_errno {
    // Messages are deleted, not recycled, since the connection ends with this object.
    for (RT_Message* m : local) delete m;
    for (RT_Message* m : done) delete m;
    local.clear();
    done.clear();
    delete this;
    return RT_E_SHUTDOWN;
  };

  // A wait of 0 only takes what is already queued and never blocks.
  if (max_wait_time_in_ms == 0) {
    drain_notify_sock(notify_fd);
    take();
  } else {
    for (;;) {
      int ev = -1;
      const int fd = notify_fd;
      const int depth = mu.depth();
      for (int i = 0; i < depth; ++i) mu.unlock();
      // A negative wait blocks until the notify socket is readable; the lock is fully let go
      // meanwhile so other threads can request, cancel or destroy the handle.
      sys_poll1(fd, POLLIN, &ev, max_wait_time_in_ms > 0 ? max_wait_time_in_ms : -1);
      for (int i = 0; i < depth; ++i) mu.lock();
      // The handle's destructor clears in_dispatch and wakes this poll; the implementation is then
      // deleted here.
      if (!in_dispatch) return destroy();
      if (!is_opened) {
        connection.drain_notify();
        return finish(RT_E_NO_CONN);
      }
      drain_notify_sock(notify_fd);
      take();
      if (!local.empty()) break;
      // Poll timed out or failed with nothing queued: a quiet return.
      if (ev <= 0) return finish(RT_NO_ERROR);
      // With a positive wait, a wakeup without messages returns after the main loop finds nothing,
      // reporting the connection state.
      if (max_wait_time_in_ms > 0) break;  // woken without a message: report the state
    }
  }

  for (;;) {
    if (local.empty()) {
      take();
      // Nothing left to handle: returns RT_NO_ERROR while connected, else RT_E_NO_CONN.
      if (local.empty()) return finish(is_connected ? RT_NO_ERROR : RT_E_NO_CONN);
    }
    RT_Message* msg = local.front();
    // The message moves to done before it is handled, so finish() and destroy() reach it on every
    // exit.
    done.splice(done.end(), local, local.begin());
    ++num_messages_received;
    rt_errno stop = RT_NO_ERROR;
    const int srv_tag = msg->get_tag();

    // Tag 0 carries connection and service notices.
    if (srv_tag == 0) {
      int klen = 0;
      const char* key = msg->get_key(&klen);
      enum { NONE, DISC, CONN, SENABLE, SDISC, SDISABLE, TERM, KILLED } type = NONE;
      if (key_is(key, klen, T::DISCONNECTED))
        type = DISC;
      else if (key_is(key, klen, T::CONNECTED))
        type = CONN;
      else if (key_is(key, klen, "SERVICE_ENABLE"))
        type = SENABLE;
      else if (key_is(key, klen, "SERVICE_DISCONNECT"))
        type = SDISC;
      else if (key_is(key, klen, "SERVICE_DISABLE"))
        type = SDISABLE;
      else if (key_is(key, klen, "TERMINATE"))
        type = TERM;
      else if (key_is(key, klen, T::KILL))
        type = KILLED;
      // The login reply of a new connection reaches us under the key the
      // server gave it; the connection marks it with the host it reached.
      if (type == NONE && msg->exists(FIDS::USER_HOST)) type = CONN;
      // A refused login may come back under the same key: it connects nothing.
      if (type == CONN && msg->get_error() != RT_NO_ERROR) type = NONE;

      // Control messages are the server's to repeat at will, of any kind:
      // their lines are rate-limited by kind and their text cut.
      static_assert(KILLED + 1 == std::extent<decltype(ctrl_log)>::value, "a limit per kind");
      // ctrl_log holds one rate limiter per kind, indexed by type; the static_assert keeps its
      // size equal to the number of kinds.
      uint64_t held = 0;
      if (ctrl_log[type].allow(&held)) {
        VORN_LOG(VORN_LOG_INFO,
                 "CTRL message: " << rt_log::bounded_text_of(*msg) << rt_log::SuppressedNote{held});
        if (klen <= 0)
          VORN_LOG(VORN_LOG_ERROR, "Assertion Failed: "
                                       << "ctrl_sz > 0");
        if (key == nullptr || klen <= 0)
          VORN_LOG(VORN_LOG_ERROR,
                   "Assertion Failed: "
                       << "ctrl_type != NULL && *ctrl_type && \"Empty control type\"");
      }

      // A DISCONNECTED that disconnect(true) queued before the consumer was
      // opened again belongs to the old connection: the live one stays up.
      const bool stale_notice = type == DISC && msg == local_disconnect_msg &&
                                connection.open_count() != local_disconnect_gen;
      // Once seen, the notice is forgotten, so a later message reusing the same storage is not
      // taken for it.
      if (msg == local_disconnect_msg) local_disconnect_msg = nullptr;

      // A stale notice from disconnect(true) leaves the live connection's flag and services alone.
      if (type == DISC && !stale_notice) {
        is_connected = false;
        available_services.clear();
      } else if (type == CONN) {
        is_connected = true;
        insert_services(msg);
      } else if (type == SENABLE) {
        insert_services(msg);
      } else if (type == SDISC || type == SDISABLE) {
        remove_services(msg);
      } else if (type == TERM || type == KILLED) {
        const bool term = type == TERM;
        VORN_LOG(VORN_LOG_ERROR, (term ? "Received a TERMINATE message" : T::KILL_IN));
        if (msg->get_error() != RT_NO_ERROR) {
          int dl = 0;
          const char* d = msg->get_error_description(&dl);
          VORN_LOG(VORN_LOG_ERROR,
                   (term ? "TERMINATE reason: " : T::KILL_REASON)
                       << rt_log::bounded_text(std::string(d ? d : "", static_cast<size_t>(dl)))
                       << "; err: " << static_cast<int>(msg->get_error()));
        }
      }
      // Lets the TERMINATE and KILL handling below see whether the control callback called
      // disconnect.
      const uint32_t disconnects_before = num_disconnects;
      if (connection_ctrl_cb) {
        // The callback sees the connected flag and service set as already updated by this message.
        connection_ctrl_cb(is_connected, msg, conn_ctrl_closure);
        // The callback destroyed the handle.
        if (!in_dispatch) return destroy();
      }
      if (type == DISC) {
        // Every stream goes stale and every client is told, whether or not the notice is stale.
        stop = handle_server_disconnect(std::string());
        // For a stale notice the live connection is still up, so the streams just marked stale are
        // asked for again on each available service.
        if (stop == RT_NO_ERROR && stale_notice && is_connected) {
          // Kept subscriptions are asked for again on the live connection.
          for (const auto& s : ServiceSet(available_services)) handle_server_reconnect(s);
        }
      } else if (type == CONN || type == SENABLE) {
        // Services named in the message become available; their held or stale subscriptions are
        // sent.
        reconnect_services(msg);
      } else if (type == SDISC) {
        stop = disconnect_services(msg);
      } else if ((type == TERM || type == KILLED) && num_disconnects == disconnects_before) {
        VORN_LOG(VORN_LOG_ERROR, "Client didn't handle "
                                     << (type == TERM ? "TERMINATE" : T::KILL)
                                     << " control message.  Disconnecting and returning "
                                        "RT_E_SHUTDOWN from dispatch()");
        // The application ignored the notice, so the consumer disconnects with registrations kept,
        // which posts a DISCONNECTED notice for the next dispatch.
        disconnect(true);
        return finish(RT_E_SHUTDOWN);
      }
    } else if (srv_tag < 0 || static_cast<size_t>(srv_tag) >= srv_subs.size() ||
               srv_subs[static_cast<size_t>(srv_tag)]->tag == -1) {
      // A server can send these at will: rate-limited, text cut.
      uint64_t held = 0;
      // Tags that are out of range or free are logged through their own rate limiter.
      const bool log_it = bad_tag_log.allow(&held);
      if (log_it && srv_tag < 0)
        VORN_LOG(VORN_LOG_ERROR, "Assertion Failed: "
                                     << "srv_tag >= 0 && \"Negative srv_tag\"");
      if (log_it)
        VORN_LOG(VORN_LOG_ERROR,
                 "NOT_POSSIBLE, investigate bad tag ASAP M:" << rt_log::bounded_text_of(*msg)
                                                             << rt_log::SuppressedNote{held});
      // Tag 0 and negative tags get no cancel, and neither does a message that already closes its
      // stream.
      if (!msg->is_closed() && srv_tag > 0) {
        if (log_it) VORN_LOG(VORN_LOG_WARN, "Sending a cancel for invalid tag: " << srv_tag);
        connection.add_cancel(srv_tag);
      }
    } else {
      SrvSubscription* s = srv_subs[static_cast<size_t>(srv_tag)];
      const bool closing = msg->is_closed();
      const bool complete = msg->is_complete();
      switch (s->state) {
        case SrvSubscription::STATE_PENDING_CONNECT: {
          // A pending stream has the one client that opened it: request_internal and the split in
          // handle_server_reconnect each give a new stream one client tag.
          const int c = s->clnt_tags.front();
          ClntSubscription* cl = clnt_subs[static_cast<size_t>(c)];
          if (complete && !closing) {
            s->state = msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED
                                       : SrvSubscription::STATE_CONNECTED;
            if (cl->req.is_snapshot())
              VORN_LOG(VORN_LOG_ERROR, "server should send a complete message and close stream");
            // The stream's key is taken from the first complete reply, not from the request.
            s->key = msg_key(*msg);
            if (s->key.empty())
              VORN_LOG(VORN_LOG_ERROR, "empty key in message: " << rt_log::bounded_text_of(*msg));
            // A record cached from an earlier connection is emptied so the fresh image replaces
            // it.
            if (caching_enabled && s->has_content()) {
              int ol = 0;
              const char* ok = s->rec->get_key(&ol);
              const std::string old_key(ok ? ok : "", static_cast<size_t>(ol));
              if (old_key != s->key)
                VORN_LOG(VORN_LOG_WARN, "Key changed on re-request from "
                                            << rt_log::bounded_text(old_key) << " to "
                                            << rt_log::bounded_text(s->key));
              s->clear_record();
            }
            SrvSubscription* target = s;
            // A value of 0 means no live stream holds this service and key. Example: clients ask
            // for the same key on streams 3 and 5; stream 3 connects first, and when stream 5
            // connects its client joins 3 and stream 5 is cancelled.
            auto ins = srv_sub_map.emplace(SrvKey(s->service, s->key), 0);
            if (ins.first->second != 0 && ins.first->second != srv_tag) {
              const int d = ins.first->second;
              SrvSubscription* ds = srv_subs[static_cast<size_t>(d)];
              if (ds->state != s->state)
                VORN_LOG(VORN_LOG_WARN,
                         "TODO: check state: new=" << static_cast<int>(s->state)
                                                   << " old=" << static_cast<int>(ds->state));
              cl->srv_tag = d;
              cl->req.rep->tag = d;
              ds->clnt_tags.push_back(c);
              cl->tag_pointer = std::prev(ds->clnt_tags.end());
              s->clnt_tags.clear();
              // Reset to PENDING_CONNECT with no clients, so cancel_server sends the cancel and
              // waits for the close.
              s->state = SrvSubscription::STATE_PENDING_CONNECT;
              cancel_server(srv_tag);
              target = ds;
            } else {
              ins.first->second = srv_tag;
            }
            if (caching_enabled) {
              target->rec->apply(*msg, true);
              target->rec_filled = true;
            }
            // Before the callback the message is retagged from the server tag to the client tag.
            msg->set_tag(c);
            stop = invoke_cb(target, cl->cb, c, msg, target->rec, cl->closure);
          } else if (closing) {
            // The stream closed before any image arrived; the client is told once and the slot
            // waits for its cancel.
            s->state = SrvSubscription::STATE_DISCONNECTED;
            if (caching_enabled) {
              if (s->has_content()) {
                int ol = 0;
                const char* ok = s->rec->get_key(&ol);
                const std::string old_key(ok ? ok : "", static_cast<size_t>(ol));
                VORN_LOG(VORN_LOG_WARN, "Closing stream for a once valid record: "
                                            << rt_log::bounded_text(old_key));
                // The closing message takes the cached record's key, so the client sees which
                // record went away.
                if (msg_key(*msg) != old_key) {
                  VORN_LOG(VORN_LOG_WARN, "reset msg key: " << rt_log::bounded_text(msg_key(*msg)));
                  msg->set_key(old_key.c_str(), static_cast<int>(old_key.size()));
                }
                s->clear_record();
              }
              *s->rec = RT_Record(*msg);
              s->rec_filled = true;
            }
            msg->set_tag(c);
            stop = invoke_cb(s, cl->cb, c, msg, s->rec, cl->closure);
          } else {
            // A partial reply is not cached; the callback gets a record built from this message
            // alone.
            RT_Record temp(*msg);
            msg->set_tag(c);
            stop = invoke_cb(s, cl->cb, c, msg, &temp, cl->closure);
          }
          break;
        }
        case SrvSubscription::STATE_CONNECTED:
        case SrvSubscription::STATE_STALE_CONNECTED: {
          // Updates without a key take the stream's key.
          if (msg_key(*msg).empty()) msg->set_key(s->key.c_str(), static_cast<int>(s->key.size()));
          if (caching_enabled) {
            s->rec->apply(*msg, true);
            s->rec_filled = true;
          }
          if (msg->is_closed()) {
            s->state = SrvSubscription::STATE_DISCONNECTED;
            auto it = srv_sub_map.find(SrvKey(s->service, s->key));
            // The map entry is set to 0 rather than erased, so a later request for this key opens
            // a new stream.
            if (it != srv_sub_map.end()) it->second = 0;
          } else {
            s->state = msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED
                                       : SrvSubscription::STATE_CONNECTED;
          }
          // Every client on the stream is called until one callback returns an error.
          cb_tags.insert(cb_tags.end(), s->clnt_tags.begin(), s->clnt_tags.end());
          while (!cb_tags.empty() && stop == RT_NO_ERROR) {
            const int t = cb_tags.back();
            cb_tags.pop_back();
            ClntSubscription* cl = clnt_subs[static_cast<size_t>(t)];
            msg->set_tag(t);
            stop = invoke_cb(s, cl->cb, t, msg, s->rec, cl->closure);
          }
          break;
        }
        case SrvSubscription::STATE_PENDING_DISCONNECT:
          if (closing) {
            s->state = SrvSubscription::STATE_DISCONNECTED;
            // The cancel is answered; the slot is freed.
            cancel_server(srv_tag);
          }
          break;
        default: {
          uint64_t held = 0;
          const bool log_it = bad_state_log.allow(&held);
          if (log_it) {
            VORN_LOG(VORN_LOG_ERROR,
                     "NOT_POSSIBLE, investigate bad state ASAP M:" << rt_log::bounded_text_of(*msg)
                                                                   << rt_log::SuppressedNote{held});
            VORN_LOG(VORN_LOG_INFO, "tag={" << s->tag << "},in_cb={"
                                            << static_cast<char>('0' + s->in_cb) << "},state={"
                                            << static_cast<int>(s->state) << "},nctags={"
                                            << s->clnt_tags.size() << "},service={" << s->service
                                            << "},key={" << s->key << "}");
            if (caching_enabled)
              VORN_LOG(VORN_LOG_INFO, "rec_p=" << static_cast<const void*>(s->rec));
            else
              VORN_LOG(VORN_LOG_INFO, "rec_p=NULL");
          }
          // States that expect no traffic get a cancel unless the message already closes the
          // stream.
          if (!closing) {
            if (log_it) VORN_LOG(VORN_LOG_WARN, "Sending a cancel for invalid tag: " << srv_tag);
            connection.add_cancel(srv_tag);
          }
          break;
        }
      }
    }
    // A destroyed handle deletes the implementation; other errors end the dispatch and release the
    // lock.
    if (stop == RT_E_SHUTDOWN) return destroy();
    if (stop != RT_NO_ERROR) return finish(stop);
  }
}

// ---------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------

#define RT_TRACE(...) VORN_DEBUG(DEB_TRACE, __VA_ARGS__)

RT_Consumer::RT_Consumer() : impl(nullptr) {
  RT_TRACE("RT_Consumer::RT_Consumer()");
  // The implementation exists from construction on; impl becomes null only in the destructor.
  impl = new RT_ConsumerImpl;
}

RT_Consumer::~RT_Consumer() {
  RT_TRACE("RT_Consumer::~RT_Consumer()");
  RT_ConsumerImpl* p = impl;
  if (p == nullptr) return;
  p->mu.lock();
  impl = nullptr;
  // A dispatch is running, possibly on another thread: it sees in_dispatch cleared and deletes the
  // implementation itself.
  if (p->in_dispatch) {
    // The running dispatch destroys the implementation when it next looks;
    // a dispatch that waits is woken so that it looks at once.
    p->in_dispatch = false;
    p->connection.wake_application();
    p->mu.unlock();
    return;
  }
  delete p;
}

void RT_Consumer::set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure) {
  RT_TRACE("RT_Consumer::set_connection_ctrl_cb(" << (cb != nullptr) << ", " << closure << ")");
  if (!impl) return;
  Guard g(impl->mu);
  // The old closure is reported before the callback and closure are replaced together under the
  // lock.
  if (old_closure) *old_closure = impl->conn_ctrl_closure;
  impl->connection_ctrl_cb = cb;
  impl->conn_ctrl_closure = closure;
}

const char* RT_Consumer::get_connection_info(size_t* dest_sz) {
  RT_TRACE("RT_Consumer::get_connection_info()");
  if (!impl) return nullptr;
  Guard g(impl->mu);
  // The returned pointer comes from the connection and is read under the lock.
  return impl->connection.get_connection_info(dest_sz);
}

rt_errno RT_Consumer::set_connection_info(const char* uri) {
  if (!impl) return RT_E_INVAL;
  Guard g(impl->mu);
  // Any failure from the connection is returned unchanged.
  const rt_errno r = impl->connection.set_connection_info(uri);
  // Connection strings carry passwords: the trace shows the masked form.
  RT_TRACE("RT_Consumer::set_connection_info(" << impl->connection.get_connection_info(nullptr)
                                               << ")");
  return r;
}

rt_errno RT_Consumer::set_connection_info(const char* host_name, const char* user,
                                          const char* passwd) {
  // The trace shows a mask in place of a non-empty password.
  RT_TRACE("RT_Consumer::set_connection_info(" << (user ? user : "") << ":"
                                               << (passwd && *passwd ? T::PASSWORD_MASK : "") << "@"
                                               << (host_name ? host_name : ""));
  if (!impl) return RT_E_INVAL;
  Guard g(impl->mu);
  return impl->connection.set_connection_info(host_name, user, passwd);
}

rt_errno RT_Consumer::attach_socket(int fd) {
  if (!impl) return RT_E_INVAL;
  Guard g(impl->mu);
  return impl->connection.set_attached_socket(fd);
}

rt_errno RT_Consumer::connect(bool async_connect, const char* version, const char* platform) {
  RT_TRACE("RT_Consumer::connect(" << (version ? version : "") << ")");
  VORN_LOG(VORN_LOG_INFO,
           "version: " << (version ? version : "") << " platform: " << (platform ? platform : ""));
  if (!impl) return RT_E_INVAL;
  // Both strings must match exactly; a null string is a mismatch.
  if (version == nullptr || std::strcmp(version, kVersion) != 0) {
    VORN_LOG(VORN_LOG_ERROR, "Client application connecting with version: "
                                 << (version ? version : "") << " library version = " << kVersion);
    return RT_E_VERSION;
  }
  if (platform == nullptr || std::strcmp(platform, kPlatform) != 0) {
    VORN_LOG(VORN_LOG_ERROR, "Client application connecting with platform: "
                                 << (platform ? platform : "")
                                 << " library platform = " << kPlatform);
    return RT_E_VERSION;
  }
  Guard g(impl->mu);
  return impl->connect(async_connect);
}

rt_errno RT_Consumer::disconnect(bool keep_registrations) {
  RT_TRACE("RT_Consumer::disconnect(" << keep_registrations << ")");
  if (!impl) return RT_NO_ERROR;
  Guard g(impl->mu);
  // A handle with no implementation reports success.
  return impl->disconnect(keep_registrations);
}

bool RT_Consumer::is_connected() const {
  RT_TRACE("RT_Consumer::is_connected()");
  if (!impl) return false;
  Guard g(impl->mu);
  return impl->is_connected;
}

const char* RT_Consumer::get_connected_host() const {
  RT_TRACE("RT_Consumer::get_connected_host()");
  if (!impl) return nullptr;
  Guard g(impl->mu);
  // The host is copied into the implementation so the returned pointer stays valid until the next
  // call; an empty host gives null.
  impl->connected_host = impl->connection.get_connected_host();
  return impl->connected_host.empty() ? nullptr : impl->connected_host.c_str();
}

// Not supported here: returns RT_E_INVAL for any argument.
rt_errno RT_Consumer::workstation_connect(const char*, const char*, bool) { return RT_E_INVAL; }

void RT_Consumer::enable_caching(bool is_enabled) {
  if (!impl) return;
  Guard g(impl->mu);
  // Read by dispatch and the subscription code on each message, so the change applies to messages
  // handled afterwards.
  impl->caching_enabled = is_enabled;
}

RT_Consumer::NtfyFxn RT_Consumer::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                      NtfyFxn thread_create_fxn,
                                                      NtfyFxn thread_destroy_fxn,
                                                      void** old_closure) {
  if (!impl) return nullptr;
  Guard g(impl->mu);
  return impl->connection.set_notify_function(notify_fxn, closure, thread_create_fxn,
                                              thread_destroy_fxn, old_closure);
}

rt_errno RT_Consumer::get_notify_socket(int* socket) const {
  RT_TRACE("RT_Consumer::get_notify_socket(" << static_cast<const void*>(socket) << ")");
  if (!impl) return RT_E_INVAL;
  Guard g(impl->mu);
  *socket = impl->notify_fd;
  // Before connect the socket is -1 and the call reports RT_E_NO_CONN.
  return impl->notify_fd == -1 ? RT_E_NO_CONN : RT_NO_ERROR;
}

rt_errno RT_Consumer::create_mswin_dispatch_window() {
  RT_TRACE("RT_Consumer::create_mswin_dispatch_window()");
  // No dispatch window on this platform; both window calls return RT_E_INVAL.
  return RT_E_INVAL;
}

rt_errno RT_Consumer::destroy_mswin_dispatch_window() {
  RT_TRACE("RT_Consumer::destroy_mswin_dispatch_window()");
  return RT_E_INVAL;
}

rt_errno RT_Consumer::dispatch(int max_wait_time_in_ms) { return dispatch(max_wait_time_in_ms, 0); }

rt_errno RT_Consumer::dispatch(int max_wait_time_in_ms, size_t max_messages) {
  RT_TRACE("RT_Consumer::dispatch(" << max_wait_time_in_ms << ")");
  RT_ConsumerImpl* p = impl;
  if (!p) return RT_E_SHUTDOWN;
  p->mu.lock();
  if (!p->is_opened) {
    p->mu.unlock();
    // A caller that loops on dispatch before connecting is slowed by 10 ms a call.
    sys_thread_sleep(10);
    return RT_E_SHUTDOWN;
  }
  // Only one dispatch may run; this covers another thread and a callback calling dispatch.
  if (p->in_dispatch) {
    VORN_LOG(VORN_LOG_ERROR, "Only a single thread is allowed to call dispatch()"
                                 << " at a time, Recursive calls to dispatch from a callback is"
                                 << " also not allowed");
    p->mu.unlock();
    return RT_E_INVAL;
  }
  // The lock stays held into the implementation's dispatch, which releases it or deletes the
  // object.
  p->in_dispatch = true;
  return p->dispatch(max_wait_time_in_ms, max_messages);
}

rt_errno RT_Consumer::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
  RT_TRACE("RT_Consumer::request(" << req << ", " << (cb != nullptr) << ", " << closure << ", "
                                   << static_cast<const void*>(tag) << ")");
  if (!impl) return RT_E_INVAL;
  // No guard here: the implementation takes the lock itself.
  return impl->request(req, cb, closure, tag);
}

rt_errno RT_Consumer::cancel(int tag, void** closure) {
  RT_TRACE("RT_Consumer::cancel(" << tag << ", " << static_cast<const void*>(closure) << ")");
  if (!impl) return RT_E_INVAL;
  return impl->cancel(tag, closure);
}

RT_Consumer& RT_Consumer::get_default() {
  // The function-local static runs the lambda once; the global lock also guards default_consumer.
  static RT_Consumer& c = []() -> RT_Consumer& {
    pthread_mutex_lock(&vorn_global_lock_r);
    if (default_consumer == nullptr) default_consumer = new RT_Consumer;
    RT_Consumer* r = default_consumer;
    pthread_mutex_unlock(&vorn_global_lock_r);
    return *r;
  }();
  return c;
}

rt_errno RT_Consumer::lock() const {
  RT_TRACE("RT_Consumer::lock()");
  // Exposes the consumer's recursive lock, so a caller can group several calls; each lock() needs
  // one unlock().
  if (impl) impl->mu.lock();
  return RT_NO_ERROR;
}

rt_errno RT_Consumer::unlock() const {
  RT_TRACE("RT_Consumer::unlock()");
  if (impl) impl->mu.unlock();
  return RT_NO_ERROR;
}

rt_errno RT_Consumer::get_record(int tag, const RT_Record** r, void** closure) const {
  RT_TRACE("RT_Consumer::get_record(" << tag << ", " << static_cast<const void*>(r) << ", "
                                      << static_cast<const void*>(closure) << ")");
  if (!impl) return RT_E_INVAL;
  Guard g(impl->mu);
  return impl->get_record(tag, r, closure);
}

rt_errno RT_Consumer::get_record(int tag, RT_Record& r, void** closure) const {
  RT_TRACE("RT_Consumer::get_record(" << tag << ", " << static_cast<const void*>(&r) << ")");
  if (!impl) return RT_E_INVAL;
  Guard g(impl->mu);
  const RT_Record* p = nullptr;
  const rt_errno e = impl->get_record(tag, &p, closure);
  if (e != RT_NO_ERROR) return e;
  // Unlike the pointer form, an empty record counts as missing.
  if (p == nullptr || p->count() == 0) return RT_E_NOT_FOUND;
  r = *p;
  return RT_NO_ERROR;
}

size_t RT_Consumer::get_services(RT_Message* msg) const {
  RT_TRACE("RT_Consumer::get_services(" << static_cast<const void*>(msg) << ")");
  if (!impl) return 0;
  Guard g(impl->mu);
  return impl->get_services(msg);
}

rt_errno RT_Consumer::update_cb(int tag, MesgCB cb, void* closure, void** old_closure) {
  RT_TRACE("RT_Consumer::update_cb(" << tag << ", " << (cb != nullptr) << ", " << closure << ")");
  if (!impl) return RT_E_INVAL;
  Guard g(impl->mu);
  return impl->update_cb(tag, cb, closure, old_closure);
}

unsigned RT_Consumer::num_tags(unsigned* num_srv_subs) const {
  RT_TRACE("RT_Consumer::num_tags()");
  if (!impl) return 0;
  Guard g(impl->mu);
  return impl->num_tags(num_srv_subs);
}

int RT_Consumer::get_next_tag(int tag_after, unsigned* srv_tag) const {
  RT_TRACE("RT_Consumer::get_next_tag(" << tag_after << ")");
  if (!impl) return 0;
  Guard g(impl->mu);
  return impl->get_next_tag(tag_after, srv_tag);
}

size_t RT_Consumer::stat_get_num_messages_received() const {
  // The counter is read and reset without the lock.
  return impl ? impl->num_messages_received.load() : 0;
}

void RT_Consumer::stat_reset_num_messages_received() {
  if (impl) impl->num_messages_received = 0;
}

}  // namespace vorn
