// The host-local message bus: state, datagram codec, bus socket, reader
// thread "vorn_PostOffice", addressing, automatic answers, subscriptions,
// deliveries and the notification socket behind vorn::PostOffice.
//
// Ownership of the bus socket: while a reader runs, only the reader closes
// the sockets it reads. Other operations (shutdown, set_listen_address)
// detach the socket from the state under the lock and wake the reader, which
// closes it when it notices. The reader also wakes by itself a few times a
// second, so no operation needs to sleep or rely on a wake-up datagram.
#include <vorn/PostOffice.h>

#include <vorn/Logger.h>
#include <vorn/sys/networking.h>
#include <vorn/sys/threading.h>
#include <vorn/utils/dump.h>
#include <vorn/utils/string_utils.h>

#include "log/vorn_LoggerInternal.h"
#include "sys/sys_descriptor.h"
#include "log/vorn_PostOfficeMessage.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iomanip>
#include <list>
#include <mutex>
#include <new>
#include <sstream>
#include <vector>

#include <poll.h>
#include <time.h>
#include <unistd.h>

namespace vorn {

// Port of the bus, read by open_socket each time the bus socket is opened; set_listen_address
// overwrites it together with listen_mcast_ip.
int PostOffice::listen_port = 30256;
// Group address kept as a signed int holding a 32-bit unsigned value; open_socket casts it back,
// and a value of zero makes the bus a plain loopback socket with no group join.
int PostOffice::listen_mcast_ip = static_cast<int>(0xE0004C1Eu);

namespace po {

// How long the reader waits for a datagram before it looks at the state
// again (shutdown, a replaced socket).
const int kReaderWakeMs = 200;
// Deliveries to thread-safe subscriptions waiting for the delivery worker.
const size_t kMaxPendingDeliveries = 1024;
// Deliveries to the other subscriptions waiting for dispatch(): a loop that
// stopped draining the bus must not make the reader hold messages without end.
const size_t kMaxQueuedDispatches = 1024;

// Bytes for a log line: the framework's dump of the datagram.
hex_dump dump(const void* data, size_t size) { return hex_dump(data, size); }

// ---------------------------------------------------------------------------
// Codec.
// ---------------------------------------------------------------------------
namespace {

// Formats a message as dest_app:dest_pid|src_app:src_pid[subject] body, used only for encode's
// error line.
void log_message_line(const Message& m, std::ostream& os) {
  os << m.dest_app << ":" << m.dest_pid << "|" << m.src_app << ":" << m.src_pid << "[" << m.subject
     << "] " << m.body;
}

}  // namespace

// Wire format: the six fields in fixed order, each as a two-byte big-endian length and then its
// raw bytes. Example: only subject "AB" set gives 12 + 2 = 14 bytes, with the subject's prefix
// 0x00 0x02. On any failure it logs, returns -1 and leaves bytes_written untouched.
int Message::encode(void* buff, int size, int* bytes_written) const {
  const std::string* fields[6] = {&dest_app, &dest_pid, &src_app, &src_pid, &subject, &body};
  // Two length bytes for each of the six fields.
  size_t total = 12;
  bool field_too_long = false;
  for (const std::string* f : fields) {
    total += f->size();
    // Checked per field because the two-byte prefix cannot carry a length above 65535.
    if (f->size() > 0xFFFF) field_too_long = true;
  }
  if (total > static_cast<size_t>(MAX_SIZE) || total > static_cast<size_t>(size) ||
      field_too_long) {
    std::ostringstream os;
    log_message_line(*this, os);
    VORN_LOG(VORN_LOG_ERROR, LogText::ENCODE_TOO_BIG << total << "m: " << os.str());
    return -1;
  }
  unsigned char* p = static_cast<unsigned char*>(buff);
  for (const std::string* f : fields) {
    const size_t len = f->size();
    *p++ = static_cast<unsigned char>(len >> 8);
    *p++ = static_cast<unsigned char>(len & 0xFF);
    if (len != 0) memcpy(p, f->data(), len);
    p += len;
  }
  *bytes_written = static_cast<int>(total);
  return 0;
}

// Reverses encode, accepting only sizes in 1..MAX_SIZE whose fields exactly fill the buffer. On
// failure the fields parsed before the bad one keep their new values.
int Message::decode(const void* buff, int size) {
  const unsigned char* data = static_cast<const unsigned char*>(buff);
  bool ok = size > 0 && size <= MAX_SIZE;
  if (ok) {
    std::string* fields[6] = {&dest_app, &dest_pid, &src_app, &src_pid, &subject, &body};
    size_t pos = 0;
    const size_t n = static_cast<size_t>(size);
    for (std::string* f : fields) {
      // pos never exceeds n here, so n - pos cannot wrap; fewer than two bytes left means the
      // length prefix itself is cut off.
      if (n - pos < 2) {
        ok = false;
        break;
      }
      const size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      if (len > n - pos) {
        ok = false;
        break;
      }
      f->assign(reinterpret_cast<const char*>(data + pos), len);
      pos += len;
    }
    // Trailing bytes after the body make the datagram invalid, e.g. 15 bytes whose fields describe
    // only 14.
    if (ok && pos != n) ok = false;
  }
  if (!ok) {
    VORN_LOG(VORN_LOG_ERROR,
             LogText::DECODE_BAD << dump(buff, size > 0 ? static_cast<size_t>(size) : 0));
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// State.
// ---------------------------------------------------------------------------
namespace {

// One subscription. The subject is stored upper-cased by subscribe and matched with subjcmp in
// deliver; sid is the subscription's index in subs_by_id.
struct SubEntry {
  unsigned sid;
  std::string subject;
  std::string help;
  PostOffice::MessageCB cb;
  void* closure;
  bool mtsafe;
  bool sends_reply;
};

// A delivery with its own copies of callback, closure and message text, so it can wait in sync_cbs
// or in the worker queue after the datagram buffer is reused. from has the form "src_pid:src_app",
// which post accepts as a destination.
struct Callback {
  unsigned sid;
  PostOffice::MessageCB cb;
  void* closure;
  bool mtsafe;
  std::string from;
  std::string subj;
  std::string body;

  void run() const { cb(sid, from, subj, body, closure); }
};

// A list, so the iterators kept in subs_by_id stay valid when other subscriptions are erased.
typedef std::list<SubEntry> subscriptions;
typedef std::list<Callback> callback_list;

// All bus state. The reader thread and the PostOffice functions touch it only while holding
// vorn_global_lock_r.
class PostOfficeImpl {
 public:
  PostOfficeImpl() { set_app_name(); }

  void set_app_name();
  int open_socket();
  int start_thread();
  int send_message(const Message& msg);
  void send_nak(const Message& msg, const char* body);
  void send_dummy_data();
  void handle_internal_message(const Message& msg);
  void deliver(const Message& msg);
  void notify();
  // Detaches the bus socket from the state; closes it at once unless the
  // reader owns it.
  void release_bus_socket();
  int ensure_open();

  std::string app_name;
  // Bus socket; SYS_INVALID_SOCKET means closed, and ensure_open then opens it again.
  sys_socket_t in_sock = SYS_INVALID_SOCKET;
  // Created only on demand by get_notify_socket.
  sys_socket_t notify_sock = SYS_INVALID_SOCKET;
  sys_thread_t thr_id{};
  // True from start_thread until the reader leaves its loop; it decides whether release_bus_socket
  // closes in_sock itself or leaves that to the reader.
  bool reader_running = false;
  bool app_name_set = false;
  bool handle_internal = true;
  unsigned short port = 0;
  unsigned short notify_port = 0;
  // The pid set_app_name last saw. A different getpid(), as after fork, refreshes it and the
  // default name.
  int pid = 0;
  // Counter whose value is the payload of each notification datagram; dispatch only checks its
  // size.
  int num_notify_msgs = 0;
  // Deliveries refused because dispatch() had not drained the queue.
  unsigned long dropped_dispatches = 0;
  unsigned mcast_ip = 0;
  subscriptions subs;
  callback_list sync_cbs;
  // Maps a subscription id to its entry; subs.end() marks a freed id, whose number then waits in
  // free_ids.
  std::vector<subscriptions::iterator> subs_by_id;
  std::vector<int> free_ids;
};

// The state lives in static storage, built in place, so nothing of it is
// allocated or destroyed by the runtime behind the lock's back.
alignas(PostOfficeImpl) unsigned char state_buff[sizeof(PostOfficeImpl)];
// Null before the first getPostOfficeImpl and again after cleanup_post_office.
PostOfficeImpl* impl_p = nullptr;
// Set by shutdown and never cleared in this file, so the state is not rebuilt once destroyed.
bool s_post_office_shutdown = false;

// Builds the state on first use. After shutdown it still returns the state while subscriptions
// keep it alive, and null once it is destroyed. Callers hold the bus lock.
PostOfficeImpl* getPostOfficeImpl() {
  if (impl_p != nullptr) return impl_p;
  if (s_post_office_shutdown) return nullptr;
  impl_p = new (state_buff) PostOfficeImpl();
  return impl_p;
}

// The destructor is the implicit one, so sockets must already be closed or handed to the reader,
// as shutdown and unsubscribe do before calling this.
void cleanup_post_office() {
  if (impl_p == nullptr) return;
  impl_p->~PostOfficeImpl();
  impl_p = nullptr;
  memset(state_buff, 0, sizeof(state_buff));
}

using logger_detail::to_lower;
using logger_detail::to_upper;

// Treats the high byte as the first octet, e.g. 0x7F000001 >> 24 == 127.
bool is_loopback(unsigned ip) { return (ip >> 24) == 127; }

// ---------------------------------------------------------------------------
// The delivery worker: runs the callbacks of thread-safe subscriptions, one
// at a time, off the reader thread and without the post office's lock. It is
// never destroyed, so a late delivery cannot touch a dead object.
// ---------------------------------------------------------------------------
class DeliveryWorker {
 public:
  // 0, or an error number when the delivery cannot be taken (no thread, or
  // the queue is full).
  int submit(const Callback& cb) {
    // The thread is created on the first submit, under m_mu, so two racing submits cannot start
    // two workers. A failed creation leaves m_started false and is retried next time.
    std::unique_lock<std::mutex> lk(m_mu);
    if (!m_started) {
      sys_thread_t t;
      const int rc = sys_thread_create(&t, &DeliveryWorker::run, this);
      if (rc != 0) return rc;
      sys_thread_setname(t, "vorn_PODeliver");
      const int drc = sys_thread_detach(t);
      if (drc != 0) VORN_LOG(VORN_LOG_WARN, LogText::THREAD_DETACH << drc);
      m_started = true;
    }
    // Bounded queue: when full the delivery is refused and deliver answers with a NAK.
    if (m_queue.size() >= kMaxPendingDeliveries) return SYS_ERROR_EWOULDBLOCK;
    m_queue.push_back(cb);
    m_cv.notify_one();
    return 0;
  }

 private:
  // A single thread, so deliveries to thread-safe subscriptions run one after another in
  // submission order. m_mu is dropped around each callback so submit is never blocked by a slow
  // callback.
  static unsigned run(void* arg) {
    DeliveryWorker* self = static_cast<DeliveryWorker*>(arg);
    std::unique_lock<std::mutex> lk(self->m_mu);
    for (;;) {
      self->m_cv.wait(lk, [self] { return !self->m_queue.empty(); });
      Callback cb = std::move(self->m_queue.front());
      self->m_queue.pop_front();
      lk.unlock();
      cb.run();
      lk.lock();
    }
    return 0;
  }

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Callback> m_queue;
  bool m_started = false;
};

DeliveryWorker& delivery_worker() {
  // Built on first use; the language makes that first construction thread-safe.
  static DeliveryWorker* worker = new DeliveryWorker();
  return *worker;
}

int async_dispatch(const Callback& cb) { return delivery_worker().submit(cb); }

// ---------------------------------------------------------------------------
// PostOfficeImpl.
// ---------------------------------------------------------------------------
void PostOfficeImpl::set_app_name() {
  // Acts only when the pid changed: at the first call (pid starts at 0) and in a forked child.
  const int now_pid = static_cast<int>(getpid());
  if (now_pid == pid) return;
  pid = now_pid;
  if (!app_name_set) {
    char buf[64];
    // Default name ?<pid>unknown<seconds>?, unique per process and start, used until
    // set_application_name fixes a name.
    snprintf(buf, sizeof(buf), "?%iunknown%i?", pid, static_cast<int>(time(nullptr)));
    app_name = buf;
  }
}

// Opens, configures and stores the bus socket. The DescriptorHolder closes the socket on every
// early return, so in_sock, mcast_ip and port change together or not at all.
int PostOfficeImpl::open_socket() {
  const unsigned short the_port = static_cast<unsigned short>(PostOffice::listen_port);
  const unsigned group = static_cast<unsigned>(PostOffice::listen_mcast_ip);
  sys_socket_t sock = SYS_INVALID_SOCKET;
  // Bound to the group (or to loopback for a plain bus) rather than to every
  // local address, so datagrams to other addresses of the port never arrive.
  int rc = sys_udp_bind(&sock, group != 0 ? group : SYS_LOCALHOST, the_port, true);
  sys_detail::DescriptorHolder held(sock);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, LogText::OPEN_PORT << the_port << " E:" << rc);
    return rc;
  }
  if (group != 0) {
    rc = sys_mcast_join(sock, group, SYS_LOCALHOST);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, LogText::JOIN << ip_address(group, the_port) << " e:" << rc);
      return rc;
    }
    // TTL 0 keeps the group's datagrams on this host. A failure here aborts the open even though
    // it is logged as a warning.
    rc = sys_so_set_ttl(sock, 0);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_WARN, LogText::TTL << rc);
      return rc;
    }
    // Outgoing group datagrams leave through the loopback interface, where the reader accepts
    // them.
    rc = sys_so_set_mcast_if(sock, SYS_LOCALHOST);
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, LogText::MCAST_IF << rc);
      return rc;
    }
  }
  sys_so_set_close_on_exec(sock, true);
  in_sock = held.release();
  mcast_ip = group;
  port = the_port;
  return 0;
}

