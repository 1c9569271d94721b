// Topic splitting of topic protocol version 1, the topic fields a data
// message gets from it, and the hexadecimal log form of one-time topics.
#include <gtest/gtest.h>

#include "DataPathUtils.h"
#include "datapath_test_support.h"
#include "private/Message.h"

namespace {

using Quorvel::Datafeed::Message;
using Quorvel::Datafeed::split_message_topic_pv1;

// One row of the split table: the topic, whether the split should succeed, and the code and three
// fields expected afterwards; code starts at -999 so a row can show that it was never written.
struct SplitCase {
  std::string topic;
  bool ok;
  int code;
  std::string security, iso, symbol;  // "~" = left untouched
};

TEST(SplitTopic, Table) {
  // Failing rows expect the fields parsed before the gap to stay written. For example,
  // "123|EQ|USA" yields code 123 and security "EQ" but leaves iso and symbol untouched. An
  // embedded NUL ends a field: in "9|A\0|B|C" it stops the split after the code.
  const SplitCase cases[] = {
      {"123|EQ|USA|ABC|", true, 123, "EQ", "USA", "ABC"},
      {"123|EQ|USA|ABC", true, 123, "EQ", "USA", "ABC"},
      {"123|EQ|USA|ABC|tail|more", true, 123, "EQ", "USA", "ABC"},
      {"  -45|X|Y|Z", true, -45, "X", "Y", "Z"},
      {"+7|X|Y|Z", true, 7, "X", "Y", "Z"},
      {"|X|Y|Z", true, 0, "X", "Y", "Z"},
      {"   |X|Y|Z", true, 0, "X", "Y", "Z"},
      {"007|X|Y|Z", true, 7, "X", "Y", "Z"},
      {"1|a||", true, 1, "a", "", ""},
      {"123|EQ|USA", false, 123, "EQ", "~", "~"},
      {"123|EQ", false, 123, "~", "~", "~"},
      {"123", false, -999, "~", "~", "~"},
      {"", false, -999, "~", "~", "~"},
      {std::string("9|A|B|C\0|D", 10), true, 9, "A", "B", "C"},
      {std::string("9|A\0|B|C", 8), false, 9, "~", "~", "~"},
  };
  for (const SplitCase& c : cases) {
    int code = -999;
    std::string security = "~", iso = "~", symbol = "~";
    // The call takes symbol before iso, which is the reverse of the struct's order.
    EXPECT_EQ(c.ok, split_message_topic_pv1(c.topic, code, security, symbol, iso)) << c.topic;
    EXPECT_EQ(c.code, code) << c.topic;
    EXPECT_EQ(c.security, security) << c.topic;
    EXPECT_EQ(c.iso, iso) << c.topic;
    EXPECT_EQ(c.symbol, symbol) << c.topic;
  }
}

// Each byte is printed without padding: 0x0A gives "a", 0xFF "ff", 0x00 "0" and 0x10 "10", so the
// result is "aff010".
TEST(BytesToHex, NoLeadingZerosNoSeparators) {
  unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x10};
  EXPECT_EQ("aff010", Quorvel::Datafeed::bytes_to_hex(bytes, 4));
  EXPECT_EQ("", Quorvel::Datafeed::bytes_to_hex(bytes, 0));
}

class TopicFields : public ::testing::Test {
 protected:
  // Loads the field names the assertions read; use_dictionary loads only once per process.
  void SetUp() override { dptest::use_dictionary(); }
};

TEST_F(TopicFields, VersionOneWritesTheFourFields) {
  Message m;
  m.assign_topic("123|EQ|USA|ABC|", 15);
  // Symbol and iso are empty and genesis is -1, so those fields are left out; any found afterwards
  // must come from the topic.
  const std::string bytes = dptest::quote_bytes("", "", -1, 5);
  m.assign_data(zmq::message_t(bytes.data(), bytes.size()), MD::MD_Message::DEFAULT_ALLOCATOR);
  ASSERT_TRUE(m.data);
  ASSERT_TRUE(m.populate_topic_fields(1));
  int code = 0;
  std::string security, symbol, iso;
  EXPECT_TRUE(m.data->getInt(MD::FIELDS::QRV_PRODUCT_CODE, code));
  EXPECT_TRUE(m.data->getString(MD::FIELDS::SECURITY_TYPE, security));
  EXPECT_TRUE(m.data->getString(MD::FIELDS::VENDOR_SYMBOL, symbol));
  EXPECT_TRUE(m.data->getString(MD::FIELDS::ISO_CODE, iso));
  EXPECT_EQ(123, code);
  EXPECT_EQ("EQ", security);
  EXPECT_EQ("ABC", symbol);
  EXPECT_EQ("USA", iso);
}

TEST_F(TopicFields, OtherVersionsMalformedTopicsAndMissingDataWriteNothing) {
  const std::string bytes = dptest::quote_bytes("", "", -1, 5);
  Message other_version;
  other_version.assign_topic("1|A|B|C", 7);
  other_version.assign_data(zmq::message_t(bytes.data(), bytes.size()),
                            MD::MD_Message::DEFAULT_ALLOCATOR);
  // Only topic protocol version 1 is split, so version 2 writes no fields.
  EXPECT_FALSE(other_version.populate_topic_fields(2));
  EXPECT_FALSE(other_version.data->exists(MD::FIELDS::QRV_PRODUCT_CODE));

  Message malformed;
  malformed.assign_topic("1|A", 3);
  malformed.assign_data(zmq::message_t(bytes.data(), bytes.size()),
                        MD::MD_Message::DEFAULT_ALLOCATOR);
  EXPECT_FALSE(malformed.populate_topic_fields(1));
  EXPECT_FALSE(malformed.data->exists(MD::FIELDS::QRV_PRODUCT_CODE));

  // A frame whose first byte names no encoding leaves no data behind.
  Message undecodable;
  undecodable.assign_topic("1|A|B|C", 7);
  const char junk[] = {0x55, 0x01, 0x02};
  undecodable.assign_data(zmq::message_t(junk, sizeof(junk)), MD::MD_Message::DEFAULT_ALLOCATOR);
  // An unknown encoding byte leaves data empty, and populate_topic_fields then returns false.
  EXPECT_FALSE(undecodable.data);
  EXPECT_FALSE(undecodable.populate_topic_fields(1));
}

}  // namespace
