// The second-generation TCP connection and its client and server bases.
//
// Every hook call runs under a FlagGuard: close() and the destructor set the
// guard's flag, and the caller then returns without touching the object, so
// a hook may close or delete its own connection.
#include <vorn/Logger.h>
#include <vorn/TcpConnection2.h>
#include <vorn/sys/networking.h>
#include <vorn/utils/dump.h>

#include <sys/socket.h>

#include <algorithm>
#include <ctime>

#include "net/NetTexts.h"
#include "net/connect_watch.h"

namespace vorn {

namespace {

// Stands in for a loop until set_selector installs the real one; nothing
// reaches it because nothing is registered before that.
Selector2* placeholder_selector() { return reinterpret_cast<Selector2*>(alignof(Selector2)); }

sys_time_t now_seconds() { return std::time(nullptr); }

const int POLL_IN = 1, POLL_PRI = 2, POLL_OUT = 4;

}  // namespace

// Each hook call keeps one guard on the stack. The constructor points the connection's
// m_stack_flag at this guard's own m_closed, and close() or the destructor then sets that bool
// through the pointer. The destructor writes back through m_var only while m_closed is false,
// because once it is true the connection that owns m_var may already be deleted.
class TcpConnection2::FlagGuard {
 public:
  explicit FlagGuard(bool** var) : m_var(var), m_closed(false) { *m_var = &m_closed; }
  ~FlagGuard() {
    if (!m_closed) *m_var = nullptr;
  }
  bool closed() const { return m_closed; }

 private:
  bool** m_var;
  bool m_closed;
};

// A new connection is DEAD, and its socket and timer sit on the placeholder selector until
// set_selector runs. The buffers start at 512 bytes of capacity, and batching starts at
// DEFAULT_BATCH_AMOUNT.
TcpConnection2::TcpConnection2()
    : m_sock(this, SYS_INVALID_SOCKET, placeholder_selector()),
      m_inactive(this, placeholder_selector()),
      m_read_bytes(512),
      m_write_bytes(512),
      m_recv_size(0),
      m_send_size(0),
      m_batch_size(DEFAULT_BATCH_AMOUNT),
      m_closer(nullptr),
      m_id(0),
      m_peer_ip(0),
      m_write_err(0),
      m_closure(nullptr),
      m_state(DEAD),
      m_peer_port(0),
      m_synchronous_callbacks(true),
      m_verbose(true),
      m_last_read(0),
      m_last_write(0),
      m_max_inactive(NO_INACTIVITY_CHECKING),
      m_r_last_act(0),
      m_w_last_act(0),
      m_read_size(DEFAULT_READ_SIZE),
      m_total_bytes_written(0),
      m_stack_flag(nullptr),
      m_linger_ms(0),
      m_read_paused(false) {}

// A connection that was never given a loop has nothing registered. So it only marks a guard that
// may be on the stack, which lets the hook caller that is deleting it return without touching
// freed memory.
TcpConnection2::~TcpConnection2() {
  // Virtual dispatch already reaches only this class: a subclass's on_close
  // is not called from here.
  if (m_sock.get_selector() != placeholder_selector()) {
    close(true, 0, true);
  } else if (m_stack_flag != nullptr) {
    *m_stack_flag = true;
    m_stack_flag = nullptr;
  }
}

// The socket and the inactivity timer must share one loop, since close() and the inactivity check
// clear both together.
void TcpConnection2::set_selector(Selector2* s) {
  m_sock.set_selector(s);
  m_inactive.set_selector(s);
}

// Idleness counts from the later of the last read and the last write. For example, with
// m_max_inactive 60, a last read at 100 and a last write at 130, the connection is inactive once
// now reaches 190.
bool TcpConnection2::inactive(time_t now) const {
  return now >= std::max(m_r_last_act, m_w_last_act) + static_cast<sys_time_t>(m_max_inactive);
}

// ---- reading ---------------------------------------------------------------

int TcpConnection2::read_helper(sys_time_t now) {
  // The method reserves m_read_size bytes at the end of the read buffer, so unconsumed bytes from
  // earlier reads stay in front of the new ones. It returns 0 on data or on a harmless EINTR or
  // EWOULDBLOCK, and any nonzero result tells the caller to close.
  unsigned char* room = m_read_bytes.reserve_write(m_read_size);
  int n = 0;
  const int err = sys_read(m_sock, room, static_cast<int>(m_read_size), &n);
  if (err == 0) {
    m_last_read = now;
    m_r_last_act = now;
    m_read_bytes.commit_write(static_cast<size_t>(n));
    VORN_DEBUG_SUBJ(DEB_SOCKET_IN, m_peer_name,
                    NetText::PEER_OPEN
                        << m_peer_name << NetText::READ_BYTES << n << NetText::BYTES
                        << hex_dump(room, static_cast<size_t>(n), 0, 4294967295u, ""));
    // A read that fills the whole reserved room suggests more data is waiting, so the next reserve
    // doubles. For example, 1000 becomes 2000. Growth stops once the size passes 1048575.
    if (m_read_size <= 1048575 && static_cast<size_t>(n) == m_read_size) m_read_size *= 2;
    return 0;
  }
  switch (err) {
    case SYS_ERROR_EINTR:
    case SYS_ERROR_EWOULDBLOCK:
      VORN_DEBUG_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      NetText::PEER_OPEN << m_peer_name << NetText::READ_ACCEPTABLE << err);
      return 0;
    case SYS_ERROR_ECLOSED:
      VORN_DEBUG_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      NetText::PEER_OPEN << m_peer_name << NetText::CONNECTION_CLOSED);
      return err;
    case SYS_ERROR_ECONNRESET:
      VORN_DEBUG_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      NetText::PEER_OPEN << m_peer_name << NetText::CONNECTION_RESET);
      return err;
    case SYS_ERROR_ECONNABORTED:
      VORN_DEBUG_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      NetText::PEER_OPEN << m_peer_name << NetText::CONNECTION_ABORTED);
      return err;
    default:
      VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::READ_ERR << err);
      return err;
  }
}

