// Encoding-independent behaviour of MD_Message: factories, the preferred
// protocol file, generic access, getWND, copyMsg, iteration and diagnostics.
#include "md_test_support.h"

#include <MD/IterMap.h>
#include <MD/MD_Message.h>
#include <MD/MsgT.h>
#include <MD/mInt.h>

#include <cmath>
#include <limits>

using namespace mdtest;
using MD::MD_Message;

namespace {

class MessageTest : public StandardDictionary {};

// Each case gives raw bytes and the protocol expected back, with -1 meaning createFromBytes must
// return null. Only the leading bytes 0x06, 0x46 and 0x01 are recognised, giving mInt, MsgT and
// IterMap; 0x00, 0x02, 0x03, 0x05 and 0xFF give nothing, even when more bytes follow, as in "05 01
// 02".
TEST_F(MessageTest, CreateFromBytesPicksTheEncodingByTheFirstByte) {
  struct Case {
    Bytes bytes;
    int protocol;  // -1: no message
  } cases[] = {
      {hex("06"), MD::PROTOCOLS::MINT},
      {hex("46 00 00 00"), MD::PROTOCOLS::MSGT},
      {hex("01"), MD::PROTOCOLS::ITERMAP},
      {hex("00"), -1},
      {hex("02"), -1},
      {hex("03"), -1},
      {hex("05 01 02"), -1},
      {hex("FF"), -1},
  };
  for (const Case& c : cases) {
    // createFromBytes takes a 32-bit length, hence the cast from size().
    auto m = MD_Message::createFromBytes(c.bytes.data(), uint32_t(c.bytes.size()));
    if (c.protocol < 0) {
      EXPECT_EQ(m, nullptr) << to_hex(c.bytes);
    } else {
      ASSERT_NE(m, nullptr) << to_hex(c.bytes);
      EXPECT_EQ(m->protocol(), c.protocol);
      // A header with no fields parses to an empty message, and serialising it gives back exactly
      // the input bytes.
      EXPECT_TRUE(m->empty());
      EXPECT_EQ(bytes_of(*m), c.bytes);
    }
  }
}

// A zero length with a valid protocol byte, and a null pointer with a nonzero length, must both
// yield null.
TEST_F(MessageTest, CreateFromBytesOfNothingYieldsNoMessage) {
  const uint8_t b = 6;
  EXPECT_EQ(MD_Message::createFromBytes(&b, 0), nullptr);
  EXPECT_EQ(MD_Message::createFromBytes(nullptr, 5), nullptr);
}

TEST_F(MessageTest, CreateFromPBWritesTheHeaderAlone) {
  // The header alone is four bytes for MsgT (70 is 0x46) and one byte for IterMap and mInt; any
  // other protocol number, including 0 and 255, yields null.
  EXPECT_EQ(bytes_of(*MD_Message::createFromPB(70)), hex("46 52 56 31"));
  EXPECT_EQ(bytes_of(*MD_Message::createFromPB(1)), hex("01"));
  EXPECT_EQ(bytes_of(*MD_Message::createFromPB(6)), hex("06"));
  for (uint8_t pb : {0, 2, 3, 5, 7, 71, 255})
    EXPECT_EQ(MD_Message::createFromPB(pb), nullptr) << int(pb);
}

// With initial true, the first call decides the answer (6 here) and every later initial call
// repeats it. With initial false, the file is read again each time. "262" and "  -250 junk" both
// give 6, matching a reduction to the low byte (262 = 256 + 6, -250 + 256 = 6). "0", "71", text
// and an empty file leave the remembered value unchanged. "2" is remembered, but no message exists
// for it, so calls return null until the file changes.
TEST_F(MessageTest, PreferredProtocolFollowsTheFileAndRemembersTheLastGoodValue) {
  TempDir dir;
  // The file is looked up as message/preferred.conf under CONFIG_PATH, so pointing that at a fresh
  // directory controls what is read.
  ScopedEnv env("CONFIG_PATH", dir.path().string().c_str());
  // Null maps to -1, so a refused protocol compares as an int in the table below.
  auto proto = [](bool initial) {
    auto m = MD_Message::createPreferred(initial);
    return m ? int(m->protocol()) : -1;
  };
  dir.write("message/preferred.conf", "6\n");
  EXPECT_EQ(proto(true), 6);
  struct Step {
    const char* content;
    int expected;
  } steps[] = {{"70", 70},  {"262", 6}, {"  -250 junk", 6}, {"0", 6},  {"71", 6},
               {"word", 6}, {"", 6},    {"1", 1},           {"2", -1}, {"abc", -1}};
  for (const Step& s : steps) {
    dir.write("message/preferred.conf", s.content);
    EXPECT_EQ(proto(false), s.expected) << '"' << s.content << '"';
    EXPECT_EQ(proto(true), 6);  // fixed by the first call
  }
  fs::remove(dir.path() / "message/preferred.conf");
  EXPECT_EQ(proto(false), -1);  // the last accepted value, 2
  dir.write("message/preferred.conf", "6");
  EXPECT_EQ(proto(false), 6);
}

// Generic add, update and get convert through the dictionary type of each id, and each encoding
// must give the same answers. Conversion lets the text "1.5" fill DOUBLE 30. Unknown ids, types
// without an accessor, duplicate adds and an int update of a BUFFER all return false.
TEST_F(MessageTest, VariantAccessGoesByTheDictionaryType) {
  for (uint8_t pb : {1, 6, 70}) {
    auto m = MD_Message::createFromPB(pb);
    // v starts at 77, so a get that wrote nothing would show up.
    MD::MD_Variant v(77);
    EXPECT_TRUE(m->add(10, MD::MD_Variant(5)));
    EXPECT_TRUE(m->add(20, MD::MD_Variant("text")));
    EXPECT_TRUE(m->add(40, MD::MD_Variant::CreateBuffer("\x01\x02", 2)));
    EXPECT_TRUE(m->add(80, MD::MD_Variant(MD::MD_DateTime(20240131, 1, 2))));
    EXPECT_TRUE(m->update(10, MD::MD_Variant(6)));
    EXPECT_FALSE(m->add(99, MD::MD_Variant(1)));     // unknown id
    EXPECT_FALSE(m->add(90, MD::MD_Variant(1)));     // SHORT has no accessor
    EXPECT_TRUE(m->add(30, MD::MD_Variant("1.5")));  // converted with the casts
    EXPECT_FALSE(m->add(20, MD::MD_Variant(1)));     // present already
    EXPECT_FALSE(m->update(40, MD::MD_Variant(1)));  // no block to point at
    ASSERT_TRUE(m->get(10, v));
    EXPECT_EQ(v, MD::MD_Variant(6));
    ASSERT_TRUE(m->get(20, v));
    EXPECT_EQ(v.CastString(), "text");
    ASSERT_TRUE(m->get(40, v));
    EXPECT_EQ(v.type, MD::BUFFER);
    EXPECT_EQ(v.len(), 2u);
    ASSERT_TRUE(m->get(80, v));
    EXPECT_EQ(v.DateTime().date(), 20240131);
    // A failed get must leave the variant exactly as it was.
    MD::MD_Variant untouched(123);
    EXPECT_FALSE(m->get(90, untouched));
    EXPECT_EQ(untouched, MD::MD_Variant(123));
    EXPECT_FALSE(m->get(99, untouched));
  }
}

// getWND(whole, num, denom) returns false only when none of its fields is present, and then leaves
// r unchanged. A whole of 12 alone gives 12.0. A numerator of 25 alone gives 0.25, matching a
// division by 100. A denominator of 0 with numerator 1 gives positive infinity.
TEST_F(MessageTest, GetWNDCombinesWhatIsPresent) {
  auto m = MD_Message::createFromPB(6);
  double r = -1;
  EXPECT_FALSE(m->getWND(100, 101, 102, r));
  EXPECT_EQ(r, -1);
  m->addInt(100, 12);
  ASSERT_TRUE(m->getWND(100, 101, 102, r));
  EXPECT_EQ(r, 12.0);
  auto n = MD_Message::createFromPB(6);
  n->addInt(101, 25);
  ASSERT_TRUE(n->getWND(100, 101, 102, r));
  EXPECT_DOUBLE_EQ(r, 0.25);
  n->addInt(102, 0);
  n->updateInt(101, 1);
  ASSERT_TRUE(n->getWND(100, 101, 102, r));
  EXPECT_TRUE(std::isinf(r) && r > 0);
}

// The MsgT source's fields are copied onto each encoding. Id 20, already present, is updated to
// "new". Ids 10 and 30 are added. Id 50, present only in the destination, stays. That makes four
// fields in all.
TEST_F(MessageTest, CopyMsgAddsOrUpdatesAcrossEncodings) {
  auto src = MD_Message::createFromPB(70);
  src->addInt(10, 1);
  src->addString(20, "new");
  src->addDouble(30, 2.5);
  for (uint8_t pb : {1, 6, 70}) {
    auto dst = MD_Message::createFromPB(pb);
    dst->addString(20, "old value");
    dst->addChar(50, 'k');
    dst->copyMsg(*src);
    std::string s;
    int i = 0;
    double d = 0;
    char c = 0;
    ASSERT_TRUE(dst->getString(20, s));
    EXPECT_EQ(s, "new");
    ASSERT_TRUE(dst->getInt(10, i));
    EXPECT_EQ(i, 1);
    ASSERT_TRUE(dst->getDouble(30, d));
    EXPECT_EQ(d, 2.5);
    ASSERT_TRUE(dst->getChar(50, c));
    EXPECT_EQ(c, 'k');
    dst->copyMsg(*dst);  // copying onto itself changes nothing
    EXPECT_EQ(dst->fieldCount(), 4u);
  }
}

// Fields come back in the order their bytes were written, not sorted by id, so 20 comes before 10.
// Each element is an (id, variant) pair.
TEST_F(MessageTest, IterationVisitsFieldsInWireOrder) {
  auto m = MD_Message::createFromPB(6);
  EXPECT_TRUE(m->begin() == m->end());
  m->addString(20, "a");
  m->addInt(10, 3);
  // Building a vector from begin() and end() needs the iterator to act as an input iterator over
  // (id, variant) pairs.
  std::vector<std::pair<uint16_t, MD::MD_Variant>> seen(m->begin(), m->end());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 20);
  EXPECT_EQ(seen[0].second.CastString(), "a");
  EXPECT_EQ(seen[1].first, 10);
  EXPECT_EQ(seen[1].second.CastInt(), 3);
  auto it = m->begin();
  m->erase(20);  // the iterator keeps the ids it copied
  EXPECT_EQ(it->first, 20);
}

