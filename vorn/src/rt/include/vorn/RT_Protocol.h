// vorn::RT_Protocol: the framing engine of an RT connection. It performs no
// socket I/O: the owner feeds received bytes in (recved_data), takes whole
// requests and messages out (read_next_message), queues messages
// (send_message and the service messages) and takes framed bytes out for the
// socket (get_data_to_send).
//
// Two layers: frames - a type letter ('Q' request, 'R' message, 'C' line
// control) and a 24-bit big-endian body length - are cut into blocks of at
// most 2047 bytes behind a 2-byte header whose bit 11 marks a payload that
// is a piece of one zlib stream lasting the whole connection. This writer
// never compresses. An engine built with keepalive handling answers "KA_REQ"
// itself and hides "KA_REQ"/"KA_RESP"; a "KILL" is handed to the owner with
// RT_E_SHUTDOWN so that the owner, not the library, decides to stop.
// One thread uses one engine.
#pragma once

#include <vorn/Export.h>
#include <vorn/RT_Message.h>
#include <vorn/RT_Request.h>

#include <cstddef>

namespace vorn {

enum RT_MSGS : int { RT_REQ_MSG = 'Q', RT_RESP_MSG = 'R', RT_CTRL_MSG = 'C' };

// Matches a received key against a command word: the key must agree with the
// word and its terminating NUL over the first min(key length, word length+1)
// bytes (so a leading part of the word, the empty key included, matches).
QRVQD_API bool rt_command_match(const char* key, int key_len, const char* word);

class MsgReader;
class MsgWriter;
class KeepaliveHelper;

class QRVQD_API RT_Protocol {
 public:
  explicit RT_Protocol(bool auto_keep_alive);
  ~RT_Protocol();
  RT_Protocol(const RT_Protocol&) = delete;
  RT_Protocol& operator=(const RT_Protocol&) = delete;

  // RT_E_PROTOCOL once the compressed stream has failed: the connection
  // cannot be read any further and the input is dropped.
  rt_errno recved_data(const char* data, size_t size);
  rt_errno read_next_message(RT_Message* message, RT_Request* request, RT_MSGS* msg_type,
                             bool* read_msg);
  rt_errno send_message(const RT_Message& msg, bool is_ctrl);
  rt_errno send_request(const RT_Request& req);
  rt_errno get_data_to_send(char* buf, unsigned int buf_size, unsigned int* data_size);

  rt_errno send_publisher_login_message();
  rt_errno send_publisher_login_message(const char* service_name, bool is_interactive);
  rt_errno send_enable_service_message(const char* service_name, bool interactive);
  rt_errno send_disable_service_message(const char* service_name);
  rt_errno send_disconnect_service_message(const char* service_name);

 private:
  MsgReader* m_reader;
  MsgWriter* m_writer;
  KeepaliveHelper* m_helper;
};

}  // namespace vorn
