/*
 * request() gives each call a random id and a promise, records it in m_requests and queues the id
 * frame plus the caller's frames. On the polling thread, on_request passes the request to the
 * processor, whose post_response_for puts the id back in front of the reply on the response queue.
 * on_response then looks the id up, removes the entry and fulfils the promise. The map is shared
 * under m_lock, and the first side to remove an entry decides its outcome: reply or time-out.
 */
#include "Responder.h"

#include <chrono>

#include <vorn/Logger.h>

#include "ZmqTexts.h"

namespace pxn {

namespace {

// The text of a 16-byte id frame; frames of another size print as "?".
std::string id_text(const zmq::message_t& frame) {
  // Only a frame of exactly 16 bytes is copied, so memcpy never reads past a shorter frame.
  if (frame.size() != sizeof(Responder::uuid)) return "?";
  Responder::uuid id;
  std::memcpy(id.data, frame.data(), sizeof(id.data));
  return LockingUuidGenerator::to_string(id);
}

}  // namespace

void MessageProcessor::set_output_queue(std::shared_ptr<PollableLockingQueue> queue) {
  m_response_queue = std::move(queue);
}

void MessageProcessor::post_response_for(zmq::multipart_t& request, zmq::multipart_t& response) {
  // Without a queue or an id frame there is nowhere to route the reply; `response` is left as it
  // was.
  if (!m_response_queue || request.empty()) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::NO_OUTPUT_QUEUE);
    return;
  }
  // pop takes the id frame off the front of the request, and push puts it first in the response.
  response.push(request.pop());
  // The id text is read now because enqueue empties `response`.
  const std::string id = id_text(response[0]);
  if (!m_response_queue->enqueue(response))
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::UNABLE_POST_1 << id << ZmqText::UNABLE_POST_2);
}

LockingUuidGenerator Responder::Request::s_uuid_generator;

// promise is declared before response, so it is built before its future is taken.
Responder::Request::Request() : id(s_uuid_generator.get_uuid()), response(promise.get_future()) {}

Responder::Responder(const std::string& name, MessageProcessor::ptr message_processor,
                     ISocketFactory::ptr socket_factory, int enqueue_timeout_ms)
    : m_name(name),
      m_message_processor(std::move(message_processor)),
      m_request_queue(std::make_shared<PollableLockingQueue>(
          name + "RequestQueue", [this](zmq::multipart_t& m) { on_request(m); }, socket_factory,
          enqueue_timeout_ms)),
      m_response_queue(std::make_shared<PollableLockingQueue>(
          name + "ResponseQueue", [this](zmq::multipart_t& m) { on_response(m); }, socket_factory,
          enqueue_timeout_ms)),
      m_socket_factory(std::move(socket_factory)) {
  // The response queue goes to the processor, so its posts reach on_response.
  if (m_message_processor) m_message_processor->set_output_queue(m_response_queue);
}

Responder::~Responder() = default;

Responder::Error Responder::request(zmq::multipart_t& request, int timeout_ms,
                                    zmq::multipart_t& response) {
  Request::ptr pending = std::make_shared<Request>();
  const std::string id = LockingUuidGenerator::to_string(pending->id);
  // emplace fails only when the random id is already pending.
  if (!add_to_request_map(pending)) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::RESPONSE_EXISTS_1 << id << ZmqText::RESPONSE_EXISTS_2);
    return COMMUNICATION_ERROR;
  }
  request.pushmem(pending->id.data, sizeof(pending->id.data));
  if (!m_request_queue->enqueue(request)) {
    // The entry is dropped, since no reply will come for it.
    remove_from_request_map(pending);
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::UNABLE_TO_ENQUEUE << id);
    return COMMUNICATION_ERROR;
  }
  // With timeout_ms 0, the wait returns at once and the call times out unless the reply is already
  // set.
  if (pending->response.wait_for(std::chrono::milliseconds(timeout_ms)) !=
      std::future_status::ready) {
    // A failed removal means on_response took the entry just after the wait ended. Its reply is
    // then set on a promise nobody reads.
    if (!remove_from_request_map(pending))
      VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::TIMED_OUT_1 << id << ZmqText::TIMED_OUT_2
                                                          << timeout_ms << ZmqText::TIMED_OUT_3);
    return TIMEOUT_ERROR;
  }
  // get moves the reply out; the future allows only one get.
  response = pending->response.get();
  return OK;
}

void Responder::attach_to_poller(Poller::ptr& poller) {
  m_request_queue->attach_to_poller(poller);
  m_response_queue->attach_to_poller(poller);
}

void Responder::remove_from_poller(Poller::ptr& poller) {
  m_request_queue->remove_from_poller(poller);
  m_response_queue->remove_from_poller(poller);
}

void Responder::on_request(zmq::multipart_t& request) {
  if (m_message_processor) m_message_processor->process(request);
}

void Responder::on_response(zmq::multipart_t& response) {
  if (response.empty() || response[0].size() != sizeof(uuid)) {
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::BAD_RESPONSE_ID);
    return;
  }
  uuid id;
  std::memcpy(id.data, response[0].data(), sizeof(id.data));
  Request::ptr waiting;
  {
    // Find and erase happen under one lock, so one reply completes at most one caller. They race
    // safely with the removal on time-out.
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_requests.find(id);
    if (it != m_requests.end()) {
      waiting = it->second;
      m_requests.erase(it);
    }
  }
  if (!waiting) {
    // The caller gave up (time-out) before the reply came.
    VORN_LOG(vorn::VORN_LOG_ERROR, ZmqText::UNKNOWN_RESPONSE << LockingUuidGenerator::to_string(id)
                                                             << ZmqText::UNKNOWN_RESPONSE_2);
    return;
  }
  // `waiting` keeps the Request alive here, even if the caller has already returned.
  waiting->promise.set_value(std::move(response));
}

bool Responder::add_to_request_map(Request::ptr& request) {
  std::lock_guard<std::mutex> lock(m_lock);
  // .second is false on a duplicate id, and the earlier entry stays.
  return m_requests.emplace(request->id, request).second;
}

bool Responder::remove_from_request_map(Request::ptr& request) {
  std::lock_guard<std::mutex> lock(m_lock);
  // This returns 0 when on_response has already taken the entry.
  return m_requests.erase(request->id) != 0;
}

}  // namespace pxn
