/*
 * Tests a fixed-capacity byte ring buffer: all-or-nothing write, read and peek, single-byte put
 * and get, erasing from the front, the contiguous readable span up to the end of storage, and the
 * stream printer. Positions wrap when a transfer ends exactly at the end of storage. drain empties
 * a buffer by reading all of size() and checks the count it gets back.
 */
#include <vorn/RingBuffer.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <vorn/utils/dump.h>

namespace {

std::string drain(vorn::RingBuffer& rb) {
  std::string s(rb.size(), '\0');
  EXPECT_EQ(rb.read(&s[0], s.size()), s.size());
  return s;
}

TEST(RingBuffer, TransfersAreAllOrNothing) {
  vorn::RingBuffer rb(8);
  EXPECT_EQ(rb.write("abcde", 5), 5u);
  EXPECT_EQ(rb.write("xyzw", 4), 0u);  // one byte too many
  EXPECT_EQ(rb.size(), 5u);
  EXPECT_EQ(rb.available(), 3u);
  EXPECT_EQ(rb.write("fgh", 3), 3u);  // exactly the free space
  EXPECT_EQ(rb.putc('!'), 0u);
  char buf[16];
  // Asking for 9 of the 8 held bytes returns 0 and leaves all 8 in place.
  EXPECT_EQ(rb.peek(buf, 9), 0u);
  EXPECT_EQ(rb.read(buf, 9), 0u);
  EXPECT_EQ(rb.size(), 8u);
  EXPECT_EQ(drain(rb), "abcdefgh");
}

TEST(RingBuffer, WritingToTheExactEndWrapsTheWritePosition) {
  vorn::RingBuffer rb(6);
  ASSERT_EQ(rb.write("abcdef", 6), 6u);
  size_t n = 0;
  const void* p = rb.get_contig_ptr(&n);
  EXPECT_EQ(n, 6u);  // full: up to the end of the storage
  char two[2];
  ASSERT_EQ(rb.read(two, 2), 2u);
  ASSERT_EQ(rb.write("gh", 2), 2u);  // continues at the start
  // After 2 of the full 6 are read, the span starts 2 bytes further on and holds cdef, 4 bytes,
  // while gh sits at the start of storage.
  EXPECT_EQ(rb.get_contig_ptr(&n), static_cast<const char*>(p) + 2);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(drain(rb), "cdefgh");
}

TEST(RingBuffer, WrappedContentsReadInOrder) {
  vorn::RingBuffer rb(8);
  char buf[8];
  ASSERT_EQ(rb.write("012345", 6), 6u);
  ASSERT_EQ(rb.read(buf, 5), 5u);
  ASSERT_EQ(rb.write("6789ab", 6), 6u);  // wraps after "67"
  size_t n = 0;
  rb.get_contig_ptr(&n);
  EXPECT_EQ(n, 3u);  // "567" up to the end of the storage
  // peek reads across the wrap point and leaves the bytes for drain.
  ASSERT_EQ(rb.peek(buf, 7), 7u);
  EXPECT_EQ(std::string(buf, 7), "56789ab");
  unsigned char c = 0;
  ASSERT_EQ(rb.peekc(&c), 1u);
  EXPECT_EQ(c, '5');
  EXPECT_EQ(drain(rb), "56789ab");
  EXPECT_EQ(rb.getc(&c), 0u);
  EXPECT_EQ(rb.peekc(&c), 0u);
}

TEST(RingBuffer, SingleBytesWrapAround) {
  vorn::RingBuffer rb(3);
  std::string out;
  for (char ch : std::string("abcdefgh")) {
    ASSERT_EQ(rb.putc(static_cast<unsigned char>(ch)), 1u);
    // Taking a byte out whenever two are held keeps capacity 3 from filling, while putc walks the
    // positions round several times.
    if (rb.size() == 2) {
      unsigned char c;
      ASSERT_EQ(rb.getc(&c), 1u);
      out += static_cast<char>(c);
    }
  }
  out += drain(rb);
  EXPECT_EQ(out, "abcdefgh");
}

TEST(RingBuffer, EraseClampsToSize) {
  vorn::RingBuffer rb(4);
  ASSERT_EQ(rb.write("abc", 3), 3u);
  EXPECT_EQ(rb.erase(1), 1u);
  ASSERT_EQ(rb.write("de", 2), 2u);  // wrapped
  // erase removes from the read side, stops at the 4 bytes held and returns the count removed.
  EXPECT_EQ(rb.erase(10), 4u);
  EXPECT_EQ(rb.size(), 0u);
  ASSERT_EQ(rb.write("wxyz", 4), 4u);
  EXPECT_EQ(drain(rb), "wxyz");
}

TEST(RingBuffer, ContiguousConsumption) {
  vorn::RingBuffer rb(8);
  char buf[8];
  ASSERT_EQ(rb.write("abcdef", 6), 6u);
  ASSERT_EQ(rb.read(buf, 4), 4u);
  ASSERT_EQ(rb.write("ghijk", 5), 5u);  // "efgh" at the end, "ijk" at the start
  size_t n = 0;
  const char* p = static_cast<const char*>(rb.get_contig_ptr(&n));
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::string(p, n), "efgh");
  rb.contig_erase(4);  // lands exactly on the end: back to the start
  p = static_cast<const char*>(rb.get_contig_ptr(&n));
  EXPECT_EQ(std::string(p, n), "ijk");
  rb.contig_erase(100);  // more than reported: only the contiguous bytes go
  EXPECT_EQ(rb.size(), 0u);
  rb.get_contig_ptr(&n);
  EXPECT_EQ(n, 0u);
  // An emptied buffer accepts a full 8-byte write again.
  ASSERT_EQ(rb.write("12345678", 8), 8u);
  EXPECT_EQ(drain(rb), "12345678");
}

