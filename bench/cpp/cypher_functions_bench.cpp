// Cypher functions inside the relational engine against Arrow's Acero on the same data, one
// thread each: grouped count, sum, avg and collect over 10 million rows, and STARTS WITH and =~
// over 10 million strings. With KW_BENCH_INPUT naming an Arrow IPC file of the same columns,
// that file is the data (bench/cypher_functions_bench.py writes one and runs DuckDB on it too).
#include <arrow/acero/api.h>
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "rel/functions/cypher_functions.h"
#include "relational/functions/function.h"
#include "relational/logical_plan.h"
#include "relational/session.h"

namespace {

namespace rel = kw::relational;
namespace ac = arrow::acero;
namespace cp = arrow::compute;

constexpr int64_t kRows = 10'000'000;
// Serves both as the size of the input batches and as the engine's own batch size. 10,000,000 rows
// make 153 batches, the last with 38,528 rows.
constexpr int64_t kBatch = 65536;

// "g" (10,000 groups), "v" (Int64) and "s" (short texts, a quarter of them starting with "ab").
std::shared_ptr<arrow::Table> read_input(const char* path) {
  // Errors are thrown rather than reported per benchmark, since no benchmark can run without its
  // data.
  auto file = arrow::io::ReadableFile::Open(path);
  if (!file.ok()) throw std::runtime_error(file.status().ToString());
  auto reader = arrow::ipc::RecordBatchFileReader::Open(*file);
  if (!reader.ok()) throw std::runtime_error(reader.status().ToString());
  auto table = (*reader)->ToTable();
  if (!table.ok()) throw std::runtime_error(table.status().ToString());
  // Joins each column into one chunk, so the batch sizes in the file do not shape the plan; scan()
  // cuts the table again.
  return *(*table)->CombineChunks();
}

// The table is made on the first call and then shared by all benchmarks, so both engines read the
// same data. That first call is slow and must come before a timed loop, never inside one.
const std::shared_ptr<arrow::Table>& input() {
  static const std::shared_ptr<arrow::Table> t = [] {
    if (const char* path = std::getenv("KW_BENCH_INPUT")) return read_input(path);
    // The fixed seed gives the same rows on every run, as long as the order of the draws stays
    // unchanged.
    std::mt19937_64 gen(7);
    arrow::Int64Builder g;
    arrow::Int64Builder v;
    arrow::StringBuilder s;
    (void)g.Reserve(kRows);
    (void)v.Reserve(kRows);
    static const char* kPrefixes[] = {"ab", "ba", "xy", "zz"};
    for (int64_t i = 0; i < kRows; ++i) {
      g.UnsafeAppend(static_cast<int64_t>(gen() % 10'000));
      v.UnsafeAppend(static_cast<int64_t>(gen() % 1000));
      (void)s.Append(std::string(kPrefixes[gen() % 4]) + std::to_string(gen() % 100000));
    }
    auto schema = arrow::schema({arrow::field("g", arrow::int64()), arrow::field("v", arrow::int64()),
                                 arrow::field("s", arrow::utf8())});
    auto ga = *g.Finish();
    auto va = *v.Finish();
    auto sa = *s.Finish();
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    // Slices share the buffers of the full arrays, so no values are copied. min cuts the last
    // batch down to the rows that remain.
    for (int64_t off = 0; off < kRows; off += kBatch) {
      const int64_t len = std::min(kBatch, kRows - off);
      batches.push_back(
          arrow::RecordBatch::Make(schema, len, {ga->Slice(off, len), va->Slice(off, len), sa->Slice(off, len)}));
    }
    return *arrow::Table::FromRecordBatches(schema, batches);
  }();
  return t;
}

// Wraps the shared table as an in-memory plan source in batches of at most kBatch rows.
rel::LogicalPlan scan() {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  arrow::TableBatchReader reader(*input());
  reader.set_chunksize(kBatch);
  std::shared_ptr<arrow::RecordBatch> b;
  while (reader.ReadNext(&b).ok() && b) out.push_back(b);
  return *rel::LogicalPlanBuilder::memory_table("t", input()->schema(), out).build();
}

// Runs the plan in a new session on one thread and pulls every batch, so the whole query is
// executed. The returned row count gives the caller a value to hand to DoNotOptimize.
int64_t run_engine(const rel::LogicalPlan& plan) {
  rel::ConfigOptions config;
  config.execution.batch_size = kBatch;
  config.execution.threads = 1;
  rel::SessionContext ctx(rel::SessionStateBuilder().with_config(config).build());
  auto stream = ctx.execute_stream(plan);
  if (!stream) throw std::runtime_error(stream.error().to_string());
  int64_t rows = 0;
  while (true) {
    auto b = (*stream)->next();
    if (!b) throw std::runtime_error(b.error().to_string());
    // A null batch without an error marks the end of the stream.
    if (!*b) break;
    rows += (*b)->num_rows();
  }
  return rows;
}

int64_t run_acero(const ac::Declaration& decl) {
  // false turns off Acero's threads, to match the engine's single thread. The result is gathered
  // into a table before its rows are counted.
  auto t = ac::DeclarationToTable(decl, false);
  if (!t.ok()) throw std::runtime_error(t.status().ToString());
  return (*t)->num_rows();
}

// collect is built as a Cypher aggregate, while count, sum and avg are the engine's built-in ones;
// any other name is passed to the built-ins too.
rel::Expr agg_of(const std::string& name) {
  if (name == "collect") return *kw::rel::cypher_aggregate_call("cypher_collect", {rel::col("v")});
  if (name == "count") return *rel::aggregate_builtin("count", {rel::col("v")});
  return *rel::aggregate_builtin(name, {rel::col("v")});
}

// The input and the plan are ready before the loop, so the time covers the session setup and the
// execution.
void grouped_engine(benchmark::State& state, const std::string& name) {
  (void)cp::Initialize();
  input();
  auto plan = *rel::LogicalPlanBuilder(scan()).aggregate({rel::col("g")}, {agg_of(name)}).build();
  for (auto _ : state) benchmark::DoNotOptimize(run_engine(plan));
}

void grouped_acero(benchmark::State& state, const std::string& function) {
  ac::Declaration src{"table_source", ac::TableSourceNodeOptions(input())};
  // With a grouping key, Acero needs the hash_ form of an aggregate. The null options select its
  // defaults, and the result column is called "out".
  ac::AggregateNodeOptions opts({{function, nullptr, "v", "out"}}, {"g"});
  ac::Declaration agg{"aggregate", {src}, opts};
  for (auto _ : state) benchmark::DoNotOptimize(run_acero(agg));
}

void BM_CountEngine(benchmark::State& s) { grouped_engine(s, "count"); }
void BM_CountAcero(benchmark::State& s) { grouped_acero(s, "hash_count"); }
void BM_SumEngine(benchmark::State& s) { grouped_engine(s, "sum"); }
void BM_SumAcero(benchmark::State& s) { grouped_acero(s, "hash_sum"); }
void BM_AvgEngine(benchmark::State& s) { grouped_engine(s, "avg"); }
// Arrow's names differ from Cypher's: avg is paired with hash_mean, and collect below with
// hash_list.
void BM_AvgAcero(benchmark::State& s) { grouped_acero(s, "hash_mean"); }
void BM_CollectEngine(benchmark::State& s) { grouped_engine(s, "collect"); }
void BM_CollectAcero(benchmark::State& s) { grouped_acero(s, "hash_list"); }

void BM_StartsWithEngine(benchmark::State& state) {
  (void)cp::Initialize();
  input();
  // In the generated data "ab" is one of four equally likely prefixes, so about 2.5 million rows
  // pass.
  auto pred = *kw::rel::cypher_call("cypher_starts_with", {rel::col("s"), rel::lit_str("ab")});
  auto plan = *rel::LogicalPlanBuilder(scan()).filter(pred).build();
  for (auto _ : state) benchmark::DoNotOptimize(run_engine(plan));
}

void BM_StartsWithAcero(benchmark::State& state) {
  ac::Declaration src{"table_source", ac::TableSourceNodeOptions(input())};
  ac::Declaration filter{"filter", {src},
                         ac::FilterNodeOptions(cp::call("starts_with", {cp::field_ref("s")},
                                                        cp::MatchSubstringOptions("ab")))};
  for (auto _ : state) benchmark::DoNotOptimize(run_acero(filter));
}

void BM_RegexEngine(benchmark::State& state) {
  (void)cp::Initialize();
  input();
  // The whole text has to match: "ab127" passes, while "ab71" and "xy7" do not. About one
  // generated row in 40 passes, a quarter for the prefix times a tenth for the last digit.
  auto pred = *rel::call_builtin("regexp_full_match", {rel::col("s"), rel::lit_str("ab[0-9]*7")});
  auto plan = *rel::LogicalPlanBuilder(scan()).filter(pred).build();
  for (auto _ : state) benchmark::DoNotOptimize(run_engine(plan));
}

void BM_RegexAcero(benchmark::State& state) {
  ac::Declaration src{"table_source", ac::TableSourceNodeOptions(input())};
  // match_substring_regex finds a match anywhere in the text, so the anchors are needed to make it
  // a full match like the engine's. The group makes them apply to the pattern as a whole.
  ac::Declaration filter{"filter", {src},
                         ac::FilterNodeOptions(cp::call("match_substring_regex", {cp::field_ref("s")},
                                                        cp::MatchSubstringOptions("^(?:ab[0-9]*7)$")))};
  for (auto _ : state) benchmark::DoNotOptimize(run_acero(filter));
}

}  // namespace

// Each engine benchmark is registered next to its Acero counterpart, so the two appear together in
// the output. No iteration count is set, so the library chooses one from the running time.
BENCHMARK(BM_CountEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountAcero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SumAcero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvgEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvgAcero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectAcero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartsWithEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartsWithAcero)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegexEngine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegexAcero)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
