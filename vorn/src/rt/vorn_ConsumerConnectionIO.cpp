// The RT consumer connection's frames on the socket (blocks, inflate, frame
// parsing, line control, request writing) and its two login builders.
#include <vorn/HttpClient2.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>
#include <vorn/RT_Protocol.h>
#include <vorn/private/rand_utils.h>
#include <vorn/rt_api.h>
#include <vorn/rt_fields.h>
#include <vorn/utils/dump.h>
#include <vorn/utils/encryption.h>

#include "rt/ConsumerConnection.h"
#include "rt/RtConsumerTexts.h"
#include "util/printable_excerpt.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace vorn {

namespace T = RtConsumerText;

namespace {
// Turns socket bytes into RT frames and RT frames back into socket bytes, and builds the two kinds
// of login request. On the way in, read_socket appends raw bytes to sock_in_buff, unpack_blocks
// strips the 2-byte block headers (inflating compressed blocks through z_strm) into read_buff, and
// parse_buffered_frames or read_single_message cuts read_buff into 4-byte-headed frames. Response
// frames go to the message queue and control frames go to handle_line_ctrl_msg. On the way out,
// requests and control messages are framed into write_buff, write_socket splits that into blocks
// in sock_out_buff, and flush_socket sends whatever the socket accepts and keeps the rest for the
// next call.
constexpr size_t kReadChunk = 2049;
constexpr size_t kMaxBlockPayload = 2047;
constexpr uint32_t kBlockLenMask = 0x07FF;
constexpr uint32_t kBlockCompressed = 0x0800;
constexpr size_t kMaxDump = 1000;
constexpr size_t kSaltSize = 32;

// Frame header: byte 0 is the frame type and bytes 1..3 are the big-endian body length, so
// 'R',0x00,0x01,0x2C gives a 300-byte body.
uint32_t u24(const unsigned char* p) {
  return (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from_hex(const std::string& hex) {
  BIGNUM* b = nullptr;
  // BN_hex2bn returns the number of hex digits it parsed, so a string with any trailing non-hex
  // character is rejected as a whole rather than read in part.
  if (hex.empty() || BN_hex2bn(&b, hex.c_str()) != static_cast<int>(hex.size())) {
    BN_free(b);
    return nullptr;
  }
  return Bn(b);
}
}  // namespace

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int zlib_inflate(z_stream* strm, const void* data, unsigned int size, DynBuffer& out) {
  strm->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  strm->avail_in = size;
  // Output space is eight times the input or at least 64 bytes. When inflate fills it completely,
  // the loop reserves the same amount again until some space is left over.
  const size_t chunk = std::max<size_t>(8u * size, 64);
  int ret;
  size_t produced;
  for (;;) {
    unsigned char* dst = out.reserve_write(chunk);
    strm->next_out = dst;
    strm->avail_out = static_cast<uInt>(chunk);
    ret = inflate(strm, Z_SYNC_FLUSH);
    produced = chunk - strm->avail_out;
    // Output from a failing call is not committed. Only Z_OK results reach out.
    if (ret != Z_OK) break;
    out.commit_write(produced);
    // Space left unused means inflate took all the input it could, so the block is done.
    if (strm->avail_out != 0) return 0;
  }
  // A Z_BUF_ERROR with no input left and nothing produced only means there was nothing to do, so
  // it counts as success.
  if (ret == Z_BUF_ERROR && strm->avail_in == 0 && produced == 0) return 0;
  VORN_LOG(VORN_LOG_ERROR, T::INFLATE_FAILED << ret << ", desc: " << (strm->msg ? strm->msg : ""));
  return ret;
}

int unpack_blocks(DynBuffer& sock_in, DynBuffer& out, z_stream* strm) {
  size_t used = 0;
  const unsigned char* p = sock_in.data();
  const size_t avail = sock_in.size();
  int result = 0;
  // Block header is 2 bytes big-endian: the low 11 bits are the payload length (at most 2047) and
  // bit 0x0800 marks a zlib-compressed payload. For example, 0x08 0x10 means a compressed payload
  // of 16 bytes.
  while (avail - used >= 2) {
    const uint32_t header = (uint32_t(p[used]) << 8) | p[used + 1];
    const size_t len = header & kBlockLenMask;
    // A partly received block stays in sock_in_buff and is finished by a later read.
    if (avail - used < len + 2) break;
    const unsigned char* payload = p + used + 2;
    if (header & kBlockCompressed) {
      const int e =
          strm ? zlib_inflate(strm, payload, static_cast<unsigned>(len), out) : Z_STREAM_ERROR;
      if (e != 0) {
        VORN_LOG(VORN_LOG_ERROR, T::ZLIB_FAILED << e);
        result = e;
        break;
      }
    } else {
      out.append(payload, len);
    }
    used += len + 2;
  }
  // Blocks already unpacked are removed even when a later one fails. The failing block and
  // everything after it stay in sock_in_buff.
  sock_in.erase(used);
  return result;
}

int ConsumerConnection::read_socket() {
  unsigned char* dst = sock_in_buff.reserve_write(kReadChunk);
  int n = 0;
  const int rc = sys_read(server_sock, dst, static_cast<int>(kReadChunk), &n);
  if (rc != 0) return rc;
  sock_in_buff.commit_write(static_cast<size_t>(n));
  server_bytes_read += static_cast<uint64_t>(n);
  VORN_DEBUG(DEB_SOCKET_IN,
             "read: " << n << " data: "
                      << hex_dump(sock_in_buff.data(), std::min(sock_in_buff.size(), kMaxDump)));
  // A nonzero result here is a zlib error, which read_messages reports as a read error.
  return unpack_blocks(sock_in_buff, read_buff, m_z_ready ? &z_strm : nullptr);
}

int ConsumerConnection::read_messages() {
  const int rc = read_socket();
  // A read that would block or was interrupted is logged at a limited rate and ends this call
  // without parsing.
  if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) {
    RT_LOG_RATE(m_unexpected_log, VORN_LOG_ERROR, T::UNEXPECTED_ERR << rc);
    return 0;
  }
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::READ_SERVER << rc);
    return rc;
  }
  return parse_buffered_frames();
}