// on_data sees every buffered byte and reports through consumed how many it used. Only that many
// are erased, so a partial message waits at the front for the next read. The method returns false
// when the hook closed or deleted the connection, and in that case the buffer is left untouched.
bool TcpConnection2::deliver() {
  const size_t len = m_read_bytes.size();
  size_t consumed = 0;
  {
    FlagGuard guard(&m_stack_flag);
    on_data(m_read_bytes.c_str_nc(), len, &consumed);
    if (guard.closed()) return false;
  }
  m_read_bytes.erase(consumed);
  return true;
}

void TcpConnection2::on_read(sys_time_t now, void*) {
  const int err = read_helper(now);
  if (err != 0) {
    close(false, err, true);
    return;
  }
  deliver();
}

// Offers the already buffered bytes to on_data again without reading the socket, for example after
// a hook consumed only part of them.
void TcpConnection2::trigger_on_data() {
  if (!dead()) deliver();
}

// The pause flag is stored in every state, but the read registration changes only while the
// connection is OPEN.
void TcpConnection2::pause_reading(bool pause) {
  if (pause == m_read_paused) return;
  m_read_paused = pause;
  if (m_state != OPEN) return;
  if (pause) {
    m_sock.clear_read();
  } else if (!m_sock.is_read_set()) {
    const int rc = m_sock.set_read(&TcpConnection2::on_read, nullptr);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::SET_READ_ERR << rc);
      close(false, rc, true);
    }
  }
}

// During the handshake phase, reads go to on_handshake_data instead of on_data. Once it returns
// true, the read callback switches to on_read. Bytes left over from the same read are delivered at
// once, because they are already buffered and will not raise a new read event.
void TcpConnection2::on_handshake_read(sys_time_t now, void*) {
  const int err = read_helper(now);
  if (err != 0) {
    close(false, err, true);
    return;
  }
  const size_t len = m_read_bytes.size();
  size_t consumed = 0;
  bool done = false;
  {
    FlagGuard guard(&m_stack_flag);
    done = on_handshake_data(m_read_bytes.c_str_nc(), len, &consumed);
    if (guard.closed()) return;
  }
  m_read_bytes.erase(consumed);
  if (!done) return;
  const int rc = m_sock.set_read(&TcpConnection2::on_read, nullptr);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::SET_READ_ERR << rc);
    close(true, rc, true);
    return;
  }
  if (!m_read_bytes.empty()) deliver();
}

