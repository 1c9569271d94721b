// RT message: field table behaviour, wire layout (golden bytes), refusal of
// malformed input and the text dump.
#include <vorn/RT_Message.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rt_log_capture.h"

using vorn::RT_Message;
using rttest::hex;
using rttest::LogCapture;

namespace {

// Serializes m and checks both the status and that the count n equals size(). The buffer has 16
// spare bytes past size() and is cut back to n, so the result holds exactly what serialize
// reported writing.
std::string wire(const RT_Message& m) {
  std::string out(m.size() + 16, '\0');
  unsigned int n = 0;
  EXPECT_EQ(m.serialize(&out[0], &n), vorn::RT_NO_ERROR);
  EXPECT_EQ(n, m.size());
  out.resize(n);
  return out;
}

// Builds the value from the reported length, so empty values keep their exact bytes. A null
// pointer from get becomes "<absent>", which lets a test tell a missing field from an empty one.
std::string value(const RT_Message& m, int fid) {
  int len = 0;
  const char* p = m.get(fid, &len);
  return p ? std::string(p, static_cast<size_t>(len)) : std::string("<absent>");
}

// Collects fids in iteration order, which tests compare against the order of append and set calls.
std::vector<int> fid_order(const RT_Message& m) {
  std::vector<int> v;
  for (const auto& f : m) v.push_back(f.fid);
  return v;
}

// Sets every header text and flag and adds three kinds of field: a plain value, an empty one (fid
// 25), and a 255-byte one at fid 9000. 255 bytes is the longest value append accepts, as
// OverlongValuesAreRefused shows.
RT_Message full_message() {
  RT_Message m;
  m.set_tag(-7).set_key("IBM.N");
  m.set_error(vorn::RT_E_NOT_FOUND, "no such record");
  m.set_stale(true, "feed down");
  m.set_permissions("u1:hostA");
  m.set_aggregated(true);
  m.append(22, "150.25");
  m.append(25, "");
  m.append(9000, std::string(255, 'x').c_str(), 255);
  return m;
}

}  // namespace

// A message with no key, texts or fields still serializes to a fixed 11-byte header, and this
// golden string pins that header.
TEST(RtMessage, EmptyMessageIsElevenBytes) {
  RT_Message m;
  EXPECT_EQ(m.size(), 11u);
  EXPECT_EQ(hex(wire(m)), "00 00 00 00 00 66 00 00 00 01 00");
}

// The fids 1 and 2 are written low byte first, as 01 00 and 02 00, and each value follows with its
// length byte in front of it.
TEST(RtMessage, FidListIsLittleEndian) {
  RT_Message m;
  m.append(1, "a");
  m.append(2, "bc");
  EXPECT_EQ(hex(wire(m)), "00 00 00 00 00 66 00 00 00 0A 02 01 00 02 00 01 61 02 62 63");
}

TEST(RtMessage, FullRoundTripKeepsEverything) {
  const RT_Message m = full_message();
  const std::string w = wire(m);
  RT_Message r;
  // r is given an extra field and a key first, so a passing test also shows that deserialize
  // replaces prior content instead of merging with it.
  r.append(99, "old field");
  r.set_key("OLD");
  ASSERT_EQ(r.deserialize(w.data(), static_cast<unsigned>(w.size())), vorn::RT_NO_ERROR);
  EXPECT_EQ(r.get_tag(), -7);
  EXPECT_EQ(r.get_error(), vorn::RT_E_NOT_FOUND);
  EXPECT_EQ(r.get_flags(), m.get_flags());
  EXPECT_STREQ(r.get_key(nullptr), "IBM.N");
  EXPECT_STREQ(r.get_error_description(nullptr), "no such record");
  EXPECT_STREQ(r.get_stale_reason(nullptr), "feed down");
  EXPECT_STREQ(r.get_permissions(nullptr), "u1:hostA");
  EXPECT_EQ(fid_order(r), (std::vector<int>{22, 25, 9000}));
  EXPECT_FALSE(r.exists(99));
  EXPECT_EQ(value(r, 25), "");
  EXPECT_EQ(value(r, 9000), std::string(255, 'x'));
  // A successful parse sets the message time. UnderflowAndOverflowAreRefusedAndLogged shows it
  // stays 0 after a refusal.
  EXPECT_NE(r.get_msg_time(), 0u);
  // Re-serializing the parsed copy must reproduce the original bytes exactly.
  EXPECT_EQ(wire(r), w);
}

