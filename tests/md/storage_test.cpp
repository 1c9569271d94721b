// Message buffer, offset index and pools.
#include "md_test_support.h"

#include <MD/IterMap.h>
#include <MD/MD_Storage.h>
#include <MD/MsgT.h>
#include <MD/mInt.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <random>

using namespace mdtest;
using MD::MD_Message;

namespace {

class StorageTest : public StandardDictionary {};

TEST(MsgData, GrowsInWholeBlocksAndNeverShrinks) {
  MD::MsgData d;
  d.reserve(1);
  EXPECT_EQ(d.capacity(), 1024u);
  d.reserve(1025);
  EXPECT_EQ(d.capacity(), 2048u);
  d.reserve(2048);
  EXPECT_EQ(d.capacity(), 2048u);
  d.resize(10);
  d.clear();
  EXPECT_EQ(d.size(), 0u);
  EXPECT_EQ(d.capacity(), 2048u);
}

TEST(MsgData, EraseClosesTheGapAndCopyCopiesBytes) {
  MD::MsgData d;
  d.resize(5);
  std::memcpy(d.begin(), "abcde", 5);
  d.erase(d.begin() + 1, d.begin() + 3);
  EXPECT_EQ(std::string(d.begin(), d.end()), "ade");
  MD::MsgData e;
  e = d;
  EXPECT_EQ(std::string(e.begin(), e.end()), "ade");
  EXPECT_EQ(e.capacity(), 1024u);
}

TEST_F(StorageTest, IndexCountsFieldsOnceAndRefusesUnknownIdsAndTypes) {
  MD::Optimizer o;
  EXPECT_FALSE(o.set(99, 5));
  EXPECT_FALSE(o.set(10, MD::DATATYPES::STRING, 5));
  EXPECT_EQ(o.get_field_count(), 0u);
  EXPECT_TRUE(o.set(10, 5));
  EXPECT_TRUE(o.set(10, MD::DATATYPES::INT, 9));
  EXPECT_EQ(o.get_field_count(), 1u);
  EXPECT_EQ(o.get(10), 9u);
  EXPECT_EQ(o.get(99), 0u);
  o.erase(10);
  EXPECT_EQ(o.get(10), 0u);
  EXPECT_TRUE(o.set(10, 3));
  EXPECT_EQ(o.get_field_count(), 1u);
  EXPECT_TRUE(o.set(20, 4));
  o.clear();
  EXPECT_EQ(o.get(10), 0u);
  EXPECT_EQ(o.get(20), 0u);
  EXPECT_EQ(o.get_field_count(), 0u);
}

TEST_F(StorageTest, IndexAssignmentCopiesOffsets) {
  MD::Optimizer a, b;
  a.set(10, 1);
  a.set(30, 7);
  b.set(20, 4);
  b = a;
  EXPECT_EQ(b.get(10), 1u);
  EXPECT_EQ(b.get(30), 7u);
  EXPECT_EQ(b.get(20), 0u);
  EXPECT_EQ(b.get_field_count(), 2u);
}

TEST_F(StorageTest, RepeatedEraseAndSetKeepsTheIndexCorrect) {
  MD::Optimizer o;
  for (int i = 0; i < 100000; ++i) {
    o.set(10, size_t(i + 1));
    o.erase(10);
    o.set(20, 3);
  }
  EXPECT_EQ(o.get_field_count(), 1u);
  o.clear();
  EXPECT_EQ(o.get(20), 0u);
  EXPECT_EQ(o.get_field_count(), 0u);
}

// A dictionary of `count` INT fields with ids first, first + step, ...
std::string spread_dictionary(int count, int first, int step) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const int id = first + i * step;
    text += "F_" + std::to_string(id) + " " + std::to_string(id) + " INT\n";
  }
  return text;
}

