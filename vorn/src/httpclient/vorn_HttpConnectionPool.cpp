// Connection pool: admission by water marks and group limits, bounded group
// queues dispatched round-robin, idle connections per host, and the shared
// reference-counted implementation that outlives the pool object while
// clients remain.
#include <vorn/HttpConnectionPool.h>

#include <vorn/Logger.h>
#include <vorn/Selector2.h>
#include <vorn/sys/networking.h>

#include "httpclient/HttpClientTexts.h"
#include "httpclient/http_client_detail.h"

#include <list>
#include <ostream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Trace-level debug output under the pool's subject; every argument is streamed into one message.
#define POOL_TRACE(...) \
  VORN_DEBUG_SUBJ(::vorn::DEB_TRACE, HttpClientText::POOL_SUBJECT, __VA_ARGS__)

namespace vorn {

typedef std::list<HttpConnectionPool::Connection*> ConnectionList;
// Per host, the idle connections as iterators into the free list, oldest first, so one connection
// can be unlinked from both lists in constant time through its stored iterators.
typedef std::list<ConnectionList::iterator> HostList;

// A request group: a FIFO of clients waiting for a connection, plus counters that admission and
// the dispatcher compare with the per-group limit. The requests in flight are m_total_req_count
// minus m_num_in_q.
struct HttpConnectionPool::Group {
  explicit Group(const std::string& name) : m_name(name), m_total_req_count(0), m_num_in_q(0) {}
  size_t total_request_count() const { return m_total_req_count; }
  size_t queue_size() const { return m_num_in_q; }
  const std::string& name() const { return m_name; }
  void push(Client* c) {
    m_queue.push_back(c);
    ++m_num_in_q;
  }
  // Linear scan; returns false and leaves the counter unchanged when the client isn't queued here.
  bool erase(Client* c) {
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
      if (*it == c) {
        m_queue.erase(it);
        --m_num_in_q;
        return true;
      }
    }
    return false;
  }
  // Precondition: the queue is non-empty; callers check m_num_in_q first.
  Client* pop() {
    Client* c = m_queue.front();
    m_queue.pop_front();
    --m_num_in_q;
    return c;
  }

  const std::string m_name;
  std::list<Client*> m_queue;
  size_t m_total_req_count;  // admitted and not finished, queued ones included
  size_t m_num_in_q;
};

// Wraps one HttpClientConnection. While it is lent, the connection's delegate is the client; while
// it is idle, the delegate is this object, so callbacks on an idle connection land in the
// overrides below.
class HttpConnectionPool::Connection : public HttpClientConnection::Delegate {
 public:
  Connection(const std::string& host, Impl* pool, Selector2* selector)
      : m_host(host), m_pool(pool), m_client(nullptr), m_connection(this, selector) {}

  void on_header(HttpClientConnection& conn, const HttpResponse2& rsp) override;
  void on_body(HttpClientConnection& conn, const char* data, size_t n,
               HttpContentStatus status) override;
  void on_close(HttpClientConnection& conn, int err) override;

  std::string m_host;
  Impl* m_pool;
  Client* m_client;
  // Points into m_busy_connections while lent and into m_free_connections while idle.
  ConnectionList::iterator m_list_iter;
  // Valid only while the connection is idle and listed under m_host.
  HostList::iterator m_host_iter;
  HttpClientConnection m_connection;
};

// Shared state behind the pool object and its clients, deleted when m_ref_count reaches zero. The
// owner holds one reference from construction and each client holds one more, so this state
// outlives the pool object until the last client is destroyed.
class HttpConnectionPool::Impl {
 public:
  // The free-connection map starts with 100 buckets. The round-robin cursor starts at the end of
  // the empty group set, and the count of 1 is the owner's reference.
  Impl(Selector2* selector, const HttpConnectionPoolOptions& options)
      : m_selector(selector),
        m_free_connection_map(100),
        m_next_group(m_queued_groups.end()),
        m_options(options),
        m_num_free_connections(0),
        m_num_busy_connections(0),
        m_total_queued(0),
        m_ref_count(1) {}
  ~Impl();

