// Behaviour every encoding shares, run over all three: round trips of every
// value type, copies between encodings, and decoding of truncated and
// corrupted bytes.
#include "md_test_support.h"

#include <MD/MD_MsgPrinter.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace mdtest;
using MD::MD_Message;

namespace {

// The parameters of the suite, and also the targets of the copies between encodings.
const uint8_t kProtocols[] = {MD::PROTOCOLS::ITERMAP, MD::PROTOCOLS::MINT, MD::PROTOCOLS::MSGT};

class EncodingTest : public StandardDictionary, public ::testing::WithParamInterface<uint8_t> {
 protected:
  // An empty message in the encoding under test.
  std::unique_ptr<MD_Message> make() { return MD_Message::createFromPB(GetParam()); }
};

// One field of every accessible type.
void fill(MD_Message& m) {
  // A failed ASSERT here returns from fill only; the calling test then fails in its own checks.
  ASSERT_TRUE(m.addInt(10, 123456));
  ASSERT_TRUE(m.addString(20, "bid"));
  ASSERT_TRUE(m.addDouble(30, -2.25));
  ASSERT_TRUE(m.addBuffer(40, MD_Message::Buffer{"\x00\x01\x02", 3}));
  ASSERT_TRUE(m.addEpochNS(41, MD::MD_EpochNS{1700000000123456789ull}));
  ASSERT_TRUE(m.addChar(50, 'Z'));
  ASSERT_TRUE(m.addFloat(60, 0.5f));
  ASSERT_TRUE(m.addInt64(70, -5000000000LL));
  ASSERT_TRUE(m.addDateTime(80, MD::MD_DateTime(20240131, 93000000, -5)));
}

// Reads each of the nine values fill wrote, each through the getter of its own type.
void expect_filled(const MD_Message& m) {
  int i = 0;
  std::string s;
  double d = 0;
  MD_Message::Buffer b{nullptr, 0};
  MD::MD_EpochNS e{0};
  char c = 0;
  float f = 0;
  int64_t l = 0;
  MD::MD_DateTime dt;
  EXPECT_TRUE(m.getInt(10, i));
  EXPECT_EQ(i, 123456);
  EXPECT_TRUE(m.getString(20, s));
  EXPECT_EQ(s, "bid");
  EXPECT_TRUE(m.getDouble(30, d));
  EXPECT_EQ(d, -2.25);
  // ASSERT rather than EXPECT, so the memcmp below never runs on a buffer that was not found.
  ASSERT_TRUE(m.getBuffer(40, b));
  ASSERT_EQ(b.size, 3);
  EXPECT_EQ(std::memcmp(b.ptr, "\x00\x01\x02", 3), 0);
  EXPECT_TRUE(m.getEpochNS(41, e));
  EXPECT_EQ(e.get(), 1700000000123456789ull);
  EXPECT_TRUE(m.getChar(50, c));
  EXPECT_EQ(c, 'Z');
  EXPECT_TRUE(m.getFloat(60, f));
  EXPECT_EQ(f, 0.5f);
  EXPECT_TRUE(m.getInt64(70, l));
  EXPECT_EQ(l, -5000000000LL);
  EXPECT_TRUE(m.getDateTime(80, dt));
  EXPECT_EQ(dt, MD::MD_DateTime(20240131, 93000000, -5));
}

TEST_P(EncodingTest, EveryTypeRoundTripsThroughTheWireBytes) {
  auto m = make();
  fill(*m);
  expect_filled(*m);
  EXPECT_EQ(m->fieldCount(), 9u);
  const Bytes wire = bytes_of(*m);
  auto decoded = MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->protocol(), GetParam());
  expect_filled(*decoded);
  // Encoding the decoded message again must give the very same bytes.
  EXPECT_EQ(bytes_of(*decoded), wire);
}

