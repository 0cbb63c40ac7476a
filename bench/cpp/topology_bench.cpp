// Writing and reading one large topology generation: nodes with three properties and typed
// relationships, through the topology builder and writer, then the stored tables read back.
// The sizes and the workspace come from the environment so that bench/topology_bench_test.py
// can run write and read in separate processes and compare them with pyarrow's own Parquet
// writer and reader over the same columns.
#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>

#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include "storage/catalog/parquet_io.h"
#include "storage/properties/property_reads.h"
#include "storage/topology/columnar_input.h"
#include "storage/topology/generation_counters.h"
#include "storage/topology/topology_writer.h"

namespace {

namespace fs = std::filesystem;
using kw::storage::EntityUuid;
using kw::storage::PropertyValue;

int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

// The write benchmarks delete this whole directory before they fill it, so the variable must name
// a place that holds nothing else. The read benchmarks look in the same place, which lets a
// separate process read what an earlier one wrote.
fs::path workspace() {
  const char* dir = std::getenv("KW_TOPOLOGY_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "kw_topology_bench";
}

// Puts `kind` in the first eight bytes and `n` in the last eight, highest byte first, so byte
// order follows numeric order within a kind. uuid_of(2, 258) has 2 in byte 7, 1 in byte 14 and 2
// in byte 15. Nodes use kind 1 and relationships kind 2, so equal numbers never collide.
EntityUuid uuid_of(uint64_t kind, uint64_t n) {
  EntityUuid uuid{};
  for (int i = 0; i < 8; ++i) uuid[i] = static_cast<uint8_t>(kind >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) uuid[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return uuid;
}

// Linux reports ru_maxrss in KiB, hence the division. It is the high-water mark of the whole
// process, untimed setup included, and never falls: a benchmark that runs after a larger one
// reports at least that one's peak. Run each in its own process to compare them.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Filling the builder row by row happens with the clock paused; the measured part is the flush.
// The columnar variant also times handing its columns over, so the two figures cover different
// steps.
void BM_TopologyWrite(benchmark::State& state) {
  const int64_t nodes = env_int("KW_TOPOLOGY_BENCH_NODES", 1'000'000);
  const int64_t edges = env_int("KW_TOPOLOGY_BENCH_EDGES", 10'000'000);
  const fs::path root = workspace();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    auto builder = kw::storage::TopologyBuilder::open(root, true, 1'700'000'000'000'000);
    if (!builder) {
      state.SkipWithError(builder.error().to_string().c_str());
      return;
    }
    for (int64_t i = 0; i < nodes; ++i) {
      const EntityUuid uuid = uuid_of(1, static_cast<uint64_t>(i));
      builder->add_topology_node(uuid, 0x80000000u);
      (void)builder->add_node_properties(
          uuid, "Person",
          {{"name", PropertyValue::string("person-" + std::to_string(i))},
           {"age", PropertyValue::integer(i % 100)},
           {"score", PropertyValue::floating(static_cast<double>(i) * 0.5)}});
    }
    // A xorshift generator: the state must start nonzero, since zero would stay zero. The columnar
    // variant uses the same seed and shifts, so both write the same relationships.
    uint64_t state_rng = 88172645463325252ull;
    for (int64_t i = 0; i < edges; ++i) {
      state_rng ^= state_rng << 13;
      state_rng ^= state_rng >> 7;
      state_rng ^= state_rng << 17;
      // Sources go round the nodes in turn, so with the default sizes each node starts ten
      // relationships; number 1,000,003 starts at node 3. Targets are pseudo-random, so a node may
      // point to itself or to the same target twice. The node count is the divisor and must be at
      // least 1 when there are relationships.
      const auto src = static_cast<uint64_t>(i % nodes);
      const uint64_t dst = state_rng % static_cast<uint64_t>(nodes);
      (void)builder->add_topology_edge(uuid_of(2, static_cast<uint64_t>(i)), "KNOWS",
                                       uuid_of(1, src), uuid_of(1, dst));
    }
    state.ResumeTiming();
    const kw::Status flushed = kw::storage::flush_topology_builder(*builder);
    if (!flushed) state.SkipWithError(flushed.error().to_string().c_str());
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// `n` maps a row to the number inside its UUID, so one helper serves identities and endpoints. The
// append copies the 16 bytes before the temporary UUID goes away.
std::shared_ptr<arrow::Array> uuid_column(uint64_t kind, int64_t count,
                                          const std::function<uint64_t(int64_t)>& n) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  (void)b.Reserve(count);
  for (int64_t i = 0; i < count; ++i) b.UnsafeAppend(uuid_of(kind, n(i)).data());
  return b.Finish().ValueOrDie();
}

// The same generation through the columnar entry that bulk loads take: whole Arrow columns in,
// no property map per row.
void BM_TopologyWriteColumnar(benchmark::State& state) {
  const int64_t nodes = env_int("KW_TOPOLOGY_BENCH_NODES", 1'000'000);
  const int64_t edges = env_int("KW_TOPOLOGY_BENCH_EDGES", 10'000'000);
  const fs::path root = workspace();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    auto builder = kw::storage::TopologyBuilder::open(root, true, 1'700'000'000'000'000);
    if (!builder) {
      state.SkipWithError(builder.error().to_string().c_str());
      return;
    }
    const auto node_uuids = uuid_column(1, nodes, [](int64_t i) { return uint64_t(i); });
    arrow::StringBuilder names;
    arrow::Int64Builder ages;
    arrow::DoubleBuilder scores;
    for (int64_t i = 0; i < nodes; ++i) {
      (void)names.Append("person-" + std::to_string(i));
      (void)ages.Append(i % 100);
      (void)scores.Append(static_cast<double>(i) * 0.5);
    }
    kw::storage::ColumnarNodeGroup people{"Person", 0x80000000u, {node_uuids}, {}, 0};
    people.properties = {{"age", {ages.Finish().ValueOrDie()}},
                         {"name", {names.Finish().ValueOrDie()}},
                         {"score", {scores.Finish().ValueOrDie()}}};
    // Gives the edge step the number of each endpoint: a node's position in the column plus one,
    // so node 0 gets 1. The order must stay that of `node_uuids`. Building the index is not timed.
    kw::storage::NodeIdIndex index(static_cast<size_t>(nodes));
    for (int64_t i = 0; i < nodes; ++i) {
      index.insert(uuid_of(1, static_cast<uint64_t>(i)), static_cast<uint64_t>(i) + 1);
    }
    std::vector<uint64_t> dsts(static_cast<size_t>(edges));
    uint64_t state_rng = 88172645463325252ull;
    for (auto& d : dsts) {
      state_rng ^= state_rng << 13;
      state_rng ^= state_rng >> 7;
      state_rng ^= state_rng << 17;
      d = state_rng % static_cast<uint64_t>(nodes);
    }
    kw::storage::ColumnarEdgeGroup knows;
    knows.rel_type = "KNOWS";
    knows.edge_uuids = {uuid_column(2, edges, [](int64_t i) { return uint64_t(i); })};
    knows.src_uuids = {uuid_column(1, edges, [&](int64_t i) { return uint64_t(i % nodes); })};
    knows.dst_uuids = {uuid_column(1, edges, [&](int64_t i) { return dsts[size_t(i)]; })};
    // The target column already holds its own copy. Swapping with an empty vector releases the
    // memory, which clear() would not: 80 MB for ten million relationships, not held during the
    // timed part.
    std::vector<uint64_t>().swap(dsts);
    state.ResumeTiming();
    // Each step runs only if the one before succeeded, so the error reported is the first one.
    // Both groups are moved in, and `people` and `knows` must not be used afterwards.
    kw::Status added = builder->add_columnar_nodes(std::move(people));
    if (added) added = builder->add_columnar_edges(std::move(knows), index);
    if (added) added = kw::storage::flush_topology_builder(*builder);
    if (!added) state.SkipWithError(added.error().to_string().c_str());
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// Needs a generation already written to the workspace. A read that fails and a table that is
// absent both end the run with the same "missing table" message.
void BM_TopologyRead(benchmark::State& state) {
  const fs::path root = workspace();
  const fs::path tables[] = {kw::storage::node_table_path(root),
                             kw::storage::edge_table_dir(root) / "KNOWS.parquet",
                             root / "properties" / "Person.parquet"};
  int64_t rows = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows the rows of one pass over the three tables and not
    // a running total.
    rows = 0;
    for (const fs::path& table : tables) {
      auto batch = kw::storage::read_parquet_if_exists(table);
      if (!batch || !*batch) {
        state.SkipWithError(("missing table " + table.string()).c_str());
        return;
      }
      rows += (**batch)->num_rows();
      benchmark::DoNotOptimize(*batch);
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// The property rows decoded into values, as MERGE, SET and the algorithm projections see them.
void BM_TopologyDecodeProperties(benchmark::State& state) {
  const fs::path root = workspace();
  for (auto _ : state) {
    auto map = kw::storage::load_node_property_map(root, "Person");
    if (!map) {
      state.SkipWithError(map.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(map);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// Benchmarks run in the order they are registered, so without a filter the reads see what the
// columnar write left, that write having cleared the first one's output. Wall-clock time is used
// because CPU time would leave out waiting for the disk and work done on other threads.
BENCHMARK(BM_TopologyWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopologyWriteColumnar)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopologyRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopologyDecodeProperties)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