unsigned read_socket_loop(void*);

// The reader takes no argument; it finds the state through impl_p under the lock.
int PostOfficeImpl::start_thread() {
  if (reader_running) return 0;  // the running reader picks up the new socket
  const int rc = sys_thread_create(&thr_id, &read_socket_loop, nullptr);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, LogText::START_THREAD << rc);
    return rc;
  }
  reader_running = true;
  sys_thread_setname(thr_id, "vorn_PostOffice");
  // Detached, so nothing joins the reader; it clears reader_running itself before it ends.
  const int drc = sys_thread_detach(thr_id);
  if (drc != 0) VORN_LOG(VORN_LOG_WARN, LogText::START_DETACH << drc);
  return 0;
}

// Lazy open used by post and subscribe. If the reader cannot start, the fresh socket is closed
// here, since no reader owns it, so a later call retries both steps.
int PostOfficeImpl::ensure_open() {
  if (in_sock != SYS_INVALID_SOCKET) return 0;
  int rc = open_socket();
  if (rc != 0) return rc;
  rc = start_thread();
  if (rc != 0) {
    sys_close_socket(in_sock);
    in_sock = SYS_INVALID_SOCKET;
  }
  return rc;
}

// With a reader running, the socket is only forgotten here; the reader sees in_sock changed within
// kReaderWakeMs and closes it.
void PostOfficeImpl::release_bus_socket() {
  if (in_sock == SYS_INVALID_SOCKET) return;
  if (!reader_running) sys_close_socket(in_sock);
  in_sock = SYS_INVALID_SOCKET;
}

