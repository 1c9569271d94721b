// Schemas, compact records, record handles and the record cache.
#include <vorn/RT_FidCache.h>
#include <vorn/RT_Record.h>
#include <vorn/Schema.h>
#include <vorn/StatsManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt_log_capture.h"

using rttest::LogCapture;
using vorn::RT_FidCache;
using vorn::RT_Message;
using vorn::RT_Record;
using vorn::RT_RecordInternal;
using vorn::SchemaDB;
using vorn::SchemaEntry;

namespace {

// Appends the fields in the order given, so unsorted and repeated fids reach the record code
// exactly as written.
RT_Message msg(const char* key, std::vector<std::pair<int, std::string>> fields) {
  RT_Message m;
  m.set_key(key);
  for (const auto& f : fields)
    m.append(f.first, f.second.data(), static_cast<int>(f.second.size()));
  return m;
}

// Copies the field's bytes using the length that get reports, so embedded bytes survive; a null
// pointer becomes "<absent>", which keeps a missing field apart from one holding an empty value.
std::string val(const RT_RecordInternal& r, int fid) {
  int n = 0;
  const char* p = r.get(fid, &n);
  return p ? std::string(p, static_cast<size_t>(n)) : "<absent>";
}
// Same lookup for the handle type, which has its own get with the same pointer-and-length shape.
std::string val(const RT_Record& r, int fid) {
  int n = 0;
  const char* p = r.get(fid, &n);
  return p ? std::string(p, static_cast<size_t>(n)) : "<absent>";
}

}  // namespace

TEST(Schema, HashMatchesTheValidatorVectors) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  // The expected constant is a fixed vector for the three bytes; the second check passes an empty
  // range (begin equals end), which must hash to zero.
  EXPECT_EQ(static_cast<uint32_t>(vorn::hash_binary(abc, abc + 3)), 0xB6071F5Bu);
  EXPECT_EQ(vorn::hash_binary(abc, abc), 0u);
}

TEST(Schema, SameFidSetsShareOneEntry) {
  // Duplicates and order do not matter: {7, 3, 7} and {3, 7} reduce to the same sorted set {3, 7},
  // so the second allocate returns the first entry and raises its count to 2.
  const unsigned short a[] = {7, 3, 7};
  const unsigned short b[] = {3, 7};
  const SchemaEntry* s1 = SchemaDB::allocate(3, a);
  const SchemaEntry* s2 = SchemaDB::allocate(2, b);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1->ref_count(), 2u);
  ASSERT_EQ(s1->num_fids, 2);
  EXPECT_EQ(s1->fids[0], 3);
  EXPECT_EQ(s1->fids[1], 7);
  const unsigned id = s1->schema_id();
  // Releasing both holders drops the count to zero, yet the entry stays registered, so allocating
  // the same set again hands back the same schema id.
  SchemaDB::release(s1);
  SchemaDB::release(s2);
  EXPECT_EQ(s1->ref_count(), 0u);  // still in the table while the database is open
  const SchemaEntry* again = SchemaDB::allocate(2, b);
  EXPECT_EQ(again->schema_id(), id);
  SchemaDB::release(again);
}

TEST(Schema, SharedIndexSlotsFallBackToAScan) {
  const unsigned short f[] = {5, 2053};
  const SchemaEntry* s = SchemaDB::allocate(2, f);
  // find returns the position in the sorted fid array, 0 for 5 and 1 for 2053, and -1 for 1029,
  // which the schema does not hold.
  EXPECT_EQ(s->find(5), 0);
  EXPECT_EQ(s->find(2053), 1);
  EXPECT_EQ(s->find(1029), -1);
  SchemaDB::release(s);
}

