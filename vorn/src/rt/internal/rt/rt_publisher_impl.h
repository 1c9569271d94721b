// The state of one vorn::RT_Publisher and the contract between its halves:
// vorn_RT_Publisher.cpp (connection and service control) and
// vorn_RT_PublisherIO.cpp (reading and dispatching requests, replies,
// updates and the framed output).
//
// Every member runs with vorn_global_lock_r held by the public operation
// that called it. Input is cut where it lies: the block layer moves payloads
// from sock_in_buff to read_buff, and each message is taken off the front of
// read_buff before its handler runs, so a handler that calls back into the
// publisher (even dispatch_requests or disconnect) never sees a message
// twice. Output is framed into write_buff, cut into blocks in sock_out_buff
// and written at once as far as the socket takes it; sock_out_buff is
// bounded by RT_Publisher::kMaxQueuedOutput.
#pragma once

#include <vorn/DynBuffer.h>
#include <vorn/RT_KeyWatchList.h>
#include <vorn/RT_Publisher.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>

#include "rt/rt_log_limits.h"

#include <cstdint>
#include <string>

namespace vorn {

// Holds the publisher's lock for a scope.
class PublisherLock {
 public:
  PublisherLock() { pthread_mutex_lock(&vorn_global_lock_r); }
  ~PublisherLock() { pthread_mutex_unlock(&vorn_global_lock_r); }
  PublisherLock(const PublisherLock&) = delete;
  PublisherLock& operator=(const PublisherLock&) = delete;
};

class RT_PublisherImpl {
 public:
  explicit RT_PublisherImpl(RT_Publisher* owner);

  // Service messages: tag 0, key, fields 9000/9001 (and 9002 when given).
  int send_service_message(const char* word, const char* max_req, bool* complete);
  // Closes the socket and forgets the connection's buffers and requests
  // (but not the count of requests waiting for a final reply).
  void drop_connection();

  // Input.
  int read_socket();
  int dispatch_requests(bool* complete);
  int handle_line_ctrl_msg(const RT_Message& msg, bool* complete);
  int process_cancel(int tag, bool* complete);
  int write_keepalive_response(const RT_Message& ka_req, bool* complete);
  std::string get_key(int tag) const { return wl.lookup(tag); }

  // Output. send_as frames msg as 'R' (or 'C') with the given tag and flag
  // byte in place of the message's own, so the caller's message is never
  // touched; flags may differ from the message's only in MSG_COMPLETE and
  // MSG_CLOSED, which do not change the layout.
  int send_message(const RT_Message& msg, bool* complete);
  int send_control(const RT_Message& msg, bool* complete);
  int send_as(const RT_Message& msg, int tag, uint8_t flags, char type, bool* complete);
  int send_reply(const RT_Request& req, const RT_Message& msg, bool* complete);
  int send_update(const RT_Message& msg, bool* complete, bool* on_watch);
  int reply_cancel(const char* key, int key_sz, int tag, bool* complete);
  int flush(bool* complete);
  int flush_socket(bool* complete);

  RT_Publisher* owner;
  sys_socket_t sock;
  RT_Publisher::Type type;
  std::string service_name;
  std::string connection_string;
  int pending_req;
  int max_pend_req;
  DynBuffer read_buff;
  DynBuffer sock_in_buff;
  DynBuffer write_buff;
  DynBuffer sock_out_buff;
  RT_KeyWatchList wl;
  uint32_t base_cost;
  // Lines a router can repeat at will, limited per kind and per publisher.
  struct LogLimits {
    rt_log::RateLimit read_nothing;
    rt_log::RateLimit no_connection;
    rt_log::RateLimit read_failed;
    rt_log::RateLimit bad_frame;
    rt_log::RateLimit unknown_ctrl;
    rt_log::RateLimit kill;
    rt_log::RateLimit duplicate;
    rt_log::RateLimit bad_state;
    rt_log::RateLimit refused;
  } log_limits;

 private:
  // Frames msg into write_buff; RT_E_RESOURCE when the output is full.
  int frame_(const RT_Message& msg, int tag, uint8_t flags, char type);
  // Walks every complete message in read_buff.
  int walk_(bool* complete);
  std::string wl_text_() const;
  void cut_blocks_();
  void append_blocks_(const unsigned char* p, size_t size);
  int accept_request_(RT_Request& req, bool* complete);
  int cancel_request_(RT_Request& req, bool* complete);
};

}  // namespace vorn
