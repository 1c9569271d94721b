// zlib wrappers against plain zlib on the same data: one-shot gzip deflate
// and inflate of a 1 MiB text-like block; base64 encoding against OpenSSL's
// EVP_EncodeBlock on the same bytes. Number texts against
// std::from_chars on the same texts: quantities (32-bit), timestamps
// (64-bit, 16 digits), signed amounts (13 digits and the full 19), prices
// (up to 9 digits) and 17-digit decimals (the point anywhere in the first
// nine places); every run counts the texts whose value differs from what
// from_chars reads ("mismatches").
#include <vorn/utils/base64.h>
#include <vorn/utils/compression.h>
#include <vorn/utils/string_utils.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Built once on first call: a fixed-seed generator picks among the eight pieces until at least 1
// MiB is reached, so every run and both compression sides see identical bytes.
const std::string& sample() {
  static const std::string s = [] {
    static const char* words[] = {"quote ", "bid ",  "ask ", "1234.50 ",
                                  "size ",  "XNAS ", "\n",   "9981 "};
    std::mt19937 rng(11);
    std::string t;
    while (t.size() < (1u << 20)) t += words[rng() % 8];
    // The loop overshoots by up to one piece (at most 8 bytes, "1234.50 "), so the text is cut
    // back to exactly 1 << 20 bytes.
    t.resize(1u << 20);
    return t;
  }();
  return s;
}

