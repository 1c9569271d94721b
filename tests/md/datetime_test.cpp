// Date-time and epoch values.
#include "md_test_support.h"

#include <MD/MD_DateTime.h>

#include <sstream>

using MD::MD_DateTime;
using MD::MD_EpochNS;

namespace {

// Renders a value through its stream operator, so a test can compare the whole printed form, date
// then time then the offset in parentheses, as one string.
std::string text(const MD_DateTime& d) {
  std::ostringstream os;
  os << d;
  return os.str();
}

TEST(DateTime, PacksAndUnpacksDateTimeAndOffset) {
  MD_DateTime d(20240131, 93000000, -5);
  EXPECT_TRUE(d.valid());
  EXPECT_EQ(d.date(), 20240131);
  EXPECT_EQ(d.time(), 93000000);
  EXPECT_EQ(d.exch_gmt_offset(), -5);
  EXPECT_EQ(text(d), "20240131 93000000 (-5)");
  // A default-constructed value prints date 19000000, time 0 and offset 0.
  EXPECT_EQ(text(MD_DateTime()), "19000000 0 (0)");
}

TEST(DateTime, KeepsTheLow28BitsOfTheTimeAndEveryOffset) {
  // 268435456 is 2^28, one past the 28-bit range, so it wraps to 0, while 268435455 (2^28 - 1)
  // comes back intact.
  EXPECT_EQ(MD_DateTime(20240101, 268435456, 0).time(), 0);
  EXPECT_EQ(MD_DateTime(20240101, 268435455, 0).time(), 268435455);
  for (int16_t off : {int16_t(-32768), int16_t(32767), int16_t(0), int16_t(-1)})
    EXPECT_EQ(MD_DateTime(20240101, 1, off).exch_gmt_offset(), off);
}

TEST(DateTime, AcceptsTheWholeYearRange) {
  EXPECT_EQ(MD_DateTime(21551231, 0, 0).date(), 21551231);
  EXPECT_EQ(MD_DateTime(19000101, 0, 0).date(), 19000101);
}

TEST(DateTime, YearOutOfRangeReportsAndYieldsAnInvalidValueInsteadOfExiting) {
  // The year range holds 1900 to 2155; each date is one step past an end, or negative.
  for (int date : {21560101, 18991231, -20240101}) {
    mdtest::Stderr err;
    MD_DateTime d(date, 0, 0);
    EXPECT_EQ(err.take(), "Invalid year. Must be between 1900 and 2155\n") << date;
    EXPECT_FALSE(d.valid()) << date;
  }
}

TEST(DateTime, SerializesLittleEndian) {
  MD_DateTime d(20240131, 0, 0);
  char raw[8];
  MD_DateTime::serialize(raw, d);
  // packed() is the 64-bit form: byte 0 of the buffer must hold its low 8 bits and byte 7 its high
  // 8 bits.
  EXPECT_EQ(uint8_t(raw[0]), uint8_t(d.packed() & 0xFF));
  EXPECT_EQ(uint8_t(raw[7]), uint8_t(d.packed() >> 56));
  MD_DateTime back;
  MD_DateTime::deserialize(back, raw);
  EXPECT_EQ(back, d);
}

TEST(EpochNS, ScalesUnits) {
  MD_EpochNS e{};
  EXPECT_EQ(e.get(), 0u);
  // 1500 ms is stored as 1500000000 ns; get_s() truncates that to 1, get_us() gives 1500000.
  e.set_ms(1500);
  EXPECT_EQ(e.get(), 1500000000u);
  EXPECT_EQ(e.get_s(), 1u);
  EXPECT_EQ(e.get_us(), 1500000u);
  // set_us replaces the stored value rather than adding to it: 7 us becomes 7000 ns.
  e.set_us(7);
  EXPECT_EQ(e.get(), 7000u);
  MD_EpochNS f{};
  f.set_s(1);
  EXPECT_TRUE(e < f);
  EXPECT_TRUE(f != e);
}

}  // namespace