TEST(RingBuffer, ZeroCapacityHoldsNothing) {
  // Capacity 0 refuses every write and reports an empty span.
  vorn::RingBuffer rb(0);
  EXPECT_EQ(rb.putc('a'), 0u);
  EXPECT_EQ(rb.write("", 0), 0u);
  size_t n = 1;
  rb.get_contig_ptr(&n);
  EXPECT_EQ(n, 0u);
}

std::string dumped(const void* p, size_t n, size_t start) {
  std::ostringstream os;
  // Renders n bytes as hex_dump would, with offsets numbered from start, to match each segment the
  // printer emits.
  os << vorn::hex_dump(p, n, start, 4294967295u, "");
  return os.str();
}

TEST(RingBuffer, PrintsCountersAndHeldBytesInReadingOrder) {
  vorn::RingBuffer empty(16);
  std::ostringstream e;
  e << empty;
  // An empty buffer prints only its counters.
  EXPECT_EQ(e.str(), "cap:16 size:0");

  vorn::RingBuffer flat(32);
  ASSERT_EQ(flat.write("hello", 5), 5u);
  std::ostringstream f;
  f << flat;
  EXPECT_EQ(f.str(), "cap:32 size:5" + dumped("hello", 5, 0) + "\n");

  // Wrapped: the part up to the end of the storage, then the rest with
  // offsets continuing.
  vorn::RingBuffer wrapped(8);
  char buf[8];
  ASSERT_EQ(wrapped.write("012345", 6), 6u);
  ASSERT_EQ(wrapped.read(buf, 4), 4u);
  ASSERT_EQ(wrapped.write("6789", 4), 4u);
  std::ostringstream w;
  w << wrapped;
  EXPECT_EQ(w.str(), "cap:8 size:6" + dumped("4567", 4, 0) + dumped("89", 2, 4));
}

TEST(RingBuffer, CountersPrintInDecimalWhateverTheStreamBase) {
  vorn::RingBuffer rb(16);
  ASSERT_EQ(rb.write("0123456789ab", 12), 12u);
  std::ostringstream os;
  // Switching the stream to hex with showbase still prints the counters in decimal, and the
  // trailing 255 then prints as 0xff, so the caller's flags are left as set.
  os << std::hex << std::showbase << rb << 255;
  EXPECT_EQ(os.str().rfind("cap:16 size:12\n", 0), 0u) << os.str();
  EXPECT_EQ(os.str().substr(os.str().size() - 5), "\n0xff");
}

}  // namespace