TEST_P(EncodingTest, UpdatesOfEveryTypeInPlaceAndResized) {
  auto m = make();
  fill(*m);
  ASSERT_TRUE(m->updateInt(10, -7));
  // The text grows from 3 to 13 characters and the buffer below shrinks from 3 to 2 bytes, so
  // fields are resized both ways.
  ASSERT_TRUE(m->updateString(20, "a longer text"));
  ASSERT_TRUE(m->updateDouble(30, 1e300));
  ASSERT_TRUE(m->updateBuffer(40, MD_Message::Buffer{"xy", 2}));
  ASSERT_TRUE(m->updateEpochNS(41, MD::MD_EpochNS{5}));
  ASSERT_TRUE(m->updateChar(50, 'a'));
  ASSERT_TRUE(m->updateFloat(60, -1.0f));
  ASSERT_TRUE(m->updateInt64(70, 1));
  ASSERT_TRUE(m->updateDateTime(80, MD::MD_DateTime(19991231, 1, 2)));
  const Bytes wire = bytes_of(*m);
  auto d = MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  int i;
  std::string s;
  double x;
  MD_Message::Buffer b;
  MD::MD_EpochNS e;
  char c;
  float f;
  int64_t l;
  MD::MD_DateTime dt;
  // All getters must succeed before any of these uninitialised locals is read; the && stops at the
  // first failure and the ASSERT ends the test there.
  ASSERT_TRUE(d->getInt(10, i) && d->getString(20, s) && d->getDouble(30, x) &&
              d->getBuffer(40, b) && d->getEpochNS(41, e) && d->getChar(50, c) &&
              d->getFloat(60, f) && d->getInt64(70, l) && d->getDateTime(80, dt));
  EXPECT_EQ(i, -7);
  EXPECT_EQ(s, "a longer text");
  EXPECT_EQ(x, 1e300);
  EXPECT_EQ(std::string(static_cast<const char*>(b.ptr), b.size), "xy");
  EXPECT_EQ(e.get(), 5u);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(f, -1.0f);
  EXPECT_EQ(l, 1);
  EXPECT_EQ(dt.date(), 19991231);
  // Still 9 fields: an update replaces a field and never adds a second one.
  EXPECT_EQ(d->fieldCount(), 9u);
}

TEST_P(EncodingTest, EraseOfEachFieldKeepsTheOthersReadable) {
  // The same ids fill uses, one per type.
  const uint16_t ids[] = {10, 20, 30, 40, 41, 50, 60, 70, 80};
  for (uint16_t gone : ids) {
    auto m = make();
    fill(*m);
    ASSERT_TRUE(m->erase(gone));
    EXPECT_FALSE(m->exists(gone));
    EXPECT_EQ(m->fieldCount(), 8u);
    MD::MD_Variant v;
    for (uint16_t id : ids)
      if (id != gone) {
        EXPECT_TRUE(m->get(id, v)) << gone << " " << id;
      }
    // The set includes the id already erased, so the call reports false, yet the message still
    // ends up empty: every present field of the set is removed.
    ASSERT_TRUE(m->erase(std::set<uint16_t>(std::begin(ids), std::end(ids))) == false);
    EXPECT_TRUE(m->empty());
  }
}

TEST_P(EncodingTest, ClearReturnsToTheHeader) {
  auto m = make();
  fill(*m);
  // The bytes of a fresh, empty message of the same encoding.
  const Bytes header = bytes_of(*make());
  m->clear();
  EXPECT_EQ(bytes_of(*m), header);
  EXPECT_FALSE(m->exists(10));
  // A cleared message takes new fields again.
  EXPECT_TRUE(m->addInt(10, 1));
}

TEST_P(EncodingTest, CopyMsgIntoEveryOtherEncodingKeepsEveryValue) {
  auto src = make();
  fill(*src);
  // The targets include the source's own encoding.
  for (uint8_t target : kProtocols) {
    auto dst = MD_Message::createFromPB(target);
    dst->copyMsg(*src);
    expect_filled(*dst);
    std::vector<uint16_t> a, b;
    src->get_field_ids(a);
    dst->get_field_ids(b);
    // Vectors compare in order, so the copy must keep the order of the ids as well as the values.
    EXPECT_EQ(a, b);
  }
}

