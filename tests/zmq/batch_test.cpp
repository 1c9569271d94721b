// The message bucket and the batch wire format of the compressing proxy:
// packing, unpacking, compression and the inflate cap.
#include <gtest/gtest.h>

#include <vorn/utils/compression.h>

#include <string>

#include "CompressingProxyCore.h"
#include "MessageBucket.h"
#include "zmq_test_support.h"

namespace {

using pxn::CompressingProxyCore;
using zmqtest::make_message;

// Turns each multipart message into its frame texts so whole batches compare with a single
// EXPECT_EQ.
std::vector<std::vector<std::string>> frames_of(const std::vector<zmq::multipart_t>& messages) {
  std::vector<std::vector<std::string>> out;
  for (const auto& m : messages) {
    out.emplace_back();
    for (size_t i = 0; i < m.size(); ++i) out.back().push_back(pxn::peekstr(m, i));
  }
  return out;
}

// Copies raw bytes into a DynBuffer so hand-built batches can be fed to unpack.
vorn::DynBuffer buffer_of(const std::string& bytes) {
  vorn::DynBuffer b(16);
  b.append(bytes.data(), bytes.size());
  return b;
}

// Packed form of the two messages {"AB"} and {"", "xyz"}; pack must produce exactly these bytes
// and unpack must read them back into those messages.
const std::string kGolden("\x01\x02\x00\x41\x42\x02\x00\x00\x03\x00\x78\x79\x7a", 13);

// insert moves the frames out of the message, leaving it empty, and size counts frame bytes: 2 + 1
// + 0 + 4 + 0 + 0 = 7. swap hands over the messages in insertion order, discards what the vector
// held before and empties the bucket, so a second swap yields nothing.
TEST(MessageBucket, CountsFrameBytesAndSwapsOutInOrder) {
  pxn::MessageBucket bucket;
  zmq::multipart_t a = make_message({"ab", "c"});
  zmq::multipart_t b = make_message({"", "defg"});
  zmq::multipart_t empty_frames = make_message({"", ""});
  bucket.insert(a);
  bucket.insert(b);
  bucket.insert(empty_frames);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(7u, bucket.size());

  std::vector<zmq::multipart_t> out;
  out.push_back(make_message({"old"}));
  bucket.swap(out);
  EXPECT_EQ(0u, bucket.size());
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"ab", "c"}, {"", "defg"}, {"", ""}}),
            frames_of(out));
  std::vector<zmq::multipart_t> again;
  bucket.swap(again);
  EXPECT_TRUE(again.empty());
}

TEST(BatchFormat, PacksTheGoldenVector) {
  std::vector<zmq::multipart_t> messages;
  messages.push_back(make_message({"AB"}));
  messages.push_back(make_message({"", "xyz"}));
  vorn::DynBuffer packed(4);
  packed.append("junk", 4);  // pack starts from an empty buffer
  CompressingProxyCore::pack(messages, packed);
  EXPECT_EQ(kGolden, std::string(reinterpret_cast<const char*>(packed.data()), packed.size()));
  EXPECT_EQ(2u, messages[1].size());  // messages are only read
}

// Each run starts with a "before" message, so the test checks that unpack appends after existing
// content. A count or length running past the end refuses the whole batch. An empty buffer or a
// lone byte unpacks to nothing and still succeeds.
TEST(BatchFormat, UnpacksByTheLayoutRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<std::vector<std::string>> messages;
  };
  const Case cases[] = {
      {"golden", kGolden, true, {{"AB"}, {"", "xyz"}}},
      {"empty buffer", "", true, {}},
      {"one byte", std::string("\x01", 1), true, {}},
      {"frameless message in the middle", std::string("\x00\x01\x01\x00q", 5), true, {{}, {"q"}}},
      {"frameless count as last byte", std::string("\x01\x01\x00q\x00", 5), true, {{"q"}}},
      {"length runs past the end",
       std::string("\x01\x05\x00"
                   "ab",
                   5),
       false,
       {}},
      {"count runs past the end", std::string("\x01\x01\x00q\x02\x01\x00z", 8), false, {}},
      {"length field cut short", std::string("\x02\x00\x00\x07", 4), false, {}},
  };
  for (const Case& c : cases) {
    std::vector<zmq::multipart_t> out;
    out.push_back(make_message({"before"}));
    EXPECT_EQ(c.ok, CompressingProxyCore::unpack(buffer_of(c.bytes), out)) << c.name;
    auto expected = c.messages;
    expected.insert(expected.begin(), std::vector<std::string>{"before"});
    EXPECT_EQ(expected, frames_of(out)) << c.name;  // a refused batch appends nothing
  }
}