  void add_reference() { ++m_ref_count; }
  void release() {
    if (--m_ref_count == 0) delete this;
  }

  Group* allocate_group(const std::string& name);
  void drop_group_if_unused(Group* g);
  Connection* allocate_connection(const std::string& host, Client* client);
  void deallocate_connection(Connection* conn);
  void close_free_connection(Connection* conn);
  bool close_free_connection();
  void dispatch_queued_requests();
  void send_queued_request(Client* client);
  // Ends requests with an error answer: every request in flight and queued
  // (`queued_only` false), or only the queued ones.
  void fail_requests(bool queued_only, const char* reason);
  void stop();

  Selector2* m_selector;  // null once the owner stopped the pool
  ConnectionList m_busy_connections;
  ConnectionList m_free_connections;
  std::unordered_map<std::string, HostList> m_free_connection_map;
  std::unordered_map<std::string, Group*> m_group_map;
  // Names of the groups with queued clients, in sorted order; the dispatcher walks this set with
  // m_next_group.
  std::set<std::string> m_queued_groups;
  std::set<std::string>::iterator m_next_group;
  HttpConnectionPoolOptions m_options;
  size_t m_num_free_connections;
  size_t m_num_busy_connections;
  size_t m_total_queued;
  size_t m_ref_count;
  std::unordered_set<Client*> m_clients;
};

// --- options ---------------------------------------------------------------------

HttpConnectionPoolOptions::HttpConnectionPoolOptions()
    : m_connections_max(700),
      m_connections_mid(400),
      m_group_connections_max(50),
      m_group_queue_size_max(100) {}

// --- implementation ----------------------------------------------------------------

HttpConnectionPool::Impl::~Impl() {
  POOL_TRACE("~HttpConnectionPool this: " << this);
  // Only idle connections are deleted here. Each lent connection belongs to a client, which holds
  // a reference and returns its connection through cancel in its destructor before releasing.
  for (Connection* c : m_free_connections) {
    POOL_TRACE("free: " << c->m_host << "\n");
    delete c;
  }
  for (auto& g : m_group_map) delete g.second;
}

// Finds or creates the group and counts the new request in it, so a newly created group starts at
// one request.
HttpConnectionPool::Group* HttpConnectionPool::Impl::allocate_group(const std::string& name) {
  auto it = m_group_map.find(name);
  if (it == m_group_map.end()) it = m_group_map.emplace(name, new Group(name)).first;
  ++it->second->m_total_req_count;
  return it->second;
}

// A group lives only while it has requests: names come from URLs, and a pool
// that serves many hosts over its life must not keep one entry per host.
void HttpConnectionPool::Impl::drop_group_if_unused(Group* g) {
  // A group that still has requests or queued clients stays, so the group pointers held by clients
  // remain valid.
  if (g->m_total_req_count != 0 || g->m_num_in_q != 0) return;
  m_group_map.erase(g->m_name);
  delete g;
}

// Lends a connection to the client: the most recently freed idle one to the same host when there
// is one, else a new one. It is then listed as busy and recorded in the client.
HttpConnectionPool::Connection* HttpConnectionPool::Impl::allocate_connection(
    const std::string& host, Client* client) {
  Connection* conn = nullptr;
  auto hit = m_free_connection_map.find(host);
  if (hit != m_free_connection_map.end()) {
    // Taking from the back reuses the connection that has been idle for the shortest time. The
    // host entry is dropped once it is empty, so the map holds only hosts with idle connections.
    ConnectionList::iterator pos = hit->second.back();
    hit->second.pop_back();
    if (hit->second.empty()) m_free_connection_map.erase(hit);
    conn = *pos;
    m_free_connections.erase(pos);
    --m_num_free_connections;
    POOL_TRACE("reuse " << host << " processed: " << conn->m_connection.request_count());
  } else {
    conn = new Connection(host, this, m_selector);
    POOL_TRACE("allocate " << host);
  }
  conn->m_client = client;
  conn->m_list_iter = m_busy_connections.insert(m_busy_connections.end(), conn);
  client->m_connection = conn;
  ++m_num_busy_connections;
  // Only the excess over the bound is closed, oldest idle first.
  while (m_num_free_connections > 0 &&
         m_num_busy_connections + m_num_free_connections > m_options.m_connections_max)
    close_free_connection();
  // Example of the trimming above: with a maximum of 700, 699 busy and 3 idle, lending one more
  // gives 700 busy plus 3 idle, so all three idle ones are closed; busy connections are never
  // closed there.
  return conn;
}