TEST(RtMessage, CopiesAreDeep) {
  RT_Message a = full_message();
  RT_Message b(a);
  // Changing the copy must leave a's field 22 and key untouched. The assignment after that must
  // make a byte-identical to b.
  b.set(22, "1");
  b.set_key("X");
  EXPECT_EQ(value(a, 22), "150.25");
  EXPECT_STREQ(a.get_key(nullptr), "IBM.N");
  a = b;
  EXPECT_EQ(wire(a), wire(b));
}

TEST(RtMessage, TheFieldLimitIs254) {
  RT_Message m;
  // 254 new fields are accepted. The next new fid is refused by both append and set, and the
  // refusal leaves the serialized bytes unchanged.
  for (int i = 0; i < 254; ++i) ASSERT_EQ(m.append(i + 1, "v"), vorn::RT_NO_ERROR);
  const std::string before = wire(m);
  EXPECT_EQ(m.append(1000, "v"), vorn::RT_E_LIMIT);
  EXPECT_EQ(m.set(1000, "v"), vorn::RT_E_LIMIT);
  EXPECT_EQ(wire(m), before);
  // set on an existing fid adds no field, so it still succeeds at the limit, even when the value
  // grows.
  EXPECT_EQ(m.set(5, "a longer value"), vorn::RT_NO_ERROR);
  EXPECT_EQ(value(m, 5), "a longer value");
  EXPECT_EQ(m.count(), 254);
}

TEST(RtMessage, OverlongValuesAreRefused) {
  RT_Message m;
  const std::string big(256, 'z');
  // 256 bytes is one over the 255 accepted in full_message. Both entry points refuse it and add no
  // field.
  EXPECT_EQ(m.append(1, big.c_str()), vorn::RT_E_INVAL);
  EXPECT_EQ(m.set(1, big.c_str()), vorn::RT_E_INVAL);
  EXPECT_EQ(m.count(), 0);
}

TEST(RtMessage, SetKeepsOrMovesTheFieldAndSerializesWithoutGaps) {
  RT_Message m;
  m.append(1, "aaaa");
  m.append(2, "bbbb");
  m.append(3, "cccc");
  m.set(1, "x");  // shorter: stays in place, leaves a spare tail
  EXPECT_EQ(fid_order(m), (std::vector<int>{1, 2, 3}));
  m.set(2, "a much longer value");  // moves to the end
  EXPECT_EQ(fid_order(m), (std::vector<int>{1, 3, 2}));
  // The round trip shows that the spare tail left by the shorter set, and the space left by the
  // moved field, are not written to the wire.
  RT_Message r;
  const std::string w = wire(m);
  ASSERT_EQ(r.deserialize(w.data(), static_cast<unsigned>(w.size())), vorn::RT_NO_ERROR);
  EXPECT_EQ(value(r, 1), "x");
  EXPECT_EQ(value(r, 2), "a much longer value");
  EXPECT_EQ(value(r, 3), "cccc");
  // A shorter set followed by erase of that field keeps size() honest.
  m.set(3, "c");
  m.erase(3);
  EXPECT_EQ(wire(m).size(), m.size());
  // Shrinking a value to empty is the extreme case of a shorter set, and size() must still match
  // the bytes written.
  m.set(1, "");
  EXPECT_EQ(wire(m).size(), m.size());
}

TEST(RtMessage, SetMayTakeItsValueFromTheMessageItself) {
  RT_Message m;
  m.append(1, "abc");
  m.append(2, "x");
  int len = 0;
  const char* own = m.get(1, &len);
  // own points into m's own storage, so set must copy those three bytes correctly even while it
  // rewrites field 2 in that same storage.
  ASSERT_EQ(m.set(2, own, len), vorn::RT_NO_ERROR);
  EXPECT_EQ(value(m, 2), "abc");
}

