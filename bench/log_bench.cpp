// The logger against spdlog's async logger, side by side in one binary:
//  - a statement filtered out by its level;
//  - an accepted statement, timed on the caller's thread (1 and 4 threads),
//    both writers draining into a sink that only counts;
//  - sustained lines per second into a file: a burst of lines, timed until
//    the last one is on disk;
//  - a statement written at once (LOGGER_ASYNC=no) into a private file,
//    before any fork and in a process that has forked, against spdlog's
//    synchronous logger flushing every line: one write per line each.
// Every case counts the records that never reached the sink or the file
// ("dropped", beside every figure) and gives its rate in records delivered
// (items_per_second): ours drops when its bounded queue is full, spdlog's
// async logger blocks the caller instead (or, in overrun_oldest mode, drops
// the oldest).
#include <vorn/Logger.h>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::atomic<uint64_t> g_vorn_seen{0};
std::atomic<uint64_t> g_vorn_drop_reports{0};

// Counts the statements' records; the logger's own drop reports are summed
// apart (they must agree with what never arrived).
void counting_sink(const vorn::Logger::Message* batch, size_t count) {
  uint64_t dropped = 0;
  uint64_t statements = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string& t = batch[i].m_msg;
    if (t.compare(0, 6, "order ") == 0)
      ++statements;
    else if (t.compare(0, 31, "Log messages have been dropped.") == 0)
      dropped += std::strtoull(t.c_str() + 38, nullptr, 10);
  }
  g_vorn_seen.fetch_add(statements, std::memory_order_relaxed);
  g_vorn_drop_reports.fetch_add(dropped, std::memory_order_relaxed);
}

class SpdCountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<uint64_t> seen{0};

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    seen.fetch_add(1, std::memory_order_relaxed);
  }
  void flush_() override {}
};

// Block (spdlog's default) waits for room in the queue; overrun_oldest never
// waits and drops the oldest record, as our logger drops the newest.
std::shared_ptr<spdlog::async_logger> make_spd(
    std::shared_ptr<spdlog::sinks::sink> sink, std::shared_ptr<spdlog::details::thread_pool> tp,
    spdlog::async_overflow_policy policy = spdlog::async_overflow_policy::block) {
  auto l = std::make_shared<spdlog::async_logger>("bench", std::move(sink), std::move(tp), policy);
  l->set_pattern("%l [%m/%d %H:%M:%S.%e] %v");
  return l;
}

std::string temp_path(const char* name) {
  return std::string("/tmp/qrvqd_log_bench_") + std::to_string(getpid()) + "_" + name;
}

