/*
 * Implements MD5 and SHA-256 in portable C++ behind an Init/Update/Final interface. Both digests
 * share md_update, which counts message bits in the Nh:Nl pair, tops up a 64-byte pending block in
 * c->data and hands whole blocks to a per-algorithm block function. At the end, md_pad appends the
 * 0x80 marker, zeros and the 64-bit length before the last block. MD5 reads message words and
 * writes its digest little-endian, while SHA-256 uses big-endian for both. Calls must go Init, any
 * number of Updates, then Final, and the one-shot MD5 and SHA256 functions and the CTX member
 * wrappers keep that order.
 */
#include <vorn/private/qrv_crypt_hash.h>

#include <cstring>

namespace vorn {

namespace {

// Rotations need 0 < n < 32, since a shift by 32 is undefined; every call in this file passes a
// constant in that range.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Builds a 32-bit word from four bytes whatever the host byte order is; for bytes 01 02 03 04,
// load_le gives 0x04030201 and load_be gives 0x01020304.
inline uint32_t load_le(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load_be(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
// Inverse of the loads: store_le writes the low byte first, store_be the high byte first.
inline void store_le(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline void store_be(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The Merkle-Damgard framing both digests share: length count, pending
// partial block, whole blocks straight from the caller's memory.
template <class Ctx, void (*Block)(Ctx*, const void*, size_t)>
void md_update(Ctx* c, const void* data_, size_t len) {
  // An empty update changes neither the bit count nor the pending block.
  if (len == 0) return;
  const unsigned char* data = static_cast<const unsigned char*>(data_);
  // The bit count is kept as two 32-bit halves; recombining them lets the 64-bit add carry from Nl
  // into Nh. Example: Nl=0xFFFFFFF8, Nh=0, len=1 gives 0x100000000, so Nl becomes 0 and Nh 1.
  // Counts wrap modulo 2^64 bits.
  const uint64_t bits = ((uint64_t(c->Nh) << 32) | c->Nl) + (uint64_t(len) << 3);
  c->Nl = static_cast<uint32_t>(bits);
  c->Nh = static_cast<uint32_t>(bits >> 32);

  // c->num is the number of bytes already waiting in c->data, always below 64 between calls.
  unsigned char* pending = reinterpret_cast<unsigned char*>(c->data);
  if (c->num != 0) {
    const size_t room = 64 - c->num;
    // Not enough input to finish the pending block, so it is appended and kept; e.g. num=60, len=3
    // leaves num=63.
    if (len < room) {
      std::memcpy(pending + c->num, data, len);
      c->num += static_cast<uint32_t>(len);
      return;
    }
    // The pending block is filled to 64 bytes and compressed before any further input, so blocks
    // stay in message order.
    std::memcpy(pending + c->num, data, room);
    Block(c, pending, 1);
    c->num = 0;
    data += room;
    len -= room;
  }
  if (len >= 64) {
    // Whole blocks are compressed straight from the caller's buffer, and the mask skips exactly
    // len/64*64 bytes; e.g. len=150 processes two blocks and leaves 22.
    Block(c, data, len / 64);
    data += len & ~size_t(63);
    len &= 63;
  }
  // A tail under 64 bytes goes into the now empty pending block for the next update or the final
  // padding.
  if (len) {
    std::memcpy(pending, data, len);
    c->num = static_cast<uint32_t>(len);
  }
}

// Pads with one 0x80 byte, zeros up to byte 56 of a block, then the 8-byte bit length.
// BigEndianLength writes Nh first, big-endian, as SHA-256 reads it; otherwise Nl comes first,
// little-endian, as MD5 reads it.
template <class Ctx, void (*Block)(Ctx*, const void*, size_t), bool BigEndianLength>
void md_pad(Ctx* c) {
  unsigned char* pending = reinterpret_cast<unsigned char*>(c->data);
  size_t n = c->num;
  pending[n++] = 0x80;
  // No room for the 8-byte length after the marker, so this block is zero-filled and compressed
  // and the length goes in a fresh one. E.g. num=56 gives n=57 and two blocks; num=55 gives n=56
  // and fits in one.
  if (n > 56) {
    std::memset(pending + n, 0, 64 - n);
    Block(c, pending, 1);
    n = 0;
  }
  std::memset(pending + n, 0, 56 - n);
  if (BigEndianLength) {
    store_be(pending + 56, c->Nh);
    store_be(pending + 60, c->Nl);
  } else {
    store_le(pending + 56, c->Nl);
    store_le(pending + 60, c->Nh);
  }
  Block(c, pending, 1);
  // The pending bytes are zeroed so no message data stays in the context once the digest is taken.
  c->num = 0;
  std::memset(pending, 0, 64);
}

// --- MD5 -------------------------------------------------------------------

const uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Left-rotation amounts for each of the 64 steps: four values per round, repeated across the
// round's 16 steps.
const int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Compresses one 64-byte block into A..D. Each step picks a boolean function by round and a
// message word index g of i, 5i+1, 3i+5 or 7i, all mod 16; e.g. step 17 uses word (85+1)&15 = 6.
void md5_block(MD5_CTX* c, const unsigned char* p) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le(p + 4 * i);
  uint32_t a = c->A, b = c->B, cc = c->C, d = c->D;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & cc) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & cc);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ cc ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = cc ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // Shifts the four working registers: the new b is the mixed value and the old d moves round to
    // a.
    const uint32_t t = d;
    d = cc;
    cc = b;
    b = b + rotl(a + f + kMd5T[i] + x[g], kMd5S[i]);
    a = t;
  }
  // Feed-forward: the block's result is added to the chaining values it started from.
  c->A += a;
  c->B += b;
  c->C += cc;
  c->D += d;
}

// --- SHA-256 ---------------------------------------------------------------

const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Runs SHA-256 compression on sixteen host-order words. The first loop expands them to a 64-word
// schedule, each new word built from words i-16, i-15, i-7 and i-2. The 64 rounds then mix the
// schedule into a..h, and the result is added to c->h.
void sha256_words(SHA256_CTX* c, const uint32_t* in) {
  uint32_t w[64];
  // 64 bytes are the sixteen input words; entries 16..63 are computed below.
  std::memcpy(w, in, 64);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3];
  uint32_t e = c->h[4], f = c->h[5], g = c->h[6], h = c->h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & cc) ^ (b & cc));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = cc;
    cc = b;
    b = a;
    a = t1 + t2;
  }
  c->h[0] += a;
  c->h[1] += b;
  c->h[2] += cc;
  c->h[3] += d;
  c->h[4] += e;
  c->h[5] += f;
  c->h[6] += g;
  c->h[7] += h;
}

}  // namespace

