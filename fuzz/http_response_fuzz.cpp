// Feeds arbitrary bytes to the response parsers: the whole-response parser
// (as the blocking client uses it, in two pieces) and the header parser
// followed by per-piece body framing (as the asynchronous connection does).
#include <vorn/DynBuffer.h>
#include <vorn/HttpResponse2.h>
#include <vorn/Logger.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void whole(const std::string& data, size_t split) {
  vorn::HttpResponse2 rsp;
  std::string pending;
  size_t pos = 0;
  const size_t cuts[2] = {split, data.size()};
  for (size_t cut : cuts) {
    pending.append(data, pos, cut - pos);
    pos = cut;
    size_t consumed = 0;
    const int r =
        rsp.deserialize(pending.c_str(), pending.size(), &consumed, (data.size() & 1) == 0);
    if (consumed > pending.size()) std::abort();
    if (r <= 0) return;
    pending.erase(0, consumed);
  }
}

void pieces(const std::string& data) {
  vorn::HttpResponse2 rsp;
  size_t consumed = 0;
  if (rsp.deserialize_header(data.c_str(), data.size(), &consumed) != 0) return;
  if (consumed > data.size()) std::abort();
  std::string rest = data.substr(consumed);
  vorn::DynBuffer out(512);
  for (int guard = 0; guard < 10000 && !rest.empty(); ++guard) {
    size_t used = 0;
    const int r = rsp.deserialize_body(rest.c_str(), &out, rest.size(), &used);
    if (used > rest.size()) std::abort();
    rest.erase(0, used);
    if (r < 0 || used == 0) return;
    if (rsp.is_chunked() && r == 0 && rsp.current_chunk_size() == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (vorn::Logger::log_level(vorn::VORN_LOG_NONE), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  whole(text, text.empty() ? 0 : data[0] % (text.size() + 1));
  pieces(text);
  return 0;
}
