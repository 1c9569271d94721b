// Decoding of the feed servers' binary messages: the factory, the frame
// readers and every class's parse and log text.
#include "private/ServerMessages.h"

#include <chrono>
#include <cstring>
#include <sstream>

#include <boost/uuid/uuid_io.hpp>
#include <vorn/Logger.h>

#include "ControlTexts.h"
#include "private/ZmqComponent.h"

namespace Quorvel {
namespace Datafeed {
namespace ServerMessages {

const std::string NO_ERR = "OK";
// All-zero request id given to default-constructed messages until parse reads the real one.
const boost::uuids::uuid NIL_UUID = {{0}};

// These names are used only for log text through name_of; a value missing from a map prints as its
// number.
const std::map<StreamingType, std::string> ServerMessage::STREAMING_TYPE_NAMES = {
    {NOT_STREAMING, "NOT_STREAMING"},
    {STREAMING_UPDATE, "STREAMING_UPDATE"},
    {SNAPSHOT_UPDATE, "SNAPSHOT_UPDATE"},
    {SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {SNAPSHOT_ERROR, "SNAPSHOT_ERROR"}};

const std::map<ControlType, std::string> ServerMessage::CONTROL_TYPE_NAMES = {
    {NOT_CONTROL, "NOT_CONTROL"},
    {LOGIN_RESPONSE, "LOGIN_RESPONSE"},
    {LOGOUT_RESPONSE, "LOGOUT_RESPONSE"},
    {SUBSCRIBE_PERMISSION_RESPONSE, "SUBSCRIBE_PERMISSION_RESPONSE"},
    {REQUEST_RESPONSE, "REQUEST_RESPONSE"},
    {FORCE_DISCONNECT, "FORCE_DISCONNECT"},
    {SUBSCRIBE_RESPONSE, "SUBSCRIBE_RESPONSE"},
    {UNSUBSCRIBE_RESPONSE, "UNSUBSCRIBE_RESPONSE"},
    {RECOVERY_PERMISSION_RESPONSE, "RECOVERY_PERMISSION_RESPONSE"},
    {RECOVERY_RESPONSE, "RECOVERY_RESPONSE"},
    {CONFIGURATION_RESPONSE, "CONFIGURATION_RESPONSE"},
    {HEARTBEAT, "HEARTBEAT"}};

const std::map<RecoveryType, std::string> ServerMessage::RECOVERY_TYPE_NAMES = {
    {NOT_RECOVERY, "NOT_RECOVERY"},
    {RECOVERY_UPDATE, "RECOVERY_UPDATE"},
    {RECOVERY_COMPLETE, "RECOVERY_COMPLETE"}};

namespace {

// Wall-clock nanoseconds since the epoch, used as the timestamp of messages built locally.
// ServerMessage::parse replaces it with the header's value.
long now_ns() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

template <typename E>
std::string name_of(const std::map<E, std::string>& names, E value) {
  auto it = names.find(value);
  // An unlisted value prints as its decimal number, e.g. a control type 99 gives "99".
  return it != names.end() ? it->second : std::to_string(static_cast<int>(value));
}

// ---- frame readers -----------------------------------------------------------

bool index_within_bounds(const zmq::multipart_t& message, size_t index) {
  // Logs the index and the frame count before rejecting, so each failed read leaves one log entry.
  if (index < message.size()) return true;
  VORN_LOG(vorn::VORN_LOG_ERROR,
           ControlText::INDEX << index << ControlText::OUT_OF_BOUNDS << message.size());
  return false;
}

// Type names used only in the size error. Checking a type that has no specialization here fails to
// compile.
template <typename T>
struct FrameType;
template <>
struct FrameType<boost::uuids::uuid> {
  static constexpr const char* name = "boost::uuids::uuid";
};
template <>
struct FrameType<uint32_t> {
  static constexpr const char* name = "unsigned int";
};
template <>
struct FrameType<uint16_t> {
  static constexpr const char* name = "unsigned short";
};

template <typename T>
bool frame_holds(const zmq::multipart_t& message, size_t index) {
  if (!index_within_bounds(message, index)) return false;
  const size_t length = message[index].size();
  // Longer frames pass and their extra bytes are ignored. A shorter one fails, e.g. a 3-byte frame
  // for a uint32_t.
  if (length >= sizeof(T)) return true;
  VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::SIZE_OF_TYPE
                                     << FrameType<T>::name << " (" << sizeof(T)
                                     << ControlText::LARGER_THAN_FRAME << index << " (" << length
                                     << ")");
  return false;
}

template <typename T>
bool read_frame(const zmq::multipart_t& message, size_t index, T& out);

template <>
bool read_frame<std::string>(const zmq::multipart_t& message, size_t index, std::string& out) {
  if (!index_within_bounds(message, index)) return false;
  const zmq::message_t& frame = message[index];
  // Takes the whole frame, embedded NULs included. An empty frame gives an empty string and still
  // succeeds.
  out.assign(static_cast<const char*>(frame.data()), frame.size());
  return true;
}

template <>
bool read_frame<boost::uuids::uuid>(const zmq::multipart_t& message, size_t index,
                                    boost::uuids::uuid& out) {
  if (!frame_holds<boost::uuids::uuid>(message, index)) return false;
  // frame_holds has already ensured at least 16 bytes, the size of a uuid; only the first 16 are
  // copied.
  std::memcpy(out.data, message[index].data(), 16);
  return true;
}

// Integers in frames are little-endian whatever the host.
template <typename T>
bool read_le(const zmq::multipart_t& message, size_t index, T& out) {
  if (!frame_holds<T>(message, index)) return false;
  const unsigned char* p = static_cast<const unsigned char*>(message[index].data());
  T value = 0;
  // Walks from the last byte down so that the first byte ends lowest. For example, bytes 0x34 0x12
  // read as a uint16_t give 0x12, then 0x1234.
  for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | p[i]);
  out = value;
  return true;
}

template <>
bool read_frame<uint32_t>(const zmq::multipart_t& message, size_t index, uint32_t& out) {
  return read_le(message, index, out);
}

template <>
bool read_frame<uint16_t>(const zmq::multipart_t& message, size_t index, uint16_t& out) {
  return read_le(message, index, out);
}

// Callers check the bound with index_within_bounds first.
template <>
bool read_frame<std::vector<unsigned char>>(const zmq::multipart_t& message, size_t index,
                                            std::vector<unsigned char>& out) {
  // A bound failure here is silent; read_bytes adds the logged check.
  if (index >= message.size()) return false;
  const unsigned char* p = static_cast<const unsigned char*>(message[index].data());
  out.assign(p, p + message[index].size());
  return true;
}

// An empty frame yields an empty vector and true.
bool read_bytes(const zmq::multipart_t& message, size_t index, std::vector<unsigned char>& out) {
  return index_within_bounds(message, index) && read_frame(message, index, out);
}

// Exactly the 36-character form: 8-4-4-4-12 hexadecimal digits of either case.
bool is_uuid_text(const std::string& text) {
  // Dashes must sit at positions 8, 13, 18 and 23, and every other position must be a hex digit. A
  // 32-digit form without dashes therefore fails on length alone.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

template <typename T>
ServerMessage::ptr build_type(const MsgHeader& header, const zmq::multipart_t& message) {
  // T must be default-constructible. When parse fails the object is dropped and null is returned,
  // so callers never receive a half-filled message.
  auto typed = std::make_shared<T>();
  if (!typed->parse(header, message)) return nullptr;
  return typed;
}

std::string hex(const std::vector<unsigned char>& bytes) {
  return pxn::EncryptionWrapper::bytes_to_hex(bytes);
}

}  // namespace

// ---- ServerMessage -------------------------------------------------------------

ServerMessage::ServerMessage(Source source, uint8_t version, uint8_t type, long timestamp)
    : m_source(source), m_version(version), m_type(type), m_timestamp(timestamp) {}

ServerMessage::~ServerMessage() = default;

// Control messages carry the header in frame 0. Streaming and recovery messages put the topic in
// frame 0 and the header in frame 1.
size_t ServerMessage::get_header_frame_index(Source source) { return source == CONTROL ? 0 : 1; }

std::string ServerMessage::to_string(StreamingType type) {
  return name_of(STREAMING_TYPE_NAMES, type);
}
std::string ServerMessage::to_string(ControlType type) { return name_of(CONTROL_TYPE_NAMES, type); }
std::string ServerMessage::to_string(RecoveryType type) {
  return name_of(RECOVERY_TYPE_NAMES, type);
}

// A value outside the three sources falls out of the switch and prints as its plain number.
std::string ServerMessage::to_string(uint8_t type, Source source) {
  switch (source) {
    case STREAMING:
      return to_string(static_cast<StreamingType>(type));
    case CONTROL:
      return to_string(static_cast<ControlType>(type));
    case RECOVERY:
      return to_string(static_cast<RecoveryType>(type));
  }
  return std::to_string(type);
}

bool ServerMessage::parse_header_frame(MsgHeader& header, const zmq::message_t& frame) {
  const size_t consumed =
      header.deserialize(static_cast<const unsigned char*>(frame.data()), frame.size());
  // Any consumed count other than exactly MsgHeader::SIZE is treated as malformed and logged with
  // both the frame size and the count.
  if (consumed == MsgHeader::SIZE) return true;
  VORN_LOG(vorn::VORN_LOG_ERROR, ControlText::MALFORMED_HEADER_1
                                     << frame.size() << ControlText::MALFORMED_HEADER_2 << consumed
                                     << ControlText::MALFORMED_HEADER_3 << MsgHeader::SIZE
                                     << ControlText::MALFORMED_HEADER_4);
  return false;
}

// Entry point for a received multipart message. It finds and decodes the header frame for the
// source, then lets that source's builder pick the class from the header's type and parse the
// frames. Each failure on the way is logged and returns null.
ServerMessage::ptr ServerMessage::build(const zmq::multipart_t& message, Source source) {
  const size_t index = get_header_frame_index(source);
  if (index >= message.size()) {
    // The one frame of a streaming or recovery message is its topic, which
    // may be a one-time topic.
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ControlText::NO_HEADER << ZmqComponent::masked_frames(message, index));
    return nullptr;
  }
  MsgHeader header;
  if (!parse_header_frame(header, message[index])) return nullptr;
  switch (source) {
    case CONTROL:
      return build_control(header, message);
    case STREAMING:
      return build_streaming(header, message);
    case RECOVERY:
      return build_recovery(header, message);
  }
  // Reached only for a source value outside the three handled.
  return nullptr;
}

ServerMessage::ptr ServerMessage::build_control(const MsgHeader& header,
                                                const zmq::multipart_t& message) {
  // Each known type maps to exactly one class. An unknown type is logged with its number and gives
  // null.
  switch (header.get_message_type()) {
    case LOGIN_RESPONSE:
      return build_type<LoginResponse>(header, message);
    case LOGOUT_RESPONSE:
      return build_type<LogoutResponse>(header, message);
    case SUBSCRIBE_PERMISSION_RESPONSE:
      return build_type<SubscribePermissionResponse>(header, message);
    case REQUEST_RESPONSE:
      return build_type<RequestResponse>(header, message);
    case FORCE_DISCONNECT:
      return build_type<ForceDisconnect>(header, message);
    case SUBSCRIBE_RESPONSE:
      return build_type<SubscribeResponse>(header, message);
    case UNSUBSCRIBE_RESPONSE:
      return build_type<UnsubscribeResponse>(header, message);
    case RECOVERY_PERMISSION_RESPONSE:
      return build_type<RecoveryPermissionResponse>(header, message);
    case RECOVERY_RESPONSE:
      return build_type<RecoveryResponse>(header, message);
    case CONFIGURATION_RESPONSE:
      return build_type<ConfigurationResponse>(header, message);
    case HEARTBEAT:
      return build_type<Heartbeat>(header, message);
    default:
      VORN_LOG(vorn::VORN_LOG_ERROR,
               ControlText::UNKNOWN_CONTROL << static_cast<int>(header.get_message_type()));
      return nullptr;
  }
}

ServerMessage::ptr ServerMessage::build_streaming(const MsgHeader& header,
                                                  const zmq::multipart_t& message) {
  // Only the two snapshot-end types build a message here. Any other streaming type, updates
  // included, is logged and gives null.
  switch (header.get_message_type()) {
    case SNAPSHOT_COMPLETE:
      return build_type<SnapshotComplete>(header, message);
    case SNAPSHOT_ERROR:
      return build_type<SnapshotError>(header, message);
    default:
      VORN_LOG(vorn::VORN_LOG_ERROR,
               ControlText::UNKNOWN_STREAMING << static_cast<int>(header.get_message_type()));
      return nullptr;
  }
}

ServerMessage::ptr ServerMessage::build_recovery(const MsgHeader& header,
                                                 const zmq::multipart_t& message) {
  // RECOVERY_COMPLETE is the only type decoded from the recovery source; anything else is logged.
  if (header.get_message_type() == RECOVERY_COMPLETE) {
    return build_type<RecoveryComplete>(header, message);
  }
  VORN_LOG(vorn::VORN_LOG_ERROR,
           ControlText::UNKNOWN_RECOVERY << static_cast<int>(header.get_message_type()));
  return nullptr;
}

// Base step of every parse chain: copies version, type and timestamp from the header, ignores the
// frames and always succeeds. Overrides call it first and then read their own frames.
bool ServerMessage::parse(const MsgHeader& header, const zmq::multipart_t&) {
  m_version = header.get_version();
  m_type = header.get_message_type();
  m_timestamp = header.get_time_stamp();
  return true;
}

std::string ServerMessage::members_string() const {
  // The array is indexed directly by m_source, so its entries must follow the Source values from
  // STREAMING to RECOVERY. A value outside that range prints no source word.
  static const char* const kSources[] = {" streaming", " control", " recovery"};
  std::ostringstream os;
  os << " version [" << static_cast<int>(m_version) << "]"
     << (m_source >= STREAMING && m_source <= RECOVERY ? kSources[m_source] : "") << " type ["
     << to_string(m_type, m_source) << "]"
     << " timestamp [" << m_timestamp << "]";
  return os.str();
}

// Wraps the virtual members_string in braces, so each class's fields print on one line, e.g. "{
// version [1] control type [HEARTBEAT] ... }".
std::ostream& operator<<(std::ostream& os, const ServerMessage& message) {
  return os << "{" << message.members_string() << " }";
}

// ---- MessageWithTopic / ErrorableResponse --------------------------------------

MessageWithTopic::MessageWithTopic(Source source, uint8_t type)
    : ServerMessage(source, 1, type, now_ns()) {}

// Sets every field directly, for messages built locally rather than parsed.
MessageWithTopic::MessageWithTopic(Source source, uint8_t version, uint8_t type, long timestamp,
                                   const std::string& topic)
    : ServerMessage(source, version, type, timestamp), m_topic(topic) {}

MessageWithTopic::~MessageWithTopic() = default;

// Frame 0 holds the topic for both streaming and recovery messages, ahead of the header in frame
// 1.
bool MessageWithTopic::parse(const MsgHeader& header, const zmq::multipart_t& message) {
  return ServerMessage::parse(header, message) && read_frame(message, 0, m_topic);
}

// Streaming and recovery messages arrive on one-time topics, and those are
// credentials of the subscription: printed forms (which go into logs) show
// them masked.
std::string MessageWithTopic::members_string() const {
  return ServerMessage::members_string() + " topic [" + ZmqComponent::mask_secret(m_topic) + "]";
}

// Control replies start with version 1 and the current time until parse replaces both from the
// header.
ErrorableResponse::ErrorableResponse(uint8_t type) : ServerMessage(CONTROL, 1, type, now_ns()) {}

ErrorableResponse::ErrorableResponse(uint8_t type, const std::string& code, const std::string& key)
    : ServerMessage(CONTROL, 1, type, now_ns()), m_response_code(code), m_response_key(key) {}

ErrorableResponse::~ErrorableResponse() = default;

// Fixes the control frame layout shared by the subclasses: 0 header, 2 response code, 3 response
// key. Subclasses read frame 1 and frames from 4 on. Both texts are read unconditionally, so a
// reply lacking either frame fails.
bool ErrorableResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
  return ServerMessage::parse(header, message) && read_frame(message, 2, m_response_code) &&
         read_frame(message, 3, m_response_key);
}

std::string ErrorableResponse::members_string() const {
  return ServerMessage::members_string() + " response code [" + m_response_code + "]" +
         " response key [" + m_response_key + "]";
}

// ---- WithFrame -------------------------------------------------------------------

namespace {
std::string frame_text(const std::string& value) { return value; }
std::string frame_text(const boost::uuids::uuid& value) { return boost::uuids::to_string(value); }
std::string frame_text(uint32_t value) { return std::to_string(value); }
}  // namespace

// Adds one frame to Base's parse: m_value of type T is read from frame m_index and printed under
// m_label. Base's parse runs first, so its frames are checked before this one.
template <class Base, typename T>
bool WithFrame<Base, T>::parse(const MsgHeader& header, const zmq::multipart_t& message) {
  return Base::parse(header, message) && read_frame(message, m_index, m_value);
}

template <class Base, typename T>
std::string WithFrame<Base, T>::members_string() const {
  return Base::members_string() + " " + m_label + " [" + frame_text(m_value) + "]";
}

// The member definitions exist only here, so these four pairs are the only ones usable elsewhere.
// Each T needs both a read_frame specialization and a frame_text overload above.
template class WithFrame<ServerMessage, std::string>;
template class WithFrame<ServerMessage, boost::uuids::uuid>;
template class WithFrame<SnapshotMessage, uint32_t>;
template class WithFrame<SnapshotMessage, std::string>;

// ---- streaming source ------------------------------------------------------------

SnapshotMessage::SnapshotMessage(uint8_t type, boost::uuids::uuid request_id,
                                 const std::string& one_time_topic)
    : MessageWithTopic(STREAMING, type),
      m_request_id(request_id),
      m_one_time_topic(one_time_topic) {}

// Streaming layout is 0 topic, 1 header, 2 request id and 3 one-time topic; the WithFrame
// subclasses add frame 4.
bool SnapshotMessage::parse(const MsgHeader& header, const zmq::multipart_t& message) {
  return MessageWithTopic::parse(header, message) && read_frame(message, 2, m_request_id) &&
         read_frame(message, 3, m_one_time_topic);
}

// The request id prints in full, while the one-time topic is masked like the topic.
std::string SnapshotMessage::members_string() const {
  return MessageWithTopic::members_string() + " request id [" +
         boost::uuids::to_string(m_request_id) + "] one time topic [" +
         ZmqComponent::mask_secret(m_one_time_topic) + "]";
}

// Placeholders that parse overwrites: nil request id, empty one-time topic and count 0.
SnapshotComplete::SnapshotComplete() : SnapshotComplete(NIL_UUID, std::string(), 0) {}

// Frame 4 holds the message count as a little-endian uint32_t.
SnapshotComplete::SnapshotComplete(boost::uuids::uuid request_id, const std::string& one_time_topic,
                                   uint32_t count)
    : WithFrame(4, "message count", count, SNAPSHOT_COMPLETE, request_id, one_time_topic) {}

SnapshotComplete::~SnapshotComplete() = default;

SnapshotError::SnapshotError() : SnapshotError(NIL_UUID, std::string(), std::string()) {}

// Frame 4 holds the error text, taken as raw bytes.
SnapshotError::SnapshotError(boost::uuids::uuid request_id, const std::string& one_time_topic,
                             const std::string& error_message)
    : WithFrame(4, "error message", error_message, SNAPSHOT_ERROR, request_id, one_time_topic) {}

SnapshotError::~SnapshotError() = default;

// ---- recovery source -------------------------------------------------------------

RecoveryComplete::RecoveryComplete()
    : MessageWithTopic(RECOVERY, RECOVERY_COMPLETE),
      m_expected_message_count(0),
      m_actual_message_count(0) {}

// The caller supplies the expected count. The actual count starts at 0, and no frame fills it.
RecoveryComplete::RecoveryComplete(const std::string& topic, uint32_t expected_count)
    : MessageWithTopic(RECOVERY, 1, RECOVERY_COMPLETE, now_ns(), topic),
      m_expected_message_count(expected_count),
      m_actual_message_count(0) {}

RecoveryComplete::~RecoveryComplete() = default;

// Beyond the frame checks, the topic in frame 0 must be UUID text or the message is rejected.
// Frame 2 then gives the expected count.
bool RecoveryComplete::parse(const MsgHeader& header, const zmq::multipart_t& message) {
  if (!MessageWithTopic::parse(header, message)) return false;
  if (!is_uuid_text(get_topic())) {
    VORN_LOG(vorn::VORN_LOG_ERROR,
             ControlText::RECOVERY_TOPIC << get_topic() << ControlText::NOT_VALID_UUID);
    return false;
  }
  return read_frame(message, 2, m_expected_message_count);
}

std::string RecoveryComplete::members_string() const {
  std::ostringstream os;
  os << MessageWithTopic::members_string() << " expected message count ["
     << m_expected_message_count << "]"
     << " actual message count [" << m_actual_message_count << "]";
  if (m_cut_short) os << " cut short";
  return os.str();
}

// ---- control source --------------------------------------------------------------

RequestIdResponse::RequestIdResponse(uint8_t type, boost::uuids::uuid request_id)
    : ErrorableResponse(type), m_request_id(request_id) {}

// Reads the request id from frame 1, after the code and key frames have been read.
bool RequestIdResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
  return ErrorableResponse::parse(header, message) && read_request_id(message);
}

