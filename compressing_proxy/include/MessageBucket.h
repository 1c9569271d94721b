// Outgoing multipart messages of the compressing proxy core, held until the
// core releases them as one compressed batch. size() is the running total of
// their frame bytes, on which the core's byte limit is checked.
#pragma once

#include <vector>

#include <zmq_addon.hpp>

#include <vorn/Export.h>

namespace pxn {

class QRVQD_API MessageBucket {
 public:
  MessageBucket() : m_bucket_bytes(0) {}

  // Moves the frames of `message` in; `message` is left empty.
  void insert(zmq::multipart_t& message);
  // Total frame bytes held (not the number of messages).
  size_t size() const { return m_bucket_bytes; }
  // Hands every held message to `contents_out` (whose old messages are
  // dropped) and empties the bucket.
  void swap(std::vector<zmq::multipart_t>& contents_out);
  void pack() {}

 private:
  static size_t message_size(const zmq::multipart_t& message);

  std::vector<zmq::multipart_t> m_bucket;
  size_t m_bucket_bytes;
};

}  // namespace pxn
