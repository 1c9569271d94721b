// vorn::RT_Publisher's input and output: reading the router's blocks and
// frames, handing requests to the application, keepalives and KILL, and the
// framing and writing of replies, updates, closes and service messages.
#include <vorn/Logger.h>
#include <vorn/RT_Protocol.h>
#include <vorn/utils/dump.h>

#include "rt/RtTexts.h"
#include "rt/rt_log_limits.h"
#include "rt/rt_publisher_impl.h"
#include "rt/rt_wire.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

namespace vorn {

namespace {
constexpr int kReadSize = 2000;
constexpr size_t kMaxDump = 1000;
constexpr size_t kFrameHeader = 4;
constexpr size_t kBlockHeader = 2;
constexpr size_t kMaxBlockPayload = 2047;
constexpr uint32_t kBlockLenMask = 0x07FF;
// Compressed blocks (bit 11) cannot be read here; bits 12-15 are never set
// by a sound peer. Either means the stream is not one this reader follows.
constexpr uint32_t kBlockFlags = 0xF800;
constexpr uint8_t kFinalFlags = RT_Message::MSG_COMPLETE | RT_Message::MSG_CLOSED;

size_t dump_size(size_t n) { return std::min(n, kMaxDump); }
}  // namespace

// ---------------------------------------------------------------------------
// Input
// ---------------------------------------------------------------------------

int RT_PublisherImpl::read_socket() {
  if (sock == SYS_INVALID_SOCKET) return RT_E_NO_CONN;
  if (sock_in_buff.size() >= kBlockHeader &&
      (rt_wire::get_u16(sock_in_buff.data()) & kBlockFlags) != 0) {
    // A flagged block stays at the front until disconnect, and nothing
    // behind it can be read. What the router sends meanwhile is read and
    // dropped: kept, it would grow without bound; left unread, it would keep
    // the socket readable and a polling application busy.
    unsigned char scratch[kReadSize];
    int n = 0;
    sys_read(sock, scratch, kReadSize, &n);
    return RT_E_PROTOCOL;
  }
  unsigned char* room = sock_in_buff.reserve_write(kReadSize);
  int n = 0;
  const int rc = sys_read(sock, room, kReadSize, &n);
  if (rc != 0) return rc;
  sock_in_buff.commit_write(static_cast<size_t>(n));
  VORN_DEBUG_SUBJ(
      DEB_SOCKET_IN, std::to_string(sock),
      "read: " << n << " data: " << hex_dump(sock_in_buff.data(), dump_size(sock_in_buff.size())));
  VORN_DEBUG(DEB_INIT, "read: "
                           << "DynBuff cap:" << read_buff.capacity() << " sz:" << read_buff.size()
                           << rt_log::bounded_dump(read_buff.data(), read_buff.size()) << "\n");

  const unsigned char* p = sock_in_buff.data();
  const size_t size = sock_in_buff.size();
  size_t pos = 0;
  bool flagged = false;
  while (size - pos >= kBlockHeader) {
    const uint32_t header = rt_wire::get_u16(p + pos);
    if ((header & kBlockFlags) != 0) {
      flagged = true;
      break;
    }
    const size_t len = header & kBlockLenMask;
    if (size - pos < kBlockHeader + len) break;
    read_buff.append(p + pos + kBlockHeader, len);
    pos += kBlockHeader + len;
  }
  sock_in_buff.erase(pos);
  return flagged ? RT_E_PROTOCOL : RT_NO_ERROR;
}

int RT_PublisherImpl::dispatch_requests(bool* complete) {
  *complete = sock_out_buff.empty();
  const int rc = read_socket();
  if (rc == SYS_ERROR_EWOULDBLOCK || rc == SYS_ERROR_EINTR) {
    // Nothing new arrived; what is buffered is walked all the same.
    RT_LOG_RATE(log_limits.read_nothing, VORN_LOG_ERROR, RtText::PUB_READ_NOTHING << rc);
  } else if (rc == RT_E_NO_CONN) {
    RT_LOG_RATE(log_limits.no_connection, VORN_LOG_ERROR, RtText::PUB_READ_FAILED << rc);
    return rc;
  } else if (rc != 0) {
    // The router has gone (end of stream, reset) or sent a stream that
    // cannot be followed (a flagged block). The connection is the
    // application's to end: it calls disconnect. Until then every call fails
    // again, so the line is rate-limited.
    RT_LOG_RATE(log_limits.read_failed, VORN_LOG_ERROR, RtText::PUB_READ_FAILED << rc);
    return rc;
  }
  return walk_(complete);
}

// Every complete message buffered is walked in one call, whatever happens
// to one of them: the application waits for the socket to become readable
// before it calls again, so a message left behind would wait for bytes the
// router may never send. The result is the first failure, except that a
// KILL is always the one reported.
int RT_PublisherImpl::walk_(bool* complete) {
  int result = RT_NO_ERROR;
  auto note = [&result](int r) {
    if (r != RT_NO_ERROR && (result == RT_NO_ERROR || r == RT_E_SHUTDOWN)) result = r;
  };
  // One request object serves every 'Q' message of this call; a handler that
  // re-enters dispatch_requests gets its own.
  RT_Request req;
  for (;;) {
    // A handler may have disconnected, which empties the buffers.
    if (read_buff.size() < kFrameHeader) return result;
    const unsigned char* p = read_buff.data();
    const char mtype = static_cast<char>(p[0]);
    const uint32_t n = rt_wire::get_u24(p + 1);
    if (read_buff.size() - kFrameHeader < n) return result;
    const unsigned char* body = p + kFrameHeader;

    if (mtype == RT_REQ_MSG) {
      const rt_errno e = req.deserialize(body, n);
      if (e != RT_NO_ERROR) {
        RT_LOG_RATE(log_limits.bad_frame, VORN_LOG_ERROR,
                    RtText::REQ_DESER_FAILED << static_cast<int>(e) << RtText::PUB_MSG_DUMP
                                             << rt_log::bounded_dump(body, n));
        read_buff.erase(kFrameHeader + n);
        note(RT_E_PROTOCOL);
        continue;
      }
      // Taken off the input before the application sees it.
      read_buff.erase(kFrameHeader + n);
      switch (req.get_type()) {
        case RT_Request::REQUEST_TYPE_WATCH:
        case RT_Request::REQUEST_TYPE_SNAP:
          note(accept_request_(req, complete));
          break;
        case RT_Request::REQUEST_TYPE_CANCEL:
          note(cancel_request_(req, complete));
          break;
        default:
          RT_LOG_RATE(log_limits.bad_frame, VORN_LOG_ERROR,
                      RtText::PUB_WEIRD_MESSAGE << rt_log::bounded_text_of(req));
          break;
      }
    } else if (mtype == RT_CTRL_MSG) {
      RT_Message msg;
      const rt_errno e = msg.deserialize(body, n);
      if (e != RT_NO_ERROR) {
        RT_LOG_RATE(log_limits.bad_frame, VORN_LOG_ERROR,
                    RtText::PUB_MSG_DESER_FAILED << static_cast<int>(e) << RtText::PUB_SZ << n
                                                 << RtText::PUB_MSG_DUMP
                                                 << rt_log::bounded_dump(body, n));
        read_buff.erase(kFrameHeader + n);
        note(RT_E_PROTOCOL);
        continue;
      }
      const std::string shown(reinterpret_cast<const char*>(body), dump_size(n));
      read_buff.erase(kFrameHeader + n);
      const int hr = handle_line_ctrl_msg(msg, complete);
      if (hr == RT_E_SHUTDOWN) {
        note(hr);
      } else if (hr != RT_NO_ERROR) {
        RT_LOG_RATE(log_limits.bad_frame, VORN_LOG_ERROR,
                    RtText::PUB_CTRL_FAILED << hr << RtText::PUB_SZ << n << RtText::PUB_MSG_DUMP
                                            << hex_dump(shown.data(), shown.size()));
        note(RT_E_PROTOCOL);
      }
    } else {
      RT_LOG_RATE(log_limits.bad_frame, VORN_LOG_ERROR,
                  RtText::PUB_BAD_PROTOCOL << rt_log::Letter{static_cast<unsigned char>(mtype)}
                                           << RtText::PUB_BAD_PROTOCOL_DUMP
                                           << rt_log::bounded_dump(body, n));
      read_buff.erase(kFrameHeader + n);
    }
  }
}

int RT_PublisherImpl::accept_request_(RT_Request& req, bool* complete) {
  const int tag = req.get_tag();
  int klen = 0;
  const char* key = req.get_key(&klen);
  if (klen == 0) {
    key = RtText::PUB_EMPTY_KEY;
    klen = static_cast<int>(std::char_traits<char>::length(key));
  }
  // Every request handed to the application counts, the same tag and key
  // again too, although the tag can get only one final reply.
  if (!wl.valid_wl(tag) && wl.insert_req(tag, key, klen)) {
    ++pending_req;
    return owner->handle_request(req, complete);
  }
  uint64_t held_back = 0;
  if (log_limits.duplicate.allow(&held_back)) {
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB_DUPLICATE_TAG << tag << RtText::PUB_R
                                                       << rt_log::bounded_text_of(req)
                                                       << rt_log::SuppressedNote{held_back});
    VORN_LOG(VORN_LOG_INFO, RtText::PUB_IN_REQUEST << (wl.valid_req(tag) ? 1 : 0));
    // The list grows with what the router asked for: its text is cut.
    VORN_LOG(VORN_LOG_INFO, RtText::PUB_WL << rt_log::bounded_text(wl_text_()));
  }
  RT_Message err;
  err.set_tag(tag).set_key(key, klen).set_error(RT_E_EXISTS, RtText::PUB_WL_REFUSED);
  // The tag is in an unknown state at the router's end now: forget it here
  // too, so no later reply or update goes out under it. The count of
  // requests waiting for a final reply is left as it is.
  wl.remove(tag);
  return send_message(err, complete);
}