uint64_t count_lines_with(const std::string& path, const char* needle) {
  std::ifstream in(path);
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

// --- filtered statement --------------------------------------------------------

void BM_Filtered_vorn(benchmark::State& state) {
  vorn::Logger::log_level(vorn::VORN_LOG_ERROR);
  int i = 0;
  for (auto _ : state) VORN_LOG(vorn::VORN_LOG_INFO, "order " << ++i << " filled");
  benchmark::DoNotOptimize(i);
  vorn::Logger::log_level(vorn::VORN_LOG_ALL);
  state.counters["dropped"] = 0;
}

void BM_Filtered_spdlog(benchmark::State& state) {
  auto tp = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto sink = std::make_shared<SpdCountingSink>();
  auto l = make_spd(sink, tp);
  l->set_level(spdlog::level::err);
  int i = 0;
  for (auto _ : state) l->info("order {} filled", ++i);
  benchmark::DoNotOptimize(i);
  state.counters["dropped"] = 0;
}

// --- accepted statement, caller's thread ---------------------------------------

std::shared_ptr<spdlog::details::thread_pool> g_tp;
std::shared_ptr<SpdCountingSink> g_spd_sink;
std::shared_ptr<spdlog::async_logger> g_spd;

// Sets the counters of a run on its first thread, once every thread has
// left its loop (the benchmark library waits for all of them there) and the
// writer has delivered what it will: records delivered, and dropped.
void count_delivery(benchmark::State& state, uint64_t delivered) {
  const uint64_t logged = static_cast<uint64_t>(state.iterations()) * state.threads();
  state.SetItemsProcessed(static_cast<int64_t>(delivered));
  state.counters["dropped"] = static_cast<double>(logged - std::min(logged, delivered));
}

void vorn_setup(const benchmark::State&) {
  g_vorn_seen = 0;
  g_vorn_drop_reports = 0;
  vorn::Logger::set_log_sink(&counting_sink);
  vorn::Logger::log_level(vorn::VORN_LOG_WARN);  // no start/exit lines in the counts
  vorn::Logger::open("stderr", false);
  vorn::Logger::log_level(vorn::VORN_LOG_ALL);
}

void vorn_drain() {
  vorn::Logger::log_level(vorn::VORN_LOG_WARN);
  vorn::Logger::close();  // the writer has written every queued record
  vorn::Logger::log_level(vorn::VORN_LOG_ALL);
}

void vorn_teardown(const benchmark::State&) {
  vorn_drain();
  vorn::Logger::set_log_sink(nullptr);
}

spdlog::async_overflow_policy g_spd_policy = spdlog::async_overflow_policy::block;

void spd_setup(const benchmark::State& state) {
  g_spd_policy = state.range(0) == 0 ? spdlog::async_overflow_policy::block
                                     : spdlog::async_overflow_policy::overrun_oldest;
  g_tp = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  g_spd_sink = std::make_shared<SpdCountingSink>();
  g_spd = make_spd(g_spd_sink, g_tp, g_spd_policy);
}

void spd_drain() {
  g_spd.reset();
  g_tp.reset();  // joins the worker after it drained the queue
}

void spd_teardown(const benchmark::State&) {
  spd_drain();
  g_spd_sink.reset();
}

void BM_Accepted_vorn_counted(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) VORN_LOG(vorn::VORN_LOG_INFO, "order " << ++i << " filled");
  if (state.thread_index() != 0) return;
  vorn_drain();
  count_delivery(state, g_vorn_seen.load());
  // What the logger itself reported dropped; it must agree with the count.
  state.counters["drop_reported"] = static_cast<double>(g_vorn_drop_reports.load());
}

void BM_Accepted_spdlog_counted(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) g_spd->info("order {} filled", ++i);
  if (state.thread_index() != 0) return;
  spd_drain();
  count_delivery(state, g_spd_sink->seen.load());
}

// --- lines per second into a file ------------------------------------------------
// 200,000 lines, timed until the last one is in the file. Argument 0: as fast
// as the caller can log (sustained rate); otherwise a fixed rate in thousands
// of lines per second, the producer spinning until each line is due.

const int kPaced = 200000;

template <class Emit>
double paced_run(int rate_k, Emit emit) {
  const auto period = std::chrono::nanoseconds(rate_k == 0 ? 0 : 1000000 / rate_k);
  const auto t0 = std::chrono::steady_clock::now();
  auto due = t0;
  for (int i = 0; i < kPaced; ++i) {
    while (rate_k != 0 && std::chrono::steady_clock::now() < due) {
    }
    emit(i);
    due += period;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_File_vorn(benchmark::State& state) {
  const std::string path = temp_path("vorn_paced.log");
  uint64_t dropped = 0;
  for (auto _ : state) {
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    vorn::Logger::open(path, false);
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    const auto t0 = std::chrono::steady_clock::now();
    paced_run(static_cast<int>(state.range(0)),
              [](int i) { VORN_LOG(vorn::VORN_LOG_INFO, "order " << i << " filled"); });
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    vorn::Logger::close();  // the writer has written every queued line
    const auto t1 = std::chrono::steady_clock::now();
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    dropped += kPaced - count_lines_with(path, " filled");
  }
  std::remove(path.c_str());
  // Opened afresh, the log set the previous run's file aside.
  std::remove((path + ".old").c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPaced - dropped));
  state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_File_spdlog(benchmark::State& state) {
  const std::string path = temp_path("spd_paced.log");
  uint64_t dropped = 0;
  for (auto _ : state) {
    auto tp = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto l = make_spd(sink, tp);
    const auto t0 = std::chrono::steady_clock::now();
    paced_run(static_cast<int>(state.range(0)), [&l](int i) { l->info("order {} filled", i); });
    l.reset();
    tp.reset();  // joins the worker after it drained the queue
    sink->flush();
    sink.reset();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    dropped += kPaced - count_lines_with(path, " filled");
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPaced - dropped));
  state.counters["dropped"] = static_cast<double>(dropped);
}

// --- a statement written at once, before and after a fork -----------------------
// LOGGER_ASYNC=no: each statement is written into a file of the process's own
// on the logging thread, against spdlog's synchronous logger flushing every
// line (one write per line each). A process that has forked (a server with
// workers, say) writes such a file as one that never forked does: its lines
// take no turn, and the statement should cost what it costs before any fork.
// Each run is a process of its own, started without fork (posix_spawn), so
// that "before any fork" holds whatever this program ran before; for "after
// one fork" that process forks once (the child ends at once) before it opens
// its log. It reports the seconds its statements took through a pipe; the
// lines in its file, against the statements made, give what was dropped.

const char kSyncWorker[] = "QRVQD_LOG_BENCH_SYNC";
const int kSync = 100000;

// In the started process: "<vorn|spdlog> <0|1: fork first> <file>".
int sync_worker(const char* job) {
  char logger[16] = {};
  int fork_first = 0;
  char path[4096] = {};
  if (std::sscanf(job, "%15s %d %4095s", logger, &fork_first, path) != 3) return 2;
  if (fork_first != 0) {
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
  }
  std::chrono::steady_clock::duration took{};
  if (std::strcmp(logger, "vorn") == 0) {
    vorn::Logger::set_max_size(size_t{1} << 40);  // no roll-over within the run
    if (vorn::Logger::open(path, false) != 0) return 4;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSync; ++i) VORN_LOG(vorn::VORN_LOG_INFO, "order " << i << " filled");
    took = std::chrono::steady_clock::now() - t0;
    vorn::Logger::close();
  } else {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    spdlog::logger l("bench_sync", sink);
    l.set_pattern("%l [%m/%d %H:%M:%S.%e] %v");
    l.flush_on(spdlog::level::info);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSync; ++i) l.info("order {} filled", i);
    took = std::chrono::steady_clock::now() - t0;
  }
  std::printf("%.9f\n", std::chrono::duration<double>(took).count());
  return std::fflush(stdout) == 0 ? 0 : 5;
}