// Sends on in_sock to the group (or loopback) and port of the open socket. The caller holds the
// lock and must have an open bus; an encoding failure sends nothing and returns -1.
int PostOfficeImpl::send_message(const Message& msg) {
  char buff[Message::MAX_SIZE];
  int size = 0;
  if (msg.encode(buff, sizeof(buff), &size) != 0) return -1;
  int sent = 0;
  const int rc = sys_sendto(in_sock, buff, size, &sent, mcast_ip, port);
  VORN_DEBUG_SUBJ(DEB_OUTPUT, "POSTOFFICE",
                  "post() sock: " << in_sock << " ip: " << mcast_ip << " port:" << port
                                  << " E:" << rc << " sz:" << sent
                                  << " data=" << dump(buff, static_cast<size_t>(size)));
  if (rc != 0)
    VORN_LOG(VORN_LOG_ERROR,
             LogText::SEND_TO << rc << " Msg->" << dump(buff, static_cast<size_t>(size)));
  return rc;
}

// Builds a reply skeleton: source and destination swapped, subject prefixed (e.g. REPLY_ACK
// followed by the original subject) and an empty body.
Message answer_to(const Message& msg, const std::string& subject_prefix) {
  Message a;
  a.dest_app = msg.src_app;
  a.dest_pid = msg.src_pid;
  a.src_app = msg.dest_app;
  a.src_pid = msg.dest_pid;
  a.subject = subject_prefix + msg.subject;
  return a;
}

