/*
 * Wraps OpenSSL EVP ciphers as AES, DES and Blowfish objects and as one-shot static calls, all
 * running with padding off. A length that is a multiple of the cipher block uses CBC; any other
 * length uses CFB, and the position within a CFB block is carried in ivec_ctx. Each object holds a
 * CipherState with four keyed contexts, CBC and CFB in each direction, sharing one chaining
 * vector. The one-shot calls build a single context per call. DES and Blowfish are fetched from a
 * separate library context that holds OpenSSL's legacy provider, and failures zero the output and
 * return false.
 */
#include <vorn/utils/encryption.h>

#include <vorn/Logger.h>
#include <vorn/private/openssl_error.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <cstring>
#include <string>

#include "util/UtilTexts.h"

namespace vorn {

namespace {

// Describes one algorithm: OpenSSL names for its CBC and CFB variants, whether it needs the legacy
// provider, whether its key length must be set explicitly, and its block size in bytes.
struct CipherKind {
  const char* cbc;
  const char* cfb;
  bool legacy;  // DES and Blowfish live in OpenSSL's legacy provider
  bool variable_key;
  size_t block;
};

const CipherKind kAes128 = {"AES-128-CBC", "AES-128-CFB", false, false, AES::BLOCK_SIZE};
const CipherKind kAes192 = {"AES-192-CBC", "AES-192-CFB", false, false, AES::BLOCK_SIZE};
const CipherKind kAes256 = {"AES-256-CBC", "AES-256-CFB", false, false, AES::BLOCK_SIZE};
const CipherKind kDes = {"DES-CBC", "DES-CFB", true, false, DES::BLOCK_SIZE};
const CipherKind kBlowfish = {"BF-CBC", "BF-CFB", true, true, Blowfish::BLOCK_SIZE};

// Any key size other than 128, 192 or 256 bits gives null, which callers turn into an
// unsupported-key-size failure.
const CipherKind* aes_kind(int key_bits) {
  switch (key_bits) {
    case 128:
      return &kAes128;
    case 192:
      return &kAes192;
    case 256:
      return &kAes256;
    default:
      return nullptr;
  }
}

// Logs the failed step with the queued OpenSSL error text and clears the queue so it does not
// carry into later calls. Always returns false, which lets callers write ok = call() ||
// fail(step).
bool fail(const char* step) {
  std::string text;
  unsigned long code = take_openssl_error(text, "", 0);
  ERR_clear_error();
  VORN_LOG(VORN_LOG_ERROR, UtilText::CIPHER_FAILED << step << (code ? ": " : "") << text);
  return false;
}

// The legacy ciphers are fetched from a library context of their own, so
// that loading the legacy provider changes nothing for the rest of the
// process (explicitly loading a provider into the default context would stop
// OpenSSL from loading its default provider there).
OSSL_LIB_CTX* legacy_context() {
  // Created once by static initialisation; if loading the provider fails, the null result is
  // cached too and later legacy calls fail without retrying.
  static OSSL_LIB_CTX* s_ctx = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx && !OSSL_PROVIDER_load(ctx, "legacy")) {
      fail(UtilText::STEP_LOADING_THE_LEGACY_PROVIDER);
      OSSL_LIB_CTX_free(ctx);
      ctx = nullptr;
    }
    return ctx;
  }();
  return s_ctx;
}

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Returns a context keyed for one mode and direction, or null after logging. The cipher is
// initialised before the key is given, so that Blowfish's key length can be set first. Padding is
// off so output length equals input length, and the vector is left for run() to set.
CtxPtr make_context(const CipherKind& kind, bool cfb, bool enc, const void* key, int key_len) {
  OSSL_LIB_CTX* libctx = nullptr;
  // AES fetches from the default context, passed as null; legacy kinds need the dedicated one.
  if (kind.legacy && !(libctx = legacy_context())) return nullptr;
  CipherPtr cipher(EVP_CIPHER_fetch(libctx, cfb ? kind.cfb : kind.cbc, nullptr));
  // The comma expression logs and then returns a null CtxPtr; CipherPtr releases the fetched
  // cipher on every path.
  if (!cipher) return fail(cfb ? kind.cfb : kind.cbc), nullptr;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(UtilText::STEP_ALLOCATING_A_CONTEXT), nullptr;
  const int e = enc ? 1 : 0;
  if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, e, nullptr) != 1)
    return fail(UtilText::STEP_INITIALISING_THE_CIPHER), nullptr;
  if (kind.variable_key && EVP_CIPHER_CTX_set_key_length(ctx.get(), key_len) != 1)
    return fail(UtilText::STEP_SETTING_THE_KEY_LENGTH), nullptr;
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return fail(UtilText::STEP_DISABLING_PADDING), nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, static_cast<const unsigned char*>(key), nullptr, e,
                         nullptr) != 1)
    return fail(UtilText::STEP_SETTING_THE_KEY), nullptr;
  return ctx;
}

