/*
 * Tests the zlib wrappers against plain zlib: one-shot gzip deflate and inflate, streaming deflate
 * and inflate objects, and an incremental decompressor with an output limit. Helpers build sample
 * data, from empty and short strings to repetitive text, random bytes and megabytes of zeros.
 * Plain zlib is used both to decode the wrappers' output and to produce streams for the wrappers
 * to read. The expectations cover stream formats, appending to existing buffer content, errors on
 * corrupt, trailing or dictionary-bound input, and stopping exactly at an output limit.
 */
#include <vorn/utils/compression.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

// Copies the buffer out by its size, so embedded zero bytes are kept and compare like any other
// byte.
std::string as_string(const vorn::DynBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Builds n bytes from a fixed word list with a fixed seed, so the data is repetitive, compresses
// well and is the same on every run.
std::string text_like(size_t n) {
  static const char* words[] = {"quote ", "bid ", "ask ", "1234.50 ", "size ", "XNAS ", "\n"};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

// Plain zlib, for cross-checks: inflate a whole stream and insist that it is
// complete (Z_STREAM_END), whatever its header (window bits 47) or none (-15).
bool plain_inflate_complete(const std::string& in, std::string* out, int window_bits = 47) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, window_bits) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out->clear();
  int rc;
  char buf[65536];
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // inflate returns Z_OK while it makes progress. The loop drains output in 64 KiB pieces until
    // any other code comes back, so a truncated stream ends the loop without Z_STREAM_END and the
    // function reports false.
    rc = inflate(&zs, Z_NO_FLUSH);
    out->append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

// Compresses in a single Z_FINISH call into a buffer sized by deflateBound plus slack, so one call
// suffices. window_bits picks the framing as in zlib: 15 for a zlib header, 31 for gzip, and
// negative for raw deflate.
std::string plain_deflate(const std::string& in, int window_bits) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Reads a little-endian 32-bit value, the byte order used by the gzip trailer.
uint32_t le32(const std::string& s, size_t pos) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct Sample {
  const char* name;
  std::string data;
};

std::vector<Sample> samples() {
  return {{"empty", ""},
          {"short", "hello, hello, hello"},
          {"text", text_like(300000)},
          {"random", random_bytes(200000, 1)},
          {"zeros", std::string(3 << 20, '\0')}};
}

TEST(Zlib, OneShotRoundTripIsACompleteGzipStream) {
  for (const Sample& s : samples()) {
    vorn::DynBuffer packed(512);
    ASSERT_EQ(vorn::zlib_deflate(s.data.data(), static_cast<unsigned>(s.data.size()), packed), 0)
        << s.name;
    const std::string gz = as_string(packed);
    // A gzip stream has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    // The trailer is present and right: CRC-32 and length of the input.
    EXPECT_EQ(le32(gz, gz.size() - 8), crc32(0, reinterpret_cast<const Bytef*>(s.data.data()),
                                             static_cast<uInt>(s.data.size())))
        << s.name;
    EXPECT_EQ(le32(gz, gz.size() - 4), static_cast<uint32_t>(s.data.size())) << s.name;
    std::string plain;
    ASSERT_TRUE(plain_inflate_complete(gz, &plain)) << s.name;
    EXPECT_EQ(plain, s.data) << s.name;

    vorn::DynBuffer back(512);
    // The wrapper reads back the gzip stream with noheader false, the mode the next test shows
    // also accepts zlib-wrapped data.
    ASSERT_EQ(vorn::zlib_inflate(packed.data(), static_cast<unsigned>(packed.size()), back, false,
                                 vorn::ZLIB_NO_OUTPUT_LIMIT),
              0)
        << s.name;
    EXPECT_TRUE(as_string(back) == s.data) << s.name;
  }
}

TEST(Zlib, InflateReadsZlibGzipAndRawDeflateFromPlainZlib) {
  const std::string data = text_like(50000);
  struct Case {
    int window_bits;  // how plain zlib wrote it
    bool noheader;    // how we read it
    bool ok;
  };
  // With noheader false, both a zlib and a gzip header are detected. Raw deflate needs noheader
  // true, and reading headed data as raw fails with a negative code.
  const Case cases[] = {
      {15, false, true}, {31, false, true}, {-15, true, true}, {15, true, false}, {31, true, false},
  };
  for (const Case& c : cases) {
    const std::string packed = plain_deflate(data, c.window_bits);
    vorn::DynBuffer out(512);
    const int rc =
        vorn::zlib_inflate(packed.data(), static_cast<unsigned>(packed.size()), out, c.noheader);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.window_bits;
      EXPECT_EQ(as_string(out), data) << c.window_bits;
    } else {
      EXPECT_LT(rc, 0) << c.window_bits;
    }
  }
}

TEST(Zlib, InflateAppendsToExistingContent) {
  const std::string packed = plain_deflate("payload", 15);
  vorn::DynBuffer out(4);
  out.append("head:", 5);
  ASSERT_EQ(vorn::zlib_inflate(packed.data(), static_cast<unsigned>(packed.size()), out, false), 0);
  EXPECT_EQ(as_string(out), "head:payload");
}

