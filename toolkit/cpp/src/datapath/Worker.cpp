/*
 * Receives its share of the subscriber's fanned-out messages on a SUB socket filtered by its own
 * index, decodes them with pooled containers and pushes them onto a local queue. A streaming
 * update whose topic, or a '|'-ended prefix of that topic, has a pending snapshot is held in that
 * snapshot's MessageQueue instead. Snapshot updates are matched through an OTT alias and record
 * the latest genesis per symbol and ISO code. A snapshot-complete request then releases only the
 * held updates newer than that genesis and ends the pending state. Control requests set and unset
 * pending snapshots and connect the SUB socket.
 */
#include "private/Worker.h"

#include <stdexcept>

#include <MD/MD_FieldIDs.h>
#include <vorn/Logger.h>

#include "DataPathTexts.h"
#include "private/ServerMessages.h"

namespace Quorvel {
namespace Datafeed {

namespace {

// Passed to both reusable pools that the allocator draws message data and optimizers from.
const size_t kPoolCapacity = 1024;
// Limit handed to VORN_LOG_LIMITED for undecodable-message warnings.
const unsigned kUndecodableLogLimit = 100;

// Frames of a worker message: [index][topic][header][...][receive time].
const size_t kTopicFrame = 1;
const size_t kHeaderFrame = 2;
// Streaming updates carry their data in frame 3; snapshot updates have the OTT subject in frame 4
// and the data in frame 5.
const size_t kStreamingDataFrame = 3;
const size_t kSubjectFrame = 4;
const size_t kSnapshotDataFrame = 5;

// Key for an instrument's snapshot genesis: symbol "X" and code "Y" give "X-Y".
std::string instrument_key(const std::string& symbol, const std::string& iso) {
  return symbol + "-" + iso;
}

}  // namespace

// ---- MessageQueue -------------------------------------------------------------

MessageQueue::MessageQueue(unsigned int queue_size)
    : m_max_queue_size(queue_size == 0 ? 1 : queue_size) {}

// Fills slots in order and grows the vector until a slot exists at m_queue_end. When the queue is
// full (non-empty, with end caught up to begin), the newest message overwrites the oldest, begin
// moves on and the size stays the same. The swap hands the slot's earlier content back through
// msg.
void MessageQueue::enqueue(Message::ptr& msg) {
  const bool full = m_queue_size != 0 && m_queue_begin == m_queue_end;
  if (m_queue_end >= m_msg_queue.size()) m_msg_queue.emplace_back();
  m_msg_queue[m_queue_end].swap(msg);
  increment_index(m_queue_end);
  if (full)
    increment_index(m_queue_begin);
  else
    ++m_queue_size;
}

// Moves the oldest message out and leaves its slot empty for a later enqueue; on an empty queue it
// returns false and msg is untouched.
bool MessageQueue::dequeue(Message::ptr& msg) {
  if (m_queue_size == 0) return false;
  msg = std::move(m_msg_queue[m_queue_begin]);
  increment_index(m_queue_begin);
  --m_queue_size;
  return true;
}

// Returns -1 for an instrument with no snapshot yet, so any held update with a genesis of 0 or
// more counts as newer.
int64_t MessageQueue::get_last_timestamp(const std::string& ticker) const {
  auto it = m_timestamp_map.find(ticker);
  return it != m_timestamp_map.end() ? it->second : -1;
}

// ---- Worker -------------------------------------------------------------------

Worker::Worker(ServerMessageCallback message_callback,
               SnapshotCompleteAckCallback snapshot_callback, int id, int high_watermark,
               const SocketFactorySet& factories, std::shared_ptr<LatencyTracker> latency_tracker)
    : ZmqComponent(DataPathText::WORKER_NAME, id, factories),
      m_on_server_message(std::move(message_callback)),
      m_on_snapshot_complete_ack(std::move(snapshot_callback)),
      m_high_watermark(high_watermark),
      m_allocator(std::make_shared<MD::ReusableContainer<MD::MsgData>>(kPoolCapacity),
                  std::make_shared<MD::ReusableContainer<MD::Optimizer>>(kPoolCapacity)),
      m_latency_tracker(std::move(latency_tracker)) {}

// stop() joins the processing thread while the Worker's own members still exist; the base
// destructor's stop() then finds no thread left to join.
Worker::~Worker() {
  VORN_DEBUG(vorn::DEB_TRACE, DataPathText::DESTRUCTOR_WORKER);
  stop();
}

void Worker::init() {
  // Reported to start()'s caller; the process goes on.
  if (!m_local_queue.init()) throw std::runtime_error(DataPathText::QUEUE_CREATE_FAILED);
  m_sub_sock = factories().socket->create_shared(ZMQ_SUB);
  const int32_t index = id();
  // The subscriber's first frame is the worker index, so subscribing to this id's bytes as a
  // prefix lets only this worker's messages through.
  m_sub_sock->setsockopt(ZMQ_SUBSCRIBE, &index, sizeof(index));
  m_sub_sock->setsockopt(ZMQ_LINGER, &LINGER, sizeof(LINGER));
  m_sub_sock->setsockopt(ZMQ_RCVHWM, &m_high_watermark, sizeof(m_high_watermark));
  m_sub_sock->setsockopt(ZMQ_SNDHWM, &m_high_watermark, sizeof(m_high_watermark));
  register_poll_item(name() + DataPathText::SUB_SOCKET_SUFFIX, m_sub_sock,
                     [this](zmq::multipart_t& message) { on_subscriber_message(message); });
}

void Worker::close_sockets() {
  if (m_sub_sock) m_sub_sock->close();
}

// Returns false when assign_data fails or leaves no data. Only the second case is logged, with the
// frame's first byte, or 0 for an empty frame.
bool Worker::decode(const zmq::message_t& frame, Message& msg) {
  if (!msg.assign_data(frame, m_allocator)) return false;
  if (msg.data) return true;
  const unsigned first = frame.size() != 0 ? *static_cast<const unsigned char*>(frame.data()) : 0;
  VORN_LOG_LIMITED(
      vorn::VORN_LOG_WARN, kUndecodableLogLimit,
      DataPathText::UNDECODABLE_1 << msg.topic << DataPathText::UNDECODABLE_2 << first << ")");
  return false;
}

// Frames are [index][topic][header][...][receive time]; at least four are needed before the header
// is read.
void Worker::on_subscriber_message(zmq::multipart_t& message) {
  if (message.size() <= 3) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::TOO_FEW_FRAMES_MSG << message.str());
    return;
  }
  const zmq::message_t& header = message[kHeaderFrame];
  if (header.size() == 0) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::BAD_METADATA << message.str());
    return;
  }
  m_msg_header.deserialize(static_cast<const unsigned char*>(header.data()), header.size());

  Message::ptr msg(new Message());
  msg->msg_genesis = static_cast<uint64_t>(m_msg_header.get_time_stamp());
  // The subscriber's receive time is the last frame; a frame shorter than 8 bytes leaves
  // toolkit_genesis as Message set it.
  const zmq::message_t& stamp = message[message.size() - 1];
  if (stamp.size() >= sizeof(uint64_t))
    msg->toolkit_genesis = pxn::peektyp<uint64_t>(message, message.size() - 1);
  m_latency_tracker->process_latency(LatencyTracker::WORKER, msg->msg_genesis,
                                     msg->toolkit_genesis);

  switch (m_msg_header.get_message_type()) {
    case ServerMessages::STREAMING_UPDATE:
      on_streaming_update(message, msg);
      return;
    case ServerMessages::SNAPSHOT_UPDATE:
      on_snapshot_update(message, msg);
      return;
    default: {
      // The frames from the topic on go to ServerMessage::build.
      message.pop();  // the worker index
      ServerMessages::ServerMessage::ptr server_message =
          ServerMessages::ServerMessage::build(message, ServerMessages::STREAMING);
      if (server_message) {
        if (m_on_server_message) m_on_server_message(server_message);
      } else
        VORN_DEBUG(vorn::DEB_TRACE, DataPathText::BAD_MESSAGE_FROM_SERVER << message.str());
      return;
    }
  }
}