// Runs len bytes through ctx starting from ivec / *num, and leaves the
// chaining state (vector and position within a CFB block) in them.
bool run(EVP_CIPHER_CTX* ctx, bool cfb, size_t block, const void* in, void* out, size_t len,
         unsigned char* ivec, int* num) {
  if (len == 0) return true;
  // Operation -1 keeps the direction chosen in make_context and only reloads the vector, so each
  // call starts from the stored chaining state.
  bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, ivec, -1, nullptr) == 1 ||
            fail(UtilText::STEP_SETTING_THE_VECTOR);
  if (ok && cfb)
    ok = EVP_CIPHER_CTX_set_num(ctx, *num) == 1 || fail(UtilText::STEP_SETTING_THE_POSITION);
  const unsigned char* src = static_cast<const unsigned char*>(in);
  unsigned char* dst = static_cast<unsigned char*>(out);
  // EVP counts in int; larger ranges go through in whole-block chunks.
  const size_t max_chunk = (INT_MAX / 2) / block * block;
  for (size_t done = 0; ok && done < len;) {
    const size_t chunk = len - done < max_chunk ? len - done : max_chunk;
    int outl = 0;
    // With padding off, each update must return exactly as many bytes as it took.
    ok = (EVP_CipherUpdate(ctx, dst + done, &outl, src + done, static_cast<int>(chunk)) == 1 &&
          static_cast<size_t>(outl) == chunk) ||
         fail(UtilText::STEP_PROCESSING_DATA);
    done += chunk;
  }
  // The vector after the last block is copied back so the next call continues the chain.
  if (ok)
    ok = EVP_CIPHER_CTX_get_updated_iv(ctx, ivec, block) == 1 ||
         fail(UtilText::STEP_READING_THE_VECTOR);
  if (ok && cfb) {
    const int n = EVP_CIPHER_CTX_get_num(ctx);
    ok = n >= 0 || fail(UtilText::STEP_READING_THE_POSITION);
    if (ok) *num = n;
  }
  // On any failure the whole output is zeroed, so partly processed data is never returned.
  if (!ok) std::memset(out, 0, len);
  return ok;
}

bool one_shot(const CipherKind* kind, bool enc, const void* in, void* out, size_t len,
              const void* key, int key_len, void* ivec, int* ivec_ctx, bool advance_ivec) {
  if (!kind) {
    std::memset(out, 0, len);
    return fail(UtilText::STEP_UNSUPPORTED_KEY_SIZE);
  }
  // Mode follows length: with a 16-byte block, 32 bytes use CBC and 33 bytes use CFB.
  const bool cfb = len % kind->block != 0;
  CtxPtr ctx = make_context(*kind, cfb, enc, key, key_len);
  if (!ctx) {
    std::memset(out, 0, len);
    return false;
  }
  // Works on a local copy, so a failed call leaves the caller's ivec and ivec_ctx unchanged.
  unsigned char iv[16];
  std::memcpy(iv, ivec, kind->block);
  int num = ivec_ctx ? *ivec_ctx : 0;
  const bool ok = run(ctx.get(), cfb, kind->block, in, out, len, iv, &num);
  // DES passes advance_ivec false, so its one-shot calls leave ivec as given; AES and Blowfish
  // write back the updated vector.
  if (ok && advance_ivec) std::memcpy(ivec, iv, kind->block);
  // The position is written back only in CFB mode.
  if (ok && cfb && ivec_ctx) *ivec_ctx = num;
  OPENSSL_cleanse(iv, sizeof iv);
  return ok;
}

}  // namespace

namespace detail {

// Key schedules for both modes and directions, and the one chaining state
// all four share.
struct CipherState {
  // One context per mode and direction, all keyed once at construction.
  CtxPtr cbc_enc, cbc_dec, cfb_enc, cfb_dec;
  size_t block = 0;
  // block bytes of chaining vector shared by all four contexts; ivec_ctx holds the CFB position
  // within a block.
  unsigned char ivec[16] = {};
  int ivec_ctx = 0;
  bool stream_mode = false;
  bool ok = false;

  // Each context is built only if the previous one succeeded, and ok becomes true only when all
  // four exist; a null kind leaves ok false.
  CipherState(const CipherKind* kind, const void* key, int key_len, const void* iv) {
    if (!kind) {
      fail(UtilText::STEP_UNSUPPORTED_KEY_SIZE);
      return;
    }
    block = kind->block;
    // Only block bytes of the initial vector are copied.
    std::memcpy(ivec, iv, block);
    cbc_enc = make_context(*kind, false, true, key, key_len);
    cbc_dec = cbc_enc ? make_context(*kind, false, false, key, key_len) : nullptr;
    cfb_enc = cbc_dec ? make_context(*kind, true, true, key, key_len) : nullptr;
    cfb_dec = cfb_enc ? make_context(*kind, true, false, key, key_len) : nullptr;
    ok = cfb_dec != nullptr;
  }
  ~CipherState() { OPENSSL_cleanse(ivec, sizeof ivec); }