// Takes a connection back from a client. It is closed if it still has a request outstanding, is
// dead, has no host, or belongs to a stopped pool; otherwise it goes to the end of the idle lists
// under the host it is actually connected to.
void HttpConnectionPool::Impl::deallocate_connection(Connection* conn) {
  m_busy_connections.erase(conn->m_list_iter);
  --m_num_busy_connections;
  HttpClientConnection& hc = conn->m_connection;
  if (hc.request_outstanding() || hc.dead() || hc.host().empty() || m_selector == nullptr) {
    if (hc.request_outstanding())
      VORN_LOG(VORN_LOG_ERROR, HttpClientText::POOL_RELEASED_BUSY << conn->m_host);
    else
      POOL_TRACE("closed " << conn->m_host);
    conn->m_client = nullptr;
    // With the pool's Connection restored as delegate, callbacks from this connection no longer
    // reach the client that gave it back.
    hc.delegate(conn);
    // While the pool runs, deletion is handed to the selector's deferred_delete; after stop there
    // is no selector, so the connection is deleted at once.
    if (m_selector != nullptr)
      m_selector->deferred_delete(conn, "HttpConnectionPool Connection", __FILE__, __LINE__);
    else
      delete conn;
  } else {
    POOL_TRACE("deallocate " << conn->m_host);
    // The idle entry is keyed by hc.host(), which is what allocate_connection later matches
    // against a request's target.
    conn->m_host = hc.host();
    conn->m_client = nullptr;
    hc.delegate(conn);
    conn->m_list_iter = m_free_connections.insert(m_free_connections.end(), conn);
    HostList& hl = m_free_connection_map[conn->m_host];
    conn->m_host_iter = hl.insert(hl.end(), conn->m_list_iter);
    ++m_num_free_connections;
  }
  // This is the only caller of dispatch_queued_requests, so queued requests move only when some
  // connection is returned and frees a busy slot.
  if (m_total_queued != 0) dispatch_queued_requests();
}

// Unlinks an idle connection from its host list and the free list, then deletes it. The idle
// callbacks below also use it when an idle connection reports a header, a body or a close.
void HttpConnectionPool::Impl::close_free_connection(Connection* conn) {
  auto hit = m_free_connection_map.find(conn->m_host);
  if (hit != m_free_connection_map.end()) {
    hit->second.erase(conn->m_host_iter);
    if (hit->second.empty()) m_free_connection_map.erase(hit);
  }
  m_free_connections.erase(conn->m_list_iter);
  --m_num_free_connections;
  delete conn;
}

// Closes the oldest idle connection, at the front of the free list. Returns false when none is
// idle, which ends the draining loop in stop.
bool HttpConnectionPool::Impl::close_free_connection() {
  if (m_free_connections.empty()) return false;
  close_free_connection(m_free_connections.front());
  return true;
}

