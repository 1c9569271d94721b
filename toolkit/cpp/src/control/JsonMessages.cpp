// Text form of the JSON messages: a RapidJSON document in both directions.
#include "private/JsonMessages.h"

#include <cstdio>
#include <cstring>

#include <boost/lexical_cast.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "ControlTexts.h"

namespace Quorvel {
namespace Datafeed {
namespace JsonMessages {

namespace {

const char kMessageType[] = "message_type";
const char kProtocolVersion[] = "protocol_version";
const char kMessageTimestamp[] = "message_timestamp";

}  // namespace

std::string snapshot_mode_text(int snapshot_mode) { return snapshot_mode == 1 ? "Y" : "N"; }

std::string data_mode_text(int data_mode) {
  switch (data_mode) {
    case 0:
      return "RT";
    case 1:
      return "DL";
    default:
      return "CANNED";
  }
}

// ---- base ------------------------------------------------------------------------

JsonMessage::JsonMessage(const std::string& message_type)
    : m_message_type(message_type),
      m_protocol_version(PROTOCOL_VERSION),
      m_message_timestamp(generate_timestamp()) {}

JsonMessage::~JsonMessage() = default;

std::string JsonMessage::generate_timestamp() {
  const time_t now = time(nullptr);
  struct tm utc;
  // gmtime's shared buffer is not safe across threads; gmtime_r is.
  gmtime_r(&now, &utc);
  char text[32];
  const size_t n = strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  return std::string(text, n);
}

void JsonMessage::add_string(rapidjson::Document& doc, const char* key, const std::string& value) {
  auto& alloc = doc.GetAllocator();
  // Values end at their first NUL, as C strings would.
  doc.AddMember(rapidjson::Value(key, alloc), rapidjson::Value(value.c_str(), alloc), alloc);
}

bool JsonMessage::read_string(const rapidjson::Document& doc, const char* key, std::string& field) {
  auto it = doc.FindMember(key);
  if (it == doc.MemberEnd() || !it->value.IsString()) return false;
  field = it->value.GetString();
  return true;
}

void JsonMessage::serialize_fields_to_doc(rapidjson::Document& doc) const {
  add_string(doc, kMessageType, m_message_type);
  doc.AddMember(kProtocolVersion, m_protocol_version, doc.GetAllocator());
  add_string(doc, kMessageTimestamp, m_message_timestamp);
}

void JsonMessage::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  read_string(doc, kMessageType, m_message_type);
  auto it = doc.FindMember(kProtocolVersion);
  if (it != doc.MemberEnd() && it->value.IsInt()) m_protocol_version = it->value.GetInt();
  read_string(doc, kMessageTimestamp, m_message_timestamp);
}

std::string JsonMessage::json_string() const {
  rapidjson::Document doc;
  doc.SetObject();
  serialize_fields_to_doc(doc);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string JsonMessage::printable_string() const {
  rapidjson::Document doc;
  doc.SetObject();
  serialize_fields_to_doc(doc);
  for (const char* secret : {"auth_token", "payload"}) {
    auto it = doc.FindMember(secret);
    if (it != doc.MemberEnd()) it->value.SetString("<hidden>");
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

Error JsonMessage::parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    return Error(Error::QD_E_INVAL, ControlText::COULD_NOT_PARSE_JSON + text);
  }
  deserialize_doc_to_fields(doc);
  return Error::NoError;
}

// ---- catalogue -------------------------------------------------------------------

EndpointsRequest::EndpointsRequest() : JsonMessage("endpoints_request"), m_inhouse(false) {}
EndpointsRequest::~EndpointsRequest() = default;

void EndpointsRequest::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  // Written only when set: never as false.
  if (m_inhouse) doc.AddMember("inhouse_request", true, doc.GetAllocator());
}

void EndpointsRequest::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  auto it = doc.FindMember("inhouse_request");
  if (it != doc.MemberEnd() && it->value.IsBool()) m_inhouse = it->value.GetBool();
}

EndpointsResponse::EndpointsResponse() : JsonMessage("endpoints_response") {}
EndpointsResponse::~EndpointsResponse() = default;

void EndpointsResponse::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "broadcast_host", m_broadcast_host);
  add_string(doc, "broadcast_control", m_broadcast_control);
  add_string(doc, "broadcast_recovery", m_broadcast_recovery);
  add_string(doc, "otp_auth_host", m_otp_auth_host);
  add_string(doc, "otp_auth_service", m_otp_auth_service);
  add_string(doc, "tiko_auth_host", m_tiko_auth_host);
  add_string(doc, "tiko_auth_service", m_tiko_auth_service);
}

void EndpointsResponse::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "broadcast_host", m_broadcast_host);
  read_string(doc, "broadcast_control", m_broadcast_control);
  read_string(doc, "broadcast_recovery", m_broadcast_recovery);
  read_string(doc, "otp_auth_host", m_otp_auth_host);
  read_string(doc, "otp_auth_service", m_otp_auth_service);
  read_string(doc, "tiko_auth_host", m_tiko_auth_host);
  read_string(doc, "tiko_auth_service", m_tiko_auth_service);
}

LoginRequest::LoginRequest() : JsonMessage("login_request") {}
LoginRequest::~LoginRequest() = default;

LogoutRequest::LogoutRequest() : JsonMessage("logout_request") {}
LogoutRequest::~LogoutRequest() = default;

Heartbeat::Heartbeat() : JsonMessage("heartbeat") {}
Heartbeat::~Heartbeat() = default;

SubscribeRequest::SubscribeRequest() : SubscribeRequest("", 0, 2) {}

