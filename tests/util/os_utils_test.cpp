/*
 * Tests how system type, cluster and location come from the QRV_SYS_TYPE variable, from marker
 * files and from a site_code line in an info file, and how clusters and locations print and parse.
 * Results are cached between calls, so SetUp and TearDown redirect the marker directory and clear
 * the caches. Tests that change files mid-run reset the caches before expecting a new answer.
 */
#include <vorn/utils/os_utils.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "scratch.h"
#include "util/os_utils_internal.h"

namespace {

namespace fs = std::filesystem;

template <typename T>
std::string printed(T v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Marker files in a temp directory standing in for /etc/qrv.
class SiteInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::detail::set_site_marker_dir(m_dir.string());
    vorn::detail::reset_site_caches();
  }
  void TearDown() override {
    // Restores the default marker directory and drops any values cached from the temp markers.
    vorn::detail::set_site_marker_dir("/etc/qrv");
    vorn::detail::reset_site_caches();
  }
  void touch(const char* name, const std::string& content = "") {
    std::ofstream(m_dir / name) << content;
  }

  qrvqd_test::TempDir m_tmp{"qrvqd_site"};
  const fs::path& m_dir = m_tmp.path();
  qrvqd_test::EnvGuard m_env{"QRV_SYS_TYPE"};
};

// With no variable and no markers, the fallbacks are development type, cluster C and an unknown
// location.
TEST_F(SiteInfo, NoVariableNoMarkersIsDevelopmentInClusterC) {
  EXPECT_EQ(vorn::get_system_type(), vorn::SYSTEM_TYPE_DEV);
  EXPECT_EQ(vorn::get_system_cluster(), vorn::SYSTEM_CLUSTER_C);
  EXPECT_EQ(vorn::get_system_location(), vorn::SYSTEM_LOCATION_UNKNOWN);
}

TEST_F(SiteInfo, VariableOverridesMarkers) {
  struct Case {
    const char* value;
    vorn::SystemType type;
  };
  // Any case of "prod" gives PROD; "dev" and an empty value both give STAGE here, which is what
  // the stage marker alone gives.
  const Case cases[] = {{"PROD", vorn::SYSTEM_TYPE_PROD},
                        {"prod", vorn::SYSTEM_TYPE_PROD},
                        {"dev", vorn::SYSTEM_TYPE_STAGE},
                        {"", vorn::SYSTEM_TYPE_STAGE}};
  touch("stage");
  for (const Case& c : cases) {
    // Reset for each case, or the first answer would be cached for all four.
    vorn::detail::reset_site_caches();
    setenv("QRV_SYS_TYPE", c.value, 1);
    EXPECT_EQ(vorn::get_system_type(), c.type) << c.value;
  }
}

TEST_F(SiteInfo, MarkerFilesDecideTypeClusterAndLocation) {
  touch("stage");
  EXPECT_EQ(vorn::get_system_type(), vorn::SYSTEM_TYPE_STAGE);
  touch("prod");
  EXPECT_EQ(vorn::get_system_type(), vorn::SYSTEM_TYPE_STAGE);  // cached
  vorn::detail::reset_site_caches();
  // With both the stage and prod markers present the answer becomes PROD, and the same markers
  // give cluster A.
  EXPECT_EQ(vorn::get_system_type(), vorn::SYSTEM_TYPE_PROD);
  EXPECT_EQ(vorn::get_system_cluster(), vorn::SYSTEM_CLUSTER_A);
  touch("b_site");
  vorn::detail::reset_site_caches();
  // Adding b_site switches the cluster to B and the location to VA, and both print as "b".
  EXPECT_EQ(vorn::get_system_cluster(), vorn::SYSTEM_CLUSTER_B);
  EXPECT_EQ(vorn::get_system_location(), vorn::SYSTEM_LOCATION_VA);
  EXPECT_EQ(printed(vorn::get_system_cluster()), "b");
  EXPECT_EQ(printed(vorn::get_system_location()), "b");
}

