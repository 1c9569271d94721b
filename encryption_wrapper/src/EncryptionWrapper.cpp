#include "EncryptionWrapper.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vorn/private/openssl_error.h>

#include "EncryptionTexts.h"

namespace pxn {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 16;

constexpr unsigned long kUnknownErrorCode = 2;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// A context keyed with `key`, kept between calls of one direction.
struct KeyedContext {
  CtxPtr ctx;
  uint8_t key[kKeySize];
  bool keyed = false;
  // Plaintext lands here first, so a caller's string is left as it was
  // when a decryption fails; on success the two strings trade places, so
  // a caller that reuses its string lends its buffer for the next call and
  // nothing is copied.
  std::string scratch;

  KeyedContext() = default;
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;
  ~KeyedContext() {
    OPENSSL_cleanse(key, sizeof key);
    scratch.resize(scratch.capacity());
    if (!scratch.empty()) OPENSSL_cleanse(&scratch[0], scratch.size());
  }

  // Sets the IV, and the cipher and key unless they are already set.
  bool init(bool encrypt, const uint8_t* k, const uint8_t* iv) {
    if (!ctx) ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    const bool same = keyed && std::memcmp(key, k, kKeySize) == 0;
    keyed = false;
    const int rc = same ? EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, encrypt)
                        : EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, iv, encrypt);
    if (rc != 1) return false;
    std::memcpy(key, k, kKeySize);
    keyed = true;
    return true;
  }
  // After a failed step the context is keyed afresh on its next use.
  void forget() { keyed = false; }
};

// Either the wrapper's kept context, marked busy, or a fresh one when
// another thread has it. The fresh one is built only then: a lease of the
// kept context costs one atomic exchange and one store.
class ContextLease {
 public:
  ContextLease(std::atomic<bool>& busy, KeyedContext& kept) : m_busy(busy) {
    m_held = !busy.exchange(true, std::memory_order_acquire);
    if (m_held) {
      m_use = &kept;
    } else {
      m_own.emplace();
      m_use = &*m_own;
    }
  }
  ~ContextLease() {
    if (m_held) m_busy.store(false, std::memory_order_release);
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  KeyedContext& operator*() { return *m_use; }
  KeyedContext* operator->() { return m_use; }

 private:
  std::atomic<bool>& m_busy;
  bool m_held;
  std::optional<KeyedContext> m_own;
  KeyedContext* m_use;
};

}  // namespace

struct EncryptionWrapper::Contexts {
  std::atomic<bool> encrypt_busy{false};
  KeyedContext encrypt;
  std::atomic<bool> decrypt_busy{false};
  KeyedContext decrypt;
};

EncryptionWrapper::EncryptionWrapper() : m_contexts(new Contexts) {}

EncryptionWrapper::EncryptionWrapper(const key_type& key)
    : m_shared_key(key), m_contexts(new Contexts) {}

EncryptionWrapper::EncryptionWrapper(const EncryptionWrapper& other)
    : m_shared_key(other.m_shared_key), m_contexts(new Contexts) {}

EncryptionWrapper& EncryptionWrapper::operator=(const EncryptionWrapper& other) {
  m_shared_key = other.m_shared_key;
  return *this;
}

EncryptionWrapper::~EncryptionWrapper() { delete m_contexts; }

unsigned long EncryptionWrapper::get_error(std::string& err_desc) const {
  return vorn::take_openssl_error(err_desc, EncryptionText::UNKNOWN_ERROR, kUnknownErrorCode);
}

unsigned long EncryptionWrapper::check_key(std::string& err_desc) const {
  if (m_shared_key.empty()) {
    err_desc = EncryptionText::EMPTY_KEY;
    return 1;
  }
  // OpenSSL reads exactly 32 key bytes: a shorter key would be read past its end.
  if (m_shared_key.size() != kKeySize) {
    err_desc = EncryptionText::BAD_KEY_SIZE;
    return 1;
  }
  return 0;
}

unsigned long EncryptionWrapper::encrypt(const std::string& data, data_type& encrypted_out,
                                         key_type& iv_out, std::string& err_desc) const {
  return encrypt(data, encrypted_out, iv_out, err_desc, AES_256_CBC);
}