// The index against a plain map, over random sets, erases, clears and
// assignments on a dictionary large enough that fields share some slot
// pages and not others.
TEST_F(StorageTest, IndexAgreesWithAMapOverRandomOperations) {
  TempDir dir;
  MD::MD_FieldMap::reload_text(dir.write("spread.txt", spread_dictionary(300, 1000, 3)));
  std::mt19937 rng(20240131);
  auto random_id = [&rng]() { return uint16_t(1000 + 3 * int(rng() % 300)); };
  MD::Optimizer a, b;
  std::map<uint16_t, size_t> ma, mb;
  auto check = [](const MD::Optimizer& o, const std::map<uint16_t, size_t>& m) {
    size_t present = 0;
    for (int i = 0; i < 300; ++i) {
      const uint16_t id = uint16_t(1000 + 3 * i);
      const auto it = m.find(id);
      const size_t want = it == m.end() ? 0 : it->second;
      ASSERT_EQ(o.get(id), want) << "id " << id;
      if (want != 0) ++present;
    }
    EXPECT_EQ(o.get_field_count(), present);
    EXPECT_EQ(o.get(1001), 0u);  // between dictionary ids
  };
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = rng() % 100;
    MD::Optimizer& o = (step & 1) ? a : b;
    std::map<uint16_t, size_t>& m = (step & 1) ? ma : mb;
    if (op < 60) {
      const uint16_t id = random_id();
      const size_t offset = 1 + rng() % 100000;
      ASSERT_TRUE(o.set(id, offset));
      m[id] = offset;
    } else if (op < 90) {
      const uint16_t id = random_id();
      o.erase(id);
      m.erase(id);
    } else if (op < 95) {
      o.clear();
      m.clear();
    } else if (op < 98) {
      (step & 1 ? b : a) = o;
      (step & 1 ? mb : ma) = m;
    } else {
      check(a, ma);
      check(b, mb);
    }
  }
  check(a, ma);
  check(b, mb);
}

// A dictionary reloaded with more fields: an index made before the reload
// takes the new ids and keeps the old ones, and copies go both ways.
TEST_F(StorageTest, IndexMadeBeforeTheDictionaryGrewTakesTheNewIds) {
  TempDir dir;
  MD::MD_FieldMap::reload_text(dir.write("small.txt", spread_dictionary(20, 1000, 1)));
  MD::Optimizer small;
  ASSERT_TRUE(small.set(1000, 11));
  ASSERT_TRUE(small.set(1019, 12));
  MD::MD_FieldMap::reload_text(dir.write("large.txt", spread_dictionary(2000, 1000, 1)));
  ASSERT_TRUE(small.set(2999, 13));
  ASSERT_TRUE(small.set(1500, 14));
  EXPECT_EQ(small.get(1000), 11u);
  EXPECT_EQ(small.get(1019), 12u);
  EXPECT_EQ(small.get(2999), 13u);
  EXPECT_EQ(small.get(1500), 14u);
  EXPECT_EQ(small.get_field_count(), 4u);

  MD::Optimizer large;
  large.set(2000, 21);
  MD::Optimizer copy_of_large;
  copy_of_large = large;
  large = small;
  EXPECT_EQ(large.get(2999), 13u);
  EXPECT_EQ(large.get(2000), 0u);
  EXPECT_EQ(large.get_field_count(), 4u);
  small = copy_of_large;
  EXPECT_EQ(small.get(2000), 21u);
  EXPECT_EQ(small.get(1000), 0u);
  EXPECT_EQ(small.get_field_count(), 1u);
  small.clear();
  large.clear();
  for (uint16_t id = 1000; id < 3000; ++id) {
    ASSERT_EQ(small.get(id), 0u);
    ASSERT_EQ(large.get(id), 0u);
  }
}

// Far more fields than a new index has room for, then most of them erased:
// every lookup still finds exactly what is present, and a cleared index that
// had grown large holds nothing afterwards and takes fields again.
TEST_F(StorageTest, IndexGrowsWithItsFieldsAndForgetsThemOnClear) {
  TempDir dir;
  MD::MD_FieldMap::reload_text(dir.write("wide.txt", spread_dictionary(6000, 1, 7)));
  MD::Optimizer o;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 6000; ++i) ASSERT_TRUE(o.set(uint16_t(1 + 7 * i), size_t(10 + i)));
    EXPECT_EQ(o.get_field_count(), 6000u);
    for (int i = 0; i < 6000; i += 3) o.erase(uint16_t(1 + 7 * i));
    EXPECT_EQ(o.get_field_count(), 4000u);
    for (int i = 0; i < 6000; ++i) {
      ASSERT_EQ(o.get(uint16_t(1 + 7 * i)), i % 3 == 0 ? 0u : size_t(10 + i)) << i;
      ASSERT_EQ(o.get(uint16_t(2 + 7 * i)), 0u);
    }
    MD::Optimizer copy;
    copy = o;
    EXPECT_EQ(copy.get_field_count(), 4000u);
    EXPECT_EQ(copy.get(uint16_t(1 + 7 * 5999)), size_t(10 + 5999));
    o.clear();
    EXPECT_EQ(o.get_field_count(), 0u);
    for (int i = 0; i < 6000; ++i) ASSERT_EQ(o.get(uint16_t(1 + 7 * i)), 0u);
  }
}