// Kept separate so RequestTextResponse can read the id after its own frame-count check without
// calling ErrorableResponse::parse twice.
bool RequestIdResponse::read_request_id(const zmq::multipart_t& message) {
  return read_frame(message, 1, m_request_id);
}

std::string RequestIdResponse::members_string() const {
  return ErrorableResponse::members_string() + " request id [" +
         boost::uuids::to_string(m_request_id) + "]";
}

LoginResponse::LoginResponse() : RequestIdResponse(LOGIN_RESPONSE, NIL_UUID) {}
LoginResponse::LoginResponse(boost::uuids::uuid request_id)
    : RequestIdResponse(LOGIN_RESPONSE, request_id) {}
LoginResponse::~LoginResponse() = default;

LogoutResponse::LogoutResponse() : RequestIdResponse(LOGOUT_RESPONSE, NIL_UUID) {}
LogoutResponse::LogoutResponse(boost::uuids::uuid request_id)
    : RequestIdResponse(LOGOUT_RESPONSE, request_id) {}
LogoutResponse::~LogoutResponse() = default;

RequestResponse::RequestResponse() : RequestIdResponse(REQUEST_RESPONSE, NIL_UUID) {}
RequestResponse::RequestResponse(boost::uuids::uuid request_id)
    : RequestIdResponse(REQUEST_RESPONSE, request_id) {}
