// Golden frames for every server message layout: the frames are written byte
// by byte here, decoded by ServerMessage::build, and checked through the
// getters and the one-line log text each message prints.
#include "private/ServerMessages.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <sstream>

#include "control_fixture.h"

namespace SM = Quorvel::Datafeed::ServerMessages;
using namespace controltest;
using namespace std::string_literals;

namespace {

// Renders a message through its stream operator, the same one-line form the client writes to its
// log; the golden tables compare against this text.
std::string print(const SM::ServerMessage& m) {
  std::ostringstream os;
  os << m;
  return os.str();
}

// Runs MsgHeader::deserialize on the raw bytes of a string and reports through consumed how many
// bytes it took; the tables expect 9 for a full header and 1 when fewer than 9 bytes are given,
// e.g. the five bytes 0x12,1,2,3,4 give type 2 from the first byte and a zero stamp.
MsgHeader decode(const std::string& h, size_t* consumed) {
  MsgHeader header;
  *consumed = header.deserialize(reinterpret_cast<const unsigned char*>(h.data()), h.size());
  return header;
}

// The cases show the wire form: the high four bits of the first byte are the version and the low
// four the type (0x2f is version 2, type 15), and the next eight bytes are a big-endian signed
// stamp, so ...0x01,0x00 is 256 and seven 0xff then 0xfe is -2. Bytes past the ninth are left
// unread.
TEST(MsgHeader, DecodeTable) {
  struct Case {
    const char* name;
    std::string frame;
    size_t consumed;
    int version, type;
    int64_t ts;
  };
  const Case cases[] = {
      {"version 1 type 0 stamp 256", bytes({0x10, 0, 0, 0, 0, 0, 0, 1, 0}), 9, 1, 0, 256},
      {"twelve bytes read as nine", bytes({0x2f, 0, 0, 0, 0, 0, 0, 0, 7, 9, 9, 9}), 9, 2, 15, 7},
      {"negative stamp", bytes({0xf3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}), 9, 15, 3,
       -2},
      {"five bytes: type only", bytes({0x12, 1, 2, 3, 4}), 1, 1, 2, 0},
      {"one byte", bytes({0x21}), 1, 2, 1, 0},
  };
  // Each expectation carries the case name, so a failing check points at its row.
  for (const auto& c : cases) {
    size_t consumed = 0;
    MsgHeader h = decode(c.frame, &consumed);
    EXPECT_EQ(consumed, c.consumed) << c.name;
    EXPECT_EQ(h.get_version(), c.version) << c.name;
    EXPECT_EQ(h.get_message_type(), c.type) << c.name;
    EXPECT_EQ(h.get_time_stamp(), c.ts) << c.name;
  }
}

// A null pointer or a zero length returns 0 and leaves the header as constructed; the two-argument
// constructor takes type and stamp, and the version reads back as 1.
TEST(MsgHeader, EmptyInputChangesNothing) {
  MsgHeader h(5, 77);
  EXPECT_EQ(h.deserialize(nullptr, 9), 0u);
  const unsigned char b = 0x33;
  EXPECT_EQ(h.deserialize(&b, 0), 0u);
  EXPECT_EQ(h.get_version(), 1);
  EXPECT_EQ(h.get_message_type(), 5);
  EXPECT_EQ(h.get_time_stamp(), 77);
}

// serialize_type writes a chosen version, type and stamp and returns 9, matching the first decode
// case byte for byte; serialize refuses a buffer under 9 bytes, or a null one, with -1. Round
// trip: a header built as (15, -2) writes 9 bytes that decode to version 1, type 15, stamp -2.
TEST(MsgHeader, WritersProduceTheWireForm) {
  unsigned char buf[12] = {};
  EXPECT_EQ(MsgHeader::serialize_type(buf, sizeof buf, 1, 0, 256), 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 9), bytes({0x10, 0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(MsgHeader::serialize(buf, 8, 2, 1), -1) << "a short buffer is refused";
  EXPECT_EQ(MsgHeader::serialize(nullptr, 9, 2, 1), -1);
  MsgHeader h(15, -2);
  ASSERT_EQ(h.serialize(buf, 9), 9);
  size_t consumed = 0;
  MsgHeader back = decode(std::string(reinterpret_cast<char*>(buf), 9), &consumed);
  EXPECT_EQ(back.get_version(), 1);
  EXPECT_EQ(back.get_message_type(), 15);
  EXPECT_EQ(back.get_time_stamp(), -2);
}

// Every frame built by ctl carries stamp 256, so this is the stamp text each control golden line
// holds.
const std::string kHdrTs = "timestamp [256]";
// Control header of version 1 with the given type and stamp 256; only the type varies between
// control rows.
std::string ctl(int type) { return header(1, type, 256); }

// One row of the golden table: the source selects which frame is the header, frames are the raw
// parts of one multi-frame message, and printed is the exact log line of the built message.
struct GoldenCase {
  const char* name;
  SM::Source source;
  std::vector<std::string> frames;
  // Empty when build must fail.
  std::string printed;
  // A line the failure (or success) must have logged; empty: nothing checked.
  std::string logged;
};

// U is the sixteen raw bytes of a request id and UT the text the tables expect when that id is
// printed; OTT is hyphenated uuid text, used as the one-time topic of control and streaming rows
// and as the topic of recovery rows, and its printed form keeps only its first four characters,
// 0f0e.
const std::string U = uuid_bytes();
const std::string UT = kUuidText;
const std::string OTT = "0f0e0d0c-0b0a-0908-0706-050403020100";

// Control rows put the header first, then a request id (a one-time topic for types 5 and 6),
// response code, response key and type-specific frames; streaming rows put the topic before the
// header, recovery rows the one-time topic. For subscribe and recovery permission an OK code
// requires the grant frames while other codes may stop after the topic, and a short fixed-width
// frame fails with a size line naming the frame index.
TEST(ServerMessages, GoldenFrameTable) {
  const GoldenCase cases[] = {
      // ---- control source --------------------------------------------------------
      {"login ok",
       SM::CONTROL,
       {ctl(0), U, "OK", ""},
       "{ version [1] control type [LOGIN_RESPONSE] " + kHdrTs +
           " response code [OK] response key [] request id [" + UT + "] }",
       ""},
      {"logout with error",
       SM::CONTROL,
       {ctl(1), U, "DENIED", "why"},
       "{ version [1] control type [LOGOUT_RESPONSE] " + kHdrTs +
           " response code [DENIED] response key [why] request id [" + UT + "] }",
       ""},
      {"request response, 20-byte id",
       SM::CONTROL,
       {ctl(3), U + "abcd", "OK", "k"},
       "{ version [1] control type [REQUEST_RESPONSE] " + kHdrTs +
           " response code [OK] response key [k] request id [" + UT + "] }",
       ""},
      {"login without key frame",
       SM::CONTROL,
       {ctl(0), U, "OK"},
       "",
       "Index 3 is out of bounds for message of size 3"},
      {"login with short id",
       SM::CONTROL,
       {ctl(0), "short", "OK", ""},
       "",
       "Size of type boost::uuids::uuid (16) is larger than size of frame 1 (5)"},
      {"subscribe permission granted",
       SM::CONTROL,
       {ctl(2), U, "OK", "", "1|EQ|US|A|", le16(80), bytes({0xab, 0x01}),
        bytes({0xff, 0x00, 0x10})},
       "{ version [1] control type [SUBSCRIBE_PERMISSION_RESPONSE] " + kHdrTs +
           " response code [OK] response key [] request id [" + UT +
           "] subscribed topic [1|EQ|US|A|] port [80] iv [ab01] one time topic [ff0010] }",
       ""},
      {"subscribe permission refused with five frames",
       SM::CONTROL,
       {ctl(2), U, "NOT_ENTITLED", "key1", "1|EQ|US|A|"},
       "{ version [1] control type [SUBSCRIBE_PERMISSION_RESPONSE] " + kHdrTs +
           " response code [NOT_ENTITLED] response key [key1] request id [" + UT +
           "] subscribed topic [1|EQ|US|A|] }",
       ""},
      {"subscribe permission OK without grant frames",
       SM::CONTROL,
       {ctl(2), U, "OK", "", "T"},
       "",
       "Index 5 is out of bounds for message of size 5"},
      {"subscribe permission with one-byte port",
       SM::CONTROL,
       {ctl(2), U, "OK", "", "T", bytes({1}), "iv", "c"},
       "",
       "Size of type unsigned short (2) is larger than size of frame 5 (1)"},
      {"force disconnect",
       SM::CONTROL,
       {ctl(4), "maintenance"},
       "{ version [1] control type [FORCE_DISCONNECT] " + kHdrTs + " reason [maintenance] }",
       ""},
      {"subscribe response",
       SM::CONTROL,
       {ctl(5), OTT, "OK", "", "1|EQ|US|A|"},
       "{ version [1] control type [SUBSCRIBE_RESPONSE] " + kHdrTs +
           " response code [OK] response key [] topic [1|EQ|US|A|] one time topic "
           "[0f0e...(masked)] }",
       ""},
      {"unsubscribe response",
       SM::CONTROL,
       {ctl(6), OTT, "GONE", "x", "T|"},
       "{ version [1] control type [UNSUBSCRIBE_RESPONSE] " + kHdrTs +
           " response code [GONE] response key [x] topic [T|] one time topic [0f0e...(masked)] }",
       ""},
      {"recovery permission granted",
       SM::CONTROL,
       {ctl(7), U, "OK", "", "T|", bytes({0x01, 0x02}), bytes({0x0a})},
       "{ version [1] control type [RECOVERY_PERMISSION_RESPONSE] " + kHdrTs +
           " response code [OK] response key [] request id [" + UT +
           "] topic [T|] iv [0102] one time topic [0a] }",
       ""},
      {"recovery permission refused",
       SM::CONTROL,
       {ctl(7), U, "NO", "", "T|"},
       "{ version [1] control type [RECOVERY_PERMISSION_RESPONSE] " + kHdrTs +
           " response code [NO] response key [] request id [" + UT + "] topic [T|] }",
       ""},
      {"recovery permission OK without IV",
       SM::CONTROL,
       {ctl(7), U, "OK", "", "T|"},
       "",
       "Index 5 is out of bounds for message of size 5"},
      {"recovery response",
       SM::CONTROL,
       {ctl(8), U, "OK", "", "T|"},
       "{ version [1] control type [RECOVERY_RESPONSE] " + kHdrTs +
           " response code [OK] response key [] request id [" + UT + "] topic [T|] }",
       ""},
      {"configuration OK",
       SM::CONTROL,
       {ctl(9), U, "OK", "", "field_map.txt", "a b\n"},
       "{ version [1] control type [CONFIGURATION_RESPONSE] " + kHdrTs +
           " response code [OK] response key [] request id [" + UT +
           "] description [field_map.txt] text [a b\n] }",
       ""},
      {"configuration refused needs no text",
       SM::CONTROL,
       {ctl(9), U, "NOFILE", "", "d"},
       "{ version [1] control type [CONFIGURATION_RESPONSE] " + kHdrTs +
           " response code [NOFILE] response key [] request id [" + UT + "] description [d] }",
       ""},
      {"heartbeat",
       SM::CONTROL,
       {ctl(15), U},
       "{ version [1] control type [HEARTBEAT] " + kHdrTs + " request id [" + UT + "] }",
       ""},
      {"heartbeat of version 15",
       SM::CONTROL,
       {header(15, 15, 1), U},
       "{ version [15] control type [HEARTBEAT] timestamp [1] request id [" + UT + "] }",
       ""},
      {"control type 12",
       SM::CONTROL,
       {ctl(12), U},
       "",
       "Received control message with unknown type 12"},
      {"control header of 5 bytes",
       SM::CONTROL,
       {bytes({0x10, 0, 0, 0, 0}), U},
       "",
       "Received message with malformed header: frame length [5] read [1] expected to read [9]"},
      {"control header empty",
       SM::CONTROL,
       {"", U},
       "",
       "Received message with malformed header: frame length [0] read [0] expected to read [9]"},
      {"control message of no frames", SM::CONTROL, {}, "", "Received message without header: "},
      // ---- streaming source ------------------------------------------------------
      {"snapshot complete",
       SM::STREAMING,
       {"T|", header(1, 2, 256), U, OTT, le32(5)},
       "{ version [1] streaming type [SNAPSHOT_COMPLETE] " + kHdrTs +
           " topic [T|...(masked)] request id [" + UT +
           "] one time topic [0f0e...(masked)] message count [5] }",
       ""},
      {"snapshot complete with 3-byte count",
       SM::STREAMING,
       {"T|", header(1, 2, 256), U, OTT, bytes({5, 0, 0})},
       "",
       "Size of type unsigned int (4) is larger than size of frame 4 (3)"},
      {"snapshot error",
       SM::STREAMING,
       {"T|", header(1, 3, 256), U, OTT, "timed out"},
       "{ version [1] streaming type [SNAPSHOT_ERROR] " + kHdrTs +
           " topic [T|...(masked)] request id [" + UT +
           "] one time topic [0f0e...(masked)] error message [timed out] }",
       ""},
      {"streaming single frame", SM::STREAMING, {"T|"}, "", "Received message without header: "},
      {"streaming update is not a server message",
       SM::STREAMING,
       {"T|", header(1, 0, 1), "d"},
       "",
       "Received streaming message with unknown type 0"},
      // ---- recovery source -------------------------------------------------------
      {"recovery complete",
       SM::RECOVERY,
       {OTT, header(1, 1, 256), le32(3)},
       "{ version [1] recovery type [RECOVERY_COMPLETE] " + kHdrTs +
           " topic [0f0e...(masked)] expected message count [3] actual message count [0] }",
       ""},
      {"recovery complete upper-case uuid",
       SM::RECOVERY,
       {"0F0E0D0C-0B0A-0908-0706-050403020100", header(1, 1, 256), le32(0)},
       "{ version [1] recovery type [RECOVERY_COMPLETE] " + kHdrTs +
           " topic [0F0E...(masked)] expected message count [0] actual "
           "message count [0] }",
       ""},
      {"recovery topic with blanks",
       SM::RECOVERY,
       {" " + OTT + " ", header(1, 1, 256), le32(0)},
       "",
       "RecoveryComplete topic  " + OTT + "  is not a valid uuid"},
      {"recovery topic without hyphens",
       SM::RECOVERY,
       {"0f0e0d0c0b0a09080706050403020100", header(1, 1, 256), le32(0)},
       "",
       "RecoveryComplete topic 0f0e0d0c0b0a09080706050403020100 is not a valid uuid"},
      {"recovery type 0",
       SM::RECOVERY,
       {OTT, header(1, 0, 256), "x"},
       "",
       "Received recovery message with unknown type 0"},
  };
  // A LogCapture is opened per row, before build runs, so the log checks below concern that row.
  for (const auto& c : cases) {
    LogCapture capture;
    auto msg = SM::ServerMessage::build(frames(c.frames), c.source);
    // An empty printed string marks a row whose build must return null; otherwise the message must
    // exist, print exactly as given and report the source it was built from.
    if (c.printed.empty()) {
      EXPECT_FALSE(msg) << c.name;
    } else {
      // On failure the captured log is attached, since the logged reason for a refused frame set
      // points at the bad frame.
      ASSERT_TRUE(msg) << c.name << "\n" << LogCapture::joined();
      EXPECT_EQ(print(*msg), c.printed) << c.name;
      EXPECT_EQ(msg->get_source(), c.source) << c.name;
    }
    // The logged line is checked by substring, so it may be part of a longer entry, such as the
    // header error that also carries frame lengths.
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogCapture::contains(c.logged)) << c.name << "\n" << LogCapture::joined();
    }
    // A message that builds must build silently: any logged line fails the row even when the
    // printed form matches.
    if (msg) {
      EXPECT_TRUE(LogCapture::lines().empty()) << c.name << "\n" << LogCapture::joined();
    }
  }
}

// The values each class hands to its users, read through its own getters
// (not through the printed form, which masks and abridges).
std::string hex_of(const std::vector<unsigned char>& v) {
  // Lower-case hex, two digits per byte, high nibble first, so {0xab, 0x01} becomes ab01 as in the
  // golden rows.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : v) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Prints version, type and stamp as numbers, then appends the fields of every class the message
// converts to by dynamic_cast; the checks are independent, so a message that is several of these
// types (a LoginResponse is also an ErrorableResponse) lists each one's fields in this fixed
// order.
std::string getters(const SM::ServerMessage& m) {
  using boost::uuids::to_string;
  std::ostringstream os;
  // The int casts make version and type print as digits even if they are held in a character type.
  os << int(m.get_version()) << "/" << int(m.get_type()) << "/" << m.get_timestamp();
  if (auto* r = dynamic_cast<const SM::ErrorableResponse*>(&m))
    os << " code=" << r->get_response_code() << " key=" << r->get_response_key()
       << " error=" << r->has_error();
  if (auto* r = dynamic_cast<const SM::MessageWithTopic*>(&m)) os << " topic=" << r->get_topic();
  if (auto* r = dynamic_cast<const SM::LoginResponse*>(&m))
    os << " id=" << to_string(r->get_request_id());
  if (auto* r = dynamic_cast<const SM::LogoutResponse*>(&m))
    os << " id=" << to_string(r->get_request_id());
  if (auto* r = dynamic_cast<const SM::RequestResponse*>(&m))
    os << " id=" << to_string(r->get_request_id());
  if (auto* r = dynamic_cast<const SM::Heartbeat*>(&m))
    os << " id=" << to_string(r->get_request_id());
  if (auto* r = dynamic_cast<const SM::ForceDisconnect*>(&m)) os << " reason=" << r->get_reason();
  // The grant fields are read through their typed getters; for a refused response the rows expect
  // port 0 and an empty IV and one-time topic even when those frames were sent.
  if (auto* r = dynamic_cast<const SM::SubscribePermissionResponse*>(&m))
    os << " id=" << to_string(r->get_request_id()) << " topic=" << r->get_topic()
       << " port=" << r->get_port() << " identity=" << r->get_identity()
       << " iv=" << hex_of(r->get_iv()) << " ott=" << hex_of(r->get_one_time_topic());
  if (auto* r = dynamic_cast<const SM::SubscribeResponse*>(&m))
    os << " topic=" << r->get_topic() << " ott=" << r->get_one_time_topic();
  if (auto* r = dynamic_cast<const SM::UnsubscribeResponse*>(&m))
    os << " topic=" << r->get_topic() << " ott=" << r->get_one_time_topic();
  if (auto* r = dynamic_cast<const SM::RecoveryPermissionResponse*>(&m))
    os << " id=" << to_string(r->get_request_id()) << " topic=" << r->get_topic()
       << " iv=" << hex_of(r->get_iv()) << " ott=" << hex_of(r->get_one_time_topic());
  if (auto* r = dynamic_cast<const SM::RecoveryResponse*>(&m))
    os << " id=" << to_string(r->get_request_id()) << " topic=" << r->get_topic();
  if (auto* r = dynamic_cast<const SM::ConfigurationResponse*>(&m))
    os << " id=" << to_string(r->get_request_id()) << " description=" << r->get_description()
       << " text=" << r->get_text();
  if (auto* r = dynamic_cast<const SM::SnapshotComplete*>(&m))
    os << " id=" << to_string(r->get_request_id()) << " ott=" << r->get_one_time_topic()
       << " count=" << r->get_message_count();
  if (auto* r = dynamic_cast<const SM::SnapshotError*>(&m))
    os << " id=" << to_string(r->get_request_id()) << " ott=" << r->get_one_time_topic()
       << " message=" << r->get_error_message();
  // A built message starts with actual count 0, so all= stays 0 unless the expected count is also
  // 0.
  if (auto* r = dynamic_cast<const SM::RecoveryComplete*>(&m))
    os << " expected=" << r->get_expected_message_count()
       << " actual=" << r->get_actual_message_count() << " all=" << r->received_all_messages();
  return os.str();
}

// Each row reads a message back through getters, covering what printing masks or abridges: full
// one-time topics, raw IV bytes, ports and counts.
TEST(ServerMessages, GetterTable) {
  // Text form of v_bytes, a second id differing from U so the rows can tell which frame an id came
  // from.
  const std::string V = "100f0e0d-0c0b-0a09-0807-060504030201";
  std::string v_bytes;
  // Pushes the bytes 16, 15, ..., 1; the 0x10 branch yields the same value as i itself.
  for (int i = 16; i > 0; --i) v_bytes.push_back(static_cast<char>(i == 16 ? 0x10 : i));
  const struct {
    SM::Source source;
    std::vector<std::string> frames;
    std::string expected;
  } cases[] = {
      {SM::CONTROL, {header(2, 0, 11), U, "OK", "k0"}, "2/0/11 code=OK key=k0 error=0 id=" + UT},
      {SM::CONTROL,
       {header(1, 1, 12), v_bytes, "NO", "k1"},
       "1/1/12 code=NO key=k1 error=1 id=" + V},
      {SM::CONTROL,
       {header(1, 2, 13), U, "OK", "k2", "T2|", le16(0x1234), bytes({0xab}), bytes({0xcd, 0xef})},
       "1/2/13 code=OK key=k2 error=0 id=" + UT + " topic=T2| port=4660 identity= iv=ab ott=cdef"},
      {SM::CONTROL,
       {header(1, 2, 13), U, "NO", "k2", "T2|", le16(7), bytes({0xab}), bytes({0xcd})},
       "1/2/13 code=NO key=k2 error=1 id=" + UT + " topic=T2| port=0 identity= iv= ott="},
      {SM::CONTROL,
       {header(1, 3, 14), v_bytes, "FAIL", "k3"},
       "1/3/14 code=FAIL key=k3 error=1 id=" + V},
      {SM::CONTROL, {header(1, 4, 15), "bye"}, "1/4/15 reason=bye"},
      {SM::CONTROL,
       {header(1, 5, 16), "ott5", "OK", "k5", "T5|"},
       "1/5/16 code=OK key=k5 error=0 topic=T5| ott=ott5"},
      {SM::CONTROL,
       {header(1, 6, 17), "ott6", "NO", "k6", "T6|"},
       "1/6/17 code=NO key=k6 error=1 topic=T6| ott=ott6"},
      {SM::CONTROL,
       {header(1, 7, 18), U, "OK", "k7", "T7|", bytes({1, 2}), bytes({3, 4, 5})},
       "1/7/18 code=OK key=k7 error=0 id=" + UT + " topic=T7| iv=0102 ott=030405"},
      {SM::CONTROL,
       {header(1, 7, 18), U, "NO", "k7", "T7|", bytes({1, 2}), bytes({3})},
       "1/7/18 code=NO key=k7 error=1 id=" + UT + " topic=T7| iv= ott="},
      {SM::CONTROL,
       {header(1, 8, 19), v_bytes, "OK", "k8", "T8|"},
       "1/8/19 code=OK key=k8 error=0 id=" + V + " topic=T8|"},
      {SM::CONTROL,
       {header(1, 9, 20), U, "OK", "k9", "d9", "file\n"},
       "1/9/20 code=OK key=k9 error=0 id=" + UT + " description=d9 text=file\n"},
      {SM::CONTROL,
       {header(1, 9, 20), U, "NO", "k9", "d9", "file"},
       "1/9/20 code=NO key=k9 error=1 id=" + UT + " description=d9 text="},
      {SM::CONTROL, {header(3, 15, 21), v_bytes}, "3/15/21 id=" + V},
      {SM::STREAMING,
       {"S|", header(1, 2, 22), v_bytes, "ott-s", le32(70000)},
       "1/2/22 topic=S| id=" + V + " ott=ott-s count=70000"},
      {SM::STREAMING,
       {"S|", header(1, 3, 23), U, "ott-e", "late"},
       "1/3/23 topic=S| id=" + UT + " ott=ott-e message=late"},
      {SM::RECOVERY,
       {OTT, header(1, 1, 24), le32(9)},
       "1/1/24 topic=" + OTT + " expected=9 actual=0 all=0"},
  };
  // Every row must build; the row's expected text doubles as the failure label.
  for (const auto& c : cases) {
    auto msg = SM::ServerMessage::build(frames(c.frames), c.source);
    ASSERT_TRUE(msg) << c.expected;
    // From the rows: le16(0x1234) reads as port 4660, so the two-byte port is little-endian, and
    // le32(70000) reads as 70000; a non-OK code leaves port 0, IV, one-time topic and
    // configuration text empty though the frames are present.
    EXPECT_EQ(getters(*msg), c.expected);
  }
}

// A one-frame streaming message has no frame at header index 1; the log line must show its only
// frame length-prefixed, here [036] for the 36 characters of OTT, and masked to 0f0e.
TEST(ServerMessages, MessageWithoutHeaderIsLoggedWithItsTopicMasked) {
  // The lone frame of a streaming message is its topic, often a one-time topic.
  LogCapture capture;
  EXPECT_FALSE(SM::ServerMessage::build(frames({OTT}), SM::STREAMING));
  EXPECT_TRUE(LogCapture::contains("Received message without header: \n[036] 0f0e...(masked)"))
      << LogCapture::joined();
  // The full topic must appear nowhere in the captured log, not in any line.
  EXPECT_FALSE(LogCapture::contains(OTT)) << LogCapture::joined();
}

TEST(ServerMessages, PrintedFormsKeepOneTimeTopicsOut) {
  // Printed forms go into logs; a one-time topic in clear would let a reader
  // of the log subscribe in the consumer's place.
  const std::string ott = "ott-in-clear-5be1";
  // Request id for the streaming rows; its value is not checked here.
  const std::string id = uuid_bytes();
  // Subscribe and unsubscribe responses, control types 5 and 6, carry the one-time topic in the
  // frame right after the header.
  const std::vector<std::vector<std::string>> control = {{header(1, 5, 1), ott, "OK", "", "T|"},
                                                         {header(1, 6, 1), ott, "OK", "", "T|"}};
  for (const auto& f : control) {
    auto msg = SM::ServerMessage::build(frames(f), SM::CONTROL);
    ASSERT_TRUE(msg);
    // The clear value must be absent and only its four-character prefix may appear, followed by
    // the mask marker.
    EXPECT_EQ(print(*msg).find(ott), std::string::npos) << print(*msg);
    EXPECT_NE(print(*msg).find(" one time topic [ott-...(masked)]"), std::string::npos)
        << print(*msg);
  }
  // In streaming rows the value is both the topic frame and the one-time topic frame, so both
  // printed fields must hide it.
  const std::vector<std::vector<std::string>> streaming = {{ott, header(1, 2, 1), id, ott, le32(1)},
                                                           {ott, header(1, 3, 1), id, ott, "late"}};
  for (const auto& f : streaming) {
    auto msg = SM::ServerMessage::build(frames(f), SM::STREAMING);
    ASSERT_TRUE(msg);
    EXPECT_EQ(print(*msg).find(ott), std::string::npos) << print(*msg);
  }
  // In recovery the topic itself is the one-time topic, given as valid uuid text because
  // RecoveryComplete rejects anything else.
  auto rc = SM::ServerMessage::build(frames({OTT, header(1, 1, 1), le32(0)}), SM::RECOVERY);
  ASSERT_TRUE(rc);
  EXPECT_EQ(print(*rc).find(OTT), std::string::npos) << print(*rc);
}

// has_error is false only for exactly OK: lower case, a trailing blank, empty and an embedded NUL
// all count as errors, while get_response_code returns the frame unchanged. The s literal keeps
// the NUL, giving a three-byte code.
TEST(ServerMessages, ResponseCodeIsExactlyOK) {
  const struct {
    std::string code;
    bool error;
  } cases[] = {{"OK", false}, {"ok", true}, {"OK ", true}, {"", true}, {"OK\0"s, true}};
  for (const auto& c : cases) {
    auto msg = SM::ServerMessage::build(frames({ctl(0), U, c.code, ""}), SM::CONTROL);
    ASSERT_TRUE(msg);
    // dynamic_pointer_cast returns null if build chose another class, so the assert also checks
    // that type 0 yields a LoginResponse.
    auto login = std::dynamic_pointer_cast<SM::LoginResponse>(msg);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->has_error(), c.error) << "[" << c.code << "]";
    EXPECT_EQ(login->get_response_code(), c.code);
    EXPECT_EQ(boost::uuids::to_string(login->get_request_id()), UT);
  }
}

// An OK subscribe permission carries port, IV and one-time topic as separate frames; identity is
// empty for this eight-frame form.
TEST(ServerMessages, TypedGettersOfTheGrants) {
  auto msg = SM::ServerMessage::build(
      frames({ctl(2), U, "OK", "", "T|", le16(80), bytes({1, 2}), bytes({3})}), SM::CONTROL);
  auto perm = std::dynamic_pointer_cast<SM::SubscribePermissionResponse>(msg);
  ASSERT_TRUE(perm);
  EXPECT_EQ(perm->get_port(), 80);
  EXPECT_EQ(perm->get_iv(), (std::vector<unsigned char>{1, 2}));
  EXPECT_EQ(perm->get_one_time_topic(), (std::vector<unsigned char>{3}));
  EXPECT_TRUE(perm->get_identity().empty());
  EXPECT_EQ(perm->get_type(), SM::SUBSCRIBE_PERMISSION_RESPONSE);

  // Bytes 0x00,0x50 give 20480 (0x5000), not 80, so the port frame is read low byte first; empty
  // IV and one-time topic frames are accepted with an OK code.
  auto big = std::dynamic_pointer_cast<SM::SubscribePermissionResponse>(SM::ServerMessage::build(
      frames({ctl(2), U, "OK", "", "T|", bytes({0x00, 0x50}), "", ""}), SM::CONTROL));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get_port(), 20480);

