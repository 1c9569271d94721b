#include "ZmqSocketAdapter.h"

#include <algorithm>

#if defined(__SANITIZE_THREAD__)
#define QRVQD_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QRVQD_TSAN 1
#endif
#endif
#ifdef QRVQD_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace pxn {

namespace {

// libzmq is not built with ThreadSanitizer, so the frames it carries from
// one thread to another (in-process, without a copy) pass through its own
// lock-free pipes unseen: the hand-over is told to ThreadSanitizer here,
// frame by frame, the sender releasing the frame's content and the receiver
// acquiring it. Nothing else is hidden: a race on what a frame was made from
// is still reported.
#ifdef QRVQD_TSAN
void handing_over(zmq::message_t& frame) {
  if (frame.size() != 0) __tsan_release(frame.data());
}
void taken_over(zmq::message_t& frame) {
  if (frame.size() != 0) __tsan_acquire(frame.data());
}
#else
inline void handing_over(zmq::message_t&) {}
inline void taken_over(zmq::message_t&) {}
#endif

// Throws the pending ZeroMQ error unless it is EAGAIN; returns false then.
bool would_block_or_throw() {
  if (zmq_errno() == EAGAIN) return false;
  throw zmq::error_t();
}

void check(int rc) {
  if (rc != 0) throw zmq::error_t();
}

// Drops the first `n` frames of `message`.
void drop_front(zmq::multipart_t& message, size_t n) {
  for (; n > 0 && !message.empty(); --n) message.pop();
}

// Drops the frames of `message` from index `n` on.
void keep_front(zmq::multipart_t& message, size_t n) {
  while (message.size() > n) message.remove();
}

}  // namespace

bool ISocket::send(zmq::multipart_t& message, int flags) {
  flags &= ~ZMQ_SNDMORE;
  // Frames are sent from where they stand, walked with an iterator, and the
  // emptied list cleared at the end, instead of being moved out one by one;
  // on a refusal or an error the sent frames and the refused one are gone,
  // the rest stay.
  const zmq::multipart_t::iterator end = message.end();
  zmq::multipart_t::iterator it = message.begin();
  size_t taken = 0;
  try {
    while (it != end) {
      zmq::message_t& frame = *it;
      ++it;
      ++taken;
      if (!send(frame, it == end ? flags : (flags | ZMQ_SNDMORE))) {
        drop_front(message, taken);
        return false;
      }
    }
  } catch (...) {
    drop_front(message, taken);
    throw;
  }
  message.clear();
  return true;
}

bool ISocket::recv(zmq::multipart_t& message, int flags, int64_t max_bytes, Receipt& receipt) {
  receipt = Receipt();
  if (max_bytes < 0) {
    if (!recv(message, flags)) return false;
    for (const zmq::message_t& frame : message) receipt.size += frame.size() + FRAME_OVERHEAD;
    receipt.most_held = receipt.size;
    return true;
  }
  const uint64_t bound = static_cast<uint64_t>(max_bytes);
  // Frames are received in place into those the message already has, as the
  // plain receive does; past the bound, every later frame goes into one
  // spare frame whose content the next receive releases.
  zmq::multipart_t::iterator it = message.begin();
  zmq::multipart_t::iterator end = message.end();
  size_t received = 0;
  zmq::message_t spare;
  try {
    for (bool more = true; more;) {
      zmq::message_t* frame = &spare;
      if (!receipt.oversized) {
        if (it == end) {
          message.add(zmq::message_t());
          end = message.end();
          it = end - 1;
        }
        frame = &*it;
      }
      if (!recv(*frame, flags)) {
        keep_front(message, receipt.oversized ? 0 : received);
        return false;
      }
      more = frame->more();
      receipt.size += frame->size() + FRAME_OVERHEAD;
      if (receipt.oversized) {
        receipt.most_held = std::max<uint64_t>(receipt.most_held, frame->size() + FRAME_OVERHEAD);
        continue;
      }
      ++received;
      ++it;
      receipt.most_held = receipt.size;
      if (receipt.size > bound) {
        receipt.oversized = true;
        keep_front(message, 0);
      }
    }
  } catch (...) {
    keep_front(message, receipt.oversized ? 0 : received);
    throw;
  }
  if (!receipt.oversized) keep_front(message, received);
  return true;
}