// Sends queued requests round-robin over the group names, at most one per group per step, from the
// cursor to the end of the set. It doesn't wrap within one call. Example: with groups a, b and c,
// the cursor at b and two slots free, it sends one request of b and one of c, then stops; a later
// call resumes from a.
void HttpConnectionPool::Impl::dispatch_queued_requests() {
  // After stop nothing is sent; the queued clients were failed by fail_requests.
  if (m_selector == nullptr) return;
  if (m_next_group == m_queued_groups.end()) m_next_group = m_queued_groups.begin();
  while (m_next_group != m_queued_groups.end() &&
         m_num_busy_connections < m_options.m_connections_max) {
    // The name is copied because the set entry it comes from may be erased below.
    const std::string name = *m_next_group;
    auto git = m_group_map.find(name);
    // Stale names, of groups that were dropped or emptied, are removed as the cursor meets them.
    if (git == m_group_map.end() || git->second->m_num_in_q == 0) {
      m_next_group = m_queued_groups.erase(m_next_group);
      continue;
    }
    Group* g = git->second;
    ++m_next_group;
    // A group at its limit of requests in flight is passed over, and its clients stay queued for a
    // later pass. Example: a total of 53 with 3 queued is 50 in flight, which meets a limit of 50.
    if (g->m_total_req_count - g->m_num_in_q >= m_options.m_group_connections_max) continue;
    Client* c = g->pop();
    --m_total_queued;
    if (g->m_num_in_q == 0) {
      // The iterator already moved past this name, so erasing it is safe.
      m_queued_groups.erase(name);
    }
    send_queued_request(c);
  }
}

// Sends a client's queued request. The client gives up its stored copy, so from then on its
// send_body, request and cancel use the lent connection instead.
void HttpConnectionPool::Impl::send_queued_request(Client* client) {
  HttpRequest2* copy = client->m_request;
  client->m_request = nullptr;
  // Same target rule as at admission: the proxy when the request names one, else the host recorded
  // for the client.
  const std::string target = copy->proxy().empty() ? client->m_host : copy->proxy();
  Connection* conn = allocate_connection(target, client);
  conn->m_connection.delegate(client);
  VORN_LOG(VORN_LOG_INFO, HttpClientText::POOL_SENDING_QUEUED << copy->url().to_string());
  // The body status saved at queueing time tells the connection whether more body follows. A
  // failure here is only logged, and the copy is freed either way.
  const int err = conn->m_connection.send_header(target, *copy, copy->body().status());
  if (err != 0)
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::CC_REQUEST_PREFIX << copy->url().to_string()
                                                               << HttpClientText::POOL_ERR << err);
  delete copy;
}

void HttpConnectionPool::Impl::fail_requests(bool queued_only, const char* reason) {
  // No issuer may wait for an answer that can no longer come. Delegates
  // may release their clients from inside the callback, so each one is
  // looked up again.
  add_reference();
  // The reference taken just before keeps this object alive if a delegate destroys the last client
  // after the owner has released its own.
  std::vector<Client*> clients(m_clients.begin(), m_clients.end());
  for (Client* c : clients) {
    // Clients without a group have nothing outstanding. In the queued-only case, a client with no
    // stored copy has its request on a connection and keeps it.
    if (m_clients.count(c) == 0 || c->m_group == nullptr) continue;
    if (queued_only && c->m_request == nullptr) continue;
    // The client's own reference keeps it alive through cancel and the delegate call. Cancel
    // returns its connection or queue slot and ends its group count, so the delegate sees a client
    // with no request behind the error answer.
    c->increment_reference();
    c->cancel();
    // The answer is synthetic: a socket-error status with the given reason and a body already
    // marked as failed, so a ResponseDelegate reports it at once through on_response.
    HttpResponse2 rsp;
    rsp.status(HTTPSTATUS_SOCKET_ERROR).reason(reason);
    rsp.body().status(HTTPCONTENTSTATUS_ERROR);
    if (c->m_delegate) c->m_delegate->on_header(*c, rsp);
    c->decrement_reference();
  }
  release();
}

// Runs once; later calls return at once.
void HttpConnectionPool::Impl::stop() {
  if (m_selector == nullptr) return;
  // Clearing the selector first means the cancels below close connections instead of idling them,
  // the dispatcher sends nothing, and admit refuses new requests.
  m_selector = nullptr;
  // This reference is held until the idle connections are closed, since delegates may destroy the
  // last clients while they are being failed.
  add_reference();
  fail_requests(false, HttpClientText::POOL_STOPPED);
  while (close_free_connection()) {
  }
  release();
}

// --- connection callbacks while idle -----------------------------------------------------

