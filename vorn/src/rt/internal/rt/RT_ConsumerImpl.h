// The state behind vorn::RT_Consumer: connection flags, the client and
// server subscription tables with their free tag lists, the (service, key)
// map, the offered services and the connection. Every member runs under the
// implementation's recursive lock; callbacks run with it held.
#pragma once

#include <vorn/RT_Consumer.h>
#include <vorn/StatsManager.h>

#include "rt/ConsumerConnection.h"
#include "rt/rt_log_limits.h"

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn {

typedef std::pair<std::string, std::string> SrvKey;

struct SrvKeyHasher {
  size_t operator()(const SrvKey& k) const {
    uint64_t h = 0;
    for (char c : k.first) h = 5 * h + static_cast<uint64_t>(static_cast<int64_t>(c));
    for (char c : k.second) h = 5 * h + static_cast<uint64_t>(static_cast<int64_t>(c));
    return static_cast<size_t>(h);
  }
};

typedef std::unordered_map<SrvKey, int, SrvKeyHasher> SubscriptionMap;
typedef std::set<std::string> ServiceSet;

struct ClntSubscription {
  int tag = -1;
  int srv_tag = 0;
  RT_Request req;
  RT_Consumer::MesgCB cb = nullptr;
  void* closure = nullptr;
  std::list<int>::iterator tag_pointer;
};

struct SrvSubscription {
  enum State {
    STATE_EMPTY = 0,
    STATE_PENDING_SERVICE_ATTACH = 1,
    STATE_PENDING_CONNECT = 2,
    STATE_CONNECTED = 3,
    STATE_STALE_CONNECTED = 4,
    STATE_PENDING_DISCONNECT = 5,
    STATE_STALE_DISCONNECTED = 6,
    STATE_DISCONNECTED = 7
  };
  SrvSubscription() : rec(new RT_Record) {}
  ~SrvSubscription() { delete rec; }
  SrvSubscription(const SrvSubscription&) = delete;
  SrvSubscription& operator=(const SrvSubscription&) = delete;

  // The record holds an image or a message (the record handle cannot say).
  bool has_content() const { return rec_filled; }
  void clear_record() {
    rec->clear();
    rec_filled = false;
  }

  int tag = -1;
  char in_cb = 0;
  State state = STATE_EMPTY;
  std::list<int> clnt_tags;
  std::string service;
  std::string key;
  RT_Record* rec;
  bool rec_filled = false;
};

// A recursive mutex that knows how deep its owner holds it, so that the
// consumer can let go of it completely before it joins its thread.
class ConsumerLock {
 public:
  void lock() {
    m_mu.lock();
    ++m_depth;
  }
  void unlock() {
    --m_depth;
    m_mu.unlock();
  }
  // Only meaningful for the thread that holds the lock.
  int depth() const { return m_depth; }

 private:
  std::recursive_mutex m_mu;
  int m_depth = 0;
};

class RT_ConsumerImpl : public StatsClient {
 public:
  RT_ConsumerImpl();
  ~RT_ConsumerImpl() override;

  void on_print_stats(std::ostream& os, sys_time_t ctime, int delta) override;
  void on_clear_stats(sys_time_t ctime) override;

  virtual rt_errno cancel(int tag, void** closure);
  virtual rt_errno cancel(const int* tags, void*** closures, size_t array_len);
  virtual rt_errno request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, int* tag);
  virtual rt_errno request(RT_Request* const* reqs, RT_Consumer::MesgCB cb, void* const* closures,
                           int* const* tag_ptrs, size_t array_len);

  // connect / disconnect (lock held once by the caller)
  rt_errno connect(bool async_connect);
  rt_errno disconnect(bool keep_registrations);
  // Closes the connection with every level of the lock let go, so that a
  // hook on the communication thread waiting for it cannot deadlock.
  void close_connection_unlocked(bool wakeup_dispatch);

  // dispatch
  rt_errno dispatch(int max_wait_time_in_ms, size_t max_messages);

  // services and recovery
  void insert_services(const RT_Message* msg);
  void remove_services(const RT_Message* msg);
  void reconnect_services(const RT_Message* msg);
  rt_errno disconnect_services(const RT_Message* msg);
  void handle_server_reconnect(const std::string& serv_name);
  rt_errno handle_server_disconnect(const std::string& serv_name);
  size_t get_services(RT_Message* msg) const;

  // subscriptions
  rt_errno request_internal(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure, int* tag,
                            RT_RequestRep*& tagged_req);
  rt_errno cancel_internal(int tag, void** closure);
  rt_errno cancel_client(ClntSubscription& clnt_s, void** closure);
  rt_errno cancel_server(int srv_tag);
  rt_errno invoke_cb(SrvSubscription* srv_s, RT_Consumer::MesgCB cb, int clnt_tag, RT_Message* msg,
                     RT_Record* rec, void* closure);
  void clear_server_subs();
  void clear_clnt_subs();
  void reset_tables();
  rt_errno update_cb(int clnt_tag, RT_Consumer::MesgCB cb, void* closure, void** old_closure);
  rt_errno get_record(int clnt_tag, const RT_Record** r, void** closure) const;
  int get_next_tag(int tag_after, unsigned* srv_tag) const;
  unsigned num_tags(unsigned* num_srv_subs) const;
  bool valid_clnt_tag(int tag) const;
  int take_srv_tag();
  void release_srv_slot(int srv_tag);

  mutable ConsumerLock mu;
  bool caching_enabled = true;
  bool is_connected = false;
  bool is_opened = false;
  bool in_dispatch = false;
  uint32_t num_disconnects = 0;
  ConsumerConnection connection;
  sys_socket_t notify_fd = -1;
  void* window_id = nullptr;
  RT_Consumer::CtrlCB connection_ctrl_cb = nullptr;
  void* conn_ctrl_closure = nullptr;
  std::vector<int> cb_tags;
  SubscriptionMap srv_sub_map;
  ServiceSet available_services;
  std::vector<SrvSubscription*> srv_subs;
  std::vector<int> free_srv_tags;
  std::vector<ClntSubscription*> clnt_subs;
  std::vector<int> free_clnt_tags;
  std::string default_service = "QRV1";
  std::atomic<size_t> num_messages_received{0};
  std::string connected_host;
  // The DISCONNECTED that disconnect(true) queued, and the connection
  // generation it belongs to: once the consumer has opened again, that
  // notice must not mark the new, live connection down.
  const RT_Message* local_disconnect_msg = nullptr;
  uint32_t local_disconnect_gen = 0;
  // Lines about messages the server may repeat at will.
  rt_log::RateLimit bad_tag_log;
  rt_log::RateLimit bad_state_log;
  // Control messages by kind (those of no known kind first): a server can
  // repeat the known kinds too, and a service message names any number of
  // services, each a line of its own. Each control message is ordinary
  // traffic, so its line has the burst of the lines about traffic.
  struct CtrlLog : rt_log::RateLimit {
    CtrlLog() : RateLimit(rt_log::kTrafficBurst, rt_log::kDefaultWindow) {}
  };
  CtrlLog ctrl_log[8];
  rt_log::RateLimit service_log{rt_log::kTrafficBurst, rt_log::kDefaultWindow};
};

}  // namespace vorn
