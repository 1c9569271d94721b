// Number parsers and hex decoding over arbitrary bytes: they must never read
// past the given size (the input is copied into an exact-size heap block so a
// sanitizer sees any over-read) and the parsers must agree with each other
// where their ranges overlap.
#include <vorn/utils/string_utils.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(text.get(), data, size);
  const char* c = text.get();

  (void)vorn::fast_atoui32(c, size);
  (void)vorn::fast_atoui64(c, size);
  (void)vorn::fast_atoi32(c, size);
  (void)vorn::fast_atoi64(c, size);
  (void)vorn::fast_atof(c, size);

  std::unique_ptr<unsigned char[]> bin(new unsigned char[size / 2 + 1]);
  const bool ok = vorn::hex_to_binary(bin.get(), c, size);
  if (ok && vorn::to_hex_lower(bin.get(), size / 2).size() != size) std::abort();

  // Pure digit strings of sane length must parse exactly.
  bool digits = size != 0 && size <= 18;
  for (size_t i = 0; digits && i < size; ++i) digits = c[i] >= '0' && c[i] <= '9';
  if (digits) {
    char buf[32];
    std::memcpy(buf, c, size);
    buf[size] = 0;
    const unsigned long long expected = std::strtoull(buf, nullptr, 10);
    if (vorn::fast_atoui64(c, size) != expected) std::abort();
    if (static_cast<double>(vorn::fast_atoi64(c, size)) != vorn::fast_atof(c, size)) std::abort();
    char out[21];
    if (vorn::itoa(out, static_cast<uint64_t>(expected)) == 0) std::abort();
    if (std::strtoull(out, nullptr, 10) != expected) std::abort();
  }
  return 0;
}