RequestResponse::~RequestResponse() = default;

RequestTextResponse::RequestTextResponse(uint8_t type, boost::uuids::uuid request_id,
                                         const std::string& subject_text, const char* label,
                                         size_t min_frames)
    : RequestIdResponse(type, request_id),
      m_subject(subject_text),
      m_label(label),
      m_min_frames(min_frames) {}

bool RequestTextResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
  // Calls ErrorableResponse::parse directly rather than RequestIdResponse::parse, so the
  // frame-count check comes before the request id. A message shorter than m_min_frames fails here
  // with no log entry, unlike the read_frame bound checks.
  if (!ErrorableResponse::parse(header, message) || message.size() < m_min_frames) return false;
  if (!read_request_id(message) || !read_frame(message, 4, m_subject)) return false;
  // When has_error() reports an error, no frame after the subject in frame 4 is read, so error
  // replies may end there. Otherwise the subclass hook reads the rest.
  return has_error() || parse_on_no_error(message);
}

// Default hook: nothing beyond frame 4 is required.
bool RequestTextResponse::parse_on_no_error(const zmq::multipart_t&) { return true; }

std::string RequestTextResponse::members_string() const {
  return RequestIdResponse::members_string() + " " + m_label + " [" + m_subject + "]";
}

PermissionResponse::PermissionResponse(uint8_t type, boost::uuids::uuid request_id,
                                       const std::string& topic, const char* label,
                                       size_t min_frames, bool with_port, uint16_t port,
                                       const pxn::EncryptionWrapper::key_type& iv,
                                       pxn::EncryptionWrapper::data_type one_time_topic)
    : RequestTextResponse(type, request_id, topic, label, min_frames),
      m_with_port(with_port),
      m_port(port),
      m_iv(iv),
      m_one_time_topic(std::move(one_time_topic)) {}

