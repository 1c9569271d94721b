// Fuzz target for RT message and request decoding: the first byte picks the
// reader, the rest is the body. A decoded message or request is dumped,
// re-serialized and decoded again, and must come back byte for byte.
#include <vorn/Logger.h>
#include <vorn/RT_Message.h>
#include <vorn/RT_Request.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {
template <typename T>
std::string wire(const T& v) {
  std::string s(v.size(), '\0');
  unsigned int n = 0;
  if (v.serialize(&s[0], &n) != vorn::RT_NO_ERROR || n != v.size()) std::abort();
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const unsigned len = static_cast<unsigned>(size - 1);
  std::ostringstream os;
  if (data[0] & 1) {
    vorn::RT_Request r;
    if (r.deserialize(body, len) != vorn::RT_NO_ERROR) return 0;
    os << r;
    const std::string w = wire(r);
    vorn::RT_Request again;
    if (again.deserialize(w.data(), static_cast<unsigned>(w.size())) != vorn::RT_NO_ERROR)
      std::abort();
    if (wire(again) != w) std::abort();
  } else {
    vorn::RT_Message m;
    m.append(1, "previous");
    if (m.deserialize(body, len) != vorn::RT_NO_ERROR) return 0;
    os << m;
    const std::string w = wire(m);
    vorn::RT_Message again;
    if (again.deserialize(w.data(), static_cast<unsigned>(w.size())) != vorn::RT_NO_ERROR)
      std::abort();
    if (wire(again) != w) std::abort();
    // Edits on a decoded message keep size() and serialize() in step.
    for (const auto& f : again) {
      if (f.data.size > 1) {
        again.set(f.fid, f.data.ptr, f.data.size - 1);
        break;
      }
    }
    if (again.count() > 0) again.erase(again.get_by_idx(0).fid);
    (void)wire(again);
  }
  return 0;
}