TEST(Zlib, CorruptInputFailsAndKeepsDecodedPrefix) {
  const std::string data = text_like(100000);
  std::string packed = plain_deflate(data, 15);
  // Inverting 64 bytes in the middle damages the stream after some output has already been
  // produced.
  for (size_t i = packed.size() / 2; i < packed.size() / 2 + 64; ++i)
    packed[i] = static_cast<char>(~packed[i]);
  vorn::DynBuffer out(512);
  qrvqd_test::LogCapture log;
  const int rc =
      vorn::zlib_inflate(packed.data(), static_cast<unsigned>(packed.size()), out, false);
  EXPECT_LT(rc, 0);
  EXPECT_TRUE(log.contains("inflate failed; e: " + std::to_string(rc) + ", desc: "));
  EXPECT_TRUE(log.contains("zlib_inflate's inflate() failed; e: " + std::to_string(rc)));
  ASSERT_LE(out.size(), data.size());
  // What was delivered before the damage is a true prefix... at least its start.
  const size_t check = std::min<size_t>(out.size(), 1000);
  EXPECT_EQ(as_string(out).substr(0, check), data.substr(0, check));
}

TEST(Zlib, InflateStopsAtOutputLimit) {
  const std::string data(1 << 20, 'z');
  const std::string packed = plain_deflate(data, 31);
  struct Case {
    size_t limit;
    int rc;
    size_t kept;
  };
  // 1 MiB of one repeated byte is read under limits on both sides of its size. A limit below the
  // size stops with ZLIB_E_OUTPUT_LIMIT and keeps exactly the limit; a limit equal to the size
  // succeeds.
  const Case cases[] = {
      {1000, vorn::ZLIB_E_OUTPUT_LIMIT, 1000},
      {(1 << 20) - 1, vorn::ZLIB_E_OUTPUT_LIMIT, (1 << 20) - 1},
      {1 << 20, 0, 1 << 20},  // exactly the limit is fine
      {vorn::ZLIB_NO_OUTPUT_LIMIT, 0, 1 << 20},
  };
  for (const Case& c : cases) {
    vorn::DynBuffer out(512);
    qrvqd_test::LogCapture log;
    EXPECT_EQ(vorn::zlib_inflate(packed.data(), static_cast<unsigned>(packed.size()), out, false,
                                 c.limit),
              c.rc)
        << c.limit;
    EXPECT_EQ(out.size(), c.kept) << c.limit;
    // The limit message must be logged exactly when the limit was hit.
    EXPECT_EQ(
        log.contains("inflate output exceeds the limit of " + std::to_string(c.limit) + " bytes"),
        c.rc != 0)
        << c.limit;
  }
}

TEST(Zlib, DataAfterEndOfStreamIsRefused) {
  std::string packed = plain_deflate("abc", 15) + "trailing";
  vorn::DynBuffer out(512);
  EXPECT_EQ(vorn::zlib_inflate(packed.data(), static_cast<unsigned>(packed.size()), out, false),
            Z_DATA_ERROR);
  EXPECT_EQ(as_string(out), "abc");
}

TEST(ZlibStreamDeflate, EachWriteIsDecodableAndCleanupCompletesTheStream) {
  vorn::ZlibStreamDeflate def;
  ASSERT_EQ(def.initialize(), 0);
  vorn::ZlibStreamInflate inf;
  ASSERT_EQ(inf.initialize(false), 0);

  // The parts differ in kind and size. A separate stream inflater decodes each one as soon as it
  // has been written.
  const std::string parts[] = {text_like(1000), random_bytes(70000, 3), "tail"};
  vorn::DynBuffer wire(512);
  vorn::DynBuffer decoded(512);
  std::string all;
  for (const std::string& part : parts) {
    const size_t before = wire.size();
    ASSERT_EQ(def.deflate(part.data(), static_cast<unsigned>(part.size()), wire), 0);
    // Sync flush: the bytes written so far end with an empty stored block
    // and give back everything written so far.
    ASSERT_GE(wire.size(), before + 4);
    EXPECT_EQ(std::memcmp(wire.data() + wire.size() - 4, "\x00\x00\xff\xff", 4), 0);
    ASSERT_EQ(
        inf.inflate(wire.data() + before, static_cast<unsigned>(wire.size() - before), decoded), 0);
    all += part;
    EXPECT_TRUE(as_string(decoded) == all);
  }
  // cleanup given the output buffer appends the end of the stream, after which plain zlib must
  // find the stream complete.
  ASSERT_EQ(def.cleanup(wire), 0);
  EXPECT_EQ(def.cleanup(wire), 0);  // already ended

  std::string plain;
  ASSERT_TRUE(plain_inflate_complete(as_string(wire), &plain));
  EXPECT_TRUE(plain == all);
  EXPECT_EQ(inf.cleanup(), 0);
}

