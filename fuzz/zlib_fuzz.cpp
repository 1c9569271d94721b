// Inflate wrappers over arbitrary bytes: no crash, no over-read, no hang, and
// the output limit is always respected. The first byte picks the mode.
#include <vorn/utils/compression.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  constexpr size_t k_limit = 1 << 20;

  vorn::DynBuffer out(64);
  vorn::zlib_inflate(data, static_cast<unsigned>(size), out, (mode & 1) != 0, k_limit);
  if (out.size() > k_limit) std::abort();

  // The same bytes in two pieces through the streaming and accumulating forms.
  const size_t split = size == 0 ? 0 : (mode >> 1) % (size + 1);
  vorn::ZlibStreamInflate inf;
  if (inf.initialize((mode & 2) != 0) == 0) {
    vorn::DynBuffer s(64);
    if (inf.inflate(data, static_cast<unsigned>(split), s, k_limit) == 0)
      inf.inflate(data + split, static_cast<unsigned>(size - split), s, k_limit);
    if (s.size() > 2 * k_limit) std::abort();
    inf.cleanup();
  }
  vorn::ZlibDecompressor d(k_limit);
  if (d.decompress(data, split) == 0) d.decompress(data + split, size - split);
  if (d.data().size() > k_limit) std::abort();
  return 0;
}
