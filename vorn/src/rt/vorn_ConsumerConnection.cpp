// The RT consumer connection: lifecycle, the communication thread, the
// connect and reconnect passes, the login state machine, the queues and the
// notify socket pair, the alternatives and the byte counters.
#include <vorn/Logger.h>
#include <vorn/RT_Protocol.h>
#include <vorn/rt_fields.h>
#include <vorn/sys/networking.h>
#include <vorn/utils/encryption.h>

#include "rt/ConsumerConnection.h"
#include "rt/RtConsumerTexts.h"
#include "rt/rt_log_limits.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vorn {

namespace T = RtConsumerText;

namespace {
// Set only by thread_main, so it is true just on the communication thread;
// push_messages_and_notify reads it to defer the application's notify hook through m_hook_pending
// instead of calling it while that thread holds the connection lock.
thread_local bool t_on_comm_thread = false;
// Field that connect() sets on the login message to the host of the alternative that accepted the
// login.
constexpr int kFidLoginHost = FIDS::USER_HOST;

// Milliseconds on the steady clock, so wall-clock changes cannot shift the idle, partial-frame,
// output-stall or login deadlines that are all measured against it.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Heap copy of the request's seven fields; the request queue owns the copy and RequestQueue::clear
// deletes it, while the caller keeps its own request.
RT_RequestRep* copy_rep(const RT_RequestRep& r) {
  auto* c = new RT_RequestRep;
  c->tag = r.tag;
  c->type = r.type;
  c->symbol_type = r.symbol_type;
  c->service = r.service;
  c->key = r.key;
  c->options = r.options;
  c->auth_token = r.auth_token;
  return c;
}
}  // namespace

// ---------------------------------------------------------------------------
// Queues and the notify socket pair
// ---------------------------------------------------------------------------

void RequestQueue::clear() {
  // The list is swapped out under the lock and the requests are deleted after the lock is
  // released, so no destructor runs while other threads wait on the mutex.
  std::list<RT_RequestRep*> old;
  {
    std::lock_guard<std::mutex> lk(mu);
    old.swap(list);
  }
  for (auto* r : old) delete r;
}

// Queued messages and the spare pool are both moved out and deleted; the size, byte and spare
// counters go to zero in the same locked step, so they never disagree with the now empty lists.
void MessageQueue::clear() {
  std::list<RT_Message*> old;
  {
    std::lock_guard<std::mutex> lk(mu);
    old.swap(m_list);
    old.splice(old.end(), m_spare);
    m_size = 0;
    m_bytes = 0;
    m_spare_count = 0;
  }
  for (auto* m : old) delete m;
}

// Byte estimate of one queued message: both fixed parts plus m.size(). The push and requeue paths
// add this same figure, so m_bytes stays comparable with m_max_queued_bytes.
size_t MessageQueue::cost(const RT_Message& m) {
  return sizeof(RT_Message) + sizeof(RT_MessageRep) + m.size();
}

// Reads the non-blocking socket until it would block and sums the byte values as message counts.
// For example, bytes 3, 0 and 2 give {5, 3}: five messages announced in three bytes.
std::pair<size_t, size_t> drain_notify_sock(sys_socket_t sock) {
  size_t msgs = 0, bytes = 0;
  unsigned char buf[256];
  for (;;) {
    int n = 0;
    const int rc = sys_read(sock, buf, sizeof buf, &n);
    if (rc != 0) {
      // Any result other than would-block is logged, and the drain stops there either way.
      if (rc != SYS_ERROR_EWOULDBLOCK) VORN_LOG(VORN_LOG_ERROR, T::STRANGE << rc << " nb:" << n);
      break;
    }
    for (int i = 0; i < n; ++i) msgs += buf[i];
    bytes += static_cast<size_t>(n);
  }
  return {msgs, bytes};
}

// Writes one byte whose value is the message count; a failed write is only logged, so the reader
// may miss that wake-up.
void send_notify(sys_socket_t sock, unsigned char msg_num) {
  int n = 0;
  const int rc = sys_write(sock, &msg_num, 1, &n);
  if (rc != 0) VORN_LOG(VORN_LOG_ERROR, T::NOTIFY_FAILED << rc);
}

// Swapped under messages.mu, the same lock under which push_messages_and_notify, run_pending_hook
// and thread_main read these fields, so a reader always gets a function together with its own
// closure. Returns the previous function, and the previous closure through old_closure when that
// is non-null.
NtfyFxn ConsumerConnection::set_notify_function(NtfyFxn notify_fxn, void* closure,
                                                NtfyFxn thread_create_fxn,
                                                NtfyFxn thread_destroy_fxn, void** old_closure) {
  std::lock_guard<std::mutex> lk(messages.mu);
  NtfyFxn old = notify_function;
  if (old_closure) *old_closure = notify_function_closure;
  notify_function = notify_fxn;
  notify_function_closure = closure;
  thread_create_function = thread_create_fxn;
  thread_destroy_function = thread_destroy_fxn;
  return old;
}

// Only the change from empty to non-empty writes a byte to app_comm_sock. It arrives on
// thrd_comm_sock, which the communication thread polls, so the thread is woken once for a batch
// and not once for each request.
void ConsumerConnection::add_request(const RT_RequestRep* req) {
  std::lock_guard<std::mutex> lk(requests.mu);
  const bool was_empty = requests.list.empty();
  requests.list.push_back(copy_rep(*req));
  if (was_empty && app_comm_sock != -1) send_notify(app_comm_sock, 0);
}

// Takes ownership of the pointers by splicing them in without copying, unlike add_request; reqs is
// empty afterwards. The wake byte is written after the lock is released.
void ConsumerConnection::add_requests(std::list<RT_RequestRep*>& reqs) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lk(requests.mu);
    was_empty = requests.list.empty();
    requests.list.splice(requests.list.end(), reqs);
  }
  if (was_empty && app_comm_sock != -1) send_notify(app_comm_sock, 0);
}

// A cancel request holds just the tag of the request it ends.
void ConsumerConnection::add_cancel(int tag) {
  RT_RequestRep r;
  r.tag = tag;
  r.type = RT_Request::REQUEST_TYPE_CANCEL;
  r.symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
  add_request(&r);
}

// Every queued message is handed over, so both counters return to zero; the spare pool stays where
// it is.
void ConsumerConnection::get_messages(std::list<RT_Message*>& out) {
  std::lock_guard<std::mutex> lk(messages.mu);
  out.splice(out.end(), messages.m_list);
  messages.m_size = 0;
  messages.m_bytes = 0;
}