void PostOfficeImpl::send_nak(const Message& msg, const char* body) {
  Message a = answer_to(msg, LogText::REPLY_NAK);
  if (body != nullptr) a.body = body;
  send_message(a);
}

// Sends a _PING addressed to this process's own pid and name, ignoring any send error; called just
// before the bus socket is released.
void PostOfficeImpl::send_dummy_data() {
  set_app_name();
  Message m;
  m.dest_app = m.src_app = app_name;
  m.dest_pid = m.src_pid = std::to_string(pid);
  m.subject = "_PING";
  char buff[Message::MAX_SIZE];
  int size = 0;
  if (m.encode(buff, sizeof(buff), &size) != 0) return;
  int sent = 0;
  sys_sendto(in_sock, buff, size, &sent, mcast_ip, port);
}

// Answers the reserved '_' subjects: _HELP lists every subscription, _HEARTBEAT reports alive, and
// any other '_' subject is logged as unknown. Each case answers the sender with a
// REPLY_ACK-prefixed subject; when disabled, nothing is answered at all.
void PostOfficeImpl::handle_internal_message(const Message& msg) {
  if (!handle_internal) return;
  std::ostringstream body;
  if (msg.subject == "_HELP") {
    body << "Application [" << app_name << "] with pid [" << pid << "] subscribed to subjects: \n";
    for (const SubEntry& e : subs) {
      body << std::left << std::setw(20) << e.subject
           << " <reply: " << (e.sends_reply ? "true" : "false")
           << " mt: " << (e.mtsafe ? "true>" : "false>") << "\n"
           << e.help << "\n";
      VORN_LOG(VORN_LOG_INFO, "PO:" << std::left << std::setw(15) << e.subject
                                    << " <reply: " << (e.sends_reply ? "true" : "false")
                                    << " mt: " << (e.mtsafe ? "true>" : "false>") << "\n"
                                    << e.help);
    }
  } else if (msg.subject == "_HEARTBEAT") {
    body << LogText::ALIVE;
  } else {
    body << LogText::UNKNOWN_INTERNAL << msg.subject << "," << msg.body << " from " << msg.src_pid
         << ":" << msg.src_app;
    VORN_LOG(VORN_LOG_WARN, body.str());
    body << "\n";
  }
  Message a = answer_to(msg, LogText::REPLY_ACK);
  a.body = body.str();
  send_message(a);
}

