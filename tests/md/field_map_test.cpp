// Field dictionary, type catalogue and configuration file search.
#include "md_test_support.h"

#include <MD/mInt.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace mdtest;
using MD::MD_FieldMap;

namespace {

// Each test gets a fresh temporary directory, and the standard dictionary is reloaded both before
// and after the test.
class FieldMapTest : public ::testing::Test {
 protected:
  // Every test starts from the same dictionary, whichever ran before it.
  void SetUp() override { use_standard_dictionary(); }
  void TearDown() override { use_standard_dictionary(); }
  TempDir dir;
};

// The file is looked for in each directory of the variable, in the listed order, and the full path
// of the first hit is returned. A file found nowhere gives "".
TEST(FileSearch, WalksOnlyTheDirectoriesOfTheVariableInOrder) {
  TempDir a, b;
  b.write("x.txt", "b");
  a.write("x.txt", "a");
  const std::string path = a.path().string() + ":" + b.path().string();
  ScopedEnv env("MD_TEST_PATH", path.c_str());
  EXPECT_EQ(MD::file_search("x.txt", MD::FileSearchParameter("MD_TEST_PATH")),
            (a.path() / "x.txt").string());
  // With the same two directories in reverse order, b's copy wins, so the order decides which file
  // is returned, not its contents.
  const std::string reversed = b.path().string() + ":" + a.path().string();
  ScopedEnv env2("MD_TEST_PATH", reversed.c_str());
  EXPECT_EQ(MD::file_search("x.txt", MD::FileSearchParameter("MD_TEST_PATH")),
            (b.path() / "x.txt").string());
  EXPECT_EQ(MD::file_search("absent.txt", MD::FileSearchParameter("MD_TEST_PATH")), "");
}

// An empty value and "::" both produce empty path elements. If an empty element were read as the
// root, "etc/hostname" would resolve there and be found.
TEST(FileSearch, EmptyPathElementsAreSkippedNotReadAsTheRoot) {
  // "/etc/hostname" exists on every Linux machine; an empty element must not find it.
  ScopedEnv env("MD_TEST_PATH", "");
  EXPECT_EQ(MD::file_search("etc/hostname", MD::FileSearchParameter("MD_TEST_PATH")), "");
  ScopedEnv env2("MD_TEST_PATH", "::");
  EXPECT_EQ(MD::file_search("etc/hostname", MD::FileSearchParameter("MD_TEST_PATH")), "");
}

// Passing nullptr unsets the variable, so the default path is searched. Its nonexistent first
// directory is passed over, and the target's subdirectory is joined below each directory.
TEST(FileSearch, UnsetVariableUsesTheDefaultPathAndFindsNestedTargets) {
  TempDir a;
  a.write("message/field_map.txt", "x");
  ScopedEnv env("MD_TEST_PATH", nullptr);
  MD::FileSearchParameter p("MD_TEST_PATH");
  p.default_path("/nonexistent-md-dir:" + a.path().string());
  EXPECT_EQ(MD::file_search("message/field_map.txt", p),
            (a.path() / "message/field_map.txt").string());
}

// The catalogue has 22 entries, and PRICE is not among them. For every entry, the recorded size
// agrees with DATATYPES::length indexed by the entry's id.
TEST(TypeMap, HoldsTwentyTwoTypesAndNoPrice) {
  const MD::MD_TypeMap& t = MD::MD_TypeMap::instance();
  EXPECT_EQ(t.size(), 22u);
  EXPECT_EQ(t.findById(MD::DATATYPES::PRICE), t.end());
  ASSERT_NE(t.findByName("EPOCH_NSEC"), t.end());
  EXPECT_EQ(t.findByName("EPOCH_NSEC")->second.id, 22);
  EXPECT_EQ(t.findById(MD::DATATYPES::FRACTION)->second.size, 12);
  for (const auto& e : t) EXPECT_EQ(e.second.size, MD::DATATYPES::length[e.second.id]) << e.first;
}

// Type names match by exact case, so "price" is refused like "PRICE". Refused records are reported
// and skipped. Compact ids go to accepted records in order, so A gets 0 and D gets 1.
TEST_F(FieldMapTest, TextFormatSkipsUnknownTypesWithAReport) {
  const std::string p = dir.write("f.txt", "A 1 INT\nB 2 PRICE\nC 3 price\nD 4 STRING\n");
  Stderr err;
  MD_FieldMap::reload_text(p);
  const std::string text = err.take();
  EXPECT_NE(text.find("Unrecognized type name for B: PRICE\n"), std::string::npos);
  EXPECT_NE(text.find("Unrecognized type name for C: price\n"), std::string::npos);
  const MD_FieldMap& m = MD_FieldMap::instance();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.findById(1)->compact, 0);
  EXPECT_EQ(m.findById(4)->compact, 1);  // skipped records take no compact id
  EXPECT_EQ(m.idToType(4), MD::DATATYPES::STRING);
}

