// vorn::RT_Consumer: the application's handle on the RT client. It names
// the server (connection string, or host, user and password), connects and
// disconnects, subscribes to records and cancels them, reads cached records,
// lists the services the server offers, and delivers every reply, update and
// connection event through callbacks that dispatch() runs on the
// application's own thread, one at a time, with the consumer's lock held.
//
// A communication thread per open connection does the socket work; it never
// calls application code other than the three notify hooks, which must not
// call into the consumer. Results are rt_errno codes (0 success, negative
// RT codes, positive system codes). Not copyable.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>
#include <vorn/RT_Record.h>
#include <vorn/RT_Request.h>

#include <cstddef>

namespace vorn {

class RT_ConsumerImpl;

class QRVQD_API RT_Consumer {
 public:
  typedef void (*MesgCB)(int tag, const RT_Message* msg, const RT_Record* rec, void* closure);
  typedef void (*CtrlCB)(bool is_connected, const RT_Message* msg, void* closure);
  typedef void (*NtfyFxn)(void* closure);

  RT_Consumer();
  ~RT_Consumer();
  RT_Consumer(const RT_Consumer&) = delete;
  RT_Consumer& operator=(const RT_Consumer&) = delete;

  void set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure);
  // Passwords are masked in the text returned.
  const char* get_connection_info(size_t* dest_sz);
  rt_errno set_connection_info(const char* uri);
  rt_errno set_connection_info(const char* host_name, const char* user, const char* passwd);
  // Uses a stream socket the application has already connected (no login);
  // RT_E_INVAL for a descriptor that is not a stream socket. The socket is
  // used once: later passes wait for a new attachment.
  rt_errno attach_socket(int fd);
  rt_errno connect(bool async_connect, const char* version, const char* platform);
  rt_errno disconnect(bool keep_registrations);
  bool is_connected() const;
  const char* get_connected_host() const;
  rt_errno workstation_connect(const char* user, const char* passwd, bool async_connect);
  void enable_caching(bool is_enabled);
  NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                              NtfyFxn thread_destroy_fxn, void** old_closure);
  rt_errno get_notify_socket(int* socket) const;
  rt_errno create_mswin_dispatch_window();
  rt_errno destroy_mswin_dispatch_window();
  rt_errno dispatch(int max_wait_time_in_ms);
  // As dispatch, taking at most max_messages (0: no limit) in this call;
  // the rest stays queued and the notify socket stays readable.
  rt_errno dispatch(int max_wait_time_in_ms, size_t max_messages);
  rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
  rt_errno cancel(int tag, void** closure);
  static RT_Consumer& get_default();
  rt_errno lock() const;
  rt_errno unlock() const;
  rt_errno get_record(int tag, const RT_Record** r, void** closure) const;
  rt_errno get_record(int tag, RT_Record& r, void** closure) const;
  size_t get_services(RT_Message* msg) const;
  rt_errno update_cb(int tag, MesgCB cb, void* closure, void** old_closure);
  unsigned num_tags(unsigned* num_srv_subs) const;
  int get_next_tag(int tag_after, unsigned* srv_tag) const;
  size_t stat_get_num_messages_received() const;
  void stat_reset_num_messages_received();

  // Owned; null once destruction has begun.
  RT_ConsumerImpl* impl;
};

}  // namespace vorn