// Needs index, topic, header, data and receive time: five frames in all.
void Worker::on_streaming_update(zmq::multipart_t& message, Message::ptr& msg) {
  if (message.size() <= 4) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::TOO_FEW_FRAMES_MSG << message.str());
    return;
  }
  msg->assign_topic(message[kTopicFrame]);
  if (!decode(message[kStreamingDataFrame], *msg)) return;
  if (!msg->populate_topic_fields(m_msg_header.get_version())) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::CANNOT_PARSE_TOPIC << msg->topic);
    return;
  }
  msg->stamp_genesis(m_msg_header.get_time_stamp());

  if (!m_snap_map.empty()) {
    // Longest pending prefix first: the whole topic, then each prefix that
    // ends in '|'.
    const std::string& topic = msg->topic;
    // Example: for "a|b|c" the lookups are "a|b|c", then "a|b|", then "a|"; the loop stops once no
    // '|' is left before cut.
    auto it = m_snap_map.find(topic);
    size_t cut = topic.size();
    while (it == m_snap_map.end() && cut > 0) {
      const size_t bar = topic.rfind('|', cut - 1);
      if (bar == std::string::npos) break;
      it = m_snap_map.find(topic.substr(0, bar + 1));
      cut = bar;
    }
    if (it != m_snap_map.end()) {
      it->second->enqueue(msg);  // a full buffer hands back its oldest update
      return;
    }
  }
  // Topics with no pending snapshot go straight to the local queue, and so does every topic while
  // nothing is pending.
  m_local_queue.push(std::move(msg));
}