// An id above 65535, a non-numeric id or a negative id ends the read without a report. The four
// records before it stay, and F after it is never read.
TEST_F(FieldMapTest, TextFormatStopsSilentlyAtAMalformedId) {
  // Each bad value rewrites the same file and reloads it.
  for (const char* bad : {"70000", "abc", "-1"}) {
    const std::string p = dir.write(
        "f.txt", std::string("A 1 INT\nB 2 INT\nC 3 INT\nD 4 INT\nE ") + bad + " INT\nF 6 INT\n");
    Stderr err;
    MD_FieldMap::reload_text(p);
    EXPECT_EQ(err.take(), "") << bad;
    EXPECT_EQ(MD_FieldMap::instance().size(), 4u) << bad;
  }
}

// Leading zeros and a plus sign are accepted. 0065535 reads as 65535, while 70000 stops the read
// in the test above.
TEST_F(FieldMapTest, TextFormatReadsIdsWithLeadingZerosOrAPlusSign) {
  const std::string p =
      dir.write("f.txt", "A 000017 INT\nB +18 STRING\nC 0065535 DOUBLE\nD 19 INT\n");
  Stderr err;
  MD_FieldMap::reload_text(p);
  EXPECT_EQ(err.take(), "");
  const MD_FieldMap& m = MD_FieldMap::instance();
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.idToName(17), "A");
  EXPECT_EQ(m.idToName(18), "B");
  EXPECT_EQ(m.idToName(65535), "C");
  EXPECT_EQ(m.idToName(19), "D");
}

// B repeats id 17, so it is dropped and A stays. B still uses up compact id 1, which leaves C with
// 2 and a compact count of 3.
TEST_F(FieldMapTest, DuplicateIdKeepsTheFirstRecordAndConsumesACompactId) {
  const std::string p = dir.write("f.txt", "A 17 INT\nB 17 STRING\nC 18 DOUBLE\n");
  MD_FieldMap::reload_text(p);
  const MD_FieldMap& m = MD_FieldMap::instance();
  EXPECT_EQ(m.idToName(17), "A");
  EXPECT_EQ(m.idToType(17), MD::DATATYPES::INT);
  EXPECT_EQ(m.findById(18)->compact, 2);
  EXPECT_EQ(m.compact_count(), 3u);
}

// Two records share the name SAME. Name lookup yields 9, which is both the record listed first and
// the one with the higher id.
TEST_F(FieldMapTest, SharedNameFindsTheHigherId) {
  const std::string p = dir.write("f.txt", "SAME 9 INT\nSAME 5 INT\n");
  MD_FieldMap::reload_text(p);
  EXPECT_EQ(MD_FieldMap::instance().findByName("SAME")->id, 9);
  EXPECT_EQ(MD_FieldMap::instance().nameToId("SAME"), 9);
}

