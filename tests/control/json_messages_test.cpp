// The JSON requests' exact text (table of golden texts, written out by hand)
// and the reading rules for received text.
#include "private/JsonMessages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace JM = Quorvel::Datafeed::JsonMessages;
using Quorvel::Datafeed::Error;

namespace {

// Fixed time stamp for the golden texts, so they do not depend on the clock; base() gives the
// common head (type, protocol_version 2, stamp) without the closing brace, and each case appends
// its own keys and "}".
const char kStamp[] = "20260102T030405";
std::string base(const std::string& type) {
  return std::string("{\"message_type\":\"") + type +
         "\",\"protocol_version\":2,\"message_timestamp\":\"" + kStamp + "\"";
}

// Takes the message by value and overwrites its construction-time stamp with kStamp, so the output
// is reproducible and the caller's object keeps its own stamp.
template <class M>
std::string text_of(M message) {
  message.m_message_timestamp = kStamp;
  return message.json_string();
}

// Objects that need setters or field writes are prepared first, because the table below only holds
// finished texts.
TEST(JsonMessages, GoldenTextTable) {
  JM::EndpointsRequest inhouse;
  inhouse.set_inhouse(true);
  JM::EndpointsResponse endpoints;
  endpoints.m_broadcast_host = "tcp://h";
  endpoints.m_broadcast_control = "tcp://h:1";
  endpoints.m_broadcast_recovery = "tcp://h:2";
  endpoints.m_otp_auth_host = "o";
  endpoints.m_otp_auth_service = "/login";
  endpoints.m_tiko_auth_host = "t";
  endpoints.m_tiko_auth_service = "/token";
  JM::PublicKeyMessage key_with_error("04AB");
  key_with_error.m_error = "bad";
  JM::AuthenticationResponse auth;
  auth.m_connection_id = "id";
  auth.m_expire_time = "later";

  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"heartbeat", text_of(JM::Heartbeat()), base("heartbeat") + "}"},
      {"login", text_of(JM::LoginRequest()), base("login_request") + "}"},
      {"logout", text_of(JM::LogoutRequest()), base("logout_request") + "}"},
      {"endpoints, not in-house", text_of(JM::EndpointsRequest()), base("endpoints_request") + "}"},
      {"endpoints, in-house", text_of(inhouse),
       base("endpoints_request") + ",\"inhouse_request\":true}"},
      {"endpoints response", text_of(endpoints),
       base("endpoints_response") +
           ",\"broadcast_host\":\"tcp://h\",\"broadcast_control\":\"tcp://h:1\","
           "\"broadcast_recovery\":\"tcp://h:2\",\"otp_auth_host\":\"o\",\"otp_auth_service\":"
           "\"/login\",\"tiko_auth_host\":\"t\",\"tiko_auth_service\":\"/token\"}"},
      {"subscribe X snapshot delayed", text_of(JM::SubscribeRequest("X", 1, 1)),
       base("subscribe_request") +
           ",\"topic\":\"X\",\"snapshot_required\":\"Y\",\"data_mode\":\"DL\"}"},
      {"subscribe live without snapshot", text_of(JM::SubscribeRequest("1|EQ|US|A|", 0, 0)),
       base("subscribe_request") +
           ",\"topic\":\"1|EQ|US|A|\",\"snapshot_required\":\"N\",\"data_mode\":\"RT\"}"},
      {"subscribe default", text_of(JM::SubscribeRequest()),
       base("subscribe_request") +
           ",\"topic\":\"\",\"snapshot_required\":\"N\",\"data_mode\":\"CANNED\"}"},
      {"unsubscribe", text_of(JM::UnsubscribeRequest("T|")),
       base("unsubscribe_request") + ",\"topic\":\"T|\"}"},
      {"public key", text_of(JM::PublicKeyMessage("04FF")),
       base("public_key") + ",\"public_key\":\"04FF\",\"error\":\"\"}"},
      {"public key with error", text_of(key_with_error),
       base("public_key") + ",\"public_key\":\"04AB\",\"error\":\"bad\"}"},
      {"key exchange complete", text_of(JM::KeyExchangeComplete()),
       base("key_exchange_complete") + ",\"error\":\"\"}"},
      {"encrypted", text_of(JM::EncryptedMessage("x_type", "00ff", "abcd")),
       base("x_type") + ",\"iv\":\"00ff\",\"payload\":\"abcd\"}"},
      {"authentication request", text_of(JM::AuthenticationRequest("0a", "0b")),
       base("authentication_request") + ",\"iv\":\"0a\",\"payload\":\"0b\"}"},
      {"authentication response", text_of(auth),
       base("authentication_response") +
           ",\"error\":\"\",\"connection_id\":\"id\",\"expire_time\":\"later\"}"},
      {"configuration", text_of(JM::ConfigurationRequest("field_map.txt")),
       base("configuration_request") + ",\"key\":\"field_map.txt\"}"},
      {"time recovery", text_of(JM::TimeRecoveryRequest("T|", -5, 42, 2)),
       base("time_recovery_request") + ",\"topic\":\"T|\",\"start_epoch\":\"-5\",\"end_epoch\":"
                                       "\"42\",\"data_mode\":\"CANNED\"}"},
      {"sequence recovery", text_of(JM::SequenceRecoveryRequest("T|", "tok", -1, 2147483647)),
       base("sequence_recovery_request") + ",\"topic\":\"T|\",\"auth_token\":\"tok\",\"begin_seq\":"
                                           "\"-1\",\"end_seq\":\"2147483647\"}"},
      {"escaping and NUL cut",
       text_of(JM::UnsubscribeRequest(std::string("a\"b\\c\n\x01", 7) + std::string("\0z", 2))),
       base("unsubscribe_request") + ",\"topic\":\"a\\\"b\\\\c\\n\\u0001\"}"},
  };
  // EXPECT rather than ASSERT, so every mismatching case is reported with its name in one run.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// Only the credential is replaced by "<hidden>"; every other key stays as json_string would write