// Ids whose searches all start at the last entry of a new index, so their
// run wraps round to the first entries, and ids that start at those first
// entries: every erase position of the run, wrapped or not, and growth in
// the middle of such a run, against a plain map.
TEST_F(StorageTest, IndexFindsCollidingIdsThroughEveryEraseAndGrowth) {
  // The start entry of a search for `id` in a table of 64 entries.
  auto home64 = [](uint32_t id) { return (id * 0x9E3779B1u) >> 26; };
  std::vector<uint16_t> last, first;
  for (uint32_t id = 1; id < 65535 && (last.size() < 40 || first.size() < 4); ++id) {
    if (home64(id) == 63 && last.size() < 40) last.push_back(uint16_t(id));
    if (home64(id) == 0 && first.size() < 4) first.push_back(uint16_t(id));
  }
  std::string text;
  for (uint16_t id : last) text += "L_" + std::to_string(id) + " " + std::to_string(id) + " INT\n";
  for (uint16_t id : first) text += "F_" + std::to_string(id) + " " + std::to_string(id) + " INT\n";
  TempDir dir;
  MD::MD_FieldMap::reload_text(dir.write("colliding.txt", text));

  struct Row {
    const char* name;
    size_t colliding;  // ids of `last` set, in order, after the two of `first`
  };
  const Row rows[] = {{"run wrapping round", 12}, {"run growing twice", 40}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint16_t> ids{first[0], first[1]};
    ids.insert(ids.end(), last.begin(), last.begin() + long(row.colliding));
    ids.push_back(first[2]);
    ids.push_back(first[3]);
    for (size_t gone = 0; gone < ids.size(); ++gone) {
      MD::Optimizer o;
      std::map<uint16_t, size_t> m;
      for (size_t k = 0; k < ids.size(); ++k) {
        ASSERT_TRUE(o.set(ids[k], 100 + k));
        m[ids[k]] = 100 + k;
      }
      o.erase(ids[gone]);
      m.erase(ids[gone]);
      MD::Optimizer copy(o);
      ASSERT_TRUE(copy.set(ids[gone], 7));  // a copy is edited on its own
      for (uint16_t id : ids) {
        const size_t want = m.count(id) ? m[id] : 0;
        ASSERT_EQ(o.get(id), want) << "erased " << ids[gone] << ", id " << id;
        ASSERT_EQ(copy.get(id), id == ids[gone] ? 7u : want) << "id " << id;
      }
      ASSERT_EQ(o.get_field_count(), ids.size() - 1);
      ASSERT_EQ(copy.get_field_count(), ids.size());
      // Then the rest, one by one from the far end of the run.
      for (size_t k = ids.size(); k-- > 0;) {
        o.erase(ids[k]);
        m.erase(ids[k]);
        for (uint16_t id : ids) ASSERT_EQ(o.get(id), m.count(id) ? m[id] : 0u) << "id " << id;
      }
      ASSERT_EQ(o.get_field_count(), 0u);
    }
  }
}

// Offsets are kept in 32 bits and a message reports its size in 32 bits: a
// buffer never grows to 4 GiB, and the refusal leaves it as it was.
TEST(MsgData, RefusesToGrowTo4GiB) {
  MD::MsgData d;
  d.resize(3);
  std::memcpy(d.begin(), "abc", 3);
  EXPECT_THROW(d.reserve(size_t(UINT32_MAX) + 1), std::bad_alloc);
  EXPECT_EQ(d.capacity(), 1024u);
  EXPECT_EQ(std::string(d.begin(), d.end()), "abc");
}

