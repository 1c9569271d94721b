/*
 * Tests vorn::DynBuffer, a byte buffer whose data start can move within its storage. Erasing from
 * the front only advances the start. An append first uses the space behind the live bytes, then
 * moves the live bytes to the front if the whole capacity is enough, and only otherwise
 * reallocates. The tests compare data() before and after an append to tell which of these paths
 * ran, and contents copies out just the live range.
 */
#include <vorn/DynBuffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string contents(const vorn::DynBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Letters cycle from first, so slices taken at different offsets stay distinguishable.
std::string pattern(size_t n, char first = 'a') {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

// Exactly 512 bytes fit without growth or a move, and one more byte doubles the capacity to 1024.
TEST(DynBuffer, FillsInitialCapacityThenDoublesOnOverflow) {
  vorn::DynBuffer b(512);
  const std::string a = pattern(512);
  b.append(a);
  const unsigned char* before = b.data();
  EXPECT_EQ(b.capacity(), 512u);
  EXPECT_EQ(b.data(), before);
  b.append("x", 1);
  EXPECT_EQ(b.capacity(), 1024u);
  EXPECT_EQ(contents(b), a + "x");
}

TEST(DynBuffer, FrontEraseOnlyAdvancesTheDataPointer) {
  // After 400 appended and 300 erased, 212 bytes are usable from the data
  // start: 100 live ones and 112 more.
  for (size_t n : {size_t(112), size_t(113)}) {
    vorn::DynBuffer b(512);
    b.append(pattern(400));
    const unsigned char* start = b.data();
    b.erase(300);
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(b.data(), start + 300);
    b.append(pattern(n, 'A'));
    // With 100 live bytes, 112 more still fit behind them. 113 do not, but 100 + 113 fits in 512,
    // so the live bytes are moved to the front instead of reallocating.
    EXPECT_EQ(b.data(), n == 112 ? start + 300 : start) << n;
    EXPECT_EQ(b.capacity(), 512u);
    EXPECT_EQ(contents(b), pattern(400).substr(300) + pattern(n, 'A'));
  }
}

// Only 112 bytes remain behind the data, but 100 + 300 = 400 fits in 512, so the buffer compacts
// rather than grows.
TEST(DynBuffer, AppendThatFitsInWholeCapacityMovesLiveBytesToFront) {
  vorn::DynBuffer b(512);
  const std::string a = pattern(400);
  b.append(a);
  const unsigned char* start = b.data();
  b.erase(300);
  const std::string more = pattern(300, 'A');
  b.append(more);
  EXPECT_EQ(b.capacity(), 512u);
  EXPECT_EQ(b.data(), start);
  EXPECT_EQ(contents(b), a.substr(300) + more);
}

// The new capacity is twice the old one unless the live bytes plus the append need more, in which
// case it is exactly that sum. For example, 100 + 700 gives 1024, 0 + 1500 gives 1500, and 512 + 1
// gives 1024.
TEST(DynBuffer, GrowthIsTwiceCapacityOrExactlyTheRequest) {
  struct Case {
    size_t keep;    // live bytes before the append
    size_t append;  // bytes appended
    size_t expected_capacity;
  };
  const Case cases[] = {
      {100, 700, 1024},  // 800 < 2 x 512
      {0, 1500, 1500},   // larger than twice the capacity: exactly the request
      {512, 1, 1024},
  };
  for (const Case& c : cases) {
    vorn::DynBuffer b(512);
    b.append(pattern(c.keep + 300));
    b.erase(300);
    const std::string more = pattern(c.append, 'A');
    b.append(more);
    EXPECT_EQ(b.capacity(), c.expected_capacity) << c.keep << "+" << c.append;
    EXPECT_EQ(contents(b), pattern(c.keep + 300).substr(300) + more);
  }
}

TEST(DynBuffer, EraseAllOrMoreClearsAndRestoresWholeCapacity) {
  // After erasing 3 bytes, 7 remain, so each n erases everything or more than everything.
  for (size_t n : {size_t(10), size_t(11), size_t(1000)}) {
    vorn::DynBuffer b(16);
    b.append(pattern(10));
    b.erase(3);
    b.erase(n);
    EXPECT_TRUE(b.empty());
    const unsigned char* start = b.data();
    // Once the buffer is empty the data start is back at the beginning, so 16 bytes fit with no
    // move.
    b.append(pattern(16));  // the whole capacity is usable again
    EXPECT_EQ(b.capacity(), 16u);
    EXPECT_EQ(b.data(), start);
  }
}

TEST(DynBuffer, CStrTerminatesEvenWhenFull) {
  vorn::DynBuffer empty(4);
  EXPECT_STREQ(empty.c_str(), "");
  vorn::DynBuffer full(4);
  full.append("abcd", 4);
  EXPECT_EQ(full.capacity(), full.size());
  // The buffer is full, yet c_str still returns a terminated string and the reported capacity
  // stays 4.
  EXPECT_STREQ(full.c_str(), "abcd");
  EXPECT_EQ(full.capacity(), 4u);
  full.erase(1);
  EXPECT_STREQ(full.c_str_nc(), "bcd");
}

TEST(DynBuffer, ResizeKeepsOldBytes) {
  vorn::DynBuffer b(4);
  b.append("abc", 3);
  b.resize(100);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(std::memcmp(b.data(), "abc", 3), 0);
  // Shrinking keeps the leading bytes and drops the rest.
  b.resize(2);
  EXPECT_EQ(contents(b), "ab");
}

// The copy keeps the capacity of 64 and places the 30 live bytes at its start, so 34 more exactly
// fill it without a move.
TEST(DynBuffer, CopyKeepsCapacityAndMovesDataToStart) {
  vorn::DynBuffer b(64);
  b.append(pattern(40));
  b.erase(10);
  vorn::DynBuffer c(b);
  EXPECT_EQ(c.capacity(), 64u);
  EXPECT_EQ(contents(c), pattern(40).substr(10));
  // All of the capacity is usable behind the copied data start.
  const unsigned char* start = c.data();
  c.append(pattern(34));
  EXPECT_EQ(c.data(), start);
  EXPECT_EQ(c.capacity(), 64u);
}

TEST(DynBuffer, AssignFromOwnBytes) {
  vorn::DynBuffer b(16);
  b.append("0123456789", 10);
  b.erase(2);
  // The source lies inside the buffer's own live bytes, at offset 3 of "23456789".
  b.assign(b.data() + 3, 4);  // "5678"
  EXPECT_EQ(contents(b), "5678");
  b.assign(std::string("xyz"));
  EXPECT_EQ(contents(b), "xyz");
  const char big[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP";
  b.assign(big, big + 40);
  EXPECT_EQ(contents(b), std::string(big, 40));
  // 40 bytes exceed twice the 16-byte capacity, so the capacity becomes exactly 40.
  EXPECT_EQ(b.capacity(), 40u);
}

TEST(DynBuffer, AppendFromOwnBytesSurvivesReallocation) {
  vorn::DynBuffer b(8);
  b.append("abcdefgh", 8);
  b.append(b.data() + 2, 4);  // needs to grow: the source moves with it
  EXPECT_EQ(contents(b), "abcdefghcdef");
}

TEST(DynBuffer, ReserveWriteAndCommitAppendInPlace) {
  vorn::DynBuffer b(4);
  b.append("ab", 2);
  unsigned char* w = b.reserve_write(10);
  std::memcpy(w, "0123456789", 10);
  // reserve_write gives room for 10 bytes past the live data. commit_write(7) keeps 7 of them and
  // returns the new size, 2 + 7 = 9.
  EXPECT_EQ(b.commit_write(7), 9u);
  EXPECT_EQ(contents(b), "ab0123456");
  // Space from get_data_for_writing is likewise only counted after commit_write.
  unsigned char* g = b.get_data_for_writing(1);
  *g = '!';
  b.commit_write(1);
  EXPECT_EQ(contents(b), "ab0123456!");
}

TEST(DynBuffer, SwapAndAssignmentOperator) {
  vorn::DynBuffer a(8), b(32);
  a.append("one", 3);
  b.append("two!", 4);
  // swap exchanges capacities along with contents.
  a.swap(b);
  EXPECT_EQ(contents(a), "two!");
  EXPECT_EQ(a.capacity(), 32u);
  EXPECT_EQ(contents(b), "one");
  b = a;
  EXPECT_EQ(contents(b), "two!");
  b.clear();
  EXPECT_TRUE(b.empty());
  // Assignment and clear leave the capacity that b took over from a in the swap, which is 8.
  EXPECT_EQ(b.capacity(), 8u);
}

}  // namespace
