// Drives an event loop (either generation) from a test until a condition
// holds, so that tests wait on a sentinel instead of a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace qrvqd_test {

// Dispatches `loop` in 10 ms slices until `done` holds; false after 5 s.
template <class Loop>
bool run_until(Loop& loop, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    loop.dispatch(10, nullptr);
  }
  return true;
}

}  // namespace qrvqd_test
