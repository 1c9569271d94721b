// RT framing engine: blocks and frames in, blocks and frames out, keepalive
// answers and the publisher's service messages.
#include <vorn/DynBuffer.h>
#include <vorn/Logger.h>
#include <vorn/RT_Protocol.h>
#include <vorn/rt_fields.h>
#include <vorn/utils/dump.h>

#include "rt/RtTexts.h"
#include "rt/rt_log_limits.h"
#include "rt/rt_wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>

namespace vorn {

namespace {
constexpr size_t kBufferStart = 512;
constexpr size_t kMaxBlockPayload = 2047;
constexpr uint32_t kBlockLenMask = 0x07FF;
constexpr uint32_t kBlockCompressed = 0x0800;
constexpr size_t kFrameHeader = 4;
constexpr size_t kMaxDump = 1000;
// Input unpacked but not yet read: twice the largest frame. A peer that sends
// faster than its frames are read (a few compressed blocks can unpack to
// megabytes) must not grow it without end.
constexpr size_t kMaxUnreadInput = 2 * (kFrameHeader + 0xFFFFFF);
}  // namespace

bool rt_command_match(const char* key, int key_len, const char* word) {
  const size_t wlen = std::strlen(word) + 1;  // the terminating NUL takes part
  const size_t n = std::min(static_cast<size_t>(key_len < 0 ? 0 : key_len), wlen);
  return n == 0 || std::memcmp(key, word, n) == 0;
}

// ---------------------------------------------------------------------------
// Reading: raw socket bytes -> frame stream -> requests and messages
// ---------------------------------------------------------------------------

class Uncompressor {
 public:
  explicit Uncompressor(DynBuffer& read_buff)
      : m_sock_in_buff(kBufferStart), m_read_buff(read_buff) {
    init();
  }
  ~Uncompressor() {
    if (m_ready) inflateEnd(&m_strm);
  }
  Uncompressor(const Uncompressor&) = delete;
  Uncompressor& operator=(const Uncompressor&) = delete;

  void init() {
    std::memset(&m_strm, 0, sizeof m_strm);
    m_ready = inflateInit(&m_strm) == Z_OK;
  }

  rt_errno recved_data(const char* data, size_t size) {
    // Once the stream is lost nothing after it can be decoded; the input is
    // refused rather than kept, so it cannot pile up.
    if (m_failed) return RT_E_PROTOCOL;
    m_sock_in_buff.append(data, size);
    for (;;) {
      const int r = read_one_comresseed_message_();
      if (r < 0) {
        m_failed = true;
        m_sock_in_buff.clear();
        VORN_LOG(VORN_LOG_ERROR, RtText::INFLATE_STREAM_LOST);
        return RT_E_PROTOCOL;
      }
      if (r == 0) return RT_NO_ERROR;
    }
  }

 private:
  // 1: a block was unpacked; 0: no complete block; -1: the stream failed.
  int read_one_comresseed_message_() {
    if (m_sock_in_buff.size() < 2) return 0;
    const uint32_t header = rt_wire::get_u16(m_sock_in_buff.data());
    const size_t len = header & kBlockLenMask;
    if (m_sock_in_buff.size() < len + 2) return 0;
    const unsigned char* payload = m_sock_in_buff.data() + 2;
    if ((header & kBlockCompressed) == 0) {
      m_read_buff.append(payload, len);
    } else if (!zlib_inflate_(payload, len)) {
      return -1;
    }
    m_sock_in_buff.erase(len + 2);
    if (m_read_buff.size() > kMaxUnreadInput) {
      VORN_LOG(VORN_LOG_ERROR, RtText::UNREAD_INPUT_FULL << m_read_buff.size());
      return -1;
    }
    return 1;
  }