TEST(Schema, MoreThan255FidsAreCapped) {
  LogCapture logs;
  std::vector<unsigned short> f;
  // Fids run from 1000 down to 701; the entry's first fid is 701, so the set is sorted before the
  // cap and the lowest 255 (701 to 955) survive, with exactly one error logged.
  for (unsigned short i = 0; i < 300; ++i) f.push_back(static_cast<unsigned short>(1000 - i));
  const SchemaEntry* s = SchemaDB::allocate(300, f.data());
  EXPECT_EQ(s->num_fids, 255);
  EXPECT_EQ(s->fids[0], 701);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_ERROR, "SchemaCache: NUM_FIDS > 255 300 capping to 255"), 1);
  SchemaDB::release(s);
}

TEST(Schema, ClosedDatabaseRefusesNewSchemasUntilTheLastHolderLeaves) {
  const unsigned short f[] = {1, 2};
  const SchemaEntry* held = SchemaDB::allocate(2, f);
  // close cannot tear the database down while held still references an entry, so it only stops new
  // work: allocate and expand both throw until that last release.
  SchemaDB::close();
  EXPECT_THROW(SchemaDB::allocate(2, f), std::runtime_error);
  EXPECT_THROW(SchemaDB::expand(held, 2, f), std::runtime_error);
  SchemaDB::release(held);
  // Destroyed with its last holder: a fresh database starts its ids at 1.
  const SchemaEntry* fresh = SchemaDB::allocate(1, f);
  EXPECT_EQ(fresh->schema_id(), 1u);
  SchemaDB::release(fresh);
}

TEST(CompactRecord, SlotsFollowAscendingFidsAndGrowInPlace) {
  RT_RecordInternal r(msg("K", {{9, "nine"}, {3, "ab"}, {5, "x"}}));
  int fid = 0, n = 0;
  // Fields arrived as 9, 3, 5 but are laid out by ascending fid, so index 0 holds fid 3.
  r.get_by_idx(0, &fid, &n);
  EXPECT_EQ(fid, 3);
  const unsigned used = r.used;
  EXPECT_EQ(r.set(3, "abcde", 5), vorn::RT_NO_ERROR);  // slot 3 -> 6 bytes
  // The record grew by exactly the three extra bytes (5 minus 2), and fid 9, stored after fid 3,
  // still reads back intact.
  EXPECT_EQ(r.used, used + 3);
  EXPECT_EQ(val(r, 9), "nine");
  // Shrinking back to one byte keeps the grown slot, so used stays at its larger figure rather
  // than falling.
  EXPECT_EQ(r.set(3, "z", 1), vorn::RT_NO_ERROR);
  EXPECT_EQ(r.used, used + 3);
  EXPECT_EQ(val(r, 3), "z");
  const unsigned exps = RT_RecordInternal::num_field_expansions;
  // An identical value returns 1 and writes nothing, leaving the static field expansion counter
  // unchanged.
  EXPECT_EQ(r.check_and_set(3, "z", 1), 1);
  EXPECT_EQ(RT_RecordInternal::num_field_expansions, exps);
  // Fid 4 is not in the schema: neither check_and_set (-1) nor set (RT_E_NOT_FOUND) adds it.
  EXPECT_EQ(r.check_and_set(4, "z", 1), -1);
  EXPECT_EQ(r.set(4, "z", 1), vorn::RT_E_NOT_FOUND);
}

TEST(CompactRecord, ApplyWidensOrDropsAndTracksStaleness) {
  RT_RecordInternal r(msg("K", {{1, "a"}}));
  RT_Message upd = msg("K", {{1, "b"}, {2, "new"}});
  upd.set_stale(true, "late");
  // With widening off, fid 2 is dropped, fid 1 still updates and the stale flag is copied from the
  // update.
  r.apply(upd, false);
  EXPECT_EQ(val(r, 1), "b");
  EXPECT_FALSE(r.exists(2));
  EXPECT_TRUE(r.is_stale());
  const unsigned before = RT_RecordInternal::num_schema_expansions;
  // With widening on, the new fid costs exactly one schema expansion, and an update that is not
  // stale clears the stale state.
  r.apply(msg("K", {{2, "new"}, {1, "c"}}), true);
  EXPECT_EQ(RT_RecordInternal::num_schema_expansions, before + 1);
  EXPECT_EQ(val(r, 2), "new");
  EXPECT_EQ(val(r, 1), "c");
  EXPECT_FALSE(r.is_stale());
  RT_Message err = msg("K", {});
  err.set_error(vorn::RT_E_ACCESS, "denied");
  // An error update carries no fields; its description becomes the record's stale reason.
  r.apply(err, false);
  int n = 0;
  const char* reason = r.get_stale_reason(&n);
  EXPECT_EQ(std::string(reason, static_cast<size_t>(n)), "denied");
}

