// The first-generation TCP connection and the per-loop inactivity monitor.
//
// Every hook and closer call runs under a HookGuard: the destructor marks the
// guard's flag, and the caller then returns without touching the object, so
// a hook or a closer may delete its own connection. Activity times are kept
// in monotonic seconds; the wall clock only feeds last_read()/last_write()
// and the time handed to on_inactivity.
#include <vorn/Logger.h>
#include <vorn/TcpConnection.h>
#include <vorn/sys/mutex.h>
#include <vorn/sys/networking.h>
#include <vorn/utils/dump.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "net/NetTexts.h"
#include "net/connect_watch.h"
#include "net/hook_guard.h"

namespace vorn {

namespace {

// Stands in for a loop until set_selector installs the real one; nothing
// reaches it because nothing is registered before that.
Selector* placeholder_selector() { return reinterpret_cast<Selector*>(alignof(Selector)); }

sys_time_t monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<sys_time_t>(ts.tv_sec);
}

sys_time_t wall_seconds() { return std::time(nullptr); }

const int POLL_IN = 1, POLL_PRI = 2, POLL_OUT = 4;

// Code of a connect that failed without the system naming a reason: never 0,
// which a closer or on_close would take for a clean close.
const int CONNECT_FAILED_UNKNOWN = -1;

typedef std::unordered_map<Selector*, InactivityMonitor*> MonitorsMap_t;
// Guarded by vorn_global_lock_r.
MonitorsMap_t* s_monitors = nullptr;

struct GlobalLock {
  GlobalLock() { pthread_mutex_lock(&vorn_global_lock_r); }
  ~GlobalLock() { pthread_mutex_unlock(&vorn_global_lock_r); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};

// True when this thread may change `sel` (a non-locking loop aborts
// otherwise).
bool may_touch(Selector* sel) {
  if (sel->always_locks()) return true;
  const sys_thread_id_t owner = sel->get_thread_owner();
  return owner == 0 || pthread_equal(owner, pthread_self());
}

}  // namespace

// ---- construction ----------------------------------------------------------

TcpConnection::TcpConnection()
    : m_sock(this, SYS_INVALID_SOCKET, placeholder_selector()),
      m_read_bytes(512),
      m_write_bytes(512),
      m_batch_size(DEFAULT_BATCH_AMOUNT),
      m_closer(nullptr),
      m_id(0),
      m_closure(nullptr),
      m_state(DEAD),
      m_last_read(0),
      m_last_write(0),
      m_max_inactive(NO_INACTIVITY_CHECKING),
      m_r_last_act(0),
      m_w_last_act(0),
      m_read_size(DEFAULT_READ_SIZE),
      m_monitor(nullptr),
      m_destroyed_flag(nullptr),
      m_read_paused(false) {}

TcpConnection::~TcpConnection() {
  if (m_destroyed_flag != nullptr) {
    *m_destroyed_flag = true;
    m_destroyed_flag = nullptr;
  }
  if (get_selector() != nullptr) {
    // Virtual dispatch reaches only this class here: a subclass's on_close
    // is not called.
    close(true, 0);
    // Nobody is left to drain the rest: drop it, but still tell the owner
    // (once: a drain that has ended told it already).
    abort_drain();
  }
  leave_monitor();
}

Selector* TcpConnection::get_selector() const {
  Selector* sel = m_sock.get_selector();
  return sel == placeholder_selector() ? nullptr : sel;
}

void TcpConnection::set_selector(Selector* select) {
  m_sock.set_selector(select != nullptr ? select : Selector::get_default());
}

void TcpConnection::reset_activity() { m_r_last_act = m_w_last_act = monotonic_seconds(); }

void TcpConnection::leave_monitor() {
  if (m_monitor != nullptr) m_monitor->remove(this);
}

// ---- reading ---------------------------------------------------------------

int TcpConnection::read_helper(time_t cur_time) {
  const size_t want = std::min(m_read_size, static_cast<size_t>(INT_MAX));
  unsigned char* room = m_read_bytes.reserve_write(want);
  int n = 0;
  const int err = sys_read(m_sock, room, static_cast<int>(want), &n);
  switch (err) {
    case 0:
      m_last_read = cur_time;
      m_read_bytes.commit_write(static_cast<size_t>(n));
      m_r_last_act = monotonic_seconds();
      VORN_DEBUG_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      NetText::PEER_OPEN
                          << m_peer_name << NetText::READ_BYTES << n << NetText::BYTES
                          << hex_dump(room, static_cast<size_t>(n), 0, 4294967295u, ""));
      return 0;
    case SYS_ERROR_EINTR:
    case SYS_ERROR_EWOULDBLOCK:
      VORN_DEBUG_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      NetText::PEER_OPEN << m_peer_name << NetText::READ_ACCEPTABLE << err);
      return 0;
    case SYS_ERROR_ECLOSED:
      VORN_DEBUG_SUBJ(DEB_SOCKET_IN, m_peer_name,
                      NetText::PEER_OPEN << m_peer_name << NetText::CONNECTION_CLOSED);
      return err;
    default:
      VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::READ_ERR << err);
      return err;
  }
}

