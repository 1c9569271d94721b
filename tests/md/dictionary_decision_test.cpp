// Which dictionary the process uses while none has been decided yet: what
// asking for it, handing one over, finding one on the path and building the
// first messages do to each other, also on many threads at once, and what
// the undecided (empty) dictionaries left behind cost.
#include "md_test_support.h"

#include <MD/mInt.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace mdtest;
using MD::MD_FieldMap;

namespace {

const char* const LATER_TEXT = "LATER 12 INT64\n";
const char* const LATER_XML =
    "<R><FieldDefinition><Entry><Name>LATER</Name><Code>12</Code><Type>INT64</Type></Entry>"
    "</FieldDefinition></R>";

class DictionaryDecision : public ::testing::Test {
 protected:
  void SetUp() override { use_standard_dictionary(); }
  void TearDown() override { use_standard_dictionary(); }
};

// Where no dictionary can be found, calls that decide nothing may be
// repeated for as long as the application likes: the empty dictionaries they
// leave behind are kept until destroy() (whoever asked may hold one), so they
// must not pile up, one per call.
TEST_F(DictionaryDecision, CallsThatDecideNothingDoNotPileUpEmptyDictionaries) {
  struct Case {
    const char* how;
    std::function<void(TempDir& dir)> call;
  } cases[] = {
      {"instance()", [](TempDir&) { MD_FieldMap::instance(); }},
      {"load_text of a text without a record",
       [](TempDir&) { EXPECT_EQ(MD_FieldMap::load_text("nonsense here\n"), -2); }},
      {"load_file of a missing file",
       [](TempDir& dir) {
         Stderr err;
         EXPECT_EQ(MD_FieldMap::load_file((dir.path() / "missing.xml").string()), -2);
         err.take();
       }},
      {"load_file of an XML without a record",
       [](TempDir& dir) { EXPECT_EQ(MD_FieldMap::load_file(dir.write("empty.xml", "<R/>")), 0); }},
      {"load_file of an XML whose only record has an unknown type",
       [](TempDir& dir) {
         Stderr err;
         // It loads (its record is skipped with a report), so 0, as for any file read.
         EXPECT_EQ(
             MD_FieldMap::load_file(dir.write(
                 "odd.xml",
                 "<R><FieldDefinition><Entry><Name>P</Name><Code>5</Code><Type>PRICE</Type></Entry>"
                 "</FieldDefinition></R>")),
             0);
         err.take();
       }},
  };
  const int kCalls = 200;
  for (const Case& c : cases) {
    TempDir dir;
    ScopedEnv env("CONFIG_PATH", dir.path().string().c_str());
    MD_FieldMap::destroy();
    std::set<const MD_FieldMap*> seen{&MD_FieldMap::instance()};
    for (int i = 0; i < kCalls; ++i) {
      c.call(dir);
      seen.insert(&MD_FieldMap::instance());
    }
    // Every dictionary seen is still valid (and empty) for whoever holds it,
    // so each distinct one is a dictionary kept alive until destroy().
    for (const MD_FieldMap* m : seen) EXPECT_EQ(m->size(), 0u) << c.how;
    EXPECT_LE(seen.size(), 2u) << c.how << ": " << kCalls << " calls left " << seen.size()
                               << " empty dictionaries alive";
    // And nothing decided: a dictionary handed over afterwards is taken.
    EXPECT_EQ(MD_FieldMap::load_text(LATER_TEXT), 0) << c.how;
    EXPECT_EQ(MD_FieldMap::instance().idToName(12), "LATER") << c.how;
  }
}

// Something that bears a dictionary's name is found by the search but is no
// file: a failed load with the report of its format, as for a file that
// cannot be read or parsed; not an attempt to allocate a directory's "size",
// nor a wait for a writer to open a FIFO.
TEST_F(DictionaryDecision, WhatIsNoRegularFileIsAFailedLoad) {
  struct Case {
    const char* what;
    const char* name;
    bool fifo;
    const char* failure;
  } cases[] = {
      {"a directory named like the XML dictionary", "FieldDefinition.xml", false,
       "Failed to load field def file: "},
      {"a FIFO named like the XML dictionary", "FieldDefinition.xml", true,
       "Failed to load field def file: "},
      {"a directory named like the text dictionary", "field_map.txt", false,
       "Unable to open file: "},
      {"a FIFO named like the text dictionary", "field_map.txt", true, "Unable to open file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    in_child_process([&c] {
      ::alarm(60);  // a load that waits on the FIFO ends the child, not the test run
      TempDir dir;
      const fs::path named = dir.path() / c.name;
      if (c.fifo)
        ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0);
      else
        fs::create_directories(named);
      ScopedEnv env("CONFIG_PATH", dir.path().string().c_str());
      MD_FieldMap::destroy();
      try {
        MD_FieldMap::instance();
        ADD_FAILURE() << "loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.failure + named.string());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "threw " << e.what();
      }
      // Handed over by name, not found by the search: the same refusal.
      MD_FieldMap::destroy();
      EXPECT_EQ(MD_FieldMap::load_file(named.string()), -2);
    });
  }
}

