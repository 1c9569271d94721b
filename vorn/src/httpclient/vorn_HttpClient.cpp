// Synchronous facade over the network thread's connection pool.
//
// Locking: the calling thread never holds m_lock while it posts to the
// network thread. Posting may wait for the network thread's creation lock,
// which its cleanup holds while it waits for the network thread to finish
// its tasks; a task that then waited for m_lock would never finish. Every
// wake-up is a broadcast: the response waiters and a reader of a streaming
// body share the one condition, and a single signal could wake the wrong one.
#include <vorn/HttpClient.h>

#include <vorn/Logger.h>
#include <vorn/private/NetThreadManager.h>
#include <vorn/sys/networking.h>

#include "httpclient/HttpClientTexts.h"

#include <pthread.h>

namespace vorn {

namespace {

void destroy_pool(void* p) {
  HttpConnectionPool* pool = static_cast<HttpConnectionPool*>(p);
  // Requests still in flight fail now, while their loop still exists.
  pool->stop();
  delete pool;
}

}  // namespace

HttpConnectionPool* network_thread_pool(NetThreadManager& manager) {
  if (manager.stopping()) return nullptr;
  HttpConnectionPool* pool = static_cast<HttpConnectionPool*>(manager.extension());
  if (pool == nullptr) {
    pool = new HttpConnectionPool(&manager.selector());
    manager.set_extension(pool, &destroy_pool);
  }
  return pool;
}

// --- call records ------------------------------------------------------------------

HttpClient::DPC::DPC(HttpClient* c)
    : client(c),
      request(nullptr),
      body(nullptr),
      size(0),
      status(HTTPCONTENTSTATUS_UNDEFINED),
      rtn(0),
      complete(false) {}

HttpClient::DPC::DPC(HttpClient* c, const HttpRequest2* r, HttpContentStatus s)
    : client(c), request(r), body(nullptr), size(0), status(s), rtn(0), complete(false) {}

HttpClient::DPC::DPC(HttpClient* c, const void* b, size_t n, HttpContentStatus s)
    : client(c), request(nullptr), body(b), size(n), status(s), rtn(0), complete(false) {}

HttpClient::DPC::~DPC() {
  // Read without the lock: the network thread may be finishing the record
  // right now, so the flag is read and written as an atomic.
  if (client == nullptr || __atomic_load_n(&complete, __ATOMIC_ACQUIRE)) return;
  // Only reached when the waiting thread is unwound by cancellation after
  // the record was posted: the network thread still holds its address.
  int old_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  client->m_lock.lock();
  while (!complete) {
    VORN_LOG(VORN_LOG_ERROR,
             HttpClientText::HC_THREAD_CANCELLED << static_cast<unsigned long>(pthread_self()));
    client->m_lock.wait();
  }
  client->m_lock.unlock();
  pthread_setcancelstate(old_state, nullptr);
}

// --- calling thread ----------------------------------------------------------------------

HttpClient::HttpClient() : m_lock(false), m_async_client(nullptr), m_rsp_header_rcvd(false) {}

HttpClient::~HttpClient() { cancel(); }

int HttpClient::run(void (*task)(NetThreadManager*, void*), DPC& dpc) {
  if (NetThreadManager::on_network_thread()) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::HC_ON_NETWORK_THREAD);
    dpc.complete = true;
    return SYS_ERROR_EINVAL;
  }
  // The wait below is the one place where the calling thread may be
  // cancelled: cancelled while posting it would leave the network thread's
  // creation lock held for ever.
  int cancel_state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  const int err = NetThreadManager::post_task(task, &dpc);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::HC_NO_NETWORK_THREAD << err);
    dpc.complete = true;
    pthread_setcancelstate(cancel_state, nullptr);
    return err;
  }
  // Scoped, so that a cancellation inside the wait (which returns with the
  // mutex held) releases it before the record's destructor takes it again
  // to wait for the network thread.
  ScopedLock l(m_lock);
  pthread_setcancelstate(cancel_state, nullptr);
  while (!dpc.complete) m_lock.wait();
  return dpc.rtn;
}

int HttpClient::send_header(const HttpRequest2& req, HttpContentStatus status) {
  DPC dpc(this, &req, status);
  return run(&HttpClient::send_header_dpc, dpc);
}

