// The random generator operations seed_PRNG relies on, replaceable so that
// tests can drive a generator that is not yet seeded.
#pragma once

#include <cstddef>

namespace vorn {
namespace detail {

struct RandBackend {
  int (*status)();  // 1 when seeded
  void (*add)(const void* buf, int num, double entropy);
  void (*poll)();                               // asks OpenSSL to reseed itself
  size_t (*os_entropy)(void* buf, size_t len);  // bytes read from the kernel
};

// At most this many passes before seed_PRNG gives up.
constexpr unsigned kSeedMaxPasses = 10;
// Bytes of operating-system entropy added per pass.
constexpr size_t kSeedOsBytes = 48;

int seed_prng_with(const RandBackend& backend, const unsigned char* rand_data,
                   unsigned int rand_size);

}  // namespace detail
}  // namespace vorn