bool TcpConnection::deliver(bool handshake, bool* done) {
  const size_t len = m_read_bytes.size();
  void* data = m_read_bytes.c_str_nc();
  size_t consumed = 0;
  {
    HookGuard guard(&m_destroyed_flag);
    if (handshake) {
      *done = on_handshake_data(data, len, &consumed);
    } else {
      on_data(data, len, &consumed);
    }
    if (guard.destroyed()) return false;
  }
  if (dead()) return false;
  m_read_bytes.erase(consumed);
  return true;
}

void TcpConnection::on_read(time_t cur_time, void*) {
  const int err = read_helper(cur_time);
  if (err != 0) {
    close(false, err);
    return;
  }
  // Also after a read that would block: on_data then sees what earlier calls
  // left, possibly nothing.
  bool done = false;
  deliver(false, &done);
}

void TcpConnection::pause_reading(bool pause) {
  if (pause == m_read_paused) return;
  m_read_paused = pause;
  if (m_state != OPEN) return;
  if (pause) {
    m_sock.clear_read();
  } else if (!m_sock.is_read_set()) {
    const int rc = m_sock.set_read(&TcpConnection::on_read, nullptr);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::SET_READ_ERR << rc);
      close(false, rc);
    }
  }
}

void TcpConnection::on_handshake_read(time_t cur_time, void*) {
  const int err = read_helper(cur_time);
  if (err != 0) {
    close(false, err);
    return;
  }
  bool done = false;
  if (!deliver(true, &done) || !done) return;
  const int rc = m_sock.set_read(&TcpConnection::on_read, nullptr);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::SET_READ_ERR << rc);
    close(true, rc);
    return;
  }
  if (!m_read_bytes.empty()) deliver(false, &done);
}

// ---- writing ---------------------------------------------------------------

int TcpConnection::write_helper(time_t cur_time) {
  const size_t n = std::min(m_write_bytes.size(), static_cast<size_t>(INT_MAX));
  if (n == 0) return 0;
  VORN_DEBUG_SUBJ(
      DEB_SOCKET_OUT, m_peer_name,
      NetText::PEER_OPEN << m_peer_name << NetText::WRITE_ATTEMPT << n << NetText::BYTES);
  const unsigned char* bytes = m_write_bytes.data();
  int written = 0;
  const int err = sys_write_socket(m_sock, bytes, static_cast<int>(n), &written);
  if (written < 0) written = 0;
  VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                  NetText::PEER_OPEN
                      << m_peer_name << NetText::WROTE_BYTES << written << NetText::BYTES
                      << hex_dump(bytes, static_cast<size_t>(written), 0, 4294967295u, ""));
  m_write_bytes.erase(static_cast<size_t>(written));
  switch (err) {
    case 0:
      m_last_write = cur_time;
      m_w_last_act = monotonic_seconds();
      break;
    case SYS_ERROR_EWOULDBLOCK:
      VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                      NetText::PEER_OPEN << m_peer_name << NetText::WRITE_ACCEPTABLE << err);
      break;
    case SYS_ERROR_ECLOSED:
      VORN_DEBUG_SUBJ(DEB_SOCKET_OUT, m_peer_name,
                      NetText::PEER_OPEN << m_peer_name << NetText::CONNECTION_CLOSED);
      return err;
    default:
      VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::WRITE_ERR << err);
      return err;
  }
  if (m_write_bytes.empty()) {
    if (m_sock.is_write_set()) m_sock.clear_write();
    return 0;
  }
  if (m_sock.is_write_set()) return 0;
  const int rc = m_sock.set_write(&TcpConnection::on_write, nullptr);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::SET_WRITE_ERR << rc);
    return rc;
  }
  return 0;
}

