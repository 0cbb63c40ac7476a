// Runtime catalog interning and table encoding, and parameter inlining over a large arena.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ir/expr_arena.h"
#include "ir/runtime_catalog.h"

namespace {

using kw::ir::ExprArena;
using kw::ir::IrExpr;
using kw::ir::LiteralValue;
using kw::ir::RuntimeCatalog;

// The index makes each name distinct, so n names mean n separate catalog entries.
std::vector<std::string> names(int64_t n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back(std::string("name_").append(std::to_string(i)));
  return out;
}

// The first pass, outside the timed loop, interns all the names. The timed passes therefore only
// meet names the catalog already holds, and measure lookup rather than insertion.
void BM_InternHits(benchmark::State& state) {
  const auto all = names(state.range(0));
  RuntimeCatalog catalog;
  for (const auto& n : all) benchmark::DoNotOptimize(catalog.intern_label_at(n, 0));
  for (auto _ : state) {
    for (const auto& n : all) benchmark::DoNotOptimize(catalog.intern_label_at(n, 1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InternHits)->Arg(1000)->Arg(100000);

// Encoding to a record batch and decoding it again are timed together; filling the catalog is not.
void BM_TableRoundTrip(benchmark::State& state) {
  const auto all = names(state.range(0));
  RuntimeCatalog catalog;
  for (const auto& n : all) benchmark::DoNotOptimize(catalog.intern_property_at(n, "Owner", 0));
  for (auto _ : state) {
    const auto batch = catalog.to_record_batch();
    benchmark::DoNotOptimize(RuntimeCatalog::from_record_batch(*batch));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TableRoundTrip)->Arg(1000)->Arg(100000);

void BM_InlineParameters(benchmark::State& state) {
  ExprArena base;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // One node in ten is a parameter. As i is then a multiple of ten, i % 100 yields just ten
    // names, p0, p10 and so on to p90; node 130 becomes p30.
    if (i % 10 == 0) {
      base.push(IrExpr::Parameter{std::string("p").append(std::to_string(i % 100))});
    } else {
      base.push(IrExpr::VarRef{kw::ir::VarId{static_cast<uint32_t>(i)}});
    }
  }
  // Binds the even names p0 to p98, which covers all ten used above, so no parameter in the arena
  // is left unbound.
  kw::ir::ParameterMap params;
  for (int i = 0; i < 100; i += 2) {
    params.emplace(std::string("p").append(std::to_string(i)), LiteralValue::Int{i});
  }
  for (auto _ : state) {
    // Inlining changes the arena in place, so each iteration needs a fresh copy that still has its
    // parameters. The clock is stopped while that copy is made.
    state.PauseTiming();
    ExprArena arena = base;
    state.ResumeTiming();
    arena.inline_parameters(params);
    benchmark::DoNotOptimize(arena);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InlineParameters)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
