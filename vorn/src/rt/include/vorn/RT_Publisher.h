// vorn::RT_Publisher: publishes records to an RT message router over one TCP
// connection, as one service of a given kind. The application derives from it
// and implements handle_request; it owns threads and polling: it waits on
// getFD's socket (and for writability while output is queued) and calls
// dispatch_requests and flush. The publisher starts no thread or timer, sends
// no keepalive of its own and never reconnects by itself.
//
// Every operation holds the process-wide recursive lock vorn_global_lock_r
// (so handlers may call back into the publisher), except connect, which does
// its blocking TCP connect without it. A KILL from the router is returned by
// dispatch_requests as RT_E_SHUTDOWN: stopping is the application's decision.
//
// dispatch_requests walks every complete message it has buffered in one
// call, whatever one of them does, and returns the first failure (a KILL in
// preference). A read that finds the router gone returns the read's error,
// and a block it cannot follow (flagged) RT_E_PROTOCOL, on this call and
// every later one: the connection stays as it is until the application calls
// disconnect (and, if it wants, connect). Nothing the router sends behind a
// flagged block is kept. A final reply refused because the output is full
// leaves its request pending.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>
#include <vorn/RT_Request.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorn {

class RT_PublisherImpl;

class QRVQD_API RT_Publisher {
 public:
  enum Type { UNKNOWN = 63, INTERACTIVE = 105, BROADCAST = 98 };

  RT_Publisher();
  // Closes a connected socket (without a LOGOUT; call disconnect for that).
  virtual ~RT_Publisher();

  // Called for every accepted WATCH and SNAP; runs inside dispatch_requests.
  virtual int handle_request(const RT_Request& req, bool* complete) = 0;

  int set_connection_info(const char* conn_str, const char* service_name, Type serv_type);
  int set_connection_info(const std::string& conn_str, const std::string& service_name,
                          Type serv_type);
  int connect();
  int disconnect();
  int listen(int max_pend_requests, bool* complete);
  int service_disconnect(bool* complete);
  int getFD(int* read_socket, bool* write_flag);
  int dispatch_requests(bool* complete);
  int flush(bool* complete);
  int send_update(const RT_Message& msg, bool* complete, bool* on_watch);
  int send_reply(const RT_Request& req, const RT_Message& msg, bool* complete);
  int reply_cancel(const char* key, int key_sz, int tag, bool* complete);
  int reply_cancel(std::string key, int tag, bool* complete);
  bool is_connected() const;
  bool on_watch(const char* key, int key_sz) const;
  bool on_watch(const std::string& key) const;
  rt_errno lock() const;
  rt_errno unlock() const;
  void dump_wl(std::ostream& os) const;
  void set_base_cost(uint32_t cost);

  // Limits of the connection: the TCP connect waits at most kConnectTimeoutMs;
  // output waiting for the socket is kept up to kMaxQueuedOutput bytes, and a
  // send that would go beyond is refused with RT_E_RESOURCE.
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr size_t kMaxQueuedOutput = 32u << 20;

 private:
  friend class RT_PublisherImpl;
  // Called for every CANCEL after the publisher has processed it.
  virtual void on_cancel(const RT_Request& req);

  RT_Publisher(const RT_Publisher&);
  RT_Publisher& operator=(const RT_Publisher&);

  RT_PublisherImpl* impl;
};

}  // namespace vorn
