// rank(label, by="degree") over a generated workspace: projection, registry run and result
// table, as the verb runs them.
//
//   algo_rank_degree_bench --workspace=DIR [benchmark flags]
//
// DIR is written by bench/algo_rank_degree_bench.py (topology/nodes.parquet and the
// exploratory edge table); every node carries the runtime label id 0x80000000.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include "algorithms/rank/rank_degree.h"
#include "algorithms/rank/rank_family.h"
#include "exec/adjacency/adjacency_construction.h"

namespace {

std::filesystem::path g_workspace;
constexpr uint32_t kLabel = 0x80000000u;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RankDegree(benchmark::State& state) {
  kw::algorithms::RankRequest request;
  request.algorithm = kw::algorithms::kRankDegreeIndex;
  int64_t rows = 0;
  for (auto _ : state) {
    const kw::exec::TopologyAdjacencySource source(g_workspace, false);
    auto batch = kw::algorithms::run_rank_family(source, g_workspace, false, kLabel, {"_untyped"},
                                                 request);
    if (!batch) {
      state.SkipWithError(batch.error().to_string().c_str());
      return;
    }
    rows = (*batch)->num_rows();
    benchmark::DoNotOptimize(batch);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(BM_RankDegree)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--workspace=", 12) == 0) g_workspace = argv[i] + 12;
  }
  if (g_workspace.empty()) {
    std::fprintf(stderr, "--workspace=DIR is required\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
