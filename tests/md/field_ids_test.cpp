// Field-id constants against the list they are generated from.
#include <MD/MD_FieldIDs.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

// Builds the name-to-id map from the list file. Blank lines and lines starting with '#' are
// skipped. A line "@N" sets the next id, and every other line is a name that takes that id, after
// which the id goes up by one. For example, "@2110", "IDX_DIVISOR", "CHAIN_ITEM_001" gives 2110
// and 2111. A file that cannot be opened yields an empty map.
std::map<std::string, int> read_list() {
  std::ifstream in(std::string(QRVQD_TEST_SOURCE_DIR) + "/../../md_message/tools/field_ids.list");
  std::map<std::string, int> ids;
  std::string line;
  // Names that come before any '@' line are numbered from -1 upward.
  int next = -1;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      next = std::stoi(line.substr(1));
      continue;
    }
    ids[line] = next++;
  }
  return ids;
}

// A map size of 2480 means the names are distinct. The set of values having the same size means no
// two names share an id.
TEST(FieldIds, ListHasEveryConstantOnce) {
  const std::map<std::string, int> ids = read_list();
  EXPECT_EQ(ids.size(), 2480u);
  EXPECT_EQ(MD::FIELDS::FIELD_ID_CONSTANT_COUNT, 2480u);
  std::set<int> values;
  for (const auto& e : ids) values.insert(e.second);
  EXPECT_EQ(values.size(), 2480u);
}

TEST(FieldIds, SampleOfConstantsMatchesTheList) {
  const std::map<std::string, int> ids = read_list();
#define CHECK_ID(NAME, VALUE)                  \
  EXPECT_EQ(MD::FIELDS::NAME, VALUE) << #NAME; \
  EXPECT_EQ(ids.at(#NAME), VALUE) << #NAME
  CHECK_ID(RAW_DATA, 0);
  CHECK_ID(QRV_PRODUCT_CODE, 4);
  CHECK_ID(ISO_CODE, 17);
  CHECK_ID(VENDOR_SYMBOL, 1010);
  CHECK_ID(MSG_GENESIS, 1409);
  CHECK_ID(SECURITY_TYPE, 13129);
  CHECK_ID(TUL_MATUR_DATE, 1800);
  CHECK_ID(IDX_DIVISOR, 2110);
  CHECK_ID(CHAIN_ITEM_001, 2111);
  CHECK_ID(CHAIN_ITEM_250, 2360);
  CHECK_ID(NASDAQ_SESSION, 10020);
  CHECK_ID(MARKET_CENTER_MIC, 10068);
  CHECK_ID(HTTP_RESPONSE_DATA, 13300);
  CHECK_ID(VANTREL_MESSAGE_TYPE, 17000);
  CHECK_ID(TOKEN_STRING, 19000);
#undef CHECK_ID
}

TEST(FieldIds, NameFamiliesHaveTheirSizes) {
  const std::map<std::string, int> ids = read_list();
  // Counts names that start with prefix and end with suffix; an empty prefix or suffix matches
  // every name.
  auto count = [&](const std::string& prefix, const std::string& suffix) {
    int n = 0;
    for (const auto& e : ids) {
      const std::string& s = e.first;
      if (s.compare(0, prefix.size(), prefix) == 0 && s.size() >= suffix.size() &&
          s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    }
    return n;
  };
  // CHAIN_ITEM_001 to CHAIN_ITEM_250 run from 2111 to 2360: 2360 - 2111 + 1 = 250.
  EXPECT_EQ(count("CHAIN_ITEM_", ""), 250);
  EXPECT_EQ(count("EXCH_", ""), 175);
  EXPECT_EQ(count("COMP_", ""), 116);
  EXPECT_EQ(count("", "_WHOLE"), 191);
  EXPECT_EQ(count("", "_NUM"), 194);
  EXPECT_EQ(count("", "_DENOM"), 191);
  EXPECT_EQ(count("", "_DPRICE"), 209);
  EXPECT_EQ(count("", "_OPTI"), 69);
}

}  // namespace