// ---- writing ---------------------------------------------------------------

int TcpConnection2::write_helper(sys_time_t now, const void* data, size_t len) {
  // A null data pointer means sending the write buffer. Otherwise the caller's bytes are sent
  // directly, and whatever the socket refuses is appended to the buffer, so no byte is lost and
  // order is kept.
  const bool from_buffer = data == nullptr;
  const unsigned char* bytes =
      from_buffer ? m_write_bytes.data() : static_cast<const unsigned char*>(data);
  const size_t n = from_buffer ? m_write_bytes.size() : len;
  if (n == 0) return 0;
  VORN_DEBUG_SUBJ(
      DEB_SOCKET_OUT, m_peer_name,
      NetText::PEER_OPEN << m_peer_name << NetText::WRITE_ATTEMPT << n << NetText::BYTES);
  int written = 0;
  const int err = sys_write_socket(m_sock, bytes, static_cast<int>(n), &written);
  VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                  NetText::PEER_OPEN
                      << m_peer_name << NetText::WROTE_BYTES << written << NetText::BYTES
                      << hex_dump(bytes, static_cast<size_t>(written), 0, 4294967295u, ""));
  // A would-block is counted as zero bytes written, so all n bytes are kept for the write callback
  // instead of failing.
  if (err == SYS_ERROR_EWOULDBLOCK) {
    VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                    NetText::PEER_OPEN << m_peer_name << NetText::WRITE_ACCEPTABLE << err);
    written = 0;
  } else if (err == SYS_ERROR_ECLOSED) {
    VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                    NetText::PEER_OPEN << m_peer_name << NetText::CONNECTION_CLOSED);
    return err;
  } else if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::WRITE_ERR << err);
    return err;
  } else {
    m_last_write = now;
    m_w_last_act = now;
    m_total_bytes_written += static_cast<size_t>(written);
  }
  if (from_buffer) {
    m_write_bytes.erase(static_cast<size_t>(written));
  } else if (static_cast<size_t>(written) < n) {
    // For example, with len 10000 and 6000 bytes written, the last 4000 are buffered and the write
    // notify below is armed.
    m_write_bytes.append(bytes + written, n - static_cast<size_t>(written));
  }
  // Write notification stays registered only while buffered output remains. That keeps the loop
  // from waking on a writable socket with nothing to send.
  if (m_write_bytes.empty()) {
    if (m_sock.is_write_set()) m_sock.clear_write();
    return 0;
  }
  if (m_sock.is_write_set()) return 0;
  const int rc = m_sock.set_write(&TcpConnection2::on_write, nullptr);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::SET_WRITE_ERR << rc);
    return rc;
  }
  return 0;
}

// The error is kept in m_write_err, so later write, commit_write and flush calls return it without
// touching the socket. The connection is closed here only when callbacks are synchronous.
int TcpConnection2::send_buffered() {
  m_write_err = write_helper(now_seconds(), nullptr, 0);
  const int err = m_write_err;
  if (err != 0 && m_synchronous_callbacks) close(false, err, true);
  return err;
}

// While a write notify is pending, new data must queue behind the buffer to keep byte order. Small
// writes gather until m_batch_size is reached. A write at least that large, with an empty buffer,
// skips the buffer. For example, with a batch size of 4096, a 100-byte write is only buffered,
// while a 5000-byte write to an empty buffer goes straight to the socket.
int TcpConnection2::write(const void* data, size_t len) {
  if (m_write_err != 0) return m_write_err;
  if (dead()) {
    VORN_LOG(VORN_LOG_WARN, NetText::WRITE_NO_CONNECTION);
    return SYS_ERROR_ECLOSED;
  }
  if (m_sock.is_write_set()) {
    m_write_bytes.append(data, len);
    return 0;
  }
  if (!m_write_bytes.empty() || len < m_batch_size) {
    m_write_bytes.append(data, len);
    if (m_write_bytes.size() >= m_batch_size) return send_buffered();
    return 0;
  }
  m_write_err = write_helper(now_seconds(), data, len);
  const int err = m_write_err;
  if (err != 0 && m_synchronous_callbacks) close(false, err, true);
  return err;
}