TEST(RtMessage, DuplicateFidsAndSharedHashSlots) {
  RT_Message m;
  // A duplicate fid adds a second field, and get returns the later one. After fid 519 (7 + 512) is
  // appended, get(7) returns "first" again. count still includes all three fields.
  m.append(7, "first");
  m.append(7, "second");
  EXPECT_EQ(value(m, 7), "second");
  m.append(7 + 512, "other");
  EXPECT_EQ(value(m, 7), "first");
  EXPECT_EQ(value(m, 7 + 512), "other");
  EXPECT_EQ(m.count(), 3);
}

TEST(RtMessage, EraseAndSixteenBitFids) {
  RT_Message m;
  m.append(5, "v");
  m.erase(5);
  EXPECT_FALSE(m.exists(5));
  // Fid 70000 is accepted, yet exists(70000) is false, since fids are sixteen-bit as the test name
  // says. Index 3 is past the last field, so get_by_idx returns null and sets both out-parameters
  // to 0.
  EXPECT_EQ(m.append(70000, "v"), vorn::RT_NO_ERROR);
  EXPECT_FALSE(m.exists(70000));
  int fid = -1, len = -1;
  EXPECT_EQ(m.get_by_idx(3, &fid, &len), nullptr);
  EXPECT_EQ(fid, 0);
  EXPECT_EQ(len, 0);
}

TEST(RtMessage, TextFlagsFollowTheirSetters) {
  RT_Message m;
  // An error code of RT_NO_ERROR leaves only MSG_CLOSED set, hides the description and adds
  // nothing to the 11-byte size.
  m.set_error(vorn::RT_NO_ERROR, "kept but hidden");
  EXPECT_EQ(m.get_flags(), RT_Message::MSG_CLOSED);
  EXPECT_STREQ(m.get_error_description(nullptr), "");
  EXPECT_EQ(m.size(), 11u);
  m.set_permissions("p");
  EXPECT_TRUE(m.is_permissioned());
  // An empty permissions text clears is_permissioned.
  m.set_permissions("");
  EXPECT_FALSE(m.is_permissioned());
  m.set_stale(true, "why");
  // After set_stale(false) the reason reads back empty, and a later set_stale(true) with a reason
  // shows it again.
  m.set_stale(false, nullptr);
  EXPECT_STREQ(m.get_stale_reason(nullptr), "");
  m.set_stale(true, "why");
  EXPECT_STREQ(m.get_stale_reason(nullptr), "why");
  // Setting the response flag also makes is_complete true.
  m.set_response_flag(true);
  EXPECT_TRUE(m.is_response() && m.is_complete());
}

TEST(RtMessage, ErrorFlagWithCodeZeroSurvivesARoundTrip) {
  // Flags 0x80 with error code 0 and an empty description.
  const unsigned char in[] = {0, 0, 0, 1, 0x80, 0x66, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  RT_Message m;
  // The error flag is honoured even with a zero code. Re-serializing gives back the same 15 bytes,
  // so the flag, not the code, keeps the error part in the message.
  ASSERT_EQ(m.deserialize(in, sizeof in), vorn::RT_NO_ERROR);
  EXPECT_TRUE(m.is_error());
  EXPECT_EQ(m.get_error(), vorn::RT_NO_ERROR);
  EXPECT_EQ(wire(m), std::string(reinterpret_cast<const char*>(in), sizeof in));
}

TEST(RtMessage, FormatMarkerIsNotChecked) {
  std::string w = wire(full_message());
  // deserialize accepts any value in byte 5, and serialize writes 0x66 there again. That is why
  // the expected bytes are restored before comparing.
  w[5] = 0x12;
  RT_Message m;
  ASSERT_EQ(m.deserialize(w.data(), static_cast<unsigned>(w.size())), vorn::RT_NO_ERROR);
  w[5] = 0x66;
  EXPECT_EQ(wire(m), w);
}

TEST(RtMessage, UnderflowAndOverflowAreRefusedAndLogged) {
  LogCapture logs;
  const std::string w = wire(full_message());
  RT_Message m;
  std::string longer = w + 'x';
  // One byte past the message is reported as underflow at warn level. One byte short is reported
  // as overflow at error level. Both return RT_E_PROTOCOL.
  EXPECT_EQ(m.deserialize(longer.data(), static_cast<unsigned>(longer.size())),
            vorn::RT_E_PROTOCOL);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_WARN, "Parse underflow! "), 1);
  // A refused parse leaves the message time at 0.
  EXPECT_EQ(m.get_msg_time(), 0u);
  EXPECT_EQ(m.deserialize(w.data(), static_cast<unsigned>(w.size() - 1)), vorn::RT_E_PROTOCOL);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "Parse overflow! "), 1);
  // A null buffer is an argument error, not a protocol error.
  EXPECT_EQ(m.deserialize(nullptr, 3), vorn::RT_E_INVAL);
}

