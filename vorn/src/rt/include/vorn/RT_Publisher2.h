// vorn::RT_Publisher2: the callback-based record publisher. The application
// registers services with a request callback each, names the message router
// ("host" or "host:port", port 4064 by default), connects, and calls
// dispatch_requests from its own loop - when get_notify_socket's descriptor
// is readable and otherwise at regular intervals. The publisher logs in,
// enables its services, hands every routed request to its service's callback,
// keeps the open request tags, and sends the application's messages. After a
// lost connection it reconnects by itself (more than 10 s after the previous
// attempt) with a fresh protocol engine, logs in again and enables every
// service again; tags of the lost connection are forgotten.
//
// No thread and no lock of its own: one thread calls it, and callbacks run on
// that thread inside its calls. A KILL from the router is returned by
// dispatch_requests as RT_E_SHUTDOWN; the process is the application's.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>
#include <vorn/RT_Request.h>

#include <cstddef>

namespace vorn {

class RT_Publisher2Impl;

class QRVQD_API RT_Publisher2 {
 public:
  typedef void (*CtrlCB)(bool connected, const RT_Message* msg, void* closure);
  typedef void (*ReqCB)(int tag, const RT_Request* req, void* closure, void** tag_closure);

  RT_Publisher2();
  ~RT_Publisher2();
  RT_Publisher2(const RT_Publisher2&) = delete;
  RT_Publisher2& operator=(const RT_Publisher2&) = delete;

  rt_errno set_connection_info(const char* connection_string);
  void set_connection_ctrl_cb(CtrlCB cb, void* closure);
  rt_errno connect_service(const char* service_name, ReqCB req_cb, void* closure);
  // RT_E_INVAL before a successful set_connection_info; RT_E_PROTOCOL when
  // the attempt cannot start or a connection is open or being opened.
  rt_errno connect(bool unused = false);
  rt_errno enable_service(const char* service_name);
  rt_errno disable_service(const char* service_name);
  rt_errno disconnect_service(const char* service_name);
  // Output waiting for the router is kept up to kMaxQueuedOutput bytes;
  // beyond it send_message refuses with RT_E_RESOURCE.
  static constexpr size_t kMaxQueuedOutput = 32u << 20;

  // tag -1: the message's own tag. A message with MSG_CLOSED ends its tag.
  rt_errno send_message(int tag, const RT_Message& msg);
  rt_errno get_notify_socket(int* fd);
  rt_errno dispatch_requests(bool* did_work);
  bool is_connected() const;
  rt_errno disconnect();

 private:
  RT_Publisher2Impl* impl;
};

}  // namespace vorn
