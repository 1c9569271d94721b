// Messages on several threads at once: the dictionary is read without a
// lock, the default pools are shared, each decoding thread may own pools,
// and the diagnostic counters and the preferred protocol are process-wide.
#include "md_test_support.h"

#include <MD/MD_MsgPrinter.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

using namespace mdtest;
using MD::MD_Message;

namespace {

class ConcurrencyTest : public StandardDictionary {};

TEST_F(ConcurrencyTest, ThreadsDecodeCopyAndRecycleMessagesTogether) {
  in_child_process([&] {
    std::vector<Bytes> wires;
    for (uint8_t pb : {1, 6, 70}) {
      auto m = MD_Message::createFromPB(pb);
      m->addInt(10, 40000);
      m->addString(20, "quote");
      m->addDouble(30, 1.25);
      m->addEpochNS(41, MD::MD_EpochNS{7});
      wires.push_back(bytes_of(*m));
    }
    Bytes bad = wires[1];
    bad.push_back(0x63);  // a stray byte: reported and cut on every decode
    wires.push_back(bad);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Each worker-like thread owns its pools, as the data path does.
        MD_Message::Allocator own(std::make_shared<MD::ReusableContainer<MD::MsgData>>(8),
                                  std::make_shared<MD::ReusableContainer<MD::Optimizer>>(8));
        for (int i = 0; i < 1500; ++i) {
          const Bytes& w = wires[size_t(i + t) % wires.size()];
          auto m = (i & 1) ? MD_Message::createFromBytes(w.data(), uint32_t(w.size()), own)
                           : MD_Message::createFromBytes(w.data(), uint32_t(w.size()));
          int v = 0;
          std::string s;
          if (!m->getInt(10, v) || v != 40000 || !m->getString(20, s) || s != "quote") ++failures;
          auto copy = MD_Message::createFromPB(uint8_t(i % 3 == 0 ? 1 : i % 3 == 1 ? 6 : 70));
          copy->copyMsg(*m);
          if (copy->fieldCount() != 4) ++failures;
          if (i % 100 == 0) {
            std::ostringstream os;
            os << *copy;
            MD_Message::createPreferred(i % 200 == 0);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  });
}

// Threads taking and giving back objects of one pool at once: an object is
// never held by two takers, and every object given back is kept or freed,
// none lost (the free list ends up holding each distinct object once).
TEST(PoolConcurrency, NoObjectIsHandedToTwoHoldersAndNoneIsLost) {
  MD::ReusableContainer<MD::MsgData> pool(1);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &clashes, t] {
      for (int i = 0; i < 20000; ++i) {
        MD::MsgData* a = pool.get();
        MD::MsgData* b = i % 3 == 0 ? pool.get() : nullptr;
        // A holder owns the object: its mark stays until it gives it back.
        a->resize(1);
        a->begin()[0] = char('A' + t);
        if (b != nullptr) {
          b->resize(1);
          b->begin()[0] = char('a' + t);
        }
        std::this_thread::yield();
        if (a->begin()[0] != char('A' + t)) ++clashes;
        if (b != nullptr && b->begin()[0] != char('a' + t)) ++clashes;
        pool.giveBack(a);
        pool.giveBack(b);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  std::set<MD::MsgData*> distinct;
  const size_t kept = pool.free_count();
  for (size_t i = 0; i < kept; ++i) distinct.insert(pool.get());
  EXPECT_EQ(distinct.size(), kept);
  EXPECT_LE(kept, 8u);  // at most two per thread were ever out at once
  for (MD::MsgData* p : distinct) pool.giveBack(p);
}

}  // namespace