int RT_PublisherImpl::cancel_request_(RT_Request& req, bool* complete) {
  const int tag = req.get_tag();
  const std::string stored = get_key(tag);
  const int hr = process_cancel(tag, complete);
  int klen = 0;
  req.get_key(&klen);
  // Set directly: set_key would split a "service::key" text.
  if (klen == 0 && !stored.empty()) req.rep->key = stored;
  owner->on_cancel(req);
  return hr;
}

int RT_PublisherImpl::process_cancel(int tag, bool* complete) {
  VORN_DEBUG(DEB_TRACE, RtText::PUB_CXL << tag);
  *complete = sock_out_buff.empty();
  if (wl.remove_wl(tag)) {
    RT_Message closing;
    closing.set_tag(tag).set_close(true);
    const int rc = send_message(closing, complete);
    if (rc != 0)
      VORN_LOG(VORN_LOG_ERROR, RtText::PUB_SEND_CANCEL_FAILED << rc << RtText::PUB_FOR << closing);
    return rc;
  }
  auto it = wl.requests.find(tag);
  if (it != wl.requests.end()) {
    VORN_DEBUG(DEB_APP, RtText::PUB_CANCEL_PENDING << tag << RtText::PUB_SYM
                                                   << rt_log::bounded_text(it->second));
    // Marks the request cancelled: its final reply becomes a cancel reply.
    it->second.clear();
    return RT_NO_ERROR;
  }
  VORN_DEBUG(DEB_APP, RtText::PUB_CANCEL_AFTER_CLOSE << tag);
  return RT_NO_ERROR;
}

