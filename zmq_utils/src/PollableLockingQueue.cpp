#include "PollableLockingQueue.h"

#include <vorn/Logger.h>

#include "ZmqTexts.h"

namespace pxn {

LockingUuidGenerator PollableLockingQueue::s_uuid_generator;

PollableLockingQueue::PollableLockingQueue(const std::string& name, Poller::MessageHandler handler,
                                           ISocketFactory::ptr socket_factory, int send_timeout_ms)
    : m_name(name),
      m_message_handler(std::move(handler)),
      m_pair_address("inproc://" + s_uuid_generator.get_uuid_string()),
      m_socket_factory(std::move(socket_factory)) {
  std::lock_guard<std::mutex> lock(m_lock);
  open_writer(send_timeout_ms);
}

void PollableLockingQueue::open_writer(int send_timeout_ms) {
  m_send_timeout_ms = send_timeout_ms;
  m_from_queue = m_socket_factory->create_shared(ZMQ_PAIR);
  // A PAIR send waits for a reader; a bounded wait keeps a writer from
  // blocking forever on a queue nobody attached.
  m_from_queue->setsockopt(ZMQ_SNDTIMEO, &send_timeout_ms, sizeof(send_timeout_ms));
  const int linger_ms = 0;
  m_from_queue->setsockopt(ZMQ_LINGER, &linger_ms, sizeof(linger_ms));
  m_from_queue->bind(m_pair_address);
}

PollableLockingQueue::~PollableLockingQueue() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_from_queue->close();
}

bool PollableLockingQueue::enqueue(zmq::multipart_t& message) {
  std::lock_guard<std::mutex> lock(m_lock);
  try {
    if (m_from_queue->send(message, 0)) return true;
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::UNABLE_TO_SEND_ON_QUEUE << zmq_strerror(EAGAIN));
  } catch (const zmq::error_t& e) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::UNABLE_TO_SEND_ON_QUEUE << e.what());
  }
  return false;
}

void PollableLockingQueue::attach_to_poller(Poller::ptr& poller) {
  // A PAIR takes one peer: re-attaching after a removal reuses the reader.
  // A reader that was closed meanwhile (a reactor closes every socket of its
  // poller when it stops) is replaced, and so is the writer, which would not
  // take a second peer.
  if (m_to_poller && !m_to_poller->connected()) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_from_queue->close();
    m_pair_address = "inproc://" + s_uuid_generator.get_uuid_string();
    open_writer(m_send_timeout_ms);
    m_to_poller.reset();
  }
  if (!m_to_poller) {
    m_to_poller = m_socket_factory->create_shared(ZMQ_PAIR);
    m_to_poller->connect(m_pair_address);
  }
  poller->add_socket(m_name, m_to_poller, m_message_handler);
}

void PollableLockingQueue::remove_from_poller(Poller::ptr& poller) {
  if (m_to_poller) poller->remove_socket(m_to_poller);
}

}  // namespace pxn
