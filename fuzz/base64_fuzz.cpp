// Base64 decoding of arbitrary bytes: must never write past the documented
// output bound, never read past size, and re-encoding what it decoded must
// decode to the same bytes again.
#include <vorn/Logger.h>
#include <vorn/utils/base64.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  // Exactly sized heap copies let the sanitizers catch any overrun.
  std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> out((size + 3) / 4 * 3);
  size_t n = vorn::base64_decode(out.data(), in.data(), in.size());
  if (n > out.size()) std::abort();

  std::vector<char> text(vorn::base64_encode_size(n, true));
  if (vorn::base64_encode(text.data(), out.data(), n, true) != text.size()) std::abort();
  std::vector<uint8_t> again((text.size() + 3) / 4 * 3);
  size_t m = vorn::base64_decode(again.data(), text.data(), text.size());
  if (m != n || (n && std::memcmp(again.data(), out.data(), n) != 0)) std::abort();
  return 0;
}