// Values that shrink, vanish and grow again in their slots, next to
// neighbours that must not move, and a fid given twice in one update.
TEST(CompactRecord, ApplyStoresEachValueWhateverRoomItsSlotHas) {
  RT_RecordInternal r(msg("K", {{1, "left"}, {2, "12345"}, {3, "right"}}));
  const std::vector<std::pair<const char*, std::vector<std::pair<int, std::string>>>> steps = {
      {"shorter", {{2, "ab"}}},
      {"empty", {{2, ""}}},
      {"back within the old room", {{2, "wxyz"}}},
      {"longer than ever", {{2, "123456789012"}}},
      {"twice in one update, the last wins", {{2, "first"}, {2, "second"}}},
      {"all three at once", {{3, "R"}, {1, "L"}, {2, ""}}},
  };
  // Each step reads the neighbours first and expects them unchanged; the expected map is filled in
  // update order, so when fid 2 appears twice the later value overwrites the earlier one, which is
  // what apply must store.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.first);
    const std::string left = val(r, 1), right = val(r, 3);
    r.apply(msg("K", st.second), false);
    std::map<int, std::string> want = {{1, left}, {3, right}};
    for (const auto& f : st.second) want[f.first] = f.second;
    for (const auto& w : want) EXPECT_EQ(w.second, val(r, w.first)) << "fid " << w.first;
    // No step adds a fid, so the schema stays at three whatever room fid 2 needs.
    EXPECT_EQ(3u, r.num_fids());
  }
}

TEST(CompactRecord, WideningPastTheLimitIsRefusedButKnownFieldsUpdate) {
  std::vector<std::pair<int, std::string>> f;
  for (int i = 0; i < 250; ++i) f.push_back({i + 1, "v"});
  RT_RecordInternal r(msg("K", f));
  RT_Message upd = msg("K", {{1, "updated"}});
  // 250 known fids plus five new ones: widening is refused as a whole with one warning, yet the
  // known fid 1 still takes its new value and the count stays 250.
  for (int i = 0; i < 5; ++i) upd.append(1000 + i, "n");
  LogCapture logs;
  r.apply(upd, true);
  EXPECT_EQ(logs.count(vorn::VORN_LOG_WARN, "Can not expand record, field_count exceeds 255"), 1);
  EXPECT_EQ(val(r, 1), "updated");
  EXPECT_EQ(r.num_fids(), 250u);
}

TEST(CompactRecord, ToMessageAndCopies) {
  RT_Message src = msg("K", {{9, "b"}, {3, "a"}});
  src.set_stale(true, "why");
  src.set_permissions("P1");
  RT_RecordInternal r(src);
  // The copy is taken before r changes, so its message still shows the original "a" for fid 3,
  // along with the stale, response, complete and permission flags of the source.
  RT_RecordInternal copy(r);
  r.set(3, "changed", 7);
  RT_Message out;
  copy.to_message(&out);
  EXPECT_TRUE(out.is_stale() && out.is_response() && out.is_complete() && out.is_permissioned());
  EXPECT_EQ(out.get_by_idx(0).fid, 3);
  EXPECT_EQ(out.get(3).to_string(), "a");
}

