// Fuzz target for the RT frame reader: arbitrary bytes are fed to an engine
// with keepalive handling in pieces whose sizes the input itself picks, and
// every frame is taken out until the engine reports an error or runs dry.
#include <vorn/Logger.h>
#include <vorn/RT_Protocol.h>

#include <cstdint>
#include <sstream>
#include <vector>

namespace {
void take_all(vorn::RT_Protocol& p) {
  for (int guard = 0; guard < 100000; ++guard) {
    vorn::RT_Message m;
    vorn::RT_Request r;
    vorn::RT_MSGS t = vorn::RT_RESP_MSG;
    bool got = false;
    const vorn::rt_errno e = p.read_next_message(&m, &r, &t, &got);
    // An unknown letter is reported on every call: stop as an owner would.
    if (e == vorn::RT_E_PROTOCOL && t != vorn::RT_REQ_MSG && t != vorn::RT_RESP_MSG &&
        t != vorn::RT_CTRL_MSG)
      return;
    if (!got && e == vorn::RT_NO_ERROR) return;
    std::ostringstream os;
    os << m << r;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  vorn::RT_Protocol p(true);
  const size_t step = 1 + data[0] % 64;
  for (size_t i = 1; i < size; i += step) {
    const size_t n = size - i < step ? size - i : step;
    if (p.recved_data(reinterpret_cast<const char*>(data + i), n) != vorn::RT_NO_ERROR) break;
    take_all(p);
  }
  take_all(p);
  std::vector<char> out(4096);
  unsigned int n = 0;
  do {
    p.get_data_to_send(out.data(), static_cast<unsigned>(out.size()), &n);
  } while (n != 0);
  return 0;
}