TEST(RtMessage, EveryTruncationIsAnErrorAndKeepsTheOldFields) {
  const std::string w = wire(full_message());
  // Every prefix of a valid message, from 0 bytes up to one byte short, must be refused. The
  // refusal must keep the field held before the call, so a failed parse does not replace existing
  // content.
  for (size_t cut = 0; cut < w.size(); ++cut) {
    RT_Message m;
    m.append(1, "keep");
    EXPECT_EQ(m.deserialize(w.data(), static_cast<unsigned>(cut)), vorn::RT_E_PROTOCOL) << cut;
    EXPECT_EQ(value(m, 1), "keep") << cut;
  }
}

TEST(RtMessage, MalformedCountsAndValuesAreRefused) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  // Each case breaks one length or count relation in a hand-built input. Every case must be
  // refused and leave the message with no fields.
  const std::vector<Case> cases = {
      {"data length 0", {0, 0, 0, 0, 0, 0x66, 0, 0, 0, 0}},
      {"fid list beyond data length", {0, 0, 0, 0, 0, 0x66, 0, 0, 0, 2, 1, 1, 0}},
      {"value runs past data", {0, 0, 0, 0, 0, 0x66, 0, 0, 0, 5, 1, 1, 0, 5, 'a'}},
      {"fewer values than fids", {0, 0, 0, 0, 0, 0x66, 0, 0, 0, 7, 2, 1, 0, 2, 0, 1, 'a'}},
      {"bytes left after the values", {0, 0, 0, 0, 0, 0x66, 0, 0, 0, 6, 1, 1, 0, 1, 'a', 'b'}},
      {"key length past end", {0, 0, 0, 0, 0, 0x66, 0, 9, 'k'}},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    RT_Message m;
    EXPECT_EQ(m.deserialize(c.bytes.data(), static_cast<unsigned>(c.bytes.size())),
              vorn::RT_E_PROTOCOL)
        << c.name;
    EXPECT_EQ(m.count(), 0) << c.name;
  }
  // The data_len == 0 line is logged for exactly two of the six cases. The needle matches the
  // library's own spelling of that line.
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "msg deserialzation data_len == 0 for msg: "), 2);
}

TEST(RtMessage, AFieldCountAboveTheLimitIsRefused) {
  // 255 fids, each with an empty value: D = 1 + 510 + 255.
  std::vector<unsigned char> b = {0, 0, 0, 0, 0, 0x66, 0, 0};
  // D counts the field-count byte, two bytes per fid and one length byte per empty value: 1 + 510
  // + 255 = 766. The next two pushes write it most significant byte first.
  const unsigned d = 1 + 2 * 255 + 255;
  b.push_back(static_cast<unsigned char>(d >> 8));
  b.push_back(static_cast<unsigned char>(d));
  // A count of 255 is one above the 254 fields a message accepts.
  b.push_back(255);
  for (int i = 0; i < 255; ++i) {
    // Fids 0 to 254, low byte first, with a zero high byte.
    b.push_back(static_cast<unsigned char>(i));
    b.push_back(0);
  }
  for (int i = 0; i < 255; ++i) b.push_back(0);
  RT_Message m;
  LogCapture logs;
  EXPECT_EQ(m.deserialize(b.data(), static_cast<unsigned>(b.size())), vorn::RT_E_PROTOCOL);
  EXPECT_EQ(m.count(), 0);
}

