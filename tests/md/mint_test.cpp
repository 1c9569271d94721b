// mInt encoding (protocol byte 6): golden bytes and its own rules.
#include "md_test_support.h"

#include <MD/mInt.h>

using namespace mdtest;

namespace {

// example() builds the mInt message (INT 10 = 7, STRING 20 = "AB") whose bytes several tests use
// as the golden reference. It uses EXPECT rather than ASSERT because gtest allows ASSERT only in
// functions returning void.
class MIntTest : public StandardDictionary {
 protected:
  std::unique_ptr<MD::MD_Message> example() {
    auto m = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
    EXPECT_TRUE(m->addInt(10, 7));
    EXPECT_TRUE(m->addString(20, "AB"));
    return m;
  }
};

TEST_F(MIntTest, EmptyMessageIsTheProtocolByte) {
  auto m = MD::mInt(true).create();
  EXPECT_EQ(bytes_of(*m), hex("06"));
  EXPECT_TRUE(m->empty());
}

TEST_F(MIntTest, AddsSerialiseToTheDocumentedBytes) {
  auto m = example();
  // Byte layout: 06 is the protocol byte. Each field follows as a little-endian two-byte id, one
  // size byte, then the data. So 0A 00 01 07 is id 10, 1 byte, value 7. 14 00 03 41 42 00 is id 20
  // with "AB" plus its NUL, 3 bytes.
  EXPECT_EQ(bytes_of(*m), hex("06 0A 00 01 07 14 00 03 41 42 00"));
  std::vector<uint16_t> ids;
  m->get_field_ids(ids);
  EXPECT_EQ(ids, (std::vector<uint16_t>{10, 20}));
  MD::MD_Message::TypeID type = 0;
  int size = 0;
  // The data of field 20 starts at offset 8: 1 header byte, 4 bytes of field 10, then 3 bytes of
  // id and size. The reported size, 3, includes the NUL.
  EXPECT_EQ(m->getDataPtr(20, type, size), m->getBinary() + 8);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(size, 3);
}

// 0 to 127 take one byte and 128 to 32767 take two, little-endian. Everything else takes four, and
// that includes every negative number. 128 cannot use one byte: 0x80 read back sign-extended would
// be -128, so it is written as 80 00.
TEST_F(MIntTest, IntegersTakeTheShortestForm) {
  struct Case {
    int value;
    const char* bytes;
  } cases[] = {{0, "0A 00 01 00"},
               {127, "0A 00 01 7F"},
               {128, "0A 00 02 80 00"},
               {200, "0A 00 02 C8 00"},
               {32767, "0A 00 02 FF 7F"},
               {32768, "0A 00 04 00 80 00 00"},
               {40000, "0A 00 04 40 9C 00 00"},
               {-1, "0A 00 04 FF FF FF FF"},
               {-128, "0A 00 04 80 FF FF FF"}};
  for (const Case& c : cases) {
    auto m = MD::MD_Message::createFromPB(6);
    ASSERT_TRUE(m->addInt(10, c.value));
    EXPECT_EQ(bytes_of(*m), hex(std::string("06 ") + c.bytes)) << c.value;
    int back = 0;
    ASSERT_TRUE(m->getInt(10, back));
    EXPECT_EQ(back, c.value);
  }
  // Received short forms are read sign-extended.
  const Bytes wire = hex("06 0A 00 01 FF");
  // The lone byte FF reads back as -1, the sign extension that stops the writer from putting 128
  // to 255 in one byte.
  auto m = MD::MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  int v = 0;
  ASSERT_TRUE(m->getInt(10, v));
  EXPECT_EQ(v, -1);
}

// A duplicate addInt is refused silently. addInt64 on the INT field reports the width it asked for
// (type 19, size 8). Adding unknown id 99 reports type 2, size 1. A wrong-type getInt64 prints
// nothing and leaves v at 3. The bytes stay exactly as the example wrote them.
TEST_F(MIntTest, ReportsKeepTheirExactTextsAndReadsFailSilently) {
  auto m = example();
  Stderr err;
  EXPECT_FALSE(m->addInt(10, 8));
  EXPECT_FALSE(m->addInt64(10, 1));
  EXPECT_FALSE(m->addInt(99, 1));
  int64_t v = 3;
  EXPECT_FALSE(m->getInt64(10, v));
  EXPECT_EQ(err.take(),
            "mInt Error: Attempting to ADD a field with incorrect id!\n"
            "  Field id:   10\n  Field type: 19\n  Field size: 8\n"
            "mInt Error: Attempting to ADD a field with incorrect id!\n"
            "  Field id:   99\n  Field type: 2\n  Field size: 1\n");
  EXPECT_EQ(v, 3);
  EXPECT_EQ(bytes_of(*m), hex("06 0A 00 01 07 14 00 03 41 42 00"));
}

// Field 10 was stored in its one-byte form, so updating it removes the field and appends it at the
// end. A field stored at full width (-1, four bytes) is overwritten in place and keeps four bytes,
// as does a same-length string. An update of absent id 30 appends the little-endian IEEE double
// 1.5.
TEST_F(MIntTest, UpdatesOverwriteOnlyFullWidthFields) {
  auto m = example();
  EXPECT_TRUE(m->updateInt(10, 8));
  EXPECT_EQ(bytes_of(*m), hex("06 14 00 03 41 42 00 0A 00 01 08"));

  auto n = MD::MD_Message::createFromPB(6);
  n->addInt(10, -1);
  n->addString(20, "AB");
  EXPECT_TRUE(n->updateInt(10, 5));
  EXPECT_EQ(bytes_of(*n), hex("06 0A 00 04 05 00 00 00 14 00 03 41 42 00"));
  EXPECT_TRUE(n->updateString(20, "XY"));
  EXPECT_EQ(bytes_of(*n), hex("06 0A 00 04 05 00 00 00 14 00 03 58 59 00"));

  auto d = example();
  EXPECT_TRUE(d->updateDouble(30, 1.5));
  EXPECT_EQ(bytes_of(*d), hex("06 0A 00 01 07 14 00 03 41 42 00 1E 00 08 00 00 00 00 00 00 F8 3F"));
}

// FLOAT 60 occupies four bytes, just as a full-width INT does. updateInt is still refused because
// the dictionary type is FLOAT (4), and the report's size 1 is the shortest form of 5. The bytes
// and the float value are left unchanged.
TEST_F(MIntTest, InPlaceUpdateChecksTheDictionaryTypeNotOnlyTheSizeByte) {
  auto m = MD::MD_Message::createFromPB(6);
  ASSERT_TRUE(m->addFloat(60, 1.25f));  // four bytes, like a full-width INT
  const Bytes before = bytes_of(*m);
  Stderr err;
  EXPECT_FALSE(m->updateInt(60, 5));
  EXPECT_EQ(err.take(),
            "mInt Error: Attempting to UPDATE a field with incorrect type!\n"
            "  Field id:   60\n  Field type: 4\n  Field size: 1\n");
  EXPECT_EQ(bytes_of(*m), before);
  float f = 0;
  EXPECT_TRUE(m->getFloat(60, f));
  EXPECT_EQ(f, 1.25f);
}

TEST_F(MIntTest, LengthLimitsAreReportedAndARefusedUpdateKeepsTheField) {
  auto m = MD::MD_Message::createFromPB(6);
  // 254 characters plus the NUL is 255 bytes, so the size byte at offset 3 is 0xFF. A buffer has
  // no NUL, so 255 bytes also fit.
  ASSERT_TRUE(m->addString(20, std::string(254, 'a')));
  EXPECT_EQ(m->getBinary()[3], 0xFF);
  ASSERT_TRUE(m->addBuffer(40, MD::MD_Message::Buffer{std::string(255, 'b').data(), 255}));
  auto e = MD::MD_Message::createFromPB(6);
  const std::string big(256, 'c');
  Stderr err;
  // 255 characters plus the NUL is 256, one over the limit, which is why each report states length
  // 256.
  EXPECT_FALSE(e->addString(20, big.substr(0, 255)));
  EXPECT_FALSE(e->addBuffer(40, MD::MD_Message::Buffer{big.data(), 256}));
  EXPECT_FALSE(m->updateString(20, big.substr(0, 255)));
  EXPECT_EQ(err.take(),
            "mInt Error: Attempting to ADD field of length 256 which is > max length 255\n"
            "mInt Error: Attempting to ADD field of length 256 which is > max length 255\n"
            "mInt Error: Attempting to ADD field of length 256 which is > max length 255\n");
  EXPECT_FALSE(e->exists(20));
  std::string back;
  // The length check comes before the old field is removed, so a refused update keeps it.
  ASSERT_TRUE(m->getString(20, back));  // the refused update left the old value
  EXPECT_EQ(back, std::string(254, 'a'));
}

TEST_F(MIntTest, EraseAndBulkErase) {
  auto m = example();
  EXPECT_TRUE(m->erase(10));
  EXPECT_EQ(bytes_of(*m), hex("06 14 00 03 41 42 00"));
  EXPECT_FALSE(m->exists(10));
  MD::MD_Message::TypeID t;
  int s;
  // After field 10 is erased, the remaining bytes shift down and the index moves field 20's data
  // to 1 + 3 = 4.
  EXPECT_EQ(m->getDataPtr(20, t, s), m->getBinary() + 1 + 3);
  EXPECT_FALSE(m->erase(10));

  auto n = MD::MD_Message::createFromPB(6);
  n->addInt(10, 1);
  n->addString(20, "x");
  n->addDouble(30, 2);
  n->addChar(50, 'c');
  n->addFloat(60, 3);
  // After 50, 20 and 30 go, fields 10 and 60 remain. The float 3.0 is stored as 00 00 40 40.
  EXPECT_TRUE(n->erase(std::vector<uint16_t>{50, 20, 30, 20}));  // 20 listed twice counts twice
  EXPECT_EQ(bytes_of(*n), hex("06 0A 00 01 01 3C 00 04 00 00 40 40"));
  float f = 0;
  EXPECT_TRUE(n->getFloat(60, f));
  EXPECT_EQ(f, 3.0f);
  EXPECT_TRUE(n->erase(std::set<uint16_t>{10, 60}));
  EXPECT_TRUE(n->empty());
  // Erasing a set that contains no present id returns false.
  EXPECT_FALSE(n->erase(std::set<uint16_t>{10}));
}

TEST_F(MIntTest, UnknownIdsAreCutOverTheirSizeByte) {
  // Id 99 (0x63) is not in the dictionary. The parser skips its two data bytes using the size byte
  // and continues with field 10. The report shows type 0 and then prints what remains.
  const Bytes wire = hex("06 63 00 02 01 02 0A 00 01 07");
  Stderr err;
  auto m = MD::MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  const std::string text = err.take();
  EXPECT_EQ(bytes_of(*m), hex("06 0A 00 01 07"));
  EXPECT_NE(text.find("Error: Bad Field on wire!  Skipping!\n  Field id:   99\n  Field type: 0\n  "
                      "Field size: 2\n"),
            std::string::npos);
  EXPECT_NE(
      text.find("Remainder of message after stripping fields:\n  INT_10                 = 7\n"),
      std::string::npos);
}

TEST_F(MIntTest, ShortOrEmptyValuesAreReadSafely) {
  // A DOUBLE with two data bytes, a STRING whose size is 0, an INT of 3 bytes.
  const Bytes wire = hex("06 1E 00 02 01 02 14 00 00 0A 00 03 01 02 03");
  // Each of these fields has a size its type cannot hold, except the zero-length string, which
  // reads as an empty text.
  auto m = MD::MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  double d = 9;
  EXPECT_FALSE(m->getDouble(30, d));
  EXPECT_EQ(d, 9);
  // Starting values of nullptr and 99 show that getString writes both members.
  MD::MD_Message::String s{nullptr, 99};
  ASSERT_TRUE(m->getString(20, s));
  EXPECT_EQ(s.size, 0);
  // An empty string comes back as a pointer to "" rather than null.
  EXPECT_STREQ(s.ptr, "");
  int i = 0;
  // Three bytes is none of the 1-, 2- or 4-byte integer forms, so the read fails.
  EXPECT_FALSE(m->getInt(10, i));
}

// view points into the message's own bytes. The new length moves the field, so the source slice
// must be copied before any bytes shift, or "ell" would be read from memory that has already
// moved.
TEST_F(MIntTest, TextUpdatedFromItsOwnBytesIsCopiedFirst) {
  auto m = MD::MD_Message::createFromPB(6);
  m->addString(20, "hello");
  m->addInt(10, 1);
  MD::MD_Message::String view;
  ASSERT_TRUE(m->getString(20, view));
  ASSERT_TRUE(
      m->updateString(20, MD::MD_Message::String{view.ptr + 1, 3}));  // "ell", moves the field
  std::string back;
  ASSERT_TRUE(m->getString(20, back));
  EXPECT_EQ(back, "ell");
}

}  // namespace