TEST_F(SiteInfo, UnknownLocationIsLookedForAgain) {
  // An unknown location is not cached, so the next call looks again and finds a_site.
  EXPECT_EQ(vorn::get_system_location(), vorn::SYSTEM_LOCATION_UNKNOWN);
  touch("a_site");
  EXPECT_EQ(vorn::get_system_location(), vorn::SYSTEM_LOCATION_NJ);
  fs::remove(m_dir / "a_site");
  EXPECT_EQ(vorn::get_system_location(), vorn::SYSTEM_LOCATION_NJ);  // known: cached
}

TEST_F(SiteInfo, InfoFileSiteCode) {
  struct Case {
    const char* info;
    vorn::SystemLocation expected;  // with a b_site marker present
  };
  // The first line whose key is site_code, in any case, and that splits on '=' into exactly two
  // non-empty trimmed pieces decides the location. A three-piece line is skipped. An unknown code
  // ends the search and leaves the markers to decide, as the mars-then-syd case shows.
  const Case cases[] = {
      {"site_code = SYD\n", vorn::SYSTEM_LOCATION_SYD},
      {"other=1\n  SITE_CODE=fra  \n", vorn::SYSTEM_LOCATION_FRA},
      {"site_code==hkg\n", vorn::SYSTEM_LOCATION_HKG},  // empty piece dropped
      {"site_code=lhr=x\nsite_code=nrt\n",
       vorn::SYSTEM_LOCATION_NRT},  // three pieces: not a site line
      {"site_code = mars\nsite_code = syd\n",
       vorn::SYSTEM_LOCATION_VA},  // unknown code: markers decide
      {"", vorn::SYSTEM_LOCATION_VA},
  };
  touch("b_site");
  for (const Case& c : cases) {
    touch("info", c.info);
    vorn::detail::reset_site_caches();
    EXPECT_EQ(vorn::get_system_location(), c.expected) << c.info;
  }
  touch("info", "site_code = SYD\n");
  vorn::detail::reset_site_caches();
  // A location taken from the info file prints as its lower-case code.
  EXPECT_EQ(printed(vorn::get_system_location()), "syd");
}

TEST(SiteTexts, PrintersAndReader) {
  // Clusters print a letter, with UNKNOWN as 0 and ANY as 9; locations print a code, "?" when
  // unknown and the bare number for an unnamed value.
  EXPECT_EQ(printed(vorn::SYSTEM_CLUSTER_UNKNOWN), "0");
  EXPECT_EQ(printed(vorn::SYSTEM_CLUSTER_ANY), "9");
  EXPECT_EQ(printed(vorn::SYSTEM_CLUSTER_D), "d");
  EXPECT_EQ(printed(vorn::SYSTEM_LOCATION_UNKNOWN), "?");
  EXPECT_EQ(printed(static_cast<vorn::SystemLocation>(7)), "7");
  EXPECT_EQ(printed(vorn::SYSTEM_LOCATION_HKG), "hkg");
  struct Case {
    const char* word;
    vorn::SystemLocation loc;
  };
  const Case cases[] = {{"FRA", vorn::SYSTEM_LOCATION_FRA},
                        {"a", vorn::SYSTEM_LOCATION_NJ},
                        {"B", vorn::SYSTEM_LOCATION_VA},
                        {"paris", vorn::SYSTEM_LOCATION_UNKNOWN},
                        {"  nrt x", vorn::SYSTEM_LOCATION_NRT}};
  // Reading ignores case, takes the letters a and b for NJ and VA, skips leading blanks, stops at
  // the next blank, and writes UNKNOWN over the starting SYD when the word is unknown.
  for (const Case& c : cases) {
    std::istringstream is(c.word);
    vorn::SystemLocation loc = vorn::SYSTEM_LOCATION_SYD;
    is >> loc;
    EXPECT_EQ(loc, c.loc) << c.word;
  }
}

}  // namespace
