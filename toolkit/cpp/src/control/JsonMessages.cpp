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

// Keys of the three members every message carries. serialize_fields_to_doc writes them ahead of
// any class's text keys, and deserialize_doc_to_fields reads them back.
const char kMessageType[] = "message_type";
const char kProtocolVersion[] = "protocol_version";
const char kMessageTimestamp[] = "message_timestamp";

// Member pointers of a subclass widen to the base: the base applies them only
// to objects of the class that listed them.
template <class M>
constexpr TextKey text_key(const char* key, std::string M::*field) {
  // Being constexpr, each class's key table below is a constant array with static storage. That
  // matters because the base keeps only a pointer to the table.
  return TextKey{key, static_cast<std::string JsonMessage::*>(field)};
}

// Writer adds no whitespace, so the text is one compact line. The length comes from GetSize rather
// than from a search for a terminator.
std::string compact_text(const rapidjson::Document& doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// Only 1 maps to "Y"; 0, 2 or any other value gives "N".
std::string snapshot_mode_text(int snapshot_mode) { return snapshot_mode == 1 ? "Y" : "N"; }

// Any value other than 0 or 1 falls to "CANNED", e.g. the default SubscribeRequest passes 2.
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

JsonMessage::JsonMessage(const std::string& message_type) : JsonMessage(message_type, nullptr, 0) {}

// Only the pointer and count of the key table are stored, so the table must outlive the message;
// every table here is a namespace-scope constant. The one-argument form passes no table, and both
// key loops then run zero times. The timestamp is fixed at construction, not when the message is
// serialized.
JsonMessage::JsonMessage(const std::string& message_type, const TextKey* keys, size_t key_count)
    : m_message_type(message_type),
      m_protocol_version(PROTOCOL_VERSION),
      m_message_timestamp(generate_timestamp()),
      m_text_keys(keys),
      m_text_key_count(key_count) {}

JsonMessage::~JsonMessage() = default;

// Copies only the three common fields and keeps this object's own key table. Taking the other's
// table could apply member pointers listed by another class to this object. Class-specific text
// fields are not copied here.
JsonMessage& JsonMessage::operator=(const JsonMessage& other) {
  m_message_type = other.m_message_type;
  m_protocol_version = other.m_protocol_version;
  m_message_timestamp = other.m_message_timestamp;
  return *this;
}

// Gives UTC time as fifteen characters: eight date digits, "T", then six time digits.
std::string JsonMessage::generate_timestamp() {
  const time_t now = time(nullptr);
  struct tm utc;
  // gmtime's shared buffer is not safe across threads; gmtime_r is.
  gmtime_r(&now, &utc);
  char text[32];
  // strftime returns 0 when the text does not fit; 32 bytes leave room for the fifteen characters
  // and the terminator.
  const size_t n = strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
  return std::string(text, n);
}

// Key and value are both copied into the document's allocator, so the document does not depend on
// the caller's strings staying alive.
void JsonMessage::add_string(rapidjson::Document& doc, const char* key, const std::string& value) {
  auto& alloc = doc.GetAllocator();
  // Values end at their first NUL, as C strings would.
  doc.AddMember(rapidjson::Value(key, alloc), rapidjson::Value(value.c_str(), alloc), alloc);
}

// A missing member, or one of another JSON type, returns false and leaves field unchanged.
bool JsonMessage::read_string(const rapidjson::Document& doc, const char* key, std::string& field) {
  auto it = doc.FindMember(key);
  if (it == doc.MemberEnd() || !it->value.IsString()) return false;
  field = it->value.GetString();
  return true;
}

// Output order is message_type, protocol_version (the only number), message_timestamp, then the
// class's text keys in table order. Overrides call this first and append after it.
void JsonMessage::serialize_fields_to_doc(rapidjson::Document& doc) const {
  add_string(doc, kMessageType, m_message_type);
  doc.AddMember(kProtocolVersion, m_protocol_version, doc.GetAllocator());
  add_string(doc, kMessageTimestamp, m_message_timestamp);
  // this->* applies each widened member pointer to this object. That is sound only because the
  // table was supplied by this object's own class.
  for (size_t i = 0; i < m_text_key_count; ++i)
    add_string(doc, m_text_keys[i].key, this->*m_text_keys[i].field);
}

// The results of read_string are ignored, so absent or mistyped members keep whatever the object
// held, usually the constructor default. protocol_version is taken only when it is an integer.
void JsonMessage::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  read_string(doc, kMessageType, m_message_type);
  auto it = doc.FindMember(kProtocolVersion);
  if (it != doc.MemberEnd() && it->value.IsInt()) m_protocol_version = it->value.GetInt();
  read_string(doc, kMessageTimestamp, m_message_timestamp);
  for (size_t i = 0; i < m_text_key_count; ++i)
    read_string(doc, m_text_keys[i].key, this->*m_text_keys[i].field);
}

