/*
 * Checks the MD5 and SHA-256 digests against published vectors, and against OpenSSL's EVP_Digest
 * for other lengths. A context is used as init, any number of updates, then final, through either
 * member calls or the C-style functions taking the context by pointer; a new init makes it
 * reusable. Also covered are a shorter SHA-256 output set through md_len, one-shot calls that
 * return a shared static buffer when given no output, and agreement between the single-block
 * transform and the multi-block functions.
 */
#include <vorn/private/qrv_crypt_hash.h>
#include <vorn/utils/string_utils.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace {

std::string md5_hex(const std::string& m) {
  unsigned char md[16];
  vorn::MD5(reinterpret_cast<const unsigned char*>(m.data()), m.size(), md);
  return vorn::to_hex_lower(md, sizeof md);
}

std::string sha256_hex(const std::string& m) {
  unsigned char md[32];
  vorn::SHA256(reinterpret_cast<const unsigned char*>(m.data()), m.size(), md);
  return vorn::to_hex_lower(md, sizeof md);
}

// OpenSSL as an independent reference for lengths the standards list no
// vector for.
std::string reference_hex(const EVP_MD* type, const std::string& m) {
  // EVP_MAX_MD_SIZE fits any digest; EVP_Digest writes the true length into len, which sets how
  // many bytes become hex.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), md, &len, type, nullptr), 1);
  return vorn::to_hex_lower(md, len);
}

std::string pattern(size_t n) {
  std::string m;
  // Bytes i*31+7 wrap modulo 256; since 31 is odd, every 256 consecutive bytes hold each value
  // once, so the inputs include high bytes.
  for (size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i * 31 + 7));
  return m;
}

TEST(Md5, MatchesRfc1321TestSuite) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.hex) << c.in;
}

TEST(Sha256, MatchesFips180Vectors) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.size();
}

TEST(Digests, PaddingBoundariesMatchTheReference) {
  // These lengths sit around the 64-byte block: the 0x80 marker and the 8-byte length fit after up
  // to 55 bytes (55+1+8 = 64), but 56 bytes spill into a second block; 119 and 120 show the same
  // edge one block later.
  for (size_t n : {1, 54, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
    const std::string m = pattern(n);
    EXPECT_EQ(md5_hex(m), reference_hex(EVP_md5(), m)) << n;
    EXPECT_EQ(sha256_hex(m), reference_hex(EVP_sha256(), m)) << n;
  }
}

TEST(Digests, SplittingTheInputAnywhereGivesTheSameDigest) {
  const std::string m = pattern(150);
  const std::string md5_whole = md5_hex(m), sha_whole = sha256_hex(m);
  // The cut runs from 0 to the full size, so an empty update at either end is covered too.
  for (size_t cut = 0; cut <= m.size(); ++cut) {
    unsigned char md[32];
    vorn::MD5_CTX c5;
    c5.init();
    c5.update(m.data(), cut);
    c5.update(m.data() + cut, m.size() - cut);
    c5.final(md);
    EXPECT_EQ(vorn::to_hex_lower(md, 16), md5_whole) << cut;

    vorn::SHA256_CTX c2;
    c2.init();
    c2.update(m.data(), cut);
    c2.update(m.data() + cut, m.size() - cut);
    c2.final(md);
    EXPECT_EQ(vorn::to_hex_lower(md, 32), sha_whole) << cut;
  }
  // Byte at a time.
  vorn::SHA256_CTX c;
  vorn::SHA256_Init(&c);
  for (char ch : m) vorn::SHA256_Update(&c, &ch, 1);
  unsigned char md[32];
  // SHA256_Final reports success with 1.
  EXPECT_EQ(vorn::SHA256_Final(md, &c), 1);
  EXPECT_EQ(vorn::to_hex_lower(md, 32), sha_whole);
}

TEST(Digests, AContextIsReusableAfterANewInit) {
  unsigned char md[32];
  vorn::MD5_CTX c;
  vorn::MD5_Init(&c);
  vorn::MD5_Update(&c, "junk", 4);
  vorn::MD5_Final(md, &c);
  vorn::MD5_Init(&c);
  vorn::MD5_Update(&c, "abc", 3);
  vorn::MD5_Final(md, &c);
  EXPECT_EQ(vorn::to_hex_lower(md, 16), "900150983cd24fb0d6963f7d28e17f72");

  vorn::SHA256_CTX s;
  s.init();
  s.update("junk", 4);
  s.final(md);
  s.init();
  s.update("abc", 3);
  s.final(md);
  EXPECT_EQ(vorn::to_hex_lower(md, 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, DigestLengthFollowsMdLen) {
  unsigned char md[40];
  vorn::SHA256_CTX c;
  c.init();
  // An md_len of 28 keeps the first 28 bytes of the same SHA-256 digest, and nothing past them is
  // written.
  c.md_len = 28;
  c.update("abc", 3);
  std::fill(md, md + sizeof md, 0xEE);
  EXPECT_EQ(c.final(md), 1);
  EXPECT_EQ(vorn::to_hex_lower(md, 28), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61");
  EXPECT_EQ(md[28], 0xEE);

  c.init();
  c.md_len = 36;
  std::fill(md, md + sizeof md, 0xEE);
  // An md_len above 32 makes final fail with 0 and leaves the output untouched.
  EXPECT_EQ(c.final(md), 0);
  EXPECT_EQ(md[0], 0xEE);
}

TEST(Digests, OneShotWithoutOutputUsesAStaticBuffer) {
  const unsigned char* a = vorn::MD5(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr);
  EXPECT_EQ(vorn::to_hex_lower(a, 16), "900150983cd24fb0d6963f7d28e17f72");
  // The second call gets the same pointer back, so it overwrites a; the contents of a are checked
  // before that.
  EXPECT_EQ(vorn::MD5(reinterpret_cast<const unsigned char*>("a"), 1, nullptr), a);
  const unsigned char* s = vorn::SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr);
  EXPECT_EQ(vorn::to_hex_lower(s, 32),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digests, TransformAndBlockFunctionsAgree) {
  const std::string m = pattern(128);
  vorn::SHA256_CTX a, b, h;
  a.init();
  b.init();
  h.init();
  vorn::SHA256_Transform(&a, reinterpret_cast<const unsigned char*>(m.data()));
  vorn::SHA256_Transform(&a, reinterpret_cast<const unsigned char*>(m.data()) + 64);
  vorn::sha256_block_data_order(&b, m.data(), 2);
  uint32_t words[32];
  for (int i = 0; i < 32; ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m.data()) + 4 * i;
    // Words are packed big-endian from the bytes, which is what sha256_block_host_order takes in
    // place of the raw data.
    words[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  vorn::sha256_block_host_order(&h, words, 2);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(a.h[i], b.h[i]);
    EXPECT_EQ(a.h[i], h.h[i]);
  }
  vorn::MD5_CTX x, y;
  x.init();
  y.init();
  vorn::MD5_Transform(&x, reinterpret_cast<const unsigned char*>(m.data()));
  vorn::md5_block_data_order(&y, m.data(), 1);
  EXPECT_EQ(x.A, y.A);
  EXPECT_EQ(x.D, y.D);
  // Equal results alone would also hold if neither call changed the state; A must have moved off
  // the standard MD5 starting value.
  EXPECT_NE(x.A, 0x67452301u);
}

}  // namespace