TEST(ZlibStreamDeflate, AbandonedStreamAndReinitialize) {
  vorn::ZlibStreamDeflate def;
  EXPECT_EQ(def.cleanup(), 0);  // never initialised
  vorn::DynBuffer first(512);
  ASSERT_EQ(def.initialize(), 0);
  ASSERT_EQ(def.deflate("one", 3, first), 0);
  // A second initialise ends the first stream and starts a fresh one.
  vorn::DynBuffer second(512);
  ASSERT_EQ(def.initialize(), 0);
  ASSERT_EQ(def.deflate("two", 3, second), 0);
  ASSERT_EQ(def.cleanup(second), 0);
  std::string plain;
  ASSERT_TRUE(plain_inflate_complete(as_string(second), &plain));
  EXPECT_EQ(plain, "two");
  ASSERT_EQ(def.initialize(), 0);
  // This third stream writes into first, which still holds the abandoned first stream's bytes;
  // here the test checks only the return codes.
  ASSERT_EQ(def.deflate("three", 5, first), 0);
  EXPECT_EQ(def.cleanup(), 0);  // abandoned: final block never written
}

TEST(ZlibStreamInflate, HighlyCompressibleBlockLoopsUntilAllOutput) {
  const std::string data(8 << 20, 'a');
  const std::string packed = plain_deflate(data, -15);
  // Requires an expansion of more than 800 times, so inflating it in one call has to refill its
  // output space over and over.
  ASSERT_LT(packed.size() * 8 * 100, data.size());  // many chunks of output
  vorn::ZlibStreamInflate inf;
  ASSERT_EQ(inf.initialize(true), 0);
  vorn::DynBuffer out(512);
  ASSERT_EQ(inf.inflate(packed.data(), static_cast<unsigned>(packed.size()), out,
                        vorn::ZLIB_NO_OUTPUT_LIMIT),
            0);
  EXPECT_EQ(out.size(), data.size());
  EXPECT_TRUE(as_string(out) == data);
}

TEST(ZlibStreamInflate, UninitialisedStreamRefuses) {
  vorn::ZlibStreamInflate inf;
  vorn::DynBuffer out(16);
  // inflate before initialize returns a negative code, and cleanup on such a stream still returns
  // 0.
  EXPECT_LT(inf.inflate("x", 1, out), 0);
  EXPECT_EQ(inf.cleanup(), 0);
}

TEST(ZlibDecompressor, ByteByByteFeedGivesWholeOutput) {
  const std::string data = text_like(20000);
  const std::string packed = plain_deflate(data, 31);
  vorn::ZlibDecompressor d;
  // A zero-length feed succeeds. Feeding one byte at a time then relies on the decompressor
  // keeping its state across calls until the gzip stream ends.
  EXPECT_EQ(d.decompress(packed.data(), 0), 0);
  for (char c : packed) ASSERT_EQ(d.decompress(&c, 1), 0);
  EXPECT_EQ(as_string(d.data()), data);
}

TEST(ZlibDecompressor, LargeExpansionIsNotTruncated) {
  // A tiny block whose output is far beyond one pass's room: everything
  // zlib holds must reach the buffer in the same call.
  const std::string data(6 << 20, 'q');
  const std::string packed = plain_deflate(data, 15);
  vorn::ZlibDecompressor d(vorn::ZLIB_NO_OUTPUT_LIMIT);
  // The whole stream goes in one call, so the size check fails if output is still held inside zlib
  // when the call returns.
  ASSERT_EQ(d.decompress(packed.data(), packed.size()), 0);
  EXPECT_EQ(d.data().size(), data.size());
}

TEST(ZlibDecompressor, LimitCoversAccumulatedOutput) {
  const std::string packed = plain_deflate(std::string(10000, 'k'), 15);
  vorn::ZlibDecompressor d(6000);
  // Splitting the input in two makes the 6000 limit apply to the total over both calls. The error
  // may come from either half, and the kept output stops at exactly 6000 of the 10000 bytes.
  const size_t half = packed.size() / 2;
  const int first = d.decompress(packed.data(), half);
  const int second = first == 0 ? d.decompress(packed.data() + half, packed.size() - half) : first;
  EXPECT_EQ(second, vorn::ZLIB_E_OUTPUT_LIMIT);
  EXPECT_EQ(d.data().size(), 6000u);
}

TEST(ZlibDecompressor, StalledInputEndsWithAnError) {
  // Bytes after the end of the stream, and data that needs a preset
  // dictionary, stop zlib consuming input: the call must end, with an error.
  vorn::ZlibDecompressor trailing;
  const std::string extra = plain_deflate("abc", 15) + "zz";
  EXPECT_LT(trailing.decompress(extra.data(), extra.size()), 0);
  EXPECT_EQ(as_string(trailing.data()), "abc");

  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  deflateInit(&zs, Z_DEFAULT_COMPRESSION);
  const char dict[] = "dictionary words";
  // A preset dictionary makes the compressed data depend on it. This decompressor is never given
  // the dictionary, so zlib cannot go on, and the call must return a negative code rather than
  // loop.
  deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict), sizeof dict - 1);
  unsigned char buf[256];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("dictionary words"));
  zs.avail_in = 16;
  zs.next_out = buf;
  zs.avail_out = sizeof buf;
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  vorn::ZlibDecompressor needs_dict;
  EXPECT_LT(needs_dict.decompress(buf, n), 0);
}

}  // namespace
