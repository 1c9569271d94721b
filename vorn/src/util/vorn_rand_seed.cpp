#include <vorn/private/rand_utils.h>

#include "util/vorn_rand_seed.h"

#include <vorn/Logger.h>
#include <vorn/sys/clock.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn {
namespace detail {

namespace {

// Texts of this unit's log records.
const char* const kNeedsSeed = "PRNG needs to be seeded";
const char* const kSizeTooSmall = "param rand_size to seed_PRNG() must be > 1; sz: ";
const char* const kSizeTooLarge = "param rand_size to seed_PRNG() too large; decreasing to 256; sz:";
const char* const kNotPowerOf2 = "param rand_size to seed_PRNG() not a power of 2; old_sz:";
const char* const kNewSize = ", new_sz:";
const char* const kSeeded = "PRNG has been seeded";
const char* const kTrouble = "Having trouble seeding PRNG; loop_counter: ";
const char* const kGaveUp = "PRNG could not be seeded from the operating system; passes: ";

constexpr unsigned kMaxCallerBytes = 256;

unsigned largest_power_of_two_not_above(unsigned n) {
  unsigned p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}

int openssl_status() { return RAND_status(); }
void openssl_add(const void* buf, int num, double entropy) { RAND_add(buf, num, entropy); }
void openssl_poll() { RAND_poll(); }

size_t kernel_entropy(void* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    // Non-blocking: a pool that is not ready yet gives a failed pass, never
    // a call that waits without bound.
    ssize_t n = getrandom(static_cast<char*>(buf) + got, len - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return got;
}

}  // namespace

int seed_prng_with(const RandBackend& rb, const unsigned char* rand_data, unsigned int rand_size) {
  if (rb.status() == 1) return 0;
  VORN_LOG(VORN_LOG_INFO, kNeedsSeed);

  if (rand_size < 2) {
    VORN_LOG(VORN_LOG_ERROR, kSizeTooSmall << rand_size);
    return -1;
  }
  unsigned n = rand_size;
  if (n > kMaxCallerBytes) {
    VORN_LOG(VORN_LOG_INFO, kSizeTooLarge << rand_size);
    n = kMaxCallerBytes;
  } else if ((n & (n - 1)) != 0) {
    n = largest_power_of_two_not_above(rand_size);
    VORN_LOG(VORN_LOG_INFO, kNotPowerOf2 << rand_size << kNewSize << n);
  }

  // The caller's bytes, the time and the process id are mixed in for
  // whatever they are worth but credited with no entropy: all of them may be
  // known to an observer. Only the kernel's random bytes are counted.
  rb.add(rand_data, static_cast<int>(n), 0.0);
  sys_time_t sec = 0;
  unsigned usec = 0;
  sys_gettimeofday(&sec, &usec);
  const pid_t pid = getpid();
  unsigned char mix[sizeof sec + sizeof usec + sizeof pid];
  std::memcpy(mix, &sec, sizeof sec);
  std::memcpy(mix + sizeof sec, &usec, sizeof usec);
  std::memcpy(mix + sizeof sec + sizeof usec, &pid, sizeof pid);
  rb.add(mix, static_cast<int>(sizeof mix), 0.0);

  unsigned char os_bytes[kSeedOsBytes];
  for (unsigned loop_counter = 1; loop_counter <= kSeedMaxPasses; ++loop_counter) {
    rb.poll();
    const size_t got = rb.os_entropy(os_bytes, sizeof os_bytes);
    if (got > 0) rb.add(os_bytes, static_cast<int>(got), static_cast<double>(got));
    if (rb.status() != 0) {
      OPENSSL_cleanse(os_bytes, sizeof os_bytes);
      VORN_LOG(VORN_LOG_INFO, kSeeded);
      return 0;
    }
    if (loop_counter % 5 == 0) VORN_LOG(VORN_LOG_ERROR, kTrouble << loop_counter);
  }
  OPENSSL_cleanse(os_bytes, sizeof os_bytes);
  VORN_LOG(VORN_LOG_ERROR, kGaveUp << kSeedMaxPasses);
  return -1;
}

}  // namespace detail
}  // namespace vorn

int seed_PRNG(unsigned char* rand_data, unsigned int rand_size) {
  static const vorn::detail::RandBackend s_openssl = {
      vorn::detail::openssl_status, vorn::detail::openssl_add, vorn::detail::openssl_poll,
      vorn::detail::kernel_entropy};
  return vorn::detail::seed_prng_with(s_openssl, rand_data, rand_size);
}
