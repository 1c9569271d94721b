// Keyed block ciphers that encrypt or decrypt a byte range into an output of
// the same length and keep their chaining state from call to call: AES, DES
// and Blowfish over OpenSSL. An object runs CBC while every call passes whole
// blocks and switches for good to the cipher's CFB mode (CFB-128 for AES,
// CFB-64 for DES and Blowfish; byte-granular, no padding) at the first call
// whose length is not a multiple of the block size. It keeps one vector for
// both directions, so one object serves one direction of one stream. The
// record protocol builds an AES object from its key exchange; DES and
// Blowfish are offered to applications.
//
// Every call reports failure: false when the cipher could not be set up or a
// step failed (logged at error level); the output then holds zeros.
#pragma once

#include <vorn/Export.h>

#include <cstddef>
#include <memory>

namespace vorn {

namespace detail {
struct CipherState;
}

class QRVQD_API SymmetricCipher {
 public:
  virtual size_t block_size() const = 0;
  virtual bool encrypt(const void* in, void* out, size_t len) = 0;
  virtual bool decrypt(const void* in, void* out, size_t len) = 0;
  virtual ~SymmetricCipher();
};

class QRVQD_API AES : public SymmetricCipher {
 public:
  static const size_t BLOCK_SIZE = 16;

  // key_bits is 128, 192 or 256; 16 bytes of _ivec are copied.
  AES(int key_bits, const void* key, const void* _ivec);
  ~AES() override;
  AES(const AES&) = delete;
  AES& operator=(const AES&) = delete;

  size_t block_size() const override { return BLOCK_SIZE; }
  bool encrypt(const void* in, void* out, size_t len) override;
  bool decrypt(const void* in, void* out, size_t len) override;

  // One-shot forms: CFB-128 when len is not a multiple of 16, else CBC. ivec
  // (16 bytes) is advanced for chaining a following call; ivec_ctx is the
  // position within the CFB block (null: start at 0, not kept).
  static bool encrypt(const void* in, void* out, size_t len, int key_bits, const void* key,
                      void* ivec, int* ivec_ctx);
  static bool decrypt(const void* in, void* out, size_t len, int key_bits, const void* key,
                      void* ivec, int* ivec_ctx);

 private:
  std::unique_ptr<detail::CipherState> m_state;
};

class QRVQD_API DES : public SymmetricCipher {
 public:
  static const size_t BLOCK_SIZE = 8;

  // 8 key bytes, parity not checked; a weak key is accepted with a warning.
  DES(const void* key, const void* _ivec);
  ~DES() override;
  DES(const DES&) = delete;
  DES& operator=(const DES&) = delete;

  size_t block_size() const override { return BLOCK_SIZE; }
  bool encrypt(const void* in, void* out, size_t len) override;
  bool decrypt(const void* in, void* out, size_t len) override;

  // One-shot forms (CFB-64 or CBC). The caller's 8-byte ivec is left
  // unchanged; ivec_ctx, when given, is updated.
  static bool encrypt(const void* in, void* out, size_t len, const void* key, void* ivec,
                      int* ivec_ctx);
  static bool decrypt(const void* in, void* out, size_t len, const void* key, void* ivec,
                      int* ivec_ctx);

  // Whether the 8 bytes are one of DES's weak or semi-weak keys.
  static bool is_weak_key(const void* key);

 private:
  std::unique_ptr<detail::CipherState> m_state;
};

class QRVQD_API Blowfish : public SymmetricCipher {
 public:
  static const size_t BLOCK_SIZE = 8;

  // key_bytes bytes of key; 8 bytes of _ivec are copied.
  Blowfish(int key_bytes, const void* key, const void* _ivec);
  ~Blowfish() override;
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  size_t block_size() const override { return BLOCK_SIZE; }
  bool encrypt(const void* in, void* out, size_t len) override;
  bool decrypt(const void* in, void* out, size_t len) override;

  // One-shot forms (CFB-64 or CBC); ivec (8 bytes) is advanced.
  static bool encrypt(const void* in, void* out, size_t len, int key_bytes, const void* key,
                      void* ivec, int* ivec_ctx);
  static bool decrypt(const void* in, void* out, size_t len, int key_bytes, const void* key,
                      void* ivec, int* ivec_ctx);

 private:
  std::unique_ptr<detail::CipherState> m_state;
};

}  // namespace vorn
