/*
 * Elliptic-curve Diffie-Hellman on secp521r1 through the OpenSSL 3 EVP interface. generate_keys
 * must succeed before public_key or derive_secret can work, since the constructor's key holds no
 * key material. derive_secret decodes the peer's hex point, checks it, derives the raw secret and
 * stores its SHA-256 digest as the shared key. Each method returns 0 or the code from get_error,
 * and leaves m_keys and m_shared_key unchanged when it fails.
 */
#include "DHWrapper.h"

#include <cctype>

#include <openssl/core_names.h>
#include <openssl/ecerr.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <vorn/private/openssl_error.h>

#include "DHTexts.h"

namespace pxn {
namespace {

const char kCurve[] = "secp521r1";
constexpr unsigned long kUnknownErrorCode = 2;

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Decodes hex digits of either case; the whole text must be pairs of digits.
bool decode_hex(const std::string& text, std::vector<unsigned char>& out) {
  // Odd or empty text is refused before out is touched, e.g. "ABC"; a bad digit later leaves out
  // partly filled.
  if (text.empty() || text.size() % 2 != 0) {
    return false;
  }
  out.clear();
  out.reserve(text.size() / 2);
  auto nibble = [](char c, unsigned& v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    // OR with 0x20 lower-cases a letter: 'F' (0x46) becomes 'f' (0x66), giving 15.
    v = std::isdigit(static_cast<unsigned char>(c)) ? unsigned(c - '0')
                                                    : unsigned((c | 0x20) - 'a' + 10);
    return true;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned hi = 0, lo = 0;
    if (!nibble(text[i], hi) || !nibble(text[i + 1], lo)) {
      return false;
    }
    // "1F" gives hi 1 and lo 15, so the byte is 0x1F.
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

DHWrapper::DHWrapper() : m_keys(EVP_PKEY_new(), PkeyDeleter()) {
  // OpenSSL 3 loads its error strings on first use; nothing to do here.
}

DHWrapper::~DHWrapper() = default;

unsigned long DHWrapper::get_error(std::string& err_desc) {
  // With no queued OpenSSL error the caller still sees a failure: UNKNOWN_ERROR and code 2.
  return vorn::take_openssl_error(err_desc, DHText::UNKNOWN_ERROR, kUnknownErrorCode);
}

unsigned long DHWrapper::generate_keys(std::string& err_desc) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), kCurve) != 1) {
    return get_error(err_desc);
  }
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &generated) != 1 || generated == nullptr) {
    return get_error(err_desc);
  }
  // The old pair is replaced only after generation succeeded.
  m_keys.reset(generated, PkeyDeleter());
  return 0;
}

unsigned long DHWrapper::public_key(std::string& public_key, std::string& err_desc) {
  // First call asks only for the length; for secp521r1 the uncompressed point is 1 + 2×66 = 133
  // bytes, so 266 hex digits.
  size_t len = 0;
  if (!m_keys || EVP_PKEY_get_octet_string_param(m_keys.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                 nullptr, 0, &len) != 1) {
    return get_error(err_desc);
  }
  std::vector<unsigned char> point(len);
  if (EVP_PKEY_get_octet_string_param(m_keys.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      point.data(), point.size(), &len) != 1) {
    return get_error(err_desc);
  }
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    // Upper-case digits, high nibble first: byte 0x04 becomes "04".
    text.push_back(digits[point[i] >> 4]);
    text.push_back(digits[point[i] & 0x0F]);
  }
  public_key = std::move(text);
  return 0;
}

unsigned long DHWrapper::derive_secret(const std::string& peer_key, std::string& err_desc) {
  std::vector<unsigned char> point;
  if (!decode_hex(peer_key, point)) {
    // Queues an EC error so get_error reports bad hex the same way as an OpenSSL failure.
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_ENCODING, "%s", DHText::BAD_PEER_KEY);
    return get_error(err_desc);
  }

  // The peer's key on our curve; decoding checks that the point lies on it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  PkeyCtxPtr from_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw_peer = nullptr;
  if (!from_ctx || EVP_PKEY_fromdata_init(from_ctx.get()) != 1 ||
      EVP_PKEY_fromdata(from_ctx.get(), &raw_peer, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return get_error(err_desc);
  }
  PkeyPtr peer(raw_peer);
  PkeyCtxPtr check_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  // Rejects a peer point that fails OpenSSL's public-key check before it is used in derivation.
  if (!check_ctx || EVP_PKEY_public_check(check_ctx.get()) != 1) {
    return get_error(err_desc);
  }

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_keys.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return get_error(err_desc);
  }
  size_t secret_len = 0;
  // Length query first; the buffer is filled by the second call.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &secret_len) != 1) {
    return get_error(err_desc);
  }
  std::vector<unsigned char> secret(secret_len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &secret_len) != 1) {
    // The partly written secret is wiped before returning.
    OPENSSL_cleanse(secret.data(), secret.size());
    return get_error(err_desc);
  }

  MdCtxPtr md(EVP_MD_CTX_new());
  auto key =
      std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(EVP_MD_get_size(EVP_sha256())));
  unsigned int key_len = 0;
  const bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md.get(), secret.data(), secret_len) == 1 &&
                  EVP_DigestFinal_ex(md.get(), key->data(), &key_len) == 1;
  // The raw secret is wiped whether or not hashing succeeded, before ok is checked.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!ok) {
    return get_error(err_desc);
  }
  // Set only at the end, so every earlier failure keeps the previous shared key.
  m_shared_key = std::move(key);
  return 0;
}

}  // namespace pxn