void* TcpConnection2::reserve_write(size_t n) { return m_write_bytes.reserve_write(n); }

// The caller fills space obtained from reserve_write and then commits it. The batch is sent once
// the buffer reaches m_batch_size, unless a write notify will send it anyway.
int TcpConnection2::commit_write(size_t n) {
  if (m_write_err != 0) return m_write_err;
  if (dead()) {
    VORN_LOG(VORN_LOG_WARN, NetText::COMMIT_NO_CONNECTION);
    return SYS_ERROR_ECLOSED;
  }
  m_write_bytes.commit_write(n);
  if (m_write_bytes.size() >= m_batch_size && !m_sock.is_write_set()) return send_buffered();
  return 0;
}

int TcpConnection2::flush() {
  if (m_write_err != 0) return m_write_err;
  if (dead()) {
    VORN_LOG(VORN_LOG_WARN, NetText::FLUSH_NO_CONNECTION);
    return SYS_ERROR_ECLOSED;
  }
  // Output written before the connection opens stays buffered; end_setup sends it after on_open.
  if (m_state == PEND_OPEN) return 0;
  return send_buffered();
}

// The new size is stored even when a write error is recorded. If the buffer already holds that
// many bytes, it is sent now rather than waiting for the next write.
int TcpConnection2::write_batch_size(size_t n) {
  m_batch_size = n;
  if (m_write_err != 0) return m_write_err;
  if (!dead() && !pending() && !m_sock.is_write_set() && !m_write_bytes.empty() &&
      m_write_bytes.size() >= n)
    return send_buffered();
  return 0;
}

void TcpConnection2::on_write(sys_time_t now, void*) {
  const int err = write_helper(now, nullptr, 0);
  if (err != 0) {
    close(false, err, true);
    return;
  }
  on_buffered_write();
}

// This runs only while a flushing close drains its output. A write error ends the connection at
// once, and an empty buffer moves on to end_drain.
void TcpConnection2::on_write_and_close(sys_time_t now, void*) {
  const int err = write_helper(now, nullptr, 0);
  if (err != 0) {
    finish_close();
  } else if (m_write_bytes.empty()) {
    end_drain();
  }
}

// The output is out: close now, or linger first.
void TcpConnection2::end_drain() {
  // Lingering shuts down only the sending side, so the peer sees end of stream. It then discards
  // incoming data until the peer closes or m_linger_ms passes.
  if (m_linger_ms == 0 || m_write_err != 0) {
    finish_close();
    return;
  }
  m_sock.clear();
  ::shutdown(m_sock, SHUT_WR);
  if (m_sock.set_read(&TcpConnection2::on_linger_read, nullptr) != 0 ||
      m_inactive.set(static_cast<int>(m_linger_ms), &TcpConnection2::on_linger_end, nullptr) != 0) {
    // If either the read or the timer cannot be registered, lingering cannot end cleanly, so the
    // connection closes right away.
    m_inactive.clear();
    finish_close();
  }
}

void TcpConnection2::on_linger_read(sys_time_t, void*) {
  char scratch[16384];
  // Each wake reads at most 16 chunks of 16384 bytes. A short read means the socket is empty for
  // now, so the wait continues. End of stream, an error, or 16 full chunks in a row all finish the
  // close.
  for (int i = 0; i < 16; ++i) {
    int n = 0;
    const int err = sys_read(m_sock, scratch, static_cast<int>(sizeof scratch), &n);
    if (err == SYS_ERROR_EWOULDBLOCK || err == SYS_ERROR_EINTR) return;
    if (err != 0 || n == 0) break;
    if (static_cast<size_t>(n) < sizeof scratch) return;
  }
  m_inactive.clear();
  finish_close();
}

// This has an effect only on a connection still draining or lingering. Otherwise there is no
// pending close to finish.
void TcpConnection2::abort_drain() {
  if (m_state != PEND_CLOSE) return;
  m_inactive.clear();
  finish_close();
}

void TcpConnection2::on_linger_end(sys_time_t, int, void*) {
  m_inactive.clear();
  finish_close();
}