TEST_P(EncodingTest, EveryPrefixOfAValidMessageDecodesSafely) {
  // Runs in a child process, so a crash while decoding ends the child rather than the whole test
  // run.
  in_child_process([&] {
    auto m = make();
    fill(*m);
    const Bytes wire = bytes_of(*m);
    // Every length from 1 byte up to one short of the whole.
    for (size_t n = 1; n < wire.size(); ++n) {
      auto d = MD_Message::createFromBytes(wire.data(), uint32_t(n));
      ASSERT_NE(d, nullptr);
      // Whatever survived is whole: every listed field reads, prints and copies.
      std::vector<uint16_t> ids;
      d->get_field_ids(ids);
      EXPECT_EQ(ids.size(), d->fieldCount()) << n;
      for (uint16_t id : ids) {
        MD::MD_Variant v;
        EXPECT_TRUE(d->get(id, v)) << n << " " << id;
      }
      std::ostringstream os;
      os << *d << MD::PriceOutput(*d);
      for (uint8_t target : kProtocols) MD_Message::createFromPB(target)->copyMsg(*d);
      // A decoded message is never larger than the bytes it came from: damage is cut, never
      // padded.
      EXPECT_LE(d->getSize(), n);
    }
  });
}

TEST_P(EncodingTest, CorruptedBytesDecodeSafely) {
  in_child_process([&] {
    auto m = make();
    fill(*m);
    const Bytes wire = bytes_of(*m);
    // Zero, one, the bytes on either side of the sign bit, and all ones.
    const uint8_t patterns[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    // Starts at 1 so the first byte, the protocol number (01, 06, or 46 = 70 in the cases below),
    // is kept.
    for (size_t pos = 1; pos < wire.size(); ++pos) {
      for (uint8_t p : patterns) {
        Bytes bad = wire;
        bad[pos] = p;
        auto d = MD_Message::createFromBytes(bad.data(), uint32_t(bad.size()));
        ASSERT_NE(d, nullptr);
        // The empty loop only walks the iterator to its end over the damaged fields.
        for (auto it = d->begin(); it != d->end(); ++it) {
        }
        std::ostringstream os;
        os << *d;
        for (uint8_t target : kProtocols) MD_Message::createFromPB(target)->copyMsg(*d);
        EXPECT_LE(d->getSize(), bad.size());
      }
    }
  });
}

// Random adds, updates, erases and decodes of up to a few hundred fields,
// against a plain map: every present field reads back, absent ones do not,
// and the count and the id list follow the map.
TEST_P(EncodingTest, RandomEditsAgreeWithAMap) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 400; ++i) {
    // 400 ids from 1000 to 2995, in steps of 5; odd steps are STRING and even steps INT.
    const int id = 1000 + 5 * i;
    text += "F_" + std::to_string(id) + " " + std::to_string(id) + (i % 2 ? " STRING\n" : " INT\n");
  }
  MD::MD_FieldMap::reload_text(dir.write("random.txt", text));
  // A fixed seed that differs per encoding, so every run repeats the same edits.
  std::mt19937 rng(7 + GetParam());
  auto random_id = [&rng]() { return uint16_t(1000 + 5 * int(rng() % 400)); };
  // For example 1005 gives (5 / 5) % 2 = 1, a text field, and 1000 gives 0, an INT field.
  auto is_text = [](uint16_t id) { return (id - 1000) / 5 % 2 == 1; };
  // 0 to 39 copies of one letter, chosen by the id modulo 26.
  auto value_of = [&rng](uint16_t id) { return std::string(rng() % 40, char('a' + id % 26)); };
  std::map<uint16_t, std::string> model;  // an INT field holds its decimal text
  auto m = make();
  auto put = [&](uint16_t id, bool update) {
    const std::string v = value_of(id);
    // The number follows from the text's length: 3 characters give 2993, an empty text gives -7.
    const int n = int(v.size()) * 1000 - 7;
    const bool ok = is_text(id) ? (update ? m->updateString(id, v) : m->addString(id, v))
                                : (update ? m->updateInt(id, n) : m->addInt(id, n));
    const bool was = model.count(id) != 0;
    // An add succeeds only when the id is absent; an update succeeds always, adding the field when
    // it is missing.
    ASSERT_EQ(ok, update || !was) << "id " << id;
    if (ok) model[id] = is_text(id) ? v : std::to_string(n);
  };
  auto check = [&]() {
    ASSERT_EQ(m->fieldCount(), model.size());
    std::vector<uint16_t> ids;
    m->get_field_ids(ids);
    // No id may be listed twice, and the distinct ids must number as many as the model holds.
    ASSERT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), model.size());
    for (int i = 0; i < 400; ++i) {
      const uint16_t id = uint16_t(1000 + 5 * i);
      const auto it = model.find(id);
      std::string s;
      int n = 0;
      const bool got = is_text(id) ? m->getString(id, s) : m->getInt(id, n);
      ASSERT_EQ(got, it != model.end()) << "id " << id;
      if (got) {
        ASSERT_EQ(is_text(id) ? s : std::to_string(n), it->second) << "id " << id;
      }
    }
  };
  for (int step = 0; step < 6000; ++step) {
    // Of each 100 draws: 40 add, 25 update, 20 erase one id, 8 erase a set, 5 re-decode, 1 may
    // clear (1 chance in 8), 1 check.
    const unsigned op = rng() % 100;
    if (op < 40) {
      put(random_id(), false);
    } else if (op < 65) {
      put(random_id(), true);
    } else if (op < 85) {
      const uint16_t id = random_id();
      ASSERT_EQ(m->erase(id), model.erase(id) == 1) << "id " << id;
    } else if (op < 93) {
      std::set<uint16_t> ids;
      for (unsigned k = rng() % 6; k > 0; --k) ids.insert(random_id());
      size_t present = 0;
      for (uint16_t id : ids) present += model.erase(id);
      // The model has already dropped the ids; an empty set counts as success, otherwise success
      // needs every id of the set present.
      const bool expected = ids.empty() || (present == ids.size() && present != 0);
      const bool was_empty = m->empty();
      const bool result = m->erase(ids);
      // The result is not checked on an empty message.
      if (!was_empty) {
        ASSERT_EQ(result, expected);
      }
    } else if (op < 98) {
      const Bytes wire = bytes_of(*m);
      // Later edits then act on a message rebuilt from its own bytes.
      m = MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
      ASSERT_NE(m, nullptr);
    } else if (op < 99) {
      if (rng() % 8 == 0) {
        m->clear();
        model.clear();
      }
    } else {
      check();
    }
  }
  check();
}