// In this dictionary, id 65535 is named END, and iteration halts when it reaches that id. Field
// 11, written after it, is never visited, so the count is 1. reload_text is static, so the test
// closes the message's scope and then puts the standard dictionary back for later tests.
TEST_F(MessageTest, IterationStopsAtTheEndMarkerId) {
  MD::MD_FieldMap::reload_text(TempDir().write("f.txt", "A 10 INT\nEND 65535 INT\nB 11 INT\n"));
  {
    auto m = MD_Message::createFromPB(6);
    m->addInt(10, 1);
    m->addInt(65535, 2);
    m->addInt(11, 3);
    int n = 0;
    for (auto it = m->begin(); it != m->end(); ++it) ++n;
    EXPECT_EQ(n, 1);
  }
  use_standard_dictionary();
}

// printError is protected in mInt, so a subclass exposes it. The expected text shows that id, type
// and size print in decimal (12, not C).
TEST_F(MessageTest, DiagnosticBlockShowsDecimalNumbers) {
  struct Probe : MD::mInt {
    Probe() : MD::mInt(true) {}
    void report() const { printError(4, 6, 12); }
  } probe;
  Stderr err;
  probe.report();
  EXPECT_EQ(err.take(), "  Field id:   4\n  Field type: 6\n  Field size: 12\n");
}

