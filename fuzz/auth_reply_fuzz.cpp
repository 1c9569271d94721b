// Fuzzes the framing and parsing of authentication-server replies. The input
// is split into pieces at the positions given by its first byte's bits (so
// segment boundaries vary), fed to the reply framer, and what the framer
// accepts is parsed into each reply message the handshake reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <vorn/Logger.h>

#include "private/BlockingTcpClient.h"
#include "private/JsonMessages.h"

using namespace Quorvel::Datafeed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  const unsigned step = (data[0] % 7) + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  JsonReplyFramer whole(4096);
  whole.feed(text, length);
  JsonReplyFramer pieces(4096);
  for (size_t pos = 0; pos < length; pos += step) {
    pieces.feed(text + pos, length - pos < step ? length - pos : step);
  }
  // How the bytes were split must not change the outcome.
  if (whole.state() != pieces.state() || whole.end() != pieces.end()) std::abort();
  if (whole.state() == JsonReplyFramer::COMPLETE) {
    if (whole.end() == 0 || whole.end() > length || text[whole.end() - 1] != '}') std::abort();
  }
  if (whole.state() != JsonReplyFramer::COMPLETE && whole.state() != JsonReplyFramer::NOT_OBJECT) {
    return 0;
  }
  const std::string reply(text, length);
  JsonMessages::EndpointsResponse endpoints;
  JsonMessages::PublicKeyMessage key;
  JsonMessages::KeyExchangeComplete done;
  JsonMessages::AuthenticationResponse auth;
  const bool e1 = endpoints.parse(reply) == Error::NoError;
  const bool e2 = key.parse(reply) == Error::NoError;
  const bool e3 = done.parse(reply) == Error::NoError;
  const bool e4 = auth.parse(reply) == Error::NoError;
  // Acceptance depends on the text alone, not on the class filled.
  if (e1 != e2 || e2 != e3 || e3 != e4) std::abort();
  return 0;
}