void PostOfficeImpl::deliver(const Message& msg) {
  // Subjects starting with '%' count as answers, and no NAK is ever sent back for one.
  const bool is_answer = !msg.subject.empty() && msg.subject[0] == '%';
  bool matched = false;
  // Every matching subscription gets its own delivery, so two subscriptions to the same subject
  // both run.
  for (const SubEntry& e : subs) {
    if (!subjcmp(msg.subject.c_str(), e.subject.c_str())) continue;
    matched = true;
    Callback cb{e.sid,       e.cb,    e.closure, e.mtsafe, msg.src_pid + ":" + msg.src_app,
                msg.subject, msg.body};
    if (e.mtsafe) {
      const int rc = async_dispatch(cb);
      if (rc != 0) {
        VORN_LOG(VORN_LOG_ERROR, LogText::THREAD_CREATE << rc << ", Msg: (" << cb.from << "["
                                                        << cb.subj << "] " << cb.body << ")");
        // The worker refused the delivery (no thread, or the queue was full), so the sender learns
        // it will not be handled.
        if (!is_answer) send_nak(msg, LogText::NAK_NO_THREAD);
      }
    } else if (sync_cbs.size() >= kMaxQueuedDispatches) {
      ++dropped_dispatches;
      VORN_LOG(VORN_LOG_ERROR, LogText::DISPATCH_FULL << dropped_dispatches << ", Msg: (" << cb.from
                                                      << "[" << cb.subj << "])");
      // A sender waiting for this subscription's own answer would wait forever.
      if (e.sends_reply && !is_answer) send_nak(msg, LogText::NAK_QUEUE_FULL);
    } else {
      sync_cbs.push_back(std::move(cb));
    }
    // A subscription that declared no reply answers at once with an empty NAK, one per match: two
    // such matches give two NAKs.
    if (!e.sends_reply && !is_answer) send_nak(msg, nullptr);
  }
  // No subscription matched, so the sender gets a NAK explaining that.
  if (!matched && !is_answer) send_nak(msg, LogText::NAK_NO_SUBS);
}

// Sends the counter to the notification socket's own loopback port, making it readable, so a loop
// polling that socket knows to call dispatch. Nothing is sent without a notification socket or
// with an empty queue.
void PostOfficeImpl::notify() {
  if (notify_sock == SYS_INVALID_SOCKET || sync_cbs.empty()) return;
  ++num_notify_msgs;
  int sent = 0;
  const int rc = sys_sendto(notify_sock, &num_notify_msgs, sizeof(num_notify_msgs), &sent,
                            SYS_LOCALHOST, notify_port);
  if (rc != 0) VORN_LOG(VORN_LOG_ERROR, LogText::NOTIFY_ERROR << rc);
}

// A dest_pid not starting with '*' is compared as a number (strtol base 0, so "0x10" means 16) and
// ignores dest_app. With '*', dest_app must start with '*' or equal app_name, e.g. "*:editor"
// reaches every process named editor.
bool addressed_to_me(const PostOfficeImpl& s, const Message& m) {
  if (m.dest_pid.empty() || m.dest_pid[0] != '*') {
    return strtol(m.dest_pid.c_str(), nullptr, 0) == s.pid;
  }
  return (!m.dest_app.empty() && m.dest_app[0] == '*') || m.dest_app == s.app_name;
}