// The batch rule: send once enough is buffered, unless a send is already
// waiting for writability (or the connect is still under way).
int TcpConnection::send_or_close() {
  if (m_write_bytes.size() < m_batch_size || m_sock.is_write_set()) return 0;
  const int err = write_helper(wall_seconds());
  if (err != 0) close(false, err);
  return err;
}

int TcpConnection::write(const void* data, size_t len) {
  if (dead()) {
    VORN_LOG(VORN_LOG_WARN, NetText::WRITE_NO_CONNECTION);
    return SYS_ERROR_ECLOSED;
  }
  m_write_bytes.append(data, len);
  return send_or_close();
}

char* TcpConnection::reserve_write(size_t desired_size) {
  return reinterpret_cast<char*>(m_write_bytes.reserve_write(desired_size));
}

int TcpConnection::commit_write(size_t len_used) {
  if (dead()) {
    VORN_LOG(VORN_LOG_ERROR, NetText::COMMIT_NO_CONNECTION);
    return SYS_ERROR_ECLOSED;
  }
  m_write_bytes.commit_write(len_used);
  return send_or_close();
}

int TcpConnection::flush() {
  if (dead()) return SYS_ERROR_ECLOSED;
  if (m_state == PEND_OPEN) return 0;
  const int err = write_helper(wall_seconds());
  if (err != 0) close(false, err);
  return err;
}

int TcpConnection::write_batch_size(size_t batch_amount) {
  m_batch_size = batch_amount;
  if (m_state != OPEN || m_sock.is_write_set() || m_write_bytes.size() < batch_amount) return 0;
  const int err = write_helper(wall_seconds());
  if (err != 0) close(false, err);
  return err;
}

void TcpConnection::on_write(time_t cur_time, void*) {
  const int err = write_helper(cur_time);
  if (err != 0) close(false, err);
}

void TcpConnection::on_write_and_close(time_t cur_time, void*) {
  const int err = write_helper(cur_time);
  if (err != 0 || m_write_bytes.empty()) finish_drain();
}

void TcpConnection::abort_drain() {
  // A drain that has ended already closed the socket and told the closer.
  if (m_state != PEND_CLOSE || m_sock == SYS_INVALID_SOCKET) return;
  finish_drain();
}

void TcpConnection::finish_drain() {
  m_sock.clear();
  m_sock.close();
  m_write_bytes.clear();
  HookGuard guard(&m_destroyed_flag);
  if (m_closer != nullptr) m_closer(m_id, m_closure);
}

// ---- set-up and connect ------------------------------------------------------

void TcpConnection::begin_setup(int sock) {
  m_sock.clear();
  m_sock.attach(sock);
  m_state = PEND_OPEN;
  m_last_read = 0;
  m_last_write = 0;
  // The read-activity time is left as it was: the later of the two counts.
  m_w_last_act = monotonic_seconds();
  Selector* sel = get_selector();
  if (m_max_inactive != NO_INACTIVITY_CHECKING && sel != nullptr)
    InactivityMonitor::get_monitor(sel)->add(this);
  const int err = sys_so_set_blocking(sock, false);
  if (err != 0)
    VORN_LOG(VORN_LOG_WARN, NetText::SET_BLOCKING << err << NetText::SOCKET_PART << sock);
}

