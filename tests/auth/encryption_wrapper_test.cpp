#include <EncryptionWrapper.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using pxn::EncryptionWrapper;

EncryptionWrapper::key_type test_key() {
  EncryptionWrapper::key_type key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

// Independent AES-256-CBC with PKCS#7 padding, to check the wrapper's bytes.
std::string reference_decrypt(const EncryptionWrapper::key_type& key,
                              const EncryptionWrapper::key_type& iv,
                              const EncryptionWrapper::data_type& ct) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct.size() + 16, '\0');
  int n = 0, f = 0;
  EXPECT_EQ(1, EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()));
  EXPECT_EQ(1, EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n, ct.data(),
                                 static_cast<int>(ct.size())));
  EXPECT_EQ(1, EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &f));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

TEST(EncryptionWrapper, CiphertextLengthIsPaddedToWholeBlocks) {
  struct Case {
    size_t plain;
    size_t cipher;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
  EncryptionWrapper w(test_key());
  for (const auto& c : cases) {
    EncryptionWrapper::data_type ct;
    EncryptionWrapper::key_type iv;
    std::string err;
    ASSERT_EQ(0u, w.encrypt(std::string(c.plain, 'x'), ct, iv, err)) << err;
    EXPECT_EQ(c.cipher, ct.size()) << "plaintext of " << c.plain;
    EXPECT_EQ(16u, iv.size());
  }
}

TEST(EncryptionWrapper, RoundTripKeepsEmbeddedNulsAndMatchesReferenceCipher) {
  EncryptionWrapper w(test_key());
  const std::string plain("{\"a\":1}\0\x01\xff tail", 16);
  EncryptionWrapper::data_type ct;
  EncryptionWrapper::key_type iv;
  std::string err, back;
  ASSERT_EQ(0u, w.encrypt(plain, ct, iv, err));
  EXPECT_EQ(plain, reference_decrypt(test_key(), iv, ct));
  ASSERT_EQ(0u, w.decrypt(ct, iv, back, err));
  EXPECT_EQ(plain, back);
}

TEST(EncryptionWrapper, EveryEncryptionDrawsAFreshIv) {
  EncryptionWrapper w(test_key());
  EncryptionWrapper::data_type ct1, ct2;
  EncryptionWrapper::key_type iv1, iv2;
  std::string err;
  ASSERT_EQ(0u, w.encrypt("same text", ct1, iv1, err));
  ASSERT_EQ(0u, w.encrypt("same text", ct2, iv2, err));
  EXPECT_NE(iv1, iv2);
  EXPECT_NE(ct1, ct2);
}

TEST(EncryptionWrapper, ChachaModeStillUsesAesCbc) {
  EncryptionWrapper w(test_key());
  EncryptionWrapper::data_type ct;
  EncryptionWrapper::key_type iv;
  std::string err;
  ASSERT_EQ(0u, w.encrypt("mode is ignored", ct, iv, err, EncryptionWrapper::CHACHA20));
  EXPECT_EQ("mode is ignored", reference_decrypt(test_key(), iv, ct));
}

TEST(EncryptionWrapper, MissingOrMisSizedKeyIsRefusedWithoutTouchingOutputs) {
  struct Case {
    EncryptionWrapper::key_type key;
    const char* text;
  } cases[] = {
      {{}, "EMPTY SHARED KEY"},
      {EncryptionWrapper::key_type(16, 1), "INVALID SHARED KEY SIZE"},
      {EncryptionWrapper::key_type(33, 1), "INVALID SHARED KEY SIZE"},
  };
  for (const auto& c : cases) {
    EncryptionWrapper w(c.key);
    EncryptionWrapper::data_type ct{9};
    EncryptionWrapper::key_type iv{9};
    std::string err, out = "keep";
    EXPECT_EQ(1u, w.encrypt("x", ct, iv, err));
    EXPECT_EQ(c.text, err);
    EXPECT_EQ(EncryptionWrapper::data_type{9}, ct);
    EXPECT_EQ(EncryptionWrapper::key_type{9}, iv);
    err.clear();
    EXPECT_EQ(
        1u, w.decrypt(EncryptionWrapper::data_type(16), EncryptionWrapper::key_type(16), out, err));
    EXPECT_EQ(c.text, err);
    EXPECT_EQ("keep", out);
  }
}

TEST(EncryptionWrapper, BadCiphertextOrIvFailsAndKeepsOldPlaintext) {
  EncryptionWrapper w(test_key());
  EncryptionWrapper::data_type good;
  EncryptionWrapper::key_type iv;
  std::string err;
  ASSERT_EQ(0u, w.encrypt("0123456789abcdef0123", good, iv, err));
  ASSERT_EQ(32u, good.size());
  // The first block's last byte is XORed into the last plaintext byte, the
  // padding length 12: 12 ^ 0x55 is no padding length, so the call fails for
  // certain (a changed last block would leave valid padding once in 256).
  EncryptionWrapper::data_type damaged = good;
  damaged[15] ^= 0x55;
  struct Case {
    EncryptionWrapper::data_type ct;
    EncryptionWrapper::key_type iv;
  } cases[] = {
      {{}, iv},
      {EncryptionWrapper::data_type(good.begin(), good.begin() + 15), iv},
      {damaged, iv},
      {good,
       EncryptionWrapper::key_type(8, 0)},  // a short IV from the wire is never read past its end
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    err.clear();
    EXPECT_NE(0u, w.decrypt(c.ct, c.iv, out, err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ("keep", out);
  }
}

TEST(EncryptionWrapper, HexConversions) {
  EXPECT_EQ("00ab0f", EncryptionWrapper::bytes_to_hex({0x00, 0xAB, 0x0F}));
  EXPECT_EQ("0a", EncryptionWrapper::bytes_to_hex({10}));
  EXPECT_EQ("", EncryptionWrapper::bytes_to_hex({}));
  struct Case {
    const char* text;
    EncryptionWrapper::data_type bytes;
  } cases[] = {
      {"00AB0f", {0x00, 0xAB, 0x0F}}, {"", {}}, {"7", {}}, {"abc", {0xAB}},
      {"12zz34", {0x12, 0x00, 0x00}},  // a failed pair makes every later pair 0
      {" a0b", {0x0A, 0x0B}},          // blanks before a number are skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, EncryptionWrapper::hex_to_bytes(c.text)) << c.text;
  }
}

// The wrapper keeps its keyed cipher contexts between calls: a new key, a
// failed call, a copy and other threads must each still get the right bytes.
TEST(EncryptionWrapper, KeptContextsFollowTheKeyAndRecoverFromFailures) {
  EncryptionWrapper w(test_key());
  EncryptionWrapper::key_type other_key(32, 0x5a);
  EncryptionWrapper::data_type ct;
  EncryptionWrapper::key_type iv;
  std::string err, back;
  ASSERT_EQ(0u, w.encrypt("first", ct, iv, err));
  ASSERT_EQ(0u, w.decrypt(ct, iv, back, err));
  EXPECT_EQ("first", back);

  w.set_key(other_key);
  ASSERT_EQ(0u, w.encrypt("second", ct, iv, err));
  EXPECT_EQ("second", reference_decrypt(other_key, iv, ct));
  ASSERT_EQ(0u, w.decrypt(ct, iv, back, err));
  EXPECT_EQ("second", back);

  // Cut short of a whole block, so that the call fails for certain: a
  // changed byte would leave valid padding once in 256 keys and IVs.
  EncryptionWrapper::data_type damaged(ct.begin(), ct.end() - 1);
  EXPECT_NE(0u, w.decrypt(damaged, iv, back, err));
  ASSERT_EQ(0u, w.decrypt(ct, iv, back, err)) << err;
  EXPECT_EQ("second", back);

  EncryptionWrapper copy(w);
  ASSERT_EQ(0u, copy.decrypt(ct, iv, back, err));
  EXPECT_EQ("second", back);
  copy = EncryptionWrapper(test_key());  // the old key again: its kept context must not decrypt
  std::string under_old_key;
  const bool decrypted = copy.decrypt(ct, iv, under_old_key, err) == 0;
  EXPECT_FALSE(decrypted && under_old_key == "second");
}

TEST(EncryptionWrapper, ThreadsSharingOneWrapperEachGetTheirOwnBytes) {
  EncryptionWrapper w(test_key());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, &wrong, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string plain = "thread " + std::to_string(t) + " message " + std::to_string(i);
        EncryptionWrapper::data_type ct;
        EncryptionWrapper::key_type iv;
        std::string err, back;
        if (w.encrypt(plain, ct, iv, err) != 0 || w.decrypt(ct, iv, back, err) != 0 ||
            back != plain || reference_decrypt(test_key(), iv, ct) != plain)
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace

namespace {

// A caller that keeps one string for every decryption lends its buffer to
// the wrapper between calls: each result must still be exactly its own
// message, whatever the string held before, longer or shorter, and a
// failure in between must leave the last result as it was.
TEST(EncryptionWrapper, ReusedPlaintextStringHoldsExactlyEachMessage) {
  EncryptionWrapper w(test_key());
  std::string err;
  std::string back(2000, 'J');
  const size_t sizes[] = {0, 1, 15, 16, 17, 300, 5, 1000, 2, 31, 0, 64};
  for (size_t round = 0; round < 2; ++round) {
    for (size_t size : sizes) {
      std::string plain(size, '\0');
      for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 13 + size) % 256);
      EncryptionWrapper::data_type ct;
      EncryptionWrapper::key_type iv;
      ASSERT_EQ(0u, w.encrypt(plain, ct, iv, err)) << err;
      ASSERT_EQ(0u, w.decrypt(ct, iv, back, err)) << err;
      EXPECT_EQ(plain, back) << size;
      // Short of a whole block: fails for certain, and keeps the result.
      EXPECT_NE(0u,
                w.decrypt(EncryptionWrapper::data_type(ct.begin(), ct.end() - 1), iv, back, err));
      EXPECT_EQ(plain, back) << size;
    }
  }
}

TEST(EncryptionWrapper, ThreadsReusingTheirStringsEachGetTheirOwnBytes) {
  EncryptionWrapper w(test_key());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, &wrong, t] {
      std::string err, back;
      EncryptionWrapper::data_type ct;
      EncryptionWrapper::key_type iv;
      for (int i = 0; i < 300; ++i) {
        const std::string plain(static_cast<size_t>((t * 37 + i * 11) % 90),
                                static_cast<char>('a' + t));
        if (w.encrypt(plain, ct, iv, err) != 0 || w.decrypt(ct, iv, back, err) != 0 ||
            back != plain)
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
