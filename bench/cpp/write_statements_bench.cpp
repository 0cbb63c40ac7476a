// Write statements through the engine, clause by clause: a bulk CREATE, a MATCH ... SET over
// every node and a MERGE of many keys. bench/write_statements_bench.py runs them beside the
// same statements in Kuzu, when Kuzu is installed, and reports the ratios.
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "api/engine/engine.h"
#include "api/query/statement_entry.h"

namespace {

int64_t env_int(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoll(text) : fallback;
}

// Returns null after marking the benchmark as failed, so callers must test the pointer before they
// use it.
std::unique_ptr<kw::api::KnotWright> fresh_engine(benchmark::State& state) {
  auto engine = kw::api::KnotWright::open_with_defaults(std::nullopt);
  if (!engine) {
    state.SkipWithError(engine.error().to_string().c_str());
    return nullptr;
  }
  return std::make_unique<kw::api::KnotWright>(std::move(*engine));
}

// Marks the benchmark as failed when the statement fails and returns false; callers then leave the
// benchmark at once.
bool run(benchmark::State& state, const kw::api::KnotWright& engine, const std::string& text) {
  auto result = kw::api::execute(engine, text);
  if (!result) state.SkipWithError(result.error().to_string().c_str());
  return result.has_value();
}

// The range includes both ends: n = 3 creates nodes with ids 1, 2 and 3.
std::string create_text(int64_t n) {
  return "UNWIND range(1, " + std::to_string(n) + ") AS i CREATE (:P {id: i})";
}

// Each iteration opens its own engine with the clock paused. The engine is destroyed at the end of
// the loop body, after timing has resumed, so closing it counts towards the result here and in the
// two benchmarks below.
void BM_UnwindCreate(benchmark::State& state) {
  const int64_t n = env_int("KW_WRITE_BENCH_NODES", 100'000);
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = fresh_engine(state);
    state.ResumeTiming();
    if (!engine || !run(state, *engine, create_text(n))) return;
  }
}

// The nodes are created while the clock is paused, so the time is that of the SET, which touches
// each :P node once: id 7 gets v = 14.
void BM_MatchSet(benchmark::State& state) {
  const int64_t n = env_int("KW_WRITE_BENCH_NODES", 100'000);
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = fresh_engine(state);
    if (!engine || !run(state, *engine, create_text(n))) return;
    state.ResumeTiming();
    if (!run(state, *engine, "MATCH (n:P) SET n.v = n.id * 2")) return;
  }
}

// The keys 1 to n are all different, so no MERGE row can match a node that an earlier row of the
// statement created.
void BM_MergeKeys(benchmark::State& state) {
  const int64_t n = env_int("KW_WRITE_BENCH_KEYS", 10'000);
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = fresh_engine(state);
    state.ResumeTiming();
    if (!engine ||
        !run(state, *engine,
             "UNWIND range(1, " + std::to_string(n) + ") AS i MERGE (:K {key: i})")) {
      return;
    }
  }
}

// One iteration each, so the reported time is a single run of the statement and not an average.
BENCHMARK(BM_UnwindCreate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MatchSet)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MergeKeys)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