// Messages the application could not handle go back in front of newer ones so the order is kept,
// and their cost is added back to the counters.
void ConsumerConnection::requeue_front(std::list<RT_Message*>& msgs) {
  if (msgs.empty()) return;
  {
    std::lock_guard<std::mutex> lk(messages.mu);
    messages.m_size += msgs.size();
    for (const RT_Message* m : msgs) messages.m_bytes += MessageQueue::cost(*m);
    messages.m_list.splice(messages.m_list.begin(), msgs);
  }
  // The application polls its end of the pair: without a byte it would not
  // come back for what it left.
  if (thrd_comm_sock != -1) send_notify(thrd_comm_sock, 0);
}

size_t ConsumerConnection::get_num_messages() {
  std::lock_guard<std::mutex> lk(messages.mu);
  return messages.m_size;
}

// Caller must hold messages.mu. Either bound is enough: with m_max_queued at 1000, the 1000th
// message fills the queue however small the messages are.
bool ConsumerConnection::queue_full_locked() const {
  return messages.m_size >= m_max_queued || messages.m_bytes >= m_max_queued_bytes;
}

bool ConsumerConnection::queue_full() {
  std::lock_guard<std::mutex> lk(messages.mu);
  return queue_full_locked();
}

size_t ConsumerConnection::get_queued_bytes() {
  std::lock_guard<std::mutex> lk(messages.mu);
  return messages.m_bytes;
}

// Counts the main-loop passes in which reading from the server was paused because the queue or the
// output was full.
uint64_t ConsumerConnection::read_pauses() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_read_pauses;
}

namespace {
// Bytes a spare message keeps beyond its fixed part: a message that once
// held a large value or text keeps that room, so it is not kept as a spare.
constexpr size_t kMaxSpareExtra = 4096;

// Heap room held by the strings and buffers in the message; recycle_and_take compares it with
// kMaxSpareExtra.
size_t extra_room(const RT_Message& m) {
  const RT_MessageRep& r = m.rep();
  return r.data.capacity() + r.key.capacity() + r.perms.capacity() + r.err_desc.capacity() +
         r.stale_reason.capacity();
}
}  // namespace

void ConsumerConnection::recycle(std::list<RT_Message*>& used) { recycle_and_take(used, nullptr); }

// Oversized messages are deleted without a lock. Under one lock, as many of the rest as the pool
// has room for become spares, and with out set, the queued messages are taken in the same step.
// The remainder is deleted after the lock is released. For example, with room for 2 and five used
// messages, the first two become spares and three are deleted.
void ConsumerConnection::recycle_and_take(std::list<RT_Message*>& used,
                                          std::list<RT_Message*>* out) {
  for (auto it = used.begin(); it != used.end();) {
    if (extra_room(**it) > kMaxSpareExtra) {
      delete *it;
      it = used.erase(it);
    } else {
      ++it;
    }
  }
  {
    std::lock_guard<std::mutex> lk(messages.mu);
    // The min keeps the unsigned subtraction from wrapping if the count ever exceeded
    // kMaxSpareMessages; room is then zero.
    const size_t room = kMaxSpareMessages - std::min(kMaxSpareMessages, messages.m_spare_count);
    auto cut = used.begin();
    size_t n = 0;
    while (cut != used.end() && n < room) {
      ++cut;
      ++n;
    }
    messages.m_spare.splice(messages.m_spare.end(), used, used.begin(), cut);
    messages.m_spare_count += n;
    if (out != nullptr) {
      out->splice(out->end(), messages.m_list);
      messages.m_size = 0;
      messages.m_bytes = 0;
    }
  }
  for (RT_Message* m : used) delete m;
  used.clear();
}

// m_spare is a private pool that is refilled by swapping in the whole shared pool under one lock,
// so most calls take no lock. When both pools are empty, a new message is allocated. Exactly one
// message is appended to into.
void ConsumerConnection::take_spare(std::list<RT_Message*>& into) {
  if (m_spare.empty()) {
    std::lock_guard<std::mutex> lk(messages.mu);
    m_spare.swap(messages.m_spare);
    messages.m_spare_count = 0;
  }
  if (m_spare.empty())
    into.push_back(new RT_Message);
  else
    into.splice(into.end(), m_spare, m_spare.begin());
}

void ConsumerConnection::set_max_pending_output(size_t n) {
  std::lock_guard<std::mutex> lk(m_mutex);
  // Zero is raised to 1, so the bound can never be zero.
  m_max_output = std::max<size_t>(1, n);
}

size_t ConsumerConnection::get_pending_output() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return pending_output();
}

// Drains app_comm_sock, where the bytes written to thrd_comm_sock arrive; those are the bytes that
// wake the application.
void ConsumerConnection::drain_notify() {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (app_comm_sock != -1) drain_notify_sock(app_comm_sock);
}

// A byte written to thrd_comm_sock makes app_comm_sock, the descriptor getFD hands to the
// application, readable.
void ConsumerConnection::wake_application() {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (thrd_comm_sock != -1) send_notify(thrd_comm_sock, 0);
}

// The queue takes ownership of msg, which is counted as one message.
void ConsumerConnection::post_control_msg(RT_Message* msg) {
  std::list<RT_Message*> l{msg};
  push_messages_and_notify(l, 1);
}

// Control messages carry tag 0 and use the key for their text, for example DISCONNECTED. The error
// is set only when err is not RT_NO_ERROR.
RT_Message* ConsumerConnection::make_control_msg(const char* msg, rt_errno err,
                                                 const char* e_desc) {
  auto* m = new RT_Message;
  m->set_tag(0);
  m->set_key(msg);
  if (err != RT_NO_ERROR) m->set_error(err, e_desc);
  return m;
}