// Builds a fresh object document on each call; the virtual serialize step lets subclasses add
// their members.
std::string JsonMessage::json_string() const {
  rapidjson::Document doc;
  doc.SetObject();
  serialize_fields_to_doc(doc);
  return compact_text(doc);
}

// Produces the same text as json_string, except that the values of members named auth_token or
// payload become "<hidden>". For example, an EncryptedMessage prints its iv but not its payload.
std::string JsonMessage::printable_string() const {
  rapidjson::Document doc;
  doc.SetObject();
  serialize_fields_to_doc(doc);
  // FindMember finds only the first member of each name; every other member is printed unchanged.
  for (const char* secret : {"auth_token", "payload"}) {
    auto it = doc.FindMember(secret);
    if (it != doc.MemberEnd()) it->value.SetString("<hidden>");
  }
  return compact_text(doc);
}

Error JsonMessage::parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  // Rejects malformed text and also valid JSON that is not an object, such as an array or a bare
  // number. The whole input is appended to the error text.
  if (doc.HasParseError() || !doc.IsObject()) {
    return Error(Error::QD_E_INVAL, ControlText::COULD_NOT_PARSE_JSON + text);
  }
  // Nothing checks that message_type in the text matches this object's class; it is read like any
  // other field.
  deserialize_doc_to_fields(doc);
  return Error::NoError;
}

// ---- catalogue -------------------------------------------------------------------

EndpointsRequest::EndpointsRequest() : JsonMessage("endpoints_request"), m_inhouse(false) {}
EndpointsRequest::~EndpointsRequest() = default;

// The base members come first, then inhouse_request as a JSON boolean.
void EndpointsRequest::serialize_fields_to_doc(rapidjson::Document& doc) const {
  JsonMessage::serialize_fields_to_doc(doc);
  // Written only when set: never as false.
  if (m_inhouse) doc.AddMember("inhouse_request", true, doc.GetAllocator());
}

// inhouse_request is taken only when it is a JSON boolean; otherwise m_inhouse keeps its value.
void EndpointsRequest::deserialize_doc_to_fields(const rapidjson::Document& doc) {
  JsonMessage::deserialize_doc_to_fields(doc);
  auto it = doc.FindMember("inhouse_request");
  if (it != doc.MemberEnd() && it->value.IsBool()) m_inhouse = it->value.GetBool();
}

namespace {
// Gives the decimal text of the epoch seconds, e.g. 0 gives "0", so recovery bounds travel as JSON
// strings, not numbers.
std::string epoch_text(time_t value) {
  char text[32];
  snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  return text;
}
}  // namespace

// Each entry pairs a JSON key with the member it fills, and the order here is the order in the
// output. Every value is read and written as a JSON string.
constexpr TextKey kEndpointsKeys[] = {
    text_key("broadcast_host", &EndpointsResponse::m_broadcast_host),
    text_key("broadcast_control", &EndpointsResponse::m_broadcast_control),
    text_key("broadcast_recovery", &EndpointsResponse::m_broadcast_recovery),
    text_key("otp_auth_host", &EndpointsResponse::m_otp_auth_host),
    text_key("otp_auth_service", &EndpointsResponse::m_otp_auth_service),
    text_key("tiko_auth_host", &EndpointsResponse::m_tiko_auth_host),
    text_key("tiko_auth_service", &EndpointsResponse::m_tiko_auth_service)};

EndpointsResponse::EndpointsResponse() : JsonMessage("endpoints_response", kEndpointsKeys) {}
EndpointsResponse::~EndpointsResponse() = default;

LoginRequest::LoginRequest() : JsonMessage("login_request") {}
LoginRequest::~LoginRequest() = default;

LogoutRequest::LogoutRequest() : JsonMessage("logout_request") {}
LogoutRequest::~LogoutRequest() = default;

Heartbeat::Heartbeat() : JsonMessage("heartbeat") {}
Heartbeat::~Heartbeat() = default;

constexpr TextKey kSubscribeKeys[] = {
    text_key("topic", &SubscribeRequest::m_topic),
    text_key("snapshot_required", &SubscribeRequest::m_snapshot_required),
    text_key("data_mode", &SubscribeRequest::m_data_mode)};

// Defaults to an empty topic, snapshot "N" and data mode "CANNED".
SubscribeRequest::SubscribeRequest() : SubscribeRequest("", 0, 2) {}

// The integer modes become text once, here; parse later replaces those texts directly without
// converting back.
SubscribeRequest::SubscribeRequest(const std::string& topic, int snapshot_mode, int data_mode)
    : JsonMessage("subscribe_request", kSubscribeKeys),
      m_topic(topic),
      m_snapshot_required(snapshot_mode_text(snapshot_mode)),
      m_data_mode(data_mode_text(data_mode)) {}

SubscribeRequest::~SubscribeRequest() = default;

