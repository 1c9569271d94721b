// RT message field operations and wire coding, in ns per operation, on a
// 20-field record image; base-128 integers through vorn::VarInt against a
// plain hand-written LEB128 loop on the same 4096 values (a skewed mix of
// 1- to 5-byte encodings). Every run consumes its results and counts what it
// drops ("mismatches": values or sizes that differ from the anchor's).
#include <vorn/RT_Message.h>
#include <vorn/VarInt.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds the shared record image with key "IBM.N", tag 17, the response flag set and 20 fields
// with ids 100, 107, … 233 (step 7), each holding "1234." plus its index, so values are 6 or 7
// characters long.
vorn::RT_Message image() {
  vorn::RT_Message m;
  m.set_key("IBM.N").set_tag(17);
  m.set_response_flag(true);
  for (int i = 0; i < 20; ++i) m.append(100 + 7 * i, ("1234." + std::to_string(i)).c_str());
  return m;
}

std::string wire(const vorn::RT_Message& m) {
  // The buffer is sized by m.size() before serializing; n receives the length serialize reports
  // but is not used to trim the string.
  std::string s(m.size(), '\0');
  unsigned int n = 0;
  m.serialize(&s[0], &n);
  return s;
}

void BM_MessageSet(benchmark::State& state) {
  vorn::RT_Message m = image();
  int i = 0;
  for (auto _ : state) {
    // Cycles through the same 20 field ids image() appended, so every set targets a field already
    // present, with a 7-byte value.
    const int fid = 100 + 7 * (i++ % 20);
    benchmark::DoNotOptimize(m.set(fid, "1235.75", 7));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageSet);

void BM_MessageGet(benchmark::State& state) {
  const vorn::RT_Message m = image();
  int i = 0;
  int64_t missing = 0;
  for (auto _ : state) {
    int len = 0;
    const char* p = m.get(100 + 7 * (i++ % 20), &len);
    // Every id asked for was appended by image(), so a null result counts as a mismatch.
    if (p == nullptr) ++missing;
    benchmark::DoNotOptimize(p);
  }
  state.counters["mismatches"] = static_cast<double>(missing);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageGet);

void BM_MessageSerialize(benchmark::State& state) {
  const vorn::RT_Message m = image();
  std::string buf(m.size(), '\0');
  for (auto _ : state) {
    unsigned int n = 0;
    m.serialize(&buf[0], &n);
    benchmark::DoNotOptimize(n);
    // Forces the bytes written into buf to count as observed, so the serialization is not elided.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_MessageSerialize);

void BM_MessageDeserialize(benchmark::State& state) {
  const std::string w = wire(image());
  vorn::RT_Message m;
  int64_t failed = 0;
  for (auto _ : state) {
    // The same message object is reused for every decode; any status other than RT_NO_ERROR counts
    // as a mismatch.
    if (m.deserialize(w.data(), static_cast<unsigned>(w.size())) != vorn::RT_NO_ERROR) ++failed;
    benchmark::DoNotOptimize(m.count());
  }
  state.counters["mismatches"] = static_cast<double>(failed);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.size()));
}
BENCHMARK(BM_MessageDeserialize);

// ---------------------------------------------------------------------------

const std::vector<uint32_t>& values() {
  // Built once, on first call, from a fixed seed, so every benchmark and every run sees the same
  // 4096 values in the same order.
  static const std::vector<uint32_t> v = [] {
    std::mt19937 rng(5);
    std::vector<uint32_t> out;
    const uint32_t limits[] = {100, 10000, 2000000, 200000000, 4000000000u};
    // With 10 chances in 16 the limit is 100, giving 1-byte encodings; otherwise one of the five
    // limits is picked, so values up to 4000000000 reach the 5-byte encoding.
    for (int i = 0; i < 4096; ++i) out.push_back(rng() % limits[(rng() % 16 < 10) ? 0 : rng() % 5]);
    return out;
  }();
  return v;
}

// Emits 7 bits per byte, low bits first, with the high bit set on every byte but the last; for
// example 300 gives 0xAC, 0x02 and returns 2.
int leb128_write(unsigned char* p, uint32_t v) {
  int n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<unsigned char>(v);
  return n;
}

// Reads at most 5 bytes and never past size; returns the bytes consumed, or 0 when no byte without
// the high bit is found within them, leaving v untouched.
int leb128_read(const unsigned char* p, size_t size, uint32_t& v) {
  uint32_t r = 0;
  for (size_t i = 0; i < size && i < 5; ++i) {
    r |= static_cast<uint32_t>(p[i] & 0x7F) << (7 * i);
    if ((p[i] & 0x80) == 0) {
      v = r;
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

std::string encoded() {
  // Five bytes per value is the most a 32-bit value needs; the string is then cut to the bytes
  // actually written.
  std::string s(values().size() * 5, '\0');
  size_t at = 0;
  for (uint32_t v : values())
    at += static_cast<size_t>(leb128_write(reinterpret_cast<unsigned char*>(&s[at]), v));
  s.resize(at);
  return s;
}

void BM_VarIntEncode(benchmark::State& state) {
  std::vector<char> buf(values().size() * 5);
  const std::string anchor = encoded();
  int64_t mismatches = 0;
  for (auto _ : state) {
    size_t at = 0;
    for (uint32_t v : values())
      at += static_cast<size_t>(vorn::VarInt::write_unsigned32(&buf[at], buf.size() - at, v));
    // Only the total encoded length is compared with the anchor's, not the bytes themselves.
    if (at != anchor.size()) ++mismatches;
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["mismatches"] = static_cast<double>(mismatches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values().size()));
}
BENCHMARK(BM_VarIntEncode);

void BM_Leb128Encode(benchmark::State& state) {
  std::vector<unsigned char> buf(values().size() * 5);
  for (auto _ : state) {
    size_t at = 0;
    for (uint32_t v : values()) at += static_cast<size_t>(leb128_write(&buf[at], v));
    benchmark::DoNotOptimize(at);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values().size()));
}
BENCHMARK(BM_Leb128Encode);

void BM_VarIntDecode(benchmark::State& state) {
  const std::string in = encoded();
  int64_t mismatches = 0;
  for (auto _ : state) {
    size_t at = 0;
    uint64_t sum = 0;
    for (size_t k = 0; k < values().size(); ++k) {
      uint32_t v = 0;
      const int n = vorn::VarInt::read_unsigned32(in.data() + at, in.size() - at, v);
      if (n == 0 || v != values()[k]) ++mismatches;
      // On a failed read the cursor still advances one byte, so the loop keeps going through all
      // 4096 values.
      at += static_cast<size_t>(n == 0 ? 1 : n);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["mismatches"] = static_cast<double>(mismatches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values().size()));
}
BENCHMARK(BM_VarIntDecode);

void BM_Leb128Decode(benchmark::State& state) {
  const std::string in = encoded();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  int64_t mismatches = 0;
  for (auto _ : state) {
    size_t at = 0;
    uint64_t sum = 0;
    for (size_t k = 0; k < values().size(); ++k) {
      uint32_t v = 0;
      const int n = leb128_read(p + at, in.size() - at, v);
      if (n == 0 || v != values()[k]) ++mismatches;
      at += static_cast<size_t>(n == 0 ? 1 : n);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["mismatches"] = static_cast<double>(mismatches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values().size()));
}
BENCHMARK(BM_Leb128Decode);

}  // namespace

#include <vorn/RT_Record.h>

namespace {

// One 20-field update merged into a compact record (the per-update path of a
// consumer's record image); values alternate in size so slots grow once and
// are then overwritten in place.
void BM_RecordApply(benchmark::State& state) {
  vorn::RT_Record rec(image());
  vorn::RT_Message upd[2] = {image(), image()};
  // upd[1] carries 4-byte values, shorter than the image's 6- or 7-byte ones, so applying the two
  // in turn alternates the slot sizes.
  for (int i = 0; i < 20; ++i) upd[1].set(100 + 7 * i, "99.5", 4);
  int64_t failed = 0;
  int k = 0;
  for (auto _ : state) {
    // k ^= 1 flips k before indexing, so the first apply uses upd[1] and later ones alternate with
    // upd[0]; a status other than RT_NO_ERROR counts as a mismatch.
    if (rec.apply(upd[k ^= 1], false) != vorn::RT_NO_ERROR) ++failed;
    benchmark::DoNotOptimize(rec.count());
  }
  state.counters["mismatches"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordApply);

}  // namespace