void HttpConnectionPool::Connection::on_header(HttpClientConnection&, const HttpResponse2&) {
  // An idle connection has no request, so any header here is unexpected: panic_now is called and
  // the connection is removed from the pool, as in on_body.
  detail::panic_now(HttpClientText::POOL_SPURIOUS_HEADER + m_host, __FILE__, __LINE__);
  m_pool->close_free_connection(this);
}

void HttpConnectionPool::Connection::on_body(HttpClientConnection&, const char*, size_t,
                                             HttpContentStatus) {
  detail::panic_now(HttpClientText::POOL_SPURIOUS_BODY + m_host, __FILE__, __LINE__);
  m_pool->close_free_connection(this);
}

void HttpConnectionPool::Connection::on_close(HttpClientConnection&, int err) {
  // An idle connection that closes is removed and deleted, so it is never lent again.
  POOL_TRACE("free " << m_host << " e:" << err);
  m_pool->close_free_connection(this);
}

// --- client ------------------------------------------------------------------------------

HttpConnectionPool::Client::Client(Impl* pool, HttpConnectionPool::Delegate* delegate)
    : m_pool(pool),
      m_connection(nullptr),
      m_group(nullptr),
      m_delegate(delegate),
      m_request(nullptr),
      m_ref_count(1) {
  // Each client holds a pool reference and is registered so that fail_requests can reach it.
  m_pool->add_reference();
  m_pool->m_clients.insert(this);
}

HttpConnectionPool::Client::~Client() {
  // Cancel returns any connection or queue slot first. The release after it may delete the shared
  // state when this client was its last holder.
  cancel();
  m_pool->m_clients.erase(this);
  m_pool->release();
}

void HttpConnectionPool::Client::decrement_reference() {
  // Starts at 1 from construction. The callbacks below raise it around delegate calls, so a
  // delegate that drops its own reference doesn't delete the client mid-call.
  if (--m_ref_count == 0) delete this;
}

// Takes the host from the URL, else from a non-empty Host header, else from the previous request.
// An empty group name becomes the URL host or that host, and a proxy, when set, becomes the
// target. Example: URL host a with proxy p and no group gives host a, group a and target p.
int HttpConnectionPool::Client::send_header(const std::string& group, const HttpRequest2& req,
                                            HttpContentStatus status) {
  std::string host = m_host;
  if (!req.url().host().empty()) {
    host = req.url().host();
  } else {
    std::string h;
    if (req.header().get_lower("host", &h) && !h.empty()) host = h;
  }
  std::string name = group;
  if (name.empty()) name = req.url().host().empty() ? host : req.url().host();
  const std::string target = req.proxy().empty() ? host : req.proxy();
  return admit(host, target, name, req, status);
}

// Host and group are both given and required. No proxy applies here, so the target is the host
// itself.
int HttpConnectionPool::Client::send_header(const std::string& host, const std::string& group,
                                            const HttpRequest2& req, HttpContentStatus status) {
  if (host.empty()) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::POOL_EMPTY_HOST);
    return SYS_ERROR_EINVAL;
  }
  if (group.empty()) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::POOL_EMPTY_GROUP);
    return SYS_ERROR_EINVAL;
  }
  return admit(host, host, group, req, status);
}