INSTANTIATE_TEST_SUITE_P(AllEncodings, EncodingTest, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           // Test names come from the parameter: 1 is IterMap, 6 is mInt, anything
                           // else MsgT.
                           return info.param == 1   ? std::string("IterMap")
                                  : info.param == 6 ? std::string("mInt")
                                                    : std::string("MsgT");
                         });

class TruncatedFields : public StandardDictionary {};

// Fields cut short on the wire are dropped, never read past the end.
TEST_F(TruncatedFields, FieldsRunningPastTheEndAreCut) {
  // The bytes given, the bytes left after the cut, and whether field 10 survives.
  struct Case {
    const char* wire;
    const char* kept;
    bool has_field_10;
  } cases[] = {
      {"01 0A 00 07 00", "01", false},  // IterMap INT missing 2 bytes
      {"01 0A 00 07 00 00 00 14 00 05 00 41", "01 0A 00 07 00 00 00",
       true},                           // string size past the end
      {"01 0A", "01", false},           // half an id
      {"01 28 00 03 00", "01", false},  // buffer size bytes cut short
      {"06 0A 00 04 07", "06", false},  // mInt size byte past the end
      {"06 0A", "06", false},           // mInt header cut short
      {"06 0A 00 01 07 14 00", "06 0A 00 01 07", true},
      {"46 52 56 31 00 0A 00 02 00 00 00 04 00 00", "46 52 56 31", false},  // MsgT value cut short
      {"46 52 56 31 00 0A 00 02 00 00", "46 52 56 31", false},              // MsgT header cut short
      {"46 52 56 31 00 14 00 06 FF FF FF FF 41 00", "46 52 56 31", false},  // huge length
      {"46 52", "46 52", false},  // shorter than the header
  };
  for (const Case& c : cases) {
    const Bytes wire = hex(c.wire);
    Stderr err;
    auto m = MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
    const std::string text = err.take();
    ASSERT_NE(m, nullptr) << c.wire;
    EXPECT_EQ(to_hex(bytes_of(*m)), to_hex(hex(c.kept))) << c.wire;
    int v = -3;
    EXPECT_EQ(m->getInt(10, v), c.has_field_10) << c.wire;
    // A report is required only when bytes were cut; the last case keeps all it had, so none is
    // required.
    if (wire.size() > hex(c.kept).size()) {
      EXPECT_NE(text.find("Error: Bad Field on wire!  Skipping!"), std::string::npos) << c.wire;
    }
  }
}

}  // namespace