std::string peekstr(const zmq::multipart_t& message, size_t index) {
  const zmq::message_t& frame = message[index];
  return std::string(static_cast<const char*>(frame.data()), frame.size());
}

ZmqSocketAdapter::ZmqSocketAdapter(zmq::context_t& context, int type) : m_impl(context, type) {}

ZmqSocketAdapter::~ZmqSocketAdapter() { close(); }

void ZmqSocketAdapter::close() {
  if (m_impl.handle() == nullptr) return;
  switch_monitor_off();
  m_impl.close();
}

void ZmqSocketAdapter::setsockopt(int option, const void* value, size_t length) {
  check(zmq_setsockopt(m_impl.handle(), option, value, length));
}

void ZmqSocketAdapter::getsockopt(int option, void* value, size_t* length) {
  check(zmq_getsockopt(m_impl.handle(), option, value, length));
}

void ZmqSocketAdapter::bind(const std::string& address) {
  check(zmq_bind(m_impl.handle(), address.c_str()));
}

void ZmqSocketAdapter::unbind(const std::string& address) {
  check(zmq_unbind(m_impl.handle(), address.c_str()));
}

void ZmqSocketAdapter::connect(const std::string& address) {
  check(zmq_connect(m_impl.handle(), address.c_str()));
}

void ZmqSocketAdapter::disconnect(const std::string& address) {
  check(zmq_disconnect(m_impl.handle(), address.c_str()));
}

bool ZmqSocketAdapter::connected() { return m_impl.handle() != nullptr; }

size_t ZmqSocketAdapter::send(const void* data, size_t length, int flags) {
  const int rc = zmq_send(m_impl.handle(), data, length, flags);
  if (rc >= 0) return static_cast<size_t>(rc);
  would_block_or_throw();
  return 0;
}

bool ZmqSocketAdapter::send(zmq::message_t& frame, int flags) {
  handing_over(frame);
  if (zmq_msg_send(frame.handle(), m_impl.handle(), flags) >= 0) return true;
  return would_block_or_throw();
}

bool ZmqSocketAdapter::send(zmq::message_t&& frame, int flags) { return send(frame, flags); }

size_t ZmqSocketAdapter::recv(void* buffer, size_t length, int flags) {
  const int rc = zmq_recv(m_impl.handle(), buffer, length, flags);
  if (rc >= 0) return static_cast<size_t>(rc);
  would_block_or_throw();
  return 0;
}

bool ZmqSocketAdapter::recv(zmq::message_t& frame, int flags) {
  if (zmq_msg_recv(frame.handle(), m_impl.handle(), flags) >= 0) {
    taken_over(frame);
    return true;
  }
  return would_block_or_throw();
}

bool ZmqSocketAdapter::recv(zmq::multipart_t& message, int flags) {
  // A message reused from call to call keeps its frames: each is received
  // into in place (ZeroMQ releases its old content), new ones are appended
  // and spare ones dropped, so a steady stream neither allocates nor moves
  // frames. The result is the frames received, as with a fresh message.
  void* const socket = m_impl.handle();
  zmq::multipart_t::iterator it = message.begin();
  zmq::multipart_t::iterator end = message.end();
  size_t received = 0;
  try {
    for (bool more = true; more; ++it) {
      if (it == end) {
        // Appending moves the end (and may move every iterator).
        message.add(zmq::message_t());
        end = message.end();
        it = end - 1;
      }
      zmq::message_t& frame = *it;
      if (zmq_msg_recv(frame.handle(), socket, flags) < 0 && !would_block_or_throw()) {
        keep_front(message, received);
        return false;
      }
      taken_over(frame);
      ++received;
      more = frame.more();
    }
  } catch (...) {
    keep_front(message, received);
    throw;
  }
  if (it != end) keep_front(message, received);
  return true;
}