// on_close was already called when close() began the drain. Only the owner's m_closer callback is
// run here, when the socket is actually released.
void TcpConnection2::finish_close() {
  m_state = DEAD;
  m_sock.clear();
  m_sock.close();
  m_write_bytes.clear();
  if (m_closer) m_closer(m_id, m_closure);
}

// ---- set-up and connect ------------------------------------------------------

void TcpConnection2::arm_inactivity() {
  // The check runs every quarter of the limit. For example, a 60-second limit gives 15000 ms, so
  // idleness is noticed at most about 15 seconds late.
  const unsigned period = (m_max_inactive * 1000u) / 4u;
  if (m_inactive.set(static_cast<int>(period), &TcpConnection2::on_inactive_check, nullptr) != 0)
    m_inactive.clear();
}

// This is the first half of setup, shared by outgoing and accepted sockets. Setting m_w_last_act
// to now makes the inactivity limit also bound how long the connect may take. A failure to make
// the socket non-blocking only produces a warning.
void TcpConnection2::begin_setup(sys_socket_t sock) {
  m_sock.clear();
  m_sock.attach(sock);
  m_state = PEND_OPEN;
  m_last_read = 0;
  m_last_write = 0;
  m_w_last_act = now_seconds();
  if (m_max_inactive != 0) arm_inactivity();
  const int err = sys_so_set_blocking(sock, false);
  if (err != 0)
    VORN_LOG(VORN_LOG_WARN, NetText::SET_BLOCKING << err << NetText::SOCKET_PART << sock);
}

// The read callback starts in handshake mode. The state becomes OPEN before on_open, so writes
// made inside the hook are accepted. had_output is taken before the hook, so only output buffered
// during PEND_OPEN is pushed afterwards. The method returns -1 when the hook closed the
// connection.
int TcpConnection2::end_setup(const char* peer_name, unsigned int ip, unsigned short port,
                              bool close_on_err) {
  m_peer_name = peer_name ? peer_name : "";
  m_peer_port = port;
  m_peer_ip = ip;
  m_write_err = 0;
  m_r_last_act = m_w_last_act = now_seconds();
  const int err = m_sock.set_read(&TcpConnection2::on_handshake_read, nullptr);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::SETUP_READ_NOTIFY << err << NetText::SETUP_READ_NOTIFY_SOCK
                                                        << static_cast<sys_socket_t>(m_sock));
    if (close_on_err) close(false, err, true);
    return err;
  }
  m_read_bytes.clear();
  const bool had_output = !m_write_bytes.empty();
  m_state = OPEN;
  {
    FlagGuard guard(&m_stack_flag);
    on_open();
    if (guard.closed()) return -1;
  }
  if (had_output && !dead()) {
    const int werr = write_helper(now_seconds(), nullptr, 0);
    if (werr != 0) {
      close(false, werr, true);
      return werr;
    }
  }
  return 0;
}

int TcpConnection2::connect_async_helper(unsigned int ip, unsigned short port) {
  if (!dead()) {
    VORN_LOG(VORN_LOG_ERROR, NetText::ALREADY_CONNECTED);
    return SYS_ERROR_EINVAL;
  }
  // The old close is finished under a guard, because its m_closer callback may close or delete
  // this connection.
  if (m_state == PEND_CLOSE) {
    // A close still draining or lingering is abandoned: its output is not
    // the new peer's, its linger must not end the new connection, and its
    // owner still hears the end.
    FlagGuard guard(&m_stack_flag);
    abort_drain();
    if (guard.closed()) return SYS_ERROR_ECLOSED;
  }
  sys_socket_t sock = SYS_INVALID_SOCKET;
  int err = sys_tcp_connect_async(&sock, ip, port, m_send_size, m_recv_size);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_ASYNC_FAILED << sys_ip_port_to_string(ip, port)
                                                           << NetText::CONNECT_ASYNC_FAILED_ERR
                                                           << err);
    return err;
  }
  begin_setup(sock);
  err = watch_connect(m_sock, &TcpConnection2::on_connect, sock);
  if (err != 0) {
    // The failed set-up leaves nothing behind: no callbacks, no socket, and
    // no inactivity timer that would later report on a dead connection.
    m_inactive.clear();
    m_sock.close();
    m_state = DEAD;
    return err;
  }
  // While the connect is pending, the loop reports write readiness as an exception event.
  // on_connect and close() turn this off again.
  get_selector()->use_write_notify_as_except(true);
  return 0;
}

