// vorn::ConsumerConnection: the RT consumer's link to an RT server. It owns
// one communication thread that walks the connection alternatives, logs in
// (token service first, the older key exchange where the server offers only
// that), writes queued requests, reads frames, answers keepalives and
// reconnects after a loss. What the application must see (data and
// connection events) goes into a bounded message queue and wakes the
// application through a loopback socket pair; the application's dispatch
// takes it from there on its own thread.
//
// Locks: the connection lock (m_mutex) guards every field; the thread holds
// it while it works and releases it around its waits, around the HTTPS
// token request and around the application's hooks. The two queue locks are
// innermost. Nothing here ever takes
// the consumer's lock, so the consumer may close (and join) this object
// without deadlock as long as it releases its own lock first.
#pragma once

#include <vorn/DynBuffer.h>
#include <vorn/RT_ConnectionProtocol.h>
#include <vorn/RT_Message.h>
#include <vorn/RT_Request.h>
#include <vorn/sys/clock.h>
#include <vorn/sys/networking.h>

#include "rt/rt_log_limits.h"

#include <zlib.h>

#include <cstdint>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn {

class SymmetricCipher;

typedef void (*NtfyFxn)(void* closure);

class RequestQueue {
 public:
  ~RequestQueue() { clear(); }
  void clear();
  std::mutex mu;
  std::list<RT_RequestRep*> list;
};

class MessageQueue {
 public:
  ~MessageQueue() { clear(); }
  void clear();
  // What a queued message is reckoned to hold in memory.
  static size_t cost(const RT_Message& m);
  std::mutex mu;
  std::list<RT_Message*> m_list;
  size_t m_size = 0;
  size_t m_bytes = 0;
  // Messages the application is done with, each in its list node, waiting
  // to be filled again by the reader.
  std::list<RT_Message*> m_spare;
  size_t m_spare_count = 0;
};

// Reads `sock` empty; (sum of the byte values, number of bytes).
std::pair<size_t, size_t> drain_notify_sock(sys_socket_t sock);
void send_notify(sys_socket_t sock, unsigned char msg_num);
// One block into a continuous inflate stream; 0 or zlib's code.
int zlib_inflate(z_stream* z_strm, const void* data, unsigned int size, DynBuffer& out);

// Takes every whole block from the front of `sock_in` and appends its
// payload (inflated when compressed; strm null: no inflate stream) to `out`;
// a partial block stays. 0 or zlib's code.
int unpack_blocks(DynBuffer& sock_in, DynBuffer& out, z_stream* strm);

class ConsumerConnection {
 public:
  enum ConnectionState { WAIT_TCP_CONNECT = 0, READ_INIT_MSG, SEND_LOGIN_REQ, READ_LOGIN_MSG };

  ConsumerConnection();
  ~ConsumerConnection();
  ConsumerConnection(const ConsumerConnection&) = delete;
  ConsumerConnection& operator=(const ConsumerConnection&) = delete;

  // --- alternatives and statistics
  rt_errno set_connection_info(const char* uri);
  rt_errno set_connection_info(const char* host, const char* usr, const char* pass);
  // Passwords are shown masked: the text is handed to applications and logs.
  const char* get_connection_info(size_t* dest_sz);
  // A copy taken under the lock: the thread replaces the alternative at
  // every attempt.
  std::string get_connected_host();
  // Uses a connected stream socket of the application instead of dialling;
  // refused (RT_E_INVAL) for a descriptor that is not a stream socket.
  rt_errno set_attached_socket(int fd);
  void on_clear_stats(sys_time_t ctime);
  void on_print_stats(std::ostream& os, sys_time_t ctime, int delta);

  // --- lifecycle
  rt_errno open(bool async, RT_Message* auth_mesg);
  // Stops and joins the thread, then empties both queues.
  rt_errno close(bool wakeup_dispatch);
  sys_socket_t getFD();
  uint32_t open_count();

