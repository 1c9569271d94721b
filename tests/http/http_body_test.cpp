/*
 * Tests HttpBody as a plain byte buffer and as a stream between threads. Appends carry a content
 * status along with the bytes. Reads take bytes from the front and report an end or an error only
 * once the buffer is empty. With a ConditionLock attached and the status CONTINUE, reads and
 * copies wait for the producer's next append, and a final status detaches the lock.
 */
#include <vorn/HttpBody.h>
#include <vorn/detail/Lock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vorn {
namespace {

TEST(HttpBody, NewBodyIsEmptyAndUndefined) {
  HttpBody b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.status(), HTTPCONTENTSTATUS_UNDEFINED);
  EXPECT_STREQ(b.c_str(), "");
  EXPECT_EQ(b.buffer().capacity(), 512u);
}

TEST(HttpBody, PlainReadTakesFromTheFrontAndReportsErrorOnlyWhenEmpty) {
  HttpBody b;
  b.append("abcd", 4, HTTPCONTENTSTATUS_ERROR);
  char out[10];
  EXPECT_EQ(b.read(out, sizeof out), 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_TRUE(b.empty());
  // An empty body with status ERROR reads as -1; the same empty body with status COMPLETE reads as
  // 0, the end of the data.
  EXPECT_EQ(b.read(out, sizeof out), -1);
  b.status(HTTPCONTENTSTATUS_COMPLETE);
  EXPECT_EQ(b.read(out, sizeof out), 0);
}

TEST(HttpBody, GrowthDoublesAndReclaimsTheConsumedFront) {
  HttpBody b;
  std::string six(600, 'x');
  b.append(six);
  // 600 bytes exceed the first 512, so the capacity doubles once, to 1024.
  EXPECT_EQ(b.buffer().capacity(), 1024u);

  HttpBody c;
  c.append(std::string(400, 'a'));
  char sink[300];
  ASSERT_EQ(c.read(sink, 300), 300);
  c.append(std::string(300, 'b'));  // 100 left + 300 fits 512 after moving to the front
  EXPECT_EQ(c.buffer().capacity(), 512u);
  // Size counts only unread bytes, so the 100 'a' left plus 300 'b' give 400, and index 0 is the
  // first unread byte.
  EXPECT_EQ(c.size(), 400u);
  EXPECT_EQ(c[0], 'a');
  EXPECT_EQ(c[100], 'b');
}

TEST(HttpBody, StreamingReadBlocksUntilDataOrFinalStatusThenDetachesTheLock) {
  ConditionLock lock;
  HttpBody b;
  b.status(HTTPCONTENTSTATUS_CONTINUE);
  b.set_lock(&lock);

  std::atomic<int> got{-100};
  std::thread consumer([&] {
    char out[16];
    // Blocks while the buffer is empty and the status is CONTINUE.
    got = b.read(out, sizeof out);
  });
  // The consumer can only finish once the producer hands over bytes.
  b.append("hey", 3, HTTPCONTENTSTATUS_CONTINUE);
  consumer.join();
  EXPECT_EQ(got.load(), 3);
  // The lock stays attached while the status is still CONTINUE.
  EXPECT_NE(b.get_lock(), nullptr);

  std::thread consumer2([&] {
    char out[16];
    got = b.read(out, sizeof out);
  });
  b.append("", 0, HTTPCONTENTSTATUS_COMPLETE);
  consumer2.join();
  EXPECT_EQ(got.load(), 0);
  // Reading the final status detaches the lock.
  EXPECT_EQ(b.get_lock(), nullptr);
}

TEST(HttpBody, CopyOfAStreamingBodyWaitsForCompletionAndHasNoLock) {
  ConditionLock lock;
  HttpBody src;
  src.status(HTTPCONTENTSTATUS_CONTINUE);
  src.set_lock(&lock);
  std::thread producer([&] {
    src.append("part1,", 6, HTTPCONTENTSTATUS_CONTINUE);
    src.append("part2", 5, HTTPCONTENTSTATUS_COMPLETE);
  });
  // Whatever point the producer thread has reached, the copy waits for COMPLETE, so it holds both
  // parts.
  HttpBody copy(src);
  producer.join();
  EXPECT_EQ(copy.get_lock(), nullptr);
  EXPECT_EQ(std::string(copy.c_str()), "part1,part2");
  EXPECT_EQ(copy.status(), HTTPCONTENTSTATUS_COMPLETE);
}

TEST(HttpBody, StreamingErrorIsReportedAfterBufferedBytes) {
  ConditionLock lock;
  HttpBody b;
  b.status(HTTPCONTENTSTATUS_CONTINUE);
  b.set_lock(&lock);
  b.append("ab", 2, HTTPCONTENTSTATUS_ERROR);
  char out[4];
  EXPECT_EQ(b.read(out, 1), 1);
  // The second byte is still delivered; -1 comes only after the buffer is drained.
  EXPECT_EQ(b.read(out, 4), 1);
  EXPECT_EQ(b.read(out, 4), -1);
}

TEST(HttpBody, AssignmentCopiesBytesAndStatus) {
  HttpBody a, b;
  a.append("xyz", 3, HTTPCONTENTSTATUS_COMPLETE);
  b.append(std::string(700, 'q'));
  b = a;
  EXPECT_EQ(std::string(b.c_str()), "xyz");
  EXPECT_EQ(b.status(), HTTPCONTENTSTATUS_COMPLETE);
  // Self-assignment leaves the three bytes in place.
  b = b;
  EXPECT_EQ(b.size(), 3u);
}

}  // namespace
}  // namespace vorn