// For unknown keys, findById and findByName return end(), while the accessors throw
// std::domain_error with fixed texts. nameToType reports the nameToId text.
TEST_F(FieldMapTest, LookupsOfUnknownIdsAndNamesThrowTheirTexts) {
  const MD_FieldMap& m = MD_FieldMap::instance();
  // max_id() + 1 is one past the largest loaded id.
  const MD::FIELDS::FieldID above = MD::FIELDS::FieldID(m.max_id() + 1);
  EXPECT_EQ(m.findById(above), m.end());
  EXPECT_EQ(m.findByName("NO_SUCH"), m.end());
  struct Case {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { m.idToName(above); }, "Invalid id passed to MD_FieldMap::idToName()"},
      {[&] { m.idToType(above); }, "Invalid id passed to MD_FieldMap::idToType()"},
      {[&] { m.nameToId("NO_SUCH"); }, "Invalid id passed to MD_FieldMap::nameToId()"},
      {[&] { m.nameToType("NO_SUCH"); }, "Invalid id passed to MD_FieldMap::nameToId()"},
  };
  // A call that returns without throwing is a failure; one that throws is checked against its
  // expected what() text.
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Only Entry elements under FieldDefinition are read. Code keeps its low 16 bits: 70000 - 65536 =
// 4464. BAD's unknown type is reported and skipped. HALF, which has no Type, is dropped too, which
// leaves two records.
TEST_F(FieldMapTest, XmlFormatReadsEntriesAndTakesTheLow16BitsOfTheCode) {
  const std::string p =
      dir.write("f.xml",
                "<Root><Other/><FieldDefinition>"
                "<Entry><Name>BIG</Name><Code>70000</Code><Type>INT</Type></Entry>"
                "<Entry><Name>BAD</Name><Code>7</Code><Type>PRICE</Type></Entry>"
                "<Entry><Name>HALF</Name><Code>8</Code></Entry>"
                "<Entry><Name>TXT</Name><Code>9</Code><Type>STRING</Type></Entry>"
                "</FieldDefinition></Root>");
  Stderr err;
  MD_FieldMap::reload_xml(p);
  EXPECT_NE(err.take().find("Unrecognized type name for BAD: PRICE skipping field record\n"),
            std::string::npos);
  const MD_FieldMap& m = MD_FieldMap::instance();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.idToName(4464), "BIG");
  EXPECT_EQ(m.idToType(9), MD::DATATYPES::STRING);
}

// A truncated XML file and a missing text file both throw std::runtime_error with a report. The
// standard dictionary survives, so 20 still maps to STRING.
TEST_F(FieldMapTest, FailedReloadKeepsThePreviousDictionaryAndReports) {
  const std::string bad = dir.write("bad.xml", "<Root><FieldDefinition>");
  Stderr err;
  EXPECT_THROW(MD_FieldMap::reload_xml(bad), std::runtime_error);
  EXPECT_THROW(MD_FieldMap::reload_text((dir.path() / "missing.txt").string()), std::runtime_error);
  const std::string text = err.take();
  EXPECT_NE(text.find("Failed to load field def file: " + bad + "\n"), std::string::npos);
  EXPECT_NE(text.find("Unable to open file: "), std::string::npos);
  EXPECT_EQ(MD_FieldMap::instance().idToType(20), MD::DATATYPES::STRING);
}

// Id 10, which the standard dictionary had, is gone after the reload.
TEST_F(FieldMapTest, ReloadReplacesAllRecords) {
  MD_FieldMap::reload_text(dir.write("f.txt", "ONLY 5000 INT\n"));
  const MD_FieldMap& m = MD_FieldMap::instance();
  EXPECT_EQ(m.findById(10), m.end());
  EXPECT_EQ(m.idToName(5000), "ONLY");
}

// Message indexes are pooled at the sizes fitting ids up to 110. After the reload, a new message
// must accept ids up to 3000. Ids 1, 8, …, 2997 (2997 = 1 + 7·428) give 429 fields.
TEST_F(FieldMapTest, ReloadWithMoreIdsIsSafeForPooledIndexes) {
  // Warm the default pools with indexes sized for the small dictionary.
  {
    // The block ends this message before the reload, since a reload in place must happen while no
    // message is alive.
    auto m = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
    ASSERT_TRUE(m->addInt(10, 1));
  }
  std::string big;
  for (int i = 1; i <= 3000; ++i)
    big += "F" + std::to_string(i) + " " + std::to_string(i) + " INT\n";
  MD_FieldMap::reload_text(dir.write("big.txt", big));
  auto m = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
  for (int i = 1; i <= 3000; i += 7) ASSERT_TRUE(m->addInt(MD::FIELDS::FieldID(i), i));
  int v = 0;
  ASSERT_TRUE(m->getInt(2997, v));
  EXPECT_EQ(v, 2997);
  EXPECT_EQ(m->fieldCount(), 429u);
}

// instance() creates a dictionary, so load_file returns -1 without using the file.
TEST_F(FieldMapTest, LoadFileRefusesWhenADictionaryExists) {
  MD_FieldMap::instance();
  EXPECT_EQ(MD_FieldMap::load_file(dir.write("f.xml", "<R/>")), -1);
}

