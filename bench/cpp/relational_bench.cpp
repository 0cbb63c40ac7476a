// The relational engine against Arrow's Acero on the same data: the engine at 1, 2, 4 and all
// threads (argument 0), Acero on one thread and with all its threads. KW_BENCH_SCALE (a fraction,
// default 1) shrinks every data set.
#include <arrow/acero/api.h>
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "relational/functions/function.h"
#include "relational/logical_plan.h"
#include "relational/session.h"

namespace {

namespace rel = kw::relational;
namespace ac = arrow::acero;
namespace cp = arrow::compute;

// Builds seeded in-memory tables and times an inner join, a grouped aggregation and a sort over
// them, through the engine and through Acero. Both sides take their input from the same cached
// tables, which are generated on first use, before the timed loops start. The engine's result is
// drained batch by batch and its rows counted, while Acero gathers its result into a table first.
// This constant is both the length at which generated tables are cut and the engine's configured
// batch size, so the two have to change together to stay aligned.
constexpr int64_t kBatch = 65536;

// With KW_BENCH_SCALE=0.5, 10,000,000 becomes 5,000,000. Text that is not a number parses as 0,
// and zero or a negative scale falls back to 1. The lower bound of 1 keeps tables from being empty
// and keeps a scaled modulo from becoming zero.
int64_t scaled(int64_t n) {
  const char* env = std::getenv("KW_BENCH_SCALE");
  const double scale = env ? std::atof(env) : 1.0;
  return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(n) * (scale > 0 ? scale : 1.0)));
}

// A sequential column holds 0 to n-1, so its values are unique, and it ignores modulo, which may
// then be 0. Otherwise values fall in 0 to modulo-1 and modulo must be positive. The same seed
// gives the same column on each run.
std::shared_ptr<arrow::Array> int64_column(int64_t n, int64_t modulo, uint64_t seed, bool sequential) {
  std::mt19937_64 gen(seed);
  arrow::Int64Builder b;
  (void)b.Reserve(n);
  for (int64_t i = 0; i < n; ++i) {
    // UnsafeAppend does no capacity check, so it depends on the Reserve(n) above.
    b.UnsafeAppend(sequential ? i : static_cast<int64_t>(gen() % static_cast<uint64_t>(modulo)));
  }
  return *b.Finish();
}

// Two int64 columns "k" and "v" cut into batches.
std::shared_ptr<arrow::Table> make_table(int64_t n, int64_t modulo, uint64_t seed, bool sequential) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::int64())});
  auto k = int64_column(n, modulo, seed, sequential);
  // The values lie in 0 to 999 whatever the key range, and the shifted seed keeps them from
  // repeating the key column's random sequence.
  auto v = int64_column(n, 1000, seed + 1, false);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // Slices share the column buffers instead of copying them. The last batch may be short: 100,000
  // rows give batches of 65,536 and 34,464.
  for (int64_t off = 0; off < n; off += kBatch) {
    const int64_t len = std::min(kBatch, n - off);
    batches.push_back(arrow::RecordBatch::Make(schema, len, {k->Slice(off, len), v->Slice(off, len)}));
  }
  return *arrow::Table::FromRecordBatches(schema, batches);
}

// The reader signals the end with a null batch and an OK status, so the loop has to test both. The
// batches refer to the table's own buffers.
std::vector<std::shared_ptr<arrow::RecordBatch>> batches_of(const arrow::Table& t) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  arrow::TableBatchReader reader(t);
  std::shared_ptr<arrow::RecordBatch> b;
  while (reader.ReadNext(&b).ok() && b) out.push_back(b);
  return out;
}

rel::LogicalPlan scan(const std::string& alias, const arrow::Table& t) {
  return *rel::LogicalPlanBuilder::memory_table(alias, t.schema(), batches_of(t)).build();
}

// `threads` 0 is every core of the machine.
int64_t run_engine(const rel::LogicalPlan& plan, int64_t threads) {
  rel::ConfigOptions config;
  config.execution.batch_size = kBatch;
  // For 0 the field is left untouched, so the engine's default thread count applies.
  if (threads > 0) config.execution.threads = static_cast<size_t>(threads);
  // A new session is made on each call, so its set-up is part of the measured time.
  rel::SessionContext ctx(rel::SessionStateBuilder().with_config(config).build());
  auto stream = ctx.execute_stream(plan);
  if (!stream) throw std::runtime_error(stream.error().to_string());
  int64_t rows = 0;
  while (true) {
    auto b = (*stream)->next();
    if (!b) throw std::runtime_error(b.error().to_string());
    // An empty result without an error marks the end of the stream; errors are caught by the check
    // before it, since a batch can fail after the stream has opened.
    if (!*b) break;
    rows += (*b)->num_rows();
  }
  return rows;
}

// Acero runs on one thread unless `threads` is set.
int64_t run_acero(const ac::Declaration& decl, bool threads = false) {
  auto t = ac::DeclarationToTable(decl, threads);
  if (!t.ok()) throw std::runtime_error(t.status().ToString());
  return (*t)->num_rows();
}

