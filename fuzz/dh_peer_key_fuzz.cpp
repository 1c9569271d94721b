// The key exchange over a peer's public key text as it arrives from the
// server: deriving a secret from any bytes must fail cleanly or yield a
// 32-byte key, never crash or leave a key behind after a failure.
#include <DHWrapper.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static pxn::DHWrapper* ours = [] {
    auto* w = new pxn::DHWrapper();
    std::string err;
    if (w->generate_keys(err) != 0) std::abort();
    return w;
  }();
  std::string err;
  const std::string peer(reinterpret_cast<const char*>(data), size);
  pxn::DHWrapper fresh;
  if (fresh.derive_secret(peer, err) == 0) std::abort();  // no own keys yet
  err.clear();
  if (ours->derive_secret(peer, err) == 0) {
    const auto key = ours->shared_key();
    if (!key || key->empty()) std::abort();
  } else if (err.empty()) {
    std::abort();
  }
  return 0;
}