int TcpConnection::end_setup(const char* peer_name) {
  m_peer_name = peer_name != nullptr ? peer_name : "";
  reset_activity();
  const int err = m_sock.set_read(&TcpConnection::on_handshake_read, nullptr);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::SETUP_READ_NOTIFY << err << NetText::SETUP_READ_NOTIFY_SOCK
                                                        << static_cast<sys_socket_t>(m_sock));
    return err;
  }
  m_read_bytes.clear();
  m_state = OPEN;
  const bool had_output = !m_write_bytes.empty();
  {
    HookGuard guard(&m_destroyed_flag);
    on_open();
    if (guard.destroyed()) return 0;
  }
  if (had_output && !dead()) {
    const int werr = write_helper(wall_seconds());
    if (werr != 0) close(false, werr);
  }
  return 0;
}

int TcpConnection::connect_async_helper(unsigned int ip, unsigned short port) {
  if (!dead()) {
    VORN_LOG(VORN_LOG_ERROR, NetText::ALREADY_CONNECTED);
    return SYS_ERROR_EINVAL;
  }
  if (m_state == PEND_CLOSE) {
    // A drain still under way is abandoned; its owner still hears the end
    // (once: a drain that has ended told it already).
    HookGuard guard(&m_destroyed_flag);
    abort_drain();
    if (guard.destroyed()) return SYS_ERROR_ECLOSED;
  }
  Selector* sel = get_selector();
  if (sel == nullptr) return SYS_ERROR_EINVAL;
  sys_socket_t sock = SYS_INVALID_SOCKET;
  int err = sys_tcp_connect_async(&sock, ip, port, 0, 0);
  if (err != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_ASYNC_FAILED << sys_ip_port_to_string(ip, port)
                                                           << NetText::CONNECT_ASYNC_FAILED_ERR
                                                           << err);
    return err;
  }
  begin_setup(sock);
  err = watch_connect(m_sock, &TcpConnection::on_connect, sock);
  if (err != 0) {
    // The failed set-up leaves nothing behind: no callbacks, no socket and no
    // monitor entry that would later reach a dead or destroyed connection.
    m_sock.clear();
    m_sock.close();
    leave_monitor();
    m_state = DEAD;
    return err;
  }
  sel->use_write_notify_as_except(true);
  return 0;
}

void TcpConnection::on_connect(time_t, void*) {
  Selector* sel = get_selector();
  m_sock.clear();
  sel->use_write_notify_as_except(false);
  int events = 0;
  int err = sys_poll1(m_sock, POLL_IN | POLL_PRI | POLL_OUT, &events, 0);
  if (err != 0) VORN_LOG(VORN_LOG_WARN, NetText::POLL_ERROR << err);
  if (events & POLL_PRI) {
    int so_error = 0;
    const int qerr = sys_so_get_so_error(m_sock, &so_error);
    if (qerr != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_NO_SO_ERROR << qerr);
      close(false, qerr);
      return;
    }
    if (so_error == 0) so_error = CONNECT_FAILED_UNKNOWN;
    VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_FAILED_E << so_error);
    close(false, so_error);
    return;
  }
  if (events & POLL_OUT) {
    int written = 0;
    err = sys_write_socket(m_sock, "", 0, &written);
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_FAILED_E << err);
      close(false, err);
      return;
    }
    unsigned ip = 0;
    unsigned short port = 0;
    std::string peer;
    err = sys_getpeername(m_sock, &ip, &port);
    if (err != 0) {
      VORN_LOG(VORN_LOG_WARN, NetText::GETPEERNAME << err);
      peer = NetText::NO_PEER;
    } else {
      peer = sys_ip_port_to_string(ip, port);
    }
    err = end_setup(peer.c_str());
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_FAILED);
      close(false, err);
    }
    return;
  }
  if (events != 0) {
    VORN_LOG(VORN_LOG_ERROR, NetText::CONNECT_STRANGE);
    close(false, CONNECT_FAILED_UNKNOWN);
    return;
  }
  // No event at all: watch the socket again instead of giving up on a
  // connect that has not finished; its outcome comes with a later event.
  VORN_LOG(VORN_LOG_WARN, NetText::CONNECT_NO_EVENTS);
  err = m_sock.set_write(&TcpConnection::on_connect, nullptr);
  if (err == 0) err = m_sock.set_read(&TcpConnection::on_connect, nullptr);
  if (err != 0) {
    close(false, err);
    return;
  }
  sel->use_write_notify_as_except(true);
}