// ---------------------------------------------------------------------------
// The reader thread.
// ---------------------------------------------------------------------------
unsigned read_socket_loop(void*) {
  // Holds the bus lock except while waiting on the socket, and re-reads the state after each wait,
  // because shutdown, set_listen_address or cleanup may run meanwhile.
  std::vector<char> buff(Message::MAX_SIZE);
  sys_socket_t my_sock = SYS_INVALID_SOCKET;
  int last_error = 0;
  pthread_mutex_lock(&vorn_global_lock_r);
  for (;;) {
    PostOfficeImpl* s = s_post_office_shutdown ? nullptr : impl_p;
    if (s == nullptr) break;
    if (my_sock != s->in_sock) {
      // The socket was replaced or detached: the old one is ours to close.
      if (my_sock != SYS_INVALID_SOCKET) sys_close_socket(my_sock);
      my_sock = s->in_sock;
    }
    // Detached socket with no replacement: the reader ends, and ensure_open starts a new one when
    // the bus is used again.
    if (my_sock == SYS_INVALID_SOCKET) break;

    pthread_mutex_unlock(&vorn_global_lock_r);
    int events = 0;
    int rc = sys_poll1(my_sock, POLLIN, &events, kReaderWakeMs);
    int got = 0;
    unsigned from_ip = 0;
    unsigned short from_port = 0;
    if (rc == 0 && events != 0)
      rc = sys_recvfrom(my_sock, buff.data(), static_cast<int>(buff.size()), &got, &from_ip,
                        &from_port);
    pthread_mutex_lock(&vorn_global_lock_r);

    // State may have been shut down or destroyed while unlocked; then the datagram just read is
    // dropped.
    s = s_post_office_shutdown ? nullptr : impl_p;
    if (s == nullptr) break;
    // A timeout or an interrupted wait only loops back to re-check the state.
    if (rc == SYS_ERROR_EINTR || (rc == 0 && events == 0)) continue;
    // Data from the old socket is discarded; the top of the loop closes that socket.
    if (my_sock != s->in_sock) continue;  // replaced while we waited
    VORN_DEBUG_SUBJ(DEB_INPUT, "POSTOFFICE",
                    "read_socket_loop() E:" << rc << " sz:" << got
                                            << " data=" << dump(buff.data(), got > 0 ? got : 0));
    // A read error closes the socket and clears in_sock, so the next post or subscribe reopens the
    // bus with a new reader.
    if (rc != 0) {
      VORN_LOG(VORN_LOG_ERROR, LogText::READ_ERROR << rc);
      last_error = rc;
      sys_close_socket(my_sock);
      my_sock = SYS_INVALID_SOCKET;
      s->in_sock = SYS_INVALID_SOCKET;
      break;
    }
    if (!is_loopback(from_ip)) {
      VORN_LOG_LIMITED(VORN_LOG_WARN, 10,
                       LogText::FOREIGN_PACKET << ip_address(from_ip, from_port));
      continue;
    }
    Message msg;
    if (msg.decode(buff.data(), got) != 0) {
      VORN_LOG(VORN_LOG_WARN, LogText::BAD_PACKET << ip_address(from_ip, from_port) << " sz = "
                                                  << got << dump(buff.data(), got > 0 ? got : 0));
      continue;
    }
    // Subjects are compared upper-case and dest_app lower-case, matching how subscribe and
    // set_application_name store theirs.
    msg.subject = to_upper(msg.subject);
    msg.dest_app = to_lower(msg.dest_app);
    // Picks up a pid change after fork before deciding whether the message is addressed here.
    s->set_app_name();
    if (addressed_to_me(*s, msg)) {
      if (!msg.subject.empty() && msg.subject[0] == '_')
        s->handle_internal_message(msg);
      else
        s->deliver(msg);
    }
    // The callback of dispatch may have shut the bus down meanwhile.
    if (impl_p == s && !s_post_office_shutdown) s->notify();
  }
  // On exit, the socket the reader still holds is closed; if the state survives, it marks the
  // reader gone and clears in_sock if it still names that socket.
  if (my_sock != SYS_INVALID_SOCKET) sys_close_socket(my_sock);
  if (impl_p != nullptr) {
    impl_p->reader_running = false;
    if (impl_p->in_sock == my_sock) impl_p->in_sock = SYS_INVALID_SOCKET;
  }
  pthread_mutex_unlock(&vorn_global_lock_r);
  // The detached thread's result is not read by anyone here.
  return static_cast<unsigned>(last_error);
}

}  // namespace
}  // namespace po

// ---------------------------------------------------------------------------
// vorn::PostOffice.
// ---------------------------------------------------------------------------
using po::getPostOfficeImpl;
using po::Message;
using po::PostOfficeImpl;

void PostOffice::lock() { pthread_mutex_lock(&vorn_global_lock_r); }
void PostOffice::unlock() { pthread_mutex_unlock(&vorn_global_lock_r); }

// The new address is always stored in the statics, so a closed bus uses it on its next open. With
// an open bus, the old socket is detached (the reader closes it) and a new one opened; a running
// reader switches to it at its next turn. A failed open leaves the bus closed and returns the
// error.
int PostOffice::set_listen_address(unsigned mcast_ip, unsigned short port) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  if (s == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::LISTEN_SHUTDOWN);
    return -1;
  }
  listen_mcast_ip = static_cast<int>(mcast_ip);
  listen_port = port;
  if (s->in_sock == SYS_INVALID_SOCKET) return 0;
  VORN_LOG(VORN_LOG_WARN, LogText::LISTEN_REOPEN);
  s->send_dummy_data();
  s->release_bus_socket();
  const int rc = s->open_socket();
  if (rc == 0 && !s->reader_running) {
    const int trc = s->start_thread();
    if (trc != 0) {
      sys_close_socket(s->in_sock);
      s->in_sock = SYS_INVALID_SOCKET;
      return trc;
    }
  }
  return rc;
}

