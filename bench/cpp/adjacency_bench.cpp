// Adjacency index benchmarks: a full index build over a workspace's edge tables, the in-memory
// CSR build alone, and one-hop neighbour lookups of random nodes.
//
//   adjacency_bench --workspace=DIR [--lookups=10000] [benchmark flags]
//
// DIR holds topology/edges/*.parquet (bench/adjacency_compare_test.py writes one). Without it a
// workspace of 10 million random relationships over 1 million nodes is generated first.
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include "storage/adjacency/adjacency_build.h"
#include "storage/adjacency/adjacency_files.h"
#include "storage/catalog/parquet_file_write.h"

namespace {

namespace fs = std::filesystem;
using kw::storage::AdjacencyDirection;

// Stays empty until main fills it from the flag or with the directory it generates, and the
// benchmarks read it only after that.
fs::path g_workspace;
int64_t g_lookups = 10000;

// Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB. The value is the highest point of
// the whole process and never falls, so a benchmark's counter also covers the benchmarks and the
// workspace generation that ran before it.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Writes one edge file per relationship type, with both endpoints drawn uniformly from 0 to nodes
// - 1. The fixed seed repeats the same graph on each run, and the draws may give duplicate pairs
// or edges from a node to itself.
void generate_workspace(const fs::path& root, uint64_t nodes, uint64_t edges, int rel_types) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<uint64_t> node(0, nodes - 1);
  auto schema = arrow::schema({arrow::field("edge_id", arrow::uint64(), false),
                               arrow::field("src_id", arrow::uint64(), false),
                               arrow::field("dst_id", arrow::uint64(), false)});
  for (int r = 0; r < rel_types; ++r) {
    arrow::UInt64Builder e, s, d;
    // Integer division drops a remainder; main's 10,000,000 edges over 4 types give 2,500,000 rows
    // in each file.
    const uint64_t count = edges / static_cast<uint64_t>(rel_types);
    (void)e.Reserve(static_cast<int64_t>(count));
    (void)s.Reserve(static_cast<int64_t>(count));
    (void)d.Reserve(static_cast<int64_t>(count));
    // UnsafeAppend does no capacity check, so this loop must not run past the count reserved
    // above.
    for (uint64_t i = 0; i < count; ++i) {
      // Ids start at 1 and run on across the files, so they stay unique: with 2,500,000 rows per
      // type, the first row of type 1 gets 2,500,001.
      e.UnsafeAppend(static_cast<uint64_t>(r) * count + i + 1);
      s.UnsafeAppend(node(rng));
      d.UnsafeAppend(node(rng));
    }
    auto batch = arrow::RecordBatch::Make(
        schema, static_cast<int64_t>(count),
        {e.Finish().ValueOrDie(), s.Finish().ValueOrDie(), d.Finish().ValueOrDie()});
    const auto file = root / "topology" / "edges" / ("R" + std::to_string(r) + ".parquet");
    // Without a complete set of edge files there is nothing to measure, so a failed write ends the
    // process.
    if (!kw::storage::write_parquet_layout(file, schema, {batch}, 1 << 20, true)) std::abort();
  }
}

void BM_BuildAdjacencyIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto entries = kw::storage::build_adjacency_index(g_workspace, 0);
    if (!entries) state.SkipWithError(entries.error().to_string().c_str());
    benchmark::DoNotOptimize(entries);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_ReadTopologyEdges(benchmark::State& state) {
  for (auto _ : state) {
    auto edges = kw::storage::read_topology_edges(g_workspace);
    if (!edges) state.SkipWithError(edges.error().to_string().c_str());
    benchmark::DoNotOptimize(edges);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// The edges are read once before the loop, so the timings cover the CSR construction and not the
// Parquet reads.
void BM_BuildCsrInMemory(benchmark::State& state) {
  auto edges = kw::storage::read_topology_edges(g_workspace);
  if (!edges) {
    state.SkipWithError(edges.error().to_string().c_str());
    return;
  }
  state.counters["edges"] = static_cast<double>(edges->all.size());
  for (auto _ : state) {
    auto csr = kw::storage::build_csr(edges->all, AdjacencyDirection::kOut);
    benchmark::DoNotOptimize(csr.offsets.data());
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_OneHopLookup(benchmark::State& state) {
  const auto path = kw::storage::adjacency_file_path(g_workspace, "_all", AdjacencyDirection::kOut);
  // The index is built here, outside the timed loop, only if its file is absent, for example when
  // a benchmark filter leaves out the build benchmark.
  if (!fs::exists(path) && !kw::storage::build_adjacency_index(g_workspace, 0)) {
    state.SkipWithError("index build failed");
    return;
  }
  // Declared outside the loop, so each iteration goes on with the random sequence and visits other
  // nodes than the one before.
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    // Load the index file and answer the neighbours of random nodes, as a query's first hop.
    auto csr = kw::storage::read_csr_file(path);
    if (!csr) {
      state.SkipWithError(csr.error().to_string().c_str());
      return;
    }
    // The upper bound is inclusive. Keeping n at or below node_count() - 1 is what makes offsets[n
    // + 1] below a valid read.
    std::uniform_int_distribution<uint64_t> node(0, csr->node_count() - 1);
    uint64_t neighbours = 0;
    for (int64_t i = 0; i < g_lookups; ++i) {
      const uint64_t n = node(rng);
      // The neighbours of n sit between offsets[n] and offsets[n + 1]; equal offsets mean none.
      // Summing the ids forces each one to be read, and passing the sum to DoNotOptimize keeps the
      // compiler from dropping the loop.
      for (uint64_t k = csr->offsets[n]; k < csr->offsets[n + 1]; ++k) neighbours += csr->neighbor_ids[k];
    }
    benchmark::DoNotOptimize(neighbours);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

BENCHMARK(BM_BuildAdjacencyIndex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadTopologyEdges)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildCsrInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OneHopLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so the loop below sees what is left. It has
  // to run before the benchmarks do.
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--workspace=")) g_workspace = arg.substr(12);
    if (arg.starts_with("--lookups=")) g_lookups = std::stoll(arg.substr(10));
  }
  // Set only when no workspace was given, so the cleanup at the end deletes the generated
  // directory and never one the caller passed.
  fs::path generated;
  if (g_workspace.empty()) {
    generated = fs::temp_directory_path() / ("kw_adjacency_bench_" + std::to_string(::getpid()));
    generate_workspace(generated, 1000000, 10000000, 4);
    g_workspace = generated;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!generated.empty()) fs::remove_all(generated);
  return 0;
}