  // --- queues (application side)
  NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                              NtfyFxn thread_destroy_fxn, void** old_closure);
  void add_request(const RT_RequestRep* req);
  void add_requests(std::list<RT_RequestRep*>& reqs);
  void add_cancel(int tag);
  void get_messages(std::list<RT_Message*>& out);
  // Puts messages a dispatch call could not take back at the head of the
  // queue and wakes the application again.
  void requeue_front(std::list<RT_Message*>& msgs);
  size_t get_num_messages();
  void drain_notify();
  // Makes the application's descriptor readable (a dispatch that waits
  // wakes up and looks at the consumer's state).
  void wake_application();
  void post_control_msg(RT_Message* msg);
  RT_Message* make_control_msg(const char* msg, rt_errno err, const char* e_desc);

  // --- settings (seconds); the defaults are those of a production server
  void set_timers(int connect_retry, int max_idle, int connect_wait);
  // The same in milliseconds, for callers that need shorter periods.
  void set_timers_ms(int connect_retry_ms, int max_idle_ms, int connect_wait_ms);
  // The token login never falls back to the key exchange on its own: a
  // failed token request ends the attempt unless this is set.
  void set_login_fallback(bool allow);
  // Upper bounds of the message queue, in messages (default 1048576) and in
  // bytes (default 256 MiB, reckoned by MessageQueue::cost): the thread
  // stops reading the server while the application lags this far behind,
  // and the server's own flow control holds the rest back.
  void set_max_queued_messages(size_t n);
  void set_max_queued_bytes(size_t n);
  size_t get_queued_bytes();
  // Passes of the thread that held reading back for a full queue (or for
  // output over its bound).
  uint64_t read_pauses();
  // Takes back messages the application has finished with (the list is left
  // empty): the reader fills them again instead of allocating new ones. At
  // most kMaxSpareMessages are kept, and none that grew large; the rest are
  // deleted.
  void recycle(std::list<RT_Message*>& used);
  // recycle(), then get_messages() into `out` when one is given, under one
  // lock.
  void recycle_and_take(std::list<RT_Message*>& used, std::list<RT_Message*>* out);
  static constexpr size_t kMaxSpareMessages = 4096;
  // Upper bound of the output waiting for the server (requests, cancels,
  // keepalives), in bytes (default 32 MiB). Requests beyond it wait in
  // their queue and the thread stops reading the server, whose messages
  // cause more of them (cancels for tags it has no business sending); a
  // server that takes none of the output for four idle periods is dropped
  // with RT_E_RESOURCE.
  void set_max_pending_output(size_t n);
  size_t get_pending_output();

 private:
  static void thread_main(ConsumerConnection* self);
  void main_loop(std::unique_lock<std::mutex>& lk);
  void connect_loop(std::unique_lock<std::mutex>& lk, bool post_ctrl_msg);
  int connect(std::unique_lock<std::mutex>& lk, RT_Message* login_msg);
  int attempt_connection(std::unique_lock<std::mutex>& lk, RT_Message* login_msg);
  int disconnect();
  bool disconnect_on_error(int err, const char* error_msg);
  bool error_processing_ready_events(int nready, const sys_poll_sock_t* poll_socks, sys_time_t now,
                                     bool write_flag, sys_time_t& last_read_time);
  int parse_connection_info(const char* uri);
  void prevent_future_reconnection();
  // True when the queue is full after the hand-over.
  bool push_messages_and_notify(std::list<RT_Message*>& msg_list, size_t num_msgs);
  void run_pending_hook(std::unique_lock<std::mutex>& lk);
  bool queue_full();
  bool queue_full_locked() const;
  size_t pending_output() const { return write_buff.size() + sock_out_buff.size(); }
  bool output_full() const { return pending_output() >= m_max_output; }
  // Puts a message to fill at the end of `into`: a spare one with its list
  // node when there is one, else a new one.
  void take_spare(std::list<RT_Message*>& into);
  // Follows the frame being assembled after a read: its clock starts with
  // its first byte and restarts whenever a whole frame was taken.
  void track_partial_frame(sys_time_t now, uint64_t frames_before);

  // login
  int build_login_request_tiko(std::unique_lock<std::mutex>& lk, const RT_Message& init_msg,
                               RT_RequestRep* login_req);
  int build_login_request_dh(const RT_Message& init_msg, RT_RequestRep* login_req);

  // socket I/O
  int read_socket();
  int read_messages();
  // Hands over every complete frame already in the read buffer.
  int parse_buffered_frames();
  bool parse_after_login();
  // A whole frame waits in the read buffer.
  bool whole_frame_buffered() const;
  int read_single_message(RT_Message* msg, bool* complete, bool only_buffered);
  int handle_line_ctrl_msg(const RT_Message& msg);
  int deserialize_to_buffer(const RT_RequestRep& req);
  int write_control(const RT_Message& msg);
  int write_request(const RT_RequestRep& req);
  int write_socket();
  int flush_socket();
  int write_all_requests();
  int write_keepalive_request();
  int write_keepalive_response(const RT_Message& ka_req);

 public:
  // Milliseconds, measured on the monotonic clock.
  int connect_retry_timer_param = 15000;
  int max_idle_time_allowed_param = 15000;
  int connect_wait_time_param = 60000;

 private:
  std::mutex m_mutex;
  int connect_retry_timer_curr = 15000;
  // A synchronous open runs its login with the lock let go at times; a
  // second open meanwhile would share its socket and buffers.
  bool m_opening = false;
  // The login request carries the token or the encrypted password: while it
  // is on its way out, the socket trace shows its size but not its bytes.
  bool m_hide_out_trace = false;
  std::condition_variable m_open_done;
  DynBuffer read_buff{512};
  DynBuffer sock_in_buff{512};
  DynBuffer write_buff{512};
  DynBuffer sock_out_buff{512};
  RequestQueue requests;
  MessageQueue messages;
  sys_socket_t app_comm_sock = -1;
  sys_socket_t thrd_comm_sock = -1;
  std::string m_connection_string;
  std::vector<std::unique_ptr<RT_ConnectionProtocol>> connection_protocols;
  std::unique_ptr<RT_ConnectionProtocol> current_connection;
  sys_socket_t server_sock = -1;
  int m_attached_fd = -1;
  NtfyFxn notify_function = nullptr;
  void* notify_function_closure = nullptr;
  NtfyFxn thread_create_function = nullptr;
  NtfyFxn thread_destroy_function = nullptr;
  bool opened = false;
  std::thread m_thread;
  bool shutdown = false;
  bool m_killed = false;
  bool m_hook_pending = false;
  bool m_allow_fallback = false;
  bool m_z_ready = false;
  size_t m_max_queued = 1u << 20;
  size_t m_max_queued_bytes = size_t(256) << 20;
  uint64_t m_read_pauses = 0;
  size_t m_max_output = size_t(32) << 20;
  // Since when output over its bound has not moved; 0: not over it.
  sys_time_t m_output_stalled_since = 0;
  // Spare messages of the reader (under the connection lock), refilled
  // from the message queue's in one swap.
  std::list<RT_Message*> m_spare;
  // A frame must be whole within four idle periods (the time a silent
  // connection is allowed) of its first byte: a server that trickles the
  // bytes of a frame it never completes is not alive. 0: no frame pending.
  sys_time_t m_frame_started = 0;
  uint64_t m_frames_parsed = 0;
  // Frames of unknown type are the server's to repeat at will.
  rt_log::RateLimit m_bad_frame_log;
  // So are line control messages of no known kind.
  rt_log::RateLimit m_unknown_ctrl_log;
  // Reads that found nothing after a wake-up: a socket that keeps waking
  // the thread for nothing must not fill the log.
  rt_log::RateLimit m_unexpected_log;
  uint32_t m_open_count = 0;
  unsigned char ivec[16] = {};
  std::unique_ptr<SymmetricCipher> cipher;
  z_stream z_strm;
  uint64_t server_bytes_read = 0;
  uint64_t l_server_bytes_read = 0;
  uint64_t server_bytes_written = 0;
  uint64_t l_server_bytes_written = 0;

 public:
  static const int READ_CACHE_SIZE = 1;
};

}  // namespace vorn