// it.
TEST(JsonMessages, PrintableTextHidesCredentials) {
  JM::SequenceRecoveryRequest seq("T|", "secret-token", 1, 2);
  seq.m_message_timestamp = kStamp;
  EXPECT_EQ(
      seq.printable_string(),
      base("sequence_recovery_request") +
          ",\"topic\":\"T|\",\"auth_token\":\"<hidden>\",\"begin_seq\":\"1\",\"end_seq\":\"2\"}");
  // The AuthenticationRequest payload must not appear in the printable text at all; its exact
  // printable form is left open.
  JM::AuthenticationRequest auth("00ff", "c1phertext");
  EXPECT_EQ(auth.printable_string().find("c1phertext"), std::string::npos);
  // A subscribe request carries nothing secret, so its printable text must equal its wire text.
  JM::SubscribeRequest sub("X", 1, 0);
  EXPECT_EQ(sub.printable_string(), sub.json_string()) << "nothing to hide";
}

// Expected format is YYYYMMDD'T'HHMMSS: eight digits, 'T' at index 8, six digits, 15 characters in
// all.
TEST(JsonMessages, TimeStampIsFifteenCharactersOfUtc) {
  JM::Heartbeat h;
  ASSERT_EQ(h.m_message_timestamp.size(), 15u);
  EXPECT_EQ(h.m_message_timestamp[8], 'T');
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8) {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(h.m_message_timestamp[i])));
    }
  }
  // Only the year is compared, taken from the current UTC time broken down by gmtime_r.
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  EXPECT_EQ(h.m_message_timestamp.substr(0, 4), std::to_string(utc.tm_year + 1900));
}

// Refused inputs: empty text, tops that are not objects (array, string, number, null, true), a
// truncated object, two objects, trailing characters and a trailing comma.
TEST(JsonMessages, RefusedTextTable) {
  const std::string texts[] = {"",     "[]", "\"s\"", "1",   "null",
                               "true", "{",  "{} {}", "{}x", "{\"a\":1,}"};
  for (const auto& t : texts) {
    JM::AuthenticationResponse r;
    // Preset before parsing, so the check below shows that a refused text writes no field at all.
    r.m_error = "kept";
    Error e = r.parse(t);
    EXPECT_EQ(e.code(), Error::QD_E_INVAL) << t;
    // The description is the fixed prefix followed by the whole refused text.
    EXPECT_EQ(e.description(), "Could not parse json message: " + t);
    EXPECT_EQ(r.m_error, "kept") << "a refused text leaves the object alone";
  }
}

