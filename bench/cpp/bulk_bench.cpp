// Bulk loads through the engine: nodes with three properties, then relationships with one,
// into a fresh project, each as one publication; the replay of the node load; and the share of
// the workspace snapshot and rollback copy in a load. Sizes and the project directory come from
// the environment so that bench/bulk_bench.py can run each load in its own process.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include "api/write/bulk_publication.h"
#include "api/engine/capabilities.h"
#include "bulk/bulk_contract.h"
#include "storage/workspace/graph_workspace.h"
#include "storage/workspace/workspace_rollback.h"

namespace {

namespace fs = std::filesystem;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The fallback applies only when the variable is unset. Text that does not start with a number
// gives 0, as atoll does.
int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

// Each benchmark deletes this directory before it loads, so the variable must name one that holds
// nothing worth keeping.
fs::path project() {
  const char* dir = std::getenv("KW_BULK_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "kw_bulk_bench";
}

// Linux gives ru_maxrss in KiB, hence the division to MiB. It is a high-water mark for the
// process, so a load's own peak shows only when it runs in a process of its own.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Version-7 node UUIDs: a fixed timestamp prefix, the row number in the last eight bytes.
std::shared_ptr<arrow::Array> uuids(int64_t n, uint8_t kind) {
  // The kind byte keeps the id ranges apart: 1 for the loaded nodes, 2 for the relationships and 3
  // for the later small node load. The same row number under two kinds gives two different UUIDs.
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  (void)b.Reserve(n);
  kw::Uuid::Bytes bytes{};
  bytes[0] = 0x01;
  // The high four bits of byte 6 hold the UUID version, here 7, and the top bits of byte 8 hold
  // the variant.
  bytes[6] = 0x70;
  bytes[7] = kind;
  bytes[8] = 0x80;
  for (int64_t i = 0; i < n; ++i) {
    // Writes the row number big-endian into bytes 9 to 15, so ids ascend with the rows. Row 258
    // ends in the bytes 1 and 2, since 258 = 1 * 256 + 2.
    for (int k = 0; k < 7; ++k) bytes[9 + k] = static_cast<uint8_t>(i >> (48 - 8 * k));
    b.UnsafeAppend(bytes.data());
  }
  return b.Finish().ValueOrDie();
}

// Rebuilds the UUIDs that uuids(nodes, 1) gave the nodes, so that each endpoint names a loaded
// node. The prefix bytes here and in uuids must change together, and nodes must be above zero.
std::shared_ptr<arrow::Array> node_refs(int64_t n, int64_t nodes, int64_t step) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  (void)b.Reserve(n);
  kw::Uuid::Bytes bytes{};
  bytes[0] = 0x01;
  bytes[6] = 0x70;
  bytes[7] = 1;
  bytes[8] = 0x80;
  for (int64_t i = 0; i < n; ++i) {
    // Step 1 walks the nodes in order and starts again at the end. Step 7919 scatters them: with
    // 1,000,000 nodes, row 127 gives 1,005,713 and so node 5,713.
    const int64_t target = (i * step) % nodes;
    for (int k = 0; k < 7; ++k) bytes[9 + k] = static_cast<uint8_t>(target >> (48 - 8 * k));
    b.UnsafeAppend(bytes.data());
  }
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> counting(int64_t n) {
  arrow::Int64Builder b;
  (void)b.Reserve(n);
  for (int64_t i = 0; i < n; ++i) b.UnsafeAppend(i);
  return b.Finish().ValueOrDie();
}

// Builds the whole load as one batch. The arrays must stand in the order of the schema fields, as
// Make pairs them by position.
Batches node_input(int64_t n) {
  arrow::StringBuilder names;
  (void)names.Reserve(n);
  // The names repeat after 1000 rows. Reserve makes room for the entries but not for their
  // characters, so the checked Append is used here instead of UnsafeAppend.
  for (int64_t i = 0; i < n; ++i) (void)names.Append("person" + std::to_string(i % 1000));
  auto schema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16), true),
                               arrow::field("label", arrow::utf8(), false),
                               arrow::field("age", arrow::int64()),
                               arrow::field("name", arrow::utf8()),
                               arrow::field("score", arrow::float64())},
                              kw::bulk::bulk_contract_metadata("node")->Copy());
  auto score = arrow::MakeArrayFromScalar(arrow::DoubleScalar(0.5), n).ValueOrDie();
  auto label = arrow::MakeArrayFromScalar(arrow::StringScalar("Person"), n).ValueOrDie();
  return {arrow::RecordBatch::Make(schema, n,
                                   {uuids(n, 1), label, counting(n), names.Finish().ValueOrDie(),
                                    score})};
}

