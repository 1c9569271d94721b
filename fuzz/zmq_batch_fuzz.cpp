// Fuzzes the compressing proxy's decoder of batches from the compression
// router. The first byte picks the entry point: even = a compressed frame
// (inflate, then unpack), odd = an already inflated batch (unpack, and check
// that packing the result gives the same bytes back).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vorn/Logger.h>

#include "CompressingProxyCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  const bool compressed = (data[0] & 1) == 0;
  ++data;
  --size;

  vorn::DynBuffer batch(512);
  if (compressed) {
    zmq::message_t frame(data, size);
    if (pxn::CompressingProxyCore::decompress(frame, batch) != 0) return 0;
    if (batch.size() > pxn::CompressingProxyCore::kMaxInflatedBatchBytes) std::abort();
  } else {
    batch.append(data, size);
  }

  std::vector<zmq::multipart_t> messages;
  if (!pxn::CompressingProxyCore::unpack(batch, messages)) {
    if (!messages.empty()) std::abort();  // a refused batch yields nothing
    return 0;
  }
  // Every accepted batch re-packs to itself, minus a lone trailing byte.
  vorn::DynBuffer repacked(512);
  pxn::CompressingProxyCore::pack(messages, repacked);
  const size_t expected = batch.size() - (batch.size() - repacked.size() == 1 ? 1 : 0);
  if (repacked.size() != expected || std::memcmp(repacked.data(), batch.data(), expected) != 0)
    std::abort();
  return 0;
}