// A message of 256 frames and one with a 65536-byte frame are dropped, with one log line each,
// while a 65535-byte frame still fits. The rest of the batch packs and unpacks as usual.
TEST(BatchFormat, MessagesBeyondTheLayoutLimitsAreLeftOutWithALogLine) {
  zmqtest::LogCapture log;
  std::vector<zmq::multipart_t> messages;
  messages.push_back(make_message({"keep"}));
  zmq::multipart_t many;
  for (int i = 0; i < 256; ++i) many.addstr("f");
  messages.push_back(std::move(many));
  messages.push_back(make_message({std::string(65536, 'L')}));
  messages.push_back(make_message({std::string(65535, 'M')}));
  vorn::DynBuffer packed(16);
  CompressingProxyCore::pack(messages, packed);
  std::vector<zmq::multipart_t> out;
  ASSERT_TRUE(CompressingProxyCore::unpack(packed, out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("keep", pxn::peekstr(out[0], 0));
  EXPECT_EQ(65535u, out[1][0].size());
  EXPECT_EQ(2u, log.lines().size());
}

// Covers frames of growing size, a trailing empty frame in every message and one message with no
// frames at all. The repeated bytes must compress to less than the packed form.
TEST(BatchFormat, RoundTripsThroughCompression) {
  std::vector<zmq::multipart_t> messages;
  for (int i = 0; i < 50; ++i)
    messages.push_back(make_message({"topic." + std::to_string(i), std::string(i * 7, 'v'), ""}));
  messages.push_back(zmq::multipart_t());
  messages.push_back(make_message({"last"}));
  vorn::DynBuffer packed(512), compressed(512), inflated(512);
  CompressingProxyCore::pack(messages, packed);
  ASSERT_EQ(0, CompressingProxyCore::compress(packed, compressed));
  EXPECT_LT(compressed.size(), packed.size());
  zmq::message_t frame(compressed.data(), compressed.size());
  ASSERT_EQ(0, CompressingProxyCore::decompress(frame, inflated));
  std::vector<zmq::multipart_t> out;
  ASSERT_TRUE(CompressingProxyCore::unpack(inflated, out));
  EXPECT_EQ(frames_of(messages), frames_of(out));
}

// Input that is not a compressed stream fails. The zero-filled batch deflates to under 64 KiB but
// would inflate 1024 bytes past kMaxInflatedBatchBytes, so decompress must fail and leave no more
// than the cap in its output instead of the whole inflated data.
TEST(BatchFormat, DecompressRefusesGarbageAndOversizedBatches) {
  zmqtest::LogCapture log;
  vorn::DynBuffer out(16);
  zmq::message_t garbage("this is not gzip data", 21);
  EXPECT_NE(0, CompressingProxyCore::decompress(garbage, out));

  // A small frame that would inflate past the cap.
  std::string zeros(CompressingProxyCore::kMaxInflatedBatchBytes + 1024, '\0');
  vorn::DynBuffer bomb(512);
  ASSERT_EQ(0, vorn::zlib_deflate(zeros.data(), static_cast<unsigned>(zeros.size()), bomb));
  ASSERT_LT(bomb.size(), 64u * 1024u);
  zmq::message_t frame(bomb.data(), bomb.size());
  vorn::DynBuffer inflated(512);
  EXPECT_NE(0, CompressingProxyCore::decompress(frame, inflated));
  EXPECT_LE(inflated.size(), CompressingProxyCore::kMaxInflatedBatchBytes);
}

// Concatenates unit the given number of times, reserving the full size first.
std::string repeat(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Each bound is tried at its limit and one step past it, and a refused batch must leave out empty.
// kMaxBatchFrames / 200 copies of the 200-frame message stay within the frame bound, and one copy
// more goes past it.
TEST(BatchFormat, UnpackingIsBoundedPerBatch) {
  const std::string empty_frame_message("\x01\x00\x00", 3);
  const std::string four_empty_frames("\x04\x00\x00\x00\x00\x00\x00\x00\x00", 9);
  const std::string big_frame_message = std::string("\x01\xff\xff", 3) + std::string(65535, 'B');
  const std::string many_frames =
      std::string(1, '\xc8') + std::string(400, '\0');  // 200 empty frames
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"messages at the bound",
       repeat(empty_frame_message, CompressingProxyCore::kMaxBatchMessages), true},
      {"one message too many",
       repeat(empty_frame_message, CompressingProxyCore::kMaxBatchMessages + 1), false},
      {"frameless messages past the bound",
       std::string(CompressingProxyCore::kMaxBatchMessages + 2, '\0'), false},
      {"frames at the bound", repeat(many_frames, CompressingProxyCore::kMaxBatchFrames / 200),
       true},
      {"frames past the bound",
       repeat(many_frames, CompressingProxyCore::kMaxBatchFrames / 200 + 1), false},
      {"many small messages", repeat(four_empty_frames, 60000), true},
      {"held bytes past the bound",
       repeat(big_frame_message, 200) + repeat(four_empty_frames, 60000), false},
  };
  // "many small messages" (60000 messages of four empty frames) passes on its own. In the last
  // case it is therefore the added 200 frames of 65535 bytes, 13,107,000 bytes in all, that push
  // the batch past the bound on held bytes.
  for (const Case& c : cases) {
    std::vector<zmq::multipart_t> out;
    EXPECT_EQ(c.ok, CompressingProxyCore::unpack(buffer_of(c.bytes), out)) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

// Zero bytes unpack as frameless messages, so the inflated 4 MiB would be over four million
// messages. decompress accepts the frame, so it is the per-batch message bound in unpack that has
// to refuse it.
TEST(BatchFormat, SmallFrameInflatingToMillionsOfMessagesIsRefused) {
  // A few KiB that inflate to 4 MiB of zero bytes: four million frameless messages.
  const std::string zeros(size_t(4) << 20, '\0');
  vorn::DynBuffer bomb(512);
  ASSERT_EQ(0, vorn::zlib_deflate(zeros.data(), static_cast<unsigned>(zeros.size()), bomb));
  ASSERT_LT(bomb.size(), 8u * 1024u);
  vorn::DynBuffer inflated(512);
  ASSERT_EQ(0,
            CompressingProxyCore::decompress(zmq::message_t(bomb.data(), bomb.size()), inflated));
  std::vector<zmq::multipart_t> out;
  EXPECT_FALSE(CompressingProxyCore::unpack(inflated, out));
  EXPECT_TRUE(out.empty());
}

// whole is a finished stream. flushed comes from a ZlibStreamDeflate that deflates once and is
// cleaned up without finishing, so it ends at a flush point. Both must inflate to the original
// batch. Any cut, even one byte off the flushed stream, and any bytes after the stream end must be
// refused.
TEST(BatchFormat, CompressedFrameMustEndAtTheStreamEndOrAFlushPoint) {
  std::vector<zmq::multipart_t> messages;
  for (int i = 0; i < 200; ++i)
    messages.push_back(make_message({"topic." + std::to_string(i), "value"}));
  vorn::DynBuffer packed(512);
  CompressingProxyCore::pack(messages, packed);
  vorn::DynBuffer whole(512);
  ASSERT_EQ(0, CompressingProxyCore::compress(packed, whole));
  // The same data flushed but not finished: it ends at a flush point.
  vorn::DynBuffer flushed(512);
  vorn::ZlibStreamDeflate stream;
  ASSERT_EQ(0, stream.initialize());
  ASSERT_EQ(0, stream.deflate(packed.data(), static_cast<unsigned>(packed.size()), flushed));
  stream.cleanup();

  const std::string w(reinterpret_cast<const char*>(whole.data()), whole.size());
  const std::string f(reinterpret_cast<const char*>(flushed.data()), flushed.size());
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
  } cases[] = {
      {"whole stream", w, true},
      {"flushed, not finished", f, true},
      {"cut in the middle", w.substr(0, w.size() / 2), false},
      {"cut inside the trailer", w.substr(0, w.size() - 2), false},
      {"flushed stream cut by one byte", f.substr(0, f.size() - 1), false},
      {"cut inside the header", w.substr(0, 5), false},
      {"bytes after the stream", w + "x", false},
  };
  for (const Case& c : cases) {
    vorn::DynBuffer inflated(512);
    const int rc =
        CompressingProxyCore::decompress(zmq::message_t(c.frame.data(), c.frame.size()), inflated);
    // The return code is streamed so a failing case shows which error decompress gave.
    EXPECT_EQ(c.ok, rc == 0) << c.name << " rc " << rc;
    if (c.ok) {
      std::vector<zmq::multipart_t> out;
      ASSERT_TRUE(CompressingProxyCore::unpack(inflated, out)) << c.name;
      EXPECT_EQ(frames_of(messages), frames_of(out)) << c.name;
    }
  }
}

}  // namespace
