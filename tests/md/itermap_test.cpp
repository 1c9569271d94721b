// IterMap encoding (protocol byte 1): golden bytes and its own rules.
#include "md_test_support.h"

#include <MD/IterMap.h>

using namespace mdtest;

namespace {

// Runs against the standard dictionary. example() adds INT 10 and then STRING 20, and ids() lists
// field ids in message order.
class IterMapTest : public StandardDictionary {
 protected:
  // 10 = 7, then 20 = "AB".
  std::unique_ptr<MD::MD_Message> example() {
    auto m = MD::MD_Message::createFromPB(MD::PROTOCOLS::ITERMAP);
    EXPECT_TRUE(m->addInt(10, 7));
    EXPECT_TRUE(m->addString(20, "AB"));
    return m;
  }
  static std::vector<uint16_t> ids(const MD::MD_Message& m) {
    std::vector<uint16_t> v;
    m.get_field_ids(v);
    return v;
  }
};

// An empty message is the single protocol byte 01.
TEST_F(IterMapTest, EmptyMessageIsTheProtocolByte) {
  auto m = MD::IterMap(true).create();
  EXPECT_EQ(bytes_of(*m), hex("01"));
  EXPECT_TRUE(m->empty());
  EXPECT_TRUE(ids(*m).empty());
}

// After the protocol byte, each field has a 2-byte little-endian id and then its value. INT 10 is
// "0A 00" followed by 4 bytes. STRING 20 is "14 00", then a 2-byte size of 3 that counts the
// trailing zero, then "41 42 00". Its data starts at 1 + 2 + 4 + 2 + 2 = 11.
TEST_F(IterMapTest, AddsSerialiseToTheDocumentedBytes) {
  auto m = example();
  EXPECT_EQ(bytes_of(*m), hex("01 0A 00 07 00 00 00 14 00 03 00 41 42 00"));
  EXPECT_EQ(ids(*m), (std::vector<uint16_t>{10, 20}));
  MD::MD_Message::TypeID type = 0;
  int size = 0;
  EXPECT_EQ(m->getDataPtr(20, type, size), m->getBinary() + 11);
  EXPECT_EQ(type, MD::DATATYPES::STRING);
  EXPECT_EQ(size, 3);
}

// Adding an id already present with its own type is refused silently. A wrong type or an id
// outside the dictionary is reported with id, type and size. The bytes stay unchanged.
TEST_F(IterMapTest, RefusedAddsReportExactlyAndChangeNothing) {
  auto m = example();
  const Bytes before = bytes_of(*m);
  {
    Stderr err;
    EXPECT_FALSE(m->addInt(10, 8));
    EXPECT_EQ(err.take(), "");
  }
  Stderr err;
  EXPECT_FALSE(m->addInt64(10, 1));
  EXPECT_FALSE(m->addInt(99, 1));
  EXPECT_EQ(err.take(),
            "IterMap Error: Attempting to ADD a field with incorrect id or type\n"
            "  Field id:   10\n  Field type: 19\n  Field size: 8\n"
            "IterMap Error: Attempting to ADD a field with incorrect id or type\n"
            "  Field id:   99\n  Field type: 2\n  Field size: 4\n");
  EXPECT_EQ(bytes_of(*m), before);
}

// A read with the wrong type is reported, a read of an absent id is silent, and neither one
// touches the out value.
TEST_F(IterMapTest, ReadOfAnotherTypeReportsAndLeavesTheOutValue) {
  auto m = example();
  int64_t v = 42;
  double d = 1;
  Stderr err;
  EXPECT_FALSE(m->getInt64(10, v));
  EXPECT_FALSE(m->getDouble(30, d));  // absent: silent
  EXPECT_EQ(err.take(),
            "IterMap Error: Attempting to GET a field of incorrect type OR overflow error\n"
            "  Field id:   10\n  Field type: 2\n  Field size: 4\n");
  EXPECT_EQ(v, 42);
  EXPECT_EQ(d, 1);
}

// A string of the same length is overwritten in place. In n, a longer string moves to the end
// after field 10. An update with the wrong type is reported and keeps 7. An update of an absent id
// appends the field, with 1.5 as a little-endian double.
TEST_F(IterMapTest, UpdatesOverwriteInPlaceOrMoveTheField) {
  auto m = example();
  EXPECT_TRUE(m->updateString(20, "XY"));
  EXPECT_EQ(bytes_of(*m), hex("01 0A 00 07 00 00 00 14 00 03 00 58 59 00"));

  auto n = MD::MD_Message::createFromPB(1);
  n->addString(20, "AB");
  n->addInt(10, 7);
  EXPECT_TRUE(n->updateString(20, "XYZ"));
  EXPECT_EQ(bytes_of(*n), hex("01 0A 00 07 00 00 00 14 00 04 00 58 59 5A 00"));

  Stderr err;
  EXPECT_FALSE(m->updateDouble(10, 2.0));
  EXPECT_EQ(err.take(),
            "IterMap Error: Attempting to UPDATE a field with incorrect type\n"
            "  Field id:   10\n  Field type: 2\n  Field size: 8\n");
  int v = 0;
  EXPECT_TRUE(m->getInt(10, v));
  EXPECT_EQ(v, 7);

  EXPECT_TRUE(m->updateDouble(30, 1.5));
  EXPECT_EQ(bytes_of(*m),
            hex("01 0A 00 07 00 00 00 14 00 03 00 58 59 00 1E 00 00 00 00 00 00 00 F8 3F"));
}

// Erasing 10 shifts 20's data to 1 + 2 + 2 = 5. An erase set containing unknown id 99 returns
// false, yet 10 is still removed. An empty set returns true on a message with fields and false on
// an empty one.
TEST_F(IterMapTest, EraseClosesTheGapAndReindexes) {
  auto m = example();
  EXPECT_TRUE(m->erase(10));
  EXPECT_EQ(bytes_of(*m), hex("01 14 00 03 00 41 42 00"));
  EXPECT_FALSE(m->exists(10));
  MD::MD_Message::TypeID t;
  int s;
  EXPECT_EQ(m->getDataPtr(20, t, s), m->getBinary() + 1 + 4);
  EXPECT_FALSE(m->erase(10));

  auto n = example();
  EXPECT_FALSE(n->erase(std::set<uint16_t>{10, 99}));
  EXPECT_EQ(bytes_of(*n), hex("01 14 00 03 00 41 42 00"));
  EXPECT_TRUE(n->erase(std::set<uint16_t>{}));
  auto e = MD::MD_Message::createFromPB(1);
  EXPECT_FALSE(e->erase(std::set<uint16_t>{}));
}

// 65534 characters plus the trailing zero give a size of 65535, stored as FF FF at offsets 3 and
// 4. One more character would not fit, so the update is refused and the field is left unchanged.
TEST_F(IterMapTest, LongestStringFitsItsSixteenBitSizeAndOneMoreIsRefused) {
  auto m = MD::MD_Message::createFromPB(1);
  const std::string s(65534, 'q');
  ASSERT_TRUE(m->addString(20, s));
  EXPECT_EQ(m->getBinary()[3], 0xFF);
  EXPECT_EQ(m->getBinary()[4], 0xFF);
  std::string back;
  ASSERT_TRUE(m->getString(20, back));
  EXPECT_EQ(back, s);
  Stderr err;
  EXPECT_FALSE(m->updateString(20, std::string(65535, 'r')));
  EXPECT_NE(err.take().find("IterMap Error: "), std::string::npos);
  ASSERT_TRUE(m->getString(20, back));
  EXPECT_EQ(back, s);  // the refused update left the field as it was
}

// Decoding keeps the fields before unknown id 99 (63 00) and drops the rest. It reports the id
// with type and size 0 and prints what remains.
TEST_F(IterMapTest, UnknownIdOnTheWireDropsTheRestOfTheMessage) {
  const Bytes wire = hex("01 0A 00 07 00 00 00 63 00 0A 00 07 00 00 00");
  Stderr err;
  auto m = MD::MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  const std::string text = err.take();
  EXPECT_EQ(bytes_of(*m), hex("01 0A 00 07 00 00 00"));
  EXPECT_NE(text.find("Error: Bad Field on wire!  Skipping!\n  Field id:   99\n  Field type: 0\n  "
                      "Field size: 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("Remainder of message after stripping fields:\n  INT_10"), std::string::npos);
}

// Both copies of 10 are kept in order, and a read sees the later one. Erase removes that one,
// leaving the earlier copy in the bytes while exists(10) reports false.
TEST_F(IterMapTest, DuplicateIdsStayAndTheLaterCopyIsIndexed) {
  const Bytes wire = hex("01 0A 00 01 00 00 00 0A 00 02 00 00 00");
  auto m = MD::MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  EXPECT_EQ(ids(*m), (std::vector<uint16_t>{10, 10}));
  int v = 0;
  EXPECT_TRUE(m->getInt(10, v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(m->erase(10));
  EXPECT_FALSE(m->exists(10));
  EXPECT_EQ(bytes_of(*m), hex("01 0A 00 01 00 00 00"));
}

// move() takes the bytes and the protocol. The moved-from message accepts setBinary again, and
// clone() copies the moved bytes.
TEST_F(IterMapTest, MovedFromMessageCanBeRefilled) {
  auto m = example();
  const Bytes before = bytes_of(*m);
  auto moved = m->move();
  EXPECT_EQ(bytes_of(*moved), before);
  EXPECT_EQ(moved->protocol(), MD::PROTOCOLS::ITERMAP);
  ASSERT_TRUE(m->setBinary(before.data(), uint32_t(before.size())));
  EXPECT_EQ(bytes_of(*m), before);
  auto c = moved->clone();
  EXPECT_EQ(bytes_of(*c), before);
}

}  // namespace