int ConsumerConnection::parse_buffered_frames() {
  int result = 0;
  size_t used = 0;
  const unsigned char* p = read_buff.data();
  const size_t avail = read_buff.size();
  // Frames whose body has not fully arrived stay in read_buff for the next call.
  while (avail - used >= 4) {
    const size_t body_len = u24(p + used);
    if (avail - used < 4 + body_len) break;
    const unsigned char type = p[used];
    const unsigned char* body = p + used + 4;
    // The offset moves past the frame before it is handled, so a frame that fails is still erased
    // from read_buff.
    used += 4 + body_len;
    ++m_frames_parsed;
    if (type == RT_RESP_MSG) {
      std::list<RT_Message*> l;
      take_spare(l);
      // l.front() is used without a check, so take_spare must leave at least one message in l.
      const rt_errno r = l.front()->deserialize(body, static_cast<unsigned>(body_len));
      if (r != RT_NO_ERROR) {
        VORN_LOG(VORN_LOG_ERROR, T::MSG_DESER << r << " Sz: " << body_len << " Msg->"
                                              << hex_dump(body, std::min(body_len, kMaxDump)));
        // On failure the message goes back to the front of the spare list for reuse.
        m_spare.splice(m_spare.begin(), l);
        result = RT_E_PROTOCOL;
        break;
      }
      // A full queue stops the parsing too: what one read inflates can be
      // far more than the queue may hold.
      if (push_messages_and_notify(l, READ_CACHE_SIZE)) break;
    } else if (type == RT_CTRL_MSG) {
      RT_Message m;
      const rt_errno r = m.deserialize(body, static_cast<unsigned>(body_len));
      if (r != RT_NO_ERROR) {
        VORN_LOG(VORN_LOG_ERROR, T::MSG_DESER << r << " Sz: " << body_len << " Msg->"
                                              << hex_dump(body, std::min(body_len, kMaxDump)));
        result = RT_E_PROTOCOL;
        break;
      }
      const int h = handle_line_ctrl_msg(m);
      if (h != 0) {
        VORN_LOG(VORN_LOG_ERROR, T::LINE_CTRL_ERR << h << " Sz: " << body_len << " Msg->"
                                                  << hex_dump(body, std::min(body_len, kMaxDump)));
        result = h;
        break;
      }
    } else {
      uint64_t held = 0;
      if (m_bad_frame_log.allow(&held)) {
        VORN_LOG(VORN_LOG_WARN,
                 T::BAD_PROTOCOL_DROP << rt_log::Letter{type} << rt_log::SuppressedNote{held});
        VORN_DEBUG(DEB_MSG_IN, "Bad Msg->" << hex_dump(body, std::min(body_len, kMaxDump)));
      }
    }
  }
  read_buff.erase(used);
  return result;
}