  bool zlib_inflate_(const unsigned char* in, size_t len) {
    if (!m_ready) {
      VORN_LOG(VORN_LOG_ERROR, RtText::ZLIB_INFLATE_FAILED << Z_MEM_ERROR);
      return false;
    }
    m_strm.next_in = const_cast<Bytef*>(in);
    m_strm.avail_in = static_cast<uInt>(len);
    const size_t room = std::max<size_t>(8 * len, 64);
    for (;;) {
      unsigned char* out = m_read_buff.reserve_write(room);
      m_strm.next_out = out;
      m_strm.avail_out = static_cast<uInt>(room);
      const int ret = inflate(&m_strm, Z_SYNC_FLUSH);
      const size_t produced = room - m_strm.avail_out;
      m_read_buff.commit_write(produced);
      if (ret == Z_OK || ret == Z_STREAM_END) {
        if (m_strm.avail_out != 0) {
          if (m_strm.avail_in == 0) return true;
          // Input left over with output room to spare: the stream has ended
          // and the rest cannot belong to it.
        } else {
          continue;
        }
      } else if (ret == Z_BUF_ERROR && m_strm.avail_in == 0 && produced == 0) {
        return true;
      }
      VORN_LOG(VORN_LOG_ERROR,
               RtText::INFLATE_FAILED << ret << ", desc: " << (m_strm.msg ? m_strm.msg : ""));
      VORN_LOG(VORN_LOG_ERROR, RtText::ZLIB_INFLATE_FAILED << ret);
      return false;
    }
  }

  z_stream m_strm;
  DynBuffer m_sock_in_buff;
  DynBuffer& m_read_buff;
  bool m_ready = false;
  bool m_failed = false;
};

class MsgReader {
 public:
  MsgReader() : m_read_buff(kBufferStart), m_uncompressor(m_read_buff) {}

  rt_errno recved_data(const char* data, size_t size) {
    return m_uncompressor.recved_data(data, size);
  }

  rt_errno read_next_message(RT_Message* message, RT_Request* request, RT_MSGS* msg_type,
                             bool* read_msg) {
    *read_msg = false;
    if (m_read_buff.size() < kFrameHeader) return RT_NO_ERROR;
    const unsigned char* p = m_read_buff.data();
    *msg_type = static_cast<RT_MSGS>(p[0]);
    const uint32_t n = rt_wire::get_u24(p + 1);
    if (m_read_buff.size() < n + kFrameHeader) return RT_NO_ERROR;
    *read_msg = true;
    const unsigned char* body = p + kFrameHeader;
    rt_errno result = RT_NO_ERROR;
    switch (p[0]) {
      case RT_REQ_MSG:
        result = read_request_(request, body, n);
        break;
      case RT_RESP_MSG:
      case RT_CTRL_MSG:
        result = read_message_(message, body, n);
        break;
      default:
        // Kept in the stream: the owner must close the connection (an owner
        // that keeps asking gets the line again, within the limit).
        RT_LOG_RATE(m_frame_log, VORN_LOG_ERROR, RtText::BAD_PROTOCOL << rt_log::Letter{p[0]});
        return RT_E_PROTOCOL;
    }
    m_read_buff.erase(n + kFrameHeader);
    return result;
  }

  static size_t max_dump_(size_t size) { return std::min(size, kMaxDump); }

 private:
  rt_errno read_request_(RT_Request* request, const unsigned char* body, uint32_t n) {
    const rt_errno e = request->deserialize(body, n);
    if (e == RT_NO_ERROR) return e;
    RT_LOG_RATE(m_body_log, VORN_LOG_ERROR,
                RtText::REQ_DESER_FAILED << static_cast<int>(e) << " Msg->"
                                         << hex_dump(body, max_dump_(n)));
    return RT_E_PROTOCOL;
  }

  rt_errno read_message_(RT_Message* message, const unsigned char* body, uint32_t n) {
    const rt_errno e = message->deserialize(body, n);
    if (e == RT_NO_ERROR) return e;
    RT_LOG_RATE(m_body_log, VORN_LOG_ERROR,
                RtText::MSG_DESER_FAILED << static_cast<int>(e) << " Sz: " << n);
    return RT_E_PROTOCOL;
  }

  DynBuffer m_read_buff;
  Uncompressor m_uncompressor;
  // A peer repeats bad frames at will: their lines are limited per kind.
  rt_log::RateLimit m_frame_log;
  rt_log::RateLimit m_body_log;
};

// ---------------------------------------------------------------------------
// Writing: messages -> frames -> blocks
// ---------------------------------------------------------------------------

class MsgWriter {
 public:
  MsgWriter() : m_write_buff(kBufferStart), m_sock_out_buff(kBufferStart) {}

