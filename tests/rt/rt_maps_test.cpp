// Field dictionary, product map, users and authentication, from fixture files.
#include <vorn/RT_FieldMap.h>
#include <vorn/RT_Message.h>
#include <vorn/RT_ProductMap.h>
#include <vorn/RT_UserMap.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using vorn::RT_FieldMap;
using vorn::RT_ProductMap;
using vorn::RT_User;
using vorn::RT_UserMap;

namespace {
std::string data(const char* name) { return std::string(QRVQD_TEST_SOURCE_DIR) + "/data/" + name; }

// Reads the whole file into a string; the stream is not checked, so a missing file gives an empty
// string.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// The test expects both names BID and BID2 to resolve to 22, while id 22 names BID2. A bare
// decimal such as "99" yields that number even when no field has it, but "X25" and "-5" yield 0.
TEST(RtFieldMap, LoadAndLookups) {
  RT_FieldMap m;
  ASSERT_EQ(m.append(data("fields.xml").c_str()), vorn::RT_NO_ERROR);
  EXPECT_EQ(m.count(), 4u);  // the element without "type" is skipped
  EXPECT_STREQ(m.get_name(22, "????"), "BID2");
  EXPECT_EQ(m.get_id("BID"), 22);
  EXPECT_EQ(m.get_id("BID2"), 22);
  EXPECT_EQ(m.get_type(31), RT_FieldMap::RT_NullType);
  EXPECT_EQ(m.get_id("25"), 25);
  EXPECT_EQ(m.get_id("99"), 99);
  EXPECT_EQ(m.get_id("X25"), 0);
  EXPECT_EQ(m.get_id("-5"), 0);
  RT_FieldMap::FieldType t = RT_FieldMap::RT_CharType;
  EXPECT_EQ(m.get_id("ASK", &t), 25);
  EXPECT_EQ(t, RT_FieldMap::RT_PriceType);
  size_t len = 0;
  EXPECT_STREQ(m.get_name(999, len, "????"), "????");
  EXPECT_EQ(len, 4u);
  // Index count() is one past the end, and each by-index lookup answers it with its empty value:
  // nullptr, 0 or RT_NullType.
  EXPECT_EQ(m.get_name_by_idx(m.count()), nullptr);
  EXPECT_EQ(m.get_id_by_idx(m.count()), 0);
  EXPECT_EQ(m.get_type_by_idx(m.count()), RT_FieldMap::RT_NullType);
  // A failed append keeps the fields already loaded. The text overload below adds to them, so BID
  // still resolves after LAST joins.
  EXPECT_EQ(m.append("/nonexistent/fields.xml"), vorn::RT_E_NOT_FOUND);
  EXPECT_EQ(m.count(), 4u);
  const std::string more = "<Field id=\"40\" name=\"LAST\" type=\"4\"/>";
  ASSERT_EQ(m.append(more.data(), more.size()), vorn::RT_NO_ERROR);
  EXPECT_EQ(m.count(), 5u);
  EXPECT_EQ(m.get_id("BID"), 22);
  EXPECT_EQ(m.get_id("LAST"), 40);
}

TEST(RtFieldMap, DefaultMapNamesFieldsInDumps) {
  const std::string text = "<Field id=\"22\" name=\"BID\" type=\"4\"/>";
  RT_FieldMap* first = RT_FieldMap::create(text.data(), text.size(), true);
  // Passing true makes the new map the default. Per the trailing comment, first is gone after this
  // call, so it is only cast to void and never used.
  RT_FieldMap* second = RT_FieldMap::create(text.data(), text.size(), true);  // destroys the first
  (void)first;
  EXPECT_EQ(RT_FieldMap::get_default(), second);
  vorn::RT_Message m;
  m.append(22, "1.5");
  m.append(23, "x");
  std::ostringstream os;
  os << m;
  EXPECT_NE(os.str().find("     BID[22] Val = 1.5 Size=3\n"), std::string::npos);
  EXPECT_NE(os.str().find("     ????[23] Val = x Size=1\n"), std::string::npos);
  // set_default returns the map it replaces; clearing the default does not destroy that map.
  EXPECT_EQ(RT_FieldMap::set_default(nullptr), second);
  EXPECT_STREQ(second->get_name(22, "?"), "BID");  // still usable
  // The map is installed again so that destroy is seen to clear the default it is.
  RT_FieldMap::set_default(second);
  RT_FieldMap::destroy(second);
  EXPECT_EQ(RT_FieldMap::get_default(), nullptr);
}

TEST(RtProductMap, LoadAndLookups) {
  RT_ProductMap p;
  ASSERT_EQ(p.load(data("products.xml").c_str()), vorn::RT_NO_ERROR);
  EXPECT_EQ(p.get_perm_id(101, 'r'), 11u);
  EXPECT_EQ(p.get_perm_id(101, 'y'), 13u);
  // An unknown letter for a known id gives 0.
  EXPECT_EQ(p.get_perm_id(101, 'x'), 0u);
  EXPECT_EQ(p.get_perm_id(102, 'r'), 0u);  // no "eod": nothing added
  EXPECT_EQ(p.get_max_perm_id(), 40u);
  unsigned n = 0;
  const unsigned* ids = p.get_perm_ids("EQ1", &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ids[0], 11u);
  EXPECT_EQ(ids[1], 12u);
  EXPECT_EQ(p.get_perm_ids("NOPE", &n), nullptr);
  EXPECT_EQ(n, 0u);
  // A failed load leaves the earlier mapping in place.
  EXPECT_EQ(p.load("/nonexistent.xml"), vorn::RT_E_NOT_FOUND);
  EXPECT_EQ(p.get_perm_id(101, 'r'), 11u);
}

// A new user holds id 1 in both its permission and feature sets, and neither 0 nor 5.
TEST(RtUser, InitialGrantsAndTexts) {
  RT_User u("name", "serial-1", "pw");
  EXPECT_STREQ(u.get_serial(), "serial-1");
  EXPECT_STREQ(u.get_password(), "pw");
  EXPECT_TRUE(u.is_permissioned(1));
  EXPECT_TRUE(u.is_feature_permissioned(1));
  EXPECT_FALSE(u.is_permissioned(0));
  EXPECT_FALSE(u.is_permissioned(5));
  EXPECT_TRUE(u.is_permissioned("1", 1));
}

TEST(RtUser, GrantsOnlyAdd) {
  RT_UserMap map;
  // The users file is missing, but the products and features still serve the grants below.
  map.load(data("products.xml"), data("features.xml"), "/nonexistent-users.xml");
  RT_User u;
  u.append_permissions("EQ1, ,EQ2", ',', map);
  EXPECT_TRUE(u.is_permissioned(11) && u.is_permissioned(12) && u.is_permissioned(7));
  u.append_permissions("FX", ',', map);
  size_t sz = 0;
  // Each call's text is kept as given and joined to the last with '+': 9 + 1 + 2 = 12 characters.
  EXPECT_EQ(std::string(u.get_caccess(&sz)), "EQ1, ,EQ2+FX");
  EXPECT_EQ(sz, 12u);
  // The test expects "*****" to grant every permission up to the product map's maximum of 40, and
  // every feature from 2 to 75 but 70.
  u.append_permissions("*****", ',', map);
  for (unsigned i = 1; i <= 40; ++i) EXPECT_TRUE(u.is_permissioned(i)) << i;
  EXPECT_FALSE(u.is_permissioned(41));
  for (unsigned i = 2; i <= 75; ++i) EXPECT_EQ(u.is_feature_permissioned(i), i != 70) << i;
  // With no products loaded the grant takes nothing away.
  RT_UserMap empty;
  RT_User v;
  v.append_permissions("*****", ',', empty);
  EXPECT_TRUE(v.is_permissioned(1));
}

TEST(RtUserMap, LoadAndAuthenticate) {
  RT_UserMap map;
  ASSERT_EQ(map.load(data("products.xml"), data("features.xml"), data("users.xml")),
            vorn::RT_NO_ERROR);
  // An empty serial is filled from the user file on success.
  RT_User alice("alice", "", "secret1");
  ASSERT_EQ(map.authenticate(alice), vorn::RT_NO_ERROR);
  EXPECT_STREQ(alice.get_serial(), "S-1");
  EXPECT_STREQ(alice.get_password(), "secret1");
  EXPECT_TRUE(alice.is_permissioned(11));
  EXPECT_TRUE(alice.is_feature_permissioned(9));
  EXPECT_STREQ(alice.get_caccess(nullptr), "EQ1, FEAT9");

  // A wrong password gives RT_E_ACCESS and leaves the user's serial and grants as they were.
  RT_User wrong("alice", "mine", "nope");
  EXPECT_EQ(map.authenticate(wrong), vorn::RT_E_ACCESS);
  EXPECT_STREQ(wrong.get_serial(), "mine");
  EXPECT_FALSE(wrong.is_permissioned(11));

  RT_User bob("bob", "", "other");
  ASSERT_EQ(map.authenticate(bob), vorn::RT_NO_ERROR);
  EXPECT_STREQ(bob.get_serial(), "xxx");
  EXPECT_TRUE(bob.is_permissioned(11));  // only the second Caccess remains
  EXPECT_FALSE(bob.is_permissioned(7));

  RT_User nopass("nopass", "", "");
  EXPECT_EQ(map.authenticate(nopass), vorn::RT_E_NOT_FOUND);
  RT_User shortrec("short", "", "x");
  EXPECT_EQ(map.authenticate(shortrec), vorn::RT_E_PROTOCOL);
  RT_User ghost("ghost", "", "x");
  EXPECT_EQ(map.authenticate(ghost), vorn::RT_E_NOT_FOUND);
}

TEST(RtUserMap, ChangedUserFileIsReloaded) {
  std::string dir = (std::filesystem::temp_directory_path() / "qrvqd_rtusers_XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the string's own buffer, so dir then names the new directory.
  ASSERT_NE(::mkdtemp(&dir[0]), nullptr);
  const std::string users = dir + "/users.xml";
  {
    std::ofstream out(users);
    out << read(data("users.xml"));
  }
  // The file is dated far in the past, so the rewrite below gives it a later modification time
  // than the one seen at load.
  struct utimbuf old_time = {1000000000, 1000000000};
  ASSERT_EQ(::utime(users.c_str(), &old_time), 0);
  RT_UserMap map;
  // A missing features file makes load report RT_E_NOT_FOUND, yet the users still load, as the
  // next authentication shows.
  EXPECT_EQ(map.load(data("products.xml"), "/nonexistent-features.xml", users),
            vorn::RT_E_NOT_FOUND);
  RT_User alice("alice", "", "secret1");
  ASSERT_EQ(map.authenticate(alice), vorn::RT_NO_ERROR);
  {
    std::ofstream out(users);
    // With the file now listing no users, the next authentication finds alice gone.
    out << "<Users/>\n";
  }
  RT_User again("alice", "", "secret1");
  EXPECT_EQ(map.authenticate(again), vorn::RT_E_NOT_FOUND);
  std::remove(users.c_str());
  ::rmdir(dir.c_str());
}