// First messages on several threads, threads that ask for the dictionary and
// keep what they got, and one dictionary handed over or put on the path, all
// at once. Every message of a round uses the process's final dictionary; a
// thread that looks a field up in instance() after building a message (as
// the data path does before stamping fields) sees the message's dictionary;
// what was handed out before stays readable.
TEST_F(DictionaryDecision, FirstMessagesHoldersAndAProviderAgreeUnderLoad) {
  struct Provider {
    const char* how;
    // The result of the hand-over, or 1 when the dictionary is put on the path.
    std::function<int(TempDir& dir)> provide;
  } providers[] = {
      {"load_text", [](TempDir&) { return MD_FieldMap::load_text(LATER_TEXT); }},
      {"load_file",
       [](TempDir& dir) { return MD_FieldMap::load_file(dir.write("sub/later.xml", LATER_XML)); }},
      {"found on the path",
       [](TempDir& dir) {
         // Put in place whole, as the consumer stores a fetched one.
         const std::string tmp = dir.write("field_map.txt.part", LATER_TEXT);
         EXPECT_EQ(std::rename(tmp.c_str(), (dir.path() / "field_map.txt").c_str()), 0);
         return 1;
       }},
  };
  const int kBuilders = 3, kHolders = 2, kRounds = 30;
  for (const Provider& pr : providers) {
    int taken = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      TempDir dir;
      ScopedEnv env("CONFIG_PATH", dir.path().string().c_str());
      MD_FieldMap::destroy();
      MD_FieldMap::instance();  // asked first, as a log-in without files does
      std::atomic<bool> go{false}, stop{false}, provided{false};
      std::atomic<int> ready{0}, built_after{0}, disagreements{0}, unstamped{0};
      std::vector<std::vector<const MD_FieldMap*>> used(kBuilders);
      std::vector<std::vector<const MD_FieldMap*>> held(kHolders);
      std::vector<std::thread> threads;
      for (int t = 0; t < kBuilders; ++t) {
        threads.emplace_back([&, t] {
          ++ready;
          while (!go.load()) std::this_thread::yield();
          bool counted = false;
          while (!stop.load()) {
            const bool after = provided.load();
            auto m = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
            const MD_FieldMap& now = MD_FieldMap::instance();
            if (&now != &m->fieldMap()) ++disagreements;
            if (now.lookup(12) && !m->updateInt64(12, 7)) ++unstamped;
            used[size_t(t)].push_back(&m->fieldMap());
            if (after && !counted) {
              counted = true;
              ++built_after;
            }
          }
        });
      }
      for (int t = 0; t < kHolders; ++t) {
        threads.emplace_back([&, t] {
          ++ready;
          while (!go.load()) std::this_thread::yield();
          while (!stop.load()) {
            const MD_FieldMap& d = MD_FieldMap::instance();
            if (d.lookup(12) != nullptr && d.idToName(12) != "LATER") ++disagreements;
            held[size_t(t)].push_back(&d);
          }
        });
      }
      while (ready.load() < kBuilders + kHolders) std::this_thread::yield();
      go = true;
      // A delay that grows with the round, so that both sides win some rounds.
      for (volatile int spin = 0; spin < round * 200; spin = spin + 1) {
      }
      const int result = pr.provide(dir);
      provided = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (built_after.load() < kBuilders && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      stop = true;
      for (std::thread& th : threads) th.join();
      ASSERT_EQ(built_after.load(), kBuilders) << pr.how << " round " << round;
      EXPECT_EQ(disagreements.load(), 0) << pr.how << " round " << round;
      EXPECT_EQ(unstamped.load(), 0) << pr.how << " round " << round;
      const MD_FieldMap* final_one = &MD_FieldMap::instance();
      for (const auto& maps : used)
        for (const MD_FieldMap* m : maps) ASSERT_EQ(m, final_one) << pr.how << " round " << round;
      // What was handed out stays readable until destroy(): empty, or the final one.
      for (const auto& maps : held)
        for (const MD_FieldMap* m : maps)
          ASSERT_TRUE(m == final_one || m->size() == 0) << pr.how << " round " << round;
      if (result != 1) {
        ASSERT_TRUE(result == 0 || result == -1) << pr.how << " round " << round;
        ASSERT_EQ(result == -1, final_one->size() == 0) << pr.how << " round " << round;
      }
      final_one->size() != 0 ? ++taken : ++refused;
    }
    RecordProperty(std::string(pr.how) + "_taken", taken);
    RecordProperty(std::string(pr.how) + "_refused", refused);
  }
  MD_FieldMap::destroy();
}

}  // namespace