// Frames after the subject: with a port they are 5 port (uint16_t), 6 iv and 7 one-time topic;
// without a port, 5 iv and 6 one-time topic.
bool PermissionResponse::parse_on_no_error(const zmq::multipart_t& message) {
  size_t index = 5;
  if (m_with_port && !read_frame(message, index++, m_port)) return false;
  return read_bytes(message, index, m_iv) && read_bytes(message, index + 1, m_one_time_topic);
}

// On error only the fields up to the subject are printed. The iv and one-time topic print as hex.
std::string PermissionResponse::members_string() const {
  std::string out = RequestTextResponse::members_string();
  if (has_error()) return out;
  if (m_with_port) out += " port [" + std::to_string(m_port) + "]";
  return out + " iv [" + hex(m_iv) + "] one time topic [" + hex(m_one_time_topic) + "]";
}

SubscribePermissionResponse::SubscribePermissionResponse()
    : SubscribePermissionResponse(NIL_UUID, std::string(), 0, std::string(), {}, {}) {}

// Requires at least 5 frames and reads a port frame before the iv.
SubscribePermissionResponse::SubscribePermissionResponse(
    boost::uuids::uuid request_id, const std::string& topic, uint16_t port,
    const std::string& identity, const pxn::EncryptionWrapper::key_type& iv,
    pxn::EncryptionWrapper::data_type one_time_topic)
    : PermissionResponse(SUBSCRIBE_PERMISSION_RESPONSE, request_id, topic, "subscribed topic", 5,
                         true, port, iv, std::move(one_time_topic)),
      m_identity(identity) {}

