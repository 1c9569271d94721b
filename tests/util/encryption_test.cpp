/*
 * Tests vorn::AES, vorn::DES and vorn::Blowfish against published known answers and with round
 * trips. An object keeps its chaining state across calls: whole-block lengths use CBC, and the
 * first call whose length is not a block multiple switches that object to CFB for good. The static
 * one-shot functions take the key and vector on each call. AES and Blowfish write the advanced
 * vector back, DES leaves it unchanged, and a non-null num carries the CFB position from call to
 * call. round_trip drives a fresh encryptor and decryptor in step over the same split.
 */
#include <vorn/utils/encryption.h>
#include <vorn/utils/string_utils.h>

#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Two hex characters make one byte, and a decoding failure fails the current test.
Bytes hex(const std::string& h) {
  Bytes b(h.size() / 2);
  EXPECT_TRUE(vorn::hex_to_binary(b.data(), h.data(), h.size()));
  return b;
}

std::string to_hex(const Bytes& b) { return vorn::to_hex_lower(b.data(), b.size()); }

Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

// NIST SP 800-38A, appendix F: AES-128 key, vector and the four-block
// plaintext shared by the CBC (F.2.1) and CFB128 (F.3.13) examples.
const Bytes kKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain =
    hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::string kCbcCipher =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
const std::string kCfbCipher =
    "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
    "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6";

// Encrypts then decrypts kPlain with fresh objects, in calls of the given
// lengths; returns the ciphertext.
template <class Make>
Bytes round_trip(Make make, const std::vector<size_t>& lengths) {
  // Separate objects are used because each carries its own chaining state and mode.
  auto enc = make();
  auto dec = make();
  Bytes cipher(kPlain.size()), back(kPlain.size());
  size_t pos = 0;
  for (size_t n : lengths) {
    EXPECT_TRUE(enc->encrypt(kPlain.data() + pos, cipher.data() + pos, n));
    // Decrypting each piece right after it is encrypted, with the same length, makes the decryptor
    // switch mode at the same call as the encryptor.
    EXPECT_TRUE(dec->decrypt(cipher.data() + pos, back.data() + pos, n));
    pos += n;
  }
  EXPECT_EQ(pos, kPlain.size());
  EXPECT_EQ(back, kPlain);
  return cipher;
}

TEST(AesCipher, CbcReproducesNistVectorInOneOrSeveralCalls) {
  auto make = [] { return std::make_unique<vorn::AES>(128, kKey.data(), kIv.data()); };
  EXPECT_EQ(to_hex(round_trip(make, {64})), kCbcCipher);
  EXPECT_EQ(to_hex(round_trip(make, {16, 16, 16, 16})), kCbcCipher);
  // A zero-length call is still a multiple of 16, so CBC carries on unchanged.
  EXPECT_EQ(to_hex(round_trip(make, {32, 0, 32})), kCbcCipher);
}

TEST(AesCipher, PartialBlockSwitchesToCfb128ForGood) {
  auto make = [] { return std::make_unique<vorn::AES>(128, kKey.data(), kIv.data()); };
  // 20 bytes first: CFB from the start, and the following whole blocks too.
  EXPECT_EQ(to_hex(round_trip(make, {20, 16, 28})), kCfbCipher);
  // A single first byte already switches to CFB, and the whole blocks after it stay in CFB.
  EXPECT_EQ(to_hex(round_trip(make, {1, 15, 16, 32})), kCfbCipher);
  // CBC first, then CFB continuing from the last ciphertext block.
  Bytes mixed = round_trip(make, {16, 5, 43});
  EXPECT_EQ(to_hex(slice(mixed, 0, 16)), kCbcCipher.substr(0, 32));
  // The expected tail is the static CFB function run from num 0, with the first CBC ciphertext
  // block as the vector.
  Bytes iv = slice(mixed, 0, 16);
  int num = 0;
  Bytes expected(48);
  ASSERT_TRUE(vorn::AES::encrypt(kPlain.data() + 16, expected.data(), 5, 128, kKey.data(),
                                 iv.data(), &num));
  ASSERT_TRUE(vorn::AES::encrypt(kPlain.data() + 21, expected.data() + 5, 43, 128, kKey.data(),
                                 iv.data(), &num));
  EXPECT_EQ(slice(mixed, 16, 48), expected);
}

