// Typed values: conversions, raw copies, ownership and ordering.
#include "md_test_support.h"

#include <MD/MD_Variant.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

using MD::MD_Variant;

namespace {

// A default variant has the DUMMY tag. Every numeric, string, buffer and map cast gives zero or
// empty, but CastChar throws. With no payload, the test expects len() 0 and a null data pointer.
TEST(Variant, DefaultIsDummy) {
  MD_Variant v;
  EXPECT_EQ(v.type, MD::DUMMY);
  EXPECT_EQ(v.CastShort(), 0);
  EXPECT_EQ(v.CastInt(), 0);
  EXPECT_EQ(v.CastInt64(), 0);
  EXPECT_EQ(v.CastFloat(), 0.0f);
  EXPECT_EQ(v.CastDouble(), 0.0);
  EXPECT_EQ(v.CastString(), "");
  EXPECT_EQ(v.CastBuffer().size, 0u);
  EXPECT_TRUE(v.CastMap().empty());
  EXPECT_THROW(v.CastChar(), MD::BadVariantCast);
  EXPECT_EQ(v.len(), 0u);
  EXPECT_EQ(v.getDataPtr(), nullptr);
}

// The BadVariantCast is caught as std::bad_cast, so the test relies on it deriving from
// std::bad_cast. Where "xyz" gives 'x', an empty string has no first character, and CastChar
// throws instead.
TEST(Variant, BadCastHasItsText) {
  try {
    MD_Variant(std::string()).CastChar();
    FAIL();
  } catch (const std::bad_cast& e) {
    EXPECT_STREQ(e.what(), "Dynamic Typing Error: bad variant cast");
  }
}

TEST(Variant, TextConversions) {
  EXPECT_EQ(MD_Variant("xyz").CastChar(), 'x');
  EXPECT_EQ(MD_Variant("42abc").CastInt(), 42);
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {{"42abc", 0},
               {"  42 ", 42},
               {"+7", 7},
               {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
               {"9223372036854775808", 0},
               {"", 0},
               {"1 2", 0}};
  for (const Case& c : cases) EXPECT_EQ(MD_Variant(c.text).CastInt64(), c.expected) << c.text;
  EXPECT_DOUBLE_EQ(MD_Variant("2.5x").CastDouble(), 2.5);
  // 70000 does not fit a short. The expected value keeps its low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(MD_Variant("70000").CastShort(), short(70000 & 0xFFFF));
}

// Doubles truncate toward zero: 2.9 gives 2 and -2.9 gives -2. 3e9 overflows int and the test
// expects INT_MIN, yet it fits int64. NaN gives INT64_MIN. The int64 0x123456789 keeps its low 32
// bits, 0x23456789. An EpochNS converts only to double here, and a DateTime refuses int64.
TEST(Variant, NumericConversions) {
  EXPECT_EQ(MD_Variant(2.9).CastInt(), 2);
  EXPECT_EQ(MD_Variant(-2.9).CastInt(), -2);
  EXPECT_EQ(MD_Variant(3e9).CastInt(), std::numeric_limits<int>::min());
  EXPECT_EQ(MD_Variant(3e9).CastInt64(), 3000000000LL);
  EXPECT_EQ(MD_Variant(std::nan("")).CastInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(MD_Variant(3e9).CastShort(), 0);
  EXPECT_EQ(MD_Variant(4294967295u).CastInt64(), 4294967295LL);
  EXPECT_EQ(MD_Variant(4294967295u).CastUnsignedInt64(), 4294967295ULL);
  EXPECT_EQ(MD_Variant(int64_t(0x123456789)).CastInt(), 0x23456789);
  EXPECT_EQ(MD_Variant('A').CastInt(), 65);
  MD::MD_EpochNS e{123456789};
  EXPECT_EQ(MD_Variant(e).CastDouble(), 123456789.0);
  EXPECT_THROW(MD_Variant(e).CastFloat(), MD::BadVariantCast);
  EXPECT_THROW(MD_Variant(e).CastInt(), MD::BadVariantCast);
  EXPECT_THROW(MD_Variant(MD::MD_DateTime()).CastInt64(), MD::BadVariantCast);
}

// Doubles print with six significant digits, so 3.14159265 gives "3.14159" and 1234567.0 switches
// to "1.23457e+06". A DateTime prints its three fields as "date time (offset)". A map prints
// comma-joined "(key, value)" pairs. A buffer has no text form and throws.
TEST(Variant, CastStringOfEachKind) {
  EXPECT_EQ(MD_Variant(-5).CastString(), "-5");
  EXPECT_EQ(MD_Variant(0.5).CastString(), "0.5");
  EXPECT_EQ(MD_Variant(3.14159265).CastString(), "3.14159");
  EXPECT_EQ(MD_Variant(1234567.0).CastString(), "1.23457e+06");
  EXPECT_EQ(MD_Variant(4000000000u).CastString(), "4000000000");
  EXPECT_EQ(MD_Variant(MD::MD_DateTime(20240131, 5, 1)).CastString(), "20240131 5 (1)");
  MD_Variant::map_t m{{MD_Variant(1), MD_Variant("a")}, {MD_Variant(2), MD_Variant("b")}};
  EXPECT_EQ(MD_Variant::CreateMap(m).CastString(), "(1, a), (2, b)");
  EXPECT_THROW(MD_Variant::CreateBuffer("ab", 2).CastString(), MD::BadVariantCast);
}

TEST(Variant, LengthsAndRawCopies) {
  MD_Variant::map_t m{{MD_Variant(1), MD_Variant("ab")}};
  EXPECT_EQ(MD_Variant::CreateMap(m).len(), 8u);
  const unsigned char two[] = {0x34, 0x12, 0xFF, 0xFF};
  MD_Variant s;
  // Short() reads two little-endian bytes from the pointer: 0x34, 0x12 gives 0x1234. The trailing
  // 0xFF bytes do not affect the result.
  s.Short(two);
  EXPECT_EQ(s.CastShort(), 0x1234);
  const char one[] = {1, 0, 0, 0};
  // CopyRaw builds a variant of the given tag from raw bytes. {1,0,0,0} read as INT is 1. For
  // STRING the length 3 cuts "hello" to "hel", and the same four bytes tagged MAP give an empty
  // map.
  EXPECT_EQ(MD_Variant::CopyRaw(one, 4, MD::INT).CastInt(), 1);
  EXPECT_EQ(MD_Variant::CopyRaw("hello", 3, MD::STRING).CastString(), "hel");
  MD_Variant map = MD_Variant::CopyRaw(one, 4, MD::MAP);
  EXPECT_TRUE(map.CastMap().empty());
  MD_Variant c;
  // copy() returns the byte count it took. Two bytes into an INT64 give 0x1234, with the upper six
  // bytes zero.
  EXPECT_EQ(c.copy(two, MD::INT64, 2), 2);  // shorter than the type: no over-read
  EXPECT_EQ(c.CastInt64(), 0x1234);
  EXPECT_EQ(MD_Variant::CreateBuffer("abc", 3).len(), 3u);
}

// After b = a, giving a a new value must leave b's "abc" intact. The test therefore expects b to
// hold its own bytes, not share a's.
TEST(Variant, BufferCopiesAreIndependent) {
  MD_Variant a = MD_Variant::CreateBuffer("abc", 3);
  MD_Variant b = MD_Variant::CreateBuffer("zz", 2);
  b = a;
  a = MD_Variant(1);
  ASSERT_EQ(b.type, MD::BUFFER);
  EXPECT_EQ(b.CastBuffer().size, 3u);
  EXPECT_EQ(std::memcmp(b.CastBuffer().data, "abc", 3), 0);
  b = b;  // self-assignment keeps the value
  EXPECT_EQ(b.len(), 3u);
}

// The right-hand side lives inside the map that v owns. Assignment must take that value before
// releasing the map, or it would read freed storage.
TEST(Variant, AssigningFromAPartOfItselfIsSafe) {
  MD_Variant::map_t m{{MD_Variant(1), MD_Variant("inner")}};
  MD_Variant v = MD_Variant::CreateMap(m);
  v = v.data.mapdata->begin()->second;
  EXPECT_EQ(v.CastString(), "inner");
}

TEST(Variant, UnwrappingANestedMapIntoItselfKeepsTheInnerValue) {
  // Walking down nested maps by assigning a variant its own entry: every
  // kind of inner value must survive the release of the map holding it.
  const MD_Variant inner[] = {MD_Variant(42),  MD_Variant(int64_t(-7)),        MD_Variant(2.5),
                              MD_Variant('q'), MD_Variant(MD::MD_EpochNS{99}), MD_Variant()};
  // Each inner kind, including DUMMY and EpochNS, must keep both its tag and its value once the
  // enclosing map is released.
  for (const MD_Variant& value : inner) {
    MD_Variant v = MD_Variant::CreateMap({{MD_Variant(1), value}});
    v = v.data.mapdata->begin()->second;
    EXPECT_EQ(v.type, value.type);
    EXPECT_TRUE(v == value) << value.CastString();
  }
}

// Each case copies from a pointer into the variant's own storage. The bytes must therefore be read
// before the old storage is freed or overwritten.
TEST(Variant, RawCopyFromTheVariantsOwnBytesKeepsThem) {
  MD_Variant text("hello");
  text.copy(static_cast<const unsigned char*>(text.getDataPtr()), MD::STRING, int(text.len()));
  EXPECT_EQ(text.CastString(), "hello");

  MD_Variant block = MD_Variant::CreateBuffer("abcd", 4);
  block.copy(static_cast<const unsigned char*>(block.getDataPtr()), MD::BUFFER, int(block.len()));
  ASSERT_EQ(block.len(), 4u);
  EXPECT_EQ(std::memcmp(block.getDataPtr(), "abcd", 4), 0);

  const MD::MD_DateTime when(20240131, 93000000, -5);
  MD_Variant dt(when);
  dt.copy(static_cast<const unsigned char*>(dt.getDataPtr()), MD::DATETIME, 8);
  EXPECT_EQ(dt.CastString(), "20240131 93000000 (-5)");

  // The eight string bytes 01..08, reinterpreted as a little-endian INT64, give
  // 0x0807060504030201.
  MD_Variant digits("\x01\x02\x03\x04\x05\x06\x07\x08");
  digits.copy(static_cast<const unsigned char*>(digits.getDataPtr()), MD::INT64, 8);
  EXPECT_EQ(digits.CastInt64(), int64_t(0x0807060504030201));
}

// Tags are compared before values, so int 1 sorts below double 0.5 and DUMMY below -100. Within a
// tag: 4000000000u sorts above 1u with no sign wrap, "ab" sorts before "abc" as a prefix, and
// bytes compare unsigned. Maps compare entry by entry, with the empty map first.
TEST(Variant, OrderingFollowsTagsThenValues) {
  EXPECT_LT(MD_Variant(1), MD_Variant(0.5));
  EXPECT_LT(MD_Variant(), MD_Variant(-100));
  EXPECT_GT(MD_Variant(4000000000u), MD_Variant(1u));
  EXPECT_LT(MD_Variant(-1), MD_Variant(1));
  EXPECT_LT(MD_Variant("ab"), MD_Variant("abc"));
  EXPECT_NE(MD_Variant("ab"), MD_Variant("abc"));
  EXPECT_LT(MD_Variant("a\x01"), MD_Variant("a\xff"));  // bytes compare unsigned
  EXPECT_EQ(MD_Variant::CreateBuffer("ab", 2), MD_Variant::CreateBuffer("ab", 2));
  EXPECT_LT(MD_Variant(MD::MD_DateTime(20240101, 0, 0)),
            MD_Variant(MD::MD_DateTime(20240102, 0, 0)));
  EXPECT_EQ(MD_Variant(), MD_Variant());
  MD_Variant::map_t a{{MD_Variant(1), MD_Variant(2)}};
  MD_Variant::map_t b{{MD_Variant(1), MD_Variant(3)}};
  EXPECT_LT(MD_Variant::CreateMap(a), MD_Variant::CreateMap(b));
  EXPECT_LT(MD_Variant::CreateMap({}), MD_Variant::CreateMap(a));
}

// Checks irreflexivity, asymmetry, transitivity and transitivity of equivalence over every triple.
// It also checks that equivalence matches operator==, including NaNs, a float NaN, equal DateTimes
// and the unknown tag 99.
TEST(Variant, OrderingIsAStrictWeakOrderForEveryTagUsableAsAMapKey) {
  const double nan = std::nan("");
  std::vector<MD_Variant> values = {MD_Variant(),
                                    MD_Variant(),
                                    MD_Variant(nan),
                                    MD_Variant(nan),
                                    MD_Variant(1.0),
                                    MD_Variant(-1.0),
                                    MD_Variant(float(nan)),
                                    MD_Variant(0.0f),
                                    MD_Variant(MD::MD_DateTime(20240101, 1, 0)),
                                    MD_Variant(MD::MD_DateTime(20240101, 1, 0)),
                                    MD_Variant(MD::MD_DateTime()),
                                    MD_Variant(1),
                                    MD_Variant("x"),
                                    MD_Variant::CopyRaw(nullptr, 0, 99),
                                    MD_Variant::CopyRaw(nullptr, 0, 99)};
  for (const MD_Variant& a : values) {
    EXPECT_FALSE(a < a);
    for (const MD_Variant& b : values) {
      EXPECT_FALSE(a < b && b < a);
      const bool equiv_ab = !(a < b) && !(b < a);
      EXPECT_EQ(equiv_ab, a == b);
      for (const MD_Variant& c : values) {
        if (a < b && b < c) {
          EXPECT_TRUE(a < c);
        }
        const bool equiv_bc = !(b < c) && !(c < b);
        if (equiv_ab && equiv_bc) {
          EXPECT_TRUE(!(a < c) && !(c < a));
        }
      }
    }
  }
  // 15 values hold four duplicate pairs: two DUMMYs, two double NaNs, two equal DateTimes and two
  // tag-99 variants. That leaves 15 - 4 = 11 keys. The float NaN carries a different tag, so it
  // stays a separate key.
  std::map<MD_Variant, int> m;
  for (const MD_Variant& v : values) ++m[v];
  EXPECT_EQ(m.size(), 11u);
  EXPECT_EQ(m[MD_Variant(nan)], 2);  // both NaNs landed on one key
}

}  // namespace