SubscribePermissionResponse::~SubscribePermissionResponse() = default;

RecoveryPermissionResponse::RecoveryPermissionResponse()
    : RecoveryPermissionResponse(NIL_UUID, std::string(), {}, {}) {}

// Has no port frame and no minimum count, so the iv comes from frame 5.
RecoveryPermissionResponse::RecoveryPermissionResponse(
    boost::uuids::uuid request_id, const std::string& topic,
    const pxn::EncryptionWrapper::key_type& iv,
    const pxn::EncryptionWrapper::data_type& one_time_topic)
    : PermissionResponse(RECOVERY_PERMISSION_RESPONSE, request_id, topic, "topic", 0, false, 0, iv,
                         one_time_topic) {}

RecoveryPermissionResponse::~RecoveryPermissionResponse() = default;

RecoveryResponse::RecoveryResponse() : RecoveryResponse(NIL_UUID, std::string()) {}
// Reads nothing past the subject, whether or not the reply reports an error.
RecoveryResponse::RecoveryResponse(boost::uuids::uuid request_id, const std::string& topic)
    : RequestTextResponse(RECOVERY_RESPONSE, request_id, topic, "topic", 0) {}
RecoveryResponse::~RecoveryResponse() = default;

ConfigurationResponse::ConfigurationResponse()
    : ConfigurationResponse(NIL_UUID, std::string(), std::string()) {}