int HttpClient::send_body(const void* data, size_t size, HttpContentStatus status) {
  m_lock.lock();
  const bool outstanding = m_async_client != nullptr;
  m_lock.unlock();
  if (!outstanding) {
    VORN_LOG(VORN_LOG_ERROR, HttpClientText::HC_BODY_NO_REQUEST);
    return SYS_ERROR_EINVAL;
  }
  DPC dpc(this, data, size, status);
  return run(&HttpClient::send_body_dpc, dpc);
}

HttpResponse2* HttpClient::response() {
  ScopedLock l(m_lock);
  for (;;) {
    if (m_rsp_header_rcvd) return &m_response;
    if (m_async_client == nullptr) return nullptr;
    m_lock.wait();
  }
}

HttpResponse2* HttpClient::try_response(unsigned int max_wait_ms) {
  ScopedLock l(m_lock);
  if (m_rsp_header_rcvd) return &m_response;
  if (m_async_client == nullptr) return nullptr;
  m_lock.timedwait(max_wait_ms);
  return m_rsp_header_rcvd ? &m_response : nullptr;
}

void HttpClient::cancel() {
  m_lock.lock();
  const bool outstanding = m_async_client != nullptr;
  m_lock.unlock();
  if (!outstanding) return;
  DPC dpc(this);
  run(&HttpClient::send_cancel_dpc, dpc);
}

// --- network thread -------------------------------------------------------------------

void HttpClient::release_client() {
  if (m_async_client == nullptr) return;
  HttpConnectionPool::Client* c = m_async_client;
  m_async_client = nullptr;
  c->decrement_reference();
}

void HttpClient::finish(DPC& dpc) {
  __atomic_store_n(&dpc.complete, true, __ATOMIC_RELEASE);
  m_lock.broadcast();
}

void HttpClient::send_header_dpc(NetThreadManager* manager, void* p) {
  DPC& dpc = *static_cast<DPC*>(p);
  HttpClient* self = dpc.client;
  HttpConnectionPool* pool = network_thread_pool(*manager);
  ScopedLock l(self->m_lock);
  if (pool == nullptr) {
    dpc.rtn = SYS_ERROR_ECLOSED;
  } else {
    if (self->m_async_client == nullptr) self->m_async_client = pool->create_client(self);
    dpc.rtn =
        self->m_async_client->send_header(dpc.request->url().host(), *dpc.request, dpc.status);
  }
  self->m_rsp_header_rcvd = false;
  if (dpc.rtn != 0) self->release_client();
  self->finish(dpc);
}

void HttpClient::send_body_dpc(NetThreadManager*, void* p) {
  DPC& dpc = *static_cast<DPC*>(p);
  HttpClient* self = dpc.client;
  ScopedLock l(self->m_lock);
  dpc.rtn =
      self->m_async_client ? self->m_async_client->send_body(dpc.body, dpc.size, dpc.status) : 0;
  self->finish(dpc);
}

void HttpClient::send_cancel_dpc(NetThreadManager*, void* p) {
  DPC& dpc = *static_cast<DPC*>(p);
  HttpClient* self = dpc.client;
  ScopedLock l(self->m_lock);
  if (self->m_async_client != nullptr) {
    self->m_async_client->cancel();
    // A reader blocked on the body holds the lock's address and re-reads
    // the status when woken; the binding itself must go first, since
    // touching a bound body here would wait for the lock held right now.
    self->m_response.body().set_lock(nullptr);
    self->m_response.body().status(HTTPCONTENTSTATUS_ERROR);
    self->release_client();
  }
  self->finish(dpc);
}

void HttpClient::on_header(HttpConnectionPool::Client&, const HttpResponse2& rsp) {
  rsp.body().wait();
  ScopedLock l(m_lock);
  m_response.body().set_lock(nullptr);
  m_response = rsp;
  m_rsp_header_rcvd = true;
  if (rsp.body().status() != HTTPCONTENTSTATUS_CONTINUE)
    release_client();
  else
    m_response.body().set_lock(&m_lock);
  m_lock.broadcast();
}

void HttpClient::on_body(HttpConnectionPool::Client&, const char* data, size_t size,
                         HttpContentStatus status) {
  // A body still arriving is bound to m_lock: appending takes that lock
  // itself and wakes readers.
  m_response.body().append(data, size, status);
  ScopedLock l(m_lock);
  if (status != HTTPCONTENTSTATUS_CONTINUE) release_client();
  m_lock.broadcast();
}

}  // namespace vorn