// Byte costs are summed before the lock is taken. A notification goes out only when the queue was
// empty before this push (count equals num_msgs). Pushing 3 onto 0 gives 3 == 3, so a byte of
// value 3 is written. Pushing 3 onto 2 gives 5, and nothing is written, because the application
// has not yet drained the earlier byte. Returns whether the queue is full after the push.
bool ConsumerConnection::push_messages_and_notify(std::list<RT_Message*>& msg_list,
                                                  size_t num_msgs) {
  if (num_msgs == 0) return false;
  size_t bytes = 0;
  for (const RT_Message* m : msg_list) bytes += MessageQueue::cost(*m);
  size_t count;
  bool full;
  NtfyFxn fn;
  void* closure;
  {
    std::lock_guard<std::mutex> lk(messages.mu);
    messages.m_bytes += bytes;
    messages.m_list.splice(messages.m_list.end(), msg_list);
    messages.m_size += num_msgs;
    count = messages.m_size;
    full = queue_full_locked();
    fn = notify_function;
    closure = notify_function_closure;
  }
  if (count == num_msgs) {
    if (thrd_comm_sock != -1) send_notify(thrd_comm_sock, static_cast<unsigned char>(num_msgs));
    // The communication thread holds the connection lock here; the hook runs
    // once it has let go, so a hook that calls into the consumer cannot
    // deadlock against an application thread.
    if (fn) {
      if (t_on_comm_thread)
        m_hook_pending = true;
      else
        fn(closure);
    }
  }
  return full;
}

// Caller holds lk on m_mutex. The lock is released around the hook and taken again afterwards, so
// callers must check shutdown again, as main_loop and connect_loop do. The function is read again
// under messages.mu, so a hook replaced after the push was deferred is the one that runs.
void ConsumerConnection::run_pending_hook(std::unique_lock<std::mutex>& lk) {
  if (!m_hook_pending) return;
  m_hook_pending = false;
  NtfyFxn fn;
  void* closure;
  {
    std::lock_guard<std::mutex> q(messages.mu);
    fn = notify_function;
    closure = notify_function_closure;
  }
  if (fn == nullptr) return;
  lk.unlock();
  fn(closure);
  lk.lock();
}

// ---------------------------------------------------------------------------
// Construction, settings, alternatives, statistics
// ---------------------------------------------------------------------------

ConsumerConnection::ConsumerConnection() { std::memset(&z_strm, 0, sizeof z_strm); }

// close joins the communication thread before anything it uses is freed; after that come the
// private spare pool, both ends of the notify pair and the inflate stream.
ConsumerConnection::~ConsumerConnection() {
  close(false);
  for (RT_Message* m : m_spare) delete m;
  sys_close_socket(app_comm_sock);
  sys_close_socket(thrd_comm_sock);
  if (m_z_ready) inflateEnd(&z_strm);
}

// Seconds become milliseconds. Each value is capped at INT_MAX/4000 seconds so the product fits an
// int, and floored at 0 for the retry timer and 1 second for the other two. For example, 3 becomes
// 3000 ms and 0 idle becomes 1000 ms.
void ConsumerConnection::set_timers(int connect_retry, int max_idle, int connect_wait) {
  auto ms = [](int s, int least) { return std::max(least, std::min(s, INT_MAX / 4000)) * 1000; };
  set_timers_ms(ms(connect_retry, 0), ms(max_idle, 1), ms(connect_wait, 1));
}

void ConsumerConnection::set_timers_ms(int connect_retry_ms, int max_idle_ms, int connect_wait_ms) {
  std::lock_guard<std::mutex> lk(m_mutex);
  connect_retry_timer_param = std::max(0, connect_retry_ms);
  // Four idle periods must still fit an int.
  max_idle_time_allowed_param = std::max(1, std::min(max_idle_ms, INT_MAX / 4));
  // Zero or negative waits are raised to 1 ms, so a login always has a positive deadline.
  connect_wait_time_param = std::max(1, connect_wait_ms);
  // While the connection is open, the running retry countdown is left alone; the new value takes
  // effect when connect_loop next resets it.
  if (!opened) connect_retry_timer_curr = connect_retry_timer_param;
}

void ConsumerConnection::set_login_fallback(bool allow) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_allow_fallback = allow;
}

void ConsumerConnection::set_max_queued_messages(size_t n) {
  std::lock_guard<std::mutex> lk(messages.mu);
  // Zero is raised to 1, so an empty queue never counts as full.
  m_max_queued = std::max<size_t>(1, n);
}

void ConsumerConnection::set_max_queued_bytes(size_t n) {
  std::lock_guard<std::mutex> lk(messages.mu);
  m_max_queued_bytes = std::max<size_t>(1, n);
}

uint32_t ConsumerConnection::open_count() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return m_open_count;
}

// A null URI goes to the three-argument form. Otherwise the alternatives are replaced by the
// parsed ones. If one is refused, parsing stops, and the alternatives parsed before it remain,
// possibly none.
rt_errno ConsumerConnection::set_connection_info(const char* uri) {
  if (uri == nullptr) return set_connection_info(nullptr, nullptr, nullptr);
  std::lock_guard<std::mutex> lk(m_mutex);
  connection_protocols.clear();
  return static_cast<rt_errno>(parse_connection_info(uri));
}

rt_errno ConsumerConnection::set_connection_info(const char* host, const char* usr,
                                                 const char* pass) {
  // The protocol is built before the lock is taken. A null result returns RT_E_INVAL and leaves
  // the current alternatives unchanged. The trace masks the password.
  std::unique_ptr<RT_ConnectionProtocol> p(RT_ConnectionProtocol::create(host, usr, pass));
  if (!p) return RT_E_INVAL;
  std::lock_guard<std::mutex> lk(m_mutex);
  VORN_DEBUG(DEB_TRACE, T::SET_CONNECTION << p->user << "}:{"
                                          << (p->passwd.empty() ? "" : T::PASSWORD_MASK) << "}@"
                                          << p->host);
  connection_protocols.clear();
  connection_protocols.push_back(std::move(p));
  return RT_NO_ERROR;
}

// Accepts only a stream socket, checked with getsockopt. The descriptor is stored as decimal text
// in the user field under the ATTACH_SOCKET_HOST host, and attempt_connection turns it back into a
// socket with atoi.
rt_errno ConsumerConnection::set_attached_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    VORN_LOG(VORN_LOG_ERROR, T::NOT_A_SOCKET << fd);
    return RT_E_INVAL;
  }
  std::lock_guard<std::mutex> lk(m_mutex);
  connection_protocols.clear();
  connection_protocols.emplace_back(
      new ServerProtocol(std::to_string(fd), std::string(), T::ATTACH_SOCKET_HOST));
  return RT_NO_ERROR;
}

