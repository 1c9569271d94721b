// Number parsers and hex decoding over arbitrary bytes: they must never read
// past the given size (the input is copied into an exact-size heap block so a
// sanitizer sees any over-read) and the parsers must agree with each other
// where their ranges overlap. A plain decimal text (an optional sign, digits
// and one point, at most 19 digits) reads as the system library reads it.
#include <vorn/utils/string_utils.h>

#include <charconv>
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
    char want[21];
    const size_t n = vorn::itoa(out, static_cast<uint64_t>(expected));
    const std::to_chars_result r = std::to_chars(want, want + 20, expected);
    if (n != static_cast<size_t>(r.ptr - want) || std::memcmp(out, want, n) != 0 || out[n] != 0)
      std::abort();
  }

  size_t points = 0, count = 0;
  bool plain = size != 0 && size <= 21;
  for (size_t i = 0; plain && i < size; ++i) {
    if (c[i] == '.')
      ++points;
    else if (c[i] >= '0' && c[i] <= '9')
      ++count;
    else
      plain = i == 0 && (c[i] == '-' || c[i] == '+');
  }
  if (plain && points == 1 && count != 0 && count <= 19) {
    char buf[32];
    std::memcpy(buf, c, size);
    buf[size] = 0;
    const double want = std::strtod(buf, nullptr);
    const double got = vorn::fast_atof(c, size);
    if (std::memcmp(&want, &got, sizeof got) != 0) std::abort();
  }
  return 0;
}