// CONFIG_PATH lists etc before cfg, yet cfg's file is chosen. destroy() drops the dictionary so
// that instance() searches again.
TEST_F(FieldMapTest, DestroyThenInstanceLoadsAFreshDictionaryAlongTheSearchPath) {
  dir.write("cfg/field_map.txt", "FROM_CFG 7 INT\n");
  dir.write("etc/message/field_map.txt", "FROM_ETC 8 INT\n");
  const std::string path = (dir.path() / "etc").string() + ":" + (dir.path() / "cfg").string();
  ScopedEnv env("CONFIG_PATH", path.c_str());
  MD_FieldMap::destroy();
  const MD_FieldMap& m = MD_FieldMap::instance();
  // "field_map.txt" anywhere on the path wins over "message/field_map.txt".
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.idToName(7), "FROM_CFG");
}

// With CONFIG_PATH unset, the default path is searched relative to the working directory. The
// working directory is restored as soon as the load is done.
TEST_F(FieldMapTest, UnsetConfigPathWalksTheDefaultPathFromTheWorkingDirectory) {
  dir.write("cfg/field_map.txt", "IN_CFG 7 INT\n");
  dir.write("etc/message/field_map.txt", "IN_ETC 8 INT\n");
  ScopedEnv env("CONFIG_PATH", nullptr);
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  MD_FieldMap::destroy();
  const MD_FieldMap& m = MD_FieldMap::instance();
  fs::current_path(old);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.idToName(7), "IN_CFG");
}

// The directory holds only FieldDefinition.xml, so the search falls back to it; the CHAR type
// shows it was the file read.
TEST_F(FieldMapTest, XmlIsTheLastChoiceOfTheSearch) {
  dir.write("FieldDefinition.xml",
            "<R><FieldDefinition><Entry><Name>X</Name><Code>3</Code><Type>CHAR</Type></Entry>"
            "</FieldDefinition></R>");
  ScopedEnv env("CONFIG_PATH", dir.path().string().c_str());
  MD_FieldMap::destroy();
  EXPECT_EQ(MD_FieldMap::instance().idToType(3), MD::DATATYPES::CHAR);
}

// A dictionary file is found by the search but cannot be parsed: the first
// use fails with the report, and what the load left is the dictionary from
// then on, so that later uses (a message per received frame) neither search
// nor parse again, and nothing replaces it short of destroy().
TEST_F(FieldMapTest, FailedFirstLoadIsAnErrorOnceAndDecidesTheDictionary) {
  // The broken XML sits in the searched directory, while the valid text file sits in ok/, which is
  // not on the path.
  dir.write("FieldDefinition.xml", "<R><FieldDefinition><Entry>");
  dir.write("ok/field_map.txt", "OK 1 INT\n");
  ScopedEnv env("CONFIG_PATH", dir.path().string().c_str());
  MD_FieldMap::destroy();
  Stderr err;
  // Only the first use throws. The three later calls and the messages built after them all get the
  // same dictionary, whatever the failed load left.
  EXPECT_THROW(MD_FieldMap::instance(), std::runtime_error);
  const MD_FieldMap* left = nullptr;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(left = &MD_FieldMap::instance());
    auto msg = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
    ASSERT_TRUE(msg);
    EXPECT_EQ(&msg->fieldMap(), left);
  }
  const std::string reports = err.take();
  // If the first and last positions of the report are equal, it appears at most once; the next
  // check makes sure it appears at all.
  EXPECT_EQ(reports.find("Failed to load field def file: "),
            reports.rfind("Failed to load field def file: "))
      << "loaded more than once: " << reports;
  EXPECT_NE(reports.find("Failed to load field def file: "), std::string::npos);
  EXPECT_EQ(left->size(), 0u);
  // Both hand-overs return -1 because a dictionary already exists, even though it is empty.
  EXPECT_EQ(MD_FieldMap::load_text("OK 1 INT\n"), -1);
  EXPECT_EQ(MD_FieldMap::load_file(dir.write("ok.xml",
                                             "<R><FieldDefinition><Entry><Name>OK</Name>"
                                             "<Code>1</Code><Type>INT</Type></Entry>"
                                             "</FieldDefinition></R>")),
            -1);
  {
    // Changing the path has no effect while the decided dictionary stands.
    ScopedEnv fixed("CONFIG_PATH", (dir.path() / "ok").string().c_str());
    EXPECT_EQ(&MD_FieldMap::instance(), left);
    // destroy() ends the decision: the next use searches again.
    MD_FieldMap::destroy();
    EXPECT_EQ(MD_FieldMap::instance().idToName(1), "OK");
  }
}

