// The JSON messages the consumer exchanges with the feed service: the
// authentication endpoint's conversation (endpoints, key exchange, token) in
// the clear over TCP, and the requests that travel encrypted on the control
// channel. A sender constructs a message, sets public fields and calls
// json_string (compact text, keys in a fixed order); a receiver default-
// constructs the class it expects and calls parse.
//
// Error policy: json_string never fails; parse returns QD_E_INVAL with
// "Could not parse json message: " + the text for anything but one JSON
// object, and otherwise fills what it finds: missing keys and values of the
// wrong JSON type are skipped silently (the caller judges the content).
// Messages are plain values used on one thread.
#pragma once

#include <ctime>
#include <string>

#include <rapidjson/document.h>

#include "Error.h"

namespace Quorvel {
namespace Datafeed {
namespace JsonMessages {

class JsonMessage;

// A text member of a message class and the key it travels under. Each class
// lists its own keys once, in wire order, and the base writes and reads them.
struct TextKey {
  const char* key;
  std::string JsonMessage::*field;
};

class JsonMessage {
 public:
  static const int PROTOCOL_VERSION = 2;

  JsonMessage(const JsonMessage&) = default;
  // Takes the three base fields only: the keys stay those of this object's
  // own class, even when a message of another class is assigned through the
  // base.
  JsonMessage& operator=(const JsonMessage& other);

  std::string json_string() const;
  // The same text for logs: the values of members that carry credentials
  // ("auth_token", "payload") replaced by "<hidden>".
  std::string printable_string() const;
  Error parse(const std::string& text);

  std::string m_message_type;
  int m_protocol_version;
  // UTC time of construction, "%Y%m%dT%H%M%S".
  std::string m_message_timestamp;

 protected:
  explicit JsonMessage(const std::string& message_type);
  template <size_t N>
  JsonMessage(const std::string& message_type, const TextKey (&keys)[N])
      : JsonMessage(message_type, keys, N) {}
  virtual ~JsonMessage();
  virtual void serialize_fields_to_doc(rapidjson::Document& doc) const;
  virtual void deserialize_doc_to_fields(const rapidjson::Document& doc);

  // Text helpers for keys a subclass handles itself.
  static void add_string(rapidjson::Document& doc, const char* key, const std::string& value);
  // Assigns `field` when `key` holds a JSON string; otherwise leaves it.
  static bool read_string(const rapidjson::Document& doc, const char* key, std::string& field);

 private:
  JsonMessage(const std::string& message_type, const TextKey* keys, size_t key_count);
  static std::string generate_timestamp();

  // The subclass's own text keys, after the three every message carries.
  const TextKey* m_text_keys;
  size_t m_text_key_count;
};

// The snapshot and data modes arrive as the consumer's QDConsumer::SnapshotMode
// (NO_SNAPSHOT 0, REQUIRE_SNAPSHOT 1) and QDConsumer::DataMode (LIVE 0,
// DELAYED 1, CANNED 2) values.
std::string snapshot_mode_text(int snapshot_mode);
std::string data_mode_text(int data_mode);

class EndpointsRequest : public JsonMessage {
 public:
  EndpointsRequest();
  ~EndpointsRequest() override;
  void set_inhouse(bool inhouse) { m_inhouse = inhouse; }

  bool m_inhouse;

 protected:
  void serialize_fields_to_doc(rapidjson::Document& doc) const override;
  void deserialize_doc_to_fields(const rapidjson::Document& doc) override;
};

class EndpointsResponse : public JsonMessage {
 public:
  EndpointsResponse();
  ~EndpointsResponse() override;

  std::string m_broadcast_host;
  std::string m_broadcast_control;
  std::string m_broadcast_recovery;
  std::string m_otp_auth_host;
  std::string m_otp_auth_service;
  std::string m_tiko_auth_host;
  std::string m_tiko_auth_service;
};

class LoginRequest : public JsonMessage {
 public:
  LoginRequest();
  ~LoginRequest() override;
};

class LogoutRequest : public JsonMessage {
 public:
  LogoutRequest();
  ~LogoutRequest() override;
};

class Heartbeat : public JsonMessage {
 public:
  Heartbeat();
  ~Heartbeat() override;
};

class SubscribeRequest : public JsonMessage {
 public:
  SubscribeRequest();
  SubscribeRequest(const std::string& topic, int snapshot_mode, int data_mode);
  ~SubscribeRequest() override;

  std::string m_topic;
  std::string m_snapshot_required;
  std::string m_data_mode;
};

class UnsubscribeRequest : public JsonMessage {
 public:
  explicit UnsubscribeRequest(const std::string& topic);
  ~UnsubscribeRequest() override;

  std::string m_topic;
};

class PublicKeyMessage : public JsonMessage {
 public:
  PublicKeyMessage();
  explicit PublicKeyMessage(const std::string& public_key);
  ~PublicKeyMessage() override;

  std::string m_public_key;
  std::string m_error;
};

class KeyExchangeComplete : public JsonMessage {
 public:
  KeyExchangeComplete();
  ~KeyExchangeComplete() override;

  std::string m_error;
};

class EncryptedMessage : public JsonMessage {
 public:
  EncryptedMessage(const std::string& message_type, const std::string& iv,
                   const std::string& payload);
  ~EncryptedMessage() override;

  // Hex text of the cipher's IV and ciphertext.
  std::string m_iv;
  std::string m_payload;
};

class AuthenticationRequest : public EncryptedMessage {
 public:
  AuthenticationRequest(const std::string& iv, const std::string& payload);
  ~AuthenticationRequest() override;
};

class AuthenticationResponse : public JsonMessage {
 public:
  AuthenticationResponse();
  ~AuthenticationResponse() override;

  std::string m_error;
  std::string m_connection_id;
  std::string m_expire_time;
};

class ConfigurationRequest : public JsonMessage {
 public:
  explicit ConfigurationRequest(const std::string& key);
  ~ConfigurationRequest() override;

  std::string m_key;
};

class TimeRecoveryRequest : public JsonMessage {
 public:
  TimeRecoveryRequest(const std::string& topic, time_t start, time_t end, int data_mode);
  ~TimeRecoveryRequest() override;

  std::string m_topic;
  std::string m_start_epoch;
  std::string m_end_epoch;
  std::string m_data_mode;
};

class SequenceRecoveryRequest : public JsonMessage {
 public:
  SequenceRecoveryRequest(const std::string& topic, const std::string& auth_token, int begin_seq,
                          int end_seq);
  ~SequenceRecoveryRequest() override;

  std::string m_topic;
  std::string m_auth_token;
  std::string m_begin_seq;
  std::string m_end_seq;
};

}  // namespace JsonMessages
}  // namespace Datafeed
}  // namespace Quorvel
