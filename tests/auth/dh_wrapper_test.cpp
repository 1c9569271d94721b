/*
 * Exercises DHWrapper's elliptic-curve key agreement: key generation, the upper-case hex public
 * key, deriving a 32-byte shared key from a peer's hex point, and rejecting bad peer points
 * without losing an earlier key. Random pairs check the format and that both sides agree, and the
 * derived key drives an EncryptionWrapper round trip. A known-answer test uses the friend class
 * DHWrapperTestAccess to put a fixed secp521r1 pair into a DHWrapper before calling public_key and
 * derive_secret. All calls return 0 on success and write a reason to err otherwise.
 */
#include <DHWrapper.h>
#include <EncryptionWrapper.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cctype>
#include <string>
#include <vector>

namespace pxn {

// Puts a key pair made outside the class into it.
class DHWrapperTestAccess {
 public:
  // Hands ownership of key to m_keys with EVP_PKEY_free as deleter, so the caller must not free it
  // afterwards.
  static void install(DHWrapper& dh, EVP_PKEY* key) { dh.m_keys.reset(key, EVP_PKEY_free); }
};

}  // namespace pxn

namespace {

using pxn::DHWrapper;

// Before generate_keys there is no pair: public_key must fail, leave its output untouched and give
// a reason, and no shared key exists.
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
  // 266 hex digits are 133 bytes: the 0x04 prefix plus two 66-byte coordinates, the size of an
  // uncompressed point on a 521-bit curve.
  EXPECT_EQ(266u, ka.size());
  EXPECT_EQ("04", ka.substr(0, 2));
  for (char c : ka) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << c;
  }
  // Two independently generated pairs must not coincide.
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
  // 32 bytes is the length of a SHA-256 digest, which the known-answer test below takes over the
  // shared X coordinate.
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
  // Index 265 is the last hex digit, inside Y; toggling it between '1' and '2' leaves X as it is
  // but moves the point off the curve.
  off_curve[265] = off_curve[265] == '1' ? '2' : '1';  // change Y: no longer on the curve
  // Empty text, non-hex text, 132 digits (half the length), 267 digits (odd), an off-curve point
  // and 266 zeros each must be refused.
  const std::string cases[] = {
      "",        "not hex at all",      kb.substr(0, 132),  // wrong length
      kb + "0",                                             // odd length
      off_curve, std::string(266, '0'),  // the point at infinity is no public key
  };
  for (const auto& peer : cases) {
    err.clear();
    EXPECT_NE(0u, a.derive_secret(peer, err)) << peer;
    EXPECT_FALSE(err.empty());
    // before is the pointer itself, so a failed derivation must not even replace the stored key
    // object.
    EXPECT_EQ(before, a.shared_key());
  }
}

// Known answer on secp521r1. The numbers were computed outside OpenSSL, by
// plain affine point arithmetic on the curve in Python: the own private
// scalar, its public point, a peer's public point, and SHA-256 of the X
// coordinate of the shared point (66 bytes, big-endian).
const char kOwnPrivate[] =
    "0199DA2A7F45B3443C48194AB27E7F85F1F7367FBA28F7EA435C336EADF31B20"
    "968774B88E967AADAF8B2245548280FA05EC65D1560A8EC8FCE646830C5BF1E5"
    "6A73";
const char kOwnPublic[] =
    "0401639B5A0C7A0ED4AC062FA5A5AAB7EF2D2B236B126B8DEAB79F828F1D27FD"
    "EAAFFB681F838A341BEB1BA192FF7149F92CC0FFDA7D5169732D65BBAFD0F430"
    "07F70701852822CC73AA472D03A7F42AAF45DB2BD529D59301AD88C3294EFFB2"
    "5F20DE80C1DF4E25C18238CDF8DE7C6FE600BD3CC567F7FCFAE83D1CF53D5BD3"
    "C8DBE7426E";
const char kPeerPublic[] =
    "04006B0186220E037FF246DF7C10E28F746909679B9E1EA1C8A927CDBFB6711D"
    "BFC9CEDCFBB042A3E401DA3A21806E69E3D10F718D13BEB9CBF92A88A903C98C"
    "E51AAD018652BB20E9A3FE25B9D72A9404CB509D42A5FB86B1384E9EE5A9602F"
    "797D0BCEC2572D3FEB58AF9078D27BA8FE88D68A2E89CFBFAFB0572388814FDD"
    "D368953E9F";
const char kCipherKey[] = "4312E32FF1C4F99AD1306771B09FA080EA7748F9D4055449AC60E70B32AED105";

// Reads two digits per byte; a trailing odd digit is dropped by the i + 1 < size bound, so "04A"
// gives {0x04}. std::stoi throws on text that is not hex.
std::vector<unsigned char> unhex(const std::string& h) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Upper-case, high nibble first: the byte 0x3C becomes "3C", the same form public_key produces.
std::string hex(const std::vector<uint8_t>& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The fixed key pair as an OpenSSL key, checked by OpenSSL to belong together.
EVP_PKEY* fixed_key() {
  // Builds an EC key on secp521r1 from the private scalar and the public point, then lets OpenSSL
  // check the two belong together. Returns nullptr on any failure; otherwise the caller owns the
  // key.
  BIGNUM* priv = nullptr;
  BN_hex2bn(&priv, kOwnPrivate);
  const std::vector<unsigned char> pub = unhex(kOwnPublic);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp521r1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // A failed init or import leaves key null, which also skips the pairwise check below.
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX* check = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // A pair whose public point does not match the scalar is freed and reported as nullptr.
  if (check != nullptr && EVP_PKEY_pairwise_check(check) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  // Cleanup runs on every path, so the temporary context, parameters, builder and scalar are
  // released whether or not a key is returned.
  EVP_PKEY_CTX_free(check);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return key;
}

TEST(DHWrapper, DerivesTheKnownCipherKeyFromAFixedKeyPair) {
  EVP_PKEY* key = fixed_key();
  ASSERT_NE(nullptr, key) << "the fixed private scalar and public point do not belong together";
  DHWrapper dh;
  // install takes ownership, so this test never frees key itself.
  pxn::DHWrapperTestAccess::install(dh, key);
  std::string pub, err;
  ASSERT_EQ(0u, dh.public_key(pub, err)) << err;
  // The exact match also checks the upper-case format and the 04 prefix on a known point.
  EXPECT_EQ(kOwnPublic, pub);
  ASSERT_EQ(0u, dh.derive_secret(kPeerPublic, err)) << err;
  ASSERT_NE(nullptr, dh.shared_key());
  EXPECT_EQ(kCipherKey, hex(*dh.shared_key()));
  // Lower-case digits name the same point.
  std::string lower = kPeerPublic;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Deriving again replaces the stored key; the same result shows that digit case does not change
  // the point parsed.
  ASSERT_EQ(0u, dh.derive_secret(lower, err)) << err;
  EXPECT_EQ(kCipherKey, hex(*dh.shared_key()));
}

}  // namespace