// load_file on a missing file returns -2 and reports, and it installs nothing. The later
// instance() therefore searches and finds the field_map.txt written after the failure.
TEST_F(FieldMapTest, FailedLoadFileKeepsNoDictionary) {
  ScopedEnv env("CONFIG_PATH", dir.path().string().c_str());
  MD_FieldMap::destroy();
  Stderr err;
  EXPECT_EQ(MD_FieldMap::load_file((dir.path() / "missing.xml").string()), -2);
  EXPECT_NE(err.take().find("Failed to load field def file: "), std::string::npos);
  dir.write("field_map.txt", "LATER 2 INT\n");
  EXPECT_EQ(MD_FieldMap::instance().idToName(2), "LATER");
  MD_FieldMap::destroy();
  // After destroy(), a readable XML file returns 0 and becomes the dictionary.
  EXPECT_EQ(
      MD_FieldMap::load_file(dir.write("ok.xml",
                                       "<R><FieldDefinition><Entry><Name>Q</Name><Code>4</Code>"
                                       "<Type>INT</Type></Entry></FieldDefinition></R>")),
      0);
  EXPECT_EQ(MD_FieldMap::instance().idToName(4), "Q");
}

// A dictionary handed over as text (fetched, not read from a file) becomes
// the process's dictionary only where none exists, and only when it holds a
// record: an empty text leaves the search to the first use.
TEST_F(FieldMapTest, LoadTextInstallsOnlyWhereNoDictionaryExistsAndOnlyWithRecords) {
  // Text whose first id is not a number and empty text both yield no records, so each returns -2.
  // The third text installs two records and returns 0, and a later hand-over gets -1 and leaves
  // FETCHED in place.
  ScopedEnv env("CONFIG_PATH", dir.path().string().c_str());
  MD_FieldMap::destroy();
  EXPECT_EQ(MD_FieldMap::load_text("nonsense here\n"), -2);
  EXPECT_EQ(MD_FieldMap::load_text(""), -2);
  EXPECT_EQ(MD_FieldMap::load_text("FETCHED 12 INT64\nOTHER 3 STRING\n"), 0);
  const MD_FieldMap& m = MD_FieldMap::instance();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.idToName(12), "FETCHED");
  EXPECT_EQ(m.idToType(3), MD::DATATYPES::STRING);
  // A message built now decodes with it.
  auto msg = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->addInt64(12, 99));
  EXPECT_EQ(MD_FieldMap::load_text("REPLACED 12 INT\n"), -1);
  EXPECT_EQ(MD_FieldMap::instance().idToName(12), "FETCHED");
}

// The single-entry XML shared by the load_file cases of the next two tests.
const char* const LATER_XML =
    "<R><FieldDefinition><Entry><Name>LATER</Name><Code>12</Code><Type>INT64</Type></Entry>"
    "</FieldDefinition></R>";

// Asking for the dictionary where none can be found decides nothing: the
// empty one, used by no message yet, gives way to one handed over later or
// found on the path by the first message, and stays valid (and empty) for
// whoever asked.
TEST_F(FieldMapTest, AnEmptyDictionaryNoMessageUsedGivesWayToALaterOne) {
  // In each case the searched directory starts empty, so instance() yields an empty dictionary.
  // The first message then adopts the dictionary provided afterwards, and the reference taken
  // earlier stays valid and empty.
  struct Case {
    const char* how;
    std::function<void(TempDir& path)> provide;
  } cases[] = {
      {"load_text", [](TempDir&) { EXPECT_EQ(MD_FieldMap::load_text("LATER 12 INT64\n"), 0); }},
      {"load_file",
       [](TempDir& path) { EXPECT_EQ(MD_FieldMap::load_file(path.write("x.xml", LATER_XML)), 0); }},
      {"found on the path", [](TempDir& path) { path.write("field_map.txt", "LATER 12 INT64\n"); }},
  };
  for (const Case& c : cases) {
    TempDir path;
    ScopedEnv env("CONFIG_PATH", path.path().string().c_str());
    MD_FieldMap::destroy();
    const MD_FieldMap& asked = MD_FieldMap::instance();
    ASSERT_EQ(asked.size(), 0u) << c.how;
    c.provide(path);
    auto msg = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
    ASSERT_TRUE(msg) << c.how;
    EXPECT_TRUE(msg->addInt64(12, 99)) << c.how;
    EXPECT_EQ(&msg->fieldMap(), &MD_FieldMap::instance()) << c.how;
    EXPECT_EQ(MD_FieldMap::instance().idToName(12), "LATER") << c.how;
    EXPECT_EQ(asked.size(), 0u) << c.how;
    EXPECT_EQ(asked.findById(12), asked.end()) << c.how;
  }
}

