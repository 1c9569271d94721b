/*
 * Collects multipart messages plus a running total of their frame bytes; swap hands out the batch
 * and resets both.
 */
#include "MessageBucket.h"

namespace pxn {

void MessageBucket::insert(zmq::multipart_t& message) {
  const size_t bytes = message_size(message);
  m_bucket.emplace_back(std::move(message));
  message.clear();
  m_bucket_bytes += bytes;
}

void MessageBucket::swap(std::vector<zmq::multipart_t>& contents_out) {
  m_bucket.swap(contents_out);
  // The caller's former contents come back through swap and are discarded here.
  m_bucket.clear();
  m_bucket_bytes = 0;
}

size_t MessageBucket::message_size(const zmq::multipart_t& message) {
  size_t bytes = 0;
  for (size_t i = 0; i < message.size(); ++i) bytes += message[i].size();
  return bytes;
}

}  // namespace pxn