// Needs seven frames, with the subject in frame 4 and the data in frame 5. The subject's first
// OTT_LENGTH bytes give the alias, and the topic starts OTT_SUBJECT_LENGTH bytes in; a subject of
// OTT_LENGTH bytes or less is refused.
void Worker::on_snapshot_update(zmq::multipart_t& message, Message::ptr& msg) {
  if (message.size() <= 6) {
    VORN_DEBUG(vorn::DEB_TRACE, DataPathText::TOO_FEW_FRAMES_MSG << message.str());
    return;
  }
  const zmq::message_t& subject = message[kSubjectFrame];
  if (subject.size() <= OTT_LENGTH) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::SNAPSHOT_SHORT_SUBJECT_1
                                       << DataPathText::SNAPSHOT_SHORT_SUBJECT_2 << OTT_LENGTH
                                       << DataPathText::ACTUAL << subject.size());
    return;
  }
  const char* subject_bytes = static_cast<const char*>(subject.data());
  m_ott.assign(subject_bytes, OTT_LENGTH);
  msg->assign_topic(subject_bytes + OTT_SUBJECT_LENGTH, subject.size() - OTT_SUBJECT_LENGTH);

  auto alias = m_ott_to_real_topic.find(m_ott);
  // A snapshot update with an unknown alias, or for a topic that is no longer pending, is dropped
  // without a log.
  if (alias == m_ott_to_real_topic.end()) return;
  const std::string& real_topic = alias->second;
  auto pending = m_snap_map.find(real_topic);
  if (pending == m_snap_map.end()) return;

  if (!decode(message[kSnapshotDataFrame], *msg)) return;
  if (!msg->populate_topic_fields(m_msg_header.get_version())) {
    VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::COULD_NOT_ASSIGN_TOPIC_FIELDS);
    return;
  }
  MessageQueue& buffer = *pending->second;
  // Counted as soon as decoding succeeds, before the genesis, symbol and ISO checks, so the count
  // reported on completion includes snapshots dropped below.
  buffer.received_snapshot();

  int64_t genesis = 0;
  std::string symbol, iso;
  if (!msg->data->getInt64(MD::FIELDS::MSG_GENESIS, genesis)) {
    VORN_LOG(vorn::VORN_LOG_WARN,
             DataPathText::SNAPSHOT_MESSAGE_FOR << real_topic << DataPathText::MISSING_GENESIS);
    return;
  }
  if (!msg->data->getString(MD::FIELDS::VENDOR_SYMBOL, symbol) || symbol.empty()) {
    VORN_LOG(vorn::VORN_LOG_WARN,
             DataPathText::SNAPSHOT_MESSAGE_FOR << real_topic << DataPathText::MISSING_SYMBOL);
    return;
  }
  if (!msg->data->getString(MD::FIELDS::ISO_CODE, iso) || iso.empty()) {
    VORN_LOG(vorn::VORN_LOG_WARN,
             DataPathText::SNAPSHOT_MESSAGE_FOR << real_topic << DataPathText::MISSING_ISO);
    return;
  }
  // A later snapshot of the same instrument overwrites this genesis. The snapshot itself is
  // delivered at once, ahead of any held updates.
  buffer.set_last_timestamp(instrument_key(symbol, iso), genesis);
  m_local_queue.push(std::move(msg));
}

