// The message cipher over received bytes: hex decoding of any text, and
// decryption of any cipher text and IV under a fixed key. A decryption
// either fails with a reason or gives plain text that encrypts back.
#include <EncryptionWrapper.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pxn::EncryptionWrapper cipher(pxn::EncryptionWrapper::key_type(32, 0x5a));
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const pxn::EncryptionWrapper::data_type bytes = pxn::EncryptionWrapper::hex_to_bytes(text);
  if (bytes.size() > text.size() / 2 + 1) std::abort();
  // The first byte splits the rest into IV and cipher text.
  const size_t iv_len = data[0] % 33;
  const size_t cut = iv_len < text.size() ? iv_len : text.size();
  const pxn::EncryptionWrapper::key_type iv(text.begin(), text.begin() + static_cast<long>(cut));
  const pxn::EncryptionWrapper::data_type enc(text.begin() + static_cast<long>(cut), text.end());
  std::string plain, err;
  if (cipher.decrypt(enc, iv, plain, err) == 0) {
    if (plain.size() > enc.size()) std::abort();
    pxn::EncryptionWrapper::data_type again;
    pxn::EncryptionWrapper::key_type iv2;
    std::string plain2;
    if (cipher.encrypt(plain, again, iv2, err) != 0 ||
        cipher.decrypt(again, iv2, plain2, err) != 0 || plain2 != plain)
      std::abort();
  } else if (err.empty()) {
    std::abort();
  }
  // A bad key is refused, whatever the data.
  pxn::EncryptionWrapper keyless;
  if (keyless.decrypt(enc, iv, plain, err) == 0) std::abort();
  return 0;
}