TEST(RecordHandle, States) {
  RT_Record h;
  EXPECT_TRUE(h.empty());
  // Applying to an empty handle without widening still stores both fields, sorted so that index 0
  // is fid 2.
  h.apply(msg("K", {{7, "x"}, {2, "y"}}), false);
  EXPECT_EQ(h.count(), 2);
  EXPECT_EQ(h.get_by_idx(0).fid, 2);
  // reset to a key returns true and leaves an empty record with that key and no fields.
  EXPECT_TRUE(h.reset("ABC", 3));
  EXPECT_EQ(h.count(), 0);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(std::string(h.get_key().ptr, 3), "ABC");
  RT_Record w;
  w.reset("ABC", 3);
  // After reset the record holds no fids, so fid 4 is added only when widening is on; d below,
  // applied without widening, keeps a count of 0.
  w.apply(msg("ABC", {{4, "v"}}), true);
  EXPECT_EQ(w.count(), 1);
  EXPECT_EQ(w.get_key().to_string().substr(0, 3), "ABC");
  RT_Record d;
  d.reset("ABC", 3);
  d.apply(msg("ABC", {{4, "v"}}), false);
  EXPECT_EQ(d.count(), 0);
  std::string reason(200, 'r');
  // A 200-byte reason is kept whole; an empty reason still marks the record stale, and only an
  // update that is not stale clears it.
  w.set_stale(true, reason.data(), 200);
  EXPECT_EQ(w.get_stale_reason().size, 200);
  w.set_stale(true, "", 0);
  EXPECT_TRUE(w.is_stale());
  w.apply(msg("ABC", {}), false);
  EXPECT_FALSE(w.is_stale());
  // Fid 99 is absent from this populated record, so set reports RT_E_NOT_FOUND rather than adding
  // it.
  EXPECT_EQ(w.set(99, "v", 1), vorn::RT_E_NOT_FOUND);
}

TEST(RecordHandle, ARefusedFieldOnAPrivateMessageIsReported) {
  RT_Record h;
  h.reset("K", 1);
  // On a freshly reset handle set does add a new fid, unlike on w in the test above.
  EXPECT_EQ(h.set(5, "v", 1), vorn::RT_NO_ERROR);
  EXPECT_EQ(val(h, 5), "v");
  const std::string big(256, 'b');
  // A 256-byte value is refused; the test checks only that the result is not success.
  EXPECT_NE(h.set(6, big.data(), 256), vorn::RT_NO_ERROR);
  // The loop's results are not checked; once it has filled the record, one more new fid gets
  // RT_E_LIMIT and check_and_set returns -1.
  for (int i = 0; i < 253; ++i) h.set(100 + i, "v", 1);
  EXPECT_EQ(h.set(1000, "v", 1), vorn::RT_E_LIMIT);
  EXPECT_EQ(h.check_and_set(1001, "v", 1), -1);
}

// Copying or assigning an empty handle gives an empty handle, whatever the
// target held before; a cached target lets go of its cache.
TEST(RecordHandle, CopiesOfAnEmptyHandleAreEmpty) {
  const RT_Record none;
  RT_Record copy(none);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.count(), 0);
  // Three kinds of target: default, filled through apply, and reset then set; assigning the empty
  // handle must empty each one and leave it usable.
  RT_Record targets[3];
  targets[1].apply(msg("R", {{1, "r"}}), false);
  targets[2].reset("M", 1);
  targets[2].set(1, "m", 1);
  for (auto& t : targets) {
    t = none;
    EXPECT_TRUE(t.empty());
    t.apply(msg("X", {{3, "x"}}), false);  // still usable afterwards
    EXPECT_EQ(val(t, 3), "x");
  }
  RT_FidCache c("rt_test_empty_assign", 16);
  c.apply(msg("A", {{1, "a"}}), true, false);
  {
    // Assigning the empty handle through a cached handle empties only the handle; the record under
    // "A" stays in the cache, as the later find shows.
    auto h = c.find("A");
    ASSERT_TRUE(h);
    *h = none;
    EXPECT_TRUE(h->empty());
    EXPECT_EQ(c.size(), 1u);  // the cache is no longer locked by the handle
  }
  auto a = c.find("A");
  ASSERT_TRUE(a);
  EXPECT_EQ(val(*a, 1), "a");
}