// 70000 characters is beyond the 65535 the MsgT test accepts. In every encoding, both add and
// update refuse the text, report it with the "MD_Message Error: " prefix, and leave field 20
// absent rather than storing a shortened string.
TEST_F(MessageTest, TextsLongerThanAViewAreRefusedNotCut) {
  const std::string huge(70000, 'x');
  for (uint8_t pb : {1, 6, 70}) {
    auto m = MD_Message::createFromPB(pb);
    Stderr err;
    EXPECT_FALSE(m->addString(20, huge));
    EXPECT_FALSE(m->updateString(20, huge.c_str()));
    EXPECT_NE(err.take().find("MD_Message Error: "), std::string::npos);
    EXPECT_FALSE(m->exists(20));
  }
}

// A date of 99990101 is refused by both add and update. A refused update leaves the earlier valid
// value, 20240101, in place.
TEST_F(MessageTest, InvalidDateTimeIsRefusedAsAValue) {
  Stderr err;
  MD::MD_DateTime bad(99990101, 0, 0);
  for (uint8_t pb : {1, 6, 70}) {
    auto m = MD_Message::createFromPB(pb);
    EXPECT_FALSE(m->addDateTime(80, bad));
    EXPECT_TRUE(m->addDateTime(80, MD::MD_DateTime(20240101, 0, 0)));
    EXPECT_FALSE(m->updateDateTime(80, bad));
    MD::MD_DateTime got;
    ASSERT_TRUE(m->getDateTime(80, got));
    EXPECT_EQ(got.date(), 20240101);
  }
  EXPECT_NE(err.take().find("Attempting to ADD an invalid date-time value"), std::string::npos);
}

}  // namespace
