// The binary messages the feed servers send to the consumer, one class per
// kind, and the factory that decodes them.
//
// `ServerMessage::build` takes one received ZeroMQ multipart message and the
// connection it came from (control channel, streaming data, recovery), decodes
// the header frame (MsgHeader) and creates the matching class, which reads its
// own frames in `parse`. The control channel calls it for everything it
// receives, every worker for the non-data messages of the data stream.
// Integers in frames are little-endian (the header time stamp is big-endian);
// uuids are the first 16 bytes of a frame, texts the whole frame.
//
// Error policy: bad input never throws. A malformed message or a type without
// a class for its source logs one error line and yields an empty pointer.
// Objects are filled once on the receiving thread and read-only afterwards
// (RecoveryComplete's actual count excepted), then shared by pointer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <zmq_addon.hpp>

#include <EncryptionWrapper.h>
#include <MsgHeader.h>

namespace Quorvel {
namespace Datafeed {
namespace ServerMessages {

enum Source : int { STREAMING = 0, CONTROL = 1, RECOVERY = 2 };

enum StreamingType : int {
  NOT_STREAMING = -1,
  STREAMING_UPDATE = 0,
  SNAPSHOT_UPDATE = 1,
  SNAPSHOT_COMPLETE = 2,
  SNAPSHOT_ERROR = 3
};

enum ControlType : int {
  NOT_CONTROL = -1,
  LOGIN_RESPONSE = 0,
  LOGOUT_RESPONSE = 1,
  SUBSCRIBE_PERMISSION_RESPONSE = 2,
  REQUEST_RESPONSE = 3,
  FORCE_DISCONNECT = 4,
  SUBSCRIBE_RESPONSE = 5,
  UNSUBSCRIBE_RESPONSE = 6,
  RECOVERY_PERMISSION_RESPONSE = 7,
  RECOVERY_RESPONSE = 8,
  CONFIGURATION_RESPONSE = 9,
  HEARTBEAT = 15
};

enum RecoveryType : int { NOT_RECOVERY = -1, RECOVERY_UPDATE = 0, RECOVERY_COMPLETE = 1 };

// The response code of success; every other code, the empty one included,
// is an error.
extern const std::string NO_ERR;
// Request id of messages that carry none yet.
extern const boost::uuids::uuid NIL_UUID;

class ServerMessage {
 public:
  typedef std::shared_ptr<ServerMessage> ptr;

  static const std::map<StreamingType, std::string> STREAMING_TYPE_NAMES;
  static const std::map<ControlType, std::string> CONTROL_TYPE_NAMES;
  static const std::map<RecoveryType, std::string> RECOVERY_TYPE_NAMES;

  ServerMessage(Source source, uint8_t version, uint8_t type, long timestamp);
  virtual ~ServerMessage() = 0;

  // The typed message, or empty when `message` is malformed or its type has
  // no class for `source` (after one error line saying why).
  static ptr build(const zmq::multipart_t& message, Source source);

  static std::string to_string(uint8_t type, Source source);
  static std::string to_string(StreamingType type);
  static std::string to_string(ControlType type);
  static std::string to_string(RecoveryType type);
  // Where the header frame sits: 0 on the control channel, 1 elsewhere.
  static size_t get_header_frame_index(Source source);

  // Reads this message's frames; false (after a log line) when one is
  // missing or too short. Derived classes call their parent's parse first.
  virtual bool parse(const MsgHeader& header, const zmq::multipart_t& message);

  Source get_source() const { return m_source; }
  uint8_t get_type() const { return m_type; }
  uint8_t get_version() const { return m_version; }
  long get_timestamp() const { return m_timestamp; }

  friend std::ostream& operator<<(std::ostream& os, const ServerMessage& message);

 protected:
  virtual std::string members_string() const;
  static bool parse_header_frame(MsgHeader& header, const zmq::message_t& frame);

 private:
  static ptr build_control(const MsgHeader& header, const zmq::multipart_t& message);
  static ptr build_streaming(const MsgHeader& header, const zmq::multipart_t& message);
  static ptr build_recovery(const MsgHeader& header, const zmq::multipart_t& message);

  Source m_source;
  uint8_t m_version;
  uint8_t m_type;
  long m_timestamp;
};

std::ostream& operator<<(std::ostream& os, const ServerMessage& message);

class MessageWithTopic : public ServerMessage {
 public:
  MessageWithTopic(Source source, uint8_t type);
  MessageWithTopic(Source source, uint8_t version, uint8_t type, long timestamp,
                   const std::string& topic);
  ~MessageWithTopic() override = 0;

  bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
  std::string get_topic() const { return m_topic; }

 protected:
  std::string members_string() const override;

 private:
  std::string m_topic;
};

class ErrorableResponse : public ServerMessage {
 public:
  explicit ErrorableResponse(uint8_t type);
  ErrorableResponse(uint8_t type, const std::string& code, const std::string& key);
  ~ErrorableResponse() override = 0;

  bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
  // True for every code but exactly "OK" (byte for byte, case-sensitive).
  bool has_error() const { return m_response_code != NO_ERR; }
  std::string get_response_code() const { return m_response_code; }
  std::string get_response_key() const { return m_response_key; }

 protected:
  std::string members_string() const override;

 private:
  std::string m_response_code;
  std::string m_response_key;
};

// A message that adds one frame to those of its base: read after the base's
// frames, printed after the base's text as " label [value]".
template <class Base, typename T>
class WithFrame : public Base {
 public:
  bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;

 protected:
  template <typename... BaseArgs>
  WithFrame(size_t index, const char* label, T value, BaseArgs&&... base_args)
      : Base(std::forward<BaseArgs>(base_args)...),
        m_index(index),
        m_label(label),
        m_value(std::move(value)) {}
  std::string members_string() const override;
  const T& frame_value() const { return m_value; }

 private:
  size_t m_index;
  const char* m_label;
  T m_value;
};

extern template class WithFrame<ServerMessage, std::string>;
extern template class WithFrame<ServerMessage, boost::uuids::uuid>;

// ---- streaming source --------------------------------------------------------

// Shared shape of the two snapshot endings: the request id (frame 2) and the
// one-time topic (frame 3) before the message's own frame 4.
class SnapshotMessage : public MessageWithTopic {
 public:
  bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
  boost::uuids::uuid get_request_id() const { return m_request_id; }
  std::string get_one_time_topic() const { return m_one_time_topic; }

 protected:
  SnapshotMessage(uint8_t type, boost::uuids::uuid request_id, const std::string& one_time_topic);
  std::string members_string() const override;

 private:
  boost::uuids::uuid m_request_id;
  std::string m_one_time_topic;
};

extern template class WithFrame<SnapshotMessage, uint32_t>;
extern template class WithFrame<SnapshotMessage, std::string>;

class SnapshotComplete : public WithFrame<SnapshotMessage, uint32_t> {
 public:
  SnapshotComplete();
  SnapshotComplete(boost::uuids::uuid request_id, const std::string& one_time_topic,
                   uint32_t count);
  ~SnapshotComplete() override;

  uint32_t get_message_count() const { return frame_value(); }
};

class SnapshotError : public WithFrame<SnapshotMessage, std::string> {
 public:
  SnapshotError();
  SnapshotError(boost::uuids::uuid request_id, const std::string& one_time_topic,
                const std::string& error_message);
  ~SnapshotError() override;

  std::string get_error_message() const { return frame_value(); }
};

// ---- recovery source ---------------------------------------------------------

class RecoveryComplete : public MessageWithTopic {
 public:
  RecoveryComplete();
  RecoveryComplete(const std::string& topic, uint32_t expected_count);
  ~RecoveryComplete() override;

  // The topic (the recovery's one-time topic) must be a 36-character uuid text.
  bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
  uint32_t get_expected_message_count() const { return m_expected_message_count; }
  uint32_t get_actual_message_count() const { return m_actual_message_count; }
  bool received_all_messages() const { return m_actual_message_count == m_expected_message_count; }
  void set_actual_message_count(uint32_t count) { m_actual_message_count = count; }
  // Made by the recovery channel, not the server: the connection the range
  // came on closed before the server's completion did, so the range ended
  // after the actual count and no expected count was announced.
  bool cut_short() const { return m_cut_short; }
  void set_cut_short() { m_cut_short = true; }

 protected:
  std::string members_string() const override;

 private:
  uint32_t m_expected_message_count;
  uint32_t m_actual_message_count;
  bool m_cut_short = false;
};

// ---- control source ----------------------------------------------------------

// Shared shape of the replies that carry a request id in frame 1.
class RequestIdResponse : public ErrorableResponse {
 public:
  boost::uuids::uuid get_request_id() const { return m_request_id; }
  bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;

 protected:
  RequestIdResponse(uint8_t type, boost::uuids::uuid request_id);
  std::string members_string() const override;
  bool read_request_id(const zmq::multipart_t& message);

 private:
  boost::uuids::uuid m_request_id;
};

class LoginResponse : public RequestIdResponse {
 public:
  LoginResponse();
  explicit LoginResponse(boost::uuids::uuid request_id);
  ~LoginResponse() override;
};

class LogoutResponse : public RequestIdResponse {
 public:
  LogoutResponse();
  explicit LogoutResponse(boost::uuids::uuid request_id);
  ~LogoutResponse() override;
};

class RequestResponse : public RequestIdResponse {
 public:
  RequestResponse();
  explicit RequestResponse(boost::uuids::uuid request_id);
  ~RequestResponse() override;
};

// Shared shape of the replies to the subscribe, recovery and file requests:
// after the request id, a subject text in frame 4 (the topic, or the file's
// description), and frames from 5 on that only a granting answer carries. An
// error answer is complete without them; an "OK" answer is malformed without.
class RequestTextResponse : public RequestIdResponse {
 public:
  bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;

