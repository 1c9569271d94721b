// Field ids at the edges of the per-id dictionary table: id 0, the highest
// id the dictionary names, one past it, and 65535, known and unknown, in
// every encoding; and a message kept across a reload that grows the table.
#include "md_test_support.h"

#include <MD/MD_Message.h>

using namespace mdtest;
using MD::MD_Message;

namespace {

// The three protocol numbers the message factory takes; the encodings suite names 1 IterMap, 6
// mInt and the rest MsgT.
const uint8_t kProtocols[] = {6, 70, 1};

class EdgeIdsTest : public StandardDictionary {
 protected:
  // Each test reloads a small dictionary of its own, so the standard one is put back for the tests
  // that follow.
  void TearDown() override { use_standard_dictionary(); }
};

}  // namespace

TEST_F(EdgeIdsTest, IdsTheDictionaryLacksAreRefusedEverywhere) {
  // Highest known id 500: 0, 501, 65534 and 65535 are all beyond or outside it.
  MD::MD_FieldMap::reload_text(TempDir().write("f.txt", "A 7 INT\nB 500 STRING\n"));
  for (uint8_t pb : kProtocols) {
    SCOPED_TRACE(int(pb));
    auto m = MD_Message::createFromPB(pb);
    ASSERT_TRUE(m);
    // With ids 7 and 500 named, 0 lies below the named ids and 501, 65534 and 65535 above the
    // highest.
    for (uint16_t id : {uint16_t(0), uint16_t(501), uint16_t(65534), uint16_t(65535)}) {
      SCOPED_TRACE(id);
      // Each refusal may print a report; the capture collects it and take() drops it, one id at a
      // time.
      Stderr err;
      int v = 0;
      EXPECT_FALSE(m->addInt(id, 1));
      EXPECT_FALSE(m->updateInt(id, 1));
      EXPECT_FALSE(m->getInt(id, v));
      EXPECT_FALSE(m->exists(id));
      EXPECT_FALSE(m->erase(id));
      err.take();
    }
    // Known ids still work after the refusals, and the count of 2 shows that no refused call left
    // a field behind.
    EXPECT_TRUE(m->addInt(7, 70));
    EXPECT_TRUE(m->addString(500, "x"));
    int v = 0;
    EXPECT_TRUE(m->getInt(7, v));
    EXPECT_EQ(v, 70);
    EXPECT_EQ(m->fieldCount(), 2u);
  }
}

TEST_F(EdgeIdsTest, IdZeroAndTheTopIdRoundTripThroughTheirBytes) {
  // Naming 0 and 65535 makes the dictionary table span the whole uint16_t range.
  MD::MD_FieldMap::reload_text(
      TempDir().write("f.txt", "Z 0 INT\nS 65534 STRING\nTOP 65535 DOUBLE\n"));
  for (uint8_t pb : kProtocols) {
    SCOPED_TRACE(int(pb));
    auto m = MD_Message::createFromPB(pb);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->addInt(0, -5));
    EXPECT_TRUE(m->addString(65534, "edge"));
    EXPECT_TRUE(m->addDouble(65535, 2.5));
    // The update replaces -5, so 123456 must be what comes back after decoding.
    EXPECT_TRUE(m->updateInt(0, 123456));
    // Decodes straight from the live message's own buffer and size.
    auto back = MD_Message::createFromBytes(m->getBinary(), m->getSize());
    ASSERT_TRUE(back);
    int i = 0;
    double d = 0;
    std::string s;
    EXPECT_TRUE(back->getInt(0, i));
    EXPECT_EQ(i, 123456);
    EXPECT_TRUE(back->getString(65534, s));
    EXPECT_EQ(s, "edge");
    EXPECT_TRUE(back->getDouble(65535, d));
    EXPECT_EQ(d, 2.5);
    // Erasing the top id must leave the field at id 0 readable.
    EXPECT_TRUE(back->erase(65535));
    EXPECT_FALSE(back->exists(65535));
    EXPECT_TRUE(back->getInt(0, i));
  }
}

TEST_F(EdgeIdsTest, MessageKeptAcrossAReloadThatGrowsTheDictionaryTakesNewIds) {
  MD::MD_FieldMap::reload_text(TempDir().write("f.txt", "A 7 INT\n"));
  for (uint8_t pb : kProtocols) {
    SCOPED_TRACE(int(pb));
    // The message is built while the dictionary names only id 7; the reload below grows the table
    // to 65535, and the message must take the new ids anyway.
    auto m = MD_Message::createFromPB(pb);
    ASSERT_TRUE(m);
    MD::MD_FieldMap::reload_text(TempDir().write("g.txt", "A 7 INT\nB 9000 INT\nC 65535 INT\n"));
    EXPECT_TRUE(m->addInt(7, 1));
    EXPECT_TRUE(m->addInt(9000, 2));
    EXPECT_TRUE(m->addInt(65535, 3));
    int v = 0;
    EXPECT_TRUE(m->getInt(9000, v));
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(m->getInt(65535, v));
    EXPECT_EQ(v, 3);
    // Back to the one-id dictionary, so each protocol starts from the same state.
    MD::MD_FieldMap::reload_text(TempDir().write("f.txt", "A 7 INT\n"));
  }
}