int RT_PublisherImpl::handle_line_ctrl_msg(const RT_Message& msg, bool* complete) {
  int klen = 0;
  const char* key = msg.get_key(&klen);
  if (rt_command_match(key, klen, RtText::KA_REQ)) {
    VORN_DEBUG(DEB_TRACE, RtText::KA_REQ_FROM << rt_log::bounded_text_of(msg));
    const int rc = write_keepalive_response(msg, complete);
    if (rc != 0) VORN_LOG(VORN_LOG_ERROR, RtText::KA_WRITE_FAILED << rc);
    return rc;
  }
  if (rt_command_match(key, klen, RtText::KA_RESP)) {
    VORN_DEBUG(DEB_TRACE, RtText::KA_RESP_FROM << rt_log::bounded_text_of(msg));
    return RT_NO_ERROR;
  }
  if (rt_command_match(key, klen, RtText::KILL_WORD)) {
    // A library must not end its host process: the KILL is handed to the
    // application as RT_E_SHUTDOWN, and it stops in its own way.
    uint64_t held_back = 0;
    if (!log_limits.kill.allow(&held_back)) return RT_E_SHUTDOWN;
    VORN_LOG(VORN_LOG_ERROR, RtText::KILL << rt_log::SuppressedNote{held_back});
    if (msg.get_error() != RT_NO_ERROR) {
      int dlen = 0;
      const char* d = msg.get_error_description(&dlen);
      VORN_LOG(VORN_LOG_ERROR, RtText::KILL_REASON
                                   << rt_log::bounded_text(std::string(d, size_t(dlen)))
                                   << "; err: " << static_cast<int>(msg.get_error()));
    }
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB_KILL_TO_APP);
    return RT_E_SHUTDOWN;
  }
  RT_LOG_RATE(log_limits.unknown_ctrl, VORN_LOG_ERROR,
              RtText::PUB_UNKNOWN_CTRL << rt_log::bounded_text(std::string(key, size_t(klen)))
                                       << RtText::PUB_IGNORING);
  return RT_NO_ERROR;
}

