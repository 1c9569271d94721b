// Many consumers created and destroyed one after the other, a share of them
// connected, logged in and receiving data when destroyed: every thread and
// socket must go with its consumer, so the process's resident memory stays
// flat (measured; under AddressSanitizer its leak check judges instead, as
// its quarantine makes resident memory grow by design).
//
// QRVQD_E2E_CYCLES sets the number of cycles (default 1000, about a minute
// on two loaded cores; 200 under AddressSanitizer, which slows each cycle
// fourfold, and 50 under ThreadSanitizer, fifteenfold) and QRVQD_E2E_CONNECT_EVERY (default 10) how
// often one of them connects: a connected cycle (authentication with its key exchange, control
// channel, log-in, one subscription) costs some 0.3 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "e2e_consumer.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

#if defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
const long kDefaultCycles = 50;
#elif defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;
const long kDefaultCycles = 200;
#else
const bool kSanitized = false;
const long kDefaultCycles = 1000;
#endif

long setting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atol(text) : fallback;
}

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Cycles, CreatingAndDestroyingConsumersKeepsMemoryFlat) {
  const long cycles = setting("QRVQD_E2E_CYCLES", kDefaultCycles);
  const long connect_every = std::max(1L, setting("QRVQD_E2E_CONNECT_EVERY", 10));
  const char* const topic = "1|EQ|US|ABC|";
  LogLines log;
  testpeer::FeedSimulator sim({"--tick-ms", "10"});
  Workspace dir(sim);

  const auto start = std::chrono::steady_clock::now();
  size_t warm = 0;
  long connected = 0;
  for (long i = 0; i < cycles; ++i) {
    // Allocators and the libraries' one-time state settle in the first
    // cycles; growth is measured from there.
    if (i == std::min(cycles - 1, std::max(20L, cycles / 10))) {
      warm = resident_bytes();
    }
    QDConsumer consumer(0, 2);
    if (i % connect_every != 0) continue;
    consumer.heartbeat_timeout_sec(kPatientHeartbeatSec);
    Streams streams;
    int fd = -1;
    ASSERT_TRUE(ok(consumer.register_callback(topic, &Streams::callback, &streams, fd)));
    ASSERT_TRUE(ok(authenticate(consumer, sim, dir.path() + "/otp", connected == 0)))
        << "cycle " << i;
    ASSERT_TRUE(ok(consumer.connect())) << "cycle " << i;
    ASSERT_TRUE(ok(consumer.log_in(false))) << "cycle " << i;
    ASSERT_TRUE(ok(consumer.subscribe(topic, QDConsumer::NO_SNAPSHOT, QDConsumer::LIVE)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (streams.count(topic) == 0 && std::chrono::steady_clock::now() < deadline)
      consumer.dispatch(20);
    ASSERT_GT(streams.count(topic), 0u) << "cycle " << i;
    // Half of them say goodbye first; the others are destroyed mid-stream.
    if ((i / connect_every) % 2 == 0) {
      ASSERT_TRUE(ok(consumer.disconnect())) << "cycle " << i;
    }
    ++connected;
  }
  const size_t end = resident_bytes();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double growth_mb = (static_cast<double>(end) - static_cast<double>(warm)) / (1 << 20);
  std::printf(
      "cycles: %ld (%ld connected) in %.1f s; resident %.1f MB after warm-up, %.1f MB at "
      "the end (%+.2f MB)\n",
      cycles, connected, seconds, static_cast<double>(warm) / (1 << 20),
      static_cast<double>(end) / (1 << 20), growth_mb);
  ::testing::Test::RecordProperty("rss_growth_kb", static_cast<int>(growth_mb * 1024));
  if (!kSanitized) {
    EXPECT_LT(growth_mb, 8.0);
  }
}

}  // namespace