// Sends at once, queues or refuses. A client carries at most one request, so a previous one is
// cancelled first.
int HttpConnectionPool::Client::admit(const std::string& host, const std::string& target,
                                      const std::string& group, const HttpRequest2& req,
                                      HttpContentStatus status) {
  Impl& pool = *m_pool;
  if (pool.m_selector == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::POOL_NO_LOOP << req.url().to_string());
    return SYS_ERROR_ECLOSED;
  }
  if (m_group != nullptr) {
    // For the warning only: the queued copy if there is one, else the request on the lent
    // connection.
    const HttpRequest2* old =
        m_request ? m_request : (m_connection ? m_connection->m_connection.request() : nullptr);
    VORN_LOG(VORN_LOG_WARN, HttpClientText::POOL_ASSIGNED
                                << (old ? old->url().to_string() : std::string())
                                << HttpClientText::POOL_NEW_URL << req.url().to_string());
    cancel();
  }
  m_host = host;
  // The group now counts this request, so the limit test below includes it; each refusal path
  // undoes the count with finish_group.
  Group* g = pool.allocate_group(group);
  m_group = g;
  const HttpConnectionPoolOptions& o = pool.m_options;
  // A direct send needs an empty group queue, so a group's requests keep their order. It also
  // needs a busy count below the maximum, and either a pool at or under the middle mark or a group
  // within its limit. Example: with mid 400, max 700 and a group limit of 50, at 500 busy a
  // group's fiftieth concurrent request is sent and its fifty-first is queued; at 300 busy any
  // group sends.
  if (g->m_num_in_q == 0 && pool.m_num_busy_connections < o.m_connections_max &&
      (pool.m_num_busy_connections <= o.m_connections_mid ||
       g->m_total_req_count <= o.m_group_connections_max)) {
    // A connection still held from an earlier exchange is reused when it is idle and already
    // connected to the target. That path bypasses allocate_connection and leaves the busy count
    // unchanged.
    if (m_connection != nullptr) {
      HttpClientConnection& hc = m_connection->m_connection;
      if (hc.request_outstanding()) {
        VORN_LOG(VORN_LOG_ERROR, HttpClientText::POOL_ASSIGNED << hc.request()->url().to_string()
                                                               << HttpClientText::POOL_NEW_URL
                                                               << req.url().to_string());
        hc.cancel();
        deallocate_connection();
      } else if (hc.host() == target) {
        return hc.send_header(target, req, status);
      } else {
        deallocate_connection();
      }
    }
    Connection* conn = pool.allocate_connection(target, this);
    conn->m_connection.delegate(this);
    return conn->m_connection.send_header(target, req, status);
  }
  // With no connection allowed at all, or no request of a group in flight,
  // nothing ever takes a request out of the queue: it is refused now
  // rather than left waiting for ever.
  if (o.m_connections_max == 0 || o.m_group_connections_max == 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::POOL_NO_CONNECTION_ALLOWED
                                 << group << HttpClientText::POOL_REQ_TAIL
                                 << req.url().to_string());
    finish_group();
    return SYS_ERROR_ELIMIT;
  }
  // The queue bound applies per group; the request counted above is released before refusing.
  if (g->m_num_in_q >= o.m_group_queue_size_max) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::POOL_QUEUE_LIMIT
                                 << group << HttpClientText::POOL_QUEUE_LIMIT_REQ
                                 << req.url().to_string());
    finish_group();
    return SYS_ERROR_ELIMIT;
  }
  VORN_LOG(VORN_LOG_WARN, HttpClientText::POOL_QUEUEING << group << HttpClientText::CC_URL
                                                        << req.url().to_string());
  // A queued request is stored as a copy together with its body status, so the caller's request
  // may go away. Send_body appends to this copy until dispatch.
  m_request = new HttpRequest2(req);
  m_request->body().status(status);
  ++pool.m_total_queued;
  pool.m_queued_groups.insert(group);
  g->push(this);
  // 0 means accepted, not sent: the header leaves only when dispatch_queued_requests picks this
  // client.
  return 0;
}

// The body goes to the lent connection, else onto the queued copy.
int HttpConnectionPool::Client::send_body(const void* data, size_t size, HttpContentStatus status) {
  if (m_connection != nullptr) return m_connection->m_connection.send_body(data, size, status);
  if (m_request != nullptr) {
    m_request->body().append(data, size, status);
    return 0;
  }
  VORN_LOG(VORN_LOG_ERROR, HttpClientText::POOL_BODY_NO_REQUEST);
  return SYS_ERROR_EINVAL;
}

// Ends this client's share of its group once; a second call finds m_group null and does nothing.
void HttpConnectionPool::Client::finish_group() {
  Group* g = m_group;
  if (g == nullptr) return;
  m_group = nullptr;
  --g->m_total_req_count;
  m_pool->drop_group_if_unused(g);
}

