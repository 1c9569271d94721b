// Drives an event loop (either generation) from a test until a condition
// holds, so that tests wait on a sentinel instead of a fixed sleep.
#pragma once

#include <chrono>
#include <functional>

namespace qrvqd_test {

// When a wait for something that should happen gives up. Generous, and a
// time rather than a count of passes: on a loaded machine the other side may
// not run for a long while, however fast each pass is.
// A wait for work to get through (many connections, many megabytes) gives
// more `seconds`.
inline std::chrono::steady_clock::time_point deadline(int seconds = 20) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// True while `by` has not passed.
inline bool before(std::chrono::steady_clock::time_point by) {
  return std::chrono::steady_clock::now() < by;
}

// Dispatches `loop` in 10 ms slices until `done` holds; false once the
// deadline (`seconds` from now) passed.
template <class Loop>
bool run_until(Loop& loop, const std::function<bool()>& done, int seconds = 20) {
  const auto until = deadline(seconds);
  while (!done()) {
    if (!before(until)) return false;
    loop.dispatch(10, nullptr);
  }
  return true;
}

}  // namespace qrvqd_test