int RT_PublisherImpl::write_keepalive_response(const RT_Message& ka_req, bool* complete) {
  RT_Message resp;
  int plen = 0;
  const char* perms = ka_req.get_permissions(&plen);
  resp.set_tag(0).set_key(RtText::KA_RESP).set_permissions(perms, plen);
  return send_control(resp, complete);
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

int RT_PublisherImpl::frame_(const RT_Message& msg, int tag, uint8_t flags, char mtype) {
  const size_t size = msg.size();
  const size_t queued = write_buff.size() + sock_out_buff.size();
  // Framed size plus the block headers it will take.
  const size_t framed = size + kFrameHeader;
  const size_t needed = framed + kBlockHeader * (framed / kMaxBlockPayload + 1);
  if (queued + needed > RT_Publisher::kMaxQueuedOutput) {
    VORN_LOG_LIMITED(VORN_LOG_ERROR, 100, RtText::PUB_OUTPUT_FULL << queued);
    return RT_E_RESOURCE;
  }
  unsigned char* f = write_buff.reserve_write(framed);
  unsigned int written = 0;
  const rt_errno e = msg.serialize(f + kFrameHeader, &written);
  if (e != RT_NO_ERROR) return e;
  rt_wire::put_u32(f, written);
  f[0] = static_cast<unsigned char>(mtype);
  rt_wire::put_u32(f + kFrameHeader, static_cast<uint32_t>(tag));
  f[kFrameHeader + 4] = flags;
  write_buff.commit_write(written + kFrameHeader);
  if (Logger::is_debug()) {
    int klen = 0;
    const char* key = msg.get_key(&klen);
    VORN_DEBUG_SUBJ(DEB_MSG_OUT, std::string(key, static_cast<size_t>(klen)),
                    "\n" << rt_log::bounded_text_of(msg));
  }
  return RT_NO_ERROR;
}

void RT_PublisherImpl::append_blocks_(const unsigned char* p, size_t left) {
  while (left != 0) {
    const size_t take = std::min(left, kMaxBlockPayload);
    unsigned char* b = sock_out_buff.reserve_write(kBlockHeader + take);
    rt_wire::put_u16(b, static_cast<uint32_t>(take));
    std::memcpy(b + kBlockHeader, p, take);
    sock_out_buff.commit_write(kBlockHeader + take);
    p += take;
    left -= take;
  }
}

void RT_PublisherImpl::cut_blocks_() {
  append_blocks_(write_buff.data(), write_buff.size());
  write_buff.clear();
}

int RT_PublisherImpl::send_as(const RT_Message& msg, int tag, uint8_t flags, char mtype,
                              bool* complete) {
  const int rc = frame_(msg, tag, flags, mtype);
  if (rc != RT_NO_ERROR) {
    *complete = sock_out_buff.empty();
    return rc;
  }
  return flush(complete);
}

int RT_PublisherImpl::send_message(const RT_Message& msg, bool* complete) {
  return send_as(msg, msg.get_tag(), msg.get_flags(), RT_RESP_MSG, complete);
}

int RT_PublisherImpl::send_control(const RT_Message& msg, bool* complete) {
  return send_as(msg, msg.get_tag(), msg.get_flags(), RT_CTRL_MSG, complete);
}

int RT_PublisherImpl::flush(bool* complete) {
  cut_blocks_();
  return flush_socket(complete);
}

int RT_PublisherImpl::flush_socket(bool* complete) {
  size_t written = 0;
  int rc = 0;
  const unsigned char* p = sock_out_buff.data();
  const size_t total = sock_out_buff.size();
  // send() rather than write(): a router that has gone away must give an
  // error, not a SIGPIPE that ends the application.
  while (written < total) {
    int n = 0;
    rc = sys_write_socket(sock, p + written, static_cast<int>(total - written), &n);
    if (rc == SYS_ERROR_EINTR) continue;
    if (rc != 0) break;
    written += static_cast<size_t>(n);
  }
  if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK) {
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB_WRITE_FAILED << rc);
    // Bytes the socket took are gone to the router: sending them again
    // would corrupt the stream it reads.
    sock_out_buff.erase(written);
    *complete = sock_out_buff.empty();
    return rc;
  }
  if (written != 0) {
    VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, std::to_string(sock),
                    "wrote: " << written << " data: " << hex_dump(p, written)
                              << " bytes left: " << (total - written));
  }
  sock_out_buff.erase(written);
  *complete = sock_out_buff.empty();
  return RT_NO_ERROR;
}