void TcpConnection2::on_connect(sys_time_t, void*) {
  m_sock.clear();
  get_selector()->use_write_notify_as_except(false);
  int events = 0;
  // A zero-timeout poll shows which outcome the connect reached. POLL_PRI marks a failure, and
  // POLL_OUT marks a usable socket.
  int err = sys_poll1(m_sock, POLL_IN | POLL_PRI | POLL_OUT, &events, 0);
  if (err != 0) VORN_LOG(VORN_LOG_WARN, NetText::POLL_ERROR << err);
  if (events & POLL_PRI) {
    int so_error = 0;
    const int qerr = sys_so_get_so_error(m_sock, &so_error);
    if (qerr != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_NO_SO_ERROR << qerr);
      so_error = qerr;
    } else if (so_error == 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT2_NO_SO_ERROR);
      // A failure with no recorded socket error still needs a nonzero code, so close() and
      // on_close report an error.
      so_error = -1;
    }
    if (m_verbose) {
      VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_FAILED_E << so_error);
    } else {
      VORN_DEBUG_SUBJ(DEB_TRACE, NetText::CONNECTION2_SUBJECT,
                      NetText::CONNECT_FAILED_E << so_error);
    }
    close(false, so_error, true);
    return;
  }
  if (events & POLL_OUT) {
    int written = 0;
    // A zero-byte write checks that the writable socket is really connected before setup finishes.
    err = sys_write_socket(m_sock, "", 0, &written);
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_FAILED_E << err);
      close(false, err, true);
      return;
    }
    unsigned ip = 0;
    unsigned short port = 0;
    std::string peer;
    err = sys_getpeername(m_sock, &ip, &port);
    if (err != 0) {
      VORN_LOG(VORN_LOG_WARN, NetText::GETPEERNAME << err);
      peer = NetText::NO_PEER;
      ip = 0;
      port = 0;
    } else {
      peer = sys_ip_port_to_string(ip, port);
    }
    if (end_setup(peer.c_str(), ip, port, true) != 0)
      VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_FAILED);
    return;
  }
  if (events != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT2_STRANGE);
    close(false, 0, true);
    return;
  }
  VORN_LOG(VORN_LOG_WARN, NetText::CONNECT2_NO_EVENTS);
  // Watch the socket again instead of leaving it PEND_OPEN with nothing
  // registered: the connect's outcome then arrives with a later event.
  err = m_sock.set_write(&TcpConnection2::on_connect, nullptr);
  if (err == 0) err = m_sock.set_read(&TcpConnection2::on_connect, nullptr);
  if (err != 0) {
    close(false, err, true);
    return;
  }
  get_selector()->use_write_notify_as_except(true);
}

// ---- closing -------------------------------------------------------------------

void TcpConnection2::close(bool flush, int err, bool notify) {
  // The stack flag is set before the dead check. That way a hook that calls close() always makes
  // its caller return, even on a connection that is already dead.
  if (m_stack_flag != nullptr) {
    *m_stack_flag = true;
    m_stack_flag = nullptr;
  }
  if (dead()) return;
  if (m_state == PEND_OPEN) get_selector()->use_write_notify_as_except(false);
  m_inactive.clear();
  m_sock.clear_read();
  m_read_bytes.clear();
  bool draining = false;
  // A flushing close first tries to send what it can. If output remains, it waits in PEND_CLOSE
  // for on_write_and_close. Only an OPEN connection with nothing left to send lingers directly.
  // For example, close(true, 0, true) with 3000 unsent bytes calls on_close(0) now, and m_closer
  // runs later once the bytes are out.
  if (flush && m_write_err == 0) {
    if (!pending()) write_helper(now_seconds(), nullptr, 0);
    if (!m_write_bytes.empty() && m_write_err == 0) {
      const int rc = m_sock.set_write(&TcpConnection2::on_write_and_close, nullptr);
      if (rc == 0) {
        m_state = PEND_CLOSE;
        draining = true;
      } else {
        VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::SET_WRITE_ERR << rc);
      }
    } else if (m_linger_ms != 0 && m_write_err == 0 && m_state == OPEN) {
      m_state = PEND_CLOSE;
      draining = true;
      end_drain();
    }
  }
  if (!draining) {
    m_state = DEAD;
    m_sock.clear();
    m_sock.close();
    m_write_bytes.clear();
    if (m_closer) m_closer(m_id, m_closure);
  }
  // A recorded write error takes precedence over the code passed in, so on_close reports why
  // output failed.
  if (notify) on_close(m_write_err != 0 ? m_write_err : err);
}