ConfigurationResponse::ConfigurationResponse(boost::uuids::uuid request_id,
                                             const std::string& description,
                                             const std::string& file_text)
    : RequestTextResponse(CONFIGURATION_RESPONSE, request_id, description, "description", 0),
      m_text(file_text) {}
ConfigurationResponse::~ConfigurationResponse() = default;

// The configuration text comes from frame 5 and is read only when the reply reports no error.
bool ConfigurationResponse::parse_on_no_error(const zmq::multipart_t& message) {
  return read_frame(message, 5, m_text);
}

// Prints the text only when no error is reported, matching when parse reads it.
std::string ConfigurationResponse::members_string() const {
  if (has_error()) return RequestTextResponse::members_string();
  return RequestTextResponse::members_string() + " text [" + m_text + "]";
}

TopicResponse::TopicResponse(uint8_t type, const std::string& topic,
                             const std::string& one_time_topic)
    : ErrorableResponse(type), m_topic(topic), m_one_time_topic(one_time_topic) {}

// Has no request id: frame 1 holds the one-time topic and frame 4 the topic.
bool TopicResponse::parse(const MsgHeader& header, const zmq::multipart_t& message) {
  return ErrorableResponse::parse(header, message) && read_frame(message, 1, m_one_time_topic) &&
         read_frame(message, 4, m_topic);
}

