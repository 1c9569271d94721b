// The event-loop step of every component and reactor: a set of named
// sockets, each with a handler for its messages, polled over and over by one
// thread. Any thread may add or remove sockets; the polling thread picks the
// change up at its next poll. A readable socket is drained without waiting,
// up to the batch size, and ZeroMQ errors are logged with the socket names.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ISocket.h"

namespace pxn {

class QRVQD_API Poller {
 public:
  typedef std::shared_ptr<Poller> ptr;
  typedef std::function<void(zmq::multipart_t&)> MessageHandler;

  // Called instead of the message handler for a message over the socket's
  // bound, with what was read of it (nothing of it is kept).
  typedef std::function<void(const ISocket::Receipt&)> OversizeHandler;

  Poller(const IPollFactory::ptr& poll_factory, size_t batch_size);

  // One poll on the polling thread: the number of readable sockets, 0 on
  // time-out, -1 after a ZeroMQ error (logged).
  int poll(long timeout_ms);
  void add_socket(const std::string& name, ISocket::ptr socket, MessageHandler handler);
  // As above; a message over `max_bytes`, all frames together (see
  // ISocket::recv), goes to `on_oversize` and not to `handler`.
  void add_socket(const std::string& name, ISocket::ptr socket, MessageHandler handler,
                  int64_t max_bytes, OversizeHandler on_oversize);
  bool remove_socket(ISocket::ptr socket);
  // Closes every registered socket; only the polling thread, after its
  // last poll.
  void close_all_sockets();

 private:
  bool update_no_lock_set();
  void read_from_socket(ISocket::ptr& socket, MessageHandler& handler, int64_t max_bytes,
                        OversizeHandler& on_oversize, const std::string& name);
  std::string get_names();

  const size_t m_batch_size;
  std::atomic<bool> m_quit_early;
  std::atomic<bool> m_set_updated;
  std::mutex m_lock;
  IPoll::PollItems m_items_no_lock;
  IPoll::PollItems m_items_with_lock;
  IPoll::ptr m_poll;
  std::map<ISocket::ptr, std::string> m_name_map;
  zmq::multipart_t m_message;
};

}  // namespace pxn