int RT_PublisherImpl::send_reply(const RT_Request& req, const RT_Message& msg, bool* complete) {
  *complete = sock_out_buff.empty();
  const int tag = req.get_tag();
  if (!wl.is_pending(tag) || wl.valid_wl(tag)) {
    RT_LOG_RATE(log_limits.bad_state, VORN_LOG_ERROR,
                RtText::PUB_BAD_STATE << tag << RtText::PUB_BAD_STATE_TAIL
                                      << rt_log::bounded_text(wl_text_()));
    return RT_E_INVAL;
  }
  const std::string stored = wl.lookup(tag);
  const uint8_t flags = msg.get_flags();
  int klen = 0;
  const char* key = msg.get_key(&klen);
  int rc = RT_NO_ERROR;
  if ((flags & kFinalFlags) == 0) {
    // Partial reply; a cancelled request gets nothing until its final one.
    if (stored.empty()) return RT_NO_ERROR;
    rc = send_as(msg, tag, flags, RT_RESP_MSG, complete);
  } else {
    // The final reply is framed first: a reply refused (output full) leaves
    // the request pending, so the application can answer it again later.
    bool watch = false;
    if (stored.empty()) {
      VORN_LOG(VORN_LOG_INFO, RtText::PUB_REPLIED_CANCELED << tag << RtText::PUB_SYM
                                                           << std::string(key, size_t(klen)));
      RT_Message closing;
      closing.set_key(key, klen).set_tag(tag).set_complete(true).set_close(true);
      rc = frame_(closing, tag, closing.get_flags(), RT_RESP_MSG);
    } else if (req.is_snapshot()) {
      if ((flags & RT_Message::MSG_CLOSED) == 0)
        VORN_LOG(VORN_LOG_WARN, RtText::PUB_NO_CLOSE_FLAG << tag << RtText::PUB_SYM
                                                          << std::string(key, size_t(klen)));
      rc = frame_(msg, tag, flags | kFinalFlags, RT_RESP_MSG);
    } else if ((flags & RT_Message::MSG_CLOSED) != 0) {
      rc = frame_(msg, tag, flags | kFinalFlags, RT_RESP_MSG);
    } else {
      watch = true;
      rc = frame_(msg, tag, flags, RT_RESP_MSG);
    }
    if (rc == RT_NO_ERROR) {
      pending_req = std::max(0, pending_req - 1);
      wl.remove_req(tag);
      // Filed under the reply's key, which the application may have chosen
      // differently from the request's.
      if (watch) wl.insert_wl(tag, key, klen);
      rc = flush(complete);
    } else {
      *complete = sock_out_buff.empty();
    }
  }
  if (rc != RT_NO_ERROR)
    RT_LOG_RATE(log_limits.refused, VORN_LOG_ERROR,
                RtText::PUB_SEND_CANCEL_FAILED << rc << RtText::PUB_TAG << tag
                                               << RtText::PUB_SYM_NOSPACE
                                               << std::string(key, size_t(klen)));
  return rc;
}

