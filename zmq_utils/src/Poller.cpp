/*
 * Runs the poll loop step. Any thread may add or remove sockets; these calls change
 * m_items_with_lock under m_lock and set m_set_updated. Before each poll, the polling thread
 * copies that list into m_items_no_lock, which only it reads, and hands the copy to the poll list.
 * For each readable socket, the poll list calls the item's lambda, which reads the socket through
 * read_from_socket. Every received message goes through the one reused m_message.
 */
#include "Poller.h"

#include <vorn/Logger.h>

#include "ZmqTexts.h"

namespace pxn {

Poller::Poller(const IPollFactory::ptr& poll_factory, size_t batch_size)
    : m_batch_size(batch_size),
      m_quit_early(false),
      m_set_updated(false),
      m_poll(poll_factory->create_shared()) {}

int Poller::poll(long timeout_ms) {
  try {
    // The poll list is rebuilt only after a change. A concurrent add_socket or remove_socket never
    // touches the vector being polled.
    if (update_no_lock_set()) m_poll->set_poll_items(m_items_no_lock);
    return m_poll->poll(timeout_ms);
  } catch (const zmq::error_t& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ZmqText::ERROR_POLLING << get_names() << ZmqText::ERROR_POLLING_END << e.what());
    return -1;
  }
}

void Poller::add_socket(const std::string& name, ISocket::ptr socket, MessageHandler handler) {
  // A bound of -1 selects the plain recv path in read_from_socket, where no oversize handler is
  // used.
  add_socket(name, std::move(socket), std::move(handler), -1, OversizeHandler());
}

void Poller::add_socket(const std::string& name, ISocket::ptr socket, MessageHandler handler,
                        int64_t max_bytes, OversizeHandler on_oversize) {
  // An empty handler would throw std::bad_function_call on the polling thread, so the socket is
  // not registered.
  if (!handler) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::NULL_HANDLER);
    return;
  }
  PollItem item;
  item.socket = socket;
  // The lambda is mutable because read_from_socket takes the copied handlers by non-const
  // reference. It also holds this, so it must not run after the poller is gone.
  item.on_socket_readable = [this, handler, max_bytes, on_oversize,
                             name](ISocket::ptr readable) mutable {
    read_from_socket(readable, handler, max_bytes, on_oversize, name);
  };
  std::lock_guard<std::mutex> lock(m_lock);
  m_items_with_lock.push_back(std::move(item));
  // Adding a socket twice appends a second item but keeps one name, the latest.
  m_name_map[socket] = name;
  m_set_updated = true;
}

bool Poller::remove_socket(ISocket::ptr socket) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto it = m_items_with_lock.begin(); it != m_items_with_lock.end(); ++it) {
    if (it->socket == socket) {
      // Returning at once avoids the erased iterator, so only the first matching item goes.
      m_items_with_lock.erase(it);
      m_name_map.erase(socket);
      m_set_updated = true;
      return true;
    }
  }
  return false;
}

void Poller::close_all_sockets() {
  std::lock_guard<std::mutex> lock(m_lock);
  for (PollItem& item : m_items_with_lock) item.socket->close();
}

bool Poller::update_no_lock_set() {
  // The unlocked check of the atomic flag spares the lock on most polls. An add made during the
  // copy waits for the lock and then sets the flag again.
  if (!m_set_updated) return false;
  std::lock_guard<std::mutex> lock(m_lock);
  m_items_no_lock = m_items_with_lock;
  m_set_updated = false;
  return true;
}

void Poller::read_from_socket(ISocket::ptr& socket, MessageHandler& handler, int64_t max_bytes,
                              OversizeHandler& on_oversize, const std::string& name) {
  try {
    int type = 0;
    size_t length = sizeof(type);
    socket->getsockopt(ZMQ_TYPE, &type, &length);
    // A REP socket must reply before it can receive again, so it yields one message per poll.
    // Other sockets give up to m_batch_size messages, or fewer once a non-blocking recv finds
    // nothing.
    const size_t limit = type == ZMQ_REP ? 1 : m_batch_size;
    for (size_t n = 0; n < limit; ++n) {
      if (m_quit_early) break;
      // The receipt is fresh for each message, so an earlier oversize flag never carries over.
      ISocket::Receipt receipt;
      if (max_bytes < 0) {
        if (!socket->recv(m_message, ZMQ_DONTWAIT)) break;
      } else if (!socket->recv(m_message, ZMQ_DONTWAIT, max_bytes, receipt)) {
        break;
      }
      try {
        if (receipt.oversized) {
          if (on_oversize) on_oversize(receipt);
          continue;
        }
        if (m_message.empty()) continue;
        handler(m_message);
      } catch (const zmq::error_t& e) {
        VORN_LOG(vorn::VORN_LOG_ERROR,
                 ZmqText::ERROR_IN_HANDLER << name << ZmqText::NAME_END << e.what());
      }
    }
  } catch (const zmq::error_t& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::ERROR_READING << name << ZmqText::NAME_END << e.what());
  }
}

std::string Poller::get_names() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::string names;
  bool first = true;
  // The names are joined in socket-pointer order, e.g. "a, b".
  for (const auto& entry : m_name_map) {
    if (!first) names += ", ";
    names += entry.second;
    first = false;
  }
  return names;
}

}  // namespace pxn
