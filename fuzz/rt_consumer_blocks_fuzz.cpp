// Fuzz target for the RT consumer's reader: arbitrary bytes arrive in
// pieces whose sizes the input picks, whole blocks are unpacked (inflating
// compressed ones into one continuous stream) and every whole frame is parsed
// as the consumer parses it, until a block or a frame is refused.
#include <vorn/DynBuffer.h>
#include <vorn/Logger.h>
#include <vorn/RT_Message.h>

#include "rt/ConsumerConnection.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <sstream>

namespace {
// false once a frame was refused: the consumer drops the connection there.
bool parse_frames(vorn::DynBuffer& frames) {
  size_t used = 0;
  const unsigned char* p = frames.data();
  bool ok = true;
  while (frames.size() - used >= 4) {
    const size_t len = (size_t(p[used + 1]) << 16) | (size_t(p[used + 2]) << 8) | p[used + 3];
    if (frames.size() - used < 4 + len) break;
    const char letter = static_cast<char>(p[used]);
    if (letter == 'R' || letter == 'C') {
      vorn::RT_Message m;
      if (m.deserialize(p + used + 4, static_cast<unsigned>(len)) != vorn::RT_NO_ERROR) {
        ok = false;
        break;
      }
      std::ostringstream os;
      os << m;
    }
    used += 4 + len;
  }
  frames.erase(used);
  return ok;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return 0;
  vorn::DynBuffer in(512), frames(512);
  const size_t step = 1 + data[0] % 64;
  for (size_t i = 1; i < size; i += step) {
    const size_t n = size - i < step ? size - i : step;
    in.append(data + i, n);
    if (vorn::unpack_blocks(in, frames, &z) != 0) break;
    if (!parse_frames(frames)) break;
  }
  inflateEnd(&z);
  return 0;
}
