#include <DHWrapper.h>
#include <EncryptionWrapper.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using pxn::DHWrapper;

TEST(DHWrapper, PublicKeyBeforeGenerationFails) {
  DHWrapper dh;
  std::string key = "unchanged", err;
  EXPECT_NE(0u, dh.public_key(key, err));
  EXPECT_EQ("unchanged", key);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(nullptr, dh.shared_key());
}

TEST(DHWrapper, PublicKeyIsUncompressedPointInUpperCaseHex) {
  DHWrapper a, b;
  std::string ka, kb, err;
  ASSERT_EQ(0u, a.generate_keys(err)) << err;
  ASSERT_EQ(0u, b.generate_keys(err)) << err;
  ASSERT_EQ(0u, a.public_key(ka, err)) << err;
  ASSERT_EQ(0u, b.public_key(kb, err)) << err;
  EXPECT_EQ(266u, ka.size());
  EXPECT_EQ("04", ka.substr(0, 2));
  for (char c : ka) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << c;
  }
  EXPECT_NE(ka, kb);
}

TEST(DHWrapper, BothSidesDeriveTheSameCipherKey) {
  DHWrapper a, b;
  std::string ka, kb, err;
  ASSERT_EQ(0u, a.generate_keys(err));
  ASSERT_EQ(0u, b.generate_keys(err));
  ASSERT_EQ(0u, a.public_key(ka, err));
  ASSERT_EQ(0u, b.public_key(kb, err));
  ASSERT_EQ(0u, a.derive_secret(kb, err)) << err;
  // The server may send lower-case digits.
  for (char& c : ka) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(0u, b.derive_secret(ka, err)) << err;
  ASSERT_NE(nullptr, a.shared_key());
  ASSERT_EQ(32u, a.shared_key()->size());
  EXPECT_EQ(*a.shared_key(), *b.shared_key());

  // The derived key drives the message cipher end to end.
  pxn::EncryptionWrapper ea(*a.shared_key()), eb(*b.shared_key());
  pxn::EncryptionWrapper::data_type ct;
  pxn::EncryptionWrapper::key_type iv;
  std::string plain;
  ASSERT_EQ(0u, ea.encrypt("token", ct, iv, err));
  ASSERT_EQ(0u, eb.decrypt(ct, iv, plain, err));
  EXPECT_EQ("token", plain);
}

TEST(DHWrapper, BadPeerKeysFailAndKeepThePreviousKey) {
  DHWrapper a, b;
  std::string ka, kb, err;
  ASSERT_EQ(0u, a.generate_keys(err));
  ASSERT_EQ(0u, b.generate_keys(err));
  ASSERT_EQ(0u, b.public_key(kb, err));
  ASSERT_EQ(0u, a.derive_secret(kb, err));
  const auto before = a.shared_key();

  std::string off_curve = kb;
  off_curve[265] = off_curve[265] == '1' ? '2' : '1';  // change Y: no longer on the curve
  const std::string cases[] = {
      "",
      "not hex at all",
      kb.substr(0, 132),       // wrong length
      kb + "0",                // odd length
      off_curve,
      std::string(266, '0'),   // the point at infinity is no public key
  };
  for (const auto& peer : cases) {
    err.clear();
    EXPECT_NE(0u, a.derive_secret(peer, err)) << peer;
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(before, a.shared_key());
  }
}

}  // namespace