// The plain topic prints as is; the one-time topic is masked.
std::string TopicResponse::members_string() const {
  return ErrorableResponse::members_string() + " topic [" + m_topic + "]" + " one time topic [" +
         ZmqComponent::mask_secret(m_one_time_topic) + "]";
}

SubscribeResponse::SubscribeResponse() : TopicResponse(SUBSCRIBE_RESPONSE, "", "") {}
SubscribeResponse::SubscribeResponse(const std::string& topic, const std::string& one_time_topic)
    : TopicResponse(SUBSCRIBE_RESPONSE, topic, one_time_topic) {}
SubscribeResponse::~SubscribeResponse() = default;

UnsubscribeResponse::UnsubscribeResponse() : TopicResponse(UNSUBSCRIBE_RESPONSE, "", "") {}
UnsubscribeResponse::UnsubscribeResponse(const std::string& topic,
                                         const std::string& one_time_topic)
    : TopicResponse(UNSUBSCRIBE_RESPONSE, topic, one_time_topic) {}
UnsubscribeResponse::~UnsubscribeResponse() = default;

ForceDisconnect::ForceDisconnect() : ForceDisconnect(std::string()) {}
// Reads the reason from frame 1 on top of the header fields; no response code or key frames are
// read.
ForceDisconnect::ForceDisconnect(const std::string& reason)
    : WithFrame(1, "reason", reason, CONTROL, 1, FORCE_DISCONNECT, now_ns()) {}
ForceDisconnect::~ForceDisconnect() = default;

Heartbeat::Heartbeat() : Heartbeat(NIL_UUID) {}
// Reads the request id from frame 1 as a uuid; only the header and that frame are needed.
Heartbeat::Heartbeat(boost::uuids::uuid request_id)
    : WithFrame(1, "request id", request_id, CONTROL, 1, HEARTBEAT, now_ns()) {}
Heartbeat::~Heartbeat() = default;

}  // namespace ServerMessages
}  // namespace Datafeed
}  // namespace Quorvel
