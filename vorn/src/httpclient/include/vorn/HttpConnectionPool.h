// Shares non-blocking HTTP client connections among many request issuers on
// one Selector2 loop. An issuer is a Client: one request at a time, the
// response through a Delegate, the connection handed back as soon as the
// response is complete. Idle connections are kept per host and reused, the
// most recently released first. Requests belong to groups (by default the
// URL's host:port); two water marks on the busy connections and a per-group
// limit decide whether a request goes out at once or waits in its group's
// bounded queue, and queued requests go out round-robin over the groups
// whenever a connection is released. The network thread and the HTTP
// service own pools; the synchronous HttpClient issues requests through one.
// Everything runs on the loop thread; nothing is locked.
#pragma once

#include <vorn/Export.h>
#include <vorn/HttpClientConnection.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <type_traits>

namespace vorn {

class Selector2;
class DynBuffer;

// Every count is taken literally and none means "no limit". A request that
// can neither go out nor wait is refused with 24: with connections_max or
// group_connections_max 0 nothing could ever send a queued request, so
// every request that does not go out at once is refused rather than queued
// (connections_max 0 refuses every request); group_queue_size_max 0 lets no
// request wait; connections_mid 0 applies the per-group limit as soon as
// one connection is busy. A negative count given as a signed number is 0.
struct QRVQD_API HttpConnectionPoolOptions {
  HttpConnectionPoolOptions();

  template <typename T, typename std::enable_if<
                            std::is_integral<T>::value && std::is_signed<T>::value, int>::type = 0>
  static size_t count(T n) {
    return n < 0 ? size_t{0} : static_cast<size_t>(n);
  }
  template <typename T, typename std::enable_if<
                            std::is_integral<T>::value && std::is_signed<T>::value, int>::type = 0>
  HttpConnectionPoolOptions& connections_max(T n) {
    return connections_max(count(n));
  }
  template <typename T, typename std::enable_if<
                            std::is_integral<T>::value && std::is_signed<T>::value, int>::type = 0>
  HttpConnectionPoolOptions& connections_mid(T n) {
    return connections_mid(count(n));
  }
  template <typename T, typename std::enable_if<
                            std::is_integral<T>::value && std::is_signed<T>::value, int>::type = 0>
  HttpConnectionPoolOptions& group_connections_max(T n) {
    return group_connections_max(count(n));
  }
  template <typename T, typename std::enable_if<
                            std::is_integral<T>::value && std::is_signed<T>::value, int>::type = 0>
  HttpConnectionPoolOptions& group_queue_size_max(T n) {
    return group_queue_size_max(count(n));
  }

  HttpConnectionPoolOptions& connections_max(size_t n) {
    m_connections_max = n;
    return *this;
  }
  HttpConnectionPoolOptions& connections_mid(size_t n) {
    m_connections_mid = n;
    return *this;
  }
  HttpConnectionPoolOptions& group_connections_max(size_t n) {
    m_group_connections_max = n;
    return *this;
  }
  HttpConnectionPoolOptions& group_queue_size_max(size_t n) {
    m_group_queue_size_max = n;
    return *this;
  }
  size_t connections_max() const { return m_connections_max; }
  size_t connections_mid() const { return m_connections_mid; }
  size_t group_connections_max() const { return m_group_connections_max; }
  size_t group_queue_size_max() const { return m_group_queue_size_max; }

  size_t m_connections_max;        // busy connections never exceed it; bound on busy + idle
  size_t m_connections_mid;        // above it the per-group limit applies to new requests
  size_t m_group_connections_max;  // requests of one group in flight
  size_t m_group_queue_size_max;   // requests of one group waiting; more are refused (24)
};

class QRVQD_API HttpConnectionPool {
 public:
  class Impl;
  class Connection;
  struct Group;
  class Client;

  // Implemented by request issuers; called on the loop thread.
  class QRVQD_API Delegate {
   public:
    virtual ~Delegate();
    virtual void on_header(Client& client, const HttpResponse2& rsp) = 0;
    virtual void on_body(Client& client, const char* data, size_t size,
                         HttpContentStatus status) = 0;
  };

  // Told once, when the whole response is in (or failed).
  class QRVQD_API ResponseDelegate : public Delegate {
   public:
    void on_header(Client& client, const HttpResponse2& rsp) override;
    void on_body(Client& client, const char* data, size_t size, HttpContentStatus status) override;
    virtual void on_response(Client& client) = 0;
  };

  class QRVQD_API Client : public HttpClientConnection::Delegate {
   public:
    // Reference count 1, held by the creator; adds a reference to the pool.
    Client(Impl* pool, HttpConnectionPool::Delegate* delegate);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // 0 when sent or queued; 22 for an empty host or group, 24 for a full
    // group queue, 32 once the pool's loop is gone, or the connection's error.
    int send_header(const std::string& group, const HttpRequest2& req, HttpContentStatus status);
    int send_header(const std::string& host, const std::string& group, const HttpRequest2& req,
                    HttpContentStatus status);
    int send_body(const void* data, size_t size, HttpContentStatus status);
    // Abandons the current request, queued or in flight, without callback.
    void cancel();

    int get_error() const;
    const HttpRequest2* request() const;
    const HttpResponse2* response() const;
    DynBuffer* response_content();
    const DynBuffer* response_content() const;
    HttpClientConnection* connection();
    const std::string& host() const { return m_host; }
    // Hands the lent connection back to the pool.
    void deallocate_connection();

    void increment_reference() { ++m_ref_count; }
    // Destroys the client when the count reaches zero.
    void decrement_reference();

    void on_header(HttpClientConnection& conn, const HttpResponse2& rsp) override;
    void on_body(HttpClientConnection& conn, const char* data, size_t n,
                 HttpContentStatus status) override;
    void on_close(HttpClientConnection& conn, int err) override;

   private:
    friend class Impl;
    ~Client() override;
    int admit(const std::string& host, const std::string& target, const std::string& group,
              const HttpRequest2& req, HttpContentStatus status);
    void finish_group();

    std::string m_host;
    Impl* m_pool;
    Connection* m_connection;
    Group* m_group;
    HttpConnectionPool::Delegate* m_delegate;
    HttpRequest2* m_request;
    size_t m_ref_count;
  };

  explicit HttpConnectionPool(Selector2* selector);
  HttpConnectionPool(Selector2* selector, const HttpConnectionPoolOptions& options);
  // Drops the pool object's reference; clients keep the implementation.
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  // Requests already queued that the new counts could never send (see the
  // options) fail at once through their delegates' on_header.
  void reset_options(const HttpConnectionPoolOptions& options);
  const HttpConnectionPoolOptions& options() const;
  Selector2* selector() const;
  Impl* impl() const { return m_impl; }
  // A new client with reference count 1 (the caller's).
  Client* create_client(Delegate* delegate);
  // For the owner of a loop that is going away: every request still queued
  // or in flight fails (its delegate gets an error response, so no waiter
  // is left behind), every connection is closed, and later requests are
  // refused with 32. Clients stay valid until their holders release them.
  void stop();

  size_t busy_connections() const;
  size_t free_connections() const;
  size_t queued_requests() const;
  size_t group_count() const;

 private:
  Impl* m_impl;
};

QRVQD_API std::ostream& operator<<(std::ostream& os, const HttpConnectionPool& pool);
QRVQD_API std::ostream& operator<<(std::ostream& os, const HttpConnectionPool::Impl& impl);

}  // namespace vorn
