// Request/response over two pollable queues with a time-out per request. A
// caller on any thread hands a request to request(); the reactor's thread
// passes it to the MessageProcessor, whose reply (posted through
// post_response_for) completes the waiting call. The compressing proxy
// publisher sends its control requests this way.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "LockingUuidGenerator.h"
#include "PollableLockingQueue.h"

namespace pxn {

class QRVQD_API MessageProcessor {
 public:
  typedef std::shared_ptr<MessageProcessor> ptr;

  virtual ~MessageProcessor() = default;
  // Reads a request (its first frame is the 16-byte request id) and answers
  // it with post_response_for().
  virtual void process(zmq::multipart_t& request) = 0;

  void set_output_queue(std::shared_ptr<PollableLockingQueue> queue);
  // Moves the request's id frame in front of `response` and queues it.
  void post_response_for(zmq::multipart_t& request, zmq::multipart_t& response);

 protected:
  std::shared_ptr<PollableLockingQueue> m_response_queue;
};

class QRVQD_API Responder : public IPollable {
 public:
  typedef boost::uuids::uuid uuid;

  struct QRVQD_API Request {
    typedef std::shared_ptr<Request> ptr;

    Request();

    uuid id;
    std::promise<zmq::multipart_t> promise;
    std::future<zmq::multipart_t> response;

    static LockingUuidGenerator s_uuid_generator;
  };

  enum Error { OK = 0, COMMUNICATION_ERROR = 1, TIMEOUT_ERROR = 2 };

  Responder(const std::string& name, MessageProcessor::ptr message_processor,
            ISocketFactory::ptr socket_factory,
            int enqueue_timeout_ms = PollableLockingQueue::kDefaultSendTimeoutMs);
  ~Responder() override;

  // Takes the frames out of `request`; on OK `response` holds the reply as
  // posted: the 16-byte request id, then the processor's frames.
  Error request(zmq::multipart_t& request, int timeout_ms, zmq::multipart_t& response);

  // Attaches both queues; requests then reach the processor on the polling
  // thread and replies complete the waiting callers.
  void attach_to_poller(Poller::ptr& poller) override;
  void remove_from_poller(Poller::ptr& poller) override;

 private:
  void on_request(zmq::multipart_t& request);
  void on_response(zmq::multipart_t& response);
  bool add_to_request_map(Request::ptr& request);
  bool remove_from_request_map(Request::ptr& request);

  std::mutex m_lock;
  std::string m_name;
  MessageProcessor::ptr m_message_processor;
  std::map<uuid, Request::ptr> m_requests;
  std::shared_ptr<PollableLockingQueue> m_request_queue;
  std::shared_ptr<PollableLockingQueue> m_response_queue;
  ISocketFactory::ptr m_socket_factory;
};

}  // namespace pxn