TEST(RtMessageDump, NewMessage) {
  std::ostringstream os;
  os << RT_Message();
  // A fresh message dumps tag 0, an empty key, error 0 and Size = 11, the same size as the empty
  // wire form.
  EXPECT_EQ(os.str(), "  T:0 K: E:0 Flags:AGB\n  NumFids = 0 Size = 11\n");
}

TEST(RtMessageDump, FieldsWithoutAFieldMap) {
  RT_Message m;
  m.append(22, "12345");
  m.append(23, "");
  m.append(24, "a\nb");
  std::ostringstream os;
  os << m;
  // Values are printed raw, so the newline inside "a\nb" splits that dump line. An empty value
  // prints {} with "Size = 0", while non-empty values print "Size=".
  EXPECT_EQ(os.str(),
            "  T:0 K: E:0 Flags:AGB\n  NumFids = 3 Size = 28\n"
            "     {NOMAP}[22] Val = 12345 Size=5\n"
            "     {NOMAP}[23] Val = {} Size = 0\n"
            "     {NOMAP}[24] Val = a\nb Size=3\n");
}

TEST(RtMessageDump, EveryFlag) {
  RT_Message m;
  m.set_tag(3).set_key("K");
  m.set_error(vorn::RT_E_ACCESS, "denied");
  m.set_complete(true)
      .set_stale(true, "old")
      .set_permissions("P")
      .set_aggregated(true)
      .set_aggregatable(false);
  std::ostringstream os;
  os << m;
  // The error code prints as a number, and each set text gets its own line. Size is taken from
  // size() instead of being fixed in the test.
  EXPECT_EQ(os.str(),
            "  T:3 K:K E:-64 Flags:ERR:FIN:CMP:STL:PER:AGD\n"
            "  error desc-> denied\n  stale reas-> old\n  permissions-> P\n"
            "  NumFids = 0 Size = " +
                std::to_string(m.size()) + "\n");
}

// A text past the 16-bit length field must not leak its tail into the wire as
// if it were the rest of the message: what is written parses back as written.
TEST(RtMessage, OversizeTextsStayInsideTheirLengthField) {
  // 65536 + 11 bytes is more than a sixteen-bit length holds. Each setter in turn receives it, a
  // field is added, and the message must serialize to exactly size() bytes and parse back with
  // that one field.
  const std::string big(65536 + 11, 'k');
  struct Case {
    const char* what;
    void (*set)(RT_Message&, const std::string&);
  };
  const Case cases[] = {
      {"key", [](RT_Message& m,
                 const std::string& s) { m.set_key(s.data(), static_cast<int>(s.size())); }},
      {"perms",
       [](RT_Message& m, const std::string& s) {
         m.set_permissions(s.data(), static_cast<int>(s.size()));
       }},
      {"stale",
       [](RT_Message& m, const std::string& s) {
         m.set_stale(true, s.data(), static_cast<int>(s.size()));
       }},
      {"error",
       [](RT_Message& m, const std::string& s) {
         m.set_error(vorn::RT_E_PROTOCOL, s.data(), static_cast<int>(s.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RT_Message m;
    c.set(m, big);
    m.append(7, "v", 1);
    // The buffer has no spare bytes past size(), so any write beyond it would not match n.
    std::string out(m.size(), '\0');
    unsigned int n = 0;
    ASSERT_EQ(m.serialize(&out[0], &n), vorn::RT_NO_ERROR);
    ASSERT_EQ(n, m.size());
    RT_Message back;
    LogCapture quiet;
    ASSERT_EQ(back.deserialize(out.data(), n), vorn::RT_NO_ERROR);
    EXPECT_EQ(back.count(), 1);
    int len = 0;
    // For the key case the parsed length must fit the sixteen-bit field. For the other cases the
    // key was never set.
    back.get_key(&len);
    EXPECT_LE(len, 65535);
  }
}