TEST(RecordCache, TableSizeCapacityAndInsert) {
  LogCapture logs;
  RT_FidCache c("rt_test_cache", 1000);
  // The log line reports the requested capacity and the table size chosen for it.
  EXPECT_EQ(logs.count(vorn::VORN_LOG_INFO, "Cache: rt_test_cache created(1000,1024)"), 1);
  RT_FidCache small("rt_test_small", 2);
  // Without the insert flag a missing key is not created: the call returns RT_E_NOT_FOUND and the
  // size stays 0.
  EXPECT_EQ(small.apply(msg("A", {{1, "a"}}), false, false), vorn::RT_E_NOT_FOUND);
  EXPECT_EQ(small.size(), 0u);
  for (const char* k : {"A", "B", "C", "D", "E"})
    EXPECT_EQ(small.apply(msg(k, {{1, k}}), true, false), vorn::RT_NO_ERROR);
  // Capacity is not a bound on records: five fit in a cache created with capacity 2.
  EXPECT_EQ(small.size(), 5u);
  EXPECT_EQ(small.capacity(), 2u);
  RT_Message out;
  // A missing key yields a closed error message that echoes the key, with RT_E_NOT_FOUND and its
  // description.
  small.to_message("Z", &out);
  EXPECT_STREQ(out.get_key(nullptr), "Z");
  EXPECT_EQ(out.get_error(), vorn::RT_E_NOT_FOUND);
  EXPECT_STREQ(out.get_error_description(nullptr), "Symbol not found");
  EXPECT_TRUE(out.is_error() && out.is_closed());
  small.to_message("C", &out);
  EXPECT_EQ(out.get(1).to_string(), "C");
}

TEST(RecordCache, UpperBoundOnRecords) {
  // The third argument caps the number of records at 2: a third new key gets RT_E_LIMIT, while an
  // existing key still updates.
  RT_FidCache c("rt_test_bounded", 16, 2);
  EXPECT_EQ(c.apply(msg("A", {{1, "a"}}), true, false), vorn::RT_NO_ERROR);
  EXPECT_EQ(c.apply(msg("B", {{1, "b"}}), true, false), vorn::RT_NO_ERROR);
  EXPECT_EQ(c.apply(msg("C", {{1, "c"}}), true, false), vorn::RT_E_LIMIT);
  EXPECT_EQ(c.apply(msg("A", {{1, "a2"}}), true, false), vorn::RT_NO_ERROR);  // updates still work
  EXPECT_EQ(c.size(), 2u);
}

TEST(RecordCache, RenameOntoAnExistingKeyLeavesOneRecord) {
  RT_FidCache c("rt_test_rename", 16);
  c.apply(msg("A", {{1, "from A"}}), true, false);
  c.apply(msg("B", {{1, "old B"}}), true, false);
  // Renaming onto an existing key replaces that record, so only one remains and it carries A's
  // data.
  EXPECT_EQ(c.rename("A", "B"), vorn::RT_NO_ERROR);
  EXPECT_EQ(c.size(), 1u);
  {
    auto h = c.find("B");
    ASSERT_TRUE(h);
    EXPECT_EQ(val(*h, 1), "from A");
  }
  EXPECT_EQ(c.erase("B"), vorn::RT_NO_ERROR);
  EXPECT_FALSE(c.find("B"));
  // A missing source key gives RT_E_NOT_FOUND.
  EXPECT_EQ(c.rename("nope", "X"), vorn::RT_E_NOT_FOUND);
}

TEST(RecordCache, CachedHandlesHoldTheLock) {
  RT_FidCache c("rt_test_lock", 16);
  c.apply(msg("A", {{1, "a"}}), true, false);
  c.apply(msg("B", {{1, "b"}}), true, false);
  std::atomic<bool> got_size{false};
  std::thread other;
  {
    // The handle from find keeps the cache locked for as long as it lives, so the other thread's
    // size() blocks until the lock is released.
    auto h = c.find("A");
    ASSERT_TRUE(h);
    other = std::thread([&] {
      c.size();
      got_size = true;
    });
    EXPECT_TRUE(h->reset("B", 1));  // same cache, lock kept
    EXPECT_EQ(val(*h, 1), "b");
    RT_Record copy(*h);  // private: does not unlock on destruction
    EXPECT_EQ(val(copy, 1), "b");
    // Still false here: the other thread is waiting for the lock that the handle holds.
    EXPECT_FALSE(got_size.load());
    EXPECT_FALSE(h->reset("missing", 7));  // unlocks
    // The other thread can finish and be joined only after the failed reset has released the lock.
    other.join();
    EXPECT_TRUE(got_size.load());
    EXPECT_EQ(c.size(), 2u);  // usable again from this thread
  }
}