constexpr TextKey kUnsubscribeKeys[] = {text_key("topic", &UnsubscribeRequest::m_topic)};

UnsubscribeRequest::UnsubscribeRequest(const std::string& topic)
    : JsonMessage("unsubscribe_request", kUnsubscribeKeys), m_topic(topic) {}
UnsubscribeRequest::~UnsubscribeRequest() = default;

constexpr TextKey kPublicKeyKeys[] = {text_key("public_key", &PublicKeyMessage::m_public_key),
                                      text_key("error", &PublicKeyMessage::m_error)};

// No constructor sets m_error; it is filled only from parsed text.
PublicKeyMessage::PublicKeyMessage() : PublicKeyMessage(std::string()) {}
PublicKeyMessage::PublicKeyMessage(const std::string& public_key)
    : JsonMessage("public_key", kPublicKeyKeys), m_public_key(public_key) {}
PublicKeyMessage::~PublicKeyMessage() = default;

constexpr TextKey kKeyExchangeKeys[] = {text_key("error", &KeyExchangeComplete::m_error)};

KeyExchangeComplete::KeyExchangeComplete()
    : JsonMessage("key_exchange_complete", kKeyExchangeKeys) {}
KeyExchangeComplete::~KeyExchangeComplete() = default;

// payload is one of the two members that printable_string hides.
constexpr TextKey kEncryptedKeys[] = {text_key("iv", &EncryptedMessage::m_iv),
                                      text_key("payload", &EncryptedMessage::m_payload)};

EncryptedMessage::EncryptedMessage(const std::string& message_type, const std::string& iv,
                                   const std::string& payload)
    : JsonMessage(message_type, kEncryptedKeys), m_iv(iv), m_payload(payload) {}
EncryptedMessage::~EncryptedMessage() = default;

AuthenticationRequest::AuthenticationRequest(const std::string& iv, const std::string& payload)
    : EncryptedMessage("authentication_request", iv, payload) {}
AuthenticationRequest::~AuthenticationRequest() = default;

constexpr TextKey kAuthenticationKeys[] = {
    text_key("error", &AuthenticationResponse::m_error),
    text_key("connection_id", &AuthenticationResponse::m_connection_id),
    text_key("expire_time", &AuthenticationResponse::m_expire_time)};

AuthenticationResponse::AuthenticationResponse()
    : JsonMessage("authentication_response", kAuthenticationKeys) {}
AuthenticationResponse::~AuthenticationResponse() = default;

constexpr TextKey kConfigurationKeys[] = {text_key("key", &ConfigurationRequest::m_key)};

ConfigurationRequest::ConfigurationRequest(const std::string& key)
    : JsonMessage("configuration_request", kConfigurationKeys), m_key(key) {}
ConfigurationRequest::~ConfigurationRequest() = default;

constexpr TextKey kTimeRecoveryKeys[] = {
    text_key("topic", &TimeRecoveryRequest::m_topic),
    text_key("start_epoch", &TimeRecoveryRequest::m_start_epoch),
    text_key("end_epoch", &TimeRecoveryRequest::m_end_epoch),
    text_key("data_mode", &TimeRecoveryRequest::m_data_mode)};

// Both epochs and the data mode are converted to text at construction, so later changes to the
// inputs have no effect.
TimeRecoveryRequest::TimeRecoveryRequest(const std::string& topic, time_t start, time_t end,
                                         int data_mode)
    : JsonMessage("time_recovery_request", kTimeRecoveryKeys),
      m_topic(topic),
      m_start_epoch(epoch_text(start)),
      m_end_epoch(epoch_text(end)),
      m_data_mode(data_mode_text(data_mode)) {}
TimeRecoveryRequest::~TimeRecoveryRequest() = default;

// printable_string hides auth_token. The sequence bounds are stored as decimal text through
// lexical_cast, e.g. -1 becomes "-1".
constexpr TextKey kSequenceRecoveryKeys[] = {
    text_key("topic", &SequenceRecoveryRequest::m_topic),
    text_key("auth_token", &SequenceRecoveryRequest::m_auth_token),
    text_key("begin_seq", &SequenceRecoveryRequest::m_begin_seq),
    text_key("end_seq", &SequenceRecoveryRequest::m_end_seq)};

SequenceRecoveryRequest::SequenceRecoveryRequest(const std::string& topic,
                                                 const std::string& auth_token, int begin_seq,
                                                 int end_seq)
    : JsonMessage("sequence_recovery_request", kSequenceRecoveryKeys),
      m_topic(topic),
      m_auth_token(auth_token),
      m_begin_seq(boost::lexical_cast<std::string>(begin_seq)),
      m_end_seq(boost::lexical_cast<std::string>(end_seq)) {}
SequenceRecoveryRequest::~SequenceRecoveryRequest() = default;

}  // namespace JsonMessages
}  // namespace Datafeed
}  // namespace Quorvel