bool ConsumerConnection::whole_frame_buffered() const {
  // Applies the same completeness test as parse_buffered_frames to the first frame in read_buff.
  return read_buff.size() >= 4 && read_buff.size() >= 4 + u24(read_buff.data());
}

// Reads at most one frame. *complete is set only for a response frame. A control frame is handled
// here and returns 0 with *complete false, and so does a frame that is not yet whole.
int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete, bool only_buffered) {
  *complete = false;
  // only_buffered skips the socket and looks only at what read_buff already holds.
  if (!only_buffered) {
    const int rc = read_socket();
    if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) {
      // Nothing new arrived; frames already buffered are still parsed, so a
      // login reply that came with the init message is not left waiting.
      RT_LOG_RATE(m_unexpected_log, VORN_LOG_ERROR, T::UNEXPECTED_ERR << rc);
    } else if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, T::READ_SERVER << rc);
      return rc;
    }
  }
  if (read_buff.size() < 4) return 0;
  const unsigned char* p = read_buff.data();
  const unsigned char type = p[0];
  // Unlike parse_buffered_frames, an unknown type here is fatal, and nothing is erased.
  if (type != RT_RESP_MSG && type != RT_CTRL_MSG) {
    VORN_LOG(VORN_LOG_ERROR, T::BAD_PROTOCOL_CLOSE << rt_log::Letter{type});
    return RT_E_PROTOCOL;
  }
  const size_t body_len = u24(p);
  if (read_buff.size() < 4 + body_len) return 0;
  const rt_errno r = msg->deserialize(p + 4, static_cast<unsigned>(body_len));
  if (r != RT_NO_ERROR) {
    VORN_LOG(VORN_LOG_ERROR, T::MSG_DESER << r << " Sz: " << body_len << " Msg->"
                                          << hex_dump(p + 4, std::min(body_len, kMaxDump)));
    return RT_E_PROTOCOL;
  }
  if (type == RT_RESP_MSG) {
    read_buff.erase(4 + body_len);
    *complete = true;
    return 0;
  }
  // erase shifts read_buff, so p no longer points at this body. The copy keeps up to kMaxDump
  // bytes of it for the error log.
  const std::vector<unsigned char> body(p + 4, p + 4 + std::min(body_len, kMaxDump));
  read_buff.erase(4 + body_len);
  const int h = handle_line_ctrl_msg(*msg);
  if (h != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::LINE_CTRL_ERR << h << " Sz: " << body_len << " Msg->"
                                              << hex_dump(body.data(), body.size()));
    return h;
  }
  return 0;
}

