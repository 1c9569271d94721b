// Synchronous HTTP client for any thread: each call becomes a small record
// posted to the process-wide network thread, where the request runs through
// that thread's connection pool; the caller waits on the client's own
// condition lock. response() returns once the header is in (null when the
// request could not be started or was cancelled); a body that is still
// arriving keeps filling behind it, and reading it blocks until the rest is
// there. Not for use on the network thread itself. Users: the directory
// client and the central log client.
#pragma once

#include <vorn/Export.h>
#include <vorn/HttpConnectionPool.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/detail/Lock.h>

#include <cstddef>
#include <string>

namespace vorn {

class NetThreadManager;
class HttpRequest;
class HttpResponse;

class QRVQD_API HttpClient : public HttpConnectionPool::Delegate {
 public:
  typedef HttpResponse2 Response;

  // One call of the calling thread, on its stack until the task has run.
  struct QRVQD_API DPC {
    explicit DPC(HttpClient* c);
    DPC(HttpClient* c, const HttpRequest2* r, HttpContentStatus s);
    DPC(HttpClient* c, const void* b, size_t n, HttpContentStatus s);
    // Should the calling thread be cancelled while it waits, the record
    // stays valid until the network thread is done with it.
    ~DPC();

    HttpClient* client;
    const HttpRequest2* request;
    const void* body;
    size_t size;
    HttpContentStatus status;
    int rtn;
    bool complete;
  };

  HttpClient();
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // 0 when the request was sent or queued; otherwise the pool's error, the
  // error starting the network thread, or 22 on the network thread.
  int send_header(const HttpRequest2& req, HttpContentStatus status);
  // 22 when no request is outstanding.
  int send_body(const void* data, size_t size, HttpContentStatus status);
  // Waits for the header; null when no request is outstanding and no header
  // arrived (a failed start, a cancel).
  HttpResponse2* response();
  // Waits at most once, up to max_wait_ms; null when the header is not in.
  HttpResponse2* try_response(unsigned int max_wait_ms);
  // Abandons the outstanding request; a reader of its body stops.
  void cancel();

  // First-generation calls: each runs one request on a fresh blocking
  // HttpClient3 on the calling thread (not the network thread, not this
  // object's state) and copies status, reason and body into `response`.
  // Both return what HttpClient3::send_request returns.
  // A GET (HTTP/1.0, "Connection: close") for an escaped absolute URL.
  int send_request(const std::string& escaped_url, HttpResponse& response, int timeout_seconds);
  // The first-generation request, sent with "Connection: close".
  int send_request(HttpRequest& request, HttpResponse& response, int timeout_seconds);

  // Network thread.
  static void send_header_dpc(NetThreadManager* manager, void* dpc);
  static void send_body_dpc(NetThreadManager* manager, void* dpc);
  static void send_cancel_dpc(NetThreadManager* manager, void* dpc);
  void on_header(HttpConnectionPool::Client& client, const HttpResponse2& rsp) override;
  void on_body(HttpConnectionPool::Client& client, const char* data, size_t size,
               HttpContentStatus status) override;

 private:
  int run(void (*task)(NetThreadManager*, void*), DPC& dpc);
  void release_client();
  void finish(DPC& dpc);

  Response m_response;
  ConditionLock m_lock;
  HttpConnectionPool::Client* m_async_client;
  bool m_rsp_header_rcvd;
};

// The connection pool of the network thread, created on first use; null
// once the thread is being torn down. Network thread only.
QRVQD_API HttpConnectionPool* network_thread_pool(NetThreadManager& manager);

}  // namespace vorn