// Processes num consecutive 64-byte blocks; md_update and md_pad use it as MD5's Block function.
void md5_block_data_order(MD5_CTX* c, const void* p, size_t num) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < num; ++i, b += 64) md5_block(c, b);
}

// Each block's words are read big-endian, so the digest does not depend on host byte order.
void sha256_block_data_order(SHA256_CTX* c, const void* p, size_t num) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < num; ++i, b += 64) {
    uint32_t w[16];
    for (int j = 0; j < 16; ++j) w[j] = load_be(b + 4 * j);
    sha256_words(c, w);
  }
}

// Takes each block as sixteen words already in host order and copies them without byte swapping,
// bypassing load_be.
void sha256_block_host_order(SHA256_CTX* c, const void* p, size_t num) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < num; ++i, b += 64) {
    uint32_t w[16];
    std::memcpy(w, b, 64);
    sha256_words(c, w);
  }
}

int MD5_Init(MD5_CTX* c) {
  // Zeroing clears the bit count and the pending length before the standard initial chaining
  // values are set.
  std::memset(c, 0, sizeof(*c));
  c->A = 0x67452301;
  c->B = 0xefcdab89;
  c->C = 0x98badcfe;
  c->D = 0x10325476;
  return 1;
}

int MD5_Update(MD5_CTX* c, const void* data, size_t len) {
  md_update<MD5_CTX, md5_block_data_order>(c, data, len);
  return 1;
}

// The digest is A, B, C and D, each written little-endian, so md must hold 16 bytes.
int MD5_Final(unsigned char* md, MD5_CTX* c) {
  md_pad<MD5_CTX, md5_block_data_order, false>(c);
  store_le(md, c->A);
  store_le(md + 4, c->B);
  store_le(md + 8, c->C);
  store_le(md + 12, c->D);
  return 1;
}

// Compresses one raw 64-byte block into the state without touching the bit count or the pending
// buffer.
void MD5_Transform(MD5_CTX* c, const unsigned char* block) { md5_block(c, block); }

unsigned char* MD5(const unsigned char* d, size_t n, unsigned char* md) {
  // With a null md the result goes to a static buffer shared by every call and overwritten by the
  // next one.
  static unsigned char s_md[MD5_CTX::hash_size];
  if (!md) md = s_md;
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, d, n);
  MD5_Final(md, &c);
  return md;
}

int SHA256_Init(SHA256_CTX* c) {
  static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memset(c, 0, sizeof(*c));
  std::memcpy(c->h, iv, sizeof(iv));
  // md_len sets how many digest bytes Final writes; Init sets the full SHA-256 size.
  c->md_len = SHA256_CTX::hash_size;
  return 1;
}

int SHA256_Update(SHA256_CTX* c, const void* data, size_t len) {
  md_update<SHA256_CTX, sha256_block_data_order>(c, data, len);
  return 1;
}

int SHA256_Final(unsigned char* md, SHA256_CTX* c) {
  md_pad<SHA256_CTX, sha256_block_data_order, true>(c);
  // Checked after padding, so an oversized md_len still leaves the context padded but writes
  // nothing and returns 0.
  if (c->md_len > SHA256_CTX::hash_size) return 0;
  // Writes md_len/4 words big-endian; any remainder of md_len below a multiple of 4 is not
  // written.
  for (uint32_t i = 0; i < c->md_len / 4; ++i) store_be(md + 4 * i, c->h[i]);
  return 1;
}

void SHA256_Transform(SHA256_CTX* c, const unsigned char* block) {
  sha256_block_data_order(c, block, 1);
}

unsigned char* SHA256(const unsigned char* d, size_t n, unsigned char* md) {
  static unsigned char s_md[SHA256_CTX::hash_size];
  if (!md) md = s_md;
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, d, n);
  SHA256_Final(md, &c);
  return md;
}

// The member forms forward to the C-style functions with this as the context and keep their call
// order and return values.
int MD5_CTX::init() { return MD5_Init(this); }
int MD5_CTX::update(const void* d, size_t len) { return MD5_Update(this, d, len); }
int MD5_CTX::final(unsigned char* md) { return MD5_Final(md, this); }
int SHA256_CTX::init() { return SHA256_Init(this); }
int SHA256_CTX::update(const void* d, size_t len) { return SHA256_Update(this, d, len); }
int SHA256_CTX::final(unsigned char* md) { return SHA256_Final(md, this); }

}  // namespace vorn
