// The consumer's half of the elliptic-curve Diffie-Hellman agreement
// (secp521r1) with the authentication server.
//
// The authentication handshake makes one instance per authentication:
// generate_keys, public_key (sent to the server as 266 upper-case hex digits
// of the uncompressed point), derive_secret from the server's public key
// text; shared_key then holds SHA-256 of the agreed secret, the 32-byte key of
// the message cipher. Results are 0 or the OpenSSL error code, with its text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vorn/Export.h>

struct evp_pkey_st;

namespace pxn {

class QRVQD_API DHWrapper {
 public:
  using evp_pkey_ptr = std::shared_ptr<evp_pkey_st>;
  using data_ptr = std::shared_ptr<std::vector<uint8_t>>;

  DHWrapper();
  ~DHWrapper();

  unsigned long generate_keys(std::string& err_desc);
  unsigned long public_key(std::string& public_key, std::string& err_desc);
  unsigned long derive_secret(const std::string& peer_key, std::string& err_desc);
  data_ptr shared_key() { return m_shared_key; }

 private:
  friend class DHWrapperTestAccess;  // installs a fixed key pair for known-answer tests

  unsigned long get_error(std::string& err_desc);

  evp_pkey_ptr m_keys;
  data_ptr m_shared_key;
};

}  // namespace pxn