// ---- closing -------------------------------------------------------------------

void TcpConnection::close(bool do_flush, int err) {
  if (dead()) return;
  Selector* sel = get_selector();
  if (m_state == PEND_OPEN && sel != nullptr) sel->use_write_notify_as_except(false);
  leave_monitor();
  m_sock.clear_read();
  m_read_bytes.clear();
  if (do_flush) {
    if (m_state != PEND_OPEN) write_helper(wall_seconds());
    if (!m_write_bytes.empty()) {
      const int rc = m_sock.set_write(&TcpConnection::on_write_and_close, nullptr);
      if (rc == 0) {
        m_state = PEND_CLOSE;
        on_close(err);
        return;
      }
      VORN_LOG(VORN_LOG_ERROR, NetText::PEER_OPEN << m_peer_name << NetText::SET_WRITE_ERR << rc);
    }
  }
  m_state = DEAD;
  m_sock.clear();
  m_sock.close();
  m_write_bytes.clear();
  {
    HookGuard guard(&m_destroyed_flag);
    if (m_closer != nullptr) m_closer(m_id, m_closure);
    if (guard.destroyed()) return;
  }
  on_close(err);
}

// ---- inactivity ------------------------------------------------------------------

void TcpConnection::max_inactivity(unsigned int seconds) {
  m_max_inactive = std::min(seconds, MAX_INACTIVITY_SETTING);
  reset_activity();
  if (m_max_inactive == NO_INACTIVITY_CHECKING) {
    leave_monitor();
    return;
  }
  Selector* sel = get_selector();
  if (!dead() && sel != nullptr) InactivityMonitor::get_monitor(sel)->add(this);
}

bool TcpConnection::inactive(time_t now) const {
  return now >= std::max(m_r_last_act, m_w_last_act) + static_cast<sys_time_t>(m_max_inactive);
}

InactivityMonitor::InactivityMonitor(Selector* select)
    : m_selector(select != nullptr ? select : Selector::get_default()),
      m_timer_id(NO_TIMER),
      m_period_ms(NO_PERIOD) {}

InactivityMonitor::~InactivityMonitor() {
  stop_timer();
  forget_connections();
}

InactivityMonitor* InactivityMonitor::get_monitor(Selector* select) {
  Selector* sel = select != nullptr ? select : Selector::get_default();
  GlobalLock lock;
  if (s_monitors == nullptr) s_monitors = new MonitorsMap_t();
  auto it = s_monitors->find(sel);
  if (it != s_monitors->end()) return it->second;
  InactivityMonitor* monitor = new InactivityMonitor(sel);
  (*s_monitors)[sel] = monitor;
  // The monitor goes with its loop: a later loop at the same address must
  // not find a monitor whose timer died with the old one.
  if (may_touch(sel)) {
    sel->at_destruct(&InactivityMonitor::on_loop_destroyed, sel);
  } else {
    sel->add_deferred_call(
        [](Selector* s, void*) { s->at_destruct(&InactivityMonitor::on_loop_destroyed, s); },
        nullptr);
  }
  return monitor;
}

