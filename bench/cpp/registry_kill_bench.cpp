// The long run of the checkpoint registry kill loop: two writers killed at random steps of their
// registry commits and of their settlements, a reader throughout, a settlement killed part way
// and a whole check after every round.
//
//   build-bench/registry_kill_bench [--benchmark_filter=...]
//   KW_BENCH_ROUNDS (default 600), KW_BENCH_SEED, KW_BENCH_KILL_STEPS (default 30)
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "../../tests/cpp/storage/checkpoints/registry_kill_loop.h"

namespace {

int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

void BM_RegistryKillRounds(benchmark::State& state) {
  const auto rounds = static_cast<size_t>(env_int("KW_BENCH_ROUNDS", 600));
  const auto seed = static_cast<uint32_t>(env_int("KW_BENCH_SEED", 20261231));
  const auto steps = static_cast<int>(env_int("KW_BENCH_KILL_STEPS", 30));
  kw::storage::registry_kill::Report report;
  for (auto _ : state) report = kw::storage::registry_kill::run(rounds, seed, steps);
  state.counters["rounds"] = static_cast<double>(report.rounds);
  state.counters["revision"] = static_cast<double>(report.revision);
  state.counters["failures"] = static_cast<double>(report.failures.size());
  if (!report.failures.empty()) state.SkipWithError(report.failures.front().c_str());
}
BENCHMARK(BM_RegistryKillRounds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