// Reports the address of the socket actually opened, not the statics: 0/0 before the first open or
// after the state is destroyed.
void PostOffice::get_listen_address(unsigned* ip, unsigned short* port) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  *ip = s != nullptr ? s->mcast_ip : 0;
  *port = s != nullptr ? s->port : 0;
}

int PostOffice::set_application_name(const std::string& app_name) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  if (s == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::SET_NAME_SHUTDOWN);
    return -1;
  }
  // Stored lower-case because the reader lower-cases dest_app before comparing; a name set here
  // also survives fork.
  s->app_name = logger_detail::to_lower(app_name);
  s->app_name_set = true;
  return 0;
}

int PostOffice::set_internal_message_handing(bool enable) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  if (s == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::INTERNAL_SHUTDOWN);
    return -1;
  }
  s->handle_internal = enable;
  return 0;
}

// Runs the queued non-thread-safe callbacks on the caller's thread, under the bus lock, then
// drains the notification socket. The wait argument is ignored.
int PostOffice::dispatch(int /*max_wait_time_in_ms*/) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  if (s == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::DISPATCH_SHUTDOWN);
    return -1;
  }
  // impl_p == s is checked before each step because a callback may have shut the bus down and
  // destroyed the state s points to.
  while (po::impl_p == s && !s->sync_cbs.empty()) {
    po::Callback cb = std::move(s->sync_cbs.front());
    s->sync_cbs.pop_front();
    cb.run();
    if (po::s_post_office_shutdown) {
      VORN_LOG(VORN_LOG_ERROR, LogText::DISPATCH_DURING);
      return -1;
    }
  }
  if (po::impl_p != s) return -1;
  if (s->notify_sock != SYS_INVALID_SOCKET) {
    char buf[64];
    for (;;) {
      int got = 0;
      unsigned ip = 0;
      unsigned short port = 0;
      const int rc = sys_recvfrom(s->notify_sock, buf, sizeof(buf), &got, &ip, &port);
      if (rc == 0) {
        if (got != 4) VORN_LOG(VORN_LOG_WARN, LogText::MALFORMED_NOTIFY);
        continue;
      }
      if (rc == SYS_ERROR_EINTR) continue;
      // The socket is non-blocking, so EWOULDBLOCK means all pending notifications are read and
      // the socket no longer polls readable.
      if (rc == SYS_ERROR_EWOULDBLOCK) break;
      VORN_LOG(VORN_LOG_WARN, LogText::NOTIFY_READ << rc);
      return rc;
    }
  }
  return 0;
}

// Creates the notification socket once and returns the same one afterwards; it stays owned by the
// state and is closed by shutdown.
int PostOffice::get_notify_socket(int* sock) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  *sock = SYS_INVALID_SOCKET;
  if (s == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::NOTIFY_SHUTDOWN);
    return -1;
  }
  if (s->notify_sock != SYS_INVALID_SOCKET) {
    *sock = s->notify_sock;
    return 0;
  }
  sys_socket_t ns = SYS_INVALID_SOCKET;
  // Only this host's reader sends notifications: bind to loopback.
  int rc = sys_udp_bind(&ns, SYS_LOCALHOST, 0, false);
  sys_detail::DescriptorHolder held(ns);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, LogText::NOTIFY_OPEN << rc);
    return rc;
  }
  // Non-blocking so dispatch can drain it without waiting.
  rc = sys_so_set_blocking(ns, false);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, LogText::NOTIFY_NON_BLOCK << rc);
    return rc;
  }
  unsigned local_ip = 0;
  unsigned short local_port = 0;
  rc = sys_getsockname(ns, &local_ip, &local_port);
  if (rc != 0) {
    VORN_LOG(VORN_LOG_ERROR, LogText::NOTIFY_PORT << rc);
    return rc;
  }
  sys_so_set_close_on_exec(ns, true);
  s->notify_sock = held.release();
  s->notify_port = local_port;
  *sock = ns;
  return 0;
}

// Idempotent. The flag is set first so the reader and later calls see it. The state is kept while
// subscriptions remain, so unsubscribe can still find them; the last unsubscribe destroys it.
int PostOffice::shutdown() {
  BusLock lock;
  PostOfficeImpl* s = po::s_post_office_shutdown ? nullptr : getPostOfficeImpl();
  if (s == nullptr) {
    VORN_DEBUG(DEB_TRACE, LogText::SHUTDOWN_AGAIN);
    return 0;
  }
  po::s_post_office_shutdown = true;
  VORN_DEBUG(DEB_TRACE, LogText::SHUTTING_DOWN);
  if (s->notify_sock != SYS_INVALID_SOCKET) {
    sys_close_socket(s->notify_sock);
    s->notify_sock = SYS_INVALID_SOCKET;
    // Queued callbacks are dropped only when a notification socket existed.
    s->sync_cbs.clear();
  }
  if (s->in_sock != SYS_INVALID_SOCKET) {
    s->send_dummy_data();
    s->release_bus_socket();
  }
  if (s->subs.empty()) po::cleanup_post_office();
  return 0;
}