// The caller becomes owner of the returned socket. All registrations are dropped, but the socket
// is not closed, and the owner and on_close(0) still hear that the connection ended.
sys_socket_t TcpConnection2::detach() {
  if (dead()) {
    VORN_LOG(VORN_LOG_ERROR, NetText::DETACH_DEAD);
    return SYS_INVALID_SOCKET;
  }
  if (pending() || !m_write_bytes.empty()) VORN_LOG(VORN_LOG_WARN, NetText::DETACH_PENDING);
  if (m_state == PEND_OPEN) get_selector()->use_write_notify_as_except(false);
  m_inactive.clear();
  m_read_bytes.clear();
  m_state = DEAD;
  m_sock.clear();
  const sys_socket_t s = m_sock.release();
  if (m_closer) m_closer(m_id, m_closure);
  on_close(0);
  return s;
}

// ---- inactivity ------------------------------------------------------------------

void TcpConnection2::max_inactivity(unsigned int s) {
  // The limit is clamped to MAX_INACTIVITY_SETTING, and both activity times restart at now, so the
  // new limit counts from this call. Zero stops the timer. A dead connection is armed later by
  // begin_setup.
  m_max_inactive = std::min(s, MAX_INACTIVITY_SETTING);
  m_r_last_act = m_w_last_act = now_seconds();
  if (m_max_inactive == 0) {
    m_inactive.clear();
  } else if (!dead()) {
    arm_inactivity();
  }
}

void TcpConnection2::on_inactive_check(sys_time_t now, int, void*) {
  if (!inactive(now)) return;
  // Idleness while the connection is still pending means the connect took too long, so it closes
  // with ETIMEDOUT. Once open, on_inactivity decides what to do.
  if (m_state == PEND_OPEN) {
    close(false, SYS_ERROR_ETIMEDOUT, true);
  } else {
    on_inactivity(now);
  }
}

// ---- client and server bases ---------------------------------------------------------

TcpClientConnection2::TcpClientConnection2(Selector2* selector) {
  // A null selector means the default loop.
  set_selector(selector ? selector : Selector2::get_default());
}

int TcpClientConnection2::connect(const char* host_port) {
  unsigned ip = 0;
  unsigned short port = 0;
  // A string that cannot be parsed is reported and returned without changing the connection.
  const int err = sys_parse_ip_port(host_port, &ip, &port, 0);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR,
             NetText::PARSE_IP_PORT << err << NetText::PARSE_IP_PORT_ON << host_port);
    return err;
  }
  return connect(ip, port);
}

// Sets up an accepted socket. A failed peer lookup still lets the connection open under a
// placeholder name. end_setup is told not to close on error, so a failed setup returns its code to
// the caller. The closer is installed only after success, so it is never called for a connection
// that failed setup or was closed inside on_open.
int TcpServerConnection2::server_setup(Selector2* selector, sys_socket_t sock, closefunc closer,
                                       unsigned int id, void* closure) {
  unsigned ip = 0;
  unsigned short port = 0;
  std::string peer;
  const int perr = sys_getpeername(sock, &ip, &port);
  if (perr != 0) {
    VORN_LOG(VORN_LOG_WARN, NetText::GETPEERNAME << perr);
    peer = NetText::UNKNOWN_PEER;
    ip = 0;
    port = 0;
  } else {
    peer = sys_ip_port_to_string(ip, port);
  }
  set_selector(selector);
  begin_setup(sock);
  const int err = end_setup(peer.c_str(), ip, port, false);
  if (err != 0) return err;
  set_func(closer, id, closure);
  return 0;
}

}  // namespace vorn