int ConsumerConnection::handle_line_ctrl_msg(const RT_Message& msg) {
  int klen = 0;
  const char* key = msg.get_key(&klen);
  if (rt_command_match(key, klen, "KA_REQ")) {
    VORN_DEBUG(DEB_TRACE, T::KA_REQ_IN << rt_log::bounded_text_of(msg));
    // The response echoes the permissions of the request.
    const int e = write_keepalive_response(msg);
    if (e != 0) {
      VORN_LOG(VORN_LOG_ERROR, T::KA_RESP_ERR << e);
      return e;
    }
    return 0;
  }
  if (rt_command_match(key, klen, "KA_RESP")) {
    VORN_DEBUG(DEB_TRACE, T::KA_RESP_IN << rt_log::bounded_text_of(msg));
    return 0;
  }
  if (rt_command_match(key, klen, "RECONNECT")) {
    VORN_LOG(VORN_LOG_INFO, T::RECONNECT_IN);
    VORN_DEBUG(DEB_TRACE, T::RECONNECT_IN << ":" << rt_log::bounded_text_of(msg));
    // The application is told before the connection is dropped. The RT_E_NO_CONN result makes the
    // caller treat the line as lost.
    post_control_msg(make_control_msg(T::RECONNECTING, RT_NO_ERROR, nullptr));
    // A negative delay would make the next wait endless.
    connect_retry_timer_curr =
        std::max(0, std::min(static_cast<int>(msg.get_error()), INT_MAX / 1000)) * 1000;
    return RT_E_NO_CONN;
  }
  if (rt_command_match(key, klen, "KILL")) {
    VORN_LOG(VORN_LOG_ERROR, T::KILL_IN);
    int dlen = 0;
    const char* desc = msg.get_error_description(&dlen);
    if (msg.get_error() != RT_NO_ERROR)
      VORN_LOG(VORN_LOG_ERROR, T::KILL_REASON
                                   << rt_log::bounded_text(std::string(desc ? desc : "", dlen))
                                   << "; err: " << static_cast<int>(msg.get_error()));
    VORN_LOG(VORN_LOG_ERROR, T::KILL_CLOSING);
    // The process belongs to the application: it is told, and the
    // connection stays down until the application opens it again.
    RT_Message* m = make_control_msg(T::KILL, RT_NO_ERROR, nullptr);
    if (msg.get_error() != RT_NO_ERROR) m->set_error(msg.get_error(), desc, dlen);
    post_control_msg(m);
    m_killed = true;
    return RT_E_SHUTDOWN;
  }
  // Unknown control keys are only logged at a limited rate, and the connection goes on.
  RT_LOG_RATE(m_unknown_ctrl_log, VORN_LOG_WARN,
              T::UNKNOWN_CTRL_1 << rt_log::bounded_text(std::string(key ? key : "", klen))
                                << T::UNKNOWN_CTRL_2);
  return 0;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

int ConsumerConnection::deserialize_to_buffer(const RT_RequestRep& req) {
  const unsigned need = req.size();
  unsigned char* dst = write_buff.reserve_write(4 + need);
  unsigned written = 0;
  const rt_errno r = req.serialize(dst + 4, &written);
  // Nothing was committed, so on failure write_buff is left as it was.
  if (r != RT_NO_ERROR) {
    VORN_LOG(VORN_LOG_ERROR, T::SERIALIZE_REQ << static_cast<const void*>(&req));
    return r;
  }
  dst[0] = RT_REQ_MSG;
  // The length goes in big-endian 24 bits: 300 (0x00012C) becomes 0x00, 0x01, 0x2C.
  dst[1] = static_cast<unsigned char>(written >> 16);
  dst[2] = static_cast<unsigned char>(written >> 8);
  dst[3] = static_cast<unsigned char>(written);
  write_buff.commit_write(4 + written);
  return 0;
}

// Frames the message exactly as deserialize_to_buffer frames requests, but with the control type,
// and sends it at once.
int ConsumerConnection::write_control(const RT_Message& msg) {
  const unsigned need = msg.size();
  unsigned char* dst = write_buff.reserve_write(4 + need);
  unsigned written = 0;
  const rt_errno r = msg.serialize(dst + 4, &written);
  if (r != RT_NO_ERROR) {
    VORN_LOG(VORN_LOG_ERROR, T::SERIALIZE_MSG << static_cast<const void*>(&msg));
    return r;
  }
  dst[0] = RT_CTRL_MSG;
  dst[1] = static_cast<unsigned char>(written >> 16);
  dst[2] = static_cast<unsigned char>(written >> 8);
  dst[3] = static_cast<unsigned char>(written);
  write_buff.commit_write(4 + written);
  return write_socket();
}

int ConsumerConnection::write_request(const RT_RequestRep& req) {
  const int r = deserialize_to_buffer(req);
  return r != 0 ? r : write_socket();
}

int ConsumerConnection::write_socket() {
  const unsigned char* p = write_buff.data();
  size_t left = write_buff.size();
  while (left > 0) {
    // Blocks carry at most 2047 bytes and are never marked compressed. For example, 5000 bytes
    // become blocks of 2047, 2047 and 906.
    const size_t n = left < 2048 ? left : kMaxBlockPayload;
    const unsigned char hdr[2] = {static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n)};
    // New blocks go after any bytes an earlier flush could not send, which keeps the order on the
    // wire.
    sock_out_buff.append(hdr, 2);
    sock_out_buff.append(p, n);
    p += n;
    left -= n;
  }
  write_buff.clear();
  return flush_socket();
}