 protected:
  // `label` names the subject in the printed form; a message of fewer than
  // `min_frames` frames fails without a log line of its own.
  RequestTextResponse(uint8_t type, boost::uuids::uuid request_id, const std::string& subject_text,
                      const char* label, size_t min_frames);
  std::string members_string() const override;
  // Reads the frames of a granting answer.
  virtual bool parse_on_no_error(const zmq::multipart_t& message);
  std::string subject() const { return m_subject; }

 private:
  std::string m_subject;
  const char* m_label;
  size_t m_min_frames;
};

// Shared shape of the two permissions: a granting answer carries, from frame
// 5 on, the data port (subscriptions only), the IV and the encrypted one-time
// topic.
class PermissionResponse : public RequestTextResponse {
 public:
  std::string get_topic() const { return subject(); }
  const pxn::EncryptionWrapper::key_type& get_iv() const { return m_iv; }
  const pxn::EncryptionWrapper::data_type& get_one_time_topic() const { return m_one_time_topic; }

 protected:
  PermissionResponse(uint8_t type, boost::uuids::uuid request_id, const std::string& topic,
                     const char* label, size_t min_frames, bool with_port, uint16_t port,
                     const pxn::EncryptionWrapper::key_type& iv,
                     pxn::EncryptionWrapper::data_type one_time_topic);
  std::string members_string() const override;
  bool parse_on_no_error(const zmq::multipart_t& message) override;
  uint16_t port() const { return m_port; }

 private:
  bool m_with_port;
  uint16_t m_port;
  pxn::EncryptionWrapper::key_type m_iv;
  pxn::EncryptionWrapper::data_type m_one_time_topic;
};

class SubscribePermissionResponse : public PermissionResponse {
 public:
  SubscribePermissionResponse();
  SubscribePermissionResponse(boost::uuids::uuid request_id, const std::string& topic,
                              uint16_t port, const std::string& identity,
                              const pxn::EncryptionWrapper::key_type& iv,
                              pxn::EncryptionWrapper::data_type one_time_topic);
  ~SubscribePermissionResponse() override;

  uint16_t get_port() const { return port(); }
  // No frame carries it: empty in every received response.
  std::string get_identity() const { return m_identity; }

 private:
  std::string m_identity;
};

class RecoveryPermissionResponse : public PermissionResponse {
 public:
  RecoveryPermissionResponse();
  RecoveryPermissionResponse(boost::uuids::uuid request_id, const std::string& topic,
                             const pxn::EncryptionWrapper::key_type& iv,
                             const pxn::EncryptionWrapper::data_type& one_time_topic);
  ~RecoveryPermissionResponse() override;
};

class RecoveryResponse : public RequestTextResponse {
 public:
  RecoveryResponse();
  RecoveryResponse(boost::uuids::uuid request_id, const std::string& topic);
  ~RecoveryResponse() override;

  std::string get_topic() const { return subject(); }
};

class ConfigurationResponse : public RequestTextResponse {
 public:
  ConfigurationResponse();
  ConfigurationResponse(boost::uuids::uuid request_id, const std::string& description,
                        const std::string& file_text);
  ~ConfigurationResponse() override;

  std::string get_description() const { return subject(); }
  std::string get_text() const { return m_text; }

 protected:
  std::string members_string() const override;
  bool parse_on_no_error(const zmq::multipart_t& message) override;

 private:
  std::string m_text;
};

// Shared shape of SubscribeResponse and UnsubscribeResponse.
class TopicResponse : public ErrorableResponse {
 public:
  bool parse(const MsgHeader& header, const zmq::multipart_t& message) override;
  std::string get_topic() const { return m_topic; }
  std::string get_one_time_topic() const { return m_one_time_topic; }

 protected:
  TopicResponse(uint8_t type, const std::string& topic, const std::string& one_time_topic);
  std::string members_string() const override;

 private:
  std::string m_topic;
  std::string m_one_time_topic;
};

class SubscribeResponse : public TopicResponse {
 public:
  SubscribeResponse();
  SubscribeResponse(const std::string& topic, const std::string& one_time_topic);
  ~SubscribeResponse() override;
};

class UnsubscribeResponse : public TopicResponse {
 public:
  UnsubscribeResponse();
  UnsubscribeResponse(const std::string& topic, const std::string& one_time_topic);
  ~UnsubscribeResponse() override;
};

class ForceDisconnect : public WithFrame<ServerMessage, std::string> {
 public:
  ForceDisconnect();
  explicit ForceDisconnect(const std::string& reason);
  ~ForceDisconnect() override;

  std::string get_reason() const { return frame_value(); }
};

class Heartbeat : public WithFrame<ServerMessage, boost::uuids::uuid> {
 public:
  Heartbeat();
  explicit Heartbeat(boost::uuids::uuid request_id);
  ~Heartbeat() override;

  boost::uuids::uuid get_request_id() const { return frame_value(); }
};

}  // namespace ServerMessages
}  // namespace Datafeed
}  // namespace Quorvel