TEST(RecordCache, AssignmentThroughACachedHandleRelinks) {
  RT_FidCache c("rt_test_assign", 16);
  c.apply(msg("A", {{1, "a"}}), true, false);
  {
    // Assigning a record with another key through the cached handle moves the entry: afterwards A
    // is gone, and N is found with the new field.
    auto h = c.find("A");
    *h = RT_Record(msg("N", {{2, "n"}}));
  }
  EXPECT_FALSE(c.find("A"));
  auto n = c.find("N");
  ASSERT_TRUE(n);
  EXPECT_EQ(val(*n, 2), "n");
}

TEST(RecordCache, StatisticsReport) {
  RT_FidCache c("rt_test_stats", 8);
  c.apply(msg("A", {{1, "a"}}), true, false);
  std::ostringstream os;
  vorn::StatsManager::print_stats(std::time(nullptr), os);
  const std::string text = os.str();
  // The report line shows items against capacity (1/8); the schema counters appear in the same
  // report.
  EXPECT_NE(text.find("Module: rt_test_stats\nItems:1/8 Memory: "), std::string::npos);
  EXPECT_NE(text.find("SchemaExps = "), std::string::npos);
  EXPECT_NE(text.find("SchemaStats:\n  NumSchemas = "), std::string::npos);
  std::ostringstream dump;
  // Streaming the cache dumps its records; A shows one update and one fid.
  dump << c;
  EXPECT_NE(dump.str().find("R: key(1): A upds: 1 num_fids: 1"), std::string::npos);
}