// The function-local static builds the table on the first call and keeps it for the life of the
// process. Keys are drawn from 0 up to the scaled million, the same range the build side fills
// once each, so each probe row matches exactly one build row and the join returns as many rows as
// the probe side has.
const std::shared_ptr<arrow::Table>& probe_side_ptr() {
  static const std::shared_ptr<arrow::Table> t = make_table(scaled(10'000'000), scaled(1'000'000), 1, false);
  return t;
}
const std::shared_ptr<arrow::Table>& build_side_ptr() {
  static const std::shared_ptr<arrow::Table> t = make_table(scaled(1'000'000), 0, 2, true);
  return t;
}
// At full scale, ten million rows over one million possible keys give about ten rows per group.
const std::shared_ptr<arrow::Table>& group_input_ptr() {
  static const std::shared_ptr<arrow::Table> t = make_table(scaled(10'000'000), scaled(1'000'000), 3, false);
  return t;
}
// Drawing from 2^40 possible keys leaves very few duplicates, so the sort is decided almost
// entirely by distinct keys.
const std::shared_ptr<arrow::Table>& sort_input_ptr() {
  static const std::shared_ptr<arrow::Table> t = make_table(scaled(10'000'000), 1LL << 40, 4, false);
  return t;
}

void BM_HashJoinEngine(benchmark::State& state) {
  (void)cp::Initialize();
  // The logical plan and both inputs are made once, ahead of the loop; what is timed is running
  // that plan.
  auto plan = *rel::LogicalPlanBuilder(scan("p", *probe_side_ptr()))
                   .join(scan("b", *build_side_ptr()), rel::JoinType::kInner, {{rel::col("p.k"), rel::col("b.k")}})
                   .build();
  for (auto _ : state) benchmark::DoNotOptimize(run_engine(plan, state.range(0)));
}

void BM_HashJoinAcero(benchmark::State& state) {
  ac::Declaration left{"table_source", ac::TableSourceNodeOptions(probe_side_ptr())};
  ac::Declaration right{"table_source", ac::TableSourceNodeOptions(build_side_ptr())};
  // The literal true is a residual filter that keeps every key match. Both inputs have columns k
  // and v, so the suffixes are needed to tell the output columns apart.
  ac::HashJoinNodeOptions opts(ac::JoinType::INNER, {"k"}, {"k"}, cp::literal(true), "_l", "_r");
  ac::Declaration join{"hashjoin", {left, right}, opts};
  // Here the argument is a switch, 0 for one thread and anything else for Acero's thread pool,
  // unlike the engine benchmarks where it is a thread count.
  for (auto _ : state) benchmark::DoNotOptimize(run_acero(join, state.range(0) != 0));
}

void BM_GroupByEngine(benchmark::State& state) {
  (void)cp::Initialize();
  auto plan = *rel::LogicalPlanBuilder(scan("g", *group_input_ptr()))
                   .aggregate({rel::col("k")}, {*rel::aggregate_builtin("sum", {rel::col("v")}),
                                                *rel::aggregate_builtin("count", {rel::wildcard()})})
                   .build();
  for (auto _ : state) benchmark::DoNotOptimize(run_engine(plan, state.range(0)));
}

void BM_GroupByAcero(benchmark::State& state) {
  ac::Declaration src{"table_source", ac::TableSourceNodeOptions(group_input_ptr())};
  // hash_count_all counts rows and reads no column, hence its empty target list, which corresponds
  // to the wildcard count in the engine plan.
  ac::AggregateNodeOptions opts({{"hash_sum", nullptr, "v", "sum_v"}, {"hash_count_all", nullptr, std::vector<arrow::FieldRef>{}, "n"}},
                                {"k"});
  ac::Declaration agg{"aggregate", {src}, opts};
  for (auto _ : state) benchmark::DoNotOptimize(run_acero(agg, state.range(0) != 0));
}

void BM_SortEngine(benchmark::State& state) {
  (void)cp::Initialize();
  auto plan = *rel::LogicalPlanBuilder(scan("s", *sort_input_ptr())).sort({{rel::col("k"), true, false}}).build();
  for (auto _ : state) benchmark::DoNotOptimize(run_engine(plan, state.range(0)));
}

void BM_SortAcero(benchmark::State& state) {
  ac::Declaration src{"table_source", ac::TableSourceNodeOptions(sort_input_ptr())};
  // A SortKey given just a name sorts ascending.
  ac::Declaration sort{"order_by", {src}, ac::OrderByNodeOptions(cp::Ordering({cp::SortKey("k")}))};
  for (auto _ : state) benchmark::DoNotOptimize(run_acero(sort, state.range(0) != 0));
}

// The fixed count of three iterations replaces the library's own choice, so each variant does the
// same amount of work.
BENCHMARK(BM_HashJoinEngine)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HashJoinAcero)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupByEngine)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GroupByAcero)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortEngine)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SortAcero)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