// Splits the text on '|' and builds each piece with the first alternative already in the list as
// its defaults. Because callers clear the list first, "h1|h2|h3" builds h1 with no defaults and
// builds h2 and h3 from h1. An empty piece, as in "a||b", is passed on as an empty string.
int ConsumerConnection::parse_connection_info(const char* uri) {
  const std::string text(uri);
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find('|', start);
    // When there is no bar, substr with npos takes the rest of the text.
    const std::string alt = text.substr(start, bar == std::string::npos ? bar : bar - start);
    const RT_ConnectionProtocol* def =
        connection_protocols.empty() ? nullptr : connection_protocols.front().get();
    std::unique_ptr<RT_ConnectionProtocol> p(RT_ConnectionProtocol::create(alt.c_str(), def));
    if (!p) return RT_E_INVAL;
    VORN_DEBUG(DEB_TRACE, T::PARSE_CONNECTION << p->user << "}:{"
                                              << (p->passwd.empty() ? "" : T::PASSWORD_MASK) << "}@"
                                              << p->host);
    connection_protocols.push_back(std::move(p));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return RT_NO_ERROR;
}

// Builds "user-serial:mask@host" for each alternative and joins them with '|'. The '@' appears
// only when something comes before the host, so a user u with a password on host h gives "u:" plus
// the mask plus "@h". The pointer refers to m_connection_string and stays valid only until the
// next call rebuilds it.
const char* ConsumerConnection::get_connection_info(size_t* dest_sz) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_connection_string.clear();
  for (size_t i = 0; i < connection_protocols.size(); ++i) {
    const RT_ConnectionProtocol& p = *connection_protocols[i];
    const size_t before = m_connection_string.size();
    m_connection_string += p.user;
    if (!p.serial.empty()) m_connection_string += "-" + p.serial;
    // The text reaches applications and their logs: the password is masked.
    if (!p.passwd.empty()) m_connection_string += std::string(":") + T::PASSWORD_MASK;
    if (m_connection_string.size() != before) m_connection_string += "@";
    m_connection_string += p.host;
    if (i + 1 < connection_protocols.size()) m_connection_string += "|";
  }
  if (dest_sz) *dest_sz = m_connection_string.size();
  return m_connection_string.c_str();
}

std::string ConsumerConnection::get_connected_host() {
  std::lock_guard<std::mutex> lk(m_mutex);
  return current_connection ? current_connection->host : std::string();
}

// Caller holds m_mutex. For an attached socket the user field holds the descriptor, so after
// clearing it a later pass stops at the empty-user check instead of reusing that number.
void ConsumerConnection::prevent_future_reconnection() {
  if (current_connection) current_connection->user.clear();
  for (auto& p : connection_protocols) p->user.clear();
}

void ConsumerConnection::on_clear_stats(sys_time_t) {
  std::lock_guard<std::mutex> lk(m_mutex);
  // The snapshots are cleared together with the totals, so the next rate does not subtract old
  // values.
  server_bytes_read = l_server_bytes_read = 0;
  server_bytes_written = l_server_bytes_written = 0;
}