  // A refused grant that stops after the topic frame still builds, with port 0 and no IV.
  auto refused = std::dynamic_pointer_cast<SM::SubscribePermissionResponse>(
      SM::ServerMessage::build(frames({ctl(2), U, "NO", "", "T|"}), SM::CONTROL));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_port(), 0);
  EXPECT_TRUE(refused->get_iv().empty());

  // The sixth frame is present but dropped because the code is not OK.
  auto conf = std::dynamic_pointer_cast<SM::ConfigurationResponse>(
      SM::ServerMessage::build(frames({ctl(9), U, "NO", "", "d", "ignored"}), SM::CONTROL));
  ASSERT_TRUE(conf);
  EXPECT_TRUE(conf->get_text().empty()) << "an error answer never carries file text";
}

// Unlike the five-frame OK case, which logs an out-of-bounds index, four frames fail with no log
// line at all, so a caller sees only the null result.
TEST(ServerMessages, FourFrameSubscribePermissionFailsWithoutItsOwnLine) {
  LogCapture capture;
  EXPECT_FALSE(SM::ServerMessage::build(frames({ctl(2), U, "OK", ""}), SM::CONTROL));
  EXPECT_TRUE(LogCapture::lines().empty()) << LogCapture::joined();
}

// A built message starts with actual count 0, so 0 of the 3 expected is incomplete until the count
// is set to 3.
TEST(ServerMessages, RecoveryCompleteCountsAndBuildMatchesDirectParse) {
  auto msg = std::dynamic_pointer_cast<SM::RecoveryComplete>(
      SM::ServerMessage::build(frames({OTT, header(1, 1, 9), le32(3)}), SM::RECOVERY));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->get_expected_message_count(), 3u);
  EXPECT_FALSE(msg->received_all_messages());
  msg->set_actual_message_count(3);
  EXPECT_TRUE(msg->received_all_messages());

  // The recovery channel decodes the header itself and parses directly.
  const std::string h = header(1, 1, 9);
  // parse takes an already decoded header together with the full frame list, which still holds the
  // header at index 1.
  MsgHeader hdr;
  hdr.deserialize(reinterpret_cast<const unsigned char*>(h.data()), h.size());
  SM::RecoveryComplete direct;
  // With an expected count of 0, a fresh parse already counts as complete.
  ASSERT_TRUE(direct.parse(hdr, frames({OTT, h, le32(0)})));
  EXPECT_TRUE(direct.received_all_messages());
  EXPECT_EQ(direct.get_topic(), OTT);
  EXPECT_EQ(direct.get_timestamp(), 9);
}

