#include <vorn/private/rand_utils.h>

#include "util/vorn_rand_seed.h"

#include <vorn/Logger.h>
#include <vorn/sys/clock.h>
#include <vorn/sys/networking.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/UtilTexts.h"

namespace vorn {
namespace detail {

namespace {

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
    } else if (n < 0 && errno == SYS_ERROR_EINTR) {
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
  VORN_LOG(VORN_LOG_INFO, UtilText::NEEDS_SEED);

  if (rand_size < 2) {
    VORN_LOG(VORN_LOG_ERROR, UtilText::SIZE_TOO_SMALL << rand_size);
    return -1;
  }
  unsigned n = rand_size;
  if (n > kMaxCallerBytes) {
    VORN_LOG(VORN_LOG_INFO, UtilText::SIZE_TOO_LARGE << rand_size);
    n = kMaxCallerBytes;
  } else if ((n & (n - 1)) != 0) {
    n = largest_power_of_two_not_above(rand_size);
    VORN_LOG(VORN_LOG_INFO, UtilText::NOT_POWER_OF_2 << rand_size << UtilText::NEW_SIZE << n);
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
      VORN_LOG(VORN_LOG_INFO, UtilText::SEEDED);
      return 0;
    }
    if (loop_counter % 5 == 0) VORN_LOG(VORN_LOG_ERROR, UtilText::TROUBLE << loop_counter);
  }
  OPENSSL_cleanse(os_bytes, sizeof os_bytes);
  VORN_LOG(VORN_LOG_ERROR, UtilText::GAVE_UP << kSeedMaxPasses);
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