  rt_errno send_message(const RT_Message& msg, bool is_ctrl) {
    const unsigned int size = msg.size();
    unsigned char* frame = m_write_buff.reserve_write(size + kFrameHeader);
    unsigned int written = 0;
    const rt_errno e = msg.serialize(frame + kFrameHeader, &written);
    if (e != RT_NO_ERROR) return e;
    rt_wire::put_u32(frame, written);
    frame[0] = static_cast<unsigned char>(is_ctrl ? RT_CTRL_MSG : RT_RESP_MSG);
    m_write_buff.commit_write(written + kFrameHeader);
    int key_len = 0;
    const char* key = msg.get_key(&key_len);
    VORN_DEBUG_SUBJ(DEB_MSG_OUT, std::string(key, static_cast<size_t>(key_len)),
                    "\n" << rt_log::bounded_text_of(msg));
    flush_();
    return RT_NO_ERROR;
  }

  rt_errno get_data_to_send(char* buf, unsigned int buf_size, unsigned int* data_size) {
    *data_size = 0;
    if (m_sock_out_buff.empty()) return RT_NO_ERROR;
    const size_t n = std::min<size_t>(buf_size, m_sock_out_buff.size());
    std::memcpy(buf, m_sock_out_buff.data(), n);
    m_sock_out_buff.erase(n);
    *data_size = static_cast<unsigned int>(n);
    return RT_NO_ERROR;
  }

 private:
  void flush_() {
    const unsigned char* p = m_write_buff.data();
    size_t left = m_write_buff.size();
    while (left != 0) {
      const size_t take = left < kMaxBlockPayload + 1 ? left : kMaxBlockPayload;
      unsigned char hdr[2];
      rt_wire::put_u16(hdr, static_cast<uint32_t>(take));
      m_sock_out_buff.append(hdr, 2);
      m_sock_out_buff.append(p, take);
      p += take;
      left -= take;
    }
    m_write_buff.clear();
  }

  DynBuffer m_write_buff;
  DynBuffer m_sock_out_buff;
};

// ---------------------------------------------------------------------------
// Line control
// ---------------------------------------------------------------------------

class KeepaliveHelper {
 public:
  explicit KeepaliveHelper(RT_Protocol* protocol) : m_protocol(protocol) {}

  rt_errno handle_message(RT_Message* msg, RT_Request* /*request*/, RT_MSGS msg_type,
                          bool* handled) {
    *handled = false;
    if (msg_type != RT_CTRL_MSG) return RT_NO_ERROR;
    int key_len = 0;
    const char* key = msg->get_key(&key_len);
    if (rt_command_match(key, key_len, RtText::KA_REQ)) {
      VORN_DEBUG(DEB_TRACE, RtText::KA_REQ_IN);
      VORN_DEBUG(DEB_TRACE, RtText::KA_REQ_FROM << rt_log::bounded_text_of(*msg));
      *handled = true;
      const rt_errno e = write_keepalive_response_(*msg);
      if (e != RT_NO_ERROR) {
        VORN_LOG(VORN_LOG_ERROR, RtText::KA_WRITE_FAILED << static_cast<int>(e));
        return e;
      }
      return RT_NO_ERROR;
    }
    if (rt_command_match(key, key_len, RtText::KA_RESP)) {
      *handled = true;
      VORN_DEBUG(DEB_TRACE, RtText::KA_RESP_IN);
      VORN_DEBUG(DEB_TRACE, RtText::KA_RESP_FROM << rt_log::bounded_text_of(*msg));
      return RT_NO_ERROR;
    }
    if (rt_command_match(key, key_len, RtText::KILL_WORD)) {
      // A library must not end its host process: the KILL goes to the owner,
      // flagged by RT_E_SHUTDOWN, and the owner stops in its own way. An
      // owner that reads on gets every KILL, but the log only a few.
      uint64_t held = 0;
      if (m_kill_log.allow(&held)) {
        VORN_LOG(VORN_LOG_ERROR, RtText::KILL << rt_log::SuppressedNote{held});
        if (msg->get_error() != RT_NO_ERROR) {
          int dlen = 0;
          const char* d = msg->get_error_description(&dlen);
          VORN_LOG(VORN_LOG_ERROR,
                   RtText::KILL_REASON
                       << rt_log::bounded_text(std::string(d, static_cast<size_t>(dlen)))
                       << "; err: " << static_cast<int>(msg->get_error()));
        }
      }
      return RT_E_SHUTDOWN;
    }
    return RT_NO_ERROR;
  }