// Runs one worker; returns the seconds its statements took, or a negative
// number when it failed.
double run_sync_worker(const char* logger, bool fork_first, const std::string& path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LOGGER_ASYNC=", 13) != 0) env.emplace_back(*e);
  env.push_back("LOGGER_ASYNC=no");
  env.push_back(std::string(kSyncWorker) + "=" + logger + (fork_first ? " 1 " : " 0 ") + path);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  char name[] = "log_bench";
  char* argv[] = {name, nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[64];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
  return std::strtod(text.c_str(), nullptr);
}

void sync_file_run(benchmark::State& state, const char* logger, bool fork_first) {
  const std::string path = temp_path((std::string(logger) + "_sync.log").c_str());
  uint64_t dropped = 0;
  for (auto _ : state) {
    const double seconds = run_sync_worker(logger, fork_first, path);
    if (seconds < 0) {
      state.SkipWithError("the benchmark's worker process failed");
      break;
    }
    state.SetIterationTime(seconds);
    dropped += kSync - std::min<uint64_t>(kSync, count_lines_with(path, " filled"));
    std::remove(path.c_str());  // each run starts a file anew, with no ".old" beside it
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSync - dropped));
  state.counters["dropped"] = static_cast<double>(dropped);
}

void BM_SyncFile_vorn(benchmark::State& state, bool fork_first) {
  sync_file_run(state, "vorn", fork_first);
}

void BM_SyncFile_spdlog(benchmark::State& state, bool fork_first) {
  sync_file_run(state, "spdlog", fork_first);
}

}  // namespace

BENCHMARK(BM_Filtered_vorn);
BENCHMARK(BM_Filtered_spdlog);
BENCHMARK(BM_Accepted_vorn_counted)
    ->Setup(vorn_setup)
    ->Teardown(vorn_teardown)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
// Argument 0: spdlog blocks when its queue is full; 1: it drops the oldest.
BENCHMARK(BM_Accepted_spdlog_counted)
    ->Setup(spd_setup)
    ->Teardown(spd_teardown)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_File_vorn)
    ->Arg(0)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_File_spdlog)
    ->Arg(0)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_SyncFile_vorn, before_fork, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_SyncFile_spdlog, before_fork, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_SyncFile_vorn, after_fork, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_SyncFile_spdlog, after_fork, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A run of the statements written at once is a process of its own: this
// program started again, which does that run instead of the benchmarks.
int main(int argc, char** argv) {
  if (const char* job = std::getenv(kSyncWorker)) return sync_worker(job);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
