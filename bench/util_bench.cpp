// zlib wrappers against plain zlib on the same data: one-shot gzip deflate
// and inflate of a 1 MiB text-like block; base64 encoding against OpenSSL's
// EVP_EncodeBlock on the same bytes.
#include <vorn/utils/base64.h>
#include <vorn/utils/compression.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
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

// Bytes to encode: a credential-sized block (48), a signature-sized one
// (1 KiB) and a large one (64 KiB), all without line breaks.
std::string random_bytes(size_t n) {
    std::mt19937 rng(5);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

void BM_VornBase64Encode(benchmark::State& state) {
    const std::string in = random_bytes(static_cast<size_t>(state.range(0)));
    std::string out(vorn::base64_encode_size(in.size(), false), '\0');
    const size_t want = (in.size() + 2) / 3 * 4;
    int64_t wrong = 0;
    for (auto _ : state) {
        const size_t n = vorn::base64_encode(&out[0], in.data(), in.size(), false);
        wrong += n != want;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["wrong_size"] = static_cast<double>(wrong);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_OpenSslEncodeBlock(benchmark::State& state) {
    const std::string in = random_bytes(static_cast<size_t>(state.range(0)));
    std::string out((in.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
    const size_t want = (in.size() + 2) / 3 * 4;
    int64_t wrong = 0;
    for (auto _ : state) {
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
        wrong += static_cast<size_t>(n) != want;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["wrong_size"] = static_cast<double>(wrong);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

}  // namespace

BENCHMARK(BM_VornBase64Encode)->Arg(48)->Arg(1024)->Arg(65536);
BENCHMARK(BM_OpenSslEncodeBlock)->Arg(48)->Arg(1024)->Arg(65536);
BENCHMARK(BM_VornDeflate);
BENCHMARK(BM_RawZlibDeflate);
BENCHMARK(BM_VornInflate);
BENCHMARK(BM_RawZlibInflate);
