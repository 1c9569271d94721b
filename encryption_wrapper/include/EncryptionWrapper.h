// AES-256-CBC message cipher of the consumer's connection to the feed servers.
//
// The connection state sets the 32-byte key agreed by the key exchange; the
// control channel encrypts every request with it and the command engine
// decrypts the one-time topics the servers grant. Each encryption draws a
// fresh random 16-byte IV. Results are 0 on success, 1 when no usable key is
// set, otherwise the OpenSSL error code of the failing step (text in err_desc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vorn/Export.h>

namespace pxn {

class QRVQD_API EncryptionWrapper {
 public:
  using key_type = std::vector<uint8_t>;
  using data_type = std::vector<uint8_t>;

  // The mode is accepted for interface compatibility; every call uses AES-256-CBC.
  enum Mode : uint32_t { AES_256_CBC = 0, CHACHA20 = 1 };

  EncryptionWrapper();
  explicit EncryptionWrapper(const key_type& key);
  // Copies carry the key; each wrapper keeps cipher contexts of its own.
  EncryptionWrapper(const EncryptionWrapper& other);
  EncryptionWrapper& operator=(const EncryptionWrapper& other);
  ~EncryptionWrapper();

  void set_key(const key_type& key) { m_shared_key = key; }
  const key_type& get_key() const { return m_shared_key; }

  unsigned long encrypt(const std::string& data, data_type& encrypted_out, key_type& iv_out,
                        std::string& err_desc) const;
  unsigned long encrypt(const std::string& data, data_type& encrypted_out, key_type& iv_out,
                        std::string& err_desc, Mode mode) const;
  unsigned long decrypt(const data_type& encrypted, const key_type& iv, std::string& data_out,
                        std::string& err_desc) const;
  unsigned long decrypt(const data_type& encrypted, const key_type& iv, std::string& data_out,
                        std::string& err_desc, Mode mode) const;

  static data_type hex_to_bytes(const std::string& hex_string);
  static std::string bytes_to_hex(const data_type& bytes);

 private:
  unsigned long get_error(std::string& err_desc) const;
  unsigned long check_key(std::string& err_desc) const;

  // Cipher contexts keyed once and reused while the key stays the same, so a
  // call sets only its IV; a call that finds them busy on another thread
  // uses a context of its own.
  struct Contexts;
  key_type m_shared_key;
  Contexts* m_contexts;
};

}  // namespace pxn