void InactivityMonitor::on_loop_destroyed(void* selector) {
  InactivityMonitor* monitor = nullptr;
  {
    GlobalLock lock;
    if (s_monitors == nullptr) return;
    auto it = s_monitors->find(static_cast<Selector*>(selector));
    if (it == s_monitors->end()) return;
    monitor = it->second;
    s_monitors->erase(it);
  }
  // The loop's timers are going with it: nothing to remove there.
  monitor->m_timer_id = NO_TIMER;
  delete monitor;
}

void InactivityMonitor::cleanup_monitors() {
  GlobalLock lock;
  if (s_monitors == nullptr) return;
  for (auto& entry : *s_monitors) {
    InactivityMonitor* monitor = entry.second;
    monitor->forget_connections();
    // A loop that another thread still owns cannot be changed from here;
    // its timer then simply stays until the loop goes.
    if (!may_touch(monitor->m_selector)) monitor->m_timer_id = NO_TIMER;
    delete monitor;
  }
  delete s_monitors;
  s_monitors = nullptr;
}

void InactivityMonitor::forget_connections() {
  for (TcpConnection* con : m_connections) con->m_monitor = nullptr;
  m_connections.clear();
}

void InactivityMonitor::stop_timer() {
  if (m_timer_id == NO_TIMER) return;
  m_selector->lock();
  m_selector->remove_timer(m_timer_id);
  m_timer_id = NO_TIMER;
  m_selector->unlock();
}

void InactivityMonitor::rearm() {
  stop_timer();
  unsigned int id = NO_TIMER;
  if (m_selector->add_timer(static_cast<unsigned>(m_period_ms), &InactivityMonitor::on_timer, this,
                            &id) != 0)
    id = NO_TIMER;
  m_timer_id = id;
}

void InactivityMonitor::on_timer(unsigned int, void* closure, sys_time_t now_sec, int now_ms) {
  static_cast<InactivityMonitor*>(closure)->check_inactivity(now_sec, now_ms, nullptr);
}

void InactivityMonitor::add(TcpConnection* con) {
  if (con->m_max_inactive == TcpConnection::NO_INACTIVITY_CHECKING) return;
  if (con->m_monitor != nullptr && con->m_monitor != this) con->m_monitor->remove(con);
  m_selector->lock();
  const unsigned period = (con->m_max_inactive * 1000u) / DIVIDER;
  if (static_cast<long long>(period) < m_period_ms) {
    m_period_ms = static_cast<int>(period);
    rearm();
  } else if (m_connections.empty()) {
    rearm();
  }
  m_connections.insert(con);
  con->m_monitor = this;
  m_selector->unlock();
}

void InactivityMonitor::remove(TcpConnection* con) {
  m_selector->lock();
  m_connections.erase(con);
  if (con->m_monitor == this) con->m_monitor = nullptr;
  if (m_connections.empty()) {
    stop_timer();
    m_period_ms = NO_PERIOD;
  }
  m_selector->unlock();
}

void InactivityMonitor::check_inactivity(time_t cur_time, int, void*) {
  const sys_time_t now = monotonic_seconds();
  std::vector<TcpConnection*> due;
  for (TcpConnection* con : m_connections)
    if (con->inactive(now)) due.push_back(con);
  for (TcpConnection* con : due) {
    // Closed or destroyed by an earlier hook of this pass, or a newcomer that
    // a hook built at a collected address: only a still quiet one is due.
    if (m_connections.find(con) == m_connections.end() || !con->inactive(now)) continue;
    con->m_r_last_act = con->m_w_last_act = now;
    HookGuard guard(&con->m_destroyed_flag);
    if (con->pending()) {
      con->close(false, SYS_ERROR_ETIMEDOUT);
      if (guard.destroyed()) continue;
    }
    con->on_inactivity(cur_time);
  }
}

namespace {

struct InactivityMonitorCleaner {
  ~InactivityMonitorCleaner() { InactivityMonitor::cleanup_monitors(); }
} inactivity_monitor_cleaner;

}  // namespace

}  // namespace vorn