// Whitespace around the object is accepted, and an empty object leaves every string field empty.
TEST(JsonMessages, ReadingRules) {
  JM::AuthenticationResponse empty;
  EXPECT_EQ(empty.parse(" {} \n"), Error::NoError);
  EXPECT_TRUE(empty.m_error.empty() && empty.m_connection_id.empty() &&
              empty.m_expire_time.empty());

  // A wrong-typed value is skipped rather than refused. Of duplicate keys only the first counts,
  // and a protocol_version given as the string "3" leaves the default 2.
  JM::AuthenticationResponse typed;
  EXPECT_EQ(typed.parse("{\"connection_id\":12,\"error\":\"first\",\"error\":\"second\","
                        "\"protocol_version\":\"3\"}"),
            Error::NoError);
  EXPECT_TRUE(typed.m_connection_id.empty()) << "a number is not a string";
  EXPECT_EQ(typed.m_error, "first") << "the first of duplicate keys counts";
  EXPECT_EQ(typed.m_protocol_version, 2);

  // message_type is read from the text like any other key, even when it names another class.
  JM::PublicKeyMessage key;
  EXPECT_EQ(key.parse("{\"message_type\":\"other\",\"public_key\":\"04\",\"protocol_version\":7}"),
            Error::NoError);
  EXPECT_EQ(key.m_message_type, "other");
  EXPECT_EQ(key.m_public_key, "04");
  EXPECT_EQ(key.m_protocol_version, 7);

  // 4294967296 is 2^32, one past the unsigned 32-bit range; the field keeps its default 2 and
  // parse still succeeds.
  JM::PublicKeyMessage big;
  EXPECT_EQ(big.parse("{\"protocol_version\":4294967296}"), Error::NoError);
  EXPECT_EQ(big.m_protocol_version, 2);

  // The same object is parsed twice: the string "true" leaves the flag false, and only a JSON true
  // sets it.
  JM::EndpointsRequest flag;
  EXPECT_EQ(flag.parse("{\"inhouse_request\":\"true\"}"), Error::NoError);
  EXPECT_FALSE(flag.m_inhouse);
  EXPECT_EQ(flag.parse("{\"inhouse_request\":true}"), Error::NoError);
  EXPECT_TRUE(flag.m_inhouse);

  JM::PublicKeyMessage nul;
  EXPECT_EQ(nul.parse(std::string("{\"public_key\":\"a\\u0000b\"}")), Error::NoError);
  EXPECT_EQ(nul.m_public_key, "a") << "values end at their first NUL";
  // The explicit length 10 puts a real NUL and "garbage" into the string; everything after that
  // NUL is ignored.
  EXPECT_EQ(nul.parse(std::string("{}\0garbage", 10)), Error::NoError)
      << "text ends at its first NUL";
}

