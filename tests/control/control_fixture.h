// Shared helpers of the control-side tests: a log capture, a trace switch and
// builders of raw multipart frames (written byte by byte, not through the
// decoders).
#pragma once

#include <vorn/Logger.h>

#include "component_log.h"

#include <zmq_addon.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace controltest {

using LogCapture = qrvqd_test::ComponentLog;

// DEB_TRACE for the life of a test.
struct TraceOn {
  TraceOn() { vorn::Logger::set_debug(vorn::DEB_TRACE); }
  ~TraceOn() { vorn::Logger::clear_debug(); }
};

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A 9-byte header frame: version and type nibbles, big-endian time stamp.
inline std::string header(int version, int type, uint64_t ts) {
  std::string out(1, static_cast<char>((version << 4) | type));
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((ts >> shift) & 0xFF));
  return out;
}

inline std::string le32(uint32_t v) {
  return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

inline std::string le16(uint16_t v) { return bytes({int(v & 0xFF), int(v >> 8)}); }

inline zmq::multipart_t frames(const std::vector<std::string>& parts) {
  zmq::multipart_t m;
  for (const auto& p : parts) m.addmem(p.data(), p.size());
  return m;
}

// Sixteen bytes 0x00..0x0f and their canonical text.
inline std::string uuid_bytes() {
  std::string out;
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(i));
  return out;
}
constexpr const char* kUuidText = "00010203-0405-0607-0809-0a0b0c0d0e0f";

}  // namespace controltest
