// The long run of the reclaim kill loop: a writer that publishes and reclaims, killed at a random
// moment each round, then the open of a restarted process (recovery and its reclaim) and a full
// check. The test runs 300 rounds of it.
//
//   build-bench/reclaim_kill_bench
//   KW_BENCH_ROUNDS (default 5000), KW_BENCH_SEED, KW_BENCH_KILL_DELAY_US (default 4000)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "../../tests/cpp/storage/project/reclaim_kill_loop.h"

namespace {

using namespace kw::storage;

int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

void BM_ReclaimKillRounds(benchmark::State& state) {
  const auto rounds = static_cast<size_t>(env_int("KW_BENCH_ROUNDS", 5000));
  const auto seed = static_cast<uint32_t>(env_int("KW_BENCH_SEED", 20261229));
  const auto delay = static_cast<int>(env_int("KW_BENCH_KILL_DELAY_US", 4'000));
  reclaim_kill::Report report;
  for (auto _ : state) {
    const std::filesystem::path root = random_kill::scratch_root();
    report = reclaim_kill::run(root, rounds, seed, delay);
    std::error_code ignored;
    if (report.failures.empty()) std::filesystem::remove_all(root, ignored);
  }
  state.counters["rounds"] = static_cast<double>(report.rounds);
  state.counters["acknowledged"] = static_cast<double>(report.acknowledged);
  state.counters["failures"] = static_cast<double>(report.failures.size());
  if (!report.failures.empty()) state.SkipWithError(report.failures.front().c_str());
}
BENCHMARK(BM_ReclaimKillRounds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
