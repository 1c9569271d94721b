// The framework's own MD5 (RFC 1321) and SHA-256 (FIPS 180-2) with the
// classic init / update / final interface. Services derive version and
// deployment identifiers with MD5, the HTTP service seeds its random numbers
// with it, and the record protocol's user map checks credentials with
// SHA-256. Outputs are bit-for-bit those of the standards.
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <cstdint>

namespace vorn {

struct QRVQD_API MD5_CTX {
  static const size_t hash_size = 16;
  static const size_t block_size = 64;

  uint32_t A, B, C, D;
  uint32_t Nl, Nh;    // message length in bits, low and high words
  uint32_t data[16];  // pending partial block (bytes)
  uint32_t num;       // bytes pending in data

  int init();
  int update(const void* d, size_t len);
  int final(unsigned char* md);
};

struct QRVQD_API SHA256_CTX {
  static const size_t hash_size = 32;
  static const size_t block_size = 64;

  uint32_t h[8];
  uint32_t Nl, Nh;
  uint32_t data[16];
  uint32_t num;
  uint32_t md_len;  // digest bytes to produce; 32 after init

  int init();
  int update(const void* d, size_t len);
  int final(unsigned char* md);
};

// All return 1.
QRVQD_API int MD5_Init(MD5_CTX* c);
QRVQD_API int MD5_Update(MD5_CTX* c, const void* data, size_t len);
// Writes 16 bytes to md. The context must be initialised again before reuse.
QRVQD_API int MD5_Final(unsigned char* md, MD5_CTX* c);
// Processes one 64-byte block directly, outside the length count.
QRVQD_API void MD5_Transform(MD5_CTX* c, const unsigned char* block);
// One-shot digest into md, or into a shared static buffer when md is null
// (not reentrant then). Returns the buffer used.
QRVQD_API unsigned char* MD5(const unsigned char* d, size_t n, unsigned char* md);

QRVQD_API int SHA256_Init(SHA256_CTX* c);
QRVQD_API int SHA256_Update(SHA256_CTX* c, const void* data, size_t len);
// Writes md_len bytes (whole words, at most 32) to md; 0 when md_len
// exceeds 32, else 1. The context must be initialised again before reuse.
QRVQD_API int SHA256_Final(unsigned char* md, SHA256_CTX* c);
QRVQD_API void SHA256_Transform(SHA256_CTX* c, const unsigned char* block);
QRVQD_API unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md);

// Block functions over num consecutive 64-byte blocks of message bytes.
QRVQD_API void md5_block_data_order(MD5_CTX* c, const void* p, size_t num);
QRVQD_API void sha256_block_data_order(SHA256_CTX* c, const void* p, size_t num);
// The same over blocks already given as sixteen host-order 32-bit words.
QRVQD_API void sha256_block_host_order(SHA256_CTX* c, const void* p, size_t num);

}  // namespace vorn