// Unknown type numbers print as their decimal value, and names are looked up per source, so 7
// names nothing for recovery. The header index follows frame order: control messages start with
// the header, streaming and recovery messages with a topic.
TEST(ServerMessages, TypeNames) {
  EXPECT_EQ(SM::ServerMessage::to_string(12, SM::CONTROL), "12");
  EXPECT_EQ(SM::ServerMessage::to_string(15, SM::CONTROL), "HEARTBEAT");
  EXPECT_EQ(SM::ServerMessage::to_string(2, SM::STREAMING), "SNAPSHOT_COMPLETE");
  EXPECT_EQ(SM::ServerMessage::to_string(1, SM::RECOVERY), "RECOVERY_COMPLETE");
  EXPECT_EQ(SM::ServerMessage::to_string(7, SM::RECOVERY), "7");
  EXPECT_EQ(SM::ServerMessage::get_header_frame_index(SM::CONTROL), 0u);
  EXPECT_EQ(SM::ServerMessage::get_header_frame_index(SM::STREAMING), 1u);
  EXPECT_EQ(SM::ServerMessage::get_header_frame_index(SM::RECOVERY), 1u);
}

TEST(ServerMessages, LocallyBuiltMessages) {
  // Taken before construction, so the stamp a local message gets must be at least this value.
  const long before = MsgHeader::now();
  // A locally built message is stamped at construction rather than from frames, and prints with
  // version 1 like a decoded one.
  SM::ForceDisconnect fd("X");
  EXPECT_GE(fd.get_timestamp(), before);
  EXPECT_EQ(print(fd), "{ version [1] control type [FORCE_DISCONNECT] timestamp [" +
                           std::to_string(fd.get_timestamp()) + "] reason [X] }");

  // Source and type come from the class itself, since no frames are involved.
  SM::SnapshotError se(SM::NIL_UUID, OTT, "late");
  EXPECT_EQ(se.get_source(), SM::STREAMING);
  EXPECT_EQ(se.get_type(), SM::SNAPSHOT_ERROR);
  EXPECT_EQ(se.get_error_message(), "late");

  // No response code is supplied, so the code is empty and has_error is true, the same rule as an
  // empty code frame.
  SM::LoginResponse local(SM::NIL_UUID);
  EXPECT_TRUE(local.has_error()) << "a locally built response has an empty code";
  // Expected count 0 with actual 0 counts as all received.
  SM::RecoveryComplete rc(OTT, 0);
  EXPECT_TRUE(rc.received_all_messages());
  EXPECT_EQ(rc.get_topic(), OTT);
}

}  // namespace