// Rates are in bits per second: 8 times the bytes moved since the last report, divided by delta.
// For example, reads going from 1000 to 3000 over 2 seconds give 8000. The snapshots are then
// moved forward. An unconnected server_sock of -1 prints as 4294967295 because of the unsigned
// cast.
void ConsumerConnection::on_print_stats(std::ostream& os, sys_time_t, int delta) {
  std::lock_guard<std::mutex> lk(m_mutex);
  // A report run twice within one second has no interval to divide by.
  const double secs = delta > 0 ? static_cast<double>(delta) : 0.0;
  auto rate = [secs](uint64_t now, uint64_t last) {
    return secs > 0 ? 8.0 * static_cast<double>(now - last) / secs : 0.0;
  };
  os << "host=" << (current_connection ? current_connection->host : std::string())
     << " fd=" << static_cast<uint32_t>(server_sock) << " read=" << server_bytes_read
     << " written=" << server_bytes_written
     << " bps(R/W)= " << rate(server_bytes_read, l_server_bytes_read) << "/"
     << rate(server_bytes_written, l_server_bytes_written) << "\n";
  l_server_bytes_read = server_bytes_read;
  l_server_bytes_written = server_bytes_written;
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

sys_socket_t ConsumerConnection::getFD() {
  // The application's end of the notify pair; it becomes readable when messages are queued or the
  // application is woken.
  std::lock_guard<std::mutex> lk(m_mutex);
  return app_comm_sock;
}

// An asynchronous open starts the thread at once and leaves connecting to it. A synchronous open
// logs in on the caller's thread with m_opening set, so that close can wait for it, and starts the
// thread only after a successful login. auth_mesg, when given, receives the login reply. A second
// open while opened returns no error.
rt_errno ConsumerConnection::open(bool async, RT_Message* auth_mesg) {
  std::unique_lock<std::mutex> lk(m_mutex);
  if (opened) return RT_NO_ERROR;
  if (m_opening) {
    VORN_LOG(VORN_LOG_ERROR, T::OPEN_IN_PROGRESS);
    return RT_E_INVAL;
  }
  if (connection_protocols.empty()) {
    VORN_LOG(VORN_LOG_ERROR, T::NO_HOST);
    return RT_E_INVAL;
  }
  // The notify pair is created once and then reused by every later open; only the destructor
  // closes it.
  if (app_comm_sock == -1) {
    const int e = sys_tcp_pipe_open(&app_comm_sock, &thrd_comm_sock, false);
    if (e != 0) {
      VORN_LOG(VORN_LOG_ERROR, T::PIPE_FAILED << e);
      app_comm_sock = thrd_comm_sock = -1;
      return static_cast<rt_errno>(e);
    }
  }
  // Bytes left by an earlier session are dropped, so the new thread does not wake for them.
  drain_notify_sock(app_comm_sock);
  drain_notify_sock(thrd_comm_sock);
  m_killed = false;
  if (async) {
    // A zero countdown lets connect_loop try its first pass without waiting.
    connect_retry_timer_curr = 0;
  } else {
    RT_Message scratch;
    m_opening = true;
    int r = connect(lk, auth_mesg ? auth_mesg : &scratch);
    // A close() that came meanwhile wins, even over a login that succeeded.
    if (r == 0 && shutdown) {
      disconnect();
      r = RT_E_SHUTDOWN;
    }
    m_opening = false;
    m_open_done.notify_all();
    if (r != 0) return static_cast<rt_errno>(r);
    // Later reconnections wait the full retry period.
    connect_retry_timer_curr = connect_retry_timer_param;
  }
  try {
    m_thread = std::thread(&ConsumerConnection::thread_main, this);
  } catch (const std::system_error& e) {
    VORN_LOG(VORN_LOG_ERROR, T::THREAD_FAILED << e.code().value());
    // A synchronous open already holds a live server connection, which is closed because no thread
    // will serve it.
    if (!async) disconnect();
    return static_cast<rt_errno>(e.code().value());
  }
  opened = true;
  ++m_open_count;
  return RT_NO_ERROR;
}

// When opened, shutdown is set and a byte is written to app_comm_sock, which reaches the thread's
// poll on thrd_comm_sock. The lock is released for the join because the thread needs m_mutex to
// notice shutdown and leave. Queued messages and requests not yet delivered are discarded, and the
// cipher state is reset for the next open.
rt_errno ConsumerConnection::close(bool wakeup_dispatch) {
  std::unique_lock<std::mutex> lk(m_mutex);
  if (!opened) {
    if (m_opening) {
      // A synchronous open is logging in on another thread: it is told to
      // stop and waited for, so that it cannot connect after this returns.
      shutdown = true;
      // The byte reaches thrd_comm_sock, which the login poll in attempt_connection watches, so
      // the blocked login returns at once.
      send_notify(app_comm_sock, 0);
      m_open_done.wait(lk, [this] { return !m_opening; });
      shutdown = false;
      // Removes the byte written above, so the next open starts clean.
      drain_notify_sock(thrd_comm_sock);
    }
    return RT_NO_ERROR;
  }
  shutdown = true;
  send_notify(app_comm_sock, 0);
  if (wakeup_dispatch) send_notify(thrd_comm_sock, 0);
  lk.unlock();
  m_thread.join();
  lk.lock();
  disconnect();
  messages.clear();
  requests.clear();
  opened = false;
  shutdown = false;
  m_killed = false;
  connect_retry_timer_curr = connect_retry_timer_param;
  cipher.reset();
  std::memset(ivec, 0, sizeof ivec);
  drain_notify_sock(thrd_comm_sock);
  // The byte written for a waiting dispatch must survive: draining it here
  // could leave that dispatch asleep with nothing to wake it.
  if (!wakeup_dispatch) drain_notify_sock(app_comm_sock);
  return RT_NO_ERROR;
}

// ---------------------------------------------------------------------------
// The communication thread
// ---------------------------------------------------------------------------

void ConsumerConnection::thread_main(ConsumerConnection* self) {
  t_on_comm_thread = true;
  NtfyFxn create_fn, destroy_fn;
  void* closure;
  {
    std::lock_guard<std::mutex> q(self->messages.mu);
    create_fn = self->thread_create_function;
    closure = self->notify_function_closure;
  }
  // Both hooks run with no lock of the library held.
  if (create_fn) create_fn(closure);
  {
    std::unique_lock<std::mutex> lk(self->m_mutex);
    self->main_loop(lk);
    self->run_pending_hook(lk);
  }
  {
    std::lock_guard<std::mutex> q(self->messages.mu);
    destroy_fn = self->thread_destroy_function;
    closure = self->notify_function_closure;
  }
  if (destroy_fn) destroy_fn(closure);
}

// post_disconnect_msg is true only when no connection exists at the start, as after an
// asynchronous open. connect_loop then reports the first failed pass once. Later drops have
// already posted DISCONNECTED through disconnect_on_error, so their failed retries are not
// reported again.
void ConsumerConnection::main_loop(std::unique_lock<std::mutex>& lk) {
  sys_poll_sock_t polls[2];
  polls[0].sock = thrd_comm_sock;
  polls[0].events = POLLIN;
  sys_time_t last_read_time = now_ms();
  bool post_disconnect_msg = server_sock == -1;
  // A login run by open() may have read frames behind its reply.
  if (server_sock != -1) {
    // Passing a count that cannot equal m_frames_parsed forces the partial-frame clock to restart
    // now if any bytes are buffered.
    track_partial_frame(last_read_time, m_frames_parsed + 1);
    parse_after_login();
  }
  for (;;) {
    // Read on every pass, so set_timers_ms takes effect on the next pass.
    const int idle = max_idle_time_allowed_param;
    if (server_sock == -1) {
      connect_loop(lk, post_disconnect_msg);
      if (shutdown) break;
      post_disconnect_msg = false;
      last_read_time = now_ms();
      track_partial_frame(last_read_time, m_frames_parsed + 1);
      // True means the buffered frames ended the connection, so the pass goes back to
      // reconnecting.
      if (parse_after_login()) continue;
    }
    // A negative result restarts the pass without polling.
    if (write_all_requests() < 0) continue;
    run_pending_hook(lk);
    if (shutdown) break;
    // A lagging application stops the reading: the queue stays bounded and
    // the server's own flow control holds the rest back. Whole frames left
    // behind when the queue filled up are handed over once there is room.
    // Nothing tells this thread when the application makes room, so they are
    // handed over until none is left or the queue is full again: polling the
    // socket meanwhile could leave them waiting for input that may not come.
    bool full = queue_full();
    bool ended = false;
    while (!full && !ended && whole_frame_buffered()) {
      ended = parse_after_login();
      full = queue_full();
    }
    if (ended) continue;
    // An application woken by the hook alone would otherwise sleep through
    // what was just handed over until the socket next stirs.
    run_pending_hook(lk);
    if (shutdown) break;
    // Output over its bound stops the reading too: the server's messages
    // are what makes more of it (cancels), and a server that reads nothing
    // must not make it grow without end.
    const bool out_full = output_full();
    const bool paused = full || out_full;
    // Counted under m_mutex, which read_pauses also takes.
    if (paused) ++m_read_pauses;
    polls[0].events_ready = 0;
    polls[1].sock = server_sock;
    polls[1].events = paused ? 0 : POLLIN;
    const bool write_flag = !sock_out_buff.empty();
    if (write_flag) polls[1].events |= POLLOUT;
    // A socket polled for no event still reports a hang-up or an error at
    // once: while paused, that would turn every wait into a spin.
    if (polls[1].events == 0) polls[1].sock = -1;
    polls[1].events_ready = 0;
    const size_t out_before = pending_output();
    int nready = 0;
    lk.unlock();
    // While paused, the 50 ms timeout is what rechecks the queue, since nothing signals that the
    // application made room; otherwise one idle period bounds the wait.
    const int rc = sys_poll(polls, 2, &nready, paused ? 50 : idle);
    lk.lock();
    if (shutdown) break;
    const sys_time_t now = now_ms();
    if (rc != 0) {
      if (rc != SYS_ERROR_EINTR) VORN_LOG(VORN_LOG_ERROR, T::POLL_FAILED << rc);
      continue;
    }
    if (paused) {
      // Time spent not reading counts against neither deadline.
      last_read_time = now;
      if (m_frame_started != 0) m_frame_started = now;
    }
    if (error_processing_ready_events(nready, polls, now, write_flag, last_read_time)) continue;
    // The stall clock is cleared when output is under its bound, and restarted when output is over
    // it but shrank this pass. It starts on the first pass of output that stays over its bound
    // without shrinking. After four idle periods the connection is dropped; for example, with idle
    // at 5000 ms that is 20000 ms without progress.
    if (!out_full || pending_output() < out_before) {
      m_output_stalled_since = out_full ? now : 0;
    } else if (m_output_stalled_since == 0) {
      m_output_stalled_since = now;
    } else if (now >= m_output_stalled_since + 4 * static_cast<sys_time_t>(idle)) {
      VORN_LOG(VORN_LOG_ERROR, T::OUTPUT_STALLED << pending_output());
      disconnect_on_error(RT_E_RESOURCE, T::ERR_OUTPUT_STALLED);
      continue;
    }
    // A frame left incomplete for four idle periods ends the connection. The partial-frame check
    // comes before the plain idle check, so it is the error that gets reported.
    if (m_frame_started != 0 && now >= m_frame_started + 4 * static_cast<sys_time_t>(idle)) {
      disconnect_on_error(SYS_ERROR_ETIMEDOUT, T::ERR_FRAME_TIMEOUT);
    } else if (now >= last_read_time + 4 * idle) {
      disconnect_on_error(SYS_ERROR_ETIMEDOUT, T::ERR_IDLE);
    } else if (now >= last_read_time + idle) {
      disconnect_on_error(write_keepalive_request(), T::ERR_KA_WRITE);
    }
  }
}

// Returns true when the connection ended during this pass, and the caller then starts the next
// pass. Reading comes before writing, so a kill or read error closes the socket before any flush
// is tried.
bool ConsumerConnection::error_processing_ready_events(int nready,
                                                       const sys_poll_sock_t* poll_socks,
                                                       sys_time_t now, bool write_flag,
                                                       sys_time_t& last_read_time) {
  if (nready == 0) return false;
  if (poll_socks[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
  if (poll_socks[1].events_ready & POLLIN) {
    const uint64_t frames_before = m_frames_parsed;
    const int r = read_messages();
    if (m_killed) {
      // Told to go away: no DISCONNECTED on top of the KILL the application
      // already has, and no reconnection until it opens again.
      disconnect();
      return true;
    }
    if (disconnect_on_error(r, T::ERR_READ)) return true;
    last_read_time = now;
    // If this read completed a frame, the partial-frame clock restarts. If not, it keeps its
    // earlier start. For example, half a frame at t=0 and more bytes at t=3 with no frame finished
    // leave it at 0, so a frame that trickles in slowly still times out.
    track_partial_frame(now, frames_before);
  }
  if (write_flag && (poll_socks[1].events_ready & POLLOUT))
    return disconnect_on_error(flush_socket(), T::ERR_WRITE);
  return false;
}

// Frames that came in the same read as the login reply wait in the buffer;
// the socket may stay quiet, so they are handed over before the next poll.
// Returns true when they ended the connection.
bool ConsumerConnection::parse_after_login() {
  // Fewer than four buffered bytes are left for the next read.
  if (read_buff.size() < 4) return false;
  const int r = parse_buffered_frames();
  if (m_killed) {
    disconnect();
    return true;
  }
  return disconnect_on_error(r, T::ERR_READ);
}

// Both buffers empty means no partial frame. Otherwise the clock is set when it was idle or when a
// frame finished since frames_before was taken.
void ConsumerConnection::track_partial_frame(sys_time_t now, uint64_t frames_before) {
  if (read_buff.empty() && sock_in_buff.empty())
    m_frame_started = 0;
  else if (m_frame_started == 0 || m_frames_parsed != frames_before)
    m_frame_started = now;
}

// Only drops the server connection and everything buffered for it; nothing is posted, so callers
// that need to report the drop use disconnect_on_error. Always returns 0. An inflateEnd error is
// not logged while shutting down.
int ConsumerConnection::disconnect() {
  m_frame_started = 0;
  m_output_stalled_since = 0;
  if (server_sock != -1) {
    sys_close_socket(server_sock);
    server_sock = -1;
  }
  read_buff.clear();
  sock_in_buff.clear();
  write_buff.clear();
  sock_out_buff.clear();
  if (m_z_ready) {
    const int r = inflateEnd(&z_strm);
    if (r != Z_OK && !shutdown) VORN_LOG(VORN_LOG_ERROR, T::INFLATE_END_FAILED << r);
    m_z_ready = false;
  }
  return 0;
}

// A zero err does nothing and returns false, which lets callers pass a write or read result
// straight in. Otherwise it disconnects and queues DISCONNECTED with err and the text.
bool ConsumerConnection::disconnect_on_error(int err, const char* error_msg) {
  if (err == 0) return false;
  disconnect();
  post_control_msg(make_control_msg(T::DISCONNECTED, static_cast<rt_errno>(err), error_msg));
  return true;
}

// Waits on thrd_comm_sock for the retry countdown; any wake byte ends the wait early. Requests are
// cleared on every wake because there is no server to send them to. After a kill the wait has no
// limit until shutdown. For example, with 5000 ms and a wake after 2000 ms, 3000 ms remain and the
// wait starts again. Success posts the login reply and returns.
void ConsumerConnection::connect_loop(std::unique_lock<std::mutex>& lk, bool post_ctrl_msg) {
  RT_Message message;
  sys_time_t c_time = now_ms();
  for (;;) {
    // What was just queued (a DISCONNECTED, a KILL, a failed pass) is
    // announced now, not after the wait for the next attempt.
    run_pending_hook(lk);
    if (shutdown) return;
    int ev = 0;
    const int wait_ms = m_killed ? -1 : connect_retry_timer_curr;
    lk.unlock();
    sys_poll1(thrd_comm_sock, POLLIN, &ev, wait_ms);
    lk.lock();
    requests.clear();
    drain_notify_sock(thrd_comm_sock);
    if (shutdown) return;
    if (m_killed) continue;
    const sys_time_t now = now_ms();
    connect_retry_timer_curr -= static_cast<int>(std::max<sys_time_t>(now - c_time, 0));
    if (connect_retry_timer_curr > 0) {
      c_time = now;
      continue;
    }
    const sys_time_t p_time = now;
    const int err = connect(lk, &message);
    connect_retry_timer_curr = connect_retry_timer_param;
    if (shutdown) return;
    if (err != 0) {
      VORN_LOG(VORN_LOG_ERROR, T::CONNECT_FAILED_LOOP << err);
      if (post_ctrl_msg) {
        post_control_msg(new RT_Message(message));
        post_ctrl_msg = false;
      }
      // c_time is set to when the pass began, so an early wake-up after a failure also counts the
      // time spent inside connect against the countdown.
      c_time = p_time;
      continue;
    }
    post_control_msg(new RT_Message(message));
    return;
  }
}

// The alternatives are copied because the lock is released during each login, and
// set_connection_info may replace the list meanwhile. They are tried in order until one logs in,
// and the host of the successful one is added to the reply. Shutdown or a kill stops the search.
// On failure current_connection is cleared and the last error is returned.
int ConsumerConnection::connect(std::unique_lock<std::mutex>& lk, RT_Message* login_msg) {
  std::vector<std::unique_ptr<RT_ConnectionProtocol>> alts;
  for (auto& p : connection_protocols) alts.emplace_back(p->copy());
  if (alts.empty()) {
    // The list can be emptied while open by a connection string that was
    // refused; a pass without a server is a failure, not a success.
    login_msg->clear();
    login_msg->set_key(T::DISCONNECTED);
    login_msg->set_error(RT_E_INVAL, T::NO_ALTERNATIVES);
    return RT_E_INVAL;
  }
  int last = RT_E_INVAL;
  for (auto& alt : alts) {
    current_connection.reset(alt->copy());
    last = attempt_connection(lk, login_msg);
    if (last == 0) {
      login_msg->set(kFidLoginHost, current_connection ? current_connection->host.c_str() : "");
      return 0;
    }
    if (shutdown || m_killed) break;
  }
  current_connection.reset();
  return last;
}

// Runs WAIT_TCP_CONNECT, READ_INIT_MSG, SEND_LOGIN_REQ and READ_LOGIN_MSG, all under one
// connect_wait deadline. login_msg starts as a DISCONNECTED shutdown message, so every early
// return leaves a disconnection message. fail replaces its error text and closes the socket.
int ConsumerConnection::attempt_connection(std::unique_lock<std::mutex>& lk,
                                           RT_Message* login_msg) {
  login_msg->clear();
  login_msg->set_key(T::DISCONNECTED);
  login_msg->set_error(RT_E_SHUTDOWN, T::SHUTDOWN_DESC);
  if (shutdown) return RT_E_SHUTDOWN;
  auto fail = [&](int code, const std::string& desc) {
    login_msg->set_error(static_cast<rt_errno>(code), desc.c_str());
    disconnect();
    return code;
  };

  // A fresh inflate stream for each attempt. A failure is only logged and leaves m_z_ready false,
  // so disconnect and the destructor skip inflateEnd.
  if (m_z_ready) inflateEnd(&z_strm);
  std::memset(&z_strm, 0, sizeof z_strm);
  const int zr = inflateInit(&z_strm);
  m_z_ready = zr == Z_OK;
  if (!m_z_ready) VORN_LOG(VORN_LOG_ERROR, T::INFLATE_INIT_FAILED << zr);

  RT_ConnectionProtocol& cc = *current_connection;
  // An attached socket needs no handshake. After use, the user field is cleared everywhere, so
  // once this connection drops the next pass fails with WAITING_ATTACH until a new socket is
  // attached.
  if (cc.host == T::ATTACH_SOCKET_HOST) {
    if (cc.user.empty()) {
      VORN_LOG(VORN_LOG_ERROR, T::WAITING_ATTACH);
      return fail(RT_E_INVAL, T::WAITING_ATTACH_DESC);
    }
    server_sock = std::atoi(cc.user.c_str());
    sys_so_set_blocking(server_sock, false);
    VORN_LOG(VORN_LOG_INFO, T::ATTACHING << server_sock);
    prevent_future_reconnection();
    requests.clear();
    login_msg->clear();
    login_msg->set_key(T::CONNECTED);
    return 0;
  }

  VORN_LOG(VORN_LOG_INFO, T::CONNECT_ATTEMPT << cc.user << "@" << cc.host);
  unsigned ip = 0;
  unsigned short port = 0;
  const int f = cc.resolve(&ip, &port);
  if (f != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::RESOLVE_FAILED << cc.host << " e:" << f);
    return fail(f, T::GETHOSTBYNAME);
  }
  const std::string connect_string = cc.host + "[" + sys_ip_port_to_string(ip, port) + "]";
  sys_socket_t sock = -1;
  const int cf = sys_tcp_connect_async(&sock, ip, port, 65536, 65536);
  if (cf != 0) {
    VORN_LOG(VORN_LOG_ERROR, T::CONNECT_FAILED << connect_string << " e:" << cf);
    return fail(cf, T::CONNECT_FAILURE);
  }
  // Set before the handshake so that any fail() closes this socket through disconnect.
  server_sock = sock;
  const int nb = sys_so_set_blocking(sock, false);
  if (nb != 0) VORN_LOG(VORN_LOG_WARN, T::NONBLOCK_FAILED << nb);

  RT_Message init_msg;
  RT_RequestRep login_req;
  login_req.tag = -1;
  login_req.type = RT_Request::REQUEST_TYPE_WATCH;
  login_req.symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
  bool init_msg_complete = false, login_req_built = false, login_msg_complete = false;
  const int64_t deadline = now_ms() + connect_wait_time_param;
  ConnectionState state = WAIT_TCP_CONNECT;
  sys_poll_sock_t polls[2];
  polls[0].sock = thrd_comm_sock;
  polls[0].events = POLLIN;
  polls[1].sock = sock;
  // Writability marks the end of the non-blocking connect; POLLPRI, POLLERR or POLLHUP marks its
  // failure.
  polls[1].events = POLLIN | POLLPRI | POLLOUT;
  VORN_DEBUG(DEB_TRACE, T::BEGIN_AUTH);

  // Parses one frame already buffered for a reading state; a frame that came
  // in the same read as the one before it must not wait for more bytes.
  auto step_read = [&](bool only_buffered) -> int {
    if (state == READ_INIT_MSG) {
      const int e = read_single_message(&init_msg, &init_msg_complete, only_buffered);
      if (e != 0) {
        VORN_LOG(VORN_LOG_ERROR, T::READING_INIT << connect_string << " e:" << e);
        return fail(e, T::READING_INIT_DESC);
      }
      if (init_msg_complete) {
        state = SEND_LOGIN_REQ;
        polls[1].events = POLLOUT;
      }
    } else if (state == READ_LOGIN_MSG) {
      const int e = read_single_message(login_msg, &login_msg_complete, only_buffered);
      if (e != 0) {
        VORN_LOG(VORN_LOG_ERROR, T::READING_LOGIN << connect_string << " e:" << e);
        return fail(e, T::READING_LOGIN_DESC);
      }
    }
    return 0;
  };

  for (;;) {
    if (login_msg_complete) {
      if (login_msg->get_error() != RT_NO_ERROR) {
        // The reply, refusal or not, is the server's own text, which may
        // hold line breaks and terminal escapes of its choosing, and be as
        // long as it likes.
        VORN_LOG(VORN_LOG_ERROR, T::AUTH_FAILURE << rt_log::bounded_text_of(*login_msg));
        disconnect();
        return login_msg->get_error();
      }
      VORN_LOG(VORN_LOG_INFO,
               T::CONNECTED_TO << connect_string << ":" << rt_log::bounded_text_of(*login_msg));
      requests.clear();
      return 0;
    }
    // The init message and the login reply can arrive in a single read, so buffered frames are
    // parsed before any poll that might wait for bytes already received.
    if ((state == READ_INIT_MSG || state == READ_LOGIN_MSG) && read_buff.size() >= 4) {
      const size_t before = read_buff.size();
      if (const int e = step_read(true)) return e;
      if (read_buff.size() != before) continue;  // a frame was taken; look again
    }
    const int64_t remaining = deadline - now_ms();
    if (remaining <= 0) {
      VORN_LOG(VORN_LOG_ERROR, T::TIME_OUT << connect_string << " e:" << SYS_ERROR_ETIMEDOUT);
      return fail(SYS_ERROR_ETIMEDOUT, T::TIMED_OUT_DESC);
    }
    polls[0].events_ready = polls[1].events_ready = 0;
    int nready = 0;
    lk.unlock();
    // The cap keeps the timeout within an int.
    sys_poll(polls, 2, &nready, static_cast<int>(std::min<int64_t>(remaining, 1 << 30)));
    lk.lock();
    // close sets shutdown and writes to this poll's notify socket, so a login is abandoned within
    // one wake.
    if (shutdown) {
      disconnect();
      return RT_E_SHUTDOWN;
    }
    if (polls[1].events_ready != 0) {
      switch (state) {
        // On an error event, SO_ERROR gives the cause. An error event with SO_ERROR of zero still
        // fails, as RT_E_UNKNOWN. The zero-length write then checks that the connection really is
        // up.
        case WAIT_TCP_CONNECT: {
          if (polls[1].events_ready & (POLLPRI | POLLERR | POLLHUP)) {
            int so_err = 0;
            int e = sys_so_get_so_error(sock, &so_err);
            if (e != 0) {
              VORN_LOG(VORN_LOG_ERROR, T::SO_OPT_FAILED << e);
            } else if (so_err == 0) {
              VORN_LOG(VORN_LOG_ERROR, T::NO_OS_ERROR);
              e = RT_E_UNKNOWN;
            } else {
              e = so_err;
            }
            if (e != 0 || so_err != 0) {
              VORN_LOG(VORN_LOG_ERROR, T::TCP_FAILED << e);
              return fail(e, T::TCP_FAILED_DESC);
            }
          }
          int n = 0;
          const int e = sys_write_socket(sock, "", 0, &n);
          if (e != 0) {
            VORN_LOG(VORN_LOG_ERROR, T::TCP_FAILED << e);
            return fail(e, T::TCP_FAILED_DESC);
          }
          state = READ_INIT_MSG;
          polls[1].events = POLLIN;
          break;
        }
        case READ_INIT_MSG:
        case READ_LOGIN_MSG:
          if (const int e = step_read(false)) return e;
          break;
        case SEND_LOGIN_REQ: {
          int d = 0;
          if (login_req_built) {
            d = flush_socket();
          } else {
            int r;
            // The "&workstation&" host uses only build_login_request_dh. Other hosts try
            // build_login_request_tiko first and fall back to it when the server offers no
            // AUTH_SERVICE or when fallback is allowed. Otherwise the attempt fails with the text
            // left in login_req.key.
            if (cc.host != "&workstation&") {
              r = build_login_request_tiko(lk, init_msg, &login_req);
              // build_login_request_tiko is given the lock, so shutdown is checked again once it
              // returns.
              if (shutdown) {
                disconnect();
                return RT_E_SHUTDOWN;
              }
              if (r != 0) {
                const bool offered = init_msg.get(FIDS::AUTH_SERVICE).size > 0;
                if (!offered) {
                  VORN_LOG(VORN_LOG_WARN, T::NO_TOKEN_SERVICE);
                } else if (m_allow_fallback) {
                  VORN_LOG(VORN_LOG_WARN, T::TIKO_FALLBACK_1 << r << T::TIKO_FALLBACK_2);
                } else {
                  VORN_LOG(VORN_LOG_ERROR, T::TIKO_FALLBACK_1 << r << T::TIKO_NO_FALLBACK);
                  return fail(r, login_req.key);
                }
                r = build_login_request_dh(init_msg, &login_req);
                if (r != 0) return fail(r, login_req.key);
              }
            } else {
              r = build_login_request_dh(init_msg, &login_req);
              if (r != 0) return fail(r, login_req.key);
            }
            // Stays set while the login request is in the output buffers and is cleared once both
            // buffers are empty.
            m_hide_out_trace = true;
            d = write_request(login_req);
            login_req_built = true;
          }
          if (d != 0) {
            VORN_LOG(VORN_LOG_ERROR, T::WRITING_LOGIN << connect_string << " e:" << d);
            return fail(d, T::WRITING_LOGIN_DESC);
          }
          // The login request is fully written only when both output buffers are empty; until then
          // each POLLOUT flushes more.
          if (write_buff.empty() && sock_out_buff.empty()) {
            m_hide_out_trace = false;
            state = READ_LOGIN_MSG;
            polls[1].events = POLLIN;
          }
          break;
        }
      }
    }
    // Wake bytes from add_request during the login are drained so the poll does not return at once
    // again. Those requests are not sent here, and a successful login clears them.
    if (polls[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
  }
}

}  // namespace vorn