SubscribeRequest::SubscribeRequest(const std::string& topic, int snapshot_mode, int data_mode)
    : JsonMessage("subscribe_request"),
      m_topic(topic),
      m_snapshot_required(snapshot_mode_text(snapshot_mode)),
      m_data_mode(data_mode_text(data_mode)) {}

SubscribeRequest::~SubscribeRequest() = default;

void SubscribeRequest::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "topic", m_topic);
  add_string(doc, "snapshot_required", m_snapshot_required);
  add_string(doc, "data_mode", m_data_mode);
}

void SubscribeRequest::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "topic", m_topic);
  read_string(doc, "snapshot_required", m_snapshot_required);
  read_string(doc, "data_mode", m_data_mode);
}

UnsubscribeRequest::UnsubscribeRequest(const std::string& topic)
    : JsonMessage("unsubscribe_request"), m_topic(topic) {}
UnsubscribeRequest::~UnsubscribeRequest() = default;

void UnsubscribeRequest::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "topic", m_topic);
}

void UnsubscribeRequest::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "topic", m_topic);
}

PublicKeyMessage::PublicKeyMessage() : JsonMessage("public_key") {}
PublicKeyMessage::PublicKeyMessage(const std::string& public_key)
    : JsonMessage("public_key"), m_public_key(public_key) {}
PublicKeyMessage::~PublicKeyMessage() = default;

void PublicKeyMessage::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "public_key", m_public_key);
  add_string(doc, "error", m_error);
}

void PublicKeyMessage::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "public_key", m_public_key);
  read_string(doc, "error", m_error);
}

KeyExchangeComplete::KeyExchangeComplete() : JsonMessage("key_exchange_complete") {}
KeyExchangeComplete::~KeyExchangeComplete() = default;

void KeyExchangeComplete::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "error", m_error);
}

void KeyExchangeComplete::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "error", m_error);
}

EncryptedMessage::EncryptedMessage(const std::string& message_type, const std::string& iv,
                                   const std::string& payload)
    : JsonMessage(message_type), m_iv(iv), m_payload(payload) {}
EncryptedMessage::~EncryptedMessage() = default;

void EncryptedMessage::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "iv", m_iv);
  add_string(doc, "payload", m_payload);
}

void EncryptedMessage::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "iv", m_iv);
  read_string(doc, "payload", m_payload);
}

AuthenticationRequest::AuthenticationRequest(const std::string& iv, const std::string& payload)
    : EncryptedMessage("authentication_request", iv, payload) {}
AuthenticationRequest::~AuthenticationRequest() = default;

AuthenticationResponse::AuthenticationResponse() : JsonMessage("authentication_response") {}
AuthenticationResponse::~AuthenticationResponse() = default;

void AuthenticationResponse::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "error", m_error);
  add_string(doc, "connection_id", m_connection_id);
  add_string(doc, "expire_time", m_expire_time);
}

void AuthenticationResponse::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "error", m_error);
  read_string(doc, "connection_id", m_connection_id);
  read_string(doc, "expire_time", m_expire_time);
}

ConfigurationRequest::ConfigurationRequest(const std::string& key)
    : JsonMessage("configuration_request"), m_key(key) {}
ConfigurationRequest::~ConfigurationRequest() = default;

void ConfigurationRequest::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "key", m_key);
}

void ConfigurationRequest::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "key", m_key);
}

namespace {
std::string epoch_text(time_t value) {
  char text[32];
  snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  return text;
}
}  // namespace

TimeRecoveryRequest::TimeRecoveryRequest(const std::string& topic, time_t start, time_t end,
                                         int data_mode)
    : JsonMessage("time_recovery_request"),
      m_topic(topic),
      m_start_epoch(epoch_text(start)),
      m_end_epoch(epoch_text(end)),
      m_data_mode(data_mode_text(data_mode)) {}
TimeRecoveryRequest::~TimeRecoveryRequest() = default;

void TimeRecoveryRequest::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "topic", m_topic);
  add_string(doc, "start_epoch", m_start_epoch);
  add_string(doc, "end_epoch", m_end_epoch);
  add_string(doc, "data_mode", m_data_mode);
}

void TimeRecoveryRequest::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "topic", m_topic);
  read_string(doc, "start_epoch", m_start_epoch);
  read_string(doc, "end_epoch", m_end_epoch);
  read_string(doc, "data_mode", m_data_mode);
}

SequenceRecoveryRequest::SequenceRecoveryRequest(const std::string& topic,
                                                 const std::string& auth_token, int begin_seq,
                                                 int end_seq)
    : JsonMessage("sequence_recovery_request"),
      m_topic(topic),
      m_auth_token(auth_token),
      m_begin_seq(boost::lexical_cast<std::string>(begin_seq)),
      m_end_seq(boost::lexical_cast<std::string>(end_seq)) {}
SequenceRecoveryRequest::~SequenceRecoveryRequest() = default;

void SequenceRecoveryRequest::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  add_string(doc, "topic", m_topic);
  add_string(doc, "auth_token", m_auth_token);
  add_string(doc, "begin_seq", m_begin_seq);
  add_string(doc, "end_seq", m_end_seq);
}

void SequenceRecoveryRequest::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  read_string(doc, "topic", m_topic);
  read_string(doc, "auth_token", m_auth_token);
  read_string(doc, "begin_seq", m_begin_seq);
  read_string(doc, "end_seq", m_end_seq);
}

}  // namespace JsonMessages
}  // namespace Datafeed
}  // namespace Quorvel
