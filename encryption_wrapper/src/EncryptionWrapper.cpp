#include "EncryptionWrapper.h"

#include <memory>
#include <cctype>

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

}  // namespace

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
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return get_error(err_desc);
  }
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  key_type iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return get_error(err_desc);
  }
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, m_shared_key.data(), iv.data()) != 1) {
    return get_error(err_desc);
  }
  const size_t n = data.size();
  const size_t block = static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(ctx.get()));
  data_type out(block * (n / block + 1), 0);
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &written,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(n)) != 1) {
    return get_error(err_desc);
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_len) != 1) {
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
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return get_error(err_desc);
  }
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, m_shared_key.data(), iv.data()) !=
      1) {
    return get_error(err_desc);
  }
  // One spare block: the update may hold back the last block until final.
  data_type out(encrypted.size() + kIvSize, 0);
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, encrypted.data(),
                        static_cast<int>(encrypted.size())) != 1) {
    return get_error(err_desc);
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_len) != 1) {
    return get_error(err_desc);
  }
  data_out.assign(reinterpret_cast<const char*>(out.data()),
                  static_cast<size_t>(written + final_len));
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