int ConsumerConnection::flush_socket() {
  if (sock_out_buff.empty()) return 0;
  int n = 0;
  const int rc = sys_write_socket_complete(server_sock, sock_out_buff.data(),
                                           static_cast<int>(sock_out_buff.size()), &n, 0);
  // A blocked or timed-out write is not an error. Unsent bytes stay in sock_out_buff for the next
  // flush.
  if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_ETIMEDOUT) {
    VORN_LOG(VORN_LOG_ERROR, T::WRITE_SERVER << rc);
    return rc;
  }
  if (n > 0) {
    // m_hide_out_trace keeps the written bytes, such as a login, out of the debug trace.
    if (m_hide_out_trace)
      VORN_DEBUG(DEB_SOCKET_OUT, "wrote: " << n << T::LOGIN_NOT_SHOWN
                                           << " bytes left: " << sock_out_buff.size() - n);
    else
      VORN_DEBUG(DEB_SOCKET_OUT, "wrote: " << n << " data: " << hex_dump(sock_out_buff.data(), n)
                                           << " bytes left: " << sock_out_buff.size() - n);
    sock_out_buff.erase(static_cast<size_t>(n));
    server_bytes_written += static_cast<uint64_t>(n);
  }
  return 0;
}

int ConsumerConnection::write_all_requests() {
  // Over the output bound the requests wait in their queue (the thread
  // looks again every pause).
  if (output_full()) return 0;
  std::list<RT_RequestRep*> batch;
  {
    std::lock_guard<std::mutex> lk(requests.mu);
    // The whole queue is taken in one short lock, so producers are not held up while requests are
    // serialized.
    batch.swap(requests.list);
  }
  if (batch.empty()) return 0;
  int count = 0;
  int err = 0;
  while (!batch.empty() && err == 0 && !output_full()) {
    err = deserialize_to_buffer(*batch.front());
    if (err == 0) ++count;
    // Each request taken is freed, whether or not it was serialized, including the one that
    // failed.
    delete batch.front();
    batch.pop_front();
  }
  if (err != 0) {
    // After a serialization error, the rest of the batch is dropped with the connection.
    for (auto* r : batch) delete r;
    batch.clear();
  }
  if (!batch.empty()) {
    std::lock_guard<std::mutex> lk(requests.mu);
    // Requests left over because output filled up go back in front of any queued meanwhile, so the
    // order is kept.
    requests.list.splice(requests.list.begin(), batch);
  }
  if (err != 0) {
    disconnect_on_error(err, T::ERR_DESER_REQS);
    return -1;
  }
  // Returns the number of requests written, or -1 when disconnect_on_error takes the write result
  // as a disconnect.
  if (disconnect_on_error(write_socket(), T::ERR_WRITE)) return -1;
  return count;
}

int ConsumerConnection::write_keepalive_request() {
  RT_Message m;
  m.set_tag(0);
  m.set_key("KA_REQ");
  // Permissions are "user:host" of the current connection, or ":" when there is none.
  const std::string perms =
      current_connection ? current_connection->user + ":" + current_connection->host : ":";
  m.set_permissions(perms.c_str());
  return write_control(m);
}

int ConsumerConnection::write_keepalive_response(const RT_Message& ka_req) {
  RT_Message m;
  m.set_tag(0);
  m.set_key("KA_RESP");
  int len = 0;
  const char* perms = ka_req.get_permissions(&len);
  m.set_permissions(perms ? perms : "", len);
  return write_control(m);
}

// ---------------------------------------------------------------------------
// Login builders
// ---------------------------------------------------------------------------