TEST(Pool, HandsBackTheMostRecentObjectAndBoundsItsFreeList) {
  MD::ReusableContainer<MD::MsgData> pool(1);
  MD::MsgData* a = pool.get();
  MD::MsgData* b = pool.get();
  pool.giveBack(a);
  pool.giveBack(b);
  EXPECT_EQ(pool.get(), b);
  EXPECT_EQ(pool.get(), a);
  std::vector<MD::MsgData*> many;
  for (size_t i = 0; i < pool.max_free() + 50; ++i) many.push_back(pool.get());
  for (MD::MsgData* p : many) pool.giveBack(p);
  EXPECT_EQ(pool.free_count(), pool.max_free());
  delete a;
  delete b;
}

TEST_F(StorageTest, MessagesReturnTheirObjectsToThePoolTheyCameFrom) {
  auto data = std::make_shared<MD::ReusableContainer<MD::MsgData>>(4);
  auto offsets = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(4);
  MD::MD_Message::Allocator alloc(data, offsets);
  const Bytes bytes = hex("06 0A 00 01 07");
  const uint8_t* first_buffer;
  {
    auto m = MD::MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()), alloc);
    first_buffer = m->getBinary();
    EXPECT_EQ(data->free_count(), 0u);
  }
  EXPECT_EQ(data->free_count(), 1u);
  EXPECT_EQ(offsets->free_count(), 1u);
  auto again = MD::MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()), alloc);
  EXPECT_EQ(again->getBinary(), first_buffer);
  EXPECT_EQ(data->free_count(), 0u);
  // IterMap always draws from the default pools.
  const Bytes im = hex("01 0A 00 07 00 00 00");
  { auto m = MD::MD_Message::createFromBytes(im.data(), uint32_t(im.size()), alloc); }
  EXPECT_EQ(data->free_count(), 0u);
}

// What each encoding's own constructors draw from and write, called directly
// rather than through the factories: the empty form writes the header, the
// form from bytes with an allocator uses its pools except for IterMap, and
// copies and moves keep the encoding and the bytes.
typedef std::function<MD_Message*(const Bytes&, const MD_Message::Allocator&)> FromBytes;
typedef std::function<MD_Message*(const MD_Message::Allocator&)> Empty;
typedef std::function<MD_Message*(MD_Message&, bool)> CopyOrMove;

struct ConstructorRow {
  const char* name;
  const char* wire;  // field 10 = 7 in the encoding
  const char* header;
  MD::PROTOCOLS::MsgProtocol protocol;
  bool bytes_use_private_pools;
  FromBytes from_bytes;
  Empty empty;
  CopyOrMove copy_or_move;
};

// The constructors of encoding E, called as written, not through a factory.
template <class E>
ConstructorRow constructors_of(const char* name, const char* wire, const char* header,
                               MD::PROTOCOLS::MsgProtocol protocol, bool private_pools) {
  return ConstructorRow{name,
                        wire,
                        header,
                        protocol,
                        private_pools,
                        [](const Bytes& b, const MD_Message::Allocator& a) {
                          return new E(b.data(), uint32_t(b.size()), a);
                        },
                        [](const MD_Message::Allocator& a) { return new E(true, a); },
                        [](MD_Message& m, bool move) {
                          E& e = static_cast<E&>(m);
                          return move ? new E(std::move(e)) : new E(static_cast<const E&>(e));
                        }};
}