 private:
  rt_errno write_keepalive_response_(const RT_Message& ka_req) {
    RT_Message resp;
    int plen = 0;
    const char* perms = ka_req.get_permissions(&plen);
    resp.set_tag(0).set_key(RtText::KA_RESP).set_permissions(perms, plen);
    return m_protocol->send_message(resp, true);
  }

  RT_Protocol* m_protocol;
  rt_log::RateLimit m_kill_log;
};

// ---------------------------------------------------------------------------
// Engine
// ---------------------------------------------------------------------------

RT_Protocol::RT_Protocol(bool auto_keep_alive)
    : m_reader(new MsgReader),
      m_writer(new MsgWriter),
      m_helper(auto_keep_alive ? new KeepaliveHelper(this) : nullptr) {}

RT_Protocol::~RT_Protocol() {
  delete m_helper;
  delete m_writer;
  delete m_reader;
}

rt_errno RT_Protocol::recved_data(const char* data, size_t size) {
  return m_reader->recved_data(data, size);
}

rt_errno RT_Protocol::read_next_message(RT_Message* message, RT_Request* request, RT_MSGS* msg_type,
                                        bool* read_msg) {
  // A frame the helper answers is skipped here and the next one is taken, so
  // that "no frame" always means the stream holds no complete frame: an owner
  // that stops at the first false would otherwise leave frames unread until
  // more bytes arrive.
  for (;;) {
    const rt_errno e = m_reader->read_next_message(message, request, msg_type, read_msg);
    if (e != RT_NO_ERROR || !*read_msg || m_helper == nullptr) return e;
    bool handled = false;
    const rt_errno he = m_helper->handle_message(message, request, *msg_type, &handled);
    if (he != RT_NO_ERROR) return he;  // read_msg stays true
    if (!handled) return RT_NO_ERROR;
    *read_msg = false;
  }
}

rt_errno RT_Protocol::send_message(const RT_Message& msg, bool is_ctrl) {
  return m_writer->send_message(msg, is_ctrl);
}

rt_errno RT_Protocol::send_request(const RT_Request&) { return RT_NO_ERROR; }

rt_errno RT_Protocol::get_data_to_send(char* buf, unsigned int buf_size, unsigned int* data_size) {
  return m_writer->get_data_to_send(buf, buf_size, data_size);
}

namespace {
// Service names travel as field values: longer than 255 bytes is refused.
rt_errno service_message(const char* word, const char* service_name, RT_Message* m) {
  m->set_tag(0).set_key(word);
  return service_name ? m->append(FIDS::SERVICE_NAME, service_name) : RT_NO_ERROR;
}
}  // namespace

rt_errno RT_Protocol::send_publisher_login_message() {
  RT_Message m;
  service_message(RtText::LOGIN, nullptr, &m);
  return send_message(m, false);
}

rt_errno RT_Protocol::send_publisher_login_message(const char* service_name, bool is_interactive) {
  RT_Message m;
  const rt_errno e = service_message(RtText::LOGIN, service_name, &m);
  if (e != RT_NO_ERROR) return e;
  m.append(FIDS::SERVICE_TYPE, is_interactive ? "i" : "b", 1);
  return send_message(m, false);
}

rt_errno RT_Protocol::send_enable_service_message(const char* service_name, bool interactive) {
  RT_Message m;
  const rt_errno e = service_message(RtText::SERVICE_ENABLE, service_name, &m);
  if (e != RT_NO_ERROR) return e;
  m.append(FIDS::SERVICE_TYPE, interactive ? "i" : "b", 1);
  return send_message(m, false);
}

rt_errno RT_Protocol::send_disable_service_message(const char* service_name) {
  RT_Message m;
  const rt_errno e = service_message(RtText::SERVICE_DISABLE, service_name, &m);
  return e != RT_NO_ERROR ? e : send_message(m, false);
}

rt_errno RT_Protocol::send_disconnect_service_message(const char* service_name) {
  RT_Message m;
  const rt_errno e = service_message(RtText::SERVICE_DISCONNECT, service_name, &m);
  return e != RT_NO_ERROR ? e : send_message(m, false);
}

}  // namespace vorn
