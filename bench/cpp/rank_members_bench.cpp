// rank(label, by=NAME) over a generated workspace: projection, registry run and result table,
// as the verb runs them.
//
//   rank_members_bench --workspace=DIR --by=NAME [--undirected] [benchmark flags]
//
// DIR is written by bench/rank_members_bench.py; every node carries the runtime label id
// 0x80000000.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include "algorithms/rank/rank_family.h"
#include "contract/algorithm_catalog.h"
#include "exec/adjacency/adjacency_construction.h"

namespace {

// Times one ranking run over a workspace on disk and reports the number of result rows and the
// peak memory of the process. main copies its own flags into these globals before the benchmark
// library starts, because a registered benchmark function receives nothing but its State. The
// adjacency source is built inside the timed loop, so its construction counts towards the result
// along with the ranking.
std::filesystem::path g_workspace;
std::string g_by;
bool g_directed = true;
constexpr uint32_t kLabel = 0x80000000u;

// On Linux ru_maxrss is in KiB, so 524288 becomes 512 MiB. It is a high-water mark for the whole
// process and never falls, so it also covers whatever ran before the benchmark.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RankMember(benchmark::State& state) {
  // Resolved before the loop, so an unknown name ends the benchmark with an error and the lookup
  // is not timed.
  const auto id = kw::parse_algorithm(kw::AlgorithmFamily::kRank, g_by);
  if (!id) {
    state.SkipWithError(id.error().to_string().c_str());
    return;
  }
  kw::algorithms::RankRequest request;
  request.algorithm = id->index;
  request.directed = g_directed;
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

BENCHMARK(BM_RankMember)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // These flags are picked out by hand first; Initialize later removes just the ones it knows and
  // leaves the rest in argv. The offsets 12 and 5 are the prefix lengths, and a repeated flag
  // keeps its last value.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--workspace=", 12) == 0) g_workspace = argv[i] + 12;
    if (std::strncmp(argv[i], "--by=", 5) == 0) g_by = argv[i] + 5;
    if (std::strcmp(argv[i], "--undirected") == 0) g_directed = false;
  }
  if (g_workspace.empty() || g_by.empty()) {
    std::fprintf(stderr, "--workspace=DIR and --by=NAME are required\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