// Every message reads back the text it writes: a text naming each key of a
// class once, with a value of its own, parsed into an object built with other
// values, must come out again unchanged.
TEST(JsonMessages, EveryClassReadsEachOfItsKeys) {
  // Version 7 and a different stamp replace the defaults, so the head keys must be read too, not
  // just written back.
  const std::string stamp = ",\"protocol_version\":7,\"message_timestamp\":\"20251231T235959\"";
  auto head = [&](const std::string& type) { return "{\"message_type\":\"" + type + "\"" + stamp; };
  // Every object starts out with "old" or other differing values, so getting the exact text back
  // proves each key was read into its own field.
  JM::EndpointsRequest endpoints_request;
  JM::EndpointsResponse endpoints_response;
  JM::LoginRequest login;
  JM::LogoutRequest logout;
  JM::Heartbeat heartbeat;
  JM::SubscribeRequest subscribe("old", 1, 1);
  JM::UnsubscribeRequest unsubscribe("old");
  JM::PublicKeyMessage public_key("old");
  JM::KeyExchangeComplete key_exchange;
  JM::EncryptedMessage encrypted("old_type", "old", "old");
  JM::AuthenticationRequest authentication_request("old", "old");
  JM::AuthenticationResponse authentication_response;
  JM::ConfigurationRequest configuration("old");
  JM::TimeRecoveryRequest time_recovery("old", 1, 2, 0);
  JM::SequenceRecoveryRequest sequence_recovery("old", "old", 1, 2);

  // Cases are held as JsonMessage pointers, so parse and json_string must reach each class's keys
  // from the base. Values like "s" and "d" show that the reading side accepts any string, not only
  // Y/N or the mode names.
  const struct {
    JM::JsonMessage* message;
    std::string text;
  } cases[] = {
      {&endpoints_request, head("endpoints_request") + ",\"inhouse_request\":true}"},
      {&endpoints_response,
       head("endpoints_response") +
           ",\"broadcast_host\":\"a\",\"broadcast_control\":\"b\",\"broadcast_recovery\":\"c\","
           "\"otp_auth_host\":\"d\",\"otp_auth_service\":\"e\",\"tiko_auth_host\":\"f\","
           "\"tiko_auth_service\":\"g\"}"},
      {&login, head("login_request") + "}"},
      {&logout, head("logout_request") + "}"},
      {&heartbeat, head("heartbeat") + "}"},
      {&subscribe, head("subscribe_request") +
                       ",\"topic\":\"t\",\"snapshot_required\":\"s\",\"data_mode\":\"d\"}"},
      {&unsubscribe, head("unsubscribe_request") + ",\"topic\":\"t\"}"},
      {&public_key, head("public_key") + ",\"public_key\":\"k\",\"error\":\"e\"}"},
      {&key_exchange, head("key_exchange_complete") + ",\"error\":\"e\"}"},
      {&encrypted, head("new_type") + ",\"iv\":\"i\",\"payload\":\"p\"}"},
      {&authentication_request,
       head("authentication_request") + ",\"iv\":\"i\",\"payload\":\"p\"}"},
      {&authentication_response,
       head("authentication_response") +
           ",\"error\":\"e\",\"connection_id\":\"c\",\"expire_time\":\"x\"}"},
      {&configuration, head("configuration_request") + ",\"key\":\"k\"}"},
      {&time_recovery, head("time_recovery_request") +
                           ",\"topic\":\"t\",\"start_epoch\":\"s\",\"end_epoch\":\"e\","
                           "\"data_mode\":\"d\"}"},
      {&sequence_recovery, head("sequence_recovery_request") +
                               ",\"topic\":\"t\",\"auth_token\":\"a\",\"begin_seq\":\"b\","
                               "\"end_seq\":\"e\"}"},
  };
  // ASSERT stops at the first text that fails to parse. The output must then match byte for byte,
  // which requires the text's key order to equal the writer's.
  for (const auto& c : cases) {
    ASSERT_EQ(c.message->parse(c.text), Error::NoError) << c.text;
    EXPECT_EQ(c.message->json_string(), c.text);
  }
  // Direct field checks, so the round trip above cannot pass merely by reproducing the text.
  EXPECT_EQ(subscribe.m_topic + subscribe.m_snapshot_required + subscribe.m_data_mode, "tsd");
  EXPECT_EQ(sequence_recovery.m_auth_token + sequence_recovery.m_begin_seq, "ab");
  EXPECT_EQ(endpoints_response.m_tiko_auth_service, "g");
  EXPECT_EQ(authentication_response.m_connection_id, "c");
  EXPECT_EQ(encrypted.m_message_type, "new_type");
  EXPECT_EQ(time_recovery.m_protocol_version, 7);
}

// Assigning through the base copies only the base part: message_type and the stamp come from
// endpoints, while the subscribe keys stay "X"/"Y"/"DL" and "/token" does not appear.
TEST(JsonMessages, AssignmentThroughTheBaseKeepsTheClassKeys) {
  JM::SubscribeRequest subscribe("X", 1, 1);
  JM::EndpointsResponse endpoints;
  endpoints.m_message_timestamp = kStamp;
  endpoints.m_tiko_auth_service = "/token";
  static_cast<JM::JsonMessage&>(subscribe) = endpoints;
  EXPECT_EQ(subscribe.json_string(),
            base("endpoints_response") +
                ",\"topic\":\"X\",\"snapshot_required\":\"Y\",\"data_mode\":\"DL\"}");
  // A full SubscribeRequest assignment copies the mixed state unchanged, so both objects write the
  // same text.
  JM::SubscribeRequest copy("Z", 0, 0);
  copy = subscribe;
  EXPECT_EQ(copy.json_string(), subscribe.json_string());
}

// Each endpoint field holds a distinct letter and they are concatenated in order, so a lost or
// swapped field changes "abcdefg".
TEST(JsonMessages, RoundTripOfEveryEndpoint) {
  JM::EndpointsResponse out;
  out.m_broadcast_host = "a";
  out.m_broadcast_control = "b";
  out.m_broadcast_recovery = "c";
  out.m_otp_auth_host = "d";
  out.m_otp_auth_service = "e";
  out.m_tiko_auth_host = "f";
  out.m_tiko_auth_service = "g";
  JM::EndpointsResponse in;
  ASSERT_EQ(in.parse(out.json_string()), Error::NoError);
  EXPECT_EQ(in.m_broadcast_host + in.m_broadcast_control + in.m_broadcast_recovery +
                in.m_otp_auth_host + in.m_otp_auth_service + in.m_tiko_auth_host +
                in.m_tiko_auth_service,
            "abcdefg");
}

}  // namespace
