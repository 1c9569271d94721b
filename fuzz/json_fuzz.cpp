// Fuzz target for the JSON reader: arbitrary bytes must never crash it, a
// document split into small chunks must read as it does whole, and
// reader -> value -> writer -> reader must give an equal value.
#include <vorn/JsonStreams.h>
#include <vorn/JsonValue.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/json/chunk_reader.h"

namespace {

// JSON cannot carry infinities (a huge exponent reads as one); the writer
// writes null for them.
void normalize(vorn::JsonValue& v) {
  if (v.type() == vorn::JsonValue::type_decimal && !std::isfinite(v.to_decimal())) {
    v = vorn::JsonValue();
    return;
  }
  for (auto it = v.begin(); it != v.end(); ++it) normalize(*it);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);

  {
    vorn::JsonMemoryReader r(text, text + size);
    r.comment_tokens(true);
    std::ostringstream os;
    while (r.next_token()) os << *r.current_token();
    os << *r.current_token();
  }

  vorn::JsonMemoryReader whole(text, text + size);
  vorn::JsonValue v;
  whole >> v;

  std::vector<std::string> chunks;
  for (size_t pos = 0, step = 1; pos < size; pos += step, step = step % 7 + 1) {
    chunks.emplace_back(text + pos, std::min(step, size - pos));
  }
  vorn_test::ChunkReader split(chunks);
  vorn::JsonValue sv;
  split >> sv;
  check(split.error() == whole.error());
  if (whole.error()) return 0;
  check(sv == v);

  normalize(v);
  const std::string out = vorn::to_json_string(v);
  vorn::JsonMemoryReader again(out.data(), out.size());
  vorn::JsonValue back;
  again >> back;
  check(!again.error());
  check(back == v);
  check(vorn::to_json_string(back) == out);
  return 0;
}
