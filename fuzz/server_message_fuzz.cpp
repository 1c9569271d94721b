// Fuzzes ServerMessage::build over arbitrary multipart input. Layout of the
// input: byte 0 picks the source (mod 3: streaming, control, recovery); the
// rest is a run of frames, each a length byte followed by that many bytes
// (a length past the end takes what is left). Every message that builds is
// also printed, which walks every getter's data.
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include <vorn/Logger.h>

#include "private/ServerMessages.h"

namespace SM = Quorvel::Datafeed::ServerMessages;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  const SM::Source source = static_cast<SM::Source>(data[0] % 3);
  zmq::multipart_t message;
  size_t pos = 1;
  while (pos < size) {
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    message.addmem(data + pos, len);
    pos += len;
  }
  SM::ServerMessage::ptr built = SM::ServerMessage::build(message, source);
  if (built) {
    if (built->get_source() != source) std::abort();
    std::ostringstream os;
    os << *built;
    if (os.str().empty()) std::abort();
  }
  return 0;
}