// Only the first CBC block is checked, with the shared vector and the same first plaintext block.
TEST(AesCipher, LargerKeysMatchTheirNistVectors) {
  struct Case {
    int bits;
    const char* key;
    const char* first_block;  // SP 800-38A F.2.3 and F.2.5, block 1
  } cases[] = {
      {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "4f021db243bc633d7178183a9fa071e8"},
      {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6"},
  };
  for (auto& c : cases) {
    Bytes key = hex(c.key);
    vorn::AES aes(c.bits, key.data(), kIv.data());
    Bytes out(16);
    ASSERT_TRUE(aes.encrypt(kPlain.data(), out.data(), 16));
    EXPECT_EQ(to_hex(out), c.first_block) << c.bits;
  }
}

TEST(AesCipher, OneShotFunctionsAdvanceTheCallersVector) {
  Bytes iv = kIv;
  Bytes out(64);
  ASSERT_TRUE(
      vorn::AES::encrypt(kPlain.data(), out.data(), 32, 128, kKey.data(), iv.data(), nullptr));
  // After 32 bytes of CBC, the caller's vector holds the last ciphertext block, bytes 16 to 31, so
  // the second call continues the same chain.
  EXPECT_EQ(iv, slice(out, 16, 16));
  ASSERT_TRUE(vorn::AES::encrypt(kPlain.data() + 32, out.data() + 32, 32, 128, kKey.data(),
                                 iv.data(), nullptr));
  EXPECT_EQ(to_hex(out), kCbcCipher);

  // CFB with the caller's position chaining partial blocks.
  iv = kIv;
  int num = 0;
  ASSERT_TRUE(vorn::AES::encrypt(kPlain.data(), out.data(), 7, 128, kKey.data(), iv.data(), &num));
  // num counts how many bytes of the current block have been used: 7 after a 7-byte call. The next
  // call of 57 bytes resumes from there.
  EXPECT_EQ(num, 7);
  ASSERT_TRUE(
      vorn::AES::encrypt(kPlain.data() + 7, out.data() + 7, 57, 128, kKey.data(), iv.data(), &num));
  EXPECT_EQ(to_hex(out), kCfbCipher);

  iv = kIv;
  num = 0;
  Bytes back(64);
  // A CFB length of 63 is not a block multiple, and decryption still accepts it.
  ASSERT_TRUE(vorn::AES::decrypt(hex(kCfbCipher).data(), back.data(), 63, 128, kKey.data(),
                                 iv.data(), &num));
  EXPECT_EQ(slice(back, 0, 63), slice(kPlain, 0, 63));
  iv = kIv;
  ASSERT_TRUE(vorn::AES::decrypt(hex(kCbcCipher).data(), back.data(), 64, 128, kKey.data(),
                                 iv.data(), nullptr));
  EXPECT_EQ(back, kPlain);
}

TEST(AesCipher, UnsupportedKeySizeFailsAndZeroesTheOutput) {
  vorn::AES aes(100, kKey.data(), kIv.data());
  // The output is filled with 0xAA first so that zeroing on failure can be seen.
  Bytes out(16, 0xAA);
  EXPECT_FALSE(aes.encrypt(kPlain.data(), out.data(), 16));
  EXPECT_EQ(out, Bytes(16, 0));
  Bytes iv = kIv;
  EXPECT_FALSE(
      vorn::AES::encrypt(kPlain.data(), out.data(), 16, 64, kKey.data(), iv.data(), nullptr));
  // The failed static call with 64 bits must leave the caller's vector as it was.
  EXPECT_EQ(iv, kIv);
}

TEST(BlockSizes, AreSixteenForAesAndEightOtherwise) {
  Bytes key(16, 1), iv(16, 2);
  vorn::AES aes(128, key.data(), iv.data());
  // key.data() + 8 points at 8 bytes, which is what DES takes here.
  vorn::DES des(key.data() + 8, iv.data());
  vorn::Blowfish bf(16, key.data(), iv.data());
  vorn::SymmetricCipher* all[] = {&aes, &des, &bf};
  EXPECT_EQ(all[0]->block_size(), 16u);
  EXPECT_EQ(all[1]->block_size(), 8u);
  EXPECT_EQ(all[2]->block_size(), 8u);
}

TEST(DesCipher, KnownAnswerAndRoundTripInBothModes) {
  // The classic worked DES example: 0123456789ABCDEF under 133457799BBCDFF1.
  const Bytes key = hex("133457799bbcdff1");
  const Bytes zero_iv(8, 0);
  vorn::DES des(key.data(), zero_iv.data());
  Bytes out(8);
  ASSERT_TRUE(des.encrypt(hex("0123456789abcdef").data(), out.data(), 8));
  EXPECT_EQ(to_hex(out), "85e813540f0ab405");

  auto make = [&] { return std::make_unique<vorn::DES>(key.data(), kIv.data()); };
  Bytes cbc = round_trip(make, {8, 24, 32});
  Bytes cbc_whole = round_trip(make, {64});
  // CBC output does not depend on how whole blocks are split across calls. A 3-byte first call
  // forces CFB, which changes the ciphertext but not how its own splits combine.
  EXPECT_EQ(cbc, cbc_whole);
  Bytes cfb = round_trip(make, {3, 61});
  Bytes cfb_split = round_trip(make, {3, 5, 8, 48});
  EXPECT_EQ(cfb, cfb_split);
  EXPECT_NE(cfb, cbc);
}

TEST(DesCipher, OneShotFunctionsLeaveTheCallersVectorUnchanged) {
  const Bytes key = hex("133457799bbcdff1");
  Bytes iv = slice(kIv, 0, 8);
  Bytes out(64);
  ASSERT_TRUE(vorn::DES::encrypt(kPlain.data(), out.data(), 64, key.data(), iv.data(), nullptr));
  // The vector is unchanged, so a fresh object with the same vector produces the same 64 bytes.
  EXPECT_EQ(iv, slice(kIv, 0, 8));
  vorn::DES obj(key.data(), iv.data());
  Bytes same(64);
  ASSERT_TRUE(obj.encrypt(kPlain.data(), same.data(), 64));
  EXPECT_EQ(out, same);

  int num = 0;
  ASSERT_TRUE(vorn::DES::encrypt(kPlain.data(), out.data(), 5, key.data(), iv.data(), &num));
  EXPECT_EQ(num, 5);
  // Even in CFB, num advances to 5 while the caller's vector stays as given.
  EXPECT_EQ(iv, slice(kIv, 0, 8));
}

TEST(DesCipher, WeakKeysAreDetectedAndAcceptedWithOneWarning) {
  const char* weak[] = {
      "0101010101010101", "fefefefefefefefe", "1f1f1f1f0e0e0e0e", "e0e0e0e0f1f1f1f1",
      "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
      "01e001e001f101f1", "e001e001f101f101", "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e",
      "011f011f010e010e", "1f011f010e010e01", "e0fee0fef1fef1fe", "fee0fee0fef1fef1"};
  for (const char* k : weak) EXPECT_TRUE(vorn::DES::is_weak_key(hex(k).data())) << k;
  EXPECT_FALSE(vorn::DES::is_weak_key(hex("133457799bbcdff1").data()));
  // A key that differs from the first listed one only in its last byte is not flagged.
  EXPECT_FALSE(vorn::DES::is_weak_key(hex("0101010101010100").data()));

  Bytes key = hex("0101010101010101");
  std::vector<std::string> logged;
  {
    // The capture collects log lines at debug level only while it is in scope, so exactly the
    // constructor's output is kept.
    qrvqd_test::LogCapture capture(vorn::VORN_LOG_DEBUG);
    vorn::DES des(key.data(), kIv.data());
    logged = capture.lines();
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "Key passed into DES constructor is weak and will provide inferior encryption");

  // Despite the warning, the weak key still encrypts and decrypts correctly.
  vorn::DES des(key.data(), kIv.data());
  Bytes out(16), back(16);
  ASSERT_TRUE(des.encrypt(kPlain.data(), out.data(), 16));
  vorn::DES dec(key.data(), kIv.data());
  ASSERT_TRUE(dec.decrypt(out.data(), back.data(), 16));
  EXPECT_EQ(back, slice(kPlain, 0, 16));
}

TEST(BlowfishCipher, KnownAnswerAndChainingOfTheOneShotVector) {
  // Published Blowfish test: all-zero key and block give 4EF997456198DD78.
  const Bytes zero(8, 0);
  vorn::Blowfish bf(8, zero.data(), zero.data());
  Bytes out(8);
  ASSERT_TRUE(bf.encrypt(zero.data(), out.data(), 8));
  EXPECT_EQ(to_hex(out), "4ef997456198dd78");

  const Bytes key = hex("0123456789abcdeffedcba9876543210");
  auto make = [&] { return std::make_unique<vorn::Blowfish>(16, key.data(), kIv.data()); };
  Bytes cbc = round_trip(make, {64});
  Bytes cfb = round_trip(make, {9, 55});

  Bytes iv = slice(kIv, 0, 8);
  Bytes once(64);
  ASSERT_TRUE(
      vorn::Blowfish::encrypt(kPlain.data(), once.data(), 32, 16, key.data(), iv.data(), nullptr));
  // Blowfish writes back the last 8-byte ciphertext block, bytes 24 to 31, just as AES does with
  // its 16-byte blocks.
  EXPECT_EQ(iv, slice(once, 24, 8));
  ASSERT_TRUE(vorn::Blowfish::encrypt(kPlain.data() + 32, once.data() + 32, 32, 16, key.data(),
                                      iv.data(), nullptr));
  EXPECT_EQ(once, cbc);

  iv = slice(kIv, 0, 8);
  int num = 0;
  ASSERT_TRUE(
      vorn::Blowfish::encrypt(kPlain.data(), once.data(), 9, 16, key.data(), iv.data(), &num));
  ASSERT_TRUE(vorn::Blowfish::encrypt(kPlain.data() + 9, once.data() + 9, 55, 16, key.data(),
                                      iv.data(), &num));
  // The static CFB calls split as 9 and 55 must match the object's CFB output for the same split.
  EXPECT_EQ(once, cfb);
}

}  // namespace
