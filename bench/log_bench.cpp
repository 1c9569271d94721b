// Cost of a log statement: filtered out by level or category, and accepted
// into the writer's queue (the sink discards, so file output is not timed).
#include <vorn/Logger.h>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

void discard_sink(const vorn::Logger::Message*, size_t) {}

struct QueuedLogger {
  QueuedLogger() {
    vorn::Logger::set_log_sink(&discard_sink);
    vorn::Logger::open("stderr", false);
  }
  ~QueuedLogger() {
    vorn::Logger::close();
    vorn::Logger::set_log_sink(nullptr);
  }
};

void BM_StatementLevelOff(benchmark::State& state) {
  vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
  int i = 0;
  for (auto _ : state) VORN_LOG(vorn::VORN_LOG_INFO, "value " << ++i);
  benchmark::DoNotOptimize(i);
  vorn::Logger::log_level(vorn::VORN_LOG_ALL);
}
BENCHMARK(BM_StatementLevelOff);

void BM_DebugCategoryOff(benchmark::State& state) {
  vorn::Logger::clear_debug();
  int i = 0;
  for (auto _ : state) VORN_DEBUG(vorn::DEB_TRACE, "value " << ++i);
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_DebugCategoryOff);

void BM_StatementQueued(benchmark::State& state) {
  QueuedLogger logger;
  int i = 0;
  for (auto _ : state) VORN_LOG(vorn::VORN_LOG_INFO, "value " << ++i);
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_StatementQueued);

}  // namespace