TEST_F(StorageTest, EachEncodingsConstructorsKeepTheirPoolsAndHeader) {
  typedef ConstructorRow Row;
  const Row rows[] = {
      constructors_of<MD::IterMap>("IterMap", "01 0A 00 07 00 00 00", "01", MD::PROTOCOLS::ITERMAP,
                                   false),
      constructors_of<MD::mInt>("mInt", "06 0A 00 01 07", "06", MD::PROTOCOLS::MINT, true),
      constructors_of<MD::MsgT>("MsgT", "46 52 56 31 00 0A 00 02 00 00 00 04 00 00 00 07",
                                "46 52 56 31", MD::PROTOCOLS::MSGT, true),
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto data = std::make_shared<MD::ReusableContainer<MD::MsgData>>(4);
    auto offsets = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(4);
    const MD_Message::Allocator alloc(data, offsets);
    const Bytes wire = hex(row.wire);

    std::unique_ptr<MD_Message> m(row.from_bytes(wire, alloc));
    EXPECT_EQ(m->protocol(), row.protocol);
    EXPECT_EQ(bytes_of(*m), wire);
    int v = 0;
    EXPECT_TRUE(m->getInt(10, v));
    EXPECT_EQ(v, 7);
    m.reset();
    EXPECT_EQ(data->free_count(), row.bytes_use_private_pools ? 1u : 0u);
    EXPECT_EQ(offsets->free_count(), row.bytes_use_private_pools ? 1u : 0u);

    // The empty form always takes the pools it is given.
    std::unique_ptr<MD_Message> e(row.empty(alloc));
    EXPECT_EQ(bytes_of(*e), hex(row.header));
    EXPECT_TRUE(e->empty());
    EXPECT_EQ(e->protocol(), row.protocol);
    const size_t free_while_held = data->free_count();
    e.reset();
    EXPECT_EQ(data->free_count(), free_while_held + 1);

    std::unique_ptr<MD_Message> src(row.from_bytes(wire, MD_Message::DEFAULT_ALLOCATOR));
    std::unique_ptr<MD_Message> copy(row.copy_or_move(*src, false));
    std::unique_ptr<MD_Message> moved(row.copy_or_move(*src, true));
    for (const MD_Message* r : {copy.get(), moved.get()}) {
      EXPECT_EQ(r->protocol(), row.protocol);
      EXPECT_EQ(bytes_of(*r), wire);
      v = 0;
      EXPECT_TRUE(r->getInt(10, v));
      EXPECT_EQ(v, 7);
    }
  }
}

// A dictionary reloaded while a message lives, giving one of its fields
// another type of the same width: indexing the field again (as an erase of
// an earlier field does) takes the type the dictionary now gives it, as
// indexing a new message would. MsgT keeps the type in its bytes, so there
// the field no longer matches the dictionary and is cut.
TEST_F(StorageTest, FieldIndexedAgainAfterAReloadTakesItsNewType) {
  struct Row {
    MD::PROTOCOLS::MsgProtocol protocol;
    bool kept;  // the field stays, read as its new type
  };
  const Row rows[] = {
      {MD::PROTOCOLS::ITERMAP, true}, {MD::PROTOCOLS::MINT, true}, {MD::PROTOCOLS::MSGT, false}};
  TempDir dir;
  std::string retyped = standard_dictionary_text();
  retyped.replace(retyped.find("DOUBLE_30 30 DOUBLE"), 19, "DOUBLE_30 30 INT64 ");
  const std::string retyped_path = dir.write("retyped.txt", retyped);
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.protocol));
    use_standard_dictionary();
    std::unique_ptr<MD_Message> m = MD_Message::createFromPB(row.protocol);
    ASSERT_TRUE(m->addInt(10, 1));
    ASSERT_TRUE(m->addDouble(30, 2.5));
    MD::MD_FieldMap::reload_text(retyped_path);
    Stderr err;
    ASSERT_TRUE(m->erase(10));
    int64_t l = 0;
    double d = 0;
    EXPECT_EQ(m->getInt64(30, l), row.kept);
    if (row.kept) {
      double as_double;
      std::memcpy(&as_double, &l, sizeof l);
      EXPECT_EQ(as_double, 2.5);
    }
    EXPECT_FALSE(m->getDouble(30, d));
    err.take();
  }
  use_standard_dictionary();
}

TEST_F(StorageTest, PoolsOutliveTheirOwnerWhileMessagesHoldThem) {
  std::unique_ptr<MD::MD_Message> m;
  {
    auto data = std::make_shared<MD::ReusableContainer<MD::MsgData>>(4);
    auto offsets = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(4);
    const Bytes bytes = hex("06 0A 00 01 07");
    m = MD::MD_Message::createFromBytes(bytes.data(), uint32_t(bytes.size()), {data, offsets});
  }
  int v = 0;
  EXPECT_TRUE(m->getInt(10, v));
  EXPECT_EQ(v, 7);
  m.reset();  // gives back into the pools kept alive by the message alone
}

}  // namespace