TEST(RecordCache, SeveralThreads) {
  // The upper bound of 1000 cannot be reached, since at most 44 keys ever exist (see the final
  // check).
  RT_FidCache c("rt_test_threads", 64, 1000);
  std::atomic<bool> stop{false};
  // Runs statistics reports without pause so they race against the cache traffic of the workers.
  std::thread reporter([&] {
    while (!stop) {
      std::ostringstream os;
      vorn::StatsManager::print_stats(std::time(nullptr), os);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&c, t] {
      for (int i = 0; i < 300; ++i) {
        // Each thread cycles through K0 to K39, offset by its index, so the threads collide on the
        // same records.
        const std::string key = "K" + std::to_string((i + t) % 40);
        c.apply(msg(key.c_str(), {{i % 7, std::to_string(i)}, {100, "x"}}), true, true);
        if (auto h = c.find(key)) {
          (void)h->count();
          h->set(100, "yy", 2);
        }
        // Erases on every 50th iteration and renames on every 60th to R0 to R3, one name per
        // thread.
        if (i % 50 == 0) c.erase(key);
        if (i % 60 == 0) c.rename(key, "R" + std::to_string(t));
        RT_Message out;
        c.to_message(key, &out);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  reporter.join();
  // At most the 40 K keys plus the four R names: 44 records.
  EXPECT_LE(c.size(), 44u);
}

// Changes made through a cached handle count in the cache's memory figures:
// once every record is gone they are back at zero, not wrapped around.
TEST(RecordCache, MemoryFiguresFollowChangesThroughHandles) {
  RT_FidCache c("rt_test_memfig", 8);
  const std::string big(200, 'x');
  struct Change {
    const char* what;
    void (*run)(RT_Record&, const std::string&);
  };
  // Captureless lambdas convert to the plain function pointer in Change; each one drives a
  // different mutating call on the handle.
  const Change changes[] = {
      {"set",
       [](RT_Record& h, const std::string& v) { h.set(7, v.data(), static_cast<int>(v.size())); }},
      {"check_and_set",
       [](RT_Record& h, const std::string& v) {
         h.check_and_set(7, v.data(), static_cast<int>(v.size()));
       }},
      {"apply",
       [](RT_Record& h, const std::string& v) {
         h.apply(msg("A", {{7, v}, {8, v}}), true);
       }},
      {"set_stale",
       [](RT_Record& h, const std::string& v) {
         h.set_stale(true, v.data(), static_cast<int>(v.size()));
       }},
  };
  // Each round re-inserts A (the previous round erased it), grows it by 200 bytes through a cached
  // handle, drops the handle and erases A; the dump must then show zero items and Memory 0/0.
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.what);
    c.apply(msg("A", {{1, "a"}}), true, false);
    {
      auto h = c.find("A");
      ASSERT_TRUE(h);
      ch.run(*h, big);
    }
    ASSERT_EQ(c.erase("A"), vorn::RT_NO_ERROR);
    std::ostringstream os;
    os << c;
    EXPECT_NE(os.str().find("Items:0/8 Memory: 0/0\n"), std::string::npos) << os.str();
  }
}

namespace {

// A thread that holds a cached handle (and with it the cache's lock) and then
// takes the statistics lock, as a statistics call, a bus post or a locking
// loop does, must not deadlock against a report running on another thread.
TEST(RecordCache, HandleHolderAndAConcurrentReportDoNotDeadlock) {
  // The promise signals once that the report has reached this module; exchange guards set_value,
  // because a second call on the same promise would throw.
  struct Probe {
    std::promise<void> in_report;
    std::atomic<bool> fired{false};
  } probe;
  // Registered before the cache, so a report reaches it first: once it runs,
  // the reporter holds the statistics lock and the cache comes next.
  unsigned sid = 0;
  // subscribe must return 0 and writes the id that is used to unsubscribe at the end.
  ASSERT_EQ(0, vorn::StatsManager::subscribe(
                   "rt_test_probe",
                   [](unsigned, std::ostream&, vorn::sys_time_t, int, void* cl) {
                     auto* p = static_cast<Probe*>(cl);
                     if (!p->fired.exchange(true)) p->in_report.set_value();
                   },
                   [](unsigned, vorn::sys_time_t, void*) {}, &probe, &sid, true));
  RT_FidCache c("rt_test_deadlock", 8);
  c.apply(msg("A", {{1, "a"}}), true, false);
  std::atomic<bool> finished{false};
  // A deadlock would hang the test forever, so the watchdog aborts the process after 30 seconds
  // instead.
  std::thread watchdog([&finished] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) {
      std::fprintf(stderr, "record cache and statistics report deadlocked\n");
      std::abort();
    }
  });
  std::string report;
  {
    // From here the main thread holds the cache lock through h.
    auto h = c.find("A");
    ASSERT_TRUE(h);
    std::thread reporter([&report] {
      std::ostringstream os;
      vorn::StatsManager::print_stats(std::time(nullptr), os);
      report = os.str();
    });
    // Waits until the reporter is inside the report and holding the statistics lock, on its way to
    // the locked cache.
    ASSERT_EQ(std::future_status::ready,
              probe.in_report.get_future().wait_for(std::chrono::seconds(10)));
    // With the cache lock held, taking the statistics lock here is the order that must not
    // deadlock against the waiting reporter.
    vorn::StatsManager::lock();
    vorn::StatsManager::unlock();
    EXPECT_EQ("a", val(*h, 1));
    // Dropping the handle releases the cache lock, which lets the reporter finish.
    h.reset();
    reporter.join();
  }
  finished = true;
  watchdog.join();
  vorn::StatsManager::unsubscribe(sid);
  // The report still reached the cache once the handle was dropped.
  EXPECT_NE(report.find("Module: rt_test_deadlock\nItems:1/8 Memory: "), std::string::npos);
}

}  // namespace