std::string RT_PublisherImpl::wl_text_() const {
  std::ostringstream os;
  os << wl;
  return os.str();
}

int RT_PublisherImpl::send_update(const RT_Message& msg, bool* complete, bool* on_watch) {
  int klen = 0;
  const char* key = msg.get_key(&klen);
  int ntags = 0;
  const int* tags = wl.lookup(key, klen, &ntags);
  *complete = sock_out_buff.empty();
  if (tags == nullptr) {
    *on_watch = pending_req != 0;
    return RT_NO_ERROR;
  }
  *on_watch = true;
  // The message is serialised once; each copy differs only in its tag, which
  // is patched in place before the frame is cut into blocks of its own, just
  // as a send per tag would cut it. All copies are written together.
  const uint8_t flags = msg.get_flags();
  int rc = frame_(msg, tags[0], flags, RT_RESP_MSG);
  if (rc == RT_NO_ERROR) {
    const size_t frame_size = write_buff.size();
    const size_t per_copy = frame_size + kBlockHeader * (frame_size / kMaxBlockPayload + 1);
    for (int i = 0; i < ntags; ++i) {
      if (i != 0 && sock_out_buff.size() + frame_size + per_copy > RT_Publisher::kMaxQueuedOutput) {
        VORN_LOG_LIMITED(VORN_LOG_ERROR, 100, RtText::PUB_OUTPUT_FULL << sock_out_buff.size());
        rc = RT_E_RESOURCE;
        break;
      }
      rt_wire::put_u32(write_buff.data() + kFrameHeader, static_cast<uint32_t>(tags[i]));
      append_blocks_(write_buff.data(), frame_size);
    }
    write_buff.clear();
  }
  int frc = flush(complete);
  if (rc == RT_NO_ERROR) rc = frc;
  if (rc != RT_NO_ERROR) {
    VORN_LOG(VORN_LOG_ERROR, RtText::PUB_SENDING_UPDATE << msg);
    return rc;
  }
  if ((flags & RT_Message::MSG_CLOSED) != 0) {
    wl.remove(key, klen);
    *on_watch = false;
  }
  return RT_NO_ERROR;
}

int RT_PublisherImpl::reply_cancel(const char* key, int key_sz, int tag, bool* complete) {
  RT_Message m;
  m.set_key(key, key_sz).set_tag(tag).set_complete(true).set_close(true);
  return send_message(m, complete);
}

}  // namespace vorn
