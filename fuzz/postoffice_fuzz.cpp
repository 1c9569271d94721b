// Feeds arbitrary datagrams to the post office's bus message decoder; a
// datagram it accepts must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vorn/Logger.h>

#include "log/vorn_PostOfficeMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    // Refusals are logged; keep the fuzzer's output readable.
    vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    return true;
  }();
  (void)quiet;
  vorn::po::Message m;
  if (m.decode(data, static_cast<int>(size > 100000 ? 100000 : size)) != 0) return 0;
  char out[vorn::po::Message::MAX_SIZE];
  int n = 0;
  if (m.encode(out, sizeof(out), &n) != 0 || static_cast<size_t>(n) != size ||
      memcmp(out, data, size) != 0)
    abort();
  return 0;
}