int ConsumerConnection::build_login_request_tiko(std::unique_lock<std::mutex>& lk,
                                                 const RT_Message& init_msg,
                                                 RT_RequestRep* login_req) {
  // The init message's AUTH_SERVICE field names the token host, which is fetched over HTTPS with
  // the credentials in headers.
  const RT_Field host = init_msg.get(FIDS::AUTH_SERVICE);
  if (host.size <= 0) {
    VORN_LOG(VORN_LOG_ERROR, T::INVALID_INIT);
    login_req->key = T::INVALID_INIT;
    return RT_E_PROTOCOL;
  }
  HttpRequest2 req(std::string("https://") + std::string(host.ptr, host.size) + "/" +
                   T::TOKEN_PATH);
  req.method(HTTPMETHOD_GET);
  req.header().set("X-Qrv-Username", current_connection->user);
  req.header().set("X-Qrv-Serial", current_connection->serial);
  req.header().set("X-Qrv-Password", current_connection->passwd);
  // The token service may be slow or gone: it gets the attempt's own time
  // limit, and the connection lock is free meanwhile so that the
  // application's calls (close included) do not wait for it.
  const int limit = std::max(1, (connect_wait_time_param + 999) / 1000);
  HttpResponse2 rsp;
  lk.unlock();
  int rc;
  {
    HttpClient2 client;
    rc = client.send_request(rsp, req, limit);
  }
  // The lock is held again before login_req and members are touched. The caller expects lk locked
  // on return.
  lk.lock();
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::AUTH_RECV_ERR << rc);
    login_req->key = T::AUTH_RECV_DESC;
    return RT_E_NO_CONN;
  }
  const int status = static_cast<int>(rsp.status());
  // On success the response body, taken byte for byte, is the auth token. On each failure,
  // login_req->key carries a description for the caller.
  if (status == 200) {
    login_req->tag = 3;
    login_req->type = RT_Request::REQUEST_TYPE_LOGIN;
    login_req->options = qrvrt_label;
    login_req->service = T::LOGIN_SERVICE;
    login_req->auth_token.assign(reinterpret_cast<const char*>(rsp.content()), rsp.content_size());
    return 0;
  }
  if (status == 401) {
    VORN_LOG(VORN_LOG_ERROR, T::AUTH_ERR << printable_excerpt(rsp.reason()));
    login_req->key = rsp.reason();
    return RT_E_ACCESS;
  }
  VORN_LOG(VORN_LOG_ERROR,
           T::AUTH_RECV_ERR << printable_excerpt(rsp.reason()) << "(" << status << ")");
  login_req->key = T::AUTH_RECV_DESC;
  return RT_E_NO_CONN;
}