// Frames are [type][OTT]. Drains the topic's held updates in arrival order and pushes only those
// whose genesis is strictly above their instrument's last snapshot genesis. Example: with a
// snapshot genesis of 100, held updates at 90, 100 and 120 leave only 120. Updates missing a field
// are logged and dropped. The pending entry is erased, but the alias stays in m_ott_to_real_topic
// until UNSET_PENDING_SNAPSHOT.
Error Worker::handle_snapshot_complete(zmq::multipart_t& message, std::string& topic_out,
                                       unsigned int& snapshots_received_out) {
  if (message.size() < 2)
    return Error(Error::QD_E_INVAL,
                 DataPathText::WRONG_ARGS_SNAPSHOT_COMPLETE + std::to_string(message.size()));
  const std::string ott = pxn::peekstr(message, 1);
  auto alias = m_ott_to_real_topic.find(ott);
  if (alias == m_ott_to_real_topic.end())
    return Error(Error::QD_E_INVAL,
                 DataPathText::OTT_NOT_FOUND_1 + mask_secret(ott) + DataPathText::OTT_NOT_FOUND_2);
  topic_out = alias->second;
  auto pending = m_snap_map.find(topic_out);
  if (pending == m_snap_map.end())
    return Error(Error::QD_E_INVAL,
                 DataPathText::TOPIC_NOT_WAITING_1 + topic_out + DataPathText::TOPIC_NOT_WAITING_2);
  MessageQueue& buffer = *pending->second;
  // Handed to the ack callback together with the topic.
  snapshots_received_out = static_cast<unsigned int>(buffer.snapshots_received());

  Message::ptr held;
  while (buffer.dequeue(held)) {
    int64_t genesis = -1;
    std::string symbol, iso;
    const bool has_genesis = held->data->getInt64(MD::FIELDS::MSG_GENESIS, genesis);
    const bool has_symbol = held->data->getString(MD::FIELDS::VENDOR_SYMBOL, symbol);
    const bool has_iso = held->data->getString(MD::FIELDS::ISO_CODE, iso);
    if (!has_genesis)
      VORN_LOG(vorn::VORN_LOG_WARN,
               DataPathText::QUEUED_MESSAGE_FOR << topic_out << DataPathText::MISSING_GENESIS);
    if (!has_symbol)
      VORN_LOG(vorn::VORN_LOG_WARN,
               DataPathText::QUEUED_MESSAGE_FOR << topic_out << DataPathText::MISSING_SYMBOL);
    if (!has_iso)
      VORN_LOG(vorn::VORN_LOG_WARN,
               DataPathText::QUEUED_MESSAGE_FOR << topic_out << DataPathText::MISSING_ISO);
    if (!has_genesis) genesis = -1;
    if (has_genesis && has_symbol && has_iso &&
        buffer.get_last_timestamp(instrument_key(symbol, iso)) < genesis)
      m_local_queue.push(std::move(held));
    held.reset();
  }
  m_snap_map.erase(pending);
  return Error::NoError;
}

