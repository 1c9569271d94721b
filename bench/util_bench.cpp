// zlib wrappers against plain zlib on the same data: one-shot gzip deflate
// and inflate of a 1 MiB text-like block.
#include <vorn/utils/compression.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string& sample() {
    static const std::string s = [] {
        static const char* words[] = {"quote ", "bid ", "ask ", "1234.50 ", "size ", "XNAS ", "\n", "9981 "};
        std::mt19937 rng(11);
        std::string t;
        while (t.size() < (1u << 20)) t += words[rng() % 8];
        t.resize(1u << 20);
        return t;
    }();
    return s;
}

std::string raw_gzip(const std::string& in) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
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
        vorn::DynBuffer out(512);
        vorn::zlib_deflate(in.data(), static_cast<unsigned>(in.size()), out);
        benchmark::DoNotOptimize(out.data());
    }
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
    const std::string packed = raw_gzip(sample());
    for (auto _ : state) {
        vorn::DynBuffer out(512);
        vorn::zlib_inflate(packed.data(), static_cast<unsigned>(packed.size()), out, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}

void BM_RawZlibInflate(benchmark::State& state) {
    const std::string packed = raw_gzip(sample());
    for (auto _ : state) {
        // Plain zlib with the output size known in advance: the best case.
        std::vector<unsigned char> out(sample().size());
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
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

}  // namespace

BENCHMARK(BM_VornDeflate);
BENCHMARK(BM_RawZlibDeflate);
BENCHMARK(BM_VornInflate);
BENCHMARK(BM_RawZlibInflate);