// Returns whatever the client holds, either a lent connection or a queued copy with its queue
// slot, then ends its group count. With nothing held, only finish_group runs.
void HttpConnectionPool::Client::cancel() {
  Group* g = m_group;
  if (m_connection != nullptr) {
    m_connection->m_connection.cancel();
    deallocate_connection();
  } else if (m_request != nullptr) {
    Impl& pool = *m_pool;
    --pool.m_total_queued;
    if (g != nullptr) {
      g->erase(this);
      // When the group's queue empties, its name leaves the set. If the cursor points at that
      // name, the cursor moves on first so it stays valid.
      if (g->m_num_in_q == 0) {
        if (pool.m_next_group != pool.m_queued_groups.end() && *pool.m_next_group == g->m_name)
          ++pool.m_next_group;
        pool.m_queued_groups.erase(g->m_name);
      }
    }
    // The copy goes through the selector's deferred_delete while the pool runs, and is deleted
    // directly after stop.
    if (pool.m_selector != nullptr)
      pool.m_selector->deferred_delete(m_request, "HttpConnectionPool Request", __FILE__, __LINE__);
    else
      delete m_request;
    m_request = nullptr;
  }
  finish_group();
}

// 0 while the request is queued or no connection is lent.
int HttpConnectionPool::Client::get_error() const {
  return m_connection ? m_connection->m_connection.get_error() : 0;
}

// The lent connection's request, else the queued copy, else null.
const HttpRequest2* HttpConnectionPool::Client::request() const {
  if (m_connection) return m_connection->m_connection.request();
  return m_request;
}

// Null unless a connection is lent; the same holds for the response content and connection
// accessors below.
const HttpResponse2* HttpConnectionPool::Client::response() const {
  return m_connection ? m_connection->m_connection.response() : nullptr;
}

DynBuffer* HttpConnectionPool::Client::response_content() {
  return m_connection ? m_connection->m_connection.response_content() : nullptr;
}

const DynBuffer* HttpConnectionPool::Client::response_content() const {
  return m_connection ? static_cast<const HttpClientConnection&>(m_connection->m_connection)
                            .response_content()
                      : nullptr;
}

HttpClientConnection* HttpConnectionPool::Client::connection() {
  return m_connection ? &m_connection->m_connection : nullptr;
}

// M_connection is cleared before the pool takes the connection back, since the pool may dispatch
// other queued clients from inside that call.
void HttpConnectionPool::Client::deallocate_connection() {
  Connection* conn = m_connection;
  if (conn == nullptr) return;
  m_connection = nullptr;
  m_pool->deallocate_connection(conn);
}

// A header with no body to follow ends the group count before the delegate runs, freeing a group
// slot. After the delegate, the connection is returned unless the delegate started a new request
// on it; on_body follows the same steps.
void HttpConnectionPool::Client::on_header(HttpClientConnection&, const HttpResponse2& rsp) {
  if (rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE) finish_group();
  ++m_ref_count;
  if (m_delegate) m_delegate->on_header(*this, rsp);
  if (m_connection != nullptr && !m_connection->m_connection.request_outstanding())
    deallocate_connection();
  decrement_reference();
}

void HttpConnectionPool::Client::on_body(HttpClientConnection&, const char* data, size_t n,
                                         HttpContentStatus status) {
  if (status != HTTPCONTENTSTATUS_CONTINUE) finish_group();
  ++m_ref_count;
  if (m_delegate) m_delegate->on_body(*this, data, n, status);
  if (m_connection != nullptr && !m_connection->m_connection.request_outstanding())
    deallocate_connection();
  decrement_reference();
}

// Failures of a lent connection arrive as its final header or body callback.
void HttpConnectionPool::Client::on_close(HttpClientConnection&, int) {}

// --- delegates --------------------------------------------------------------------------

HttpConnectionPool::Delegate::~Delegate() {}

// A response whose header already ends it reaches on_response here; otherwise on_body calls it
// when the last chunk arrives.
void HttpConnectionPool::ResponseDelegate::on_header(Client& client, const HttpResponse2& rsp) {
  rsp.body().wait();
  if (rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE) on_response(client);
}