unsigned long EncryptionWrapper::encrypt(const std::string& data, data_type& encrypted_out,
                                         key_type& iv_out, std::string& err_desc, Mode) const {
  if (unsigned long rc = check_key(err_desc)) {
    return rc;
  }
  key_type iv(kIvSize);
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return get_error(err_desc);
  }
  ContextLease ctx(m_contexts->encrypt_busy, m_contexts->encrypt);
  if (!ctx->init(true, m_shared_key.data(), iv.data())) {
    return get_error(err_desc);
  }
  const size_t n = data.size();
  const size_t block = kIvSize;  // the AES block
  data_type out(block * (n / block + 1), 0);
  int written = 0;
  if (EVP_EncryptUpdate(ctx->ctx.get(), out.data(), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(n)) != 1) {
    ctx->forget();
    return get_error(err_desc);
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx->ctx.get(), out.data() + written, &final_len) != 1) {
    ctx->forget();
    return get_error(err_desc);
  }
  encrypted_out = std::move(out);
  iv_out = std::move(iv);
  return 0;
}

unsigned long EncryptionWrapper::decrypt(const data_type& encrypted, const key_type& iv,
                                         std::string& data_out, std::string& err_desc) const {
  return decrypt(encrypted, iv, data_out, err_desc, AES_256_CBC);
}

unsigned long EncryptionWrapper::decrypt(const data_type& encrypted, const key_type& iv,
                                         std::string& data_out, std::string& err_desc, Mode) const {
  if (unsigned long rc = check_key(err_desc)) {
    return rc;
  }
  // OpenSSL reads exactly 16 IV bytes; the IV arrives from the network.
  if (iv.size() != kIvSize) {
    err_desc = EncryptionText::BAD_IV_SIZE;
    return 1;
  }
  ContextLease ctx(m_contexts->decrypt_busy, m_contexts->decrypt);
  if (!ctx->init(false, m_shared_key.data(), iv.data())) {
    return get_error(err_desc);
  }
  // One spare block: the update may hold back the last block until final.
  std::string& out = ctx->scratch;
  out.resize(encrypted.size() + kIvSize);
  unsigned char* plain = reinterpret_cast<unsigned char*>(&out[0]);
  int written = 0;
  if (EVP_DecryptUpdate(ctx->ctx.get(), plain, &written, encrypted.data(),
                        static_cast<int>(encrypted.size())) != 1) {
    ctx->forget();
    return get_error(err_desc);
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx->ctx.get(), plain + written, &final_len) != 1) {
    ctx->forget();
    return get_error(err_desc);
  }
  out.resize(static_cast<size_t>(written + final_len));
  data_out.swap(out);
  return 0;
}

std::string EncryptionWrapper::bytes_to_hex(const data_type& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

EncryptionWrapper::data_type EncryptionWrapper::hex_to_bytes(const std::string& hex_string) {
  data_type out;
  if (hex_string.size() < 2) {
    return out;
  }
  // Pairs are read as from one text stream: characters a read leaves behind
  // come before the next pair, and once a read fails (no hex digit where a
  // number must start) every later pair reads as 0.
  std::string pending;
  bool failed = false;
  for (size_t off = 0; off + 1 < hex_string.size(); off += 2) {
    unsigned value = 0;
    if (!failed) {
      pending.append(hex_string, off, 2);
      size_t i = 0;
      while (i < pending.size() && std::isspace(static_cast<unsigned char>(pending[i]))) {
        ++i;
      }
      if (i == pending.size() || !std::isxdigit(static_cast<unsigned char>(pending[i]))) {
        failed = true;
      } else {
        for (; i < pending.size() && std::isxdigit(static_cast<unsigned char>(pending[i])); ++i) {
          const char c = pending[i];
          const unsigned d = std::isdigit(static_cast<unsigned char>(c))
                                 ? unsigned(c - '0')
                                 : unsigned((c | 0x20) - 'a' + 10);
          value = (value << 4) | d;
        }
        pending.erase(0, i);
      }
    }
    out.push_back(static_cast<uint8_t>(value & 0xFF));
  }
  return out;
}

}  // namespace pxn
