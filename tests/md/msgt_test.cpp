// MsgT encoding (protocol byte 70): golden bytes and its own rules.
#include "md_test_support.h"

#include <MD/MsgT.h>

using namespace mdtest;

namespace {

class MsgTTest : public StandardDictionary {
 protected:
  // Same builder as the mInt test; its bytes are kExample.
  std::unique_ptr<MD::MD_Message> example() {
    auto m = MD::MD_Message::createFromPB(MD::PROTOCOLS::MSGT);
    EXPECT_TRUE(m->addInt(10, 7));
    EXPECT_TRUE(m->addString(20, "AB"));
    return m;
  }
  static const char* kExample;
};
// After the four header bytes, each field is a big-endian two-byte id, a two-byte type and a
// four-byte length, then its data. INT 10 holds 00 00 00 07 and STRING 20 holds "AB" plus its NUL.
const char* MsgTTest::kExample =
    "46 52 56 31 00 0A 00 02 00 00 00 04 00 00 00 07 00 14 00 06 00 00 00 03 41 42 00";

TEST_F(MsgTTest, EmptyMessageIsTheFourHeaderBytes) {
  auto m = MD::MsgT(true).create();
  EXPECT_EQ(bytes_of(*m), hex("46 52 56 31"));
  EXPECT_TRUE(m->empty());
  std::vector<uint16_t> ids;
  m->get_field_ids(ids);
  EXPECT_TRUE(ids.empty());
}

TEST_F(MsgTTest, AddsSerialiseToTheDocumentedBytes) {
  auto m = example();
  EXPECT_EQ(bytes_of(*m), hex(kExample));
  std::vector<uint16_t> ids;
  m->get_field_ids(ids);
  EXPECT_EQ(ids, (std::vector<uint16_t>{10, 20}));
  MD::MD_Message::TypeID type = 0;
  int size = 0;
  // Offset 24 = 4 header bytes + 12 bytes of field 10 (2 + 2 + 4 + 4) + 8 bytes of field 20's id,
  // type and length.
  EXPECT_EQ(m->getDataPtr(20, type, size), m->getBinary() + 24);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(size, 3);
}

// Unlike mInt, a wrong-type get is reported here, and so is a wrong-type update. A duplicate add
// is silent, and v keeps 5. Each report shows the requested width (8) or the stored one (4).
TEST_F(MsgTTest, ReportsKeepTheirExactTexts) {
  auto m = example();
  Stderr err;
  EXPECT_FALSE(m->addInt(10, 1));  // present: silent
  EXPECT_FALSE(m->addInt64(10, 1));
  int64_t v = 5;
  EXPECT_FALSE(m->getInt64(10, v));
  EXPECT_FALSE(m->updateDouble(10, 1.0));
  EXPECT_EQ(err.take(),
            "MsgT Error: Attempting to ADD a field with incorrect id or type!\n"
            "  Field id:   10\n  Field type: 19\n  Field size: 8\n"
            "MsgT Error: Attempting to GET a field of incorrect type!\n"
            "  Field id:   10\n  Field type: 2\n  Field size: 4\n"
            "MsgT Error: Attempting to UPDATE a field with an incorrect type!\n"
            "  Field id:   10\n  Field type: 2\n  Field size: 8\n");
  EXPECT_EQ(v, 5);
  int i = 0;
  EXPECT_TRUE(m->getInt(10, i));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(bytes_of(*m), hex(kExample));
}

TEST_F(MsgTTest, BigEndianHeadersWithLittleEndianTimeValues) {
  auto m = example();
  EXPECT_TRUE(m->updateString(20, "XY"));
  EXPECT_EQ(
      bytes_of(*m),
      hex("46 52 56 31 00 0A 00 02 00 00 00 04 00 00 00 07 00 14 00 06 00 00 00 03 58 59 00"));
  // Measuring the size first lets the slice below cover only the two fields appended after it.
  const size_t before = m->getSize();
  EXPECT_TRUE(m->updateDouble(30, 1.5));
  MD::MD_EpochNS one{1};
  EXPECT_TRUE(m->addEpochNS(41, one));
  const Bytes all = bytes_of(*m);
  // The double (type 5) is written big-endian, 3F F8 ... . The EpochNS (id 0x29 = 41, type 0x16)
  // has big-endian headers but its value 1 is little-endian, 01 00 ... .
  EXPECT_EQ(Bytes(all.begin() + before, all.end()),
            hex("00 1E 00 05 00 00 00 08 3F F8 00 00 00 00 00 00 "
                "00 29 00 16 00 00 00 08 01 00 00 00 00 00 00 00"));
  MD::MD_DateTime dt(20240131, 0, 0);
  ASSERT_TRUE(m->addDateTime(80, dt));
  char raw[8];
  MD::MD_DateTime::serialize(raw, dt);
  // The date-time field's last eight bytes must equal exactly what MD_DateTime::serialize writes.
  EXPECT_EQ(std::memcmp(m->getBinary() + m->getSize() - 8, raw, 8), 0);
}

TEST_F(MsgTTest, StringMovesToTheEndWhenItsLengthChanges) {
  auto m = MD::MD_Message::createFromPB(70);
  m->addString(20, "AB");
  m->addInt(10, 7);
  // "XYZ" is longer than "AB", so the string is removed and appended after field 10, and its
  // length becomes 4.
  EXPECT_TRUE(m->updateString(20, "XYZ"));
  EXPECT_EQ(
      bytes_of(*m),
      hex("46 52 56 31 00 0A 00 02 00 00 00 04 00 00 00 07 00 14 00 06 00 00 00 04 58 59 5A 00"));
}

TEST_F(MsgTTest, LongestStringTakesAThirtyTwoBitLength) {
  auto m = MD::MD_Message::createFromPB(70);
  const std::string s(65535, 'z');
  ASSERT_TRUE(m->addString(20, s));
  // 65535 characters plus the NUL is 65536, so the length at offsets 8 to 11 (after the header, id
  // and type) is 00 01 00 00.
  EXPECT_EQ(Bytes(m->getBinary() + 8, m->getBinary() + 12), hex("00 01 00 00"));
  std::string back;
  ASSERT_TRUE(m->getString(20, back));
  EXPECT_EQ(back, s);
}

TEST_F(MsgTTest, FieldWhoseTypeByteDisagreesWithTheDictionaryIsCutWhole) {
  // Field 10 claims type 0x13 (19) with 8 bytes, but the dictionary gives INT. The whole field is
  // cut using its own length, and parsing resumes at field 20.
  const Bytes wire =
      hex("46 52 56 31 00 0A 00 13 00 00 00 08 01 02 03 04 05 06 07 08 "
          "00 14 FF 06 00 00 00 02 41 00");
  Stderr err;
  auto m = MD::MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  EXPECT_NE(err.take().find("Error: Bad Field on wire!  Skipping!\n  Field id:   10\n  Field type: "
                            "19\n  Field size: 8\n"),
            std::string::npos);
  EXPECT_EQ(bytes_of(*m), hex("46 52 56 31 00 14 FF 06 00 00 00 02 41 00"));  // byte 2 is not read
  std::string s;
  // Field 20's type bytes FF 06 still read as a string, so only the low type byte is compared.
  EXPECT_TRUE(m->getString(20, s));
  EXPECT_EQ(s, "A");
}

// Only the first header byte is checked, so 46 00 00 00 is accepted as an empty MsgT message.
TEST_F(MsgTTest, HeaderBytesAreTakenAsTheyCome) {
  const Bytes wire = hex("46 00 00 00");
  auto m = MD::MD_Message::createFromBytes(wire.data(), 4);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->empty());
  EXPECT_EQ(m->protocol(), MD::PROTOCOLS::MSGT);
}

}  // namespace