int ConsumerConnection::build_login_request_dh(const RT_Message& init_msg,
                                               RT_RequestRep* login_req) {
  const RT_Field gen = init_msg.get(FIDS::GENERATOR);
  const RT_Field salt = init_msg.get(FIDS::SALT);
  int plen = 0, klen = 0;
  // The prime comes hex-encoded in the permissions, and the server's public value comes in the
  // key.
  const char* prime_hex = init_msg.get_permissions(&plen);
  const char* pub_hex = init_msg.get_key(&klen);
  const std::string g_text = gen.size > 0 ? std::string(gen.ptr, gen.size) : std::string();
  const std::string p_text = plen > 0 ? std::string(prime_hex, plen) : std::string();
  const std::string y_text = klen > 0 ? std::string(pub_hex, klen) : std::string();
  Bn p = bn_from_hex(p_text), g = bn_from_hex(g_text), y = bn_from_hex(y_text);
  // Missing parameters refuse the login: sending the request unfilled would
  // put a half-built login on the wire and wait for nothing.
  if (!p || !g || !y || salt.size != static_cast<int>(kSaltSize)) {
    VORN_LOG(VORN_LOG_ERROR, T::INVALID_PARAMS << rt_log::bounded_text_of(init_msg));
    login_req->key = T::INVALID_PARAMS_DESC;
    return RT_E_PROTOCOL;
  }
  auto failed = [login_req]() {
    login_req->key = T::LOGIN_BUILD_FAILED;
    return RT_E_UNKNOWN;
  };
  // From here on, each failure leaves no cipher behind.
  cipher.reset();
  const int prime_bytes = BN_num_bytes(p.get());
  // The key length in bits is the prime's length in bytes; a prime of any
  // other size would name an AES variant that does not exist.
  if (prime_bytes != 128 && prime_bytes != 192 && prime_bytes != 256) {
    VORN_LOG(VORN_LOG_ERROR, T::BAD_KEY_SIZE << prime_bytes);
    return failed();
  }
  unsigned char salt_bytes[kSaltSize];
  std::memcpy(salt_bytes, salt.ptr, kSaltSize);
  // The IV is taken from the salt at an offset of 0..15 chosen by the salt's first byte. For
  // example, a first byte of 0x3A gives offset 10.
  std::memcpy(ivec, salt_bytes + (salt_bytes[0] & 0x0F), sizeof ivec);
  if (seed_PRNG(salt_bytes, kSaltSize) != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::SEED_FAILED << hex_dump(salt_bytes, kSaltSize));
    return failed();
  }
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn x(BN_new()), pub(BN_new()), shared(BN_new()), pm1(BN_dup(p.get()));
  // pm1 is p-1, the upper bound for both the range check and the private exponent.
  if (!ctx || !x || !pub || !shared || !pm1 || !BN_sub_word(pm1.get(), 1)) return failed();
  // The server's value must lie in (1, p-1): 0, 1 and p-1 would give a
  // secret anybody can guess.
  if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), pm1.get()) >= 0) {
    VORN_LOG(VORN_LOG_ERROR, T::DH_FAILED << 0 << " desc: server value out of range");
    return failed();
  }
  // x is drawn from [0, p-1) and zero is refused, so x lies in [1, p-2]. pub = g^x mod p goes to
  // the server, and shared = y^x mod p keys the cipher.
  if (!BN_priv_rand_range(x.get(), pm1.get()) || BN_is_zero(x.get()) ||
      !BN_mod_exp(pub.get(), g.get(), x.get(), p.get(), ctx.get()) ||
      !BN_mod_exp(shared.get(), y.get(), x.get(), p.get(), ctx.get())) {
    VORN_LOG(VORN_LOG_ERROR, T::DH_FAILED << -1 << " desc: big number failure");
    return failed();
  }
  std::vector<unsigned char> secret(static_cast<size_t>(prime_bytes), 0);
  BN_bn2bin(shared.get(), secret.data());
  const int key_bits = prime_bytes;
  cipher.reset(new AES(key_bits, secret.data(), ivec));
  // The raw secret is wiped as soon as the AES object is built from it.
  OPENSSL_cleanse(secret.data(), secret.size());

  // Plaintext is "user[-serial]:passwd", a NUL, and the current time as 4 big-endian bytes.
  std::string cred = current_connection->user;
  if (!current_connection->serial.empty()) cred += "-" + current_connection->serial;
  cred += ":" + current_connection->passwd;
  cred.push_back('\0');
  const uint32_t t = static_cast<uint32_t>(time(nullptr));
  cred.push_back(static_cast<char>(t >> 24));
  cred.push_back(static_cast<char>(t >> 16));
  cred.push_back(static_cast<char>(t >> 8));
  cred.push_back(static_cast<char>(t));
  // pad is 1..16, so a full 16-byte block is added when the size is already a multiple. For
  // example, 21 bytes get 11 bytes from ivec, making 32.
  const size_t pad = 16 - cred.size() % 16;
  cred.append(reinterpret_cast<const char*>(ivec), pad);
  std::string out(cred.size(), '\0');
  const bool ok = cipher->encrypt(cred.data(), &out[0], cred.size());
  // The plaintext credentials are wiped whether or not encryption worked.
  OPENSSL_cleanse(&cred[0], cred.size());
  if (!ok) return failed();
  char* hex = BN_bn2hex(pub.get());
  if (hex == nullptr) return failed();
  login_req->tag = 2;
  login_req->type = RT_Request::REQUEST_TYPE_LOGIN;
  login_req->options = qrvrt_label;
  login_req->service = T::LOGIN_SERVICE;
  login_req->auth_token = out;
  // The key carries the hex public value, from which the server derives the same secret.
  login_req->key = hex;
  OPENSSL_free(hex);
  return 0;
}

}  // namespace vorn
