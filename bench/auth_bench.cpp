// The message cipher per request against OpenSSL's EVP interface used the
// cheapest way, with one cipher context kept and reused: the same 32-byte
// key, a fresh random IV per message and the same request bytes (a control
// request of a few hundred bytes), encrypting and decrypting.
#include <EncryptionWrapper.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t>& key() {
  static const std::vector<uint8_t> k = [] {
    std::vector<uint8_t> v(32);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
  }();
  return k;
}

const std::string& request() {
  static const std::string r =
      "{\"command\":\"subscribe\",\"requestId\":\"0001A3F5\",\"session\":\"S-77\",\"topics\":["
      "\"MARKET.EQ.XNAS.AAPL\",\"MARKET.EQ.XNAS.MSFT\",\"MARKET.EQ.XNYS.IBM\",\"MARKET.EQ.XNYS."
      "GE\"],"
      "\"fields\":[\"bid\",\"ask\",\"last\",\"size\",\"time\"],\"options\":{\"snapshot\":true,"
      "\"conflate\":50}}";
  return r;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void BM_CipherEncryptRequest(benchmark::State& state) {
  const pxn::EncryptionWrapper cipher(key());
  pxn::EncryptionWrapper::data_type out;
  pxn::EncryptionWrapper::key_type iv;
  std::string err;
  int64_t failed = 0;
  for (auto _ : state) {
    failed += cipher.encrypt(request(), out, iv, err) != 0;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request().size()));
}

void BM_RawEvpEncryptReusedContext(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key().data(), nullptr);
  std::vector<uint8_t> out(request().size() + 16);
  unsigned char iv[16];
  int64_t failed = 0;
  for (auto _ : state) {
    int n = 0, fin = 0;
    bool ok = RAND_bytes(iv, sizeof iv) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) == 1;
    ok = ok && EVP_EncryptUpdate(ctx.get(), out.data(), &n,
                                 reinterpret_cast<const unsigned char*>(request().data()),
                                 static_cast<int>(request().size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
    failed += !ok;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request().size()));
}

void BM_CipherDecryptRequest(benchmark::State& state) {
  const pxn::EncryptionWrapper cipher(key());
  pxn::EncryptionWrapper::data_type encrypted;
  pxn::EncryptionWrapper::key_type iv;
  std::string err, plain;
  cipher.encrypt(request(), encrypted, iv, err);
  int64_t failed = 0;
  for (auto _ : state) {
    failed += cipher.decrypt(encrypted, iv, plain, err) != 0 || plain.size() != request().size();
    benchmark::DoNotOptimize(plain.data());
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request().size()));
}

void BM_RawEvpDecryptReusedContext(benchmark::State& state) {
  const pxn::EncryptionWrapper cipher(key());
  pxn::EncryptionWrapper::data_type encrypted;
  pxn::EncryptionWrapper::key_type iv;
  std::string err;
  cipher.encrypt(request(), encrypted, iv, err);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key().data(), nullptr);
  std::vector<uint8_t> out(encrypted.size() + 16);
  int64_t failed = 0;
  for (auto _ : state) {
    int n = 0, fin = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data()) == 1;
    ok = ok && EVP_DecryptUpdate(ctx.get(), out.data(), &n, encrypted.data(),
                                 static_cast<int>(encrypted.size())) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
    failed += !ok || static_cast<size_t>(n + fin) != request().size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request().size()));
}

}  // namespace

BENCHMARK(BM_CipherEncryptRequest);
BENCHMARK(BM_RawEvpEncryptReusedContext);
BENCHMARK(BM_CipherDecryptRequest);
BENCHMARK(BM_RawEvpDecryptReusedContext);
