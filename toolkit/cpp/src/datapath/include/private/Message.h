// One received market-data message as it travels the data path: the topic,
// the server's and the library's time stamps and the decoded MD message. It
// has one owner at a time and moves as Message::ptr from a worker (or the
// recovery channel) through the notify queues and the collector to the
// application's callback; destroying it hands the MD buffers back to the
// pools they came from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <zmq.hpp>

#include <MD/MD_Message.h>

namespace Quorvel {
namespace Datafeed {

struct Message {
  typedef std::unique_ptr<Message> ptr;

  std::string topic;
  uint64_t msg_genesis = 0;      // server time stamp, ns since the epoch
  uint64_t toolkit_genesis = 0;  // library receive time, ns since the epoch (system clock)
  std::unique_ptr<MD::MD_Message> data;
  // Set only on an in-band marker (no data): run in place of the data
  // callback once every message queued before it has been delivered.
  std::function<void()> on_delivered;

  void assign_topic(const zmq::message_t& t) {
    topic.assign(static_cast<const char*>(t.data()), t.size());
  }
  void assign_topic(const char* bytes, size_t length) { topic.assign(bytes, length); }
  // Decodes the frame with the producer's pools; `data` stays empty when the
  // first byte names no known encoding. False, with `data` empty and the
  // reason logged, when no message could be built at all (the field
  // dictionary failed to load): the frame is to be dropped.
  bool assign_data(const zmq::message_t& d, const MD::MD_Message::Allocator& allocator);
  // Writes the four topic fields (product code, security type, vendor
  // symbol, ISO code) for topic protocol version 1. False, with nothing
  // written, for another version, a malformed topic or a message without data.
  bool populate_topic_fields(uint8_t msg_version);
  // Writes the server's time stamp as field MSG_GENESIS.
  void stamp_genesis(int64_t time_stamp);
};

}  // namespace Datafeed
}  // namespace Quorvel