// Once a message is built with the empty dictionary, messages and their
// indexes hold it: it stays the process's dictionary, and one offered or
// put on the path afterwards is refused or ignored (what the consumer
// reports as having come too late).
TEST_F(FieldMapTest, AnEmptyDictionaryAMessageUsedStaysAndRefusesLaterOnes) {
  // The first message is built while no dictionary can be found, so it holds the empty one. Both
  // hand-overs are refused, the field_map.txt written afterwards is ignored, and adding the
  // unknown id 12 fails; its report is discarded.
  TempDir path;
  ScopedEnv env("CONFIG_PATH", path.path().string().c_str());
  MD_FieldMap::destroy();
  auto first = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
  ASSERT_TRUE(first);
  const MD_FieldMap& used = first->fieldMap();
  ASSERT_EQ(used.size(), 0u);
  path.write("field_map.txt", "LATER 12 INT64\n");
  EXPECT_EQ(MD_FieldMap::load_text("LATER 12 INT64\n"), -1);
  EXPECT_EQ(MD_FieldMap::load_file(path.write("x.xml", LATER_XML)), -1);
  EXPECT_EQ(&MD_FieldMap::instance(), &used);
  auto second = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
  ASSERT_TRUE(second);
  EXPECT_EQ(&second->fieldMap(), &used);
  Stderr err;
  EXPECT_FALSE(second->addInt64(12, 1));
  err.take();
}

// First messages built on several threads while a dictionary is handed
// over: every message of a round uses one and the same dictionary, the
// process's, and the hand-over is refused exactly when that dictionary is
// the empty one (a message came first).
TEST_F(FieldMapTest, FirstMessagesOnManyThreadsAndAHandOverAgreeOnOneDictionary) {
  // Over 60 rounds, four threads build messages in a loop while the main thread hands over a
  // dictionary after a delay that grows with the round. Each thread records the dictionary of
  // every message it builds.
  TempDir path;
  ScopedEnv env("CONFIG_PATH", path.path().string().c_str());
  const int kThreads = 4;
  int refused = 0;
  for (int round = 0; round < 60; ++round) {
    MD_FieldMap::destroy();
    MD_FieldMap::instance();  // asked first, as the consumer's log-in does
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0}, built_after{0};
    std::atomic<bool> handed_over{false};
    std::vector<std::vector<const MD_FieldMap*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (!go.load()) {
        }
        bool counted = false;
        while (!stop.load()) {
          // The flag is read before building, so a message counted as "after" was started only
          // once load_text had returned.
          const bool after = handed_over.load();
          auto m = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
          seen[size_t(t)].push_back(&m->fieldMap());
          if (after && !counted) {
            counted = true;
            ++built_after;
          }
        }
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    // A delay that grows with the round, so that both sides win some rounds.
    for (volatile int spin = 0; spin < round * 100; spin = spin + 1) {
    }
    const int result = MD_FieldMap::load_text("LATER 12 INT64\n");
    handed_over = true;
    // Every thread builds a message after the hand-over before the round ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The round ends once each thread has built a message after the hand-over, or after 60
    // seconds.
    while (built_after.load() < kThreads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    stop = true;
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(built_after.load(), kThreads) << "round " << round;
    const MD_FieldMap* current = &MD_FieldMap::instance();
    for (const auto& maps : seen)
      for (const MD_FieldMap* m : maps) ASSERT_EQ(m, current) << "round " << round;
    // A refusal (-1) goes with an empty final dictionary, and acceptance goes with a filled one.
    ASSERT_EQ(result == -1, current->size() == 0) << "round " << round << ": " << result;
    refused += result == -1;
  }
  // Records in how many rounds a message came before the hand-over.
  RecordProperty("refused_because_a_message_came_first", refused);
}

}  // namespace
