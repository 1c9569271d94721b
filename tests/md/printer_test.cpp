// Message printing (NORMAL and PRICE) and decimal rendering of doubles.
#include "md_test_support.h"

#include <MD/MD_MsgPrinter.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace mdtest;
using MD::MD_Message;
using MD::MD_MsgPrinter;

namespace {

class PrinterTest : public StandardDictionary {};

TEST(FracDouble, RendersPlainDecimalsWithAtMostFifteenSignificantDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double input;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {19.99, "19.99"},
      {123.456, "123.456"},
      {-2.25, "-2.25"},
      {-0.5, "-0.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "0.0"},
      {1.0 / 3, "0.33333333333333"},
      {2.0 / 3, "0.66666666666667"},
      {3.14159265358979, "3.14159265358979"},
      {123456789.12345679, "123456789.123457"},
      {5.000000000000003, "5.000000000000000"},
      {0.9999999999999999, "1.0"},
      {-0.9999999999999999, "-1.0"},
      {-0.000000000000008, "-0.00000000000001"},
      {1e15, "1000000000000000.0"},
      {std::nan(""), "-9223372036854775808.0"},
      {inf, "-9223372036854775808.0"},
      {-inf, "-9223372036854775808.0"},
      {1e19, "-9223372036854775808.0"},
  };
  // Streaming the input identifies the failing case.
  for (const Case& c : cases) EXPECT_EQ(MD::frac_double_to_string(c.input), c.text) << c.input;
}

// The return value is the number of decimal digits. The denominator is 10 to that power, and the
// sign is carried by both whole and numerator (-2 and -25). The 32-bit form gives 1.0/3 nine
// digits. 5e9 does not fit, so the call returns -1 and writes nothing, leaving w32 at 0 from the
// call before.
TEST(FracDouble, ReturnsTheDecomposition) {
  int64_t w, n, d;
  EXPECT_EQ(MD::frac_double(123.456, w, n, d), 3);
  EXPECT_EQ(w, 123);
  EXPECT_EQ(n, 456);
  EXPECT_EQ(d, 1000);
  EXPECT_EQ(MD::frac_double(-2.25, w, n, d), 2);
  EXPECT_EQ(w, -2);
  EXPECT_EQ(n, -25);
  EXPECT_EQ(d, 100);
  int32_t w32 = 9, n32 = 9, d32 = 9;
  EXPECT_EQ(MD::frac_double(1.0 / 3, w32, n32, d32), 9);
  EXPECT_EQ(n32, 333333333);
  EXPECT_EQ(d32, 1000000000);
  EXPECT_EQ(MD::frac_double(5e9, w32, n32, d32), -1);
  EXPECT_EQ(w32, 0);  // untouched from the call before
}

TEST_F(PrinterTest, NormalStylePadsLabelsAndFormatsEachType) {
  auto m = MD_Message::createFromPB(6);
  m->addInt(10, -3);
  m->addString(20, "abc");
  m->addDouble(30, 19.99);
  m->addBuffer(40, MD_Message::Buffer{"raw", 3});
  m->addChar(50, 'Q');
  m->addFloat(60, 0.25f);
  m->addDateTime(80, MD::MD_DateTime(20240131, 93000000, -5));
  m->addEpochNS(41, MD::MD_EpochNS{42});
  std::ostringstream os;
  os << *m;
  // Each label is padded to 23 characters and followed by "= ". A date-time prints as date, time
  // and the offset in parentheses.
  EXPECT_EQ(os.str(),
            "INT_10                 = -3\n"
            "STRING_20              = abc\n"
            "DOUBLE_30              = 19.99\n"
            "BUFFER_40              = raw\n"
            "CHAR_50                = Q\n"
            "FLOAT_60               = 0.25\n"
            "DATETIME_80            = 20240131 93000000 (-5)\n"
            "EPOCH_41               = 42\n");
  std::ostringstream ids;
  // With names turned off, the numeric id replaces the name. The 28 characters are 23 of label, "=
  // -3" and the newline.
  ids << MD_MsgPrinter(*m, MD_MsgPrinter::NORMAL, false);
  EXPECT_EQ(ids.str().substr(0, 28), "10                     = -3\n");
}

TEST_F(PrinterTest, BufferIsPrintedWithinItsSize) {
  auto m = MD_Message::createFromPB(70);
  // Only 3 bytes are stored, with no NUL after them, so printing must stop at the field's size.
  // The empty buffer below prints the <BUFFER> placeholder.
  m->addBuffer(40, MD_Message::Buffer{"abcdef", 3});  // no NUL inside the block
  m->addInt(10, 1);
  std::ostringstream os;
  os << *m;
  EXPECT_EQ(os.str(), "BUFFER_40              = abc\nINT_10                 = 1\n");
  auto e = MD_Message::createFromPB(70);
  e->addBuffer(40, MD_Message::Buffer{"", 0});
  std::ostringstream es;
  es << *e;
  EXPECT_EQ(es.str(), "BUFFER_40              = <BUFFER>\n");
}

TEST_F(PrinterTest, PriceStyleCombinesWholeNumeratorAndDenominator) {
  auto m = MD_Message::createFromPB(1);
  m->addInt(100, 12);  // BID_WHOLE
  m->addInt(101, 3);   // BID_NUM
  m->addInt(102, 4);   // BID_DENOM
  m->addInt(103, 7);   // ASK_WHOLE: the dictionary has no ASK_NUM / ASK_DENOM
  m->addDouble(104, 1.5);
  std::ostringstream os;
  // PriceOutput merges X_WHOLE, X_NUM and X_DENOM into one line named X: 12 + 3/4 = 12.75.
  // ASK_WHOLE has no partner fields, so it prints under its own name. Other fields print as usual.
  os << MD::PriceOutput(*m);
  EXPECT_EQ(os.str(),
            "BID                    = 12.75\n"
            "ASK_WHOLE              = 7\n"
            "LAST_DPRICE            = 1.5\n");
}

TEST_F(PrinterTest, PriceStyleFallsBackAndRejectsUnknownIds) {
  // ASK_NUM / ASK_DENOM are not in this dictionary: the whole part prints as it is.
  MD::MD_FieldMap::reload_text(
      TempDir().write("f.txt", "ASK_WHOLE 1 INT\nP_WHOLE 2 INT\nP_NUM 3 INT\nP_DENOM 4 INT\n"));
  {
    auto m = MD_Message::createFromPB(6);
    m->addInt(1, 9);
    m->addInt(2, 5);
    m->addInt(3, 1);
    m->addInt(4, 0);  // a denominator of 0 prices at 0
    std::ostringstream os;
    os << MD::PriceOutput(*m);
    // P_WHOLE 5 with P_DENOM 0 prints P as 0, as the comment above states.
    EXPECT_EQ(os.str(), "ASK_WHOLE              = 9\nP                      = 0\n");
  }
  use_standard_dictionary();
  // IterMap bytes for field 10 = 1. The message is parsed under the standard dictionary and
  // printed under one that renames id 10, so printing uses the dictionary current at that moment.
  const Bytes wire = hex("01 0A 00 01 00 00 00");
  auto m = MD_Message::createFromBytes(wire.data(), uint32_t(wire.size()));
  MD::MD_FieldMap::reload_text(TempDir().write("f.txt", "OTHER 10 INT\n"));
  std::ostringstream ok;
  ok << MD::PriceOutput(*m);
  EXPECT_EQ(ok.str(), "OTHER                  = 1\n");
  m.reset();
  use_standard_dictionary();
  const Bytes mint = hex("06 0A 00 01 01");
  auto n = MD_Message::createFromBytes(mint.data(), uint32_t(mint.size()));
  // Field 10 is missing from this dictionary, so name lookup throws domain_error. Each message is
  // reset before the standard dictionary is restored.
  MD::MD_FieldMap::reload_text(TempDir().write("f.txt", "OTHER 11 INT\n"));
  std::ostringstream bad;
  try {
    bad << MD::PriceOutput(*n);
    ADD_FAILURE() << "no exception";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "Invalid id passed to MD_FieldMap::idToName()");
  }
  n.reset();
  use_standard_dictionary();
}

// Without a label, streaming gives placeholders for the empty and map variants. 4000000000 prints
// as unsigned. Text stops at the embedded NUL. A double uses the same rendering as
// frac_double_to_string.
TEST_F(PrinterTest, VariantStreamWritesTheValueAlone) {
  auto text = [](const MD::MD_Variant& v) {
    std::ostringstream os;
    os << v;
    return os.str();
  };
  EXPECT_EQ(text(MD::MD_Variant()), "<VARIANT>");
  EXPECT_EQ(text(MD::MD_Variant::CreateMap({})), "<MAP>");
  EXPECT_EQ(text(MD::MD_Variant(4000000000u)), "4000000000");
  EXPECT_EQ(text(MD::MD_Variant(std::string("a\0b", 3))), "a");
  EXPECT_EQ(text(MD::MD_Variant(2.0 / 3)), "0.66666666666667");
}

}  // namespace
