/*
 * Tests a byte buffer that keeps its contents in storage inside the object, sized by the template
 * argument, and moves them to a heap block once they outgrow it. The cases check where the data
 * lives, how capacity grows through reserve and append, and that editing keeps a terminated string
 * readable through c_str.
 */
#include <vorn/TmpBuffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using vorn::TmpBuffer;

TEST(TmpBuffer, FreshBufferUsesItsInlineStorage) {
  TmpBuffer<256> b;
  EXPECT_EQ(256u, b.capacity());
  EXPECT_EQ(0u, b.size());
  EXPECT_TRUE(b.empty());
  const unsigned char* inline_data = b.data();
  // Inline storage lies inside the object.
  EXPECT_GE(reinterpret_cast<const char*>(inline_data), reinterpret_cast<const char*>(&b));
  EXPECT_LT(reinterpret_cast<const char*>(inline_data),
            reinterpret_cast<const char*>(&b) + sizeof(b));
}

// Each case traces the growth rule from an inline capacity of 256. Requests of 200 and 256 fit and
// keep 256. A request of 300 exceeds it, so capacity doubles to 512. A request of 1000 is beyond
// double, so the request itself becomes the capacity.
TEST(TmpBuffer, ReserveGrowsToDoubleOrToTheRequest) {
  struct Case {
    size_t request, capacity;
  } cases[] = {{200, 256}, {256, 256}, {300, 512}, {1000, 1000}};
  for (const Case& c : cases) {
    TmpBuffer<256> b;
    b.reserve(c.request);
    EXPECT_EQ(c.capacity, b.capacity()) << c.request;
  }
}

TEST(TmpBuffer, GrowingKeepsContentsAndAppendsAfterThem) {
  TmpBuffer<256> b;
  std::string first(256, 'a');
  EXPECT_EQ(256u, b.append(first.data(), first.size()));
  EXPECT_EQ(256u, b.capacity());
  const unsigned char* inline_data = b.data();
  // The 256 bytes already fill the inline storage exactly, so these 10 force the move to the heap
  // at double the size.
  EXPECT_EQ(10u, b.append("0123456789", 10));
  EXPECT_NE(inline_data, b.data());
  EXPECT_EQ(512u, b.capacity());
  EXPECT_EQ(266u, b.size());
  EXPECT_EQ(first + "0123456789", std::string(b.c_str()));
  // Growing again moves to a new heap block and keeps everything.
  std::string more(600, 'z');
  b.append(more.data(), more.size());
  EXPECT_EQ(1024u, b.capacity());
  EXPECT_EQ(first + "0123456789" + more, std::string(b.c_str(), b.size()));
}

TEST(TmpBuffer, TextAndEditingOperations) {
  TmpBuffer<8> b;
  b.assign("hello world");
  EXPECT_STREQ("hello world", b.c_str());
  b.erase(5, 6);
  EXPECT_STREQ("hello", b.c_str());
  b.erase(3, 100);
  EXPECT_STREQ("hel", b.c_str());
  // An erase whose start lies past the size of 3 leaves the text unchanged.
  b.erase(10, 1);
  EXPECT_STREQ("hel", b.c_str());
  b.append(static_cast<unsigned char>('p'));
  EXPECT_STREQ("help", b.c_str_nc());
  b.reserve_write(20);
  std::memcpy(b.get_data_for_writing(), "ful", 3);
  b.commit_write(3);
  EXPECT_STREQ("helpful", b.c_str());
  b[0] = 'H';
  EXPECT_EQ('H', b.begin()[0]);
  EXPECT_EQ(7, b.end() - b.begin());
  b.resize(2);
  EXPECT_STREQ("He", b.c_str());
  size_t cap = b.capacity();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(cap, b.capacity());
}