// Returns SYS_ERROR_EINVAL for an id out of range or already freed. Queued dispatch callbacks for
// the id are removed, so dispatch never runs one after this returns; deliveries already handed to
// the worker are not.
int PostOffice::unsubscribe(unsigned subscription_id) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  if (s == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::UNSUBSCRIBE_SHUTDOWN << subscription_id);
    return -1;
  }
  if (subscription_id >= s->subs_by_id.size() || s->subs_by_id[subscription_id] == s->subs.end())
    return SYS_ERROR_EINVAL;
  s->sync_cbs.remove_if(
      [subscription_id](const po::Callback& cb) { return cb.sid == subscription_id; });
  s->subs.erase(s->subs_by_id[subscription_id]);
  s->subs_by_id[subscription_id] = s->subs.end();
  s->free_ids.push_back(static_cast<int>(subscription_id));
  if (po::s_post_office_shutdown && s->subs.empty()) {
    // A reader that is still winding down owns its socket; it sees the
    // shutdown flag and closes it.
    if (!s->reader_running && s->in_sock != SYS_INVALID_SOCKET) sys_close_socket(s->in_sock);
    po::cleanup_post_office();
  }
  return 0;
}

// to has the form "pid:app", split at the first colon; an empty to addresses this process itself.
// Example: "1234:x" reaches pid 1234 whatever its name. The bus is opened lazily first.
int PostOffice::post(const std::string& to, const std::string& subject, const std::string& body) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  if (s == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::POST_SHUTDOWN);
    return -1;
  }
  Message m;
  if (!to.empty()) {
    const size_t colon = to.find(':');
    if (colon == std::string::npos) {
      VORN_LOG(VORN_LOG_ERROR, LogText::POST_INVALID << to << ", " << subject << ", " << body);
      return SYS_ERROR_EINVAL;
    }
    m.dest_pid = to.substr(0, colon);
    m.dest_app = to.substr(colon + 1);
  }
  const int rc = s->ensure_open();
  if (rc != 0) return rc;
  // Refreshes pid and the default name so a forked child sends with its own pid.
  s->set_app_name();
  m.src_app = s->app_name;
  m.src_pid = std::to_string(s->pid);
  if (to.empty()) {
    m.dest_pid = m.src_pid;
    m.dest_app = m.src_app;
  }
  m.subject = subject;
  m.body = body;
  return s->send_message(m);
}

// to is normally the from string given to the callback ("src_pid:src_app"), which post splits the
// same way.
int PostOffice::reply(const std::string& to, const std::string& org_subj, const std::string& body) {
  return post(to, LogText::REPLY_ACK + org_subj, body);
}

// The subject is upper-cased, as the reader does to incoming subjects. The bus is opened first, so
// nothing is added when that fails. Freed ids are reused last-freed first: with ids 0,1,2, freeing
// 1 and then 2 makes the next id 2.
int PostOffice::subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                          void* closure, unsigned* subscription_id, bool sends_reply, bool mtsafe) {
  BusLock lock;
  PostOfficeImpl* s = getPostOfficeImpl();
  if (s == nullptr) {
    VORN_LOG(VORN_LOG_ERROR, LogText::SUBSCRIBE_SHUTDOWN);
    return -1;
  }
  const int rc = s->ensure_open();
  if (rc != 0) return rc;
  s->subs.push_back(po::SubEntry{0, logger_detail::to_upper(subj), help_string, cb, closure, mtsafe,
                                 sends_reply});
  auto it = std::prev(s->subs.end());
  unsigned id;
  if (!s->free_ids.empty()) {
    id = static_cast<unsigned>(s->free_ids.back());
    s->free_ids.pop_back();
    s->subs_by_id[id] = it;
  } else {
    id = static_cast<unsigned>(s->subs_by_id.size());
    s->subs_by_id.push_back(it);
  }
  it->sid = id;
  *subscription_id = id;
  return 0;
}

// Does nothing if already cleared; otherwise unsubscribes before deleting cb, so no later dispatch
// reaches the deleted object.
void PostOffice::MailBox::clear() {
  if (cb == nullptr) return;
  PostOffice::unsubscribe(sub_id);
  delete cb;
  cb = nullptr;
  sub_id = INVALID_SUBSCRIPTION_ID;
}

// Static trampoline: closure is the MailBox, and nothing is forwarded once its cb is cleared.
void PostOffice::MailBox::on_message(unsigned, const std::string& from, const std::string& subj,
                                     const std::string& body, void* closure) {
  MailBox* box = static_cast<MailBox*>(closure);
  if (box->cb != nullptr) box->cb->onMessage(from, subj, body);
}

}  // namespace vorn

// C entry point for PostOffice::shutdown.
extern "C" int vorn_shutdown_postoffice() { return vorn::PostOffice::shutdown(); }
