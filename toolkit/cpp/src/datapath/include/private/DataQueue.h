// The data sources of the collector: a worker or the recovery channel seen
// as a queue of decoded messages behind a descriptor that becomes readable
// when messages wait, tagged with the source the messages belong to.
#pragma once

#include <memory>
#include <queue>

#include <vorn/sys/networking.h>

#include "private/Message.h"

namespace MD {
class MD_Message;
}

namespace Quorvel {
namespace Datafeed {

// Where a message came from; the consumer's QDConsumer::DataSource has the
// same values (MARKET 0, RECOVERY 1, COUNT 2).
// A fixed underlying type: any int an application passes is a value of it.
enum DataSource : int { MARKET = 0, RECOVERY = 1, DATA_SOURCE_COUNT = 2 };

// The application's data callback, called on the thread that dispatches.
typedef void (*MessageCallback)(const std::string& topic, MD::MD_Message& message, void* closure);

class IDataQueue {
 public:
  typedef std::shared_ptr<IDataQueue> ptr;

  virtual vorn::sys_socket_t get_fd() const = 0;
  // Moves every waiting message into `queue` and takes the wake-up.
  virtual void swap(std::queue<Message::ptr>& queue) = 0;
  virtual ~IDataQueue() = default;
};

class SourcedDataQueue : public IDataQueue {
 public:
  SourcedDataQueue(const IDataQueue::ptr& queue, DataSource source)
      : m_queue(queue), m_source(source) {}

  vorn::sys_socket_t get_fd() const override { return m_queue->get_fd(); }
  void swap(std::queue<Message::ptr>& queue) override { m_queue->swap(queue); }
  DataSource get_source() const { return m_source; }

 private:
  IDataQueue::ptr m_queue;
  DataSource m_source;
};

}  // namespace Datafeed
}  // namespace Quorvel
