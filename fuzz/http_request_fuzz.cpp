// Feeds arbitrary bytes to the server-side request parser, whole and split
// in two, the way a connection hands over data as it arrives.
#include <vorn/HttpRequest2.h>
#include <vorn/Logger.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void feed(const std::string& data, size_t split) {
  vorn::HttpRequest2 req;
  req.clear();
  req.max_header_len(1024);
  std::string pending;
  size_t pos = 0;
  const size_t cuts[2] = {split, data.size()};
  for (size_t cut : cuts) {
    pending.append(data, pos, cut - pos);
    pos = cut;
    size_t consumed = 0;
    // The parser needs a NUL after the bytes it is given.
    const int r = req.deserialize(pending.c_str(), pending.size(), &consumed);
    if (consumed > pending.size()) std::abort();
    if (r < 0) return;
    pending.erase(0, consumed);
    if (r == 0) {
      req.process_body_into_query_map();
      std::string out(req.approx_serialize_size(), '\0');
      size_t n = 0;
      if (req.serialize(&out[0], &n, false) == 0 && n >= out.size()) std::abort();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  feed(text, text.empty() ? 0 : data[0] % (text.size() + 1));
  return 0;
}