// Sources go through the nodes in order while targets jump by 7919. That step shares no factor
// with 1,000,000, so at the default sizes each node gets ten outgoing and ten incoming
// relationships.
Batches edge_input(int64_t n, int64_t nodes) {
  auto schema = arrow::schema({arrow::field("edge_uuid", arrow::fixed_size_binary(16), true),
                               arrow::field("rel_type", arrow::utf8(), false),
                               arrow::field("source_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("target_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("weight", arrow::int64())},
                              kw::bulk::bulk_contract_metadata("edge")->Copy());
  auto rel = arrow::MakeArrayFromScalar(arrow::StringScalar("KNOWS"), n).ValueOrDie();
  return {arrow::RecordBatch::Make(schema, n,
                                   {uuids(n, 2), rel, node_refs(n, nodes, 1),
                                    node_refs(n, nodes, 7919), counting(n)})};
}

// The tag alone tells operations apart: the same tag gives the same UUID, which is how the replay
// below repeats the first load, and a new write needs a new tag.
kw::Uuid op(uint8_t tag) {
  kw::Uuid::Bytes b{};
  b[0] = 0x01;
  b[6] = 0x70;
  b[8] = 0x80;
  b[15] = tag;
  return kw::Uuid(b);
}

// Only the first publish is inside the timed part. Resetting the directory, opening the engine and
// building the input happen while the timer is paused.
void BM_BulkNodes(benchmark::State& state) {
  const int64_t nodes = env_int("KW_BULK_BENCH_NODES", 1'000'000);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(project());
    fs::create_directories(project());
    auto engine = kw::api::KnotWright::open(project().string(), {});
    if (!engine) {
      state.SkipWithError(engine.error().to_string().c_str());
      return;
    }
    const auto input = node_input(nodes);
    state.ResumeTiming();
    auto receipt = kw::api::publish_bulk_nodes(*engine, op(1), input);
    if (!receipt) {
      state.SkipWithError(kw::bulk::to_kw_error(receipt.error()).to_string().c_str());
      return;
    }
    state.PauseTiming();
    // The benchmark timer is paused here, so the replay and the snapshot are measured with a
    // separate clock and reported as counters beside the main time.
    const auto start = std::chrono::steady_clock::now();
    // The same operation UUID and the same input as the load above make this a replay.
    auto replay = kw::api::publish_bulk_nodes(*engine, op(1), input);
    state.counters["replay_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    // Each load links the workspace once as its rollback copy and captures it once to publish.
    const auto snap_start = std::chrono::steady_clock::now();
    (void)kw::storage::capture_graph_workspace_snapshot(engine->graph_workspace_path);
    (void)kw::storage::WorkspaceRollback::capture(engine->graph_workspace_path);
    state.counters["snapshot_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - snap_start)
            .count();
    if (!replay) state.SkipWithError("replay failed");
    // The end of the iteration expects a running timer, so it is resumed even though nothing is
    // left to measure.
    state.ResumeTiming();
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_BulkEdges(benchmark::State& state) {
  const int64_t nodes = env_int("KW_BULK_BENCH_NODES", 1'000'000);
  const int64_t edges = env_int("KW_BULK_BENCH_EDGES", 10'000'000);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(project());
    fs::create_directories(project());
    auto engine = kw::api::KnotWright::open(project().string(), {});
    if (!engine) {
      state.SkipWithError(engine.error().to_string().c_str());
      return;
    }
    // The relationships refer to these nodes, so they are loaded first, with the timer paused. The
    // input is a temporary and is freed before the relationship batch is built.
    if (!kw::api::publish_bulk_nodes(*engine, op(1), node_input(nodes))) {
      state.SkipWithError("node load failed");
      return;
    }
    const auto input = edge_input(edges, nodes);
    state.ResumeTiming();
    // Uses another tag than the node load, so this counts as an operation of its own.
    auto receipt = kw::api::publish_bulk_edges(*engine, op(2), input);
    if (!receipt) {
      state.SkipWithError(kw::bulk::to_kw_error(receipt.error()).to_string().c_str());
      return;
    }
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// The node load in a provenance project: one lineage row per node. The next small load shows
// what rewriting the history costs each later write.
void BM_BulkNodesProvenance(benchmark::State& state) {
  const int64_t nodes = env_int("KW_BULK_BENCH_NODES", 1'000'000);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(project());
    fs::create_directories(project());
    auto engine = kw::api::KnotWright::open(project().string(), {});
    if (!engine) {
      state.SkipWithError(engine.error().to_string().c_str());
      return;
    }
    // Provenance is switched on before the first load, so that the load is published with its
    // lineage rows.
    kw::api::EnableCapabilityRequest enable;
    enable.capability = kw::api::ProjectCapability::kProvenance;
    enable.capability_version = 1;
    enable.operation_uuid = op(9);
    if (auto enabled = kw::api::enable_capability(*engine, enable); !enabled) {
      state.SkipWithError(enabled.error().to_string().c_str());
      return;
    }
    // Room is left for the next load under the tables' 1,000,000-row cap.
    const auto input = node_input(std::max<int64_t>(nodes - 1000, 1));
    state.ResumeTiming();
    auto receipt = kw::api::publish_bulk_nodes(*engine, op(1), input);
    if (!receipt) {
      state.SkipWithError(kw::bulk::to_kw_error(receipt.error()).to_string().c_str());
      return;
    }
    state.PauseTiming();
    // A thousand more nodes under other identities.
    auto next = node_input(1000);
    // Kind 3 gives new ids; node_input alone would repeat those of the first thousand rows. At the
    // default size, 999,000 rows and these 1000 come to exactly 1,000,000.
    auto shifted = uuids(1000, 3);
    // Column 0 is node_uuid. Record batches are immutable, so SetColumn returns a new batch that
    // takes the old one's place.
    next[0] = next[0]->SetColumn(0, next[0]->schema()->field(0), shifted).ValueOrDie();
    const auto start = std::chrono::steady_clock::now();
    auto second = kw::api::publish_bulk_nodes(*engine, op(2), next);
    state.counters["next_write_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    if (!second) {
      state.SkipWithError(kw::bulk::to_kw_error(second.error()).to_string().c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

}  // namespace

// Wall-clock time is reported because CPU time would leave out waits for the disk. One iteration
// is enough, as each builds a whole project anew.
BENCHMARK(BM_BulkNodes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkEdges)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkNodesProvenance)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