// Chunks are appended to the lent connection's buffer. The client returns that connection only
// after this callback, so on_response can still read the buffer. On_response runs on any final
// status.
void HttpConnectionPool::ResponseDelegate::on_body(Client& client, const char* data, size_t size,
                                                   HttpContentStatus status) {
  DynBuffer* content = client.response_content();
  if (content != nullptr && size > 0) content->append(data, size);
  if (status != HTTPCONTENTSTATUS_CONTINUE) on_response(client);
}

// --- pool object ---------------------------------------------------------------------------

HttpConnectionPool::HttpConnectionPool(Selector2* selector)
    : m_impl(new Impl(selector, HttpConnectionPoolOptions())) {}

// Both constructors create a fresh shared state holding the owner's reference.
HttpConnectionPool::HttpConnectionPool(Selector2* selector,
                                       const HttpConnectionPoolOptions& options)
    : m_impl(new Impl(selector, options)) {}

// Only the owner's reference is released. The pool isn't stopped, so clients still alive can keep
// sending through the selector.
HttpConnectionPool::~HttpConnectionPool() { m_impl->release(); }

// Options are replaced as a whole and apply to later admissions and dispatches. Lent connections
// above a lowered maximum are not closed, and queued requests move only when a connection is next
// returned.
void HttpConnectionPool::reset_options(const HttpConnectionPoolOptions& options) {
  m_impl->m_options = options;
  // Requests already queued could never be sent under such counts.
  if (m_impl->m_total_queued != 0 &&
      (options.m_connections_max == 0 || options.m_group_connections_max == 0))
    m_impl->fail_requests(true, HttpClientText::POOL_NO_CONNECTION_LEFT);
}

const HttpConnectionPoolOptions& HttpConnectionPool::options() const { return m_impl->m_options; }

// Null after stop.
Selector2* HttpConnectionPool::selector() const { return m_impl->m_selector; }

// The client starts with one reference, held by the caller and dropped with decrement_reference.
HttpConnectionPool::Client* HttpConnectionPool::create_client(Delegate* delegate) {
  return new Client(m_impl, delegate);
}

void HttpConnectionPool::stop() { m_impl->stop(); }

// Live counters; group_count counts only groups that currently have requests.
size_t HttpConnectionPool::busy_connections() const { return m_impl->m_num_busy_connections; }
size_t HttpConnectionPool::free_connections() const { return m_impl->m_num_free_connections; }
size_t HttpConnectionPool::queued_requests() const { return m_impl->m_total_queued; }
size_t HttpConnectionPool::group_count() const { return m_impl->m_group_map.size(); }

// Lists each busy connection with its current URL and each idle one with its last URL, then the
// totals. A dead connection is tagged ERROR when busy and DEAD when idle.
std::ostream& operator<<(std::ostream& os, const HttpConnectionPool::Impl& impl) {
  for (const HttpConnectionPool::Connection* c : impl.m_busy_connections) {
    const HttpClientConnection& hc = c->m_connection;
    os << "  " << c->m_host << (hc.dead() ? " [ERROR]" : " [BUSY]") << " host: " << hc.host()
       << " url: " << hc.request()->url().to_string() << "\n";
  }
  for (const HttpConnectionPool::Connection* c : impl.m_free_connections) {
    const HttpClientConnection& hc = c->m_connection;
    os << "  " << c->m_host << (hc.dead() ? " [DEAD]" : " [IDLE]") << " host: " << hc.host()
       << " last_url: " << hc.request()->url().to_string() << "\n";
  }
  os << "Total Busy: " << impl.m_num_busy_connections << " free: " << impl.m_num_free_connections
     << " queued: " << impl.m_total_queued << std::endl;
  return os;
}

std::ostream& operator<<(std::ostream& os, const HttpConnectionPool& pool) {
  // Prints the shared state through impl().
  return os << *pool.impl();
}

}  // namespace vorn