  bool process(bool enc, const void* in, void* out, size_t len) {
    if (!ok) {
      std::memset(out, 0, len);
      return fail(UtilText::STEP_CIPHER_NOT_SET_UP);
    }
    // Once a length that isn't a block multiple is seen, stream_mode latches, and every later
    // call, even a block-aligned one, uses CFB so the position in ivec_ctx stays meaningful.
    if (stream_mode || len % block != 0) {
      stream_mode = true;
      return run((enc ? cfb_enc : cfb_dec).get(), true, block, in, out, len, ivec, &ivec_ctx);
    }
    return run((enc ? cbc_enc : cbc_dec).get(), false, block, in, out, len, ivec, &ivec_ctx);
  }
};

}  // namespace detail

SymmetricCipher::~SymmetricCipher() = default;

// --- AES ---------------------------------------------------------------------

AES::AES(int key_bits, const void* key, const void* _ivec)
    : m_state(new detail::CipherState(aes_kind(key_bits), key, key_bits / 8, _ivec)) {}
AES::~AES() = default;

bool AES::encrypt(const void* in, void* out, size_t len) {
  return m_state->process(true, in, out, len);
}
bool AES::decrypt(const void* in, void* out, size_t len) {
  return m_state->process(false, in, out, len);
}

// key_bits / 8 gives the key length in bytes, e.g. 256 bits gives 32.
bool AES::encrypt(const void* in, void* out, size_t len, int key_bits, const void* key, void* ivec,
                  int* ivec_ctx) {
  return one_shot(aes_kind(key_bits), true, in, out, len, key, key_bits / 8, ivec, ivec_ctx, true);
}
bool AES::decrypt(const void* in, void* out, size_t len, int key_bits, const void* key, void* ivec,
                  int* ivec_ctx) {
  return one_shot(aes_kind(key_bits), false, in, out, len, key, key_bits / 8, ivec, ivec_ctx, true);
}

// --- DES ---------------------------------------------------------------------

namespace {

// DES's four weak and twelve semi-weak keys, with odd parity.
const unsigned char kWeakKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

}  // namespace

// All eight bytes are compared exactly, so a key whose parity bits differ from a listed key's is
// not reported.
bool DES::is_weak_key(const void* key) {
  for (const auto& weak : kWeakKeys)
    if (std::memcmp(weak, key, sizeof weak) == 0) return true;
  return false;
}

DES::DES(const void* key, const void* _ivec) {
  // A weak key only triggers a warning; the object is still built with it.
  if (is_weak_key(key)) VORN_LOG(VORN_LOG_WARN, UtilText::WEAK_DES_KEY);
  m_state.reset(new detail::CipherState(&kDes, key, 8, _ivec));
}
DES::~DES() = default;

bool DES::encrypt(const void* in, void* out, size_t len) {
  return m_state->process(true, in, out, len);
}
bool DES::decrypt(const void* in, void* out, size_t len) {
  return m_state->process(false, in, out, len);
}

bool DES::encrypt(const void* in, void* out, size_t len, const void* key, void* ivec,
                  int* ivec_ctx) {
  return one_shot(&kDes, true, in, out, len, key, 8, ivec, ivec_ctx, false);
}
bool DES::decrypt(const void* in, void* out, size_t len, const void* key, void* ivec,
                  int* ivec_ctx) {
  return one_shot(&kDes, false, in, out, len, key, 8, ivec, ivec_ctx, false);
}

// --- Blowfish ----------------------------------------------------------------

Blowfish::Blowfish(int key_bytes, const void* key, const void* _ivec)
    : m_state(
          new detail::CipherState(key_bytes > 0 ? &kBlowfish : nullptr, key, key_bytes, _ivec)) {}
Blowfish::~Blowfish() = default;

bool Blowfish::encrypt(const void* in, void* out, size_t len) {
  return m_state->process(true, in, out, len);
}
bool Blowfish::decrypt(const void* in, void* out, size_t len) {
  return m_state->process(false, in, out, len);
}

// A key_bytes of zero or less maps to a null kind, so the call fails as an unsupported key size.
bool Blowfish::encrypt(const void* in, void* out, size_t len, int key_bytes, const void* key,
                       void* ivec, int* ivec_ctx) {
  return one_shot(key_bytes > 0 ? &kBlowfish : nullptr, true, in, out, len, key, key_bytes, ivec,
                  ivec_ctx, true);
}
bool Blowfish::decrypt(const void* in, void* out, size_t len, int key_bytes, const void* key,
                       void* ivec, int* ivec_ctx) {
  return one_shot(key_bytes > 0 ? &kBlowfish : nullptr, false, in, out, len, key, key_bytes, ivec,
                  ivec_ctx, true);
}

}  // namespace vorn
