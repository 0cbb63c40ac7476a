// The long run of the random-kill loop (two writers killed at random moments, a reader opening
// CURRENT throughout, recovery and a full check after every round), and the cost that settling
// orphans at every writer lock adds to one publication as finished journals accumulate.
//
//   build-bench/store_random_kill_bench [--benchmark_filter=...]
//   KW_BENCH_ROUNDS (default 600), KW_BENCH_SEED, KW_BENCH_KILL_DELAY_US (default 20000)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "../../tests/cpp/storage/project/random_kill_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace kw::storage;

int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

void BM_RandomKillRounds(benchmark::State& state) {
  const auto rounds = static_cast<size_t>(env_int("KW_BENCH_ROUNDS", 600));
  const auto seed = static_cast<uint32_t>(env_int("KW_BENCH_SEED", 20261217));
  const auto delay = static_cast<int>(env_int("KW_BENCH_KILL_DELAY_US", 20'000));
  random_kill::Report report;
  for (auto _ : state) report = random_kill::run(rounds, seed, delay);
  state.counters["rounds"] = static_cast<double>(report.rounds);
  state.counters["generations"] = static_cast<double>(report.published);
  state.counters["failures"] = static_cast<double>(report.failures.size());
  if (!report.failures.empty()) state.SkipWithError(report.failures.front().c_str());
}
BENCHMARK(BM_RandomKillRounds)->Iterations(1)->Unit(benchmark::kSecond);

// One publication through the writer lock with `range(0)` finished transactions on disk.
void BM_PublishAmongFinishedJournals(benchmark::State& state) {
  const fs::path root = random_kill::scratch_root();
  if (!open_or_create_project(root)) {
    state.SkipWithError("project creation failed");
    return;
  }
  for (int64_t i = 0; i < state.range(0); ++i) {
    const auto request = random_kill::request_for(kw::Uuid::new_v7(), kw::Uuid::new_v7());
    if (!random_kill::run_publication(root, request, false)) {
      state.SkipWithError("setup publication failed");
      return;
    }
  }
  for (auto _ : state) {
    const auto request = random_kill::request_for(kw::Uuid::new_v7(), kw::Uuid::new_v7());
    if (!random_kill::run_publication(root, request, false)) {
      state.SkipWithError("publication failed");
      break;
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_PublishAmongFinishedJournals)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
