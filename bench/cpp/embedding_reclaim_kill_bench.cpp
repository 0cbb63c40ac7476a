// The long run of the embedding reclaim kill loop: two writers that publish into one embedding
// space and reclaim, killed at a random moment each round, a reader in another process that
// keeps reading the generation it holds, then the open of a restarted process and a full check.
// The test runs 60 rounds of it.
//
//   build-bench/embedding_reclaim_kill_bench
//   KW_BENCH_ROUNDS (default 2000), KW_BENCH_SEED, KW_BENCH_KILL_DELAY_US (default 6000)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "../../tests/cpp/storage/embeddings/embedding_reclaim_kill_loop.h"

namespace {

using namespace kw::storage;

int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

void BM_EmbeddingReclaimKillRounds(benchmark::State& state) {
  const auto rounds = static_cast<size_t>(env_int("KW_BENCH_ROUNDS", 2000));
  const auto seed = static_cast<uint32_t>(env_int("KW_BENCH_SEED", 20270114));
  const auto delay = static_cast<int>(env_int("KW_BENCH_KILL_DELAY_US", 6'000));
  embedding_reclaim_kill::Report report;
  for (auto _ : state) {
    const std::filesystem::path root = kw::storage::testing::scratch_root("kw-embedding-reclaim");
    report = embedding_reclaim_kill::run(root, rounds, seed, delay);
    std::error_code ignored;
    if (report.failures.empty()) std::filesystem::remove_all(root, ignored);
  }
  state.counters["rounds"] = static_cast<double>(report.rounds);
  state.counters["publications"] = static_cast<double>(report.publications);
  state.counters["failures"] = static_cast<double>(report.failures.size());
  if (!report.failures.empty()) state.SkipWithError(report.failures.front().c_str());
}
BENCHMARK(BM_EmbeddingReclaimKillRounds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