// Unlike the subscriber, a worker's CONNECT and DISCONNECT take the address as given and keep no
// attempt bookkeeping.
Error Worker::handle_control_message(zmq::multipart_t& message, zmq::multipart_t&) {
  if (message.empty() || message[0].size() != sizeof(int32_t))
    return Error(Error::QD_E_PROTOCOL, DataPathText::EMPTY_CONTROL_MESSAGE + name());
  const int32_t type = pxn::peektyp<int32_t>(message, 0);
  const std::string wrong_args = DataPathText::WRONG_ARGS_1 + std::to_string(type) +
                                 DataPathText::WRONG_ARGS_2 + std::to_string(message.size());
  switch (type) {
    case CONNECT:
    case DISCONNECT: {
      if (message.size() < 2) return Error(Error::QD_E_INVAL, wrong_args);
      const std::string address = pxn::peekstr(message, 1);
      try {
        if (type == CONNECT)
          m_sub_sock->connect(address);
        else
          m_sub_sock->disconnect(address);
      } catch (const zmq::error_t& e) {
        VORN_LOG(vorn::VORN_LOG_ERROR,
                 DataPathText::WORKER_UNABLE_TO_CONNECT << address << ": " << e.what());
        return Error(Error::QD_E_NO_CONN, DataPathText::WORKER_UNABLE_TO_CONNECT + address);
      }
      return Error::NoError;
    }
    case SNAPSHOT_COMPLETE: {
      std::string topic;
      unsigned int count = 0;
      const Error outcome = handle_snapshot_complete(message, topic, count);
      // The outcome goes to the ack callback along with whatever topic and count were found, and
      // the request itself always succeeds; snapshot_complete sends it asynchronously, so no reply
      // is read anyway.
      if (m_on_snapshot_complete_ack) m_on_snapshot_complete_ack(topic, count, outcome);
      return Error::NoError;
    }
    case SET_PENDING_SNAPSHOT: {
      // Frames are [type][OTT][topic][capacity as uint32]. A capacity of 0 becomes a one-message
      // buffer in MessageQueue.
      if (message.size() < 4 || message[3].size() < sizeof(uint32_t))
        return Error(Error::QD_E_INVAL, wrong_args);
      const std::string ott = pxn::peekstr(message, 1);
      const std::string topic = pxn::peekstr(message, 2);
      const uint32_t capacity = pxn::peektyp<uint32_t>(message, 3);
      // Both the topic and the alias must be new; if either clashes, nothing changes.
      if (m_snap_map.count(topic) != 0)
        return Error(Error::QD_E_EXISTS, DataPathText::ALREADY_PENDING + topic);
      auto alias = m_ott_to_real_topic.find(ott);
      if (alias != m_ott_to_real_topic.end())
        return Error(Error::QD_E_EXISTS, DataPathText::ALIAS_EXISTS_1 + mask_secret(ott) +
                                             DataPathText::ALIAS_EXISTS_2 + alias->second +
                                             DataPathText::ALIAS_EXISTS_3 + topic);
      m_snap_map[topic] = std::make_shared<MessageQueue>(capacity);
      m_ott_to_real_topic[ott] = topic;
      return Error::NoError;
    }
    case UNSET_PENDING_SNAPSHOT: {
      if (message.size() < 2) return Error(Error::QD_E_INVAL, wrong_args);
      auto alias = m_ott_to_real_topic.find(pxn::peekstr(message, 1));
      // An unknown alias is no error; a known one removes both the alias and its pending buffer,
      // along with any updates the buffer held.
      if (alias != m_ott_to_real_topic.end()) {
        m_snap_map.erase(alias->second);
        m_ott_to_real_topic.erase(alias);
      }
      return Error::NoError;
    }
    default:
      VORN_LOG(vorn::VORN_LOG_ERROR, DataPathText::UNKNOWN_REQUEST_LOG_1
                                         << type << DataPathText::UNKNOWN_REQUEST_LOG_2
                                         << DataPathText::WORKER_NAME);
      return Error(Error::QD_E_UNKNOWN, DataPathText::UNKNOWN_REQUEST + std::to_string(type));
  }
}

}  // namespace Datafeed
}  // namespace Quorvel