namespace {

// Reads what fd 2 received while `body` ran, via a temporary file (the
// child of a death test cannot use gtest's stderr capture).
template <class F>
std::string stderr_of(F body) {
  std::string path = (std::filesystem::temp_directory_path() / "md_stderr_XXXXXX").string();
  // mkstemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
  const int fd = ::mkstemp(&path[0]);
  // A copy of fd 2 is kept so that stderr can be put back once body has run.
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  body();
  // Flushed before fd 2 is restored, so buffered text reaches the temporary file.
  std::cerr.flush();
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  ::unlink(path.c_str());
  return text;
}

TEST_F(TruncatedFields, EachEncodingReportsAtMost101BadFields) {
  in_child_process([] {
    // Carries an unknown field at id 0x63 ahead of a valid field 10 with value 7.
    const Bytes bad_mint = hex("06 63 00 01 01 0A 00 01 07");
    const Bytes bad_itermap = hex("01 63 00");
    // 101 bad decodes use up the reports; the 102nd must be silent, while an IterMap decode still
    // reports, so the limit is kept per encoding.
    for (int i = 0; i < 101; ++i)
      MD_Message::createFromBytes(bad_mint.data(), uint32_t(bad_mint.size()));
    const std::string silent = stderr_of([&] {
      auto m = MD_Message::createFromBytes(bad_mint.data(), uint32_t(bad_mint.size()));
      // The silence hides the report, not the cut.
      EXPECT_EQ(bytes_of(*m), hex("06 0A 00 01 07"));  // still cut
    });
    EXPECT_EQ(silent, "");
    const std::string other = stderr_of(
        [&] { MD_Message::createFromBytes(bad_itermap.data(), uint32_t(bad_itermap.size())); });
    EXPECT_NE(other.find("Error: Bad Field on wire!  Skipping!"), std::string::npos);
  });
}

}  // namespace

namespace {
// A large frame whose fields the dictionary mostly lacks (a peer with a newer
// dictionary): every rejected field is cut and the known fields on both sides
// survive in order. (How long the cut takes is the benchmark's business.)
TEST_F(TruncatedFields, ManyRejectedFieldsAreCutInOnePass) {
  in_child_process([] {
    // About 1 MiB of fields the dictionary lacks.
    const size_t kBytes = 1u << 20;
    struct Case {
      // The encoding's header, one known field, an unknown field repeated, and a last known field.
      Bytes header, known_first, unknown, known_last;
    } cases[] = {
        {hex("06"), hex("0A 00 01 07"), hex("63 00 00"), hex("14 00 03 41 42 00")},
        {hex("46 52 56 31"), hex("00 0A 00 02 00 00 00 04 00 00 00 07"),
         hex("00 63 00 02 00 00 00 00"), hex("00 14 00 06 00 00 00 03 41 42 00")},
    };
    for (const Case& c : cases) {
      Bytes wire = c.header;
      wire.insert(wire.end(), c.known_first.begin(), c.known_first.end());
      while (wire.size() < kBytes) wire.insert(wire.end(), c.unknown.begin(), c.unknown.end());
      wire.insert(wire.end(), c.known_last.begin(), c.known_last.end());
      auto m = MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
      ASSERT_NE(m, nullptr);
      // Only the header and the two known fields, in their order, may remain.
      Bytes expected = c.header;
      expected.insert(expected.end(), c.known_first.begin(), c.known_first.end());
      expected.insert(expected.end(), c.known_last.begin(), c.known_last.end());
      EXPECT_EQ(bytes_of(*m), expected);
      int i = 0;
      std::string s;
      EXPECT_TRUE(m->getInt(10, i));
      EXPECT_EQ(i, 7);
      EXPECT_TRUE(m->getString(20, s));
      EXPECT_EQ(s, "AB");
    }
  });
}
}  // namespace