std::string raw_gzip(const std::string& in) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // windowBits 31 is 15 plus 16, which asks zlib for a gzip header and trailer instead of a zlib
  // wrapper; memLevel 8 and the default strategy are zlib's usual settings.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the output for the worst case of these settings, which lets a single
  // deflate call with Z_FINISH complete the whole stream.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void BM_VornDeflate(benchmark::State& state) {
  const std::string& in = sample();
  for (auto _ : state) {
    // A fresh buffer each iteration puts its construction, and any allocation zlib_deflate makes
    // in it, inside the timed loop.
    vorn::DynBuffer out(512);
    vorn::zlib_deflate(in.data(), static_cast<unsigned>(in.size()), out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted in uncompressed input bytes, as in BM_RawZlibDeflate, so the two rates
  // compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_RawZlibDeflate(benchmark::State& state) {
  const std::string& in = sample();
  for (auto _ : state) {
    std::string out = raw_gzip(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_VornInflate(benchmark::State& state) {
  // The gzip stream is made once, outside the timing, so both inflate benchmarks decode the same
  // bytes.
  const std::string packed = raw_gzip(sample());
  for (auto _ : state) {
    vorn::DynBuffer out(512);
    vorn::zlib_inflate(packed.data(), static_cast<unsigned>(packed.size()), out, false);
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in uncompressed output bytes (1 MiB per iteration), matching the deflate benchmarks.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}

void BM_RawZlibInflate(benchmark::State& state) {
  const std::string packed = raw_gzip(sample());
  for (auto _ : state) {
    // Plain zlib with the output size known in advance: the best case.
    std::vector<unsigned char> out(sample().size());
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // windowBits 47 is 15 plus 32, which makes inflate detect a zlib or gzip header on its own;
    // the output already has the exact inflated size, so one Z_FINISH call finishes.
    inflateInit2(&zs, 47);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}

// Bytes to encode: a credential-sized block (48), a signature-sized one
// (1 KiB) and a large one (64 KiB), all without line breaks.
std::string random_bytes(size_t n) {
  // The fixed seed gives every size the same leading bytes; the cast to char keeps only the low 8
  // bits of each 32-bit draw.
  std::mt19937 rng(5);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_VornBase64Encode(benchmark::State& state) {
  const std::string in = random_bytes(static_cast<size_t>(state.range(0)));
  std::string out(vorn::base64_encode_size(in.size(), false), '\0');
  // Without line breaks each 3 input bytes become 4 characters, the last group padded: 48 gives
  // 64, 1024 gives 342 * 4 = 1368, 65536 gives 21846 * 4 = 87384.
  const size_t want = (in.size() + 2) / 3 * 4;
  int64_t wrong = 0;
  for (auto _ : state) {
    const size_t n = vorn::base64_encode(&out[0], in.data(), in.size(), false);
    // The comparison yields 0 or 1, so wrong counts the iterations whose returned length differs
    // from want.
    wrong += n != want;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["wrong_size"] = static_cast<double>(wrong);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_OpenSslEncodeBlock(benchmark::State& state) {
  const std::string in = random_bytes(static_cast<size_t>(state.range(0)));
  // The return value excludes the terminator, so it can be compared against the same want as the
  // vorn side.
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const size_t want = (in.size() + 2) / 3 * 4;
  int64_t wrong = 0;
  for (auto _ : state) {
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    wrong += static_cast<size_t>(n) != want;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["wrong_size"] = static_cast<double>(wrong);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// --- number texts ---------------------------------------------------------------

enum TextKind { kQuantity, kTimestamp, kSigned, kPrice, kSigned19, kDecimal17, kKinds };

// One vector per kind is filled on its first call and returned as is afterwards; each kind
// restarts the seed-7 generator, so its 4096 texts are fixed across runs.
const std::vector<std::string>& texts(int kind) {
  static std::vector<std::string> sets[kKinds];
  std::vector<std::string>& v = sets[kind];
  if (v.empty()) {
    std::mt19937_64 rng(7);
    char buf[64];
    for (int i = 0; i < 4096; ++i) {
      int n = 0;
      switch (kind) {
        case kQuantity:
          // Values 0 to 999999, at most six digits, well inside 32 bits.
          n = std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(rng() % 1000000));
          break;
        case kTimestamp:
          // 1700000000000000 plus less than 1e11 gives 1700000000000000 to 1700099999999999,
          // always 16 digits.
          n = std::snprintf(buf, sizeof buf, "%llu", 1700000000000000ULL + rng() % 100000000000ULL);
          break;
        case kSigned:
          n = std::snprintf(buf, sizeof buf, "%lld",
                            static_cast<long long>(rng() % 2000000000000LL) - 1000000000000LL);
          break;
        case kSigned19: {
          // 1e18 to the largest value, either sign.
          const uint64_t span =
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - 1000000000000000000ULL;
          const long long m = static_cast<long long>(1000000000000000000ULL + rng() % span);
          n = std::snprintf(buf, sizeof buf, "%lld", rng() % 2 != 0 ? -m : m);
          break;
        }
        case kDecimal17: {
          // 17 significant digits with the point after the first 1 to 9.
          const uint64_t m = 10000000000000000ULL + rng() % 90000000000000000ULL;
          char digits[24];
          std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(m));
          const int whole = 1 + static_cast<int>(rng() % 9);
          n = std::snprintf(buf, sizeof buf, "%s%.*s.%s", rng() % 4 == 0 ? "-" : "", whole, digits,
                            digits + whole);
          break;
        }
        default: {
          // Prices with 2, 4 or 6 decimals.
          const unsigned digits = 2 + 2 * static_cast<unsigned>(rng() % 3);
          const unsigned frac = static_cast<unsigned>(rng() % (digits == 2   ? 100
                                                               : digits == 4 ? 10000
                                                                             : 1000000));
          n = std::snprintf(buf, sizeof buf, "%u.%0*u", static_cast<unsigned>(rng() % 200), digits,
                            frac);
        }
      }
      // Every text here is far shorter than the 64-byte buffer, so n is the full written length.
      v.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  return v;
}

template <class T>
T anchor(const std::string& t) {
  T v{};
  // from_chars leaves v unchanged on failure, so an unparsable text reads as zero.
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

template <class T, class F>
void run_ours(benchmark::State& state, int kind, F parse) {
  const std::vector<std::string>& in = texts(kind);
  size_t mismatches = 0;
  // Checked once before timing, with exact equality even for doubles, so the check costs nothing
  // in the measured loop.
  for (const std::string& t : in) mismatches += parse(t.data(), t.size()) != anchor<T>(t);
  for (auto _ : state) {
    T sum{};
    // Summing the results and passing the sum to DoNotOptimize keeps the parse calls from being
    // dropped as unused.
    for (const std::string& t : in) sum += parse(t.data(), t.size());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["mismatches"] = static_cast<double>(mismatches);
}

template <class T>
void run_anchor(benchmark::State& state, int kind) {
  const std::vector<std::string>& in = texts(kind);
  for (auto _ : state) {
    T sum{};
    for (const std::string& t : in) {
      T v{};
      std::from_chars(t.data(), t.data() + t.size(), v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  // from_chars is the reference, so it reports zero only to give both sides the same counter
  // columns.
  state.counters["mismatches"] = 0;
}

void BM_Quantity_vorn_atoui32(benchmark::State& s) {
  // Each pair below runs one text kind through a vorn parser and through from_chars, with the
  // result type matched to the kind.
  run_ours<uint32_t>(s, kQuantity, vorn::fast_atoui32);
}
void BM_Quantity_from_chars(benchmark::State& s) { run_anchor<uint32_t>(s, kQuantity); }
void BM_Timestamp_vorn_atoui64(benchmark::State& s) {
  run_ours<uint64_t>(s, kTimestamp, vorn::fast_atoui64);
}
void BM_Timestamp_from_chars(benchmark::State& s) { run_anchor<uint64_t>(s, kTimestamp); }
void BM_Signed_vorn_atoi64(benchmark::State& s) {
  run_ours<int64_t>(s, kSigned, vorn::fast_atoi64);
}
void BM_Signed_from_chars(benchmark::State& s) { run_anchor<int64_t>(s, kSigned); }
void BM_Price_vorn_atof(benchmark::State& s) { run_ours<double>(s, kPrice, vorn::fast_atof); }
void BM_Price_from_chars(benchmark::State& s) { run_anchor<double>(s, kPrice); }
void BM_Signed19_vorn_atoi64(benchmark::State& s) {
  run_ours<int64_t>(s, kSigned19, vorn::fast_atoi64);
}
void BM_Signed19_from_chars(benchmark::State& s) { run_anchor<int64_t>(s, kSigned19); }
void BM_Decimal17_vorn_atof(benchmark::State& s) {
  run_ours<double>(s, kDecimal17, vorn::fast_atof);
}
void BM_Decimal17_from_chars(benchmark::State& s) { run_anchor<double>(s, kDecimal17); }

// Timestamps written as text: ours and the library's, on the same values.
const std::vector<uint64_t>& timestamp_values() {
  // Same seed and formula as the timestamp texts, drawing one value per step, so these 1000 values
  // are the first 1000 of that set.
  static const std::vector<uint64_t> v = [] {
    std::vector<uint64_t> out;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; ++i) out.push_back(1700000000000000ULL + rng() % 100000000000ULL);
    return out;
  }();
  return v;
}

void BM_U64Text_vorn_itoa(benchmark::State& state) {
  char buf[21];
  size_t mismatches = 0;
  for (uint64_t v : timestamp_values()) {
    char ref[21];
    // to_chars does not terminate, so the check compares itoa's returned length first and then the
    // bytes; 20 characters hold any 64-bit unsigned value.
    const auto r = std::to_chars(ref, ref + 20, v);
    mismatches += vorn::itoa(buf, v) != static_cast<size_t>(r.ptr - ref) ||
                  std::memcmp(buf, ref, static_cast<size_t>(r.ptr - ref)) != 0;
  }
  for (auto _ : state) {
    size_t total = 0;
    for (uint64_t v : timestamp_values()) {
      total += vorn::itoa(buf, v);
      benchmark::DoNotOptimize(buf);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
  state.counters["mismatches"] = static_cast<double>(mismatches);
}

void BM_U64Text_to_chars(benchmark::State& state) {
  char buf[21];
  for (auto _ : state) {
    size_t total = 0;
    for (uint64_t v : timestamp_values()) {
      const auto r = std::to_chars(buf, buf + 20, v);
      *r.ptr = 0;
      total += static_cast<size_t>(r.ptr - buf);
      benchmark::DoNotOptimize(buf);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
  // As in run_anchor, the library side is the reference and reports zero.
  state.counters["mismatches"] = 0;
}

}  // namespace

// These registrations sit outside the anonymous namespace yet reach its functions, since they are
// in the same translation unit.
BENCHMARK(BM_Quantity_vorn_atoui32);
BENCHMARK(BM_U64Text_vorn_itoa);
BENCHMARK(BM_U64Text_to_chars);
BENCHMARK(BM_Quantity_from_chars);
BENCHMARK(BM_Timestamp_vorn_atoui64);
BENCHMARK(BM_Timestamp_from_chars);
BENCHMARK(BM_Signed_vorn_atoi64);
BENCHMARK(BM_Signed_from_chars);
BENCHMARK(BM_Price_vorn_atof);
BENCHMARK(BM_Price_from_chars);
BENCHMARK(BM_Signed19_vorn_atoi64);
BENCHMARK(BM_Signed19_from_chars);
BENCHMARK(BM_Decimal17_vorn_atof);
BENCHMARK(BM_Decimal17_from_chars);
// Both encoders get the same three sizes, so each size has a direct pair.
BENCHMARK(BM_VornBase64Encode)->Arg(48)->Arg(1024)->Arg(65536);
BENCHMARK(BM_OpenSslEncodeBlock)->Arg(48)->Arg(1024)->Arg(65536);
BENCHMARK(BM_VornDeflate);
BENCHMARK(BM_RawZlibDeflate);
BENCHMARK(BM_VornInflate);
BENCHMARK(BM_RawZlibInflate);