void ZmqSocketAdapter::monitor(zmq::monitor_t& monitor, const std::string& address, int events,
                               std::shared_ptr<void> keep_alive) {
  std::shared_ptr<void> previous;
  std::lock_guard<std::mutex> lock(m_monitor_lock);
  // ZeroMQ keeps one monitor per socket; a previous one is switched off
  // first so it no longer refers to this socket.
  if (m_monitor != &monitor) previous = switch_monitor_off_locked();
  // init() switches monitoring on, records this socket as the watched one,
  // makes the monitor's PAIR socket in our context and calls its
  // on_monitor_started hook.
  monitor.init(m_impl, address, events);
  m_monitor = &monitor;
  m_monitor_keep_alive = std::move(keep_alive);
  // `previous` goes after the lock: the last reference to a monitor destroys it.
}

bool ZmqSocketAdapter::release_monitor(zmq::monitor_t& monitor) {
  std::shared_ptr<void> keep;
  std::lock_guard<std::mutex> lock(m_monitor_lock);
  if (m_monitor != &monitor) return false;
  keep = switch_monitor_off_locked();
  return true;
}

void ZmqSocketAdapter::switch_monitor_off() {
  std::shared_ptr<void> keep;
  std::lock_guard<std::mutex> lock(m_monitor_lock);
  keep = switch_monitor_off_locked();
}

std::shared_ptr<void> ZmqSocketAdapter::switch_monitor_off_locked() {
  if (m_monitor == nullptr) return std::shared_ptr<void>();
  m_monitor->abort();  // zmq_socket_monitor(handle, NULL, 0), then forgets the socket
  m_monitor = nullptr;
  return std::move(m_monitor_keep_alive);
}

ZmqSocketAdapterFactory::ZmqSocketAdapterFactory() = default;

ZmqSocketAdapterFactory::ZmqSocketAdapterFactory(int io_threads, int max_sockets) {
  zmq_ctx_set(m_context.handle(), ZMQ_IO_THREADS, io_threads);
  zmq_ctx_set(m_context.handle(), ZMQ_MAX_SOCKETS, max_sockets);
}

ISocket::u_ptr ZmqSocketAdapterFactory::create_unique(int type) {
  return ISocket::u_ptr(new ZmqSocketAdapter(m_context, type));
}

ISocket::ptr ZmqSocketAdapterFactory::create_shared(int type) {
  return std::make_shared<ZmqSocketAdapter>(m_context, type);
}

bool ZmqPoll::set_poll_items(PollItems& items) {
  m_pollitems = items;
  m_zmqitems.clear();
  for (const PollItem& item : m_pollitems) {
    auto* adapter = dynamic_cast<ZmqSocketAdapter*>(item.socket.get());
    if (adapter == nullptr) return false;
    m_zmqitems.push_back(zmq_pollitem_t{static_cast<void*>(*adapter), 0, ZMQ_POLLIN, 0});
  }
  return true;
}

int ZmqPoll::poll(long timeout_ms) {
  const int rc = zmq_poll(m_zmqitems.data(), static_cast<int>(m_zmqitems.size()), timeout_ms);
  if (rc < 0) throw zmq::error_t();
  for (size_t i = 0; i < m_zmqitems.size(); ++i) {
    if ((m_zmqitems[i].revents & ZMQ_POLLIN) != 0)
      m_pollitems[i].on_socket_readable(m_pollitems[i].socket);
  }
  return rc;
}

IPoll::ptr ZmqPollFactory::create_shared() { return std::make_shared<ZmqPoll>(); }

}  // namespace pxn
